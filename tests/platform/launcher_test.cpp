#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/launcher.h"
#include "support/temp_home.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

std::string script(const testsupport::TempDir& dir, const std::string& body) {
    const auto path = dir.path() / "opener";
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

}  // namespace

TEST(Launcher, TheUrlIsOneArgumentNeverShellText) {
    testsupport::TempDir dir;
    const auto out = dir.path() / "args";
    auto launcher = platform::launcher::make_program_launcher(
        script(dir, "printf '%s|%s' \"$#\" \"$1\" > '" + out.string() + "'"));
    const std::string url = "https://example.com/?q=1&x=$(touch pwned);`id` 'a b'";
    ASSERT_TRUE(launcher->open(url));
    EXPECT_EQ(read_file(out), "1|" + url);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(Launcher, AnOpenerThatFailsOrIsMissingIsAnError) {
    testsupport::TempDir dir;
    EXPECT_FALSE(platform::launcher::make_program_launcher(script(dir, "exit 4"))->open("https://example.com/"));
    auto missing = platform::launcher::make_program_launcher((dir.path() / "absent").string())->open("https://x/");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("could not start"), std::string::npos) << missing.error();
}

TEST(Launcher, RunCaptureCollectsStandardOutputAndTheStatus) {
    testsupport::TempDir dir;
    auto out = platform::launcher::run_capture(script(dir, "echo \"[$1]\"; echo err >&2; exit 2"), {"a b"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "[a b]\n");
    EXPECT_EQ(out->exit_status, 2);
    EXPECT_FALSE(platform::launcher::run_capture((dir.path() / "absent").string(), {}));
}
