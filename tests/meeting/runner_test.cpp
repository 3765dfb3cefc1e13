// The recorder's two threads driven directly: jobs into the transcriber with
// a sink that answers scripted texts, frames into the segmenter with a sink
// that tells the output route, and the chunk files and jobs they leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meeting.h"
#include "meeting/runner.h"
#include "meeting/upload.h"
#include "transcribe.h"
#include "stt/whisper_local.h"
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

struct SegmentEvent {
    std::string id;
    Source source;
    bool partial;
    uint64_t start_ms, end_ms;
    std::string text;
    std::optional<uint64_t> seq;
    bool operator==(const SegmentEvent&) const = default;
};
void PrintTo(const SegmentEvent& e, std::ostream* os) {
    *os << "{" << e.id << " " << (e.source == Source::Mic ? "mic" : "system") << (e.partial ? " partial " : " final ")
        << e.start_ms << "-" << e.end_ms << " \"" << e.text << "\" " << (e.seq ? std::to_string(*e.seq) : "-") << "}";
}

class FakeSink : public meeting::runner::MeetingSink {
public:
    // Answers by the job's first sample: texts[index].
    std::vector<std::optional<std::string>> texts;
    std::string route = "headphones";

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
    std::optional<std::string> transcribe(std::span<const float> samples) override {
        const auto i = static_cast<size_t>(samples[0]);
        return i < texts.size() ? texts[i] : std::nullopt;
    }
    std::string language() override { return "en"; }
    std::string audio_route() override {
        ++route_calls;
        return route;
    }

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
    testsupport::TempDir tmp;
    MeetingStore store{tmp.path() / "meetings"};
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    meeting::runner::SessionRef session = live_session();
    meeting::capture::HealthRef health = std::make_shared<meeting::capture::Health>();

    void SetUp() override { std::filesystem::create_directories(store.dir()); }

    // A job the sink answers with `text`.
    Job job(Source source, uint64_t start, uint64_t end, std::optional<std::string> text, bool partial = false) {
        sink->texts.push_back(std::move(text));
        std::vector<float> samples(1600, 0.0f);
        samples[0] = static_cast<float>(sink->texts.size() - 1);
        return Job{std::move(samples), start, end, partial, source};
    }
    // Runs the thread over these jobs until it has handled them all.
    void run(std::vector<Job> jobs) {
        auto [tx, rx] = chan::make_bounded<Job>(meeting::runner::kJobSlots);
        std::thread t(meeting::runner::run_transcriber, std::move(rx), std::cref(store), sink, session, health);
        for (auto& j : jobs) ASSERT_TRUE(tx.send(std::move(j)));
        tx.reset();
        t.join();
    }
    std::vector<meeting::session::MeetingSegment> kept() {
        std::lock_guard lock(session->mutex);
        return session->value.segments;
    }
    SegmentEvent final_event(Source s, uint64_t a, uint64_t b, std::string text, uint64_t seq) {
        return {kId, s, false, a, b, std::move(text), seq};
    }
    SegmentEvent clearing(Source s) { return {kId, s, true, 0, 0, "", std::nullopt}; }
};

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

TEST_F(MeetingTranscriber, ARepeatFromTheSameSourceIsDropped) {
    run({job(Source::Mic, 0, 2000, "Let's begin."), job(Source::Mic, 2000, 4000, "let's  BEGIN"),
         job(Source::System, 0, 4000, "Let's begin."), job(Source::Mic, 4000, 6000, "   ")});
    auto segments = kept();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].source, Source::System);
    EXPECT_EQ(segments[1].seq, 1u);
    // Every final job with text still clears its partial line and reports.
    EXPECT_EQ(sink->statuses().size(), 4u);
    EXPECT_EQ(sink->segments().back(), clearing(Source::Mic));
}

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
    EXPECT_EQ(events[2], clearing(Source::Mic));
    EXPECT_EQ(sink->statuses().size(), 4u);
}

