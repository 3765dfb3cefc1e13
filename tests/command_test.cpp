// Command mode's switch, the window capture taken while a voice command is
// spoken, and the two ways command mode talks back.
#include "command.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop_sim.h"
#include "platform/workspace.h"
#include "support/auth_env.h"
#include "support/eventually.h"
#include "textunits.h"

namespace command_test {

using namespace std::chrono_literals;
namespace ax = platform::accessibility;
namespace sim = platform::desktop_sim;
using testsupport::eventually;

namespace {

struct Switch : ::testing::Test {
    testsupport::AuthEnv env;
    Switch() { command::reset_for_tests(); }
    ~Switch() override { command::reset_for_tests(); }
    std::vector<std::string> log_lines(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& m : env.logs.messages(logging::Level::Info))
            if (m.starts_with(prefix)) out.push_back(m);
        return out;
    }
};

std::string on_toast(const std::string& way_back) {
    return "Command mode is on. Say \u201cwrite an email to\u2026\u201d or \u201cmessage Alex on Slack\u2026\u201d. " +
           way_back + " to go back to dictation.";
}

}  // namespace

TEST_F(Switch, OnlyARealChangeIsAnnouncedOnce) {
    command::set_active(env.app, false);
    EXPECT_TRUE(env.events_named("command-mode-changed").empty());

    command::set_active(env.app, true);
    command::set_active(env.app, true);
    EXPECT_TRUE(command::is_active());
    ASSERT_EQ(env.events_named("command-mode-changed").size(), 1u);
    EXPECT_EQ(env.events_named("command-mode-changed")[0].payload, true);
    ASSERT_EQ(env.events_named("toast").size(), 1u);
    EXPECT_EQ(log_lines("[command] mode"), std::vector<std::string>{"[command] mode on"});

    command::set_active(env.app, false);
    ASSERT_EQ(env.events_named("toast").size(), 2u);
    EXPECT_EQ(env.events_named("toast")[1].payload, "Command mode is off. Your shortcut dictates again.");
    EXPECT_EQ(env.events_named("command-mode-changed")[1].payload, false);
    EXPECT_EQ(log_lines("[command] mode"), (std::vector<std::string>{"[command] mode on", "[command] mode off"}));
}

// The way back in the toast names the command-mode shortcut in this
// desktop's key words.
TEST(CommandToast, NamesTheWayBack) {
    struct Row {
        std::string hotkey, way_back;
    };
    const Row rows[] = {
        {"", "Turn it off in the menu bar"},
        {"combo:Control+Option+C", "Press Ctrl-Alt-C"},
        {"combo:Command+Shift+Escape", "Press Shift-Super-Esc"},
        {"double-control", "Press Ctrl twice"},
        {"hold-option", "Press Alt (hold)"},
    };
    for (const auto& r : rows) EXPECT_EQ(command::toast_text(true, r.hotkey), on_toast(r.way_back)) << r.hotkey;
}

namespace {

struct CaptureDesk : ::testing::Test {
    std::shared_ptr<sim::Desktop> d = sim::Desktop::create();
    testsupport::LogCapture logs{logging::Level::Info};
    CaptureDesk() {
        command::reset_for_tests();
        ax::set_system(d->accessibility());
        d->launch({42, "org.mozilla.thunderbird", "Thunderbird"});
        const auto window = d->add_window(42, "Write: Budget");
        sim::ElementSpec body;
        body.role = "AXTextArea";
        body.value = u"Hi Ann,";
        d->focus(d->add_element(window, body));
        d->activate(42);
    }
    ~CaptureDesk() override {
        command::reset_for_tests();
        ax::set_system(nullptr);
    }
    bool logged(const std::string& line) {
        for (const auto& m : logs.messages(logging::Level::Info))
            if (m == line) return true;
        return false;
    }
};

}  // namespace

TEST_F(CaptureDesk, TheFrontWindowIsCapturedForItsDictation) {
    command::begin_capture(7, 42, "org.mozilla.thunderbird");
    auto capture = command::take_capture(7, 8s);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->pid, 42);
    EXPECT_EQ(capture->bundle_id, "org.mozilla.thunderbird");
    ASSERT_TRUE(capture->snapshot);
    EXPECT_EQ(capture->snapshot->title, "Write: Budget");
    auto path = capture->snapshot->root->focus_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->back()->value, "Hi Ann,");
    EXPECT_TRUE(eventually([&] {
        for (const auto& m : logs.messages(logging::Level::Info))
            if (m.starts_with("[command] window captured for #7 in ") && m.ends_with(" ms (ok)")) return true;
        return false;
    }));
    // Taken: the slot is empty now.
    EXPECT_FALSE(command::take_capture(7, 10ms));
}

