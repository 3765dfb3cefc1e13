/*
 * Checks how many BackSpace presses erase a given text. The count follows the toolkit's rule where
 * one is known and falls back to user-perceived characters otherwise; a shared table holds both
 * counts for each text. The second test takes the toolkit from a focused element of a simulated
 * desktop, which stands in as the process-wide accessibility backend while the test runs.
 */
#include "platform/backspace.h"

#include <gtest/gtest.h>

#include "finalize/pipeline_typing.h"
#include "platform/accessibility.h"
#include "platform/desktop_sim.h"
#include "support/backspace_cases.h"

namespace {

// Measured in a GtkEntry as well (KeysGui.BackspaceCountsDeleteExactlyTheTextInAGtkEntry).
TEST(BackspacePresses, GtkDeletesOneCharacterAPressInIndicThaiAndJamo) {
    for (const auto& c : testsupport::kBackspaceCases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(platform::backspace::presses_for("GTK", c.text), c.gtk);
        EXPECT_EQ(finalize::pipeline::keystrokes_for(c.text), c.clusters);
    }
    EXPECT_EQ(platform::backspace::presses_for("gtk", "\r\n"), 1u);
    EXPECT_EQ(platform::backspace::presses_for("GTK", ""), 0u);
    // Unknown toolkits and text that is not UTF-8 have no rule here.
    EXPECT_EQ(platform::backspace::presses_for("Qt", "abc"), std::nullopt);
    // A name that merely contains GTK does not get the GTK rule.
    EXPECT_EQ(platform::backspace::presses_for("WebKitGTK", "abc"), std::nullopt);
    EXPECT_EQ(platform::backspace::presses_for("GTK", "\xff"), std::nullopt);
}

// The writers count by the field's toolkit when the field names it, and by
// user-perceived characters otherwise.
TEST(BackspacePresses, CountedByTheToolkitOfTheField) {
    namespace sim = platform::desktop_sim;
    auto desk = sim::Desktop::create();
    const sim::ElementId plain = desk->put_front_field({42, "org.example.Notes", "Notes"}, u"", 0);
    auto ax = desk->accessibility();
    auto old = platform::accessibility::system();
    platform::accessibility::set_system(ax);
    // Taken before the focus moves below, since the same call then answers with the GTK field.
    auto plain_field = ax->focused_element();
    ASSERT_TRUE(plain_field);
    sim::ElementSpec spec;
    spec.value = u"";
    spec.toolkit = "GTK";
    const sim::ElementId gtk = desk->add_element(desk->add_window(42, "Other"), spec);
    desk->focus(gtk);
    auto gtk_field = ax->focused_element();
    ASSERT_TRUE(gtk_field);
    (void)plain;

    // Six code points, hence six presses under GTK. A reader sees three characters: the first two
    // letters alone, then the last four code points joined as one.
    const char* hindi = "\u0928\u092E\u0938\u094D\u0924\u0947";
    EXPECT_EQ(finalize::pipeline::keystrokes_for(hindi, *gtk_field), 6u);
    EXPECT_EQ(finalize::pipeline::keystrokes_for(hindi, *plain_field), 3u);
    EXPECT_EQ(finalize::pipeline::keystrokes_for(hindi, nullptr), 3u);
    platform::accessibility::set_system(old);
}

}  // namespace
