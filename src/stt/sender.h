// Carries one streaming dictation's audio to its platform session: cuts the
// device-rate capture into numbered frames, encodes each as FLAC, keeps up
// to four requests in flight on threads of their own, retries what failed
// with a growing pause, and at the end drains what is owed, finalizes, sends
// again what the platform reports missing and releases the session. Only
// the stream thread calls it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio.h"
#include "stt/stream.h"

namespace stt::sender {

// The dictation's device-rate capture as the sender and the stream read it.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // 0 while unknown, or when the capture was replaced.
    virtual std::uint32_t device_rate() const = 0;
    // Samples recorded so far (0 once replaced).
    virtual std::uint64_t native_len() const = 0;
    // Samples [from, to); none when the capture was replaced.
    virtual std::optional<std::vector<float>> read_native(std::uint64_t from, std::uint64_t to) const = 0;
    // The capture's speech threshold and maximum gain.
    virtual std::pair<float, float> levels() const = 0;
    // The capture now belongs to another dictation.
    virtual bool replaced() const = 0;
};

// The capture of `handle` as of now (its generation is taken here).
std::shared_ptr<CaptureSource> capture_of(const audio::AudioHandle& handle);

// How long the sender waits. Tests shorten them.
struct Timings {
    std::chrono::milliseconds base_retry{250};
    std::chrono::milliseconds max_retry{4000};
    std::chrono::milliseconds drain{6000};
    std::chrono::milliseconds idle{3000};
    std::chrono::milliseconds nothing_delivered{30000};
    std::chrono::milliseconds release{5000};
};

inline constexpr std::size_t kInFlightLimit = 4;
inline constexpr int kBackfillRounds = 3;

struct Answer {
    std::expected<void, stream::SessionError> result;
    std::chrono::steady_clock::time_point started;
    std::uint32_t frame = 0;
};

struct Mark {
    std::uint64_t ms = 0;  // since the sender was built
    std::uint32_t frame = 0;
    bool speech = false;
    std::uint64_t lag_ms = 0;
};

class FrameSender {
public:
    using Clock = std::chrono::steady_clock;

    FrameSender(std::shared_ptr<const stream::DictateSession> session, std::function<bool()> abandoned,
                std::uint32_t frame_ms, std::uint32_t rate, std::shared_ptr<CaptureSource> capture,
                Timings timings = {});
    ~FrameSender();
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;

    // Handles answers, retries, sends the frames that are complete. Never waits.
    void pump();
    // Drains, finalizes (with backfill rounds) and gives the platform's
    // result; on failure the write-off reason is set and returned.
    std::expected<stream::DictateReply, std::string> finish(const nlohmann::json& meta);
    // DELETE of the session unless finalized or released already.
    void release();

    const std::optional<std::string>& write_off() const { return reason_; }
    std::uint32_t frames_sent() const { return next_frame_; }
    std::uint64_t frame_len() const { return frame_len_; }
    std::uint32_t owed_limit() const { return owed_limit_; }
    const std::vector<Mark>& marks() const { return marks_; }

    struct Channel;

private:
    struct Cut {
        std::vector<std::uint8_t> flac;
        bool speech = false;
    };

    void die(std::string reason);
    void die_stalled();
    std::optional<Cut> cut_frame(std::uint32_t n);
    void attempt(std::uint32_t n);
    void answered(Answer answer);
    bool handle_waiting();
    bool reap(Clock::duration wait);
    void flush();
    Clock::duration finish_budget() const;
    bool in_pause() const;
    std::uint64_t owed_frames() const;
    void log_marks();
    std::uint64_t ms_since_built() const;

    std::shared_ptr<const stream::DictateSession> session_;
    std::function<bool()> abandoned_;
    std::shared_ptr<CaptureSource> capture_;
    Timings timings_;
    std::shared_ptr<Channel> channel_;

    std::vector<Mark> marks_;
    std::optional<std::string> reason_;
    Clock::time_point built_at_;
    Clock::time_point last_delivery_;
    Clock::duration retry_delay_;
    std::optional<Clock::time_point> retry_pause_end_;
    std::optional<Clock::time_point> first_failure_;
    std::optional<Clock::time_point> finalize_started_;
    std::optional<Clock::time_point> drain_deadline_;
    std::uint64_t frame_len_ = 0;
    std::set<std::uint32_t> retry_;
    std::set<std::uint32_t> in_flight_;
    std::uint32_t owed_limit_ = 1;
    std::uint32_t rate_ = 0;
    std::uint32_t next_frame_ = 0;
    bool done_ = false;
};

// The finalize request's body: {"frames"?, "meta" without "sample_rate", "total"}.
nlohmann::ordered_json finalize_body(const nlohmann::json& meta, std::uint32_t total,
                                     const std::optional<nlohmann::ordered_json>& frames);

std::string base64(const std::vector<std::uint8_t>& bytes);

// A frame's speech flag: some 32 ms window whose RMS, with the gain the
// capture's own detector would apply, exceeds the speech threshold.
bool has_speech(std::span<const float> samples, std::uint32_t rate, float threshold, float max_gain);

}  // namespace stt::sender
