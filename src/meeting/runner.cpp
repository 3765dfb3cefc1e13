// What the recorder tells the pages (the status, a segment) and how a new
// meeting is named and timed.
#include "meeting/runner.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>

#include "timeutil.h"

namespace meeting::runner {

namespace {

using OJson = nlohmann::ordered_json;

// 16 random bytes: the system's cryptographic generator, or (should it
// ever refuse) the operating system's random device.
std::array<unsigned char, 16> random_bytes() {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes returns 1 on success only; any other result leaves the bytes to the random
    // device, one draw for each.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device() & 0xff);
    }
    return bytes;
}

OJson sources_json(const session::SessionSources& sources) {
    OJson out = OJson::object();
    out["mic"] = sources.mic;
    out["system"] = sources.system;
    if (sources.systemReason) out["systemReason"] = *sources.systemReason;
    if (sources.micReason) out["micReason"] = *sources.micReason;
    return out;
}

}  // namespace

nlohmann::ordered_json status_json(const MeetingStatus& status) {
    // An ordered_json keeps the order of insertion, so the order of these lines is the order the
    // page receives.
    OJson out = OJson::object();
    out["id"] = status.id;
    out["title"] = status.title;
    out["startedAt"] = status.startedAt;
    out["active"] = status.active;
    out["sources"] = sources_json(status.sources);
    out["segmentCount"] = status.segmentCount;
    out["droppedFrames"] = status.droppedFrames;
    out["error"] = status.error ? OJson(*status.error) : OJson(nullptr);
    return out;
}

nlohmann::ordered_json segment_json(const std::string& meeting_id, Source source, bool partial, uint64_t start_ms,
                                    uint64_t end_ms, const std::string& text, std::optional<uint64_t> seq) {
    OJson out = OJson::object();
    out["endMs"] = end_ms;
    out["id"] = meeting_id;
    out["kind"] = partial ? "partial" : "final";
    out["seq"] = seq ? OJson(*seq) : OJson(nullptr);
    out["source"] = std::string(session::source_name(source));
    out["startMs"] = start_ms;
    out["text"] = text;
    return out;
}

// Takes no lock itself, so the caller must keep the session and the health from changing
// meanwhile.
MeetingStatus status_of(const session::MeetingSession& session, const capture::Health& health, bool active) {
    MeetingStatus status;
    status.id = session.id;
    status.title = session.title;
    status.startedAt = session.startedAt;
    status.active = active;
    status.sources = session.sources;
    // A capture error overrides what the session says of the source, in the returned status only.
    if (health.mic_error) {
        status.sources.mic = false;
        status.sources.micReason = health.mic_error;
    }
    if (health.system_error) {
        status.sources.system = false;
        status.sources.systemReason = health.system_error;
    }
    status.segmentCount = session.segments.size();
    // The larger count, not the sum: 5 in the health and 3 in the session give 5.
    status.droppedFrames = std::max(health.dropped_frames, session.droppedFrames);
    status.error = session.error;
    return status;
}

// ---- the job queue ---------------------------------------------------------------

bool JobQueue::push(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) return false;
        // One job leaves for the one that comes, so the queue never exceeds its capacity; as that
        // is at least 1, there is a job to remove.
        if (jobs_.size() >= capacity_) {
            // A look at a segment in progress goes first; then the oldest
            // segment still waiting, so that the transcript keeps up with
            // what is being said.
            auto partial = std::ranges::find_if(jobs_, [](const Job& j) { return j.partial; });
            if (partial != jobs_.end()) {
                // Not counted in dropped_, which stands for final jobs alone.
                jobs_.erase(partial);
            } else {
                jobs_.pop_front();
                ++dropped_;
            }
        }
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

