/*
 * Reads another application's text field through the accessibility backend, and moves its caret
 * and selection there. Backend errors come back as none, false or an outcome enum. A caller can
 * take one CaretView from read_caret_view and cut the anchor, selected text and neighbouring
 * characters out of it without asking the backend again. Selection changes go through
 * set_selected_range, which sorts the errors; functions that must know the result then poll
 * selected_range_of until the field reports the target. The state kept between calls is the poll
 * timing and a record of the field last focused to obtain its caret, each behind its own mutex.
 */
#include "axcaret.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include "logging.h"
#include "textunits.h"
#include "textutil.h"

namespace axcaret {

namespace ax = platform::accessibility;
using Clock = std::chrono::steady_clock;

namespace {

// Guards g_timing, which is copied out whole, so a deadline is never paired with the interval of
// another setting.
std::mutex g_timing_mutex;
PollTiming g_timing;

bool is_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }
bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Reads until `met` answers true or the deadline passes; false at the deadline.
template <class F>
bool poll(F met) {
    // One copy for the whole wait: a set_poll_timing call made meanwhile affects later loops, not
    // this one.
    const PollTiming t = poll_timing();
    const auto deadline = Clock::now() + t.deadline;
    for (;;) {
        // Tested before the clock, so `met` runs at least once even with a zero deadline, and once
        // more after the last sleep. With 1000 ms and 25 ms that is at most 41 tries, fewer when
        // the reads themselves take time.
        if (met()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(t.interval);  // resumes after signals on its own
    }
}

// For log lines: 1000 ms gives "1s", 1500 ms gives "1500ms".
std::string limit_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

bool add_overflows(int64_t a, int64_t b) {
    int64_t out = 0;
    return __builtin_add_overflow(a, b, &out);
}

int64_t sat_add(int64_t a, int64_t b) {
    int64_t out = 0;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // to stop at.
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

int64_t sat_sub(int64_t a, int64_t b) {
    int64_t out = 0;
    // A difference overflows only when the signs differ: taking away a positive b ran off the
    // bottom, a negative one off the top.
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return out;
}

// Asked anew at each use, since the layer can be replaced; a function that combines several
// answers, such as bounds_for_range, holds one pointer so that they come from the same layer.
std::shared_ptr<ax::Backend> backend() { return ax::system(); }

bool is_whitespace_only(std::string_view s) { return textutil::trim_white_space(s).empty(); }

std::optional<std::size_t> find_units(const Units& hay, const Units& needle) {
    const auto pos = hay.find(needle);
    if (pos == Units::npos) return std::nullopt;
    return pos;
}

// A field that holds the keyboard but took it before its application
// joined the accessibility bus (Firefox) tells no caret (-1, read as no
// value) until it is focused through the bus. Such a field, while it is the
// focused one, is focused through the bus, as the write's re-anchor focuses
// the contract field, and may then be asked again. Not more than once in
// `kFocusForCaretEvery` for the same field (the readers that find none ask
// every few hundred milliseconds; Firefox may lose the caret again when its
// window's activation changes); a field that is not focused (the user went
// on to another) is never focused back.
constexpr std::chrono::milliseconds kFocusForCaretEvery{2000};

bool focus_for_caret(const Element& e) {
    // The field focused last, the layer it came from (kept, so that a field
    // of a layer put in later is never taken for it) and when. Never
    // destroyed: threads still running at exit read them.
    struct Last {
        std::mutex m;
        Element field;
        std::shared_ptr<ax::Backend> layer;
        Clock::time_point at{};
    };
    static auto* last = new Last;
    auto b = backend();
    {
        // The lock covers just the comparison and is released before the calls to the backend, so
        // a slow application does not hold up other threads here.
        std::lock_guard lock(last->m);
        if (last->layer == b && ax::same(last->field, e) && Clock::now() - last->at < kFocusForCaretEvery) return false;
    }
    // A focus state that cannot be read counts as not focused, so the keyboard is not pulled to a
    // field on a guess.
    if (auto focused = b->has_focus(e); !focused || !*focused) return false;
    {
        std::lock_guard lock(last->m);
        // Recorded before the attempt, so a refused one also uses up the two seconds and is not
        // repeated at every read.
        last->field = e;
        last->layer = b;
        last->at = Clock::now();
    }
    const bool ok = b->set_focused(e) == ax::AxError::Success;
    logging::info("[ax] the focused field tells no caret — focused it through the accessibility bus{}",
                  ok ? "" : " (refused)");
    return ok;
}

}  // namespace

PollTiming poll_timing() {
    std::lock_guard lock(g_timing_mutex);
    return g_timing;
}

void set_poll_timing(PollTiming timing) {
    std::lock_guard lock(g_timing_mutex);
    g_timing = timing;
}

std::optional<std::string> char_beside(std::u16string_view units, int64_t index, bool before) {
    const auto len = static_cast<int64_t>(units.size());
    // An index outside the buffer is moved to the nearer end: -3 acts as 0, and 9 in a buffer of 5
    // acts as 5.
    const auto m = static_cast<std::size_t>(std::clamp<int64_t>(index, 0, len));
    if (!before) {
        if (m >= units.size()) return std::nullopt;
        const char16_t u = units[m];
        if (!is_surrogate(u)) return textunits::to_utf8(units.substr(m, 1));
        // A surrogate pair is returned whole. An index on its second half falls through to none,
        // because that half alone is no character.
        if (is_high(u) && m + 1 < units.size() && is_low(units[m + 1])) return textunits::to_utf8(units.substr(m, 2));
        return std::nullopt;
    }
    // Two units are enough to hold any character that ends at the index.
    const std::size_t from = m >= 2 ? m - 2 : 0;
    const std::u16string_view slice = units.substr(from, m - from);
    if (slice.empty()) return std::nullopt;
    // The last decoded character of the slice.
    std::size_t last = 0;
    // Walks forward so that `last` stops at the start of the final character: 'a','b' gives 1, a
    // surrogate pair gives 0. A slice that begins with the second half of a pair just steps over
    // it.
    for (std::size_t i = 0; i < slice.size();) {
        last = i;
        i += (is_high(slice[i]) && i + 1 < slice.size() && is_low(slice[i + 1])) ? 2 : 1;
    }
    if (textunits::is_unpaired_surrogate(slice, last)) return std::nullopt;
    return textunits::to_utf8(slice.substr(last));
}

std::string normalize_ws(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = textutil::white_space_length_at(text, i)) {
            // The space is only noted here and written before the next visible byte, so leading
            // and trailing white space vanish: "  a \t b " becomes "a b".
            pending_space = !out.empty();
            i += n;
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.push_back(text[i++]);
        }
    }
    return out;
}

