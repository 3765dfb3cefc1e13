// The threads of one meeting recording and what they share: the segmenter
// thread (chunks for the upload, speech segments for the transcript), the
// transcriber thread (segments to text, echoes and repeats dropped), the
// status the pages see and the sink everything reports through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chan.h"
#include "meeting/capture.h"
#include "meeting/session.h"
#include "meeting/upload.h"

namespace platform::framework {
class AppHandle;
}

namespace meeting {
class MeetingStore;
}

namespace meeting::runner {

using session::Source;

// What the page is told about a recording.
struct MeetingStatus {
    std::string id;
    std::string title;
    std::string startedAt;
    bool active = false;
    session::SessionSources sources;
    uint64_t segmentCount = 0;
    uint64_t droppedFrames = 0;
    std::optional<std::string> error;
    bool operator==(const MeetingStatus&) const = default;
};
// Compact JSON, keys in field order; the reasons left out when absent,
// `error` written as null when absent.
nlohmann::ordered_json status_json(const MeetingStatus& status);

// Everything the recorder and its threads report through; `AppSink` (in
// meeting.h) is the application's.
class MeetingSink {
public:
    virtual ~MeetingSink() = default;
    virtual void emit_status(const MeetingStatus& status) = 0;
    // "meeting-segment": kind "partial" or "final"; `seq` none for a partial.
    virtual void emit_segment(const std::string& meeting_id, Source source, bool partial, uint64_t start_ms,
                              uint64_t end_ms, const std::string& text, std::optional<uint64_t> seq) = 0;
    virtual void emit_finalized(const session::MeetingSession& session) = 0;
    // The samples' text on this machine, trimmed; none for no text or a
    // failure (logged).
    virtual std::optional<std::string> transcribe(std::span<const float> samples) = 0;
    // The settings' language.
    virtual std::string language() = 0;
    // "bluetooth", "headphones", "built_in_speaker" or "unknown".
    virtual std::string audio_route() = 0;
};
// The "meeting-segment" payload, keys in sorted order.
nlohmann::ordered_json segment_json(const std::string& meeting_id, Source source, bool partial, uint64_t start_ms,
                                    uint64_t end_ms, const std::string& text, std::optional<uint64_t> seq);

// The live session, shared by the recorder and its two threads.
struct LiveSession {
    std::mutex mutex;
    session::MeetingSession value;
};
using SessionRef = std::shared_ptr<LiveSession>;

// One piece of work for the transcriber thread.
struct Job {
    std::vector<float> samples;
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    bool partial = false;
    Source source = Source::Mic;
};
// Slots of the job channel.
inline constexpr size_t kJobSlots = 16;
using JobSender = chan::Sender<Job>;
using JobReceiver = chan::Receiver<Job>;

// The recording in progress.
struct Live {
    SessionRef session;
    capture::HealthRef health;
    capture::StopFlag stop;
    std::optional<capture::SystemAudioCapture> mic;
    std::optional<capture::SystemAudioCapture> system;
    std::thread segmenter;
    std::thread transcriber;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct SegmenterInputs {
    capture::FrameReceiver frames;
    JobSender jobs;
    upload::Spool spool;
    std::shared_ptr<MeetingSink> sink;
    SessionRef session;
    capture::HealthRef health;
    capture::StopFlag stop;
    std::shared_ptr<upload::WakeHandle> wake;  // none while no upload thread runs
    Clock now = [] { return std::chrono::steady_clock::now(); };  // partial pacing
};
// The segmenter thread's body: frames to chunk files and jobs until the stop
// flag, the frame channel's end or the transcriber's; then the last chunks,
// the last segments and one status.
void run_segmenter(SegmenterInputs inputs);

// The transcriber thread's body: every job in order until the job channel is
// closed and empty.
void run_transcriber(JobReceiver jobs, const MeetingStore& store, std::shared_ptr<MeetingSink> sink,
                     SessionRef session, capture::HealthRef health);

// 16 kHz samples to text on this machine (the current engine, the local
// sidecar, the kept on-device whisper engine); trimmed, none for no text.
std::optional<std::string> transcribe_chunk(platform::framework::AppHandle& app, std::span<const float> samples);

MeetingStatus status_of(const session::MeetingSession& session, const capture::Health& health, bool active);

// A new running session: "mtg-" and a random UUID's 32 hex digits, the title
// "Meeting — %Y-%m-%d %H:%M", `startedAt` "%Y-%m-%dT%H:%M:%S", local time.
session::MeetingSession new_session();
// The same, taken from `now` (tests).
session::MeetingSession new_session_at(std::chrono::system_clock::time_point now);
// "mtg-" and the 32 lower-case hex digits of a random version-4 UUID.
std::string new_meeting_id();
// Local time, "%Y-%m-%dT%H:%M:%S".
std::string now_iso();

}  // namespace meeting::runner
