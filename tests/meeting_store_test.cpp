// The meeting store on a temporary meetings folder: ids checked before the
// disk is touched, owner-only atomic saves, finalize, delete, what counts as
// holding nothing, the list's order and rows, and the start-up steps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "meeting.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace meeting_store_test {

namespace fs = std::filesystem;
namespace ms = meeting::session;
using meeting::MeetingStore;

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, which
// never equals the 0600 or 0700 the tests expect. The mask 07777 keeps the setuid, setgid and
// sticky bits, so a stray one fails the comparison too.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order and the tests compare whole lists. Only the
// top level is read, so an audio folder appears as one name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// With the defaults this is a finalized meeting without segments or an end time, which the store
// counts as holding nothing. A test that needs it to stay listed must add a segment or pass
// Running.
ms::MeetingSession session(const std::string& id, const std::string& started = "2026-01-01T10:00:00",
                           ms::SessionStatus status = ms::SessionStatus::Finalized) {
    ms::MeetingSession s;
    s.id = id;
    s.title = "Meeting " + id;
    s.startedAt = started;
    s.status = status;
    s.sources.mic = true;
    return s;
}

// The number is the segment count before the push, so nested calls number them 0, then 1. Taking
// the session by value lets calls wrap each other and leaves the caller's copy alone.
ms::MeetingSession with_segment(ms::MeetingSession s, std::string text = "hello") {
    s.segments.push_back({s.segments.size(), ms::Source::Mic, 0, 1000, std::move(text)});
    return s;
}

class MeetingStoreTest : public ::testing::Test {
protected:
    // The order of these three members matters: dir is built from tmp and store from dir, and tmp,
    // destroyed last, outlives both.
    testsupport::TempDir tmp;
    fs::path dir = tmp.path() / "meetings";
    MeetingStore store{dir};
    // save does not create the meetings folder, so it has to exist before a test begins.
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(MeetingStoreTest, BadIdsTouchNothing) {
    testsupport::write_file(dir / "x.json", "{}");
    // Each id breaks the rule in one way: nothing after the prefix, a capital prefix, a capital
    // letter, a second dash, a dot, a slash, and a tail of 49 characters.
    const std::vector<std::string> bad = {"mtg-", "MTG-abc", "mtg-aB", "mtg-a-b", "mtg-a.b", "mtg-a/b",
                                          "mtg-" + std::string(49, 'a')};
    for (const auto& id : bad) {
        const std::string err = "invalid meeting id: " + id;
        EXPECT_EQ(store.path_for(id).error(), err);
        EXPECT_EQ(store.audio_dir(id).error(), err);
        EXPECT_EQ(store.load(id).error(), err);
        EXPECT_EQ(store.save(session(id)).error(), err);
        EXPECT_EQ(store.delete_meeting(id).error(), err);
        EXPECT_EQ(store.finalize(id, "t").error(), err);
        EXPECT_EQ(meeting::upload::Spool::open(store, id).error(), err);
    }
    // The bystander file is still the only entry, so no refused call left a session, a temporary
    // file or an audio folder behind.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"x.json"});
    EXPECT_EQ(*store.path_for("mtg-a"), dir / "mtg-a.json");
    EXPECT_EQ(*store.audio_dir("mtg-a"), dir / "mtg-a.audio");
}

TEST_F(MeetingStoreTest, SaveTwiceKeepsTheSecondOwnerOnly) {
    auto s = session("mtg-one");
    ASSERT_TRUE(store.save(s));
    s.title = "renamed";
    // A temporary file an earlier failed save left behind, world-readable.
    testsupport::write_file(dir / "mtg-one.json.tmp", "stale");
    fs::permissions(dir / "mtg-one.json.tmp", fs::perms(0644));
    ASSERT_TRUE(store.save(s));
    // The stale temporary file did not block the save, and the rename used up the name, so just
    // the session file remains.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"mtg-one.json"});
    EXPECT_EQ(testsupport::read_file(dir / "mtg-one.json"), ms::to_file_json(s));
    // Opening an existing file for writing keeps its old mode. Had the save simply reused the 0644
    // leftover, the rename would have carried that mode onto the session file.
    EXPECT_EQ(mode_of(dir / "mtg-one.json"), 0600u);
    EXPECT_EQ(store.load("mtg-one")->title, "renamed");
}

TEST_F(MeetingStoreTest, SaveAndLoadErrors) {
    MeetingStore missing(tmp.path() / "nowhere");
    auto w = missing.save(session("mtg-a"));
    ASSERT_FALSE(w);
    // The error names the temporary file, not the final one, because that is what a save writes
    // first.
    EXPECT_TRUE(w.error().starts_with("write " + (tmp.path() / "nowhere" / "mtg-a.json.tmp").string() + ": "))
        << w.error();
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));

    // The rename's target is a folder that is not empty: the earlier state
    // stays and the temporary file remains.
    fs::create_directories(dir / "mtg-blocked.json" / "inside");
    auto r = store.save(session("mtg-blocked"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("rename " + (dir / "mtg-blocked.json").string() + ": ")) << r.error();
    EXPECT_TRUE(fs::exists(dir / "mtg-blocked.json.tmp"));

    auto nf = store.load("mtg-none");
    ASSERT_FALSE(nf);
    EXPECT_TRUE(nf.error().starts_with("meeting mtg-none not found: ")) << nf.error();
    // This file exists and is valid JSON but does not parse as a session, so the error must be
    // "unreadable" and not "not found".
    testsupport::write_file(dir / "mtg-bad.json", R"({"id":"mtg-bad","status":"closed"})");
    auto bad = store.load("mtg-bad");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("meeting mtg-bad is unreadable: ")) << bad.error();
    // finalize has to load the session first and hands on the load's error word for word.
    EXPECT_EQ(store.finalize("mtg-bad", "t").error(), bad.error());
}

