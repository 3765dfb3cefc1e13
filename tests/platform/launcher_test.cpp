/*
 * Runs the program launcher and run_capture against small shell scripts written to a temporary
 * folder, so that no real browser opens. Each script leaves evidence behind, as a file, captured
 * output or an exit status, which the test then reads. A successful open() says only that the
 * opener started, so its effects are polled for with eventually() and not read straight away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/launcher.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/eventually.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

// The file name is fixed, so a second script in the same folder would replace the first. The
// execute bit is needed because the file is started directly by its path.
std::string script(const testsupport::TempDir& dir, const std::string& body) {
    const auto path = dir.path() / "opener";
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

using testsupport::eventually;

}  // namespace

TEST(Launcher, TheUrlIsOneArgumentNeverShellText) {
    testsupport::TempDir dir;
    const auto out = dir.path() / "args";
    auto launcher = platform::launcher::make_program_launcher(
        script(dir, "printf '%s|%s' \"$#\" \"$1\" > '" + out.string() + "'"));
    const std::string url = "https://example.com/?q=1&x=$(touch pwned);`id` 'a b'";
    ASSERT_TRUE(launcher->open(url));
    // A count of 1 shows that the spaces and quotes did not split the URL, and the text after the
    // bar shows that nothing in it was expanded.
    EXPECT_TRUE(eventually([&] { return read_file(out) == "1|" + url; })) << read_file(out);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(Launcher, AnOpenerThatCannotStartIsAnError) {
    testsupport::TempDir dir;
    auto missing = platform::launcher::make_program_launcher((dir.path() / "absent").string())->open("https://x/");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("could not start"), std::string::npos) << missing.error();
    // A bare name is never looked up on PATH, even where a program of that name exists there.
    auto bare = platform::launcher::make_program_launcher("sh")->open("https://x/");
    ASSERT_FALSE(bare);
    EXPECT_NE(bare.error().find("not an absolute path"), std::string::npos) << bare.error();
}

// The opener may stay until the browser quits: opening returns at once, and
// the opener is reaped later, its failure logged.
TEST(Launcher, OpeningReturnsWhileTheOpenerRunsAndReapsItLater) {
    testsupport::TempDir dir;
    testsupport::LogCapture cap;
    const auto started = dir.path() / "started";
    const auto release = dir.path() / "release";
    auto launcher = platform::launcher::make_program_launcher(
        script(dir, "touch '" + started.string() + "'; i=0; while [ ! -e '" + release.string() +
                        "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; exit 4"));

    auto opened = std::async(std::launch::async, [&] { return launcher->open("https://example.com/"); });
    // Unreleased, the script loops for 200 rounds of 0.05 s, about 10 s, so an open() that waited
    // for its exit would overrun these 5 s.
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "open waited for the opener";
    EXPECT_TRUE(opened.get());

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
    write_file(release, "");
    EXPECT_TRUE(eventually([&] {
        return cap.contains(logging::Level::Warn, "[launcher] " + (dir.path() / "opener").string() +
                                                      " exited with status 4");
    }));
}

TEST(Launcher, RunCaptureCollectsStandardOutputAndTheStatus) {
    testsupport::TempDir dir;
    auto out = platform::launcher::run_capture(script(dir, "echo \"[$1]\"; echo err >&2; exit 2"), {"a b"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "[a b]\n");
    EXPECT_EQ(out->exit_status, 2);
    // Exit status 2 above still gave a result; a program that cannot be started gives none.
    EXPECT_FALSE(platform::launcher::run_capture((dir.path() / "absent").string(), {}));
    EXPECT_FALSE(platform::launcher::run_capture("sh", {"-c", "echo found on PATH"}));
}
