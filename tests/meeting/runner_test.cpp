// The recorder's two threads driven directly: jobs into the transcriber with
// a sink that answers scripted texts, frames into the segmenter with a sink
// that tells the output route, and the chunk files and jobs they leave.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "meeting.h"
#include "meeting/runner.h"
#include "meeting/upload.h"
#include "transcribe.h"
#include "stt/whisper_local.h"
#include "support/gate.h"
#include "support/eventually.h"
#include "support/fake_whisper_env.h"
#include "support/log_capture.h"
#include "support/settings_env.h"
#include "support/temp_home.h"

namespace meeting_runner_test {

using namespace std::chrono_literals;
using meeting::MeetingStore;
using meeting::capture::Frame;
using meeting::runner::Job;
using meeting::runner::MeetingStatus;
using meeting::session::Source;
using testsupport::eventually;

// One recorded emit_segment call. The defaulted comparison lets a test check a whole sequence of
// events, order included; seq is empty on partial and clearing events.
struct SegmentEvent {
    std::string id;
    Source source;
    bool partial;
    uint64_t start_ms, end_ms;
    std::string text;
    std::optional<uint64_t> seq;
    bool operator==(const SegmentEvent&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, where it
// would otherwise print the struct as raw bytes.
void PrintTo(const SegmentEvent& e, std::ostream* os) {
    *os << "{" << e.id << " " << (e.source == Source::Mic ? "mic" : "system") << (e.partial ? " partial " : " final ")
        << e.start_ms << "-" << e.end_ms << " \"" << e.text << "\" " << (e.seq ? std::to_string(*e.seq) : "-") << "}";
}

using testsupport::Gate;

// Stands in for the page and the engine. The thread under test calls it while the test reads it,
// so the recorded lists have a lock. The scripted texts and the route have none and must be set
// before the thread can read them.
class FakeSink : public meeting::runner::MeetingSink {
public:
    // Answers by the job's first sample: texts[index].
    std::vector<std::optional<std::string>> texts;
    std::string route = "headphones";
    // Closing a gate holds the thread inside the matching call until the test opens it again,
    // which makes the order of a stop and a running call repeatable.
    Gate route_gate;
    Gate transcribe_gate;

    void emit_status(const MeetingStatus& status) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
    }
    void emit_segment(const std::string& id, Source source, bool partial, uint64_t start_ms, uint64_t end_ms,
                      const std::string& text, std::optional<uint64_t> seq) override {
        std::lock_guard lock(mutex_);
        segments_.push_back({id, source, partial, start_ms, end_ms, text, seq});
    }
    void emit_finalized(const meeting::session::MeetingSession&) override {}
    // The gate comes before the lookup, so a held job has already left the queue. The first sample
    // is the index into texts, so samples must not be empty; an index past the end answers like an
    // engine with no text.
    std::optional<std::string> transcribe(std::span<const float> samples) override {
        transcribe_gate.pass();
        const auto i = static_cast<size_t>(samples[0]);
        return i < texts.size() ? texts[i] : std::nullopt;
    }
    std::string language() override { return "en"; }
    std::string audio_route() override {
        // Counted before the gate, so a call that is still held there is already visible in the
        // count.
        ++route_calls;
        route_gate.pass();
        return route;
    }

    // Returns a copy taken under the lock, so the test can look at it while the thread goes on
    // adding events.
    std::vector<SegmentEvent> segments() {
        std::lock_guard lock(mutex_);
        return segments_;
    }
    std::vector<MeetingStatus> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::atomic<int> route_calls{0};

private:
    std::mutex mutex_;
    std::vector<SegmentEvent> segments_;
    std::vector<MeetingStatus> statuses_;
};

constexpr const char* kId = "mtg-runnertest1";

// A session as it is during a recording, with both sources on. Its id also names the session's
// JSON file and its audio folder, which the tests look up by kId.
meeting::runner::SessionRef live_session() {
    auto s = std::make_shared<meeting::runner::LiveSession>();
    s->value.id = kId;
    s->value.title = "Meeting — 2026-12-16 00:00";
    s->value.startedAt = "2026-12-16T00:00:00";
    s->value.sources.mic = true;
    s->value.sources.system = true;
    return s;
}

// ---- the transcriber thread ------------------------------------------------

class MeetingTranscriber : public ::testing::Test {
protected:
    // Declared before the store, whose path is built from it: members are initialised in the order
    // of their declaration and destroyed in reverse.
    testsupport::TempDir tmp;
    MeetingStore store{tmp.path() / "meetings"};
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    meeting::runner::SessionRef session = live_session();
    meeting::capture::HealthRef health = std::make_shared<meeting::capture::Health>();

    void SetUp() override { std::filesystem::create_directories(store.dir()); }

