// The live helper's value types: transcript lines and the suggestions wire
// (the request body, the platform's reply as read, the accepted suggestions
// the page gets, and the failure of an ask).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace meeting::helper {

using Json = nlohmann::ordered_json;

// One line of the rolling transcript.
struct Line {
    std::string text;   // trimmed, never empty
    double t = 0;       // seconds since the listener started, one decimal
    bool them = false;  // from the system audio (the other party)
};

enum class SuggestionKind { Say, Ask, Point };
// "say", "ask", "point".
std::string_view kind_name(SuggestionKind kind);
// The kind a name stands for, exactly as written; none for any other text.
std::optional<SuggestionKind> kind_from_name(std::string_view name);

// One accepted suggestion.
struct Suggestion {
    std::string id;
    SuggestionKind kind = SuggestionKind::Say;
    std::string text;  // 1 to 140 characters, trimmed
    bool operator==(const Suggestion&) const = default;
};
Json to_json(const Suggestion& suggestion);

// The payload of "helper-suggestions".
struct SuggestResponse {
    std::vector<Suggestion> suggestions;  // 0 to 3
    std::string topic;                    // trimmed, possibly empty
};
Json to_json(const SuggestResponse& response);

// The body of one ask.
struct SuggestRequest {
    std::string session_id;
    std::string notes;  // trimmed, at most 4000 characters
    std::vector<Line> transcript;
    std::optional<std::string> language;  // the key is left out when none
    std::vector<std::string> previous;    // oldest first
};
Json to_json(const SuggestRequest& request);

// The platform's reply as read, before anything is accepted.
struct RawSuggestion {
    std::string id;
    std::string kind;
    std::string text;
};
struct RawResponse {
    std::vector<RawSuggestion> suggestions;
    std::string topic;
};
// Reads a reply body: an object (or an array in field order); unknown keys
// are ignored; a known key given twice, a value of the wrong type (null
// included), anything after the value, or more than kMaxReplyElements
// elements is an error (its text for the log).
std::expected<RawResponse, std::string> parse_response(std::string_view body);

// The suggestions a reply yields: at most three, each of a known kind
// (trimmed, any case) with a text that is not empty (controls dropped,
// trimmed, cut to 140 characters), its id the raw one unless that is blank
// (then its text); the topic without controls, trimmed.
SuggestResponse accept(const RawResponse& raw);

// The failure of one ask.
struct HelperError {
    enum class Kind { Offline, SignedOut, NeedsCloud, RateLimited, Unavailable, Failed };
    Kind kind = Kind::Failed;
    std::string message;

    static HelperError offline();
    static HelperError signed_out();
    static HelperError needs_cloud();
    static HelperError rate_limited();
    static HelperError unavailable();
    // "Couldn’t get suggestions."
    static HelperError failed();
    // "Couldn’t read the suggestions. Try again."
    static HelperError unreadable();
    // A reply past its cap: `transcribe::answer_too_large` of the client's
    // `cause`, a failure of kind "failed".
    static HelperError too_large(std::string_view cause);
    // The failure a status outside 200-299 stands for.
    static HelperError from_status(long status);

    // "offline", "signed_out", "needs_cloud", "rate_limited", "unavailable", "failed".
    std::string_view kind_name() const;
    // How long automatic asks wait after it.
    std::chrono::seconds hold() const;
    // {"kind", "message"}: the payload of "helper-error".
    Json to_json() const;
    bool operator==(const HelperError&) const = default;
};

// Longest notes text sent, in characters.
inline constexpr size_t kNotesLimit = 4000;
// Longest suggestion text delivered, in characters.
inline constexpr size_t kSuggestionLimit = 140;
// Suggestions delivered from one reply.
inline constexpr size_t kMaxSuggestions = 3;
// The most elements (see jsonutil::too_many_elements_at) a reply is read
// with: it holds a few suggestions of three fields and a topic. The reader
// watches every value, and the parser's watching mode looks through an
// array's elements each time one of them ends: 64 KiB of `[{},{},…]` would
// take half a minute.
inline constexpr size_t kMaxReplyElements = 2000;

// The settings' language as the platform gets it: none when empty or
// "auto" (any ASCII case), else the part before the first "_" or "-",
// lower-cased ("en-US" gives "en"); the text is trimmed first.
std::optional<std::string> primary_language(std::string_view language);

}  // namespace meeting::helper
