/*
 * Streams captured audio to the platform on a thread of its own and hands back one Outcome at the
 * end. LiveStream::begin starts the thread; run() waits for the device rate, opens a session and
 * pumps frames until LiveStream::finish sends the final metadata. Two channels in Shared join the
 * sides, stop towards the thread and outcome back from it. An atomic claim that leaves kOpen at
 * most once decides whether the thread finalizes or the caller has given up. A side that ends
 * hangs up its channel ends, so the other does not wait for it forever.
 */
#include "stt/live.h"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "jsonutil.h"
#include "logging.h"
#include "runtime.h"
#include "stt/frame.h"
#include "stt/stream.h"

namespace stt::live {

using Clock = std::chrono::steady_clock;

namespace {

// An unbounded channel with one sending and one receiving side; either side
// may hang up.
template <class T>
class Channel {
public:
    enum class Got { Value, Timeout, Closed };

    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            // True means queued, not received: the receiver may still hang up and drop the value.
            if (receiver_gone_ || sender_gone_) return false;
            queue_.push_back(std::move(value));
        }
        cv_.notify_all();
        return true;
    }
    // Waits at most `wait` (none: without limit).
    Got recv(std::optional<Clock::duration> wait, T& out) {
        std::unique_lock lock(mutex_);
        // Also guards against spurious wake-ups, after which the wait simply goes on.
        auto ready = [&] { return !queue_.empty() || sender_gone_; };
        if (wait) cv_.wait_for(lock, *wait, ready);
        else cv_.wait(lock, ready);
        // The queue is looked at before the hang-up flag, so values sent before close_sender() are
        // still delivered and Closed comes only once the queue is empty.
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            return Got::Value;
        }
        return sender_gone_ ? Got::Closed : Got::Timeout;
    }
    void close_sender() {
        {
            std::lock_guard lock(mutex_);
            sender_gone_ = true;
        }
        cv_.notify_all();
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        // Values not yet read are dropped, and later sends return false, which is how finish()
        // notices that the thread has ended.
        queue_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// 2000 ms is written "2s", 1500 ms "1500ms".
std::string written(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    // Negative numbers, floats such as 1000.0 and strings all read as absent.
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace

// Owned jointly by the LiveStream and its thread, so it lives on when the stream is closed and the
// thread is still busy.
struct Shared {
    Channel<nlohmann::json> stop;
    Channel<Outcome> outcome;
    std::atomic<std::uint8_t> claim{kOpen};
    // Guards the text that the thread's catch handlers store and finish() reads.
    std::mutex panic_mutex;
    std::optional<std::string> panic;

    // Moves the claim out of kOpen and tells whether this call did it. The thread tries kClaimed
    // and the caller kAbandoned; the first wins and the loser must respect the result.
    bool cas(std::uint8_t to) {
        std::uint8_t expected = kOpen;
        return claim.compare_exchange_strong(expected, to);
    }
};

// Accepts 1 to 128 ASCII letters, digits, dots, underscores and hyphens, so no accepted id holds a
// slash or is a dot segment: "a-1.b" passes, "a/b" and ".." do not.
bool usable_session_id(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const std::string& id = value.get_ref<const std::string&>();
    if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
    // The test against 0x7F keeps out bytes that a locale's isalnum might count as letters.
    for (unsigned char c : id)
        if (!std::isalnum(c) || c > 0x7F)
            if (c != '.' && c != '_' && c != '-') return false;
    return true;
}

namespace {

// What the thread works with, held by value or shared pointer because the detached thread may
// outlive the LiveStream that started it.
struct RunArgs {
    std::shared_ptr<const http::Client> client;
    std::string endpoint;
    std::optional<secret::SecretString> bearer;
    nlohmann::json start_meta;
    std::shared_ptr<sender::CaptureSource> capture;
    std::shared_ptr<Shared> shared;
    Options options;
};

// Holds the reason back until the dictation ends: it waits without limit for the stop message and
// only then answers. If the caller hangs up instead, recv gives Closed and nothing is sent.
void give_up(const std::string& reason, Shared& shared) {
    logging::info("[stream] not streaming this dictation — {}", reason);
    nlohmann::json meta;
    if (shared.stop.recv(std::nullopt, meta) == Channel<nlohmann::json>::Got::Value)
        shared.outcome.send(Outcome::gave_up(reason));
}

struct Opened {
    std::string session_id;
    nlohmann::json reply;
};

// Posts the start metadata, with the rate and codec added, and returns the checked session id with
// the whole reply, from which run() reads its frame settings. Failures the function detects come
// back as text for give_up().
std::expected<Opened, std::string> open_session(const RunArgs& a, const std::string& base, std::uint32_t rate) {
    if (!a.start_meta.is_object()) return std::unexpected("/start meta must be a JSON object");
    // Works on a copy; run() later compares the server's answer with the metadata as declared.
    nlohmann::json meta = a.start_meta;
    meta["sample_rate"] = rate;
    meta["codec"] = "flac16";
    if (!a.client) return std::unexpected("no platform client");

    auth::PlatformRequest request("POST", base + "/start");
    request.json_body(meta.dump());
    request.edit().timeout = a.options.start_limit;
    auto reply = stream::send(*a.client, request, a.bearer, std::nullopt);
    if (!reply) return std::unexpected(reply.error().text());
    auto body = stream::DictateSession::body_of(*reply);
    if (!body) return std::unexpected(body.error().text());
    auto read = jsonutil::parse(*body);
    if (!read)
        return std::unexpected(fmt::format("start returned non-JSON ({}): {}", read.error(), stream::snippet(*body, false)));
    nlohmann::json parsed = std::move(*read);
    // The object test comes first because value() throws on other types; a missing id becomes
    // null, which usable_session_id refuses.
    if (!parsed.is_object() || !usable_session_id(parsed.value("session_id", nlohmann::json())))
        return std::unexpected(fmt::format("start returned no usable session_id: {}", stream::snippet(*body, false)));
    // Braced initialisers are evaluated left to right, so the id is copied out before parsed is
    // moved away.
    return Opened{parsed["session_id"].get<std::string>(), std::move(parsed)};
}

// Only logs, and changes nothing about the session. A matching window with speculation reported as
// on logs nothing.
void compare_silence_window(const nlohmann::json& start_meta, std::optional<std::uint64_t> server_window,
                            std::optional<std::uint64_t> hold, std::optional<bool> speculative) {
    double declared = 0;
    if (start_meta.is_object())
        if (auto it = start_meta.find("vad_timeout_ms"); it != start_meta.end() && it->is_number())
            declared = it->get<double>();
    if (!(declared > 0)) {
        logging::info(
            "[stream] no vad_timeout_ms declared — this dictation pays the provider's full finalization tail after "
            "the stop; the server cannot speculate inside a pause we have not promised");
        return;
    }
    // Rounded to whole milliseconds before comparing: a declared 700.4 matches a reported 700,
    // while 701 is logged as drift.
    const auto ms = static_cast<std::uint64_t>(std::llround(declared));
    if (server_window && *server_window == 0) {
        logging::warn(
            "[stream] declared vad_timeout_ms={} but the server parsed 0 — the field did not land; this dictation "
            "pays the full tail",
            ms);
    } else if (server_window && *server_window != ms) {
        logging::warn(
            "[stream] declared vad_timeout_ms={} but the server parsed {} — the units or rounding have drifted apart",
            ms, *server_window);
    } else if (speculative && !*speculative) {
        logging::info(
            "[stream] no speculative commit — the server took vad_timeout_ms={}, chose a {}ms hold, and is keeping "
            "the rest of the window for its tail",
            ms, hold.value_or(0));
    } else if (!speculative) {
        logging::info(
            "[stream] declared vad_timeout_ms={}; the server did not report whether it is speculating, so whether "
            "the window is being used cannot be checked here",
            ms);
    }
}

// The thread's body. On a normal return it has sent one outcome, after receiving a stop message,
// or none if the caller hung up or abandoned the finalize.
void run(RunArgs a) {
    Shared& shared = *a.shared;
    using Got = Channel<nlohmann::json>::Got;

    // 1. The device rate.
    const auto deadline = Clock::now() + a.options.rate_wait;
    std::uint32_t rate = 0;
    for (;;) {
        rate = a.capture->device_rate();
        if (rate != 0) break;
        nlohmann::json meta;
        // The wait for a stop message doubles as the pause between rate polls, so a stop is
        // noticed at once.
        const Got got = shared.stop.recv(a.options.rate_poll, meta);
        if (got == Got::Value) {
            logging::info("[stream] not streaming this dictation — stopped before the capture device opened");
            // Answers directly because the stop message is already consumed; give_up() would wait
            // for a second one.
            shared.outcome.send(Outcome::gave_up("stopped before the capture device opened"));
            return;
        }
        if (got == Got::Closed) return;
        // Checked after the wait, so giving up can come up to about one rate_poll later than
        // rate_wait.
        if (Clock::now() >= deadline) return give_up("capture device never reported a rate", shared);
    }
    logging::info("[stream] capture device reported {} Hz", rate);
    if (rate > frame::kMaxRate)
        return give_up(fmt::format("the capture rate {} Hz cannot be carried as FLAC", rate), shared);

    // 2. The session.
    const std::string base = trim_slashes(a.endpoint) + "/dictate";
    auto opened = open_session(a, base, rate);
    if (!opened) return give_up("/start failed: " + opened.error(), shared);
    const nlohmann::json& reply = opened->reply;

    std::uint32_t frame_ms = 1000;
    if (auto asked = unsigned_of(reply, "frame_ms"); asked && *asked != 0) {
        // A request for 50 ms becomes 100 and one for 20000 becomes 10000; a missing or zero value
        // keeps the 1000 ms default.
        frame_ms = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*asked, 100, 10000));
        if (frame_ms != *asked) logging::warn("[stream] server asked for {}ms frames — held to {}ms", *asked, frame_ms);
    }
    std::uint32_t finalize_frames = 0;
    // A request for 40 frames is held to 16; a missing value or one beyond 32 bits leaves 0.
    if (auto f = unsigned_of(reply, "finalize_frames"); f && *f <= UINT32_MAX)
        finalize_frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(*f, 16));
    auto below_2_32 = [&](const char* key) -> std::optional<std::uint64_t> {
        auto v = unsigned_of(reply, key);
        if (v && *v > UINT32_MAX) return std::nullopt;
        return v;
    };
    // Values beyond 32 bits are treated as unreported, here and for the window below.
    const auto hold = below_2_32("silence_hold_ms");
    const auto server_window = below_2_32("vad_timeout_ms");
    std::optional<bool> speculative;
    if (auto it = reply.find("speculative"); it != reply.end() && it->is_boolean()) speculative = it->get<bool>();

    logging::info("[stream] session {} open (frame_ms={}, {} Hz, hold={})", opened->session_id, frame_ms, rate,
                  hold ? fmt::format("{}ms", *hold) : std::string("unreported"));
    compare_silence_window(a.start_meta, server_window, hold, speculative);

    auto session = std::make_shared<stream::DictateSession>();
    session->base_url = base;
    session->bearer = a.bearer;
    session->session_id = opened->session_id;
    session->client = a.client;
    session->finalize_frames = finalize_frames;
    session->finalize_budget = a.options.finalize_budget;
    session->frame_ms = frame_ms;
    std::weak_ptr<Shared> weak = a.shared;
    // The callback answers true once the claim is kAbandoned or Shared is gone. kClaimed answers
    // false, so a finalize under way does not look abandoned.
    sender::FrameSender sender(
        session, [weak] {
            auto s = weak.lock();
            return !s || s->claim.load() == kAbandoned;
        },
        frame_ms, rate, a.capture, a.options.sender);

    // 3. Streaming.
    const auto poll = std::max(std::chrono::milliseconds(frame_ms / 2), std::chrono::milliseconds(100));
    // With 1000 ms frames the loop pumps about every 500 ms; 100 ms frames would give 50, which is
    // raised to 100. A stop message ends the wait early.
    for (;;) {
        nlohmann::json meta;
        const Got got = shared.stop.recv(poll, meta);
        if (got == Got::Timeout) {
            sender.pump();
            // A write-off releases the session now, while its reason waits in give_up() for the
            // end of the dictation.
            if (sender.write_off()) {
                sender.release();
                return give_up(*sender.write_off(), shared);
            }
            continue;
        }
        if (got == Got::Closed) {
            sender.release();
            return;
        }
        // The claim must be won before finish() is called. If it is lost, the caller has already
        // returned without this result; if it is won, a caller whose time runs out keeps waiting
        // for the outcome.
        if (!shared.cas(kClaimed)) {
            logging::info("[stream] finalize was abandoned while a request stalled — releasing the session");
            sender.release();
            return;
        }
        auto result = sender.finish(meta);
        if (result) {
            logging::info("[stream] finalized from {} streamed frame(s)", sender.frames_sent());
            shared.outcome.send(Outcome::done(std::move(result->result), std::move(result->latency)));
        } else {
            shared.outcome.send(Outcome::gave_up(sender.write_off().value_or("streaming gave up")));
        }
        sender.release();
        return;
    }
}

}  // namespace

