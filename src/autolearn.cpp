/*
 * Talks to the platform's `instructions` and `dictionary` collections on behalf of the signed-in
 * user and turns the answers into JSON for the pages or into sentences that can be shown. A
 * command passes its arguments to a function that takes the device token and server address from
 * auth, builds the address with platform_url and goes through send. Instruction requests share
 * instructions_call, which also words the refusals; the learned words have their own path, which
 * checks entries against the local dictionary's rules. Replies are rebuilt member by member, so a
 * page receives only the members named here. Nothing is kept between calls, so a sign-in or
 * sign-out takes effect with the next request.
 */
#include "autolearn.h"

#include "auth.h"
#include "dictionary.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "textutil.h"
#include "transcribe.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace autolearn {

namespace {

// Used twice in send, as the limit of the client and as the timeout of the request.
constexpr std::uint64_t kLimitSecs = 30;
// The largest answer is the list of learned words: some 80 bytes a word,
// tens of thousands of words. An instruction list holds at most 20 of 300
// characters.
constexpr std::size_t kMaxReply = 4 * 1024 * 1024;
// Read whole, 4 MiB of `[{},…]` would take over 100 MB: a list of words is
// read with at most five elements a word for 50 000 words.
constexpr std::size_t kMaxElements = 250000;

// Shown both when there is no token on this side and when the server answers `account_required`,
// so the two cases read the same.
const char* const kSignInInstructions = "Sign in to add instructions.";
const char* const kSignInLearned = "Sign in to see the words Tovira learned.";

std::string status_text(int status) { return fmt::format("{} {}", status, http::reason_phrase(status)); }

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// An empty text is blank too, since the search then finds nothing.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The request sent with the device token, which goes to the platform only.
std::expected<http::Response, std::string> send(const std::string& method, const std::string& url,
                                                 const secret::SecretString& token, const std::optional<Json>& body) {
    // Checked before the header is built, so for any other address the token is not even copied
    // into a request.
    if (!pinning::is_platform(url))
        return std::unexpected(fmt::format("{} is not Tovira's address; your sign-in was not sent there.", url));
    auto client = http::client_for(url, kLimitSecs, kMaxReply);
    if (!client) return std::unexpected(client.error());
    http::Request request;
    request.method = method;
    request.url = url;
    request.timeout = std::chrono::seconds(kLimitSecs);
    // Has to stay the first header: the wipe after sending clears the front one, and a header
    // added before this would be wiped in its place.
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token.view()));
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        // With `replace`, bytes that aren't valid UTF-8 are sent as the replacement character; the
        // default handling would throw out of this function.
        request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto reply = client->send(request);
    // Done before the reply is looked at, so the header is cleared after a failed request as well.
    secret::wipe(request.headers.front().second);
    if (!reply) return std::unexpected(transcribe::no_answer(reply.error()));
    return std::move(*reply);
}

// The codes are compared exactly, `text required` with its space included. A body that isn't a
// JSON object, or a code not listed, falls through to the sentence with the status, for example
// "(500 Internal Server Error)".
std::string instruction_refusal(const http::Response& reply) {
    auto doc = jsonutil::parse<nlohmann::json>(reply.body);
    if (doc && doc->is_object()) {
        auto it = doc->find("error");
        if (it != doc->end() && it->is_string()) {
            const std::string& code = it->get_ref<const std::string&>();
            if (code == "account_required") return kSignInInstructions;
            if (code == "too_many_instructions")
                return "You have 20 instructions, the most Tovira keeps. Remove one to add another.";
            if (code == "not_found") return "That instruction was already removed.";
            if (code == "text required") return "Write an instruction first.";
            if (code == "text_too_long") return "Keep it to 300 characters.";
        }
    }
    return fmt::format("Couldn\u2019t save that instruction ({}). Try again.", status_text(reply.status));
}

// The reader's words for a value that does not fit.
std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", v.type_name(), expected);
}

// Tells a missing member from one of the wrong type. A null counts as the latter: "invalid type:
// null, expected a string for `id`".
std::expected<std::string, std::string> text_member(const Json& o, std::string_view name) {
    auto it = o.find(name);
    if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!it->is_string()) return std::unexpected(fmt::format("{} for `{}`", invalid_type(*it, "a string"), name));
    return it->get<std::string>();
}

// A text the pages show (an instruction): without controls.
std::expected<std::string, std::string> shown_text_member(const Json& o, std::string_view name) {
    auto text = text_member(o, name);
    if (!text) return text;
    return textutil::writable_text(*text);
}

std::expected<std::uint32_t, std::string> u32_member(const Json& o, std::string_view name) {
    auto it = o.find(name);
    if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    // Accepts 0 to 4294967295. A -1, a 4294967296 and a 1.0 are all refused, the last because it
    // is stored as a floating-point number.
    if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0) ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(fmt::format("invalid value for `{}`: {}, expected u32", name, it->dump()));
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::expected<Json, std::string> read_instruction(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Instruction"));
    // The id is not passed through the filter for shown text, because edit and delete send it back
    // to name the item and it must match what the server gave.
    auto id = text_member(v, "id");
    if (!id) return std::unexpected(id.error());
    auto text = shown_text_member(v, "text");
    if (!text) return std::unexpected(text.error());
    return Json{{"id", *id}, {"text", *text}};
}

