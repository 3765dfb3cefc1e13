// Launching the local role sidecars against the real script under a fake
// interpreter: where the interpreter and script are looked for, the child's
// environment, reuse and replacement, a port someone else holds, a sidecar
// that dies loading its model, unloads and their cancelling, and the plan.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app.h"
#include "commands.h"
#include "http.h"
#include "stt/child.h"
#include "stt/mlx.h"
#include "support/eventually.h"
#include "support/fake_sidecar.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/settings_env.h"
#include "support/temp_home.h"

namespace stt_mlx_launch_test {

namespace {

namespace fs = std::filesystem;
namespace mlx = stt::mlx;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::ServerRequest;
using testsupport::ServerResponse;
using testsupport::TestServer;

std::string environ_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::string> env_value(const std::string& environ, const std::string& name) {
    size_t at = 0;
    while (at < environ.size()) {
        size_t end = environ.find('\0', at);
        std::string entry = environ.substr(at, end - at);
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

// One request to a sidecar with the given authorisation header value (none:
// no header).
int status_of(uint16_t port, const std::string& path, const std::optional<std::string>& authorization) {
    auto client = http::build_blocking_client(2s, true, false);
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (authorization) r.headers.emplace_back("Authorization", *authorization);
    auto reply = client->send(r);
    return reply ? reply->status : -1;
}

bool alive(pid_t pid) { return stt::child::running(pid); }

struct CommandAnswer {
    bool ok = false;
    std::string value;  // the JSON text
};

const std::vector<float> kSamples = {0.25f, -0.5f, 0.125f};

class SidecarLaunch : public testsupport::SidecarFixture {};

// Runs the test in another working folder and goes back afterwards.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~ScopedWorkingFolder() {
        std::error_code ec;
        fs::current_path(previous_, ec);
    }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    fs::path previous_;
};

// One command as a page sends it, on a thread of its own: the answer, or
// none when it had not come after `limit` (then `release` runs before the
// thread is joined).
std::optional<CommandAnswer> call_command(testsupport::SettingsEnv& env, const std::string& command,
                                      std::chrono::seconds limit, const std::function<void()>& release) {
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answered->get_future();
    std::thread caller([&env, command, answered] {
        platform::framework::Invoke c;
        c.command = command;
        c.window = "main";
        c.responder = platform::framework::Responder(
            [answered](platform::framework::Responder::Answer a) { answered->set_value({a.ok, a.value.dump()}); });
        commands::dispatch(env.app, std::move(c));
    });
    const bool in_time = future.wait_for(limit) == std::future_status::ready;
    if (!in_time) release();
    caller.join();
    if (!in_time) return std::nullopt;
    return future.get();
}

}  // namespace

TEST(SidecarSearch, CandidatesInTheirOrderAndTheWorkingFolderOnlyInDevelopment) {
    testsupport::TempDir bin;
    testsupport::write_file(bin.path() / "python3", "");
    ::chmod((bin.path() / "python3").c_str(), 0755);
    mlx::SearchPlaces places;
    places.exe_dir = "/opt/app/bin";
    places.path_env = "relative/dir::/nowhere:" + bin.path().string() + ":/usr/bin";
    places.home = "/home/ann";

    places.development = false;
    EXPECT_EQ(mlx::python_candidates(places),
              (std::vector<fs::path>{"/opt/app/bin/../Resources/python-runtime/bin/python3", bin.path() / "python3",
                                     "/home/ann/.pyenv/shims/python3", "/opt/homebrew/bin/python3", "/usr/bin/python3"}));
    EXPECT_EQ(mlx::script_candidates(places),
              (std::vector<fs::path>{"/opt/app/bin/../Resources/_up_/sidecar/mlx_stt_server.py",
                                     "/opt/app/bin/../Resources/sidecar/mlx_stt_server.py",
                                     "/opt/app/bin/../Resources/mlx_stt_server.py", "/opt/app/bin/mlx_stt_server.py",
                                     "/opt/app/lib/kelvor-voice-agent/mlx_stt_server.py"}));
    // A released program never looks in whichever folder it was started from.
    for (const auto& p : mlx::python_candidates(places)) EXPECT_TRUE(p.is_absolute()) << p;
    for (const auto& p : mlx::script_candidates(places)) EXPECT_TRUE(p.is_absolute()) << p;

    places.development = true;
    auto python = mlx::python_candidates(places);
    ASSERT_GE(python.size(), 3u);
    EXPECT_EQ(python[1], fs::path("python-runtime/bin/python3"));
    EXPECT_EQ(python[2], fs::path("sidecar/python-runtime/bin/python3"));
    auto scripts = mlx::script_candidates(places);
    ASSERT_EQ(scripts.size(), 7u);
    EXPECT_EQ(scripts[5], fs::path("sidecar/mlx_stt_server.py"));
    EXPECT_EQ(scripts[6], fs::path("../sidecar/mlx_stt_server.py"));

    // Without a known program folder or home, their candidates are left out.
    places = {};
    EXPECT_EQ(mlx::python_candidates(places), (std::vector<fs::path>{"/opt/homebrew/bin/python3", "/usr/bin/python3"}));
    EXPECT_TRUE(mlx::script_candidates(places).empty());
}

// The interpreter probe imports from the interpreter's own installation
// only: a module of the wanted name in the folder the program was started
// from is never run, and does not make an interpreter without the package
// count as one.
TEST(SidecarProbe, NothingInTheWorkingFolderIsImported) {
    struct Case {
        const char* name;
        const char* file;  // under the working folder
    };
    const Case cases[] = {
        {"a module", "mlx_audio.py"},
        {"a package", "mlx_audio/__init__.py"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempHome home;
        testsupport::TempDir folder;
        const fs::path marker = folder.path() / "ran";
        testsupport::write_file(folder.path() / c.file, "open(" + ("'" + marker.string() + "'") + ", 'w').close()\n");
        ScopedWorkingFolder here(folder.path());
        const auto found = mlx::find_python();
        EXPECT_FALSE(fs::exists(marker)) << "the probe ran the working folder's " << c.file;
        EXPECT_FALSE(found) << "an interpreter counted as one with the package: " << found.value_or("").string();
    }
}

// An interpreter that two candidates lead to (PATH's python3 and the
// user's shim, one a link to the other) is asked once.
TEST(SidecarProbe, AnInterpreterReachedTwiceIsAskedOnce) {
    testsupport::TempHome home;
    testsupport::TempDir bin;
    const fs::path asked = bin.path() / "asked";
    const fs::path python = bin.path() / "python3";
    testsupport::write_file(python, "#!/bin/sh\necho \"$*\" >> '" + asked.string() + "'\nexit 1\n");
    ::chmod(python.c_str(), 0755);
    fs::create_directories(home.home() / ".pyenv/shims");
    fs::create_symlink(python, home.home() / ".pyenv/shims/python3");
    testsupport::ScopedEnv path("PATH", bin.path().string());
    EXPECT_FALSE(mlx::find_python());
    EXPECT_EQ(testsupport::read_file(asked), "-I -c import mlx_audio\n");
}

// The main thread's model commands never wait for the probe: while a
// candidate hangs in its import they answer at once that the check is
// still running, and from its answer once it has ended.
TEST(SidecarProbe, TheMainThreadsModelCommandsNeverWaitForIt) {
    mlx::forget_sidecars_available_for_tests();
    testsupport::SettingsEnv env;
    {
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.sttBackend = config::SttBackend::Mlx;
        env.state->settings.model = "whisper-large-v3-turbo";
    }
    const fs::path started = env.home.home() / "probe-started";
    const fs::path release = env.home.home() / "probe-released";
    const fs::path shim = env.home.home() / ".pyenv/shims/python3";
    testsupport::write_file(shim, "#!/bin/sh\ncase \"$*\" in *'import mlx_audio')\n"
                                  "  : > '" + started.string() + "'\n"
                                  "  while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done ;;\n"
                                  "esac\nexit 1\n");
    ::chmod(shim.c_str(), 0755);
    auto let_go = [&] { testsupport::write_file(release, ""); };

    std::thread prober([] { (void)mlx::sidecars_available(); });
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(started); }, 20s)) << "the probe never reached the shim";
    const std::string pending =
        R"("Tovira is still checking this computer for the on-device models \u2014 try again in a moment")";
    for (const char* command : {"get_models_status", "prepare_models"}) {
        SCOPED_TRACE(command);
        auto answer = call_command(env, command, 15s, let_go);
        if (!answer) {
            prober.join();
            FAIL() << "the command waited for the probe";
        }
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(nlohmann::json::parse(answer->value), nlohmann::json::parse(pending));
    }
    EXPECT_EQ(mlx::sidecars_available_known(), std::nullopt) << "the probe ended before the commands were asked";

    let_go();
    prober.join();
    EXPECT_EQ(mlx::sidecars_available_known(), std::optional<bool>(false));
    auto answer = call_command(env, "get_models_status", 15s, [] {});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->value;
    mlx::forget_sidecars_available_for_tests();
}

