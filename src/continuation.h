// Whether a new dictation continues the previous one: the previous
// dictation's text still stands just before the caret of the same field, it
// was logged in dictation.jsonl less than 15 minutes ago, and the style or
// the dictation kind asks for a merged rewrite. Also the text helpers that
// the continuation writer shares: whitespace-squeezed comparison, trailing
// line breaks, the capped previous text and the sanity check of a merge.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "axcaret.h"
#include "config.h"
#include "finalize/contract.h"
#include "styles.h"

namespace continuation {

// The previous dictation a new one continues.
struct PreviousDictation {
    std::string text;    // the record's "typed" value exactly as stored
    int64_t units = 0;   // its length in UTF-16 code units
    bool operator==(const PreviousDictation&) const = default;
};

// The text's whitespace-separated pieces (Unicode White_Space) joined by one
// space; leading and trailing white space disappears.
std::string squeezed(std::string_view text);

// Lower-cased (Unicode) words: cut at every character that is neither
// alphanumeric nor an apostrophe, empty pieces dropped, joined by one space.
std::string word_key(std::string_view text);

// True when the squeezed `prev` is not empty and the squeezed `before` ends
// with it (byte-wise: the match need not start at a word boundary).
bool matches_prev(std::string_view before, std::string_view prev);

// Line breaks inside the run of white space at the end of the text (LF, VT,
// FF, CR, NEL, U+2028, U+2029; CR LF counts once).
std::size_t trailing_newlines(std::string_view text);

// The last 1500 characters (scalar values) of the text.
std::string cap_prev(std::string_view text);
inline constexpr std::size_t kCapChars = 1500;

// True when the merged passage kept both sides: its word key is not empty
// and differs from the previous text's and from the new text's.
bool merge_sane(std::string_view merged, std::string_view prev, std::string_view new_text);

// RFC 3339 date-time ("2026-12-14T10:20:30.5+01:00", "…Z"); none when the
// text is not one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// One usable recent record of the log.
struct Candidate {
    std::chrono::system_clock::time_point ts;
    std::string typed;
};

// How far back a record may continue, and how many recent records are tried.
inline constexpr std::chrono::seconds kMaxAge{900};
inline constexpr std::size_t kMaxCandidates = 5;

// The usable records of a dictation.jsonl text, newest first: lines are
// read from the end; unusable lines are skipped; the walk ends at the first
// usable record older than 900 s or after five candidates.
std::vector<Candidate> recent_candidates(std::string_view log_text, std::chrono::system_clock::time_point now);

// What the detection needs of the dictation: the focus contract's field,
// application and replace flag, the dictation kind, the resolved style and
// the setting.
struct Request {
    axcaret::Element field;            // null: no saved field
    int32_t pid = 0;                   // the contract application, 0 unknown
    bool replace = false;              // a non-blank selection at the stop
    bool assistant_or_command = false; // not a plain dictation
    bool style_has_instruction = false;
    bool continuation_enabled = true;  // `continuationEnabled`
};

// The previous dictation this one continues, or none. Never fails.
std::optional<PreviousDictation> detect(const Request& request);
std::optional<PreviousDictation> detect(const Request& request, std::chrono::system_clock::time_point now);

// The request of a stopped dictation: its contract, kind, resolved style and
// effective settings. The detection of a stopped dictation is timed as its
// latency span "continuation_detect".
Request request_for(const finalize::Contract& contract, finalize::DictationKind kind, const styles::StyleSpec& style,
                    const config::AppConfig& settings);
std::optional<PreviousDictation> detect(const finalize::Contract& contract, finalize::DictationKind kind,
                                        const styles::StyleSpec& style, const config::AppConfig& settings);

}  // namespace continuation
