/*
 * Checks the logging module from the text of a single line up to the process-wide hooks that
 * report panics and Objective-C exceptions. Formatting and filtering are tested with loggers built
 * over temporary files, panics mostly through a capture that collects the records. Whatever can be
 * installed once per process, or ends it, runs in a forked child, and the parent judges the child
 * by its wait status and the files it left. The level, the current logger and the exception
 * preprocessor are shared process state, so tests put them back, or change them only in a child.
 * The exception tests also share globals that record what the earlier preprocessor saw.
 */
#include "logging.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/objc_runtime.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using testsupport::ScopedTz;
using testsupport::read_file;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using logging::Level;
using platform::objc::Object;

// ---- helpers --------------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text) {
    // A final line feed adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
    // The line counts checked below rely on this.
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The time and level columns that start every record line.
const std::string kStamp = R"(\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";

// The pattern must cover the whole text, line feeds included, so one extra or missing record in a
// log fails the match.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// Runs `body` in a forked child, for what can happen only once per process
// (installing the process-wide logger and hooks) or ends the process.
// Assertions inside the child print as usual; the child exits 1 when one of
// them failed. Returns the raw wait status.
int run_in_child(const std::function<void()>& body) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // An ASSERT that fails inside the body only returns from the body. The failure stays
        // recorded, and HasFailure below turns it into exit code 1.
        body();
        // _exit skips the usual flushing of stdio streams, so the child's failure messages would
        // be lost without this.
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The raw status lets a caller tell an exit from a death by signal, which the terminate test
    // needs.
    return status;
}

// Variadic because commas in a lambda's body that are not inside parentheses would otherwise split
// it into several macro arguments. As a macro it also reports the failure at the line of the
// calling test.
#define EXPECT_CHILD_PASSES(...)                                      \
    do {                                                              \
        int status_ = run_in_child(__VA_ARGS__);                      \
        EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) \
            << "child failed, wait status " << status_;               \
    } while (0)

