// Microphone capture for dictation. One long-lived thread owns the
// microphone: it opens the default input device's stream when a dictation
// starts and closes it when the dictation stops. The real-time data handler
// mixes the device's channels to mono, keeps them at the device rate in the
// wire copy, resamples to 16 kHz, applies the microphone gain and hands the
// result to the speech detector, which sorts it into the speech, preview and
// recent buffers. The rest of the program reaches all of it through
// `AudioHandle` and the `SharedAudioState` it shares.
//
// Lock order: start_stop -> native (the capture lock) -> speech -> preview;
// vad (the level lock) -> recent -> speech -> preview; start_stop ->
// pending_stop_ack. `reported_wire_loss` is taken alone.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"
#include "platform/audio_input.h"
#include "resample.h"
#include "segbuf.h"

namespace audio {

// ---- Constants ------------------------------------------------------------

inline constexpr uint32_t kSpeechRate = 16000;
// The longest recording a dictation keeps going for.
inline constexpr uint64_t MAX_RECORDING_SECS = 600;
// The wire copy: 10 s more than the longest recording, in 5-second segments.
inline constexpr uint64_t kWireCopySecs = MAX_RECORDING_SECS + 10;
inline constexpr uint64_t kSegmentSecs = 5;
// Room reserved at start: 610 s at 16 kHz in speech and preview; the recent
// tail plus more than one second of input.
inline constexpr size_t kSpeechReserve = 9'760'000;
inline constexpr size_t kRecentReserve = 112'000;
// The recent tail: 5 s at 16 kHz.
inline constexpr size_t kRecentMax = 80'000;
// The speech detector's block (32 ms) and pre-roll (300 ms).
inline constexpr size_t kBlock = 512;
inline constexpr size_t kPreRoll = 4'800;
// Copies hold a lock the callback needs for at most this many samples.
inline constexpr size_t kCopySlice = 16'384;

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier.
uint64_t now_ms();

// ---- Small building blocks ------------------------------------------------

// A value behind its own mutex.
template <class T>
class Locked {
public:
    class Guard {
    public:
        Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        Guard(std::unique_lock<std::mutex> l, T& v) : lock_(std::move(l)), value_(&v) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { lock_.unlock(); }
        bool owns_lock() const { return lock_.owns_lock(); }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guard lock() { return Guard(mutex_, value_); }
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        return Guard(std::move(l), value_);
    }

private:
    std::mutex mutex_;
    T value_{};
};

// The one-shot acknowledgement of a `Stop`: the capture thread sends one unit
// message once the stream is closed.
class AckSender;
class AckReceiver {
public:
    enum class Result { Acked, Disconnected, Pending };
    // Waits until the acknowledgement arrives, its sender is dropped, or the
    // deadline passes (then Pending).
    Result wait_until(std::chrono::steady_clock::time_point deadline);
    // Looks without waiting.
    Result try_recv();

