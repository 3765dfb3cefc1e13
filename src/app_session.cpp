// The dictation session: the hotkey command thread, the start, the start
// set-up, the voice-activity task and the stops. See app_session.h.
#include "app.h"
#include "desktop_words.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "axcaret.h"
#include "hooks.h"
#include "hotkey_tap.h"
#include "latency.h"
#include "logging.h"
#include "permissions.h"
#include "runtime.h"
#include "stt/manager.h"
#include "stt/whisper_local.h"
#include "textunits.h"
#include "textutil.h"
#include "tray.h"

namespace app {

// True from the press of the push-to-talk key to its release. The hotkey thread writes it, and the
// completion of the start reads it to learn whether the key went up meanwhile.
std::atomic<bool> HOLD_PRESSED{false};
// The session the held key started. It is 0 from the press until that start has succeeded, so a
// release in between finds no session of its own and leaves the stop to the start's completion.
std::atomic<uint64_t> HOLD_SESSION{0};
// The release and the end of the start may both find the same recording to stop. Whichever
// exchanges this to true first sends the stop, and the other does nothing.
std::atomic<bool> HOLD_STOP_TAKEN{false};

// A hook may be empty, so the code here tests it before the call.
SessionHooks& session_hooks() {
    static SessionHooks h;
    return h;
}

// ---- The system clock with one timer thread -----------------------------------

namespace {

// Callbacks wait in a multimap ordered by instant: the first entry is the next one due, and two
// with the same instant both stay. A callback runs on a runtime worker, so a slow one does not
// hold up the others.
class SystemClock final : public SessionClock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    int64_t wall_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        std::lock_guard l(mu_);
        // Tested under `mu_`, so two first callers cannot start two threads. `run` begins by
        // taking the same mutex and so finds the entry added below.
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        due_.emplace(now() + delay, std::move(fn));
        // Needed even when the thread already sleeps towards a later entry: asleep until 500 ms,
        // it must wake for a new entry due at 200 ms and wait for that one instead.
        cv_.notify_one();
    }

private:
    // Due work goes to a runtime worker; this thread only keeps time.
    void run() {
        std::unique_lock l(mu_);
        for (;;) {
            if (due_.empty()) {
                cv_.wait(l);
                continue;
            }
            auto first = due_.begin();
            if (first->first > now()) {
                // The key is passed by reference while the wait lets go of the lock. It stays
                // valid because this thread alone erases entries. After the wake the loop looks at
                // the first entry afresh, whether the time came, a notice arrived or the wake was
                // spurious.
                cv_.wait_until(l, first->first);
                continue;
            }
            auto fn = std::move(first->second);
            due_.erase(first);
            // The entry is already out of the map, so nothing can run it twice. The spawn happens
            // unlocked, so a callback that schedules its next step through `after` does not have
            // to wait for it.
            l.unlock();
            runtime::spawn(std::move(fn));
            l.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Instant, std::function<void()>> due_;
    bool started_ = false;
};

std::mutex g_clock_mutex;
// Empty stands for the system clock. A replacement reaches those who ask for the clock afterwards;
// a voice-activity watch already running keeps the one it took at its start.
std::shared_ptr<SessionClock> g_clock;

}  // namespace

std::shared_ptr<SessionClock> session_clock() {
    std::lock_guard l(g_clock_mutex);
    if (!g_clock) {
        // The system clock lives for the whole process (its timer thread
        // is detached and keeps using it).
        static auto* system = new std::shared_ptr<SessionClock>(std::make_shared<SystemClock>());
        return *system;
    }
    return g_clock;
}

void set_session_clock(std::shared_ptr<SessionClock> clock) {
    std::lock_guard l(g_clock_mutex);
    g_clock = std::move(clock);
}

// ---- The end of the application ----------------------------------------------------

namespace {
// Set by `close_sessions` and not cleared again, even when the close gives up at its limit: from
// then on starts are refused and new uses fail.
std::atomic<bool> g_closed{false};
std::atomic<int> g_uses{0};
}  // namespace

// A use counts itself in before it looks at the flag, and the close sets the
// flag before it counts the uses: either the use sees the flag or the close
// sees the use.
AppUse::AppUse() {
    g_uses.fetch_add(1);
    if (g_closed.load()) {
        // The count is taken back at once. `held_` is set on the other path alone, so the
        // destructor does not subtract a second time.
        g_uses.fetch_sub(1);
        return;
    }
    held_ = true;
}

AppUse::~AppUse() {
    if (held_) g_uses.fetch_sub(1);
}

bool sessions_closed() { return g_closed.load(); }

// Polls every 5 ms until nothing runs, and returns false when the limit passes first. A caller
// that holds an `AppUse` itself would count as running and so wait out the whole limit.
bool close_sessions(fw::AppHandle& app, std::chrono::milliseconds limit) {
    g_closed.store(true);
    auto state = app.try_state<AppState>();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Both tests are needed: a start's set-up holds the session lock but no use, while a
        // finalization may have let go of the lock and still hold its use.
        const bool idle = g_uses.load() == 0 && (!state || !state->session_lock->is_locked());
        if (idle) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

std::shared_ptr<AppState> state_of(fw::AppHandle& app) {
    auto s = app.try_state<AppState>();
    if (!s) logging::panic("the shared state is missing during a dictation");
    return s;
}

void toast(fw::AppHandle& app, const std::string& text) { app.emit("toast", fw::Json(desktop_words::say(text))); }

// Clears the recording flag when it is set and `id` is still the current
// session.
void clear_flag_if_current(AppState& state, uint64_t id) {
    // Starts and stops change the flag under this same lock. Without it a new session could begin
    // between the test and the store, and lose its flag to the failure of an older one.
    std::lock_guard l(state.state_lock);
    if (state.recording->load() && state.session_id.load() == id) state.recording->store(false);
}

// A result that travels through std::function as a copyable value.
SessionResult failed(std::string text) { return std::unexpected(std::move(text)); }

// Completions may be empty.
void finish(const Done& done, SessionResult r) {
    if (done) done(std::move(r));
}

// Rethrows to get at the type. A null pointer and anything not derived from `std::exception` give
// the fixed text.
std::string what_of(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "unknown panic";
}

// A guard held in a copyable holder, so it can ride in std::function.
using HeldGuard = std::shared_ptr<asynclock::OwnedGuard>;
// std::function needs a copyable callable. All copies of the holder share one guard, so a release
// through one of them lets go of the session lock for all.
HeldGuard hold(asynclock::OwnedGuard g) { return std::make_shared<asynclock::OwnedGuard>(std::move(g)); }

// The teardown of a start whose set-up threw: what the set-up may have opened
// is closed and the interface put back at rest.
SessionResult teardown_after_panic(fw::AppHandle& app, AppState& state, uint64_t id, const config::AppConfig& settings,
                                   const std::string& what) {
    logging::error("[recording] the start set-up panicked — tearing down what it opened");
    clear_flag_if_current(state, id);
    // A failure in here is logged and goes no further, so the overlay, the pages and the menu-bar
    // item below are still put back at rest and the caller still gets its result.
    try {
        runtime::run_blocking([&] {
            std::optional<stt::live::LiveStream> stream;
            {
                std::lock_guard l(state.live_stream_mutex);
                stream = std::move(state.live_stream);
                // A moved-from optional still counts as holding a value, hence the explicit reset.
                // The stream itself is destroyed after the block, when the mutex is free again.
                state.live_stream.reset();
            }
            stream.reset();
            if (auto t = qol::recording_stopped(settings, state.qol)) t->detach();
            (void)state.audio_handle.stop();
        });
    } catch (...) {
        logging::warn("[recording] the teardown failed too: {}", what_of(std::current_exception()));
    }
    (void)latency::finish_for(id, "start-failed", "none");
    if (auto& f = session_hooks().rest_overlay) f(app);
    app.emit("recording-changed", false);
    app.emit("status-changed", "idle");
    tray::set_state(app, tray::Idle);
    return failed(fmt::format("recording start failed: {}", what));
}

}  // namespace

// ---- Start --------------------------------------------------------------------

void start_dictation(fw::AppHandle& app, DictationKind kind, Done done) {
    auto state = state_of(app);
    auto* handle = &app;
    // The session lock is held from here until the set-up has returned on the blocking pool, so a
    // stop asked for meanwhile runs after the set-up and not in the middle of it. The paths below
    // release the lock before they run the completion, since a completion may itself ask for a
    // stop, as the push-to-talk one does.
    state->session_lock->lock_owned_async([handle, kind, done, state](asynclock::OwnedGuard g) mutable {
        auto guard = hold(std::move(g));
        // Looked at after the wait for the lock, because the close may have come while this start
        // was queued. No `AppUse` is taken: `close_sessions` waits for the session lock as well.
        if (sessions_closed()) {
            guard->release();
            finish(done, failed("the program is quitting"));
            return;
        }
        try {
            // One immutable copy serves the set-up and `session_config`, so both go by the same
            // settings even if the user changes them during the dictation.
            auto snapshot = std::make_shared<const config::AppConfig>(state->settings_copy());
            uint64_t id = 0;
            {
                std::lock_guard l(state->state_lock);
                // A start during a recording changes nothing and reports success.
                if (state->recording->load()) {
                    guard->release();
                    finish(done, {});
                    return;
                }
                // The id and the flag change together under `state_lock`, so whoever holds it sees
                // both or neither. If the counter stood at 4, this session is 5.
                id = state->session_id.fetch_add(1) + 1;
                state->recording->store(true);
                // The kind is marked by storing the session's id. The mark of an earlier session
                // then no longer matches the current id, so it needs no clearing.
                if (kind == DictationKind::Assistant) state->assistant_session.store(id);
                if (kind == DictationKind::Command) state->command_session.store(id);
                // Taken inside `state_lock`: code that needs both must lock in this order, or the
                // two could block each other. The id beside the snapshot tells a reader which
                // dictation it belongs to.
                std::lock_guard snap(state->session_config_mutex);
                state->session_config = std::make_pair(id, snapshot);
            }
            // The set-up waits on the microphone and the focus capture: the
            // blocking pool, with the session lock held until it returns.
            runtime::spawn_blocking([handle, id, snapshot, guard, done, state]() {
                SessionResult r;
                try {
                    r = start_recording_setup(*handle, id, *snapshot);
                } catch (...) {
                    r = teardown_after_panic(*handle, *state, id, *snapshot, what_of(std::current_exception()));
                }
                guard->release();
                finish(done, std::move(r));
            });
        } catch (...) {
            guard->release();
            finish(done, failed(fmt::format("recording start task failed: {}", what_of(std::current_exception()))));
        }
    });
}

namespace {
// Turns a start or stop that ends in a completion into a blocking call. The promise is shared
// because std::function copies its callable. The completion must run exactly once: a second
// `set_value` throws, and without a first one `get` does not return. So do not call this on a
// thread that the completion needs in order to run.
template <class Start>
SessionResult wait_for(Start start) {
    auto got = std::make_shared<std::promise<SessionResult>>();
    auto f = got->get_future();
    start([got](SessionResult r) { got->set_value(std::move(r)); });
    return f.get();
}
}  // namespace

SessionResult start_dictation_wait(fw::AppHandle& app, DictationKind kind) {
    return wait_for([&](Done d) { start_dictation(app, kind, std::move(d)); });
}

void start_recording_internal(fw::AppHandle& app, Done done) {
    auto& active = session_hooks().command_mode_active;
    // The mode is read at the request, not when the lock is granted: switching it while this start
    // waits in the queue does not change the kind. Without the hook the dictation is plain.
    start_dictation(app, active && active() ? DictationKind::Command : DictationKind::Plain, std::move(done));
}

SessionResult start_recording_wait(fw::AppHandle& app) {
    return wait_for([&](Done d) { start_recording_internal(app, std::move(d)); });
}

void toggle_recording(fw::AppHandle& app) {
    auto state = state_of(app);
    auto* handle = &app;
    // Read without a lock, so this is a first guess. The start and the stop look again under
    // `state_lock`, and one that finds its work already done ends quietly.
    if (state->recording->load()) {
        stop_recording_internal(app, [handle](SessionResult r) {
            if (r) return;
            logging::error("stop_recording failed: {}", r.error());
            toast(*handle, fmt::format(fmt::runtime(kFinishFailedToast), r.error()));
        });
    } else {
        start_recording_internal(app, [](SessionResult r) {
            // The log is enough here: the set-up tells the user itself, with a toast for the
            // microphone and by bringing the window forward for the sign-in.
            if (!r) logging::error("start_recording failed: {}", r.error());
        });
    }
}

// ---- Stops ----------------------------------------------------------------------

void finalize_transcription(fw::AppHandle& app, asynclock::OwnedGuard session_guard, uint64_t session_id,
                            Done done) {
    auto* handle = &app;
    auto guard = hold(std::move(session_guard));
    // Finalization stops the audio and waits on engines: the blocking pool.
    runtime::spawn_blocking([handle, guard, session_id, done]() {
        // The body goes on writing after it lets go of the session lock: it
        // is a use of the application of its own until its completion has
        // run, so a quit meanwhile waits for it (or ends the process) rather
        // than take the application away under it.
        AppUse use;
        // Quitting is reported as success, so the callers show no error toast for a dictation the
        // quit cut short.
        if (!use) {
            guard->release();
            finish(done, {});
            return;
        }
        SessionResult r;
        // An error text from the hook and an exception both end up in `r`, so the lock is released
        // and the completion run on either path.
        try {
            if (auto err = hooks::finalize_dictation(*handle, std::move(*guard), session_id)) r = failed(*err);
        } catch (...) {
            r = failed(fmt::format("finalize task failed: {}", what_of(std::current_exception())));
        }
        guard->release();  // when finalization did not take it
        finish(done, std::move(r));
    });
}

void stop_recording_internal(fw::AppHandle& app, Done done) {
    auto state = state_of(app);
    auto* handle = &app;
    // Behind a running start set-up or an earlier dictation's stop phase;
    // stops queue in arrival order and the later ones find the flag clear.
    state->session_lock->lock_owned_async([handle, state, done](asynclock::OwnedGuard guard) mutable {
        // This use ends with the callback, and the finalization takes its own on its worker. In
        // the gap between them the guard travelling with the work keeps the session lock taken, so
        // `close_sessions` goes on waiting.
        AppUse use;
        if (!use) {
            guard.release();
            finish(done, {});
            return;
        }
        uint64_t id = 0;
        {
            std::unique_lock l(state->state_lock);
            id = state->session_id.load();
            if (!state->recording->load()) {
                // Let go before the completion, which may need this lock itself.
                l.unlock();
                guard.release();
                finish(done, {});
                return;
            }
            // Cleared under `state_lock`, so of several stops one gets past this point. The event
            // and the finalization can then follow without that lock.
            state->recording->store(false);
        }
        latency::event_for(id, "manual_stop");
        handle->emit("recording-changed", false);
        finalize_transcription(*handle, std::move(guard), id, std::move(done));
    });
}

SessionResult stop_recording_wait(fw::AppHandle& app) {
    return wait_for([&](Done d) { stop_recording_internal(app, std::move(d)); });
}

void stop_recording_now(fw::AppHandle& app) {
    auto* handle = &app;
    stop_recording_internal(app, [handle](SessionResult r) {
        if (r) return;
        logging::error("stop_recording failed: {}", r.error());
        toast(*handle, fmt::format(fmt::runtime(kFinishFailedToast), r.error()));
    });
}

// ---- Voice activity ------------------------------------------------------------

namespace {

// The watch over one dictation, shared by a chain of clock callbacks. Its limits are fixed when it
// starts, so settings changed during the dictation do not reach it. The chain ends by not
// scheduling its next step.
struct VadRun {
    fw::AppHandle* app;
    std::shared_ptr<AppState> state;
    std::shared_ptr<SessionClock> clock;
    uint64_t id = 0;
    SessionClock::Instant start;
    uint64_t initial_limit_s = 6;
    uint64_t gap_ms = 3000;
    bool auto_stop = true;

