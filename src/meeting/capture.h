// What both capture sources of a meeting-like recording share: the 50 ms
// frame and its bounded channel, the shared `Health` record, the stop flag,
// the capture handle, and the microphone capture itself. Recording, the live
// helper and the practice recorder each make their own channel, `Health` and
// flag; a capture never blocks on the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chan.h"
#include "meeting/session.h"

namespace platform::audio_input {
class Host;
}

namespace meeting::capture {

using Source = session::Source;

// Samples in one frame: 50 ms of 16 kHz mono.
inline constexpr size_t kFrameSamples = 800;
// Slots of a recording's frame channel (60 s of one source).
inline constexpr size_t kFrameSlots = 1200;

struct Frame {
    Source source = Source::Mic;
    std::vector<float> samples;  // always kFrameSamples
};

using FrameSender = chan::Sender<Frame>;
using FrameReceiver = chan::Receiver<Frame>;
// A frame channel of kFrameSlots.
inline std::pair<FrameSender, FrameReceiver> make_frame_channel() { return chan::make_bounded<Frame>(kFrameSlots); }

// One per recording, shared by its captures and its consumer.
struct Health {
    std::mutex mutex;
    std::optional<std::string> mic_error;     // the latest microphone stream error
    std::optional<std::string> system_error;  // the system-audio capture's failure
    uint64_t dropped_frames = 0;              // frames that found the channel full
};
using HealthRef = std::shared_ptr<Health>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The handle of one running capture thread (the microphone's or the system
// audio's). Stopping it, or destroying it, raises the shared stop flag (which
// ends every capture of the recording) and waits for its thread.
class SystemAudioCapture {
public:
    SystemAudioCapture(StopFlag stop, std::thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
    SystemAudioCapture(SystemAudioCapture&&) noexcept = default;
    SystemAudioCapture& operator=(SystemAudioCapture&& other) noexcept {
        if (this != &other) {
            stop();
            stop_ = std::move(other.stop_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~SystemAudioCapture() { stop(); }

    void stop() {
        if (stop_) stop_->store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
    }

private:
    StopFlag stop_;
    std::thread thread_;
};

// Offers a frame without waiting: a full channel drops it and counts it in
// `health`; a channel whose receiver is gone drops it silently.
void try_send_frame(const FrameSender& sender, Health& health, Source source, std::vector<float> samples);

// Starts the microphone capture on the default input device of `host` (none:
// the program's microphone host, see `set_host`). Waits at most 5 s for the
// device; the error texts are the user's ("no microphone was found", ...,
// "the microphone did not start in time"). A start that fails or times out
// never raises `stop`: the recording may go on with its other captures, and a
// microphone that opens after the time-out is released at once.
std::expected<SystemAudioCapture, std::string> start_mic(FrameSender sender, HealthRef health, StopFlag stop);

// The one-shot answer of the capture thread: the device's name once the
// stream plays, or the reason it could not. A thread that ends without
// answering drops its sender, which closes the channel.
using StartAnswer = std::expected<std::string, std::string>;
using AnswerSender = chan::Sender<StartAnswer>;

// The capture thread's body: opens the default input device of `host()`,
// answers, then captures until `stop` or `abandon` is raised and releases
// the stream. `abandon` belongs to this capture alone (its starter raises it
// when it stopped waiting for the answer); `stop` is the recording's.
void run_mic(FrameSender sender, HealthRef health, StopFlag stop, StopFlag abandon, AnswerSender answer);

// The microphone host meeting captures use (the application's: the scripted
// one in the harness); none: the system's.
void set_host(std::shared_ptr<platform::audio_input::Host> host);
std::shared_ptr<platform::audio_input::Host> host();

// Tests: the answer time limit of `start_mic` (none: 5 s).
void set_start_timeout_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace meeting::capture
