// The meeting helper's window on the headless framework: opened once and
// shown again, never shown without a confirmed capture exclusion, the
// compact tab docked to the nearer side and the normal frame restored, and
// its three commands through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_session.h"
#include "commands.h"
#include "meeting/helper_listener.h"
#include "meeting_helper.h"
#include "platform/headless.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/settings_env.h"

namespace meeting_helper_test {

namespace {

namespace fw = platform::framework;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using Record = fw::HeadlessApp::WindowRecord;

constexpr const char* kNotHiddenOpen = "The meeting helper couldn’t hide itself from screen sharing, so it didn’t open.";
constexpr const char* kNotHiddenResize =
    "The meeting helper couldn’t hide itself from screen sharing, so it didn’t resize.";

struct Frame {
    double x, y, width, height;
};

// The headless application running its event loop on a thread of its own
// (the main thread), with the helper's listener registered.
class HelperWindow : public ::testing::Test {
protected:
    HelperWindow() {
        meeting_helper::reset_for_tests();
        env.app.manage(std::make_shared<meeting::helper_listener::HelperListener>());
        loop = std::thread([this] { env.app.run(); });
    }
    ~HelperWindow() override {
        env.app.request_exit(0);
        loop.join();
        meeting_helper::reset_for_tests();
    }

    std::optional<std::string> open() { return meeting_helper::open(env.app); }
    std::optional<std::string> compact(bool on) { return meeting_helper::set_compact(env.app, on); }
    Record helper() {
        auto w = env.app.window("helper");
        EXPECT_TRUE(w.has_value()) << "no helper window";
        return w.value_or(Record{});
    }
    Frame frame() {
        const Record w = helper();
        return {w.x, w.y, w.width, w.height};
    }
    void place(double x, double y) { ASSERT_TRUE(env.app.set_position("helper", x, y)); }
    std::vector<OJson> compact_events() {
        std::vector<OJson> out;
        for (auto& e : env.events_named("helper-compact")) out.push_back(e.payload);
        return out;
    }
    testsupport::CommandAnswer call(const std::string& command, OJson args = OJson::object()) {
        return testsupport::call_command(env.app, command, std::move(args));
    }

    testsupport::SettingsEnv env;
    std::thread loop;
};

void expect_frame(const Frame& f, double x, double y, double width, double height, const std::string& what) {
    EXPECT_DOUBLE_EQ(f.x, x) << what;
    EXPECT_DOUBLE_EQ(f.y, y) << what;
    EXPECT_DOUBLE_EQ(f.width, width) << what;
    EXPECT_DOUBLE_EQ(f.height, height) << what;
}

}  // namespace

TEST_F(HelperWindow, FirstOpenBuildsTheWindowTopRightAndShowsItExcluded) {
    env.app.set_primary_monitor(fw::MonitorFrame{0, 0, 1440, 900, 2});
    ASSERT_EQ(open(), std::nullopt);
    const Record w = helper();
    EXPECT_EQ(w.config.page, "helper.html");
    EXPECT_EQ(w.config.title, "Meeting helper");
    EXPECT_FALSE(w.config.decorations);
    EXPECT_TRUE(w.config.always_on_top);
    EXPECT_TRUE(w.config.visible_on_all_workspaces);
    EXPECT_FALSE(w.config.focus);
    EXPECT_TRUE(w.config.resizable);
    EXPECT_EQ(w.config.min_width, 300);
    EXPECT_EQ(w.config.min_height, 360);
    EXPECT_EQ(w.config.max_width, 520);
    EXPECT_EQ(w.config.max_height, 860);
    // 24 points in from the right edge, 48 below the top.
    expect_frame({w.x, w.y, w.width, w.height}, 1440 - 24 - 360, 48, 360, 520, "first open");
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.focused) << "shown without taking the focus";
    EXPECT_GE(w.ordered_front, 1);
    EXPECT_EQ(w.capture["sharing_type"], 0);
    EXPECT_EQ(w.capture["level"], 25);
    EXPECT_EQ(w.capture["collection_behavior"].get<uint64_t>() & 0x151, 0x151u);
    EXPECT_EQ(w.capture["hides_on_deactivate"], false);
    EXPECT_TRUE(env.logs.contains("[helper] sharingType readback=0"));

    // Signed out: no suggestions, and why.
    auto availability = env.events_named("helper-availability");
    ASSERT_EQ(availability.size(), 1u);
    EXPECT_EQ(availability[0].payload.dump(),
              R"({"suggestions":false,"reason":"Suggestions need Cloud and a signed-in account."})");
}

