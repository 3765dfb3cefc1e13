// The continuation writer: a merged passage replaces the previous
// dictation that still stands just before the caret. Every step is checked
// against what the field shows; whenever the field does not behave as
// expected nothing more is deleted and the writer falls back to the new
// dictation alone, the clipboard or the history. The text helpers below
// work on UTF-16 unit arrays of the field's whole text and on
// whitespace-squeezed forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "axcaret.h"
#include "config.h"
#include "continuation.h"
#include "finalize/cleanup.h"
#include "finalize/contract.h"
#include "finalize/pipeline_clipboard.h"
#include "keyboard.h"
#include "platform/framework.h"
#include "styles.h"

namespace app {
struct AppState;
}

namespace finalize::pipeline {

// The length of a text in UTF-16 units, signed for offset arithmetic.
inline int64_t ulen(std::u16string_view s) { return static_cast<int64_t>(s.size()); }

// A range of UTF-16 units in the field's whole text.
struct TextSpan {
    int64_t start = 0;
    int64_t length = 0;
    int64_t end() const { return start + length; }
    bool operator==(const TextSpan&) const = default;
};

// What a paste over the selected span did.
struct ReplaceResult {
    enum class Kind : uint8_t { Replaced, Appended, Duplicated, Unknown };
    Kind kind = Kind::Unknown;
    uint64_t count = 0;  // Duplicated: how often the passage now stands in the field
    bool operator==(const ReplaceResult&) const = default;
};
// "Replaced", "Appended", "Duplicated(3)", "Unknown".
std::string to_string(const ReplaceResult& r);

// The span that ends at the caret and holds the previous dictation: the
// lengths n, n+1, n+2, n-1, n-2 (n = its UTF-16 length) are tried in that
// order and the first whose squeezed text equals the squeezed previous text
// wins.
std::optional<TextSpan> locate_span(std::u16string_view field, int64_t caret, std::string_view previous);

// The located span without the white space at its two ends (the span itself
// when its text is blank or cannot be cut out).
TextSpan trimmed_span(std::u16string_view field, TextSpan span);

// The up to 48 units just before `start` (none at 0): a low surrogate at its
// head is dropped so no character is split; unpaired surrogates read as
// U+FFFD.
std::optional<std::u16string> prefix_witness(std::u16string_view field, int64_t start);

// False for a blank previous text; else whether both squeezed forms agree.
bool selection_covers(std::string_view selected, std::string_view previous);

// Non-overlapping occurrences of the squeezed needle in the squeezed
// haystack, left to right; 0 for an empty squeezed needle.
uint64_t occurrences(std::string_view haystack, std::string_view needle);

// The verdict on the field text `after` a paste of `merged` over the span
// at `start` that held `previous`; `before_count` is how often the merged
// passage stood in the field before the paste.
ReplaceResult replace_landed(std::u16string_view after, int64_t start, std::string_view merged,
                             std::string_view previous, uint64_t before_count);

// Whether any recognisable remnant of the previous dictation is in the
// field: its squeezed whole, or its first or last two words.
bool remnant_present_full(std::string_view field, std::string_view previous);

// Whether the prefix's units stand, unit for unit, just before `position`.
bool prefix_untouched(std::u16string_view field, int64_t position, std::u16string_view prefix);

// Units start..start+length decoded (U+FFFD for unpaired surrogates); none
// for negative values or a range past the end.
std::optional<std::string> utf16_slice(std::u16string_view text, int64_t start, int64_t length);

// The user's own text that a delete took in front of the span, when the
// field after it (`after`) proves exactly that: `removed` units went where
// the span held `length`, the caret sits `removed - length` units before the
// span start, the 48 units before the caret and everything after the span
// are unchanged. None whenever any of that is not shown.
std::optional<std::string> lost_prefix(std::u16string_view before, std::u16string_view after, int64_t start,
                                       int64_t removed, int64_t length, std::optional<int64_t> caret);

// The waits of the writer (3 s in 30 ms steps, 1.2 s of quiet, the remnant
// poll of 2.5 s in 120 ms steps); tests shorten them.
struct ContinuationTiming {
    std::chrono::milliseconds poll{30};
    std::chrono::milliseconds deadline{3000};
    std::chrono::milliseconds quiet{1200};
    std::chrono::milliseconds remnant_window{2500};
    std::chrono::milliseconds remnant_poll{120};
};
ContinuationTiming continuation_timing();
void set_continuation_timing_for_tests(const ContinuationTiming& timing);

// The field's text once it has stopped changing for the quiet time, or none
// by the deadline (a field that is null only waits).
std::optional<std::u16string> settle_field(const axcaret::Element& field, std::u16string last);

// The field's text once exactly `k` units are gone from the `before` units
// it held, with the witness still in front of `start`; none by the deadline.
std::optional<std::u16string> await_exact_removal(const axcaret::Element& field, int64_t before, int64_t k,
                                                  const std::optional<std::u16string>& witness, int64_t start);

// What the continuation writer left: `merged` is true when the document
// holds the merged passage, or when the merged passage was staged because
// the previous dictation may already be gone; false when the new dictation
// alone was written or staged.
struct ContinuationWrite {
    bool merged = false;
    WriteOutcome outcome = WriteOutcome::HistoryOnly;
    bool operator==(const ContinuationWrite&) const = default;
};

// Replaces the previous dictation before the caret with the merged passage
// (selection replace, or explicit delete with its repairs), or writes the
// new dictation alone when that cannot be done safely. Blocks its caller.
ContinuationWrite write_continuation(app::AppState& state, const Contract& contract,
                                     const continuation::PreviousDictation& previous, const std::string& merged,
                                     const std::string& alone,
                                     bool revision = false);

// Takes a paste back out with Backspace: true when the field was seen back
// at `before` (squeezed) within the deadline.
bool undo_paste(const keyboard::KeyboardHandle& keyboard, uint32_t pid, const std::string& pasted,
                const axcaret::Element& field, const std::optional<std::u16string>& before);

// The instruction that asks for the previous passage and the new text as one
// passage, with the (capped) previous passage in it.
std::string merge_instruction(std::string_view capped_previous);

// The model call of a continued clean-up: the clean-up sidecar (with the
// instruction and the dictionary fragment) when the dictation runs on the
// local sidecars, else the installed engine (text and level only).
cleanup::ModelCall continued_model_call(fw::AppHandle& app, uint64_t id, config::SttBackend backend,
                                        const std::optional<MlxLazy>& mlx, const std::string& level,
                                        const std::string& instruction, const std::optional<std::string>& fragment);

// The clean-up of a dictation that continues `previous`: the whole previous
// text, a space and the new text are cleaned up together under the merge
// instruction; the guards compare the answer with that same merged input.
cleanup::CleanupOutcome run_cleanup_continued(fw::AppHandle& app, uint64_t id, config::SttBackend backend,
                                              const std::optional<MlxLazy>& mlx, const std::string& new_text,
                                              const styles::StyleSpec& style,
                                              const continuation::PreviousDictation& previous);

}  // namespace finalize::pipeline
