#include <gtest/gtest.h>

#include <algorithm>

#include "axcaret.h"
#include "platform/desktop_sim.h"
#include "support/log_capture.h"
#include "textunits.h"

using namespace std::chrono_literals;
namespace ax = platform::accessibility;
namespace sim = platform::desktop_sim;
using axcaret::DeleteReadBack;
using axcaret::RangeSet;
using axcaret::SelectFailure;
namespace m = axcaret::macos;

namespace {

// A front application with one focused text field on the simulated desktop,
// served as the process-wide accessibility layer, with a short deadline.
struct Caret : ::testing::Test {
    std::shared_ptr<sim::Desktop> d = sim::Desktop::create();
    sim::ElementId field = d->put_front_field({42, "org.example.Notes", "Notes"}, u"", 0);
    testsupport::LogCapture logs{logging::Level::Info};

    Caret() {
        ax::set_system(d->accessibility());
        axcaret::set_poll_timing({400ms, 5ms});
    }
    ~Caret() override {
        ax::set_system(nullptr);
        axcaret::set_poll_timing({});
    }
    void put(std::u16string value, int64_t caret, int64_t sel = 0) { d->set_field(field, {std::move(value), caret, sel}); }
    ax::Element element() { return m::focused_element(); }
    sim::FieldState state() { return *d->field(field); }
    bool logged(const std::string& part) {
        auto r = logs.records();
        return std::any_of(r.begin(), r.end(), [&](const auto& x) { return x.message.find(part) != std::string::npos; });
    }
};

}  // namespace

TEST(CharBeside, SurrogatesCrlfAndCombiningMarks) {
    const std::u16string lone_low = {u'a', 0xDC00};
    const std::u16string lone_high = {0xD83D, u'a'};
    struct Case {
        const char* name;
        std::u16string units;
        int64_t index;
        bool before;
        std::optional<std::string> want;
    } cases[] = {
        {"after: plain", u"ab", 0, false, "a"},
        {"after: pair", u"😀x", 0, false, "😀"},
        {"after: at the end", u"ab", 2, false, std::nullopt},
        {"after: index past the end clamps", u"ab", 9, false, std::nullopt},
        {"after: lone high", lone_high, 0, false, std::nullopt},
        {"after: low half of a pair", u"😀", 1, false, std::nullopt},
        {"before: at 0", u"ab", 0, true, std::nullopt},
        {"before: pair", u"x😀", 3, true, "😀"},
        {"before: inside a pair", u"😀", 1, true, std::nullopt},
        {"before: lone low", lone_low, 2, true, std::nullopt},
        {"before: after CRLF", u"a\r\nb", 3, true, "\n"},
        {"before: combining mark", u"e\u0301", 2, true, "\u0301"},
        {"before: negative index", u"ab", -4, true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(axcaret::char_beside(c.units, c.index, c.before), c.want) << c.name;
}

TEST(NormalizeWs, SqueezesUnicodeWhiteSpace) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  one \t two\n", "one two"},
        {"a\u00A0\u2003b\u3000", "a b"},  // no-break, em and ideographic spaces
        {" \t\r\n", ""},
        {"caf\u00E9 \U0001F600", "caf\u00E9 \U0001F600"},
        {"\xC2 x", "\xC2 x"},  // a broken sequence is not a no-break space
    };
    for (const auto& c : cases) EXPECT_EQ(axcaret::normalize_ws(c.in), c.want) << c.in;
}

TEST_F(Caret, ReadAnchorWindowsAroundTheCaret) {
    put(u"0123456789abcdefghij", 3);
    EXPECT_EQ(m::read_anchor(8, 8), "0123456789a");  // units 0 to 11
    EXPECT_EQ(m::read_anchor(2, 2), "1234");
    put(u"0123456789abcdefghij", 0);
    EXPECT_EQ(m::read_anchor(8, 0), std::nullopt);
    // Near the end the window is clipped to the value.
    put(u"héllo 😀", 8);
    EXPECT_EQ(m::read_anchor(8, 8), "héllo 😀");
    // With a selection the after-count starts at the selection's start.
    put(u"0123456789", 4, 4);
    EXPECT_EQ(m::read_anchor(1, 2), "345");
    d->fail_reads_for(1s);
    EXPECT_EQ(m::read_anchor(8, 8), std::nullopt);
}

