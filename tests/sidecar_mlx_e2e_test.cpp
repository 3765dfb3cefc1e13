// The model sidecars of an on-device dictation outlive a crash of the
// program only until its next start: the real start-up in the headless
// harness, in Local mode, with the fake interpreter running the real sidecar
// script; the program is killed (SIGKILL) while the dictation's sidecars
// run, and the next start stops them before it answers anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jsonutil.h"
#include "stt/child.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/fake_sidecar.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HJson = testsupport::Harness::Json;

// The pids the pid file names.
std::vector<pid_t> pids_in(const fs::path& pidfile) {
    std::vector<pid_t> out;
    auto json = jsonutil::parse(testsupport::read_file(pidfile));
    if (!json || !json->is_object()) return out;
    for (const auto& [key, pid] : json->items())
        if (pid.is_number_unsigned()) out.push_back(static_cast<pid_t>(pid.get<uint32_t>()));
    return out;
}

bool any_running(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
        if (stt::child::running(pid)) return true;
    return false;
}

}  // namespace

TEST(SidecarReapEndToEnd, AKilledRunsModelSidecarsAreStoppedByTheNextStart) {
    testsupport::TempDir home;
    testsupport::TempDir scratch;
    testsupport::write_fake_python(home.path());
    testsupport::FakePlatform platform;
    const auto env = testsupport::platform_env(platform, scratch.path());
    const fs::path pidfile = home.path() / "Library/Application Support/kelvor-voice-agent/sidecars.json";
    const auto wav = scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));

    std::vector<pid_t> sidecars;
    std::string killed_run;  // what the killed run logged
    {
        testsupport::Harness h(home.path(), env);
        HJson login = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
        ASSERT_TRUE(login.contains("ok")) << login.dump();
        HJson mode = h.call("main", "set_mode", {{"mode", "local"}});
        ASSERT_TRUE(mode.contains("ok")) << mode.dump();
        ASSERT_EQ(h.answer({{"mic", {{"wav", wav.string()}}}}), HJson({{"mic", "ready"}}));
        ASSERT_EQ(h.answer({{"keys", "double-control"}}), HJson({{"keys", "delivered"}}));
        // The dictation's start launches the plan's sidecars.
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                sidecars = pids_in(pidfile);
                if (sidecars.empty()) std::this_thread::sleep_for(20ms);
                return !sidecars.empty();
            },
            30s))
            << "the dictation started no sidecar";
        // Killed before it says it serves, a sidecar meets its closed
        // output pipe in its first line and ends by itself: nothing would be
        // left to reap. Each one the pid file names says so first.
        const fs::path log = home.path() / "Library/Application Support/kelvor-voice-agent/logs/app.log";
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                sidecars = pids_in(pidfile);
                const std::string text = testsupport::read_file(log);
                size_t serving = 0;
                for (size_t p = text.find("] serving "); p != std::string::npos; p = text.find("] serving ", p + 1))
                    ++serving;
                if (serving < sidecars.size()) std::this_thread::sleep_for(20ms);
                return serving >= sidecars.size();
            },
            60s))
            << "the sidecars did not say they serve:\n"
            << h.diagnosis();
        h.kill_now();
        killed_run = h.diagnosis();
    }
    ASSERT_TRUE(any_running(sidecars)) << "the killed run left no sidecar: nothing to reap\n" << killed_run;

    // The next start stops them before it answers.
    testsupport::Harness h(home.path(), env);
    HJson status = h.call("main", "get_engine_status");
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_FALSE(any_running(sidecars)) << "a sidecar of the killed run still runs";
    EXPECT_EQ(h.finish(), 0);
    EXPECT_FALSE(fs::exists(pidfile));
    for (pid_t pid : sidecars)
        if (stt::child::running(pid)) ::kill(pid, SIGKILL);
}