TEST_F(HelperWindow, OpeningAgainNeitherMovesNorResizesAndAnnouncesAgain) {
    ASSERT_EQ(open(), std::nullopt);
    place(100, 200);
    ASSERT_TRUE(env.app.set_size("helper", 400, 600));
    ASSERT_TRUE(env.app.hide_window("helper"));
    const int excluded = helper().exclusions;

    ASSERT_EQ(open(), std::nullopt);
    expect_frame(frame(), 100, 200, 400, 600, "second open");
    EXPECT_TRUE(helper().visible);
    EXPECT_GT(helper().exclusions, excluded) << "the exclusion is applied again";
    EXPECT_EQ(env.events_named("helper-availability").size(), 2u);
    EXPECT_FALSE(meeting_helper::HELPER_COMPACT.load());
}

TEST_F(HelperWindow, NoPrimaryMonitorKeepsTheFrameworksPlace) {
    env.app.set_primary_monitor(std::nullopt);
    ASSERT_EQ(open(), std::nullopt);
    expect_frame(frame(), 0, 0, 360, 520, "no primary monitor");
}

TEST_F(HelperWindow, ARefusedExclusionOnAFirstOpenLeavesNoWindow) {
    for (std::optional<int> readback : {std::optional<int>(1), std::optional<int>(2), std::optional<int>()}) {
        env.app.set_capture_readback(readback);
        EXPECT_EQ(open(), kNotHiddenOpen);
        EXPECT_FALSE(env.app.window_exists("helper")) << "readback " << readback.value_or(-1);
    }
    EXPECT_TRUE(env.logs.contains("[helper] could not hide the helper from screen capture; not opening it"));
    EXPECT_TRUE(env.events_named("helper-availability").empty());
}

TEST_F(HelperWindow, ARefusedExclusionOnAnExistingWindowLeavesItAsItWas) {
    ASSERT_EQ(open(), std::nullopt);
    ASSERT_TRUE(env.app.hide_window("helper"));
    place(300, 100);
    env.app.set_capture_readback(1);
    EXPECT_EQ(open(), kNotHiddenOpen);
    ASSERT_TRUE(env.app.window_exists("helper"));
    EXPECT_FALSE(helper().visible) << "not shown";
    expect_frame(frame(), 300, 100, 360, 520, "refused");
    EXPECT_EQ(env.events_named("helper-availability").size(), 1u);
}

TEST_F(HelperWindow, AShowTheFrameworkRefusesCannotOpen) {
    env.app.set_failing("show", true);
    EXPECT_EQ(open(), "The meeting helper couldn’t open.");
    env.app.set_failing("show", false);
    env.app.set_failing("create", true);
    ASSERT_TRUE(env.app.close_window("helper"));
    auto error = open();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("could not open the meeting helper: ")) << *error;
}

// The tab docks to the side of the screen nearer the window's centre, its
// y kept so the whole tab stays on the screen; the normal form comes back
// at the saved frame.
TEST_F(HelperWindow, TheTabDocksToTheNearerSideInsideTheScreen) {
    env.app.set_monitor(fw::MonitorFrame{0, 0, 1440, 900, 1});
    struct Case {
        double x, y;
        double tab_x, tab_y;
    };
    const Case cases[] = {
        {1000, 200, 1440 - 260, 200},  // right half
        {100, 300, 0, 300},            // left half
        {539, 50, 0, 50},              // centre one point left of the screen's: left
        {540, 50, 1180, 50},           // centre exactly the screen's: right
        {900, 880, 1180, 900 - 64},    // below the bottom: clamped up
        {200, -40, 0, 0},              // above the top: clamped down
    };
    ASSERT_EQ(open(), std::nullopt);
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.x) + "," + std::to_string(c.y);
        place(c.x, c.y);
        ASSERT_EQ(compact(true), std::nullopt) << what;
        expect_frame(frame(), c.tab_x, c.tab_y, 260, 64, what);
        EXPECT_FALSE(helper().config.resizable) << what;
        EXPECT_FALSE(helper().config.min_width || helper().config.max_width) << what;
        EXPECT_TRUE(meeting_helper::HELPER_COMPACT.load());

        ASSERT_EQ(compact(false), std::nullopt) << what;
        expect_frame(frame(), c.x, c.y, 360, 520, what + " restored");
        EXPECT_TRUE(helper().config.resizable) << what;
        EXPECT_EQ(helper().config.min_width, 300) << what;
        EXPECT_EQ(helper().config.max_height, 860) << what;
        EXPECT_FALSE(meeting_helper::HELPER_COMPACT.load());
    }
}