TEST_F(Caret, CharBesideTheCaret) {
    put(u"a😀b", 0);
    EXPECT_EQ(m::char_beside_caret(true), std::nullopt);
    EXPECT_EQ(m::char_beside_caret(false), "a");
    put(u"a😀b", 3);
    EXPECT_EQ(m::char_beside_caret(true), "😀");
    EXPECT_EQ(m::char_beside_caret(false), "b");
    put(u"a😀b", 4);  // at the end: the two units after are out of range
    EXPECT_EQ(m::char_beside_caret(false), std::nullopt);
    EXPECT_EQ(m::char_beside_caret(true), "b");
}

// One read of the field around its caret gives what the separate reads
// give: the text around the caret, the characters beside it and the
// selected text; what lies beyond the part read is none, never a cut text.
TEST_F(Caret, OneReadAroundTheCaretGivesWhatTheSeparateReadsGive) {
    struct Case {
        const char* name;
        std::u16string value;
        int64_t caret, sel;
        std::optional<std::string> anchor, before, after, selected;
    } cases[] = {
        {"in the middle", u"0123456789abcdefghij", 3, 0, "0123456789a", "2", "3", std::nullopt},
        {"at the end", u"héllo 😀", 8, 0, "héllo 😀", "😀", std::nullopt, std::nullopt},
        {"beside an emoji", u"a😀b", 3, 0, "a😀b", "😀", "b", std::nullopt},
        {"at the start", u"abc", 0, 0, "abc", std::nullopt, "a", std::nullopt},
        {"a selection", u"0123456789", 4, 4, "0123456789", "3", "4", "4567"},
        {"a selection longer than the window", u"one two three four five", 4, 14, "one two thre", " ", "t",
         "two three four"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.value, c.caret, c.sel);
        auto view = m::read_caret_view(element(), 8, 8);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->selection, (ax::Range{c.caret, c.sel}));
        EXPECT_EQ(axcaret::anchor_in(*view, 8, 8), c.anchor);
        EXPECT_EQ(axcaret::char_beside_caret_in(*view, true), c.before);
        EXPECT_EQ(axcaret::char_beside_caret_in(*view, false), c.after);
        EXPECT_EQ(axcaret::selected_text_in(*view), c.selected);
        // The same as the reads of the field, and of the focused element.
        EXPECT_EQ(m::read_anchor(element(), 8, 8), c.anchor);
        EXPECT_EQ(m::char_beside_caret(element(), true), c.before);
        EXPECT_EQ(m::char_beside_caret(element(), false), c.after);
        EXPECT_EQ(m::selected_text(element()), c.selected);
    }
    // A view of the caret alone knows nothing around it.
    put(u"abcdef", 3);
    auto narrow = m::read_caret_view(element(), 0, 0);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(axcaret::anchor_in(*narrow, 8, 8), std::nullopt);
    EXPECT_EQ(axcaret::char_beside_caret_in(*narrow, true), std::nullopt);
    EXPECT_EQ(axcaret::char_beside_caret_in(*narrow, false), std::nullopt);
    auto before_only = m::read_caret_view(element(), 2, 0);
    ASSERT_TRUE(before_only);
    EXPECT_EQ(axcaret::char_beside_caret_in(*before_only, true), "c");
    EXPECT_EQ(axcaret::char_beside_caret_in(*before_only, false), std::nullopt);
    EXPECT_EQ(axcaret::anchor_in(*before_only, 2, 0), "bc");
    // No field, or one that cannot be read: nothing.
    EXPECT_EQ(m::read_caret_view(nullptr, 8, 8), std::nullopt);
    d->fail_reads_for(1s);
    EXPECT_EQ(m::read_caret_view(element(), 8, 8), std::nullopt);
}