TEST(SidecarProxy, LoopbackIsAlwaysBypassed) {
    struct Case {
        std::optional<std::string> upper, lower;
        std::string expected;
    };
    const Case cases[] = {
        {".local, localhost", std::nullopt, ".local,localhost,127.0.0.1,::1"},
        {std::nullopt, "LOCALHOST", "LOCALHOST,127.0.0.1,::1"},
        {std::nullopt, std::nullopt, "localhost,127.0.0.1,::1"},
        // Set but empty counts as set: the lower-case one is not read.
        {"", "example.org", "localhost,127.0.0.1,::1"},
        {" ::1 ,, 127.0.0.1", std::nullopt, "::1,127.0.0.1,localhost"},
    };
    for (const auto& c : cases) {
        auto env = mlx::loopback_proxy_env(c.upper, c.lower);
        EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{{"NO_PROXY", c.expected},
                                                                          {"no_proxy", c.expected}}))
            << c.upper.value_or("(unset)") << " / " << c.lower.value_or("(unset)");
    }
}

TEST(SidecarPlan, RolesOfASettingsRecord) {
    struct Case {
        std::string model, streaming, cleanup_model;
        bool cleanup;
        std::vector<mlx::PlanRole> roles;
    };
    const Case cases[] = {
        {"whisper-large-v3-turbo", "moonshine-base-en", "gemma-4-e4b", true,
         {{"UsefulSensors/moonshine-base", "streaming", 16011},
          {"mlx-community/whisper-large-v3-turbo", "final", 16012},
          {"mlx-community/gemma-4-e4b-it-4bit", "cleanup", 16013}}},
        // A streaming model without a repository is served by the final one.
        {"qwen3-asr-0.6B", "moonshine-streaming-huge", "smollm3-3b", true,
         {{"mlx-community/Qwen3-ASR-0.6B-4bit", "streaming", 16011}, {"mlx-community/SmolLM3-3B-4bit", "cleanup", 16013}}},
        {"whisper-large-v3-turbo", "whisper-large-v3-turbo", "gemma-4-e4b", false,
         {{"mlx-community/whisper-large-v3-turbo", "streaming", 16011}}},
        // A clean-up model outside the table: no clean-up role.
        {"ggml-base.bin", "ggml-tiny.bin", "gpt-5", true,
         {{"mlx-community/whisper-tiny", "streaming", 16011}, {"mlx-community/whisper-base", "final", 16012}}},
    };
    for (const auto& c : cases) {
        config::AppConfig s;
        s.model = c.model;
        s.streamingModel = c.streaming;
        s.cleanupEnabled = c.cleanup;
        s.cleanupModel = c.cleanup_model;
        auto plan = mlx::MlxLazy::from_config(s);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->roles(), c.roles) << c.model << " / " << c.streaming;
    }
    for (const char* id : {"ggml-medium.bin", "Qwen3-asr-0.6B", "qwen3-asr-0.6b"}) {
        config::AppConfig s;
        s.model = id;
        EXPECT_EQ(mlx::MlxLazy::from_config(s), std::unexpected(fmt::format("model {} has no MLX variant", id)));
    }
}