namespace {
// The units of [from, to) of the field's text, `to` cut where the text
// ends; none when that leaves nothing or the range reaches beyond what the
// view read.
std::optional<std::u16string_view> view_slice(const CaretView& view, int64_t from, int64_t to) {
    // Going past `reach` refuses the whole slice; otherwise the end of what was read could pass
    // for the end of the field's text.
    if (from < view.start || to > view.reach) return std::nullopt;
    // With start 10, five units of text and reach 20, the range [12, 20) is cut to [12, 15), which
    // is units 2 to 4 of the view's text.
    to = std::min(to, sat_add(view.start, static_cast<int64_t>(view.text.size())));
    if (from >= to) return std::nullopt;
    return std::u16string_view(view.text).substr(static_cast<std::size_t>(from - view.start),
                                                 static_cast<std::size_t>(to - from));
}
}  // namespace

// Both distances count from the selection's start, not its end. A caret at 5 with 8 units each way
// gives [0, 13), so the part before the caret can be shorter than asked for.
std::optional<std::string> anchor_in(const CaretView& view, int64_t before, int64_t after) {
    const int64_t start = std::max<int64_t>(sat_sub(view.selection.location, before), 0);
    const int64_t end = sat_add(view.selection.location, after);
    if (sat_sub(end, start) < 1) return std::nullopt;
    auto units = view_slice(view, start, end);
    if (!units) return std::nullopt;
    return textunits::to_utf8(*units);
}

