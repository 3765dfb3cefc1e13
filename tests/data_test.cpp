/*
 * Runs the dictation counter and the deletion of recordings on real files in temporary folders.
 * Counting is table-driven: each text is written to a log file and its count compared. Deletion
 * tests fill the audio folder, give files and links chosen modification times, then check both the
 * returned number and what is left on disk, since either could be wrong alone. Where ages matter,
 * times are set relative to a clock reading taken before the call, with margins wide enough for
 * the time that passes in between.
 */
#include "data.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include "dictationlog.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// ---- dictation_count -----------------------------------------------------

TEST(DataDictationCount, CountsNonBlankLines) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        uint64_t expected;
    };
    // Invalid UTF-8 anywhere makes the whole count 0, even after good records. The long cases
    // place bytes around offset 65536: 65535 spaces leave one byte of the three-byte space in the
    // first piece and two in the second, while 65534 line feeds leave two and one. The 140000-byte
    // record starts at offset 1 and passes 131072, so it touches three pieces.
    const Case cases[] = {
        {"three records and two blank lines", "{\"a\":1}\n\n{\"a\":2}\n   \n{\"a\":3}\n", 3},
        {"no final line feed", "{\"a\":1}\n{\"a\":2}", 2},
        {"crlf", "{\"a\":1}\r\n\r\n{\"a\":2}\r\n", 2},
        {"a half-written last line still counts", "{\"a\":1}\n{\"a\":", 2},
        {"empty", "", 0},
        {"only whitespace", " \t\n\r\n\f\v\n\n", 0},
        {"unicode spaces are blank", "\xc2\xa0\n\xe3\x80\x80\xe2\x80\x83\n{}\n", 1},
        {"a zero-width space is not blank", "\xe2\x80\x8b\n", 1},
        {"non-ascii records", "{\"raw\":\"Grüße\"}\n{\"raw\":\"東京\"}\n", 2},
        {"invalid utf-8", "{\"a\":1}\n{\"raw\":\"\xff\"}\n", 0},
        {"truncated utf-8 sequence", "{\"a\":1}\n\xe3\x80", 0},
        // The log is read in pieces of 64 KiB: a character or a line that
        // spans two pieces counts as it would in one.
        {"a character across two pieces", std::string(65535, ' ') + "\xe3\x80\x80\n{}\n", 1},
        {"a space across two pieces", std::string(65534, '\n') + "\xe3\x80\x80\n\n", 0},
        {"a bad byte in the second piece", std::string(65536, '\n') + "{}\n\xff\n", 0},
        {"a record across three pieces", "\n" + std::string(140000, 'x') + "\n \n{}", 2},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.path() / "dictation.jsonl";
        // The temporary stream closes at the end of this statement, so the text is flushed before
        // the count reads it; truncation removes the previous case.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(data::dictation_count(path), c.expected) << c.name;
    }
    EXPECT_EQ(data::dictation_count(dir.path() / "missing.jsonl"), 0u);
    EXPECT_EQ(data::dictation_count(dir.path()), 0u) << "a folder";
}

// ---- delete_recordings ---------------------------------------------------

void touch(const fs::path& path, const std::string& content = "RIFF") {
    // The stream creates no folders and a failed open goes unnoticed here, so the parent folder
    // must exist before the call.
    std::ofstream(path, std::ios::binary) << content;
}

// Sets access and modification time alike. With follow false a link itself is stamped, which a
// dangling link needs because there is no target to reach. An ASSERT in a helper leaves just the
// helper, so the calling test runs on after a failure.
void set_mtime(const fs::path& path, system_clock::time_point when, bool follow = true) {
    auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    // Whole seconds and the remainder: 1'500'000'000 ns becomes 1 s and 500'000'000 ns. Times
    // before 1970 would give a negative remainder, which utimensat rejects.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A set, because directory iteration has no promised order. Subfolders appear by name and are not
// entered.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(DataDeleteRecordings, WithoutAnAgeDeletesEveryWavFileAndNothingElse) {
    testsupport::TempHome home;
    testsupport::TempDir outside;
    const std::vector<float> samples = {0.1f, 0.2f};
    ASSERT_TRUE(dictationlog::save_audio("2025-03-04T10:20:30+01:00", samples));
    ASSERT_TRUE(dictationlog::save_audio("2025-03-05T10:20:30+01:00", samples));
    const fs::path audio = dictationlog::audio_dir();
    touch(audio / "not-ours.wav", "anything");
    // The last dot starts the extension, so this name is "." plus ".wav" and counts as a
    // recording, whereas ".wav" further down is a name without an extension.
    touch(audio / "..wav");
    touch(audio / "notes.txt");
    touch(audio / "x.WAV");
    touch(audio / "clip.wav.bak");
    touch(audio / ".wav");
    fs::create_directory(audio / "y.wav");
    touch(audio / "y.wav" / "inner.wav");
    touch(outside.path() / "target.wav");
    fs::create_symlink(outside.path() / "target.wav", audio / "link.wav");
    touch(home.data() / "dictation.jsonl", "{}\n");

    // The two saved recordings, not-ours.wav, ..wav and link.wav make 5. The link goes but its
    // target stays, and the folder y.wav is kept with its contents.
    EXPECT_EQ(data::delete_recordings(std::nullopt), 5u);

    EXPECT_EQ(names_in(audio), (std::set<std::string>{"notes.txt", "x.WAV", "clip.wav.bak", ".wav", "y.wav"}));
    EXPECT_TRUE(fs::exists(audio / "y.wav" / "inner.wav"));
    EXPECT_TRUE(fs::exists(outside.path() / "target.wav"));
    EXPECT_EQ(data::dictation_count(home.data() / "dictation.jsonl"), 1u);
    EXPECT_EQ(data::delete_recordings(std::nullopt), 0u);
}