// A launched sidecar listens where the registry says, with the command line
// of its role, a per-launch token in its environment (and nothing answers a
// request without it), and serves until it is replaced by one of another
// model; the same model is reused, not launched again.
TEST_F(SidecarLaunch, LaunchesWithATokenReusesAndReplaces) {
    LogCapture logs;
    ASSERT_TRUE(mlx::spawn_sidecar("repo/final-a", "final", mlx::kFinalPort));
    const pid_t first = pid_on(mlx::kFinalPort);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(ready(mlx::kFinalPort)) << "the sidecar never answered";
    const uint16_t listen = mlx::listen_port(mlx::kFinalPort);

    auto args = stt::child::arguments(first);
    ASSERT_TRUE(args);
    ASSERT_GE(args->size(), 8u);
    EXPECT_TRUE(args->at(1).ends_with("/mlx_stt_server.py")) << args->at(1);
    EXPECT_EQ(std::vector<std::string>(args->begin() + 2, args->end()),
              (std::vector<std::string>{"--port", std::to_string(listen), "--role", "final", "--model", "repo/final-a"}));
    const std::string environ = environ_of(first);
    const auto token = env_value(environ, mlx::kTokenVariable);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(env_value(environ, "NO_PROXY").value_or("").ends_with("127.0.0.1,::1"));

    // The token is demanded on every request.
    EXPECT_EQ(status_of(listen, "/health", std::nullopt), 401);
    EXPECT_EQ(status_of(listen, "/health", "Bearer " + std::string(64, '0')), 401);
    EXPECT_EQ(status_of(listen, "/unload", "Bearer"), 401);
    EXPECT_EQ(status_of(listen, "/health", "Bearer " + *token), 200);
    EXPECT_TRUE(alive(first)) << "an unauthorised /unload ended the sidecar";

    // The same model again: nothing new is started.
    ASSERT_TRUE(mlx::spawn_sidecar("repo/final-a", "final", mlx::kFinalPort));
    EXPECT_EQ(pid_on(mlx::kFinalPort), first);
    const auto pidfile = testsupport::read_file(home.settings() / "sidecars.json");
    EXPECT_EQ(pidfile, fmt::format(R"({{"{}":{}}})", listen, first));

    // Another model on the port replaces it; the new one has a new token.
    ASSERT_TRUE(mlx::spawn_sidecar("repo/final-b", "final", mlx::kFinalPort));
    const pid_t second = pid_on(mlx::kFinalPort);
    EXPECT_NE(second, first);
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(logs.contains(logging::Level::Info, fmt::format("[mlx] final sidecar on port {} serves repo/final-a "
                                                                "\u2014 replacing it with repo/final-b",
                                                                mlx::kFinalPort)));
    ASSERT_TRUE(ready(mlx::kFinalPort));
    EXPECT_NE(env_value(environ_of(second), mlx::kTokenVariable), token);
    EXPECT_EQ(status_of(mlx::listen_port(mlx::kFinalPort), "/health", "Bearer " + *token), 401);
}

