// One dictation from the trigger to the hand-off: the hotkey command thread
// with its press-to-talk latches, the start (`start_dictation` and its thin
// entries), the start set-up, the voice-activity task and the stops that hand
// the session over to finalization exactly once.
//
// Waiting never holds a runtime worker: the session lock is awaited through
// its callback form, timers run on the session clock, and the set-up and the
// finalization run on the blocking pool. Results reach the caller through a
// completion callback (`Done`); the `_wait` forms block the calling thread and
// are for threads of their own and the blocking pool only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asynclock.h"
#include "chan.h"
#include "config.h"
#include "hotkey.h"
#include "platform/framework.h"

namespace app {

namespace fw = platform::framework;

// What a dictation is for.
enum class DictationKind : uint8_t {
    Plain = 0,      // an ordinary dictation
    Assistant = 1,  // a voice rewrite of the selection
    Command = 2,    // a voice command (command mode)
};

using SessionResult = std::expected<void, std::string>;
using Done = std::function<void(SessionResult)>;

// ---- The session clock ------------------------------------------------------
//
// Every timing rule of a dictation (the voice-activity ticks, the silence and
// length limits, the overlay watchdog, the focus-capture wait) reads this
// clock, so tests can run them on a clock they move by hand.
class SessionClock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    virtual ~SessionClock() = default;
    virtual Instant now() = 0;
    // Wall-clock milliseconds since the Unix epoch.
    virtual int64_t wall_ms() = 0;
    // Runs `fn` once `delay` has passed on this clock, off the caller.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};
std::shared_ptr<SessionClock> session_clock();
// Tests: nullptr puts the system clock back.
void set_session_clock(std::shared_ptr<SessionClock> clock);

// ---- Neighbours reached through named slots -----------------------------------
//
// Each slot is empty until its owner installs it at start-up; an empty slot
// does nothing and answers the neutral value beside it.
struct SessionHooks {
    // The overlay pill: shown at the start, put at rest after a failed start.
    std::function<void(fw::AppHandle&)> show_overlay;
    std::function<void(fw::AppHandle&)> rest_overlay;
    // Voice command mode: the flag (false), switching it (on the main thread),
    // and the front window's capture for a voice command.
    std::function<bool()> command_mode_active;
    std::function<void(fw::AppHandle&, bool on)> command_set_active;
    std::function<void(uint64_t session, uint32_t pid, std::optional<std::string> bundle_id)> command_begin_capture;
    // The selection shortcuts; each starts its own thread.
    std::function<void(fw::AppHandle&)> polish_from_shortcut;
    std::function<void(fw::AppHandle&)> summarize_from_shortcut;
    // The meeting helper window: the error text to show, or none.
    std::function<std::optional<std::string>(fw::AppHandle&)> meeting_helper_open;
    std::function<void(fw::AppHandle&)> meeting_helper_close;
    // The local sidecars of an "mlx" dictation: builds the plan from the
    // settings, keeps it and starts every role in the background.
    std::function<void(fw::AppHandle&, uint64_t session, const config::AppConfig&)> mlx_spawn_sidecars;
    // The live preview: the engine preparation thread and the preview loop.
    std::function<void(fw::AppHandle&, uint64_t session)> start_live_preview;
};
SessionHooks& session_hooks();

// ---- The end of the application ----------------------------------------------------
//
// Session work can outlive the event loop: a start stuck on the microphone
// or the accessibility bus, the voice-activity and overlay timers, a stop
// queued behind them, a key pressed while the program quits. None of it may
// reach the application handle once the application is gone. Each such use
// holds an `AppUse`; `close_sessions` (on the main thread, with the
// application still alive, after its loop ended) closes the sessions — from
// then on no start begins, no timer or key touches the handle and a queued
// stop lets go — then waits up to `limit` for the uses in hand and the
// dictation holding the session lock to let go. False when they did not:
// the caller must end the process without destroying the application.
bool close_sessions(fw::AppHandle& app, std::chrono::milliseconds limit);
bool sessions_closed();

// One use of the application handle while the sessions are open; false
// (and nothing held) once they are closed.
class AppUse {
public:
    AppUse();
    ~AppUse();
    AppUse(const AppUse&) = delete;
    AppUse& operator=(const AppUse&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_ = false;
};

// ---- Press-to-talk latches ----------------------------------------------------
extern std::atomic<bool> HOLD_PRESSED;       // the press-to-talk key is down
extern std::atomic<uint64_t> HOLD_SESSION;   // the dictation the held key started (0: none yet)
extern std::atomic<bool> HOLD_STOP_TAKEN;    // the held dictation's stop was taken

// ---- Entries ---------------------------------------------------------------------

// Starts the one consumer of the trigger layer's commands on a thread of its
// own; returns at once. The thread ends when every sender is gone.
void start_hotkey_handler(fw::AppHandle& app, chan::Receiver<hotkey::HotkeyCmd> commands);
// One command as the thread dispatches it (never waits for a dictation).
void dispatch_hotkey(fw::AppHandle& app, hotkey::HotkeyCmd cmd);

// The one entry of every dictation: queues for the session lock, takes the
// next session id and runs the start set-up on the blocking pool. A start
// while recording is a no-op that succeeds.
void start_dictation(fw::AppHandle& app, DictationKind kind, Done done);
SessionResult start_dictation_wait(fw::AppHandle& app, DictationKind kind);
// A plain dictation, or a voice command while command mode is on.
void start_recording_internal(fw::AppHandle& app, Done done);
SessionResult start_recording_wait(fw::AppHandle& app);
// Starts or stops; returns at once (failures are logged, a failed stop toasted).
void toggle_recording(fw::AppHandle& app);

// The start set-up of session `session_id` (blocking; on the blocking pool).
// On an error the recording flag is already cleared and the user told.
SessionResult start_recording_setup(fw::AppHandle& app, uint64_t session_id, const config::AppConfig& settings);

// The voice-activity task of one dictation; returns at once.
void vad_monitor_loop(fw::AppHandle& app, uint64_t session_id);

// The user stop of whichever dictation records; success when none does.
void stop_recording_internal(fw::AppHandle& app, Done done);
SessionResult stop_recording_wait(fw::AppHandle& app);
// stop_recording_internal, its failure logged and toasted; returns at once.
void stop_recording_now(fw::AppHandle& app);

// Hands the stopped session, with its session-lock guard, to finalization
// (on the blocking pool) and reports its result.
void finalize_transcription(fw::AppHandle& app, asynclock::OwnedGuard session_guard, uint64_t session_id,
                            Done done);

// The toast texts.
inline constexpr const char* kFinishFailedToast = "⚠ Couldn’t finish that dictation. Try again. ({})";
inline constexpr const char* kMicFailed =
    "Couldn’t use the microphone. Check that one is connected, then try again. ({})";
inline constexpr const char* kSignInRequired = "Sign in to use Tovira.";

}  // namespace app
