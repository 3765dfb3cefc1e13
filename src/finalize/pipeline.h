// The finalization of one stopped dictation: from the stop to verified text
// at the caret. `run` fixes what the dictation is and waits for the writer
// lock; `finalize_body` runs the stages; the exits and follow-ups leave the
// overlay, the records and the trace tidy on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asynclock.h"
#include "config.h"
#include "finalize/contract.h"
#include "platform/framework.h"

namespace app {
struct AppState;
}

namespace finalize::pipeline {

using Result = std::expected<void, std::string>;

// ---- The stop (run) -------------------------------------------------------

// Finalizes the stopped dictation `id`: fixes its settings, kind, write
// target and stream, stops the audio, gives the session lock back, waits
// for the writer lock and runs the body. Blocks until the body has ended;
// the error is the body's, or "finalize worker failed: …".
Result run(fw::AppHandle& app, asynclock::OwnedGuard session_guard, uint64_t id);
// `run` in the shape of the session's finalization slot: the error text, or
// none.
std::optional<std::string> finalize_dictation(fw::AppHandle& app, asynclock::OwnedGuard session_guard, uint64_t id);
// The audio stop: the dictation's samples.
std::vector<float> take_stopped(app::AppState& state);
// Tests without a capture thread: what the audio stop gives (empty: the
// real stop).
void set_audio_stop_for_tests(std::function<std::vector<float>()> stop);
// The body with the writer lock held, the overlay rested when it fails.
Result run_owned(Stopped stopped, asynclock::OwnedGuard writer, fw::AppHandle& app);

// The settings that finish a dictation: the recorded snapshot, moved off
// Cloud when the user left Cloud since; without a snapshot the current
// settings, moved to the on-device preset when they are Cloud settings.
config::AppConfig settings_for(const std::optional<config::AppConfig>& recorded, const config::AppConfig& current);

// Milliseconds of speech in 16 kHz samples: blocks of 512 whose root mean
// square is above `threshold`.
uint64_t speech_ms_of(std::span<const float> samples, float threshold);

// What a dictation is from the assistant and command session slots.
DictationKind kind_of(app::AppState& state, uint64_t id);

// The contract fixed where the user is at the stop, and the one the start
// set-up stored.
Contract capture_contract_at_stop(uint64_t id);
Contract contract_from_start(app::AppState& state, uint64_t id);

// ---- The body --------------------------------------------------------------

Result finalize_body(fw::AppHandle& app, Stopped stopped);
// How long a voice command may take to draft (60 s); tests shorten it.
void set_command_wait(std::chrono::milliseconds wait);

// ---- Shared helpers of the exits ---------------------------------------------

// Runs `action` under the state lock while `id` is still the current session.
// True when it ran.
bool if_latest(app::AppState& state, uint64_t id, const std::function<void()>& action);

// Empties the live-preview text and tells the pages, while `id` is current.
void clear_preview(fw::AppHandle& app, app::AppState& state, uint64_t id);
// Status "idle" and the menu-bar item at rest, while `id` is current.
void show_idle(fw::AppHandle& app, app::AppState& state, uint64_t id);
// Status "error" (the pill shows that the dictation could not be finished)
// and the menu-bar item at rest, while `id` is current.
void show_failed(fw::AppHandle& app, app::AppState& state, uint64_t id);
// 5 s later, puts the overlay at rest when `id` is still current and nothing
// records. Returns at once.
void hide_overlay_later(fw::AppHandle& app, uint64_t id);
// The backup's delay (5 s); tests shorten it.
void set_overlay_backup_delay(std::chrono::milliseconds delay);
// At quit, before the application goes: the backup timers still waiting are
// cancelled and one putting the overlay at rest is waited for (up to
// `limit`); false when one did not end in time. A dictation that finishes
// after this starts no timer: the overlay goes with the application.
bool cancel_overlay_timers(std::chrono::milliseconds limit);
// Tests run many applications in one process: timers start again.
void reopen_overlay_timers_for_tests();
// The text could not be written: history, clipboard for a manual paste, and
// the user told where it is.
void keep_unwritten(fw::AppHandle& app, app::AppState& state, uint64_t id, const std::string& text);

// The typing-idle source of the idle guard: milliseconds since the last
// key-down of the session. Tests and the desktop layer replace it.
void set_typing_idle_source(std::function<uint64_t()> source);
uint64_t typing_idle_ms();

}  // namespace finalize::pipeline

namespace finalize::contract {

enum class Ensure { Front, Reactivated, Failed };

// Brings the contract application to the front for the write (600 ms, 50 ms
// polls). pid 0 and an application already in front need nothing.
Ensure ensure(uint32_t pid);

}  // namespace finalize::contract

// The module's other parts.
#include "finalize/pipeline_clipboard.h"
#include "finalize/pipeline_continuation.h"
#include "finalize/pipeline_exits.h"
#include "finalize/pipeline_stage_calls.h"
#include "finalize/pipeline_trace.h"
#include "finalize/pipeline_transcribe.h"
#include "finalize/pipeline_typing.h"
#include "finalize/pipeline_write.h"
