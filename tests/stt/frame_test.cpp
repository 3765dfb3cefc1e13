/*
 * Encodes float samples as FLAC and decodes them again with a test decoder, comparing the integers
 * that come out. FLAC is lossless, so the only permitted change is the conversion from float to 16
 * bits, which the first test pins down by value and the second reuses as its expectation. The last
 * test covers the sample rates that are accepted or refused.
 */
#include "stt/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/flac_decode.h"

namespace {

using stt::frame::encode_frame;
using testsupport::decode_flac;

TEST(FlacFrame, ConvertsSamplesWithClampAndHalfAwayRounding) {
    // Full scale is 32767 in both directions, so -1.0 gives -32767 and not -32768. 0.5 * 32767 is
    // 16383.5, which rounds away from zero to 16384, and likewise -0.5 gives -16384.
    struct Case {
        float in;
        int out;
    } cases[] = {{0.0f, 0}, {1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-7.0f, -32767},
                 {0.5f, 16384}, {-0.5f, -16384}, {1.0f / 32767.0f, 1}};
    std::vector<float> samples;
    for (auto& c : cases) samples.push_back(c.in);
    samples.resize(16, 0.0f);  // FLAC's smallest block

    auto bytes = encode_frame(samples, 16000);
    ASSERT_TRUE(bytes) << bytes.error();
    auto decoded = decode_flac(*bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    // Only the eight cases are compared; the padding behind them is ignored.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(decoded->samples[i], cases[i].out) << cases[i].in;
}

TEST(FlacFrame, OneSecondAt48kDecodesExactlyInTwelveBlocks) {
    std::vector<float> samples(48000);
    // The peak stays at or below 0.61, so no sample is clamped. The weak second sine keeps the
    // signal from being a pure tone.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.6f * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0) + 0.01f * std::sin(i * 0.37);

    auto bytes = encode_frame(samples, 48000);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_GE(bytes->size(), 4u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "fLaC");
    // Stored raw, the second would take 48000 * 2 = 96000 bytes.
    EXPECT_LT(bytes->size(), samples.size() * 2) << "a tone should compress";

    auto decoded = decode_flac(*bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->rate, 48000u);
    EXPECT_EQ(decoded->channels, 1u);
    EXPECT_EQ(decoded->bits, 16u);
    EXPECT_EQ(decoded->total_samples, 48000u);
    EXPECT_EQ(decoded->blocks, 12u);
    ASSERT_EQ(decoded->samples.size(), samples.size());
    // An assertion stops at the first wrong sample, where an expectation could report 48000 of
    // them.
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(decoded->samples[i], stt::frame::to_pcm16(samples[i])) << "sample " << i;
}

// Both ends of the range are tried from either side: 1 and 96000 are accepted, 0 and 96001 are
// refused with the rate named in the message.
TEST(FlacFrame, RateLimits) {
    std::vector<float> samples(64, 0.25f);
    EXPECT_TRUE(encode_frame(samples, 96000));
    EXPECT_TRUE(encode_frame(samples, 1));
    auto high = encode_frame(samples, 96001);
    ASSERT_FALSE(high);
    EXPECT_EQ(high.error(), "sample rate 96001 Hz cannot be carried in a FLAC stream");
    auto zero = encode_frame(samples, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "sample rate 0 Hz cannot be carried in a FLAC stream");
}

}  // namespace
