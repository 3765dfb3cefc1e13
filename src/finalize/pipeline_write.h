// The clipboard-staged writer: a finished text is staged over the user's
// clipboard, one ⌘V is posted through the keyboard worker behind the focus
// gate, and the field is read back until the text shows. A lost keystroke is
// posted again, the extra copies a late one leaves are taken back out, a
// field that never shows the text gets it typed, and the outcome says what
// the user has: the text at the caret, on the clipboard, or only in history.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "finalize/contract.h"
#include "finalize/pipeline_clipboard.h"
#include "finalize/pipeline_typing.h"
#include "keyboard.h"

namespace app {
struct AppState;
}

namespace finalize::pipeline {

// The write of a finished dictation through the application's keyboard
// worker. In replace mode `replaced` receives a copy of the selection that
// the text replaces.
WriteOutcome write_final(app::AppState& state, const Contract& contract, const std::string& text,
                         std::optional<std::string>& replaced);

// How an inserted text is spaced from the characters beside the caret.
// `AfterOnly` leaves its front as given: the text begins with characters
// that stood right there before (the user's own text handed back after a
// delete took too much), so no space may come between them and the caret.
enum class Spacing : uint8_t { BothSides, AfterOnly };

// The staged write with a given keyboard. `continuation` is set when the
// text replaces text that was just deleted: an unverifiable paste then
// leaves the text on the clipboard.
WriteOutcome write_staged(const Contract& contract, const std::string& text, const keyboard::KeyboardHandle& keyboard,
                          std::optional<std::string>& replaced, bool continuation,
                          Spacing spacing = Spacing::BothSides);

// `write_staged` with the continuation flag set.
WriteOutcome paste_delivered(const Contract& contract, const std::string& text,
                             const keyboard::KeyboardHandle& keyboard, Spacing spacing = Spacing::BothSides);

enum class PostResult : uint8_t { Posted, FocusElsewhere, NotConfirmed };

// One gated ⌘V for `pid` (0: not gated). `attempt` counts the posts of one
// write from 1, for the log.
PostResult post_paste(const keyboard::KeyboardHandle& keyboard, uint32_t pid, bool field_saved, uint32_t attempt);

// Runs of Unicode white space become one space; the ends are trimmed.
std::string squash_ws(std::string_view text);

// Non-overlapping occurrences of `needle` in `haystack`, from the left; 0
// for an empty needle.
std::size_t count_squashed(std::string_view haystack, std::string_view needle);

// Whether a URL read from a field or its ancestors is the Google Docs web
// editor, whose fields never show a paste land.
bool is_google_docs_url(std::string_view url);

// What the settle step after reposts found.
struct SettleResult {
    enum class Kind : uint8_t { OneCopy, ExtrasRemoved, ExtrasKept };
    Kind kind = Kind::OneCopy;
    std::size_t extras = 0;
};

// Polls the text of `field` as the write reads it back every 30 ms (the
// first read at once): its whole value, or in a rich-text editor the blocks
// `reach` units around its caret's (`axcaret::macos::read_shown_text`),
// until it is `expected_units` UTF-16 units long and squashes to
// `expected_squashed`; gives up once more than 2 whole seconds passed.
struct AwaitResult {
    std::optional<std::chrono::milliseconds> seen_after;  // none: not seen
    std::optional<std::size_t> last_units;                // length of the last value read
};
AwaitResult await_field(const axcaret::Element& field, std::size_t expected_units,
                        const std::string& expected_squashed, int64_t reach);

}  // namespace finalize::pipeline
