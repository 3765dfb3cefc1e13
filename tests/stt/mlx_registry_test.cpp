// The registry of model-serving children and its pid file: recognising our
// servers, the compact file, carrying over live entries, reaping orphans
// (adopted by init or by a subreaper standing in for a per-user service
// manager) and stopping role sidecars at quit.
#include "stt/mlx.h"

#include <gtest/gtest.h>

#include <memory>
#include <signal.h>

#include <thread>
#include <unistd.h>

#include "stt/whisper.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const fs::path kFakeWhisper = KELVOR_FAKE_WHISPER_SERVER;

class SidecarRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { stt::mlx::reset_for_tests(); }
    void TearDown() override { stt::mlx::reset_for_tests(); }
    fs::path pidfile() const { return home.settings() / "sidecars.json"; }

    // The fake whisper-server's command line for a model file with switches.
    std::vector<std::string> whisper_args(const std::string& switches, uint16_t port) {
        const fs::path model = models.path() / ("ggml-" + std::to_string(port) + ".bin");
        write_file(model, switches);
        return {"-m", model.string(), "--port", std::to_string(port), "--host", "127.0.0.1", "-t", "4"};
    }

    testsupport::TempHome home;
    TempDir models;
};

// Whether the process has ended (or was killed and waits to be reaped). Its
// command line says nothing: the kernel shows it empty for a moment after the
// spawn returns, while the new program is still being set up.
bool gone(pid_t pid) { return !stt::child::running(pid); }

}  // namespace

TEST(SidecarKeys, CommandIsServer) {
    struct Case {
        const char* key;
        const char* line;
        bool ours;
    };
    const Case cases[] = {
        {"whisper-16205", "/a/b/whisper-server -m m.bin --port 16205 --host 127.0.0.1 -t 4", true},
        {"whisper-16205", "/usr/bin/python3 /x/mlx_stt_server.py --port 16205", false},
        {"engine-16205", "/usr/bin/python3 /x/mlx_stt_server.py --port 16205 --model m", true},
        {"16011", "/usr/bin/python3 /x/mlx_stt_server.py --port=16011", false},
        {"16011", "/usr/bin/python3 /x/mlx_stt_server.py --port 16012", false},
        {"+016011", "/x/mlx_stt_server.py --role final --port 16011", true},
        {"whisper-", "/a/whisper-server --port 16205", false},
        {"70000", "/x/mlx_stt_server.py --port 70000", false},
        {"whisper-16205", "/a/whisper-server", false},
        {"whisper-16205", "/a/whisper-server-x86_64-unknown-linux-gnu --port 16205", true},
        // The sherpa-onnx server takes its port in one token.
        {"sherpa-16006", "/a/sherpa-onnx-server --tokens=/m/t.txt --port=16006 --num-threads=4", true},
        {"sherpa-16006", "/a/sherpa-onnx-server-x86_64-unknown-linux-gnu --port=16006", true},
        {"sherpa-16006", "/a/sherpa-onnx-server --port=16007", false},
        {"sherpa-16006", "/a/whisper-server --port 16006", false},
        {"whisper-16006", "/a/sherpa-onnx-server --port=16006", false},
    };
    for (const auto& c : cases) EXPECT_EQ(stt::mlx::command_is_server(c.key, c.line), c.ours) << c.key << " " << c.line;
}

// Named children are written compact as they come and go; an entry is only
// removed for the process it records; with nothing tracked the file goes.
TEST_F(SidecarRegistryTest, ThePidFileFollowsTheNamedChildren) {
    stt::mlx::track_child("whisper-40001", 4242);
    EXPECT_EQ(read_file(pidfile()), R"({"whisper-40001":4242})");
    stt::mlx::track_child("sherpa-16006", 77);
    EXPECT_EQ(read_file(pidfile()), R"({"sherpa-16006":77,"whisper-40001":4242})");
    // A server replaced on the same port: the old one's removal keeps the new.
    stt::mlx::track_child("sherpa-16006", 78);
    stt::mlx::untrack_child("sherpa-16006", 77);
    EXPECT_EQ(read_file(pidfile()), R"({"sherpa-16006":78,"whisper-40001":4242})");
    stt::mlx::untrack_child("sherpa-16006", 78);
    stt::mlx::untrack_child("whisper-40001");
    EXPECT_EQ(read_file(pidfile()), "{}");

    stt::mlx::track_child("whisper-40002", 5);
    stt::mlx::settle_pidfile();
    EXPECT_EQ(read_file(pidfile()), R"({"whisper-40002":5})");
    stt::mlx::untrack_child("whisper-40002");
    stt::mlx::settle_pidfile();
    EXPECT_FALSE(fs::exists(pidfile()));
}