TEST_F(CaptureDesk, WithoutAWindowOrAPidThereIsNoSnapshot) {
    command::begin_capture(8, 0, std::nullopt);
    auto none = command::take_capture(8, 8s);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->snapshot);
    EXPECT_FALSE(d->application_flag(42, "AXManualAccessibility"));

    d->launch({43, "org.example.Empty", "Empty"});
    command::begin_capture(9, 43, "org.example.Empty");
    auto windowless = command::take_capture(9, 8s);
    ASSERT_TRUE(windowless);
    EXPECT_FALSE(windowless->snapshot);
    EXPECT_TRUE(eventually([&] {
        for (const auto& m : logs.messages(logging::Level::Info))
            if (m.starts_with("[command] window captured for #9 in ") && m.ends_with(" ms (no window)")) return true;
        return false;
    }));
}

// The capture's line says what the walk read: a window read whole is "ok";
// one whose value was longer than the walk keeps is cut, and says so in the
// tree's line and the capture's.
TEST_F(CaptureDesk, AValueCutToTheWalksLimitIsSaidInBothLines) {
    d->launch({44, "org.mozilla.thunderbird", "Thunderbird"});
    const auto window = d->add_window(44, "Write: Long");
    sim::ElementSpec body;
    body.role = "AXTextArea";
    body.value = std::u16string(command::capture_limits().max_value_chars + 1, u'a');
    d->focus(d->add_element(window, body));
    d->activate(44);
    command::begin_capture(30, 44, "org.mozilla.thunderbird");
    auto capture = command::take_capture(30, 8s);
    ASSERT_TRUE(capture && capture->snapshot);
    EXPECT_TRUE(capture->snapshot->truncated);
    EXPECT_EQ(textunits::scalar_count(capture->snapshot->root->focus_path()->back()->value),
              command::capture_limits().max_value_chars);
    EXPECT_TRUE(eventually([&] {
        bool tree = false, captured = false;
        for (const auto& m : logs.messages(logging::Level::Info)) {
            tree = tree || (m.starts_with("[axtree] pid 44: ") && m.ends_with(" nodes (truncated)"));
            captured = captured || (m.starts_with("[command] window captured for #30 in ") && m.ends_with(" ms (ok, truncated)"));
        }
        return tree && captured;
    }));
}

// A mail or chat program is known by any of its three names on this
// desktop: its executable, the desktop entry it was started from, its
// window's class. The capture hands the readers its table id; any other
// program keeps the id it came with.
TEST_F(CaptureDesk, AProgramIsKnownByItsExecutableItsDesktopEntryOrItsWindowClass) {
    namespace workspace = platform::workspace;
    workspace::set_system(d->workspace());
    struct Row {
        const char* name;
        workspace::RunningApp app;
        std::optional<std::string> want;
    } rows[] = {
        {"executable", {61, "thunderbird", "Thunderbird", "", ""}, "thunderbird"},
        {"desktop entry (a Python program)", {62, "python3", "ZapZap", "", "com.rtosta.zapzap"}, "net.whatsapp.WhatsApp"},
        {"window class (the vendor's build)", {63, "Telegram2", "Telegram", "TelegramDesktop", ""}, "org.telegram.desktop"},
        {"a Flatpak's id", {64, "bwrap", "Slack", "", "com.slack.Slack"}, "com.tinyspeck.slackmacgap"},
        {"none of them known", {65, "python3", "Notes", "Notes", "org.example.Notes"}, "python3"},
    };
    uint64_t id = 20;
    for (const auto& r : rows) {
        d->launch(r.app);
        command::begin_capture(++id, r.app.pid, r.app.bundle_id);
        auto capture = command::take_capture(id, 8s);
        ASSERT_TRUE(capture) << r.name;
        EXPECT_EQ(capture->bundle_id, r.want) << r.name;
    }
    workspace::set_system(nullptr);
}

// A newer capture replaces a pending one; a dispatcher of another dictation
// gets none and empties the slot.
TEST_F(CaptureDesk, OnlyThePendingDictationsCaptureIsHandedOver) {
    command::begin_capture(10, 42, "org.mozilla.thunderbird");
    command::begin_capture(11, 42, "org.mozilla.thunderbird");
    EXPECT_FALSE(command::take_capture(10, 200ms));
    // The slot was emptied by the look above, whatever it held.
    EXPECT_FALSE(command::take_capture(11, 200ms));

    command::begin_capture(12, 42, std::nullopt);
    auto got = command::take_capture(12, 8s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->bundle_id);
    // Both older threads finished and their sends went nowhere.
    EXPECT_TRUE(eventually([&] {
        int n = 0;
        for (const auto& m : logs.messages(logging::Level::Info))
            if (m.starts_with("[command] window captured for #1")) ++n;
        return n == 3;
    }));
}

// (A question also starts the answer's dictation: the command roads show it.)
TEST_F(Switch, AMessageLeavesTheProgressStateFirst) {
    command::message(env.app, "Subject: Caf\u00e9 \U0001F600");
    auto all = env.events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].event, "status-changed");
    EXPECT_EQ(all[all.size() - 2].payload, "idle");
    EXPECT_EQ(all.back().event, "command-message");
    EXPECT_EQ(all.back().payload, "Subject: Caf\u00e9 \U0001F600");
    // Characters, not bytes.
    EXPECT_EQ(log_lines("[command] \u2192 user: "), std::vector<std::string>{"[command] \u2192 user: 15 chars"});
}

}  // namespace command_test
