// The other side of a meeting: what this computer plays, taken from the
// sound server's monitor of the default output, turned into the same 50 ms
// 16 kHz frames as the microphone, tagged system, in the recording's frame
// channel with its `Health` and stop flag.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "meeting/capture.h"

namespace meeting::system_audio::imp {

// The sound server answers and offers a monitor of its default output.
bool supported();
// 0 granted, 1 denied, 2 unknown.
int access();
// Starts the capture thread "kelvor-meeting-system-audio"; waits at most 5 s
// for its answer (no answer: the capture goes on in the background).
std::expected<capture::SystemAudioCapture, std::string> start(capture::FrameSender sender, capture::HealthRef health,
                                                              capture::StopFlag stop);

// The "needs-permission: …" text.
std::string needs_permission_text();

// Tests: the clock the capture keeps pace with and checks the permission on
// (none: the steady clock). Read when a capture starts.
void set_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> now);
// Tests: how long `start` waits for the capture thread (none: 5 s).
void set_start_timeout_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace meeting::system_audio::imp

namespace meeting::system_audio {

// The default output's route: "bluetooth", "headphones", "built_in_speaker"
// or "unknown".
std::string output_route();

}  // namespace meeting::system_audio