// A process we did not start on a role's port is never adopted and never
// asked anything, even when it claims to serve the very model: the sidecar
// moves to a free port.
TEST_F(SidecarLaunch, AForeignListenerIsNeverAdoptedNorAsked) {
    TestServer foreign(TestServer::Scheme::Http);
    foreign.route("GET", "/health", [](const ServerRequest&) {
        return ServerResponse::json(R"({"model":"repo/stream","role":"streaming"})");
    });
    mlx::relocate_port(mlx::kStreamingPort, foreign.port());
    LogCapture logs;

    ASSERT_TRUE(mlx::spawn_sidecar("repo/stream", "streaming", mlx::kStreamingPort));
    const uint16_t moved = mlx::listen_port(mlx::kStreamingPort);
    EXPECT_NE(moved, foreign.port());
    EXPECT_TRUE(logs.contains(logging::Level::Warn,
                              fmt::format("[mlx] port {} is held by another process \u2014 the streaming sidecar "
                                          "listens on {} instead",
                                          foreign.port(), moved)));
    const pid_t sidecar = pid_on(mlx::kStreamingPort);
    ASSERT_GT(sidecar, 0);
    // The launch returns as soon as the child is started: while its shell
    // execs the interpreter the kernel shows an empty command line for a
    // moment, so the arguments are read once they are there.
    std::optional<std::vector<std::string>> args;
    EXPECT_TRUE(testsupport::eventually([&] { return (args = stt::child::arguments(sidecar)).has_value(); }, 10s));
    ASSERT_TRUE(args) << "the sidecar is gone";
    EXPECT_NE(std::find(args->begin(), args->end(), std::to_string(moved)), args->end());

    // The speech goes to our sidecar.
    auto text = app::mlx_lazy_transcribe_port_dict(1, mlx::kStreamingPort, kSamples, std::nullopt, "auto");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "repo/stream heard 3 samples first 0.25");

    // An unload asks our sidecar to go, and leaves a stranger on another
    // role's port alone.
    mlx::relocate_port(mlx::kFinalPort, foreign.port());
    const pid_t ours = pid_on(mlx::kStreamingPort);
    mlx::MlxLazy::unload_all();
    EXPECT_TRUE(testsupport::eventually([&] { return !alive(ours); }, 20s)) << "our sidecar did not unload";
    EXPECT_TRUE(testsupport::eventually([&] { return logs.contains(logging::Level::Info, "[mlx] unloaded sidecar on port 16011"); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(foreign.requests().empty()) << foreign.requests().size() << " request(s) reached the stranger, the first "
                                           << foreign.requests().front().target;
    EXPECT_FALSE(mlx::endpoint(mlx::kStreamingPort).has_value());
}

// A sidecar that dies loading its model: its error lines reach the log as
// warnings and the next question about the port answers its exit report,
// again and again until a new launch.
TEST_F(SidecarLaunch, ASidecarThatDiesLoadingLeavesItsExitReport) {
    testsupport::write_fake_python(home.home(), {{"FAKE_MLX_LOAD_ERROR", "No module named mlx.core"}});
    LogCapture logs;
    ASSERT_TRUE(mlx::spawn_sidecar("repo/final", "final", mlx::kFinalPort));
    const std::string report = "the final sidecar exited (exit status: 1): ModuleNotFoundError: No module named mlx.core";
    EXPECT_TRUE(testsupport::eventually([&] { return mlx::launch_failure(mlx::kFinalPort).has_value(); }, 20s));
    EXPECT_EQ(mlx::launch_failure(mlx::kFinalPort), report);
    EXPECT_EQ(mlx::launch_failure(mlx::kFinalPort), report);
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[mlx:final] Traceback (most recent call last):"));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[mlx] " + report));

    // The speech call stops waiting at once with the same text.
    auto text = app::mlx_lazy_transcribe_port_dict(1, mlx::kFinalPort, kSamples, std::nullopt, "en");
    EXPECT_EQ(text, std::unexpected(report));
}