std::expected<Json, std::string> read_instructions(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Instructions"));
    auto list = v.find("instructions");
    if (list == v.end()) return std::unexpected(std::string("missing field `instructions`"));
    if (!list->is_array()) return std::unexpected(invalid_type(*list, "a sequence") + " for `instructions`");
    Json items = Json::array();
    // One malformed instruction fails the whole list, with that item's message. `max` is required
    // too, even when the list is empty.
    for (const auto& item : *list) {
        auto read = read_instruction(item);
        if (!read) return std::unexpected(read.error());
        items.push_back(std::move(*read));
    }
    auto max = u32_member(v, "max");
    if (!max) return std::unexpected(max.error());
    return Json{{"instructions", std::move(items)}, {"max", *max}};
}

// One entry of the list as the page gets it; a blank misheard form is none.
std::expected<Json, std::string> read_learned(const Json& v) {
    // The errors of this reader are empty texts, as its caller replaces them with one general
    // message.
    if (!v.is_object()) return std::unexpected(std::string());
    auto id = text_member(v, "id");
    auto word = text_member(v, "word");
    if (!id || !word) return std::unexpected(std::string());
    Json misheard = nullptr;
    // Absent, null and white space such as "  " all become null. Any other string is kept as it
    // came, outer spaces included, and a value that is not a string fails the entry.
    if (auto it = v.find("misheard_as"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string());
        if (!textutil::trim_white_space(it->get_ref<const std::string&>()).empty()) misheard = *it;
    }
    std::uint32_t count = 0;
    // A missing count means 0, but a count that is present must fit, so null is an error here,
    // unlike for the misheard form.
    if (v.contains("count")) {
        auto c = u32_member(v, "count");
        if (!c) return std::unexpected(std::string());
        count = *c;
    }
    return Json{{"id", *id}, {"word", *word}, {"misheard_as", misheard}, {"count", count}};
}

// The error travels as a plain JSON string, which is the sentence the functions below produce.
commands::Outcome answer(std::expected<Json, std::string> done) {
    if (!done) return std::unexpected(Json(done.error()));
    return commands::Reply(std::move(*done));
}

// For actions with no result: success is answered with null.
commands::Outcome answer(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(Json(done.error()));
    return commands::Reply(nullptr);
}

}  // namespace

std::expected<std::string, std::string> platform_url(std::string_view base, std::string_view resource,
                                                     const std::optional<std::string>& id) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // The base's trailing slashes are gone by now, so a base with or without one gives the same
    // path. With the resource "instructions" and the id "a" the path ends in `/v1/instructions/a`.
    auto parsed = http::parse_url(fmt::format("{}/v1/{}", base, resource));
    if (!parsed) return std::unexpected(parsed.error());
    if (!id) return parsed->href;
    // These would vanish from the path (or climb out of it) and address the
    // whole collection: such an id cannot name one item.
    if (id->empty() || *id == "." || *id == "..")
        return std::unexpected(fmt::format("\"{}\" is not an item's id; nothing was sent.", *id));
    if (parsed->path.empty() || parsed->path.front() != '/') return std::unexpected(std::string("bad platform URL"));
    std::string href = parsed->href;
    // The id belongs to the path, so it goes in before a query or fragment, or at the end if there
    // is neither. A search that finds nothing returns the largest value, which the minimum then
    // passes over.
    const size_t tail = std::min({href.find('?'), href.find('#'), href.size()});
    href.insert(tail, "/" + *http::path_segment(*id));
    return href;
}

// Gives the address and token that one request to the dictionary needs. The refusal speaks of
// learned words, so the instruction functions check the token themselves.
std::expected<std::pair<std::string, secret::SecretString>, std::string> signed_in() {
    auto token = auth::current_device_token();
    if (!token) return std::unexpected(std::string(kSignInLearned));
    return std::pair<std::string, secret::SecretString>(auth::server_url(), std::move(*token));
}

// Shared by the four instruction functions. The order matters for the message: no token is
// reported first, then a bad id, and both before anything is sent. A success gives the parsed
// body, or null if it was blank.
std::expected<Json, std::string> instructions_call(std::string_view method, const std::optional<std::string>& id,
                                                   const std::optional<Json>& body) {
    auto token = auth::current_device_token();
    if (!token) return std::unexpected(std::string(kSignInInstructions));
    auto url = platform_url(auth::server_url(), "instructions", id);
    if (!url) return std::unexpected(url.error());
    auto reply = send(std::string(method), *url, *token, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_2xx(reply->status)) return std::unexpected(instruction_refusal(*reply));
    // A success without a body (204 No Content) is a success all the same.
    if (blank(reply->body)) return Json(nullptr);
    auto doc = jsonutil::parse<Json>(reply->body, jsonutil::kMaxDepth, kMaxElements);
    if (!doc) return std::unexpected(textutil::excerpt(doc.error()));
    return std::move(*doc);
}

