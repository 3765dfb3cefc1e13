/*
 * Drives `reconcile_engine` through its decisions: build, keep, tear down or stay lazy. A test
 * edits the settings in an `AppState`, reconciles, then checks the logged action, the engine in
 * the slot, its key, the last error and how often the factory ran. The factory and the MLX
 * override are process-wide, so the helper structs set them on construction and clear them on
 * destruction. The later tests hold the engine slot or block the factory on another thread, to fix
 * the moment at which a drop meets a dictation or a rebuild.
 */
#include "stt/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "stt/whisper_local.h"
#include "support/auth_env.h"

namespace stt_manager_test {

namespace {

using config::SttBackend;
using stt::manager::EngineAction;
using testsupport::AuthEnv;

// An engine that only says which settings it was built for.
class Marker final : public stt::SttEngine {
public:
    explicit Marker(std::string name) : name(std::move(name)) {}
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string&,
                                                     const stt::StyleContext&) const override {
        // The name travels back as the transcript text, so a test can identify an engine through
        // the `SttEngine` interface without a cast.
        return stt::TranscriptionResult{name, std::nullopt, std::nullopt};
    }
    std::string name;
};

// The shared state plus a scripted factory: it builds a Marker named after
// the model, or fails with the text of `fail_with`.
struct Manager {
    app::AppState state;
    // Counts attempts, not successes: the factory increments it before it looks at `fail_with`.
    std::atomic<int> builds{0};
    // Guards `fail_with` alone; tests take it to script a failure, the factory to read it.
    std::mutex mutex;
    std::optional<std::string> fail_with;

    Manager() {
        // The lambda keeps `this`, so the object has to stay at one address for as long as the
        // factory is installed.
        stt::manager::set_factory_for_tests([this](const config::AppConfig& s) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
            ++builds;
            std::lock_guard lock(mutex);
            if (fail_with) return std::unexpected(stt::Error(*fail_with, "cause"));
            // Both settings go into the name, so a rebuild for either one shows up as a different
            // engine: "ggml-base.bin/medium" becomes "ggml-base.bin/heavy".
            return std::make_unique<Marker>(s.model + "/" + s.cleanupLevel);
        });
    }
    // Uninstalls the factory before the members it captured are gone.
    ~Manager() { stt::manager::set_factory_for_tests(nullptr); }

    // `change` runs with the settings locked, so it should do no more than edit the record it is
    // given.
    void set(std::function<void(config::AppConfig&)> change) {
        std::lock_guard lock(state.settings_mutex);
        change(state.settings);
    }
    std::optional<std::string> engine_name() {
        std::lock_guard lock(state.engine_mutex);
        if (!state.engine) return std::nullopt;
        // Dereferenced unchecked because a `Marker` always answers, even for the empty sample span
        // passed here.
        return state.engine->transcribe({}, "en", {})->text;
    }
    bool has_key() {
        std::lock_guard lock(state.engine_key_mutex);
        return state.engine_key.has_value();
    }
    std::optional<std::string> last_error() {
        std::lock_guard lock(state.engine_error_mutex);
        return state.engine_error;
    }
};

// Whether this machine has a python3 that runs the MLX sidecars, for one test.
struct MlxPython {
    explicit MlxPython(bool available) { stt::whisper::set_mlx_python_for_tests(available); }
    // `nullopt` removes the override, so the next test does not inherit this answer.
    ~MlxPython() { stt::whisper::set_mlx_python_for_tests(std::nullopt); }
};

// The last matching message wins, so the result belongs to the latest reconcile; it is empty if
// none was logged.
std::string last_action(const testsupport::LogCapture& logs) {
    std::string action;
    // The prefix is 20 characters long. In "[engine] reconcile: Keep ..." the next space is at 24,
    // so 24 - 20 = 4 characters are taken: "Keep". With no space after the action, `substr` stops
    // at the end of the message.
    for (auto& m : logs.messages(logging::Level::Debug))
        if (m.starts_with("[engine] reconcile: ")) action = m.substr(20, m.find(' ', 20) - 20);
    return action;
}

