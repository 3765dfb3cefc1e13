// The upload worker: one pass over a meeting against a scripted platform, and
// the loop's schedule (back-off, polls, gates, wakes) on a hand-moved clock.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "meeting.h"
#include "meeting/upload.h"
#include "meeting/upload_api.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace upload_worker_test {

namespace fs = std::filesystem;
using meeting::MeetingStore;
using meeting::session::CloudMeeting;
using meeting::session::CloudState;
using meeting::session::MeetingSession;
using meeting::session::SessionStatus;
using meeting::upload::ApiError;
using meeting::upload::ApiResult;
using meeting::upload::Json;
using meeting::upload::MeetingsApi;
using meeting::upload::PassOutcome;
using meeting::upload::PassResult;
using meeting::upload::Source;
using meeting::upload::Spool;
using meeting::upload::UploadState;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The platform's meetings service, scripted per operation: each queue gives
// the next replies; an empty queue answers as a healthy platform would.
struct FakeMeetings {
    // ForwardApi holds this for the whole of a call: in the loop tests the calls come from the
    // worker's thread while the test reads the lists from its own.
    std::mutex mutex;
    // Noted on entry, before a scripted fault is taken, so a refused request shows here too.
    std::vector<std::string> calls;  // "create", "put r1 mic/0", "end r1", "get r1", "delete r1"
    std::vector<Json> created;
    struct Put {
        std::string remote, key, route, bytes;
        uint64_t start_ms, end_ms;
    };
    // Holds the chunks the platform accepted; a put that met a fault is in `calls` but not here.
    std::vector<Put> puts;
    std::deque<ApiResult<Json>> create_replies;
    std::map<std::string, std::deque<ApiError>> put_faults;  // by chunk key
    std::deque<ApiError> any_put_faults;                     // before the by-key ones
    std::deque<ApiResult<Json>> end_replies;
    std::deque<ApiResult<Json>> get_replies;
    int next_remote = 1;

    // Takes one reply off the front, or nothing from an empty queue. Each scripted reply therefore
    // serves one request, after which the healthy answer returns.
    template <class T>
    static std::optional<T> take(std::deque<T>& queue) {
        if (queue.empty()) return std::nullopt;
        auto front = std::move(queue.front());
        queue.pop_front();
        return front;
    }
    std::vector<std::string> call_list() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Counts by prefix: "put" matches the puts of every chunk, while "put r1 mic/1" would match
    // mic/10 as well.
    size_t count(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return std::ranges::count_if(calls, [&](const std::string& c) { return c.starts_with(prefix); });
    }
};

// A thin handle the worker may own and drop as it likes: the script and the record of calls live
// in the shared FakeMeetings, so they outlast it and are the same for the next handle.
class ForwardApi : public MeetingsApi {
public:
    explicit ForwardApi(std::shared_ptr<FakeMeetings> fake) : fake_(std::move(fake)) {}
    ApiResult<Json> create(const Json& body) override {
        std::lock_guard lock(fake_->mutex);
        fake_->calls.push_back("create");
        // The body is kept even when the create is then refused, so after one refusal the body of
        // the next try is created[1].
        fake_->created.push_back(body);
        if (auto reply = FakeMeetings::take(fake_->create_replies)) return *reply;
        // The number moves on just for a create answered here. A scripted refusal uses none up, so
        // the first success after it is still "r1".
        return Json{{"meeting_id", "r" + std::to_string(fake_->next_remote++)}};
    }
    ApiResult<Json> put_chunk(const std::string& remote, Source source, uint32_t seq, uint64_t start_ms,
                              uint64_t end_ms, const std::string& route, std::string bytes) override {
        std::lock_guard lock(fake_->mutex);
        const auto key = meeting::upload::chunk_key(source, seq);
        fake_->calls.push_back("put " + remote + " " + key);
        // A fault for any chunk goes before one for this key, and a request takes at most one of
        // them, so a fault left in the other queue meets a later put.
        if (auto fault = FakeMeetings::take(fake_->any_put_faults)) return std::unexpected(*fault);
        if (auto fault = FakeMeetings::take(fake_->put_faults[key])) return std::unexpected(*fault);
        fake_->puts.push_back({remote, key, route, std::move(bytes), start_ms, end_ms});
        return Json{{"ok", true}};
    }
    ApiResult<Json> end(const std::string& remote) override {
        std::lock_guard lock(fake_->mutex);
        fake_->calls.push_back("end " + remote);
        if (auto reply = FakeMeetings::take(fake_->end_replies)) return *reply;
        // A null reply: the pass must get by with nothing in the answer to an end.
        return Json();
    }
    ApiResult<Json> get(const std::string& remote) override {
        std::lock_guard lock(fake_->mutex);
        fake_->calls.push_back("get " + remote);
        if (auto reply = FakeMeetings::take(fake_->get_replies)) return *reply;
        // Unless a test scripts "done" or "failed", a meeting is still being processed, so a pass
        // that reaches this ends in a poll.
        return Json{{"status", "processing"}, {"stage", "transcribing"}};
    }
    ApiResult<void> delete_meeting(const std::string& remote) override {
        std::lock_guard lock(fake_->mutex);
        fake_->calls.push_back("delete " + remote);
        return {};
    }

private:
    std::shared_ptr<FakeMeetings> fake_;
};

class FakeEnv : public meeting::upload::UploadEnv {
public:
    explicit FakeEnv(std::shared_ptr<FakeMeetings> fake) : fake_(std::move(fake)) {}
    // Gives either a handle to the platform or the state that keeps uploads from it. The gate is
    // read at each call, so a test can open or close it while the worker runs.
    std::variant<std::unique_ptr<MeetingsApi>, CloudState> api() override {
        std::lock_guard lock(mutex_);
        if (gate_) return *gate_;
        return std::make_unique<ForwardApi>(fake_);
    }
    bool is_live(const std::string& id) override {
        std::lock_guard lock(mutex_);
        return live_.contains(id);
    }
    void publish(const MeetingSession& session) override {
        // The hook is copied under the lock and called after it is released. It may then call back
        // into this class or wake the worker; with the lock held, a call back would deadlock,
        // since the mutex is not recursive.
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            published_.push_back(session);
            hook = on_publish;
        }
        if (hook) hook();
    }
    std::function<void()> on_publish;  // set before the worker starts
    void set_gate(std::optional<CloudState> gate) {
        std::lock_guard lock(mutex_);
        gate_ = gate;
    }
    void set_live(const std::string& id, bool live) {
        std::lock_guard lock(mutex_);
        if (live)
            live_.insert(id);
        else
            live_.erase(id);
    }
    std::vector<MeetingSession> published() {
        std::lock_guard lock(mutex_);
        return published_;
    }

private:
    std::shared_ptr<FakeMeetings> fake_;
    std::mutex mutex_;
    std::optional<CloudState> gate_;
    std::set<std::string> live_;
    std::vector<MeetingSession> published_;
};

constexpr const char* kId = "mtg-abc123";

class UploadWorkerTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    MeetingStore store{tmp.path()};
    // Opened before its folder exists, which works because opening just names the path. It also
    // stays usable after a test removes and remakes the temporary folder.
    Spool spool = *Spool::open(store, kId);
    std::shared_ptr<FakeMeetings> fake = std::make_shared<FakeMeetings>();
    // For the tests that call run_pass themselves; the loop tests get their handles from FakeEnv.
    ForwardApi api{fake};

    // A recording that has just begun: generation 0, no remote meeting, nothing acknowledged and
    // recordingDone false. Tests change what they need before make_meeting writes it.
    UploadState first_state() {
        UploadState state;
        state.title = "Weekly sync";
        state.startedAt = "2026-01-01T10:00:00";
        state.language = "en";
        state.client = {"macos", "1.0.0", "coreaudio_tap", true};
        return state;
    }
    // The session file (finalized unless told) and the spool with its first state.
    void make_meeting(UploadState state, SessionStatus status = SessionStatus::Finalized,
                      std::optional<CloudMeeting> cloud = std::nullopt) {
        MeetingSession session;
        session.id = kId;
        session.title = state.title;
        session.startedAt = state.startedAt;
        session.status = status;
        // The end time goes with the finalized status; a running session has none.
        if (status == SessionStatus::Finalized) session.endedAt = "2026-01-01T10:30:00";
        session.cloud = std::move(cloud);
        ASSERT_TRUE(store.save(session));
        // The folder must be there before the state is saved, because save_state does not make it.
        fs::create_directories(spool.dir());
        ASSERT_TRUE(spool.save_state(state));
    }
    // A chunk of `ms` milliseconds whose samples carry `level`.
    std::string add_chunk(Source source, uint32_t seq, uint64_t start_ms, float level = 0.25f,
                          const std::string& route = "headphones") {
        meeting::upload::PendingChunk chunk;
        chunk.source = source;
        chunk.seq = seq;
        chunk.start_ms = start_ms;
        // The end is 15 s after the start whatever the number of samples. The passes go by the
        // times in the file name, so 1600 samples are enough and keep the files small.
        chunk.end_ms = start_ms + 15000;
        chunk.samples.assign(1600, level);
        const auto name = meeting::upload::chunk_file_name(chunk, route);
        // An EXPECT, because the function returns a value and gtest's ASSERT macros can be used
        // only where the function returns void.
        EXPECT_TRUE(meeting::upload::write_chunk(spool.dir(), name, chunk.samples));
        // The bytes as they lie on disk, for comparison with what the platform received.
        return testsupport::read_file(spool.dir() / name);
    }
    // Read from disk at each call, so the tests see what a restart would find and not the state
    // held in memory.
    UploadState saved_state() { return *spool.load_state(); }
    MeetingSession saved_session() { return *store.load(kId); }
};

// ---- one pass -----------------------------------------------------------------

TEST_F(UploadWorkerTest, AFinishedRecordingIsCreatedSentEndedAndItsResultRead) {
    auto state = first_state();
    state.recordingDone = true;
    make_meeting(state);
    // Made out of order, and with a different level each, so the calls below prove the sorting and
    // the bytes prove which file went out: both chunks at 0 first, the microphone before the
    // system, then mic 1 at 15000.
    const auto system0 = add_chunk(Source::System, 0, 0, -0.5f, "bluetooth");
    const auto mic1 = add_chunk(Source::Mic, 1, 15000, 0.5f);
    const auto mic0 = add_chunk(Source::Mic, 0, 0);
    fake->get_replies.push_back(Json{{"status", "done"},
                                     {"transcript", Json::array({{{"source", "mic"},
                                                                  {"speaker", "S1"},
                                                                  {"label", "Ana"},
                                                                  {"start_ms", 0},
                                                                  {"end_ms", 1000},
                                                                  {"text", "hello"}}})}});

    // One pass goes all the way, since nothing is in its way: create, the three puts, the end, and
    // a first look at the result, which is already "done".
    auto result = meeting::upload::run_pass(api, spool, state);

    EXPECT_EQ(fake->call_list(), (std::vector<std::string>{"create", "put r1 mic/0", "put r1 system/0",
                                                           "put r1 mic/1", "end r1", "get r1"}));
    // Members in ascending key order, the client's too.
    EXPECT_EQ(fake->created.at(0).dump(),
              R"({"client":{"app_version":"1.0.0","capture_method":"coreaudio_tap","platform":"macos",)"
              R"("system_audio_available":true},"client_ref":"mtg-abc123","language":"en",)"
              R"("started_at":"2026-01-01T10:00:00","title":"Weekly sync"})");
    // An ASSERT, since the lines below index into the list.
    ASSERT_EQ(fake->puts.size(), 3u);
    EXPECT_EQ(fake->puts[0].bytes, mic0);
    EXPECT_EQ(fake->puts[1].bytes, system0);
    EXPECT_EQ(fake->puts[1].route, "bluetooth");
    EXPECT_EQ(fake->puts[2].bytes, mic1);
    EXPECT_EQ(fake->puts[2].start_ms, 15000u);
    EXPECT_EQ(fake->puts[2].end_ms, 30000u);

    EXPECT_EQ(result.outcome, PassOutcome::Finished);
    EXPECT_EQ(result.record.state, CloudState::Done);
    EXPECT_EQ(result.record.uploaded, 3u);
    EXPECT_EQ(result.record.total, 3u);
    EXPECT_EQ(result.record.meetingId, "r1");
    ASSERT_EQ(result.record.transcript.size(), 1u);
    EXPECT_EQ(result.record.transcript[0].text, "hello");

    const auto saved = saved_state();
    // The pass works on the caller's state and saves it as it goes, so at the end the two must
    // agree.
    EXPECT_EQ(saved, state);
    // `finished` is the worker's to set, once the result is in the session.
    EXPECT_FALSE(saved.finished);
    EXPECT_TRUE(saved.endSent);
    EXPECT_EQ(saved.remoteId, "r1");
    EXPECT_EQ(saved.acked, (std::set<std::string>{"mic/0", "mic/1", "system/0"}));
}

TEST_F(UploadWorkerTest, WhileRecordingChunksGoOutAndTheMeetingIsNotEnded) {
    // recordingDone stays false, so the pass sends what is there and stops before the end: more
    // chunks may still come.
    auto state = first_state();
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);

    auto result = meeting::upload::run_pass(api, spool, state);
    EXPECT_EQ(result.outcome, PassOutcome::WaitRecording);
    EXPECT_EQ(result.record.state, CloudState::Uploading);
    EXPECT_EQ(result.record.uploaded, 1u);

    // The next pass sends only what is new, to the same remote meeting.
    add_chunk(Source::Mic, 1, 15000);
    // The flag is set in the state passed in. That state also carries "r1" and the acknowledged
    // mic/0 from the first pass, which is why the second makes no new meeting and does not send
    // mic/0 again.
    state.recordingDone = true;
    result = meeting::upload::run_pass(api, spool, state);
    EXPECT_EQ(fake->call_list(),
              (std::vector<std::string>{"create", "put r1 mic/0", "put r1 mic/1", "end r1", "get r1"}));
    EXPECT_EQ(result.outcome, PassOutcome::Poll);
    EXPECT_EQ(result.record.state, CloudState::Processing);
    EXPECT_EQ(result.record.stage, "transcribing");
}

TEST_F(UploadWorkerTest, NoChunkIsEmptyOnceTheRecordingEnded) {
    auto state = first_state();
    make_meeting(state);
    // With no chunk on disk not even a create goes out. While the recording runs this means
    // waiting for the first chunk; once it has ended the meeting is empty, and the platform never
    // hears of it.
    auto result = meeting::upload::run_pass(api, spool, state);
    EXPECT_EQ(result.outcome, PassOutcome::WaitRecording);
    EXPECT_EQ(result.record.state, CloudState::Uploading);
    EXPECT_FALSE(saved_state().finished);

    state.recordingDone = true;
    result = meeting::upload::run_pass(api, spool, state);
    EXPECT_EQ(result.outcome, PassOutcome::Finished);
    EXPECT_EQ(result.record.state, CloudState::Empty);
    EXPECT_FALSE(saved_state().finished);
    EXPECT_TRUE(fake->call_list().empty());
}

