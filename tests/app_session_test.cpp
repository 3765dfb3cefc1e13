#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app.h"
#include "hooks.h"
#include "latency.h"
#include "platform/desktop_sim.h"
#include "support/auth_env.h"
#include "support/manual_clock.h"
#include "support/scripted_audio.h"
#include "support/stalled_accessibility.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
namespace fw = platform::framework;

namespace {

using testsupport::eventually;

// A one-shot latch a hook waits on until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void wait() {
        std::unique_lock l(mu);
        ++waiting;
        cv.wait(l, [&] { return open; });
    }
    void release() {
        std::lock_guard l(mu);
        open = true;
        cv.notify_all();
    }
    int waiters() {
        std::lock_guard l(mu);
        return waiting;
    }
};

// What finalization received: the session id, the samples it took, and the
// marks of the trace it closed.
struct Handoff {
    uint64_t id = 0;
    size_t samples = 0;
    std::map<std::string, int64_t> marks;
};

}  // namespace

// The surroundings of one dictation: a signed-in account (unless a test
// says otherwise), the scripted microphone, the simulated desktop, the
// session clock under the test's hand, and a finalization that does what
// the real one does first (stop the audio, take the samples, give the
// session lock back) and records what it got.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        platform::desktop_sim::install();
        latency::reset_for_tests();
        app::HOLD_PRESSED = false;
        app::HOLD_SESSION = 0;
        app::HOLD_STOP_TAKEN = false;
        app::set_session_clock(clock);
        hooks::slots().finalize_dictation = [this](fw::AppHandle&, asynclock::OwnedGuard guard,
                                                   uint64_t id) -> std::optional<std::string> {
            Handoff h;
            h.id = id;
            h.samples = state->audio_handle.stop().size();
            if (hold_finalization) hold_finalization->wait();
            if (auto t = latency::finish_for(id, "ok", "openai-compatible")) h.marks = t->events;
            {
                std::lock_guard l(mu);
                handoffs.push_back(h);
            }
            // The session lock goes back last: the test's tear-down waits for
            // it and then takes this hook away, so nothing of the fixture may
            // be touched after it.
            auto result = finalize_error;
            guard.release();
            return result;
        };
    }
    void TearDown() override {
        // Nothing may still record when the state goes away.
        if (state && state->recording->load()) (void)app::stop_recording_wait(env.app);
        EXPECT_TRUE(eventually([&] { return state == nullptr || !state->session_lock->is_locked(); }));
        clock->discard_pending();
        hooks::reset();
        app::session_hooks() = {};
        app::set_session_clock(nullptr);
        latency::reset_for_tests();
    }

    void make_state(bool signed_in = true, bool with_device = true) {
        if (signed_in) env.seed_session("ann@example.com", true);
        state = std::make_shared<app::AppState>();
        state->auth = auth::AuthState::create();
        state->settings.soundsEnabled = false;
        state->settings.mediaAutoPause = false;
        state->settings.muteSystemAudio = false;
        device = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(16000, 1));
        host = std::make_shared<testsupport::ScriptedHost>(with_device ? device : nullptr);
        audio::Timings t;
        t.tick = 5ms;
        t.stop_wait = 1000ms;
        state->audio_handle = audio::AudioHandle::make(host, t);
        env.app.manage(state);
    }

    std::vector<Handoff> handoffs_now() {
        std::lock_guard l(mu);
        return handoffs;
    }
    bool wait_handoffs(size_t n) {
        return eventually([&] { return handoffs_now().size() >= n; });
    }
    size_t count(const std::string& event, const nlohmann::ordered_json& payload) {
        size_t n = 0;
        for (auto& e : env.events_named(event)) n += e.payload == payload;
        return n;
    }
    bool wait_event(const std::string& event, const nlohmann::ordered_json& payload, size_t n = 1) {
        return eventually([&] { return count(event, payload) >= n; });
    }
    // Starts a dictation and waits until it records and its voice-activity
    // task has set its first timer.
    void start_recording() {
        size_t before = count("recording-changed", true);
        size_t timers = clock->pending();
        auto r = app::start_recording_wait(env.app);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(wait_event("recording-changed", true, before + 1));
        ASSERT_TRUE(clock->wait_pending(timers + 1));
    }
    std::vector<float>& speech_samples() { return state->audio_handle.state().speech.lock()->samples; }

    testsupport::AuthEnv env;
    std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
    std::shared_ptr<app::AppState> state;
    std::shared_ptr<testsupport::ScriptedDevice> device;
    std::shared_ptr<testsupport::ScriptedHost> host;
    std::mutex mu;
    std::vector<Handoff> handoffs;
    Gate* hold_finalization = nullptr;
    std::optional<std::string> finalize_error;
};