// Replaces descriptor 2 itself, so everything the process writes to standard error lands in the
// file. Nothing restores it, so call it only in a child. The file is truncated, so a second child
// using the same path starts from empty. ASSERT_GE requires the void return type.
void redirect_stderr_to(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

// Keeps the facade's global level as it was.
class LevelGuard {
public:
    // Reads the level before the guarded code can change it. As a member of a fixture it spans the
    // whole test body, early returns included.
    LevelGuard() : previous_(logging::max_level()) {}
    ~LevelGuard() { logging::set_max_level(previous_); }

private:
    Level previous_;
};

// ---- line format and level variable ---------------------------------------

TEST(LogFormatLine, LayoutOfTimeLevelAndMessage) {
    // A fixed zone keeps the expected hours the same on every machine.
    ScopedTz tz("UTC");
    const auto base = sys_days{2025y / 3 / 4} + 10h + 20min + 30s;
    struct Case {
        system_clock::time_point when;
        Level level;
        std::string message;
        std::string expected;
    };
    // Level names are padded to five columns, so INFO and WARN are followed by two spaces and the
    // message starts at the same column in each line. The 1970 case lies before the epoch: half a
    // second below zero must round down to 23:59:59 with 500 ms left, not towards zero.
    const Case cases[] = {
        {base + 123456us, Level::Info, "hello", "03-04 10:20:30.123 INFO  hello\n"},
        {base, Level::Error, "e", "03-04 10:20:30.000 ERROR e\n"},
        {base, Level::Warn, "w", "03-04 10:20:30.000 WARN  w\n"},
        {base, Level::Debug, "d", "03-04 10:20:30.000 DEBUG d\n"},
        {base, Level::Trace, "t", "03-04 10:20:30.000 TRACE t\n"},
        // Milliseconds are cut, never rounded up into the next second.
        {base + 999999us, Level::Info, "x", "03-04 10:20:30.999 INFO  x\n"},
        {sys_days{1970y / 1 / 1} - 500ms, Level::Info, "x", "12-31 23:59:59.500 INFO  x\n"},
        // Every line feed starts an indented continuation line.
        {base, Level::Warn, "first\nsecond\nthird", "03-04 10:20:30.000 WARN  first\n    second\n    third\n"},
        {base, Level::Info, "tail\n", "03-04 10:20:30.000 INFO  tail\n    \n"},
        {base, Level::Info, "", "03-04 10:20:30.000 INFO  \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::format_line(c.when, c.level, c.message), c.expected) << c.message;
}

TEST(LogFormatLine, UsesLocalTime) {
    // POSIX zone strings count westwards, so "-05:30" means five and a half hours ahead of UTC.
    // 20:15 on 31 December becomes 25:45, which is 01:45 on 1 January, so the date columns must
    // change too.
    ScopedTz tz("<+0530>-05:30");
    auto when = sys_days{2025y / 12 / 31} + 20h + 15min;
    EXPECT_EQ(logging::format_line(when, Level::Info, "x"), "01-01 01:45:00.000 INFO  x\n");
}

TEST(LogParseLevel, WholeValueWithoutCaseElseInfo) {
    struct Case {
        const char* value;
        Level expected;
    };
    // The value is taken whole: surrounding spaces, per-target lists and near misses such as
    // "warning" all fall back to info. The null entry is what getenv returns for an unset
    // variable.
    const Case cases[] = {
        {"off", Level::Off},        {"OFF", Level::Off},          {"error", Level::Error},
        {"WARN", Level::Warn},      {"wArN", Level::Warn},        {"info", Level::Info},
        {"Debug", Level::Debug},    {"TRACE", Level::Trace},      {" warn", Level::Info},
        {"warn ", Level::Info},     {"info,foo=debug", Level::Info}, {"kelvor=trace", Level::Info},
        {"warning", Level::Info},   {"", Level::Info},            {"\xff\xfe", Level::Info},
        {nullptr, Level::Info},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logging::parse_level(c.value), c.expected) << (c.value ? c.value : "(null)");
}

// ---- FileLogger ----------------------------------------------------------

class FileLoggerTest : public ::testing::Test {
protected:
    // The stream is closed before the members go, so the temporary folder still exists at that
    // point.
    ~FileLoggerTest() override {
        if (err_) std::fclose(err_);
    }
    // Opens a new append stream on each call and hands it to the logger. The fixture never closes
    // it, unlike the stream from err().
    std::FILE* open_log() { return std::fopen(log_path().c_str(), "a"); }
    // Opened on first use and then reused, since opening with "w" again would truncate what a
    // logger had already written.
    std::FILE* err() {
        if (!err_) err_ = std::fopen(err_path().c_str(), "w");
        return err_;
    }
    fs::path log_path() const { return dir_.path() / "app.log"; }
    fs::path err_path() const { return dir_.path() / "stderr.txt"; }
    std::string log_text() const { return read_file(log_path()); }
    std::string err_text() const { return read_file(err_path()); }

    testsupport::TempDir dir_;
    LevelGuard level_;
    std::FILE* err_ = nullptr;
};

TEST_F(FileLoggerTest, LineGoesToTheFileAndToStandardError) {
    logging::set_max_level(Level::Info);
    {
        logging::FileLogger logger(open_log(), err());
        logger.log(Level::Warn, logging::kAppTarget, "first\nsecond");
        // The target appears nowhere in the expected text: it helps decide whether a record is
        // written but is not printed.
        logger.log(Level::Info, "kelvor_voice_agent::meeting::runner", "next");
        // Written as they arrive: visible before the logger goes away.
        EXPECT_EQ(log_text(), err_text());
    }
    auto text = log_text();
    EXPECT_TRUE(matches(text, kStamp + "WARN  first\n    second\n" + kStamp + "INFO  next\n")) << text;
    EXPECT_EQ(err_text(), text);
}

TEST_F(FileLoggerTest, RecordsAboveTheLevelGoNowhere) {
    struct Case {
        Level max;
        Level record;
        bool written;
    };
    // A record passes when it is no more detailed than the maximum: at Warn, warnings and errors
    // pass and Info does not. Off stops even errors.
    const Case cases[] = {
        {Level::Warn, Level::Info, false}, {Level::Warn, Level::Warn, true},   {Level::Warn, Level::Error, true},
        {Level::Error, Level::Warn, false}, {Level::Info, Level::Debug, false}, {Level::Trace, Level::Trace, true},
        {Level::Off, Level::Error, false},
    };
    for (const auto& c : cases) {
        logging::set_max_level(c.max);
        // A new folder for each case, so the emptiness checks below see only that case's record.
        testsupport::TempDir dir;
        std::FILE* err = std::fopen((dir.path() / "err").c_str(), "w");
        {
            logging::FileLogger logger(std::fopen((dir.path() / "log").c_str(), "a"), err);
            // enabled() and log() must agree, so the same expectation is used for the answer here
            // and for the files below.
            EXPECT_EQ(logger.enabled(c.record, logging::kAppTarget), c.written);
            logger.log(c.record, logging::kAppTarget, "message");
        }
        std::fclose(err);
        auto name = std::string(logging::level_name(c.record)) + " at " + std::string(logging::level_name(c.max));
        EXPECT_EQ(read_file(dir.path() / "log").empty(), !c.written) << name;
        EXPECT_EQ(read_file(dir.path() / "err").empty(), !c.written) << name;
    }
}

TEST_F(FileLoggerTest, KeyboardSynthDebugAndTraceAreDropped) {
    // With the widest level set, only the rule about the target can drop a record here.
    logging::set_max_level(Level::Trace);
    const std::string synth(logging::kKeyboardSynthTarget);
    struct Case {
        std::string target;
        Level level;
        bool written;
    };
    // The rule looks at the part of the target before the first "::". A submodule of the synth
    // target is therefore filtered, while a longer first segment, or the synth name in second
    // place, is not.
    const Case cases[] = {
        {synth, Level::Debug, false},
        {synth, Level::Trace, false},
        {synth + "::platform::x11", Level::Debug, false},
        {synth, Level::Info, true},
        {synth, Level::Warn, true},
        {std::string(logging::kAppTarget), Level::Debug, true},
        {std::string(logging::kAppTarget), Level::Trace, true},
        // Only the whole first segment counts.
        {synth + "_extra", Level::Debug, true},
        {"other::" + synth, Level::Debug, true},
    };
    {
        logging::FileLogger logger(open_log(), err());
        for (const auto& c : cases) {
            EXPECT_EQ(logger.enabled(c.level, c.target), c.written) << c.target;
            logger.log(c.level, c.target, c.target + " " + std::string(logging::level_name(c.level)));
        }
    }
    // Built from the table in the order logged, so the comparison also proves that no dropped
    // record slipped in and that the order was kept.
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.written) expected.push_back(c.target + " " + std::string(logging::level_name(c.level)));
    auto lines = split_lines(log_text());
    ASSERT_EQ(lines.size(), expected.size()) << log_text();
    // The leading space matters: without it, the line for "other::" plus the synth target would
    // also satisfy the expectation for the bare synth target.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(" " + expected[i])) << lines[i];
    EXPECT_EQ(err_text(), log_text());
}

TEST_F(FileLoggerTest, WithoutAFileLinesStillReachStandardError) {
    logging::set_max_level(Level::Info);
    {
        // A null file stands for a log that could not be opened. The record must still reach the
        // other stream.
        logging::FileLogger logger(nullptr, err());
        logger.log(Level::Error, logging::kAppTarget, "disk full");
    }
    EXPECT_TRUE(matches(err_text(), kStamp + "ERROR disk full\n")) << err_text();
}

TEST_F(FileLoggerTest, FacadeRoutesFormattedRecordsToTheLogger) {
    logging::set_max_level(Level::Info);
    // From here the free functions such as warn() write through this logger, so the test covers
    // formatting, level check and output together.
    logging::replace_logger_for_tests(std::make_shared<logging::FileLogger>(open_log(), err()));
    logging::warn("mic {} failed: {}", 2, "busy");
    logging::debug("too detailed {}", 1);
    // Detach the logger before the test ends: it holds the fixture's error stream, which the
    // fixture's destructor closes.
    logging::replace_logger_for_tests(nullptr);
    EXPECT_TRUE(matches(log_text(), kStamp + "WARN  mic 2 failed: busy\n")) << log_text();
}

TEST_F(FileLoggerTest, LinesFromManyThreadsStayWhole) {
    logging::set_max_level(Level::Info);
    // Each record has two lines, so each output must hold 2 * 6 * 200 = 2400 lines.
    constexpr int kThreads = 6, kLines = 200;
    {
        logging::FileLogger logger(open_log(), err());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                // Each thread repeats its own letter, so a line mixed from two threads can be
                // recognised.
                std::string body(300, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) logger.log(Level::Info, logging::kAppTarget, body + "\nend");
            });
        for (auto& th : threads) th.join();
    }
    for (const auto& text : {log_text(), err_text()}) {
        auto lines = split_lines(text);
        ASSERT_EQ(lines.size(), size_t{2 * kThreads * kLines});
        // One captured letter followed by 299 repeats of it makes exactly the 300 characters of a
        // body. Any foreign letter or cut line fails.
        const std::regex first(kStamp + "INFO  ([a-z])\\1{299}");
        // Lines are checked in pairs, because a record's continuation line must directly follow
        // its first line even while other threads write.
        for (size_t i = 0; i < lines.size(); i += 2) {
            ASSERT_TRUE(std::regex_match(lines[i], first)) << lines[i].substr(0, 60);
            ASSERT_EQ(lines[i + 1], "    end");
        }
    }
}