// An earlier run's entry whose server still has its living parent is left
// running and carried over; dead, foreign and own entries are not.
TEST_F(SidecarRegistryTest, LiveServersOfOursAreCarriedOverNotReaped) {
    const uint16_t port = stt::whisper::free_port().value();
    auto server = stt::child::Child::spawn(kFakeWhisper, whisper_args("text=x\n", port));
    ASSERT_TRUE(server);
    for (int i = 0; i < 2000 && testsupport::command_line_of(server->pid()).find("--port") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string key = "whisper-" + std::to_string(port);
    write_file(pidfile(), "{\"" + key + "\": " + std::to_string(server->pid()) + ", \"whisper-1\": 999999999, " +
                              "\"whisper-2\": " + std::to_string(::getpid()) + ", \"16011\": " +
                              std::to_string(server->pid()) + "}");

    LogCapture logs;
    stt::mlx::track_child("sherpa-16006", 31);
    EXPECT_FALSE(logs.contains(logging::Level::Warn, "reaping a stale server"));
    EXPECT_FALSE(gone(server->pid()));
    EXPECT_EQ(read_file(pidfile()),
              "{\"sherpa-16006\":31,\"" + key + "\":" + std::to_string(server->pid()) + "}");
    server->stop();
}

// Servers that lost the program that started them are stopped at the first
// use of the registry: one adopted by a subreaper (a per-user service
// manager takes orphans in place of init), SIGTERM first; one that ignores
// SIGTERM gets SIGKILL after 2 s. The file itself is left to the next write.
TEST_F(SidecarRegistryTest, OrphanedServersOfAnEarlierRunAreReaped) {
    for (const char* switches : {"text=x\n", "text=x\nignore_term=1\n"}) {
        SCOPED_TRACE(switches);
        stt::mlx::reset_for_tests();
        // A free port can be taken by another test process before the fake
        // binds it (it then ends at once): such a start is tried again on
        // another port.
        uint16_t port = 0;
        std::unique_ptr<testsupport::Adopted> adopted;
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = stt::whisper::free_port().value();
            adopted = std::make_unique<testsupport::Adopted>(kFakeWhisper, whisper_args(switches, port));
            // Give the fake time to read its switches and bind its port.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (adopted->alive()) break;
        }
        const testsupport::Adopted& orphan = *adopted;
        ASSERT_GT(orphan.pid(), 0);
        ASSERT_TRUE(orphan.alive());
        const std::string key = "whisper-" + std::to_string(port);
        const std::string file = "{\"" + key + "\":" + std::to_string(orphan.pid()) + "}";
        write_file(pidfile(), file);
        ASSERT_TRUE(stt::mlx::is_stale_server_pid(key, orphan.pid()));
        EXPECT_FALSE(stt::mlx::is_stale_server_pid("whisper-" + std::to_string(port + 1), orphan.pid()));

        LogCapture logs;
        const auto before = std::chrono::steady_clock::now();
        stt::mlx::prime_previous_reap();
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_TRUE(logs.contains(logging::Level::Warn, "[mlx] reaping a stale server from a previous run (" + key +
                                                            ", PID " + std::to_string(orphan.pid()) + ")"));
        for (int i = 0; i < 2000 && orphan.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(orphan.alive());
        if (std::string(switches).find("ignore_term") != std::string::npos)
            EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_EQ(read_file(pidfile()), file);
        // Once per process.
        LogCapture again;
        stt::mlx::prime_previous_reap();
        EXPECT_FALSE(again.contains(logging::Level::Warn, "reaping"));
    }
}

// At quit the role sidecars are stopped and no launch follows; named
// children are their owners' business.
TEST_F(SidecarRegistryTest, KillAllSidecarsStopsTheRoleSidecarsAndCloses) {
    auto sleeper = stt::child::Child::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(sleeper);
    const pid_t pid = sleeper->pid();
    {
        std::lock_guard lock(stt::mlx::registry_lock());
        stt::mlx::Sidecar sidecar;
        sidecar.repo = "mlx-community/whisper-base";
        sidecar.role = "final";
        sidecar.child = std::move(*sleeper);
        stt::mlx::registry().sidecars.emplace(16012, std::move(sidecar));
        stt::mlx::registry().named_children["whisper-40003"] = 9;
    }
    LogCapture logs;
    stt::mlx::kill_all_sidecars();
    EXPECT_TRUE(logs.contains(logging::Level::Info,
                              "[mlx] stopping sidecar on port 16012 (PID " + std::to_string(pid) + ")"));
    EXPECT_TRUE(gone(pid));
    std::lock_guard lock(stt::mlx::registry_lock());
    EXPECT_TRUE(stt::mlx::registry().closed);
    EXPECT_TRUE(stt::mlx::registry().sidecars.empty());
    EXPECT_EQ(stt::mlx::registry().named_children.size(), 1u);
}

TEST(SidecarExitReport, TakesTheLastExceptionLineAndWhatFollows) {
    auto exited = [](int code) { return stt::child::ExitStatus{code << 8}; };
    struct Case {
        std::vector<std::string> lines;
        std::string report;
    };
    const std::string long_line(500, 'x');
    const Case cases[] = {
        {{"loading weights 40%", "Traceback (most recent call last):", "  File \"mlx_stt_server.py\", line 3",
          "ModuleNotFoundError: No module named 'mlx'"},
         "the final sidecar exited (exit status: 1): ModuleNotFoundError: No module named 'mlx'"},
        {{"ValueError: bad model", "  shutting down  ", "", "bye"},
         "the final sidecar exited (exit status: 1): ValueError: bad model shutting down bye"},
        {{"first", "last words"}, "the final sidecar exited (exit status: 1): last words"},
        {{}, "the final sidecar exited (exit status: 1)"},
        {{"RuntimeError: " + long_line},
         "the final sidecar exited (exit status: 1): " + ("RuntimeError: " + long_line).substr(0, 400)},
    };
    for (const auto& c : cases) {
        stt::mlx::OutputTail tail;
        for (const auto& line : c.lines) tail.push(line);
        EXPECT_EQ(stt::mlx::exit_report("final", exited(1), tail), c.report);
    }
    // The other stream's line, read after the exception's, is not part of it.
    stt::mlx::OutputTail mixed;
    mixed.push("Traceback (most recent call last):", true);
    mixed.push("ModuleNotFoundError: No module named 'mlx_audio'", true);
    mixed.push("serving final (mlx-community/whisper-base) on 127.0.0.1:48875");
    EXPECT_EQ(stt::mlx::exit_report("final", exited(1), mixed),
              "the final sidecar exited (exit status: 1): ModuleNotFoundError: No module named 'mlx_audio'");
    stt::mlx::OutputTail none;
    EXPECT_EQ(stt::mlx::exit_report("cleanup", stt::child::ExitStatus{SIGKILL}, none),
              "the cleanup sidecar exited (signal: 9 (SIGKILL))");
}

// A child's last lines may still be in its pipe when its exit is seen: the
// report waits for the reader to reach the pipe's end.
TEST(SidecarExitReport, WaitsForTheLinesStillInThePipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto tail = std::make_shared<stt::mlx::OutputTail>();
    LogCapture logs;
    stt::mlx::drain_output(-1, fds[0], "final", tail);
    const std::string first = "Traceback (most recent call last):\n";
    ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return logs.contains(logging::Level::Warn, "[mlx:final] Traceback (most recent call last):"); }));
    std::thread late([fd = fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        const std::string last = "ModuleNotFoundError: No module named mlx.core\n";
        (void)!::write(fd, last.data(), last.size());
        ::close(fd);
    });
    const std::string report = stt::mlx::exit_report("final", stt::child::ExitStatus{1 << 8}, *tail);
    late.join();
    EXPECT_EQ(report, "the final sidecar exited (exit status: 1): ModuleNotFoundError: No module named mlx.core");
}

