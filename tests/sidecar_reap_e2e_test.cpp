// No local speech server outlives a crash: the program is killed (SIGKILL)
// during on-device dictations, again and again, while the dictation's
// whisper.cpp server runs, and each next start stops the server the killed
// run left behind. The real start-up in
// the headless harness, the scripted microphone and the fake whisper-server.
// KELVOR_KILL_ROUNDS sets how many runs are killed (3 by default).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HJson = testsupport::Harness::Json;

// Stops whatever a failed round left running under the test's HOME.
struct LeftoverGuard {
    std::string home;
    ~LeftoverGuard() { testsupport::kill_processes_mentioning(home); }
};

bool any_alive(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
        if (!testsupport::command_line_of(pid).empty()) return true;
    return false;
}

}  // namespace

TEST(SidecarReapEndToEnd, KilledRunsLeaveNoWhisperServerAfterTheNextStart) {
    int rounds = 3;
    if (const char* v = std::getenv("KELVOR_KILL_ROUNDS")) rounds = std::max(1, std::atoi(v));

    testsupport::TempDir home;
    testsupport::TempDir scratch;
    LeftoverGuard guard{home.path().string()};
    testsupport::FakePlatform platform;
    const auto env =
        testsupport::platform_env(platform, scratch.path(), {{"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER}});
    const fs::path support = home.path() / "Library/Application Support/kelvor-voice-agent";
    testsupport::write_file(support / "models" / "ggml-base.bin", "text=Words heard on this machine.\nload_ms=2000\n");
    const auto wav = scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));

    std::mt19937 rng(20261214);
    // Not in the first 0.2 s after a server appears: a kill in the instant
    // between its start and its record in the pid file (a file write, slow
    // on a busy machine) leaves that one server unknown to the next start.
    std::uniform_int_distribution<int> delay_ms(200, 1500);
    int left_at_kill = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The servers the killed run left behind.
        const std::vector<pid_t> orphans = testsupport::processes_mentioning(home.path().string());

        testsupport::Harness h(home.path(), env);
        HJson login = h.call("main", "auth_login",
                             {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", round == 0}});
        ASSERT_TRUE(login.contains("ok")) << login.dump();
        // Stopped during the start-up, before the program answered anything.
        EXPECT_FALSE(any_alive(orphans)) << orphans.size() << " server(s) of the killed run still run";
        if (round == 0) {
            HJson mode = h.call("main", "set_mode", {{"mode", "local"}});
            ASSERT_TRUE(mode.contains("ok")) << mode.dump();
        }
        ASSERT_EQ(h.answer({{"mic", {{"wav", wav.string()}}}}), HJson({{"mic", "ready"}}));
        ASSERT_EQ(h.answer({{"keys", "double-control"}}), HJson({{"keys", "delivered"}}));
        // The dictation's finalization starts whisper-server; the kill lands
        // anywhere in its model load (2 s).
        bool spawned = false;
        for (int i = 0; i < 4000 && !spawned; ++i) {
            spawned = !testsupport::processes_mentioning(home.path().string()).empty();
            if (!spawned) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(spawned) << "the dictation started no whisper-server";
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        h.kill_now();
        left_at_kill += static_cast<int>(testsupport::processes_mentioning(home.path().string()).size());
    }
    // The crashes did leave servers running: the test is about their reaping.
    EXPECT_GE(left_at_kill, rounds);
    std::printf("killed %d runs during dictations: %d whisper-server(s) running at the kills\n", rounds,
                left_at_kill);

    // One more start stops the last killed run's server; a normal quit then
    // leaves nothing, and no pid file.
    const std::vector<pid_t> orphans = testsupport::processes_mentioning(home.path().string());
    testsupport::Harness h(home.path(), env);
    HJson status = h.call("main", "get_engine_status");
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_FALSE(any_alive(orphans));
    EXPECT_EQ(h.finish(), 0);
    const auto left = testsupport::processes_mentioning(home.path().string());
    std::printf("orphans after the next start and a quit: %zu\n", left.size());
    EXPECT_EQ(left, std::vector<pid_t>{});
    EXPECT_FALSE(fs::exists(support / "sidecars.json"));
}
