// The live preview through the real start-up: the headless harness with the
// scripted microphone (two spoken phrases with a pause between them), a
// Cloud dictation whose preview model is on disk, and the fake sherpa-onnx
// server that the preview's own builder starts on the port given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/model_files.h"
#include "support/platform_env.h"
#include "support/processes.h"
#include "support/scripted_audio.h"
#include "support/temp_home.h"
#include "stt/whisper.h"

using testsupport::Harness;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Speech of `text` from espeak-ng at 16 kHz mono.
testsupport::Wav spoken(const fs::path& scratch, const std::string& name, const std::string& text) {
    const fs::path wav = scratch / (name + ".wav");
    EXPECT_TRUE(testsupport::speak(wav, text));
    return testsupport::read_wav(wav);
}

}  // namespace

// While the user speaks, each phrase shows up in "provisional-transcript" as
// the text so far; the preview's server listens on the preview's port and
// hears each phrase once; the quit stops it.
TEST(LivePreviewProgram, ProvisionalTextReachesThePagesWhileSpeaking) {
    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
    const fs::path model = testsupport::write_fake_preview_model(
        home.path() / "Library/Application Support/kelvor-voice-agent/models", "live words");

    // Silence, a phrase, 1.5 s of silence, a second phrase, then silence.
    auto first = spoken(scratch.path(), "one", "Please write this down.");
    auto second = spoken(scratch.path(), "two", "And this as well.");
    ASSERT_EQ(first.rate, second.rate);
    ASSERT_EQ(first.channels, 1);
    testsupport::Wav speech{first.rate, 1, {}};
    speech.samples.assign(first.rate, 0.f);
    speech.samples.insert(speech.samples.end(), first.samples.begin(), first.samples.end());
    speech.samples.insert(speech.samples.end(), first.rate * 3 / 2, 0.f);
    speech.samples.insert(speech.samples.end(), second.samples.begin(), second.samples.end());
    const fs::path wav = scratch.path() / "speech.wav";
    testsupport::write_wav(wav, speech);

    Harness h(home.path(), testsupport::platform_env(platform, scratch.path()));
    OJson up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    ASSERT_TRUE(h.call("main", "set_mode", {{"mode", "cloud"}}).contains("ok"));
    EXPECT_EQ(h.call("overlay", "get_live_preview")["ok"], true);
    // The preview's port is a free one, not the program's own 16007: two runs
    // of this test at once (the normal and the sanitizer tree side by side)
    // would each find it held by the other's server, and a preview engine
    // that cannot start has no preview for the whole dictation.
    const auto port = stt::whisper::free_port();
    ASSERT_TRUE(port.has_value());
    ASSERT_EQ(h.answer({{"engine",
                         {{"preview_server", {{"program", std::string(KELVOR_FAKE_SHERPA_SERVER)}, {"port", *port}}}}}}),
              OJson({{"engine", {{"preview_server", "set"}}}}));
    ASSERT_EQ(h.answer({{"finalize", "record"}}), OJson({{"finalize", "record"}}));
    ASSERT_EQ(h.answer({{"mic", {{"wav", wav.string()}}}}), OJson({{"mic", "ready"}}));

    ASSERT_TRUE(h.call("main", "start_recording").contains("ok"));
    const auto started = std::chrono::steady_clock::now();
    auto previews = [&] {
        std::vector<std::string> out;
        for (auto& l : h.seen)
            if (l.value("event", "") == "provisional-transcript" && l["payload"] != "") out.push_back(l["payload"]);
        return out;
    };
    // The first phrase's text follows the end of its speech after the pause
    // the preview waits for (a figure, not a limit).
    ASSERT_TRUE(h.wait_line(
        [](const OJson& l) { return l.value("event", "") == "provisional-transcript" && l["payload"] == "live words"; },
        40s));
    size_t last_loud = first.samples.size();
    while (last_loud > 0 && std::abs(first.samples[last_loud - 1]) < 0.02f) --last_loud;
    const double spoken_ms = 1000.0 + 1000.0 * static_cast<double>(last_loud) / first.rate;
    const double shown_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("[figure] first phrase's end of speech -> its preview text: about %.0f ms (the pause is 500 ms)\n",
                shown_ms - spoken_ms);
    // The second phrase joins the first while the dictation still records.
    ASSERT_TRUE(h.wait_line(
        [&](const OJson& l) {
            return l.value("event", "") == "provisional-transcript" && l["payload"] == "live words live words";
        },
        40s))
        << "previews: " << OJson(previews()).dump();
    EXPECT_EQ(previews(), (std::vector<std::string>{"live words", "live words live words"}));
    ASSERT_TRUE(h.call("main", "stop_recording").contains("ok"));
    ASSERT_TRUE(h.wait_line([](const OJson& l) { return l.contains("handoff"); }, 30s));

    // The preview's server ran on the port given and heard each phrase once.
    const auto argv = lines_of(model / "argv.log");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--port=" + std::to_string(*port)), argv.end())
        << OJson(argv).dump();
    EXPECT_EQ(lines_of(model / "requests.log").size(), 2u);

    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(testsupport::processes_mentioning(home.path().string()), std::vector<pid_t>{});
}