// ---- install_file_logger (once per process: run in a child) ---------------

TEST(InstallFileLogger, CreatesAppLogAndKeepsTheFirstLoggerAndLevel) {
    testsupport::TempHome home;
    testsupport::TempDir out;
    const fs::path log = home.data() / "app.log";
    // The child clears its umask so that the mode checked below is the one the file was created
    // with. A usual umask of 022 would turn 0666 into 0644. The level variable is set before the
    // install because the install reads it.
    EXPECT_CHILD_PASSES([&] {
        redirect_stderr_to(out.path() / "stderr.txt");
        ::umask(0);
        ::setenv(logging::kLevelVariable, "WARN", 1);
        logging::install_file_logger();
        EXPECT_EQ(logging::max_level(), Level::Warn);
        logging::info("launch");
        logging::warn("two\nlines");

        // A second install is discarded and leaves the level alone.
        ::setenv(logging::kLevelVariable, "trace", 1);
        logging::install_file_logger();
        EXPECT_EQ(logging::max_level(), Level::Warn);
        logging::debug("still too detailed");
        logging::error("last");
    });
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    auto text = read_file(log);
    // "launch" is missing because Info lies above Warn. "last" is there although it was logged
    // after the second install, so the first logger stayed in use.
    EXPECT_TRUE(matches(text, kStamp + "WARN  two\n    lines\n" + kStamp + "ERROR last\n")) << text;
    EXPECT_EQ(read_file(out.path() / "stderr.txt"), text);
}

