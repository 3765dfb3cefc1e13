// A scripted audio input device for capture tests: plays given samples (or a
// WAV file) at a chosen rate, channel count, sample format and buffer size,
// with injected failures and delays, so every capture test is deterministic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_input.h"

namespace testsupport {

namespace ai = platform::audio_input;

// A decoded WAV file: interleaved float samples.
struct Wav {
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::vector<float> samples;
};
Wav read_wav(const std::filesystem::path& path);
void write_wav(const std::filesystem::path& path, const Wav& wav);

class ScriptedDevice : public ai::Device, public std::enable_shared_from_this<ScriptedDevice> {
public:
    // Reports (and accepts streams of) `config`. The name is unique to this
    // device unless set.
    explicit ScriptedDevice(ai::InputConfig config);
    ~ScriptedDevice() override;

    // ---- Script (set before the stream is built) ----
    // Interleaved samples, given as floats in [-1, 1] and converted to the
    // device's sample format (I16: ×32768 rounded; U16: that + 32768).
    void play(std::vector<float> interleaved);
    // Raw interleaved samples in the device's format.
    void play_raw(std::vector<unsigned char> bytes);
    void set_buffer_frames(size_t frames);
    // How fast buffers come, as a multiple of real time; 0 = back to back.
    void set_speed(double times_real_time);
    // After the script ends: play silence at the same pace (true) or stop
    // delivering (false, the default).
    void set_silence_after(bool on);

    // What the device reports from now on (and accepts when building).
    void set_config(ai::InputConfig config);
    void set_name(std::optional<std::string> name);  // none: the name cannot be read

    // Failures and delays.
    void fail_config(std::optional<std::string> error);
    void fail_build(std::optional<std::string> error);
    void fail_play(std::optional<std::string> error);
    void throw_on_build(std::optional<std::string> what);
    void set_build_delay(std::chrono::milliseconds delay);
    // Holds every build of a stream back until `ready` holds (checked every
    // millisecond), as a device that takes its time to open.
    void build_when(std::function<bool()> ready);
    // Reports a stream error after this many buffers, then delivers nothing.
    void error_after(size_t buffers, std::string description);
    // Runs on the stream's thread before its first buffer.
    void on_stream_thread(std::function<void()> hook);
    // Holds the first buffer back until `ready` holds (checked every
    // millisecond), as a real device delivers only some time after it starts.
    void deliver_when(std::function<bool()> ready);

    // ---- Observations ----
    // Waits until a stream delivered every scripted sample (counting only
    // streams built after the call's `since` count of finished streams).
    bool wait_played(std::chrono::milliseconds timeout = std::chrono::seconds(20), size_t streams = 1);
    // Waits until at least `n` buffers were delivered.
    bool wait_buffers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    size_t buffers_delivered() const { return buffers_.load(); }
    int streams_built() const { return built_.load(); }
    int streams_open() const { return open_.load(); }
    int config_reads() const { return config_reads_.load(); }

    // ai::Device
    std::expected<std::string, std::string> name() override;
    std::expected<ai::InputConfig, std::string> default_input_config() override;
    std::expected<std::unique_ptr<ai::Stream>, std::string> build_input_stream(const ai::StreamConfig& config,
                                                                             ai::SampleFormat format,
                                                                             ai::DataCallback data,
                                                                             ai::ErrorCallback error) override;

private:
    friend class ScriptedStream;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    ai::InputConfig config_;
    std::optional<std::string> name_;
    std::vector<unsigned char> bytes_;
    size_t buffer_frames_ = 480;
    double speed_ = 0.0;
    bool silence_after_ = false;
    std::optional<std::string> config_error_, build_error_, play_error_, build_throw_;
    std::chrono::milliseconds build_delay_{0};
    std::function<bool()> build_ready_;
    std::optional<std::pair<size_t, std::string>> error_after_;
    std::function<void()> thread_hook_;
    std::function<bool()> ready_;
    size_t played_streams_ = 0;  // streams that delivered their whole script
    std::atomic<size_t> buffers_{0};
    std::atomic<int> built_{0};
    std::atomic<int> open_{0};
    std::atomic<int> config_reads_{0};
};

class ScriptedHost : public ai::Host {
public:
    explicit ScriptedHost(std::shared_ptr<ScriptedDevice> device = nullptr) : device_(std::move(device)) {}
    void set_device(std::shared_ptr<ScriptedDevice> device);
    std::shared_ptr<ai::Device> default_input_device() override;

private:
    std::mutex mutex_;
    std::shared_ptr<ScriptedDevice> device_;
};

// A host whose default input is always `device` (none when null): for
// tests that drive a device of their own by hand.
class OneDeviceHost : public ai::Host {
public:
    explicit OneDeviceHost(std::shared_ptr<ai::Device> device) : device_(std::move(device)) {}
    std::shared_ptr<ai::Device> default_input_device() override { return device_; }

private:
    std::shared_ptr<ai::Device> device_;
};

// A device format for tests: 32-bit float unless said otherwise.
inline platform::audio_input::InputConfig input_config(
    uint32_t rate, uint16_t channels,
    platform::audio_input::SampleFormat format = platform::audio_input::SampleFormat::F32) {
    return platform::audio_input::InputConfig{rate, channels, format, std::nullopt};
}

}  // namespace testsupport
