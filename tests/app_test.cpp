#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "config.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Runs the program with the given HOME and log level; returns its status.
int run_program(const fs::path& home, const char* level) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        if (level) ::setenv("KELVOR_LOG", level, 1);
        else ::unsetenv("KELVOR_LOG");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execl(KELVOR_PROGRAM, KELVOR_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ProgramStartUp, EmptyHomeGetsSettingsAndALogWhoseFirstLineIsTheLaunchLine) {
    testsupport::TempDir home;
    ASSERT_EQ(run_program(home.path(), nullptr), 0);
    const fs::path settings = home.path() / "Library/Application Support/kelvor-voice-agent";

    const fs::path config_file = settings / "config.json";
    ASSERT_TRUE(fs::exists(config_file));
    struct stat st {};
    ::stat(config_file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto text = read_file(config_file);
    auto j = config::OrderedJson::parse(text);
    EXPECT_EQ(j.begin().key(), "mode");
    EXPECT_EQ(j["configVersion"], 5);
    EXPECT_TRUE(std::regex_match(j["deviceId"].get<std::string>(), std::regex("k-[0-9a-f]{32}")));
    EXPECT_EQ(j.size(), 45u);

    auto log = read_file(settings / "logs/app.log");
    auto first = log.substr(0, log.find('\n'));
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO  Kelvor Voice Agent launching \(pid \d+\))")))
        << first;

    // A second start keeps the identifier and drops the stand-in file.
    ASSERT_EQ(run_program(home.path(), nullptr), 0);
    EXPECT_EQ(config::OrderedJson::parse(read_file(config_file))["deviceId"], j["deviceId"]);
    EXPECT_FALSE(fs::exists(settings / "device-id"));
    // The log is appended to, never truncated.
    EXPECT_TRUE(read_file(settings / "logs/app.log").starts_with(log));
}

TEST(ProgramStartUp, LevelOffWritesNothingNotEvenTheLaunchLine) {
    testsupport::TempDir home;
    ASSERT_EQ(run_program(home.path(), "off"), 0);
    const fs::path settings = home.path() / "Library/Application Support/kelvor-voice-agent";
    EXPECT_TRUE(fs::exists(settings / "config.json"));
    EXPECT_EQ(read_file(settings / "logs/app.log"), "");
}