// Cuts up to two units on the wanted side, room for a surrogate pair, and lets char_beside decode
// them. The view must have been read with at least 2 units after the caret for the character after
// it, or view_slice refuses.
std::optional<std::string> char_beside_caret_in(const CaretView& view, bool before) {
    const int64_t caret = view.selection.location;
    if (caret < 0 || (caret == 0 && before)) return std::nullopt;
    if (before) {
        auto units = view_slice(view, std::max<int64_t>(caret - 2, 0), caret);
        if (!units) return std::nullopt;
        return char_beside(*units, static_cast<int64_t>(units->size()), true);
    }
    auto units = view_slice(view, caret, sat_add(caret, 2));
    if (!units) return std::nullopt;
    return char_beside(*units, 0, false);
}

std::optional<std::string> selected_text_in(const CaretView& view) {
    const Range& r = view.selection;
    if (r.length <= 0) return std::nullopt;
    const int64_t end = sat_add(r.location, r.length);
    auto units = view_slice(view, r.location, end);
    // A slice cut short by the end of the text is refused: the caller gets the entire selection or
    // none, not a part that looks complete.
    if (!units || sat_add(r.location, static_cast<int64_t>(units->size())) != end) return std::nullopt;
    return textunits::to_utf8(*units);
}

namespace macos {

Element focused_element() {
    auto e = backend()->focused_element();
    return e ? *e : nullptr;
}

std::optional<int64_t> save_caret() {
    Element e = focused_element();
    if (!e) return std::nullopt;
    auto r = selected_range_of(e);
    if (!r) return std::nullopt;
    // With text selected this is the selection's start; the length is dropped.
    return r->location;
}

namespace {
// A text field by its role, or by taking a value or selected text.
bool is_text_field(const Element& e) {
    auto b = backend();
    if (auto role = b->role(e); role && (*role == "AXTextArea" || *role == "AXComboBox" || *role == "AXTextField")) {
        return true;
    }
    if (auto v = b->is_settable(e, ax::Settable::Value); v && *v) return true;
    if (auto v = b->is_settable(e, ax::Settable::SelectedText); v && *v) return true;
    return false;
}
}  // namespace

Element save_field() {
    Element e = focused_element();
    if (!e || !is_text_field(e)) return nullptr;
    return e;
}

Element focused_field_of(int pid) {
    if (pid <= 0) return nullptr;
    auto e = backend()->application_focused_element(pid);
    if (!e || !*e || !is_text_field(*e)) return nullptr;
    return *e;
}

bool element_gone(const Element& e) {
    if (!e) return false;
    auto r = backend()->role(e);
    // Only this one error proves the handle dead. A null element answers false, since there was no
    // handle to lose.
    return !r && r.error() == ax::AxError::InvalidUIElement;
}

std::optional<std::string> read_anchor(int64_t before, int64_t after) {
    return read_anchor(focused_element(), before, after);
}

std::optional<std::string> char_beside_caret(bool before) { return char_beside_caret(focused_element(), before); }

std::optional<std::string> read_anchor(const Element& e, int64_t before, int64_t after) {
    auto view = read_caret_view(e, before, after);
    if (!view) return std::nullopt;
    return anchor_in(*view, before, after);
}

std::optional<std::string> char_beside_caret(const Element& e, bool before) {
    // Reads just the two units that char_beside_caret_in will cut on that side.
    auto view = before ? read_caret_view(e, 2, 0) : read_caret_view(e, 0, 2);
    if (!view) return std::nullopt;
    return char_beside_caret_in(*view, before);
}

// Reads the selection first and then the text around it in one window. When both ways of reading
// the text fail, the view still comes back with a valid selection and empty text, so empty text
// does not prove an empty field.
std::optional<CaretView> read_caret_view(const Element& e, int64_t before, int64_t after) {
    if (!e) return std::nullopt;
    auto r = selected_range_of(e);
    if (!r) return std::nullopt;
    CaretView view{*r, std::max<int64_t>(sat_sub(r->location, std::max<int64_t>(before, 0)), 0), 0, {}};
    // The window runs to the selection's end or `after` units past the caret, whichever is
    // further. With the selection at 20, length 5, before 8 and after 3, it is [12, 25). Negative
    // distances count as 0.
    const int64_t end = sat_add(r->location, std::max<int64_t>({r->length, after, 0}));
    view.reach = end;
    if (end > view.start) {
        // The window in one read while it lies inside the text; past the
        // end of the text (a caret at the end), the text up to its end.
        if (auto units = read_range_units(e, view.start, end - view.start)) {
            view.text = std::move(*units);
        } else if (auto units = value_window(e, view.start, end)) {
            view.text = std::move(*units);
        }
    }
    return view;
}

std::optional<Range> selected_range_of(const Element& e) {
    if (!e) return std::nullopt;
    auto r = backend()->selected_text_range(e);
    // NoValue is how a field without a known caret answers, so it alone is worth a focus request
    // and a second read; this read can therefore change the focus state on the bus. Other errors
    // end it at once.
    if (!r && r.error() == ax::AxError::NoValue && focus_for_caret(e)) r = backend()->selected_text_range(e);
    if (!r) return std::nullopt;
    return *r;
}

// An empty selection gives an empty string here and none only on failure; selected_text folds both
// into none.
std::optional<std::string> read_selected_text(const Element& e) {
    if (!e) return std::nullopt;
    auto t = backend()->selected_text(e);
    if (!t && t.error() == ax::AxError::NoValue && focus_for_caret(e)) t = backend()->selected_text(e);
    if (!t) return std::nullopt;
    return textunits::to_utf8(*t);
}

std::optional<std::string> selected_text(const Element& e) {
    auto t = read_selected_text(e);
    if (!t || t->empty()) return std::nullopt;
    return t;
}

std::optional<Units> read_full_units(const Element& e) {
    if (!e) return std::nullopt;
    auto v = backend()->value(e);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<std::string> read_full_text(const Element& e) {
    auto u = read_full_units(e);
    if (!u) return std::nullopt;
    return textunits::to_utf8(*u);
}

std::optional<ax::ShownText> read_shown_text(const Element& e, int64_t before, int64_t after) {
    if (!e) return std::nullopt;
    auto v = backend()->shown_text(e, before, after);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The three bytes are U+FFFC in UTF-8.
bool has_object_mark(std::string_view text) { return text.find("\xEF\xBF\xBC") != std::string_view::npos; }

// The range is sent as given, without clipping; value_window is the reader that tolerates an end
// past the text.
std::optional<Units> read_range_units(const Element& e, int64_t location, int64_t length) {
    if (!e) return std::nullopt;
    auto u = backend()->string_for_range(e, Range{location, length});
    if (!u) return std::nullopt;
    return *u;
}

std::optional<Units> value_window(const Element& e, int64_t start, int64_t end) {
    auto v = read_full_units(e);
    if (!v) return std::nullopt;
    // Only the end is clipped. In a text of 10 units, [8, 12) gives units 8 and 9, while [10, 12)
    // gives none, the same answer as an unreadable text.
    const int64_t clipped = std::min<int64_t>(end, static_cast<int64_t>(v->size()));
    if (start < 0 || start >= clipped) return std::nullopt;
    return v->substr(static_cast<std::size_t>(start), static_cast<std::size_t>(clipped - start));
}

// None means the focus could not be read, which callers must keep apart from a plain false.
std::optional<bool> element_has_focus(const Element& e) {
    if (!e) return std::nullopt;
    auto r = backend()->has_focus(e);
    if (!r) return std::nullopt;
    return *r;
}

std::optional<platform::accessibility::FieldState> read_field_state(const Element& e, bool with_focus) {
    if (!e) return std::nullopt;
    auto r = backend()->field_state(e, with_focus);
    // Here a missing caret shows as a successful read without a selection. The retry is skipped
    // when the state already says the field is not focused.
    if (r && !r->selection && r->focused != false && focus_for_caret(e)) r = backend()->field_state(e, with_focus);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<Rect> bounds_of(const Element& e) {
    if (!e) return std::nullopt;
    auto b = backend();
    auto p = b->position(e);
    auto s = b->size(e);
    // Position and size are separate questions, and a box needs both; if either fails, the single
    // bounds call is tried instead.
    if (p && s) return Rect{p->x, p->y, s->width, s->height};
    if (auto r = b->bounds(e)) return *r;
    return std::nullopt;
}

std::optional<Rect> bounds_for_range(const Element& e, int64_t location, int64_t length) {
    if (!e || location < 0 || length < 0) return std::nullopt;
    auto b = backend();
    auto r = b->bounds_for_range(e, Range{location, length});
    if (r) return *r;
    // These two errors concern the range or the element itself, so asking again in window
    // coordinates would not help.
    if (r.error() == ax::AxError::IllegalArgument || r.error() == ax::AxError::InvalidUIElement) return std::nullopt;
    // A toolkit that cannot tell where its windows are (GTK 4) refuses
    // screen coordinates: its box in window coordinates, moved by where the
    // window lies on the screen.
    auto in_window = b->bounds_for_range_in_window(e, Range{location, length});
    if (!in_window) return std::nullopt;
    auto origin = b->window_origin(e);
    if (!origin) return std::nullopt;
    // A window at (100, 50) and a box at (20, 30) inside it give (120, 80); width and height stay
    // as they are.
    return Rect{origin->x + in_window->x, origin->y + in_window->y, in_window->width, in_window->height};
}

void wake_ax_tree(int pid) {
    // The answers to both flags are dropped, so a caller cannot learn here whether the application
    // took them.
    auto b = backend();
    b->set_application_flag(pid, "AXManualAccessibility", true);
    b->set_application_flag(pid, "AXEnhancedUserInterface", true);
}

bool set_focused(const Element& e) {
    if (!e) return false;
    return backend()->set_focused(e) == ax::AxError::Success;
}

RangeSet set_selected_range(const Element& e, int64_t location, int64_t length, std::string_view label) {
    if (!e) {
        logging::warn("[ax] selection set for {}: AXValueCreate failed — not sent", label);
        return RangeSet::Refused;
    }
    const ax::AxError err = backend()->set_selected_text_range(e, Range{location, length});
    logging::info("[ax] selection set for {}: (loc={}, len={}) err={}", label, location, length, static_cast<int32_t>(err));
    // Refused is kept for errors that mean the request was not carried out, so callers may stop at
    // once. Any other error may come from a change that still lands, so it becomes Unconfirmed and
    // callers go on to watch the field.
    switch (err) {
    case ax::AxError::Success:
        return RangeSet::Applied;
    case ax::AxError::IllegalArgument:
    case ax::AxError::InvalidUIElement:
    case ax::AxError::AttributeUnsupported:
    case ax::AxError::NotImplemented:
    case ax::AxError::APIDisabled:
        return RangeSet::Refused;
    default:
        return RangeSet::Unconfirmed;
    }
}

// Sets the range and waits for it to read back. `seen_away` says whether the selection has already
// been seen somewhere else; until it has, a read equal to the target may only be the old state,
// reported before an earlier change lands. Such reads are not accepted, and if the range never
// leaves the target the answer is false at the deadline.
bool restore_selection(const Element& e, int64_t location, int64_t length, bool seen_away, std::string_view label) {
    if (set_selected_range(e, location, length, label) == RangeSet::Refused) return false;
    const Range target{location, length};
    return poll([&] {
        auto r = selected_range_of(e);
        if (!r) return false;
        if (*r == target) return seen_away;
        seen_away = true;
        return false;
    });
}

bool collapse_selection(const Element& e) {
    auto r = selected_range_of(e);
    if (!r || r->length <= 0) return false;
    if (add_overflows(r->location, r->length)) {
        logging::warn("[ax] selection range out of bounds — not collapsing");
        return false;
    }
    // Places the caret behind the selected text: (10, 5) becomes (15, 0). The sum was checked
    // above because the range comes from another application.
    const int64_t end = r->location + r->length;
    if (set_selected_range(e, end, 0, "collapse selection") == RangeSet::Refused) return false;
    const bool ok = poll([&] {
        auto now = selected_range_of(e);
        return now && *now == Range{end, 0};
    });
    if (!ok) logging::warn("[ax] collapse did not read back within {}", limit_text(poll_timing().deadline));
    return ok;
}

// Selects the range and returns its text once range and text agree. On failure it puts the earlier
// selection back: NothingInFlight means nothing was sent or the undo was seen to land,
// MayStillLand that either change could yet arrive, so the caller must not assume where the
// selection is.
std::expected<std::string, SelectFailure> select_range_verified(const Element& e, int64_t location, int64_t length) {
    if (location < 0 || length < 0 || add_overflows(location, length)) {
        logging::warn("[ax] continuation select of an invalid range (loc={}, len={}) — not sent", location, length);
        return std::unexpected(SelectFailure::NothingInFlight);
    }
    const Range target{location, length};
    const auto prior_read = selected_range_of(e);
    const bool prior_known = prior_read.has_value();
    // When the old selection is unreadable, the undo aims for a caret at the end of the target
    // range.
    const Range prior = prior_read.value_or(Range{location + length, 0});
    std::optional<Units> prior_text;
    // Kept from before the change, so that the loop below can recognise text that still belongs to
    // the old selection.
    if (e) {
        if (auto t = backend()->selected_text(e)) prior_text = *t;
    }
    if (set_selected_range(e, location, length, "continuation select") == RangeSet::Refused) {
        logging::info("[ax] continuation select refused — nothing in flight");
        return std::unexpected(SelectFailure::NothingInFlight);
    }
    // If the target is already selected, no departure can be observed, so it counts as moved from
    // the start. The flag later tells restore_selection whether a read of the old range can be
    // believed.
    bool moved = target == prior;
    std::string reason = "the range never read back";
    std::string result;
    const bool ok = poll([&] {
        auto r = selected_range_of(e);
        if (!r) return false;
        if (*r != prior) moved = true;
        if (*r != target) return false;
        auto text = backend()->selected_text(e);
        if (!text) {
            reason = "the selected text was unreadable";
            return false;
        }
        bool pass = false;
        // An empty range must come with empty text, and a non-empty range with empty text has not
        // caught up yet.
        if (length == 0 || text->empty()) {
            pass = length == 0 && text->empty();
        } else if (prior_text && *text == *prior_text && (!prior_known || target != prior)) {
            // Possibly a stale read of the old selection: the field's value at
            // the target must hold exactly these units.
            auto window = value_window(e, location, location + length);
            // Selecting a second "the" while the first is selected yields equal text either way,
            // so the field's own value at the target decides.
            pass = window && static_cast<int64_t>(window->size()) == length && *window == *text;
        } else {
            pass = static_cast<int64_t>(text->size()) == length;
        }
        if (!pass) {
            reason = "the selected text never caught up with the range";
            return false;
        }
        // The range and the text were two separate reads; asking for the range again rules out a
        // selection that moved between them.
        auto again = selected_range_of(e);
        if (!again || *again != target) return false;
        result = textunits::to_utf8(*text);
        return true;
    });
    if (ok) return result;
    if (restore_selection(e, prior.location, prior.length, moved, "continuation select undo")) {
        logging::info("[ax] continuation select did not take ({}) — selection restored", reason);
        return std::unexpected(SelectFailure::NothingInFlight);
    }
    logging::error(
        "[ax] continuation select did not take ({}) and its undo was not seen to land (range moved: {}) — either may "
        "still land",
        reason, moved);
    return std::unexpected(SelectFailure::MayStillLand);
}

// Returns the caret to its saved place, or to where the text around it has moved. `anchor` is text
// read earlier around that caret; the arithmetic below expects it to begin 8 units before the
// caret, or at the start of the field if that is nearer. An active selection is left alone.
void restore_caret_on(const Element& e, int64_t saved_caret, const std::optional<std::string>& anchor) {
    if (auto r = selected_range_of(e)) {
        if (r->length > 0) {
            logging::info("[reanchor] selection active (loc={}, len={}) — leaving it for the paste to replace",
                          r->location, r->length);
            return;
        }
        if (r->location == saved_caret) return;
    }
    // Blank text occurs in too many places to search for, so the old position is used, limited to
    // the current length of the text.
    if (!anchor || is_whitespace_only(*anchor)) {
        auto text = read_full_units(e);
        if (!text) return;
        const int64_t at = saved_caret < 0 ? 0 : std::min<int64_t>(saved_caret, static_cast<int64_t>(text->size()));
        set_selected_range(e, at, 0, "caret restore");
        return;
    }
    const Units anchor_units = textunits::to_utf16(*anchor);
    // The number of anchor units that lie before the caret: 8 for a caret at 20, 3 for a caret at
    // 3. It turns the place where the anchor is found into a caret position.
    int64_t head = saved_caret < 0 ? 0 : std::min<int64_t>(saved_caret, 8);
    if (auto around = read_range_units(e, saved_caret - head, static_cast<int64_t>(anchor_units.size()))) {
        // Compared with white space squeezed, so a changed line break or a doubled space at the
        // old place does not start a search.
        if (normalize_ws(textunits::to_utf8(*around)) == normalize_ws(*anchor)) {
            set_selected_range(e, saved_caret, 0, "caret restore");
            return;
        }
    }
    std::optional<int64_t> found;
    std::optional<Units> text = read_full_units(e);
    if (text) {
        if (auto pos = find_units(*text, anchor_units)) {
            // The first match wins. With a head of 8, an anchor found at 17 puts the caret at 25.
            found = static_cast<int64_t>(*pos) + head;
        } else {
            Units trimmed = anchor_units;
            // An edge of the anchor's window can split a surrogate pair, and the half left over
            // cannot be expressed in UTF-8. A U+FFFD at the edge would match nothing, so it is
            // dropped; at the front that also takes one unit off the head.
            if (saved_caret >= 1 && !trimmed.empty() && trimmed.front() == u'\uFFFD') {
                trimmed.erase(0, 1);
                head -= 1;
            }
            // Dropped only when it lies after the caret, so that the head still counts units that
            // are there.
            if (static_cast<int64_t>(trimmed.size()) > head && !trimmed.empty() && trimmed.back() == u'\uFFFD') {
                trimmed.pop_back();
            }
            const auto split = static_cast<std::size_t>(std::clamp<int64_t>(head, 0, static_cast<int64_t>(trimmed.size())));
            const Units head_part = trimmed.substr(0, split);
            const Units tail_part = trimmed.substr(split);
            // Tries the whole trimmed anchor, then the part before the caret, then the part after
            // it, so an edit on one side still leaves the other to find. The caret goes to the end
            // of the first part or the start of the second: with a head of 8, either the first
            // part at 30 or the second at 38 gives 38.
            if (auto pos = find_units(*text, trimmed)) {
                found = static_cast<int64_t>(*pos) + head;
            } else if (!head_part.empty() && (pos = find_units(*text, head_part))) {
                found = static_cast<int64_t>(*pos) + head;
            } else if (!tail_part.empty() && (pos = find_units(*text, tail_part))) {
                found = static_cast<int64_t>(*pos);
            }
        }
    }
    // `found` is set only after the text was read, so the text can be used here without a further
    // test.
    if (found && *found >= 0 && *found <= static_cast<int64_t>(text->size())) {
        if (set_selected_range(e, *found, 0, "caret re-anchor") != RangeSet::Refused) {
            logging::info("[reanchor] caret shifted: {} → {} (anchor re-found)", saved_caret, *found);
        }
        return;
    }
    logging::warn("[reanchor] anchor not found — leaving the caret where it is");
}

// Puts the selection back after a range delete that was not confirmed, and judges whether the
// delete can still arrive. `moved` says whether the selection has been seen away from `restore`.
// The two waits follow each other, so this can take about twice the poll deadline.
DeleteReadBack undo_delete(const Element& e, Range restore, Range selected, bool moved, bool check_unchanged,
                           const std::optional<Units>& before) {
    if (!moved) {
        if (restore == selected) {
            // Selecting the same range shows no movement to wait for. Without the text check, a
            // read of `restore` is then accepted directly; with it, restore_selection must first
            // see the range elsewhere.
            moved = !check_unchanged;
        } else {
            // Gives the earlier selection change time to show, so that the restore is not
            // confirmed by a read from before it.
            moved = poll([&] {
                auto r = selected_range_of(e);
                return r && *r != restore;
            });
        }
    }
    const bool restored = restore_selection(e, restore.location, restore.length, moved, "delete_range undo");
    bool unchanged = true;
    if (check_unchanged) {
        auto now = read_full_units(e);
        // A missing earlier text or a failed read now counts as changed, because the document
        // cannot be shown to be the same.
        unchanged = before && now && *now == *before;
    }
    // Both proofs are needed: the selection read back and, where asked for, text equal to what was
    // there before. Anything less is Unsettled.
    if (restored && unchanged) return DeleteReadBack::NotDeleted;
    logging::error(
        "[delete_range] the undo was not seen to land over an unchanged document (range moved={}, restored={}, "
        "unchanged={}) — a late delete may still land",
        moved, restored, unchanged);
    return DeleteReadBack::Unsettled;
}

}  // namespace macos
}  // namespace axcaret