    // Reads two atomics without a lock, so the answer may be out of date at once. That is enough
    // to decide whether to go on; `vad_stop` tests again under `state_lock` before it changes
    // anything.
    bool current() const { return state->recording->load() && state->session_id.load() == id; }
    uint64_t elapsed_s() const {
        auto now = clock->now();
        // A clock that has not moved past the start gives 0; the negative difference would turn
        // into a huge unsigned number and set off the limits. Whole seconds are cut, not rounded:
        // 6.9 s counts as 6.
        if (now <= start) return 0;
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    }
};

// The stop of the voice-activity task: the same road as a user stop, but
// only for the dictation it watches.
void vad_stop(const std::shared_ptr<VadRun>& run) {
    auto* handle = run->app;
    auto state = run->state;
    uint64_t id = run->id;
    state->session_lock->lock_owned_async([handle, state, id](asynclock::OwnedGuard guard) mutable {
        AppUse use;
        if (!use) {
            guard.release();
            return;
        }
        {
            std::unique_lock l(state->state_lock);
            // The user may have stopped and started again while this request waited for the lock.
            // Without the comparison, the watch of session 7 would end session 8.
            if (!state->recording->load() || state->session_id.load() != id) {
                l.unlock();
                guard.release();
                return;
            }
            state->recording->store(false);
        }
        handle->emit("recording-changed", false);
        // The watch ends with this stop, so no later tick would tell the pages that speech is
        // over.
        handle->emit("speaking-changed", false);
        finalize_transcription(*handle, std::move(guard), id, [handle](SessionResult r) {
            if (r) return;
            logging::error("[finalize] {}", r.error());
            toast(*handle, fmt::format(fmt::runtime(kFinishFailedToast), r.error()));
        });
    });
}

// The head and the tick call each other: the head checks that the dictation still runs and
// schedules a tick, and the tick stops the dictation or goes back to the head. The next tick is
// scheduled at the end of the current one, so two ticks of one watch do not overlap.
void vad_head(std::shared_ptr<VadRun> run);

void vad_tick(std::shared_ptr<VadRun> run) {
    AppUse use;
    if (!use) return;
    auto& audio = run->state->audio_handle;
    bool speaking = false;
    uint64_t samples = 0;
    uint64_t last_loud = 0;
    // Without shared audio state the three values stay at rest. That looks like silence from the
    // beginning, so the initial limit can still end the dictation.
    if (audio.shared()) {
        auto& shared = audio.state();
        speaking = shared.speaking.load();
        // The temporary lock lasts to the end of this statement, so the size is read under it.
        samples = shared.speech.lock()->samples.size();
        last_loud = shared.last_loud_ms.load();
    }
    auto& app = *run->app;
    if (speaking) {
        app.emit("status-changed", "listening");
        app.emit("speaking-changed", true);
    } else {
        app.emit("speaking-changed", false);
    }
    const uint64_t elapsed = run->elapsed_s();
    // First rule: no speech since the start. Ticks come about 0.5 s, 0.7 s and so on after the
    // start, so a limit of 6 stops the dictation near 6.1 s.
    if (samples == 0 && run->auto_stop && elapsed >= run->initial_limit_s && run->current()) {
        logging::info("VAD initial-silence auto-stop: no speech in {}s, stopping", run->initial_limit_s);
        latency::event_for(run->id, "auto_stop_initial");
        vad_stop(run);
        return;
    }
    // Second rule: there was speech and it is over. Nothing is waited for here, so how long a
    // pause must last is up to the code that clears `speaking`.
    if (samples > 0 && !speaking && run->auto_stop && run->current()) {
        logging::info("VAD auto-stop: speech ended, {} samples", samples);
        latency::event_for(run->id, "auto_stop_vad");
        vad_stop(run);
        return;
    }
    // Third rule, for a `speaking` flag that stays set although nothing loud arrives. With the
    // last loud audio at 10000 ms and the wall clock at 13200 ms the gap is 3200 ms, which stops
    // the dictation when `gap_ms` is 3000. A `last_loud` of 0 means there is no such moment to
    // measure from.
    if (samples > 0 && last_loud != 0) {
        int64_t now = run->clock->wall_ms();
        // If the wall clock was set back behind the last loud moment the gap is 0; an unsigned
        // subtraction would wrap round and stop the dictation at once.
        uint64_t gap = now > static_cast<int64_t>(last_loud) ? static_cast<uint64_t>(now) - last_loud : 0;
        if (run->auto_stop && gap >= run->gap_ms && run->current()) {
            logging::info("VAD secondary auto-stop: {}ms since last loud audio, {} samples", gap, samples);
            latency::event_for(run->id, "auto_stop_silence");
            vad_stop(run);
            return;
        }
    }
    // In whole seconds this is the same as 600 or more. It does not ask for `auto_stop`, so a
    // dictation with the silence stop switched off still ends after ten minutes.
    if (elapsed > 599) {
        logging::info("VAD max-duration auto-stop: {}s reached", 600);
        latency::event_for(run->id, "auto_stop_max");
        vad_stop(run);
        return;
    }
    vad_head(std::move(run));
}

void vad_head(std::shared_ptr<VadRun> run) {
    if (!run->current()) {
        logging::info("VAD monitor exiting");
        return;
    }
    // Copied out first, because the next line moves `run` into the callback while the clock is
    // being called.
    auto clock = run->clock;
    clock->after(std::chrono::milliseconds(200), [run = std::move(run)]() mutable { vad_tick(std::move(run)); });
}

// Diagnostic only: says once when the pill is not up while recording.
struct Watchdog {
    std::shared_ptr<VadRun> run;
    // Keeps the log to one warning for each spell without the pill. A look that finds it visible
    // clears this, so a later disappearance is reported again.
    bool reported = false;
};

void watchdog_step(std::shared_ptr<Watchdog> w) {
    if (!w->run->current()) return;
    auto clock = w->run->clock;
    clock->after(std::chrono::milliseconds(500), [w]() {
        AppUse use;
        if (!use || !w->run->current()) return;
        auto& app = *w->run->app;
        if (!app.window_exists("overlay")) {
            if (!w->reported) logging::warn("[overlay] RECORDING but overlay window doesn't exist");
            w->reported = true;
        } else if (app.is_visible("overlay") != std::optional<bool>(true)) {
            if (!w->reported)
                logging::warn("[overlay] RECORDING but overlay window is NOT visible — the overlay failed to show");
            w->reported = true;
        } else {
            w->reported = false;
        }
        watchdog_step(w);
    });
}

}  // namespace

void vad_monitor_loop(fw::AppHandle& app, uint64_t session_id) {
    // Returns at once: the watch lives in the clock's callbacks, and each of them holds the run
    // through its shared pointer.
    auto run = std::make_shared<VadRun>();
    run->app = &app;
    run->state = state_of(app);
    run->clock = session_clock();
    run->id = session_id;
    run->start = run->clock->now();
    float timeout;
    {
        std::lock_guard l(run->state->settings_mutex);
        timeout = run->state->settings.vadTimeoutSecs;
    }
    {
        std::lock_guard l(run->state->settings_mutex);
        run->auto_stop = run->state->settings.silenceAutoStop;
    }
    // Not a number compares false: the floors apply.
    run->initial_limit_s = static_cast<uint64_t>(timeout >= 6.0f ? timeout : 6.0f);
    // The one setting gives both limits. A timeout of 3 gives 6 s for the initial silence and a
    // gap of 3000 ms; 0.2 gives 6 s and 500 ms; 10 gives 10 s and 10000 ms.
    run->gap_ms = static_cast<uint64_t>((timeout >= 0.5f ? double(timeout) : 0.5) * 1000.0);
    auto clock = run->clock;
    clock->after(std::chrono::milliseconds(300), [run]() mutable {
        AppUse use;
        if (!use) return;
        // The watchdog gets its copy of `run` before the next line moves it away.
        watchdog_step(std::make_shared<Watchdog>(Watchdog{run}));
        vad_head(std::move(run));
    });
}

// ---- Start set-up ---------------------------------------------------------------

namespace {

// The stream's start meta.
nlohmann::json stream_meta(const config::AppConfig& s, bool bearer_empty) {
    nlohmann::json meta = {
        {"language", s.language},
        {"beautify", s.cleanupEnabled && s.style != "natural"},
        {"cleanup_level", s.cleanupLevel},
    };
    // Trimmed and put in lower case for the comparison below; the meta carries the language as it
    // is set.
    std::string lang(textutil::trim_white_space(s.language));
    // Goes through unsigned char because `tolower` is undefined for negative values, which bytes
    // outside ASCII can be in a plain char.
    for (auto& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s.silenceAutoStop && lang != "auto") {
        double secs = s.vadTimeoutSecs > 0 ? double(s.vadTimeoutSecs) : 0.0;  // NaN gives 0 too
        // Rounded to the nearest millisecond: 3.5 s becomes 3500. When the silence stop is off or
        // the language is "auto" the key is absent, not 0.
        meta["vad_timeout_ms"] = static_cast<uint64_t>(std::llround(secs * 1000.0));
    }
    if (!bearer_empty && s.style != "natural") meta["refine"] = true;
    return meta;
}

// Waits until the capture thread has the stream open (or gave up on it).
SessionResult confirm_microphone(AppState& state) {
    if (!state.audio_handle.shared()) return failed("the audio thread is not running");
    auto& shared = state.audio_handle.state();
    // Measured on the steady clock and not the session clock, since a real device is waited for: a
    // replaced session clock must not stretch or cut this limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (shared.stream_live.load()) return {};
        // The capture thread dropping its flag before the stream went live means it gave up, so
        // there is no point in waiting out the 5 s. The reason may be empty, and then a general
        // text stands in.
        if (!shared.recording.load()) {
            std::string why = *shared.start_error.lock();
            return failed(why.empty() ? std::string("the microphone stream did not open") : why);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return failed("the microphone did not start within 5 s");
}

// Step 9: the focus capture the trigger asked for, waited for at most 1.5 s
// on the session clock.
void wait_for_contract_capture() {
    auto& hs = hotkey::macos::capture_handshake();
    auto clock = session_clock();
    std::unique_lock l(hs.mutex);
    // Fixed at entry, so a request that comes in during the wait does not prolong it. With 4
    // requested and 3 served it waits until `served` reaches 4.
    const uint64_t wanted = hs.requested;
    if (hs.served >= wanted) return;
    const auto deadline = clock->now() + std::chrono::milliseconds(1500);
    while (hs.served < wanted) {
        if (clock->now() >= deadline) {
            logging::warn("[hotkey] the contract capture is still running after {} — starting without it", "1.5s");
            return;
        }
        // Short slices instead of one wait to the deadline: the deadline is on the session clock,
        // which may be a replaced one the condition variable knows nothing of. A notice still ends
        // a slice early.
        hs.cv.wait_for(l, std::chrono::milliseconds(10));
    }
}

}  // namespace

SessionResult start_recording_setup(fw::AppHandle& app, uint64_t id, const config::AppConfig& settings) {
    auto state = state_of(app);
    // For ends before anything was opened. The flag must be cleared, or the next start would take
    // this session for a running one and do nothing.
    auto refuse = [&](std::string text) {
        clear_flag_if_current(*state, id);
        return failed(std::move(text));
    };

    if (sessions_closed()) return refuse("the program is quitting");

    // 1. Signed in.
    if (!state->auth || !state->auth->status().signed_in) {
        logging::info("[auth] refused — status={}", "logged_out");
        // The pages say why the window came forward.
        app.emit("sign-in-required", nlohmann::json(auth::AuthStatus::logged_out().to_json()));
        tray::present_window(app);
        // The stamps of a refused trigger are dropped here, or the next start would take them for
        // its own.
        hotkey::macos::trigger_time().store(0);
        hotkey::macos::first_tap_time().store(0);
        hotkey::macos::capture_duration_ms().store(0);
        return refuse(kSignInRequired);
    }

    // 2-3. The trigger stamps, each used by this start only, open the trace.
    latency::pending_trigger_ms.store(static_cast<int64_t>(hotkey::macos::trigger_time().exchange(0)));
    latency::pending_first_tap_ms.store(static_cast<int64_t>(hotkey::macos::first_tap_time().exchange(0)));
    latency::pending_contract_capture_ms.store(static_cast<int64_t>(hotkey::macos::capture_duration_ms().exchange(0)));
    latency::begin(id);
    const bool traced = latency::trace_number_for(id).has_value();

    // 4. The microphone, before anything visible.
    SessionResult mic;
    {
        auto span = latency::span_for(id, "mic_start");
        {
            std::lock_guard probe(state->mic_probe_mutex);
            // The probe goes before the start, and its mutex is kept until `start` has returned,
            // so code that takes the mutex to set up a new probe has to wait.
            state->mic_probe.reset();
            mic = state->audio_handle.start();
        }
        // A successful `start` does not yet mean an open stream. The wait for that can take 5 s
        // and is done after the probe mutex is free, but inside the timed span.
        if (mic) mic = confirm_microphone(*state);
    }
    if (!mic) {
        // Not done through `refuse`, since this end also has to show the error, reset the menu-bar
        // item and close the trace opened above.
        clear_flag_if_current(*state, id);
        std::string message = fmt::format(fmt::runtime(kMicFailed), mic.error());
        logging::error("{}", message);
        toast(app, "⚠ " + message);
        app.emit("status-changed", "error");
        tray::set_state(app, tray::Idle);
        if (traced) (void)latency::finish_for(id, "mic-failed", "none");
        return failed(std::move(message));
    }

    // 5. The cloud stream, right after the microphone.
    std::optional<stt::live::LiveStream> stream;
    if (state->http && settings.sttBackend == config::SttBackend::OpenAiCompatible) {
        auto bearer = auth::current_device_token();
        const bool bearer_empty = !bearer || bearer->view().empty();
        // A refusal costs the streaming alone: `stream` stays empty and the dictation goes on.
        if (auto reason = stt::manager::remote_refused(*state, settings.sttBackend, bearer_empty)) {
            logging::info("[stream] not streaming this dictation — {}", *reason);
        } else {
            stream = stt::live::LiveStream::begin(state->http, settings.openaiEndpoint, std::move(bearer),
                                                  stream_meta(settings, bearer_empty), state->audio_handle);
        }
    }
    {
        // The swap also happens when there is no new stream, so that of an earlier dictation
        // cannot be taken for this one's. The old stream is destroyed at the end of the outer
        // block, after the mutex is released.
        std::optional<stt::live::LiveStream> previous;
        {
            std::lock_guard l(state->live_stream_mutex);
            previous = std::move(state->live_stream);
            state->live_stream = std::move(stream);
        }
    }
    // The snapshot may be out of date by now. Asking the live settings after the stream is stored
    // closes the gap: a change made before this read is caught here, and one made later finds the
    // stream already in `state`.
    if (settings.sttBackend == config::SttBackend::OpenAiCompatible) {
        config::SttBackend now;
        {
            std::lock_guard l(state->settings_mutex);
            now = state->settings.sttBackend;
        }
        if (now != config::SttBackend::OpenAiCompatible) {
            std::optional<stt::live::LiveStream> left;
            {
                std::lock_guard l(state->live_stream_mutex);
                left = std::move(state->live_stream);
                state->live_stream.reset();
            }
            if (left) logging::info("[stream] the mode left Cloud while this dictation started — not streaming it");
        }
    }

    // 6-8. Menu-bar item, preview text, sounds and media.
    tray::set_state(app, tray::Listening);
    {
        std::lock_guard l(state->preview_text_mutex);
        state->preview_text.clear();
    }
    qol::recording_started(settings, state->qol);

    // 17-19. The recording is under way from here, whatever the
    // accessibility helper does: the pill and the pages are told before the
    // focus contract is settled, which waits on the capture (up to 1.5 s) and
    // asks the helper (each request up to its deadline). A stop queues behind
    // this set-up on the session lock, so the contract is in place before
    // finalization reads it. Until then the pill stands on the front
    // application's screen.
    state->target_pid.store(0);
    if (auto& f = session_hooks().show_overlay) f(app);
    latency::record_event(id, "overlay_shown", session_clock()->wall_ms());
    app.emit("provisional-transcript", "");
    app.emit("status-changed", "listening");
    app.emit("recording-changed", true);
    logging::info("Recording started — waiting for speech...");

    // 20. Local sidecars (none where no python3 can run them: whisper.cpp
    // serves the on-device preset there).
    if (settings.sttBackend == config::SttBackend::Mlx) {
        // Counted for any dictation with this backend, even when no sidecar is started because the
        // hook is empty or python3 is known to be missing.
        state->mlx_dictations.fetch_add(1);
        if (auto& f = session_hooks().mlx_spawn_sidecars; f && stt::whisper::mlx_python_known() != false)
            f(app, id, settings);
    }

    // 21-22. The voice-activity task and the live preview.
    vad_monitor_loop(app, id);
    if (settings.streaming) {
        if (auto& f = session_hooks().start_live_preview) f(app, id);
    }

    // 9-10. The focus contract.
    wait_for_contract_capture();
    // Read and cleared in one step, so the next start cannot pick up this trigger's application.
    int32_t pid = hotkey::macos::captured_pid().exchange(0);
    auto field = hotkey::macos::take_captured_field();
    auto anchor = hotkey::macos::take_captured_anchor();
    // No process from the trigger, so the application in front now is taken. Field and anchor are
    // read anew with it: left over from the capture, they could belong to another application than
    // `pid`. If there is no front application either, `pid` stays 0 and no bundle id is looked up.
    if (pid == 0) {
        pid = focus::macos::frontmost_pid().value_or(0);
        field = axcaret::macos::save_field();
        anchor = field && *field ? axcaret::macos::read_anchor(*field, 8, 8) : axcaret::macos::read_anchor(8, 8);
    }
    axcaret::Element saved = field ? *field : axcaret::Element{};
    state->target_pid.store(static_cast<uint32_t>(pid));
    {
        std::lock_guard l(state->saved_field_mutex);
        state->saved_field = saved;
    }
    {
        std::lock_guard l(state->anchor_text_mutex);
        state->anchor_text = anchor;
    }

    // 11. The selection, and the selected range (15), from one read of the
    // saved field.
    std::optional<axcaret::CaretView> view;
    if (saved) view = axcaret::macos::read_caret_view(saved, 0, 0);
    std::optional<std::string> selection;
    if (view) {
        auto text = axcaret::selected_text_in(*view);
        // A selection of nothing but white space counts as none, so it does not switch the
        // dictation to replace mode.
        if (text && !textutil::trim_white_space(*text).empty()) {
            logging::info("[contract] selection captured ({} chars) — replace mode", textunits::scalar_count(*text));
            selection = std::move(text);
        }
    }
    // Noted before the move below, after which `selection` is no longer to be asked.
    const bool has_selection = selection.has_value();
    {
        std::lock_guard l(state->selection_text_mutex);
        state->selection_text = std::move(selection);
    }
    app.emit("selection-active", has_selection);

    // 12-14. The front application and a voice command's window capture.
    std::optional<std::string> bundle;
    if (pid != 0) bundle = focus::macos::running_app_string(pid, "bundleIdentifier");
    if (bundle) logging::info("[contract] bundle id: {}", *bundle);
    // A command captures in any case, an assistant session when there is no selection to work on.
    // Comparing with `id` leaves out marks of earlier sessions.
    const bool capture = state->command_session.load() == id ||
                         (state->assistant_session.load() == id && !has_selection);
    if (capture) {
        if (auto& f = session_hooks().command_begin_capture) f(id, static_cast<uint32_t>(pid), bundle);
    }
    // Sent with false too, so the pages drop the sign of an earlier capture.
    app.emit("command-recording", capture);
    {
        std::lock_guard l(state->target_bundle_id_mutex);
        state->target_bundle_id = bundle;
    }

    // 15. The selected range at the start.
    std::optional<axcaret::Range> range;
    // A view is used even when its selection has no text, which keeps the range and the text above
    // from the same read. The element focused at this moment is asked when there is no view.
    if (view) {
        range = view->selection;
    } else if (auto focused = axcaret::macos::focused_element()) {
        range = axcaret::macos::selected_range_of(focused);
    }
    {
        std::lock_guard l(state->selected_range_mutex);
        state->selected_range = range ? std::optional(std::make_pair(range->location, range->length)) : std::nullopt;
    }
    {
        std::lock_guard l(state->selection_start_mutex);
        // Unsigned, so a negative location has no start: a range at -1 is kept in `selected_range`
        // but leaves this empty.
        state->selection_start =
            range && range->location >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(range->location))
                                           : std::nullopt;
    }

