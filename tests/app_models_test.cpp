// Model readiness and preparation, and the preview model's download, on the
// shared state of a headless application.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include "app.h"
#include "models.h"
#include "stt/manager.h"
#include "stt/mlx.h"
#include "stt/whisper_local.h"
#include "support/model_files.h"
#include "support/eventually.h"
#include "support/fake_whisper_env.h"
#include "support/https_server.h"
#include "support/settings_env.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using config::SttBackend;
using testsupport::SettingsEnv;
using testsupport::TempDir;
using testsupport::eventually;

// Points HF_HOME at a folder of its own for one test.
class ScopedHfHome {
public:
    // Keeps HF_HOME as it was before the test. An unset variable stays nullopt, so the destructor
    // can tell "unset" from "set to an empty value" and put back whichever held.
    ScopedHfHome() {
        // The value is copied into a string because the pointer from getenv need not outlive the
        // setenv that follows.
        if (const char* old = std::getenv("HF_HOME")) previous_ = old;
        ::setenv("HF_HOME", dir_.path().c_str(), 1);
    }
    // The body runs before the members are destroyed, so HF_HOME no longer names dir_ by the time
    // that folder object goes.
    ~ScopedHfHome() {
        if (previous_) ::setenv("HF_HOME", previous_->c_str(), 1);
        else ::unsetenv("HF_HOME");
    }
    // Lays out the hub cache's folder form with one empty file: "mlx-community" and
    // "whisper-large-v3-turbo" give
    // hub/models--mlx-community--whisper-large-v3-turbo/snapshots/abc/x. That is enough for the
    // repository to count as cached.
    void add_snapshot(const std::string& owner, const std::string& name) {
        testsupport::write_file(dir_.path() / "hub" / ("models--" + owner + "--" + name) / "snapshots" / "abc" / "x",
                                "");
    }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

// Whether this machine runs the model sidecars, for one test.
struct SidecarsRunHere {
    // The override is shared by the whole process, and the destructor clears it instead of
    // restoring an earlier one. Two of these must therefore not overlap: the end of the inner one
    // would also end the outer one's setting.
    explicit SidecarsRunHere(bool available) { stt::whisper::set_mlx_python_for_tests(available); }
    ~SidecarsRunHere() { stt::whisper::set_mlx_python_for_tests(std::nullopt); }
};

TEST(ModelsStatus, ListsTheModelsOfTheSettingsWithWhetherEachIsHere) {
    testsupport::TempHome home;
    SidecarsRunHere sidecars(true);
    ScopedHfHome hf;
    // This repository and the ggml-base.bin below are the only models put in place, so the cases
    // expect "cached":true for these two alone.
    hf.add_snapshot("mlx-community", "whisper-large-v3-turbo");
    testsupport::write_file(config::models_dir() / "ggml-base.bin", "model");

    // The clean-up model is filled in every time, so only the cleanup flag decides whether a
    // clean-up item is listed.
    auto with = [](SttBackend backend, std::string model, bool streaming, std::string streaming_model,
                   bool cleanup = false) {
        config::AppConfig c;
        c.sttBackend = backend;
        c.model = std::move(model);
        c.streaming = streaming;
        c.streamingModel = std::move(streaming_model);
        c.cleanupEnabled = cleanup;
        c.cleanupModel = "gemma-4-e4b";
        return c;
    };
    struct Case {
        const char* name;
        config::AppConfig settings;
        std::string expected;
    };
    // A result is ready when no listed item has "cached":false, which makes an empty list ready
    // too. A model that serves two roles is listed once, under "final".
    const std::vector<Case> cases = {
        {"cloud", with(SttBackend::OpenAiCompatible, "ggml-base.bin", true, "moonshine-base-en"),
         R"({"ready":true,"items":[]})"},
        {"local model here, preview model missing", with(SttBackend::Whisper, "ggml-base.bin", true, "moonshine-base-en"),
         R"({"ready":false,"items":[{"id":"ggml-base.bin","role":"final","cached":true},)"
         R"({"id":"moonshine-base-en","role":"streaming","cached":false}]})"},
        {"preview off", with(SttBackend::Whisper, "ggml-base.bin", false, "moonshine-base-en"),
         R"({"ready":true,"items":[{"id":"ggml-base.bin","role":"final","cached":true}]})"},
        {"preview model is the local model", with(SttBackend::Whisper, "ggml-base.bin", true, "ggml-base.bin"),
         R"({"ready":true,"items":[{"id":"ggml-base.bin","role":"final","cached":true}]})"},
        {"sidecars: one repository for final and preview, clean-up not in the cache",
         with(SttBackend::Mlx, "whisper-large-v3-turbo", true, "whisper-large-v3-turbo", true),
         R"({"ready":false,"items":[{"id":"mlx-community/whisper-large-v3-turbo","role":"final","cached":true},)"
         R"({"id":"mlx-community/gemma-4-e4b-it-4bit","role":"cleanup","cached":false}]})"},
        {"sidecars: a model without a repository is left out",
         with(SttBackend::Mlx, "ggml-medium.bin", false, "ggml-medium.bin"), R"({"ready":true,"items":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The dumped text is compared, so the order of the items (final, then streaming or
        // cleanup) and of the keys inside them is checked as well.
        EXPECT_EQ(app::models_status_for(c.settings).to_json().dump(), c.expected);
    }
    // An id without an "owner/" part matches no cache folder and gives false.
    EXPECT_FALSE(app::hub_cache_has("no-owner"));
}

class Prepare : public ::testing::Test {
protected:
    // Puts local functions in place of the planning, role listing and spawning that prepare_models
    // relies on, so a test starts no sidecar process. The settings select two models, final and
    // clean-up, neither of which is in the empty HF_HOME folder.
    void SetUp() override {
        stt::mlx::reset_for_tests();
        // As where an interpreter runs the sidecars.
        stt::whisper::set_mlx_python_for_tests(true);
        // Shortens the wait for a sidecar to 1.5 s with 50 ms between polls, so a role that never
        // answers fails about 30 polls later. TearDown puts back 600 s and 1 s.
        app::set_prepare_timing_for_tests(std::chrono::milliseconds(1500), std::chrono::milliseconds(50));
        auto& nb = app::prepare_neighbours();
        // The repository names here differ on purpose from those the settings lead to. A test can
        // so tell apart what comes from the settings (the "downloading" events) and what comes
        // from the plan (the spawned roles).
        nb.plan = [](const config::AppConfig& c) -> std::expected<stt::mlx::MlxLazy, std::string> {
            if (c.model == "ggml-medium.bin") return std::unexpected("model ggml-medium.bin has no MLX variant");
            return stt::mlx::MlxLazy{"s/repo", "f/repo", std::string("c/repo")};
        };
        // Reads cleanup_repo without checking it, which holds because the plan function above
        // fills it in whenever it succeeds.
        nb.roles = [](const stt::mlx::MlxLazy& plan) {
            return std::vector<std::tuple<std::string, std::string, uint16_t>>{
                {plan.final_repo, "final", 16012}, {*plan.cleanup_repo, "cleanup", 16013}};
        };
        // Records the call instead of launching anything. It holds a pointer to the fixture, so it
        // must be taken out of prepare_neighbours before the fixture is destroyed.
        nb.spawn_role = [this](const std::string& repo, const std::string& role, uint16_t port) {
            std::lock_guard lock(mutex);
            spawned.push_back(fmt::format("{} {} {}", repo, role, port));
        };
        std::lock_guard settings(env.state->settings_mutex);
        env.state->settings.sttBackend = SttBackend::Mlx;
        env.state->settings.model = "whisper-large-v3-turbo";
        env.state->settings.streaming = false;
        env.state->settings.cleanupEnabled = true;
        env.state->settings.cleanupModel = "gemma-4-e4b";
    }
    void TearDown() override {
        // Whatever is still running ends before the next test (and before
        // the application it reports to goes).
        eventually([] { return !app::prepare_models_running_for_tests() && !app::model_threads_running_for_tests(); },
                   std::chrono::seconds(20));
        // Comes after the wait above because a running preparation may still call these functions,
        // and spawn_role writes to members of this fixture.
        app::prepare_neighbours() = {};
        app::set_prepare_timing_for_tests(std::chrono::seconds(600), std::chrono::seconds(1));
        stt::mlx::reset_for_tests();
        stt::whisper::set_mlx_python_for_tests(std::nullopt);
    }

    // Gives the payloads as JSON text in the order of the events, so a test can compare the whole
    // sequence at once.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : env.events_named("model-prepare-status")) out.push_back(e.payload.dump());
        return out;
    }

    ScopedHfHome hf;
    SettingsEnv env;
    // Guards spawned, which the preparation may fill while the test body runs. The settings have a
    // mutex of their own in the application state.
    std::mutex mutex;
    std::vector<std::string> spawned;
};

TEST_F(Prepare, SidecarsAreStartedAndPolledUntilEachAnswersOrTheWaitRunsOut) {
    testsupport::TestServer health(testsupport::TestServer::Scheme::Http);
    std::atomic<int> asked{0};
    std::atomic<int> unauthorised{0};
    health.route("GET", "/health", [&](const testsupport::ServerRequest& request) {
        // A sidecar answers only the token of its own launch.
        if (request.header("Authorization") != "Bearer prepare-token") {
            ++unauthorised;
            return testsupport::ServerResponse::text("no", 401);
        }
        // The first two authorised requests get 503 and the third gets 200, so the final role
        // turns ready only if polling goes on after a refusal.
        return ++asked < 3 ? testsupport::ServerResponse::text("loading", 503) : testsupport::ServerResponse::text("ok");
    });
    // Requests meant for port 16012 go to the test server from here on. The role keeps its nominal
    // port, which is why spawn_role is still expected to be given 16012.
    stt::mlx::relocate_port(16012, health.port());
    {
        // The recording spawn_role registers no sidecar, so the entry with the token is made by
        // hand. Its key is the nominal port 16012, not the port of the test server, and it must be
        // there before the first poll.
        std::lock_guard lock(stt::mlx::registry_lock());
        stt::mlx::Sidecar sidecar;
        sidecar.repo = "f/repo";
        sidecar.role = "final";
        sidecar.token = "prepare-token";
        stt::mlx::registry().sidecars.emplace(16012, std::move(sidecar));
    }
    // Nothing answers for the clean-up role, so its wait runs out.
    stt::mlx::relocate_port(16013, testsupport::dead_port());

    ASSERT_TRUE(app::prepare_models(env.app));
    // The same preparation again is a no-op; another one is refused meanwhile.
    ASSERT_TRUE(app::prepare_models(env.app));
    {
        std::lock_guard settings(env.state->settings_mutex);
        // Without clean-up the settings ask for a different set of models, so the next call no
        // longer counts as the same preparation. The lock ends with this block, before
        // prepare_models needs the settings.
        env.state->settings.cleanupEnabled = false;
    }
    auto other = app::prepare_models(env.app);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "a model prepare is already running for another model");

