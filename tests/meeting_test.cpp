// The meeting recorder: begin and stop over a scripted microphone and the
// simulated system audio, the files a start writes, the hand-over to the
// uploader, what the upload thread is told about a live meeting, the
// recording commands through the dispatcher and the quit path.
#include "meeting.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "commands.h"
#include "meeting/capture.h"
#include "meeting/runner.h"
#include "meeting/upload.h"
#include "platform/system_audio.h"
#include "support/gate.h"
#include "support/eventually.h"
#include "support/scripted_audio.h"
#include "support/settings_env.h"
#include "support/temp_home.h"
#include "tray.h"
#include "support/command_call.h"

namespace meeting_recorder_test {

namespace {

namespace fs = std::filesystem;
namespace psa = platform::system_audio;
using namespace std::chrono_literals;
using meeting::MeetingManager;
using meeting::MeetingStore;
using meeting::runner::MeetingStatus;
using meeting::session::CloudState;
using meeting::session::MeetingSession;
using meeting::session::SessionStatus;
using meeting::session::Source;
using testsupport::eventually;
namespace upload = meeting::upload;

using testsupport::Gate;

// Stands in for the app side of a recording. The recorder calls it from its own threads while the
// test reads it, so both lists are kept under one mutex and are handed out as copies. Live
// segments are dropped; tests look at segments through the status count and the session file
// instead.
class FakeSink : public meeting::runner::MeetingSink {
public:
    void emit_status(const MeetingStatus& status) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
    }
    void emit_segment(const std::string&, Source, bool, uint64_t, uint64_t, const std::string&,
                      std::optional<uint64_t>) override {}
    void emit_finalized(const MeetingSession& session) override {
        std::lock_guard lock(mutex_);
        finalized_.push_back(session);
    }
    // The counter goes up before the gate and down after it. A value above zero therefore tells a
    // test that a transcription has begun and is perhaps still held at the gate, and zero tells it
    // that no call is inside.
    std::optional<std::string> transcribe(std::span<const float>) override {
        ++transcribing;
        transcribe_gate.pass();
        --transcribing;
        return "hello there";
    }
    std::string language() override { return "de"; }
    // The answer becomes part of the chunk file names, as in
    // "mic-00000-000000000-000015000-headphones.wav". Holding this gate stops the recorder just
    // before it can name and write a chunk.
    std::string audio_route() override {
        route_gate.pass();
        return "headphones";
    }

    // Returns a copy, so a test can index or walk the result while the recorder goes on emitting.
    // Two calls may give lists of different length during a recording.
    std::vector<MeetingStatus> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<MeetingSession> finalized() {
        std::lock_guard lock(mutex_);
        return finalized_;
    }

