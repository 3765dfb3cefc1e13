/*
 * Checks which whisper.cpp model files a folder offers and how a local engine moves on from one
 * file to the next. The first test fills a temporary folder and compares the ordered names that
 * come back. The second sets a temporary home and the fake server's path before it asks for an
 * engine, because the search for models and program depends on both. The text of its model files
 * acts as switches for the fake server, which is how the test decides which model starts.
 */
#include "stt/whisper_local.h"

#include <gtest/gtest.h>

#include "support/auth_env.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

// The backend stays Mlx throughout, so the tests ask for whisper.cpp files while the settings
// select another engine.
config::AppConfig preset(const std::string& model) {
    config::AppConfig s;
    s.sttBackend = config::SttBackend::Mlx;
    s.model = model;
    return s;
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

TEST(WhisperLocalModels, TheSelectedFileFirstThenEveryGgmlFileByName) {
    testsupport::TempDir dir;
    const fs::path models = dir.path();
    // small is written before base, so creation order cannot pass for name order. The last three
    // each break one condition: a .part ending, no ggml- prefix, no .bin ending.
    for (const char* f : {"ggml-small.bin", "ggml-base.bin", "ggml-tiny.bin.part", "notes.bin", "ggml-x.txt"})
        write_file(models / f, "model");
    // A folder named like a model file is no model file.
    fs::create_directories(models / "ggml-folder.bin");
    // The MLX model of the on-device preset lives in a folder.
    write_file(models / "whisper-large-v3-turbo" / "config.json", "{}");

    struct Case {
        const char* model;
        std::vector<std::string> expected;
    };
    // A selected file that exists moves to the front and is not listed twice; otherwise base sorts
    // before small.
    const Case cases[] = {
        {"whisper-large-v3-turbo", {"ggml-base.bin", "ggml-small.bin"}},
        {"ggml-small.bin", {"ggml-small.bin", "ggml-base.bin"}},
        {"ggml-medium.bin", {"ggml-base.bin", "ggml-small.bin"}},  // selected but not downloaded
        {"not-in-the-catalogue", {"ggml-base.bin", "ggml-small.bin"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(stt::whisper::local_models(preset(c.model), models)), c.expected) << c.model;

    // A folder that does not exist gives an empty list, even for a selected ggml name.
    EXPECT_TRUE(stt::whisper::local_models(preset("ggml-base.bin"), dir.path() / "missing").empty());
}

TEST(WhisperLocalEngine, RunsOnTheFirstModelWhoseServerStarts) {
    testsupport::TempHome home;
    testsupport::ScopedEnv fake("WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER);
    testsupport::LogCapture logs;

    auto none = stt::whisper::create_local_engine(preset("whisper-large-v3-turbo"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no whisper.cpp model is downloaded");

    // The selected model has no file here, so name order decides: ggml-a.bin is tried first and
    // exits with 3, then ggml-b.bin starts.
    write_file(config::models_dir() / "ggml-a.bin", "exit=3\n");
    write_file(config::models_dir() / "ggml-b.bin", "text=from b\n");
    auto engine = stt::whisper::create_local_engine(preset("whisper-large-v3-turbo"));
    ASSERT_TRUE(engine) << engine.error().full();
    auto heard = (*engine)->transcribe(std::vector<float>(1600, 0.0f), "auto", {});
    ASSERT_TRUE(heard) << heard.error().full();
    EXPECT_EQ(heard->text, "from b");
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[engine] whisper-server did not start on ggml-a.bin: "
                                                    "whisper-server exited early with status: exit status: 3"));
    // Ends the running server before its model file is rewritten.
    engine->reset();

    // Every model failing: the last start's error.
    write_file(config::models_dir() / "ggml-b.bin", "exit=4\n");
    // ggml-a.bin still exits with 3, so a status of 4 shows that the last error is kept, not the
    // first.
    auto failed = stt::whisper::create_local_engine(preset("whisper-large-v3-turbo"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "whisper-server exited early with status: exit status: 4");
}

}  // namespace