TEST_F(SidecarLaunch, LaunchFailuresBecomeThePortsFailureText) {
    // No interpreter that imports the package.
    fs::remove(home.home() / ".pyenv/shims/python3");
    LogCapture logs;
    mlx::MlxLazy::spawn_role("repo/final", "final", mlx::kFinalPort);
    EXPECT_TRUE(testsupport::eventually([&] { return mlx::launch_failure(mlx::kFinalPort).has_value(); }, 20s));
    EXPECT_EQ(mlx::launch_failure(mlx::kFinalPort),
              "the final sidecar could not be launched: python3 with mlx-audio not found");
    EXPECT_TRUE(logs.contains(logging::Level::Warn,
                              "[mlx] final sidecar on port 16012 failed to launch: python3 with mlx-audio not found"));

    // After quit began, nothing is launched.
    testsupport::write_fake_python(home.home());
    mlx::kill_all_sidecars();
    EXPECT_EQ(mlx::spawn_sidecar("repo/final", "final", mlx::kFinalPort),
              std::unexpected(std::string("the app is quitting \u2014 not launching the final sidecar")));
    EXPECT_EQ(pid_on(mlx::kFinalPort), -1);
}

// Launches of one model on one port at once start one child.
TEST_F(SidecarLaunch, SimultaneousLaunchesOfOneModelStartOneChild) {
    LogCapture logs;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { ok += mlx::spawn_sidecar("repo/s", "streaming", mlx::kStreamingPort) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    ASSERT_TRUE(ready(mlx::kStreamingPort));
    int spawned = 0;
    for (const auto& m : logs.messages(logging::Level::Info)) spawned += m.starts_with("Spawning streaming sidecar") ? 1 : 0;
    EXPECT_EQ(spawned, 1);
}

// An unload that meets a newer dictation stops: the streaming sidecar that
// would not exit after its unload is killed when its wait runs out, and the
// final one, asked for again meanwhile, keeps running.
TEST_F(SidecarLaunch, ANewerDictationCancelsARunningUnload) {
    testsupport::write_fake_python(home.home(), {{"FAKE_MLX_LINGER", "1"}});
    ASSERT_TRUE(mlx::spawn_sidecar("repo/s", "streaming", mlx::kStreamingPort));
    ASSERT_TRUE(mlx::spawn_sidecar("repo/f", "final", mlx::kFinalPort));
    ASSERT_TRUE(ready(mlx::kStreamingPort));
    ASSERT_TRUE(ready(mlx::kFinalPort));
    const pid_t streaming = pid_on(mlx::kStreamingPort), final_pid = pid_on(mlx::kFinalPort);

    LogCapture logs;
    mlx::MlxLazy::unload_all();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return logs.contains(logging::Level::Info, "[mlx] unloaded sidecar on port 16011"); }, 10s));
    // The dictation starts while the streaming sidecar is waited out.
    mlx::MlxLazy::spawn_role("repo/f", "final", mlx::kFinalPort);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return logs.contains(logging::Level::Info, "[mlx] a newer dictation wants the sidecars \u2014 unload cancelled"); },
        10s));
    EXPECT_TRUE(logs.contains(logging::Level::Warn,
                              fmt::format("[mlx] sidecar on port 16011 (PID {}) did not exit within 1s of its unload "
                                          "\u2014 killing it",
                                          streaming)));
    EXPECT_FALSE(alive(streaming));
    EXPECT_TRUE(alive(final_pid));
    EXPECT_EQ(pid_on(mlx::kFinalPort), final_pid);
    EXPECT_FALSE(logs.contains(logging::Level::Info, "[mlx] unloaded sidecar on port 16012"));
}

