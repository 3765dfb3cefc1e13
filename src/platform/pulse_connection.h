// One connection to a sound server on the PulseAudio protocol (PulseAudio
// itself, or PipeWire's pulse server) with its own libpulse main-loop thread,
// shared by the audio input and system-audio layers. Every wait on the
// server is bounded.
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::pulse {

// How long the server has to accept the connection, answer a question or
// accept (and start) a record stream.
constexpr pa_usec_t kConnectLimit = 2 * PA_USEC_PER_SEC;
constexpr pa_usec_t kAnswerLimit = 2 * PA_USEC_PER_SEC;

// Why the server did not do what was asked.
struct Failure {
    int error = PA_ERR_UNKNOWN;  // a pa_error_code
    std::string text() const { return pa_strerror(error); }
};

// What a source tells about itself.
struct SourceFacts {
    std::string name;
    std::string description;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// What a sink tells about itself.
struct SinkFacts {
    bool found = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::string monitor;
    std::optional<uint32_t> port_type;
    std::string bus;
};

// One connection to the server with its own main-loop thread. The methods
// marked "locked" run with the loop's lock held (see `Lock`). It must not be
// destroyed on its own loop's thread.
class Connection {
public:
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // `thread_name` (at most 15 characters) names the main-loop thread when
    // given.
    static std::expected<std::unique_ptr<Connection>, Failure> open(const std::optional<std::string>& server,
                                                                   const char* thread_name = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool alive() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

    // The server's latest error (locked), `fallback` when it reports none.
    Failure failure(int fallback = PA_ERR_UNKNOWN) const;

    // Waits (locked) until `done()` holds or `limit` has passed; true when
    // it holds.
    bool wait_for(pa_usec_t limit, const std::function<bool()>& done);

    // Waits (locked) for an operation's answer; a late one is cancelled.
    bool finish(pa_operation* op, const std::function<bool()>& done);

    // The default source's facts (locked): none when the server has no
    // default source; an error when it does not answer.
    std::expected<std::optional<SourceFacts>, Failure> default_source();

    // The default sink's name (locked); empty when there is none.
    std::expected<std::string, Failure> default_sink();
    // What the sink `name` tells (locked).
    std::expected<SinkFacts, Failure> sink(const std::string& name);
    // The default sink's facts (locked); `found` false when there is none.
    std::expected<SinkFacts, Failure> default_sink_facts();

    // Connects the new record stream `stream` to `device`, asking for
    // fragments of `fragment`, and waits (locked) until the server has
    // accepted it. Failures the server gives no reason for are `fallback`.
    std::expected<void, Failure> connect_record(pa_stream* stream, const std::string& device,
                                                const pa_sample_spec& spec, pa_usec_t fragment, pa_stream_flags_t flags,
                                                int fallback);

private:
    Connection();

    static void on_state(pa_context*, void* userdata);

    // The default source's and sink's names (locked).
    struct Defaults {
        std::string source;
        std::string sink;
    };
    std::expected<Defaults, Failure> defaults();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false;
};

// Detaches a stream's callbacks, disconnects and releases it (locked); null
// afterwards.
void release(pa_stream*& stream);

// Hands every fragment the record stream `stream` has ready to
// `deliver(data, bytes)` (from its read callback). A hole (no data, some
// bytes: the server lost them) is skipped.
template <class Deliver>
void read_ready(pa_stream* stream, Deliver&& deliver) {
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (data) deliver(data, bytes);
        pa_stream_drop(stream);
    }
}

}  // namespace platform::pulse