    // Five events make a full run: two "downloading", one outcome for each of the two roles, and
    // one for the whole. A second run started by the repeated call would add more and break the
    // exact comparison below.
    ASSERT_TRUE(eventually([&] { return statuses().size() >= 5; }, std::chrono::seconds(20)));
    // The "downloading" events carry repository ids, while the outcomes carry the role as their
    // id. One failed role is enough to make "all" fail, even though the final model is ready.
    EXPECT_EQ(statuses(), (std::vector<std::string>{
                              R"({"id":"mlx-community/whisper-large-v3-turbo","role":"final","stage":"downloading"})",
                              R"({"id":"mlx-community/gemma-4-e4b-it-4bit","role":"cleanup","stage":"downloading"})",
                              R"({"id":"final","role":"final","stage":"ready"})",
                              R"({"id":"cleanup","role":"cleanup","stage":"failed","detail":"the on-device model did not finish loading"})",
                              R"({"id":"all","role":"all","stage":"failed"})"}));
    EXPECT_GE(asked.load(), 3);
    // Zero refusals show that every poll carried the token from the registry entry.
    EXPECT_EQ(unauthorised.load(), 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(spawned, (std::vector<std::string>{"f/repo final 16012", "c/repo cleanup 16013"}));
    }
    // Over: the next preparation (now without clean-up) goes ahead.
    ASSERT_TRUE(eventually([] { return !app::prepare_models_running_for_tests(); }, std::chrono::seconds(20)));
    // A run that ended in failure frees the slot just as a good one does. TearDown waits for this
    // last run to end.
    ASSERT_TRUE(app::prepare_models(env.app));
}

