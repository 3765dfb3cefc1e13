/*
 * Turns a growing capture into numbered chunk uploads and one finalize reply. Frame n starts at
 * sample n times `frame_len_`, so any frame can be cut again from the capture for a resend and no
 * encoded audio is kept. Requests run on detached threads that touch only the session and a shared
 * `Channel`; `answered` turns what comes back into retry, pause or write-off state on the calling
 * thread, which therefore needs no lock. The first write-off reason is final and stops further
 * frames. Call `pump` while recording, `finish` at its end and `release` last, which sends nothing
 * after a successful finish.
 */
#include "stt/sender.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "logging.h"
#include "stt/frame.h"
#include "stt/timing.h"

namespace stt::sender {

using namespace std::chrono_literals;
using stream::SessionError;

// ---- The capture of a real dictation ---------------------------------------------

namespace {

// Pairs a live handle with the capture taken from it at construction: reads go to the capture,
// while the handle serves only to notice that a later dictation has taken over.
class AudioCapture final : public CaptureSource {
public:
    explicit AudioCapture(const audio::AudioHandle& handle) : handle_(handle), capture_(handle.capture()) {}

    std::uint32_t device_rate() const override { return capture_.device_rate(); }
    std::uint64_t native_len() const override { return capture_.native_len(); }
    std::optional<std::vector<float>> read_native(std::uint64_t from, std::uint64_t to) const override {
        return capture_.read_native(from, to);
    }
    std::pair<float, float> levels() const override { return capture_.levels(); }
    // Compares the handle's current generation with the one the capture was taken at. The answer
    // can change between two calls, so code that has read a length or samples asks again before
    // relying on them.
    bool replaced() const override { return handle_.state().generation.load() != capture_.generation(); }

private:
    audio::AudioHandle handle_;
    audio::Capture capture_;
};

}  // namespace

std::shared_ptr<CaptureSource> capture_of(const audio::AudioHandle& handle) {
    return std::make_shared<AudioCapture>(handle);
}

// ---- The answer channel --------------------------------------------------------------

struct FrameSender::Channel {
    // Guards `queue` and `closed`, the only state that request threads share with the sender. Each
    // thread holds the channel through a shared_ptr, so it outlives the sender while requests are
    // still running.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Answer> queue;
    bool closed = false;

    void push(Answer answer) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;  // the stream has ended: dropped
            queue.push_back(std::move(answer));
        }
        // Notified after the lock is released, so the woken thread does not at once block on the
        // mutex.
        cv.notify_one();
    }
    // A zero or negative wait only polls. The predicate makes a spurious wake-up wait on, and an
    // empty queue after the wait gives nullopt.
    std::optional<Answer> pop(Clock::duration wait) {
        std::unique_lock lock(mutex);
        if (wait > Clock::duration::zero()) cv.wait_for(lock, wait, [&] { return !queue.empty(); });
        if (queue.empty()) return std::nullopt;
        Answer a = std::move(queue.front());
        queue.pop_front();
        return a;
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        queue.clear();
    }
};

// ---- Helpers ----------------------------------------------------------------------------

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two leftover bytes are padded to a full group: the single byte 0x4D becomes "TQ==",
    // and 0x4D 0x61 becomes "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

nlohmann::ordered_json finalize_body(const nlohmann::json& meta, std::uint32_t total,
                                     const std::optional<nlohmann::ordered_json>& frames) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (frames) body["frames"] = *frames;
    // Works on a copy because `finish` builds the body from the same meta again in every round.
    // The object check matters: erasing a key from another JSON type throws.
    nlohmann::json m = meta;
    if (m.is_object()) m.erase("sample_rate");
    body["meta"] = m;
    body["total"] = total;
    return body;
}

