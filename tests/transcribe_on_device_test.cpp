// Meetings' on-device transcription: the whisper models of the models folder
// tried in path order with the fake whisper server, the engine kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "support/fake_whisper_env.h"
#include "support/temp_home.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

class TranscribeOnDevice : public ::testing::Test {
protected:
    void SetUp() override { transcribe::drop_on_device_engine(); }
    void TearDown() override { transcribe::drop_on_device_engine(); }

    // A model file: the fake server's switches.
    fs::path model(const std::string& name, const std::string& switches) {
        const fs::path p = config::models_dir() / name;
        testsupport::write_file(p, switches);
        return p;
    }

    testsupport::TempHome home;
    testsupport::FakeWhisperOnPath fake;
    std::vector<float> samples = std::vector<float>(16000, 0.1f);
};

}  // namespace

TEST_F(TranscribeOnDevice, ModelsAreTriedInPathOrderAndTheFirstThatStartsIsKept) {
    model("ggml-small.bin", "text=from small");
    model("ggml-base.bin", "exit=3\n");  // sorts first, cannot start
    model("ggml-tiny.bin", "text=from tiny");
    model("not-a-ggml.bin", "text=never");
    config::AppConfig settings;
    settings.language = "de";

    auto first = transcribe::transcribe_pcm_on_device(settings, samples);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "from small");

    // The engine stays for the run: a model that would sort first now
    // changes nothing.
    model("ggml-aaa.bin", "text=from aaa");
    auto second = transcribe::transcribe_pcm_on_device(settings, samples);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, "from small");

    // The settings' language and no prompt reach the server.
    transcribe::drop_on_device_engine();
    fs::remove(config::models_dir() / "ggml-aaa.bin");
    fs::remove(config::models_dir() / "ggml-small.bin");
    model("ggml-small.bin", "");  // answers with the fields it received
    auto echoed = transcribe::transcribe_pcm_on_device(settings, samples);
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, "samples=16000 response_format=json temperature=0 language=de prompt=<none>");
}

TEST_F(TranscribeOnDevice, WithoutAnEngineTheErrorIsTheCallersOrTheLastStartFailure) {
    config::AppConfig settings;
    // No model at all: the caller's own error (say, the sidecar's) stands.
    auto none = transcribe::transcribe_pcm_on_device(settings, samples, "the sidecar is not installed");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "the sidecar is not installed");
    EXPECT_EQ(transcribe::transcribe_pcm_on_device(settings, samples).error(), "no local model is downloaded");

    // Models that cannot start: the last one's failure.
    model("ggml-base.bin", "exit=3\n");
    model("ggml-small.bin", "exit=4\n");
    auto failed = transcribe::transcribe_pcm_on_device(settings, samples, "the sidecar is not installed");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("exit status: 4"), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().find("sidecar"), std::string::npos) << failed.error();

    // A server that answers with an error: its text.
    fs::remove(config::models_dir() / "ggml-base.bin");
    fs::remove(config::models_dir() / "ggml-small.bin");
    model("ggml-base.bin", "status=500\n");
    auto refused = transcribe::transcribe_pcm_on_device(settings, samples);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("500"), std::string::npos) << refused.error();
}