TEST(InstallFileLogger, AppendsToAnExistingLogAndOffWritesNothing) {
    testsupport::TempHome home;
    testsupport::TempDir out;
    const fs::path log = home.data() / "app.log";
    fs::create_directories(home.data());
    std::ofstream(log) << "earlier run\n";
    EXPECT_CHILD_PASSES([&] {
        redirect_stderr_to(out.path() / "stderr.txt");
        ::setenv(logging::kLevelVariable, "off", 1);
        logging::install_file_logger();
        logging::error("not even errors");
    });
    // The first child must leave the old content as it was: neither truncated nor added to.
    EXPECT_EQ(read_file(log), "earlier run\n");
    EXPECT_EQ(read_file(out.path() / "stderr.txt"), "");

    // Default level info, appended after what was there.
    EXPECT_CHILD_PASSES([&] {
        // The parent never installs a logger, so this second child starts without one and its
        // install takes effect.
        redirect_stderr_to(out.path() / "stderr.txt");
        ::unsetenv(logging::kLevelVariable);
        logging::install_file_logger();
        logging::debug("hidden");
        logging::info("launch");
    });
    auto text = read_file(log);
    EXPECT_TRUE(matches(text, "earlier run\n" + kStamp + "INFO  launch\n")) << text;
}

TEST(InstallFileLogger, UnopenableAppLogStillWritesStandardError) {
    testsupport::TempHome home;
    testsupport::TempDir out;
    fs::create_directories(home.data() / "app.log");  // a folder where the file should be
    EXPECT_CHILD_PASSES([&] {
        redirect_stderr_to(out.path() / "stderr.txt");
        ::unsetenv(logging::kLevelVariable);
        logging::install_file_logger();
        logging::info("still here");
    });
    auto err = read_file(out.path() / "stderr.txt");
    EXPECT_TRUE(matches(err, kStamp + "INFO  still here\n")) << err;
    // The logger must not remove or replace what stands in the way of the file.
    EXPECT_TRUE(fs::is_directory(home.data() / "app.log"));
}