TEST_F(UploadWorkerTest, AnEndedRemoteMeetingIsDeletedAndEveryChunkGoesToTheNextGeneration) {
    auto state = first_state();
    state.recordingDone = true;
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    add_chunk(Source::Mic, 1, 15000);
    // mic/0 is accepted by r1 before mic/1 learns that the meeting has ended, so one acknowledged
    // chunk sits in a meeting that can take no more.
    fake->put_faults["mic/1"].push_back(ApiError::http(409, "meeting_ended"));

    auto result = meeting::upload::run_pass(api, spool, state);
    // Starting over is saved before the pass returns: the generation goes from 0 to 1, and the
    // remote id and the acknowledged keys are cleared. If the keys stayed, mic/0 would be missing
    // from the next remote meeting.
    EXPECT_EQ(result.outcome, PassOutcome::RunAgain);
    EXPECT_EQ(result.record.error, "meeting_ended");
    auto saved = saved_state();
    EXPECT_EQ(saved.generation, 1u);
    EXPECT_FALSE(saved.remoteId);
    EXPECT_TRUE(saved.acked.empty());

    fake->get_replies.push_back(Json{{"status", "done"}});
    result = meeting::upload::run_pass(api, spool, state);
    EXPECT_EQ(result.outcome, PassOutcome::Finished);
    EXPECT_EQ(fake->call_list(),
              (std::vector<std::string>{"create", "put r1 mic/0", "put r1 mic/1", "delete r1", "create",
                                        "put r2 mic/0", "put r2 mic/1", "end r2", "get r2"}));
    // The reference gets the generation as a suffix, so the platform can tell the second meeting
    // from the first; generation 0 has no suffix.
    EXPECT_EQ(fake->created.at(1)["client_ref"], "mtg-abc123.1");
}

TEST_F(UploadWorkerTest, TheFifthRemoteMeetingLostEndsTheUploadAsFailed) {
    auto state = first_state();
    state.recordingDone = true;
    // Generations count from 0, so 4 is the fifth remote meeting. Losing it ends the upload
    // instead of starting generation 5, which keeps a platform that loses each meeting from being
    // sent the audio for ever.
    state.generation = 4;
    state.remoteId = "r9";
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    fake->any_put_faults.push_back(ApiError::http(404, "not_found"));

    auto result = meeting::upload::run_pass(api, spool, state);
    EXPECT_EQ(result.outcome, PassOutcome::Finished);
    EXPECT_EQ(result.record.state, CloudState::Failed);
    // The reason given is the code of the last loss.
    EXPECT_EQ(result.record.error, "not_found");
    EXPECT_FALSE(saved_state().finished);
    EXPECT_EQ(fake->count("delete"), 0u);
}

TEST_F(UploadWorkerTest, ARefusedChunkIsRecordedAndTheRestGoesOn) {
    testsupport::LogCapture logs;
    auto state = first_state();
    state.recordingDone = true;
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    add_chunk(Source::Mic, 1, 15000);
    add_chunk(Source::Mic, 2, 30000);
    // A refusal of this one chunk, not of the meeting: the pass notes the reason under its key and
    // goes on with mic/2.
    fake->put_faults["mic/1"].push_back(ApiError::http(413, "too_large"));
    fake->get_replies.push_back(Json{{"status", "done"}});

    auto result = meeting::upload::run_pass(api, spool, state);
    EXPECT_EQ(result.outcome, PassOutcome::Finished);
    EXPECT_EQ(result.record.state, CloudState::Done);
    // The refused chunk still counts in the total, so the record shows 2 of 3 even though the
    // meeting is done.
    EXPECT_EQ(result.record.uploaded, 2u);
    EXPECT_EQ(result.record.total, 3u);
    EXPECT_EQ(saved_state().rejected, (std::map<std::string, std::string>{{"mic/1", "too_large"}}));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[meeting-upload] mtg-abc123 chunk mic/1 refused: too_large"));
    // Three puts for three chunks: the refused one is not tried a second time in the pass.
    EXPECT_EQ(fake->count("put"), 3u);
}

// A chunk whose request is refused before it leaves (its file name carries a
// character no header may) would fail the same way at every try: it is left
// out as a chunk the recording could not write, and the upload goes on to the end.
TEST_F(UploadWorkerTest, AChunkThatCannotBeSentIsLeftOutAndTheUploadGoesOnToTheEnd) {
    testsupport::LogCapture logs;
    auto state = first_state();
    state.recordingDone = true;
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    add_chunk(Source::Mic, 1, 15000);
    add_chunk(Source::System, 1, 15000);
    // One chunk of each source over the same 15 s to 30 s, so that the notice below has to choose
    // between adding the times and taking one source's.
    fake->put_faults["mic/1"].push_back(ApiError::unsent("a header holds a control character"));
    fake->put_faults["system/1"].push_back(ApiError::unsent("a header holds a control character"));
    fake->get_replies.push_back(Json{{"status", "done"}});

    auto result = meeting::upload::run_pass(api, spool, state);
    EXPECT_EQ(result.outcome, PassOutcome::Finished);
    EXPECT_EQ(result.record.state, CloudState::Done);
    EXPECT_EQ(result.record.uploaded, 1u);
    EXPECT_EQ(result.record.total, 3u);
    // Audio left out is not an error of the upload: the record stays free of one, and the loss is
    // told by the notice instead.
    EXPECT_FALSE(result.record.error);
    EXPECT_EQ(fake->call_list(), (std::vector<std::string>{"create", "put r1 mic/0", "put r1 mic/1",
                                                           "put r1 system/1", "end r1", "get r1"}));
    // The state keeps a fixed word as the reason; the detail goes to the log.
    EXPECT_EQ(saved_state().rejected,
              (std::map<std::string, std::string>{{"mic/1", "not_sent"}, {"system/1", "not_sent"}}));
    // Said as the recording says lost audio: the longer source's time.
    EXPECT_EQ(result.unsent_notice,
              "15 s of this meeting's audio could not be sent (its file name holds a character that cannot be "
              "sent), so the notes leave that part out.");
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[meeting-upload] mtg-abc123 chunk mic/1 not sent: "));

    // A pass with nothing of the kind says nothing.
    fs::remove_all(tmp.path());
    // The root is made again because removing it took the store's folder along with the spool.
    fs::create_directories(tmp.path());
    state = first_state();
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    EXPECT_FALSE(meeting::upload::run_pass(api, spool, state).unsent_notice);
}

TEST_F(UploadWorkerTest, APlatformStillRecordingGetsTheEndAgain) {
    auto state = first_state();
    state.recordingDone = true;
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    // The platform answers as if the end had not arrived, although the pass has just sent it.
    fake->get_replies.push_back(Json{{"status", "recording"}});

    auto result = meeting::upload::run_pass(api, spool, state);
    EXPECT_EQ(result.outcome, PassOutcome::Poll);
    EXPECT_EQ(result.record.state, CloudState::Processing);
    // The pass takes back endSent and saves that, so the next one sends the end again; if it
    // stayed true the meeting would be polled for ever without ending.
    EXPECT_FALSE(saved_state().endSent);

    result = meeting::upload::run_pass(api, spool, state);
    // The second end is followed by the default "processing" answer, so this time endSent stays
    // set.
    EXPECT_EQ(fake->count("end r1"), 2u);
    EXPECT_TRUE(saved_state().endSent);
}

