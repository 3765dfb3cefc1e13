// The live helper's wire: the request body, the strict reading of the
// platform's reply, which suggestions are accepted, and the failures of an
// ask with their messages and holds.
#include "meeting/helper.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <set>

#include "jsonutil.h"
#include "textunits.h"
#include "textutil.h"
#include "transcribe.h"

namespace meeting::helper {

namespace {

using PlainJson = nlohmann::json;

// The root locale keeps the result independent of the machine's language; under Turkish rules "I"
// would not become "i", and a kind such as "POINT" would no longer match.
std::string lower_unicode(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Where a container sits in the reply, which decides the keys that may not
// repeat in it.
enum class Role { Top, List, Item, Other };

// One open container on the parse stack. The callback in parse_response pushes a level when an
// object or array starts and pops it when that ends, so the last level is the container being
// read.
struct Level {
    Role role = Role::Other;
    bool object = false;
    std::set<std::string> keys;
    std::string key;     // objects: the key of the value being read
    size_t children = 0;  // arrays: values started so far
};

// Gives the role of a container about to open, from the one that encloses it. It must run before
// the parent's child count goes up: in the array form `[[...], "topic"]` the list is recognised by
// finding that count still at 0.
Role child_role(const std::vector<Level>& levels) {
    if (levels.empty()) return Role::Top;
    const Level& parent = levels.back();
    switch (parent.role) {
        case Role::Top:
            // In the object form the list is whatever container follows the "suggestions" key; in
            // the array form it is the first element. Other containers get Role::Other, and so
            // does everything nested in them, so repeated keys inside unknown fields are
            // tolerated.
            if (parent.object ? parent.key == "suggestions" : parent.children == 0) return Role::List;
            return Role::Other;
        case Role::List: return Role::Item;
        default: return Role::Other;
    }
}

// Names the keys whose repetition is an error in a given role. A key with the same name elsewhere
// is not watched: "text" may repeat at the top level but not inside a suggestion.
bool watched_key(Role role, const std::string& key) {
    if (role == Role::Top) return key == "suggestions" || key == "topic";
    if (role == Role::Item) return key == "id" || key == "kind" || key == "text";
    return false;
}

// A text field: missing reads as empty; any other type is an error.
std::expected<std::string, std::string> text_of(const PlainJson& value, std::string_view what) {
    if (!value.is_string()) return std::unexpected(std::string("`") + std::string(what) + "` is not a text");
    return value.get<std::string>();
}

// Reads one suggestion in either form. kFields and targets run in parallel, so index i is the
// object key, the array position and the destination at once; reordering one without the other
// would swap fields silently.
std::expected<RawSuggestion, std::string> read_suggestion(const PlainJson& value) {
    RawSuggestion out;
    static constexpr std::string_view kFields[] = {"id", "kind", "text"};
    std::string* targets[] = {&out.id, &out.kind, &out.text};
    if (value.is_object()) {
        for (size_t i = 0; i < 3; ++i) {
            auto it = value.find(std::string(kFields[i]));
            // An absent key leaves the field empty and is no error; accept later drops the
            // suggestion if its kind or text is missing.
            if (it == value.end()) continue;
            auto text = text_of(*it, kFields[i]);
            if (!text) return std::unexpected(text.error());
            *targets[i] = std::move(*text);
        }
        return out;
    }
    if (value.is_array()) {
        // A shorter array is fine, its missing tail staying empty: `["1", "say"]` reads as id "1",
        // kind "say" and no text. The upper bound also keeps i within kFields and targets.
        if (value.size() > 3) return std::unexpected(std::string("a suggestion holds more than three fields"));
        for (size_t i = 0; i < value.size(); ++i) {
            auto text = text_of(value[i], kFields[i]);
            if (!text) return std::unexpected(text.error());
            *targets[i] = std::move(*text);
        }
        return out;
    }
    return std::unexpected(std::string("a suggestion is not an object"));
}

std::expected<std::vector<RawSuggestion>, std::string> read_list(const PlainJson& value) {
    if (!value.is_array()) return std::unexpected(std::string("`suggestions` is not a list"));
    std::vector<RawSuggestion> out;
    for (const auto& item : value) {
        auto s = read_suggestion(item);
        // One bad entry fails the whole list; entries read before it are not returned.
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace

std::string_view kind_name(SuggestionKind kind) {
    switch (kind) {
        case SuggestionKind::Say: return "say";
        case SuggestionKind::Ask: return "ask";
        case SuggestionKind::Point: return "point";
    }
    // Reached only by a value outside the enumerators, since the switch has no default and the
    // function must still return something.
    return "say";
}

std::optional<SuggestionKind> kind_from_name(std::string_view name) {
    if (name == "say") return SuggestionKind::Say;
    if (name == "ask") return SuggestionKind::Ask;
    if (name == "point") return SuggestionKind::Point;
    return std::nullopt;
}

Json to_json(const Suggestion& suggestion) {
    return {{"id", suggestion.id}, {"kind", kind_name(suggestion.kind)}, {"text", suggestion.text}};
}

Json to_json(const SuggestResponse& response) {
    Json list = Json::array();
    for (const auto& s : response.suggestions) list.push_back(to_json(s));
    return {{"suggestions", std::move(list)}, {"topic", response.topic}};
}

Json to_json(const SuggestRequest& request) {
    Json transcript = Json::array();
    for (const auto& line : request.transcript) {
        // One decimal, as the line keeps it.
        const double t = std::round(line.t * 10.0) / 10.0;
        transcript.push_back({{"speaker", line.them ? "them" : "me"}, {"text", line.text}, {"t", t}});
    }
    Json body = {{"session_id", request.session_id}, {"notes", request.notes}, {"transcript", std::move(transcript)}};
    // An absent language leaves the key out of the body, whereas an empty `previous` is still sent
    // as an empty list.
    if (request.language) body["language"] = *request.language;
    body["previous"] = request.previous;
    return body;
}

std::expected<RawResponse, std::string> parse_response(std::string_view body) {
    // Both limits are checked on the raw text, before the parser builds or watches anything, so an
    // overly deep or broad reply costs no parse.
    if (auto deep = jsonutil::too_deep_at(body)) return std::unexpected(jsonutil::too_deep_message(body, *deep));
    if (auto broad = jsonutil::too_many_elements_at(body, kMaxReplyElements))
        return std::unexpected(jsonutil::too_many_elements_message(body, *broad, kMaxReplyElements));
    std::vector<Level> levels;
    std::optional<std::string> duplicate;
    // Called by the parser for each event. Its purpose is to see keys as they arrive: the finished
    // document keeps one value per key, so a repetition could no longer be found there.
    auto watch = [&](int, PlainJson::parse_event_t event, PlainJson& parsed) {
        using E = PlainJson::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start: {
                const Role role = child_role(levels);
                // Counted after child_role has looked at the parent, so the first element sees 0
                // and the second sees 1.
                if (!levels.empty()) ++levels.back().children;
                levels.push_back({role, event == E::object_start, {}, {}, 0});
                break;
            }
            case E::object_end:
            case E::array_end:
                if (!levels.empty()) levels.pop_back();
                break;
            case E::key:
                if (!levels.empty() && parsed.is_string()) {
                    Level& level = levels.back();
                    level.key = parsed.get<std::string>();
                    // insert reports false for a key already in this level's set. The first
                    // repetition found is the one kept for the message, and parsing goes on to the
                    // end, so a syntax error further on is reported in its place.
                    if (watched_key(level.role, level.key) && !level.keys.insert(level.key).second && !duplicate)
                        duplicate = level.key;
                }
                break;
            case E::value:
                if (!levels.empty()) ++levels.back().children;
                break;
        }
        // Returning true keeps the value in the document; false would make the parser discard it.
        return true;
    };
    PlainJson doc;
    try {
        // parse takes the whole body as one value, so trailing text throws here and comes back as
        // an error like any other malformed input.
        doc = PlainJson::parse(body, watch);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(jsonutil::exception_text(e));
    }
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");

    RawResponse out;
    // The object form. Both fields are optional, so `{}` gives an empty response and not an error.
    if (doc.is_object()) {
        if (auto it = doc.find("suggestions"); it != doc.end()) {
            auto list = read_list(*it);
            if (!list) return std::unexpected(list.error());
            out.suggestions = std::move(*list);
        }
        if (auto it = doc.find("topic"); it != doc.end()) {
            auto topic = text_of(*it, "topic");
            if (!topic) return std::unexpected(topic.error());
            out.topic = std::move(*topic);
        }
        return out;
    }
    if (doc.is_array()) {
        // The array form, read by position: element 0 is the suggestions and element 1 the topic.
        // `[]` is accepted and leaves both empty.
        if (doc.size() > 2) return std::unexpected(std::string("the reply holds more than two fields"));
        if (doc.size() > 0) {
            auto list = read_list(doc[0]);
            if (!list) return std::unexpected(list.error());
            out.suggestions = std::move(*list);
        }
        if (doc.size() > 1) {
            auto topic = text_of(doc[1], "topic");
            if (!topic) return std::unexpected(topic.error());
            out.topic = std::move(*topic);
        }
        return out;
    }
    return std::unexpected(std::string("the reply is not an object"));
}

// Filters what parse_response read. Nothing here fails: an unusable suggestion is skipped, and a
// reply with none left still yields its topic.
SuggestResponse accept(const RawResponse& raw) {
    SuggestResponse out;
    for (const auto& s : raw.suggestions) {
        // The cap counts accepted suggestions, not those looked at. With five entries of which the
        // first two have unknown kinds, the last three are all delivered.
        if (out.suggestions.size() >= kMaxSuggestions) break;
        auto kind = kind_from_name(lower_unicode(textutil::trim_white_space(s.kind)));
        if (!kind) continue;
        // The texts are shown and may be copied into the user's field:
        // without controls.
        std::string text =
            textunits::truncate_scalars(textutil::trim_white_space(textutil::writable_text(s.text)), kSuggestionLimit);
        if (text.empty()) continue;
        // The fallback copies text into the id before the next line moves text away; swapping the
        // two steps would leave the id empty.
        std::string id = textutil::trim_white_space(s.id).empty() ? text : s.id;
        out.suggestions.push_back({std::move(id), *kind, std::move(text)});
    }
    out.topic = std::string(textutil::trim_white_space(textutil::writable_text(raw.topic)));
    return out;
}

// ---- HelperError ---------------------------------------------------------------

HelperError HelperError::offline() { return {Kind::Offline, "Offline"}; }
HelperError HelperError::signed_out() { return {Kind::SignedOut, "Sign in to Tovira again."}; }
HelperError HelperError::needs_cloud() { return {Kind::NeedsCloud, "Suggestions need Cloud and a signed-in account."}; }
HelperError HelperError::rate_limited() {
    return {Kind::RateLimited, "Too many requests. Tovira will try again shortly."};
}
HelperError HelperError::unavailable() {
    return {Kind::Unavailable, "Suggestions aren\u2019t available on this server yet."};
}
HelperError HelperError::failed() { return {Kind::Failed, "Couldn\u2019t get suggestions."}; }
HelperError HelperError::unreadable() { return {Kind::Failed, "Couldn\u2019t read the suggestions. Try again."}; }
HelperError HelperError::too_large(std::string_view cause) {
    return {Kind::Failed, transcribe::answer_too_large(cause)};
}

// Meant for statuses outside 200-299; it does not test for success, so a 200 passed here would
// come out as failed().
HelperError HelperError::from_status(long status) {
    switch (status) {
        case 401: return signed_out();
        case 403:
        case 412: return needs_cloud();
        case 404:
        case 503: return unavailable();
        case 429: return rate_limited();
        default: return failed();
    }
}

std::string_view HelperError::kind_name() const {
    switch (kind) {
        case Kind::Offline: return "offline";
        case Kind::SignedOut: return "signed_out";
        case Kind::NeedsCloud: return "needs_cloud";
        case Kind::RateLimited: return "rate_limited";
        case Kind::Unavailable: return "unavailable";
        case Kind::Failed: return "failed";
    }
    return "failed";
}

// The value depends on the kind alone, so failed(), unreadable() and too_large() all hold for 18
// seconds. The 86400 seconds for sign-in and Cloud failures are a full day, so automatic asks
// practically cease until something else ends the hold.
std::chrono::seconds HelperError::hold() const {
    switch (kind) {
        case Kind::Offline: return std::chrono::seconds(18);
        case Kind::SignedOut:
        case Kind::NeedsCloud: return std::chrono::seconds(86400);
        case Kind::RateLimited: return std::chrono::seconds(60);
        case Kind::Unavailable: return std::chrono::seconds(300);
        case Kind::Failed: return std::chrono::seconds(18);
    }
    return std::chrono::seconds(18);
}

Json HelperError::to_json() const { return {{"kind", kind_name()}, {"message", message}}; }

std::optional<std::string> primary_language(std::string_view language) {
    const std::string_view trimmed = textutil::trim_white_space(language);
    if (trimmed.empty()) return std::nullopt;
    // This lower-cased copy serves just the comparison with "auto"; the result is cut from the
    // original and lowered with the full Unicode rules.
    std::string ascii_lower(trimmed);
    for (char& c : ascii_lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ascii_lower == "auto") return std::nullopt;
    // Without a separator cut is npos and substr takes the whole text, so "de" stays "de" while
    // "pt_BR" gives "pt".
    const size_t cut = trimmed.find_first_of("_-");
    return lower_unicode(trimmed.substr(0, cut));
}

}  // namespace meeting::helper