    // A job the sink answers with `text`.
    Job job(Source source, uint64_t start, uint64_t end, std::optional<std::string> text, bool partial = false) {
        // The text is stored first, so its index is size() - 1, which goes into the first sample
        // for the sink to read back. The samples are 100 ms long whatever start and end say; the
        // times in the expected segments come from the job's own fields.
        sink->texts.push_back(std::move(text));
        std::vector<float> samples(1600, 0.0f);
        samples[0] = static_cast<float>(sink->texts.size() - 1);
        return Job{std::move(samples), start, end, partial, source};
    }
    // Runs the thread over these jobs until it has handled them all.
    void run(std::vector<Job> jobs) {
        // One slot for each job, so that none is pushed out of a full queue before the thread gets
        // to it.
        auto queue = std::make_shared<meeting::runner::JobQueue>(jobs.size());
        std::thread t(meeting::runner::run_transcriber, queue, std::cref(store), sink, session, health);
        for (auto& j : jobs) ASSERT_TRUE(queue->push(std::move(j)));
        // Closing lets the thread take what is still queued and then end, so after the join all
        // results are in place.
        queue->close();
        t.join();
    }
    std::vector<meeting::session::MeetingSegment> kept() {
        std::lock_guard lock(session->mutex);
        return session->value.segments;
    }
    SegmentEvent final_event(Source s, uint64_t a, uint64_t b, std::string text, uint64_t seq) {
        return {kId, s, false, a, b, std::move(text), seq};
    }
    // What the page gets to empty the partial line of a source: a partial event with no text, no
    // times and no number.
    SegmentEvent clearing(Source s) { return {kId, s, true, 0, 0, "", std::nullopt}; }
};

// The numbers run through both sources in the order the jobs are handled, not by start time: the
// system segment that starts at 0 gets 1 because it was handled second. Each final event is
// followed by the clearing of its own source's partial line.
TEST_F(MeetingTranscriber, NumbersSegmentsAcrossSourcesSavesAndAnnouncesEach) {
    run({job(Source::Mic, 0, 2100, "  Good morning, everyone. "),
         job(Source::System, 0, 3000, "Morning! Can you hear me?"),
         job(Source::Mic, 2100, 5000, "Yes, loud and clear.")});

    const std::vector<meeting::session::MeetingSegment> expected = {
        {0, Source::Mic, 0, 2100, "Good morning, everyone."},
        {1, Source::System, 0, 3000, "Morning! Can you hear me?"},
        {2, Source::Mic, 2100, 5000, "Yes, loud and clear."},
    };
    EXPECT_EQ(kept(), expected);
    // Loaded through the store rather than read from the session, which shows that the saved file
    // holds the same segments as memory.
    auto on_disk = store.load(kId);
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_EQ(on_disk->segments, expected);

    EXPECT_EQ(sink->segments(), (std::vector<SegmentEvent>{
                                    final_event(Source::Mic, 0, 2100, "Good morning, everyone.", 0),
                                    clearing(Source::Mic),
                                    final_event(Source::System, 0, 3000, "Morning! Can you hear me?", 1),
                                    clearing(Source::System),
                                    final_event(Source::Mic, 2100, 5000, "Yes, loud and clear.", 2),
                                    clearing(Source::Mic),
                                }));
    auto statuses = sink->statuses();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[2].segmentCount, 3u);
    EXPECT_TRUE(statuses[2].active);
    EXPECT_EQ(statuses[2].id, kId);
}

// "let's  BEGIN" repeats "Let's begin." although case, spacing and punctuation differ. The same
// words from the other source are kept, and a text of blanks adds no segment.
TEST_F(MeetingTranscriber, ARepeatFromTheSameSourceIsDropped) {
    run({job(Source::Mic, 0, 2000, "Let's begin."), job(Source::Mic, 2000, 4000, "let's  BEGIN"),
         job(Source::System, 0, 4000, "Let's begin."), job(Source::Mic, 4000, 6000, "   ")});
    auto segments = kept();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].source, Source::System);
    // The dropped repeat used up no number, so the next kept segment gets 1 and the sequence has
    // no gap.
    EXPECT_EQ(segments[1].seq, 1u);
    // Every final job with text still clears its partial line and reports.
    EXPECT_EQ(sink->statuses().size(), 4u);
    EXPECT_EQ(sink->segments().back(), clearing(Source::Mic));
}

// The second job holds the system's sentence with one word in front and is dropped although it is
// no exact repeat. The later jobs show that the check goes one way: a mic text is compared with
// system segments, not the reverse and not with other mic texts.
TEST_F(MeetingTranscriber, TheMicrophonesEchoOfTheOtherPartyIsDropped) {
    testsupport::LogCapture logs;
    run({job(Source::System, 0, 9000, "we should ship the release on Friday"),
         job(Source::Mic, 0, 10000, "so we should ship the release on friday"),
         // A mic segment is no echo source for a later mic segment.
         job(Source::Mic, 10000, 12000, "alpha bravo charlie delta"),
         job(Source::Mic, 12000, 14000, "alpha bravo charlie delta echo"),
         // A system segment is never taken for an echo.
         job(Source::System, 9000, 14000, "alpha bravo charlie delta echo")});

    auto segments = kept();
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0].text, "we should ship the release on Friday");
    EXPECT_EQ(segments[1].text, "alpha bravo charlie delta");
    EXPECT_EQ(segments[1].seq, 1u);
    EXPECT_EQ(segments[3].source, Source::System);
    EXPECT_TRUE(logs.contains(logging::Level::Debug, "[meeting] dropped an echoed mic chunk"));
    // The echo clears the mic's partial line and reports no status.
    auto events = sink->segments();
    // Events 0 and 1 are the system's final line and its clearing, so event 2 is the sole trace of
    // the echoed job. That is also why five jobs give four statuses.
    EXPECT_EQ(events[2], clearing(Source::Mic));
    EXPECT_EQ(sink->statuses().size(), 4u);
}