// What a failed request makes of the pass, wherever it happens. No pass
// marks the upload finished: the worker does, once the record is kept.
TEST_F(UploadWorkerTest, FailuresAndWhatTheyMakeOfThePass) {
    struct Case {
        const char* name;
        // Scripts the one request that goes wrong; the requests before it get healthy answers.
        std::function<void(FakeMeetings&)> script;
        PassOutcome outcome;
        CloudState state;
        std::optional<std::string> error;
    };
    // A lost connection, a busy platform and an unreadable answer may pass, so they back off with
    // the record still uploading, and a status is shown in the error, as in "busy (500)". A
    // refused create is held as failed with the bare code. A missing sign-in or an unverified
    // address is a gate with no error text. A "failed" from the platform itself finishes the
    // upload.
    const std::vector<Case> cases = {
        // Held until the next start or the meeting list, never finished.
        {"create refused", [](FakeMeetings& f) { f.create_replies.push_back(std::unexpected(ApiError::http(400, "bad"))); },
         PassOutcome::Held, CloudState::Failed, "bad"},
        {"create without an id", [](FakeMeetings& f) { f.create_replies.push_back(Json{{"id", "r1"}}); },
         PassOutcome::Backoff, CloudState::Uploading, "create returned no meeting_id"},
        // An id no request could carry is the platform's refusal.
        {"create naming an id that is no path segment",
         [](FakeMeetings& f) { f.create_replies.push_back(Json{{"meeting_id", ".."}}); }, PassOutcome::Held,
         CloudState::Failed, "bad_meeting_id"},
        {"create answered too deep to read",
         [](FakeMeetings& f) { f.create_replies.push_back(std::unexpected(ApiError::http(200, "bad_response"))); },
         PassOutcome::Backoff, CloudState::Uploading, "bad_response (200)"},
        {"chunk without a connection",
         [](FakeMeetings& f) { f.any_put_faults.push_back(ApiError::transport("timed out")); }, PassOutcome::Backoff,
         CloudState::Uploading, "no connection (timed out)"},
        {"chunk when busy", [](FakeMeetings& f) { f.any_put_faults.push_back(ApiError::http(500, "busy")); },
         PassOutcome::Backoff, CloudState::Uploading, "busy (500)"},
        {"signed out", [](FakeMeetings& f) { f.any_put_faults.push_back(ApiError::http(401, "unauthorized")); },
         PassOutcome::Gated, CloudState::SignedOut, std::nullopt},
        {"end unverified",
         [](FakeMeetings& f) { f.end_replies.push_back(std::unexpected(ApiError::http(403, "email_unverified"))); },
         PassOutcome::Gated, CloudState::VerifyEmail, std::nullopt},
        {"platform failed", [](FakeMeetings& f) { f.get_replies.push_back(Json{{"status", "failed"}, {"error", "asr"}}); },
         PassOutcome::Finished, CloudState::Failed, "asr"},
        {"platform failed without a reason", [](FakeMeetings& f) { f.get_replies.push_back(Json{{"status", "failed"}}); },
         PassOutcome::Finished, CloudState::Failed, std::nullopt},
        // The reason is kept in the meeting's file and shown: one short line.
        {"platform failed at length",
         [](FakeMeetings& f) {
             // The carriage return and the line feed each become a space, giving "asr" and two
             // spaces, 5 bytes. With 292 letters and the 3 bytes of the ellipsis the reason comes
             // to 300 bytes.
             f.get_replies.push_back(Json{{"status", "failed"}, {"error", "asr\r\n" + std::string(100'000, 'x')}});
         },
         PassOutcome::Finished, CloudState::Failed, "asr  " + std::string(292, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path());
        // The spool holds paths, not open files, so it works on in the folder made anew.
        fs::create_directories(tmp.path());
        // A platform of its own for each case: replies a case did not use up must not reach the
        // next one.
        auto fresh = std::make_shared<FakeMeetings>();
        ForwardApi fresh_api(fresh);
        auto state = first_state();
        // The recording has ended, so a pass can get as far as the end and the result, where some
        // of the faults lie.
        state.recordingDone = true;
        make_meeting(state);
        add_chunk(Source::Mic, 0, 0);
        c.script(*fresh);
        auto result = meeting::upload::run_pass(fresh_api, spool, state);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.record.state, c.state);
        EXPECT_EQ(result.record.error, c.error);
        EXPECT_FALSE(saved_state().finished);
    }
}

// A create refused for its "client_ref": the platform holds a meeting under
// it, made by a create whose answer never came back.
TEST_F(UploadWorkerTest, ACreateRefusedForItsReferenceAdoptsOrReplacesTheRemoteMeeting) {
    struct Case {
        // An empty name in the refusal is a case of its own: without it the meeting the platform
        // holds cannot be addressed.
        const char* name;
        uint32_t generation;
        ApiError refusal;
        PassOutcome outcome;
        std::vector<std::string> calls;
        std::optional<std::string> remote;  // in upload.json after the pass
        uint32_t generation_after;
    };
    // A duplicate reference that names its meeting is taken over: r7 gets the chunk without a
    // second create. Unnamed, it costs a generation, and the next reference is free; at generation
    // 4 there is none left, so the meeting is held. The last row names a meeting too, but its code
    // is another, so the name is ignored.
    const std::vector<Case> cases = {
        {"named: the upload goes on there", 0, ApiError::http(409, "duplicate_client_ref", "r7"),
         PassOutcome::Poll, {"create", "put r7 mic/0", "end r7", "get r7"}, "r7", 0},
        {"unnamed: started over under the next reference", 0, ApiError::http(409, "duplicate_client_ref"),
         PassOutcome::RunAgain, {"create"}, std::nullopt, 1},
        {"unnamed in the last generation: held", 4, ApiError::http(409, "duplicate_client_ref"), PassOutcome::Held,
         {"create"}, std::nullopt, 4},
        {"another refusal naming a meeting is not adopted", 0, ApiError::http(400, "bad_title", "r7"),
         PassOutcome::Held, {"create"}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path());
        fs::create_directories(tmp.path());
        auto fresh = std::make_shared<FakeMeetings>();
        ForwardApi fresh_api(fresh);
        auto state = first_state();
        state.recordingDone = true;
        state.generation = c.generation;
        make_meeting(state);
        add_chunk(Source::Mic, 0, 0);
        fresh->create_replies.push_back(std::unexpected(c.refusal));

        auto result = meeting::upload::run_pass(fresh_api, spool, state);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(fresh->call_list(), c.calls);
        const auto saved = saved_state();
        // Checked on disk: an adopted id must be saved, or a restart would create again and meet
        // the same refusal.
        EXPECT_EQ(saved.remoteId, c.remote);
        EXPECT_EQ(saved.generation, c.generation_after);
        EXPECT_FALSE(saved.finished);
        // The meeting under the reference is either adopted or left where it is; none of these
        // cases deletes it.
        EXPECT_EQ(fresh->count("delete"), 0u);
        if (c.outcome == PassOutcome::Held) {
            EXPECT_EQ(result.record.state, CloudState::Failed);
            EXPECT_EQ(result.record.error, c.refusal.code);
        }
        if (c.outcome == PassOutcome::RunAgain) {
            // The next pass creates under "<id>.1" and sends everything there.
            result = meeting::upload::run_pass(fresh_api, spool, state);
            EXPECT_EQ(result.outcome, PassOutcome::Poll);
            // Index 1, because the refused body was recorded as the first.
            EXPECT_EQ(fresh->created.at(1)["client_ref"], "mtg-abc123.1");
            // The remote is r1 because the refused create used up no number.
            EXPECT_EQ(fresh->count("put r1 mic/0"), 1u);
        }
    }
}

TEST_F(UploadWorkerTest, AChunkThatCannotBeReadIsRetried) {
    auto state = first_state();
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    const auto chunk = spool.chunks().at(0).path;
    fs::remove(chunk);
    // The name still matches, so the chunk is listed, but opening it for its bytes fails.
    fs::create_directory(chunk);  // listed, but not readable as a file

    auto result = meeting::upload::run_pass(api, spool, state);
    // A failed read is taken as passing and tried again later. Unlike a refused chunk, it is not
    // recorded as left out.
    EXPECT_EQ(result.outcome, PassOutcome::Backoff);
    ASSERT_TRUE(result.record.error);
    EXPECT_TRUE(result.record.error->starts_with("read mic/0: ")) << *result.record.error;
}

TEST_F(UploadWorkerTest, TheLanguageIsSentOnlyWhenItIsATag) {
    // Two- and three-letter codes pass, with parts after a dash or an underscore. "hinglish"
    // passes and "english" does not, so length alone does not decide. Capitals in the first part,
    // a single letter, an empty part after the dash and an eleven-character part are refused.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"en-US", true}, {"zh_Hant", true}, {"es-419", true}, {"auto", true},  {"hinglish", true}, {"yue", true},
        {"EN", false},   {"e", false},      {"english", false}, {"en-", false}, {"en-toolongpart", false},
        {"", false},     {std::nullopt, false},
    };
    for (const auto& [language, sent] : cases) {
        SCOPED_TRACE(language.value_or("(none)"));
        fs::remove_all(tmp.path());
        fs::create_directories(tmp.path());
        auto fresh = std::make_shared<FakeMeetings>();
        ForwardApi fresh_api(fresh);
        auto state = first_state();
        state.language = language;
        make_meeting(state);
        add_chunk(Source::Mic, 0, 0);
        // The create goes out although the recording has not ended, since there is a chunk to
        // send.
        meeting::upload::run_pass(fresh_api, spool, state);
        const auto body = fresh->created.at(0);
        // A language that fails the check leaves the member out and does not stop the create.
        EXPECT_EQ(body.contains("language"), sent);
        // Sent as it was given: "zh_Hant" keeps its underscore.
        if (sent) EXPECT_EQ(body["language"], *language);
    }
}

TEST_F(UploadWorkerTest, TheTitleIsCutAtTwoHundredCharacters) {
    auto state = first_state();
    std::string title;
    // The two-byte letter tells characters from bytes: 200 characters are 300 bytes here, while a
    // cut at 200 bytes would fall inside an "é" and leave invalid UTF-8.
    for (int i = 0; i < 125; ++i) title += "aé";  // 250 characters, 375 bytes
    state.title = title;
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    meeting::upload::run_pass(api, spool, state);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "aé";
    EXPECT_EQ(fake->created.at(0)["title"], expected);
}

TEST_F(UploadWorkerTest, AGateRecordCountsFromTheSpoolAlone) {
    auto state = first_state();
    state.remoteId = "r4";
    // mic/7 is acknowledged but has no file in the folder.
    state.acked = {"mic/0", "mic/7"};
    state.rejected = {{"system/0", "too_large"}};
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    add_chunk(Source::System, 0, 0);
    add_chunk(Source::Mic, 1, 15000);
    const auto record = meeting::upload::gated_cloud(spool, state, CloudState::Unavailable);
    EXPECT_EQ(record.state, CloudState::Unavailable);
    // Of the three files just mic/0 is acknowledged, so 1 of 3. mic/7 does not count without its
    // file, system/0 was refused, and mic/1 is yet to go. Counting acknowledged keys alone would
    // say 2.
    EXPECT_EQ(record.uploaded, 1u);
    EXPECT_EQ(record.total, 3u);
    EXPECT_EQ(record.meetingId, "r4");
    EXPECT_FALSE(record.error);
    EXPECT_TRUE(fake->call_list().empty());
}

TEST(UploadWorkerBackoff, DelaysGrowThenStay) {
    // The argument is the number of failures before this one, so the first waits 5 s. Past the
    // last step the delay stays at 600 s, which 40 checks far beyond the end of the table.
    const std::vector<std::pair<uint32_t, int>> cases = {{0, 5}, {1, 15}, {2, 60}, {3, 180}, {4, 600}, {40, 600}};
    for (const auto& [failures, seconds] : cases)
        EXPECT_EQ(meeting::upload::backoff_delay(failures), std::chrono::seconds(seconds)) << failures;
}

// ---- the loop -----------------------------------------------------------------

// The worker loop on its own thread with a hand-moved clock; every wait it
// begins is noted with the instant it waits until.
class UploadWorkerLoopTest : public UploadWorkerTest {
protected:
    std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>(fake);
    std::shared_ptr<meeting::upload::WakeHandle> wake = std::make_shared<meeting::upload::WakeHandle>();
    // Starts away from zero, so a real instant cannot be taken for the empty one nth_wait gives
    // when it times out. It moves when a test moves it, whatever real time passes.
    std::atomic<int64_t> clock_ms{1'000'000};
    // Read by the worker through keep_going; atomic, like the clock, because two threads use it.
    std::atomic<bool> stop{false};
    std::mutex waits_mutex;
    std::vector<Clock::time_point> waits;
    std::thread thread;

    Clock::time_point at(int64_t ms) const { return Clock::time_point(std::chrono::milliseconds(ms)); }
    Clock::time_point now() const { return at(clock_ms.load()); }

    void start() {
        meeting::upload::WorkerOptions options;
        // These callbacks run on the worker's thread and use the fixture's members, so the thread
        // must be joined before the fixture goes.
        options.now = [this] { return now(); };
        options.keep_going = [this] { return !stop.load(); };
        options.on_wait = [this](Clock::time_point until) {
            std::lock_guard lock(waits_mutex);
            waits.push_back(until);
        };
        thread = std::thread([this, options] { meeting::upload::worker_loop(store, env, wake, options); });
    }
    void TearDown() override {
        // Makes a second call harmless: a test may stop the worker itself, and gtest calls this
        // again at the end.
        if (!thread.joinable()) return;
        // The flag is set before the wake, so the worker finds it when it looks; the other way
        // round it could wake, see nothing and go back to a long wait.
        stop = true;
        wake->wake();
        thread.join();
    }
    size_t wait_count() {
        std::lock_guard lock(waits_mutex);
        return waits.size();
    }
    // The instant of the n-th wait (1-based), once the worker is in it.
    Clock::time_point nth_wait(size_t n) {
        // This is also how the tests keep in step with the worker: once the n-th wait is noted,
        // the work before it is done and its files can be read. It does not return early on a
        // timeout, so a missing wait shows up as a wrong instant too.
        EXPECT_TRUE(testsupport::eventually([&] { return wait_count() >= n; })) << "wait " << n;
        std::lock_guard lock(waits_mutex);
        return waits.size() >= n ? waits[n - 1] : Clock::time_point{};
    }
    // Moves the clock to `when` and lets the waiting worker look at it (no wake flag).
    void move_clock_to(Clock::time_point when) {
        // The clock moves before the lock is taken and released. A worker that checks the clock
        // under that lock has then either seen the new time or is already blocked, so the notify
        // cannot fall between its check and its wait.
        clock_ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
        { std::lock_guard lock(wake->mutex); }
        wake->cv.notify_all();
    }
    std::optional<CloudMeeting> stored_cloud() { return saved_session().cloud; }
};

TEST_F(UploadWorkerLoopTest, SignedOutThenSignedInUploadsAMeetingLeftByACrashedRun) {
    make_meeting(first_state());  // recordingDone false, and nothing records it
    add_chunk(Source::Mic, 0, 0);
    add_chunk(Source::System, 0, 0);
    // Closed before the start, so the first look already meets the gate.
    env->set_gate(CloudState::SignedOut);
    start();

    // Behind a gate the worker looks again after 120 s, unless it is woken.
    EXPECT_EQ(nth_wait(1), now() + 120s);
    // The session is not live, so no recorder will set the flag any more; the worker does, even
    // while signed out. Without it the meeting would wait for a recording that has ended.
    EXPECT_TRUE(saved_state().recordingDone);
    auto cloud = stored_cloud();
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->state, CloudState::SignedOut);
    EXPECT_EQ(cloud->total, 2u);
    ASSERT_EQ(env->published().size(), 1u);
    EXPECT_EQ(env->published()[0].cloud, cloud);
    // The counts in the record come from the folder; the platform was not asked for them.
    EXPECT_TRUE(fake->call_list().empty());

    // Signing in wakes the worker: everything goes at once, then the poll.
    fake->get_replies.push_back(Json{{"status", "processing"}, {"stage", "diarizing"}});
    // The second answer waits in the queue for the poll 15 s later.
    fake->get_replies.push_back(Json{{"status", "done"}});
    env->set_gate(std::nullopt);
    wake->wake();
    EXPECT_EQ(nth_wait(2), now() + 15s);
    EXPECT_EQ(fake->call_list(),
              (std::vector<std::string>{"create", "put r1 mic/0", "put r1 system/0", "end r1", "get r1"}));
    EXPECT_EQ(stored_cloud()->state, CloudState::Processing);
    EXPECT_EQ(stored_cloud()->stage, "diarizing");
    EXPECT_EQ(stored_cloud()->uploaded, 2u);

    // Reaching the instant is enough to start the poll; no wake is given.
    move_clock_to(nth_wait(2));
    EXPECT_TRUE(testsupport::eventually([&] { return stored_cloud()->state == CloudState::Done; }));
    // Finished: never taken up again, so the worker idles.
    EXPECT_EQ(nth_wait(3), now() + 600s);
    EXPECT_TRUE(saved_state().finished);
    wake->wake();
    // The fourth wait proves that the worker did look after the wake, so the unchanged count of
    // two gets means it left the finished meeting alone.
    nth_wait(4);
    EXPECT_EQ(fake->count("get"), 2u);
}

TEST_F(UploadWorkerLoopTest, FailuresBackOffAndASuccessResetsTheCount) {
    testsupport::LogCapture logs(logging::Level::Info);
    make_meeting(first_state());
    // Live, so the worker does not take the recording as ended; a success then leads to the 60 s
    // look and not to an end and a poll.
    env->set_live(kId, true);
    add_chunk(Source::Mic, 0, 0);
    // Three failures walk through the first three delays, 5 s, 15 s and 60 s, and the fourth
    // create finds the queue empty and succeeds.
    for (int i = 0; i < 3; ++i) fake->create_replies.push_back(std::unexpected(ApiError::transport("refused")));
    start();

    auto t0 = now();
    EXPECT_EQ(nth_wait(1), t0 + 5s);
    EXPECT_EQ(stored_cloud()->error, "no connection (refused)");
    // Before the instant nothing is tried: the worker looks at the clock and waits on.
    move_clock_to(t0 + 4s);
    // Real time for the worker to do something wrong in. A try would have brought a second wait;
    // looking at the clock and waiting on notes none.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(wait_count(), 1u);
    move_clock_to(t0 + 5s);
    EXPECT_EQ(nth_wait(2), now() + 15s);
    move_clock_to(now() + 15s);
    EXPECT_EQ(nth_wait(3), now() + 60s);
    EXPECT_EQ(fake->count("create"), 3u);
    // The fourth try works; the recording still runs, so it looks again in 60 s.
    move_clock_to(now() + 60s);
    EXPECT_EQ(nth_wait(4), now() + 60s);
    EXPECT_EQ(fake->count("put r1 mic/0"), 1u);
    // The next failure starts over at 5 s.
    add_chunk(Source::Mic, 1, 15000);
    // mic/0 is acknowledged by now, so the fault meets mic/1.
    fake->any_put_faults.push_back(ApiError::http(503, "http_error"));
    move_clock_to(now() + 60s);
    // Had the success not reset the count, this fourth failure would wait 180 s.
    EXPECT_EQ(nth_wait(5), now() + 5s);
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[meeting-upload] mtg-abc123: no connection (refused) — retry in 5s"));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[meeting-upload] mtg-abc123: no connection (refused) — retry in 60s"));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[meeting-upload] mtg-abc123: http_error (503) — retry in 5s"));
}

