/*
 * Checks how a configuration is turned into a speech engine, without real models or a real server.
 * For local models, a fake whisper-server on the PATH answers with text taken from the model file,
 * so the transcript proves which file was opened. For the remote backend, the derived endpoint,
 * token and cleanup settings are inspected directly. Each test sets up its temporary environment
 * first, because the model folder, the PATH and the sign-in state are looked up when the engine or
 * its configuration is made.
 */
#include <gtest/gtest.h>

#include "stt/engine.h"
#include "support/auth_env.h"
#include "support/fake_whisper_env.h"

namespace {

using config::SttBackend;
using testsupport::FakeWhisperOnPath;
using testsupport::write_file;

// Leaves every other setting at its default, so the model id alone decides the outcome.
config::AppConfig local(const std::string& model) {
    config::AppConfig s;
    s.sttBackend = SttBackend::Whisper;
    s.model = model;
    return s;
}

TEST(EngineFactory, LocalModelsChooseTheirServer) {
    testsupport::TempHome home;
    FakeWhisperOnPath fake;
    // The file content is an instruction to the fake server: what follows "text=" comes back as
    // the transcript. The two files differ in text, so a mix-up between them would be noticed.
    write_file(config::models_dir() / "ggml-base.bin", "text=from the catalogue");
    write_file(config::models_dir() / "my-own.bin", "text=from my file");

    for (auto [model, text] : std::vector<std::pair<std::string, std::string>>{
             {"ggml-base.bin", "from the catalogue"}, {"my-own.bin", "from my file"}}) {
        auto engine = stt::create_engine(local(model));
        ASSERT_TRUE(engine) << model << ": " << engine.error().full();
        // Sixteen silent samples are enough, since the fake answers from the model file and not
        // from the audio.
        auto result = (*engine)->transcribe(std::vector<float>(16, 0.0f), "en", {});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->text, text);
    }
    // The file name is the id itself: a missing file reaches the server, which gives up.
    auto missing = stt::create_engine(local("ggml-small.bin"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "whisper-server exited early with status: exit status: 3");

    // sherpa-onnx rows go to the sherpa-onnx server, which is not shipped beside the tests.
    auto sherpa = stt::create_engine(local("parakeet-tdt-0.6b-v3"));
    ASSERT_FALSE(sherpa);
    EXPECT_EQ(sherpa.error().message, "sherpa-onnx-server executable not found. The app should bundle it.");
}

TEST(EngineFactory, UnknownIdsMustBePlainFileNames) {
    testsupport::TempHome home;
    FakeWhisperOnPath fake;
    testsupport::LogCapture logs;
    // Ids with a folder part, absolute paths and the bare dot names are refused, as they could
    // lead out of the models folder.
    for (const char* id : {"../ggml-base.bin", "sub/ggml-base.bin", "/etc/passwd", ".", "..", ""}) {
        auto engine = stt::create_engine(local(id));
        ASSERT_FALSE(engine) << id;
        EXPECT_EQ(engine.error().message, fmt::format("model {} is not a model file name", id));
    }
    // The fake server is on the PATH and could have been started, so the missing log line shows
    // that the refusal comes before any launch.
    EXPECT_FALSE(logs.contains(logging::Level::Info, "Starting whisper-server"));
}

TEST(EngineFactory, PlatformEngineConfiguration) {
    testsupport::AuthEnv env;
    // The session is seeded before AuthState is created, and the token is asserted before use, so
    // a failure further down concerns the engine configuration and not the sign-in.
    const std::string token = env.seed_session("ann@example.com", true);
    auto account = auth::AuthState::create();
    ASSERT_TRUE(auth::current_device_token());

    config::AppConfig s;
    s.sttBackend = SttBackend::OpenAiCompatible;
    // A level is set while cleanup is switched off. The checks below expect both values to arrive
    // unchanged, so the switch must not blank the level.
    s.cleanupLevel = "light";
    s.cleanupEnabled = false;

    // The platform's own endpoint: trailing "/" removed, the device token as bearer.
    s.openaiEndpoint = auth::server_url() + "/v1///";
    auto platform = stt::openai::engine_config_for(s);
    ASSERT_TRUE(platform) << platform.error().full();
    EXPECT_EQ(platform->endpoint, auth::server_url() + "/v1");
    EXPECT_EQ(platform->bearer.view(), token);
    EXPECT_EQ(platform->cleanup_level, "light");
    EXPECT_FALSE(platform->cleanup_enabled);

    // Any other host never sees the token.
    s.openaiEndpoint = "https://speech.example.net/v1/";
    auto elsewhere = stt::openai::engine_config_for(s);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->endpoint, "https://speech.example.net/v1");
    EXPECT_TRUE(elsewhere->bearer.empty());

    // The engine is built without sending anything.
    EXPECT_TRUE(stt::create_engine(s));
}

}  // namespace