TEST(EngineManager, DecisionTableForLocalAndLazyBackends) {
    testsupport::TempHome home;
    testsupport::LogCapture logs;
    // Has to be true for the last step: with no interpreter, MLX can be served by an eager engine,
    // as the next test shows.
    MlxPython sidecars_can_run(true);
    Manager m;
    m.set([](auto& s) {
        s.sttBackend = SttBackend::Whisper;
        s.model = "ggml-base.bin";
        s.cleanupLevel = "medium";
    });

    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(logs), "Rebuild");
    EXPECT_EQ(m.engine_name(), "ggml-base.bin/medium");
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[engine] rebuilt eager engine for backend Whisper"));

    // Nothing changed: kept, nothing built.
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(logs), "Keep");
    EXPECT_EQ(m.builds, 1);

    // Only the clean-up level changed: still a rebuild of the local engine.
    m.set([](auto& s) { s.cleanupLevel = "heavy"; });
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(logs), "Rebuild");
    EXPECT_EQ(m.engine_name(), "ggml-base.bin/heavy");

    // MLX: the eager engine goes, and so do its key and the last error.
    {
        // Planted by hand, since no build in this test fails; otherwise the check for a cleared
        // error would prove nothing.
        std::lock_guard lock(m.state.engine_error_mutex);
        m.state.engine_error = "old failure";
    }
    m.set([](auto& s) { s.sttBackend = SttBackend::Mlx; });
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(logs), "LazyNoop");
    EXPECT_EQ(m.engine_name(), std::nullopt);
    EXPECT_FALSE(m.has_key());
    EXPECT_EQ(m.last_error(), std::nullopt);
    // One build for "medium" and one for "heavy"; the lazy step never reaches the factory.
    EXPECT_EQ(m.builds, 2);
}

TEST(EngineManager, WithoutAnMlxInterpreterTheOnDevicePresetKeepsAWhisperEngine) {
    testsupport::TempHome home;
    testsupport::LogCapture logs;
    MlxPython no_sidecars(false);
    Manager m;
    m.set([](auto& s) {
        s.sttBackend = SttBackend::Mlx;
        s.model = "whisper-large-v3-turbo";
        s.cleanupLevel = "medium";
    });
    const auto model = config::models_dir() / "ggml-base.bin";
    // The file's presence decides the outcome: with it an engine is built for the preset, and once
    // it is removed below the same settings give `LazyNoop`.
    testsupport::write_file(model, "model");

    // Not the lazy no-op: an engine is built, and kept across reconciles
    // (every dictation reconciles first).
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(logs), "Rebuild");
    // The factory is handed the settings as they stand, so the name shows the preset's model and
    // not the file found on disk.
    EXPECT_EQ(m.engine_name(), "whisper-large-v3-turbo/medium");
    EXPECT_TRUE(stt::manager::eager_serves_mlx(m.state));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(logs), "Keep");
    EXPECT_EQ(m.builds, 1);
    EXPECT_EQ(stt::manager::engine_status(m.state).dump(),
              R"({"backend":"Mlx","ready":true,"lastError":null,"activePath":null})");

    // Another backend's engine does not serve the preset.
    m.set([](auto& s) { s.sttBackend = SttBackend::Whisper; });
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_FALSE(stt::manager::eager_serves_mlx(m.state));

    // A model whose server does not start: no engine, and the status says why.
    m.set([](auto& s) { s.sttBackend = SttBackend::Mlx; });
    {
        std::lock_guard lock(m.mutex);
        m.fail_with = "whisper-server exited early with status: exit status: 3";
    }
    // The Whisper engine from the step before is not kept as a substitute: after this failure the
    // status is not ready.
    ASSERT_FALSE(stt::manager::reconcile_engine(m.state));
    EXPECT_FALSE(stt::manager::eager_serves_mlx(m.state));
    EXPECT_EQ(stt::manager::engine_status(m.state).dump(),
              R"({"backend":"Mlx","ready":false,"lastError":"whisper-server exited early with status: exit status: 3",)"
              R"("activePath":null})");

    // No whisper.cpp model at all: as lazy as with the sidecars, no error to show.
    std::filesystem::remove(model);
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(logs), "LazyNoop");
    EXPECT_EQ(m.last_error(), std::nullopt);
    // The first MLX build, the Whisper one and the failed one; the final lazy step adds none.
    EXPECT_EQ(m.builds, 3);
}

TEST(EngineManager, SignedOutRemoteBackendIsTornDown) {
    testsupport::TempHome home;
    testsupport::LogCapture logs;
    // The slot outlives a single test, so a token published earlier in the process could otherwise
    // count as being signed in.
    auth::reset_published_token_slot_for_tests();
    Manager m;
    m.set([](auto& s) { s.sttBackend = SttBackend::Whisper; });
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    // Makes sure there is an engine to remove, or the teardown checks would pass on a slot that
    // was empty all along.
    ASSERT_TRUE(m.engine_name());

    m.set([](auto& s) { s.sttBackend = SttBackend::OpenAiCompatible; });
    // Being signed out is not a failed reconcile: the call succeeds, and the reason is left in
    // `engine_error`.
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(logs), "Teardown");
    EXPECT_EQ(m.engine_name(), std::nullopt);
    EXPECT_FALSE(m.has_key());
    EXPECT_EQ(m.last_error(), "not signed in — sign in to use the remote pipeline");
    EXPECT_EQ(m.builds, 1);
    // The refusal concerns remote backends only; with Whisper the same flag yields no message.
    EXPECT_EQ(stt::manager::remote_refused(m.state, SttBackend::Whisper, true), std::nullopt);
}