TEST_F(MeetingStoreTest, FinalizeOnceKeepsTheFirstEndTime) {
    ASSERT_TRUE(store.save(session("mtg-run", "2026-01-01T10:00:00", ms::SessionStatus::Running)));
    auto first = store.finalize("mtg-run", "2026-01-01T11:00:00");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->status, ms::SessionStatus::Finalized);
    EXPECT_EQ(first->endedAt, "2026-01-01T11:00:00");
    EXPECT_EQ(*store.load("mtg-run"), *first);
    // The second finalize must return the stored meeting without writing: 11:00 stays although
    // 12:00 is passed, and an unchanged modification time shows that the file was not saved again.
    const auto before = fs::last_write_time(dir / "mtg-run.json");
    auto second = store.finalize("mtg-run", "2026-01-01T12:00:00");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(fs::last_write_time(dir / "mtg-run.json"), before);
    EXPECT_TRUE(store.finalize("mtg-gone", "t").error().starts_with("meeting mtg-gone not found: "));
}

TEST_F(MeetingStoreTest, DeleteCases) {
    // Session and audio folder: both go.
    ASSERT_TRUE(store.save(session("mtg-both")));
    testsupport::write_file(dir / "mtg-both.audio" / "mic-00000-000000000-000015000-unknown.wav", "x");
    EXPECT_TRUE(store.delete_meeting("mtg-both"));
    // No audio folder: only the session file, and it succeeds.
    ASSERT_TRUE(store.save(session("mtg-noaudio")));
    EXPECT_TRUE(store.delete_meeting("mtg-noaudio"));
    EXPECT_TRUE(fs::is_empty(dir));
    // No session file: the audio folder goes, then the delete fails.
    testsupport::write_file(dir / "mtg-orphan.audio" / "upload.json", "{}");
    auto r = store.delete_meeting("mtg-orphan");
    ASSERT_FALSE(r);
    // The audio goes before the session file, so the missing session file is noticed only once the
    // folder has been removed.
    EXPECT_TRUE(r.error().starts_with("delete mtg-orphan: ")) << r.error();
    EXPECT_TRUE(fs::is_empty(dir));
    // A link named like the audio folder is removed as an entry, never followed.
    fs::create_directories(tmp.path() / "elsewhere");
    testsupport::write_file(tmp.path() / "elsewhere" / "keep.wav", "keep");
    ASSERT_TRUE(store.save(session("mtg-link")));
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir / "mtg-link.audio");
    EXPECT_TRUE(store.delete_meeting("mtg-link"));
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "keep.wav"));
}

TEST_F(MeetingStoreTest, DeleteOfAnAudioFolderThatWillNotGoKeepsTheSession) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes what the permissions keep";
    ASSERT_TRUE(store.save(session("mtg-stuck")));
    testsupport::write_file(dir / "mtg-stuck.audio" / "inner" / "a.wav", "x");
    // Without write permission on the inner folder, a.wav cannot be unlinked, so removing the
    // audio folder fails partway.
    fs::permissions(dir / "mtg-stuck.audio" / "inner", fs::perms(0500));
    auto r = store.delete_meeting("mtg-stuck");
    // Permissions come back before the first assertion, because a failing ASSERT returns at once
    // and would leave a folder that the clean-up of tmp cannot remove.
    fs::permissions(dir / "mtg-stuck.audio" / "inner", fs::perms(0700));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("delete mtg-stuck audio: ")) << r.error();
    // A delete that fails on the audio stops before the session file, so the meeting can still be
    // loaded and the delete tried again.
    EXPECT_TRUE(fs::exists(dir / "mtg-stuck.json"));
}

