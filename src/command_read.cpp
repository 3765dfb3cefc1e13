// Reading a voice command's window: the chat context (which chat app, its
// message box, the conversation and the draft) and the e-mail compose
// context (client, subject, the user's own text and the quoted message),
// both from the snapshot taken while the user spoke. Pure functions over
// the snapshot; no accessibility calls.
#include "command.h"

#include <array>
#include <string_view>


#include "command/email/context.h"
#include "command/messaging/apps.h"
#include "finalize/words.h"
#include "http.h"
#include "platform/app_identity.h"
#include "textunits.h"
#include "textutil.h"

namespace command {

namespace {

namespace apps = messaging::apps;
namespace chatctx = messaging::context;
namespace mailctx = email::context;
using axtree::Node;

std::string read_trimmed(std::string_view text) { return std::string(textutil::trim_white_space(text)); }

std::string read_lower(std::string_view text) { return finalize::words::lower(text); }

// Cleaned (direction marks removed), trimmed and lower-cased.
std::string read_folded(std::string_view text) { return read_lower(read_trimmed(chatctx::clean(text))); }

bool is_blank(std::string_view text) { return textutil::trim_white_space(text).empty(); }

// The page URL of the snapshot: the page nearest the focus, else the first.
std::optional<std::string> page_url(const Node& root, const std::vector<const Node*>& path) {
    // Copies the URL out of the tree; none when the snapshot holds no page.
    if (const Node* page = mailctx::page(root, path)) return page->url;
    return std::nullopt;
}

// ---- chat -----------------------------------------------------------------------

const Node* find_message_box(const Node& root, const std::vector<const Node*>& path, bool& focused) {
    focused = false;
    // A focused message box is accepted without a look at its label. `focused` becomes true only
    // on this path, and read_chat later reports it as composer_focused.
    if (!path.empty() && chatctx::is_message_box(*path.back())) {
        focused = true;
        return path.back();
    }
    for (const Node* n : root.descendants()) {
        // Without a focused box the label has to confirm the choice, because a window can hold
        // other boxes of the same kind. The first descendant that matches is taken.
        if (!chatctx::is_message_box(*n)) continue;
        const std::string label = read_lower(chatctx::clean(mailctx::label(*n)));
        if (label.starts_with("message") || label.find("compose") != std::string::npos ||
            label.find("type a") != std::string::npos || label.starts_with("reply"))
            return n;
    }
    return nullptr;
}

// The conversation near the box: the text of the box's nearest ancestor
// that says more than 199 characters without it, else of the whole window.
std::string conversation_near(const Node& root, const Node* box) {
    if (!box) return chatctx::chat_text(root, nullptr);
    // A path of two or more nodes means that the box has an ancestor to try. The path ends with
    // the box itself, so the walk starts one step further, at its parent.
    if (auto path = chatctx::path_to(root, box); path && path->size() >= 2) {
        for (auto it = path->rbegin() + 1; it != path->rend(); ++it) {
            std::string text = chatctx::chat_text(**it, box);
            // Counts Unicode scalars, not bytes, so the threshold is the same for any script. A
            // toolbar row with 150 characters around the box is passed over, and the walk climbs
            // on to a pane with 200 or more.
            if (textunits::scalar_count(std::string_view(text)) > 199) return text;
        }
    }
    // Reached when no path was found or every ancestor was too short; the whole window is then
    // used however little it says.
    return chatctx::chat_text(root, box);
}

std::string conversation_name_of(const Node& root, const Node* box) {
    if (box) {
        // The longer prefix stands first: were "message " tried before it, "Message to Anna" would
        // give "to Anna".
        static const std::vector<std::string_view> kBoxPrefixes{"message to ", "message "};
        if (auto name = chatctx::conversation_name(mailctx::label(*box), kBoxPrefixes)) return *name;
    }
    static const std::vector<std::string_view> kDescriptionPrefixes{"messages in chat with ", "conversation with ",
                                                                    "chat with "};
    // Runs only when the box's label gave no name. The first description in tree order that yields
    // one wins, and without any the name is empty.
    for (const Node* n : root.descendants()) {
        if (auto name = chatctx::conversation_name(n->description, kDescriptionPrefixes)) return *name;
    }
    return {};
}

std::string draft_of(const Node& box) {
    std::string draft = read_trimmed(chatctx::clean(box.value));
    const std::string folded = read_lower(draft);
    // A box without a draft may report its hint as its value. A value equal to the placeholder or
    // label, case and outer white space ignored, therefore counts as no draft: "Message" in a box
    // with the placeholder "message" gives an empty string.
    if (folded == read_folded(box.placeholder) || folded == read_folded(mailctx::label(box))) return {};
    return draft;
}

// ---- e-mail -----------------------------------------------------------------------

bool is_page_node(const Node& node) { return mailctx::is_page(node); }

// The compose body: the focused node itself, or, from an address or subject
// line, the first body in the subtrees of its ancestors (up to the window or
// the page).
const Node* find_body(const std::vector<const Node*>& path) {
    // The path must not be empty; read_email returns before this call when nothing has focus.
    const Node* focused = path.back();
    if (mailctx::is_body(*focused)) {
        // The caret in a block of a rich-text body (each block an editable
        // text of its own): the body is the outermost one around it.
        if (focused->role == "AXTextArea") {
            // Climbs only while each parent is a text area too. The first ancestor with another
            // role ends the climb, so a text area further out behind it is not taken.
            for (auto it = path.rbegin() + 1; it != path.rend() && (*it)->role == "AXTextArea"; ++it) focused = *it;
        }
        return focused;
    }
    // Only address and subject style fields lead to a search for the body. Focus on anything else,
    // such as a button or a list, means no compose.
    if (focused->role != "AXComboBox" && focused->role != "AXTextField") return nullptr;
    // The nearest ancestor is searched first, so with two compose forms open the one around the
    // focus is found before the other.
    for (auto it = path.rbegin() + 1; it != path.rend(); ++it) {
        for (const Node* n : (*it)->descendants()) {
            if (mailctx::is_body(*n)) return n;
        }
        // Tested after the search, so the window or page itself is still looked through before the
        // climb ends.
        if ((*it)->role == "AXWindow" || is_page_node(**it)) break;
    }
    return nullptr;
}

// The lines are views into the text given to split_lines, so that text must outlive this value.
// Both vectors have the same length, and equal indices belong together.
struct Lines {
    std::vector<std::string_view> lines;
    std::vector<std::size_t> starts;  // byte offset of each line
};

Lines split_lines(std::string_view text) {
    Lines out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The '\r' leaves the view but still counts in the offsets: "a\r\nb" gives the lines "a"
        // and "b" with the starts 0 and 3.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Runs before the end test, so an empty text gives one empty line and a final newline adds
        // an empty last line. There is always at least one line.
        out.lines.push_back(line);
        out.starts.push_back(start);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The shortest match is "On wrote:", nine bytes. The two parts can't overlap, which keeps the
// length subtraction in quoted_thread from going below zero.
bool is_on_wrote(std::string_view line) { return line.starts_with("On ") && line.ends_with("wrote:"); }

// The index of the line that starts the quoted part, or none.
std::optional<std::size_t> separator_line(const std::vector<std::string_view>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = textutil::trim_white_space(lines[i]);
        if (is_on_wrote(line) || line.starts_with("-----Original Message-----") ||
            line.starts_with("Begin forwarded message:") || line.starts_with("---------- Forwarded message"))
            return i;
        // "From:" alone proves nothing, since the user may begin a sentence with it. One of the
        // next four lines has to start with "Sent:" or "Date:" before the block counts as a quoted
        // header.
        if (line.starts_with("From:")) {
            for (std::size_t k = i + 1; k < lines.size() && k <= i + 4; ++k) {
                const std::string_view next = textutil::trim_white_space(lines[k]);
                if (next.starts_with("Sent:") || next.starts_with("Date:")) return i;
            }
        }
    }
    return std::nullopt;
}

bool is_reply_subject(std::string_view subject) {
    // Compared with the whole prefix before the colon, so "Report: Q3" is no reply although it
    // begins with "re". Forward marks are in the list too and count the same as replies.
    static constexpr std::array<std::string_view, 14> kPrefixes{"r",   "re",  "fw",  "aw",  "wg",   "sv",  "vs",
                                                               "tr",  "fwd", "rif", "enc", "res", "antw", "réf"};
    subject = textutil::trim_white_space_left(subject);
    const std::size_t colon = subject.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view prefix = subject.substr(0, colon);
    // Drops a counter in brackets: "Re[2]: Budget" has the prefix "Re[2]", which is cut to "Re"
    // and folded to "re".
    if (const std::size_t bracket = prefix.find('['); bracket != std::string_view::npos)
        prefix = prefix.substr(0, bracket);
    const std::string folded = read_lower(textutil::trim_white_space(prefix));
    for (std::string_view p : kPrefixes)
        if (folded == p) return true;
    return false;
}

ThreadMessage quoted_thread(const Lines& lines, std::size_t separator) {
    ThreadMessage message;
    std::string body;
    for (std::size_t i = separator + 1; i < lines.lines.size(); ++i) {
        // Goes by the index and not by whether `body` is empty, so that blank lines keep their
        // breaks until the final trim.
        if (i > separator + 1) body += '\n';
        body += mailctx::quoted_message(lines.lines[i]);
    }
    message.body = read_trimmed(body);
    const std::string_view header = textutil::trim_white_space(lines.lines[separator]);
    // Only an "On … wrote:" line is taken apart; "On Mon, Anna wrote:" leaves "Mon, Anna" to
    // split. For the other separators the sender and timestamp are not filled in.
    if (is_on_wrote(header)) {
        const std::string_view between =
            textutil::trim_white_space(header.substr(3, header.size() - 3 - std::string_view("wrote:").size()));
        auto [timestamp, sender] = mailctx::split_date_and_sender(between);
        message.timestamp = std::move(timestamp);
        message.sender = std::move(sender);
    }
    return message;
}

// An unparsable URL and an empty host both give none, so read_email never builds a client name
// from a bare "web:".
std::optional<std::string> url_host(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    auto parsed = http::parse_url(*url);
    if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
    return parsed->host;
}

}  // namespace

std::optional<std::string> table_bundle_id(const std::optional<std::string>& bundle_id) {
    if (!bundle_id) return std::nullopt;
    return platform::app_identity::table_id(*bundle_id);
}

std::optional<messaging::context::ChatContext> read_chat(const axtree::WindowSnapshot& snapshot,
                                                        const std::optional<std::string>& bundle_id) {
    if (!snapshot.root) return std::nullopt;
    const Node& root = *snapshot.root;
    // Without a focus the path is empty, and the message box can then be found only by its label.
    const std::vector<const Node*> path = root.focus_path().value_or(std::vector<const Node*>{});
    const std::optional<std::string> bundle = table_bundle_id(bundle_id);

    std::optional<apps::ChatApp> app = apps::of_bundle(bundle);
    // The page's host is consulted only when the bundle is not a known chat app, as with a web
    // chat in a browser.
    if (!app) {
        if (auto url = page_url(root, path)) {
            if (auto host = apps::url_host(*url)) app = apps::of_host(*host);
        }
    }
    if (!app || *app == apps::ChatApp::Unknown) return std::nullopt;

    chatctx::ChatContext chat;
    chat.application = *app;
    chat.client = std::string(apps::log_name(*app));
    // Marks a chat recognised by its page, so the client name tells it apart from the native app.
    if (!apps::is_app_bundle(bundle)) chat.client += "-web";
    chat.window_title = read_trimmed(chatctx::clean(snapshot.title));

    bool focused = false;
    const Node* box = find_message_box(root, path, focused);
    // Cut from the front, so that the text at the end of the conversation is what remains.
    chat.conversation = chatctx::keep_last_chars(conversation_near(root, box));
    chat.conversation_name = conversation_name_of(root, box);
    if (box) chat.composer = draft_of(*box);
    chat.composer_focused = box && focused;
    return chat;
}

// Has three outcomes: nothing, a known mail client with no compose open, or a full ComposeContext.
// Callers tell them apart by the variant's alternative.
Reading read_email(const axtree::WindowSnapshot& snapshot, const std::optional<std::string>& bundle_id) {
    if (!snapshot.root) return std::monostate{};
    const Node& root = *snapshot.root;
    const std::vector<const Node*> path = root.focus_path().value_or(std::vector<const Node*>{});
    const std::optional<std::string> bundle = table_bundle_id(bundle_id);
    const std::optional<std::string> url = page_url(root, path);
    const std::optional<email::client::Client> known = email::client::classify(bundle, url);
    auto client_or_nothing = [&]() -> Reading {
        if (known) return *known;
        return std::monostate{};
    };

    if (path.empty()) return client_or_nothing();
    const Node* body = find_body(path);
    if (!body) return client_or_nothing();

    // The compose container: the nearest ancestor of the focus that holds
    // the body and a subject field.
    const Node* container = nullptr;
    const Node* subject_field = nullptr;
    // Starts at the focused node itself and climbs. An ancestor needs both the body and a subject
    // field, so a wrapper around the body alone is passed over. The page is still tested before
    // the climb ends there.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const Node* n = *it;
        if (n->contains(body)) {
            if (const Node* field = mailctx::subject_field(*n)) {
                container = n;
                subject_field = field;
                break;
            }
        }
        if (is_page_node(*n)) break;
    }
    // In an unknown app an editable text alone is no sign of an e-mail; a subject field has to be
    // there too. A known client needs no such proof.
    if (!subject_field && !known) return std::monostate{};