// Needs a body: the null that stands for a blank success is refused by read_instructions as an
// invalid type. Adding and editing refuse it in the same way through read_instruction.
std::expected<Json, std::string> list_instructions() {
    auto v = instructions_call("GET", std::nullopt, std::nullopt);
    if (!v) return v;
    return read_instructions(*v);
}

// The answer is the stored instruction with the id the server gave it, which a later edit or
// delete has to name.
std::expected<Json, std::string> add_instruction(const std::string& text) {
    auto v = instructions_call("POST", std::nullopt, Json{{"text", text}});
    if (!v) return v;
    return read_instruction(*v);
}

std::expected<Json, std::string> edit_instruction(const std::string& id, const std::string& text) {
    auto v = instructions_call("PATCH", id, Json{{"text", text}});
    if (!v) return v;
    return read_instruction(*v);
}

// The content of the answer is not used, so a blank one is fine. One that isn't blank must still
// parse as JSON, or the call reports an error.
std::expected<void, std::string> delete_instruction(const std::string& id) {
    auto v = instructions_call("DELETE", id, std::nullopt);
    if (!v) return std::unexpected(v.error());
    return {};
}

std::expected<Json, std::string> get_learned_dictionary() {
    auto who = signed_in();
    if (!who) return std::unexpected(who.error());
    auto url = platform_url(who->first, "dictionary", std::nullopt);
    if (!url) return std::unexpected(url.error());
    auto reply = send("GET", *url, who->second, std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    if (!is_2xx(reply->status))
        return std::unexpected(
            fmt::format("Couldn\u2019t load the words Tovira learned ({}). Try again later.", status_text(reply->status)));
    const std::string undecodable = "error decoding response body";
    auto doc = jsonutil::parse<Json>(reply->body, jsonutil::kMaxDepth, kMaxElements);
    if (!doc || !doc->is_object()) return std::unexpected(undecodable);
    auto entries = doc->find("entries");
    if (entries == doc->end() || !entries->is_array()) return std::unexpected(undecodable);
    Json out = Json::array();
    // A word the dictionary would not take is not listed either; one line
    // tells of them all.
    std::size_t refused = 0;
    std::optional<std::pair<std::string, std::string>> first_refused;
    for (const auto& e : *entries) {
        auto read = read_learned(e);
        // An entry that can't be read fails the whole list, whereas a readable one that the
        // dictionary refuses is only left out below.
        if (!read) return std::unexpected(undecodable);
        // `word` and `misheard` refer into `read`, so they must not be used once it has been moved
        // into the list.
        const std::string& word = (*read)["word"].get_ref<const std::string&>();
        const Json& misheard = (*read)["misheard_as"];
        const auto fault = dictionary::entry_fault(
            word, misheard.is_string() ? std::optional<std::string>(misheard.get<std::string>()) : std::nullopt);
        if (fault) {
            // The count is compared before it is raised, so the first refusal alone is kept while
            // all are counted. With three refused the log line starts with 3 and names the first.
            // Word and reason are stored as copies, because `read` ends with this round.
            if (refused++ == 0) first_refused.emplace(word, *fault);
            continue;
        }
        out.push_back(std::move(*read));
    }
    if (first_refused)
        dictionary::log_refused(fmt::format("{} of the platform's learned words are not listed; the first,", refused),
                                first_refused->first, first_refused->second);
    return out;
}

// Takes the address and token as arguments and does not ask auth for them, so the request uses the
// pair its caller obtained together.
std::expected<void, std::string> delete_learned(const std::string& base, const secret::SecretString& token,
                                                const std::string& id) {
    auto url = platform_url(base, "dictionary", id);
    if (!url) return std::unexpected(url.error());
    auto reply = send("DELETE", *url, token, std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    // Already gone counts as removed.
    if (reply->status == 404 || is_2xx(reply->status)) return {};
    return std::unexpected(fmt::format("Couldn\u2019t remove that word ({}). Try again.", status_text(reply->status)));
}

// The id is not checked here; platform_url refuses an empty one, "." and "..", which would
// otherwise address something other than a single word.
std::expected<void, std::string> remove_learned_entry(const std::string& id) {
    auto who = signed_in();
    if (!who) return std::unexpected(who.error());
    return delete_learned(who->first, who->second, id);
}

// The commands add no rules of their own: they read the arguments by name and leave it to `answer`
// to turn a result or an error sentence into the outcome.
commands::Outcome cmd_list_instructions(commands::Call&) { return answer(list_instructions()); }
commands::Outcome cmd_add_instruction(commands::Call& c) { return answer(add_instruction(c.args.str("text"))); }
commands::Outcome cmd_edit_instruction(commands::Call& c) {
    return answer(edit_instruction(c.args.str("id"), c.args.str("text")));
}
commands::Outcome cmd_delete_instruction(commands::Call& c) { return answer(delete_instruction(c.args.str("id"))); }
commands::Outcome cmd_get_learned_dictionary(commands::Call&) { return answer(get_learned_dictionary()); }
commands::Outcome cmd_remove_learned_entry(commands::Call& c) { return answer(remove_learned_entry(c.args.str("id"))); }

}  // namespace autolearn