TEST_F(MeetingStoreTest, HoldsNothing) {
    const auto wav = [&](const std::string& id, const std::string& name, size_t bytes) {
        testsupport::write_file(dir / (id + ".audio") / name, std::string(bytes, 'x'));
    };
    auto empty = session("mtg-empty");
    EXPECT_TRUE(store.holds_nothing(empty));  // no audio folder at all
    // 44 bytes is the length of a plain WAV header, so a chunk of exactly that size has no samples
    // and counts as empty.
    wav("mtg-empty", "mic-00000-000000000-000015000-unknown.wav", 44);
    // The 9000-byte files are far above the header size, so it can only be their names that keep
    // them from counting.
    wav("mtg-empty", "system-00000-000000000-000015000-unknown.WAV", 9000);  // not "wav" exactly
    wav("mtg-empty", ".wav", 9000);                                          // no extension
    wav("mtg-empty", "mic-00001.wav.tmp", 9000);
    wav("mtg-empty", "upload.json", 9000);
    EXPECT_TRUE(store.holds_nothing(empty));
    // One byte past the header is enough: the same chunk rewritten with 45 bytes makes the meeting
    // hold something.
    wav("mtg-empty", "mic-00000-000000000-000015000-unknown.wav", 45);
    EXPECT_FALSE(store.holds_nothing(empty));

    // A running meeting never counts as empty, even with no segments and no audio, since it may
    // still be recording.
    EXPECT_FALSE(store.holds_nothing(session("mtg-run", "t", ms::SessionStatus::Running)));
    EXPECT_FALSE(store.holds_nothing(with_segment(session("mtg-seg"))));
    auto cloud = session("mtg-cloud");
    cloud.cloud = ms::CloudMeeting{};
    // A cloud part alone is not content; its transcript needs at least one line, as the next check
    // shows.
    EXPECT_TRUE(store.holds_nothing(cloud));
    cloud.cloud->transcript.push_back({ms::Source::System, "S1", "A", std::nullopt, 0, 1, "hi"});
    EXPECT_FALSE(store.holds_nothing(cloud));

    // A link to a large file counts by its own size.
    fs::create_directories(dir / "mtg-link.audio");
    testsupport::write_file(tmp.path() / "big.wav", std::string(9000, 'x'));
    fs::create_symlink(tmp.path() / "big.wav", dir / "mtg-link.audio" / "mic-00000-0-1-x.wav");
    EXPECT_TRUE(store.holds_nothing(session("mtg-link")));
    // An id that breaks the rule counts its audio as empty.
    EXPECT_TRUE(store.holds_nothing(session("../x")));
}

TEST_F(MeetingStoreTest, ListNewestFirstSkippingWhatDoesNotCount) {
    ASSERT_TRUE(store.save(with_segment(session("mtg-old", "2026-01-01T09:00:00"))));
    ASSERT_TRUE(store.save(with_segment(session("mtg-new", "2026-01-03T09:00:00"))));
    // This one has no segments and is listed only because it is running. The finalized mtg-nothing
    // below is just as empty and is left out, though its start time is the newest.
    ASSERT_TRUE(store.save(session("mtg-mid", "2026-01-02T09:00:00", ms::SessionStatus::Running)));
    ASSERT_TRUE(store.save(session("mtg-nothing", "2026-01-04T09:00:00")));
    testsupport::write_file(dir / "mtg-broken.json", "{not json");
    // With the start "2027" this would head the list if a temporary file were ever read as a
    // meeting.
    testsupport::write_file(dir / "mtg-tmp.json.tmp", ms::to_file_json(with_segment(session("mtg-tmp", "2027"))));
    testsupport::write_file(dir / "notes.txt", "x");
    fs::create_directories(dir / "mtg-old.audio");
    // The row's id is the one inside the file.
    testsupport::write_file(dir / "renamed.json", ms::to_file_json(with_segment(session("mtg-inner", "2025"))));

    std::vector<std::string> ids;
    for (const auto& row : store.list()) ids.push_back(row.id);
    // Start times compare as text, so "2025" sorts after every 2026 date. The unreadable file is
    // skipped and does not make the whole list fail.
    EXPECT_EQ(ids, (std::vector<std::string>{"mtg-new", "mtg-mid", "mtg-old", "mtg-inner"}));
    // list only hides an empty meeting; the sweep is what removes it, and it returns the ids it
    // removed.
    EXPECT_EQ(store.sweep_empty(), std::vector<std::string>{"mtg-nothing"});

    // A folder that does not exist gives an empty result, not an error.
    EXPECT_TRUE(MeetingStore(tmp.path() / "nowhere").list().empty());
    EXPECT_TRUE(MeetingStore(tmp.path() / "nowhere").sweep_empty().empty());
}