// The same pair of sentences as in the echo test, but a system segment ending 35 s later comes
// between them. The window moves with the system segments handled, not with the mic job's own
// time, which still overlaps the first one.
TEST_F(MeetingTranscriber, OldSystemSegmentsLeaveTheEchoWindow) {
    run({job(Source::System, 0, 5000, "we should ship the release on Friday"),
         job(Source::System, 5000, 40000, "something else entirely"),
         job(Source::Mic, 0, 6000, "so we should ship the release on friday")});
    EXPECT_EQ(kept().size(), 3u) << "the system segment ending at 5 s left the window when one ended at 40 s";
}

// Three cases: a partial with text is shown without a number, a partial without text clears the
// line, and a final job without text emits nothing at all.
TEST_F(MeetingTranscriber, PartialsUpdateThePageOnly) {
    run({job(Source::Mic, 0, 1200, "Good mor", true), job(Source::System, 0, 1500, std::nullopt, true),
         job(Source::Mic, 0, 2000, std::nullopt)});
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(sink->segments(), (std::vector<SegmentEvent>{{kId, Source::Mic, true, 0, 1200, "Good mor", std::nullopt},
                                                           clearing(Source::System)}));
    EXPECT_TRUE(sink->statuses().empty()) << "a final job without text reports nothing";
    // No final segment was added, so nothing was saved and the session's file does not exist.
    EXPECT_FALSE(std::filesystem::exists(store.dir() / (std::string(kId) + ".json")));
}

TEST_F(MeetingTranscriber, ASaveThatFailsKeepsTheSegmentInMemory) {
    testsupport::LogCapture logs;
    // A plain file in place of the folder makes the save fail whatever rights the test runs with;
    // removed permissions would not stop root.
    std::filesystem::remove_all(store.dir());
    testsupport::write_file(store.dir(), "not a folder");
    run({job(Source::Mic, 0, 2000, "Hello there.")});
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_EQ(sink->segments().front(), final_event(Source::Mic, 0, 2000, "Hello there.", 0));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[meeting] could not save the session: "));
    EXPECT_EQ(sink->statuses().size(), 1u);
}

// The stop closes the live session while a transcription is still under
// way: the queued jobs are dropped, and the late answer adds, saves and
// tells nothing.
TEST_F(MeetingTranscriber, ALateAnswerAfterTheStopClosedTheSessionChangesNothing) {
    // All four jobs are made before the thread starts, because job() appends to the sink's texts,
    // which the thread reads without a lock.
    Job first = job(Source::Mic, 0, 2000, "Before the stop.");
    Job late = job(Source::System, 0, 3000, "Answered after the stop.");
    Job never = job(Source::Mic, 2000, 4000, "Never transcribed.");
    Job after = job(Source::Mic, 4000, 6000, "Too late.");
    auto queue = std::make_shared<meeting::runner::JobQueue>();
    std::thread t(meeting::runner::run_transcriber, queue, std::cref(store), sink, session, health);
    // A failed ASSERT returns early, and destroying a joinable thread ends the program. The gate
    // has to open first, since a thread held in transcribe could not be joined; abandoning the
    // queue then ends its wait for jobs.
    struct Joined {
        std::thread& t;
        meeting::runner::JobQueue& queue;
        Gate& gate;
        ~Joined() {
            gate.open();
            queue.abandon();
            if (t.joinable()) t.join();
        }
    } joined{t, *queue, sink->transcribe_gate};
    ASSERT_TRUE(queue->push(std::move(first)));
    // The status of the first job is the signal that the file and the counts can be taken as the
    // state to compare with.
    ASSERT_TRUE(eventually([&] { return sink->statuses().size() == 1; }));
    const auto before = testsupport::read_file(store.dir() / (std::string(kId) + ".json"));
    const size_t events = sink->segments().size(), statuses = sink->statuses().size();

    sink->transcribe_gate.close();
    ASSERT_TRUE(queue->push(std::move(late)));
    ASSERT_TRUE(queue->push(std::move(never)));
    // Waits until the second job is inside transcribe. Without this the thread might not have
    // taken it yet, and abandon() below could count two jobs instead of one.
    ASSERT_TRUE(sink->transcribe_gate.wait_for_caller(10s));
    {
        // save_mutex is taken before mutex. Code that needs both has to keep one order, or two
        // threads could each wait for the lock the other holds.
        std::lock_guard saving(session->save_mutex);
        std::lock_guard lock(session->mutex);
        session->closed = true;
    }
    EXPECT_EQ(queue->abandon(), 1u) << "the job not yet taken is dropped";
    sink->transcribe_gate.open();
    t.join();

    EXPECT_EQ(kept().size(), 1u);
    // The late answer was scripted with a real text, so an unchanged file shows that the closed
    // session kept it out, not that there was nothing to save.
    EXPECT_EQ(testsupport::read_file(store.dir() / (std::string(kId) + ".json")), before);
    EXPECT_EQ(sink->segments().size(), events);
    EXPECT_EQ(sink->statuses().size(), statuses);
    EXPECT_FALSE(queue->push(std::move(after))) << "an abandoned queue takes nothing";
}

// ---- the job queue ----------------------------------------------------------