LiveStream LiveStream::begin(std::shared_ptr<const http::Client> client, std::string endpoint,
                             std::optional<secret::SecretString> bearer, nlohmann::json start_meta,
                             const audio::AudioHandle& audio, Options options) {
    return begin(std::move(client), std::move(endpoint), std::move(bearer), std::move(start_meta),
                 sender::capture_of(audio), options);
}

LiveStream LiveStream::begin(std::shared_ptr<const http::Client> client, std::string endpoint,
                             std::optional<secret::SecretString> bearer, nlohmann::json start_meta,
                             std::shared_ptr<sender::CaptureSource> capture, Options options) {
    LiveStream stream;
    // Made before the thread starts, since both sides need the same channels from the first
    // moment.
    stream.shared_ = std::make_shared<Shared>();
    stream.options_ = options;
    RunArgs args{std::move(client), std::move(endpoint), std::move(bearer), std::move(start_meta),
                 std::move(capture), stream.shared_, options};
    try {
        stream.thread_ = logging::spawn_named("kelvor-dictate-stream", [args = std::move(args)]() mutable {
            // A copy taken before args is moved into run(), so the references in hangup stay valid
            // until its destructor is done.
            auto shared = args.shared;
            // Declared outside the try block, so it runs on normal and failing exits alike, and
            // after a handler has stored the panic text. Closing the channels wakes a finish()
            // that is still waiting.
            struct Hangup {
                Shared& s;
                ~Hangup() {
                    s.stop.close_receiver();
                    s.outcome.close_sender();
                }
            } hangup{*shared};
            try {
                run(std::move(args));
            } catch (const std::exception& e) {
                std::lock_guard lock(shared->panic_mutex);
                shared->panic = e.what();
                throw;
            } catch (...) {
                std::lock_guard lock(shared->panic_mutex);
                shared->panic = "non-string panic";
                throw;
            }
        });
    } catch (const std::system_error& e) {
        logging::warn("[stream] could not spawn the streaming thread: {}", e.what());
        // Kept instead of thrown: the caller still gets a stream, and its finish() returns this
        // text as the reason for giving up.
        stream.spawn_error_ = fmt::format("could not spawn the streaming thread: {}", e.what());
    }
    return stream;
}