// A start records and tells the pages; a stop hands the session over once
// and a second stop finds nothing to stop.
TEST_F(Session, StartThenStopHandsOverExactlyOnce) {
    make_state();
    start_recording();
    EXPECT_EQ(state->session_id.load(), 1u);
    EXPECT_TRUE(state->recording->load());
    EXPECT_EQ(count("status-changed", "listening"), 1u);
    EXPECT_EQ(count("provisional-transcript", ""), 1u);
    EXPECT_EQ(count("selection-active", false), 1u);
    EXPECT_EQ(count("command-recording", false), 1u);
    EXPECT_FALSE(state->session_lock->is_locked());  // released once set up

    ASSERT_TRUE(app::stop_recording_wait(env.app));
    ASSERT_TRUE(wait_handoffs(1));
    EXPECT_EQ(handoffs_now()[0].id, 1u);
    EXPECT_TRUE(handoffs_now()[0].marks.contains("manual_stop"));
    EXPECT_TRUE(handoffs_now()[0].marks.contains("overlay_shown"));
    EXPECT_EQ(count("recording-changed", false), 1u);
    EXPECT_EQ(count("speaking-changed", false), 0u);  // not on the user's road

    ASSERT_TRUE(app::stop_recording_wait(env.app));  // nothing records: success, nothing more
    EXPECT_EQ(handoffs_now().size(), 1u);
    EXPECT_EQ(count("recording-changed", false), 1u);
    // The next dictation gets the next id.
    start_recording();
    EXPECT_EQ(state->session_id.load(), 2u);
}

TEST_F(Session, SignedOutRefusesWithoutRecording) {
    make_state(/*signed_in=*/false);
    auto r = app::start_recording_wait(env.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sign in to use Tovira.");
    // The pages are told why the main window came forward.
    const auto asked = env.events_named("sign-in-required");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payload.dump(), R"({"state":"loggedOut"})");
    EXPECT_FALSE(state->recording->load());
    EXPECT_EQ(env.events_named("recording-changed").size(), 0u);
    EXPECT_EQ(device->streams_built(), 0);
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[auth] refused — status=logged_out"));
}

TEST_F(Session, NoMicrophoneToastsAndTheNextStartWorks) {
    make_state(true, /*with_device=*/false);
    auto r = app::start_recording_wait(env.app);
    ASSERT_FALSE(r);
    const std::string message =
        "Couldn’t use the microphone. Check that one is connected, then try again. (No default input device found)";
    EXPECT_EQ(r.error(), message);
    EXPECT_EQ(count("toast", "⚠ " + message), 1u);
    EXPECT_EQ(count("status-changed", "error"), 1u);
    EXPECT_EQ(env.events_named("recording-changed").size(), 0u);
    EXPECT_FALSE(state->recording->load());
    EXPECT_FALSE(latency::slot_open());  // closed as "mic-failed"

    host->set_device(device);
    start_recording();
    EXPECT_EQ(state->session_id.load(), 2u);
}