TEST(MeetingJobQueue, AFullQueueDropsAPartialFirstThenTheOldestFinal) {
    // The end time serves as the job's name in this test; the samples stay empty because the
    // queue's choice does not depend on them here.
    auto make = [](uint64_t end, bool partial) { return Job{{}, 0, end, partial, Source::Mic}; };
    // With three slots the queue holds 1, partial 2 and 3. Partial 4 is refused, 5 takes the place
    // of partial 2, and 6 pushes out 1, the oldest final, which leaves 3, 5, 6.
    meeting::runner::JobQueue queue(3);
    ASSERT_TRUE(queue.push(make(1, false)));
    ASSERT_TRUE(queue.offer(make(2, true)));
    ASSERT_TRUE(queue.push(make(3, false)));
    EXPECT_FALSE(queue.offer(make(4, true))) << "a partial only takes a free slot";
    ASSERT_TRUE(queue.push(make(5, false)));  // the partial makes room
    // The count covers lost final jobs. A partial pushed out costs no transcript, so it is left
    // out.
    EXPECT_EQ(queue.dropped(), 0u);
    ASSERT_TRUE(queue.push(make(6, false)));  // then the oldest final
    EXPECT_EQ(queue.dropped(), 1u);
    // pop() hands out what is left in a closed queue and then returns empty, which ends the loop
    // below; on an open queue it would wait for the next job.
    queue.close();
    std::vector<uint64_t> ends;
    while (auto j = queue.pop()) ends.push_back(j->end_ms);
    EXPECT_EQ(ends, (std::vector<uint64_t>{3, 5, 6}));
}

// ---- the segmenter thread --------------------------------------------------

constexpr float kSpeech = 0.1f;

// 16 samples make a millisecond (16 kHz), so level(100, 0) is 1600 samples of silence. The
// constant value stands for speech or quiet by its level alone.
std::vector<float> level(size_t ms, float value) { return std::vector<float>(ms * 16, value); }

// Runs the real segmenter thread between a frame channel and a job queue. A test calls start(),
// feeds frames with send() and ends the thread either with finish(), which closes the channel, or
// with the stop flag while the channel stays open. Jobs are read back after the thread has ended.
class MeetingSegmenterThread : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    MeetingStore store{tmp.path() / "meetings"};
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    meeting::runner::SessionRef session = live_session();
    meeting::capture::HealthRef health = std::make_shared<meeting::capture::Health>();
    meeting::capture::StopFlag stop = meeting::capture::make_stop_flag();
    std::shared_ptr<meeting::upload::WakeHandle> wake = std::make_shared<meeting::upload::WakeHandle>();
    // Optional so that a reset can destroy the sender, which is how the thread learns that no more
    // frames will come.
    std::optional<meeting::capture::FrameSender> frames;
    meeting::runner::JobQueueRef jobs;
    std::thread thread;
    // Atomic because the clock runs on the segmenter thread while a test may poll the count to see
    // that the thread has begun its work.
    std::atomic<int64_t> clock_calls{0};
    // Partial pacing: by default each call is 50 ms later (one frame).
    std::function<std::chrono::steady_clock::time_point()> clock = [this] {
        // Time comes from the number of calls and not from the machine, so the places where
        // partials fall are the same on a slow run.
        return std::chrono::steady_clock::time_point{} + 50ms * clock_calls++;
    };

    void SetUp() override { std::filesystem::create_directories(store.dir()); }
    void TearDown() override {
        // A thread held at the route would never see the closed channel or the flag, so the gate
        // opens before the join. This also cleans up after a test that stopped half-way.
        sink->route_gate.open();
        frames.reset();
        stop->store(true);
        if (thread.joinable()) thread.join();
    }
    void start(size_t job_slots = meeting::runner::kJobSlots) {
        auto [ftx, frx] = meeting::capture::make_frame_channel();
        frames = std::move(ftx);
        jobs = std::make_shared<meeting::runner::JobQueue>(job_slots);
        auto spool = meeting::upload::Spool::open(store, kId);
        ASSERT_TRUE(spool) << spool.error();
        // The receiving end moves into the thread, while the queue, session, flag and wake handle
        // stay shared with the test. The clock is looked up at each call, so a test can replace
        // it, but must do so before start().
        meeting::runner::SegmenterInputs in{std::move(frx), jobs, *spool, sink, session, health, stop, wake,
                                            [this] { return clock(); }};
        thread = std::thread(meeting::runner::run_segmenter, std::move(in));
    }
    // Sends a stream of one source as 50 ms frames (the last one shorter).
    void send(Source source, const std::vector<float>& samples) {
        // 800 samples are 50 ms, the step of the default clock. A stream of 2000 samples goes out
        // as 800, 800 and 400.
        for (size_t at = 0; at < samples.size(); at += 800) {
            const size_t n = std::min<size_t>(800, samples.size() - at);
            ASSERT_TRUE(frames->send(Frame{source, {samples.begin() + at, samples.begin() + at + n}}));
        }
    }
    // Ends the frame stream and waits for the thread to finish.
    void finish() {
        // Frames already sent are still read after the sender is gone, so the join returns once
        // all the audio has been handled.
        frames.reset();
        thread.join();
    }
    // The jobs the thread left (it has ended: the queue is closed).
    std::vector<Job> all_jobs() {
        // Popping until empty relies on the thread having closed the queue; called earlier, this
        // would wait for a job that may never come.
        std::vector<Job> out;
        while (auto j = jobs->pop()) out.push_back(std::move(*j));
        return out;
    }
    std::vector<std::string> chunk_names() {
        std::vector<std::string> out;
        // With an error code a missing folder gives an empty list instead of an exception, so a
        // test can poll this before the first chunk is written.
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(store.dir() / (std::string(kId) + ".audio"), ec))
            out.push_back(e.path().filename().string());
        // Directory order is unspecified. The numbers in the names have leading zeros, so sorting
        // by text also puts the chunks of a source in time order.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(MeetingSegmenterThread, ChunksOfFifteenSecondsAndTheRestAtTheEnd) {
    start();
    // 20050 ms give one full chunk of 15000 ms and a rest of 5050 ms, written when the stream
    // ends.
    std::vector<float> mic(20050 * 16);
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<float>((i % 200) / 1000.0);
    send(Source::Mic, mic);
    send(Source::System, level(100, 0.0f));  // 1600 samples: a 100 ms chunk
    finish();

    // A name holds the source, the chunk's number within that source, its start and end in ms and
    // the output route. The numbers count per source, so the system's first chunk is 00000 again.
    EXPECT_EQ(chunk_names(), (std::vector<std::string>{"mic-00000-000000000-000015000-headphones.wav",
                                                       "mic-00001-000015000-000020050-headphones.wav",
                                                       "system-00000-000000000-000000100-headphones.wav"}));
    EXPECT_TRUE(wake->wake_flag);
    const auto dir = store.dir() / (std::string(kId) + ".audio");
    // The rest of 5050 ms is 80800 samples of 2 bytes each, after the 44 bytes of the WAV header.
    EXPECT_EQ(std::filesystem::file_size(dir / "mic-00001-000015000-000020050-headphones.wav"), 44u + 2 * 80800);
    EXPECT_EQ(sink->route_calls.load(), 2) << "one route per batch: the full chunk, then the last two together";
    ASSERT_EQ(sink->statuses().size(), 1u) << "one status when the thread ends";
    EXPECT_TRUE(sink->statuses()[0].active);
}

