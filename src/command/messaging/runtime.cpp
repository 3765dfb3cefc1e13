// The chat-message flow: one live session per process (a question of the
// service waiting for its spoken answer, or the last message, revisable while
// the composer still holds it), the first request built from the parsed
// instruction and the chat window, and what each answer of the service
// becomes: a question, a draft for the writer, or a sentence to the user.
#include "command/messaging/runtime.h"

#include <array>
#include <expected>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "auth.h"
#include "command.h"
#include "command/email.h"
#include "command/messaging/compose.h"
#include "command/messaging/detect.h"
#include "hotkey_tap.h"
#include "logging.h"
#include "secret.h"
#include "stt/engine.h"
#include "textunits.h"
#include "textutil.h"

namespace command::messaging::runtime {

namespace {

using apps::ChatApp;
using context::ChatContext;

// These limits count Unicode scalars, not bytes. Longer text is cut to fit before it is sent, not
// refused.
constexpr std::size_t kMaxLabelChars = 200;
constexpr std::size_t kMaxInstructionChars = 4000;
constexpr std::size_t kMaxBodyChars = 20000;

constexpr std::string_view kWriting = "Writing\u2026";
constexpr std::string_view kRevising = "Revising\u2026";
constexpr std::string_view kNotCaught = "I didn\u2019t catch that. Press your shortcut and answer again.";
constexpr std::string_view kNothingHeard = "I didn\u2019t hear anything. Press your shortcut and say the message.";
constexpr std::string_view kCancelled = "Cancelled.";

// Compared with the output of normalise, so entries must be lower case, with single spaces and no
// punctuation but the plain apostrophe. The array size must equal the number of entries: a spare
// slot would be an empty phrase, and an answer of nothing but punctuation, which normalises to
// empty text, would then cancel.
constexpr std::array<std::string_view, 43> kCancelPhrases = {
    "no one",      "noone",       "none",        "nobody",        "no body",      "nothing",     "never mind",
    "nevermind",   "cancel",      "cancel it",   "cancel that",   "stop",         "forget it",   "forget about it",
    "leave it",    "not now",     "no thanks",   "no thank you",  "don't send",   "dont send",   "koi nahi",
    "koi nahin",   "koi nhi",     "kuch nahi",   "kuch nahin",    "rehne do",     "rahne do",    "rehne de",
    "chhodo",      "chodo",       "chhod do",    "chod do",       "jane do",      "jaane do",    "mat bhejo",
    "cancel karo", "कोई नहीं",     "कुछ नहीं",     "रहने दो",        "छोड़ो",          "छोड़ दो",       "जाने दो",
    "मत भेजो",
};

// Where the service is, and the token to show it; or why it cannot be asked.
struct Endpoint {
    std::string url;
    secret::SecretString token;
};

// Makes no request. A missing or empty token gives SignedOut, and trailing slashes are removed so
// that the version path is joined by exactly one.
std::expected<Endpoint, api::ApiError> endpoint() {
    auto token = auth::current_device_token();
    if (!token || token->empty()) return std::unexpected(api::ApiError{api::ApiError::Kind::SignedOut, {}});
    std::string base = auth::server_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return Endpoint{base + "/v1", std::move(*token)};
}

std::size_t chars(std::string_view text) { return textunits::scalar_count(text); }

std::string trimmed(std::string_view text) { return std::string(textutil::trim_white_space(text)); }

bool blank(std::string_view text) { return textutil::trim_white_space(text).empty(); }

// The text split at runs of Unicode white space, empty pieces left out.
std::vector<std::string_view> words(std::string_view text) {
    // The pieces are views into `text`, so the caller must keep it alive while comparing them.
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        if (const std::size_t ws = textutil::white_space_length_at(text, i)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += ws;
            continue;
        }
        if (start == std::string_view::npos) start = i;
        std::size_t len = 1;
        (void)textutil::decode_utf8_at(text, i, len);
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// The answer as the cancel phrases are written: lower case, only letters,
// digits, apostrophes and Devanagari, single spaces.
std::string normalise(std::string_view answer) {
    icu::UnicodeString lower = icu::UnicodeString::fromUTF8(icu::StringPiece(answer.data(), answer.size()));
    lower.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    bool gap = false;
    for (int32_t i = 0; i < lower.length();) {
        const UChar32 c = lower.char32At(i);
        i += U16_LENGTH(c);
        // The Devanagari block is kept by range because signs such as the nukta are not alphabetic
        // in Unicode; dropping one would split a word in two.
        const bool keep =
            detect::is_alnum(static_cast<char32_t>(c)) || c == U'\'' || (c >= 0x0900 && c <= 0x097F);
        if (!keep) {
            gap = true;
            continue;
        }
        // The space is written only once another kept character follows, so none appears at either
        // end: " Cancel, it! " becomes "cancel it".
        if (gap && !kept.isEmpty()) kept.append(static_cast<UChar>(' '));
        gap = false;
        kept.append(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

// Each tail starts with a space, so an answer that is only "thanks" stays whole. "cancel that
// please" becomes "cancel that".
std::string without_trailing_courtesy(std::string text) {
    for (std::string_view tail : {" please", " thanks", " thank you"})
        while (text.ends_with(tail)) text.resize(text.size() - tail.size());
    return text;
}

bool is_cancel_phrase(std::string_view normalised) {
    for (std::string_view phrase : kCancelPhrases)
        if (normalised == phrase) return true;
    return false;
}

// The full answer is tried before the shortened one because some phrases end in a courtesy
// themselves: "no thank you" would shrink to "no", which is not in the list. The whole answer must
// match, so "nothing special, just say hi" is no cancellation.
bool cancels(std::string_view answer) {
    const std::string n = normalise(answer);
    return is_cancel_phrase(n) || is_cancel_phrase(without_trailing_courtesy(n));
}

void status(fw::AppHandle& app, std::string_view text) { (void)app.emit("command-status", std::string(text)); }

// One request to the service: whatever goes wrong in it is an answer of
// its own, so that a session taken out for it goes back (or is let go) in
// `finish` as after any other failure.
template <class Ask>
api::Result asked(Ask ask) {
    try {
        return ask();
    } catch (const std::exception& e) {
        return std::unexpected(api::ApiError::failed(textutil::excerpt(e.what())));
    }
}

// Takes the stored session out when `wanted` holds for a live one; drops a
// session that is no longer live; leaves any other where it is.
template <class Wanted>
std::optional<Session> take_if(Wanted wanted) {
    // The lock stays held while `wanted` runs, which lets is_revision read the slot without
    // locking. `wanted` must therefore not lock it again or call keep_session.
    std::lock_guard lock(session_mutex());
    auto& slot = session_slot();
    if (!slot) return std::nullopt;
    if (!is_live(*slot)) {
        slot.reset();
        return std::nullopt;
    }
    if (!wanted(*slot)) return std::nullopt;
    // Empties the slot as it hands the session over, so no second call can take the same session
    // during a request. The caller now owns it and must store it again if it is to live on.
    return std::exchange(slot, std::nullopt);
}

// The message text of a draft, stored as the session's and handed over.
Draft as_draft(Session session, const std::string& text, bool revision) {
    // When sanitize yields nothing, the trimmed text stands in.
    std::string message = compose::sanitize(text).value_or(trimmed(text));
    // is_revision later compares the composer with this exact text, so it must be what the writer
    // receives. A fallback draft without a session id is stored as well, but is_revision turns it
    // down.
    session.draft = message;
    session.awaiting_answer = false;
    keep_session(std::move(session));
    return Draft{std::move(message), std::nullopt, revision};
}

// Builds the JSON of a first request. Provider, workflow, tone, target and instruction are always
// present; what comes from the window is added only where it applies and is not blank, so the
// fields after the first block are optional.
nlohmann::json draft_body(const MessagingIntent& intent, ChatApp app, ChatWorkflow workflow,
                          const std::string& instruction, const Capture* capture,
                          const std::optional<ChatContext>& chat) {
    std::string label;
    switch (intent.target.kind) {
        case ChatTarget::Kind::Person: label = intent.target.name; break;
        case ChatTarget::Kind::Channel: label = "#" + intent.target.name; break;
        case ChatTarget::Kind::OpenChat:
            if (chat) label = chat->conversation_name;
            break;
    }
    nlohmann::json body = {
        {"provider", std::string(apps::provider_name(app))},
        {"workflow", std::string(workflow_name(workflow))},
        {"tone", std::string(tone_name(intent.tone))},
        {"target",
         {{"kind", std::string(target_kind_name(intent.target.kind))},
          {"label", textunits::truncate_scalars(label, kMaxLabelChars)}}},
        {"instruction", textunits::truncate_scalars(instruction, kMaxInstructionChars)},
    };
    // The window's text goes only with a message for the app it shows.
    const bool same_app = chat && chat->application == app;
    // A request for Slack spoken over a Teams window ends here, without `current_body`,
    // `raw_context` or `app`.
    if (!same_app) return body;
    if (chat->composer && !blank(*chat->composer))
        body["current_body"] = textunits::truncate_scalars(trimmed(*chat->composer), kMaxBodyChars);
    if (!blank(chat->conversation))
        body["raw_context"] = {
            {"client", chat->client}, {"window_title", chat->window_title}, {"text", chat->conversation}};
    if (capture && capture->bundle_id) {
        stt::AppRef ref;
        ref.id = *capture->bundle_id;
        ref.name = focus::macos::running_app_string(capture->pid, "localizedName");
        if (auto described = ref.to_json()) body["app"] = std::move(*described);
    }
    return body;
}

}  // namespace

// Guards session_slot. The mutex is not recursive, so code that holds it must not call
// keep_session or take_if.
std::mutex& session_mutex() {
    static std::mutex m;
    return m;
}

// Holds at most one session for the whole process; storing another replaces it. Hold session_mutex
// for as long as the reference is used.
std::optional<Session>& session_slot() {
    static std::optional<Session> slot;
    return slot;
}

// The limit of 1740 seconds is 29 minutes and is itself excluded: an age of 1739 seconds is live,
// 1740 is not. A session stamped later than `now` counts as live.
bool is_live(const Session& session, std::chrono::steady_clock::time_point now) {
    return session.at > now || now - session.at < kSessionLife;
}

// Every store restarts the lifetime, so a conversation lasts as long as no pause between its turns
// reaches the limit. It takes the lock itself.
void keep_session(Session session) {
    session.at = std::chrono::steady_clock::now();
    std::lock_guard lock(session_mutex());
    session_slot() = std::move(session);
}

// Decides whether the field still holds the last draft. Comparing words ignores changes in spacing
// and line breaks, so "See you  at 5" still equals "See you at 5", but a changed letter, capital
// or punctuation mark makes it a different text.
bool is_revision(const std::optional<std::string>& field_text) {
    const auto& slot = session_slot();
    if (!field_text || !slot || slot->draft.empty() || !slot->session_id) return false;
    return words(*field_text) == words(slot->draft);
}

// Turns the outcome of a request into a draft, or into none once the user has been shown an error
// or a question. It owns `session`: whatever it does not store again is gone when it returns.
std::optional<Draft> finish(fw::AppHandle& app, Session session, const api::Result& result,
                            const std::optional<std::string>& fallback, bool revision) {
    if (!result) {
        const api::ApiError& error = result.error();
        logging::warn("[messaging] platform: {}", error.debug());
        // The local text outranks the error, so the user gets a message to send and the failure
        // shows only in the log.
        if (fallback && !fallback->empty()) return as_draft(std::move(session), *fallback, revision);
        // An expired session is of no more use, and one without an id cannot be followed up. Any
        // other is stored again so that a passing failure does not end it.
        if (error.kind != api::ApiError::Kind::SessionExpired && session.session_id) keep_session(std::move(session));
        command::message(app, error.user_message());
        return std::nullopt;
    }

    const api::Turn& turn = *result;
    // Taken from each good turn, so the next follow-up uses the id the service gave last.
    session.session_id = turn.session_id;
    // A question counts only when no draft text came with it; if both are present, the draft wins.
    if (turn.question && !turn.question->empty() && blank(turn.draft)) {
        std::string question;
        for (const auto& part : *turn.question) {
            if (!question.empty()) question += ' ';
            question += part;
        }
        session.awaiting_answer = true;
        // Stored before the question is shown, so that the answer finds a session waiting.
        // keep_session has released its lock by the time the e-mail lock is taken, so the two are
        // not held together here.
        keep_session(std::move(session));
        // One question waits at a time: an e-mail question is given up.
        {
            std::lock_guard lock(command::email::session_mutex());
            auto& mail = command::email::session_slot();
            if (mail && mail->question) mail.reset();
        }
        command::ask(app, question);
        return std::nullopt;
    }
    return as_draft(std::move(session), turn.draft, revision);
}

// Tries three readings in a fixed order: the answer to a waiting question, a revision of the last
// draft, a new message. A waiting question comes first, whatever the composer holds. None means
// there is nothing to write, and the user has already been told why or asked something.
std::optional<Draft> run(fw::AppHandle& app, uint64_t dictation_id, const std::string& spoken,
                         const Capture* capture, const std::optional<context::ChatContext>& chat_in,
                         const std::optional<std::string>& previous) {
    const std::string instruction = trimmed(spoken);
    std::optional<ChatContext> chat;
    // Dropping an unknown app here means that, further down, a present `chat` has a known app.
    if (chat_in && chat_in->application != ChatApp::Unknown) chat = chat_in;

    logging::info("[messaging] #{}: {} chars over {}", dictation_id, chars(instruction),
                  chat ? chat->debug() : std::string("no chat app"));

    // Looked up once, but a failure does not end the call yet: cancelling, silence and the local
    // fallback all work without the service.
    const auto ep = endpoint();
    // The view points into `ep`, which outlives every request made below.
    const auto token = [&]() -> std::optional<std::string_view> {
        if (!ep) return std::nullopt;
        return ep->token.view();
    };

    // The answer to the service's question.
    if (auto waiting = take_if([](const Session& s) { return s.awaiting_answer; })) {
        // Silence puts the session back with a fresh lifetime and its flag still set, so the same
        // question can be answered on the next try.
        if (instruction.empty()) {
            keep_session(std::move(*waiting));
            command::message(app, std::string(kNotCaught));
            return std::nullopt;
        }
        // Returning is enough to end the session, because take_if has already emptied the slot.
        if (cancels(instruction)) {
            logging::info("[messaging] cancelled by the answer");
            command::message(app, std::string(kCancelled));
            return std::nullopt;
        }
        if (waiting->session_id && ep) {
            status(app, kWriting);
            const std::string id = *waiting->session_id;
            auto result = asked([&] { return api::follow_up(ep->url, token(), id, instruction); });
            waiting->awaiting_answer = false;
            return finish(app, std::move(*waiting), result, std::nullopt, false);
        }
        command::message(app, api::ApiError{api::ApiError::Kind::SessionExpired, {}}.user_message());
        return std::nullopt;
    }

    // A revision of the last message, still in the composer. Saying nothing
    // revises nothing: that is handled as an empty new message below.
    if (!instruction.empty()) {
        // Without field text, is_revision is false and the session stays stored. When it matches,
        // the session is out of the slot even if the request below cannot be made, and the
        // instruction then starts a new message.
        if (auto revised = take_if([&](const Session&) { return is_revision(previous); })) {
            if (revised->session_id && ep) {
                status(app, kRevising);
                const std::string id = *revised->session_id;
                auto result = asked([&] { return api::follow_up(ep->url, token(), id, instruction); });
                // No fallback is passed: an instruction such as "make it shorter" is not itself
                // text to send. After a failure other than expiry, finish stores the session with
                // its old draft, so the revision can be tried again.
                return finish(app, std::move(*revised), result, std::nullopt, true);
            }
            // Not revisable without the service: a new message.
        }
    }

    if (instruction.empty()) {
        command::message(app, std::string(kNothingHeard));
        return std::nullopt;
    }

    MessagingIntent intent = parse_intent(instruction);
    // An app named aloud outranks the one in the window; with neither, it stays Unknown.
    const ChatApp chat_app = intent.app ? *intent.app : chat ? chat->application : ChatApp::Unknown;
    ChatWorkflow workflow = intent.workflow;
    // Replying in place needs all of these: the window shows the chosen app, a composer was found,
    // even an empty one, and the target is the open chat. Otherwise the workflow read from the
    // instruction stands.
    if (chat && chat->application == chat_app && chat->composer && intent.target.kind == ChatTarget::Kind::OpenChat)
        workflow = ChatWorkflow::ReplyOpen;

    std::optional<std::string> fallback;
    // The content found locally, kept ready for finish in case the service cannot supply a draft.
    if (intent.content) fallback = compose::sanitize(*intent.content);

    logging::info("[messaging] intent: workflow={} app={} target={} content={} chars", workflow_name(workflow),
                  apps::log_name(chat_app), target_kind_name(intent.target.kind),
                  fallback ? chars(*fallback) : 0);

    // Signed out, a usable fallback still becomes a draft; otherwise finish shows the error. The
    // empty session has no id, so the error path stores nothing.
    if (!ep) return finish(app, Session{}, std::unexpected(ep.error()), fallback, false);

    status(app, kWriting);
    // The body is built inside the callable so that an exception thrown there also becomes an
    // error result and can still lead to the fallback.
    api::Result result = asked([&] {
        const nlohmann::json body = draft_body(intent, chat_app, workflow, instruction, capture, chat);
        return api::turn(api::post(ep->url + "/command/messaging/draft", token(), body));
    });
    // A first request has no session that could expire, so this kind is rewritten as a plain
    // failure; otherwise the user would be told that a session had ended.
    if (!result && result.error().kind == api::ApiError::Kind::SessionExpired)
        result = std::unexpected(api::ApiError::failed("this server doesn't write messages yet"));
    return finish(app, Session{}, result, fallback, false);
}

void reset_for_tests() {
    {
        // The inner scope releases the lock before the time limit is reset.
        std::lock_guard lock(session_mutex());
        session_slot().reset();
    }
    api::set_time_limit_for_tests(std::nullopt);
}

}  // namespace command::messaging::runtime
