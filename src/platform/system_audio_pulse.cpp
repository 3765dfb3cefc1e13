// The system-audio layer on the PulseAudio protocol (PulseAudio itself, or
// PipeWire's pulse server): a record stream on the monitor of the default
// sink, in 32-bit float at the sink's own rate and channels, read on
// libpulse's threaded main loop. Every wait on the server is bounded.
#include "platform/system_audio.h"

#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <mutex>
#include <utility>

#include "platform/pulse_connection.h"

namespace platform::system_audio {

namespace {

using pulse::Connection;
using pulse::SinkFacts;

// The record stream's fragments: small, so that the monitor hands data over
// as it comes (without a request the server waits for a 2 s fragment).
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;

// The loop's lock guards `stream_` and `deliver_`: libpulse runs both callbacks on the loop's
// thread with that lock held, and the owner takes it to start or destroy. `lost_` has a mutex of
// its own, so `lost` can be asked without holding up the loop.
class PulseCapture final : public Capture {
public:
    PulseCapture(std::unique_ptr<Connection> connection, SinkFacts sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    ~PulseCapture() override {
        // With the lock held no callback can be running on `this` while the stream goes. The lock
        // ends with this body, before the members, and with them the connection, are destroyed.
        Connection::Lock lock(connection_->loop());
        pulse::release(stream_);
    }

    Format format() const override {
        return {static_cast<double>(sink_.spec.rate), static_cast<uint16_t>(sink_.spec.channels), true};
    }

    std::expected<void, std::string> start(BlockCallback deliver) override {
        Connection::Lock lock(connection_->loop());
        if (stream_) return std::unexpected(std::string("already started"));
        // Set before the stream connects, because `on_read` can run on the loop's thread as soon
        // as there is data.
        deliver_ = std::move(deliver);
        // Only the sample type differs from the sink's: native-endian float lets `on_read` cast
        // the bytes as they are, and keeping rate and channels makes `format` true of what is
        // delivered.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink_.spec.rate, sink_.spec.channels};
        // libpulse refuses a map that doesn't fit the spec's channel count; with a null one it
        // takes its default layout for that count.
        pa_channel_map* map = pa_channel_map_valid(&sink_.map) && sink_.map.channels == spec.channels ? &sink_.map
                                                                                                      : nullptr;
        stream_ = pa_stream_new(connection_->context(), "Tovira meeting audio", &spec, map);
        if (!stream_) return std::unexpected(connection_->failure(PA_ERR_TIMEOUT).text());
        pa_stream_set_state_callback(stream_, &PulseCapture::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
        // At 48000 Hz and two channels the 20 ms of `kFragment` are 960 frames, or 7680 bytes of
        // float.
        if (auto connected = connection_->connect_record(stream_, sink_.monitor, spec, kFragment,
                                                         PA_STREAM_ADJUST_LATENCY, PA_ERR_TIMEOUT);
            !connected)
            return std::unexpected(connected.error().text());
        return {};
    }

    std::optional<std::string> lost() const override {
        std::lock_guard lock(lost_mutex_);
        return lost_;
    }

private:
    static void on_state(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseCapture*>(userdata);
        const auto state = pa_stream_get_state(s);
        // Until the stream was ready once, a failure belongs to `start`, which returns it; only a
        // later one counts as a loss.
        if (state == PA_STREAM_READY) self->ready_once_ = true;
        if (!PA_STREAM_IS_GOOD(state) && self->ready_once_) {
            std::lock_guard lock(self->lost_mutex_);
            // The first reason is kept; later state changes don't overwrite it.
            if (!self->lost_) self->lost_ = self->connection_->failure(PA_ERR_TIMEOUT).text();
        }
        // Wakes a thread waiting on the loop for the new state. The 0 lets the callback go on
        // without that thread's acknowledgement.
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    }

    static void on_read(pa_stream* s, size_t, void* userdata) {
        auto* self = static_cast<PulseCapture*>(userdata);
        // Holes are skipped: the reader keeps pace with the clock by itself.
        pulse::read_ready(s, [self](const void* data, size_t bytes) {
            // The count is in samples over all channels, not frames: 7680 bytes of stereo make
            // 1920 floats, which are 960 frames.
            if (self->deliver_) self->deliver_(static_cast<const float*>(data), bytes / sizeof(float));
        });
    }

    std::unique_ptr<Connection> connection_;
    SinkFacts sink_;
    pa_stream* stream_ = nullptr;
    BlockCallback deliver_;
    bool ready_once_ = false;
    mutable std::mutex lost_mutex_;
    std::optional<std::string> lost_;
};

// Keeps no connection between calls: each question opens its own and closes it on return, and
// `open` hands its connection over to the capture.
class PulseSystemAudio final : public SystemAudio {
public:
    explicit PulseSystemAudio(std::optional<std::string> server) : server_(std::move(server)) {}

    bool supported() override {
        auto c = Connection::open(server_);
        if (!c) return false;
        // Declared after `c`, so the lock is given back before the connection is destroyed.
        Connection::Lock lock((*c)->loop());
        auto sink = (*c)->default_sink_facts();
        return sink && sink->found && !sink->monitor.empty();
    }

    Access access() override {
        auto c = Connection::open(server_);
        if (c) return Access::Granted;
        // Only a refusal by the server is a denial; with no server to reach, for example, the
        // answer stays unknown.
        return c.error().error == PA_ERR_ACCESS ? Access::Denied : Access::Unknown;
    }

    // The sound server has nothing to ask the user.
    bool request_access(std::function<void(bool)>) override { return false; }

    std::expected<std::unique_ptr<Capture>, OpenError> open() override {
        auto c = Connection::open(server_);
        if (!c) return std::unexpected(OpenError{OpenError::Stage::Open, c.error().text()});
        // Outlives the block below, so that the loop is unlocked again before the connection moves
        // into the capture.
        std::expected<SinkFacts, pulse::Failure> sink;
        {
            Connection::Lock lock((*c)->loop());
            sink = (*c)->default_sink_facts();
        }
        if (!sink) return std::unexpected(OpenError{OpenError::Stage::Format, sink.error().text()});
        if (!sink->found || sink->monitor.empty())
            return std::unexpected(OpenError{OpenError::Stage::Unsupported, "the default output has no monitor"});
        return std::make_unique<PulseCapture>(std::move(*c), std::move(*sink));
    }

    std::string output_route() override {
        auto c = Connection::open(server_);
        if (!c) return "unknown";
        Connection::Lock lock((*c)->loop());
        auto sink = (*c)->default_sink_facts();
        if (!sink || !sink->found) return "unknown";
        return route_for(sink->port_type, sink->bus);
    }

private:
    std::optional<std::string> server_;
};

}  // namespace

std::shared_ptr<SystemAudio> make_pulse(std::optional<std::string> server) {
    // Nothing is connected yet, so this succeeds without a sound server; `supported` and `open`
    // find out.
    return std::make_shared<PulseSystemAudio>(std::move(server));
}

}  // namespace platform::system_audio