    struct Shared;

private:
    friend std::pair<AckSender, AckReceiver> ack_channel();
    std::shared_ptr<Shared> shared_;
};

class AckSender {
public:
    AckSender() = default;
    AckSender(AckSender&&) noexcept = default;
    AckSender& operator=(AckSender&&) noexcept;
    ~AckSender();
    // Sends the acknowledgement (ignored when the receiver is gone) and
    // drops the sender.
    void send();

private:
    friend std::pair<AckSender, AckReceiver> ack_channel();
    void drop();
    std::shared_ptr<AckReceiver::Shared> shared_;
};

std::pair<AckSender, AckReceiver> ack_channel();

// ---- The capture's records ------------------------------------------------

// A 16 kHz sample buffer and the count of times it was emptied or replaced.
struct SampleBuffer {
    std::vector<float> samples;
    uint64_t resets = 0;
};

// Voice-activity settings and state, behind the level lock.
struct VadState {
    uint64_t hangover = 40'000;   // quiet samples that end speech
    uint64_t min_speech = 2'400;  // shortest speech that counts (150 ms)
    uint64_t silence_run = 0;     // quiet samples since the last loud block, in speech
    uint64_t speech_run = 0;      // samples of the current speech segment
    float threshold = 0.016f;     // block RMS above which a block is loud
    float gain = 1.0f;            // microphone gain applied by the data handler
    float level = 0.0f;           // RMS of the last block
    bool in_speech = false;
    // Where the capture is in its own audio: the 16 kHz samples fed since it
    // started, and the wall-clock time of the first of them (0 until the
    // first batch). The speech marks are taken from these, so that they tell
    // when the sound was captured, not when this thread got to it.
    uint64_t fed = 0;
    uint64_t origin_ms = 0;
};

// The messages on the capture thread's command channel.
struct StartCommand {};
struct StopCommand {
    AckSender ack;
};
struct WarmCommand {};
using AudioCommand = std::variant<StartCommand, StopCommand, WarmCommand>;

// How long the capture thread and the handle wait. Tests shorten them.
struct Timings {
    std::chrono::milliseconds tick{250};       // the thread's periodic step
    std::chrono::milliseconds stop_wait{5000}; // a stop's acknowledgement, and a start's wait for a late one
    std::chrono::milliseconds vad_tick{1000};  // between "VAD tick" lines while speaking
};

// The capture's shared state, one per handle family (one per process in the
// program). Times are wall-clock milliseconds since the Unix epoch, 0 when
// unset.
struct SharedAudioState {
    Locked<std::vector<float>> recent;            // the last 16 kHz samples, at most kRecentMax
    Locked<segbuf::SegmentedBuffer> native;       // the wire copy; its mutex is the capture lock
    Locked<SampleBuffer> speech;                  // the dictation's speech at 16 kHz
    Locked<SampleBuffer> preview;                 // the same speech, drained by the live preview
    std::atomic<uint64_t> generation{0};          // +1 at every accepted start and every release
    std::atomic<uint64_t> start_asked_ms{0};      // when the last start was accepted; 0 once reported
    std::atomic<uint64_t> first_audio_ms{0};      // first callback with audio of this capture
    Locked<VadState> vad;                         // its mutex is the level lock
    Locked<std::optional<AckReceiver>> pending_stop_ack;
    // When the handler last got a loud batch (the voice-activity and live
    // preview pauses are measured from it, on the same clock as their own).
    std::atomic<uint64_t> last_loud_ms{0};
    // The dictation's speech marks, from the audio's own position: the
    // capture's origin plus the samples before the mark (see VadState).
    std::atomic<uint64_t> speech_start_ms{0};   // the first loud block of the last speech segment
    std::atomic<uint64_t> speech_last_loud_ms{0};  // the end of a loud batch's last loud block
    std::atomic<uint64_t> speech_end_ms{0};     // the end of the block that ended speech
    std::atomic<uint32_t> peak_level{0};          // bits of the loudest block level (a float)
    std::atomic<uint32_t> device_rate{0};         // rate of this capture's open stream; 0 while none
    std::atomic<uint32_t> speech_starts{0};
    std::atomic<uint32_t> speech_ends{0};
    Locked<std::optional<segbuf::WireLoss>> reported_wire_loss;
    std::atomic<bool> stream_live{false};         // the thread holds an open, playing stream
    std::atomic<bool> recording{false};           // a dictation wants audio
    std::atomic<bool> release_pending{false};     // a release waits to run
    std::mutex start_stop;                        // serialises start, stop and the release
    std::atomic<bool> speaking{false};            // speech is in progress
    Locked<std::string> start_error;              // why the last start's stream did not open

    // Takes the voice-activity settings: threshold = sensitivity × 0.02 +
    // 0.006; gain = micGain clamped to [0.5, 8]; hangover = timeout clamped
    // to [0.5, 600] s × 16 000, truncated (not a number gives 0).
    void apply_settings(float vad_sensitivity, float mic_gain, float vad_timeout_secs);

    // Gives back the memory of a finished dictation's capture, unless a
    // start or stop is running, a newer dictation records, or the last stop
    // is unconfirmed; then the release waits in `release_pending` for the
    // thread's next step. `from_thread` runs only a pending release.
    void release_capture(bool from_thread);

    // With the capture lock held: advances the generation, unsizes the wire
    // copy, takes the storage of speech and preview, releases the capture
    // lock and then frees it all.
    void free_capture(Locked<segbuf::SegmentedBuffer>::Guard capture_lock);

    float peak() const;
    // Raises `peak_level` to `level` when higher (atomic maximum on the bits,
    // which order non-negative floats correctly).
    void raise_peak(float level);
};

// ---- The handle -----------------------------------------------------------

namespace detail {
struct CommandChannel;
struct SenderToken;
}  // namespace detail

class Capture;

// The handle of the capture thread. Copies talk to the same thread; the
// thread ends once every copy is gone. A default-made handle has no thread:
// its starts fail with "the audio thread is not running".
class AudioHandle {
public:
    AudioHandle();

    // Builds the shared state and starts the capture thread on `host`.
    static AudioHandle make(std::shared_ptr<platform::audio_input::Host> host = platform::audio_input::system_host(),
                            Timings timings = {});

    // Begins a dictation's capture: resets the buffers and queues `Start`
    // without waiting for the stream. Waits (at most the stop wait) only for
    // a previous stop that the thread has not confirmed. Errors: "the
    // microphone is still busy stopping the last recording", "the audio
    // thread is not running".
    std::expected<void, std::string> start();

