/*
 * Checks the simulated desktop from both of its sides: the test drives applications, focus, keys
 * and faults directly, and reads the outcome back through the accessibility and workspace
 * interfaces as well as from the field's state. Positions count UTF-16 units throughout, so an
 * emoji takes two. Delayed effects run on real time, which is why several tests sleep past the
 * configured delay before looking again. The last test leaves the simulation and asks the AT-SPI
 * backend for answers with no bus to reach.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop_sim.h"
#include "textunits.h"

using namespace std::chrono_literals;
namespace ax = platform::accessibility;

namespace platform::desktop_sim {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// FieldState. It turns the UTF-16 value into UTF-8 for readable failure messages.
void PrintTo(const FieldState& f, std::ostream* os) {
    *os << '"' << textunits::to_utf8(f.value) << "\" caret " << f.caret << " sel " << f.selection_length;
}
}  // namespace platform::desktop_sim

namespace desktop_sim_test {

using namespace platform::desktop_sim;

namespace {

// The members initialise in declaration order, and the other two need the desktop first. The caret
// at 3 sits between the emoji (units 1 and 2) and the b.
struct SimDesktop : ::testing::Test {
    std::shared_ptr<Desktop> d = Desktop::create();
    std::shared_ptr<ax::Backend> a = d->accessibility();
    ElementId field = d->put_front_field({42, "org.example.Notes", "Notes"}, u"a😀b", 3);
};

}  // namespace

TEST_F(SimDesktop, FrontFieldTakesTypingAndBackspacesAtTheCaret) {
    EXPECT_EQ(d->front()->bundle_id, "org.example.Notes");
    EXPECT_EQ(d->focused(), field);
    EXPECT_EQ(d->owner(field), 42);
    ASSERT_TRUE(d->insert_text_utf8("é"));
    // One unit was inserted at caret 3, so the caret moves to 4.
    EXPECT_EQ(d->field(field), (FieldState{u"a😀éb", 4, 0}));
    ASSERT_TRUE(d->delete_backward());
    ASSERT_TRUE(d->delete_backward());  // the emoji goes whole
    EXPECT_EQ(d->field(field), (FieldState{u"ab", 1, 0}));
    ASSERT_TRUE(d->delete_forward());
    EXPECT_EQ(d->field(field), (FieldState{u"a", 1, 0}));
    // A selection is replaced by typing, and removed by one BackSpace.
    d->set_field(field, {u"hello world", 6, 5});
    d->insert_text(u"there");
    EXPECT_EQ(d->field(field)->value, u"hello there");
    d->set_field(field, {u"hello world", 0, 6});
    // The caret is at 0 with nothing before it, yet the six selected units go.
    d->delete_backward();
    EXPECT_EQ(d->field(field), (FieldState{u"world", 0, 0}));
    // Out-of-range states are clamped.
    d->set_field(field, {u"ab", 9, 4});
    // Caret 9 is cut to the text's length of 2, which leaves no room for a selection, so its
    // length becomes 0.
    EXPECT_EQ(d->field(field), (FieldState{u"ab", 2, 0}));
}

TEST_F(SimDesktop, KeystrokesGoNowhereWithoutAFocusedTextElementInFront) {
    d->launch({7, "org.example.Viewer", "Viewer"});
    d->activate(7);
    // The application now in front has no text element, so the stroke is refused rather than sent
    // to the field of the application behind it.
    EXPECT_FALSE(d->insert_text(u"x"));
    EXPECT_FALSE(d->delete_backward());
    EXPECT_EQ(d->field(field)->value, u"a😀b");
    d->quit(42);
    // Quitting an application takes its elements with it, so the old id finds nothing.
    EXPECT_FALSE(d->field(field));
    EXPECT_FALSE(d->activate(42));
}

TEST_F(SimDesktop, ActivationLandsAfterTheChosenDelay) {
    d->launch({7, "org.example.Viewer", "Viewer"});
    d->set_activation_delay(300ms);
    ASSERT_TRUE(d->workspace()->activate(7));
    // The request has already been accepted, but the old application stays in front until the
    // delay has passed.
    EXPECT_EQ(d->workspace()->frontmost()->pid, 42);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(d->workspace()->frontmost()->pid, 7);
    EXPECT_EQ(d->workspace()->running().size(), 2u);
}

TEST_F(SimDesktop, KeyHooksSeeEveryStroke) {
    std::vector<std::string> seen;
    const int hook = d->add_key_hook([&](const KeyStroke& k) { seen.push_back(k.key + (k.down ? "+" : "-")); });
    d->key({"v", true});
    d->key({"v", false});
    d->remove_key_hook(hook);
    d->key({"x", true});
    // The x pressed after the hook was removed is missing.
    EXPECT_EQ(seen, (std::vector<std::string>{"v+", "v-"}));
}

TEST_F(SimDesktop, AccessibilityReadsTheFocusedFieldInUnits) {
    auto e = a->focused_element();
    ASSERT_TRUE(e);
    EXPECT_EQ(a->pid_of(*e), 42);
    EXPECT_EQ(a->role(*e), "AXTextField");
    EXPECT_EQ(a->value(*e), u"a😀b");
    EXPECT_EQ(a->selected_text_range(*e), (ax::Range{3, 0}));
    EXPECT_EQ(a->string_for_range(*e, {1, 2}), u"😀");
    // The range would end at 5 while the text has only 4 units; it is refused, not shortened.
    EXPECT_EQ(a->string_for_range(*e, {3, 2}).error(), ax::AxError::IllegalArgument);
    auto again = a->focused_element();
    // Two separate lookups give handles to one element, which same() recognises.
    EXPECT_TRUE(ax::same(*e, *again));
    auto win = a->window_of(*e);
    ASSERT_TRUE(win);
    EXPECT_FALSE(ax::same(*e, *win));
    EXPECT_EQ(a->role(*win), "AXWindow");
}

TEST_F(SimDesktop, ReadsFailForAWhileThenRecover) {
    d->fail_reads_for(300ms, ax::AxError::CannotComplete);
    EXPECT_EQ(a->focused_element().error(), ax::AxError::CannotComplete);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(a->focused_element());
}

// Each row pairs what a set call reports with what really happens to the text, since the two can
// disagree: "after" reports CannotComplete and still inserts later, while "never" reports Success
// and changes nothing.
TEST_F(SimDesktop, SetFaultsTable) {
    auto e = *a->focused_element();
    struct Case {
        const char* name;
        SetFault fault;
        FieldState right_after, later;
    } cases[] = {
        {"now", {SetMode::Now, 0ms, ax::AxError::Success}, {u"a😀XYb", 5, 0}, {u"a😀XYb", 5, 0}},
        {"after", {SetMode::After, 150ms, ax::AxError::CannotComplete}, {u"a😀b", 3, 0}, {u"a😀XYb", 5, 0}},
        {"twice", {SetMode::Twice, 150ms, ax::AxError::Success}, {u"a😀XYb", 5, 0}, {u"a😀XYXYb", 7, 0}},
        {"partly", {SetMode::Partly, 0ms, ax::AxError::Success}, {u"a😀Xb", 4, 0}, {u"a😀Xb", 4, 0}},
        {"never", {SetMode::Never, 0ms, ax::AxError::Success}, {u"a😀b", 3, 0}, {u"a😀b", 3, 0}},
    };
    for (const auto& c : cases) {
        // The one element handle serves each row, so the text and caret are put back before the
        // next fault is queued.
        d->set_field(field, {u"a😀b", 3, 0});
        d->push_set_fault(c.fault);
        EXPECT_EQ(a->set_selected_text(e, u"XY"), c.fault.reported) << c.name;
        EXPECT_EQ(d->field(field), c.right_after) << c.name;
        // Longer than the 150 ms of the delayed rows. In "twice" the second XY lands at caret 5
        // and moves it to 7.
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(d->field(field), c.later) << c.name;
    }
    // A partial selection set lands its location only.
    d->push_set_fault({SetMode::Partly});
    EXPECT_EQ(a->set_selected_text_range(e, {0, 2}), ax::AxError::Success);
    EXPECT_EQ(d->field(field)->selection_length, 0);
    // Only the range call counts here; the five set_selected_text calls above do not.
    EXPECT_EQ(d->selection_sets(), 1);
}

TEST_F(SimDesktop, WithoutAccessibilityEveryCallIsRefused) {
    // Fetched while access is still granted, because the later calls need an element and
    // focused_element will then answer with an error.
    auto e = *a->focused_element();
    d->set_trusted(false);
    EXPECT_FALSE(a->trusted());
    EXPECT_EQ(a->focused_element().error(), ax::AxError::APIDisabled);
    EXPECT_EQ(a->set_selected_text_range(e, {0, 0}), ax::AxError::APIDisabled);
    EXPECT_EQ(a->set_selected_text(e, u"x"), ax::AxError::APIDisabled);
}

// Where no accessibility bus runs, the real backend says so and every call
// answers "API disabled" instead of blocking or ending the program.
TEST(AtspiBackend, WithoutABusItIsNotTrusted) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied before the variable is overwritten; afterwards old serves only to tell an unset
    // variable from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    auto backend = ax::make_atspi();
    EXPECT_FALSE(backend->trusted());
    EXPECT_EQ(backend->focused_element().error(), ax::AxError::APIDisabled);
    // Asking again (a later permission check) answers the same, and does not
    // take the process down with a half-made connection.
    auto again = ax::make_atspi();
    EXPECT_FALSE(again->trusted());
    EXPECT_EQ(again->focused_element().error(), ax::AxError::APIDisabled);
    if (old) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace desktop_sim_test