    // A test closes a gate to hold the recorder at that call and opens it to let the recorder go
    // on. The fixture opens both on the way out, so a test that fails early leaves no thread
    // waiting.
    Gate route_gate;
    Gate transcribe_gate;
    std::atomic<int> transcribing{0};

private:
    std::mutex mutex_;
    std::vector<MeetingStatus> statuses_;
    std::vector<MeetingSession> finalized_;
};

// A thread that runs `body` until told to end; ended and joined when it goes,
// whatever the test did meanwhile.
class Watcher {
public:
    // The thread's lambda keeps `this`, so the object has to stay where it was built. The atomic
    // flag and the thread member together already rule out a copy or a move.
    explicit Watcher(std::function<void(const std::atomic<bool>& done)> body)
        : thread_([this, body = std::move(body)] { body(done_); }) {}
    ~Watcher() { end(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor that follows an explicit end() has nothing left to do. A body that does not look
    // at `done` would block here.
    void end() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    // Declared before the thread on purpose. Members are built in this order, so the flag has its
    // value before the new thread can read it.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Gives only the permission bits: a folder whose st_mode is 040700 answers 0700. A path that
// cannot be read answers 0, so it can't be taken for a folder with mode 0700.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// The session files of the folder, by id.
std::vector<std::string> session_ids(const fs::path& dir) {
    // The ids come in the folder's own order, not sorted. Only the last extension counts, so
    // "mtg-a.json" is listed, while "mtg-a.json.tmp" and "mtg-a.audio" are not. A missing folder
    // gives an empty list rather than an exception.
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") ids.push_back(it->path().stem().string());
    return ids;
}

// The recorder's surroundings: a meetings folder, a scripted microphone that
// plays silence in real time, and the simulated system audio.
class MeetingRecorder : public ::testing::Test {
protected:
    // The microphone plays 1600 samples, which is 0.1 s at 16000 Hz, and then goes on with
    // silence, so a recording stays live until it is stopped. The capture host and the system
    // audio are set for the whole process, which is why TearDown has to put both back.
    void SetUp() override {
        fs::create_directories(dir());
        device->play(std::vector<float>(1600, 0.0f));
        device->set_speed(1.0);
        device->set_silence_after(true);
        meeting::capture::set_host(host);
        psa::set_for_tests(system_audio);
    }
    // The order matters. The gates open first, because destroying the manager joins the recorder's
    // threads and one held at a closed gate would block that join. The manager goes before the
    // host and the system audio are cleared, because a live recording still uses them.
    void TearDown() override {
        sink->route_gate.open();
        sink->transcribe_gate.open();
        manager.reset();  // a recording still live ends with its manager
        meeting::capture::set_host(nullptr);
        meeting::capture::set_start_timeout_for_tests(std::nullopt);
        psa::set_for_tests(nullptr);
    }

    fs::path dir() const { return tmp.path() / "meetings"; }
    MeetingStore& store() { return store_; }
    void no_microphone() { host->set_device(nullptr); }
    // Reads `upload.json` of a meeting through its spool. A state that can't be loaded fails the
    // test but still gives an empty one back, so the caller's own checks run on and show what else
    // differs.
    upload::UploadState upload_state(const std::string& id) {
        auto spool = upload::Spool::open(store_, id);
        EXPECT_TRUE(spool);
        auto state = spool->load_state();
        EXPECT_TRUE(state) << state.error();
        return state ? *state : upload::UploadState{};
    }

    // First among the members because the store below is built from dir(), which reads it. Members
    // are destroyed in reverse, so the folder outlives the store and the manager that write into
    // it.
    testsupport::TempDir tmp;
    std::shared_ptr<testsupport::ScriptedDevice> device =
        std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(16000, 1));
    std::shared_ptr<testsupport::ScriptedHost> host = std::make_shared<testsupport::ScriptedHost>(device);
    std::shared_ptr<psa::SimSystemAudio> system_audio = std::make_shared<psa::SimSystemAudio>();
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();

private:
    // Its initializer calls dir(), so it depends on `tmp` being built already.
    MeetingStore store_{dir()};

protected:
    // Declared after the store it is built from, and so destroyed before it. Moving it up to the
    // other protected members would break that order.
    std::unique_ptr<MeetingManager> manager = std::make_unique<MeetingManager>(store_);
};

}  // namespace

// ---- Start ---------------------------------------------------------------------

TEST_F(MeetingRecorder, AStartRecordsTheSourcesThatStartedAndWritesTheFirstUploadState) {
    // One row for each way a start can succeed. A source carries a reason just when it isn't
    // recording. A missing microphone does not fail the start as long as system audio comes up,
    // and the capture method follows system audio alone: "coreaudio_tap" with it, even without a
    // microphone, and "mic_only" without it.
    struct Case {
        const char* name;
        bool microphone;
        bool system_wanted;
        bool mic, system;
        std::optional<std::string> mic_reason, system_reason;
        const char* capture_method;
    };
    const Case cases[] = {
        {"mic only, system not wanted", true, false, true, false, std::nullopt, "system audio was not requested",
         "mic_only"},
        {"both", true, true, true, true, std::nullopt, std::nullopt, "coreaudio_tap"},
        {"no microphone, system audio", false, true, false, true, "no microphone was found", std::nullopt,
         "coreaudio_tap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One manager serves all the rows, so the devices are set again before each start, and the
        // stop at the end of the loop is needed: without it the next start would be refused.
        host->set_device(c.microphone ? device : nullptr);
        // A fresh sink for each row makes the first status in its list the one this start sent.
        sink = std::make_shared<FakeSink>();

        auto started = manager->begin_with(sink, c.system_wanted);
        ASSERT_TRUE(started) << started.error();
        EXPECT_TRUE(started->active);
        EXPECT_EQ(started->sources.mic, c.mic);
        EXPECT_EQ(started->sources.system, c.system);
        EXPECT_EQ(started->sources.micReason, c.mic_reason);
        EXPECT_EQ(started->sources.systemReason, c.system_reason);
        EXPECT_EQ(started->segmentCount, 0u);
        EXPECT_FALSE(started->error);
        EXPECT_TRUE(manager->is_active());
        // The start tells the sink before it returns, and what it tells, what it answers and what
        // status() gives must be the same, whichever of them a page reads first.
        ASSERT_FALSE(sink->statuses().empty());
        EXPECT_EQ(sink->statuses().front(), *started);
        EXPECT_EQ(manager->status(), *started);

        auto file = store().load(started->id);
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(file->status, SessionStatus::Running);
        EXPECT_EQ(file->sources, started->sources);
        EXPECT_EQ(file->title, started->title);
        EXPECT_FALSE(file->endedAt);

        // The upload state is on disk as soon as the start returns, long before there is anything
        // to hand over. It has no remote id yet, recordingDone is still false, and its language is
        // the one the sink answered.
        const upload::UploadState state = upload_state(started->id);
        EXPECT_EQ(state.title, started->title);
        EXPECT_EQ(state.client.platform, "macos");
        EXPECT_EQ(state.client.appVersion, "1.0.0");
        EXPECT_EQ(state.client.captureMethod, c.capture_method);
        EXPECT_EQ(state.client.systemAudioAvailable, c.system);
        EXPECT_EQ(state.language, "de");
        EXPECT_FALSE(state.remoteId);
        EXPECT_FALSE(state.recordingDone);
        // RFC 3339 with its offset, taken at the start.
        EXPECT_TRUE(std::regex_match(state.startedAt,
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")))
            << state.startedAt;
        // Owner-only, like every other state file.
        EXPECT_EQ(mode_of(*store().audio_dir(started->id)), 0700u);
        // Only the bits for group and others are checked here. A mode of 0600 leaves 0 after the
        // mask, while 0644 would leave 044 and fail.
        EXPECT_EQ(mode_of(*store().path_for(started->id)) & 077, 0u);

        auto stopped = manager->stop(*sink);
        ASSERT_TRUE(stopped) << stopped.error();
        // The stopped session still names the sources that recorded and the reasons for those that
        // didn't; closing the captures must not turn them off in the record.
        EXPECT_EQ(stopped->sources, started->sources);
    }
}

TEST_F(MeetingRecorder, AStartWhileRecordingIsRefusedAndChangesNothing) {
    auto first = manager->begin_with(sink, false);
    ASSERT_TRUE(first) << first.error();
    // Counts the streams built so far, not those open now. If it is unchanged after the second
    // start, that start was refused before it touched the microphone, rather than opening a stream
    // and closing it again.
    const int streams = device->streams_built();

    auto second = manager->begin_with(sink, true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a meeting is already recording");
    EXPECT_EQ(session_ids(dir()), std::vector<std::string>{first->id});
    EXPECT_EQ(device->streams_built(), streams);
    // The second start asked for system audio and the first did not, so one open capture here
    // could only come from the refused start.
    EXPECT_EQ(system_audio->captures_open(), 0);
    EXPECT_EQ(manager->status()->id, first->id);
}

TEST_F(MeetingRecorder, TwoStartsAtOnceNeverBothRecord) {
    for (int round = 0; round < 3; ++round) {
        std::promise<void> go;
        // Both threads wait on copies of one shared future, so setting the promise releases them
        // together and they reach begin_with as close to each other as the scheduler allows. Three
        // rounds give the race several chances.
        auto ready = go.get_future().share();
        auto start = [&] {
            ready.wait();
            return manager->begin_with(sink, false);
        };
        auto a = std::async(std::launch::async, start);
        auto b = std::async(std::launch::async, start);
        go.set_value();
        auto ra = a.get();
        auto rb = b.get();
        // The two results must differ, which catches both failures at once: two recordings that
        // both started, and two starts that refused each other.
        ASSERT_NE(ra.has_value(), rb.has_value()) << "round " << round;
        const auto& refused = ra ? rb : ra;
        EXPECT_EQ(refused.error(), "a meeting is already recording");
        EXPECT_EQ(device->streams_open(), 1);
        ASSERT_TRUE(manager->stop(*sink));
        // The stream has to be gone before the next round, because that round expects exactly one
        // open stream.
        EXPECT_TRUE(eventually([&] { return device->streams_open() == 0; }));
    }
}

// With no source at all the start fails, yet its session file stays behind as a finalized one that
// carries the error. The folder therefore holds one file more, while the store's list leaves it
// out because it holds nothing.
TEST_F(MeetingRecorder, AStartWithNoSourceLeavesAFinalizedEmptySessionTheListDoesNotShow) {
    struct Case {
        const char* name;
        bool system_wanted;
        bool system_supported;
    };
    const Case cases[] = {{"system not wanted", false, true}, {"system unavailable", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        no_microphone();
        system_audio->set_supported(c.system_supported);
        sink = std::make_shared<FakeSink>();
        // The file of the first row is still in the folder when the second row runs, so the test
        // compares growth: from 0 to 1 file, then from 1 to 2.
        const auto before = session_ids(dir()).size();

        auto started = manager->begin_with(sink, c.system_wanted);
        ASSERT_FALSE(started);
        // The caller is told the microphone's own reason. The session file and the status sent to
        // the sink carry the general sentence instead, that no audio source could be started.
        EXPECT_EQ(started.error(), "no microphone was found");
        EXPECT_FALSE(manager->is_active());
        EXPECT_FALSE(manager->status());

        const auto ids = session_ids(dir());
        ASSERT_EQ(ids.size(), before + 1);
        std::optional<MeetingSession> left;
        for (const auto& id : ids)
            if (auto s = store().load(id); s && s->error) left = *s;
        ASSERT_TRUE(left);
        EXPECT_EQ(left->status, SessionStatus::Finalized);
        EXPECT_TRUE(left->endedAt);
        EXPECT_EQ(left->error, "no audio source could be started");
        EXPECT_FALSE(left->sources.mic);
        EXPECT_FALSE(left->sources.system);
        EXPECT_EQ(left->sources.micReason, "no microphone was found");
        ASSERT_TRUE(left->sources.systemReason);
        // The exact words are checked only for the row where system audio was not wanted. In the
        // other row the reason comes from the system audio side, and it is enough that there is
        // one.
        if (!c.system_wanted) EXPECT_EQ(left->sources.systemReason, "system audio was not requested");
        EXPECT_TRUE(store().holds_nothing(*left));
        EXPECT_TRUE(store().list().empty());

        // Exactly one status, and an inactive one: the sink must not be shown a recording that
        // begins and then vanishes.
        ASSERT_EQ(sink->statuses().size(), 1u);
        EXPECT_FALSE(sink->statuses()[0].active);
        EXPECT_EQ(sink->statuses()[0].error, "no audio source could be started");
        EXPECT_EQ(system_audio->captures_open(), 0);
    }
}

TEST_F(MeetingRecorder, AFailedStartAfterTheCapturesStartedStopsThem) {
    // The session file cannot be written: the meetings folder is gone.
    fs::remove_all(dir());
    // System audio is wanted here so that both kinds of capture are running by the time the files
    // fail. A start that gave up without closing them would leave the microphone on with no
    // meeting to show for it.
    auto started = manager->begin_with(sink, true);
    ASSERT_FALSE(started);
    // The words in brackets are the system's own text for the error; the path and the step that
    // failed are left out of what the user reads.
    EXPECT_EQ(started.error(), "Couldn’t start the meeting: its files couldn’t be saved (No such file or directory).");
    EXPECT_FALSE(manager->is_active());
    EXPECT_TRUE(eventually([&] { return device->streams_open() == 0; }));
    EXPECT_TRUE(eventually([&] { return system_audio->captures_open() == 0; }));
}

// A start whose files cannot be written (a full disk; here the file size
// limit, which fails a write half-way as a full disk does) leaves none of
// them behind, and says why in plain words.
using MeetingRecorderDeathTest = MeetingRecorder;
// Runs in a child process because the file size limit holds for the whole process, and this test
// lowers the hard limit too, which an ordinary process can't raise again. The suite's name ends in
// DeathTest, which makes GoogleTest run it ahead of the ordinary suites.
TEST_F(MeetingRecorderDeathTest, AStartThatCannotWriteItsFilesLeavesNoneAndSaysWhy) {
    // In this style the child runs the test program again from its start instead of going on from
    // a plain fork, so it does not inherit a process in which other threads were running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Going over the limit normally kills the process with SIGXFSZ. With the signal ignored, the
    // write fails with "File too large" instead, and that is the error the start has to handle.
    // Each exit code names one failed step and 0 means all held. std::_Exit ends the child without
    // running destructors, so no cleanup can hide a file left behind.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 64;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
            auto started = manager->begin_with(sink, false);
            if (started) std::_Exit(4);
            if (started.error() != "Couldn’t start the meeting: its files couldn’t be saved (File too large).") {
                std::fprintf(stderr, "answered: %s\n", started.error().c_str());
                std::_Exit(5);
            }
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir(), ec)) {
                // Any entry fails the test: a finished session file, a half-written ".tmp" or the
                // meeting's audio folder. The start has to take back each of them, not only the
                // file whose write failed.
                std::fprintf(stderr, "left behind: %s\n", e.path().filename().c_str());
                std::_Exit(6);
            }
            std::_Exit(manager->is_active() ? 7 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A start and a stop whose files cannot be written say why alike.
TEST(MeetingRecorderStart, AStartOrStopWhoseFilesCannotBeWrittenSaysWhyInPlainWords) {
    // Each row pairs a failure as the store reports it with the end of the sentence a user reads.
    // No space left and a used-up quota count as the same full disk. For the others the step, the
    // path and the "(os error N)" are cut away, so the fourth row keeps only "Read-only file
    // system".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"write /m/mtg-a.json.tmp: No space left on device (os error 28)",
         ": the disk is full. Free up some space, then try again."},
        {"write /m/mtg-a.audio/upload.json.tmp: Disk quota exceeded (os error 122)",
         ": the disk is full. Free up some space, then try again."},
        {"create /m/mtg-a.audio: Permission denied", ": its files couldn’t be saved (Permission denied)."},
        {"write /m/mtg-a.json.tmp: Read-only file system (os error 30)",
         ": its files couldn’t be saved (Read-only file system)."},
    };
    // Start and stop share the ending and differ only in how the sentence begins, so one table
    // checks both.
    for (const auto& [failure, said] : cases) {
        EXPECT_EQ(meeting::start_files_error(failure), "Couldn’t start the meeting" + said) << failure;
        EXPECT_EQ(meeting::stop_files_error(failure), "Couldn’t save the meeting" + said) << failure;
    }
}

// ---- Stop ----------------------------------------------------------------------

TEST_F(MeetingRecorder, StopFinalizesOnceAndASecondStopAnswersTheSameSession) {
    auto started = manager->begin_with(sink, true);
    ASSERT_TRUE(started) << started.error();

    auto stopped = manager->stop(*sink);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->id, started->id);
    EXPECT_EQ(stopped->status, SessionStatus::Finalized);
    EXPECT_TRUE(stopped->endedAt);
    EXPECT_FALSE(manager->is_active());
    EXPECT_FALSE(manager->status());
    // Read directly and not polled: when stop returns, the microphone and the system audio are
    // already closed.
    EXPECT_EQ(device->streams_open(), 0);
    EXPECT_EQ(system_audio->captures_open(), 0);
    // What the caller gets is what the file holds, field for field, so a page may show the answer
    // without loading the meeting again.
    EXPECT_EQ(*store().load(started->id), *stopped);
    ASSERT_EQ(sink->finalized().size(), 1u);
    EXPECT_EQ(sink->finalized()[0], *stopped);
    ASSERT_FALSE(sink->statuses().empty());
    EXPECT_FALSE(sink->statuses().back().active);
    // Kept to show what the second stop adds: one more inactive status, but no second finalized
    // notice. A page that missed the first status catches up, and the meeting is not announced
    // twice.
    const size_t statuses = sink->statuses().size();

    auto again = manager->stop(*sink);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *stopped);
    EXPECT_EQ(sink->finalized().size(), 1u);
    ASSERT_EQ(sink->statuses().size(), statuses + 1);
    EXPECT_FALSE(sink->statuses().back().active);
    EXPECT_EQ(sink->statuses().back().id, started->id);
}

// An engine that does not answer holds no stop: the stop goes on without
// the transcription under way (its segment stays audio), and the answer that
// comes later changes nothing in the finalized meeting.
TEST_F(MeetingRecorder, AStopDoesNotWaitForATranscriptionAndItsLateAnswerChangesNothing) {
    // 32000 samples of sound are 2 s, and the resize adds 1 s of zeros. The silence after the
    // speech ends the segment, so it goes to the transcription while the recording is still live.
    std::vector<float> speech(16000 * 2, 0.1f);
    speech.resize(16000 * 3, 0.0f);
    device->play(speech);
    sink->transcribe_gate.close();
    auto started = manager->begin_with(sink, false);
    ASSERT_TRUE(started) << started.error();
    // Waits until the transcription is really held at the gate. Stopping earlier could find
    // nothing under way and would prove nothing.
    ASSERT_TRUE(eventually([&] { return sink->transcribing.load() > 0; }, 20s));

    // The stop runs on a thread of its own so that the test can measure whether it returns. If it
    // does hang, the gate is opened before the check below, because the future's destructor waits
    // for the task and the test would otherwise hang as well.
    auto stopping = std::async(std::launch::async, [&] { return manager->stop(*sink); });
    const bool answered = stopping.wait_for(60s) == std::future_status::ready;
    sink->transcribe_gate.open();
    ASSERT_TRUE(answered) << "the stop waited for the transcription";
    auto stopped = stopping.get();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->status, SessionStatus::Finalized);
    // The stop went on without the text, so the finalized meeting has no segment at all, not one
    // with empty text.
    EXPECT_TRUE(stopped->segments.empty());

    const fs::path file = dir() / (started->id + ".json");
    // Taken before the late answer has been dealt with. Comparing the whole file afterwards
    // catches any later write, even one that changes only the layout.
    const std::string finalized = testsupport::read_file(file);
    // Gives the thread the stop left behind up to 20 s to end. Only after that does an unchanged
    // file mean something, since the late answer has then been given and dropped.
    ASSERT_TRUE(manager->end_stopped(20s));
    EXPECT_EQ(sink->transcribing.load(), 0);
    EXPECT_EQ(testsupport::read_file(file), finalized);
    EXPECT_EQ(sink->finalized().size(), 1u);
}

// A sink whose transcription waits until it is interrupted (a hung request
// on an engine that can be ended).
class InterruptibleSink : public FakeSink {
public:
    // Opening the gate lets the held call return at once, the way a request ends when its engine
    // is ended.
    void interrupt() override {
        interrupted = true;
        transcribe_gate.open();
    }
    std::atomic<bool> interrupted{false};
};

// The recorder going (at the quit) ends the transcription a stop went on
// without and joins its thread: nothing of the recording runs on after it.
TEST_F(MeetingRecorder, TheRecorderGoingEndsATranscriptionStillRunningAndJoinsIt) {
    std::vector<float> speech(16000 * 2, 0.1f);
    speech.resize(16000 * 3, 0.0f);
    device->play(speech);
    // Kept under its own type to read `interrupted` later. It also means the test itself holds two
    // references to the sink, which the count at the end relies on.
    auto hanging = std::make_shared<InterruptibleSink>();
    sink = hanging;
    sink->transcribe_gate.close();
    auto started = manager->begin_with(sink, false);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([&] { return sink->transcribing.load() > 0; }, 20s));
    auto stopped = manager->stop(*sink);
    ASSERT_TRUE(stopped) << stopped.error();
    // Stopping and quitting differ here: a stop leaves the transcription alone, and only the
    // manager's end interrupts it.
    EXPECT_FALSE(hanging->interrupted) << "a stop lets its transcription go on";

