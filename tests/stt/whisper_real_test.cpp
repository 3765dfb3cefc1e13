// The engine against the real whisper.cpp server shipped beside the program
// (scripts/whisper-server.sh), on a model file written by the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>

#include "http.h"
#include "stt/whisper.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"

namespace stt_whisper_real_test {

namespace {

namespace fs = std::filesystem;

fs::path shipped_server() { return fs::path(KELVOR_PROGRAM).parent_path() / "whisper-server"; }

std::vector<float> tone(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    return s;
}

TEST(RealWhisperServer, TranscribesWithTheGeneratedModelAndStaysUpBetweenRequests) {
    ASSERT_TRUE(fs::exists(shipped_server())) << shipped_server() << " is built by scripts/whisper-server.sh";
    testsupport::TempDir dir;
    const std::vector<std::string> phrase = {" Ships", " beside", " the", " program."};
    const fs::path model = dir.path() / "ggml-tiny.bin";
    testsupport::write_tiny_whisper_model(model, phrase);

    stt::whisper::Timings timings;
    timings.start_limit = std::chrono::seconds(60);
    auto engine = stt::whisper::WhisperEngine::create_with(shipped_server(), model, timings);
    ASSERT_TRUE(engine) << engine.error().full();
    const auto pid = (*engine)->server_pid();
    ASSERT_TRUE(pid);

    // Whatever the audio and the language asked for, the model's phrase, trimmed.
    struct Case {
        size_t samples;
        const char* language;
    };
    for (const Case& c : {Case{16000, "auto"}, Case{3 * 16000, "en"}, Case{8000, "de"}}) {
        auto heard = (*engine)->transcribe(tone(c.samples), c.language, {});
        ASSERT_TRUE(heard) << c.language << ": " << heard.error().full();
        EXPECT_EQ(heard->text, "Ships beside the program.") << c.language;
        EXPECT_EQ(heard->text, testsupport::tiny_whisper_phrase(phrase));
    }
    // One server served them all.
    EXPECT_EQ((*engine)->server_pid(), pid);

    engine->reset();
    EXPECT_NE(::kill(*pid, 0), 0) << "the server outlived its engine";
}

// What another local process gets when it posts to the engine's port
// without the engine's secret path: the status, or -1 without an answer.
int post_from_outside(uint16_t port, const std::string& path, const std::string& name, const std::string& value) {
    auto client = http::build_blocking_client(std::chrono::seconds(20), true, false);
    if (!client) return -1;
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.headers = {{"Content-Type", "multipart/form-data; boundary=outside"}};
    request.body = "--outside\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
                   (name == "file" ? "; filename=\"a.wav\"\r\nContent-Type: audio/wav" : "") + "\r\n\r\n" + value +
                   "\r\n--outside--\r\n";
    auto reply = client->send(request);
    return reply ? reply->status : -1;
}

// Another process can neither make the server load a model of its own nor
// transcribe through it; the engine's dictations still hear their model.
TEST(RealWhisperServer, AnotherProcessCanNeitherLoadAModelNorTranscribe) {
    ASSERT_TRUE(fs::exists(shipped_server()));
    testsupport::TempDir dir;
    const std::vector<std::string> ours = {" Our", " own", " words."};
    const std::vector<std::string> theirs = {" Planted", " words."};
    testsupport::write_tiny_whisper_model(dir.path() / "ggml-ours.bin", ours);
    testsupport::write_tiny_whisper_model(dir.path() / "ggml-theirs.bin", theirs);
    stt::whisper::Timings timings;
    timings.start_limit = std::chrono::seconds(60);
    auto engine = stt::whisper::WhisperEngine::create_with(shipped_server(), dir.path() / "ggml-ours.bin", timings);
    ASSERT_TRUE(engine) << engine.error().full();
    const uint16_t port = (*engine)->port();

    EXPECT_EQ(post_from_outside(port, "/load", "model", (dir.path() / "ggml-theirs.bin").string()), 404);
    EXPECT_EQ(post_from_outside(port, "/inference", "file", stt::whisper::encode_wav(tone(16000))), 404);

    auto heard = (*engine)->transcribe(tone(16000), "en", {});
    ASSERT_TRUE(heard) << heard.error().full();
    EXPECT_EQ(heard->text, testsupport::tiny_whisper_phrase(ours));
}

// A model file that is not one: the server exits and the start says so.
TEST(RealWhisperServer, AFileThatIsNoModelFailsTheStart) {
    ASSERT_TRUE(fs::exists(shipped_server()));
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "ggml-base.bin", "text=not a model\n");
    auto engine = stt::whisper::WhisperEngine::create_with(shipped_server(), dir.path() / "ggml-base.bin");
    ASSERT_FALSE(engine);
    EXPECT_TRUE(engine.error().message.starts_with("whisper-server exited early with status: ")) << engine.error().full();
}

}  // namespace

}  // namespace stt_whisper_real_test