// A chunk that cannot be written is a hole in what the platform gets: it is
// counted for the upload's progress, the session's error says how much was
// lost and why, and the page hears it at once.
TEST_F(MeetingSegmenterThread, AChunkThatCannotBeSavedIsCountedSaidAndTheUploaderStillWoken) {
    testsupport::LogCapture logs;
    // A file stands where the chunk folder belongs. The spool still opens, and the failure shows
    // when the first chunk is written.
    testsupport::write_file(store.dir() / (std::string(kId) + ".audio"), "in the way");
    start();
    // Exactly one full chunk, so the failed write happens while the channel is open and not in the
    // flush at the end.
    send(Source::System, level(15000, 0.0f));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return logs.contains(logging::Level::Warn, "[meeting] could not save audio chunk system/0: "); }));
    EXPECT_TRUE(testsupport::eventually([&] {
        // The thread is still running here, so the flag is read under its lock.
        std::lock_guard lock(wake->mutex);
        return wake->wake_flag;
    }));
    const std::string said =
        "15 s of this meeting's audio could not be saved (not a folder), so the notes leave that part out.";
    ASSERT_TRUE(testsupport::eventually([&] {
        auto statuses = sink->statuses();
        return !statuses.empty() && statuses.back().error == said;
    })) << "the page is told while the meeting records";
    // The other source loses the same 15 s of the meeting. The text stays at 15 s because the two
    // losses overlap in time, while lost_chunks counts both and lost_ms keeps them apart by
    // source.
    send(Source::Mic, level(15000, 0.0f));
    finish();
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(session->value.error, said) << "the longer source's loss, not the sum of both";
    EXPECT_EQ(session->lost_chunks, 2u);
    EXPECT_EQ(session->lost_ms[0], 15000u);
    EXPECT_EQ(session->lost_ms[1], 15000u);
}

// 135000 ms become 2 min and 15 s, while 120000 leaves out the seconds. An empty reason leaves out
// the brackets, and a loss under a second is given as 1 s.
TEST(MeetingLostAudio, TheErrorNamesTheLengthAndTheReason) {
    EXPECT_EQ(meeting::runner::lost_audio_error(45000, "No space left on device"),
              "45 s of this meeting's audio could not be saved (No space left on device), so the notes leave that "
              "part out.");
    EXPECT_EQ(meeting::runner::lost_audio_error(135000, "x"),
              "2 min 15 s of this meeting's audio could not be saved (x), so the notes leave that part out.");
    EXPECT_EQ(meeting::runner::lost_audio_error(120000, ""),
              "2 min of this meeting's audio could not be saved, so the notes leave that part out.");
    EXPECT_TRUE(meeting::runner::lost_audio_error(100, "x").starts_with("1 s of ")) << "a loss is never 0 s";
}

// The upload's sentence about audio it could not send comes after the
// recording's own, and replaces an earlier one of its kind.
TEST(MeetingLostAudio, TheUnsentAudioSentenceFollowsTheRecordingsAndReplacesItsOwn) {
    using meeting::runner::unsent_audio_error;
    using meeting::runner::with_unsent_audio_error;
    const std::string saved = meeting::runner::lost_audio_error(45000, "No space left on device");
    const std::string sent15 = unsent_audio_error(15000, "x"), sent75 = unsent_audio_error(75000, "x");
    EXPECT_EQ(sent15, "15 s of this meeting's audio could not be sent (x), so the notes leave that part out.");
    // An empty error counts as none. In the fifth case the 15 s sentence at the end gives way to
    // the 75 s one and the recording's sentence in front stays; text of another kind, as in the
    // last case, is kept in front too.
    const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
        {std::nullopt, sent15, sent15},
        {"", sent15, sent15},
        {sent15, sent75, sent75},
        {saved, sent15, saved + " " + sent15},
        {saved + " " + sent15, sent75, saved + " " + sent75},
        {"no audio source could be started", sent15, "no audio source could be started " + sent15},
    };
    for (const auto& [error, sentence, expected] : cases) {
        SCOPED_TRACE(error.value_or("(none)"));
        EXPECT_EQ(with_unsent_audio_error(error, sentence), expected);
    }
}