bool has_speech(std::span<const float> samples, std::uint32_t rate, float threshold, float max_gain) {
    // 512 samples at 16 kHz, scaled to the device rate: 1536 at 48000 Hz, 1411 at 44100 Hz. At
    // least 1, or the loop below would never advance.
    const std::size_t window = std::max<std::size_t>(std::size_t{rate} * 512 / 16000, 1);
    for (std::size_t at = 0; at < samples.size(); at += window) {
        const std::size_t stop = std::min(samples.size(), at + window);
        double sum = 0;
        float peak = 0;
        for (std::size_t i = at; i < stop; ++i) {
            sum += double(samples[i]) * samples[i];
            peak = std::max(peak, std::fabs(samples[i]));
        }
        // Divides by the real sample count, since the last window may be shorter than the others.
        const float rms = static_cast<float>(std::sqrt(sum / double(stop - at)));
        // The gain lifts the window's peak to 0.95 but not beyond `max_gain`; near silence takes
        // `max_gain` outright, which avoids dividing by almost zero. With a peak of 0.1 and a
        // `max_gain` of 10 the gain is 9.5, so an RMS of 0.03 is compared as 0.285. The max with 1
        // below keeps loud windows from being turned down.
        const float g = peak > 0.0001f ? std::min(max_gain, 0.95f / peak) : max_gain;
        if (rms * std::max(1.0f, g) > threshold) return true;
    }
    return false;
}

namespace {

std::string frame_list(const std::set<std::uint32_t>& frames) { return fmt::format("[{}]", fmt::join(frames, ", ")); }

}  // namespace

// ---- The sender ----------------------------------------------------------------------------

FrameSender::FrameSender(std::shared_ptr<const stream::DictateSession> session, std::function<bool()> abandoned,
                         std::uint32_t frame_ms, std::uint32_t rate, std::shared_ptr<CaptureSource> capture,
                         Timings timings)
    : session_(std::move(session)),
      abandoned_(std::move(abandoned)),
      capture_(std::move(capture)),
      timings_(timings),
      channel_(std::make_shared<Channel>()),
      built_at_(Clock::now()),
      last_delivery_(built_at_),
      retry_delay_(timings.base_retry),
      rate_(rate) {
    // A length of 0 ms counts as 1, because it is a divisor below. 1000 ms at 48000 Hz gives
    // frames of 48000 samples and an owed limit of 30 frames, that is 30 s of audio. `frame_len_`
    // must not change afterwards, as frame numbers are turned into sample positions with it.
    const std::uint32_t ms = std::max<std::uint32_t>(frame_ms, 1);
    frame_len_ = std::max<std::uint64_t>(std::uint64_t{ms} * rate / 1000, frame::kMinSamples);
    owed_limit_ = std::max<std::uint32_t>(30000 / ms, 1);
}

// Does not wait for running requests: their late answers are dropped by the closed channel. The
// session is not released here either; that takes a call to `release`.
FrameSender::~FrameSender() { channel_->close(); }

std::uint64_t FrameSender::ms_since_built() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - built_at_).count();
}

// Keeps the first reason, so a follow-up failure cannot hide the cause. Nothing clears `reason_`
// again.
void FrameSender::die(std::string reason) {
    if (reason_) return;
    logging::warn("[stream] session {} written off — {}", session_->session_id, reason);
    reason_ = std::move(reason);
}

bool FrameSender::in_pause() const { return retry_pause_end_ && *retry_pause_end_ > Clock::now(); }

// Counts complete frames not yet cut plus those waiting for a retry, but not those in flight. With
// 250000 samples, frames of 48000, `next_frame_` at 3 and two retries: 5 - 3 + 2 = 4. Once the
// short last frame is cut, `next_frame_` exceeds `complete`, and the comparison prevents an
// unsigned wrap-around.
std::uint64_t FrameSender::owed_frames() const {
    const std::uint64_t complete = capture_->native_len() / frame_len_;
    const std::uint64_t fresh = complete > next_frame_ ? complete - next_frame_ : 0;
    return fresh + retry_.size();
}