// ---- panics --------------------------------------------------------------

std::string here_file() { return std::source_location::current().file_name(); }

// A panic makes three records in a fixed order: the message, the place with the thread, and the
// backtrace. The location is a regular expression, so a literal path must be escaped first. The
// thread name also goes into the pattern, but unescaped. The backtrace's content varies between
// builds, so it only has to be non-empty.
void expect_panic_records(const std::vector<testsupport::Record>& records, const std::string& message,
                          const std::string& location_pattern, const std::string& thread) {
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        EXPECT_EQ(r.level, Level::Error);
        EXPECT_EQ(r.target, logging::kAppTarget);
    }
    EXPECT_EQ(records[0].message, "[panic] " + message);
    EXPECT_TRUE(matches(records[1].message, "\\[panic\\]   at " + location_pattern + "  on thread \"" + thread + "\""))
        << records[1].message;
    const std::string head = "[panic]   backtrace:\n";
    ASSERT_TRUE(records[2].message.starts_with(head)) << records[2].message;
    EXPECT_GT(records[2].message.size(), head.size());
}

// Puts a backslash before each special character, so "a.cpp" becomes "a\.cpp" and the dot no
// longer matches any character. In the replacement, "$&" stands for the matched text.
std::string escape_regex(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

TEST(PanicLogger, PanicOnAnUnnamedThreadIsLoggedAndEndsOnlyThatThread) {
    testsupport::LogCapture cap;
    std::atomic<bool> reached_end{false};
    // A plain int is enough: the worker writes it and the test reads it only after the join.
    int line = 0;
    ::testing::internal::CaptureStderr();
    std::thread worker([&] {
        logging::run_guarded("", [&] {
            // Both statements must stay on one line, since the recorded number has to be that of
            // the panic call. The empty name makes the report say "<unnamed>" on this thread.
            line = __LINE__; logging::panic(fmt::format("bad sample rate {}", 44100));
            reached_end = true;
        });
    });
    worker.join();
    std::string err = ::testing::internal::GetCapturedStderr();

    // Still false, so panic() did not return to its caller.
    EXPECT_FALSE(reached_end);
    expect_panic_records(cap.records(), "bad sample rate 44100",
                         escape_regex(here_file()) + ":" + std::to_string(line) + ":[0-9]+", "<unnamed>");
    // The default report on standard error follows.
    EXPECT_NE(err.find("thread '<unnamed>' panicked at"), std::string::npos) << err;
    EXPECT_NE(err.find("bad sample rate 44100"), std::string::npos) << err;

    // The process goes on, and so does logging from other threads.
    logging::error("after");
    EXPECT_EQ(cap.messages(Level::Error).back(), "after");
}

TEST(PanicLogger, NamedThreadKeepsItsWholeName) {
    testsupport::LogCapture cap;
    ::testing::internal::CaptureStderr();
    // The name has 26 characters, more than the 15 Linux keeps for a thread, so a name cut to that
    // length would fail here.
    logging::spawn_named("dictation-finalizer-worker", [] {
        EXPECT_EQ(logging::current_thread_name(), "dictation-finalizer-worker");
        // An ordinary exception that leaves the thread's body is reported like a panic, with
        // what() as the message. The test does not pin its location.
        throw std::runtime_error("writer went away");
    }).join();
    std::string err = ::testing::internal::GetCapturedStderr();
    expect_panic_records(cap.records(), "writer went away", ".+", "dictation-finalizer-worker");
    EXPECT_NE(err.find("thread 'dictation-finalizer-worker' panicked"), std::string::npos) << err;
}

TEST(PanicLogger, PayloadsOnTheMainThread) {
    struct Case {
        std::string name;
        std::function<void()> body;
        std::string message;
    };
    // Standard exceptions, strings and literals give their own text. A payload of another type has
    // no text to show, so a fixed placeholder takes its place.
    const Case cases[] = {
        {"runtime_error", [] { throw std::runtime_error("rt"); }, "rt"},
        {"string", [] { throw std::string("owned text"); }, "owned text"},
        {"literal", [] { throw "literal text"; }, "literal text"},
        {"int", [] { throw 42; }, "<non-string panic payload>"},
    };
    EXPECT_EQ(logging::current_thread_name(), "main");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, because the check expects exactly three records.
        testsupport::LogCapture cap;
        ::testing::internal::CaptureStderr();
        // The exception must end inside run_guarded, or it would leave the test body. With the
        // empty name, the main thread is reported as "main", not as unnamed.
        logging::run_guarded("", c.body);
        ::testing::internal::GetCapturedStderr();
        expect_panic_records(cap.records(), c.message, ".+", "main");
    }
}