TEST_F(Prepare, APlanThatCannotBeMadeIsTheErrorAndFreesTheSlot) {
    {
        std::lock_guard settings(env.state->settings_mutex);
        env.state->settings.model = "ggml-medium.bin";
    }
    // The second round is what proves the slot was freed: had the first failure kept it, this call
    // would not come back with the plan's own error.
    for (int i = 0; i < 2; ++i) {
        auto got = app::prepare_models(env.app);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "model ggml-medium.bin has no MLX variant");
    }
    // A failed plan is reported through the return value alone, without a status event.
    EXPECT_TRUE(statuses().empty());
}

TEST_F(Prepare, AModelAlreadyHereIsReadyAtOnce) {
    testsupport::write_file(config::models_dir() / "ggml-base.bin", "model");
    {
        std::lock_guard settings(env.state->settings_mutex);
        env.state->settings.sttBackend = SttBackend::Whisper;
        env.state->settings.model = "ggml-base.bin";
    }
    ASSERT_TRUE(app::prepare_models(env.app));
    ASSERT_TRUE(app::prepare_models(env.app));
    // Read without waiting, so the "ready" event must be out before prepare_models returns. Two
    // calls give two events because the first has nothing left running that the second could join.
    EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"id":"ggml-base.bin","role":"final","stage":"ready"})",
                                                    R"({"id":"ggml-base.bin","role":"final","stage":"ready"})"}));
    EXPECT_TRUE(env.events_named("model-download-start").empty());
}