std::optional<FrameSender::Cut> FrameSender::cut_frame(std::uint32_t n) {
    const std::uint64_t start = std::uint64_t{n} * frame_len_;
    const std::uint64_t captured = capture_->native_len();
    const std::uint64_t end = std::min(start + frame_len_, captured);
    std::vector<float> samples;
    // Asked after `native_len`, which is 0 for a replaced capture: without this check the frame
    // would be written off as too short instead of with the real reason.
    if (capture_->replaced()) {
        die("the capture buffer was reset by the next dictation");
        return std::nullopt;
    }
    // Copies slice by slice; the capture may be replaced between two slices, so each read is
    // checked and a partly copied frame is discarded.
    for (std::uint64_t from = start; from < end; from += audio::kCopySlice) {
        auto slice = capture_->read_native(from, std::min(end, from + audio::kCopySlice));
        if (!slice) {
            die("the capture buffer was reset by the next dictation");
            return std::nullopt;
        }
        samples.insert(samples.end(), slice->begin(), slice->end());
    }
    if (samples.size() < frame::kMinSamples) {
        die(fmt::format("frame {} has only {} samples — below FLAC's {}-sample floor", n, samples.size(),
                        frame::kMinSamples));
        return std::nullopt;
    }
    auto flac = frame::encode_frame(samples, rate_);
    if (!flac) {
        die(fmt::format("encode frame {}: {}", n, flac.error()));
        return std::nullopt;
    }

    const auto [threshold, max_gain] = capture_->levels();
    const bool speech = has_speech(samples, rate_, threshold, max_gain);

    const std::uint64_t nominal_end = start + frame_len_;
    // How much audio had been recorded past the frame's end when it was cut. At 48000 Hz with
    // frames of 48000, frame 2 ends at 144000; with 168000 captured the lag is 24000 * 1000 /
    // 48000 = 500 ms. A retry adds a new mark with its own lag.
    const std::uint64_t lag = captured > nominal_end ? (captured - nominal_end) * 1000 / rate_ : 0;
    marks_.push_back(Mark{ms_since_built(), n, speech, lag});
    return Cut{std::move(*flac), speech};
}

// Cuts and encodes on the calling thread; only the request runs elsewhere. The caller takes `n`
// out of `retry_` or moves `next_frame_` past it, so each early return without a write-off has to
// put it back into `retry_`, or the frame would be lost.
void FrameSender::attempt(std::uint32_t n) {
    auto cut = cut_frame(n);
    if (!cut) return;

    Clock::duration limit = session_->frame_limit;
    if (finalize_started_) {
        const auto budget = finish_budget();
        if (budget <= Clock::duration::zero()) {
            // Put back first, because `die_stalled` reports the owed count and that includes
            // `retry_`.
            retry_.insert(n);
            die_stalled();
            return;
        }
        limit = std::min(limit, budget);
    }
    // Asked again after the cut, since the dictation may have been abandoned while the frame was
    // being encoded.
    if (abandoned_ && abandoned_()) {
        retry_.insert(n);
        return;
    }

    in_flight_.insert(n);
    // The thread gets its own references and never `this`, as it may outlive the sender.
    auto session = session_;
    auto channel = channel_;
    auto run = [session, channel, n, flac = std::move(cut->flac), speech = cut->speech, limit]() mutable {
        // The result starts as success and is replaced only when `send` returns an error. The
        // start time is taken before sending, so a failure is later dated from when its request
        // began.
        Answer answer{{}, Clock::now(), n};
        auth::PlatformRequest request(
            "POST", fmt::format("{}/{}/chunk?seq={}&speech={}", session->base_url, session->session_id, n, speech ? 1 : 0));
        auto& r = request.edit();
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        r.body.assign(flac.begin(), flac.end());
        r.timeout = limit;
        auto reply = session->send(request, session->bearer, session->session_id);
        if (!reply) answer.result = std::unexpected(std::move(reply.error()));
        channel->push(std::move(answer));
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error& e) {
        // No thread: the frame is owed like one whose request failed to send.
        channel_->push(Answer{std::unexpected(SessionError::transient(fmt::format("send: no request thread ({})", e.what()))),
                              Clock::now(), n});
    }
}

// Success clears the pause and the failure clock and resets the delay. A transient error makes the
// frame owed again, and any other kind writes the session off.
void FrameSender::answered(Answer answer) {
    in_flight_.erase(answer.frame);
    if (reason_) return;
    const auto now = Clock::now();
    if (answer.result) {
        retry_pause_end_.reset();
        first_failure_.reset();
        retry_delay_ = timings_.base_retry;
        last_delivery_ = now;
        return;
    }
    const SessionError& error = answer.result.error();
    if (error.kind != SessionError::Kind::Transient) {
        die(fmt::format("frame {}: {}", answer.frame, error.text()));
        return;
    }
    retry_.insert(answer.frame);
    // Failures that arrive during a pause neither extend it nor double the delay. If four requests
    // fail together at the default timings, the first sets a 250 ms pause and a next delay of 500
    // ms, and the other three change nothing; the delay then grows up to 4000 ms.
    if (!in_pause()) {
        retry_pause_end_ = now + retry_delay_;
        retry_delay_ = std::clamp<Clock::duration>(retry_delay_ * 2, timings_.base_retry, timings_.max_retry);
    }
    // Stays at the first failure since the last delivery, so it measures how long nothing has got
    // through.
    if (!first_failure_) first_failure_ = answer.started;
    const std::uint64_t owed = owed_frames();
    if (owed > owed_limit_) {
        die(fmt::format("{} frames behind — too far to catch up ({})", owed, error.text()));
    } else if (now - *first_failure_ >= timings_.nothing_delivered) {
        die(fmt::format("nothing delivered for {}s — too far to catch up ({})",
                        std::chrono::duration_cast<std::chrono::seconds>(now - *first_failure_).count(), error.text()));
    } else {
        logging::debug("[stream] frame {} owed ({})", answer.frame, error.text());
    }
}