TEST(EngineManager, RemoteBackendWhileSignedIn) {
    AuthEnv env;
    env.seed_session("ann@example.com", true);
    Manager m;
    m.state.auth = auth::AuthState::create();
    m.set([&](auto& s) {
        s.sttBackend = SttBackend::OpenAiCompatible;
        s.openaiEndpoint = auth::server_url() + "/v1";
        s.model = "remote";
    });
    EXPECT_EQ(stt::manager::remote_refused(m.state, SttBackend::OpenAiCompatible, false), std::nullopt);
    // The session is unchanged since the line before, so the flag alone turns the answer into a
    // refusal.
    EXPECT_EQ(stt::manager::remote_refused(m.state, SttBackend::OpenAiCompatible, true),
              "not signed in — sign in to use the remote pipeline");

    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(env.logs), "Rebuild");
    EXPECT_TRUE(env.logs.contains(logging::Level::Debug, "bearer: \"<set>\""));
    const std::string token(auth::current_device_token()->view());
    // An empty token would be found at position 0 of every message, so the search below needs a
    // real one.
    ASSERT_FALSE(token.empty());
    for (auto& msg : env.logs.messages(logging::Level::Debug)) EXPECT_EQ(msg.find(token), std::string::npos);

    // A trailing "/" is another endpoint to the key: rebuilt.
    m.set([&](auto& s) { s.openaiEndpoint += "/"; });
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    EXPECT_EQ(last_action(env.logs), "Rebuild");

    // A failed build for another endpoint does not keep the engine that
    // served the old one.
    m.set([&](auto& s) { s.openaiEndpoint = "https://elsewhere.invalid/v1"; });
    {
        std::lock_guard lock(m.mutex);
        m.fail_with = "no client";
    }
    auto failed = stt::manager::reconcile_engine(m.state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "no client");
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn,
                                  "[engine] the previous engine served another destination — dropped, not kept"));
    // Contrast with a failed model change on the local backend, where the old engine stays: here
    // it would send speech to an endpoint the user has left.
    EXPECT_EQ(m.engine_name(), std::nullopt);
    EXPECT_FALSE(m.has_key());
    EXPECT_EQ(m.last_error(), "no client");
}

TEST(EngineManager, FailedModelChangeKeepsTheServingEngineAndRetries) {
    testsupport::TempHome home;
    testsupport::LogCapture logs;
    Manager m;
    m.set([](auto& s) {
        s.sttBackend = SttBackend::Whisper;
        s.model = "ggml-base.bin";
    });
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    const auto serving = m.engine_name();

    m.set([](auto& s) { s.model = "ggml-small.bin"; });
    {
        std::lock_guard lock(m.mutex);
        m.fail_with = "whisper-server exited early with status: exit status: 1";
    }
    auto failed = stt::manager::reconcile_engine(m.state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "whisper-server exited early with status: exit status: 1");
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[engine] rebuild failed: whisper-server exited early"));
    EXPECT_EQ(m.engine_name(), serving);
    // The kept key still describes the old model. That mismatch with the settings is what makes
    // the next reconcile build again.
    EXPECT_TRUE(m.has_key());
    EXPECT_EQ(m.last_error(), "whisper-server exited early with status: exit status: 1");

    // The keys still differ, so the next reconcile tries again.
    {
        std::lock_guard lock(m.mutex);
        m.fail_with.reset();
    }
    ASSERT_TRUE(stt::manager::reconcile_engine(m.state));
    // This test never sets the clean-up level, so "medium" is the default of `AppConfig`.
    EXPECT_EQ(m.engine_name(), "ggml-small.bin/medium");
    EXPECT_EQ(m.last_error(), std::nullopt);
    EXPECT_EQ(m.builds, 3);
}

// A factory that waits until the test lets it finish.
struct Gate {
    // Must stay above `released`, whose initialiser takes the future from `release`; members are
    // initialised in declaration order.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
};