TEST(PanicLogger, NothingIsLoggedWhenErrorsAreOff) {
    testsupport::LogCapture cap(Level::Off);
    ::testing::internal::CaptureStderr();
    std::thread([] { logging::run_guarded("quiet", [] { logging::panic("unseen"); }); }).join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cap.records().empty());
    // The level governs only the log records. The report on standard error appears even with
    // logging off.
    EXPECT_NE(err.find("thread 'quiet' panicked"), std::string::npos) << err;
}

// The panic cannot leave a noexcept function, so the runtime calls std::terminate. The constant
// after the function finds the panic's line by counting two lines up from its own, so insert
// nothing between the call and that constant.
void die_with_panic() noexcept {
    logging::panic("fatal: model file vanished");
}
constexpr int kFatalLine = __LINE__ - 2;

TEST(PanicLogger, TerminateLogsThePanicThenRunsThePreviousHandler) {
    testsupport::TempDir dir;
    const fs::path log = dir.path() / "app.log";
    const fs::path err = dir.path() / "stderr.txt";
    // Uses the raw status rather than EXPECT_CHILD_PASSES because this child is meant to die by a
    // signal.
    int status = run_in_child([&] {
        redirect_stderr_to(err);
        logging::replace_logger_for_tests(
            std::make_shared<logging::FileLogger>(std::fopen(log.c_str(), "a"), stderr));
        logging::set_max_level(Level::Error);
        logging::install_panic_logger();
        logging::install_panic_logger();  // no second layer
        die_with_panic();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    auto lines = split_lines(read_file(log));
    // Two one-line records, the backtrace heading and at least one frame make four lines. A
    // doubled hook would put further record lines after them, and the loop below, which accepts
    // only indented lines, would fail.
    ASSERT_GE(lines.size(), 4u) << read_file(log);
    EXPECT_TRUE(matches(lines[0], kStamp + "ERROR \\[panic\\] fatal: model file vanished")) << lines[0];
    EXPECT_TRUE(matches(lines[1], kStamp + "ERROR \\[panic\\]   at " + escape_regex(here_file()) + ":" +
                                      std::to_string(kFatalLine) + ":[0-9]+  on thread \"main\""))
        << lines[1];
    EXPECT_TRUE(matches(lines[2], kStamp + "ERROR \\[panic\\]   backtrace:")) << lines[2];
    for (size_t i = 3; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("    ")) << lines[i];

    // Standard error has the same records, then the previous handler's report.
    auto err_text = read_file(err);
    // The whole log must sit at the very start of standard error, which shows that the records
    // were written there before any other report.
    auto records_end = err_text.find(read_file(log));
    EXPECT_EQ(records_end, 0u) << err_text;
    // This is the opening of the message that the GNU C++ library's default terminate handler
    // prints.
    auto report = err_text.find("terminate called after throwing");
    EXPECT_NE(report, std::string::npos) << err_text;
    EXPECT_GE(report, read_file(log).size());
}

// ---- Objective-C exception logger (once per process: run in a child) ------

std::atomic<int> g_previous_calls{0};
// Globals, because the preprocessor is installed as a plain function pointer and cannot carry
// captured state. While this is empty, the exception is returned unchanged.
std::function<const Object*(const Object*)> g_previous_behaviour;
std::vector<const Object*> g_previous_seen;

// Counts and stores the call before running the behaviour, so a behaviour that throws is still
// counted.
const Object* previous_preprocessor(const Object* e) {
    ++g_previous_calls;
    g_previous_seen.push_back(e);
    return g_previous_behaviour ? g_previous_behaviour(e) : e;
}

// An absent value stands for nil, which the logger must show differently from an empty string.
Object ns_exception(std::optional<std::string> name, std::optional<std::string> reason) {
    Object o;
    o.name = std::move(name);
    o.reason = std::move(reason);
    return o;
}

// Checks only the frame of the printed list, its opening bracket, first quote and end, since the
// stack entries differ between builds.
void expect_stack_record(const std::string& message) {
    const std::string head = "[objc-exception]   thrown from:\n(\n    \"";
    EXPECT_TRUE(message.starts_with(head)) << message;
    EXPECT_TRUE(message.ends_with("\"\n)")) << message;
}

// The earlier preprocessor must be in place before the logger's hook, which passes exceptions on
// to it. If the second install added another layer, the record counts in the tests would double.
void install_with_previous() {
    g_previous_calls = 0;
    g_previous_seen.clear();
    platform::objc::set_exception_preprocessor(&previous_preprocessor);
    logging::install_objc_exception_logger();
    logging::install_objc_exception_logger();  // once per process
}

TEST(ObjcExceptionLogger, LogsTheExceptionAndItsStackThenCallsThePrevious) {
    EXPECT_CHILD_PASSES([] {
        install_with_previous();
        // Static, so that the lambda can return its address without capturing it.
        static const Object replacement = ns_exception("Replaced", "by the previous preprocessor");
        g_previous_behaviour = [](const Object*) { return &replacement; };
        testsupport::LogCapture cap;

        Object e = ns_exception("NSInvalidArgumentException", "index 3 beyond bounds [0 .. 2]");
        // The hook returns what the earlier preprocessor returned, so the throw goes on with the
        // replacement and not with the original.
        EXPECT_EQ(platform::objc::throw_exception(&e), &replacement);
        EXPECT_EQ(g_previous_calls, 1);
        ASSERT_EQ(g_previous_seen.size(), 1u);
        EXPECT_EQ(g_previous_seen[0], &e);

        auto records = cap.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, Level::Error);
        EXPECT_EQ(records[0].message, "[objc-exception] NSInvalidArgumentException: index 3 beyond bounds [0 .. 2]");
        EXPECT_EQ(records[1].level, Level::Error);
        expect_stack_record(records[1].message);
    });
}

TEST(ObjcExceptionLogger, NilPartsNonExceptionObjectsAndNil) {
    EXPECT_CHILD_PASSES([] {
        install_with_previous();
        testsupport::LogCapture cap;
        Object not_exception;
        not_exception.is_exception = false;
        not_exception.class_name = "__NSCFString";
        not_exception.description = "just a string";
        struct Case {
            Object object;
            std::string first;
        };
        const Case cases[] = {
            {ns_exception("NSGenericException", std::nullopt), "[objc-exception] NSGenericException: <nil>"},
            {ns_exception(std::nullopt, std::nullopt), "[objc-exception] <nil>: <nil>"},
            {ns_exception("Name", ""), "[objc-exception] Name: "},
            {ns_exception("Ünïcode", "naïve — ok"), "[objc-exception] Ünïcode: naïve — ok"},
            {not_exception, "[objc-exception] non-NSException object thrown: __NSCFString"},
        };
        for (const auto& c : cases) {
            // The capture spans all the cases, so each one looks only at the two records added
            // after this count.
            size_t before = cap.records().size();
            EXPECT_EQ(platform::objc::throw_exception(&c.object), &c.object);
            auto records = cap.records();
            ASSERT_EQ(records.size(), before + 2) << c.first;
            EXPECT_EQ(records[before].message, c.first);
            expect_stack_record(records[before + 1].message);
        }
        EXPECT_EQ(g_previous_calls, 5);

        // Nil is not logged but still goes to the previous preprocessor.
        size_t before = cap.records().size();
        EXPECT_EQ(platform::objc::throw_exception(nullptr), nullptr);
        EXPECT_EQ(cap.records().size(), before);
        EXPECT_EQ(g_previous_calls, 6);
    });
}

TEST(ObjcExceptionLogger, WithoutPreviousReturnsTheExceptionAndHonoursTheLevel) {
    EXPECT_CHILD_PASSES([] {
        platform::objc::set_exception_preprocessor(nullptr);
        logging::install_objc_exception_logger();
        Object e = ns_exception("NSRangeException", "out of range");
        {
            // The inner scope ends this capture, with its level of Off, before the next one
            // begins.
            testsupport::LogCapture cap(Level::Off);
            EXPECT_EQ(platform::objc::throw_exception(&e), &e);
            EXPECT_TRUE(cap.records().empty());
        }
        testsupport::LogCapture cap;
        EXPECT_EQ(platform::objc::throw_exception(&e), &e);
        EXPECT_EQ(cap.messages(Level::Error).size(), 2u);
    });
}

TEST(ObjcExceptionLogger, ExceptionThrownWhileLoggingPassesThroughAndLaterOnesAreLogged) {
    EXPECT_CHILD_PASSES([] {
        install_with_previous();
        testsupport::LogCapture cap;
        static Object inner = ns_exception("Inner", "thrown inside the previous preprocessor");
        static const Object* inner_result = nullptr;
        g_previous_behaviour = [](const Object* e) {
            // Throws on the same thread while the hook is still handling "Outer". The nested call
            // must return its object at once, without logging it or calling this function again.
            if (e && e->name == "Outer") inner_result = platform::objc::throw_exception(&inner);
            return e;
        };

        Object outer = ns_exception("Outer", "first");
        EXPECT_EQ(platform::objc::throw_exception(&outer), &outer);
        EXPECT_EQ(inner_result, &inner);  // untouched
        EXPECT_EQ(g_previous_calls, 1);   // the inner one never reached the previous preprocessor
        auto errors = cap.messages(Level::Error);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "[objc-exception] Outer: first");

        // The same thread's next exception is logged again.
        Object later = ns_exception("Later", "second");
        EXPECT_EQ(platform::objc::throw_exception(&later), &later);
        errors = cap.messages(Level::Error);
        ASSERT_EQ(errors.size(), 4u);
        EXPECT_EQ(errors[2], "[objc-exception] Later: second");
        EXPECT_EQ(g_previous_calls, 2);

        // Also after the previous preprocessor left by a C++ exception.
        g_previous_behaviour = [](const Object*) -> const Object* { throw std::runtime_error("bridge failed"); };
        // Leaves two more records, making six, before the exception escapes. If the thread's mark
        // of being inside the hook survived the unwinding, the next exception would go unlogged.
        // Instead it adds records seven and eight, so its message is at index 6.
        EXPECT_THROW(platform::objc::throw_exception(&outer), std::runtime_error);
        g_previous_behaviour = nullptr;
        EXPECT_EQ(platform::objc::throw_exception(&later), &later);
        errors = cap.messages(Level::Error);
        ASSERT_EQ(errors.size(), 8u);
        EXPECT_EQ(errors[6], "[objc-exception] Later: second");
    });
}