TEST_F(SidecarLaunch, BeginUnloadOnlyWithTheCurrentGeneration) {
    uint64_t generation;
    {
        std::lock_guard lock(mlx::registry_lock());
        generation = mlx::registry().generation;
    }
    EXPECT_TRUE(mlx::begin_unload(mlx::kCleanupPort, generation)) << "current, with no sidecar on the port";
    EXPECT_FALSE(mlx::begin_unload(mlx::kCleanupPort, generation + 1));
}

// A sidecar of the same model old enough to be checked, that no longer
// answers, is killed and launched again.
TEST_F(SidecarLaunch, AnOldSidecarThatStoppedAnsweringIsReplaced) {
    auto t = mlx::timings();
    t.reuse_age = 0ms;
    mlx::set_timings_for_tests(t);
    ASSERT_TRUE(mlx::spawn_sidecar("repo/f", "final", mlx::kFinalPort));
    ASSERT_TRUE(ready(mlx::kFinalPort));
    const pid_t first = pid_on(mlx::kFinalPort);
    // Still answering: kept.
    ASSERT_TRUE(mlx::spawn_sidecar("repo/f", "final", mlx::kFinalPort));
    EXPECT_EQ(pid_on(mlx::kFinalPort), first);

    ::kill(first, SIGSTOP);
    LogCapture logs;
    ASSERT_TRUE(mlx::spawn_sidecar("repo/f", "final", mlx::kFinalPort));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[mlx] final sidecar on port 16012 never served repo/f \u2014 replacing it"));
    EXPECT_NE(pid_on(mlx::kFinalPort), first);
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(ready(mlx::kFinalPort));
}

