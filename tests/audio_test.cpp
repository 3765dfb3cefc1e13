// The capture's buffers and the speech detector, driven directly on a
// shared state (no thread, no device).
#include "audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using audio::SharedAudioState;
using testsupport::LogCapture;
using Level = logging::Level;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A state as `AudioHandle::start` leaves it: buffers reserved, default
// voice-activity settings (threshold 0.016, hangover 48 000).
std::shared_ptr<SharedAudioState> started_state(float timeout_secs = 3.0f) {
    auto st = std::make_shared<SharedAudioState>();
    st->apply_settings(0.5f, 1.0f, timeout_secs);
    for (auto* b : {&st->speech, &st->preview}) b->lock()->samples.reserve(audio::kSpeechReserve);
    st->recent.lock()->reserve(audio::kRecentReserve);
    return st;
}

std::vector<float> tone(size_t n, float rms) {
    // A square wave: its RMS is its amplitude.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (i / 8) % 2 ? rms : -rms;
    return v;
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

void feed(SharedAudioState& st, const std::vector<float>& signal, size_t batch) {
    for (size_t at = 0; at < signal.size(); at += batch)
        audio::feed_16k(st, std::span<const float>(signal).subspan(at, std::min(batch, signal.size() - at)));
}

std::vector<float> speech_of(SharedAudioState& st) { return st.speech.lock()->samples; }

// ---- Settings ---------------------------------------------------------------------

TEST(AudioSettings, ApplySettingsDerivesThresholdAndClampsGainAndHangover) {
    struct Case {
        float sensitivity, gain, timeout;
        float threshold, want_gain;
        uint64_t hangover;
    };
    const Case cases[] = {
        {0.5f, 2.0f, 3.0f, 0.016f, 2.0f, 48'000},
        {0.0f, 0.2f, 0.1f, 0.006f, 0.5f, 8'000},
        {1.0f, 12.0f, 900.0f, 0.026f, 8.0f, 9'600'000},
        {0.5f, 8.0f, 0.5f, 0.016f, 8.0f, 8'000},
        {0.5f, 2.0f, kNaN, 0.016f, 2.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sensitivity << " " << c.gain << " " << c.timeout);
        SharedAudioState st;
        st.apply_settings(c.sensitivity, c.gain, c.timeout);
        auto v = st.vad.lock();
        EXPECT_FLOAT_EQ(v->threshold, c.threshold);
        EXPECT_EQ(v->gain, c.want_gain);
        EXPECT_EQ(v->hangover, c.hangover);
        EXPECT_EQ(v->min_speech, 2'400u);
    }
}

TEST(AudioSettings, NewStateHasTheBuiltInDetectorSettingsUntilApplied) {
    SharedAudioState st;
    auto v = st.vad.lock();
    EXPECT_EQ(v->hangover, 40'000u);
    EXPECT_EQ(v->min_speech, 2'400u);
    EXPECT_FLOAT_EQ(v->threshold, 0.016f);
    EXPECT_EQ(v->gain, 1.0f);
}

TEST(AudioSettings, StartUpAppliesTheSettingsRecord) {
    config::AppConfig settings = config::AppConfig::make_default();
    settings.vadSensitivity = 1.0f;
    settings.micGain = 20.0f;
    settings.vadTimeoutSecs = 1.5f;
    SharedAudioState st;
    audio::apply_config(st, settings);
    auto v = st.vad.lock();
    EXPECT_FLOAT_EQ(v->threshold, 0.026f);
    EXPECT_EQ(v->gain, 8.0f);
    EXPECT_EQ(v->hangover, 24'000u);
}

TEST(AudioSettings, PeakLevelOnlyRises) {
    SharedAudioState st;
    st.raise_peak(0.25f);
    st.raise_peak(0.125f);
    EXPECT_EQ(st.peak(), 0.25f);
    st.raise_peak(0.5f);
    EXPECT_EQ(st.peak(), 0.5f);
}

// ---- Copy-out -------------------------------------------------------------------------

TEST(AudioCopyOut, ResetOfAnEmptyBufferStillCountsAsAReset) {
    SharedAudioState st;
    EXPECT_TRUE(audio::copy_out(st.speech, true).empty());
    EXPECT_EQ(st.speech.lock()->resets, 1u);
    EXPECT_TRUE(audio::copy_out(st.speech, false).empty());
    EXPECT_EQ(st.speech.lock()->resets, 1u);
}

TEST(AudioCopyOut, LargeBuffersComeOutWholeAndResetKeepsTheRoom) {
    SharedAudioState st;
    std::vector<float> samples(100'000);
    std::iota(samples.begin(), samples.end(), 0.0f);
    st.speech.lock()->samples = samples;
    EXPECT_EQ(audio::copy_out(st.speech, false), samples);
    EXPECT_EQ(audio::copy_out(st.speech, true), samples);
    auto b = st.speech.lock();
    EXPECT_TRUE(b->samples.empty());
    EXPECT_GE(b->samples.capacity(), 100'000u);  // the callback may go on appending
}

TEST(AudioCopyOut, ConcurrentAppendsAreNeitherLostNorDuplicatedAcrossResets) {
    // The callback appends 512 numbered samples at a time while copies with
    // reset drain the buffer: together the copies hold every sample once.
    SharedAudioState st;
    st.preview.lock()->samples.reserve(1'000'000);
    constexpr int kBatches = 600;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        float next = 0.0f;
        for (int b = 0; b < kBatches; ++b) {
            {
                auto p = st.preview.lock();
                for (int i = 0; i < 512; ++i) p->samples.push_back(next++);
            }
            if (b % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        done = true;
    });
    std::vector<float> drained;
    while (!done.load()) {
        auto part = audio::copy_out(st.preview, true);
        drained.insert(drained.end(), part.begin(), part.end());
    }
    producer.join();
    auto rest = audio::copy_out(st.preview, true);
    drained.insert(drained.end(), rest.begin(), rest.end());
    ASSERT_EQ(drained.size(), static_cast<size_t>(kBatches) * 512);
    for (size_t i = 0; i < drained.size(); ++i) ASSERT_EQ(drained[i], static_cast<float>(i));
}

TEST(AudioCopyOut, SpeechBufferAsJsonWritesShortestFloatsAndNullForNonFinite) {
    SharedAudioState st;
    st.speech.lock()->samples = {0.1f, -0.5f, kNaN, std::numeric_limits<float>::infinity(), 0.0f};
    EXPECT_EQ(audio::speech_buffer_json(st).dump(), "[0.1,-0.5,null,null,0.0]");
    EXPECT_EQ(st.speech.lock()->samples.size(), 5u);  // not drained
}

// ---- The wire copy's top-up -----------------------------------------------------------

TEST(AudioTopUp, KeepsTwoSparesUntilEverySegmentIsPlanned) {
    SharedAudioState st;
    st.native.lock()->reset(5, 20);  // four segments
    audio::top_up_native_buffer(st);
    {
        auto c = st.native.lock();
        EXPECT_EQ(c->spares.size(), 2u);
        EXPECT_EQ(c->allocated, 2u);
        for (auto& s : c->spares) EXPECT_GE(s.capacity(), 5u);
        c->push(std::vector<float>(7, 1.0f));  // takes both spares
    }
    audio::top_up_native_buffer(st);
    {
        auto c = st.native.lock();
        EXPECT_EQ(c->spares.size(), 2u);
        EXPECT_EQ(c->allocated, 4u);
        c->push(std::vector<float>(13, 1.0f));  // fills all four
        EXPECT_EQ(c->total, 20u);
    }
    audio::top_up_native_buffer(st);
    EXPECT_EQ(st.native.lock()->allocated, 4u);  // never past the target
}

TEST(AudioTopUp, EachNewLossIsLoggedOnce) {
    LogCapture logs;
    SharedAudioState st;
    auto warnings = [&] { return logs.messages(Level::Warn); };

    // Audio for a wire copy that was never sized: logged once however long it lasts.
    for (int i = 0; i < 3; ++i) {
        st.native.lock()->push(std::vector<float>(4, 0.5f));
        audio::top_up_native_buffer(st);
    }
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0],
              "[audio] audio arrived for a wire copy that was never sized for a recording — it was dropped");

    // A quiet step clears the memory; the same loss later is news again.
    audio::top_up_native_buffer(st);
    st.native.lock()->push(std::vector<float>(4, 0.5f));
    audio::top_up_native_buffer(st);
    EXPECT_EQ(warnings().size(), 2u);

    // Spares that run out before the top-up comes, then the cap.
    st.native.lock()->reset(4, 16);
    audio::top_up_native_buffer(st);
    st.native.lock()->push(std::vector<float>(10, 0.5f));
    audio::top_up_native_buffer(st);
    ASSERT_EQ(warnings().size(), 3u);
    EXPECT_EQ(warnings()[2], "[audio] the wire copy ran out of spare segments and dropped samples at 8 — the top-up "
                             "fell behind; the streamed audio has a gap");
    st.native.lock()->push(std::vector<float>(20, 0.5f));
    audio::top_up_native_buffer(st);
    ASSERT_EQ(warnings().size(), 4u);
    EXPECT_EQ(warnings()[3], "[audio] the wire copy reached its cap (16 samples, past MAX_RECORDING_SECS) — later "
                             "audio is not in it");
}

// ---- Speech detection ---------------------------------------------------------------------

TEST(SpeechDetector, BatchesAreCutIntoBlocksOf512) {
    auto st = started_state();
    // 600 loud samples: a block of 512 starts speech, the block of 88
    // continues it; the last level is that of the short block.
    auto batch = join({tone(512, 0.1f), tone(88, 0.05f)});
    audio::feed_16k(*st, batch);
    auto v = st->vad.lock();
    EXPECT_EQ(v->speech_run, 600u);
    EXPECT_NEAR(v->level, 0.05f, 1e-6f);
    EXPECT_EQ(st->speech.lock()->samples, batch);
}

TEST(SpeechDetector, ToneThenSilenceIsOneSegmentEndingAfterTheHangover) {
    auto st = started_state();
    // Lengths in whole blocks, so block edges fall on the tone's edges.
    const auto signal = join({std::vector<float>(8192, 0.0f), tone(16384, 0.1f), std::vector<float>(64000, 0.0f)});
    feed(*st, signal, 512);

    EXPECT_EQ(st->speech_starts.load(), 1u);
    EXPECT_EQ(st->speech_ends.load(), 1u);
    EXPECT_FALSE(st->speaking.load());
    EXPECT_NE(st->speech_start_ms.load(), 0u);
    EXPECT_GE(st->speech_end_ms.load(), st->speech_start_ms.load());
    EXPECT_NEAR(st->peak(), 0.1f, 1e-6f);
    // Pre-roll + the tone + the quiet blocks before the one whose quiet run
    // reached 48 000 samples (the 94th).
    const auto speech = speech_of(*st);
    ASSERT_EQ(speech.size(), 4800u + 16384u + 93u * 512u);
    EXPECT_EQ(std::vector<float>(speech.begin(), speech.begin() + 4800 + 16384),
              std::vector<float>(signal.begin() + 8192 - 4800, signal.begin() + 8192 + 16384));
    EXPECT_EQ(st->preview.lock()->samples, speech);
}

TEST(SpeechDetector, ShortClickStartsSpeechButNeverEndsIt) {
    auto st = started_state();
    const auto signal = join({std::vector<float>(8000, 0.0f), tone(1600, 0.1f), std::vector<float>(48000, 0.0f)});
    feed(*st, signal, 160);
    EXPECT_EQ(st->speech_starts.load(), 1u);
    EXPECT_EQ(st->speech_ends.load(), 0u);
    EXPECT_TRUE(st->speaking.load());
    const auto speech = speech_of(*st);
    ASSERT_GE(speech.size(), 4800u + 1600u);
    EXPECT_EQ(std::vector<float>(speech.begin(), speech.begin() + 6400),
              std::vector<float>(signal.begin() + 3200, signal.begin() + 9600));
}

TEST(SpeechDetector, PausesShorterThanTheHangoverStayInOneSegment) {
    const auto first = tone(8192, 0.1f), second = tone(8192, 0.08f);
    const auto signal =
        join({std::vector<float>(8192, 0.0f), first, std::vector<float>(64000, 0.0f), second,
              std::vector<float>(4096, 0.0f)});
    struct Case {
        float hangover_secs;
        size_t speech_len;
        uint32_t ends;
    };
    // 3 s: the 4 s pause ends the first segment and the second replaces it.
    // 5 s: one segment holds both and the pause.
    for (const Case c : {Case{3.0f, 4800 + 8192 + 4096, 1}, Case{5.0f, 4800 + 8192 + 64000 + 8192 + 4096, 0}}) {
        SCOPED_TRACE(c.hangover_secs);
        auto st = started_state(c.hangover_secs);
        feed(*st, signal, 512);
        EXPECT_EQ(st->speech_ends.load(), c.ends);
        const auto speech = speech_of(*st);
        ASSERT_EQ(speech.size(), c.speech_len);
        EXPECT_EQ(std::vector<float>(speech.end() - 4096 - 8192, speech.end() - 4096), second);
    }
}

TEST(SpeechDetector, PreRollIsTheAudioRightBeforeTheStart) {
    struct Case {
        const char* what;
        size_t lead;   // quiet samples before the speech
        size_t batch;  // samples per callback
        size_t pre_roll;
    };
    const Case cases[] = {
        {"early start: only what came before", 1600, 160, 1600},
        {"small batches", 20000, 160, 4800},
        // Large callbacks: the pre-roll includes the earlier blocks of the
        // same batch, so no audio is skipped between the pre-roll and the start.
        {"start inside a large batch", 20480 - 1536, 2048, 4800},
        {"start in the first large batch", 1536, 2048, 1536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = started_state();
        std::vector<float> lead(c.lead);
        for (size_t i = 0; i < lead.size(); ++i) lead[i] = 0.001f * static_cast<float>(i % 7);  // numbered quiet
        const auto signal = join({lead, tone(4096, 0.1f)});
        feed(*st, signal, c.batch);
        const auto speech = speech_of(*st);
        ASSERT_GE(speech.size(), c.pre_roll + 512);
        EXPECT_EQ(std::vector<float>(speech.begin(), speech.begin() + static_cast<long>(c.pre_roll + 512)),
                  std::vector<float>(signal.begin() + static_cast<long>(c.lead - c.pre_roll),
                                     signal.begin() + static_cast<long>(c.lead + 512)));
    }
}

// The speech marks tell where in the audio the speech was, whenever the
// capture thread got to it: batches handed over late (a busy machine) or in
// one burst move none of them.
TEST(SpeechDetector, SpeechMarksComeFromTheAudiosOwnPosition) {
    auto st = started_state();
    // 0.5 s quiet, 2 s loud, then quiet past the 3 s hangover; whole blocks,
    // so block edges fall on the tone's edges.
    const auto signal = join({std::vector<float>(8192, 0.0f), tone(32768, 0.1f), std::vector<float>(64000, 0.0f)});
    const auto before = audio::now_ms();
    for (size_t at = 0, batch = 1024; at < signal.size(); at += batch) {
        // The thread falls behind in the speech and catches up afterwards
        // with the rest of it and 0.6 s of quiet in one batch.
        if (at == 8192 + 16384) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            batch = 16384 + 9600;
        } else {
            batch = 1024;
        }
        audio::feed_16k(*st, std::span<const float>(signal).subspan(at, std::min(batch, signal.size() - at)));
    }
    const uint64_t origin = st->vad.lock()->origin_ms;
    EXPECT_GE(origin + 64, before);  // the first batch's first sample, captured just before it was fed
    EXPECT_EQ(st->speech_start_ms.load() - origin, 8192u * 1000 / 16000);
    EXPECT_EQ(st->speech_last_loud_ms.load() - st->speech_start_ms.load(), 32768u * 1000 / 16000);
    // Speech ends with the block whose quiet run reached the 48 000-sample
    // hangover: at most a block past it.
    const uint64_t end = st->speech_end_ms.load() - origin;
    EXPECT_GE(end, (8192u + 32768u + 48000u) * 1000 / 16000);
    EXPECT_LE(end, (8192u + 32768u + 48000u + 512u) * 1000 / 16000);
    // The pauses of voice activity are measured on the handler's own clock.
    EXPECT_GE(st->last_loud_ms.load(), before + 700);
}

TEST(SpeechDetector, RecentTailKeepsTheLastFiveSeconds) {
    auto st = started_state();
    std::vector<float> signal(100'000);
    std::iota(signal.begin(), signal.end(), 0.0f);
    for (auto& x : signal) x *= 1e-9f;  // quiet, but every sample distinct
    feed(*st, signal, 1000);
    auto recent = st->recent.lock();
    ASSERT_EQ(recent->size(), 80'000u);
    EXPECT_EQ(recent->front(), signal[20'000]);
    EXPECT_EQ(recent->back(), signal.back());
    EXPECT_EQ(recent->capacity(), audio::kRecentReserve);
}

TEST(SpeechDetector, LastLoudNeedsAThresholdAboveZero) {
    {
        auto st = started_state();
        audio::feed_16k(*st, tone(160, 0.005f));
        EXPECT_EQ(st->last_loud_ms.load(), 0u);
        audio::feed_16k(*st, tone(160, 0.05f));
        EXPECT_NE(st->last_loud_ms.load(), 0u);
    }
    {
        // A negative sensitivity can bring the threshold to 0: every
        // non-silent block is loud, but the last-loud time is never set.
        auto st = std::make_shared<SharedAudioState>();
        st->apply_settings(-0.3f, 1.0f, 3.0f);
        ASSERT_EQ(st->vad.lock()->threshold, 0.0f);
        audio::feed_16k(*st, tone(160, 0.001f));
        EXPECT_EQ(st->speech_starts.load(), 1u);
        EXPECT_EQ(st->last_loud_ms.load(), 0u);
    }
}

TEST(SpeechDetector, NotANumberIsQuietAndLeavesThePeakAlone) {
    auto st = started_state();
    std::vector<float> block(512, 0.0f);
    block[3] = kNaN;
    audio::feed_16k(*st, block);
    EXPECT_EQ(st->speech_starts.load(), 0u);
    EXPECT_EQ(st->peak(), 0.0f);
    EXPECT_EQ(st->last_loud_ms.load(), 0u);
}

}  // namespace