TEST_F(MeetingTranscriber, OldSystemSegmentsLeaveTheEchoWindow) {
    run({job(Source::System, 0, 5000, "we should ship the release on Friday"),
         job(Source::System, 5000, 40000, "something else entirely"),
         job(Source::Mic, 0, 6000, "so we should ship the release on friday")});
    EXPECT_EQ(kept().size(), 3u) << "the system segment ending at 5 s left the window when one ended at 40 s";
}

TEST_F(MeetingTranscriber, PartialsUpdateThePageOnly) {
    run({job(Source::Mic, 0, 1200, "Good mor", true), job(Source::System, 0, 1500, std::nullopt, true),
         job(Source::Mic, 0, 2000, std::nullopt)});
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(sink->segments(), (std::vector<SegmentEvent>{{kId, Source::Mic, true, 0, 1200, "Good mor", std::nullopt},
                                                           clearing(Source::System)}));
    EXPECT_TRUE(sink->statuses().empty()) << "a final job without text reports nothing";
    EXPECT_FALSE(std::filesystem::exists(store.dir() / (std::string(kId) + ".json")));
}

TEST_F(MeetingTranscriber, ASaveThatFailsKeepsTheSegmentInMemory) {
    testsupport::LogCapture logs;
    std::filesystem::remove_all(store.dir());
    testsupport::write_file(store.dir(), "not a folder");
    run({job(Source::Mic, 0, 2000, "Hello there.")});
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_EQ(sink->segments().front(), final_event(Source::Mic, 0, 2000, "Hello there.", 0));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[meeting] could not save the session: "));
    EXPECT_EQ(sink->statuses().size(), 1u);
}

// ---- the segmenter thread --------------------------------------------------

constexpr float kSpeech = 0.1f;

std::vector<float> level(size_t ms, float value) { return std::vector<float>(ms * 16, value); }

class MeetingSegmenterThread : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    MeetingStore store{tmp.path() / "meetings"};
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    meeting::runner::SessionRef session = live_session();
    meeting::capture::HealthRef health = std::make_shared<meeting::capture::Health>();
    meeting::capture::StopFlag stop = meeting::capture::make_stop_flag();
    std::shared_ptr<meeting::upload::WakeHandle> wake = std::make_shared<meeting::upload::WakeHandle>();
    std::optional<meeting::capture::FrameSender> frames;
    std::optional<meeting::runner::JobReceiver> jobs;
    std::thread thread;
    std::atomic<int64_t> clock_calls{0};
    // Partial pacing: by default each call is 50 ms later (one frame).
    std::function<std::chrono::steady_clock::time_point()> clock = [this] {
        return std::chrono::steady_clock::time_point{} + 50ms * clock_calls++;
    };

    void SetUp() override { std::filesystem::create_directories(store.dir()); }
    void TearDown() override {
        frames.reset();
        stop->store(true);
        if (thread.joinable()) thread.join();
    }
    void start(size_t job_slots = meeting::runner::kJobSlots) {
        auto [ftx, frx] = meeting::capture::make_frame_channel();
        auto [jtx, jrx] = chan::make_bounded<Job>(job_slots);
        frames = std::move(ftx);
        jobs = std::move(jrx);
        auto spool = meeting::upload::Spool::open(store, kId);
        ASSERT_TRUE(spool) << spool.error();
        meeting::runner::SegmenterInputs in{std::move(frx), std::move(jtx), *spool, sink, session, health, stop, wake,
                                            [this] { return clock(); }};
        thread = std::thread(meeting::runner::run_segmenter, std::move(in));
    }
    // Sends a stream of one source as 50 ms frames (the last one shorter).
    void send(Source source, const std::vector<float>& samples) {
        for (size_t at = 0; at < samples.size(); at += 800) {
            const size_t n = std::min<size_t>(800, samples.size() - at);
            ASSERT_TRUE(frames->send(Frame{source, {samples.begin() + at, samples.begin() + at + n}}));
        }
    }
    // Ends the frame stream and waits for the thread to finish.
    void finish() {
        frames.reset();
        thread.join();
    }
    std::vector<Job> all_jobs() {
        std::vector<Job> out;
        while (auto j = jobs->try_recv()) out.push_back(std::move(*j));
        return out;
    }
    std::vector<std::string> chunk_names() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(store.dir() / (std::string(kId) + ".audio"), ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(MeetingSegmenterThread, ChunksOfFifteenSecondsAndTheRestAtTheEnd) {
    start();
    std::vector<float> mic(20050 * 16);
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<float>((i % 200) / 1000.0);
    send(Source::Mic, mic);
    send(Source::System, level(100, 0.0f));  // 1600 samples: a 100 ms chunk
    finish();

    EXPECT_EQ(chunk_names(), (std::vector<std::string>{"mic-00000-000000000-000015000-headphones.wav",
                                                       "mic-00001-000015000-000020050-headphones.wav",
                                                       "system-00000-000000000-000000100-headphones.wav"}));
    EXPECT_TRUE(wake->wake_flag);
    const auto dir = store.dir() / (std::string(kId) + ".audio");
    EXPECT_EQ(std::filesystem::file_size(dir / "mic-00001-000015000-000020050-headphones.wav"), 44u + 2 * 80800);
    EXPECT_EQ(sink->route_calls.load(), 2) << "one route per batch: the full chunk, then the last two together";
    ASSERT_EQ(sink->statuses().size(), 1u) << "one status when the thread ends";
    EXPECT_TRUE(sink->statuses()[0].active);
}

TEST_F(MeetingSegmenterThread, AChunkThatCannotBeSavedIsReportedAndTheUploaderStillWoken) {
    testsupport::LogCapture logs;
    testsupport::write_file(store.dir() / (std::string(kId) + ".audio"), "in the way");
    start();
    send(Source::System, level(15000, 0.0f));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return logs.contains(logging::Level::Warn, "[meeting] could not save audio chunk system/0: "); }));
    EXPECT_TRUE(testsupport::eventually([&] {
        std::lock_guard lock(wake->mutex);
        return wake->wake_flag;
    }));
    finish();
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
    EXPECT_EQ(got[4].end_ms, 10600u);
    EXPECT_EQ(got[4].samples.size(), 10200u * 16);
}