bool FrameSender::handle_waiting() {
    bool any = false;
    while (auto a = channel_->pop(Clock::duration::zero())) {
        answered(std::move(*a));
        any = true;
    }
    return any;
}

bool FrameSender::reap(Clock::duration wait) {
    auto a = channel_->pop(wait);
    if (!a) return false;
    answered(std::move(*a));
    handle_waiting();
    return true;
}

void FrameSender::pump() {
    handle_waiting();
    if (reason_ || in_pause()) return;

    // Iterates over a copy, since `attempt` and `handle_waiting` both insert into `retry_`. A
    // frame that fails again during this pass thus waits for the next one. The set's order sends
    // the oldest frame first.
    const std::set<std::uint32_t> retries = retry_;
    for (std::uint32_t n : retries) {
        if (reason_ || in_pause() || (abandoned_ && abandoned_())) break;
        if (in_flight_.size() >= kInFlightLimit) {
            handle_waiting();
            if (in_flight_.size() >= kInFlightLimit) break;
        }
        if (!retry_.erase(n)) continue;
        attempt(n);
    }

    // Older owed frames have had their turn above. The length is read anew each time because
    // recording may still be going on, and an incomplete last frame is left to `finish`.
    while (!reason_ && !in_pause() && !(abandoned_ && abandoned_()) &&
           capture_->native_len() >= (std::uint64_t{next_frame_} + 1) * frame_len_) {
        if (in_flight_.size() >= kInFlightLimit) {
            if (!handle_waiting()) return;
            continue;
        }
        attempt(next_frame_);
        // Moves on even if the attempt came to nothing: from here on the frame is tracked in
        // `retry_` or `in_flight_`.
        ++next_frame_;
    }
}

// Time left before the drain counts as stalled: the smaller of the overall drain time and the idle
// time since the last progress. With 6000 ms of drain and 3000 ms of idle, a delivery 2000 ms
// after finalize began and another frame in flight, 500 ms are left at 4500 ms: min(1500, 500).
FrameSender::Clock::duration FrameSender::finish_budget() const {
    const auto now = Clock::now();
    Clock::duration drain_left = Clock::duration::max();
    if (drain_deadline_) drain_left = std::max(Clock::duration::zero(), *drain_deadline_ - now);
    Clock::duration idle = timings_.idle;
    // With nothing in flight and no failure pending there is nothing to be late, so the full idle
    // time applies.
    if (!(in_flight_.empty() && !first_failure_)) {
        Clock::time_point progress = first_failure_ ? *first_failure_ : last_delivery_;
        // Time before finalize does not count against the drain: a failure that began 10 s earlier
        // still gets the whole idle time from here.
        if (finalize_started_ && *finalize_started_ > progress) progress = *finalize_started_;
        idle = std::max(Clock::duration::zero(), timings_.idle - (now - progress));
    }
    return std::min(drain_left, idle);
}

void FrameSender::die_stalled() {
    const std::uint64_t owed = owed_frames();
    if (!drain_deadline_ || Clock::now() < *drain_deadline_) {
        die(fmt::format("{} frame(s) still owed at finalize, nothing delivered for {}s", owed,
                        std::chrono::duration_cast<std::chrono::seconds>(timings_.idle).count()));
    } else {
        die(fmt::format("{} frame(s) still owed at finalize after {}ms of draining", owed, timings_.drain.count()));
    }
}