    manager.reset();
    EXPECT_TRUE(hanging->interrupted);
    // Destroying the manager has to wait for the thread, not merely signal it. With the join done,
    // both this counter and the reference count can be read once, without polling.
    EXPECT_EQ(sink->transcribing.load(), 0);
    // The transcriber thread held the sink until it ended.
    EXPECT_EQ(sink.use_count(), 2) << "the transcriber thread still runs";
}

// Segments a failed save kept in memory are in the file the stop finalizes.
TEST_F(MeetingRecorder, SegmentsAFailedSaveKeptInMemoryAreSavedBeforeTheFinalize) {
    std::vector<float> speech(16000 * 2, 0.1f);
    speech.resize(16000 * 3, 0.0f);
    device->play(speech);
    // Holds the transcription until the obstacle is in place, so the first save that would contain
    // the segment is sure to meet it.
    sink->transcribe_gate.close();
    auto started = manager->begin_with(sink, false);
    ASSERT_TRUE(started) << started.error();
    // Every save of the session fails while its temporary name is taken.
    const fs::path in_the_way = dir() / (started->id + ".json.tmp");
    // A folder with the name of the temporary file makes each save fail without touching the
    // session file itself, which keeps the content from the start.
    fs::create_directories(in_the_way);
    sink->transcribe_gate.open();
    // The count comes from memory and the next line reads the file, so the two differ on purpose:
    // 1 segment held, 0 saved.
    ASSERT_TRUE(eventually([&] { return manager->status()->segmentCount == 1; }, 20s));
    EXPECT_TRUE(store().load(started->id)->segments.empty());

    // The name has to be free before the stop, which writes the session once more and takes the
    // held segment along.
    fs::remove(in_the_way);
    auto stopped = manager->stop(*sink);
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_EQ(stopped->segments.size(), 1u);
    EXPECT_EQ(stopped->segments[0].text, "hello there");
    EXPECT_EQ(store().load(started->id)->segments, stopped->segments);
}

// A chunk the disk would not take: the session says so, and the upload's
// progress counts it among the parts to send, so the meeting never looks
// whole when it is not.
TEST_F(MeetingRecorder, AChunkThatCouldNotBeWrittenIsSaidAndCountedInTheCloudPart) {
    // The 20 s make two chunks: the first from 0 to 15 s and the remaining 5 s at the stop. With
    // speed 0.0 they are delivered at once, and no silence follows to make a third.
    device->play(std::vector<float>(16000 * 20, 0.0f));
    device->set_speed(0.0);
    device->set_silence_after(false);
    // Closed before the start, so the recorder can't write its first chunk until the folder that
    // blocks it exists.
    sink->route_gate.close();
    auto started = manager->begin_with(sink, false);
    ASSERT_TRUE(started) << started.error();
    const fs::path audio = *store().audio_dir(started->id);
    // The name has to match the one the recorder will use: source, index 0, the start at 0 ms, the
    // end at 15000 ms, the route the sink answers, and ".tmp" for the file while it is being
    // written.
    fs::create_directories(audio / "mic-00000-000000000-000015000-headphones.wav.tmp");
    sink->route_gate.open();
    ASSERT_TRUE(device->wait_played(20s));
    // The error shows in the status while the recording is still live, so the user hears of the
    // lost part before the stop. Only the chunk is given up, not the meeting.
    ASSERT_TRUE(eventually([&] { return manager->status()->error.has_value(); }, 20s));
    EXPECT_EQ(manager->status()->error,
              "15 s of this meeting's audio could not be saved (Is a directory), so the notes leave that part out.");

    auto stopped = manager->stop(*sink);
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_TRUE(stopped->error);
    EXPECT_TRUE(stopped->error->starts_with("15 s of this meeting's audio could not be saved")) << *stopped->error;
    ASSERT_TRUE(stopped->cloud);
    // Only one of the two chunks is on disk, so a total taken from the files alone would be 1 and
    // the upload would look complete after it.
    EXPECT_EQ(stopped->cloud->total, 2u) << "the written chunk and the lost one";
    EXPECT_EQ(stopped->cloud->uploaded, 0u);
    EXPECT_EQ(store().load(started->id)->error, stopped->error);
}

// A sink whose transcriptions wait at `later` once `hold` says so; each
// answers words of its own.
class HoldingSink : public FakeSink {
public:
    // The wait is outside FakeSink::transcribe, so a call held at `later` doesn't raise
    // `transcribing`. The text of the base class is thrown away for "words 1", "words 2" and so
    // on, which keeps the segments apart.
    std::optional<std::string> transcribe(std::span<const float> samples) override {
        if (hold && hold()) later.pass();
        FakeSink::transcribe(samples);
        return "words " + std::to_string(++answers_);
    }
    // The transcriber's thread calls it without a lock, so changing it during a recording would be
    // a race. When left empty, no call waits.
    std::function<bool()> hold;  // set before the start
    Gate later;

private:
    std::atomic<int> answers_{0};
};

// A stop that cannot write (the disk filled after the start; here the file
// size limit, which fails a write as a full disk does) says so in plain
// words and loses nothing: the chunk and the segment already on disk stay,
// and the next stop, once there is room, saves the meeting with the segment
// only the recorder held.
TEST_F(MeetingRecorderDeathTest, AStopThatCannotWriteKeepsTheMeetingAndTheNextStopSavesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the soft limit is lowered, so the child can raise it again later. The first segment is
    // saved while there is room, and the second arrives when the disk is full: 2 in memory, 1 in
    // the file. The failed stop ends the recording, but leaves the file Running with 1 segment and
    // the chunk at its old size. With the limit back, the next stop finalizes the meeting with
    // both. Codes 2 to 17 name the step that failed.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            // Every transcription after the first segment waits.
            auto held = std::make_shared<HoldingSink>();
            held->hold = [this] {
                // Asked from the transcriber's thread, perhaps before the start has published a
                // status, hence the check for none. With 0 segments the call goes through; once
                // the first is counted, later calls wait.
                auto status = manager->status();
                return status && status->segmentCount > 0;
            };
            held->later.close();
            sink = held;
            // Two segments, then silence past the first 15 s chunk.
            std::vector<float> audio;
            for (int i = 0; i < 2; ++i) {
                // Each turn adds 2 s of sound and 1 s of silence, so two turns make 6 s and two
                // segments. The resize to 17 s then takes the recording beyond the 15 s at which
                // the first chunk is written.
                audio.insert(audio.end(), 16000 * 2, 0.1f);
                audio.insert(audio.end(), 16000, 0.0f);
            }
            audio.resize(16000 * 17, 0.0f);
            device->play(audio);
            device->set_speed(0.0);
            device->set_silence_after(false);
            auto fail = [](int code, const std::string& why) {
                std::fprintf(stderr, "%s\n", why.c_str());
                std::_Exit(code);
            };
            auto started = manager->begin_with(sink, false);
            if (!started) fail(2, started.error());
            const std::string id = started->id;
            const fs::path chunk = *store().audio_dir(id) / "mic-00000-000000000-000015000-headphones.wav";
            if (!held->later.wait_for_caller(20s) || !eventually([&] { return fs::exists(chunk); }, 20s))
                fail(3, "no second segment or no first chunk");
            if (store().load(id)->segments.size() != 1) fail(4, "the first segment is not on disk");
            const auto chunk_size = fs::file_size(chunk);

            rlimit limit{};
            if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) fail(5, "getrlimit");
            const rlim_t room = limit.rlim_cur;
            limit.rlim_cur = 64;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail(5, "setrlimit");
            held->later.open();
            if (!eventually([&] { return manager->status()->segmentCount == 2; }, 20s))
                fail(6, "the second segment was not transcribed");