// An exited sidecar leaves its report as the port's failure; a departing one
// leaves none; both rewrite the pid file. Retiring kills only a running
// sidecar of the same repository and role.
TEST_F(SidecarRegistryTest, ForgettingAndRetiringRoleSidecars) {
    auto add = [](uint16_t port, stt::child::Child child, bool departing) {
        stt::mlx::Sidecar sidecar;
        sidecar.repo = "mlx-community/whisper-base";
        sidecar.role = "final";
        sidecar.child = std::move(child);
        sidecar.departing = departing;
        sidecar.tail->push("ValueError: no weights");
        stt::mlx::registry().sidecars.emplace(port, std::move(sidecar));
    };
    auto exited = stt::child::Child::spawn("/bin/sh", {"-c", "exit 3"});
    auto departed = stt::child::Child::spawn("/bin/sh", {"-c", "exit 0"});
    auto running = stt::child::Child::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(exited && departed && running);
    const pid_t running_pid = running->pid();
    (void)exited->wait();
    (void)departed->wait();
    {
        std::lock_guard lock(stt::mlx::registry_lock());
        add(16011, std::move(*exited), false);
        add(16012, std::move(*departed), true);
        add(16013, std::move(*running), false);
    }
    EXPECT_FALSE(stt::mlx::retire_sidecar(16011, "mlx-community/whisper-base", "final"));  // exited: stays
    EXPECT_FALSE(stt::mlx::retire_sidecar(16013, "mlx-community/whisper-tiny", "final"));
    EXPECT_FALSE(gone(running_pid));
    {
        std::lock_guard lock(stt::mlx::registry_lock());
        stt::mlx::forget_exited(16011);
        stt::mlx::forget_exited(16012);
    }
    EXPECT_EQ(stt::mlx::launch_failure(16011), "the final sidecar exited (exit status: 3): ValueError: no weights");
    EXPECT_EQ(stt::mlx::launch_failure(16012), std::nullopt);
    EXPECT_EQ(read_file(pidfile()), "{\"16013\":" + std::to_string(running_pid) + "}");
    EXPECT_TRUE(stt::mlx::retire_sidecar(16013, "mlx-community/whisper-base", "final"));
    EXPECT_TRUE(gone(running_pid));
    EXPECT_EQ(read_file(pidfile()), "{}");
}
