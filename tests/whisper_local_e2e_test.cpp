// On-device dictation on a machine without an MLX interpreter, through the
// real start-up (the headless harness), the simulated desktop and the real
// whisper.cpp server shipped beside the program, on a model file the test
// writes: the model's phrase reaches the field, with no warning, and one
// server serves every dictation until the quit stops it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"

namespace {

namespace fs = std::filesystem;
using HJson = testsupport::Harness::Json;
using namespace std::chrono_literals;

const std::vector<std::string> kPhrase = {" Kept", " running", " between", " dictations."};

class OnDeviceWhisper : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(fs::path(KELVOR_PROGRAM).parent_path() / "whisper-server"));
        testsupport::write_tiny_whisper_model(models_dir() / "ggml-tiny.bin", kPhrase);
        // No WHISPER_CPP_PATH: the server beside the program.
        h = std::make_unique<testsupport::Harness>(
            home.path(), testsupport::platform_env(platform, scratch.path(), {{"WHISPER_CPP_PATH", ""}}));
    }
    fs::path support_dir() const { return home.path() / "Library/Application Support/kelvor-voice-agent"; }
    fs::path models_dir() const { return support_dir() / "models"; }

    std::vector<HJson> payloads(const std::string& name) {
        std::vector<HJson> out;
        for (auto& l : h->seen)
            if (l.value("event", "") == name) out.push_back(l["payload"]);
        return out;
    }
    HJson engine_status() {
        HJson status = h->call("main", "get_engine_status");
        EXPECT_TRUE(status.contains("ok")) << status.dump();
        return status["ok"];
    }
    // The whisper servers running on this test's model.
    std::vector<pid_t> servers() { return testsupport::processes_mentioning((models_dir() / "ggml-tiny.bin").string()); }

    // One dictation: speech, then silence; the transcript event's payload.
    // It ends with its latency trace: a dictation started while the one
    // before is still finishing goes untraced.
    std::string dictate(const fs::path& wav) {
        const size_t before = payloads("transcript").size();
        const size_t traces = payloads("latency-trace").size();
        h->send({{"front", {{"pid", 4242}, {"bundle", "com.example.notes"}, {"name", "Notes"}, {"value", ""}, {"caret", 0}}}});
        EXPECT_EQ(h->answer({{"mic", {{"wav", wav.string()}}}}), HJson({{"mic", "ready"}}));
        EXPECT_EQ(h->answer({{"keys", "double-control"}}), HJson({{"keys", "delivered"}}));
        const bool done = h->wait_line(
            [&](const HJson&) {
                return payloads("transcript").size() > before && payloads("latency-trace").size() > traces;
            },
            60s);
        if (!done) return "(no transcript)";
        return payloads("transcript").back().get<std::string>();
    }

    testsupport::TempDir home;
    testsupport::TempDir scratch;
    testsupport::FakePlatform platform;
    std::unique_ptr<testsupport::Harness> h;
};

TEST_F(OnDeviceWhisper, TheModelsPhraseReachesTheFieldFromOneServerKeptRunning) {
    const fs::path wav = scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));

    HJson up = h->call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    HJson mode = h->call("main", "set_mode", {{"mode", "local"}});
    ASSERT_TRUE(mode.contains("ok")) << mode.dump();

    // The switch builds the engine in the background: ready once the server is.
    HJson status;
    for (int i = 0; i < 600; ++i) {
        status = engine_status();
        if (status.value("ready", false)) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status["backend"], "Mlx") << status.dump();
    ASSERT_EQ(status["ready"], true) << status.dump();
    EXPECT_EQ(status["lastError"], nullptr) << status.dump();
    const auto running = servers();
    ASSERT_EQ(running.size(), 1u);

    const std::string phrase = testsupport::tiny_whisper_phrase(kPhrase);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(dictate(wav), phrase) << "dictation " << round;
        HJson field = h->answer({{"field", HJson::object()}});
        EXPECT_EQ(field["field"]["value"], phrase) << field.dump();
        EXPECT_EQ(engine_status()["activePath"], "on-device");
        EXPECT_EQ(servers(), running) << "dictation " << round << " did not use the running server";
    }
    // No warning on the way: not the remote pipeline's, nor any other.
    EXPECT_EQ(payloads("toast"), std::vector<HJson>{});

    // The records say what was heard and written; the server is in the pid file.
    // (Each is written just after its transcript event.)
    std::vector<HJson> records;
    for (int i = 0; i < 200 && records.size() < 2; ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        records.clear();
        std::ifstream log(support_dir() / "logs" / "dictation.jsonl");
        for (std::string l; std::getline(log, l);) records.push_back(HJson::parse(l));
    }
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.value("raw", ""), phrase) << r.dump();
        EXPECT_EQ(r.value("typed", ""), phrase) << r.dump();
        EXPECT_EQ(r.value("backend", ""), "Mlx") << r.dump();
        // The engine that did the work: whisper.cpp on the downloaded model.
        EXPECT_EQ(r.value("stt_engine", ""), "ggml-tiny.bin") << r.dump();
        EXPECT_EQ(r.value("/latency/status"_json_pointer, ""), "ok") << r.dump();
    }
    const std::string pidfile = testsupport::read_file(support_dir() / "sidecars.json");
    EXPECT_NE(pidfile.find("whisper-"), std::string::npos) << pidfile;
    EXPECT_NE(pidfile.find(std::to_string(running[0])), std::string::npos) << pidfile;

    // The quit stops it.
    EXPECT_EQ(h->finish(), 0);
    EXPECT_EQ(servers(), std::vector<pid_t>{});
}

}  // namespace

