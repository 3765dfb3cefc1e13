// Meetings' on-device transcription: the whisper models of the models folder
// tried in path order with the fake whisper server, the engine kept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "stt/whisper.h"
#include "stt/whisper_local.h"
#include "support/fake_whisper_env.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

class TranscribeOnDevice : public ::testing::Test {
protected:
    void SetUp() override { transcribe::drop_on_device_engine(); }
    void TearDown() override {
        transcribe::drop_on_device_engine();
        stt::whisper::set_engine_timings_for_tests(std::nullopt);
    }

    // A model file: the fake server's switches.
    fs::path model(const std::string& name, const std::string& switches) {
        const fs::path p = config::models_dir() / name;
        testsupport::write_file(p, switches);
        return p;
    }

    // The inference requests a model's server answered.
    size_t requests(const fs::path& model) {
        std::ifstream log(model.string() + ".log");
        size_t n = 0;
        for (std::string line; std::getline(log, line);) ++n;
        return n;
    }

    testsupport::TempHome home;
    testsupport::FakeWhisperOnPath fake;
    std::vector<float> samples = std::vector<float>(16000, 0.1f);
};

config::AppConfig on_device_settings_for(const std::string& model) {
    config::AppConfig settings;
    settings.sttBackend = config::SttBackend::Mlx;
    settings.model = model;
    settings.language = "en";
    return settings;
}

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

// A file's chunk may take the server far longer than a dictation may: the
// request is not cut at the dictation's limit (here shortened to 1 s, the
// server taking 2.5 s), and the server is neither killed nor asked twice.
TEST_F(TranscribeOnDevice, AChunkSlowerThanADictationsLimitIsWaitedFor) {
    stt::whisper::Timings dictation;
    dictation.inference_timeout = std::chrono::seconds(1);
    stt::whisper::set_engine_timings_for_tests(dictation);
    const fs::path slow = model("ggml-base.bin", "text=a long chunk\ninfer_ms=2500\n");

    auto text = transcribe::transcribe_pcm_on_device(on_device_settings_for("ggml-base.bin"), samples);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "a long chunk");
    EXPECT_EQ(requests(slow), 1u);
}

// Files use the selected model, and the server the dictation keeps on it:
// no second server beside it.
TEST_F(TranscribeOnDevice, FilesUseTheSelectedModelAndTheDictationsServer) {
    const fs::path base = model("ggml-base.bin", "text=from base");
    const fs::path small = model("ggml-small.bin", "text=from small");
    stt::whisper::set_mlx_python_for_tests(false);

    // Without a dictation engine: the selected model, not the first by name.
    auto text = transcribe::transcribe_pcm_on_device(on_device_settings_for("ggml-small.bin"), samples);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "from small");
    EXPECT_TRUE(testsupport::processes_mentioning(base.string()).empty());
    transcribe::drop_on_device_engine();
    EXPECT_TRUE(testsupport::processes_mentioning(small.string()).empty());

    // With the dictation's engine kept on the selected model: its server.
    auto dictation = stt::whisper::create_local_engine(on_device_settings_for("ggml-small.bin"));
    ASSERT_TRUE(dictation) << dictation.error().full();
    const auto kept = testsupport::processes_mentioning(small.string());
    ASSERT_EQ(kept.size(), 1u);
    for (const char* selected : {"ggml-small.bin", "whisper-large-v3-turbo"}) {
        auto again = transcribe::transcribe_pcm_on_device(on_device_settings_for(selected), samples);
        ASSERT_TRUE(again) << selected << ": " << again.error();
        EXPECT_EQ(*again, "from small") << selected;
        EXPECT_EQ(testsupport::processes_mentioning(small.string()), kept) << selected;
        EXPECT_TRUE(testsupport::processes_mentioning(base.string()).empty()) << selected;
    }
    // Shared: the server stays while either holds it.
    transcribe::drop_on_device_engine();
    EXPECT_EQ(testsupport::processes_mentioning(small.string()), kept);
    dictation->reset();
    EXPECT_TRUE(testsupport::processes_mentioning(small.string()).empty());
    stt::whisper::set_mlx_python_for_tests(std::nullopt);
}

// The quit while a file's request is under way: the request ends at once,
// the engine is let go within the second, and no server is left or started.
TEST_F(TranscribeOnDevice, TheQuitEndsAFilesRequestAndStartsNoServer) {
    const fs::path busy = model("ggml-base.bin", "text=never\ninfer_ms=120000\n");
    std::optional<transcribe::Result<std::string>> heard;
    std::thread job([&] { heard = transcribe::transcribe_pcm_on_device(on_device_settings_for("ggml-base.bin"), samples); });
    for (int i = 0; i < 1000 && requests(busy) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(requests(busy), 1u) << "the request never reached the server";

    const auto began = std::chrono::steady_clock::now();
    stt::whisper::close_servers();
    EXPECT_TRUE(transcribe::drop_on_device_engine(std::chrono::seconds(1)));
    const auto dropped = std::chrono::steady_clock::now() - began;
    job.join();
    const auto ended = std::chrono::steady_clock::now() - began;
    stt::whisper::reopen_server_starts_for_tests();

    EXPECT_LT(dropped, std::chrono::seconds(5));  // five times the 1 s limit
    EXPECT_LT(ended, std::chrono::seconds(10)) << "the request waited for its time limit";
    ASSERT_TRUE(heard && !*heard);
    EXPECT_NE(heard->error().find("the app is quitting"), std::string::npos) << heard->error();
    EXPECT_TRUE(testsupport::processes_mentioning(busy.string()).empty());
}
