/*
 * Turns libpulse's asynchronous calls into blocking ones with a time limit. `open` starts a
 * main-loop thread and connects a context; after that, a caller holding the loop's lock issues a
 * request, sleeps in `wait_for`, and is woken when a callback on the loop thread signals. Answers
 * travel through structs on the waiting caller's stack, so a request has to be finished or
 * cancelled before the method that made it returns. Teardown goes in the order context, thread,
 * loop.
 */
#include "platform/pulse_connection.h"

#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>

#include <utility>

namespace platform::pulse {

namespace {

// Lives on the stack of `wait_for`. The timer callback writes it on the loop thread with the
// loop's lock held, so a plain bool is enough.
struct Deadline {
    pa_threaded_mainloop* loop = nullptr;
    bool expired = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* d = static_cast<Deadline*>(userdata);
    d->expired = true;
    pa_threaded_mainloop_signal(d->loop, 0);
}

}  // namespace

Connection::Connection() : loop_(pa_threaded_mainloop_new()) {}

std::expected<std::unique_ptr<Connection>, Failure> Connection::open(const std::optional<std::string>& server,
                                                                     const char* thread_name) {
    // Owned from the start, so an early return below leaves the cleanup to the destructor, which
    // copes with a missing loop, a missing context and a thread that never started.
    auto c = std::unique_ptr<Connection>(new Connection());
    if (!c->loop_) return std::unexpected(Failure{PA_ERR_INTERNAL});
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovira");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "kelvor-voice-agent");
    c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Tovira", props);
    pa_proplist_free(props);
    if (!c->context_) return std::unexpected(Failure{PA_ERR_INTERNAL});
    // The callback keeps a raw pointer, which stays valid because the object does not move when
    // its unique_ptr is returned. No lock is needed yet, as the loop thread is not running.
    pa_context_set_state_callback(c->context_, &Connection::on_state, c.get());
    if (thread_name) pa_threaded_mainloop_set_name(c->loop_, thread_name);
    if (pa_threaded_mainloop_start(c->loop_) < 0) return std::unexpected(Failure{PA_ERR_INTERNAL});
    c->running_ = true;

    // Declared after `c`, so an early return unlocks before the destructor runs. The destructor
    // takes the lock itself and then stops the thread, which must not be done with the lock held.
    Lock lock(c->loop_);
    if (pa_context_connect(c->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(c->failure());
    // Connecting passes through several intermediate states. Each change wakes this wait through
    // `on_state`, but only readiness or a failed or terminated context ends it before the limit.
    const bool settled = c->wait_for(kConnectLimit, [&] {
        const auto s = pa_context_get_state(c->context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return std::unexpected(Failure{PA_ERR_TIMEOUT});
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY)
        return std::unexpected(c->failure(PA_ERR_CONNECTIONREFUSED));
    return c;
}

Connection::~Connection() {
    if (context_) {
        if (running_) {
            Lock lock(loop_);
            // Cleared first, because disconnecting changes the state and would otherwise call
            // `on_state` on an object being destroyed.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        } else {
            pa_context_unref(context_);
        }
    }
    // Stopping joins the loop thread, so the lock taken above must already be released here.
    if (running_) pa_threaded_mainloop_stop(loop_);
    if (loop_) pa_threaded_mainloop_free(loop_);
}

void Connection::on_state(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(userdata)->loop_, 0);
}

Failure Connection::failure(int fallback) const {
    const int error = pa_context_errno(context_);
    return Failure{error == PA_OK ? fallback : error};
}

// Several waits may share one loop, so a wake-up proves nothing by itself: `done` is evaluated
// again after each signal. A condition that already holds returns without creating a timer.
bool Connection::wait_for(pa_usec_t limit, const std::function<bool()>& done) {
    if (done()) return true;
    Deadline deadline{loop_};
    // The timer takes an absolute time in microseconds: a limit of 2 s fires at the current clock
    // value plus 2,000,000.
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + limit, on_deadline, &deadline);
    if (!event) return false;
    while (!done() && !deadline.expired) pa_threaded_mainloop_wait(loop_);
    // The timer holds the address of `deadline`, so it has to go before that variable leaves
    // scope.
    pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
}

// Takes over the caller's reference to `op` and drops it, whatever the outcome. A null `op`,
// meaning the request could not be issued, counts as failure.
bool Connection::finish(pa_operation* op, const std::function<bool()>& done) {
    if (!op) return false;
    const bool ok = wait_for(kAnswerLimit, [&] {
        // An operation that ends without an answer, or a lost connection, also ends the wait, so
        // the caller does not sit out the whole limit.
        return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING || !alive();
    });
    // After cancelling, libpulse no longer calls the callback, which would otherwise write into
    // the caller's `answer` after its stack frame is gone.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    // `ok` may only mean that the operation ended or the connection died, so the answer itself is
    // checked again.
    return ok && done();
}

std::expected<Connection::Defaults, Failure> Connection::defaults() {
    struct Answer {
        pa_threaded_mainloop* loop;
        bool done = false;
        Defaults names;
    } answer{loop_, false, {}};
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* a = static_cast<Answer*>(userdata);
            if (info && info->default_source_name) a->names.source = info->default_source_name;
            if (info && info->default_sink_name) a->names.sink = info->default_sink_name;
            // Set even when `info` is null, so such a reply counts as answered and leaves both
            // names empty.
            a->done = true;
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &answer);
    // A question without an answer and without an error timed out.
    if (!finish(op, [&] { return answer.done; })) return std::unexpected(failure(PA_ERR_TIMEOUT));
    return std::move(answer.names);
}

std::expected<std::optional<SourceFacts>, Failure> Connection::default_source() {
    auto names = defaults();
    if (!names) return std::unexpected(names.error());
    if (names->source.empty()) return std::nullopt;

    struct Answer {
        pa_threaded_mainloop* loop;
        bool done = false;
        std::optional<SourceFacts> facts;
    } answer{loop_, false, {}};
    auto* op = pa_context_get_source_info_by_name(
        context_, names->source.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* a = static_cast<Answer*>(userdata);
            // The callback runs once per match and once more with a non-zero `eol`, for the end of
            // the list or an error. Only that last call completes the answer; without a match,
            // `facts` stays empty.
            if (eol != 0 || !info) {
                a->done = true;
                pa_threaded_mainloop_signal(a->loop, 0);
                return;
            }
            // `info` belongs to libpulse and is valid only during the callback, so the strings are
            // copied.
            SourceFacts f;
            f.name = info->name ? info->name : "";
            f.description = info->description ? info->description : "";
            f.spec = info->sample_spec;
            f.map = info->channel_map;
            a->facts = std::move(f);
        },
        &answer);
    if (!finish(op, [&] { return answer.done; })) {
        // A default source that vanished between the two questions is no
        // source at all.
        if (alive() && pa_context_errno(context_) == PA_ERR_NOENTITY) return std::nullopt;
        return std::unexpected(failure(PA_ERR_TIMEOUT));
    }
    return std::move(answer.facts);
}

std::expected<std::string, Failure> Connection::default_sink() {
    auto names = defaults();
    if (!names) return std::unexpected(names.error());
    return std::move(names->sink);
}

std::expected<SinkFacts, Failure> Connection::sink(const std::string& name) {
    struct Answer {
        pa_threaded_mainloop* loop;
        bool done = false;
        SinkFacts facts;
    } answer{loop_, false, {}};
    auto* op = pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* a = static_cast<Answer*>(userdata);
            if (eol != 0 || !info) {
                a->done = true;
                pa_threaded_mainloop_signal(a->loop, 0);
                return;
            }
            a->facts.found = true;
            a->facts.spec = info->sample_spec;
            a->facts.map = info->channel_map;
            if (info->monitor_source_name) a->facts.monitor = info->monitor_source_name;
            if (info->active_port) a->facts.port_type = info->active_port->type;
            if (const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS)) a->facts.bus = bus;
        },
        &answer);
    if (!finish(op, [&] { return answer.done; })) return std::unexpected(failure(PA_ERR_TIMEOUT));
    return std::move(answer.facts);
}

// Two questions in a row, each with its own limit, so this can block for about 4 s.
std::expected<SinkFacts, Failure> Connection::default_sink_facts() {
    auto name = default_sink();
    if (!name) return std::unexpected(name.error());
    if (name->empty()) return SinkFacts{};
    return sink(*name);
}

std::expected<void, Failure> Connection::connect_record(pa_stream* stream, const std::string& device,
                                                        const pa_sample_spec& spec, pa_usec_t fragment,
                                                        pa_stream_flags_t flags, int fallback) {
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server. `tlength`, `prebuf` and `minreq` matter only for
    // playback.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // For example, 20 ms of 16-bit mono at 16000 Hz is 320 frames, or 640 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment, &spec));
    if (pa_stream_connect_record(stream, device.c_str(), &attr, flags) < 0) return std::unexpected(failure(fallback));
    const bool settled = wait_for(kConnectLimit, [&] {
        const auto s = pa_stream_get_state(stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return std::unexpected(Failure{PA_ERR_TIMEOUT});
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return std::unexpected(failure(fallback));
    return {};
}

// Nulls the caller's pointer, so a second call does nothing.
void release(pa_stream*& stream) {
    if (!stream) return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

}  // namespace platform::pulse