TEST(ObjcExceptionLogger, ReentryFlagIsPerThread) {
    EXPECT_CHILD_PASSES([] {
        install_with_previous();
        testsupport::LogCapture cap;
        // Static, so that the lambda without captures can use them. A promise can be set only
        // once, which holds because a single "Blocker" is thrown.
        static std::promise<void> entered;
        static std::promise<void> release;
        static std::shared_future<void> released = release.get_future().share();
        g_previous_behaviour = [](const Object* e) {
            if (e && e->name == "Blocker") {
                entered.set_value();
                // The wait has a limit, so the holder thread cannot hang for good if the release
                // never comes.
                released.wait_for(10s);
            }
            return e;
        };
        Object blocker = ns_exception("Blocker", "holds its thread inside the logger");
        std::thread holder([&] { platform::objc::throw_exception(&blocker); });
        // From here the holder is known to be inside its hook, so the next throw really overlaps
        // with it. The holder's entry in the shared list was also finished before this signal, so
        // the two threads do not write to it at once.
        ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

        Object other = ns_exception("Other", "from the main thread");
        platform::objc::throw_exception(&other);
        release.set_value();
        holder.join();

        auto errors = cap.messages(Level::Error);
        EXPECT_NE(std::find(errors.begin(), errors.end(), "[objc-exception] Other: from the main thread"), errors.end());
        // Two records from each thread. A flag shared by all threads would have left out those of
        // "Other" and given only two.
        EXPECT_EQ(errors.size(), 4u);
    });
}

}  // namespace