    // 16. What the contract holds.
    logging::info("Dictation contract: app_pid={}, field={}, anchor={} chars", pid,
                  saved ? "saved" : "none (non-AX? app-level only)", anchor ? textunits::scalar_count(*anchor) : 0);
    return {};
}

// ---- The hotkey command thread -----------------------------------------------------

namespace {

void press_to_talk_start(fw::AppHandle& app) {
    auto* handle = &app;
    start_recording_internal(app, [handle](SessionResult r) {
        // After a failure `HOLD_SESSION` stays 0, so the release of the key finds nothing to stop.
        if (!r) {
            logging::error("start_recording failed: {}", r.error());
            return;
        }
        auto state = state_of(*handle);
        // Stored before `HOLD_PRESSED` is read, while the release clears `HOLD_PRESSED` before it
        // reads the session. Whichever way the two threads interleave, at least one of them sees
        // the other's write and sends the stop. With the order turned round in either place, both
        // could miss it and the recording would run on with the key up.
        HOLD_SESSION.store(state->session_id.load());
        if (!HOLD_PRESSED.load()) {
            // Released while the start ran: this task stops it, once.
            if (HOLD_SESSION.load() == state->session_id.load() && state->recording->load() &&
                !HOLD_STOP_TAKEN.exchange(true))
                stop_recording_now(*handle);
        }
    });
}

void meeting_helper_toggle(fw::AppHandle& app) {
    auto* handle = &app;
    runtime::spawn_blocking([handle] {
        auto& app = *handle;
        // A helper window that is hidden, or whose visibility is unknown, is opened and not
        // closed.
        if (app.window_exists("helper") && app.is_visible("helper") == std::optional<bool>(true)) {
            if (auto& f = session_hooks().meeting_helper_close) f(app);
            return;
        }
        std::optional<std::string> err;
        if (auto& f = session_hooks().meeting_helper_open) err = f(app);
        // The hook returns a text when it could not open the window. Without a hook nothing
        // happens and nothing is reported.
        if (err) {
            logging::error("[helper] could not toggle: {}", *err);
            toast(app, fmt::format("⚠ {}", *err));
        }
    });
}

}  // namespace

void dispatch_hotkey(fw::AppHandle& app, hotkey::HotkeyCmd cmd) {
    using hotkey::HotkeyCmd;
    auto state = state_of(app);
    switch (cmd) {
        case HotkeyCmd::Toggle:
            toggle_recording(app);
            break;
        case HotkeyCmd::Start:
            // Comes before the `HOLD_` values are touched: a second Start during a recording would
            // otherwise reset the session of the hold in progress, and its release would no longer
            // stop it.
            if (state->recording->load()) break;
            HOLD_PRESSED.store(true);
            HOLD_SESSION.store(0);
            // The three values must be in place before the start is asked for, since its
            // completion reads them on another thread.
            HOLD_STOP_TAKEN.store(false);
            press_to_talk_start(app);
            break;
        case HotkeyCmd::Stop:
            HOLD_PRESSED.store(false);
            // Stops no session but the one this hold began. Example: the key goes up after 50 ms
            // while the start of session 5 takes 400 ms. `HOLD_SESSION` is still 0 here, so
            // nothing is sent; the completion then stores 5, finds the key up and sends the stop.
            if (HOLD_SESSION.load() == state->session_id.load() && state->recording->load() &&
                !HOLD_STOP_TAKEN.exchange(true))
                stop_recording_now(app);
            break;
        case HotkeyCmd::Finish:
            // Unlike Stop, this ends a recording however it was started.
            if (state->recording->load()) stop_recording_now(app);
            break;
        case HotkeyCmd::AssistantToggle:
            if (state->recording->load()) {
                // The assistant shortcut ends its own kind alone; a plain or command dictation
                // goes on undisturbed.
                if (state->assistant_session.load() == state->session_id.load()) stop_recording_now(app);
            } else {
                start_dictation(app, DictationKind::Assistant, [](SessionResult r) {
                    if (!r) logging::error("rewrite start failed: {}", r.error());
                });
            }
            break;
        case HotkeyCmd::CommandModeToggle: {
            auto* handle = &app;
            // The mode is read and switched in one piece of work on the main thread, so two quick
            // presses switch it there and back. Read here instead, both could see the same old
            // value.
            app.post_to_main([handle] {
                auto& hooks = session_hooks();
                bool on = hooks.command_mode_active && hooks.command_mode_active();
                if (hooks.command_set_active) hooks.command_set_active(*handle, !on);
            });
            break;
        }
        case HotkeyCmd::PolishSelection:
            if (auto& f = session_hooks().polish_from_shortcut) f(app);
            break;
        case HotkeyCmd::SummarizeSelection:
            if (auto& f = session_hooks().summarize_from_shortcut) f(app);
            break;
        case HotkeyCmd::MeetingHelperToggle:
            meeting_helper_toggle(app);
            break;
        case HotkeyCmd::Unavailable: {
            logging::warn("[hotkey] unavailable — Accessibility permission missing");
            fw::Json status = {{"microphone", permissions::mac::mic_status()},
                               {"accessibility", hooks::accessibility_trusted() ? "granted" : "denied"}};
            app.emit("hotkey-unavailable", status);
            toast(app,
                  "⚠ Your shortcut won’t work until you turn on Accessibility for Tovira in System Settings › "
                  "Privacy & Security.");
            break;
        }
    }
}

void start_hotkey_handler(fw::AppHandle& app, chan::Receiver<hotkey::HotkeyCmd> commands) {
    auto* handle = &app;
    // One thread takes the commands in the order they arrive. Starts and stops just queue their
    // work and return, so the release of a held key is read while its start is still running. The
    // thread ends when `recv` has nothing more to give.
    std::thread([handle, rx = std::move(commands)]() mutable {
        logging::info("Hotkey ready — press your shortcut to dictate");
        while (auto cmd = rx.recv()) {
            AppUse use;
            // Goes on instead of leaving the loop, so the channel is still emptied during the
            // quit.
            if (!use) continue;  // keys pressed while the program quits
            dispatch_hotkey(*handle, *cmd);
        }
    }).detach();
}

}  // namespace app
