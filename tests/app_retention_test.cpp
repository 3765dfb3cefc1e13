// The history retention of the start-up: which lines of the dictation log go,
// and what happens to the file and the kept recordings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/chrono.h>

#include "app_retention.h"
#include "config.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using app::retention::prune_log;

// 2026-12-16T12:00:00Z
const system_clock::time_point kCutoff = sys_days{year{2026} / December / 16} + hours{12};

// Each case goes through pruning as a one-line log of its own, so the count is 1 or 0 and no line
// can affect another's verdict. A line that can't be dated is kept, however old it may be.
TEST(AppRetentionLog, OnlyObjectsWhoseTsIsStrictlyBeforeTheCutoffGo) {
    struct Case {
        const char* what;
        std::string line;
        bool removed;
    };
    // Offsets must be applied before comparing: 13:00+01:00 is 12:00Z, equal to the cut-off and
    // kept, while 12:30+01:00 is 11:30Z and goes, although its clock digits read later than 12:00.
    const Case cases[] = {
        {"a second older", R"({"ts":"2026-12-16T11:59:59Z","text":"a"})", true},
        {"exactly the cut-off", R"({"ts":"2026-12-16T12:00:00Z"})", false},
        {"the cut-off in another offset", R"({"ts":"2026-12-16T13:00:00+01:00"})", false},
        {"older in another offset", R"({"ts":"2026-12-16T12:30:00+01:00"})", true},
        {"a fraction before", R"({"ts":"2026-12-16T11:59:59.999Z"})", true},
        {"newer", R"({"ts":"2026-12-17T00:00:00Z"})", false},
        {"not JSON", "not json at all", false},
        {"no ts", R"({"text":"old"})", false},
        {"ts not a date", R"({"ts":"yesterday"})", false},
        {"ts a number", R"({"ts":0})", false},
        {"an array", R"(["2020-01-01T00:00:00Z"])", false},
        {"empty line", "", false},
    };
    for (const auto& c : cases) {
        const auto pruned = prune_log(c.line + "\n", kCutoff);
        EXPECT_EQ(pruned.removed, c.removed ? 1u : 0u) << c.what;
        // The text is optional, and an empty string differs from no value: when the sole line
        // goes, an engaged empty string must come back, because an unset optional would not
        // compare equal to it.
        if (c.removed) EXPECT_EQ(pruned.text, std::string()) << c.what;
        else EXPECT_FALSE(pruned.text) << c.what << ": nothing removed, nothing to write";
    }
}

TEST(AppRetentionLog, KeptLinesStayInOrderWithUnixLineBreaks) {
    const std::string old = R"({"ts":"2020-01-01T00:00:00Z"})";
    // Five lines with Windows breaks, the last one unterminated. Only the second has a readable
    // old date; the blank fourth line is content and has to survive.
    const std::string text = "junk\r\n" + old + "\r\n{\"ts\":\"yesterday\"}\r\n\r\n{\"text\":\"x\"}";
    const auto pruned = prune_log(text, kCutoff);
    EXPECT_EQ(pruned.removed, 1u);
    ASSERT_TRUE(pruned.text);
    // Removing one line rewrites the breaks of the others too: each CRLF becomes a bare LF, and
    // the last line gains the break it lacked.
    EXPECT_EQ(*pruned.text, "junk\n{\"ts\":\"yesterday\"}\n\n{\"text\":\"x\"}\n");

    // Everything old: an empty text, not a lone line break.
    EXPECT_EQ(prune_log(old + "\n" + old, kCutoff).text, std::string());
    // A final line break starts no empty line.
    EXPECT_EQ(prune_log(old + "\nkeep\n", kCutoff).text, std::string("keep\n"));
}

class AppRetentionFiles : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so this home and the files put under it are
    // not shared between tests.
    testsupport::TempHome home;
    fs::path log() const { return config::persistent_data_dir() / "dictation.jsonl"; }
    fs::path audio() const { return config::persistent_data_dir() / "audio"; }
    // A recording whose modification time is `age` ago.
    void recording(const std::string& name, hours age) {
        testsupport::write_file(audio() / name, "RIFF");
        const auto when = system_clock::to_time_t(system_clock::now() - age);
        utimbuf times{when, when};
        // A fatal assertion in a helper returns from the helper only; the calling test carries on
        // with a recording of the wrong age.
        ASSERT_EQ(::utime((audio() / name).c_str(), &times), 0);
    }
    static std::string at(system_clock::time_point when) {
        // Doubled braces print as single ones. Flooring drops the fraction, which can make the
        // stamp up to a second older than asked, so the tests keep their ages at least a day away
        // from the cut-off.
        return fmt::format("{{\"ts\":\"{:%FT%TZ}\"}}", floor<seconds>(when));
    }
};