TEST(DataDeleteRecordings, WithAnAgeDeletesOnlyRecordingsOlderThanTheCutoff) {
    testsupport::TempHome home;
    testsupport::TempDir outside;
    const fs::path audio = dictationlog::audio_dir();
    const auto now = system_clock::now();
    // The call works out its own cutoff slightly later than this one, so the files near the edge
    // sit 60 s to either side of it.
    const auto cutoff = now - 7 * 24h;
    struct File {
        const char* name;
        system_clock::time_point mtime;
        bool deleted;
    };
    const File files[] = {
        {"fresh.wav", now, false},
        {"just-inside.wav", cutoff + 60s, false},
        {"just-outside.wav", cutoff - 60s, true},
        {"month-old.wav", now - 30 * 24h, true},
        {"month-old.txt", now - 30 * 24h, false},
        {"from-the-future.wav", now + 24h, false},
    };
    for (const auto& f : files) {
        touch(audio / f.name);
        set_mtime(audio / f.name, f.mtime);
    }
    // Links are judged by their own time, not their target's: an old
    // dangling link goes, a recent link to an old file stays.
    fs::create_symlink(outside.path() / "gone.wav", audio / "dangling-old.wav");
    set_mtime(audio / "dangling-old.wav", now - 30 * 24h, false);
    touch(outside.path() / "old-target.wav");
    set_mtime(outside.path() / "old-target.wav", now - 30 * 24h);
    fs::create_symlink(outside.path() / "old-target.wav", audio / "recent-link.wav");
    set_mtime(audio / "recent-link.wav", now, false);

    // just-outside.wav, month-old.wav and the old dangling link.
    EXPECT_EQ(data::delete_recordings(7), 3u);

    for (const auto& f : files) EXPECT_EQ(fs::exists(audio / f.name), !f.deleted) << f.name;
    // Asks about the link itself: exists() follows links and would be false for a dangling one
    // even if it had not been deleted.
    EXPECT_FALSE(fs::is_symlink(audio / "dangling-old.wav"));
    EXPECT_TRUE(fs::is_symlink(audio / "recent-link.wav"));
    EXPECT_TRUE(fs::exists(outside.path() / "old-target.wav"));
}

TEST(DataDeleteRecordings, AgeZeroDeletesWhatWasModifiedBeforeTheCall) {
    testsupport::TempHome home;
    const fs::path audio = dictationlog::audio_dir();
    const auto now = system_clock::now();
    touch(audio / "a.wav");
    set_mtime(audio / "a.wav", now - 2s);
    touch(audio / "b.wav");
    set_mtime(audio / "b.wav", now - 3 * 24h);
    touch(audio / "later.wav");
    set_mtime(audio / "later.wav", now + 1h);

    // Age 0 still compares times, unlike no age at all: the files 2 s and 3 days old go, while the
    // one stamped an hour ahead stays.
    EXPECT_EQ(data::delete_recordings(0), 2u);
    EXPECT_EQ(names_in(audio), (std::set<std::string>{"later.wav"}));
}

TEST(DataDeleteRecordings, AgesBeyondTheClockRangeDeleteNothing) {
    testsupport::TempHome home;
    const fs::path audio = dictationlog::audio_dir();
    touch(audio / "recent.wav");
    touch(audio / "old.wav");
    set_mtime(audio / "old.wav", system_clock::time_point(sys_days{1990y / 1 / 1}));

    // 200'000 days are about 1.73e19 ns, more than a signed 64-bit nanosecond count can hold
    // (about 9.22e18). Wrapped around, the cutoff would land some 37 years in the future and both
    // files would be deleted.
    for (uint32_t days : {200'000u, std::numeric_limits<uint32_t>::max()})
        EXPECT_EQ(data::delete_recordings(days), 0u) << days;
    EXPECT_EQ(names_in(audio), (std::set<std::string>{"old.wav", "recent.wav"}));
}

TEST(DataDeleteRecordings, UnlistableFolderDeletesNothing) {
    testsupport::TempHome home;
    fs::create_directories(home.data());
    // With a plain file in the folder's place there is nothing to list; both kinds of call must
    // return 0 and leave that file alone.
    touch(home.data() / "audio", "a file where the folder should be");
    EXPECT_EQ(data::delete_recordings(std::nullopt), 0u);
    EXPECT_EQ(data::delete_recordings(1), 0u);
    EXPECT_TRUE(fs::is_regular_file(home.data() / "audio"));
}

}  // namespace