    ComposeContext compose;
    if (known) {
        compose.client = *known;
    } else if (auto host = url_host(url)) {
        compose.client = email::client::Client::named("web:" + *host);
    } else if (bundle) {
        compose.client = email::client::Client::named(*bundle);
    } else {
        compose.client = email::client::Client::named("unknown");
    }

    if (subject_field) compose.subject = read_trimmed(subject_field->value);
    // A body that is a whole web area is read from the text of its subtree; other bodies carry
    // their text as the value. `lines` below holds views into this string, so it must stay
    // unchanged until the thread is built.
    const std::string body_text = body->role == "AXWebArea" ? body->text_excluding(nullptr) : read_trimmed(body->value);

    const Lines lines = split_lines(body_text);
    const std::optional<std::size_t> separator = separator_line(lines.lines);
    compose.current_body = separator ? read_trimmed(std::string_view(body_text).substr(0, lines.starts[*separator]))
                                     : read_trimmed(body_text);

    // Needs all three signs. Without a subject field nothing shows that the mail is new, so it is
    // treated as a reply and the screen text is gathered.
    compose.is_new = subject_field && !separator && !is_reply_subject(compose.subject);
    if (separator) compose.thread.push_back(quoted_thread(lines, *separator));

    if (!compose.is_new) {
        const Node* page = mailctx::page(root, path);
        const Node& outer = page ? *page : root;
        // Leaves out the compose container so that the user's own draft isn't taken for the
        // message being answered.
        compose.screen_text = chatctx::keep_last_chars(outer.text_excluding(container));
    }
    compose.window_title = snapshot.title;
    return compose;
}

nlohmann::json generate_body(const ComposeContext& compose, const std::string& instruction,
                             const std::optional<nlohmann::json>& app) {
    // nlohmann::json keeps object members in ascending byte order.
    nlohmann::json body = nlohmann::json::object();
    // A missing, null or empty description leaves the key out altogether.
    if (app && !(app->is_object() && app->empty()) && !app->is_null()) body["app"] = *app;
    body["current_body"] = compose.current_body;
    nlohmann::json threads = nlohmann::json::array();
    for (const auto& m : compose.thread)
        threads.push_back({{"body", m.body}, {"sender", m.sender}, {"timestamp", m.timestamp}});
    body["email_threads"] = std::move(threads);
    body["instruction"] = read_trimmed(instruction);
    body["is_new_email"] = compose.is_new;
    // The screen text is sent only for a reply whose quoted message wasn't found, so the body
    // never carries both a thread and raw context.
    if (!compose.is_new && compose.thread.empty() && !is_blank(compose.screen_text)) {
        body["raw_context"] = {{"client", compose.client.id()},
                               {"text", compose.screen_text},
                               {"window_title", compose.window_title}};
    }
    body["subject"] = compose.subject;
    return body;
}

}  // namespace command
