// The Meetings page's library through the dispatcher: the list, one meeting,
// its delete here and on the fake platform, the folder, what can be
// recorded, the platform's summary written back into the meeting, and the
// voice-profile commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "commands.h"
#include "desktop_words.h"
#include "meeting.h"
#include "meeting/capture.h"
#include "meeting/runner.h"
#include "meeting/system_audio.h"
#include "meeting/upload.h"
#include "meeting/upload_api.h"
#include "platform/launcher.h"
#include "platform/system_audio.h"
#include "support/eventually.h"
#include "support/scripted_audio.h"
#include "support/settings_env.h"
#include "support/temp_home.h"
#include "support/command_call.h"

namespace meeting_library_test {

namespace {

namespace fs = std::filesystem;
namespace psa = platform::system_audio;
namespace upload = meeting::upload;
using namespace std::chrono_literals;
using meeting::MeetingManager;
using meeting::MeetingStore;
using meeting::session::MeetingSession;
using meeting::session::SessionStatus;
using meeting::session::Source;
using testsupport::eventually;
using testsupport::FakePlatform;
using testsupport::ServerResponse;
using OJson = nlohmann::ordered_json;

using Answer = testsupport::CommandAnswer;

// Runs one command through the dispatcher and gives back its answer: `ok` says whether it
// succeeded, and `value` carries the result or, on failure, the error sentence. A command without
// arguments still gets an empty object rather than null.
Answer call(platform::framework::HeadlessApp& app, const std::string& command, OJson args = OJson::object()) {
    return testsupport::call_command(app, command, std::move(args));
}

// A meeting with one segment a text (blank texts included as they are).
MeetingSession meeting_of(const std::string& id, const std::string& started, std::vector<std::string> texts,
                          SessionStatus status = SessionStatus::Finalized) {
    // The title is built from what follows the first four characters of the id, so "mtg-sum001"
    // becomes "Weekly sum001", the title the summary test expects in its request. An id shorter
    // than four characters would make `substr` throw.
    MeetingSession s;
    s.id = id;
    s.title = "Weekly " + id.substr(4);
    s.startedAt = started;
    s.status = status;
    // The first eleven characters keep the date and the "T": a start of "2026-03-01T09:00:00" ends
    // at "2026-03-01T23:00:00". With another status the end stays unset, which the list must show
    // as null.
    if (status == SessionStatus::Finalized) s.endedAt = started.substr(0, 11) + "23:00:00";
    s.sources.mic = true;
    uint64_t seq = 0;
    for (auto& t : texts) {
        // Segments alternate between microphone and system audio, starting with the microphone,
        // and leave a gap of 1000 between them: the third has seq 2, comes from the microphone and
        // runs from 8000 to 11000.
        s.segments.push_back({seq, seq % 2 ? Source::System : Source::Mic, seq * 4000, seq * 4000 + 3000, t});
        ++seq;
    }
    return s;
}

// Gives method and path of the requests the fake platform has seen, in its order. `rfind` from
// position 0 matches a prefix only, so "/v1/meetings/" picks requests for one meeting while
// "/v1/meetings" also takes those on the collection itself.
std::vector<std::string> requests_below(const FakePlatform& platform, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& r : platform.requests())
        if (r.path.rfind(prefix, 0) == 0) out.push_back(r.method + " " + r.path);
    return out;
}

// A launcher that records what it was asked to open.
class RecordingLauncher : public platform::launcher::Launcher {
public:
    std::expected<void, std::string> open(const std::string& url) override {
        std::lock_guard lock(mutex_);
        // The url is recorded before the error is looked at, so a refused open shows up in
        // `opened()` as well.
        opened_.push_back(url);
        if (error) return std::unexpected(*error);
        return {};
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can compare it while another thread
        // calls `open`.
        return opened_;
    }
    // When set, the text `open` fails with; it is left empty for a launcher that works.
    std::optional<std::string> error;

private:
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

// The application with its recorder on a meetings folder of its own, a
// scripted microphone, the simulated system audio and the fake platform.
class MeetingLibrary : public ::testing::Test {
protected:
    explicit MeetingLibrary(bool signed_in = true) : env(signed_in) {}
    void SetUp() override {
        fs::create_directories(dir());
        // At the 16000 Hz, one-channel configuration of the device below, 1600 zero samples are a
        // tenth of a second of silence.
        device->play(std::vector<float>(1600, 0.0f));
        device->set_speed(1.0);
        device->set_silence_after(true);
        // The capture host and the system audio are process-wide, not part of the application
        // under test, so TearDown has to put both back to null or the next fixture would record
        // from this one's devices.
        meeting::capture::set_host(host);
        psa::set_for_tests(system_audio);
        env.state->meetings = manager;
        manager->set_uploader(wake);
        // The settings are changed under their mutex because commands read them from the same
        // shared state. Cloud mode, a compatible engine and an endpoint on the fake platform's
        // origin are together what lets a summary run; the failure cases further down break them
        // one at a time.
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.mode = config::AppMode::Cloud;
        env.state->settings.sttBackend = config::SttBackend::OpenAiCompatible;
        env.state->settings.openaiEndpoint = env.platform.server().origin() + "/v1";
    }
    void TearDown() override {
        (void)manager->stop(*sink);
        // The recorder is stopped before it is detached and before the fake devices are withdrawn.
        // A test may end while it still records, as the delete test does, and that recording needs
        // its store and devices until the stop is done.
        env.state->meetings.reset();
        meeting::capture::set_host(nullptr);
        psa::set_for_tests(nullptr);
    }