    // Ends the capture and returns the dictation's speech at 16 kHz (empty
    // when nothing counted as speech, with the reason logged). Waits at most
    // the stop wait for the thread to close the stream.
    std::vector<float> stop();

    // Asks the thread to read the default input device's format ahead of
    // the first dictation.
    void warm();

    // A view of the current capture's wire copy for the live stream.
    Capture capture() const;

    SharedAudioState& state() const { return *state_; }
    const std::shared_ptr<SharedAudioState>& shared() const { return state_; }

private:
    bool send(AudioCommand command) const;

    std::shared_ptr<detail::SenderToken> sender_;
    std::shared_ptr<SharedAudioState> state_;
    Timings timings_;
};

// One dictation's capture as the live stream sees it: valid while the
// capture generation is the one read when the view was made.
class Capture {
public:
    Capture(AudioHandle handle, uint64_t generation) : handle_(std::move(handle)), generation_(generation) {}

    uint64_t generation() const { return generation_; }
    // The open stream's rate, or 0 (also when the capture was replaced).
    uint32_t device_rate() const;
    // Wire-copy samples so far, or 0 when the capture was replaced.
    uint64_t native_len() const;
    // The wire-copy samples [from, to) that exist; none when the capture was
    // replaced before or during the read.
    std::optional<std::vector<float>> read_native(uint64_t from, uint64_t to) const;
    // The speech threshold and the gain.
    std::pair<float, float> levels() const;

private:
    AudioHandle handle_;
    uint64_t generation_;
};

// ---- Buffers ----------------------------------------------------------------

// Every sample of a 16 kHz buffer, copied in slices so the callback is never
// held up for long; with `reset` the buffer is emptied in the same hold of
// its mutex as the last slice.
std::vector<float> copy_out(Locked<SampleBuffer>& buffer, bool reset);

// Keeps up to two ready spare segments for the wire copy and logs a new loss
// once. Runs on the capture thread, never in the callback.
void top_up_native_buffer(SharedAudioState& state);

// The `speech` samples as a JSON array (a sample that is not finite is null).
nlohmann::ordered_json speech_buffer_json(SharedAudioState& state);

// ---- Speech detection ---------------------------------------------------------

// Takes one batch of 16 kHz samples from the data handler: decides speech
// per 512-sample block, fills speech and preview, appends everything to the
// recent tail.
void feed_16k(SharedAudioState& state, std::span<const float> batch);

// Why a stop kept nothing, from the loudest block level and the threshold.
std::string_view empty_stop_reason(float peak, float threshold);

// ---- Input stream ---------------------------------------------------------------

using platform::audio_input::InputConfig;
using platform::audio_input::SampleFormat;

struct FormatRead {
    InputConfig format;
    bool kept = false;  // it came from the format cache
};

// The device's input format, from the process-wide format cache when the
// device's (non-empty) name matches the cached one.
std::expected<FormatRead, std::string> input_format(platform::audio_input::Device& device);

// Empties the format cache.
void clear_format_cache();

// Validates the format, sizes the wire copy, builds and starts the stream.
std::expected<std::unique_ptr<platform::audio_input::Stream>, std::string> open_stream(
    platform::audio_input::Device& device, const InputConfig& format, const std::shared_ptr<SharedAudioState>& state);

// The stream's data handler: everything it needs is reserved when it is
// made, so handling a buffer of up to one second per chunk allocates nothing.
class InputHandler {
public:
    InputHandler(std::shared_ptr<SharedAudioState> state, uint32_t rate, uint16_t channels);

    // One buffer of interleaved samples (float, int16_t or uint16_t).
    template <class T>
    void on_data(std::span<const T> interleaved);

    const resample::Resampler& resampler() const { return resampler_; }

private:
    std::vector<float> mono_;
    resample::Resampler resampler_;
    std::vector<float> gained_;
    std::shared_ptr<SharedAudioState> state_;
    uint32_t rate_;
    uint16_t channels_;
};

// The stream's error handler.
void on_stream_error(SharedAudioState& state, std::string_view description);

// ---- Start-up and commands ---------------------------------------------------

// Applies the voice-activity settings of a settings record.
void apply_config(SharedAudioState& state, const config::AppConfig& settings);

// The start-up's capture: the handle and its thread, the settings applied,
// and the microphone's path warmed when `warm` (the microphone is allowed).
AudioHandle start_capture(const config::AppConfig& settings, bool warm = true,
                          std::shared_ptr<platform::audio_input::Host> host = platform::audio_input::system_host());

}  // namespace audio