// The quit's drop waits at most its limit for a slot a dictation holds
// (its request stuck), leaves the engine there, and still cancels a rebuild;
// a free slot is emptied at once.
TEST(EngineManager, TheQuitsDropWaitsForABusySlotAtMostItsLimit) {
    Manager m;
    {
        std::lock_guard lock(m.state.engine_mutex);
        // Put in the slot directly, bypassing the factory, because only the slot and its lock
        // matter here.
        m.state.engine = std::make_unique<Marker>("busy");
    }
    std::promise<void> held, release;
    std::thread dictation([&] {
        std::lock_guard lock(m.state.engine_mutex);
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the drop could take the lock before the other thread does and empty the
    // slot.
    held.get_future().wait();
    const auto generation = stt::manager::engine_generation();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(stt::manager::drop_engine_within(m.state, std::chrono::milliseconds(300)));
    // Ten times the limit, which leaves room for a slow machine yet still catches a drop that
    // waits for the holder.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    // The generation moves on although the drop gave up; a rebuild in progress is cancelled
    // through it, not through the slot.
    EXPECT_EQ(stt::manager::engine_generation(), generation + 1);
    // Has to precede the join, since the thread holds the lock until this is set.
    release.set_value();
    dictation.join();
    EXPECT_EQ(m.engine_name(), "busy");

    EXPECT_TRUE(stt::manager::drop_engine_within(m.state, std::chrono::milliseconds(300)));
    EXPECT_EQ(m.engine_name(), std::nullopt);
}

TEST(EngineManager, ADropDuringARebuildWins) {
    for (bool build_fails : {false, true}) {
        testsupport::TempHome home;
        testsupport::LogCapture logs;
        app::AppState state;
        {
            std::lock_guard lock(state.settings_mutex);
            state.settings.sttBackend = SttBackend::Whisper;
            state.engine_error = "before";
        }
        // Fresh for each pass, because a promise can be fulfilled only once.
        Gate gate;
        stt::manager::set_factory_for_tests([&](const config::AppConfig&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
            gate.entered.set_value();
            gate.released.wait();
            if (build_fails) return std::unexpected(stt::Error("slow failure"));
            return std::make_unique<Marker>("late");
        });
        // `launch::async` is required: a deferred call would not start before `get()`, and the
        // wait on `entered` would never end.
        auto reconcile = std::async(std::launch::async, [&] { return stt::manager::reconcile_engine(state); });
        gate.entered.get_future().wait();
        const auto generation = stt::manager::engine_generation();
        // Has to return while the factory is still blocked, as the gate opens only afterwards; a
        // rebuild that held the engine slot while building would hang the test here.
        stt::manager::drop_engine(state);
        EXPECT_EQ(stt::manager::engine_generation(), generation + 1);
        gate.release.set_value();
        // Succeeds in both passes: once a drop has overtaken the build, even its failure is no
        // longer reported to the caller.
        EXPECT_TRUE(reconcile.get()) << build_fails;
        // Cleared only after the reconcile has ended and before `gate` and `build_fails`, which
        // the lambda refers to, go out of scope.
        stt::manager::set_factory_for_tests(nullptr);

        std::lock_guard slot(state.engine_mutex);
        EXPECT_EQ(state.engine, nullptr);
        EXPECT_FALSE(state.engine_key);
        EXPECT_EQ(state.engine_error, "before");  // neither installed nor recorded
        EXPECT_TRUE(logs.contains(logging::Level::Info,
                                  build_fails ? "[engine] the engine was dropped during this failed rebuild — not recorded"
                                              : "[engine] the engine was dropped during this rebuild — discarded, not installed"));
    }
}

TEST(EngineManager, StatusAnswer) {
    app::AppState state;
    {
        std::lock_guard lock(state.settings_mutex);
        state.settings.sttBackend = SttBackend::OpenAiCompatible;
    }
    // Compared as text, so the order of the JSON fields is part of what is checked, and unset
    // values must appear as null.
    EXPECT_EQ(stt::manager::engine_status(state).dump(),
              R"({"backend":"OpenAiCompatible","ready":false,"lastError":null,"activePath":null})");
    // No reconcile runs here: "ready" follows from the slot being filled, while "backend" comes
    // from the settings, whichever engine is in place.
    state.engine = std::make_unique<Marker>("x");
    state.engine_error = "boom";
    state.active_path = "fallback";
    {
        std::lock_guard lock(state.settings_mutex);
        state.settings.sttBackend = SttBackend::Whisper;
    }
    EXPECT_EQ(stt::manager::engine_status(state).dump(),
              R"({"backend":"Whisper","ready":true,"lastError":"boom","activePath":"fallback"})");
}

}  // namespace

}  // namespace stt_manager_test
