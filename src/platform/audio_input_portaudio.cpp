// The system host over PortAudio. PortAudio converts any device to the
// sample format asked for, so every device reports 32-bit float samples.
#include "platform/audio_input.h"

#include <portaudio.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

#include "logging.h"

namespace platform::audio_input {

namespace {

// ALSA and JACK print their probing chatter on standard error while PortAudio
// enumerates devices (every missing card, an absent JACK server). It goes to
// the log at debug level instead. Both libraries come in with PortAudio, so
// their hooks are looked up rather than linked.
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    if (!logging::enabled(logging::Level::Debug)) return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    logging::debug("[audio] alsa {}:{} ({}): {} (error {})", file ? file : "?", line, function ? function : "?", text,
                   err);
}

void jack_message(const char* text) { logging::debug("[audio] jack: {}", text ? text : ""); }

void quiet_library_chatter() {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using AlsaSet = int (*)(AlsaHandler);
    using JackSet = void (*)(void (*)(const char*));
    if (auto set = reinterpret_cast<AlsaSet>(::dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) set(alsa_message);
    if (auto set = reinterpret_cast<JackSet>(::dlsym(RTLD_DEFAULT, "jack_set_error_function"))) set(jack_message);
    if (auto set = reinterpret_cast<JackSet>(::dlsym(RTLD_DEFAULT, "jack_set_info_function"))) set(jack_message);
}

std::string pa_text(PaError error) { return Pa_GetErrorText(error); }

// The audio libraries tear their state down when the process exits (JACK's
// client library has C++ statics). A quit that comes while the capture
// thread is inside a library call, such as the start-up's first device
// scan, crashed the exiting process. Every control call into PortAudio
// holds this lock, and an exit handler takes it for good (waiting at most
// two seconds for a call in progress) so that no call starts or runs during
// the teardown. Both live until the process ends.
std::timed_mutex& library_lock() {
    static auto* lock = new std::timed_mutex;
    return *lock;
}

void close_library_for_exit() { (void)library_lock().try_lock_for(std::chrono::seconds(2)); }

using LibraryGuard = std::lock_guard<std::timed_mutex>;

std::optional<PaSampleFormat> pa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return paFloat32;
        case SampleFormat::I16: return paInt16;
        case SampleFormat::I32: return paInt32;
        case SampleFormat::I8: return paInt8;
        case SampleFormat::U8: return paUInt8;
        default: return std::nullopt;
    }
}

class PaInputStream final : public Stream {
public:
    PaInputStream(uint16_t channels, DataCallback data, ErrorCallback error)
        : channels_(channels), data_(std::move(data)), error_(std::move(error)) {}

    ~PaInputStream() override {
        closing_.store(true);
        LibraryGuard library(library_lock());
        if (stream_) {
            Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
        }
    }

    std::expected<void, std::string> open(PaDeviceIndex device, const StreamConfig& config, PaSampleFormat format) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info) return std::unexpected(std::string("the input device is gone"));
        PaStreamParameters params{};
        params.device = device;
        params.channelCount = config.channels;
        params.sampleFormat = format;
        params.suggestedLatency = info->defaultLowInputLatency;
        PaError e = Pa_OpenStream(&stream_, &params, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                                  paNoFlag, &PaInputStream::on_data, this);
        if (e != paNoError) {
            stream_ = nullptr;
            return std::unexpected(pa_text(e));
        }
        Pa_SetStreamFinishedCallback(stream_, &PaInputStream::on_finished);
        return {};
    }

    std::expected<void, std::string> play() override {
        LibraryGuard library(library_lock());
        PaError e = Pa_StartStream(stream_);
        if (e != paNoError) return std::unexpected(pa_text(e));
        return {};
    }

private:
    static int on_data(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PaInputStream*>(user);
        if (input) self->data_(input, static_cast<size_t>(frames) * self->channels_);
        return paContinue;
    }

    // The stream ended without being asked to: the device failed or went away.
    static void on_finished(void* user) {
        auto* self = static_cast<PaInputStream*>(user);
        if (!self->closing_.load()) self->error_("the input stream stopped unexpectedly");
    }

    PaStream* stream_ = nullptr;
    uint16_t channels_;
    DataCallback data_;
    ErrorCallback error_;
    std::atomic<bool> closing_{false};
};

class PaDevice final : public Device {
public:
    explicit PaDevice(PaDeviceIndex index) : index_(index) {}

