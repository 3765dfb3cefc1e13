// Real speech through the capture: sentences spoken by espeak-ng at test
// time, converted by sox, padded with silence and low noise in code.
#include "audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scripted_audio.h"
#include "support/temp_home.h"

namespace {

namespace ai = platform::audio_input;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::Wav;
using Level = logging::Level;

constexpr const char* kSentence = "Please send the quarterly report to the finance team before Friday.";
constexpr size_t kLead = 16000;   // 1 s of noise before the speech (at 16 kHz)
constexpr size_t kTrail = 72000;  // 4.5 s after it: the 3 s hangover and some

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The sentence at 16 kHz mono and at 48 kHz stereo, made once.
struct Fixtures {
    testsupport::TempDir dir;
    Wav speech16;  // sox's conversion: the reference
    Wav speech48;  // what the scripted microphone plays
    std::string error;

    Fixtures() {
        const fs::path spoken = dir.path() / "spoken.wav";
        if (run("espeak-ng -v en -s 160 -w '" + spoken.string() + "' '" + kSentence + "'") != 0) {
            error = "espeak-ng could not speak the sentence (scripts/setup.sh installs it)";
            return;
        }
        const fs::path at16 = dir.path() / "16k.wav", at48 = dir.path() / "48k.wav";
        if (run("sox '" + spoken.string() + "' -r 16000 -c 1 '" + at16.string() + "'") != 0 ||
            run("sox '" + spoken.string() + "' -r 48000 -c 2 '" + at48.string() + "'") != 0) {
            error = "sox could not convert the spoken sentence (scripts/setup.sh installs it)";
            return;
        }
        speech16 = testsupport::read_wav(at16);
        speech48 = testsupport::read_wav(at48);
    }
};

const Fixtures& fixtures() {
    static const Fixtures* f = new Fixtures;
    return *f;
}

// Pads interleaved audio with `lead` and `trail` frames of low noise (RMS
// 0.002), scaled by `level`.
std::vector<float> padded(const Wav& wav, size_t lead, size_t trail, float level = 1.0f) {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    const size_t frames = lead + wav.samples.size() / wav.channels + trail;
    std::vector<float> out(frames * wav.channels);
    for (auto& x : out) x = noise(rng);
    for (size_t i = 0; i < wav.samples.size(); ++i) out[lead * wav.channels + i] += wav.samples[i] * level;
    return out;
}

// RMS of consecutive 10 ms frames (160 samples at 16 kHz).
std::vector<double> envelope(const std::vector<float>& x) {
    std::vector<double> out;
    for (size_t at = 0; at + 160 <= x.size(); at += 160) {
        double sum = 0;
        for (size_t i = at; i < at + 160; ++i) sum += static_cast<double>(x[i]) * x[i];
        out.push_back(std::sqrt(sum / 160));
    }
    return out;
}

// Where the speech really is in the clean 16 kHz sentence: the first and
// last 10 ms frame above -40 dBFS, in samples.
std::pair<size_t, size_t> speech_span(const std::vector<float>& clean) {
    const auto env = envelope(clean);
    size_t first = 0, last = 0;
    while (env[first] < 0.01) ++first;
    for (size_t i = 0; i < env.size(); ++i)
        if (env[i] >= 0.01) last = i;
    return {first * 160, (last + 1) * 160};
}

class RealSpeech : public ::testing::Test {
protected:
    void SetUp() override {
        audio::clear_format_cache();
        if (!fixtures().error.empty()) FAIL() << fixtures().error;
    }
};

// The detector's start and end against the speech's real position, fed as
// 32 ms callbacks of the 16 kHz sentence. Tolerances: the start within
// 64 ms of the first frame above -40 dBFS (the detector needs a 32 ms block
// above its threshold); the end one hangover (3 s) after the last such
// frame, within -100 / +150 ms.
TEST_F(RealSpeech, DetectorFindsTheSentenceWhereItIs) {
    const auto signal = padded(fixtures().speech16, kLead, kTrail);
    const auto [on, off] = speech_span(fixtures().speech16.samples);
    auto st = std::make_shared<audio::SharedAudioState>();
    st->apply_settings(0.5f, 1.0f, 3.0f);
    for (auto* b : {&st->speech, &st->preview}) b->lock()->samples.reserve(audio::kSpeechReserve);
    st->recent.lock()->reserve(audio::kRecentReserve);

    std::optional<size_t> started, ended;
    for (size_t at = 0; at < signal.size(); at += 512) {
        const size_t n = std::min<size_t>(512, signal.size() - at);
        audio::feed_16k(*st, std::span<const float>(signal).subspan(at, n));
        if (!started && st->speech_starts.load() == 1) started = at;
        if (!ended && st->speech_ends.load() == 1) ended = at;
    }
    EXPECT_EQ(st->speech_starts.load(), 1u) << "the sentence's pauses are far shorter than the hangover";
    ASSERT_TRUE(started && ended);
    const double start_ms = (static_cast<double>(*started) - static_cast<double>(kLead + on)) / 16.0;
    const double end_ms = (static_cast<double>(*ended) - static_cast<double>(kLead + off)) / 16.0 - 3000.0;
    EXPECT_GE(start_ms, -64.0);
    EXPECT_LE(start_ms, 64.0);
    EXPECT_GE(end_ms, -100.0);
    EXPECT_LE(end_ms, 150.0);
}

// A 48 kHz stereo microphone through the whole capture: the speech comes
// out at 16 kHz with the same energy envelope as sox's own conversion, and
// the wire copy holds the device-rate samples.
TEST_F(RealSpeech, DictationAt48kHzStereoComesOutAsTheSameSpeechAt16kHz) {
    LogCapture logs(Level::Info);
    const Wav& wav = fixtures().speech48;
    const auto played = padded(wav, kLead * 3, kTrail * 3);
    auto device = std::make_shared<testsupport::ScriptedDevice>(ai::InputConfig{48000, 2, ai::SampleFormat::F32, {}});
    auto host = std::make_shared<testsupport::ScriptedHost>(device);
    audio::Timings timings;
    timings.tick = 5ms;
    auto handle = audio::AudioHandle::make(host, timings);
    handle.state().apply_settings(0.5f, 1.0f, 3.0f);
    device->deliver_when([st = handle.shared()] { return st->stream_live.load(); });
    device->play(played);
    device->set_buffer_frames(480);

    ASSERT_TRUE(handle.start());
    const audio::Capture view = handle.capture();
    ASSERT_TRUE(device->wait_played());
    const auto speech = handle.stop();

    // The wire copy: every frame, mixed to mono, at 48 kHz.
    const size_t frames = played.size() / 2;
    ASSERT_EQ(view.device_rate(), 48000u);
    ASSERT_EQ(view.native_len(), frames);
    const auto wire = *view.read_native(0, frames);
    for (size_t i = 0; i < frames; i += 997) ASSERT_EQ(wire[i], (played[2 * i] + played[2 * i + 1]) / 2.0f) << i;

    // The speech: from about 300 ms before the sentence to a hangover after it.
    const auto reference = padded(fixtures().speech16, kLead, kTrail);
    const auto [on, off] = speech_span(fixtures().speech16.samples);
    const auto ours = envelope(speech), theirs = envelope(reference);
    ASSERT_GT(ours.size(), 200u);
    // Align the envelopes: the best lag must put the speech's start about
    // 300 ms before the sentence.
    double best = -1;
    size_t best_lag = 0;
    for (size_t lag = 0; lag + ours.size() <= theirs.size(); ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            xy += ours[i] * theirs[lag + i];
            xx += ours[i] * ours[i];
            yy += theirs[lag + i] * theirs[lag + i];
        }
        const double r = xy / std::sqrt(xx * yy);
        if (r > best) best = r, best_lag = lag;
    }
    EXPECT_GT(best, 0.99);
    const double lead_ms = (static_cast<double>(kLead + on) - static_cast<double>(best_lag * 160)) / 16.0;
    EXPECT_NEAR(lead_ms, 300.0, 70.0);
    // Same loudness: energies within 0.5 dB over the sentence.
    double e_ours = 0, e_theirs = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        e_ours += ours[i] * ours[i];
        e_theirs += theirs[best_lag + i] * theirs[best_lag + i];
    }
    EXPECT_NEAR(10 * std::log10(e_ours / e_theirs), 0.0, 0.5);
    // It ends one hangover after the sentence.
    const double tail_ms = (static_cast<double>(best_lag * 160 + speech.size()) - static_cast<double>(kLead + off)) / 16.0;
    EXPECT_NEAR(tail_ms, 3000.0, 150.0);
    EXPECT_TRUE(logs.contains(Level::Info, "Input device: 48000Hz, 2 channels, F32"));
}

// Speech far below the threshold, even after the default gain of 2: the
// stop keeps nothing and says why.
TEST_F(RealSpeech, QuietSpeechIsReportedAsTooQuiet) {
    LogCapture logs(Level::Info);
    auto device =
        std::make_shared<testsupport::ScriptedDevice>(ai::InputConfig{16000, 1, ai::SampleFormat::I16, {}});
    auto host = std::make_shared<testsupport::ScriptedHost>(device);
    audio::Timings timings;
    timings.tick = 5ms;
    auto handle = audio::AudioHandle::make(host, timings);
    audio::apply_config(handle.state(), config::AppConfig::make_default());
    device->deliver_when([st = handle.shared()] { return st->stream_live.load(); });
    device->play(padded(fixtures().speech16, 8000, 8000, 0.02f));

    ASSERT_TRUE(handle.start());
    ASSERT_TRUE(device->wait_played());
    EXPECT_TRUE(handle.stop().empty());
    const float peak = handle.state().peak();
    EXPECT_GT(peak, 0.0001f);
    EXPECT_LE(peak, 0.016f);
    EXPECT_TRUE(logs.contains(Level::Info, "— sound came in, but too quiet to count as speech"));
}

}  // namespace