// A write that fails half-way (a full disk; here the file size limit) leaves
// no temporary file behind, and the session says why.
using MeetingSegmenterThreadDeathTest = MeetingSegmenterThread;
// Runs in a child process because the lowered hard limit could not be raised again for the tests
// that follow.
TEST_F(MeetingSegmenterThreadDeathTest, AChunkWriteThatFailsHalfWayLeavesNoTemporaryFile) {
    // In this style the child starts the test program anew and runs just this test, instead of
    // continuing from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A chunk of 15 s needs 480044 bytes, so the limit of 65536 stops it part-way. With SIGXFSZ
    // ignored the write returns an error instead of killing the process. Exit code 0 means that
    // the folder is empty, the session names the reason and one chunk was counted; 3 means that
    // the limit could not be set.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 64 * 1024;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
            start();
            send(Source::Mic, level(15000, 0.0f));
            finish();
            const auto dir = store.dir() / (std::string(kId) + ".audio");
            std::vector<std::string> left;
            std::error_code ec;
            for (auto& e : std::filesystem::directory_iterator(dir, ec)) left.push_back(e.path().filename().string());
            std::lock_guard lock(session->mutex);
            const bool said = session->value.error && session->value.error->find("(File too large)") != std::string::npos;
            std::_Exit(left.empty() && said && session->lost_chunks == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MeetingSegmenterThread, SpeechBecomesPartialsThenOneFinalJob) {
    start();
    auto stream = level(10000, kSpeech);
    auto silence = level(1000, 0.0f);
    stream.insert(stream.end(), silence.begin(), silence.end());
    send(Source::Mic, stream);
    finish();

    auto got = all_jobs();
    ASSERT_EQ(got.size(), 5u);
    // The first partial comes at 1200 ms and the next ones 2500 ms apart. The one due at 11200
    // never comes, because the segment is cut before that.
    const std::vector<uint64_t> partial_ends = {1200, 3700, 6200, 8700};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(got[i].partial);
        EXPECT_EQ(got[i].source, Source::Mic);
        EXPECT_EQ(got[i].start_ms, 0u);
        EXPECT_EQ(got[i].end_ms, partial_ends[i]);
        EXPECT_EQ(got[i].samples.size(), partial_ends[i] * 16) << "the whole segment so far";
    }
    EXPECT_FALSE(got[4].partial);
    // The cut falls 600 ms into the silence, at 10600. The samples stop at 10200 ms, so 200 ms of
    // the silence are kept and the other 400 are trimmed; the end time is not the length of the
    // samples here.
    EXPECT_EQ(got[4].end_ms, 10600u);
    EXPECT_EQ(got[4].samples.size(), 10200u * 16);
}

TEST_F(MeetingSegmenterThread, AClockRunningBackwardsHoldsPartialsBack) {
    // Each call goes 50 ms back from one hour. With the default clock these 6 s would give a
    // second partial at 3700; here the time since the first one never becomes long enough.
    clock = [this] { return std::chrono::steady_clock::time_point{} + 1h - 50ms * clock_calls++; };
    start();
    send(Source::System, level(6000, kSpeech));
    finish();
    auto got = all_jobs();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].partial);
    EXPECT_EQ(got[0].source, Source::System);
    EXPECT_FALSE(got[1].partial) << "the closing flush cuts what holds enough speech";
    EXPECT_EQ(got[1].end_ms, 6000u);
}

// Nobody takes the jobs (an engine that never answers): every frame is
// still read and written as chunks at once, and the queue keeps the newest
// segments.
TEST_F(MeetingSegmenterThread, ATranscriberThatNeverTakesAJobNeverHoldsTheAudioBack) {
    // With two slots and nobody popping, the queue is soon full, and each later segment has to
    // push out the oldest one.
    start(2);
    // 1.3 s of speech and 0.7 s of silence, thirty times: a segment cut
    // every 2 s, 600 ms into each silence.
    std::vector<float> stream;
    for (int i = 0; i < 30; ++i) {
        auto speech = level(1300, kSpeech), quiet = level(700, 0.0f);
        stream.insert(stream.end(), speech.begin(), speech.end());
        stream.insert(stream.end(), quiet.begin(), quiet.end());
    }
    send(Source::Mic, stream);
    // Checked while the channel is still open, so the four chunks of the 60 s cannot come from the
    // flush at the end.
    ASSERT_TRUE(testsupport::eventually([&] { return chunk_names().size() == 4; }))
        << "the chunks wait for nothing";
    finish();
    EXPECT_EQ(chunk_names(), (std::vector<std::string>{"mic-00000-000000000-000015000-headphones.wav",
                                                       "mic-00001-000015000-000030000-headphones.wav",
                                                       "mic-00002-000030000-000045000-headphones.wav",
                                                       "mic-00003-000045000-000060000-headphones.wav"}));
    // Segments are cut at 1900, 3900 and so on up to 59900 ms, which makes 30. Two fit, so 28 are
    // lost and those ending at 57900 and 59900 remain.
    EXPECT_EQ(jobs->dropped(), 28u);
    auto got = all_jobs();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].partial);
    EXPECT_EQ(got[0].end_ms, 57900u);
    EXPECT_FALSE(got[1].partial);
    EXPECT_EQ(got[1].end_ms, 59900u);
}

