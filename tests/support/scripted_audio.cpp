/*
 * Plays a prepared script of samples through the audio input interface, from a thread per stream.
 * Setters store the script in the device under its mutex; build_input_stream checks the request
 * and makes a ScriptedStream, which copies the script, so later changes reach only streams built
 * afterwards. After play(), the stream's thread calls the data callback buffer by buffer, paced by
 * the clock, and updates the device's counters, on which wait_played and wait_buffers wait.
 * Destroying the stream stops and joins that thread.
 */
#include "support/scripted_audio.h"

#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace testsupport {

Wav read_wav(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
    Wav wav;
    wav.rate = static_cast<uint32_t>(info.samplerate);
    wav.channels = static_cast<uint16_t>(info.channels);
    wav.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(f, wav.samples.data(), info.frames);
    sf_close(f);
    return wav;
}

void write_wav(const std::filesystem::path& path, const Wav& wav) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(wav.rate);
    info.channels = wav.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + path.string());
    // Counts frames, not floats: 96000 stereo samples are 48000 frames. The channel count must not
    // be zero.
    sf_writef_float(f, wav.samples.data(), static_cast<sf_count_t>(wav.samples.size() / wav.channels));
    sf_close(f);
}

namespace {

std::atomic<int> g_device_number{0};

// Full scale is 32768, so 1.0 would overflow and is clamped, to 32767 in I16 and 65535 in U16,
// while -1.0 gives -32768 and 0. Silence is 0 in I16 but 32768 in U16.
std::vector<unsigned char> encode(const std::vector<float>& samples, ai::SampleFormat format) {
    std::vector<unsigned char> out(samples.size() * ai::sample_size(format));
    for (size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        unsigned char* at = out.data() + i * ai::sample_size(format);
        switch (format) {
            case ai::SampleFormat::F32: std::memcpy(at, &x, 4); break;
            case ai::SampleFormat::I16: {
                const auto v = static_cast<int16_t>(std::clamp(std::lround(x * 32768.0f), -32768L, 32767L));
                std::memcpy(at, &v, 2);
                break;
            }
            case ai::SampleFormat::U16: {
                const auto v =
                    static_cast<uint16_t>(std::clamp(std::lround(x * 32768.0f) + 32768L, 0L, 65535L));
                std::memcpy(at, &v, 2);
                break;
            }
            default: throw std::runtime_error("the scripted device cannot encode this format");
        }
    }
    return out;
}

}  // namespace

// One run of the device's script. It shares ownership of the device because its thread uses the
// device's mutex and counters until the join; its own mutex_ guards stopping_.
class ScriptedStream : public ai::Stream {
public:
    ScriptedStream(std::shared_ptr<ScriptedDevice> device, ai::DataCallback data, ai::ErrorCallback error)
        : device_(std::move(device)), data_(std::move(data)), error_(std::move(error)) {
        std::lock_guard lock(device_->mutex_);
        config_ = device_->config_;
        bytes_ = device_->bytes_;
        buffer_frames_ = device_->buffer_frames_;
        speed_ = device_->speed_;
        silence_after_ = device_->silence_after_;
        error_after_ = device_->error_after_;
        hook_ = device_->thread_hook_;
        ready_ = device_->ready_;
        play_error_ = device_->play_error_;
        const size_t width = ai::sample_size(config_.sample_format);
        silence_.assign(buffer_frames_ * config_.channels * width, 0);
        // The middle of the unsigned range is silence there; zero bytes would be the lowest sample
        // value.
        if (config_.sample_format == ai::SampleFormat::U16)
            for (size_t i = 0; i < silence_.size(); i += 2) silence_[i + 1] = 0x80;  // 32768, little-endian
        device_->open_.fetch_add(1);
    }

    // Sets stopping_ under the mutex so that a wait cannot miss it, then joins before the members
    // the thread uses go away. The open count drops after the join, so a stream no longer counted
    // has no thread delivering. Must not run on the stream's own thread, which cannot join itself.
    ~ScriptedStream() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        device_->open_.fetch_sub(1);
    }

    // An injected failure starts no thread. It may succeed only once per stream: assigning over a
    // joinable std::thread ends the process.
    std::expected<void, std::string> play() override {
        if (play_error_) return std::unexpected(*play_error_);
        thread_ = std::thread([this] { run(); });
        return {};
    }