    std::expected<std::string, std::string> name() override {
        LibraryGuard library(library_lock());
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info || !info->name) return std::unexpected(std::string("the device has no name"));
        return std::string(info->name);
    }

    std::expected<InputConfig, std::string> default_input_config() override {
        LibraryGuard library(library_lock());
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return std::unexpected(std::string("the input device is gone"));
        if (info->maxInputChannels <= 0) return std::unexpected(std::string("the device has no input channels"));
        InputConfig config;
        config.sample_rate = static_cast<uint32_t>(std::lround(std::max(info->defaultSampleRate, 0.0)));
        // Speech needs no more than two channels; many devices offer dozens.
        config.channels = static_cast<uint16_t>(std::min(info->maxInputChannels, 2));
        config.sample_format = SampleFormat::F32;
        return config;
    }

    std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config,
                                                                         SampleFormat format, DataCallback data,
                                                                         ErrorCallback error) override {
        auto pa = pa_format(format);
        if (!pa)
            return std::unexpected(
                std::string("the audio library cannot deliver ") + std::string(sample_format_name(format)) + " samples");
        auto stream = std::make_unique<PaInputStream>(config.channels, std::move(data), std::move(error));
        std::expected<void, std::string> opened;
        {
            LibraryGuard library(library_lock());
            opened = stream->open(index_, config, *pa);
        }
        // (a stream that did not open is dropped after the lock is released)
        if (!opened) return std::unexpected(opened.error());
        return std::unique_ptr<Stream>(std::move(stream));
    }

private:
    PaDeviceIndex index_;
};

// The library starts on its own thread, and a caller waits for it at most
// `kStartWait`. Starting it opens every ALSA device, JACK's among them, and
// JACK's client library opens its metadata database in /dev/shm under a
// lock shared by every JACK client of this user: a client that died holding
// it (killed while starting) leaves every later start waiting forever. A
// start that does not end in time is logged once and counts as no device;
// should it end later, the next call finds the device.
constexpr auto kStartWait = std::chrono::seconds(10);

class PaHost final : public Host {
public:
    std::shared_ptr<Device> default_input_device() override {
        std::unique_lock lock(state_lock_);
        if (state_ == State::NotStarted) {
            state_ = State::Starting;
            give_up_at_ = std::chrono::steady_clock::now() + kStartWait;
            logging::spawn_named("audio-library-start", [this] { start_library(); }).detach();
        }
        if (state_ == State::Starting) {
            changed_.wait_until(lock, give_up_at_, [this] { return state_ != State::Starting; });
            if (state_ == State::Starting) {
                if (!reported_stuck_) {
                    reported_stuck_ = true;
                    logging::warn(
                        "[audio] the audio library has not started after {} s (a JACK client that ended while "
                        "starting may have left JACK's lock in /dev/shm taken); no microphone until it starts",
                        std::chrono::duration_cast<std::chrono::seconds>(kStartWait).count());
                }
                return nullptr;
            }
        }
        if (state_ != State::Ready) return nullptr;
        lock.unlock();
        LibraryGuard library(library_lock());
        PaDeviceIndex index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice) return nullptr;
        return std::make_shared<PaDevice>(index);
    }

private:
    enum class State { NotStarted, Starting, Ready, Failed };

    void start_library() {
        bool ready = false;
        {
            LibraryGuard library(library_lock());
            quiet_library_chatter();
            PaError e = Pa_Initialize();
            ready = e == paNoError;
            if (!ready) logging::warn("[audio] the audio library did not start: {}", pa_text(e));
        }
        std::lock_guard lock(state_lock_);
        state_ = ready ? State::Ready : State::Failed;
        changed_.notify_all();
    }

    std::mutex state_lock_;
    std::condition_variable changed_;
    State state_ = State::NotStarted;
    std::chrono::steady_clock::time_point give_up_at_;
    bool reported_stuck_ = false;
};

}  // namespace

std::shared_ptr<Host> portaudio_host() {
    // (never destroyed: its start thread may outlive the exit)
    static auto* host = new std::shared_ptr<Host>(std::make_shared<PaHost>());
    static std::once_flag exit_handlers;
    std::call_once(exit_handlers, [] {
        std::atexit(close_library_for_exit);
        std::at_quick_exit(close_library_for_exit);
    });
    return *host;
}

}  // namespace platform::audio_input