// Firefox tells no caret (-1) for a field that took the focus before it
// joined the accessibility bus, though the keys reach it: the focused field
// is focused through the bus once, and its caret, its selection and the
// text around the caret read as for any field. A caretless field the user
// has left is not focused back.
TEST_F(Caret, AFocusedFieldThatTellsNoCaretIsFocusedOnceAndThenReads) {
    sim::ElementSpec spec;
    spec.role = "AXTextArea";
    spec.value = u"";
    spec.caret_untold_until_focused = true;
    const auto window = d->add_window(42, "Page");
    const auto page_field = d->add_element(window, spec);
    d->set_field(page_field, {u"Hello there.", 12, 0});
    d->focus(page_field);
    const int sets_before = d->selection_sets();
    EXPECT_EQ(m::char_beside_caret(true), ".") << "the next dictation is spaced from this one";
    EXPECT_TRUE(logged("the focused field tells no caret"));
    EXPECT_EQ(m::read_anchor(4, 4), "ere.");
    EXPECT_EQ(m::save_caret(), 12);
    d->set_field(page_field, {u"Hello there.", 6, 5});
    EXPECT_EQ(m::selected_text(element()), "there") << "the chip reads the selection";
    auto state = m::read_field_state(element(), true);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->selection, (ax::Range{6, 5})) << "the correction follower reads the caret";
    EXPECT_EQ(d->selection_sets(), sets_before) << "focusing it moved no caret";

    // A second such field the user has left for another one: left alone.
    const auto other = d->add_element(window, spec);
    d->set_field(other, {u"Notes", 5, 0});
    d->focus(other);
    const auto left = d->accessibility()->application_focused_element(42);
    ASSERT_TRUE(left);
    sim::ElementSpec plain;
    plain.value = u"elsewhere";
    const auto elsewhere = d->add_element(d->add_window(42, "Other"), plain);
    d->focus(elsewhere);
    auto left_state = m::read_field_state(*left, true);
    ASSERT_TRUE(left_state);
    EXPECT_EQ(left_state->selection, std::nullopt);
    EXPECT_EQ(m::selected_range_of(*left), std::nullopt);
    EXPECT_EQ(d->focused(), elsewhere) << "the focus was taken back from where the user is";
}

TEST_F(Caret, SelectedTextOfAnEmptySelection) {
    put(u"abc", 1);
    auto e = element();
    EXPECT_EQ(m::selected_text(e), std::nullopt);
    EXPECT_EQ(m::read_selected_text(e), "");
    EXPECT_EQ(m::selected_text(nullptr), std::nullopt);
    put(u"abc", 1, 2);
    EXPECT_EQ(m::selected_text(e), "bc");
    EXPECT_EQ(m::save_caret(), 1);
    EXPECT_EQ(m::read_full_text(e), "abc");
    EXPECT_EQ(m::value_window(e, 1, 99), u"bc");
    EXPECT_EQ(m::value_window(e, 3, 99), std::nullopt);
    EXPECT_EQ(m::element_has_focus(e), true);
    EXPECT_EQ(m::element_has_focus(nullptr), std::nullopt);
    EXPECT_EQ(m::bounds_of(e), (ax::Rect{100, 100, 300, 24}));
}

TEST_F(Caret, SaveFieldTakesTextRolesOrSettableElements) {
    EXPECT_TRUE(m::save_field());
    const auto window = d->add_window(42, "Notes");
    sim::ElementSpec button;
    button.role = "AXButton";
    button.text = false;
    button.value.reset();
    const auto b = d->add_element(window, button);
    d->focus(b);
    EXPECT_FALSE(m::save_field());
    sim::ElementSpec editor = button;
    editor.role = "AXGroup";
    editor.value = u"x";
    const auto g = d->add_element(window, editor);
    d->focus(g);
    EXPECT_TRUE(m::save_field());
    m::wake_ax_tree(42);
    EXPECT_TRUE(d->application_flag(42, "AXManualAccessibility"));
    EXPECT_TRUE(d->application_flag(42, "AXEnhancedUserInterface"));
}

