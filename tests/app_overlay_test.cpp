/*
 * Exercises the floating overlay window (dictation pill and resting bar) on a simulated desktop,
 * plus its geometry and audio-level functions. The fixture runs the application's event loop on
 * one thread while the test thread calls commands and emits events. Work the overlay would start
 * on threads is queued and runs when the test asks, with sleeps recorded instead of slept. Emitted
 * events are collected by an observer and, together with the log and the window record, form the
 * evidence the tests check. Since effects land on the main thread, a test drains that thread
 * before reading results that were posted there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "app_overlay.h"
#include "barplace.h"
#include "platform/accessibility.h"
#include "platform/desktop_sim.h"
#include "platform/screens.h"
#include "platform/workspace.h"
#include "popup.h"
#include "support/settings_env.h"
#include "support/stalled_accessibility.h"

namespace fs = std::filesystem;
namespace fw = platform::framework;
namespace sim = platform::desktop_sim;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// One observed emission, kept in the order the observer saw it, so tests can check target, name,
// payload and count.
struct Sent {
    std::optional<std::string> window;  // none: to every window
    std::string event;
    fw::Json payload;
};

// A signed-in, onboarded account on a headless application whose event loop
// runs on a thread of its own, two screens side by side, a simulated
// desktop, and the overlay's clock and threads in the test's hands.
struct Overlay : ::testing::Test {
    testsupport::SettingsEnv env{true};
    std::shared_ptr<sim::Desktop> desktop = sim::Desktop::create();
    std::thread loop;

    // Guards sent, spawned and slept, which the event loop thread, the overlay's callbacks and the
    // test thread all reach. It is not recursive, so no queued task may run while it is held.
    std::mutex mutex;
    std::vector<Sent> sent;
    // Thread bodies the overlay asked for, held back until run_spawned. Their number shows how
    // many threads would have been started.
    std::vector<std::function<void()>> spawned;
    std::vector<std::chrono::milliseconds> slept;
    // Seconds, as handed to the overlay through unix_seconds. It is atomic because the test
    // advances it while the event loop thread may be reading it.
    std::atomic<uint64_t> now{1'000'000};

    Overlay() {
        // The overlay's state and the remembered bar places live outside the fixture, so what an
        // earlier test in the same process left there must go before anything is set up.
        app::reset_overlay_for_tests();
        {
            std::lock_guard lock(barplace::mutex());
            barplace::places().reset();
        }
        env.state->settings.onboarding.completed = true;
        env.state->settings.showIdleBar = true;
        // Runs on whichever thread emits, hence the lock. It must be in place before the loop
        // starts, or early events would be missed.
        env.app.set_event_observer([this](const std::optional<std::string>& window, const std::string& event,
                                          const fw::Json& payload) {
            std::lock_guard lock(mutex);
            sent.push_back({window, event, payload});
        });
        platform::accessibility::set_system(desktop->accessibility());
        platform::workspace::set_system(desktop->workspace());
        // The second screen starts at x = 1440, so a result that mixes up screen-relative and
        // global coordinates lands in a visibly wrong place.
        platform::screens::set_system(std::make_shared<platform::screens::FixedScreens>(
            std::vector<platform::screens::Screen>{{0, 0, 1440, 900, 2}, {1440, 0, 1920, 1080, 1}}));
        auto& t = app::overlay_timing();
        t.spawn = [this](std::function<void()> f) {
            std::lock_guard lock(mutex);
            spawned.push_back(std::move(f));
        };
        // Returns at once after noting the duration, so an hour's wait costs the test nothing. The
        // clock does not move with it; tests advance now themselves.
        t.sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex);
            slept.push_back(d);
        };
        t.unix_seconds = [this] { return now.load(); };
        // Started last, when the members, simulated systems and hooks that its tasks may use are
        // all in place. The drain then proves the loop is turning before a test body begins.
        loop = std::thread([this] { env.app.run(); });
        drain();
    }
    ~Overlay() override {
        // The loop has to end and be joined before the systems are taken away: a late task would
        // otherwise run against them or against destroyed members, and destroying a joinable
        // std::thread terminates the process.
        env.app.request_exit(0);
        loop.join();
        app::reset_overlay_for_tests();
        platform::screens::set_system(nullptr);
        platform::accessibility::set_system(nullptr);
        platform::workspace::set_system(nullptr);
        std::lock_guard lock(barplace::mutex());
        barplace::places().reset();
    }

    // Waits until what was posted to the main thread so far has run.
    void drain() { ASSERT_TRUE(fw::on_main_thread_sync(env.app, [] {}, 5s)); }

    // Runs the threads the overlay started, in order, and forgets them.
    void run_spawned() {
        // Swapped out under the lock and run without it, because the tasks themselves call the
        // sleep hook and emit events, which take the same mutex. A thread started by one of these
        // tasks waits for the next call.
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex);
            tasks.swap(spawned);
        }
        for (auto& t : tasks) t();
        drain();
    }
    size_t spawned_count() {
        std::lock_guard lock(mutex);
        return spawned.size();
    }

    // Returns copies in order of emission, so the caller can inspect them while further events
    // arrive.
    std::vector<Sent> named(const std::string& event) {
        std::lock_guard lock(mutex);
        std::vector<Sent> out;
        for (auto& s : sent)
            if (s.event == event) out.push_back(s);
        return out;
    }
    void clear_sent() {
        std::lock_guard lock(mutex);
        sent.clear();
    }
    // A copy of the window's record at this moment. Tests fetch it again after each action, and
    // can keep an older one to show that nothing moved.
    fw::HeadlessApp::WindowRecord overlay() { return *env.app.window(app::kOverlay); }
    // Matches any part of any message logged since the environment was made. Nothing here clears
    // the log, so a check that something was not logged only works before the first time it is.
    bool logged(const std::string& part) {
        for (auto& r : env.logs.records())
            if (r.message.find(part) != std::string::npos) return true;
        return false;
    }

    // Set up and let the first rest happen.
    void start() {
        app::setup_overlay(env.app);
        run_spawned();
    }

    // Takes the path of a real invocation: look up the command, decode its arguments, run the
    // handler on the test's thread, then drain what it posted. A decoding error comes back in the
    // same form as a handler's error. The outcome tests true when there is no error, so a call
    // that was accepted but ignored also counts as true.
    commands::Outcome call(const std::string& name, Json args = Json::object(), std::string window = "overlay") {
        const commands::Command* command = commands::find(name);
        EXPECT_NE(command, nullptr) << name;
        EXPECT_NE(command->handler, nullptr) << name;
        fw::Invoke invoke;
        invoke.command = name;
        invoke.args = fw::Json::parse(args.dump());
        invoke.window = window;
        auto decoded = commands::decode_args(name, command->args, invoke);
        if (!decoded) return std::unexpected(commands::Json(decoded.error()));
        commands::Call c{env.app, env.state, window, std::move(*decoded)};
        auto out = command->handler(c);
        drain();
        return out;
    }
};

void expect_rect(const fw::HeadlessApp::WindowRecord& w, double x, double y, double width, double height) {
    EXPECT_DOUBLE_EQ(w.x, x);
    EXPECT_DOUBLE_EQ(w.y, y);
    EXPECT_DOUBLE_EQ(w.width, width);
    EXPECT_DOUBLE_EQ(w.height, height);
}

// ---- The window ---------------------------------------------------------------

TEST_F(Overlay, SetupBuildsAParkedPanelThatNeverTakesFocusAndRestsAsTheBarAfter400ms) {
    // Gives the focus an owner, so the later checks can show that the overlay did not take it.
    env.app.create_window({.label = "main", .visible = true, .focus = true});
    app::setup_overlay(env.app);
    auto w = overlay();
    EXPECT_EQ(w.config.page, "overlay.html");
    EXPECT_EQ(w.config.width, 440);
    EXPECT_EQ(w.config.height, 80);
    EXPECT_FALSE(w.config.decorations);
    EXPECT_FALSE(w.config.resizable);
    EXPECT_FALSE(w.config.shadow);
    EXPECT_TRUE(w.config.transparent);
    EXPECT_TRUE(w.config.always_on_top);
    EXPECT_TRUE(w.config.visible_on_all_workspaces);
    EXPECT_TRUE(w.config.accept_first_mouse);
    EXPECT_FALSE(w.config.focus);
    EXPECT_FALSE(w.focused);
    // Created visible but far off both screens, so nothing appears until the first rest places it.
    expect_rect(w, -2000, -2000, 440, 80);
    EXPECT_TRUE(w.visible);
    EXPECT_EQ(w.panel["level"], 1000);
    EXPECT_EQ(w.panel["class"], "KelvorOverlayPanel");
    EXPECT_EQ(w.panel["can_become_key"], false);
    EXPECT_EQ(w.panel["prevents_activation"], true);
    EXPECT_EQ(w.panel["hides_on_deactivate"], false);
    // Only this one bit is checked; the rest of the mask may vary.
    EXPECT_EQ(w.panel["style_mask"].get<uint64_t>() & 0x80, 0x80u);
    EXPECT_EQ(w.panel["collection_behavior"], 0x151);
    EXPECT_TRUE(logged("[overlay] collectionBehavior readback=0x151 (canJoinAllSpaces=true), level=1000"));
    // The first rest is still waiting in spawned at this point, so the page must not have been
    // told to show the bar yet.
    EXPECT_TRUE(named("overlay-idle").empty());

    run_spawned();
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{400ms});
    EXPECT_TRUE(app::bar_at_rest());
    auto idle = named("overlay-idle");
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].window, "overlay");
    EXPECT_EQ(idle[0].payload, fw::Json::parse(R"({"hotkey":"double-control","last":null,"polish":"medium","style":"polished"})"));
    // The default bar place: centred, 18.5 points above the bottom of the
    // main screen's visible frame, lying in the lower half.
    w = overlay();
    // Anchor y is 900 - 18.5 = 881.5. The window's bottom lies 14.5 below that at 896, so a bar 26
    // tall has its top at 870; half of 68 left of 720 gives x = 686.
    expect_rect(w, 720 - 34, 881.5 + 14.5 - 26, 68, 26);
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.ignores_cursor);
    EXPECT_GE(w.ordered_front, 1);
    EXPECT_FALSE(w.focused);
    EXPECT_TRUE(env.app.window("main")->focused);
    EXPECT_TRUE(logged("[overlay] initial paint done — at rest until the first dictation"));
    EXPECT_TRUE(logged("[overlay] idle bar up (on the active Space=true)"));
}

TEST_F(Overlay, ADictationWithinTheFirst400msKeepsThePillAndSkipsTheFirstRest) {
    app::setup_overlay(env.app);
    // Set between the set-up and the delayed task, as if dictation began during the 400 ms. The
    // task has to look at the flag after its sleep, not when it is created.
    env.state->recording->store(true);
    run_spawned();
    EXPECT_TRUE(named("overlay-idle").empty());
    EXPECT_FALSE(app::bar_at_rest());
    EXPECT_FALSE(logged("initial paint done"));
}

TEST_F(Overlay, ARefusedWindowLeavesEverythingElseUndone) {
    // Takes the label first, so the overlay's own window creation is refused.
    env.app.create_window({.label = "overlay", .visible = false});
    app::setup_overlay(env.app);
    EXPECT_TRUE(logged("Failed to create overlay window: "));
    EXPECT_EQ(spawned_count(), 0u);
    // Both events would bring the bar to rest if listeners had been registered. Their silence
    // shows that set-up stopped before registering any, just as the empty queue shows it started
    // no thread.
    env.app.emit("overlay-done", nullptr);
    env.app.emit("auth-status-changed", nullptr);
    EXPECT_TRUE(named("overlay-idle").empty());
    EXPECT_FALSE(logged("[overlay] at rest"));
}

TEST_F(Overlay, OverlayDoneRestsOnlyWhenNoDictationRecords) {
    start();
    clear_sent();
    // An overlay-done arriving while recording is on must not replace the pill; the same event is
    // honoured once the flag is off.
    env.state->recording->store(true);
    env.app.emit("overlay-done", nullptr);
    EXPECT_TRUE(named("overlay-idle").empty());
    EXPECT_FALSE(logged("[overlay] at rest (overlay-done)"));

    env.state->recording->store(false);
    env.app.emit("overlay-done", nullptr);
    EXPECT_EQ(named("overlay-idle").size(), 1u);
    EXPECT_TRUE(logged("[overlay] at rest (overlay-done)"));
}

TEST_F(Overlay, AnAccountChangeReEvaluatesTheBarWithoutARestart) {
    start();
    ASSERT_TRUE(overlay().visible);
    // A fresh state object built from the unchanged cache file and key store is signed in again,
    // so this event must leave the bar alone.
    env.state->auth = auth::AuthState::create();  // still signed in: nothing changes
    env.app.emit("auth-status-changed", nullptr);
    EXPECT_TRUE(overlay().visible);

    // Signed out: the bar goes away and lets the pointer through.
    fs::remove(env.cache_file());
    (void)env.keystore->remove(auth::kKeyStoreService, auth::kTokenAccount);
    env.state->auth = auth::AuthState::create();
    // Makes sure the precondition holds: if the rebuilt state were still signed in, the hidden-bar
    // checks below would prove nothing.
    ASSERT_FALSE(env.state->auth->status().signed_in);
    env.app.emit("auth-status-changed", nullptr);
    EXPECT_FALSE(app::bar_at_rest());
    EXPECT_FALSE(overlay().visible);
    // An invisible window that still caught the pointer would swallow clicks meant for what lies
    // beneath it.
    EXPECT_TRUE(overlay().ignores_cursor);
}

// Starts from the fixture's state, in which the conditions hold, and breaks one at a time,
// restoring it before the next so that each refusal has a single cause.
TEST_F(Overlay, TheBarIsWantedOnlyWhenOnOnboardedSignedInAndNotSnoozed) {
    EXPECT_TRUE(app::bar_wanted(env.app));
    env.state->settings.showIdleBar = false;
    EXPECT_FALSE(app::bar_wanted(env.app));
    env.state->settings.showIdleBar = true;
    env.state->settings.onboarding.completed = false;
    EXPECT_FALSE(app::bar_wanted(env.app));
    env.state->settings.onboarding.completed = true;
    // The deadline itself is no longer snoozed: at 1,000,000 with deadline 1,000,001 the bar is
    // unwanted, and when the clock reads 1,000,001 it is wanted again.
    app::set_snooze_deadline(now + 1);
    EXPECT_FALSE(app::bar_wanted(env.app));
    now += 1;
    EXPECT_TRUE(app::bar_wanted(env.app));
}

TEST_F(Overlay, ThePillShowsOnTheScreenOfTheDictationsFieldWithoutTakingFocus) {
    // With the idle bar off, start leaves the window hidden and the pill stands 38.5 points above
    // the bottom, where the bar's own default is 18.5.
    env.state->settings.showIdleBar = false;  // the pill's own default anchor
    env.app.create_window({.label = "main", .visible = true, .focus = true});
    start();
    EXPECT_FALSE(overlay().visible);

    // The field of application 42 lies on the second screen.
    desktop->launch({42, "org.example.Notes", "Notes"});
    const auto window = desktop->add_window(42, "Notes");
    sim::ElementSpec field;
    field.bounds = {2000, 500, 300, 24};
    desktop->focus(desktop->add_element(window, field));
    // The application is launched but never activated, so the screen has to be found through the
    // dictation's target rather than through the application in front.
    env.state->target_pid = 42;
    clear_sent();

    app::show_overlay(env.app);
    drain();
    auto w = overlay();
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.focused);
    EXPECT_FALSE(w.ignores_cursor);
    EXPECT_TRUE(env.app.window("main")->focused);
    EXPECT_FALSE(app::bar_at_rest());
    // Centre of the second screen, 38.5 points above its bottom; lower half,
    // so the 80-point pill grows upward from 14.5 below the anchor.
    const double ax = 1440 + 960, ay = 1080 - 38.5;
    // The anchor is (2400, 1041.5). The bottom edge is 1041.5 + 14.5 = 1056, so the top is 976 and
    // the left edge 2400 - 220 = 2180.
    expect_rect(w, ax - 220, ay + 14.5 - 80, 440, 80);
    auto direction = named("overlay-direction");
    ASSERT_EQ(direction.size(), 1u);
    EXPECT_EQ(direction[0].window, "overlay");
    EXPECT_EQ(direction[0].payload, fw::Json::parse(R"({"down":false,"side":null})"));
    EXPECT_TRUE(logged("[overlay] show_overlay called (overlay window exists=true, already visible=false)"));
    EXPECT_TRUE(logged("[overlay] active screen by focused-element (2 displays)"));
    EXPECT_TRUE(logged("[overlay] on the active Space (ns_visible=true"));

    // fit_overlay grows the pill upward, at most 260 tall.
    ASSERT_TRUE(call("fit_overlay", {{"height", 500}, {"idle", false}, {"hover", false}, {"width", nullptr}}));
    // The asked height of 500 is cut to 260. The bottom edge stays at 1056, so the top rises from
    // 976 to 796.
    expect_rect(overlay(), ax - 220, ay + 14.5 - 260, 440, 260);
}

TEST_F(Overlay, AMainThreadBlockedPastTwoSecondsIsWarnedAndThePillStillShows) {
    start();
    // Stands in for a main thread that misses its deadline: the block is discarded and false
    // returned. The fixture's drain does not go through this hook, so the real loop can still be
    // waited for.
    app::overlay_timing().run_on_main = [](fw::AppHandle&, std::function<void()>, std::chrono::milliseconds wait) {
        EXPECT_EQ(wait, 2s);
        return false;  // timed out; the task is dropped here
    };
    // Makes the window report that it is on another Space after it is shown, which is what leads
    // to the last two messages checked below.
    env.app.set_on_active_workspace("overlay", false);
    app::show_overlay(env.app);
    drain();
    EXPECT_TRUE(logged("[main-thread] the main thread did not run the block within 2s"));
    EXPECT_TRUE(logged("[overlay] collection behavior NOT confirmed before order-in — the post-show block applies it again"));
    EXPECT_TRUE(overlay().visible);
    EXPECT_TRUE(logged("[overlay] shown but NOT on the active Space (ns_visible=true) real frame=("));
    EXPECT_TRUE(logged("class=KelvorOverlayPanel parent=none — the user cannot see the overlay"));
}

TEST_F(Overlay, APageReadyMidDictationGetsThePillBackAndAtRestTheBar) {
    start();
    clear_sent();
    // The command succeeds from another window but has no effect; only the overlay page's own
    // report counts.
    EXPECT_TRUE(call("overlay_ready", {}, "main"));
    EXPECT_TRUE(named("overlay-idle").empty());

    ASSERT_TRUE(call("overlay_ready"));
    ASSERT_EQ(named("overlay-idle").size(), 1u);
    EXPECT_TRUE(logged("[overlay] page ready (recording=false)"));

    clear_sent();
    // Kept to show that answering the page during a recording resends the state without moving or
    // resizing the window.
    const auto before = overlay();
    env.state->recording->store(true);
    ASSERT_TRUE(call("overlay_ready"));
    auto rec = named("recording-changed");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].window, "overlay");
    EXPECT_EQ(rec[0].payload, true);
    EXPECT_TRUE(named("overlay-idle").empty());
    expect_rect(overlay(), before.x, before.y, before.width, before.height);
}

TEST_F(Overlay, FitOverlayFollowsTheBarsFlagAndThePagesIdleReport) {
    start();
    // Argument order here differs from the command's: idle, hover, width, height. A null width
    // means the page gives none.
    auto fit = [&](bool idle, bool hover, Json width, double height) {
        return call("fit_overlay", {{"height", height}, {"idle", idle}, {"hover", hover}, {"width", width}});
    };
    // The bar hovered: the page's width and height within 68…420 × 52…420,
    // growing upward from the lower-half anchor (720, 881.5).
    ASSERT_TRUE(fit(true, true, 300, 100));
    // The bottom edge is 881.5 + 14.5 = 896, so a height of 100 puts the top at 796, and half of
    // 300 left of 720 gives 570.
    expect_rect(overlay(), 720 - 150, 881.5 + 14.5 - 100, 300, 100);
    ASSERT_TRUE(fit(true, true, nullptr, 10));
    // With no width the upper limit of 420 is used, and a height of 10 is raised to 52: left 510,
    // top 844, bottom still 896.
    expect_rect(overlay(), 720 - 210, 881.5 + 14.5 - 52, 420, 52);
    ASSERT_TRUE(fit(true, false, 300, 100));
    // Without hover the page's measurements are ignored and the bar returns to its resting 68 ×
    // 26.
    expect_rect(overlay(), 686, 870, 68, 26);

    // The page is not showing the bar although it rests: sent again.
    clear_sent();
    ASSERT_TRUE(fit(false, false, nullptr, 80));
    EXPECT_EQ(named("overlay-idle").size(), 1u);
    EXPECT_TRUE(logged("[overlay] the page is not showing the bar — sending it again"));

    // A bar report while the pill shows: nothing.
    app::show_overlay(env.app);
    drain();
    const auto pill = overlay();
    // The page claims the bar is showing, but the overlay's own flag says the pill is. The flag
    // decides, so a late report cannot shrink the pill.
    ASSERT_TRUE(fit(true, true, 300, 100));
    expect_rect(overlay(), pill.x, pill.y, pill.width, pill.height);

    // Bad arguments are command errors.
    EXPECT_FALSE(call("fit_overlay", {{"height", 80}, {"idle", "yes"}, {"hover", false}, {"width", nullptr}}));
    EXPECT_FALSE(call("fit_overlay", {{"height", 80}, {"idle", true}, {"hover", false}, {"width", "wide"}}));
    EXPECT_FALSE(call("fit_overlay", {{"height", 80}, {"idle", true}, {"width", nullptr}}));
}

// ---- Placement ------------------------------------------------------------------

TEST(OverlayGeometry, TheWindowStandsAroundItsAnchorByDockingAndStaysOnTheFrame) {
    const barplace::Frame f{0, 0, 1000, 800};
    struct Case {
        app::Anchor a;
        double w, h;
        app::WindowRect want;
    } cases[] = {
        // Near the top edge: top 14.5 above the anchor, growing downward.
        {{500, 50}, 440, 80, {280, 35.5, 440, 80}},
        // Near the bottom: grows upward.
        {{500, 780}, 440, 80, {280, 780 + 14.5 - 80, 440, 80}},
        // Left band, middle height: left side 14.5 left of the anchor.
        {{50, 300}, 26, 64, {35.5, 268, 26, 64}},
        {{50, 600}, 26, 64, {35.5, 600 + 32 - 64, 26, 64}},
        {{950, 300}, 26, 64, {950 + 14.5 - 26, 268, 26, 64}},
        // Pinned to the frame near the left edge; larger than the frame.
        {{10, 790}, 440, 80, {0, 720, 440, 80}},
        {{500, 400}, 1200, 900, {0, 0, 1200, 900}},
    };
    // Compared exactly; the offsets are halves, which a double holds without rounding.
    for (const auto& c : cases) EXPECT_EQ(app::window_rect_for(f, c.a, c.w, c.h), c.want) << c.a.x << "," << c.a.y;
    EXPECT_EQ(app::direction_payload(true, barplace::Side::Left), Json::parse(R"({"down":true,"side":"left"})"));
    EXPECT_EQ(app::direction_payload(false, barplace::Side::Right), Json::parse(R"({"down":false,"side":"right"})"));
}

TEST_F(Overlay, TheRestPayloadCarriesTheNewestDictationAsOneLineOfAtMost200Characters) {
    env.state->settings.hotkey = "hold-option";
    env.state->settings.polish = "light";
    env.state->settings.style = "casual";
    EXPECT_EQ(app::bar_rest_payload(env.app)["last"], nullptr);
    // Mixes leading blanks, newlines and a tab with two-byte characters, so that trimming, joining
    // into one line and cutting by characters rather than bytes each show in the result.
    std::string text = "  first line\n\n\tsecond";
    for (int i = 0; i < 500; ++i) text += (i % 50 == 0) ? "\n" : "é";
    env.state->history = {text, "older"};
    const Json payload = app::bar_rest_payload(env.app);
    const std::string last = payload["last"];
    EXPECT_TRUE(last.starts_with("first line second é"));
    EXPECT_EQ(last.find('\n'), std::string::npos);
    size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
    // characters. A cut at 200 bytes would give fewer than 200 here.
    for (unsigned char ch : last) chars += (ch & 0xC0) != 0x80;
    EXPECT_EQ(chars, 200u);
    EXPECT_EQ(payload["hotkey"], "hold-option");
    EXPECT_EQ(payload["polish"], "light");
    EXPECT_EQ(payload["style"], "casual");
}

TEST_F(Overlay, DraggingDocksOnceAtTheBandStoresTheClampedPlacePerScreenAndSurvivesARestart) {
    start();
    clear_sent();
    // From the default anchor (720, 881.5) to x = 100, y = 400: the left band.
    ASSERT_TRUE(call("bar_drag", {{"phase", "start"}, {"x", 720}, {"y", 881.5}}));
    ASSERT_TRUE(call("bar_drag", {{"phase", "move"}, {"x", 400}, {"y", 600}}));
    // (400, 600) lies outside the side bands, so the bar has moved but not docked and the page
    // needs no new direction.
    EXPECT_TRUE(named("overlay-direction").empty());
    // A hover report during the drag does not fight it.
    ASSERT_TRUE(call("fit_overlay", {{"height", 100}, {"idle", true}, {"hover", true}, {"width", 300}}));
    // Still the resting width: the hover report asked for 300 in the middle of the drag and was
    // not followed.
    EXPECT_EQ(overlay().width, 68);
    ASSERT_TRUE(call("bar_drag", {{"phase", "move"}, {"x", 100}, {"y", 400}}));
    ASSERT_TRUE(call("bar_drag", {{"phase", "move"}, {"x", 90}, {"y", 410}}));
    auto direction = named("overlay-direction");
    // Two moves inside the band give one event, because the direction is sent on the change of
    // docking and not on every move.
    ASSERT_EQ(direction.size(), 1u);
    // down is true because y = 400 lies above the middle of the 900-point screen, at 450.
    EXPECT_EQ(direction[0].payload, fw::Json::parse(R"({"down":true,"side":"left"})"));
    EXPECT_EQ(overlay().width, 26);
    EXPECT_EQ(overlay().height, 64);

    ASSERT_TRUE(call("bar_drag", {{"phase", "end"}, {"x", 90}, {"y", 410}}));
    // Standing at the left edge: pulled to x = 14.5.
    auto bar = app::bar_placement();
    ASSERT_TRUE(bar);
    EXPECT_DOUBLE_EQ(bar->anchor.x, 14.5);
    EXPECT_DOUBLE_EQ(bar->anchor.y, 410);
    // A docked bar has its left side 14.5 left of the anchor, so 14.5 is the smallest x that keeps
    // it on the screen. The height of 64 is centred on y: 410 - 32 = 378.
    expect_rect(overlay(), 0, 410 - 32, 26, 64);
    const Json file = Json::parse(testsupport::read_file(app::bar_places_path()));
    // The key is the screen's x, y, width and height; the value is the anchor measured from that
    // screen's corner.
    EXPECT_EQ(file, Json::parse(R"({"0,0,1440,900":[14.5,410.0]})"));

    // Onto the second screen, partly off its bottom-right corner: clamped,
    // and stored under that screen's key; the first keeps its own.
    ASSERT_TRUE(call("bar_drag", {{"phase", "start"}, {"x", 14.5}, {"y", 410}}));
    ASSERT_TRUE(call("bar_drag", {{"phase", "end"}, {"x", 3355}, {"y", 1079}}));
    bar = app::bar_placement();
    ASSERT_TRUE(bar);
    // The 68-point bar needs 34 on each side, so x = 3355 is pulled back to 3360 - 34 = 3326. Its
    // bottom lies 14.5 below the anchor, so y = 1079 becomes 1080 - 14.5 = 1065.5.
    EXPECT_DOUBLE_EQ(bar->anchor.x, 1440 + 1920 - 34);
    EXPECT_DOUBLE_EQ(bar->anchor.y, 1080 - 26 + 11.5);
    const Json both = Json::parse(testsupport::read_file(app::bar_places_path()));
    EXPECT_EQ(both["0,0,1440,900"], Json::parse("[14.5,410.0]"));
    // Relative to the second screen: 3326 - 1440 = 1886, while y is unchanged because that screen
    // starts at 0.
    EXPECT_EQ(both["1440,0,1920,1080"], Json::parse("[1886.0,1065.5]"));

    // A new process reads the places back.
    {
        // Dropping the places held in memory forces the next lookup to load them from the file, as
        // a new process would.
        std::lock_guard lock(barplace::mutex());
        barplace::places().reset();
    }
    const auto anchor = app::bar_anchor_on({0, 0, 1440, 900});
    EXPECT_DOUBLE_EQ(anchor.x, 14.5);
    EXPECT_DOUBLE_EQ(anchor.y, 410);
}

// Move and end without a start, an unknown phase, and a start from another window are all accepted
// quietly. None may move the bar or write the places file.
TEST_F(Overlay, DragsNeedTheBarAtRestAndAStart) {
    start();
    const auto before = overlay();
    EXPECT_TRUE(call("bar_drag", {{"phase", "move"}, {"x", 10}, {"y", 10}}));
    EXPECT_TRUE(call("bar_drag", {{"phase", "end"}, {"x", 10}, {"y", 10}}));
    EXPECT_TRUE(call("bar_drag", {{"phase", "fling"}, {"x", 10}, {"y", 10}}));
    EXPECT_TRUE(call("bar_drag", {{"phase", "start"}, {"x", 10}, {"y", 10}}, "main"));
    expect_rect(overlay(), before.x, before.y, before.width, before.height);
    EXPECT_FALSE(fs::exists(app::bar_places_path()));
}

TEST_F(Overlay, ThePointerWatcherSpeaksOnlyWhileTheBarRests) {
    app::setup_overlay(env.app);
    // The watcher already exists after the set-up, but the bar is not at rest yet, so entering has
    // to stay silent.
    env.app.pointer("overlay", fw::HeadlessApp::Pointer::Entered);
    EXPECT_TRUE(named("overlay-hover").empty());
    run_spawned();  // the first rest puts the bar up
    env.app.pointer("overlay", fw::HeadlessApp::Pointer::Entered);
    env.app.pointer("overlay", fw::HeadlessApp::Pointer::Moved, 10, 20);
    env.app.pointer("overlay", fw::HeadlessApp::Pointer::Exited);
    auto hover = named("overlay-hover");
    // The earlier silent entry is not made up for later: only the entry and the exit after the
    // first rest are reported.
    ASSERT_EQ(hover.size(), 2u);
    EXPECT_EQ(hover[0].window, "overlay");
    EXPECT_EQ(hover[0].payload, true);
    EXPECT_EQ(hover[1].payload, false);
    auto pointer = named("overlay-pointer");
    ASSERT_EQ(pointer.size(), 1u);
    // The pointer comes in measured from the bottom edge and goes out measured from the top: 26 -
    // 20 = 6.
    EXPECT_EQ(pointer[0].payload, fw::Json::parse("[10.0, 6.0]"));  // 26 tall, measured from the top

    // Another application in front: the bar is placed again on its own thread.
    env.app.pointer("overlay", fw::HeadlessApp::Pointer::AppActivated);
    // Placing may have to ask the accessibility helper, so it is handed to a thread instead of
    // being done in the pointer callback.
    EXPECT_EQ(spawned_count(), 1u);
    clear_sent();
    run_spawned();
    EXPECT_EQ(named("overlay-direction").size(), 1u);
}

TEST_F(Overlay, PanelsAboveThePillStandOnTheScreenOfTheFrontApplication) {
    auto kit = std::make_shared<platform::panels::RecordingKit>();
    platform::panels::set_system(kit);
    desktop->launch({42, "org.example.Notes", "Notes"});
    const auto window = desktop->add_window(42, "Notes");
    sim::ElementSpec field;
    field.bounds = {2000, 500, 300, 24};
    desktop->focus(desktop->add_element(window, field));
    // Here the application is brought to the front and no dictation target is set, so the front
    // application alone has to lead to the second screen.
    desktop->activate(42);
    auto [panel, effect] = popup::hud_panel(300, 80, 8);
    popup::place_above_pill(panel, 300, 80);
    EXPECT_TRUE(panel->get("order_front").is_null()) << "before the set-up no screen is known";

    app::setup_overlay(env.app);
    popup::place_above_pill(panel, 300, 80);
    // Centred on the second screen, its lower edge 112 points above that screen's bottom.
    EXPECT_EQ(panel->get("frame"), Json::array({1440 + (1920 - 300) / 2, 1080 - 112 - 80, 300, 80}));
    EXPECT_EQ(panel->get("order_front"), true);
    platform::panels::set_system(nullptr);
}

// ---- The bar's commands -------------------------------------------------------------

TEST_F(Overlay, BarMenuSettingsAreSavedOnlyWhenTheyChange) {
    start();
    clear_sent();
    const fs::path config = env.home.settings() / "config.json";
    EXPECT_EQ(call("bar_menu", {{"action", "polish"}}, "main").error(), "Only the bar has this menu.");
    // In turn: a tone the bar does not offer, a missing value, a null value and an unknown action.
    // All get the same answer.
    for (const Json& bad : {Json{{"action", "tone"}, {"value", "concise"}}, Json{{"action", "polish"}},
                            Json{{"action", "polish"}, {"value", nullptr}}, Json{{"action", "louder"}, {"value", "x"}}})
        EXPECT_EQ(call("bar_menu", bad).error(), "That option isn’t on the bar.") << bad;

    // Already "medium": nothing saved, nothing emitted.
    const auto stamp = fs::exists(config) ? fs::last_write_time(config) : fs::file_time_type{};
    ASSERT_TRUE(call("bar_menu", {{"action", "polish"}, {"value", "medium"}}));
    EXPECT_TRUE(named("config-changed").empty());
    EXPECT_EQ(fs::exists(config) ? fs::last_write_time(config) : fs::file_time_type{}, stamp);

    ASSERT_TRUE(call("bar_menu", {{"action", "tone"}, {"value", "professional"}}));
    EXPECT_EQ(named("config-changed").size(), 1u);
    // The menu's tone action is stored in the style setting.
    EXPECT_EQ(env.state->settings.style, "professional");
    EXPECT_EQ(Json::parse(testsupport::read_file(config))["style"], "professional");
    EXPECT_TRUE(overlay().visible);

    // A failed save leaves the file and the live settings as they were.
    fs::remove(config);
    // A non-empty directory in the file's place makes the save fail, since it can be neither
    // written to as a file nor replaced by one.
    fs::create_directories(config / "blocker");
    auto failed = call("bar_menu", {{"action", "polish"}, {"value", "heavy"}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_string());
    EXPECT_EQ(env.state->settings.polish, "medium");
    // Still the single event from the tone change: a failed save must not announce a new
    // configuration.
    EXPECT_EQ(named("config-changed").size(), 1u);
}

TEST_F(Overlay, TurningTheBarOffSavesItAndHidesItUntilTurnedOnAgain) {
    start();
    ASSERT_TRUE(call("bar_menu", {{"action", "turn-off"}, {"value", nullptr}}));
    EXPECT_FALSE(env.state->settings.showIdleBar);
    EXPECT_EQ(Json::parse(testsupport::read_file(env.home.settings() / "config.json"))["showIdleBar"], false);
    EXPECT_EQ(named("config-changed").size(), 1u);
    EXPECT_FALSE(overlay().visible);
    EXPECT_FALSE(app::bar_at_rest());
    // Two events that normally bring the bar back must respect the saved setting.
    env.app.emit("overlay-done", nullptr);
    app::refresh_bar(env.app);
    drain();
    EXPECT_FALSE(overlay().visible);
}

TEST_F(Overlay, HidingForAnHourOutlastsADictationAndTheTimerBringsTheBarBack) {
    start();
    ASSERT_TRUE(call("bar_menu", {{"action", "hide-hour"}}));
    // With the clock at 1,000,000 the deadline is 1,003,600.
    EXPECT_EQ(app::snooze_deadline(), now + 3600);
    EXPECT_FALSE(overlay().visible);
    // The one queued thread is the timer that will end the snooze. It has not run yet, so the
    // dictation below happens inside the hour.
    ASSERT_EQ(spawned_count(), 1u);

    // A dictation shows the pill as usual; at rest afterwards nothing shows.
    app::show_overlay(env.app);
    drain();
    EXPECT_TRUE(overlay().visible);
    env.app.emit("overlay-done", nullptr);
    drain();
    EXPECT_FALSE(overlay().visible);

    clear_sent();
    // The clock has to pass the deadline before the timer's task runs. The faked sleep returns at
    // once, and at the old time the bar would still count as snoozed.
    now += 3600;
    {
        std::lock_guard lock(mutex);
        // Drops the 400 ms from the first rest, so that the comparison below sees the timer's
        // sleep alone.
        slept.clear();
    }
    run_spawned();
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{3600s});
    EXPECT_TRUE(app::bar_at_rest());
    EXPECT_TRUE(overlay().visible);
    EXPECT_EQ(named("overlay-idle").size(), 1u);
}

TEST_F(Overlay, ResetPlaceForgetsThisScreenOnlyAndReturnsTheBarToItsDefault) {
    start();
    {
        std::lock_guard lock(barplace::mutex());
        // Puts places straight into memory for both screens. The rest that follows moves the bar
        // to the first one, which shows that the map is really consulted before it is reset.
        barplace::places() = barplace::Map{{"0,0,1440,900", {600, 400}}, {"1440,0,1920,1080", {50, 60}}};
    }
    app::rest_overlay(env.app);
    drain();
    EXPECT_DOUBLE_EQ(app::bar_placement()->anchor.x, 600);
    ASSERT_TRUE(call("bar_menu", {{"action", "reset-place"}}));
    EXPECT_EQ(Json::parse(testsupport::read_file(app::bar_places_path())),
              Json::parse(R"({"1440,0,1920,1080":[50.0,60.0]})"));
    // With the entry gone, the anchor falls back to the default centre, 1440 / 2 = 720, while the
    // second screen's entry stays in the file.
    EXPECT_DOUBLE_EQ(app::bar_placement()->anchor.x, 720);
    expect_rect(overlay(), 686, 870, 68, 26);
    // Nothing remembered on this screen: the unchanged map is saved again.
    fs::remove(app::bar_places_path());
    ASSERT_TRUE(call("bar_menu", {{"action", "reset-place"}}));
    EXPECT_TRUE(fs::exists(app::bar_places_path()));
}

TEST_F(Overlay, CopyLastCopiesTheWholeNewestTextFromTheBarOnly) {
    EXPECT_EQ(call("bar_copy_last", {}, "main").error(), "Only the bar copies this way.");
    EXPECT_EQ(call("bar_copy_last").error(), "There is no dictation to copy.");
    // Longer than the 200 characters of the resting payload and with a newline inside, so copying
    // that shortened line instead of the stored text would fail.
    const std::string newest = std::string(300, 'a') + "\nend";
    env.state->history = {newest, "older"};
    ASSERT_TRUE(call("bar_copy_last"));
    EXPECT_EQ(env.clipboard, newest);
    env.clipboard_works = false;
    EXPECT_EQ(call("bar_copy_last").error(), "Couldn’t copy it. Try again.");
}

TEST_F(Overlay, BarTogglesSettingsAndCommandModeReachTheirNeighbours) {
    std::vector<std::string> seen;
    app::overlay_neighbours().toggle_recording = [&](fw::AppHandle&) { seen.push_back("toggle"); };
    app::overlay_neighbours().set_command_mode = [&](fw::AppHandle&, bool on) {
        seen.push_back(on ? "command on" : "command off");
    };
    ASSERT_TRUE(call("bar_toggle", {}, "main"));
    ASSERT_TRUE(call("bar_toggle"));
    ASSERT_TRUE(call("command_mode_set", {{"on", true}}, "main"));
    // One toggle, not two: the call from the main window succeeded without effect.
    // command_mode_set, in contrast, is accepted from the main window.
    EXPECT_EQ(seen, (std::vector<std::string>{"toggle", "command on"}));
    ASSERT_TRUE(call("bar_open_settings", {}, "main"));
    EXPECT_TRUE(named("show-preferences").empty());
    ASSERT_TRUE(call("bar_open_settings"));
    EXPECT_EQ(named("show-preferences").size(), 1u);
    ASSERT_TRUE(call("bar_menu", {{"action", "home"}}));
    EXPECT_EQ(named("show-home").size(), 1u);
}

// With no command mode behind it (a build fault), turning it on is refused in
// words rather than answered as done.
TEST_F(Overlay, CommandModeSetWithoutCommandModeFailsInWords) {
    // Both values are tried, because switching off has nothing behind it to carry it out either.
    for (const bool on : {true, false}) {
        auto r = call("command_mode_set", {{"on", on}}, "main");
        ASSERT_FALSE(r) << on;
        EXPECT_EQ(r.error(), "command_mode_set failed unexpectedly") << on;
    }
}

TEST_F(Overlay, TheLastDictationsApplicationIsNamedWhileItRuns) {
    EXPECT_EQ(call("get_last_dictation_app", {}, "main")->value, nullptr);
    desktop->launch({42, "org.example.Notes", "Notes"});
    env.state->target_bundle_id = "org.example.Notes";
    env.state->target_pid = 42;
    EXPECT_EQ(call("get_last_dictation_app", {}, "main")->value,
              commands::Json::parse(R"({"id":"org.example.Notes","name":"Notes"})"));
    desktop->quit(42);
    // The identifier is remembered from the dictation, but the name is looked up among running
    // applications and so turns null after the quit.
    EXPECT_EQ(call("get_last_dictation_app", {}, "main")->value,
              commands::Json::parse(R"({"id":"org.example.Notes","name":null})"));
}

// ---- The audio-level meter ------------------------------------------------------------

TEST(AudioLevel, IsTheRootMeanSquareOfTheNewest800SamplesCappedAtOne) {
    // Fewer than 100 samples give 0 however loud they are: 99 at 0.9 read as silence, while 100 at
    // 0.5 read as 0.5.
    EXPECT_EQ(app::audio_level(std::vector<float>(99, 0.9f)), 0.0f);
    EXPECT_NEAR(app::audio_level(std::vector<float>(100, 0.5f)), 0.5f, 1e-6);
    EXPECT_EQ(app::audio_level(std::vector<float>(800, 4.0f)), 1.0f);
    // Loud samples older than the newest 800 do not count.
    std::vector<float> samples(1000, 1.0f);
    // 200 loud samples followed by 800 silent ones. Taken over all 1000 the result would be about
    // 0.45, so 0 proves that only the tail counts.
    std::fill(samples.begin() + 200, samples.end(), 0.0f);
    EXPECT_EQ(app::audio_level(samples), 0.0f);
    std::vector<float> alternating(800);
    // The plain average of these is 0, so the expected 0.3 can only come from squaring first.
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 0.3f : -0.3f;
    EXPECT_NEAR(app::audio_level(alternating), 0.3f, 1e-6);
}

TEST_F(Overlay, TheMeterSpeaksEvery50msWhileRecordingAndOnlyChecksEvery500msOtherwise) {
    // Thrown from the sleep hook to leave the monitor's endless loop, which runs directly on the
    // test's thread.
    struct Stop {};
    int steps = 0;
    app::overlay_timing().sleep = [&](std::chrono::milliseconds d) {
        {
            std::lock_guard lock(mutex);
            slept.push_back(d);
        }
        // The second sleep switches recording on, so the change shows in the third, which is 50 ms
        // instead of 500.
        if (++steps == 2) {
            env.state->recording->store(true);
            *env.state->audio_handle.shared()->recent.lock() = std::vector<float>(50, 0.5f);  // too short
        }
        if (steps == 4) *env.state->audio_handle.shared()->recent.lock() = std::vector<float>(1600, 0.25f);
        if (steps == 5) throw Stop{};
    };
    EXPECT_THROW(app::start_audio_level_monitor(env.app), Stop);
    // The readings come after the sleeps: the third is followed by 0 for the short buffer, the
    // fourth by 0.25, and the fifth throws before another reading.
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 50ms, 50ms, 50ms}));
    auto levels = named("audio-level");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].window, std::nullopt);
    EXPECT_EQ(levels[0].payload, 0.0);
    EXPECT_NEAR(levels[1].payload.get<double>(), 0.25, 1e-6);
}

// The accessibility helper stalls (an application that does not answer it,
// up to its deadline): the main thread never waits on it, and neither does
// a recording's pill beyond a short bound; both go on with the main screen,
// and the answer, once in, places the next one on the field's screen.
TEST_F(Overlay, PlacementNeverWaitsOnAStalledAccessibilityHelper) {
    start();
    desktop->launch({42, "org.example.Notes", "Notes"});
    const auto window = desktop->add_window(42, "Notes");
    sim::ElementSpec field;
    field.bounds = {2000, 500, 300, 24};
    desktop->focus(desktop->add_element(window, field));
    desktop->activate(42);
    auto stalled = std::make_shared<testsupport::StalledAccessibility>(desktop->accessibility());
    // Swapped in only after start, so the first rest is placed with a helper that answers.
    platform::accessibility::set_system(stalled);

    // The bar on the main thread (as the listeners place it).
    EXPECT_TRUE(fw::on_main_thread_sync(env.app, [this] { app::place_bar(env.app); }, 5s))
        << "the main thread waited on the accessibility helper";
    // The recording's pill, off the main thread.
    env.state->target_pid = 42;
    // Run on another thread so that the test can time it. The checks that follow are EXPECT and
    // not ASSERT: leaving early would skip let_through, and the future's destructor would then
    // wait on a task that may still be stalled.
    auto shown = std::async(std::launch::async, [this] { app::show_overlay(env.app); });
    EXPECT_EQ(shown.wait_for(5s), std::future_status::ready) << "the pill waited on the accessibility helper";
    EXPECT_GE(stalled->calls(), 1) << "nobody asked";
    EXPECT_TRUE(logged("[overlay] active screen by mainScreen(fallback) (2 displays)"));

    stalled->let_through();
    shown.wait();
    drain();
    // Only messages logged from here on count, so nothing from the stalled phase can satisfy the
    // search.
    const auto before = env.logs.records().size();
    auto on_field = [&] {
        app::show_overlay(env.app);
        for (size_t i = before; i < env.logs.records().size(); ++i)
            if (env.logs.records()[i].message.find("active screen by focused-element") != std::string::npos) return true;
        return false;
    };
    bool placed = false;
    // The helper's answer arrives on its own time, and each showing uses what is known by then. So
    // the pill is shown repeatedly, for about 100 × 50 ms = 5 s at most, until the field's screen
    // is chosen.
    for (int i = 0; i < 100 && !placed; ++i) {
        placed = on_field();
        if (!placed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(placed) << "the helper's answer was never used";
    platform::accessibility::set_system(desktop->accessibility());
}

}  // namespace
