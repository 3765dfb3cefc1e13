/*
 * Tests a sample store made of fixed-length segments that are allocated ahead of time. A push
 * fills segments taken from the spares and never allocates beyond them; samples that do not fit
 * are dropped and the reason is kept in loss. A reset sets the segment length and target count and
 * returns the old contents.
 */
#include "segbuf.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using segbuf::SegmentedBuffer;
using segbuf::WireLoss;

// A buffer sized for `target` segments of `len` samples with `spares` ready.
SegmentedBuffer sized(uint64_t len, uint64_t target, uint64_t spares) {
    SegmentedBuffer b;
    // The second argument is a capacity in samples, from which reset derives the number of
    // segments.
    b.reset(len, len * target);
    for (uint64_t i = 0; i < spares; ++i) {
        std::vector<float> s;
        s.reserve(len);
        b.spares.push_back(std::move(s));
        // Must be kept in step with the spares, because the loss reason depends on how many
        // segments have been allocated against the target.
        b.allocated += 1;
    }
    return b;
}

std::vector<float> ramp(size_t n, float from = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(SegmentedBuffer, SamplesBeyondTheSparesAreDroppedWithTheReason) {
    struct Case {
        uint64_t target;
        WireLoss loss;
    };
    // Both cases keep 10 of 12 samples in two spares. With 2 of 3 segments allocated another is
    // still due, so the top-up is behind; with 2 of 2 the cap is reached.
    for (const Case c : {Case{3, WireLoss::TopUpBehind}, Case{2, WireLoss::CapReached}}) {
        SCOPED_TRACE(c.target);
        SegmentedBuffer b = sized(5, c.target, 2);
        b.push(ramp(12));
        ASSERT_EQ(b.segments.size(), 2u);
        EXPECT_EQ(b.segments[0], ramp(5, 0));
        EXPECT_EQ(b.segments[1], ramp(5, 5));
        EXPECT_EQ(b.total, 10u);
        EXPECT_EQ(b.loss, c.loss);
        // The first reason stays until someone takes it.
        b.push(ramp(3));
        EXPECT_EQ(b.loss, c.loss);
        EXPECT_EQ(b.total, 10u);
    }
}

TEST(SegmentedBuffer, UnsizedBufferStoresNothing) {
    SegmentedBuffer b;
    b.push(ramp(4));
    EXPECT_EQ(b.total, 0u);
    EXPECT_TRUE(b.segments.empty());
    EXPECT_EQ(b.loss, WireLoss::NeverSized);
}

TEST(SegmentedBuffer, ResetSizesAndHandsBackTheOldContents) {
    SegmentedBuffer b;
    b.reset(0, 7);
    // A segment length of 0 is raised to 1, so 7 samples need 7 segments.
    EXPECT_EQ(b.segment_len, 1u);
    EXPECT_EQ(b.target, 7u);

    b = sized(4, 3, 2);
    b.push(ramp(6));
    SegmentedBuffer old = b.reset(240000, 610 * 48000);
    EXPECT_EQ(old.total, 6u);
    EXPECT_EQ(old.segments.size(), 2u);
    // 610 * 48000 = 29,280,000 samples, divided by 240,000 per segment.
    EXPECT_EQ(b.target, 122u);
    EXPECT_EQ(b.total, 0u);
    EXPECT_EQ(b.allocated, 0u);
    EXPECT_TRUE(b.segments.empty() && b.spares.empty());
    EXPECT_FALSE(b.loss);
    // Room for every planned segment, so filling never grows the lists.
    EXPECT_GE(b.segments.capacity(), 122u);
    EXPECT_GE(b.spares.capacity(), 122u);
}

TEST(SegmentedBuffer, SamplesLieAcrossSegmentsInOrder) {
    SegmentedBuffer b = sized(5, 4, 4);
    b.push(ramp(3));
    // This push starts in the first segment, fills the second and ends in the third, at sample 12.
    b.push(ramp(9, 3));
    b.push(ramp(2, 12));
    ASSERT_EQ(b.total, 14u);
    ASSERT_EQ(b.segments.size(), 3u);
    for (uint64_t i = 0; i < b.total; ++i) EXPECT_EQ(b.segments[i / 5][i % 5], static_cast<float>(i));
    std::vector<float> out;
    // The end is exclusive: samples 3 to 12, ten in all, drawn from all three segments.
    b.copy_range(3, 13, out);
    EXPECT_EQ(out, ramp(10, 3));
}

}  // namespace