            auto stopped = manager->stop(*sink);
            if (stopped) fail(7, "the stop saved the meeting");
            if (stopped.error() != "Couldn’t save the meeting: its files couldn’t be saved (File too large).")
                fail(8, "answered: " + stopped.error());
            if (manager->is_active()) fail(9, "still recording");
            auto on_disk = store().load(id);
            if (!on_disk || on_disk->status != SessionStatus::Running || on_disk->segments.size() != 1)
                fail(10, "the meeting's file changed");
            if (!fs::exists(chunk) || fs::file_size(chunk) != chunk_size) fail(11, "the chunk changed");
            if (!upload::Spool::open(store(), id)->load_state()) fail(12, "upload.json is gone");

            limit.rlim_cur = room;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail(5, "setrlimit");
            auto saved = manager->stop(*sink);
            if (!saved) fail(13, "the second stop: " + saved.error());
            if (saved->id != id || saved->status != SessionStatus::Finalized || !saved->endedAt ||
                saved->segments.size() != 2)
                fail(14, "the second stop saved " + saved->id);
            if (*store().load(id) != *saved) fail(15, "the file is not what the stop answered");
            if (sink->finalized().size() != 1) fail(16, "the pages were not told once");
            auto again = manager->stop(*sink);
            std::_Exit(again && *again == *saved ? 0 : 17);
        },
        ::testing::ExitedWithCode(0), "");
}