bool JobQueue::offer(Job job) {
    {
        std::lock_guard lock(mutex_);
        // Gives way instead of making room, so a partial job never pushes out another.
        if (abandoned_ || jobs_.size() >= capacity_) return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

std::optional<Job> JobQueue::pop() {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting and after each wake-up, so a job pushed earlier or a
    // spurious wake-up does no harm.
    cv_.wait(lock, [&] { return abandoned_ || closed_ || !jobs_.empty(); });
    // After close the waiting jobs still come out one by one, and none is returned once they are
    // gone; after abandon, none at once.
    if (abandoned_ || jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

void JobQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

size_t JobQueue::abandon() {
    size_t left = 0;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        // Counted before the clear, final jobs only; dropped_ stays as it was.
        left = static_cast<size_t>(std::ranges::count_if(jobs_, [](const Job& j) { return !j.partial; }));
        jobs_.clear();
    }
    cv_.notify_all();
    return left;
}

size_t JobQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

size_t JobQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void ThreadEnd::mark() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    cv_.notify_all();
}

bool ThreadEnd::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool ThreadEnd::wait_for(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mutex_);
    // Returns at once when the end was marked earlier; at the limit it gives the flag's last
    // value.
    return cv_.wait_for(lock, limit, [&] { return ended_; });
}

namespace {

// Both written into the sentence and searched for in with_unsent_audio_error: after a change of
// wording, an earlier sentence in the old words would no longer be found and replaced.
constexpr std::string_view kUnsentAudio = "of this meeting's audio could not be sent";

std::string missing_audio_error(uint64_t ms, std::string_view what, std::string_view reason) {
    // To the nearest second, halves up: 1499 ms gives 1, 1500 gives 2, and 89600 gives 90, shown
    // as "1 min 30 s". Below half a second the result is 0, which is raised to "1 s".
    const uint64_t seconds = (ms + 500) / 1000;
    std::string length = seconds >= 60 ? fmt::format("{} min {} s", seconds / 60, seconds % 60)
                                       : fmt::format("{} s", std::max<uint64_t>(seconds, 1));
    // Full minutes lose their seconds: 120 s reads "2 min", not "2 min 0 s".
    if (seconds >= 60 && seconds % 60 == 0) length = fmt::format("{} min", seconds / 60);
    std::string out = fmt::format("{} {}", length, what);
    if (!reason.empty()) out += fmt::format(" ({})", reason);
    out += ", so the notes leave that part out.";
    return out;
}

}  // namespace

std::string lost_audio_error(uint64_t lost_ms, std::string_view reason) {
    return missing_audio_error(lost_ms, "of this meeting's audio could not be saved", reason);
}

std::string unsent_audio_error(uint64_t unsent_ms, std::string_view reason) {
    return missing_audio_error(unsent_ms, kUnsentAudio, reason);
}

std::string with_unsent_audio_error(const std::optional<std::string>& error, const std::string& sentence) {
    std::string kept = error.value_or("");
    // An earlier sentence of this kind ends the text: it begins after the
    // recording's sentence (whose length has no ". " in it), or at the start.
    if (const auto at = kept.rfind(kUnsentAudio); at != std::string::npos) {
        // Cuts after the full stop before the earlier sentence: "A. 5 s of this meeting's audio
        // could not be sent…" keeps "A.", and the new sentence follows after a space. Without a ".
        // " before it, nothing is kept. Text after the earlier sentence goes too.
        const auto end = kept.rfind(". ", at);
        kept.resize(end == std::string::npos ? 0 : end + 1);
    }
    return kept.empty() ? sentence : kept + " " + sentence;
}

// ---- a new meeting ----------------------------------------------------------------

std::string new_meeting_id() {
    auto b = random_bytes();
    // Keeps the low four bits and sets the high ones to 4: 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string id = "mtg-";
    // Two digits for each byte, with a leading zero (0x0a gives "0a"), so the id has 32 digits
    // whatever the bytes are.
    for (unsigned char c : b) id += fmt::format("{:02x}", c);
    return id;
}

// The title and the start come from the same moment, so they can't fall in different minutes; the
// id is random even for a fixed time.
session::MeetingSession new_session_at(std::chrono::system_clock::time_point now) {
    session::MeetingSession s;
    s.id = new_meeting_id();
    s.title = "Meeting — " + timeutil::local_stamp(now, "%Y-%m-%d %H:%M");
    s.startedAt = timeutil::local_stamp(now, "%Y-%m-%dT%H:%M:%S");
    s.status = session::SessionStatus::Running;
    return s;
}

session::MeetingSession new_session() { return new_session_at(std::chrono::system_clock::now()); }

std::string now_iso() { return timeutil::local_stamp(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S"); }

}  // namespace meeting::runner