// The frames the captures sent before the stop are still in the channel
// when the flag goes up: they go into the last chunk.
TEST_F(MeetingSegmenterThread, TheFramesStillInTheChannelAtTheStopGoIntoTheLastChunk) {
    // Closed before the start, so the thread is sure to stop at its first route call, with the
    // later frames still unread.
    sink->route_gate.close();
    start();
    send(Source::Mic, level(20000, 0.0f));
    // The thread waits at the route of the first full chunk; 5 s of frames
    // wait behind it.
    ASSERT_TRUE(sink->route_gate.wait_for_caller(10s));
    // The flag goes up before the gate opens. The other way round, the thread could read the
    // waiting frames as usual before it saw the stop, and the test would prove nothing.
    stop->store(true);
    sink->route_gate.open();
    thread.join();  // the frame channel is still open
    EXPECT_EQ(chunk_names(), (std::vector<std::string>{"mic-00000-000000000-000015000-headphones.wav",
                                                       "mic-00001-000015000-000020000-headphones.wav"}));
}

TEST_F(MeetingSegmenterThread, TheStopFlagEndsTheThreadWithTheLastSegment) {
    start();
    send(Source::Mic, level(1500, kSpeech));
    // Waits until the thread has asked for the time at least once, which shows that it is already
    // at work on the frames when the flag goes up.
    ASSERT_TRUE(testsupport::eventually([&] { return clock_calls.load() > 0; }));
    stop->store(true);
    thread.join();  // the frame channel is still open
    auto got = all_jobs();
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(got.back().partial);
    // How many jobs there are is left open. What is checked is that the last segment starts at 0
    // and, without silence to trim, is as long as its end time says.
    EXPECT_EQ(got.back().end_ms, got.back().samples.size() / 16);
    EXPECT_EQ(sink->statuses().size(), 1u);
}

// A transcriber that has gone (or gave up) costs the transcript only: the
// recording goes on and its audio is kept whole.
TEST_F(MeetingSegmenterThread, ATranscriberThatIsGoneLeavesTheAudioRecording) {
    start();
    // From here on the queue takes no job, so the speech in the stream meets a refusal while the
    // recording goes on.
    jobs->abandon();
    auto stream = level(1500, kSpeech);
    auto rest = level(14500, 0.0f);
    stream.insert(stream.end(), rest.begin(), rest.end());
    send(Source::Mic, stream);
    // The first chunk has to appear before the stop, which shows that the refused jobs did not end
    // the thread. The last 1000 ms of the 16 s are written after it.
    ASSERT_TRUE(testsupport::eventually([&] { return chunk_names().size() == 1; }));
    stop->store(true);
    thread.join();
    EXPECT_EQ(chunk_names(), (std::vector<std::string>{"mic-00000-000000000-000015000-headphones.wav",
                                                       "mic-00001-000015000-000016000-headphones.wav"}));
    EXPECT_EQ(sink->statuses().size(), 1u);
}

// ---- transcription on this machine ------------------------------------------

class ScriptedEngine final : public stt::SttEngine {
public:
    explicit ScriptedEngine(stt::Result<stt::TranscriptionResult> answer) : answer_(std::move(answer)) {}
    // The interface makes this const, so what the tests read back is mutable. The same answer is
    // returned on each call, and the samples are ignored.
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string& language,
                                                     const stt::StyleContext& style) const override {
        std::lock_guard lock(mutex_);
        languages.push_back(language);
        plain_style = style == stt::StyleContext{};
        return answer_;
    }
    mutable std::mutex mutex_;
    mutable std::vector<std::string> languages;
    mutable bool plain_style = false;

private:
    stt::Result<stt::TranscriptionResult> answer_;
};

class MeetingTranscribeChunk : public ::testing::Test {
protected:
    testsupport::SettingsEnv env{true};
    // The returned pointer is for looking at the recorded calls; the state owns the engine, so the
    // pointer is valid until another engine is installed. The settings lock is released before the
    // engine lock is taken, so the two are never held together.
    ScriptedEngine* install(stt::Result<stt::TranscriptionResult> answer) {
        {
            std::lock_guard lock(env.state->settings_mutex);
            env.state->settings.sttBackend = config::SttBackend::Whisper;
            env.state->settings.language = "de";
        }
        auto engine = std::make_unique<ScriptedEngine>(std::move(answer));
        // Taken before the move below, after which the unique_ptr is empty.
        auto* raw = engine.get();
        std::lock_guard lock(env.state->engine_mutex);
        env.state->engine = std::move(engine);
        return raw;
    }
};

TEST_F(MeetingTranscribeChunk, TheCurrentWhisperEngineAnswersTrimmed) {
    auto* engine = install(stt::TranscriptionResult{"  Guten Morgen.\n", std::nullopt, std::nullopt});
    EXPECT_EQ(meeting::runner::transcribe_chunk(env.app, std::vector<float>(1600, 0.1f)), "Guten Morgen.");
    // One entry shows that the engine was asked exactly once, with the language from the settings.
    EXPECT_EQ(engine->languages, std::vector<std::string>{"de"});
    EXPECT_TRUE(engine->plain_style);
}