// A quit while the on-device engine's server still loads its model (the
// start-up builds it on a thread of its own) stops that server too: nothing
// is left running, and no pid file is left for the next start.
TEST(OnDeviceWhisperQuit, AQuitWhileTheServerLoadsLeavesNoServerBehind) {
    testsupport::TempDir home;
    const fs::path support = home.path() / "Library/Application Support/kelvor-voice-agent";
    const fs::path model = support / "models" / "ggml-base.bin";
    // The settings file of a user who chose on-device dictation (no model
    // yet, so the switch builds nothing).
    {
        testsupport::Harness h(home.path(), {{"WHISPER_CPP_PATH", std::string(KELVOR_FAKE_WHISPER_SERVER)}});
        HJson saved = h.call("main", "set_mode", {{"mode", "local"}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        ASSERT_EQ(h.finish(60s), 0);
    }
    testsupport::write_file(model, "text=never heard\nload_ms=60000\n");

    testsupport::Harness h(home.path(),
                           {{"WHISPER_CPP_PATH", std::string(KELVOR_FAKE_WHISPER_SERVER)}, {"KELVOR_LOG", "debug"}});
    bool loading = false;
    for (int i = 0; i < 3000 && !loading; ++i) {
        loading = !testsupport::processes_mentioning(model.string()).empty();
        if (!loading) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(loading) << "the start-up started no whisper-server\n" << h.diagnosis();
    const int status = h.finish(60s);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testsupport::processes_mentioning(model.string()), std::vector<pid_t>{});
    EXPECT_FALSE(fs::exists(support / "sidecars.json"));
    testsupport::kill_processes_mentioning(model.string());
}

// A quit while a dictation waits on an on-device server that stopped
// answering: the quit ends soon (it neither waits for the request's time
// limit nor for the engine's lock) and starts no server on its way out.
TEST(OnDeviceWhisperQuit, AQuitWhileTheServerHangsEndsSoonAndStartsNoServer) {
    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
    const fs::path model = home.path() / "Library/Application Support/kelvor-voice-agent/models/ggml-base.bin";
    testsupport::write_file(model, "text=never heard\n");
    const fs::path wav = scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));

    testsupport::Harness h(home.path(), testsupport::platform_env(platform, scratch.path(),
                                                                  {{"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER}}));
    HJson up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    HJson mode = h.call("main", "set_mode", {{"mode", "local"}});
    ASSERT_TRUE(mode.contains("ok")) << mode.dump();
    HJson status;
    for (int i = 0; i < 600; ++i) {
        status = h.call("main", "get_engine_status");
        if (status["ok"].value("ready", false)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(status["ok"]["ready"], true) << status.dump();
    const auto running = testsupport::processes_mentioning(model.string());
    ASSERT_EQ(running.size(), 1u) << h.diagnosis();
    ::kill(running[0], SIGSTOP);

    h.send({{"front", {{"pid", 4242}, {"bundle", "com.example.notes"}, {"name", "Notes"}, {"value", ""}, {"caret", 0}}}});
    EXPECT_EQ(h.answer({{"mic", {{"wav", wav.string()}}}}), HJson({{"mic", "ready"}}));
    EXPECT_EQ(h.answer({{"keys", "double-control"}}), HJson({{"keys", "delivered"}}));
    ASSERT_TRUE(h.wait_line(
        [](const HJson& l) { return l.value("event", "") == "status-changed" && l.value("payload", HJson()) == "transcribing"; },
        60s))
        << h.diagnosis();
    std::this_thread::sleep_for(300ms);

    const auto began = std::chrono::steady_clock::now();
    const int exit_status = h.finish(60s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(exit_status, 0);
    // The request's own limit is 30 s.
    EXPECT_LT(took, 15s) << h.diagnosis();
    EXPECT_EQ(testsupport::processes_mentioning(model.string()), std::vector<pid_t>{});
    const std::string log = h.log(4'000'000);
    const auto quit_at = log.find("App exiting (user requested quit)");
    ASSERT_NE(quit_at, std::string::npos) << log;
    EXPECT_EQ(log.find("whisper-server spawned", quit_at), std::string::npos) << "a server started during the quit";
    testsupport::kill_processes_mentioning(model.string());
}