TEST_F(MeetingSegmenterThread, AClockRunningBackwardsHoldsPartialsBack) {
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

TEST_F(MeetingSegmenterThread, AFullJobChannelDropsPartialsButFinalJobsWait) {
    start(1);
    auto stream = level(4000, kSpeech);
    auto silence = level(1000, 0.0f);
    stream.insert(stream.end(), silence.begin(), silence.end());
    send(Source::Mic, stream);
    // The first partial takes the one slot; later ones are dropped, and the
    // final job waits for room.
    ASSERT_TRUE(testsupport::eventually([&] { return clock_calls.load() >= 60; }));
    auto first = jobs->recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->partial);
    EXPECT_EQ(first->end_ms, 1200u);
    auto second = jobs->recv();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->partial);
    EXPECT_EQ(second->end_ms, 4600u);
    finish();
}

TEST_F(MeetingSegmenterThread, TheStopFlagEndsTheThreadWithTheLastSegment) {
    start();
    send(Source::Mic, level(1500, kSpeech));
    ASSERT_TRUE(testsupport::eventually([&] { return clock_calls.load() > 0; }));
    stop->store(true);
    thread.join();  // the frame channel is still open
    auto got = all_jobs();
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(got.back().partial);
    EXPECT_EQ(got.back().end_ms, got.back().samples.size() / 16);
    EXPECT_EQ(sink->statuses().size(), 1u);
}