TEST_F(MeetingTranscribeChunk, ShortBlankOrFailedGiveNothing) {
    auto* engine = install(stt::TranscriptionResult{" \n ", std::nullopt, std::nullopt});
    // 1599 samples are one short of 100 ms at 16 kHz, and the 1600 below are just enough.
    EXPECT_FALSE(meeting::runner::transcribe_chunk(env.app, std::vector<float>(1599, 0.1f)));
    EXPECT_TRUE(engine->languages.empty()) << "under 100 ms is never transcribed";
    EXPECT_FALSE(meeting::runner::transcribe_chunk(env.app, std::vector<float>(1600, 0.1f)));

    testsupport::LogCapture logs;
    // This replaces the first engine and destroys it, so the pointer from above must not be used
    // from here on.
    install(std::unexpected(stt::Error("whisper-server answered 500")));
    EXPECT_FALSE(meeting::runner::transcribe_chunk(env.app, std::vector<float>(1600, 0.1f)));
    EXPECT_TRUE(
        logs.contains(logging::Level::Warn, "[meeting] chunk transcription failed: whisper-server answered 500"));
}

// An engine whose transcription waits until it is interrupted.
class HangingEngine final : public stt::SttEngine {
public:
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string&,
                                                     const stt::StyleContext&) const override {
        std::unique_lock lock(mutex_);
        // Announced under the lock before the wait begins, so wait_entered() can tell that the
        // call is inside the engine.
        ++entered;
        changed_.notify_all();
        // A bound of its own, so that a test that fails never hangs.
        changed_.wait_for(lock, std::chrono::seconds(120), [&] { return interrupted; });
        return std::unexpected(stt::Error("the server went away"));
    }
    void interrupt() const override {
        std::lock_guard lock(mutex_);
        // The flag stays set, so an interrupt is not lost when it comes before the wait, and a
        // later call would return at once.
        interrupted = true;
        changed_.notify_all();
    }
    bool wait_entered(int n) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; });
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int entered = 0;
    mutable bool interrupted = false;
};

// The quit ends a meeting transcription in the engine slot at once (a hung
// request otherwise holds the slot until its time limit), and none begins after.
TEST_F(MeetingTranscribeChunk, AnInterruptEndsATranscriptionInTheEngineSlotAndNoneBeginsAfter) {
    {
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.sttBackend = config::SttBackend::Whisper;
    }
    auto owned = std::make_unique<HangingEngine>();
    const auto* engine = owned.get();
    {
        std::lock_guard lock(env.state->engine_mutex);
        env.state->engine = std::move(owned);
    }
    testsupport::LogCapture logs;
    meeting::AppSink sink(env.app);
    // The call blocks until the interrupt, so it needs a thread of its own; a deferred task would
    // never enter the engine.
    auto transcribing =
        std::async(std::launch::async, [&] { return sink.transcribe(std::vector<float>(1600, 0.1f)); });
    // Without this wait the interrupt could arrive before the transcription began, and the test
    // would show just the refusal of a new one.
    ASSERT_TRUE(engine->wait_entered(1));
    sink.interrupt();
    // 60 s is less than the engine's own bound of 120 s, so a result in time must come from the
    // interrupt and not from the bound running out.
    ASSERT_EQ(transcribing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(transcribing.get());
    EXPECT_FALSE(logs.contains(logging::Level::Warn, "[meeting] chunk transcription failed"))
        << "an interrupt is no failure";

    EXPECT_FALSE(sink.transcribe(std::vector<float>(1600, 0.1f)));
    std::lock_guard lock(engine->mutex_);
    // An interrupted engine would also answer the second call with nothing, so the empty result
    // alone does not show the refusal. The count of 1 does: the call never reached the engine.
    EXPECT_EQ(engine->entered, 1);
}

// Without an engine of its own, the chunk goes to the program's kept
// on-device whisper engine (no sidecar on this machine).
class MeetingTranscribeChunkOnDevice : public MeetingTranscribeChunk {
protected:
    testsupport::FakeWhisperOnPath fake;
    void SetUp() override {
        // The kept engine outlives a single test, so it is dropped before and after: before, so
        // that one from elsewhere does not answer here, and after, so that one built on the fake
        // does not stay behind.
        transcribe::drop_on_device_engine();
        stt::whisper::set_mlx_python_for_tests(false);
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.sttBackend = config::SttBackend::Whisper;
    }
    void TearDown() override {
        transcribe::drop_on_device_engine();
        // Takes the override back, so that later tests decide by the machine again.
        stt::whisper::set_mlx_python_for_tests(std::nullopt);
    }
};

TEST_F(MeetingTranscribeChunkOnDevice, TheKeptEngineAnswersWhenNoneIsInstalled) {
    // The model file doubles as the fake's script: what follows "text=" is what it answers. The
    // outer blanks are there to show that this path trims too.
    testsupport::write_file(config::models_dir() / "ggml-base.bin", "text=  from the kept engine \n");
    EXPECT_EQ(meeting::runner::transcribe_chunk(env.app, std::vector<float>(16000, 0.1f)), "from the kept engine");
}

TEST_F(MeetingTranscribeChunkOnDevice, NoModelLogsWhyAndGivesNothing) {
    testsupport::LogCapture logs;
    // One second of audio is well over the minimum length, so the empty result comes from the
    // model that was not put in place and not from a chunk that is too short.
    EXPECT_FALSE(meeting::runner::transcribe_chunk(env.app, std::vector<float>(16000, 0.1f)));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[meeting] chunk transcription failed: The speech model isn’t"));
}

}  // namespace meeting_runner_test