// Where no interpreter runs the sidecars, the on-device preset is served by
// whisper.cpp: its model is one already here, else the whisper.cpp form of
// the selected model, else the small all-language one.
TEST(OnDevicePreset, TheModelThatServesTheOnDevicePresetWithoutSidecars) {
    testsupport::TempHome home;
    auto local = [](std::string model) {
        config::AppConfig c;
        c.sttBackend = SttBackend::Mlx;
        c.model = std::move(model);
        c.streaming = false;
        return c;
    };
    {
        SidecarsRunHere sidecars(false);
        // The selected model has a whisper.cpp form, so that file name is returned although the
        // file is not here yet.
        EXPECT_EQ(app::on_device_whisper_model(local("whisper-large-v3-turbo")), "ggml-large-v3-turbo.bin");
        // This model has no whisper.cpp form, so the choice falls to ggml-base.bin.
        EXPECT_EQ(app::on_device_whisper_model(local("parakeet-rnnt-1.1b")), "ggml-base.bin");
        config::AppConfig cloud = local("ggml-base.bin");
        cloud.sttBackend = SttBackend::OpenAiCompatible;
        // Another backend gets no substitute, even where the sidecars cannot run.
        EXPECT_EQ(app::on_device_whisper_model(cloud), std::nullopt);
        EXPECT_EQ(app::models_status_for(local("whisper-large-v3-turbo")).to_json().dump(),
                  R"({"ready":false,"items":[{"id":"ggml-large-v3-turbo.bin","role":"final","cached":false}]})");

        testsupport::write_file(config::models_dir() / "ggml-small.bin", "model");
        // A file already here wins over the selected model's own form: ggml-small.bin is returned
        // in place of ggml-large-v3-turbo.bin, so nothing has to be downloaded.
        EXPECT_EQ(app::on_device_whisper_model(local("whisper-large-v3-turbo")), "ggml-small.bin");
        EXPECT_EQ(app::models_status_for(local("whisper-large-v3-turbo")).to_json().dump(),
                  R"({"ready":true,"items":[{"id":"ggml-small.bin","role":"final","cached":true}]})");
    }
    // The earlier override ended with its block, so its destructor cannot clear this one.
    // ggml-small.bin is still on disk, and nullopt now shows that the sidecars take precedence
    // over it.
    SidecarsRunHere sidecars(true);
    EXPECT_EQ(app::on_device_whisper_model(local("whisper-large-v3-turbo")), std::nullopt);
}