TEST_F(UploadWorkerLoopTest, AWakeDuringBackOffTriesAtOnceAndTheNextDelayIsLonger) {
    make_meeting(first_state());
    env->set_live(kId, true);
    add_chunk(Source::Mic, 0, 0);
    for (int i = 0; i < 2; ++i) fake->create_replies.push_back(std::unexpected(ApiError::transport("refused")));
    start();

    EXPECT_EQ(nth_wait(1), now() + 5s);
    // A wake skips what is left of the delay but does not forget the failure, so the next delay is
    // 15 s and not 5 s again. Frequent wakes thus do not keep the delay short.
    wake->wake();  // the clock has not moved
    EXPECT_EQ(nth_wait(2), now() + 15s);
    EXPECT_EQ(fake->count("create"), 2u);
}

TEST_F(UploadWorkerLoopTest, TheWaitIsNeverShorterThanTwoHundredMilliseconds) {
    make_meeting(first_state());
    add_chunk(Source::Mic, 0, 0);
    env->set_gate(CloudState::SignedOut);
    // Time passes while the record is written: the next look is 100 ms away.
    const auto t0 = now();
    // The hook runs between the reckoning of the next look, at 120 s, and the wait itself, and
    // uses up 119.9 s of it. That leaves 100 ms, which the worker stretches to 200 ms.
    env->on_publish = [&] { clock_ms += 119'900; };
    start();

    // Waited for before the clock is read again: until the record is published the clock still
    // stands at the start.
    const auto until = nth_wait(1);
    EXPECT_EQ(now(), t0 + 119'900ms);
    EXPECT_EQ(until, now() + 200ms);
}

TEST_F(UploadWorkerLoopTest, AStoredResultIsNeverReplacedByProgress) {
    CloudMeeting done;
    // The session has its result, but the upload state does not say finished, so the worker still
    // takes the meeting up and meets the gate.
    done.state = CloudState::Done;
    done.meetingId = "r1";
    done.uploaded = 1;
    done.total = 1;
    auto state = first_state();
    state.recordingDone = true;
    make_meeting(state, SessionStatus::Finalized, done);
    add_chunk(Source::Mic, 0, 0);
    env->set_gate(CloudState::Unavailable);
    start();

    EXPECT_EQ(nth_wait(1), now() + 120s);
    // The gate would make a record with state Unavailable and no result. Neither the file nor the
    // page gets it, so a user does not lose notes that had arrived.
    EXPECT_EQ(stored_cloud(), done);
    EXPECT_TRUE(env->published().empty());
}

// The platform's result must reach the session before the upload counts as
// finished: while the session cannot take it, the worker backs off and asks
// the platform again, and the result lands once the session takes it.
TEST_F(UploadWorkerLoopTest, AResultTheSessionCouldNotTakeIsFetchedAgain) {
    struct Case {
        const char* name;
        SessionStatus status;
        // Run before the worker starts and after its first failure: what keeps the session from
        // taking the result, and what removes it.
        std::function<void()> block, unblock;
        const char* reason;
    };
    // The session is written to this name first and then renamed, so a folder of the same name
    // stops the write while the old file stays readable.
    const fs::path temp = tmp.path() / (std::string(kId) + ".json.tmp");
    const std::vector<Case> cases = {
        // A folder where the session's temporary file goes: no write can succeed, as on a full disk.
        {"the session file cannot be written", SessionStatus::Finalized,
         [&] { fs::create_directory(temp); }, [&] { fs::remove(temp); },
         "the result is not kept yet: write "},
        // A finalize that failed at the stop; the next start finalizes it.
        {"the session is left running", SessionStatus::Running, [] {},
         [this] { ASSERT_TRUE(store.finalize(kId, "2026-01-01T10:30:00")); },
         "the result is not kept yet: meeting mtg-abc123 is not finalized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the worker of the case before, as its callbacks and environment are about to be
        // replaced; in the first round there is no thread and this does nothing.
        TearDown();
        // Left true by the stop; a new worker would end at once.
        stop = false;
        fs::remove_all(tmp.path());
        fs::create_directories(tmp.path());
        fake = std::make_shared<FakeMeetings>();
        env = std::make_shared<FakeEnv>(fake);
        waits.clear();
        testsupport::LogCapture logs(logging::Level::Info);

        auto state = first_state();
        state.recordingDone = true;
        make_meeting(state, c.status);
        add_chunk(Source::Mic, 0, 0);
        const Json done = {{"status", "done"},
                           {"notes", {{"summary", "Plans were made."}}},
                           {"transcript", Json::array({{{"source", "mic"}, {"text", "hello"}}})}};
        // Two copies of the result: the first is fetched and cannot be kept, the second answers
        // the next try.
        fake->get_replies = {done, done};
        // After make_meeting, which has to save the session itself.
        c.block();
        start();

        // A result that could not be kept counts as a failure, so the first delay of the back-off
        // applies.
        EXPECT_EQ(nth_wait(1), now() + 5s);
        // If this were true already, the worker would not take the meeting up again and the result
        // would be lost.
        EXPECT_FALSE(saved_state().finished);
        EXPECT_FALSE(stored_cloud() && stored_cloud()->state == CloudState::Done);
        EXPECT_TRUE(logs.contains(logging::Level::Info, c.reason)) << c.name;

        c.unblock();
        move_clock_to(nth_wait(1));
        // Idle, not a poll: the result is kept and nothing is left to do.
        EXPECT_EQ(nth_wait(2), now() + 600s);
        const auto cloud = stored_cloud();
        ASSERT_TRUE(cloud);
        EXPECT_EQ(cloud->state, CloudState::Done);
        ASSERT_TRUE(cloud->notes);
        EXPECT_EQ(cloud->notes->summary, "Plans were made.");
        ASSERT_EQ(cloud->transcript.size(), 1u);
        EXPECT_TRUE(saved_state().finished);
        // Sent once, ended once, asked twice.
        EXPECT_EQ(fake->call_list(), (std::vector<std::string>{"create", "put r1 mic/0", "end r1", "get r1", "get r1"}));
    }
}

// A meeting whose result is in the session but whose upload.json missed
// `finished` (a kill between the two writes) is asked once more and finished.
TEST_F(UploadWorkerLoopTest, AResultAlreadyKeptIsOnlyMarkedFinished) {
    auto state = first_state();
    state.recordingDone = true;
    state.remoteId = "r1";
    // With the end sent and the chunk acknowledged, asking for the result is the one request left.
    state.endSent = true;
    state.acked = {"mic/0"};
    CloudMeeting kept;
    // The same record the reply below produces, so the worker finds nothing to change in the
    // session and tells the page nothing; it sets `finished` and rests.
    kept.state = CloudState::Done;
    kept.meetingId = "r1";
    kept.uploaded = 1;
    kept.total = 1;
    make_meeting(state, SessionStatus::Finalized, kept);
    add_chunk(Source::Mic, 0, 0);
    fake->get_replies.push_back(Json{{"status", "done"}});
    start();

    EXPECT_EQ(nth_wait(1), now() + 600s);
    EXPECT_TRUE(saved_state().finished);
    EXPECT_EQ(stored_cloud(), kept);
    EXPECT_TRUE(env->published().empty());
    EXPECT_EQ(fake->call_list(), (std::vector<std::string>{"get r1"}));
}

// A refused create is kept, not finished: a wake or the clock does not ask
// again, the meeting list does, and so does the next start.
TEST_F(UploadWorkerLoopTest, ARefusedCreateIsHeldUntilTheMeetingsAreListed) {
    auto state = first_state();
    state.recordingDone = true;
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    fake->create_replies.push_back(std::unexpected(ApiError::http(400, "bad_title")));
    start();

    // The idle wait, not a back-off: a held meeting has no next try of its own.
    EXPECT_EQ(nth_wait(1), now() + 600s);
    EXPECT_EQ(stored_cloud()->state, CloudState::Failed);
    EXPECT_EQ(stored_cloud()->error, "bad_title");
    EXPECT_FALSE(saved_state().finished);

    // An hour later, and then on a wake, the worker goes round and waits again without asking; the
    // waits are counted so that the check below comes after both rounds.
    move_clock_to(now() + 3600s);
    nth_wait(2);
    wake->wake();
    nth_wait(3);
    EXPECT_EQ(fake->count("create"), 1u);

    // This permits another try but does not rouse the worker, hence the wake after it. The hour
    // that has passed puts the meeting beyond its back-off step, so the create goes out at once.
    meeting::upload::retry_refused_uploads();
    wake->wake();
    EXPECT_EQ(nth_wait(4), now() + 15s);
    EXPECT_EQ(fake->count("create"), 2u);
    EXPECT_EQ(stored_cloud()->state, CloudState::Processing);
    // The new record replaces the failed one as a whole, so the old refusal does not linger.
    EXPECT_FALSE(stored_cloud()->error);
}

// A create answered with an id of megabytes: the meeting is held as for
// any refused create, and neither its file, upload.json nor the page's event
// carries the id.
TEST_F(UploadWorkerLoopTest, ACreateAnsweredWithAHugeIdIsHeldAndTheIdKeptNowhere) {
    auto state = first_state();
    state.recordingDone = true;
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    // 3 shifted by 20 bits is 3,145,728 characters, all of them ordinary letters, so it is the
    // length that makes the id unusable.
    fake->create_replies.push_back(Json{{"meeting_id", std::string(3u << 20, 'm')}});
    start();

    EXPECT_EQ(nth_wait(1), now() + 600s);
    EXPECT_EQ(stored_cloud()->state, CloudState::Failed);
    EXPECT_EQ(stored_cloud()->error, "bad_meeting_id");
    EXPECT_FALSE(stored_cloud()->meetingId);
    EXPECT_FALSE(saved_state().remoteId);
    // The real files are far below 4096 bytes, and the id is far above it, so the bound shows it
    // was written to neither of them.
    EXPECT_LT(fs::file_size(spool.dir() / "upload.json"), 4096u);
    EXPECT_LT(fs::file_size(store.dir() / (std::string(kId) + ".json")), 4096u);
    ASSERT_EQ(env->published().size(), 1u);
    // The page gets the same record as the file, so the id does not reach it that way either.
    EXPECT_EQ(env->published()[0].cloud, stored_cloud());
    EXPECT_EQ(fake->count("put"), 0u);

    // A wake alone does not repeat the create, as for the other held meetings.
    wake->wake();
    nth_wait(2);
    EXPECT_EQ(fake->count("create"), 1u);
}

// The Meetings page lists the meetings again at every "meeting-updated", and
// a list asks again for what the platform refused to create. A platform whose
// refusal names its request anew each time must not make the two drive each
// other: a list asks again at most once per step of the back-off, and a
// record whose only change is its error text is kept without telling the page.
TEST_F(UploadWorkerLoopTest, ARefusedCreateAndTheListingPageDoNotDriveEachOther) {
    auto state = first_state();
    state.recordingDone = true;
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    // Each refusal has a different text, so each new record differs from the last, and there are
    // enough of them that a runaway loop would show in the count of creates.
    for (int i = 1; i <= 50; ++i)
        fake->create_replies.push_back(std::unexpected(ApiError::http(400, "bad_title req-" + std::to_string(i))));
    // The page's rule, as the meeting list command does it.
    env->on_publish = [this] {
        // This runs on the worker's own thread while it publishes. The wake is therefore pending
        // when the worker comes to wait, and it goes round again at once.
        meeting::upload::retry_refused_uploads();
        wake->wake();
    };
    start();

    // The first refusal is told; the list it brings waits for the 5 s step.
    const auto t0 = now();
    // The listing asks for another create, but the first step of the back-off has not passed, so
    // the wait is 5 s and not the 600 s of a held meeting nobody asked about.
    EXPECT_EQ(nth_wait(1), t0 + 5s);
    EXPECT_EQ(fake->count("create"), 1u);
    ASSERT_EQ(env->published().size(), 1u);
    EXPECT_EQ(env->published()[0].cloud->error, "bad_title req-1");

    // Asked once when the step ends; the new text is kept, not told, so
    // nothing lists again and the worker rests.
    move_clock_to(t0 + 5s);
    EXPECT_EQ(nth_wait(2), now() + 600s);
    EXPECT_EQ(fake->count("create"), 2u);
    EXPECT_EQ(env->published().size(), 1u);
    EXPECT_EQ(stored_cloud()->error, "bad_title req-2");
    // State and counts are as before; with just the error text changed, the page has no reason to
    // list again, and that is what breaks the circle.
    EXPECT_EQ(stored_cloud()->state, CloudState::Failed);

    // The page opened again: the next ask waits for the 15 s step.
    meeting::upload::retry_refused_uploads();
    wake->wake();
    // Two refusals so far, so the step is 15 s from the last try, and the listing does not shorten
    // it.
    EXPECT_EQ(nth_wait(3), now() + 15s);
    EXPECT_EQ(fake->count("create"), 2u);
    move_clock_to(now() + 15s);
    EXPECT_EQ(nth_wait(4), now() + 600s);
    EXPECT_EQ(fake->count("create"), 3u);
    EXPECT_EQ(env->published().size(), 1u);
}

// The meeting's status says the audio the upload could not send, after what
// the recording said of the audio it could not write, and says it once.
TEST_F(UploadWorkerLoopTest, AudioThatCannotBeSentIsSaidInTheMeetingsStatus) {
    const std::string recorder_said =
        "15 s of this meeting's audio could not be saved (Is a directory), so the notes leave that part out.";
    auto state = first_state();
    make_meeting(state);
    {
        // make_meeting leaves the session without an error, so the recorder's sentence is added to
        // the saved file before the worker starts.
        auto session = saved_session();
        session.error = recorder_said;
        ASSERT_TRUE(store.save(session));
    }
    add_chunk(Source::Mic, 0, 0);
    add_chunk(Source::Mic, 1, 15000);
    // mic/0 gets through and mic/1 cannot be sent, so 15 s are missing from the upload on top of
    // the 15 s the recorder lost.
    fake->put_faults["mic/1"].push_back(ApiError::unsent("bad header"));
    start();

    // The recording has ended: the rest is sent, the end too, then the poll.
    EXPECT_EQ(nth_wait(1), now() + 15s);
    const std::string sent_said = "15 s of this meeting's audio could not be sent (its file name holds a character "
                                  "that cannot be sent), so the notes leave that part out.";
    // The new sentence is added after the old one with a space between them; replacing it would
    // hide the recorder's loss.
    EXPECT_EQ(saved_session().error, recorder_said + " " + sent_said);
    EXPECT_EQ(fake->count("end r1"), 1u);
    ASSERT_FALSE(env->published().empty());
    EXPECT_EQ(env->published().back().error, recorder_said + " " + sent_said);

    // A later pass says it again the same way: not twice, and not told again.
    const auto told = env->published().size();
    // The poll finds the meeting still processing, so nothing but the repeated notice could change
    // the session.
    move_clock_to(nth_wait(1));
    EXPECT_EQ(nth_wait(2), now() + 15s);
    EXPECT_EQ(fake->count("get r1"), 2u);
    EXPECT_EQ(saved_session().error, recorder_said + " " + sent_said);
    // With the sentence already there the session is unchanged, and an unchanged session is not
    // published.
    EXPECT_EQ(env->published().size(), told);
}

TEST_F(UploadWorkerLoopTest, ARecordingSessionKeepsItsFileToTheRecorder) {
    // Running and live: a recorder is writing this session's file, and a second writer could undo
    // what it saves.
    make_meeting(first_state(), SessionStatus::Running);
    env->set_live(kId, true);
    add_chunk(Source::Mic, 0, 0);
    start();

    EXPECT_EQ(nth_wait(1), now() + 60s);
    EXPECT_EQ(fake->count("put r1 mic/0"), 1u);
    EXPECT_FALSE(saved_state().recordingDone);
    // The upload goes on all the same, and its progress is kept in the spool's own state file; the
    // session gets a record once the recording is over.
    EXPECT_FALSE(stored_cloud());
    EXPECT_TRUE(env->published().empty());
}

TEST_F(UploadWorkerLoopTest, FinishedAndUnreadableSpoolsAreNotTakenUp) {
    auto state = first_state();
    // A chunk that was not acknowledged lies beside it, but the flag alone decides: the folder is
    // not compared with the state again.
    state.finished = true;
    make_meeting(state);
    add_chunk(Source::Mic, 0, 0);
    fs::create_directories(tmp.path() / "mtg-other.audio");
    // A state that does not parse passes its own meeting over and does not stop the worker; the
    // third folder has no valid id in its name.
    testsupport::write_file(tmp.path() / "mtg-other.audio" / "upload.json", "{");
    fs::create_directories(tmp.path() / "Not-An-Id.audio");
    start();

    // The idle wait shows that the worker did go through the folders and found nothing to do, so
    // the empty lists below are not just a matter of looking too early.
    EXPECT_EQ(nth_wait(1), now() + 600s);
    EXPECT_TRUE(fake->call_list().empty());
    EXPECT_TRUE(env->published().empty());
}

}  // namespace upload_worker_test