TEST_F(HelperWindow, TheSavedFrameIsInLogicalPointsOnAScaledScreen) {
    // Outer position (2000, 400) and inner size 720 x 1040 in physical
    // pixels on a screen of scale 2 make the frame (1000, 200, 360, 520).
    env.app.set_monitor(fw::MonitorFrame{0, 0, 1440, 900, 2});
    ASSERT_EQ(open(), std::nullopt);
    place(1000, 200);
    ASSERT_EQ(env.app.outer_position_physical("helper"), (std::pair<double, double>{2000, 400}));
    ASSERT_EQ(env.app.inner_size_physical("helper"), (std::pair<double, double>{720, 1040}));
    ASSERT_EQ(compact(true), std::nullopt);
    expect_frame(frame(), 1440 - 260, 200, 260, 64, "tab");
    ASSERT_EQ(compact(false), std::nullopt);
    expect_frame(frame(), 1000, 200, 360, 520, "restored");
}

TEST_F(HelperWindow, RepeatedSwitchesOnlyAnnounceAndReapplyTheExclusion) {
    ASSERT_EQ(open(), std::nullopt);
    // Normal without a compact before: nothing moves.
    place(700, 100);
    ASSERT_EQ(compact(false), std::nullopt);
    expect_frame(frame(), 700, 100, 360, 520, "normal twice");

    place(800, 150);
    ASSERT_EQ(compact(true), std::nullopt);
    place(1100, 600);  // the user drags the tab
    const int excluded = helper().exclusions;
    ASSERT_EQ(compact(true), std::nullopt);
    expect_frame(frame(), 1100, 600, 260, 64, "compact twice");
    EXPECT_GT(helper().exclusions, excluded);
    ASSERT_EQ(compact(false), std::nullopt);
    expect_frame(frame(), 800, 150, 360, 520, "the frame saved by the first compact");
    EXPECT_EQ(compact_events(), (std::vector<OJson>{false, true, true, false}));
}

TEST_F(HelperWindow, AHiddenCompactHelperOpensAsTheTab) {
    ASSERT_EQ(open(), std::nullopt);
    place(900, 120);
    ASSERT_EQ(compact(true), std::nullopt);
    meeting_helper::close(env.app);
    EXPECT_FALSE(helper().visible);
    ASSERT_EQ(open(), std::nullopt);
    EXPECT_TRUE(helper().visible);
    expect_frame(frame(), 1440 - 260, 120, 260, 64, "reopened");
    EXPECT_TRUE(meeting_helper::HELPER_COMPACT.load());
    ASSERT_EQ(compact(false), std::nullopt);
    expect_frame(frame(), 900, 120, 360, 520, "restored after the reopen");
}

TEST_F(HelperWindow, SwitchesWithoutAWindowOrAScreenAreRefused) {
    EXPECT_EQ(compact(true), "The meeting helper isn’t open.");
    ASSERT_EQ(open(), std::nullopt);
    env.app.set_monitor(std::nullopt);
    EXPECT_EQ(compact(true), "The meeting helper couldn’t find its screen.");
    EXPECT_FALSE(meeting_helper::HELPER_COMPACT.load());
    EXPECT_TRUE(compact_events().empty());
}

// The mended fault: a switch whose exclusion is not confirmed hides the
// helper, and the flag names the form the window has.
TEST_F(HelperWindow, AnUnconfirmedExclusionAfterASwitchHidesTheHelper) {
    ASSERT_EQ(open(), std::nullopt);
    place(1000, 300);
    env.app.set_capture_readback(1);
    EXPECT_EQ(compact(true), kNotHiddenResize);
    EXPECT_FALSE(helper().visible);
    expect_frame(frame(), 1440 - 260, 300, 260, 64, "the tab, hidden");
    EXPECT_TRUE(meeting_helper::HELPER_COMPACT.load());
    EXPECT_EQ(compact_events(), (std::vector<OJson>{true}));

    // Opening is refused too while the exclusion fails; once it holds, the
    // tab shows and goes back to the frame saved.
    EXPECT_EQ(open(), kNotHiddenOpen);
    EXPECT_FALSE(helper().visible);
    env.app.set_capture_readback(0);
    ASSERT_EQ(open(), std::nullopt);
    ASSERT_EQ(compact(false), std::nullopt);
    expect_frame(frame(), 1000, 300, 360, 520, "restored");
}