// Loops until every complete frame is cut and nothing is owed or in flight, or until write-off,
// abandonment or an exhausted budget. The incomplete last frame is not covered, so callers check
// `reason_` and send that one themselves.
void FrameSender::flush() {
    for (;;) {
        if (reason_ || (abandoned_ && abandoned_())) return;
        if (capture_->native_len() < (std::uint64_t{next_frame_} + 1) * frame_len_ && retry_.empty() &&
            in_flight_.empty())
            return;
        if (finish_budget() <= Clock::duration::zero()) {
            die_stalled();
            return;
        }
        pump();
        Clock::duration wait = finish_budget();
        // Wakes at the end of the pause at the latest, so retries go out even when no answer
        // arrives.
        if (in_pause()) wait = std::min(wait, Clock::duration(*retry_pause_end_ - Clock::now()));
        if (!in_flight_.empty()) {
            reap(wait);
        } else if (in_pause()) {
            std::this_thread::sleep_for(wait);
        }
    }
}

std::expected<stream::DictateReply, std::string> FrameSender::finish(const nlohmann::json& meta) {
    if (reason_) return std::unexpected(*reason_);
    // From here on `attempt` limits each request to the remaining budget. Both times must be set
    // before the first `flush`.
    finalize_started_ = Clock::now();
    drain_deadline_ = *finalize_started_ + timings_.drain;
    timing::Span flush_span(std::nullopt, "stream_flush");

    handle_waiting();
    std::optional<nlohmann::ordered_json> inline_frames;
    {
        const std::uint64_t captured = capture_->native_len();
        const std::uint64_t sent_end = std::uint64_t{next_frame_} * frame_len_;
        const std::uint64_t beyond = captured > sent_end ? captured - sent_end : 0;
        // Counts what would have to travel inline: full frames, a last one if it reaches
        // `kMinSamples`, and those still in flight. With frames of 48000, 60000 samples beyond the
        // sent ones and one in flight, that is 1 + 1 + 1 = 3, provided 12000 reaches the minimum.
        // A smaller remainder is not sent.
        const std::uint64_t to_send =
            beyond / frame_len_ + (beyond % frame_len_ >= frame::kMinSamples ? 1 : 0) + in_flight_.size();
        // The shortcut puts the last frames into the finalize request instead of waiting for
        // uploads. Any owed retry or current pause rules it out and leads to the regular drain.
        if (to_send > 0 && to_send <= session_->finalize_frames && retry_.empty() && !in_pause()) {
            nlohmann::ordered_json frames = nlohmann::ordered_json::array();
            std::vector<std::uint32_t> order(in_flight_.begin(), in_flight_.end());
            bool ok = true;
            auto carry = [&](std::uint32_t n) {
                auto cut = cut_frame(n);
                if (!cut) return false;
                frames.push_back({{"flac", base64(cut->flac)}, {"seq", n}, {"speech", cut->speech}});
                return true;
            };
            // Frames in flight are cut again and carried along because their answers are not
            // awaited. After a failed cut the remaining ones are skipped.
            for (std::uint32_t n : order) ok = ok && carry(n);
            while (ok && captured > std::uint64_t{next_frame_} * frame_len_ &&
                   captured - std::uint64_t{next_frame_} * frame_len_ >= frame::kMinSamples) {
                ok = carry(next_frame_);
                ++next_frame_;
            }
            if (ok) inline_frames = std::move(frames);
        }
    }
    if (!inline_frames && !reason_) {
        // Complete frames go first, since only then does `next_frame_` point at the incomplete
        // one. The second `flush` waits for that last upload.
        flush();
        if (!reason_) {
            const std::uint64_t captured = capture_->native_len();
            const std::uint64_t sent_end = std::uint64_t{next_frame_} * frame_len_;
            if (captured > sent_end && captured - sent_end >= frame::kMinSamples) {
                attempt(next_frame_);
                ++next_frame_;
                flush();
            }
        }
    }
    // A capture replaced after the last cut reports no samples, which looks just like having no
    // audio left; without this check the session would be finalized with a total that is too
    // small.
    if (capture_->replaced()) die("the capture buffer was reset by the next dictation");
    if (reason_) return std::unexpected(*reason_);
    flush_span.end();
    log_marks();

    const std::uint32_t total = next_frame_;
    // One deadline for all rounds together: each request gets only what is left of it, and it also
    // caps the drain of each backfill.
    const auto budget_end = Clock::now() + session_->finalize_budget;
    bool want_plain = false;
    if (meta.is_object())
        if (auto it = meta.find("previous_text"); it != meta.end() && it->is_string())
            want_plain = !stream::is_blank(it->get_ref<const std::string&>());

    for (int round = 1;; ++round) {
        const auto left = budget_end - Clock::now();
        if (left <= Clock::duration::zero()) {
            die("finalize: out of time across backfill rounds");
            return std::unexpected(*reason_);
        }
        auth::PlatformRequest request("POST", fmt::format("{}/{}/finalize", session_->base_url, session_->session_id));
        request.json_body(finalize_body(meta, total, inline_frames).dump());
        request.edit().timeout = left;
        inline_frames.reset();  // frames travel in the first finalize only

        std::optional<timing::Span> request_span(std::in_place, std::nullopt, "remote_request");
        auto reply = session_->send(request, session_->bearer, session_->session_id);
        request_span.reset();
        if (reply) {
            timing::Span body_span(std::nullopt, "remote_body");
            auto body = stream::DictateSession::body_of(*reply);
            if (!body) {
                die("finalize: " + body.error().text());
                return std::unexpected(*reason_);
            }
            auto parsed = stream::parse_dictate_body(*body, want_plain);
            if (!parsed) {
                die("finalize: " + parsed.error());
                return std::unexpected(*reason_);
            }
            done_ = true;
            return std::move(*parsed);
        }
        const SessionError& error = reply.error();
        // Only a conflict leads to a backfill. Any other error, even a transient one, ends the
        // session, since finalize itself is not retried.
        if (error.kind != SessionError::Kind::Conflict) {
            die("finalize: " + error.text());
            return std::unexpected(*reason_);
        }
        auto missing = stream::parse_missing(error.inner);
        // Frames are numbered from 0 to `total` - 1, so with a total of 8 a list of 3 and 8 is
        // refused as a whole: frame 8 was never cut.
        if (!missing || missing->missing.empty() || *missing->missing.rbegin() >= total) {
            die("finalize: " + fmt::format("409 from finalize with no usable `missing` list: {}",
                                           stream::snippet(error.inner, false)));
            return std::unexpected(*reason_);
        }
        logging::info("[stream] finalize: server missing {} — backfilling", frame_list(missing->missing));

        logging::info("[stream] backfill round {}: {} frame(s) {}", round, missing->missing.size(),
                      frame_list(missing->missing));
        // Queues the missing frames like failed ones, so `flush` cuts them from the capture again
        // and sends them under their old numbers. Frames already waiting are merged by the set.
        retry_.insert(missing->missing.begin(), missing->missing.end());
        const auto now = Clock::now();
        // The round starts now: a slow finalize reply is not a stalled drain.
        finalize_started_ = now;
        drain_deadline_ = std::min(now + timings_.drain, budget_end);
        flush();
        if (reason_) return std::unexpected(*reason_);
        if (round == kBackfillRounds) {
            die(fmt::format("server still reported frames missing after {} backfill rounds", kBackfillRounds));
            return std::unexpected(*reason_);
        }
    }
}