TEST_F(MeetingSegmenterThread, ATranscriberThatIsGoneEndsTheThread) {
    start();
    jobs.reset();  // the transcriber is gone
    auto stream = level(1500, kSpeech);
    auto silence = level(700, 0.0f);
    stream.insert(stream.end(), silence.begin(), silence.end());
    // The thread ends at the cut, while the last frames may still be coming:
    // a send after that finds the channel closed.
    for (size_t at = 0; at < stream.size(); at += 800) {
        const size_t n = std::min<size_t>(800, stream.size() - at);
        (void)frames->send(Frame{Source::Mic, {stream.begin() + at, stream.begin() + at + n}});
    }
    thread.join();  // neither the stop flag nor the end of the frames
    EXPECT_EQ(sink->statuses().size(), 1u);
}

// ---- transcription on this machine ------------------------------------------

class ScriptedEngine final : public stt::SttEngine {
public:
    explicit ScriptedEngine(stt::Result<stt::TranscriptionResult> answer) : answer_(std::move(answer)) {}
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
    ScriptedEngine* install(stt::Result<stt::TranscriptionResult> answer) {
        {
            std::lock_guard lock(env.state->settings_mutex);
            env.state->settings.sttBackend = config::SttBackend::Whisper;
            env.state->settings.language = "de";
        }
        auto engine = std::make_unique<ScriptedEngine>(std::move(answer));
        auto* raw = engine.get();
        std::lock_guard lock(env.state->engine_mutex);
        env.state->engine = std::move(engine);
        return raw;
    }
};

TEST_F(MeetingTranscribeChunk, TheCurrentWhisperEngineAnswersTrimmed) {
    auto* engine = install(stt::TranscriptionResult{"  Guten Morgen.\n", std::nullopt, std::nullopt});
    EXPECT_EQ(meeting::runner::transcribe_chunk(env.app, std::vector<float>(1600, 0.1f)), "Guten Morgen.");
    EXPECT_EQ(engine->languages, std::vector<std::string>{"de"});
    EXPECT_TRUE(engine->plain_style);
}

TEST_F(MeetingTranscribeChunk, ShortBlankOrFailedGiveNothing) {
    auto* engine = install(stt::TranscriptionResult{" \n ", std::nullopt, std::nullopt});
    EXPECT_FALSE(meeting::runner::transcribe_chunk(env.app, std::vector<float>(1599, 0.1f)));
    EXPECT_TRUE(engine->languages.empty()) << "under 100 ms is never transcribed";
    EXPECT_FALSE(meeting::runner::transcribe_chunk(env.app, std::vector<float>(1600, 0.1f)));

    testsupport::LogCapture logs;
    install(std::unexpected(stt::Error("whisper-server answered 500")));
    EXPECT_FALSE(meeting::runner::transcribe_chunk(env.app, std::vector<float>(1600, 0.1f)));
    EXPECT_TRUE(
        logs.contains(logging::Level::Warn, "[meeting] chunk transcription failed: whisper-server answered 500"));
}

// Without an engine of its own, the chunk goes to the program's kept
// on-device whisper engine (no sidecar on this machine).
class MeetingTranscribeChunkOnDevice : public MeetingTranscribeChunk {
protected:
    testsupport::FakeWhisperOnPath fake;
    void SetUp() override {
        transcribe::drop_on_device_engine();
        stt::whisper::set_mlx_python_for_tests(false);
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.sttBackend = config::SttBackend::Whisper;
    }
    void TearDown() override {
        transcribe::drop_on_device_engine();
        stt::whisper::set_mlx_python_for_tests(std::nullopt);
    }
};

TEST_F(MeetingTranscribeChunkOnDevice, TheKeptEngineAnswersWhenNoneIsInstalled) {
    testsupport::write_file(config::models_dir() / "ggml-base.bin", "text=  from the kept engine \n");
    EXPECT_EQ(meeting::runner::transcribe_chunk(env.app, std::vector<float>(16000, 0.1f)), "from the kept engine");
}

TEST_F(MeetingTranscribeChunkOnDevice, NoModelLogsWhyAndGivesNothing) {
    testsupport::LogCapture logs;
    EXPECT_FALSE(meeting::runner::transcribe_chunk(env.app, std::vector<float>(16000, 0.1f)));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[meeting] chunk transcription failed: The speech model isn’t"));
}

}  // namespace meeting_runner_test