TEST_F(HelperWindow, AWindowCallFailingMidwayLeavesTheFlagOnTheFormTheWindowHas) {
    ASSERT_EQ(open(), std::nullopt);
    place(1000, 300);

    // The resize to the tab fails: still the normal window, flag false,
    // its sizing as before, nothing announced.
    env.app.set_failing("set_size", true);
    auto error = compact(true);
    ASSERT_TRUE(error);
    EXPECT_FALSE(meeting_helper::HELPER_COMPACT.load());
    expect_frame(frame(), 1000, 300, 360, 520, "resize refused");
    EXPECT_TRUE(helper().config.resizable);
    EXPECT_EQ(helper().config.min_width, 300);
    EXPECT_TRUE(compact_events().empty());
    env.app.set_failing("set_size", false);

    // The tab is made but cannot be moved: it is the tab, and the page is
    // told so.
    env.app.set_failing("set_position", true);
    ASSERT_TRUE(compact(true));
    EXPECT_TRUE(meeting_helper::HELPER_COMPACT.load());
    expect_frame(frame(), 1000, 300, 260, 64, "move refused");
    EXPECT_EQ(compact_events(), (std::vector<OJson>{true}));
    env.app.set_failing("set_position", false);

    // The way back fails at the resize: still the tab, and the saved frame
    // is kept for the next try.
    env.app.set_failing("set_size", true);
    ASSERT_TRUE(compact(false));
    EXPECT_TRUE(meeting_helper::HELPER_COMPACT.load());
    env.app.set_failing("set_size", false);
    ASSERT_EQ(compact(false), std::nullopt);
    expect_frame(frame(), 1000, 300, 360, 520, "restored at last");
    EXPECT_FALSE(meeting_helper::HELPER_COMPACT.load());

    // Reading the window fails: nothing changes.
    env.app.set_failing("outer_position", true);
    ASSERT_TRUE(compact(true));
    EXPECT_FALSE(meeting_helper::HELPER_COMPACT.load());
    expect_frame(frame(), 1000, 300, 360, 520, "unread");
}

TEST_F(HelperWindow, CloseStopsTheListenerAndHidesTheWindow) {
    meeting_helper::close(env.app);  // never opened: only the listener stops
    EXPECT_FALSE(env.app.window_exists("helper"));
    EXPECT_EQ(env.events_named("helper-listening").size(), 1u);
    ASSERT_EQ(open(), std::nullopt);
    meeting_helper::close(env.app);
    ASSERT_TRUE(env.app.window_exists("helper")) << "hidden, not destroyed";
    EXPECT_FALSE(helper().visible);
    EXPECT_EQ(env.events_named("helper-listening").size(), 2u);
}

TEST_F(HelperWindow, TheCommandsAnswerAsThePageExpects) {
    auto closed = call("helper_close");
    EXPECT_TRUE(closed.ok);
    EXPECT_TRUE(closed.value.is_null());

    auto early = call("helper_compact", {{"compact", true}});
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.value, "The meeting helper isn’t open.");

    env.app.set_capture_readback(1);
    auto refused = call("helper_open");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, kNotHiddenOpen);
    EXPECT_FALSE(env.app.window_exists("helper"));

    env.app.set_capture_readback(0);
    auto opened = call("helper_open");
    EXPECT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_TRUE(opened.value.is_null());
    auto compacted = call("helper_compact", {{"compact", true}});
    EXPECT_TRUE(compacted.ok) << compacted.value.dump();
    EXPECT_EQ(helper().width, 260);
    EXPECT_TRUE(call("helper_close").ok);
    EXPECT_FALSE(helper().visible);
}

TEST_F(HelperWindow, TheHotkeyAndTheMenuReachTheWindow) {
    meeting_helper::install();
    auto& hooks = app::session_hooks();
    ASSERT_TRUE(hooks.meeting_helper_open && hooks.meeting_helper_close);
    EXPECT_EQ(hooks.meeting_helper_open(env.app), std::nullopt);
    EXPECT_TRUE(helper().visible);
    hooks.meeting_helper_close(env.app);
    EXPECT_FALSE(helper().visible);
    // From the main thread (the menu-bar item's handler): the main-thread
    // steps run inline.
    std::optional<std::string> from_main = "not run";
    ASSERT_TRUE(fw::on_main_thread_sync(env.app, [&] { from_main = hooks.meeting_helper_open(env.app); }, 10s));
    EXPECT_EQ(from_main, std::nullopt);
    EXPECT_TRUE(helper().visible);
    hooks.meeting_helper_open = nullptr;
    hooks.meeting_helper_close = nullptr;
}

}  // namespace meeting_helper_test