TEST_F(Caret, SetSelectedRangeMapsErrors) {
    put(u"abcdef", 0);
    auto e = element();
    struct Case {
        ax::AxError reported;
        RangeSet want;
    } cases[] = {
        {ax::AxError::Success, RangeSet::Applied},
        {ax::AxError::CannotComplete, RangeSet::Unconfirmed},
        {ax::AxError::Failure, RangeSet::Unconfirmed},
        {ax::AxError::InvalidUIElement, RangeSet::Refused},
        {ax::AxError::IllegalArgument, RangeSet::Refused},
        {ax::AxError::AttributeUnsupported, RangeSet::Refused},
        {ax::AxError::NotImplemented, RangeSet::Refused},
        {ax::AxError::APIDisabled, RangeSet::Refused},
    };
    for (auto c : cases) {
        d->push_set_fault({sim::SetMode::Now, 0ms, c.reported});
        EXPECT_EQ(m::set_selected_range(e, 1, 2, "caret restore"), c.want) << static_cast<int>(c.reported);
    }
    EXPECT_TRUE(logged("[ax] selection set for caret restore: (loc=1, len=2) err=-25204"));
    // A range beyond the text is refused by the field itself.
    EXPECT_EQ(m::set_selected_range(e, 5, 9, "x"), RangeSet::Refused);
}

TEST_F(Caret, RestoreSelectionNeedsTheSelectionSeenAway) {
    put(u"abcdef", 2, 1);
    auto e = element();
    EXPECT_FALSE(m::restore_selection(e, 2, 1, false, "caret restore"));
    EXPECT_TRUE(m::restore_selection(e, 2, 1, true, "caret restore"));
    // A set that lands late is seen away first, then confirmed.
    d->push_set_fault({sim::SetMode::After, 50ms, ax::AxError::CannotComplete});
    EXPECT_TRUE(m::restore_selection(e, 4, 0, false, "caret restore"));
    d->push_set_fault({sim::SetMode::Never, 0ms, ax::AxError::CannotComplete});
    EXPECT_FALSE(m::restore_selection(e, 0, 0, false, "caret restore"));
}

TEST_F(Caret, CollapseSelectionToItsEnd) {
    put(u"abcdef", 1, 3);
    auto e = element();
    EXPECT_TRUE(m::collapse_selection(e));
    EXPECT_EQ(state(), (sim::FieldState{u"abcdef", 4, 0}));
    EXPECT_FALSE(m::collapse_selection(e));  // nothing to collapse
    put(u"abcdef", 1, 3);
    d->push_set_fault({sim::SetMode::Never, 0ms, ax::AxError::CannotComplete});
    EXPECT_FALSE(m::collapse_selection(e));
    EXPECT_TRUE(logged("[ax] collapse did not read back within 400ms"));
}

TEST_F(Caret, SelectRangeVerified) {
    put(u"hello world", 11);
    auto e = element();
    EXPECT_EQ(m::select_range_verified(e, 6, 5), "world");
    EXPECT_EQ(state().selection_length, 5);

    const int sets = d->selection_sets();
    EXPECT_EQ(m::select_range_verified(e, 2, -1).error(), SelectFailure::NothingInFlight);
    EXPECT_EQ(m::select_range_verified(e, INT64_MAX, 1).error(), SelectFailure::NothingInFlight);
    EXPECT_EQ(d->selection_sets(), sets);  // nothing sent
    EXPECT_TRUE(logged("continuation select of an invalid range (loc=2, len=-1) — not sent"));

    // The set is never seen to land: the selection never left its old place,
    // so the undo cannot be confirmed either and the set may still land.
    put(u"hello world", 11);
    d->push_set_fault({sim::SetMode::Never, 0ms, ax::AxError::CannotComplete});
    EXPECT_EQ(m::select_range_verified(e, 0, 5).error(), SelectFailure::MayStillLand);
    EXPECT_TRUE(logged("continuation select did not take (the range never read back) and its undo was not seen to "
                       "land (range moved: false) — either may still land"));

    // A refused set: nothing in flight at once.
    d->push_set_fault({sim::SetMode::Never, 0ms, ax::AxError::InvalidUIElement});
    EXPECT_EQ(m::select_range_verified(e, 0, 5).error(), SelectFailure::NothingInFlight);
    EXPECT_TRUE(logged("[ax] continuation select refused — nothing in flight"));

    // The same text as the previous selection counts when the field's value
    // at the target holds those very units.
    put(u"abcabc", 0, 3);
    EXPECT_EQ(m::select_range_verified(e, 3, 3), "abc");
    // An empty range needs an empty selection.
    EXPECT_EQ(m::select_range_verified(e, 2, 0), "");
    // A partial set (location only) never catches up; the undo restores.
    put(u"hello world", 11);
    d->push_set_fault({sim::SetMode::Partly, 0ms, ax::AxError::Success});
    EXPECT_EQ(m::select_range_verified(e, 6, 5).error(), SelectFailure::NothingInFlight);
    EXPECT_EQ(state(), (sim::FieldState{u"hello world", 11, 0}));
    EXPECT_TRUE(logged("continuation select did not take (the range never read back) — selection restored"));
}