LiveStream::LiveStream(LiveStream&&) noexcept = default;

LiveStream& LiveStream::operator=(LiveStream&& other) noexcept {
    if (this != &other) {
        // The stream held so far must be hung up and its thread detached first, because a
        // std::thread must not be assigned over while joinable.
        close();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
        spawn_error_ = std::move(other.spawn_error_);
        options_ = other.options_;
    }
    return *this;
}

LiveStream::~LiveStream() { close(); }

// Ends this side without waiting for the thread, which notices the closed stop channel at its next
// recv and returns. Calling it again does nothing, as shared_ is then null and the thread
// detached.
void LiveStream::close() {
    if (shared_) {
        // Has no effect once the thread has claimed the finalize or finish() has already abandoned
        // it.
        shared_->cas(kAbandoned);
        shared_->stop.close_sender();
        shared_->outcome.close_receiver();
        shared_.reset();
    }
    if (thread_.joinable()) thread_.detach();
}

// Sends the final metadata and blocks for the outcome: at most finish_wait if the thread has not
// claimed the finalize by then, otherwise until it answers or hangs up. It ends in close(), so a
// second call gets only "ended without an outcome".
Outcome LiveStream::finish(nlohmann::json final_meta) {
    if (spawn_error_) return Outcome::gave_up(*spawn_error_);
    if (!shared_) return Outcome::gave_up("streaming thread ended without an outcome");
    auto shared = shared_;

    auto ended_without_outcome = [&] {
        // Reached only after the thread has hung up, so the join waits just for its last steps.
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(shared->panic_mutex);
        if (shared->panic) {
            logging::error("[stream] streaming thread panicked: {}", *shared->panic);
            return Outcome::gave_up("streaming thread panicked: " + *shared->panic);
        }
        return Outcome::gave_up("streaming thread ended without an outcome");
    };
    auto result = [&]() -> Outcome {
        if (!shared->stop.send(std::move(final_meta))) return ended_without_outcome();
        Outcome outcome;
        using Got = Channel<Outcome>::Got;
        Got got = shared->outcome.recv(options_.finish_wait, outcome);
        if (got == Got::Value) return outcome;
        if (got == Got::Closed) return ended_without_outcome();
        // Winning the claim here means the thread has not begun to finalize and no longer can;
        // when its request returns, it finds the claim taken and releases the session.
        if (shared->cas(kAbandoned)) {
            logging::warn(
                "[stream] the streaming thread did not pick up the finalize within {} — a request of its own is "
                "stalled; taking the batch path",
                written(options_.finish_wait));
            return Outcome::gave_up(fmt::format(
                "the streaming thread was stalled on a request for over {} when the dictation ended",
                written(options_.finish_wait)));
        }
        // The thread claimed first and is finalizing, so its answer is awaited without a limit. If
        // it fails with an exception, the hang-up ends this wait.
        got = shared->outcome.recv(std::nullopt, outcome);
        if (got == Got::Value) return outcome;
        return ended_without_outcome();
    }();
    close();
    return result;
}

}  // namespace stt::live

namespace stt::live {

void finish_off_worker(LiveStream stream, nlohmann::json final_meta, std::function<void(Outcome)> done) {
    // A shared pointer keeps the closure copyable, which it would not be with the move-only
    // LiveStream captured by value.
    auto held = std::make_shared<LiveStream>(std::move(stream));
    runtime::spawn_blocking([held, meta = std::move(final_meta), done = std::move(done)]() mutable {
        // Runs inside the blocking task, so done is called there and not on the thread that called
        // finish_off_worker.
        done(held->finish(std::move(meta)));
    });
}

}  // namespace stt::live
