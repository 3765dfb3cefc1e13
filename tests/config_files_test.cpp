/*
 * Tests the file layer below the settings: folders, atomic writes and creates, the sweep of old
 * temporaries, moves into the data folder, ids, text reading and the refusal of anything that is
 * not a regular file. Tests that go through the home folder use a TempHome, while those that pass
 * their own path mostly use a TempDir. Beyond the content, many cases check what is left on disk:
 * permission bits, stray temporaries, and files that must stay where they were after a failure.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "config.h"
#include "support/temp_home.h"

namespace config_files_test {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::TempHome;

using testsupport::read_file;
using testsupport::write_file;

namespace {

// Drops the file type and keeps the permission bits with setuid, setgid and sticky. If stat fails,
// the zeroed struct gives 0, which matches no mode expected in these tests.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the time back instead of waiting. It uses the file system's own clock, whose epoch may
// differ from that of system_clock.
void age(const fs::path& p, std::chrono::seconds by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

// Lists hidden files too, so a temporary with a leading dot cannot go unnoticed. Sorted, because a
// folder is read in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ConfigFolders, LiveUnderHomeAndAreCreated) {
    TempHome home;
    auto settings = config::app_config_dir();
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, home.settings());
    EXPECT_TRUE(fs::is_directory(home.settings()));
    EXPECT_EQ(config::persistent_data_dir(), home.data());
    EXPECT_TRUE(fs::is_directory(home.data()));
    EXPECT_EQ(config::models_dir(), home.settings() / "models");
    EXPECT_EQ(config::config_path(), home.settings() / "config.json");

    // Deleting the data folder while running is repaired by the next call.
    fs::remove_all(home.data());
    EXPECT_TRUE(fs::is_directory(config::persistent_data_dir()));
}

TEST(ConfigFolders, EmptyHomeFallsBackToThePasswordDatabase) {
    TempHome home;
    ::setenv("HOME", "", 1);
    auto h = config::home_dir();
    ASSERT_TRUE(h);
    // An empty HOME has to count as not set. Taken literally, it would make each path relative to
    // the current folder.
    EXPECT_FALSE(h->empty());
    EXPECT_NE(*h, fs::path(""));
}

TEST(ConfigAtomicWrite, ReplacesContentWithOwnerOnlyModes) {
    TempDir dir;
    const fs::path target = dir.path() / "state.json";
    // With no umask in force, 0600 can only come from the function itself. The umask belongs to
    // the whole process, so it is put back right after the call.
    const mode_t old_umask = ::umask(0);
    ASSERT_TRUE(config::write_atomically(target, "one"));
    ::umask(old_umask);
    EXPECT_EQ(read_file(target), "one");
    EXPECT_EQ(mode_of(target), 0600u);

    ::chmod(target.c_str(), 0755);
    ASSERT_TRUE(config::write_atomically(target, "two"));
    EXPECT_EQ(read_file(target), "two");
    // A replaced file keeps the owner's bits of the old one and loses the rest: 0755 becomes 0700,
    // and 0644 below becomes 0600.
    EXPECT_EQ(mode_of(target), 0700u);

    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(config::write_atomically(target, "three"));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});  // no temporary left
}

TEST(ConfigAtomicWrite, MissingFolderFailsWithoutCreatingAnything) {
    TempDir dir;
    auto r = config::write_atomically(dir.path() / "nope" / "x.json", "data");
    ASSERT_FALSE(r);
    // A missing parent folder is reported, not created.
    EXPECT_TRUE(r.error().not_found());
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ConfigAtomicWrite, FailedRenameKeepsTheOldTargetAndRemovesTheTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "t";
    fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
    auto r = config::write_atomically(target, "data");
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The failed write has to clean up after itself: a leftover temporary would be a second name
    // here.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});
}

TEST(ConfigCreateAtomically, SecondCreateFailsAndKeepsTheFirst) {
    TempDir dir;
    const fs::path target = dir.path() / "device-id";
    ASSERT_TRUE(config::create_atomically(target, "first"));
    auto second = config::create_atomically(target, "second");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().already_exists());
    // The loser must not touch the content, and its own temporary must be gone as well, as the
    // list of names shows.
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"device-id"});
}

TEST(ConfigCreateAtomically, ConcurrentCreatorsHaveExactlyOneWinner) {
    TempDir dir;
    const fs::path target = dir.path() / "device-id";
    // Counted apart so that all eight threads are accounted for: 1 winner and 7 told that the file
    // exists. Any other error would leave the second count short.
    std::atomic<int> winners{0}, already{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto r = config::create_atomically(target, "writer" + std::to_string(i));
            if (r) ++winners;
            else if (r.error().already_exists()) ++already;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(already.load(), 7);
    // Which thread wins is open; the file just has to hold a writer's text and not be empty.
    EXPECT_TRUE(read_file(target).starts_with("writer"));
}

TEST(ConfigNewPrivateFile, IsOwnerOnlyWhateverTheUmaskAndRefusesExisting) {
    TempDir dir;
    // This umask also takes the owner's write bit: 0600 would come out as 0400. The mode therefore
    // has to be set apart from the creation.
    const mode_t old_umask = ::umask(0277);
    auto fd = config::new_private_file(dir.path() / "k");
    ::umask(old_umask);
    ASSERT_TRUE(fd);
    ::close(*fd);
    EXPECT_EQ(mode_of(dir.path() / "k"), 0600u);
    auto again = config::new_private_file(dir.path() / "k");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().already_exists());
}

TEST(ConfigSweep, RemovesOnlyOldTemporariesOfThatTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "config.json";
    const std::string hex = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool removed;
    };
    // A temporary is removed if it has the leading dot, this target's name, either 32 lowercase
    // hex digits or two numbers joined by a dot, and enough age: 120 seconds is enough, 30 is not.
    // Each kept entry misses one of these, such as capital letters, a single number, an empty
    // part, 31 digits or another file's name.
    const Case cases[] = {
        {".config.json." + hex + ".tmp", std::chrono::seconds(120), true},
        {".config.json.fedcba9876543210fedcba9876543210.tmp", std::chrono::seconds(30), false},
        {".config.json.0123456789ABCDEF0123456789ABCDEF.tmp", std::chrono::seconds(120), false},
        {".config.json.123.456.tmp", std::chrono::seconds(120), true},
        {".config.json.123.tmp", std::chrono::seconds(120), false},
        {".config.json..tmp", std::chrono::seconds(120), false},
        {".config.json.123..tmp", std::chrono::seconds(120), false},
        {".auth.json." + hex + ".tmp", std::chrono::seconds(120), false},
        {".config.json." + hex.substr(1) + ".tmp", std::chrono::seconds(120), false},
        {"config.json." + hex + ".tmp", std::chrono::seconds(120), false},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / c.name, "x");
        // Must follow the write, which would otherwise set the time to now again.
        age(dir.path() / c.name, c.age);
    }
    write_file(dir.path() / ".config.json.1.2.tmp", "future");
    // The name fits the pattern, so just the date protects this file. Its age is negative and must
    // not be taken for a very large one.
    fs::last_write_time(dir.path() / ".config.json.1.2.tmp", fs::file_time_type::clock::now() + std::chrono::hours(1));

    config::sweep_stale_temps(target);
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir.path() / c.name), c.removed) << c.name;
    EXPECT_TRUE(fs::exists(dir.path() / ".config.json.1.2.tmp"));
}

TEST(ConfigMigrate, DictationLogMovesByAppendingOnlyWhenTheDataFolderHasNone) {
    TempHome home;
    fs::create_directories(home.settings());
    write_file(home.settings() / "dictation.jsonl", "a\nb\nc\n");
    config::migrate_into_persistent("dictation.jsonl");
    EXPECT_EQ(read_file(home.data() / "dictation.jsonl"), "a\nb\nc\n");
    EXPECT_FALSE(fs::exists(home.settings() / "dictation.jsonl"));

    // Both present: the data folder's copy counts, nothing moves.
    write_file(home.settings() / "dictation.jsonl", "old\n");
    config::migrate_into_persistent("dictation.jsonl");
    EXPECT_EQ(read_file(home.data() / "dictation.jsonl"), "a\nb\nc\n");
    // The old log stays as well, so its lines are not lost even though they are not merged.
    EXPECT_TRUE(fs::exists(home.settings() / "dictation.jsonl"));
}

TEST(ConfigMigrate, EmptyDictationLogIsRemovedWithoutANewFile) {
    TempHome home;
    fs::create_directories(home.settings());
    write_file(home.settings() / "dictation.jsonl", "");
    config::migrate_into_persistent("dictation.jsonl");
    EXPECT_FALSE(fs::exists(home.settings() / "dictation.jsonl"));
    // There is nothing to carry over, so no empty log may appear in the data folder.
    EXPECT_FALSE(fs::exists(home.data() / "dictation.jsonl"));
}

TEST(ConfigMigrate, HistoryMovesWithOneRename) {
    TempHome home;
    fs::create_directories(home.settings());
    write_file(home.settings() / "history.json", "[\"x\"]");
    ::chmod((home.settings() / "history.json").c_str(), 0640);
    // Notes the inode before the move; a rename within one file system keeps it, while a copy
    // would get a new one.
    struct stat before {};
    ::stat((home.settings() / "history.json").c_str(), &before);
    config::migrate_into_persistent("history.json");
    struct stat after {};
    ASSERT_EQ(::stat((home.data() / "history.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // renamed, not copied
    // The mode travels with the file, so 0640 is not narrowed to 0600 as an atomic write would do.
    EXPECT_EQ(mode_of(home.data() / "history.json"), 0640u);
    EXPECT_FALSE(fs::exists(home.settings() / "history.json"));
}

TEST(ConfigUuid, IsVersionFourWithTheRfcVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto u = config::uuid_v4_hex();
        ASSERT_TRUE(u);
        ASSERT_EQ(u->size(), 32u);
        // Without dashes, digit 12 holds the version and digit 16 the variant. The variant's top
        // two bits are 10, which leaves 8, 9, a and b.
        EXPECT_EQ((*u)[12], '4');
        EXPECT_NE(std::string("89ab").find((*u)[16]), std::string::npos);
        EXPECT_EQ(u->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*u);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(ConfigReadText, RejectsInvalidUtf8) {
    TempDir dir;
    write_file(dir.path() / "bad", std::string("ok\xff\xfe", 4));
    write_file(dir.path() / "good", "héllo");
    EXPECT_FALSE(config::read_text_file(dir.path() / "bad"));
    EXPECT_EQ(config::read_text_file(dir.path() / "good").value(), "héllo");
    // The accepted texts use characters of one to four bytes. The refused ones include characters
    // cut short, an overlong form, a surrogate and a value beyond the end of Unicode.
    const std::pair<std::string, bool> cases[] = {
        {"plain", true}, {"\xc3\xa9", true}, {"\xe2\x80\x94", true}, {"\xf0\x9f\x98\x80", true},
        {"\xc3", false}, {"\xe2\x80", false}, {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
    };
    for (auto& [s, ok] : cases) {
        write_file(dir.path() / "case", s);
        // PrintToString escapes the bytes, so a failure message stays readable for broken text.
        EXPECT_EQ(config::read_text_file(dir.path() / "case").has_value(), ok) << testing::PrintToString(s);
    }
}

// A pipe (or a folder) where one of the program's files belongs is refused
// at once and left as it is, by the readers, the truncating open and the
// move of an old log. A call that does wait on the pipe is let go after a
// bound (the pipe opened from both ends), so the test fails instead of hanging.
TEST(ConfigOpenRegular, APipeOrFolderIsRefusedAtOnceAndLeftAsItIs) {
    TempHome home;
    fs::create_directories(home.settings());
    const fs::path pipe = home.settings() / "pipe", folder = home.settings() / "folder";
    // Nobody opens the other end, so a plain open of this pipe for reading or for writing would
    // wait forever.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directories(folder);
    auto without_waiting = [&](const std::string& what, auto step) {
        // Runs the step on its own thread, because a thread stuck in open() cannot time itself
        // out.
        auto done = std::async(std::launch::async, step);
        bool waited = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() < deadline) continue;
            waited = true;
            // Opening for both reading and writing gives a waiting open its partner and does not
            // wait itself. The loop goes on until the step is finished, as it may open the pipe
            // more than once.
            const int end = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
            if (end >= 0) ::close(end);
        }
        EXPECT_FALSE(waited) << what << " waited on the pipe";
        return done.get();
    };
    for (const fs::path& p : {pipe, folder}) {
        const std::string name = p.filename().string();
        auto read = without_waiting("reading the " + name, [&] { return config::read_file(p); });
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().message, "not a regular file") << name;
        auto emptied = without_waiting("emptying the " + name, [&] {
            return config::open_regular(p, O_WRONLY | O_CREAT | O_TRUNC);
        });
        EXPECT_FALSE(emptied) << name;
        // Closes the descriptor in case the open wrongly succeeded, so a failing run does not leak
        // it.
        if (emptied) ::close(*emptied);
    }
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_TRUE(fs::is_directory(folder));

    // An old log that is a pipe is not moved over.
    fs::rename(pipe, home.settings() / "dictation.jsonl");
    without_waiting("moving the old log", [] {
        config::migrate_into_persistent("dictation.jsonl");
        return 0;
    });
    // The pipe stays at the old place under the log's name, and the data folder gets no log from
    // it.
    EXPECT_TRUE(fs::is_fifo(home.settings() / "dictation.jsonl"));
    EXPECT_FALSE(fs::exists(home.data() / "dictation.jsonl"));

    // A regular file is opened, and emptied when asked.
    write_file(home.settings() / "kept", "abc");
    auto opened = config::open_regular(home.settings() / "kept", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(opened);
    // The caller must get an ordinary blocking descriptor, even if the open itself used O_NONBLOCK
    // to get past a pipe.
    EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0);
    ::close(*opened);
    EXPECT_EQ(read_file(home.settings() / "kept"), "");
}

}  // namespace config_files_test