// Two starts at the same moment: one dictation; the second finds it
// recording and succeeds without a new session.
TEST_F(Session, TwoStartsAtOnceMakeOneDictation) {
    make_state();
    auto a = std::async(std::launch::async, [&] { return app::start_recording_wait(env.app); });
    auto b = std::async(std::launch::async, [&] { return app::start_recording_wait(env.app); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(state->session_id.load(), 1u);
    EXPECT_EQ(count("recording-changed", true), 1u);
}

// A stop that arrives while the set-up runs waits for it, then stops the new
// dictation: through a second toggle and through the page's stop.
TEST_F(Session, StopDuringSetUpWaitsThenStops) {
    make_state();
    Gate overlay;
    app::session_hooks().show_overlay = [&](fw::AppHandle&) { overlay.wait(); };

    app::toggle_recording(env.app);
    ASSERT_TRUE(eventually([&] { return overlay.waiters() == 1; }));
    EXPECT_TRUE(state->recording->load());  // flag set, set-up still running
    app::toggle_recording(env.app);         // sees the flag: a stop, queued on the session lock
    ASSERT_TRUE(eventually([&] { return state->session_lock->waiting() == 1; }));
    EXPECT_TRUE(handoffs_now().empty());
    overlay.release();
    ASSERT_TRUE(wait_handoffs(1));
    EXPECT_EQ(handoffs_now()[0].id, 1u);
    // recording-changed true came before false
    auto changes = env.events_named("recording-changed");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].payload, true);
    EXPECT_EQ(changes[1].payload, false);
}

TEST_F(Session, PageStopDuringSetUp) {
    make_state();
    Gate overlay;
    app::session_hooks().show_overlay = [&](fw::AppHandle&) { overlay.wait(); };
    app::start_recording_internal(env.app, nullptr);
    ASSERT_TRUE(eventually([&] { return overlay.waiters() == 1; }));
    auto stop = std::async(std::launch::async, [&] { return app::stop_recording_wait(env.app); });
    EXPECT_EQ(stop.wait_for(50ms), std::future_status::timeout);
    overlay.release();
    EXPECT_TRUE(stop.get());
    ASSERT_TRUE(wait_handoffs(1));
    EXPECT_EQ(handoffs_now()[0].id, 1u);
}

// While the previous dictation finalizes, a stop queues behind it and finds
// nothing to stop, and a start waits only until finalization gives the
// session lock back.
TEST_F(Session, StopAndStartWhileThePreviousFinalizes) {
    make_state();
    Gate finalizing;
    hold_finalization = &finalizing;
    start_recording();
    app::stop_recording_now(env.app);
    ASSERT_TRUE(eventually([&] { return finalizing.waiters() == 1; }));
    auto late_stop = std::async(std::launch::async, [&] { return app::stop_recording_wait(env.app); });
    ASSERT_TRUE(eventually([&] { return state->session_lock->waiting() == 1; }));
    auto next = std::async(std::launch::async, [&] { return app::start_recording_wait(env.app); });
    ASSERT_TRUE(eventually([&] { return state->session_lock->waiting() == 2; }));
    EXPECT_EQ(state->session_id.load(), 1u);
    finalizing.release();
    EXPECT_TRUE(late_stop.get());
    EXPECT_TRUE(next.get());
    ASSERT_TRUE(wait_handoffs(1));
    EXPECT_EQ(state->session_id.load(), 2u);
    EXPECT_TRUE(state->recording->load());
    hold_finalization = nullptr;
    EXPECT_EQ(handoffs_now().size(), 1u);
}

// Several stops of one dictation at once (user, Escape, the voice-activity
// rule): one hand-off.
TEST_F(Session, DuplicateStopsOfOneDictation) {
    make_state();
    start_recording();
    std::vector<std::future<app::SessionResult>> stops;
    for (int i = 0; i < 3; ++i)
        stops.push_back(std::async(std::launch::async, [&] { return app::stop_recording_wait(env.app); }));
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Finish);
    clock->advance(10s);  // the initial-silence rule fires too (no speech)
    for (auto& s : stops) EXPECT_TRUE(s.get());
    ASSERT_TRUE(wait_handoffs(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handoffs_now().size(), 1u);
    EXPECT_EQ(count("recording-changed", false), 1u);
}

TEST_F(Session, FinalizationFailureIsToastedOnTheKeyRoad) {
    make_state();
    finalize_error = "the model went away";
    start_recording();
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Finish);
    ASSERT_TRUE(wait_event("toast", "⚠ Couldn’t finish that dictation. Try again. (the model went away)"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Error, "stop_recording failed: the model went away"));
    // The page's stop gets the text back instead.
    start_recording();
    auto r = app::stop_recording_wait(env.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the model went away");
}