private:
    // Sleeps until `frames` frames' worth of real time (divided by the
    // speed) have passed since the start; false when asked to stop.
    bool pace(std::chrono::steady_clock::time_point start, size_t frames) {
        std::unique_lock lock(mutex_);
        if (speed_ <= 0.0) return !stopping_;
        // Measured from the start rather than from the last buffer, so delays do not add up. At
        // 48000 Hz and speed 2, 480 frames are due 5 ms after the start and 960 after 10 ms.
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(frames) / config_.sample_rate /
                                                                   speed_));
        cv_.wait_until(lock, due, [&] { return stopping_; });
        return !stopping_;
    }

    void run() {
        if (hook_) hook_();
        // The function is called without the lock held, so it may take its time; a stop is noticed
        // in the wait between two checks.
        while (ready_ && !ready_()) {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopping_; })) return;
        }
        const size_t width = ai::sample_size(config_.sample_format);
        const size_t frame_bytes = width * config_.channels;
        // An incomplete frame at the end is dropped. With an empty script this is 0 and the stream
        // counts as played at once.
        const size_t total_frames = bytes_.size() / frame_bytes;
        const auto start = std::chrono::steady_clock::now();
        size_t frame = 0;
        size_t buffers = 0;
        while (frame < total_frames) {
            const size_t n = std::min(buffer_frames_, total_frames - frame);
            // The callback gets a count of samples, not frames or bytes: 480 stereo frames are
            // 960. A 1000-frame script in buffers of 480 comes as 480, 480 and 40 frames.
            data_(bytes_.data() + frame * frame_bytes, n * config_.channels);
            frame += n;
            ++buffers;
            delivered();
            // Checked after the buffer was delivered, so 0 acts like 1. A stream that ends here is
            // not counted as played; a script with fewer buffers than that ends without the error,
            // as silence is not counted.
            if (error_after_ && buffers >= error_after_->first) {
                error_(error_after_->second);
                return;
            }
            if (!pace(start, frame)) return;
        }
        {
            // Reached once the last buffer's time has passed. The count changes under the device's
            // mutex so that wait_played cannot miss the notification.
            std::lock_guard lock(device_->mutex_);
            device_->played_streams_ += 1;
        }
        device_->cv_.notify_all();
        while (silence_after_) {
            data_(silence_.data(), buffer_frames_ * config_.channels);
            frame += buffer_frames_;
            delivered();
            if (!pace(start, frame)) return;
        }
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_; });
    }

    // Runs after the callback returned. Silent buffers count too, and the total spans the device's
    // streams.
    void delivered() {
        device_->buffers_.fetch_add(1);
        device_->cv_.notify_all();
    }

    std::shared_ptr<ScriptedDevice> device_;
    ai::DataCallback data_;
    ai::ErrorCallback error_;
    ai::InputConfig config_;
    std::vector<unsigned char> bytes_;
    std::vector<unsigned char> silence_;
    size_t buffer_frames_ = 0;
    double speed_ = 0.0;
    bool silence_after_ = false;
    std::optional<std::pair<size_t, std::string>> error_after_;
    std::function<void()> hook_;
    std::function<bool()> ready_;
    std::optional<std::string> play_error_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

ScriptedDevice::ScriptedDevice(ai::InputConfig config)
    : config_(config), name_(fmt::format("Scripted input {}", g_device_number.fetch_add(1))) {}

ScriptedDevice::~ScriptedDevice() = default;

// Converts with the format set at this moment: a later set_config does not convert the bytes
// again, so a change of format must come first.
void ScriptedDevice::play(std::vector<float> interleaved) {
    std::lock_guard lock(mutex_);
    bytes_ = encode(interleaved, config_.sample_format);
}

void ScriptedDevice::play_raw(std::vector<unsigned char> bytes) {
    std::lock_guard lock(mutex_);
    bytes_ = std::move(bytes);
}

