// The speech and clean-up calls to the local sidecars, against the real
// script under a fake interpreter: what the script receives of the header
// values, clean-up answers and their failures, the readiness wait, the file
// transcription's own route; and the speech models' markup stripping.
#include <gtest/gtest.h>

#include "app.h"
#include "latency.h"
#include "stt/mlx.h"
#include "support/eventually.h"
#include "support/fake_sidecar.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace {

namespace mlx = stt::mlx;
using namespace std::chrono_literals;
using testsupport::LogCapture;

const std::vector<float> kSamples = {0.5f, 0.25f};

class SidecarCalls : public testsupport::SidecarFixture {
protected:
    void TearDown() override {
        app::set_sidecar_waits_for_tests({});
        SidecarFixture::TearDown();
    }
};

}  // namespace

TEST(CleanTranscription, StripsTheSpeechModelsMarkup) {
    const std::pair<const char*, const char*> cases[] = {
        {"<asr_text>Hello</asr_text>", "Hello"},
        {"language English<asr_text>Hi there", "Hi there"},
        {"Hello <|en|> world", "Hello world"},
        {"Hello <|unterminated", "Hello"},
        {"language English\nHi", "Hi"},
        {"Language en hello  world", "hello world"},
        {"language en", "language en"},
        {"languages are fun", "languages are fun"},
        {"  <|startoftranscript|><|en|> two\u00a0 words\u2003 ", "two words"},
        {"a</asr_text>b<asr_text>c</asr_text>", "c"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(app::clean_transcription(in), out) << in;
}

// Header values that are not visible ASCII reach the script whole: they are
// percent-encoded on the way and decoded by the script. "auto" sends no
// language; "Auto" is sent as it is.
TEST_F(SidecarCalls, DictionaryAndLanguageReachTheScriptWhole) {
    ASSERT_TRUE(mlx::spawn_sidecar("repo/s", "streaming", mlx::kStreamingPort));
    struct Case {
        std::optional<std::string> dictionary;
        std::string language;
        std::string heard;
    };
    const Case cases[] = {
        {"Zo\u00eb, na\u00efve caf\u00e9, 100% Kelvor", "auto", " dictionary [Zo\u00eb, na\u00efve caf\u00e9, 100% Kelvor]"},
        {"tab\there\r\nnext", "Auto", " language [Auto] dictionary [tab\there\r\nnext]"},
        // An empty dictionary says nothing to the model.
        {"", "sr-Latn", " language [sr-Latn]"},
        {std::nullopt, "\u65e5\u672c\u8a9e", " language [\u65e5\u672c\u8a9e]"},
        {"%41 stays %41", "", " dictionary [%41 stays %41]"},
    };
    for (const auto& c : cases) {
        auto text = app::mlx_lazy_transcribe_port_dict(3, mlx::kStreamingPort, kSamples, c.dictionary, c.language);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "repo/s heard 2 samples first 0.5" + c.heard) << c.language;
    }
}

TEST_F(SidecarCalls, CleanupAnswersAndFailures) {
    ASSERT_TRUE(mlx::spawn_sidecar("repo/llm", "cleanup", mlx::kCleanupPort));
    latency::reset_for_tests();
    latency::begin(11);
    LogCapture logs;
    auto cleaned = app::mlx_lazy_cleanup(11, "please write this down", "medium", "Formal.", "Kelvor");
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_EQ(*cleaned, "PLEASE WRITE THIS DOWN");
    // The token counts reach the log (when the request took a millisecond or more).
    if (latency::last_span_ms_for(11, "cleanup_sidecar_post").value_or(0) >= 1)
        EXPECT_TRUE(logs.contains(logging::Level::Info, "[cleanup] llm tokens: "));
    latency::reset_for_tests();

    // A writing model that fails answers 500: an error, never the body
    // taken for a clean text.
    mlx::kill_all_sidecars();
    mlx::reset_for_tests();
    mlx::relocate_port(mlx::kCleanupPort, free_port());
    testsupport::write_fake_python(home.home(), {{"FAKE_MLX_CLEANUP_ERROR", "out of memory"}});
    ASSERT_TRUE(mlx::spawn_sidecar("repo/llm", "cleanup", mlx::kCleanupPort));
    auto failed = app::mlx_lazy_cleanup(12, "please write this down", "light", std::nullopt, std::nullopt);
    EXPECT_EQ(failed, std::unexpected(std::string("the writing model on this Mac failed (500 Internal Server Error)")));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[cleanup] writing server answered 500 Internal Server Error: "));
}

// No sidecar of ours ever registered on the port and no failure recorded:
// the call polls until its deadline.
TEST_F(SidecarCalls, TheReadinessWaitEndsAtItsDeadline) {
    app::set_sidecar_waits_for_tests({300ms, 20ms, 2000ms});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(app::mlx_lazy_transcribe_port_dict(1, mlx::kFinalPort, kSamples, std::nullopt, "en"),
              std::unexpected(std::string("the speech model on this Mac took too long to start")));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_EQ(app::mlx_lazy_cleanup(1, "x", "light", std::nullopt, std::nullopt),
              std::unexpected(std::string("the writing model on this Mac took too long to start")));
}

// A slow load is waited out by the call.
TEST_F(SidecarCalls, ASlowLoadIsWaitedFor) {
    testsupport::write_fake_python(home.home(), {{"FAKE_MLX_LOAD_SECONDS", "1.5"}});
    latency::reset_for_tests();
    latency::begin(4);
    mlx::MlxLazy::spawn_role("repo/f", "final", mlx::kFinalPort);
    auto text = app::mlx_lazy_transcribe_port_dict(4, mlx::kFinalPort, kSamples, std::nullopt, "en");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "repo/f heard 2 samples first 0.5 language [en]");
    // The dictation's trace shows the wait for the model apart from the request.
    EXPECT_GE(latency::last_span_ms_for(4, "mlx_health_wait").value_or(0), 1000);
    EXPECT_TRUE(latency::last_span_ms_for(4, "mlx_transcribe_post").has_value());
    latency::reset_for_tests();
}

// The file transcription starts the plan's final role itself and waits.
TEST_F(SidecarCalls, FileTranscriptionStartsItsSidecar) {
    config::AppConfig settings;
    settings.sttBackend = config::SttBackend::Mlx;
    settings.model = "ggml-base.bin";
    settings.streamingModel = "ggml-tiny.bin";
    settings.language = "de";
    auto text = transcribe::mlx_sidecar_transcribe(settings, kSamples);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "mlx-community/whisper-base heard 2 samples first 0.5 language [de]");
    EXPECT_GT(pid_on(mlx::kFinalPort), 0);
    EXPECT_EQ(pid_on(mlx::kStreamingPort), -1);

    // Without an interpreter it says the model is not installed.
    mlx::kill_all_sidecars();
    mlx::reset_for_tests();
    std::filesystem::remove(home.home() / ".pyenv/shims/python3");
    EXPECT_EQ(transcribe::mlx_sidecar_transcribe(settings, kSamples),
              std::unexpected(std::string("The speech model isn’t installed on this Mac. Download it in Settings › "
                                          "Advanced › Where dictation runs.")));
    settings.model = "ggml-medium.bin";
    EXPECT_EQ(transcribe::mlx_sidecar_transcribe(settings, kSamples),
              std::unexpected(std::string("This speech model can’t run on this Mac. (model ggml-medium.bin has no MLX "
                                          "variant)")));
}

