// The audio input layer on the PulseAudio protocol (PulseAudio itself, or
// PipeWire's pulse server): the server's default source as the one input
// device, recorded at the source's own rate and channels through a record
// stream read on libpulse's threaded main loop. Meant for long recordings:
// the server hands data over in 50 ms fragments, so the loop wakes twenty
// times a second and nothing spins. Every wait on the server is bounded.
#include "platform/audio_input.h"

#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <fmt/format.h>

#include <utility>

#include "logging.h"
#include "platform/pulse_connection.h"

namespace platform::audio_input::pulse {

namespace {

using ::platform::pulse::Connection;
using ::platform::pulse::SourceFacts;

// The record stream's fragments. Without a request the server waits for a
// 2 s fragment before the first read.
constexpr pa_usec_t kFragment = 50 * PA_USEC_PER_MSEC;

std::optional<pa_sample_format_t> wire_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::U8: return PA_SAMPLE_U8;
        default: return std::nullopt;
    }
}

// A record stream with its own connection. Built corked; `play` uncorks it.
// The data and error callbacks run on the connection's main-loop thread with
// its lock held; the destructor takes that lock, so once it has it no
// callback is running and none runs again.
class PulseInputStream final : public Stream {
public:
    PulseInputStream(std::unique_ptr<Connection> connection, size_t sample_bytes, DataCallback data,
                     ErrorCallback error)
        : connection_(std::move(connection)),
          sample_bytes_(sample_bytes),
          data_(std::move(data)),
          error_(std::move(error)) {}

    ~PulseInputStream() override {
        Connection::Lock lock(connection_->loop());
        ::platform::pulse::release(stream_);
    }

    // Connects the stream to `source`, corked (locked by itself).
    std::expected<void, std::string> connect(const std::string& source, const pa_sample_spec& spec,
                                             const pa_channel_map* map) {
        Connection::Lock lock(connection_->loop());
        stream_ = pa_stream_new(connection_->context(), "Tovira microphone", &spec, map);
        if (!stream_) return std::unexpected(connection_->failure().text());
        pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
        pa_stream_set_suspended_callback(stream_, &PulseInputStream::on_suspended, this);
        // The device is this source: when it goes away the stream ends (and
        // says so) instead of moving silently to another microphone.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE);
        if (auto connected = connection_->connect_record(stream_, source, spec, kFragment, flags, PA_ERR_UNKNOWN);
            !connected)
            return std::unexpected(connected.error().text());
        return {};
    }

    std::expected<void, std::string> play() override {
        Connection::Lock lock(connection_->loop());
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return std::unexpected(ended_text(connection_->failure().text()));
        struct Answer {
            pa_threaded_mainloop* loop;
            bool done = false;
            bool ok = false;
        } answer{connection_->loop()};
        auto* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* userdata) {
                auto* a = static_cast<Answer*>(userdata);
                a->ok = success != 0;
                a->done = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &answer);
        if (!connection_->finish(op, [&] { return answer.done; }))
            return std::unexpected(connection_->alive() ? std::string(pa_strerror(PA_ERR_TIMEOUT))
                                                        : ended_text(connection_->failure().text()));
        if (!answer.ok) return std::unexpected(connection_->failure().text());
        playing_ = true;
        return {};
    }

private:
    std::string ended_text(const std::string& why) const {
        return connection_->alive() ? fmt::format("the sound server ended the input stream ({})", why)
                                    : fmt::format("the sound server closed the connection ({})", why);
    }

    static void on_state(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        const auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY) self->ready_once_ = true;
        if (!PA_STREAM_IS_GOOD(state) && self->ready_once_ && !self->ended_) {
            self->ended_ = true;
            if (self->error_) self->error_(self->ended_text(self->connection_->failure().text()));
        }
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    }

    // The source was suspended (or woke up again) under a playing stream: a
    // suspended source delivers nothing. (An idle source may be suspended
    // while the stream is still corked; it wakes up when the stream plays.)
    static void on_suspended(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        if (self->playing_ && !self->ended_ && pa_stream_is_suspended(s) == 1 && self->error_)
            self->error_("the sound server suspended the input device");
    }

    static void on_read(pa_stream* s, size_t, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        ::platform::pulse::read_ready(s, [self](const void* data, size_t bytes) {
            if (self->data_) self->data_(data, bytes / self->sample_bytes_);
        });
    }

    std::unique_ptr<Connection> connection_;
    size_t sample_bytes_;
    DataCallback data_;
    ErrorCallback error_;
    pa_stream* stream_ = nullptr;
    // (written and read with the loop's lock held)
    bool ready_once_ = false;
    bool playing_ = false;
    bool ended_ = false;
};

