// The threads of one meeting recording and what they share: the segmenter
// thread (chunks for the upload, speech segments for the transcript), the
// transcriber thread (segments to text, echoes and repeats dropped), the
// status the pages see and the sink everything reports through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
namespace stt {
class SttEngine;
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
    // The quit: a transcription under way ends as soon as it can, and none
    // begins after; what they give is not used. The default does nothing.
    virtual void interrupt() {}
};
// The "meeting-segment" payload, keys in sorted order.
nlohmann::ordered_json segment_json(const std::string& meeting_id, Source source, bool partial, uint64_t start_ms,
                                    uint64_t end_ms, const std::string& text, std::optional<uint64_t> seq);

// The live session, shared by the recorder and its two threads.
struct LiveSession {
    std::mutex mutex;
    session::MeetingSession value;
    // Under `mutex`: set by the stop once it has written the session for the
    // last time; no thread adds to it, saves it or reports it after that.
    bool closed = false;
    // Under `mutex`: chunks of audio that could not be written into the
    // spool, and how long they were per source (mic, system).
    uint32_t lost_chunks = 0;
    uint64_t lost_ms[2] = {0, 0};
    // Held across every write of the session file while it records (the
    // transcriber's saves, the stop's last one), taken before `mutex`.
    std::mutex save_mutex;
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
// Jobs that may wait for the transcriber.
inline constexpr size_t kJobSlots = 16;

// The jobs waiting for the transcriber thread. Its sender, the segmenter
// thread, never waits on it: the audio for the upload must not wait on a
// slow engine. A final job that finds the queue full makes room by dropping
// a waiting partial job, else the oldest waiting final job (that part of the
// meeting stays audio only); a partial job is only taken into a free slot.
class JobQueue {
public:
    explicit JobQueue(size_t capacity = kJobSlots) : capacity_(capacity == 0 ? 1 : capacity) {}

    // A final job; false when the queue no longer takes jobs (the
    // transcriber has gone or was told to give up).
    bool push(Job job);
    // A partial job, only into a free slot; false when it was dropped.
    bool offer(Job job);
    // The next job, waiting for one; none once no more will come (the
    // sender closed it and nothing waits) or the queue was abandoned.
    std::optional<Job> pop();
    // The sender's end: no more jobs come.
    void close();
    // The receiver's end: the jobs still waiting are dropped (their count is
    // returned), later pushes are refused and `pop` gives none.
    size_t abandon();
    // Final jobs dropped so far to make room.
    size_t dropped() const;
    size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    size_t capacity_;
    bool closed_ = false;
    bool abandoned_ = false;
    size_t dropped_ = 0;
};
using JobQueueRef = std::shared_ptr<JobQueue>;

// A thread's end, as its starter can wait for it with a time limit.
class ThreadEnd {
public:
    void mark();
    bool ended() const;
    // True when the thread ended within `limit`.
    bool wait_for(std::chrono::steady_clock::duration limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool ended_ = false;
};

// The recording in progress.
struct Live {
    SessionRef session;
    capture::HealthRef health;
    capture::StopFlag stop;
    std::optional<capture::SystemAudioCapture> mic;
    std::optional<capture::SystemAudioCapture> system;
    std::thread segmenter;
    std::thread transcriber;
    JobQueueRef jobs;
    std::shared_ptr<ThreadEnd> transcriber_end;
    // What the transcriber transcribes through (to end it at the quit).
    std::shared_ptr<MeetingSink> sink;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct SegmenterInputs {
    capture::FrameReceiver frames;
    JobQueueRef jobs;
    upload::Spool spool;
    std::shared_ptr<MeetingSink> sink;
    SessionRef session;
    capture::HealthRef health;
    capture::StopFlag stop;
    std::shared_ptr<upload::WakeHandle> wake;  // none while no upload thread runs
    Clock now = [] { return std::chrono::steady_clock::now(); };  // partial pacing
};
// The segmenter thread's body: frames to chunk files and jobs until the stop
// flag or the frame channel's end; then the frames the captures sent before
// they stopped, the last chunks, the last segments and one status. It closes
// the job queue when it ends. A chunk that cannot be written is counted in
// the live session (`lost_chunks`, `lost_ms`) and said in its `error`.
void run_segmenter(SegmenterInputs inputs);

// The transcriber thread's body: the jobs in order until the queue gives no
// more, or until the stop closed the live session.
void run_transcriber(JobQueueRef jobs, const MeetingStore& store, std::shared_ptr<MeetingSink> sink,
                     SessionRef session, capture::HealthRef health);

// The session's `error` for audio that could not be saved: the longer of
// the two sources' lost time and the reason of the last failure.
std::string lost_audio_error(uint64_t lost_ms, std::string_view reason);
// The same for audio the upload could not send.
std::string unsent_audio_error(uint64_t unsent_ms, std::string_view reason);
// A session's `error` with that sentence after what the recording said, in
// place of an earlier one of its kind.
std::string with_unsent_audio_error(const std::optional<std::string>& error, const std::string& sentence);

// The end of a sink's transcriptions at the quit: the engine a transcription
// is in is interrupted (`SttEngine::interrupt`), and none begins after.
class TranscriptionStop {
public:
    void request();
    bool requested() const;
    // Around a transcription on `engine`: false (and nothing held) once the
    // stop was requested.
    bool enter(const stt::SttEngine& engine);
    void leave();

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    const stt::SttEngine* engine_ = nullptr;
};

// 16 kHz samples to text on this machine (the current engine, the local
// sidecar, the kept on-device whisper engine); trimmed, none for no text, or
// once `stop` was requested.
std::optional<std::string> transcribe_chunk(platform::framework::AppHandle& app, std::span<const float> samples,
                                            TranscriptionStop* stop = nullptr);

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
