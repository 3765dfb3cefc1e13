// The system-audio layer on a real PulseAudio server of the test's own (a
// null sink as the speakers): what paplay plays reaches the meeting's system
// frames, and a server that is not there is told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meeting/system_audio.h"
#include "platform/system_audio.h"
#include "support/eventually.h"
#include "support/private_pulse.h"
#include "support/scripted_audio.h"

namespace system_audio_pulse_test {

namespace {

namespace cap = meeting::capture;
namespace psa = platform::system_audio;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::PrivatePulse;

// Low-passed noise (a 4-sample moving average), so that it survives the
// server's and our resampling nearly unchanged.
std::vector<float> soft_noise(size_t n, uint32_t seed) {
    std::vector<float> white(n + 4), out(n);
    for (auto& v : white) {
        seed = seed * 1664525u + 1013904223u;
        v = float(int32_t(seed >> 8) % 20000) / 32768.0f;
    }
    for (size_t i = 0; i < n; ++i) out[i] = (white[i] + white[i + 1] + white[i + 2] + white[i + 3]) / 4.0f * 1.5f;
    return out;
}

// The best normalised correlation of `pattern` with `signal` at any lag from
// `from` to `to`.
double correlation_peak(const std::vector<float>& signal, const float* pattern, size_t length, long from, long to) {
    double pattern_energy = 0;
    for (size_t i = 0; i < length; ++i) pattern_energy += double(pattern[i]) * pattern[i];
    double best = 0;
    for (long lag = std::max(0L, from); lag <= to && lag + long(length) <= long(signal.size()); ++lag) {
        double dot = 0, energy = 0;
        for (size_t i = 0; i < length; ++i) {
            dot += double(signal[size_t(lag) + i]) * pattern[i];
            energy += double(signal[size_t(lag) + i]) * signal[size_t(lag) + i];
        }
        if (energy > 0) best = std::max(best, dot / std::sqrt(energy * pattern_energy));
    }
    return best;
}

// How many of the eight 125 ms pieces of `burst` are found in `signal`
// (correlation above 0.9) near where they belong after its first loud
// sample. Pieces, not the whole: on a loaded machine the capture may fall
// behind and pad with silence mid-burst, which shifts the rest.
int pieces_found(const std::vector<float>& signal, const std::vector<float>& burst) {
    const auto loud = std::find_if(signal.begin(), signal.end(), [](float v) { return std::abs(v) > 0.05f; });
    if (loud == signal.end()) return 0;
    const long onset = loud - signal.begin();
    constexpr size_t kPiece = 2000;
    int found = 0;
    for (size_t k = 0; k + kPiece <= burst.size(); k += kPiece) {
        const long at = onset + long(k);
        if (correlation_peak(signal, burst.data() + k, kPiece, at - 3200, at + 3200) > 0.9) ++found;
    }
    return found;
}

class SystemAudioPulse : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivatePulse::program()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup.sh installs it)";
        pulse = std::make_unique<PrivatePulse>();
        ASSERT_TRUE(pulse->ok()) << pulse->why();
    }
    void TearDown() override { psa::set_for_tests(nullptr); }

    std::unique_ptr<PrivatePulse> pulse;
};

}  // namespace

TEST_F(SystemAudioPulse, TheServersMonitorIsSupportedGrantedAndItsNullSinkHasNoRoute) {
    auto layer = psa::make_pulse(pulse->server());
    EXPECT_TRUE(layer->supported());
    EXPECT_EQ(layer->access(), psa::Access::Granted);
    EXPECT_FALSE(layer->request_access([](bool) {}));
    EXPECT_EQ(layer->output_route(), "unknown");
    auto capture = layer->open();
    ASSERT_TRUE(capture) << capture.error().text;
    EXPECT_EQ((*capture)->format(), (psa::Format{48000, 2, true}));

    // No server behind the address: nothing supported, access unknown, and
    // the opening says why.
    auto gone = psa::make_pulse("unix:" + (pulse->dir() / "nobody-here").string());
    EXPECT_FALSE(gone->supported());
    EXPECT_EQ(gone->access(), psa::Access::Unknown);
    EXPECT_EQ(gone->output_route(), "unknown");
    auto refused = gone->open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, psa::OpenError::Stage::Open);
    EXPECT_FALSE(refused.error().text.empty());
}

TEST_F(SystemAudioPulse, WhatTheSpeakersPlayReachesTheMeetingsSystemFrames) {
    // Half a second of silence, a second of noise, half a second of silence.
    const auto burst = soft_noise(16000, 11);
    testsupport::Wav wav{16000, 1, std::vector<float>(8000, 0.0f)};
    wav.samples.insert(wav.samples.end(), burst.begin(), burst.end());
    wav.samples.insert(wav.samples.end(), 8000, 0.0f);
    const auto file = pulse->dir() / "played.wav";
    testsupport::write_wav(file, wav);

    psa::set_for_tests(psa::make_pulse(pulse->server()));
    auto [tx, rx] = cap::make_frame_channel();
    auto health = std::make_shared<cap::Health>();
    auto stop = cap::make_stop_flag();
    auto handle = meeting::system_audio::imp::start(tx, health, stop);
    ASSERT_TRUE(handle) << handle.error();

    const pid_t player = pulse->spawn({"paplay", "--device=speakers", file.string()});
    ASSERT_GT(player, 0);
    ASSERT_EQ(pulse->wait(player), 0) << pulse->log();
    std::vector<float> heard;
    // Everything played, and a little more (the monitor may hand its first
    // data over late).
    ASSERT_TRUE(eventually(
        [&] {
            while (auto f = rx.try_recv()) {
                EXPECT_EQ(f->source, cap::Source::System);
                heard.insert(heard.end(), f->samples.begin(), f->samples.end());
            }
            const auto loud = std::find_if(heard.begin(), heard.end(), [](float v) { return std::abs(v) > 0.05f; });
            return loud != heard.end() && heard.end() - loud > 20000;
        },
        20s));
    handle->stop();

    EXPECT_GE(pieces_found(heard, burst), 7);
    std::lock_guard lock(health->mutex);
    EXPECT_FALSE(health->system_error);
    EXPECT_EQ(health->dropped_frames, 0u);
}

TEST_F(SystemAudioPulse, AServerThatEndsMidRecordingShowsInTheHealth) {
    psa::set_for_tests(psa::make_pulse(pulse->server()));
    auto [tx, rx] = cap::make_frame_channel();
    auto health = std::make_shared<cap::Health>();
    auto handle = meeting::system_audio::imp::start(tx, health, cap::make_stop_flag());
    ASSERT_TRUE(handle) << handle.error();

    pulse->kill_server();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(health->mutex);
        return health->system_error.has_value();
    }));
    std::lock_guard lock(health->mutex);
    EXPECT_TRUE(health->system_error->starts_with("system audio stopped (sound server error: "))
        << *health->system_error;
}

}  // namespace system_audio_pulse_test