TEST_F(Caret, RestoreCaretOn) {
    auto e = element();
    // An active selection is left for the paste to replace.
    put(u"one two three", 4, 3);
    m::restore_caret_on(e, 0, "one two");
    EXPECT_EQ(state(), (sim::FieldState{u"one two three", 4, 3}));

    // Unchanged neighbourhood: the caret goes back without searching.
    put(u"one two three", 13);
    m::restore_caret_on(e, 4, "one two ");
    EXPECT_EQ(state().caret, 4);
    EXPECT_TRUE(logged("caret restore"));

    // Text was inserted before: the anchor is found again, first occurrence wins.
    put(u"XX one two three one two", 0);
    m::restore_caret_on(e, 4, "one two ");
    EXPECT_EQ(state().caret, 7);
    EXPECT_TRUE(logged("[reanchor] caret shifted: 4 → 7 (anchor re-found)"));

    // Whitespace-only anchor: clamped to the text's end; no-break and other
    // Unicode spaces count as white space too.
    put(u"abc", 0);
    m::restore_caret_on(e, 10, "   ");
    EXPECT_EQ(state().caret, 3);
    put(u"abc", 0);
    m::restore_caret_on(e, 10, "\u00A0\u2009");
    EXPECT_EQ(state().caret, 3);

    // Replacement characters at the anchor's ends are trimmed before the search.
    put(u"zz head tail", 0);
    m::restore_caret_on(e, 5, "\uFFFDhead tail");
    EXPECT_EQ(state().caret, 7);

    // Only the tail survives: the caret goes to its start.
    put(u"new text tail!", 0);
    m::restore_caret_on(e, 4, "headtail!");
    EXPECT_EQ(state().caret, 9);

    put(u"nothing alike", 0);
    m::restore_caret_on(e, 4, "abcdefgh");
    EXPECT_EQ(state().caret, 0);
    EXPECT_TRUE(logged("[reanchor] anchor not found — leaving the caret where it is"));
}

TEST_F(Caret, UndoDelete) {
    put(u"abcdef", 1, 2);
    auto e = element();
    // Unchanged check without the text from before: never settled.
    EXPECT_EQ(m::undo_delete(e, {1, 2}, {1, 2}, false, true, std::nullopt), DeleteReadBack::Unsettled);
    EXPECT_TRUE(logged("(range moved=false, restored=false, unchanged=false)"));
    // The selection moves back and the text is unchanged.
    EXPECT_EQ(m::undo_delete(e, {6, 0}, {1, 2}, false, true, u"abcdef"), DeleteReadBack::NotDeleted);
    EXPECT_EQ(state(), (sim::FieldState{u"abcdef", 6, 0}));
    // The text changed meanwhile.
    EXPECT_EQ(m::undo_delete(e, {0, 0}, {1, 2}, true, true, u"abXdef"), DeleteReadBack::Unsettled);
}