// The clean-up server writes with the user's profile, and reads it again
// when asked to reload it.
TEST_F(SidecarLaunch, TheCleanupServerReadsTheUsersProfileAndReloadsIt) {
    testsupport::write_fake_python(home.home(), {{"FAKE_MLX_ECHO_PROMPT", "1"}});
    EXPECT_EQ(mlx::profile_path(), home.settings() / "profile.txt");
    testsupport::write_file(mlx::profile_path(), "Ann writes about Kubernetes.");
    ASSERT_TRUE(mlx::spawn_sidecar("repo/writer", "cleanup", mlx::kCleanupPort));
    ASSERT_TRUE(ready(mlx::kCleanupPort)) << "the clean-up server never answered";
    EXPECT_EQ(env_value(environ_of(pid_on(mlx::kCleanupPort)), mlx::kProfileVariable), mlx::profile_path().string());

    // The stand-in model answers with the prompt it was given.
    auto prompt = [] { return app::mlx_lazy_cleanup(3, "hello", "medium", std::nullopt, std::nullopt).value_or(""); };
    EXPECT_NE(prompt().find("About the speaker:\nAnn writes about Kubernetes."), std::string::npos) << prompt();

    testsupport::write_file(mlx::profile_path(), "Ann dictates release notes.");
    EXPECT_NE(prompt().find("Ann writes about Kubernetes."), std::string::npos) << "read again before a reload";
    app::reload_cleanup_profile();
    const std::string reloaded = prompt();
    EXPECT_NE(reloaded.find("About the speaker:\nAnn dictates release notes."), std::string::npos) << reloaded;
    EXPECT_EQ(reloaded.find("Kubernetes"), std::string::npos) << reloaded;
}

// The script as this machine runs it, without the model packages: it starts,
// then ends saying which package is missing, and that is the launch failure.
TEST_F(SidecarLaunch, WithoutTheModelPackagesTheScriptSaysWhatIsMissing) {
    const fs::path shim = home.home() / ".pyenv/shims/python3";
    testsupport::write_file(shim, "#!/bin/sh\ncase \"$*\" in *'import mlx_audio') exit 0 ;; esac\n"
                                  "export PYTHONDONTWRITEBYTECODE=1\nexec /usr/bin/python3 \"$@\"\n");
    ::chmod(shim.c_str(), 0755);
    ASSERT_TRUE(mlx::spawn_sidecar("mlx-community/whisper-base", "final", mlx::kFinalPort));
    auto text = app::mlx_lazy_transcribe_port_dict(2, mlx::kFinalPort, kSamples, std::nullopt, "en");
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error(),
              "the final sidecar exited (exit status: 1): ModuleNotFoundError: No module named 'mlx_audio'");
}

}  // namespace stt_mlx_launch_test
