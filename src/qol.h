// While the user dictates: the start and stop sounds, pausing whatever media
// plays and muting the system output — and putting all of it back after,
// even when a stop overtakes a start that is still muting, when an unmute
// fails, or at quit. The system calls run on worker threads; the pending
// flags carry an unfinished restore over to the next stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "platform/media.h"
#include "platform/sounds.h"

namespace qol {

// One per process, shared with the worker threads.
struct QolState {
    std::mutex state_lock;  // short reads and writes of the fields below
    std::mutex work_lock;   // held by a start or stop worker for its whole work
    uint64_t session = 0;
    bool active = false;
    bool muted = false;
    bool paused = false;
    bool pending_unmute = false;
    bool pending_resume = false;
    bool starting = false;
    bool stopping = false;
    uint64_t worked_session = 0;  // the session the last start worker finished
};

enum class RunError { Failed, TimedOut };
std::string_view run_error_name(RunError e);

void recording_started(const config::AppConfig& settings, const std::shared_ptr<QolState>& state);
// The stop worker when one was started (the quit path joins it; others
// detach it).
std::optional<std::thread> recording_stopped(const config::AppConfig& settings,
                                             const std::shared_ptr<QolState>& state);

// The quit path: stops whatever still records and waits for the stop worker,
// so that nothing a dictation paused or muted stays that way after we go.
void stop_at_quit(const config::AppConfig& settings, const std::shared_ptr<QolState>& state);

void play_sound(std::string_view name, float volume);
bool mute_system_audio();
bool restore_system(bool resume, bool unmute);

// Runs a system program (absolute path, never looked up on PATH) with a
// 2 s limit; its standard output trimmed, or why not.
std::expected<std::string, RunError> run_tool(const std::string& program, const std::vector<std::string>& args);

// The mixer control program ("/usr/bin/pactl"); tests point it at a fake.
std::string mixer_program();
void set_mixer_program(std::string path);
// The limit of one tool run (2 s); tests shorten it.
void set_run_limit(std::chrono::milliseconds limit);
// The sound library (libcanberra); tests put in a recording one. Clears
// the sound cache.
void set_sound_library(std::shared_ptr<platform::sounds::Library> library);

namespace media {
// The media backend (MPRIS), loaded once; null when unavailable.
std::shared_ptr<platform::media::Media> media_remote();
bool is_playing();
bool pause_if_playing();
// Replaces the backend (tests); the next use does not load MPRIS.
void set_media(std::shared_ptr<platform::media::Media> media);
}  // namespace media

}  // namespace qol
