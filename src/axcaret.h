// The one place that reads and moves the caret, the selection and the text
// of another application's focused text field, through our accessibility
// layer. Positions and lengths are UTF-16 code units. Reads never fail
// loudly (none on any error); writes report what they know about whether
// the change landed, since a set can report an error and still land later.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"

namespace axcaret {

using Units = std::u16string;
using Element = platform::accessibility::Element;  // null: none
using Range = platform::accessibility::Range;
using Rect = platform::accessibility::Rect;

// Outcome of setting a selected range.
enum class RangeSet { Applied, Unconfirmed, Refused };
// Error of a verified selection.
enum class SelectFailure { NothingInFlight, MayStillLand };
// Outcome of the keyboard worker's range delete.
enum class DeleteReadBack { Deleted, NotDeleted, Unsettled };

// The confirmation loops' deadline and polling interval (1 s and 25 ms);
// tests shorten them.
struct PollTiming {
    std::chrono::milliseconds deadline{1000};
    std::chrono::milliseconds interval{25};
};
PollTiming poll_timing();
void set_poll_timing(PollTiming timing);

// The character just before (`before`) or at `index` of a unit buffer, as
// UTF-8; none at the ends and for unpaired surrogates.
std::optional<std::string> char_beside(std::u16string_view units, int64_t index, bool before);

// Runs of Unicode white space squeezed to single spaces, ends trimmed.
std::string normalize_ws(std::string_view text);

// A field's selection (or caret) and its text around it, read at one
// moment: the several reads a dictation makes at its caret (the text around
// it, the selected text, the characters beside it) come from one read of
// the field. `text` is the field's text from `start` up to `reach` (`after`
// units past the caret or the selection's end, whichever is further), cut
// at the end of the text; empty when it could not be read.
struct CaretView {
    Range selection;
    int64_t start = 0;
    int64_t reach = 0;
    Units text;
};
// What `read_anchor`, `char_beside_caret` and `selected_text` give, taken
// from a view that reaches far enough around the caret (none beyond it).
std::optional<std::string> anchor_in(const CaretView& view, int64_t before, int64_t after);
std::optional<std::string> char_beside_caret_in(const CaretView& view, bool before);
std::optional<std::string> selected_text_in(const CaretView& view);

namespace macos {

// --- reads of the focused element ---
Element focused_element();
std::optional<int64_t> save_caret();
Element save_field();
std::optional<std::string> read_anchor(int64_t before, int64_t after);
std::optional<std::string> char_beside_caret(bool before);
// The same of a field the caller already holds (the dictation's saved
// field), without asking the desktop again for its focused element.
std::optional<std::string> read_anchor(const Element& e, int64_t before, int64_t after);
std::optional<std::string> char_beside_caret(const Element& e, bool before);
// The field's selection and its text from `before` units before the caret
// to `after` units past it (see `CaretView`); none when the selection
// cannot be read.
std::optional<CaretView> read_caret_view(const Element& e, int64_t before, int64_t after);

// The focused element of `pid`'s application when it is a text field (the
// test `save_field` makes); null otherwise. Finds a saved field again once
// its handle stopped answering.
Element focused_field_of(int pid);

// --- reads of a given element ---
// True when the handle no longer names an element: its application rebuilt
// it, or the accessibility helper that handed it out was started again.
// Any other answer, an error included, counts as still there.
bool element_gone(const Element& e);
std::optional<Range> selected_range_of(const Element& e);
std::optional<std::string> selected_text(const Element& e);
std::optional<std::string> read_selected_text(const Element& e);
std::optional<std::string> read_full_text(const Element& e);
std::optional<Units> read_full_units(const Element& e);
// The field's text as a reader sees it: its own text, whole, or in a
// rich-text editor the blocks around the caret, reaching `before` units of
// other blocks before the caret's block and `after` units after it, with
// the object marks of its blocks replaced by their text and the caret
// placed in it (see `platform::accessibility::ShownText`). A U+FFFC left in
// it means part of the text could not be read.
std::optional<platform::accessibility::ShownText> read_shown_text(const Element& e, int64_t before, int64_t after);
bool has_object_mark(std::string_view text);
std::optional<Units> read_range_units(const Element& e, int64_t location, int64_t length);
std::optional<Units> value_window(const Element& e, int64_t start, int64_t end);
std::optional<bool> element_has_focus(const Element& e);
// The field's text, selection and (when `with_focus`) focus in one step;
// none when its text cannot be read.
std::optional<platform::accessibility::FieldState> read_field_state(const Element& e, bool with_focus);
std::optional<Rect> bounds_of(const Element& e);
// The screen box of a range of the element's text (UTF-16 units); where
// the element gives boxes in its window's coordinates only, that box placed
// by its window's origin on the screen.
std::optional<Rect> bounds_for_range(const Element& e, int64_t location, int64_t length);

// --- changes ---
void wake_ax_tree(int pid);
// Sets "AXFocused" on the element; false when the application refused.
bool set_focused(const Element& e);
RangeSet set_selected_range(const Element& e, int64_t location, int64_t length, std::string_view label);
bool restore_selection(const Element& e, int64_t location, int64_t length, bool seen_away, std::string_view label);
bool collapse_selection(const Element& e);
std::expected<std::string, SelectFailure> select_range_verified(const Element& e, int64_t location, int64_t length);
void restore_caret_on(const Element& e, int64_t saved_caret, const std::optional<std::string>& anchor);
DeleteReadBack undo_delete(const Element& e, Range restore, Range selected, bool moved, bool check_unchanged,
                           const std::optional<Units>& before);

}  // namespace macos
}  // namespace axcaret
