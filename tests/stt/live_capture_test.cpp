// The live stream reading a real capture (the scripted device behind the
// capture thread) and the application's live-stream slot.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "app.h"
#include "stt/frame.h"
#include "stt/live.h"
#include "support/fake_platform.h"
#include "support/hand_capture.h"
#include "support/log_capture.h"
#include "support/scripted_audio.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakePlatform;

using testsupport::eventually;

// Members are built in declaration order, so platform has to come first: both the platform
// override and the client take their address from its server.
class LiveCapture : public ::testing::Test {
protected:
    // The cache is cleared by a free function and belongs to no fixture object, so formats
    // remembered by one test could otherwise reach the next.
    void SetUp() override { audio::clear_format_cache(); }

    FakePlatform platform;
    testsupport::AsPlatform as{platform.server()};
    std::shared_ptr<const http::Client> client =
        std::make_shared<http::Client>(*http::client_for(platform.server().url("/"), 60));
    nlohmann::json start_meta = {{"language", "en"}, {"beautify", true}, {"cleanup_level", "light"}};
};

TEST_F(LiveCapture, StreamsTheDeviceRateCopyWhileSpeechPlays) {
    platform.script_dictation([](auto& s) {
        // At 48000 Hz a frame of 250 ms holds 12000 samples. The frame totals and the speech
        // checks below depend on this number.
        s.frame_ms = 250;
        s.finalize_frames = 2;
    });
    auto device = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(48000, 1));
    auto host = std::make_shared<testsupport::ScriptedHost>(device);
    audio::AudioHandle handle = audio::AudioHandle::make(host, audio::Timings{20ms, 2000ms, 1000ms});
    handle.state().apply_settings(0.5f, 1.0f, 3.0f);
    // The device holds its samples back until the capture state reports a live stream. Without
    // this, the start of the script could be played before the stream is there to read it.
    device->deliver_when([state = handle.shared()] { return state->stream_live.load(); });
    // 0.3 s quiet, 1 s of tone, 0.2 s quiet, played at four times real time.
    std::vector<float> script(14400, 0.0f);
    for (int i = 0; i < 48000; ++i)
        script.push_back(0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 * i / 48000.0)));
    script.resize(script.size() + 9600, 0.0f);
    device->play(script);
    // The script is 14400 + 48000 + 9600 = 72000 samples, or 1.5 s, and so takes about 0.4 s to
    // play.
    device->set_speed(4.0);

    ASSERT_TRUE(handle.start());
    stt::live::Options options;
    options.sender.base_retry = 20ms;
    auto stream = stt::live::LiveStream::begin(client, platform.server().url("/v1"), secret::SecretString("tok"),
                                               start_meta, handle, options);
    ASSERT_TRUE(device->wait_played());
    // Checked before the stop and before finish, so the frames seen here were sent while the
    // recording was still open.
    ASSERT_TRUE(eventually([&] {
        auto s = platform.dictation_sessions();
        return !s.empty() && !s[0].chunk_requests.empty();
    })) << "frames go out while the device plays";
    handle.stop();

    auto outcome = stream.finish({{"language", "en"}, {"sample_rate", 16000}});
    ASSERT_TRUE(outcome.finished) << outcome.reason;
    auto session = platform.dictation_sessions().at(0);
    // start_meta in the fixture has no sample rate. The stream adds the device's own, which
    // differs from the 16000 passed to finish.
    EXPECT_EQ(session.start_meta["sample_rate"], 48000);
    const std::uint32_t total = session.finalize_bodies.at(0)["total"];
    // Division rounding up: (72000 + 11999) / 12000 gives 6 frames.
    EXPECT_EQ(total, (script.size() + 11999) / 12000);
    // The expectation is built from the script itself, so a lost, repeated or resampled stretch
    // anywhere in the capture would show.
    std::vector<std::int16_t> expected;
    for (float s : script) expected.push_back(stt::frame::to_pcm16(s));
    EXPECT_EQ(session.audio(total), expected);
    // Quiet lead-in, then speech.
    EXPECT_FALSE(session.frames.at(0).speech);
    // Frame 0 covers samples 0 to 11999, all inside the quiet 14400. Frame 2 starts at 24000 and
    // lies wholly in the tone. Frame 1 contains both and is left unchecked.
    EXPECT_TRUE(session.frames.at(2).speech);
}

TEST_F(LiveCapture, CancelTakesTheStreamOutOfTheSlotAndReleasesTheSession) {
    platform.script_dictation([](auto& s) { s.frame_ms = 100; });
    auto capture = std::make_shared<testsupport::HandCapture>(16000);
    app::AppState state;
    testsupport::LogCapture logs(logging::Level::Info);
    state.cancel_live_stream();  // nothing in flight: nothing happens
    EXPECT_FALSE(logs.contains(logging::Level::Info, "[stream] cancelled"));

    {
        // The slot is filled under its mutex, and the block ends the lock before the slot is used
        // again below.
        std::lock_guard lock(state.live_stream_mutex);
        state.live_stream = stt::live::LiveStream::begin(client, platform.server().url("/v1"), std::nullopt, start_meta,
                                                         capture);
    }
    ASSERT_TRUE(eventually([&] { return !platform.dictation_sessions().empty(); }));
    // At 16000 Hz and 100 ms a frame is 1600 samples, so this is two whole frames and at least one
    // request must follow without a finish.
    capture->append(std::vector<float>(3200, 0.2f));
    ASSERT_TRUE(eventually([&] { return !platform.dictation_sessions()[0].chunk_requests.empty(); }));

    state.cancel_live_stream();
    EXPECT_FALSE(state.live_stream);
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[stream] cancelled the in-flight stream — the session ended"));
    // The slot is empty at once, but the DELETE may reach the platform later, hence the wait.
    ASSERT_TRUE(eventually([&] { return platform.dictation_sessions()[0].deletes == 1; }));
    EXPECT_TRUE(platform.dictation_sessions()[0].finalize_bodies.empty());
    // The stream was begun without a token, so the start request must carry no bearer at all.
    EXPECT_EQ(platform.dictation_sessions()[0].start_bearer, std::nullopt);
}

}  // namespace