    fs::path dir() const { return tmp.path() / "meetings"; }
    // An ASSERT in a helper returns from the helper alone. The test is marked as failed but
    // carries on with its next line.
    void save(const MeetingSession& s) { ASSERT_TRUE(store.save(s)); }
    MeetingSession load(const std::string& id) {
        auto s = store.load(id);
        // The error is streamed only when the check fails, so `s.error()` is not touched on a
        // loaded meeting. After a failure the caller gets an empty session to compare with instead
        // of a crash.
        EXPECT_TRUE(s) << s.error();
        return s ? *s : MeetingSession{};
    }
    // Writes the upload state that ties a local meeting to a platform id, without uploading
    // anything. It needs no saved meeting under that id, which the test of a failing delete makes
    // use of.
    void set_remote(const std::string& id, const std::string& remote_id) {
        auto spool = upload::Spool::open(store, id);
        ASSERT_TRUE(spool) << spool.error();
        // The spool folder is made first, since a meeting that was merely saved has none for the
        // state to go into.
        ASSERT_TRUE(meeting::make_private_dirs(spool->dir()));
        upload::UploadState state;
        state.title = "t";
        state.startedAt = "2026-03-01T10:00:00";
        state.remoteId = remote_id;
        ASSERT_TRUE(spool->save_state(state));
    }
    // A meeting the fake platform holds, under the id given.
    void create_remote(const std::string& remote_id) {
        // The id is queued on the fake before the create request, which then receives it. Going
        // through the application's own client means this needs the signed-in fixture, and that
        // the create counts among the requests the fake has recorded.
        env.platform.next_meeting_id(remote_id);
        upload::AppUploadEnv upload_env(env.app);
        auto access = upload_env.platform();
        auto* api = std::get_if<std::unique_ptr<upload::HttpApi>>(&access);
        // The access is a variant and holds the client only when the platform can be used;
        // otherwise the pointer is null and the helper ends here.
        ASSERT_TRUE(api);
        auto made = (*api)->create({{"title", "t"}});
        ASSERT_TRUE(made) << made.error().display();
    }
    bool woken() {
        std::lock_guard lock(wake->mutex);
        // Reads the flag and clears it in one step, so a second call reports only a wake that came
        // after the first.
        return std::exchange(wake->wake_flag, false);
    }

    testsupport::SettingsEnv env;
    // Members are initialised in this order and destroyed in reverse. `store` calls `dir()`, which
    // needs `tmp`; the manager is made from the store, the host from the device and the sink from
    // the application in `env`. Moving one above what it uses would read an object that does not
    // exist yet.
    testsupport::TempDir tmp;
    MeetingStore store{dir()};
    std::shared_ptr<MeetingManager> manager = std::make_shared<MeetingManager>(store);
    std::shared_ptr<upload::WakeHandle> wake = std::make_shared<upload::WakeHandle>();
    std::shared_ptr<testsupport::ScriptedDevice> device =
        std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(16000, 1));
    std::shared_ptr<testsupport::ScriptedHost> host = std::make_shared<testsupport::ScriptedHost>(device);
    std::shared_ptr<psa::SimSystemAudio> system_audio = std::make_shared<psa::SimSystemAudio>();
    std::shared_ptr<meeting::AppSink> sink = std::make_shared<meeting::AppSink>(env.app);
};

// TEST_F builds its fixture without arguments, so the signed-out state needs a class of its own.
class MeetingLibrarySignedOut : public MeetingLibrary {
protected:
    MeetingLibrarySignedOut() : MeetingLibrary(false) {}
};

}  // namespace

// ---- List and get ---------------------------------------------------------------