// A set-up that throws is torn down: the pill rests, the pages hear idle,
// nothing records, and the next start works with the next id.
TEST_F(Session, ThrowingSetUpIsTornDown) {
    make_state();
    int rests = 0;
    app::session_hooks().show_overlay = [](fw::AppHandle&) { throw std::runtime_error("no window"); };
    app::session_hooks().rest_overlay = [&](fw::AppHandle&) { ++rests; };
    auto r = app::start_recording_wait(env.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recording start failed: no window");
    EXPECT_FALSE(state->recording->load());
    EXPECT_EQ(rests, 1);
    EXPECT_EQ(count("recording-changed", false), 1u);
    EXPECT_EQ(count("status-changed", "idle"), 1u);
    EXPECT_FALSE(latency::slot_open());
    EXPECT_FALSE(state->session_lock->is_locked());
    app::session_hooks().show_overlay = nullptr;
    start_recording();
    EXPECT_EQ(state->session_id.load(), 2u);
}

// ---- The voice-activity rules, on the session clock --------------------------------

TEST_F(Session, InitialSilenceStopsAtTheLimit) {
    struct Case {
        float timeout;
        std::chrono::milliseconds quiet_before, stops_by;
    };
    // 3.0 s is raised to 6 s; 10.0 s stays 10 s.
    for (auto c : {Case{3.0f, 5800ms, 6100ms}, Case{10.0f, 9800ms, 10100ms}}) {
        if (!state) make_state();
        state->settings.vadTimeoutSecs = c.timeout;
        size_t before = handoffs_now().size();
        start_recording();
        clock->advance(c.quiet_before);
        EXPECT_TRUE(state->recording->load()) << c.timeout;
        clock->advance(c.stops_by - c.quiet_before);
        ASSERT_TRUE(wait_handoffs(before + 1)) << c.timeout;
        EXPECT_TRUE(handoffs_now().back().marks.contains("auto_stop_initial"));
        EXPECT_EQ(count("speaking-changed", false) > 0, true);
    }
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "VAD initial-silence auto-stop: no speech in 6s, stopping"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "VAD initial-silence auto-stop: no speech in 10s, stopping"));
}

TEST_F(Session, SpeechEndedStopsOnTheNextTick) {
    make_state();
    start_recording();
    state->audio_handle.state().speaking = true;
    speech_samples().assign(16000, 0.1f);
    state->audio_handle.state().last_loud_ms = static_cast<uint64_t>(clock->wall_ms());
    clock->advance(700ms);
    EXPECT_TRUE(state->recording->load());
    EXPECT_GE(count("status-changed", "listening"), 2u);  // repeated on every speaking tick
    EXPECT_GE(count("speaking-changed", true), 1u);
    state->audio_handle.state().speaking = false;
    clock->advance(200ms);
    ASSERT_TRUE(wait_handoffs(1));
    EXPECT_TRUE(handoffs_now()[0].marks.contains("auto_stop_vad"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "VAD auto-stop: speech ended, 16000 samples"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "VAD monitor exiting") == false);
}

TEST_F(Session, SilenceGapStopsASpeakingFlagThatStaysSet) {
    make_state();
    start_recording();
    auto& shared = state->audio_handle.state();
    shared.speaking = true;
    speech_samples().assign(8000, 0.1f);
    shared.last_loud_ms = static_cast<uint64_t>(clock->wall_ms());
    clock->advance(2900ms);  // gap 2.9 s < 3 s
    EXPECT_TRUE(state->recording->load());
    clock->advance(200ms);
    ASSERT_TRUE(wait_handoffs(1));
    EXPECT_TRUE(handoffs_now()[0].marks.contains("auto_stop_silence"));
}

// With the auto-stop off only the length cap stops: not while 599 whole
// seconds have passed, on the first tick after 600 (ticks fall at 0.5 s +
// n × 0.2 s, so 600.1 s).
TEST_F(Session, LengthCapWithAutoStopOff) {
    make_state();
    state->settings.silenceAutoStop = false;
    start_recording();
    clock->advance(599s);
    EXPECT_TRUE(state->recording->load());
    EXPECT_TRUE(handoffs_now().empty());
    clock->advance(1000ms);
    EXPECT_TRUE(state->recording->load());
    clock->advance(100ms);
    ASSERT_TRUE(wait_handoffs(1));
    EXPECT_TRUE(handoffs_now()[0].marks.contains("auto_stop_max"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "VAD max-duration auto-stop: 600s reached"));
}