TEST_F(MeetingStoreTest, RowFields) {
    auto s = with_segment(with_segment(session("mtg-row", "2026-01-01T10:00:00")));
    s.endedAt = "2026-01-01T11:00:00";
    s.sources.system = true;
    // A summary of nothing but white space must read as hasSummary false.
    s.summary = " \n\t ";
    ASSERT_TRUE(store.save(s));
    auto rows = store.list();
    ASSERT_EQ(rows.size(), 1u);
    // Comparing the dumped text checks the order of the keys as well. Without a cloud part the
    // cloudState key is left out altogether.
    EXPECT_EQ(meeting::row_json(rows[0]).dump(),
              R"({"id":"mtg-row","title":"Meeting mtg-row","startedAt":"2026-01-01T10:00:00",)"
              R"("endedAt":"2026-01-01T11:00:00","status":"finalized","segmentCount":2,"mic":true,"system":true,)"
              R"("hasSummary":false})");

    s.summary = "A summary";
    // Unlike cloudState, a missing end time keeps its key and is written as null.
    s.endedAt.reset();
    s.cloud = ms::CloudMeeting{};
    s.cloud->state = ms::CloudState::SignedOut;
    ASSERT_TRUE(store.save(s));
    rows = store.list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(meeting::row_json(rows[0]).dump(),
              R"({"id":"mtg-row","title":"Meeting mtg-row","startedAt":"2026-01-01T10:00:00",)"
              R"("endedAt":null,"status":"finalized","segmentCount":2,"mic":true,"system":true,)"
              R"("hasSummary":true,"cloudState":"signedOut"})");
}

TEST_F(MeetingStoreTest, StartUpClosesRunningMeetingsThenSweepsEmptyOnes) {
    testsupport::LogCapture logs;
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Starts from a wider mode, so the 0700 checked below can only come from the recovery.
    fs::permissions(dir, fs::perms(0755));
    ASSERT_TRUE(store.save(with_segment(session("mtg-cut", "2026-01-01T10:00:00", ms::SessionStatus::Running))));
    // Nothing was recorded here, but while it is marked running the sweep would pass it over.
    // Recovery has to close it first, which is why the two steps run in this order.
    ASSERT_TRUE(store.save(session("mtg-blank", "2026-01-01T10:00:00", ms::SessionStatus::Running)));
    ASSERT_TRUE(store.save(with_segment(session("mtg-done"))));
    meeting::recover_at_startup(store);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[meeting] closed mtg-cut, left recording by a previous run"));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[meeting] closed mtg-blank, left recording by a previous run"));
    EXPECT_FALSE(logs.contains(logging::Level::Info, "mtg-done"));
    auto cut = store.load("mtg-cut");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, ms::SessionStatus::Finalized);
    ASSERT_TRUE(cut->endedAt);
    // The end time is taken from the clock at recovery, so only its length can be checked: 19
    // characters, the same form as the start time.
    EXPECT_EQ(cut->endedAt->size(), std::string("2026-01-01T10:00:00").size());

    meeting::sweep_at_setup(store);
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[meeting] removed 1 meeting(s) that recorded nothing"));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"mtg-cut.json", "mtg-done.json"}));
    const size_t lines = logs.records().size();
    meeting::sweep_at_setup(store);  // nothing left to remove: no line
    EXPECT_EQ(logs.records().size(), lines);
}

TEST_F(MeetingStoreTest, StartUpMakesTheFolderOwnerOnly) {
    // Neither "data" nor "meetings" exists yet, so the recovery has to create the parent folder
    // too.
    MeetingStore fresh(tmp.path() / "data" / "meetings");
    meeting::recover_at_startup(fresh);
    EXPECT_TRUE(fs::is_directory(fresh.dir()));
    EXPECT_EQ(mode_of(fresh.dir()), 0700u);
}

TEST_F(MeetingStoreTest, CopiesShareOneLock) {
    MeetingStore copy = store;
    EXPECT_EQ(&copy.lock(), &store.lock());
    // The lock belongs to a store and its copies, not to the folder: a store built separately on
    // the same path does not exclude this one.
    EXPECT_NE(&MeetingStore(dir).lock(), &store.lock());
    // finalize waits for a holder of the lock.
    ASSERT_TRUE(store.save(session("mtg-wait", "t", ms::SessionStatus::Running)));
    std::unique_lock held(store.lock());
    std::thread t([&] { (void)copy.finalize("mtg-wait", "end"); });
    // Gives the thread time to reach finalize. If it is slower than 50 ms the next check still
    // passes, so a busy machine cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // load is called here by the thread that holds the lock, so it must not wait for that lock
    // itself.
    EXPECT_EQ(store.load("mtg-wait")->status, ms::SessionStatus::Running);
    // Must come before the join: the thread cannot end while finalize is waiting for this lock.
    held.unlock();
    t.join();
    EXPECT_EQ(store.load("mtg-wait")->status, ms::SessionStatus::Finalized);
}

}  // namespace meeting_store_test