// Meetings recorded one after another while the disk stays full (the file
// size limit again): each stop that cannot save keeps its meeting, none
// takes another's place, and every later stop tries them all again.
class MeetingsOnAFullDisk {
public:
    // Changes the signal and the limit of the whole process, so it belongs only in a death test's
    // child. The limit found here is kept as the room to return to. SIGXFSZ is ignored first, so
    // that a write over the limit fails instead of killing the child.
    MeetingsOnAFullDisk(testsupport::ScriptedDevice& device, MeetingManager& manager,
                        std::shared_ptr<FakeSink> sink, MeetingStore& store)
        : device_(device), manager_(manager), sink_(std::move(sink)), store_(store) {
        std::signal(SIGXFSZ, SIG_IGN);
        if (::getrlimit(RLIMIT_FSIZE, &limit_) != 0) fail(90, "getrlimit");
        room_ = limit_.rlim_cur;
    }
    // Being [[noreturn]], it lets the lines after `if (!x) fail(...)` use the value without
    // another check. The message goes to stderr before the exit, because std::_Exit doesn't flush
    // open streams.
    [[noreturn]] static void fail(int code, const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::_Exit(code);
    }
    // Moves only the soft limit and leaves the hard one as it was read, which is what allows an
    // ordinary process to go back and forth. While full, a write that would take a file past 64
    // bytes fails.
    void disk_full(bool full) {
        limit_.rlim_cur = full ? 64 : room_;
        if (::setrlimit(RLIMIT_FSIZE, &limit_) != 0) fail(91, "setrlimit");
    }
    // Records a meeting with one segment, saved while there is room; the
    // disk is full from then on when `full_at_stop`. Gives its id.
    std::string record(bool full_at_stop) {
        // A start must write its own files, so there has to be room even when an earlier meeting
        // is still waiting to be saved. The start by itself does not save that meeting; a stop
        // does.
        disk_full(false);
        std::vector<float> audio(16000 * 2, 0.1f);
        audio.resize(16000 * 3, 0.0f);
        device_.play(audio);
        device_.set_speed(0.0);
        device_.set_silence_after(false);
        auto started = manager_.begin_with(sink_, false);
        if (!started) fail(92, "start: " + started.error());
        // Waits for the segment in memory and then in the file. If the disk filled between the
        // two, the file would have no segment and the later checks would be comparing something
        // else.
        if (!eventually([&] { return manager_.status()->segmentCount == 1; }, 20s) ||
            !eventually([&] { return store_.load(started->id)->segments.size() == 1; }, 20s))
            fail(93, "no segment in " + started->id);
        // The limit stays in force after this returns, through the stop the test makes next, until
        // disk_full or another record changes it.
        disk_full(full_at_stop);
        return started->id;
    }
    // The meeting as its file holds it now.
    MeetingSession on_disk(const std::string& id) {
        auto loaded = store_.load(id);
        if (!loaded) fail(94, "load " + id + ": " + loaded.error());
        return *loaded;
    }
    // Whole means closed and complete: finalized, with an end time, and with the one segment that
    // record() put there.
    bool saved_whole(const std::string& id) {
        const MeetingSession s = on_disk(id);
        return s.status == SessionStatus::Finalized && s.endedAt && s.segments.size() == 1;
    }
    // In the order the sink was told, with repeats kept, so comparing the list checks the order
    // and that each meeting was announced once.
    std::vector<std::string> finalized_ids() {
        std::vector<std::string> ids;
        for (const auto& s : sink_->finalized()) ids.push_back(s.id);
        return ids;
    }

private:
    testsupport::ScriptedDevice& device_;
    MeetingManager& manager_;
    std::shared_ptr<FakeSink> sink_;
    MeetingStore& store_;
    // Keeps the hard limit as the constructor read it, because setrlimit sets both values at once.
    rlimit limit_{};
    rlim_t room_ = 0;
};