// Must be above zero, or run() would never advance through the script.
void ScriptedDevice::set_buffer_frames(size_t frames) {
    std::lock_guard lock(mutex_);
    buffer_frames_ = frames;
}

void ScriptedDevice::set_speed(double times_real_time) {
    std::lock_guard lock(mutex_);
    speed_ = times_real_time;
}

void ScriptedDevice::set_silence_after(bool on) {
    std::lock_guard lock(mutex_);
    silence_after_ = on;
}

void ScriptedDevice::set_config(ai::InputConfig config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

void ScriptedDevice::set_name(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

void ScriptedDevice::fail_config(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    config_error_ = std::move(error);
}

void ScriptedDevice::fail_build(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    build_error_ = std::move(error);
}

// The stream copies this when it is built, so setting it between the build and play() has no
// effect on that stream.
void ScriptedDevice::fail_play(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    play_error_ = std::move(error);
}

void ScriptedDevice::throw_on_build(std::optional<std::string> what) {
    std::lock_guard lock(mutex_);
    build_throw_ = std::move(what);
}

void ScriptedDevice::set_build_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    build_delay_ = delay;
}

void ScriptedDevice::build_when(std::function<bool()> ready) {
    std::lock_guard lock(mutex_);
    build_ready_ = std::move(ready);
}

void ScriptedDevice::error_after(size_t buffers, std::string description) {
    std::lock_guard lock(mutex_);
    error_after_.emplace(buffers, std::move(description));
}

void ScriptedDevice::on_stream_thread(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    thread_hook_ = std::move(hook);
}

void ScriptedDevice::deliver_when(std::function<bool()> ready) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(ready);
}

// played_streams_ is never reset, so waiting for a second stream takes `streams` = 2.
bool ScriptedDevice::wait_played(std::chrono::milliseconds timeout, size_t streams) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return played_streams_ >= streams; });
}

bool ScriptedDevice::wait_buffers(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return buffers_.load() >= n; });
}

std::expected<std::string, std::string> ScriptedDevice::name() {
    std::lock_guard lock(mutex_);
    if (!name_) return std::unexpected(std::string("the device name cannot be read"));
    return *name_;
}

std::expected<ai::InputConfig, std::string> ScriptedDevice::default_input_config() {
    std::lock_guard lock(mutex_);
    config_reads_.fetch_add(1);
    if (config_error_) return std::unexpected(*config_error_);
    return config_;
}

// The injected throw is checked before the delay and the other failures after it, so a build error
// or configuration set during the wait still counts.
std::expected<std::unique_ptr<ai::Stream>, std::string> ScriptedDevice::build_input_stream(
    const ai::StreamConfig& config, ai::SampleFormat format, ai::DataCallback data, ai::ErrorCallback error) {
    std::chrono::milliseconds delay;
    std::function<bool()> ready;
    {
        std::lock_guard lock(mutex_);
        if (build_throw_) throw std::runtime_error(*build_throw_);
        delay = build_delay_;
        ready = build_ready_;
    }
    // The lock is free during the wait, so the setters and queries stay usable from other threads.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    while (ready && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard lock(mutex_);
        if (build_error_) return std::unexpected(*build_error_);
        if (config.sample_rate != config_.sample_rate || config.channels != config_.channels ||
            format != config_.sample_format)
            return std::unexpected(fmt::format("the device does not support {}Hz, {} channels, {}", config.sample_rate,
                                               config.channels, ai::sample_format_name(format)));
    }
    // The lock is released by now because the ScriptedStream constructor takes the same mutex.
    // shared_from_this needs a device owned by a shared_ptr.
    built_.fetch_add(1);
    return std::unique_ptr<ai::Stream>(
        std::make_unique<ScriptedStream>(shared_from_this(), std::move(data), std::move(error)));
}

// Streams already built keep the earlier device alive.
void ScriptedHost::set_device(std::shared_ptr<ScriptedDevice> device) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
}

std::shared_ptr<ai::Device> ScriptedHost::default_input_device() {
    std::lock_guard lock(mutex_);
    return device_;
}

}  // namespace testsupport