TEST(OnDevicePreset, PreparingWithAModelHereIsReadyAtOnceAndStartsTheEngine) {
    SettingsEnv env;
    SidecarsRunHere sidecars(false);
    // Must be in place before prepare_models, which goes on to build the engine, and must outlast
    // that engine.
    testsupport::FakeWhisperOnPath fake_server;
    testsupport::write_file(config::models_dir() / "ggml-base.bin", "model");
    {
        std::lock_guard settings(env.state->settings_mutex);
        env.state->settings.sttBackend = SttBackend::Mlx;
        env.state->settings.model = "whisper-large-v3-turbo";
        env.state->settings.streaming = false;
    }
    ASSERT_TRUE(app::prepare_models(env.app));
    ASSERT_TRUE(eventually([&] { return !env.events_named("model-prepare-status").empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(env.events_named("model-prepare-status").front().payload.dump(),
              R"({"id":"ggml-base.bin","role":"final","stage":"ready"})");
    ASSERT_TRUE(eventually([] { return !app::prepare_models_running_for_tests(); }, std::chrono::seconds(20)));
    // The engine is built on that model and kept.
    EXPECT_TRUE(eventually(
        [&] {
            // The engine is put in place by another thread, so even this null check takes
            // engine_mutex.
            std::lock_guard slot(env.state->engine_mutex);
            return env.state->engine != nullptr;
        },
        std::chrono::seconds(30)));
    // Declared outside the block so that the engine is destroyed after engine_mutex is released.
    // As the last local it also goes before the fake server and the application state.
    std::unique_ptr<stt::SttEngine> engine;
    {
        std::lock_guard slot(env.state->engine_mutex);
        engine = std::move(env.state->engine);
    }
}

TEST(StreamingModel, IsFetchedOnlyForAMissingSherpaModelOtherThanTheMainOne) {
    SettingsEnv env;
    // The host is a port where nothing listens, so a download that does start fails at once
    // without leaving the machine. The override is global and is cleared at the end of the test.
    models::set_hosts_for_tests(models::HostOverride{fmt::format("https://127.0.0.1:{}", testsupport::dead_port()), ""});
    // One file in the model's folder is enough for moonshine-tiny-en to count as downloaded, which
    // the "already here" case depends on.
    testsupport::write_file(config::models_dir() / "sherpa-onnx-moonshine-tiny-en-int8" / "encode.int8.onnx", "m");
    auto with = [](bool streaming, std::string model, std::string streaming_model) {
        config::AppConfig c;
        c.streaming = streaming;
        c.model = std::move(model);
        c.streamingModel = std::move(streaming_model);
        return c;
    };
    struct Case {
        const char* name;
        config::AppConfig settings;
    };
    // Each case gives one reason not to fetch. For instance, ggml-tiny.bin is missing from disk,
    // so it is its kind and not its presence that keeps that case quiet.
    const std::vector<Case> quiet = {
        {"preview off", with(false, "ggml-base.bin", "moonshine-base-en")},
        {"same as the main model", with(true, "moonshine-base-en", "moonshine-base-en")},
        {"a whisper model", with(true, "moonshine-base-en", "ggml-tiny.bin")},
        {"already here", with(true, "ggml-base.bin", "moonshine-tiny-en")},
        {"not in the catalogue", with(true, "ggml-base.bin", "no-such-model")},
    };
    for (const auto& c : quiet) {
        SCOPED_TRACE(c.name);
        app::ensure_streaming_model(env.app, c.settings);
    }
    EXPECT_TRUE(env.events().empty());

    app::ensure_streaming_model(env.app, with(true, "ggml-base.bin", "moonshine-base-en"));
    ASSERT_TRUE(eventually([&] { return !env.events_named("model-download-failed").empty(); },
                           std::chrono::seconds(20)));
    const auto events = env.events();
    // Exactly two events, the start and the failure. This also catches an event that one of the
    // quiet cases might have sent late, after the check above.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "model-download-start");
    EXPECT_EQ(events[0].payload, "moonshine-base-en");
    EXPECT_EQ(events[1].payload, "Streaming model download failed: no connection to the model host");
    models::set_hosts_for_tests(std::nullopt);
}

// The install thread of the local model: its one closing event for each way
// the download and the engine build can end.
TEST(ModelInstall, EndsWithOneEventSayingHowTheDownloadAndTheEngineBuildWent) {
    SettingsEnv env;
    testsupport::TestServer server;
    // The server's own certificate authority is passed along so that the client accepts its HTTPS
    // connection.
    models::set_hosts_for_tests(models::HostOverride{server.origin(), server.ca_pem()});
    const std::string archive = testsupport::tar_bz2("sherpa-onnx-moonshine-tiny-en-int8", {{"encode.int8.onnx", "m"}});
    server.route("GET", "/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-moonshine-tiny-en-int8.tar.bz2",
                 [archive](const testsupport::ServerRequest&) { return testsupport::ServerResponse::trickle(archive, 4096, {}); });
    // The factory below reads this by reference, so each case can choose the build error before it
    // runs the install. If a build happens in a case that expects none, the text "no build
    // expected" turns up in the payload.
    std::optional<std::string> build_error;
    stt::manager::set_factory_for_tests([&](const config::AppConfig&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
        return std::unexpected(stt::Error(build_error.value_or("no build expected")));
    });
    {
        std::lock_guard settings(env.state->settings_mutex);
        env.state->settings.sttBackend = SttBackend::Whisper;  // a rebuild on every reconcile
        env.state->settings.model = "moonshine-tiny-en";
    }
    struct Case {
        const char* name;
        std::string model;
        std::optional<std::string> engine_fails;
        std::string event;
        std::string payload;
    };
    // Only the tiny model has a route on the server, so the base model gets the 404. The unknown
    // name fails before any request is needed, and the last case downloads for real and then fails
    // in the factory.
    const std::vector<Case> cases = {
        {"not on the server", "moonshine-base-en", std::nullopt, "model-download-failed",
         "Download failed: HTTP 404 Not Found downloading " + server.url("/k2-fsa/sherpa-onnx/releases/download/"
                                                                         "asr-models/sherpa-onnx-moonshine-base-en-int8.tar.bz2")},
        {"not in the catalogue", "no-such-model", std::nullopt, "model-download-failed",
         "Download failed: unknown model: no-such-model"},
        {"installed, engine fails", "moonshine-tiny-en", "no server", "model-download-failed",
         "Engine creation failed: no server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.clear_calls();
        build_error = c.engine_fails;
        // Events pile up over the cases, so each case is measured from the count at its start.
        const size_t before = env.events().size();
        // Called directly and not on a thread of its own, so its events can be checked as soon as
        // it returns.
        app::run_model_install(env.app, c.model, config::models_dir());
        const auto events = env.events();
        // The tiny model adds a progress event and the closing one (before + 2). The two failed
        // downloads add only the closing one (before + 1).
        ASSERT_EQ(events.size(), before + 1 + (c.model == "moonshine-tiny-en" ? 1 : 0));  // + one progress
        EXPECT_EQ(events.back().event, c.event);
        EXPECT_EQ(events.back().payload, c.payload);
    }
    // Installed and built: the engine the factory makes is kept.
    stt::manager::set_factory_for_tests([](const config::AppConfig&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
        // An error here would show up in the closing payload if a build took place, so the "ready"
        // message below also proves that this install built no engine.
        return std::unexpected(stt::Error("unused"));
    });
    // Removes the model that the last case installed. Otherwise is_downloaded below would be true
    // whatever this install did.
    fs::remove_all(config::models_dir());
    {
        std::lock_guard settings(env.state->settings_mutex);
        env.state->settings.sttBackend = SttBackend::Mlx;  // nothing to build eagerly
    }
    app::run_model_install(env.app, "moonshine-tiny-en", config::models_dir());
    EXPECT_EQ(env.events().back().payload, "✓ Model ready — ready to transcribe");
    EXPECT_TRUE(models::is_downloaded("moonshine-tiny-en", config::models_dir()));
    // The factory and the host override are global, so both are reset for the tests that follow.
    stt::manager::set_factory_for_tests(nullptr);
    models::set_hosts_for_tests(std::nullopt);
}

TEST(ReconcileAsync, HandsTheEngineErrorOrTheWorkersFailureToItsCaller) {
    SettingsEnv env;
    {
        std::lock_guard settings(env.state->settings_mutex);
        // With this backend a reconcile builds the engine at once, so the factory is called in
        // both cases.
        env.state->settings.sttBackend = SttBackend::Whisper;
    }
    struct Case {
        const char* name;
        // The two ways a build can fail: an error that is returned reaches the caller unchanged,
        // while an exception is caught and its text is given a prefix.
        std::function<stt::Result<std::unique_ptr<stt::SttEngine>>()> build;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"engine error", [] { return std::unexpected(stt::Error("the model file is missing")); },
         "the model file is missing"},
        {"worker threw",
         []() -> stt::Result<std::unique_ptr<stt::SttEngine>> { throw std::runtime_error("bad state"); },
         "engine reconcile worker failed: bad state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stt::manager::set_factory_for_tests([&](const config::AppConfig&) { return c.build(); });
        // A new promise for each case, since a promise takes its value only once.
        std::promise<std::expected<void, std::string>> outcome;
        stt::manager::reconcile_engine_async(env.app, [&](std::expected<void, std::string> got) {
            outcome.set_value(std::move(got));
        });
        // Blocks until the callback has run. The callback and the factory use outcome and c by
        // reference, so the loop must not move on before that.
        auto got = outcome.get_future().get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
    stt::manager::set_factory_for_tests(nullptr);
}

}  // namespace