void FrameSender::log_marks() {
    // Keeps the last mark of each frame, so a resent frame counts once, and sorts by number, so
    // position i in `flags` belongs to the i-th entry here.
    std::map<std::uint32_t, Mark> latest;
    for (const Mark& m : marks_) latest[m.frame] = m;
    std::string flags;
    std::uint64_t max_lag = 0;
    for (const auto& [n, m] : latest) {
        flags += m.speech ? '1' : '0';
        max_lag = std::max(max_lag, m.lag_ms);
    }
    std::size_t silent = 0;
    while (silent < flags.size() && flags[flags.size() - 1 - silent] == '0') ++silent;
    if (silent == 0) {
        logging::info("[stream] speech marks {} — no silent tail", flags);
        return;
    }
    // With flags "1101000" there are 3 silent frames at the end, and 7 - 3 = 4 steps from the
    // start lead to the first of them.
    auto first_tail = std::next(latest.begin(), static_cast<std::ptrdiff_t>(latest.size() - silent));
    const std::uint64_t now = ms_since_built();
    logging::info("[stream] speech marks {} — {} silent frame(s), first sent {}ms before finalize, wire lag {}ms", flags,
                  silent, now - std::min(now, first_tail->second.ms), max_lag);
}

void FrameSender::release() {
    if (done_) return;
    // Set before sending, so a failed DELETE is not repeated by a second call.
    done_ = true;
    auth::PlatformRequest request("DELETE", fmt::format("{}/{}", session_->base_url, session_->session_id));
    request.edit().timeout = timings_.release;
    auto reply = session_->send(request, session_->bearer, session_->session_id);
    if (!reply) logging::debug("[stream] cancel {} failed (harmless): {}", session_->session_id, reply.error().text());
}

}  // namespace stt::sender
