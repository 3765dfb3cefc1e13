// The live helper through the real start-up (the headless harness), as the
// helper page drives it: a signed-in user in Cloud mode turns the helper's
// microphone on, the scripted microphone's words are transcribed by the kept
// on-device engine (the fake whisper.cpp server), the line goes to the fake
// platform's suggest route, and the suggestions come back as an event.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/meeting_audio.h"
#include "support/platform_env.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace helper_road_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace ma = testsupport::meeting_audio;

class HelperRoad : public ::testing::Test {
protected:
    fs::path support() const { return home.path() / "Library/Application Support/kelvor-voice-agent"; }
    fs::path model() const { return support() / "models" / "ggml-base.bin"; }
    void TearDown() override { testsupport::kill_processes_mentioning(model().string()); }

    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
};

TEST_F(HelperRoad, WordsOnTheMicrophoneComeBackAsSuggestions) {
    // Two seconds of sound loud enough to count as speech, then silence.
    std::vector<float> track(static_cast<size_t>(4 * ma::kRate), 0.0f);
    std::vector<float> voice(static_cast<size_t>(2 * ma::kRate), 0.0f);
    ma::add_tone(voice, 440.0, 0.2f);
    std::copy(voice.begin(), voice.end(), track.begin() + ma::kRate / 2);
    const fs::path mic_wav = scratch.path() / "mic.wav";
    ma::write_track(mic_wav, track);
    testsupport::write_file(model(), "text=We should ship on Friday.\n");
    platform.set_helper_suggest_reply(
        200, R"({"suggestions":[{"id":"q1","kind":"ask","text":"Is Friday firm?"}],"topic":"Release"})");

    testsupport::Harness h(home.path(), testsupport::platform_env(platform, scratch.path(),
                                                                   {{"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER},
                                                                    {"KELVOR_HARNESS_SYSTEM_AUDIO", "scripted"},
                                                                    {"KELVOR_LOG", "debug"}}));
    const Json up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    // The helper's commands are the helper window's.
    const Json opened = h.call("main", "helper_open");
    ASSERT_TRUE(opened.contains("ok")) << opened.dump() << h.diagnosis();
    ASSERT_EQ(h.call("helper", "helper_availability")["ok"], Json({{"suggestions", true}, {"reason", nullptr}}));
    ASSERT_EQ(h.answer({{"mic", {{"wav", mic_wav.string()}}}}), Json({{"mic", "ready"}}));

    const Json on = h.call("helper", "helper_mic", {{"on", true}, {"sessionId", "hs-road"}, {"notes", "Release"}});
    ASSERT_EQ(on["ok"], Json({{"listening", true}, {"systemAudio", true}})) << on.dump() << h.diagnosis();

    const bool suggested = h.wait_line(
        [](const Json& l) { return l.value("event", "") == "helper-suggestions"; }, 90s);
    ASSERT_TRUE(suggested) << h.diagnosis();
    const auto asked = platform.helper_suggest_requests();
    ASSERT_FALSE(asked.empty());
    const auto& body = asked.front().json;
    EXPECT_EQ(body["session_id"], "hs-road");
    ASSERT_EQ(body["transcript"].size(), 1u) << body.dump();
    EXPECT_EQ(body["transcript"][0]["speaker"], "me");
    EXPECT_EQ(body["transcript"][0]["text"], "We should ship on Friday.");
    EXPECT_EQ(body["language"], "en");

    const Json off = h.call("helper", "helper_mic", {{"on", false}, {"sessionId", "hs-road"}, {"notes", ""}});
    EXPECT_EQ(off["ok"], Json({{"listening", false}, {"systemAudio", false}})) << off.dump();
    EXPECT_EQ(h.call("helper", "helper_state")["ok"].value("listening", true), false);
}

}  // namespace
}  // namespace helper_road_test