// ---- The hotkey commands -------------------------------------------------------------

// Press and release while the start still runs: the start completes, and the
// start task stops it exactly once; a second release changes nothing.
TEST_F(Session, PressToTalkQuickReleaseStopsOnce) {
    make_state();
    Gate overlay;
    app::session_hooks().show_overlay = [&](fw::AppHandle&) { overlay.wait(); };
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Start);
    ASSERT_TRUE(eventually([&] { return overlay.waiters() == 1; }));
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Stop);
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Stop);
    EXPECT_TRUE(handoffs_now().empty());
    overlay.release();
    ASSERT_TRUE(wait_handoffs(1));
    EXPECT_EQ(count("recording-changed", true), 1u);  // fully started first
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handoffs_now().size(), 1u);
    EXPECT_TRUE(app::HOLD_STOP_TAKEN.load());
}

TEST_F(Session, PressToTalkLatches) {
    make_state();
    // A release without a press: only the pressed flag drops.
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Stop);
    EXPECT_FALSE(app::HOLD_PRESSED.load());
    EXPECT_EQ(state->session_id.load(), 0u);

    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Start);
    ASSERT_TRUE(eventually([&] { return app::HOLD_SESSION.load() == 1; }));
    // A press while recording leaves everything as it is.
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Start);
    EXPECT_EQ(app::HOLD_SESSION.load(), 1u);
    EXPECT_TRUE(app::HOLD_PRESSED.load());
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Stop);
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Stop);
    ASSERT_TRUE(wait_handoffs(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handoffs_now().size(), 1u);
    // Escape while idle: nothing.
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Finish);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(handoffs_now().size(), 1u);
}

TEST_F(Session, AssistantToggleStopsOnlyItsOwnDictation) {
    make_state();
    start_recording();  // plain
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::AssistantToggle);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(state->recording->load());
    ASSERT_TRUE(app::stop_recording_wait(env.app));

    std::mutex captures_mutex;
    std::vector<uint64_t> captures;  // the capture runs on the start's own thread
    app::session_hooks().command_begin_capture = [&](uint64_t id, uint32_t, std::optional<std::string>) {
        std::lock_guard lock(captures_mutex);
        captures.push_back(id);
    };
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::AssistantToggle);
    ASSERT_TRUE(wait_event("recording-changed", true, 2));
    EXPECT_EQ(state->assistant_session.load(), 2u);
    // Nothing selected: the window capture runs.
    EXPECT_TRUE(testsupport::eventually([&] {
        std::lock_guard lock(captures_mutex);
        return captures == std::vector<uint64_t>{2};
    }));
    // The event and the capture come from the start's thread in either order.
    EXPECT_TRUE(testsupport::eventually([&] { return count("command-recording", true) == 1u; }));
    EXPECT_EQ(count("command-recording", true), 1u);
    app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::AssistantToggle);
    ASSERT_TRUE(wait_handoffs(2));
    EXPECT_EQ(handoffs_now()[1].id, 2u);
}

TEST_F(Session, CommandModeStartsACommandDictation) {
    make_state();
    bool command_mode = true;
    app::session_hooks().command_mode_active = [&] { return command_mode; };
    start_recording();
    EXPECT_EQ(state->command_session.load(), 1u);
    command_mode = false;  // switching it off while recording does not change the kind
    EXPECT_EQ(state->command_session.load(), 1u);
    EXPECT_EQ(count("command-recording", true), 1u);
}

TEST_F(Session, UnavailableEmitsEachTime) {
    make_state();
    for (int i = 0; i < 2; ++i) app::dispatch_hotkey(env.app, hotkey::HotkeyCmd::Unavailable);
    auto events = env.events_named("hotkey-unavailable");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["accessibility"], "denied");
    EXPECT_TRUE(events[0].payload.contains("microphone"));
    EXPECT_EQ(count("toast",
                    "⚠ Your shortcut won’t work until you turn on Accessibility for Tovira in your desktop’s "
                    "settings."),
              2u);
}

TEST_F(Session, TheThreadEndsWhenTheSendersAreGone) {
    make_state();
    auto [tx, rx] = chan::make<hotkey::HotkeyCmd>();
    app::start_hotkey_handler(env.app, std::move(rx));
    tx.send(hotkey::HotkeyCmd::Toggle);
    ASSERT_TRUE(wait_event("recording-changed", true));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "Hotkey ready — press your shortcut to dictate"));
}