TEST_F(MeetingRecorderDeathTest, EveryMeetingAStopCouldNotSaveIsKeptUntilAStopCanSaveThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two stops fail in a row and both meetings stay Running on disk, the first one even though
    // there was room for a moment while the second started. The stop with room saves both, oldest
    // first, so the sink hears of `first` and then `second`. It answers the meeting stopped last,
    // and so does the stop after it.
    EXPECT_EXIT(
        {
            MeetingsOnAFullDisk disk(*device, *manager, sink, store());
            const std::string unsaved = "Couldn’t save the meeting: its files couldn’t be saved (File too large).";
            const std::string first = disk.record(true);
            auto stopped = manager->stop(*sink);
            if (stopped || stopped.error() != unsaved) disk.fail(1, "the first stop saved or said otherwise");
            // A second meeting on the still full disk: its stop fails too,
            // and the first is tried again on the way.
            const std::string second = disk.record(true);
            stopped = manager->stop(*sink);
            if (stopped || stopped.error() != unsaved) disk.fail(2, "the second stop saved or said otherwise");
            if (manager->is_active()) disk.fail(3, "still recording");
            if (disk.on_disk(first).status != SessionStatus::Running ||
                disk.on_disk(second).status != SessionStatus::Running)
                disk.fail(4, "a file changed on the full disk");

            // Room again: one stop saves both, and answers the last.
            disk.disk_full(false);
            auto saved = manager->stop(*sink);
            if (!saved) disk.fail(5, "the stop with room: " + saved.error());
            if (saved->id != second) disk.fail(6, "answered " + saved->id + ", not the second meeting");
            if (!disk.saved_whole(first)) disk.fail(7, "the first meeting was not saved whole");
            if (!disk.saved_whole(second)) disk.fail(8, "the second meeting was not saved whole");
            if (disk.finalized_ids() != std::vector<std::string>{first, second})
                disk.fail(9, "the pages were not told of each once, in order");
            auto again = manager->stop(*sink);
            if (!again || again->id != second) disk.fail(10, "the stop after it answered another meeting");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MeetingRecorderDeathTest, TheNextMeetingsStopSavesTheKeptOneBeforeItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A meeting saved in the ordinary way comes first, so there is an older answer the later stops
    // could wrongly repeat. After the failed stop of `kept`, the stop of `next` saves both and
    // answers `next`. The sink is told in the order recorded: before, kept, next.
    EXPECT_EXIT(
        {
            MeetingsOnAFullDisk disk(*device, *manager, sink, store());
            const std::string before = disk.record(false);
            if (!manager->stop(*sink)) disk.fail(1, "the meeting before did not stop");
            const std::string kept = disk.record(true);
            if (manager->stop(*sink)) disk.fail(2, "the stop saved on a full disk");

            // The next meeting's stop finds room: it saves the kept meeting
            // too, and answers its own.
            const std::string next = disk.record(false);
            auto stopped = manager->stop(*sink);
            if (!stopped || stopped->id != next) disk.fail(3, "the next stop did not answer its own meeting");
            if (!disk.saved_whole(kept)) disk.fail(4, "the kept meeting was not saved by the next stop");
            if (!disk.saved_whole(next)) disk.fail(5, "the next meeting was not saved");
            if (disk.finalized_ids() != std::vector<std::string>{before, kept, next})
                disk.fail(6, "the pages were not told in order");
            auto later = manager->stop(*sink);
            if (!later || later->id != next) disk.fail(7, "a later stop answered another meeting");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A kept meeting the user deleted: nothing is left to save, and the stop
// does not answer the meeting stopped before it.
TEST_F(MeetingRecorderDeathTest, AKeptMeetingTheUserDeletedIsNotAnsweredWithTheOneBeforeIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // After the failed stop the manager still holds the deleted meeting, and it also knows the one
    // saved before it. The next stop must neither write the deleted file again nor fall back on
    // the older meeting, so it reports that nothing is recording, even though the disk has room by
    // then.
    EXPECT_EXIT(
        {
            MeetingsOnAFullDisk disk(*device, *manager, sink, store());
            (void)disk.record(false);
            if (!manager->stop(*sink)) disk.fail(1, "the meeting before did not stop");
            const std::string deleted = disk.record(true);
            if (manager->stop(*sink)) disk.fail(8, "the stop saved on a full disk");
            disk.disk_full(false);
            if (!store().delete_meeting(deleted)) disk.fail(9, "delete");
            auto after = manager->stop(*sink);
            if (after) disk.fail(10, "answered " + after->id + " for the deleted meeting");
            if (after.error() != "no meeting is recording") disk.fail(11, "said: " + after.error());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MeetingRecorder, StopWithNothingRecordingClosesAMeetingLeftRunningOrSaysSo) {
    EXPECT_EQ(manager->stop(*sink).error(), "no meeting is recording");

    // A new session has the status Running. Saved straight to the store, it looks like a meeting
    // whose recorder went away without a stop: the file says Running and the manager knows nothing
    // of it.
    MeetingSession left = meeting::runner::new_session();
    left.sources.mic = true;
    left.segments.push_back({0, Source::Mic, 0, 1500, "left over"});
    ASSERT_TRUE(store().save(left));

    auto closed = manager->stop(*sink);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(closed->id, left.id);
    EXPECT_EQ(closed->status, SessionStatus::Finalized);
    EXPECT_TRUE(closed->endedAt);
    EXPECT_EQ(store().load(left.id)->status, SessionStatus::Finalized);
    // Closing such a meeting sends an inactive status but no finalized notice, unlike the stop of
    // a live recording.
    EXPECT_TRUE(sink->finalized().empty());
    ASSERT_EQ(sink->statuses().size(), 1u);
    EXPECT_FALSE(sink->statuses()[0].active);

    // The stop after it answers with the same meeting; once its file is
    // gone, nothing is recording again.
    EXPECT_EQ(*manager->stop(*sink), *closed);
    // The manager can repeat its last answer only while the meeting's file exists, so deleting the
    // file brings back the plain error.
    ASSERT_TRUE(store().delete_meeting(left.id));
    EXPECT_EQ(manager->stop(*sink).error(), "no meeting is recording");
}

TEST_F(MeetingRecorder, TheStatusShowsAFailedMicrophoneStream) {
    device->error_after(3, "the device was unplugged");
    auto started = manager->begin_with(sink, true);
    ASSERT_TRUE(started) << started.error();
    // The failure arrives on the capture's side some time after the start, so the status is
    // polled. The optional is checked first because an empty one has no sources to read.
    ASSERT_TRUE(eventually([&] {
        auto s = manager->status();
        return s && !s->sources.mic;
    }));
    auto status = manager->status();
    // One failed source does not end the meeting: it stays active on system audio, and the
    // microphone turns to false with the device's message as its reason.
    EXPECT_TRUE(status->active);
    EXPECT_EQ(status->sources.micReason, "microphone error: the device was unplugged");
    EXPECT_TRUE(status->sources.system);
}

// The session knows which sources started, the health knows how they do now. An error in the
// health turns its source off and becomes the reason. The dropped frames shown are the larger of
// the two counts: 7 and 0 give 7, 7 and 9 give 9, and 7 and 3 give 7, so the number does not fall
// behind what the session has already recorded.
TEST(MeetingRecorderStatus, StatusOfTakesHealthOverTheSession) {
    MeetingSession s = meeting::runner::new_session();
    s.sources = {true, true, std::nullopt, std::nullopt};
    s.segments.resize(2);
    s.droppedFrames = 7;
    s.error = "x";
    struct Case {
        std::optional<std::string> mic_error, system_error;
        uint64_t dropped;
        bool mic, system;
        uint64_t shown;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, true, true, 7},
        {"microphone error: gone", std::nullopt, 9, false, true, 9},
        {std::nullopt, "system audio stopped", 3, true, false, 7},
    };
    for (const Case& c : cases) {
        meeting::capture::Health health;
        health.mic_error = c.mic_error;
        health.system_error = c.system_error;
        health.dropped_frames = c.dropped;
        const MeetingStatus st = meeting::runner::status_of(s, health, true);
        EXPECT_EQ(st.sources.mic, c.mic);
        EXPECT_EQ(st.sources.system, c.system);
        EXPECT_EQ(st.sources.micReason, c.mic_error);
        EXPECT_EQ(st.sources.systemReason, c.system_error);
        EXPECT_EQ(st.droppedFrames, c.shown);
        EXPECT_EQ(st.segmentCount, 2u);
        EXPECT_EQ(st.error, "x");
    }
}

// ---- The hand-over to the uploader -----------------------------------------------

TEST_F(MeetingRecorder, TheHandOverMarksAMeetingWithChunksAsUploadingAndWakesTheUploader) {
    // The cloud part depends on the files and on what the session already says. Three chunk files
    // give Uploading with a total of 3, no file leaves the session without a cloud part, and one
    // that is there already is kept as it is, even though 3 files lie beside its total of 2.
    struct Case {
        const char* name;
        int chunks;
        bool has_cloud;
        std::optional<meeting::session::CloudMeeting> expected;
    };
    meeting::session::CloudMeeting done;
    done.state = CloudState::Done;
    done.uploaded = 2;
    done.total = 2;
    meeting::session::CloudMeeting uploading;
    uploading.state = CloudState::Uploading;
    uploading.total = 3;
    const Case cases[] = {
        {"three chunks", 3, false, uploading},
        {"no chunk", 0, false, std::nullopt},
        {"a cloud part already", 3, true, done},
    };
    auto wake = std::make_shared<upload::WakeHandle>();
    manager->set_uploader(wake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingSession s = meeting::runner::new_session();
        s.status = SessionStatus::Finalized;
        if (c.has_cloud) s.cloud = done;
        ASSERT_TRUE(store().save(s));
        for (int i = 0; i < c.chunks; ++i) {
            // Chunk i covers 15000 ms from i * 15000, so chunk 1 runs from 15000 to 30000. The
            // samples are just 0.1 s long, which does no harm here because the total counts files,
            // not their length.
            upload::PendingChunk chunk{std::vector<float>(1600, 0.1f), uint64_t(i) * 15000, uint64_t(i + 1) * 15000,
                                       uint32_t(i), Source::Mic};
            ASSERT_TRUE(upload::write_chunk(*store().audio_dir(s.id), upload::chunk_file_name(chunk, "unknown"),
                                            chunk.samples));
        }
        // The handle is shared by all the rows and keeps its flag, so it is cleared to make sure
        // that this row's hand-over sets it.
        wake->wake_flag = false;

        auto handed = manager->hand_to_uploader(s.id);
        ASSERT_TRUE(handed) << handed.error();
        EXPECT_EQ(handed->cloud, c.expected);
        EXPECT_EQ(store().load(s.id)->cloud, c.expected);
        // The uploader is woken in each row, also when there is no chunk to send.
        EXPECT_TRUE(wake->wake_flag);
    }
    // Only the first 19 characters are compared, which are exactly "meeting mtg-missing". The rest
    // of the message is left open.
    EXPECT_EQ(manager->hand_to_uploader("mtg-missing").error().substr(0, 19), "meeting mtg-missing");
}

// The lost frames are in the session file whenever the upload thread could
// take the meeting for a stopped one, read under the store lock as it does.
TEST_F(MeetingRecorder, DroppedFramesAreWrittenUnderTheStoreLockBeforeTheMeetingCountsAsStopped) {
    // Two minutes of silence delivered at once, while the segmenter waits at
    // its first chunk: the frame channel overflows.
    device->play(std::vector<float>(16000 * 120, 0.0f));
    device->set_speed(0.0);
    device->set_silence_after(false);
    // The segmenter can't take frames while it is held, so the capture has nowhere to put the rest
    // and counts them as dropped.
    sink->route_gate.close();
    auto started = manager->begin_with(sink, false);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(device->wait_played(20s));
    ASSERT_TRUE(eventually([&] { return manager->status()->droppedFrames > 0; }));
    // Read after the whole recording was played. No more frames come after that, so the count is
    // final and can be compared with what the stop saves.
    const uint64_t dropped = manager->status()->droppedFrames;

    // -1 means the watcher has not yet found the meeting stopped. A count of 0 would be a real
    // finding, and a wrong one here.
    std::atomic<int64_t> seen{-1};
    Watcher watcher([&](const std::atomic<bool>& done) {
        while (!done.load()) {
            {
                // One lock is held for both questions, so the answers belong to the same moment.
                // If the meeting stopped being live before its dropped frames were in the file,
                // this thread could read the finalized session with the old count.
                std::lock_guard lock(store().lock());
                if (!manager->is_live(started->id)) {
                    auto s = store().load(started->id);
                    if (s && s->status == SessionStatus::Finalized) {
                        seen = static_cast<int64_t>(s->droppedFrames);
                        return;
                    }
                }
            }
            // Sleeps with the lock released, which gives the stop a chance to take it between two
            // looks.
            std::this_thread::sleep_for(50us);
        }
    });
    // Opened before the stop, which would otherwise meet a segmenter still held at its first
    // chunk.
    sink->route_gate.open();
    auto stopped = manager->stop(*sink);
    EXPECT_TRUE(eventually([&] { return seen.load() >= 0; }, 10s));
    watcher.end();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->droppedFrames, dropped);
    EXPECT_EQ(store().load(started->id)->droppedFrames, dropped);
    EXPECT_EQ(seen.load(), static_cast<int64_t>(dropped));
}

// From before `upload.json` exists until the session file says finalized,
// the upload thread is told the meeting is live.
TEST_F(MeetingRecorder, AMeetingIsLiveFromBeforeItsUploadStateUntilItIsFinalized) {
    // Guards both collections below, which the watcher fills while the test waits for them.
    std::mutex mutex;
    std::vector<std::string> wrong;
    std::set<std::string> watched;
    Watcher watcher([&](const std::atomic<bool>& done) {
        while (!done.load()) {
            std::error_code ec;
            for (fs::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec)) {
                if (it->path().extension() != ".audio") continue;
                const std::string id = it->path().stem().string();
                if (!fs::exists(it->path() / "upload.json")) continue;
                // Asked before the file is loaded, and the order matters. A meeting found not live
                // must already be finalized in its file. The other way round, the file could be
                // read as Running, the meeting could stop in between, and the check would report
                // an error that isn't one.
                const bool live = manager->is_live(id);
                auto s = store().load(id);
                std::lock_guard lock(mutex);
                watched.insert(id);
                if (!live && (!s || s->status != SessionStatus::Finalized))
                    wrong.push_back(id + (s ? " running" : " unreadable"));
            }
        }
    });
    for (int round = 0; round < 5; ++round) {
        // Rounds 1 and 3 also record system audio, so the rule is checked for both kinds of start.
        auto started = manager->begin_with(sink, round % 2 == 1);
        ASSERT_TRUE(started) << started.error();
        EXPECT_TRUE(manager->is_live(started->id));
        ASSERT_TRUE(manager->stop(*sink));
        EXPECT_FALSE(manager->is_live(started->id));
    }
    // Without this the test could pass by having looked at nothing. The watcher must have seen the
    // upload state of each of the 5 meetings at least once.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return watched.size() == 5;
    }));
    // Joined before `wrong` is read, so the lines after it need no lock.
    watcher.end();
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_FALSE(manager->is_live("mtg-other"));
}

TEST(MeetingRecorderFolders, FoldersAreMadeOwnerOnlyAndAFileInTheWayIsReported) {
    testsupport::TempDir tmp;
    const fs::path nested = tmp.path() / "a" / "b" / "mtg-x.audio";
    ASSERT_TRUE(meeting::make_private_dirs(nested));
    // The folders made on the way must be private too, not only the last one. A parent created
    // with the usual mode would let other users list the meetings.
    for (const fs::path& p : {tmp.path() / "a", tmp.path() / "a" / "b", nested}) EXPECT_EQ(mode_of(p), 0700u) << p;

    // An existing folder is narrowed to its owner.
    const fs::path open_folder = tmp.path() / "open";
    fs::create_directories(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    ASSERT_TRUE(meeting::make_private_dirs(open_folder));
    EXPECT_EQ(mode_of(open_folder), 0700u);

    // A plain file where a folder is needed makes the creation fail for whoever runs the test,
    // unlike missing permissions, which would not stop root.
    testsupport::write_file(tmp.path() / "file", "x");
    auto made = meeting::make_private_dirs(tmp.path() / "file" / "mtg-x.audio");
    ASSERT_FALSE(made);
    // The error begins with the step and the full path asked for, "create <path>: ", the same form
    // that the start and stop messages cut away before a user reads them.
    EXPECT_TRUE(made.error().starts_with("create " + (tmp.path() / "file" / "mtg-x.audio").string() + ": "))
        << made.error();
}

// ---- A new session -------------------------------------------------------------

TEST(MeetingRecorderSession, ANewSessionIsNamedAndTimedByTheLocalClock) {
    // Titles and times use the local clock, so the zone is fixed to UTC; otherwise the expected
    // texts would depend on the machine.
    testsupport::ScopedTz tz("UTC0");
    using namespace std::chrono;
    const auto at = sys_days{year{2026} / 3 / 5} + 9h + 7min + 33s;
    const MeetingSession s = meeting::runner::new_session_at(at);
    // The title stops at the minute, so 09:07:33 becomes "09:07". The start time keeps the seconds
    // but has no offset, unlike the one in the upload state.
    EXPECT_EQ(s.title, "Meeting — 2026-03-05 09:07");
    EXPECT_EQ(s.startedAt, "2026-03-05T09:07:33");
    EXPECT_EQ(s.status, SessionStatus::Running);
    EXPECT_FALSE(s.endedAt);
    EXPECT_EQ(s.sources, meeting::session::SessionSources{});
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.droppedFrames, 0u);
    EXPECT_FALSE(s.cloud);

    // "mtg-" and a version-4 UUID's 32 hex digits; never the same twice.
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        const std::string id = meeting::runner::new_meeting_id();
        // The pattern counts 12 + 1 + 3 + 1 + 15 = 32 digits. The 4 marks the UUID version, and
        // the digit from 8 to b marks its variant.
        ASSERT_TRUE(std::regex_match(id, std::regex("mtg-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
        // Ids become file names in the store, so a new one has to pass the same check as an id
        // that comes in from elsewhere.
        EXPECT_TRUE(meeting::session::check_id(id));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_TRUE(std::regex_match(meeting::runner::now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

TEST(MeetingRecorderSession, TheStatusAndSegmentPayloadsKeepTheirKeyOrder) {
    MeetingStatus st;
    st.id = "mtg-a1";
    st.title = "T";
    st.startedAt = "2026-03-05T09:07:33";
    st.active = true;
    // The microphone has no reason, and its key is missing from the JSON below. The error has no
    // value either, but is written as null, so the two kinds of absence are not alike.
    st.sources = {true, false, "system audio was not requested", std::nullopt};
    st.segmentCount = 2;
    st.droppedFrames = 4;
    EXPECT_EQ(meeting::runner::status_json(st).dump(),
              R"({"id":"mtg-a1","title":"T","startedAt":"2026-03-05T09:07:33","active":true,)"
              R"("sources":{"mic":true,"system":false,"systemReason":"system audio was not requested"},)"
              R"("segmentCount":2,"droppedFrames":4,"error":null})");
    // The keys of a segment are in alphabetical order, while those of the status follow the order
    // of its fields. A partial segment has no number yet and is sent with "seq" as null; a final
    // one carries its number.
    EXPECT_EQ(meeting::runner::segment_json("mtg-a1", Source::System, true, 10, 20, "hi", std::nullopt).dump(),
              R"({"endMs":20,"id":"mtg-a1","kind":"partial","seq":null,"source":"system","startMs":10,"text":"hi"})");
    EXPECT_EQ(meeting::runner::segment_json("mtg-a1", Source::Mic, false, 0, 5, "x", 3).dump(),
              R"({"endMs":5,"id":"mtg-a1","kind":"final","seq":3,"source":"mic","startMs":0,"text":"x"})");
}

// ---- The commands and the menu ---------------------------------------------------

namespace {

using Answer = testsupport::CommandAnswer;

// Sends the command through the dispatcher and waits up to 30 s for the answer, so argument checks
// and the JSON form are tested together with the meeting code.
Answer call(platform::framework::HeadlessApp& app, const std::string& command, nlohmann::ordered_json args) {
    return testsupport::call_command(app, command, std::move(args), std::chrono::seconds(30));
}

// Runs the recorder behind the app's commands. The app state gets its own manager on the fixture's
// store, so files are checked through store() as before, while the fixture's `manager` stays idle.
class MeetingCommands : public MeetingRecorder {
protected:
    // The base goes first, since it makes the folder and sets the scripted devices. The tray's
    // hooks are copied before install() puts the meeting's own in, because they are shared by the
    // whole process and must be restored.
    void SetUp() override {
        MeetingRecorder::SetUp();
        env.state->meetings = std::make_shared<MeetingManager>(store());
        saved_neighbours = tray::menu_neighbours();
        meeting::install();
    }
    // The app's manager has to go before the base takes the scripted devices away, in case a
    // failed test left a recording live.
    void TearDown() override {
        env.state->meetings.reset();
        tray::menu_neighbours() = saved_neighbours;
        MeetingRecorder::TearDown();
    }
    testsupport::SettingsEnv env;
    tray::MenuNeighbours saved_neighbours;
};

}  // namespace

TEST_F(MeetingCommands, StartStatusAndStopAnswerAsThePagesExpect) {
    auto idle = call(env.app, "meeting_status", nlohmann::ordered_json::object());
    EXPECT_TRUE(idle.ok);
    EXPECT_TRUE(idle.value.is_null());

    // The missing argument is caught before the command does any work: no session file is written
    // and the menu is not refreshed.
    auto missing = call(env.app, "meeting_start", nlohmann::ordered_json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `systemAudio` for command `meeting_start`: command meeting_start missing "
                             "required key systemAudio");
    EXPECT_TRUE(session_ids(dir()).empty());
    EXPECT_EQ(env.count("refresh_menu"), 0);

    auto started = call(env.app, "meeting_start", {{"systemAudio", false}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_EQ(started.value["active"], true);
    EXPECT_EQ(started.value["sources"]["mic"], true);
    EXPECT_EQ(started.value["sources"]["systemReason"], "system audio was not requested");
    // The menu is refreshed for each start and stop that gets as far as running, whatever its
    // outcome: 1 after this start, 2 after the refused one, 3 after the stop.
    EXPECT_EQ(env.count("refresh_menu"), 1);
    EXPECT_TRUE(tray::menu_neighbours().meeting_is_active(env.app));
    const auto statuses = env.events_named("meeting-status");
    ASSERT_FALSE(statuses.empty());
    // The first event and the command's answer are the same JSON, so a page may take whichever
    // reaches it first.
    EXPECT_EQ(statuses.front().payload, started.value);

    auto again = call(env.app, "meeting_start", {{"systemAudio", true}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, "a meeting is already recording");
    EXPECT_EQ(env.count("refresh_menu"), 2);

    auto status = call(env.app, "meeting_status", nlohmann::ordered_json::object());
    EXPECT_EQ(status.value, started.value);

    auto stopped = call(env.app, "meeting_stop", nlohmann::ordered_json::object());
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();
    EXPECT_EQ(stopped.value["id"], started.value["id"]);
    EXPECT_EQ(stopped.value["status"], "finalized");
    const std::string id = stopped.value["id"].get<std::string>();
    // Compared as text, so the order of the keys and the form of the numbers must match the saved
    // session as well, not only the values.
    EXPECT_EQ(stopped.value.dump(), meeting::session::to_compact_json(*store().load(id)));
    EXPECT_EQ(env.count("refresh_menu"), 3);
    EXPECT_FALSE(tray::menu_neighbours().meeting_is_active(env.app));
    const auto finalized = env.events_named("meeting-finalized");
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(finalized[0].payload, stopped.value);
    EXPECT_FALSE(env.events_named("meeting-status").back().payload["active"].get<bool>());

    // The second stop answers the same meeting again and succeeds, so pressing stop twice, or in
    // two windows, shows no error. The finalized event is still sent only once.
    auto second = call(env.app, "meeting_stop", nlohmann::ordered_json::object());
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.value, stopped.value);
    EXPECT_EQ(env.events_named("meeting-finalized").size(), 1u);
    EXPECT_TRUE(call(env.app, "meeting_status", nlohmann::ordered_json::object()).value.is_null());
}

TEST_F(MeetingCommands, StopWithNothingRecordingSaysSoAndRefreshesTheMenu) {
    auto stopped = call(env.app, "meeting_stop", nlohmann::ordered_json::object());
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.value, "no meeting is recording");
    // Refreshed after a failed stop as well, so a menu that still offered to stop a meeting gets
    // corrected.
    EXPECT_EQ(env.count("refresh_menu"), 1);
    // The menu's hook returns the error text, or nothing at all when the stop succeeded.
    EXPECT_EQ(tray::menu_neighbours().meeting_stop(env.app), "no meeting is recording");
}

TEST_F(MeetingCommands, TheMenuItemStopsTheMeetingThatRecords) {
    // Started on the manager itself, without a command, to show that the menu stops whatever the
    // app's manager records, however it began.
    auto started = env.state->meetings->begin(env.app, false);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(tray::menu_neighbours().meeting_stop(env.app), std::nullopt);
    EXPECT_FALSE(env.state->meetings->is_active());
    EXPECT_EQ(store().load(started->id)->status, SessionStatus::Finalized);
}

// ---- Quit ------------------------------------------------------------------------

namespace {

// Runs in the death test's child (the quit flag stays set for the process):
// exits 0 when the quit stopped and finalized the recording.
[[noreturn]] void quit_while_a_meeting_records() {
    // Builds the surroundings by hand because this is a plain function in a child process, with no
    // fixture around it: a folder, a microphone that plays silence without end, and an app whose
    // state gets its own manager.
    testsupport::TempDir dir;
    auto device = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(16000, 1));
    device->play(std::vector<float>(1600, 0.0f));
    device->set_speed(1.0);
    device->set_silence_after(true);
    meeting::capture::set_host(std::make_shared<testsupport::ScriptedHost>(device));

    testsupport::SettingsEnv env;
    MeetingStore store(dir.path());
    env.state->meetings = std::make_shared<MeetingManager>(store);
    auto started = env.state->meetings->begin(env.app, false);
    if (!started) std::_Exit(2);

    // First the quit is asked for, then the exit event that would follow is delivered by hand,
    // since no event loop runs here.
    tray::request_quit(env.app);
    platform::framework::ExitRequest exit{0};
    platform::framework::RunEvent event{platform::framework::RunEventKind::ExitRequested, &exit};
    // The handler has to finish the meeting before it returns, because the process may end right
    // after it. The checks that follow therefore read the file, the events and the streams once,
    // without waiting.
    app::on_run_event(env.app, event);

    auto file = store.load(started->id);
    const bool finalized = file && file->status == SessionStatus::Finalized && file->endedAt;
    const bool told = env.events_named("meeting-finalized").size() == 1;
    const bool released = device->streams_open() == 0 && !env.state->meetings->is_active();
    // 0 needs all three: the file finalized with an end time, exactly one finalized event, and the
    // microphone released with no meeting active. 1 means that one of them failed, and 2 that the
    // recording did not even start.
    std::_Exit(finalized && told && released ? 0 : 1);
}

}  // namespace

TEST(MeetingQuitDeathTest, QuitStopsAndFinalizesTheMeetingThatRecords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The function doesn't return, so the exit code is its only result. An empty pattern means the
    // child's stderr is not checked.
    EXPECT_EXIT(quit_while_a_meeting_records(), ::testing::ExitedWithCode(0), "");
}

}  // namespace meeting_recorder_test