// Zero switches retention off; taken as an age limit of no days, it would remove both of these
// 400-day-old items.
TEST_F(AppRetentionFiles, ZeroDaysKeepsEverythingAndSaysNothing) {
    testsupport::LogCapture logs;
    recording("old.wav", hours(24 * 400));
    const std::string text = at(system_clock::now() - hours(24 * 400)) + "\n";
    testsupport::write_file(log(), text);
    const auto removed = app::retention::apply(0, system_clock::now());
    EXPECT_EQ(removed.recordings, 0u);
    EXPECT_EQ(removed.log_lines, 0u);
    EXPECT_TRUE(fs::exists(audio() / "old.wav"));
    EXPECT_EQ(testsupport::read_file(log()), text);
    EXPECT_FALSE(logs.contains("[data] retention"));
}

TEST_F(AppRetentionFiles, OldLinesAndRecordingsGoAndTheLineSaysHowMany) {
    testsupport::LogCapture logs;
    const auto now = system_clock::now();
    recording("old.wav", hours(24 * 31));
    recording("new.wav", hours(1));
    recording("old.txt", hours(24 * 31));  // not a recording
    const std::string recent = at(now - hours(24 * 29));
    // With 30 days to keep, the ages of 31 and 40 days go and 29 stays. The last line has no
    // break, so an unterminated line is counted as well.
    testsupport::write_file(log(), at(now - hours(24 * 31)) + "\nnot json\n" + recent + "\n" + at(now - hours(24 * 40)));
    const auto removed = app::retention::apply(30, now);
    EXPECT_EQ(removed.recordings, 1u);
    EXPECT_EQ(removed.log_lines, 2u);
    EXPECT_FALSE(fs::exists(audio() / "old.wav"));
    EXPECT_TRUE(fs::exists(audio() / "new.wav"));
    EXPECT_TRUE(fs::exists(audio() / "old.txt"));
    EXPECT_EQ(testsupport::read_file(log()), "not json\n" + recent + "\n");
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[data] retention 30d: removed 1 recordings, 2 log lines"));
}

TEST_F(AppRetentionFiles, NothingOldLeavesTheLogUntouchedAndUnlogged) {
    testsupport::LogCapture logs;
    // The CRLF ending is a second witness: a rewrite would turn it into LF, and the text
    // comparison below would fail.
    const std::string text = at(system_clock::now() - hours(24)) + "\r\n";
    testsupport::write_file(log(), text);
    // An old modification time shows whether the file was written again.
    const auto stamp = system_clock::to_time_t(system_clock::now() - hours(48));
    utimbuf times{stamp, stamp};
    ASSERT_EQ(::utime(log().c_str(), &times), 0);
    const auto removed = app::retention::apply(30, system_clock::now());
    EXPECT_EQ(removed.log_lines, 0u);
    EXPECT_EQ(testsupport::read_file(log()), text);
    struct stat st {};
    ASSERT_EQ(::stat(log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, stamp);
    EXPECT_FALSE(logs.contains("[data] retention"));
}

TEST_F(AppRetentionFiles, RecordingsAloneStillLogWithNoLogLinesAndAllOldLeavesAnEmptyLog) {
    testsupport::LogCapture logs;
    recording("old.wav", hours(24 * 100));
    auto removed = app::retention::apply(90, system_clock::now());  // no log at all
    EXPECT_EQ(removed.recordings, 1u);
    EXPECT_FALSE(fs::exists(log()));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[data] retention 90d: removed 1 recordings, 0 log lines"));

    // The first pass already deleted the recording, so this one has only the log to work on. Its
    // sole line goes, yet the file remains, with no content.
    testsupport::write_file(log(), at(system_clock::now() - hours(24 * 100)) + "\n");
    removed = app::retention::apply(90, system_clock::now());
    EXPECT_EQ(removed.log_lines, 1u);
    EXPECT_TRUE(fs::exists(log()));
    EXPECT_EQ(testsupport::read_file(log()), "");
}

TEST_F(AppRetentionFiles, ALogThatIsNotUtf8AndAHugeRetentionRemoveNothing) {
    // The first line alone is old enough to go, but the invalid bytes after it make the whole file
    // stay as it was, byte for byte.
    const std::string bad = at(system_clock::now() - hours(24 * 400)) + "\n\xff\xfe\n";
    testsupport::write_file(log(), bad);
    EXPECT_EQ(app::retention::apply(30, system_clock::now()).log_lines, 0u);
    EXPECT_EQ(testsupport::read_file(log()), bad);

    const std::string old = at(system_clock::now() - hours(24 * 400)) + "\n";
    testsupport::write_file(log(), old);
    // The largest day count is over eleven million years, far beyond what a 64-bit nanosecond
    // clock can hold. The cut-off must not wrap round to a later date, or this 400-day-old line
    // would be removed.
    EXPECT_EQ(app::retention::apply(UINT32_MAX, system_clock::now()).log_lines, 0u);
    EXPECT_EQ(testsupport::read_file(log()), old);
}

}  // namespace
