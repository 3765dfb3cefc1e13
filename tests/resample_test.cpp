/*
 * Exercises conversion of float audio to 16 kHz through the resampler's public calls: filter size,
 * rate limits, output counts, gain, frequency response, table sharing and buffer capacity. Two
 * helpers feed the same input whole or in blocks, each through a new Resampler, because the object
 * carries samples over from one process call to the next. Random input uses fixed seeds, so a
 * failure can be repeated.
 */
#include "resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "logging.h"

namespace {

using resample::Resampler;

std::vector<float> sine(double freq, uint32_t rate, size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    // The phase comes from the index, not a running sum, so rounding does not build up over long
    // signals.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    return out;
}

std::vector<float> run_whole(uint32_t rate, const std::vector<float>& input) {
    Resampler r(rate);
    auto out = r.process(input);
    // Copied into a vector so that the result outlives r, which is destroyed on return.
    return {out.begin(), out.end()};
}

// One Resampler sees every block, so filter history crosses the block edges. The block size must
// not be 0, or the loop would never advance.
std::vector<float> run_blocks(uint32_t rate, const std::vector<float>& input, size_t block) {
    Resampler r(rate);
    r.reserve_for_block(block);
    std::vector<float> all;
    for (size_t at = 0; at < input.size(); at += block) {
        // The last block may be short: 1,000,000 samples in blocks of 480 leave 160 for the end.
        auto out = r.process(std::span<const float>(input).subspan(at, std::min(block, input.size() - at)));
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

// Amplitude of the `freq` component of a 16 kHz signal (a whole number of
// cycles in the window, so nothing else leaks in).
double amplitude_at(const std::vector<float>& y, size_t from, size_t n, double freq) {
    // Correlates the window with a rotating unit vector. A real tone of amplitude A sums to A * n
    // / 2, since its other half sits at the negative frequency, hence the factor 2 below. The
    // caller must make sure y holds from + n values.
    std::complex<double> sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double>(y[from + i]) *
               std::polar(1.0, -2 * std::numbers::pi * freq * static_cast<double>(from + i) / 16000.0);
    return 2.0 * std::abs(sum) / static_cast<double>(n);
}

// The ratio is of amplitudes, hence 20 and not 10: 0.5 gives about -6.02 dB, and 0 gives minus
// infinity.
double db(double ratio) { return 20.0 * std::log10(ratio); }

TEST(Resampler, FilterGeometryFollowsTheSourceRate) {
    struct Case {
        uint32_t rate;
        size_t half;
        double step;
    };
    // The step is input samples per output, so 44100 / 16000 = 2.75625. The half width grows with
    // high rates but stays at 64 for the low ones.
    for (const Case c : {Case{48000, 64, 3.0}, Case{44100, 64, 2.75625}, Case{96000, 128, 6.0}, Case{384000, 512, 24.0},
                         Case{8000, 64, 0.5}}) {
        SCOPED_TRACE(c.rate);
        Resampler r(c.rate);
        EXPECT_EQ(r.half(), c.half);
        EXPECT_EQ(r.taps(), 2 * c.half);
        EXPECT_DOUBLE_EQ(r.step(), c.step);
        // 256 phases with one full set of taps each: 256 * 128 = 32768 entries at 48 kHz and 256 *
        // 1024 = 262144 at 384 kHz.
        EXPECT_EQ(r.table()->size(), 256 * 2 * c.half);
    }
    EXPECT_EQ(Resampler(384000).table()->size(), 262144u);
}

TEST(Resampler, OutOfRangeRatesAreProgrammingErrors) {
    try {
        Resampler r(0);
        // FAIL returns from the test, so the checks below run only if this rate was refused.
        FAIL() << "rate 0 was accepted";
    } catch (const logging::Panic& e) {
        EXPECT_STREQ(e.what(), "cannot resample 0 Hz to 16000 Hz");
    }
    try {
        Resampler r(384001);
        FAIL() << "a rate above the bound was accepted";
    } catch (const logging::Panic& e) {
        EXPECT_STREQ(e.what(), "cannot resample 384001 Hz to 16000 Hz: above the 384000 Hz capture bound");
    }
    EXPECT_NO_THROW(Resampler(1));
    EXPECT_NO_THROW(Resampler(384000));
}

TEST(Resampler, SixteenKilohertzPassesThroughBlockForBlock) {
    Resampler r(16000);
    EXPECT_TRUE(r.passthrough());
    // All three blocks go through the same object, so samples held back from one would show up in
    // the next. The empty block must give empty output.
    for (const auto& block : {std::vector<float>{0.1f, -0.2f, 0.3f}, std::vector<float>{}, sine(440, 16000, 777)}) {
        auto out = r.process(block);
        EXPECT_EQ(std::vector<float>(out.begin(), out.end()), block);
    }
}

TEST(Resampler, OutputCountIsTheSameWholeOrInBlocksAndTheValuesAgree) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> input(1'000'000);
    for (auto& x : input) x = noise(rng);

    const auto whole = run_whole(48000, input);
    // The first output needs 66 inputs and each later one 3 more: (1,000,000 - 66) / 3 allows
    // 333,311 further outputs, 333,312 in all.
    ASSERT_EQ(whole.size(), 333'312u);
    const auto blocks = run_blocks(48000, input, 480);
    ASSERT_EQ(blocks.size(), 333'312u);
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(blocks[i], whole[i], 1e-6f) << i;

    // At 44.1 kHz the read position lands exactly on phase boundaries, where
    // the rounding of the running position may pick the neighbouring phase
    // (1/256 of a sample apart): the count is the same, the values close.
    const std::vector<float> part(input.begin(), input.begin() + 441'000);
    const auto whole441 = run_whole(44100, part);
    const auto blocks441 = run_blocks(44100, part, 441);
    ASSERT_EQ(whole441.size(), blocks441.size());
    // 441,000 / 2.75625 is exactly 160,000. The wait for the first output costs about 23 of these,
    // which the tolerance of 30 covers.
    EXPECT_NEAR(static_cast<double>(whole441.size()), 160'000.0, 30.0);
    for (size_t i = 0; i < whole441.size(); ++i) ASSERT_NEAR(blocks441[i], whole441[i], 2e-3f) << i;
}

TEST(Resampler, WholeStepShortcutGivesTheSameValuesAsOneOutputAtATime) {
    // Eight-at-a-time outputs against a direct evaluation of one output.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> input(96000);
    for (auto& x : input) x = noise(rng);
    for (uint32_t rate : {48000u, 96000u}) {
        SCOPED_TRACE(rate);
        Resampler r(rate);
        const auto out = run_blocks(rate, input, 1000);
        // With a whole step the read position never falls between samples, so the first T table
        // entries serve every output. The H zeros stand for the silence before the first sample.
        const size_t H = r.half(), T = r.taps();
        const auto& table = *r.table();
        std::vector<float> history(H, 0.0f);
        history.insert(history.end(), input.begin(), input.end());
        for (size_t n = 0; n < out.size(); ++n) {
            const size_t i = H + n * static_cast<size_t>(r.step());
            float y = 0.0f;
            for (size_t k = 0; k < T; ++k) y += history[i + 1 - H + k] * table[k];
            // Compared without tolerance, so the fast path must reproduce even the rounding of
            // this left-to-right sum.
            ASSERT_EQ(out[n], y) << n;
        }
    }
}

TEST(Resampler, ShortFirstBlockWaitsForMoreInput) {
    for (uint32_t rate : {44100u, 48000u, 96000u, 8000u}) {
        SCOPED_TRACE(rate);
        Resampler r(rate);
        // With a half width of 64, 65 samples give nothing and the 66th releases the first output.
        EXPECT_TRUE(r.process(std::vector<float>(r.half() + 1, 0.3f)).empty());
        EXPECT_FALSE(r.process(std::vector<float>(1, 0.3f)).empty());
    }
}

TEST(Resampler, ConstantInputComesOutAtUnityGain) {
    for (uint32_t rate : {8000u, 44100u, 48000u, 96000u, 384000u}) {
        SCOPED_TRACE(rate);
        Resampler r(rate);
        const auto out = run_whole(rate, std::vector<float>(rate, 1.0f));
        // Once the left-context zeros have left the window.
        const size_t settled = r.half() / std::max<size_t>(1, static_cast<size_t>(r.step())) + 2;
        ASSERT_GT(out.size(), settled + 100);
        for (size_t i = settled * 2; i < out.size(); ++i) ASSERT_NEAR(out[i], 1.0f, 2e-6f) << i;
    }
}

TEST(Resampler, FrequencyResponseAt48Kilohertz) {
    struct Case {
        double freq;      // tone at the device rate
        double seen_at;   // where it lands at 16 kHz
        double min_db, max_db;
    };
    // The 7600 Hz limits mean roughly half the amplitude, the middle of the filter's slope. For
    // the last two tones -400 is only a nominal floor; the upper limit of -70 dB is the real
    // check.
    const Case cases[] = {
        {1000, 1000, -0.01, 0.01},
        {6000, 6000, -0.01, 0.01},
        {7600, 7600, -6.2, -5.8},
        {9000, 7000, -400, -70},   // aliases to 7 kHz unless stopped
        {12000, 4000, -400, -70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freq);
        const auto out = run_blocks(48000, sine(c.freq, 48000, 48000 * 2), 480);
        // Dividing by 0.5 removes the default amplitude of sine. The window skips the start-up and
        // spans one second, so every whole-hertz tone fits a whole number of cycles; two seconds
        // of input yield enough outputs to reach index 23,999.
        const double gain = amplitude_at(out, 8000, 16000, c.seen_at) / 0.5;
        EXPECT_GE(db(gain), c.min_db);
        EXPECT_LE(db(gain), c.max_db);
    }
}

TEST(Resampler, ResamplersOfOneRateShareOneTable) {
    Resampler a(48000), b(48000), c(44100);
    // These compare the pointers, not the contents; the last check compares the contents with a
    // freshly built table.
    EXPECT_EQ(a.table(), b.table());
    EXPECT_NE(a.table(), c.table());
    EXPECT_EQ(a.table(), resample::shared_table(48000, 16000));
    EXPECT_EQ(*a.table(), resample::build_table(48000, 16000));
}

TEST(Resampler, ReservedBlocksNeverGrowTheBuffers) {
    for (uint32_t rate : {8000u, 16000u, 44100u, 48000u, 96000u, 384000u}) {
        SCOPED_TRACE(rate);
        Resampler r(rate);
        r.reserve_for_block(rate);
        const size_t history = r.history_capacity(), output = r.output_capacity();
        std::mt19937 rng(rate);
        std::uniform_int_distribution<size_t> len(0, rate);
        std::vector<float> block(rate, 0.25f);
        for (int i = 0; i < 40; ++i) r.process(std::span<const float>(block).first(len(rng)));
        // The random lengths may never reach the reserved maximum, so a full block goes last, on
        // top of whatever history is left.
        r.process(block);
        EXPECT_EQ(r.history_capacity(), history);
        EXPECT_EQ(r.output_capacity(), output);
    }
}

}  // namespace