// A selection in the front field is noted and announced.
// The accessibility helper stalls (an application that does not answer it):
// the recording starts — microphone, pill, pages told, voice-activity task —
// while the focus contract still waits on the helper; a stop made meanwhile
// waits for the contract, which is then in place.
TEST_F(Session, RecordingStartsWhileTheAccessibilityHelperStalls) {
    make_state();
    auto desk = platform::desktop_sim::installed();
    desk->put_front_field({4242, "com.example.editor", "Editor"}, u"hello", 5);
    auto stalled = std::make_shared<testsupport::StalledAccessibility>(desk->accessibility());
    platform::accessibility::set_system(stalled);
    std::atomic<int> pills{0};
    app::session_hooks().show_overlay = [&](fw::AppHandle&) { ++pills; };
    std::promise<app::SessionResult> started;
    app::start_recording_internal(env.app, [&](app::SessionResult r) { started.set_value(std::move(r)); });
    const bool recording = wait_event("recording-changed", true);
    const int pills_then = pills.load();
    const bool asked = eventually([&] { return stalled->calls() > 0; });
    stalled->let_through();
    EXPECT_TRUE(recording) << "the start waited on the accessibility helper";
    EXPECT_EQ(pills_then, 1);
    EXPECT_TRUE(asked);
    ASSERT_TRUE(started.get_future().get());
    EXPECT_EQ(state->target_pid.load(), 4242u);
    {
        std::lock_guard l(state->saved_field_mutex);
        EXPECT_TRUE(state->saved_field);
    }
    ASSERT_TRUE(app::stop_recording_wait(env.app));
    ASSERT_TRUE(wait_handoffs(1));
    EXPECT_TRUE(handoffs_now()[0].marks.contains("overlay_shown"));
    platform::accessibility::set_system(desk->accessibility());
    desk->quit(4242);
}

TEST_F(Session, SelectionInTheFrontFieldIsKept) {
    make_state();
    auto desk = platform::desktop_sim::installed();
    int pid = 4242;
    auto field = desk->put_front_field({pid, "com.example.editor", "Editor"}, u"hello brave world", 6);
    desk->set_field(field, {u"hello brave world", 6, 5});
    start_recording();
    EXPECT_EQ(count("selection-active", true), 1u);
    {
        std::lock_guard l(state->selection_text_mutex);
        EXPECT_EQ(state->selection_text, "brave");
    }
    EXPECT_EQ(state->target_pid.load(), 4242u);
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[contract] selection captured (5 chars) — replace mode"));
    desk->quit(pid);
}

// The quit ends the sessions for good, so it is tried in a child process.
class SessionQuitDeathTest : public Session {};

// A dictation's body lets go of the session lock before it writes; a quit
// meanwhile still waits for the body rather than take the application away
// under it, and is done once the body ends. Exits 0 when so.
TEST_F(SessionQuitDeathTest, AQuitWaitsForABodyStillWriting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto quit_while_a_body_writes = [this] {
        make_state();
        Gate writing;
        std::atomic<bool> body_done{false};
        hooks::slots().finalize_dictation = [&](fw::AppHandle&, asynclock::OwnedGuard guard,
                                                uint64_t) -> std::optional<std::string> {
            (void)state->audio_handle.stop();
            guard.release();  // a new dictation may start while this one writes
            writing.wait();
            body_done = true;
            return std::nullopt;
        };
        start_recording();
        app::stop_recording_now(env.app);
        if (!eventually([&] { return writing.waiters() == 1 && !state->session_lock->is_locked(); })) std::_Exit(2);
        const bool waited = !app::close_sessions(env.app, 300ms);
        std::thread let_go([&] {
            std::this_thread::sleep_for(200ms);
            writing.release();
        });
        const bool closed = app::close_sessions(env.app, 30s);
        const bool done_first = body_done.load();
        let_go.join();
        std::_Exit(waited ? (closed && done_first ? 0 : 4) : 3);
    };
    EXPECT_EXIT(quit_while_a_body_writes(), ::testing::ExitedWithCode(0), "");
}