TEST_F(MeetingLibrary, TheListWakesTheUploaderAndGivesTheMeetingsThatHoldSomethingNewestFirst) {
    EXPECT_EQ(call(env.app, "meeting_list").value, OJson::array());
    // Even an empty list wakes the uploader. The check also clears the flag, so the one after the
    // second list proves a fresh wake.
    EXPECT_TRUE(woken());

    save(meeting_of("mtg-older1", "2026-03-01T09:00:00", {"first words"}));
    save(meeting_of("mtg-newer1", "2026-03-02T09:00:00", {"later words"}));
    // This has the latest start but no segments. It would come first if it were listed, so its
    // absence shows that empty meetings are dropped and not merely sorted last.
    save(meeting_of("mtg-empty1", "2026-03-03T09:00:00", {}));
    // Saved last but started between the other two, so the expected order can come only from the
    // start time, not from the order of saving or from the status.
    auto running = meeting_of("mtg-live01", "2026-03-01T12:00:00", {"still"}, SessionStatus::Running);
    save(running);

    auto listed = call(env.app, "meeting_list");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    EXPECT_TRUE(woken());
    std::vector<std::string> ids;
    for (auto& row : listed.value) ids.push_back(row["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"mtg-newer1", "mtg-live01", "mtg-older1"}));
    OJson expected = OJson::array();
    for (auto& row : store.list()) expected.push_back(meeting::row_json(row));
    // Comparing the dumped text covers the order of the keys as well as their values. The ids were
    // checked by hand above because this expectation comes from the store's own list and would
    // share an ordering mistake.
    EXPECT_EQ(listed.value.dump(), expected.dump());
    // Row 1 is the running meeting: its missing end is an explicit null, whereas a meeting without
    // a cloud state leaves that key out altogether.
    EXPECT_TRUE(listed.value[1]["endedAt"].is_null());
    EXPECT_FALSE(listed.value[0].contains("cloudState"));
}

TEST_F(MeetingLibrary, GetAnswersTheWholeSessionOrTheLoadError) {
    auto s = meeting_of("mtg-get001", "2026-03-01T09:00:00", {"hello", "there"});
    s.summary = "## Summary\nShort.";
    save(s);
    auto got = call(env.app, "meeting_get", {{"id", "mtg-get001"}});
    ASSERT_TRUE(got.ok);
    // The answer must match the session's compact JSON character for character, key order
    // included.
    EXPECT_EQ(got.value.dump(), meeting::session::to_compact_json(s));

    // JSON cut off in the middle: the file is there but cannot be parsed, unlike "mtg-missing1",
    // which has no file. The other two ids do not have the form the store's ids have here. In all
    // four cases the command must pass on the store's own error unchanged.
    std::ofstream(dir() / "mtg-broken1.json") << "{\"id\": ";
    for (const std::string id : {"../etc/passwd", "MTG-UPPER", "mtg-broken1", "mtg-missing1"}) {
        auto failed = call(env.app, "meeting_get", {{"id", id}});
        EXPECT_FALSE(failed.ok) << id;
        EXPECT_EQ(failed.value, store.load(id).error()) << id;
    }
}

// ---- Delete ----------------------------------------------------------------------

TEST_F(MeetingLibrary, DeleteIsRefusedWhileTheMeetingRecordsAndWhileItIsBeingStopped) {
    auto started = manager->begin_with(sink, false);
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->id;
    auto refused = call(env.app, "meeting_delete", {{"id", id}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "stop the meeting before deleting it");
    EXPECT_TRUE(store.load(id));

    // The stop waits for the store lock to finalize: the meeting has left
    // the recording slot but is not finalized yet.
    std::future<void> stopped;
    // Both futures are declared outside the block that holds the lock. A future from `std::async`
    // waits in its destructor; destroyed while the lock was still held, it would wait for a stop
    // that is itself waiting for that lock.
    std::future<Answer> attempt;
    {
        std::unique_lock lock(store.lock());
        stopped = std::async(std::launch::async, [&] { (void)manager->stop(*sink); });
        // Waits for the state in between: `status()` no longer reports a recording, yet `is_live`
        // still claims the id. Without this wait the delete could run before the stop had begun
        // and merely repeat the refusal above.
        ASSERT_TRUE(eventually([&] { return !manager->status() && manager->is_live(id); }));
        // The delete runs on a thread of its own, because one that is not refused would block on
        // the lock this thread holds. After 20 seconds that is reported without leaving the test,
        // and the end of the block releases the lock so that both threads can finish.
        attempt = std::async(std::launch::async, [&] { return call(env.app, "meeting_delete", {{"id", id}}); });
        // A delete that is not refused waits here for the store lock.
        if (attempt.wait_for(20s) != std::future_status::ready) ADD_FAILURE() << "the delete was not refused";
    }
    stopped.wait();
    const Answer while_stopping = attempt.get();
    EXPECT_FALSE(while_stopping.ok);
    EXPECT_EQ(while_stopping.value, "stop the meeting before deleting it");
    EXPECT_TRUE(fs::exists(dir() / (id + ".json")));
    // The refused delete did not disturb the stop: the file is still there and the meeting was
    // finalized once the lock was free.
    EXPECT_EQ(load(id).status, SessionStatus::Finalized);

    // Another meeting can go while one records.
    save(meeting_of("mtg-other1", "2026-03-01T09:00:00", {"x"}));
    // This second recording is left running to the end of the test, and TearDown stops it.
    ASSERT_TRUE(manager->begin_with(sink, false));
    EXPECT_TRUE(call(env.app, "meeting_delete", {{"id", "mtg-other1"}}).ok);
    EXPECT_FALSE(fs::exists(dir() / "mtg-other1.json"));
}

TEST_F(MeetingLibrary, DeleteRemovesTheLocalFilesAndThePlatformCopyByItsIdAsOneSegment) {
    // A slash, a space, a letter outside ASCII and a question mark: sent as they are, they would
    // split the path or begin a query. The fake finds the meeting under this id only when the
    // whole id arrives as one encoded segment.
    const std::string remote = "rm/7 ä?";
    create_remote(remote);
    save(meeting_of("mtg-remote1", "2026-03-01T09:00:00", {"x"}));
    set_remote("mtg-remote1", remote);

    auto deleted = call(env.app, "meeting_delete", {{"id", "mtg-remote1"}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_TRUE(deleted.value.is_null());
    EXPECT_FALSE(fs::exists(dir() / "mtg-remote1.json"));
    EXPECT_FALSE(fs::exists(dir() / "mtg-remote1.audio"));
    // The local files must be gone as soon as the command answers, but the platform's copy may go
    // a little later, so this polls for it.
    ASSERT_TRUE(eventually([&] {
        auto m = env.platform.meeting(remote);
        return m && m->deleted;
    }));
    EXPECT_EQ(env.platform.meeting(remote)->deletes, 1);

    // Gone already on the platform (404): that is no failure. A 500 is
    // logged and not retried.
    save(meeting_of("mtg-again1", "2026-03-01T09:00:00", {"x"}));
    set_remote("mtg-again1", remote);
    ASSERT_TRUE(call(env.app, "meeting_delete", {{"id", "mtg-again1"}}).ok);
    // The two requests are the delete of the first meeting and this one for the same platform id.
    // The creates are not among them, since the prefix ends in a slash.
    ASSERT_TRUE(eventually([&] { return requests_below(env.platform, "/v1/meetings/").size() == 2; }));

    create_remote("rm-500");
    // The fault hits the next delete on the fake, so the local meeting goes while the platform
    // keeps its copy. The failure shows in the log, not in the command's answer.
    env.platform.meeting_faults("delete", {FakePlatform::meeting_error(500, "boom")});
    save(meeting_of("mtg-fails1", "2026-03-01T09:00:00", {"x"}));
    set_remote("mtg-fails1", "rm-500");
    ASSERT_TRUE(call(env.app, "meeting_delete", {{"id", "mtg-fails1"}}).ok);
    EXPECT_FALSE(fs::exists(dir() / "mtg-fails1.json"));
    ASSERT_TRUE(eventually([&] {
        return env.logs.contains(logging::Level::Warn, "[meeting-upload] could not delete rm-500 on the platform: boom (500)");
    }));
    // The earlier 404 left no warning behind: no logged warning names that id.
    EXPECT_FALSE(env.logs.contains(logging::Level::Warn, remote));
    EXPECT_FALSE(env.platform.meeting("rm-500")->deleted);
}

TEST_F(MeetingLibrary, DeleteWithoutAPlatformIdOrOfAnUnknownIdSendsNothing) {
    save(meeting_of("mtg-local1", "2026-03-01T09:00:00", {"x"}));
    ASSERT_TRUE(call(env.app, "meeting_delete", {{"id", "mtg-local1"}}).ok);
    EXPECT_FALSE(fs::exists(dir() / "mtg-local1.json"));

    // An unreadable upload state only costs the remote delete.
    save(meeting_of("mtg-local2", "2026-03-01T09:00:00", {"x"}));
    fs::create_directories(dir() / "mtg-local2.audio");
    // The state is cut off before its closing brace, so the platform id in it cannot be read. The
    // folder must still be removed along with the meeting, and no request for "rm-1" may be sent.
    std::ofstream(dir() / "mtg-local2.audio" / "upload.json") << "{\"remoteId\": \"rm-1\"";
    ASSERT_TRUE(call(env.app, "meeting_delete", {{"id", "mtg-local2"}}).ok);
    EXPECT_FALSE(fs::exists(dir() / "mtg-local2.audio"));

    for (const std::string id : {"../mtg-x", "mtg-nothing1"}) {
        // "mtg-nothing1" gets an upload state with a platform id but no meeting file. The local
        // delete fails, and that must also hold back the request for "rm-9".
        set_remote("mtg-nothing1", "rm-9");
        auto failed = call(env.app, "meeting_delete", {{"id", id}});
        EXPECT_FALSE(failed.ok) << id;
        // The expected text comes from asking the store for the same delete again, which works
        // because the first attempt failed too.
        EXPECT_EQ(failed.value, store.delete_meeting(id).error()) << id;
    }
    // That nothing is sent cannot be polled for, so a request made in the background gets 200 ms
    // to turn up. The prefix without a closing slash would catch a create as well.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(requests_below(env.platform, "/v1/meetings").empty());
}

TEST_F(MeetingLibrarySignedOut, DeleteWhileSignedOutRemovesTheLocalMeetingAndLeavesThePlatformAlone) {
    save(meeting_of("mtg-signed1", "2026-03-01T09:00:00", {"x"}));
    // The meeting does have a platform id, so being signed out is the one thing that holds the
    // remote delete back.
    set_remote("mtg-signed1", "rm-1");
    ASSERT_TRUE(call(env.app, "meeting_delete", {{"id", "mtg-signed1"}}).ok);
    EXPECT_FALSE(fs::exists(dir() / "mtg-signed1.json"));
    EXPECT_FALSE(fs::exists(dir() / "mtg-signed1.audio"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(requests_below(env.platform, "/v1/meetings").empty());
    // Being signed out is not treated as a failed delete, so nothing is logged as a warning
    // either.
    EXPECT_TRUE(env.logs.messages(logging::Level::Warn).empty());
}

// ---- Folder and capabilities -------------------------------------------------------

TEST_F(MeetingLibrary, OpenFolderMakesTheMeetingsFolderOwnerOnlyAndOpensItOrSaysWhyNot) {
    auto launcher = std::make_shared<RecordingLauncher>();
    platform::launcher::set_system_for_tests(launcher);
    // This is the application's own folder, not the fixture's `dir()`, which SetUp has already
    // made. It must not exist yet, or the test could not tell that the command creates it.
    const fs::path folder = meeting::meetings_dir();
    ASSERT_FALSE(fs::exists(folder));

    auto opened = call(env.app, "meeting_open_folder");
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_TRUE(opened.value.is_null());
    EXPECT_EQ(launcher->opened(), std::vector<std::string>{folder.string()});
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask leaves the permission bits: 0700 gives the owner everything and group and others
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The folder exists by now, so the launcher is the one thing that fails, and its text must
    // reach the page unchanged.
    launcher->error = "posix_spawn /usr/bin/xdg-open: No such file or directory";
    auto failed = call(env.app, "meeting_open_folder");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "posix_spawn /usr/bin/xdg-open: No such file or directory");
}

TEST_F(MeetingLibrary, CapabilitiesFollowTheMicrophoneAndTheSoundServer) {
    // One state of the machine and what must be reported for it. A missing sound server takes
    // precedence over a denied permission as the reason. Access not asked for yet gives no reason,
    // but `permission` is true for granted access alone. The microphone changes its own field and
    // nothing else.
    struct Case {
        const char* name;
        bool microphone;
        bool supported;
        psa::Access access;
        OJson reason;
        bool permission;
    };
    const OJson unsupported = desktop_words::say("recording the other people needs macOS 14.4 or later");
    const OJson permission = meeting::system_audio::imp::needs_permission_text();
    const Case cases[] = {
        {"all there", true, true, psa::Access::Granted, nullptr, true},
        {"no microphone", false, true, psa::Access::Granted, nullptr, true},
        {"no sound server", true, false, psa::Access::Granted, unsupported, true},
        {"no sound server, denied", true, false, psa::Access::Denied, unsupported, false},
        {"denied", true, true, psa::Access::Denied, permission, false},
        {"not asked yet", true, true, psa::Access::Unknown, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null device stands for a machine without a microphone; the next case puts the shared
        // device back.
        host->set_device(c.microphone ? device : nullptr);
        system_audio->set_supported(c.supported);
        system_audio->set_access(c.access);
        auto got = call(env.app, "meeting_capabilities");
        ASSERT_TRUE(got.ok);
        OJson expected = OJson::object();
        // The keys are added in the order the command writes them, because the dumped texts are
        // compared. The platform reads "macos" in all cases.
        expected["platform"] = "macos";
        expected["microphone"] = c.microphone;
        expected["systemAudio"] = c.supported;
        expected["systemAudioReason"] = c.reason;
        expected["systemAudioPermission"] = c.permission;
        expected["helperUnavailable"] = nullptr;
        EXPECT_EQ(got.value.dump(), expected.dump());
    }
    // A desktop that cannot keep windows out of captures: the helper's
    // refusal, for the pages to show it disabled.
    env.app.set_capture_readback(1);
    EXPECT_EQ(call(env.app, "meeting_capabilities").value.value("helperUnavailable", OJson()),
              "The meeting helper couldn\u2019t hide itself from screen sharing, so it didn\u2019t open.");
    env.app.set_capture_readback(0);
    EXPECT_TRUE(permission.get<std::string>().starts_with("needs-permission: "));
    // The sentence handed to `desktop_words::say` mentions macOS, but what comes back must not:
    // the wording is adapted to the desktop.
    EXPECT_EQ(unsupported.get<std::string>().find("macOS"), std::string::npos);
}

// ---- Summaries ---------------------------------------------------------------------

TEST_F(MeetingLibrary, ASummaryIsAskedOfThePlatformAndKeptInTheMeeting) {
    // The middle text is blank. The request is later compared with the session's own
    // `transcript()`, so whatever that does with blank segments must be what is sent.
    auto s = meeting_of("mtg-sum001", "2026-03-01T09:00:00", {"We ship on Friday.", "  ", "Ana owns the notes."});
    s.endedAt.reset();  // finalized without an end time
    // An error from before, to show that a successful summary clears it.
    s.summaryError = "an earlier failure";
    save(s);
    // The reply is wrapped in blank lines and spaces; the stored summary must have them trimmed at
    // both ends but keep the line break inside.
    env.platform.script_dictation([](FakePlatform::DictationScript& d) { d.agent_content = "\n\n## Summary\nShipping.\n \n"; });

    auto got = call(env.app, "meeting_summarize", {{"id", "mtg-sum001"}});
    ASSERT_TRUE(got.ok) << got.value.dump();
    const MeetingSession stored = load("mtg-sum001");
    EXPECT_EQ(stored.summary, "## Summary\nShipping.");
    EXPECT_EQ(stored.summaryError, std::nullopt);
    // The answer is the session as it was stored, so the page and the file cannot differ after a
    // summary.
    EXPECT_EQ(got.value.dump(), meeting::session::to_compact_json(stored));

    const auto requests = env.platform.agent_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authorization, "Bearer " + env.stored_token());
    const auto& body = requests[0].body;
    // The body has `messages` as its single key, and each message checked here holds a role and a
    // content. An added field fails the test.
    ASSERT_EQ(body.size(), 1u);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    const std::string prompt = body["messages"][0]["content"];
    // `size()` counts bytes, so each long dash in the prompt counts as three. Together with the
    // fixed beginning, ending and one line from the middle, the length reveals an edit anywhere
    // that changes it.
    EXPECT_EQ(prompt.size(), 975u);
    EXPECT_TRUE(prompt.starts_with("You summarize a single meeting transcript.\n\nRules:\n"));
    EXPECT_TRUE(prompt.ends_with("## Open questions and follow-ups\n(- unresolved questions, parked topics, and what "
                                 "happens next)"));
    EXPECT_NE(prompt.find("(- each as \"owner \u2014 action\" or \"action\" when no owner was named)\n"),
              std::string::npos);
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // With no end time the text says "still recording", although this meeting is finalized: the
    // wording depends on the end time, not on the status.
    EXPECT_EQ(body["messages"][1]["content"],
              "Meeting: Weekly sum001\nStarted: 2026-03-01T09:00:00\nEnded: still recording\n\n<transcript>\n" +
                  s.transcript() + "\n</transcript>");
}

TEST_F(MeetingLibrary, ASummaryIsRefusedBeforeAnythingIsSentOrItsFailureIsKept) {
    // Both texts are whitespace only. The meeting has segments and so is not empty, but nothing is
    // left to summarize.
    save(meeting_of("mtg-blank01", "2026-03-01T09:00:00", {" ", "\n\t"}));
    save(meeting_of("mtg-run0001", "2026-03-01T09:00:00", {"x"}, SessionStatus::Running));
    struct Refusal {
        std::string id;
        std::string sentence;
    };
    const Refusal refusals[] = {
        {"mtg-run0001", "stop the meeting before summarizing"},
        {"mtg-blank01", "this meeting has no transcript to summarize"},
        {"mtg-nothere", store.load("mtg-nothere").error()},
        {"bad id", store.load("bad id").error()},
    };
    for (const auto& r : refusals) {
        // Two of the four ids have a meeting to load. For those, the refusal must leave the file
        // as it was, so no `summaryError` is written, unlike the failures further down.
        const auto before = store.load(r.id);
        auto got = call(env.app, "meeting_summarize", {{"id", r.id}});
        EXPECT_FALSE(got.ok) << r.id;
        EXPECT_EQ(got.value, r.sentence) << r.id;
        if (before) {
            EXPECT_EQ(load(r.id), *before) << r.id;
        }
    }
    EXPECT_TRUE(env.platform.agent_requests().empty());

    // Failures of the exchange reach the page and stay in summaryError, an
    // earlier summary kept.
    auto s = meeting_of("mtg-fail001", "2026-03-01T09:00:00", {"We ship on Friday."});
    s.summary = "an earlier summary";
    save(s);
    const std::string origin = env.platform.server().origin();
    struct Failure {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;
    };
    // Builds a step for the table below: when run, it sets the three fields back to values that
    // work and then applies `edit`, all under the settings mutex. `edit` is captured by copy
    // because the parameter is gone by the time the step runs; `origin` and the fixture outlive it
    // and are held by reference.
    auto settings = [&](std::function<void(config::AppConfig&)> edit) {
        return [&, edit] {
            std::lock_guard lock(env.state->settings_mutex);
            env.state->settings.mode = config::AppMode::Cloud;
            env.state->settings.sttBackend = config::SttBackend::OpenAiCompatible;
            env.state->settings.openaiEndpoint = origin + "/v1";
            edit(env.state->settings);
        };
    };
    // The first three cases change what the platform replies, the last three change only the
    // settings. A blank reply and a reply without a message give the same sentence.
    const Failure failures[] = {
        {"500", [&] { env.platform.fail_next("POST", "/v1/agent", FakePlatform::server_error(500)); },
         "platform 500 Internal Server Error"},
        {"blank content",
         [&] { env.platform.script_dictation([](FakePlatform::DictationScript& d) { d.agent_content = " \n "; }); },
         "the platform returned an empty reply"},
        {"no message",
         [&] { env.platform.fail_next("POST", "/v1/agent", ServerResponse::json(R"({"reply":"x"})")); },
         "the platform returned an empty reply"},
        {"foreign endpoint", settings([](config::AppConfig& c) { c.openaiEndpoint = "https://api.example.com/v1/ "; }),
         "not signed in — sign in to summarize meetings on the platform"},
        {"on-device mode", settings([](config::AppConfig& c) { c.mode = config::AppMode::Local; }),
         desktop_words::say("Summaries run on the Tovira platform, and on-device mode keeps your words on this Mac.")},
        {"on-device engine", settings([](config::AppConfig& c) { c.sttBackend = config::SttBackend::Whisper; }),
         desktop_words::say("Summaries run on the Tovira platform, and an on-device speech engine is selected, so "
                            "your words stay on this Mac.")},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Starts each case from working settings, so that a change made by one case cannot be the
        // reason the next one fails.
        settings([](config::AppConfig&) {})();
        f.arrange();
        auto got = call(env.app, "meeting_summarize", {{"id", "mtg-fail001"}});
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.value, f.sentence);
        const auto stored = load("mtg-fail001");
        EXPECT_EQ(stored.summaryError, f.sentence);
        // A failed attempt replaces the error but leaves the summary from before in place.
        EXPECT_EQ(stored.summary, "an earlier summary");
    }
    // Two slashes and a space after the endpoint must still count as the platform's own address.
    // The foreign endpoint above has a similar ending and is refused, so it is the host that
    // decides.
    settings([](config::AppConfig& c) { c.openaiEndpoint = c.openaiEndpoint + "// "; })();
    // An earlier case scripted a blank reply, so a proper one is set before the attempt that must
    // succeed.
    env.platform.script_dictation([](FakePlatform::DictationScript& d) { d.agent_content = "## Summary\nFine."; });
    auto fixed = call(env.app, "meeting_summarize", {{"id", "mtg-fail001"}});
    ASSERT_TRUE(fixed.ok) << fixed.value.dump();
    EXPECT_EQ(load("mtg-fail001").summary, "## Summary\nFine.");
    EXPECT_EQ(load("mtg-fail001").summaryError, std::nullopt);
}

TEST_F(MeetingLibrary, ASummaryOfAMeetingDeletedMeanwhileRecreatesNothing) {
    save(meeting_of("mtg-gone001", "2026-03-01T09:00:00", {"We ship on Friday."}));
    // The hook runs while the request is at the platform: the command has already read the meeting
    // and still waits for the summary. Deleting the meeting at this point is what tempts it to
    // write the file back.
    env.platform.before("POST", "/v1/agent", [&](const testsupport::ServerRequest&) {
        EXPECT_TRUE(store.delete_meeting("mtg-gone001"));
    });
    auto got = call(env.app, "meeting_summarize", {{"id", "mtg-gone001"}});
    EXPECT_FALSE(got.ok);
    // The failure is the store's error for a meeting that is not there, even though the platform
    // did answer.
    EXPECT_EQ(got.value, store.load("mtg-gone001").error());
    EXPECT_FALSE(fs::exists(dir() / "mtg-gone001.json"));
}

TEST_F(MeetingLibrarySignedOut, SignedOutASummaryAsksToSignIn) {
    save(meeting_of("mtg-out0001", "2026-03-01T09:00:00", {"We ship on Friday."}));
    auto got = call(env.app, "meeting_summarize", {{"id", "mtg-out0001"}});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, "not signed in — sign in to summarize meetings on the platform");
    // This refusal is kept in the meeting although no request was sent, unlike those for a running
    // or a blank meeting.
    EXPECT_EQ(load("mtg-out0001").summaryError, "not signed in — sign in to summarize meetings on the platform");
    EXPECT_TRUE(env.platform.agent_requests().empty());
}

// ---- Voice profile -----------------------------------------------------------------

TEST_F(MeetingLibrarySignedOut, SignedOutTheVoiceProfileCommandsAskToSignInAndSendNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"voiceprint_status", "Sign in to see your voice profile."},
        {"voiceprint_consent", "Sign in to change this."},
        {"voiceprint_set_consent", "Sign in to change this."},
        {"voiceprint_reset", "Sign in to reset your voice profile."},
    };
    for (auto [command, sentence] : cases) {
        OJson args = OJson::object();
        // The argument is supplied so that the refusal can come only from being signed out, not
        // from a missing `allow`.
        if (std::string(command) == "voiceprint_set_consent") args["allow"] = true;
        auto got = call(env.app, command, args);
        EXPECT_FALSE(got.ok) << command;
        EXPECT_EQ(got.value, sentence) << command;
    }
    EXPECT_TRUE(requests_below(env.platform, "/v1/voiceprint").empty());
}

TEST_F(MeetingLibrary, TheVoiceProfileIsReadConsentedToAndReset) {
    // A profile can exist while consent was never given or refused; "unset" is that third answer
    // beside "on" and "off".
    env.platform.set_voiceprint(true, "unset");
    auto status = call(env.app, "voiceprint_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value, (OJson{{"consent", "unset"}, {"exists", true}}));
    EXPECT_EQ(call(env.app, "voiceprint_consent").value, "unset");

    auto set = call(env.app, "voiceprint_set_consent", {{"allow", true}});
    ASSERT_TRUE(set.ok) << set.value.dump();
    EXPECT_EQ(set.value, "on");
    const std::vector<nlohmann::json> puts{nlohmann::json{{"allow", true}}};
    // Checked before consent is withdrawn below, while there is a single PUT to compare. Its body
    // carries `allow` and nothing more.
    EXPECT_EQ(env.platform.consent_puts(), puts);
    EXPECT_EQ(call(env.app, "voiceprint_set_consent", {{"allow", false}}).value, "off");
    EXPECT_EQ(call(env.app, "voiceprint_consent").value, "off");

    auto reset = call(env.app, "voiceprint_reset");
    ASSERT_TRUE(reset.ok);
    EXPECT_EQ(reset.value, true);
    // A second reset finds no profile: the command still succeeds but answers false, as nothing
    // was deleted.
    EXPECT_EQ(call(env.app, "voiceprint_reset").value, false);
    EXPECT_FALSE(env.platform.voiceprint_exists());

    for (auto& r : env.platform.requests()) {
        // Covers the consent path too, since it begins with the same prefix. The other requests
        // are passed over.
        if (r.path.rfind("/v1/voiceprint", 0) == 0) {
            EXPECT_EQ(r.header("Authorization"), "Bearer " + env.stored_token());
        }
    }
}

TEST_F(MeetingLibrary, UnusableVoiceProfileAnswersAreTheirOwnErrors) {
    // 100 000 nested arrays: refused before anything is built, copied or written out.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The reply given to one request and the answer expected from the command. `value` is the
    // result when `ok` is true and the error text otherwise.
    struct Case {
        const char* name;
        const char* command;
        std::string method, path;
        ServerResponse reply;
        bool ok;
        OJson value;
    };
    // The error text joins a code and the HTTP status: the body's own `error` when it can be read,
    // else "http_error". A successful reply that cannot be used gives "bad_response (200)". Two
    // commands are more lenient: a status that is not JSON becomes null, and a reset whose
    // `deleted` is missing or not a bool counts as false. Nesting that is too deep is an error
    // even for those two.
    const Case cases[] = {
        {"consent of another word", "voiceprint_consent", "GET", "/v1/voiceprint/consent",
         ServerResponse::json(R"({"consent":"maybe"})"), false, "bad_response (200)"},
        {"consent missing", "voiceprint_consent", "GET", "/v1/voiceprint/consent", ServerResponse::json("{}"), false,
         "bad_response (200)"},
        {"consent after a PUT", "voiceprint_set_consent", "PUT", "/v1/voiceprint/consent",
         ServerResponse::json(R"({"ok":true})"), false, "bad_response (200)"},
        {"401 passed on", "voiceprint_consent", "GET", "/v1/voiceprint/consent", FakePlatform::unauthorized(), false,
         "http_error (401)"},
        {"error code", "voiceprint_status", "GET", "/v1/voiceprint",
         ServerResponse::json(R"({"error":"rate_limited"})", 429), false, "rate_limited (429)"},
        {"status not JSON", "voiceprint_status", "GET", "/v1/voiceprint", ServerResponse::text("fine"), true, nullptr},
        {"reset without deleted", "voiceprint_reset", "DELETE", "/v1/voiceprint", ServerResponse::json("{}"), true,
         false},
        {"reset deleted not a bool", "voiceprint_reset", "DELETE", "/v1/voiceprint",
         ServerResponse::json(R"({"deleted":"yes"})"), true, false},
        {"status too deep", "voiceprint_status", "GET", "/v1/voiceprint", ServerResponse::json(deep), false,
         "bad_response (200)"},
        {"consent too deep", "voiceprint_consent", "GET", "/v1/voiceprint/consent", ServerResponse::json(deep), false,
         "bad_response (200)"},
        {"consent PUT too deep", "voiceprint_set_consent", "PUT", "/v1/voiceprint/consent", ServerResponse::json(deep),
         false, "bad_response (200)"},
        {"reset too deep", "voiceprint_reset", "DELETE", "/v1/voiceprint", ServerResponse::json(deep), false,
         "bad_response (200)"},
        {"error too deep", "voiceprint_status", "GET", "/v1/voiceprint", ServerResponse::json(deep, 502), false,
         "http_error (502)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake gives this reply to the next matching request, so each case has to use the
        // method and path its command really sends.
        env.platform.fail_next(c.method, c.path, c.reply);
        OJson args = OJson::object();
        if (std::string(c.command) == "voiceprint_set_consent") args["allow"] = true;
        auto got = call(env.app, c.command, args);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.value, c.value);
    }

    env.platform.fail_next("GET", "/v1/voiceprint", FakePlatform::dropped());
    auto dropped = call(env.app, "voiceprint_status");
    EXPECT_FALSE(dropped.ok);
    // Without a reply there is no status to report. Only the beginning is compared, because the
    // part in brackets depends on how the connection failed.
    EXPECT_TRUE(dropped.value.get<std::string>().starts_with("no connection (")) << dropped.value.dump();
}

TEST_F(MeetingLibrary, TheConsentReadGivesUpAfterFiveSecondsButItsChangeWaitsLonger) {
    // The reply is a valid "on" that comes after seven seconds. A read that waited for it would
    // succeed, so the failure shows that the limit is shorter.
    env.platform.fail_next("GET", "/v1/voiceprint/consent",
                           FakePlatform::slow(7s, ServerResponse::json(R"({"consent":"on"})")));
    const auto began = std::chrono::steady_clock::now();
    auto read = call(env.app, "voiceprint_consent");
    EXPECT_FALSE(read.ok);
    EXPECT_TRUE(read.value.get<std::string>().starts_with("no connection (")) << read.value.dump();
    // The lower bound shows that the read really waited and did not fail at once; one second less
    // than the limit leaves room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);

    // Six seconds is past the point where the read gives up, yet the change must still succeed, so
    // the two cannot share one limit.
    env.platform.fail_next("PUT", "/v1/voiceprint/consent",
                           FakePlatform::slow(6s, ServerResponse::json(R"({"consent":"on"})")));
    auto set = call(env.app, "voiceprint_set_consent", {{"allow", true}});
    EXPECT_TRUE(set.ok) << set.value.dump();
    EXPECT_EQ(set.value, "on");
}

}  // namespace meeting_library_test