class PulseDevice final : public Device {
public:
    PulseDevice(std::optional<std::string> server, SourceFacts source)
        : server_(std::move(server)), source_(std::move(source)) {}

    std::expected<std::string, std::string> name() override {
        if (!source_.description.empty()) return source_.description;
        if (!source_.name.empty()) return source_.name;
        return std::unexpected(std::string("the source has no name"));
    }

    std::expected<InputConfig, std::string> default_input_config() override {
        InputConfig config;
        config.sample_rate = source_.spec.rate;
        config.channels = source_.spec.channels;
        config.sample_format = SampleFormat::F32;
        return config;
    }

    std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config,
                                                                         SampleFormat format, DataCallback data,
                                                                         ErrorCallback error) override {
        const auto wire = wire_format(format);
        if (!wire)
            return std::unexpected(
                fmt::format("the sound server cannot deliver {} samples", sample_format_name(format)));
        const pa_sample_spec spec{*wire, config.sample_rate, static_cast<uint8_t>(config.channels)};
        if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return std::unexpected(fmt::format("{} ({} Hz, {} channel(s))", pa_strerror(PA_ERR_INVALID),
                                               config.sample_rate, config.channels));
        // The source's own channel positions when the channel count is its
        // own; else the server's usual layout for that count.
        const pa_channel_map* map =
            pa_channel_map_valid(&source_.map) && source_.map.channels == spec.channels ? &source_.map : nullptr;

        auto connection = Connection::open(server_, "pulse-input");
        if (!connection) return std::unexpected(connection.error().text());
        auto stream = std::make_unique<PulseInputStream>(std::move(*connection), pa_sample_size(&spec),
                                                         std::move(data), std::move(error));
        if (auto connected = stream->connect(source_.name, spec, map); !connected)
            return std::unexpected(connected.error());
        return std::unique_ptr<Stream>(std::move(stream));
    }

private:
    std::optional<std::string> server_;
    SourceFacts source_;
};

class PulseHost final : public Host {
public:
    explicit PulseHost(std::optional<std::string> server) : server_(std::move(server)) {}

    std::shared_ptr<Device> default_input_device() override {
        auto connection = Connection::open(server_, "pulse-probe");
        if (!connection) {
            logging::debug("[audio] the sound server does not answer: {}", connection.error().text());
            return nullptr;
        }
        std::expected<std::optional<SourceFacts>, ::platform::pulse::Failure> source;
        {
            Connection::Lock lock((*connection)->loop());
            source = (*connection)->default_source();
        }
        if (!source) {
            logging::warn("[audio] the sound server did not name its default source: {}", source.error().text());
            return nullptr;
        }
        if (!*source) return nullptr;
        return std::make_shared<PulseDevice>(server_, std::move(**source));
    }

private:
    std::optional<std::string> server_;
};

}  // namespace

}  // namespace platform::audio_input::pulse

namespace platform::audio_input {

std::shared_ptr<Host> pulse_host(std::optional<std::string> server) {
    if (auto probe = pulse::Connection::open(server, "pulse-probe"); !probe) {
        logging::debug("[audio] no sound server answers: {}", probe.error().text());
        return nullptr;
    }
    return std::make_shared<pulse::PulseHost>(std::move(server));
}

}  // namespace platform::audio_input
