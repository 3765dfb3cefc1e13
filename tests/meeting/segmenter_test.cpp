/*
 * Drives the Segmenter with synthetic 16 kHz audio and checks where it cuts, what it keeps and
 * what it discards. Streams from script() or varied_stream() mostly go through feed(), which
 * pushes them block by block and collects segments; cuts() then reduces those to times and sample
 * counts. Some tests also read or preset the segmenter's public counters. Segments still queued or
 * unfinished after the last block come out only through later push() or flush() calls, so tests
 * that need all of them call flush() until it gives nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "meeting/segmenter.h"

namespace meeting_segmenter_test {

using meeting::segmenter::Segment;
using meeting::segmenter::Segmenter;

constexpr float kSpeech = 0.1f;

// Pieces of (milliseconds, constant level) joined into one 16 kHz stream.
std::vector<float> script(const std::vector<std::pair<uint64_t, float>>& pieces) {
    std::vector<float> out;
    // 16 kHz means 16 samples per millisecond, so a 1500 ms piece adds 24000 samples.
    for (auto [ms, level] : pieces) out.insert(out.end(), ms * 16, level);
    return out;
}

// The end time and the sample count are checked separately because trailing silence is trimmed
// from the samples but not from the clock.
struct Cut {
    uint64_t start_ms, end_ms, samples;
    bool operator==(const Cut&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Cut
// for failures to print readable values.
void PrintTo(const Cut& c, std::ostream* os) {
    *os << "{" << c.start_ms << ", " << c.end_ms << ", " << c.samples << "}";
}

// Pushes the stream in blocks of `block` samples; every segment push gives.
std::vector<Segment> feed(Segmenter& s, const std::vector<float>& stream, size_t block) {
    std::vector<Segment> out;
    for (size_t at = 0; at < stream.size(); at += block) {
        // The last block is shorter when the stream is not a multiple of block; block itself must
        // be above zero or the loop never advances.
        auto n = std::min(block, stream.size() - at);
        if (auto seg = s.push(std::span(stream).subspan(at, n))) out.push_back(std::move(*seg));
    }
    return out;
}

std::vector<Cut> cuts(const std::vector<Segment>& segments) {
    std::vector<Cut> out;
    for (auto& s : segments) out.push_back({s.start_ms, s.end_ms, s.samples.size()});
    return out;
}

struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, float>> stream;
    std::vector<Cut> expected;
};

TEST(MeetingSegmenter, CutsKeepsAndDiscardsByTheRules) {
    // Speech has to total 1200 ms for a segment to be kept, so 1180 ms is one 20 ms step short. In
    // utterances_add_up the clock ends at 800 + 5000 + 800 + 600 = 7200 ms, while the samples stop
    // at 6600 + 200 = 6800 ms.
    const std::vector<Case> cases = {
        // Cut when the silence reaches 600 ms; 200 ms of it stays in the samples.
        {"speech_then_silence", {{1500, kSpeech}, {2000, 0}}, {{0, 2100, (1500 + 200) * 16}}},
        {"exactly_min_speech_kept", {{1200, kSpeech}, {600, 0}}, {{0, 1800, 1400 * 16}}},
        {"rms_exactly_threshold_is_speech", {{1200, 0.008f}, {600, 0}}, {{0, 1800, 1400 * 16}}},
        {"just_below_threshold_is_silence", {{1200, 0.0079f}, {600, 0}}, {}},
        // Too little speech: discarded at 20 s; the next segment starts there.
        {"short_speech_discarded_at_max",
         {{1180, kSpeech}, {18820, 0}, {1500, kSpeech}, {700, 0}},
         {{20000, 22100, (1500 + 200) * 16}}},
        // Two 800 ms utterances 5 s apart add up; the gap stays in the samples.
        {"utterances_add_up", {{800, kSpeech}, {5000, 0}, {800, kSpeech}, {1000, 0}}, {{0, 7200, 6800 * 16}}},
        {"continuous_speech_cut_at_max", {{40000, kSpeech}}, {{0, 20000, 320000}, {20000, 40000, 320000}}},
        // A 400 ms pause before 12 s does not cut; 200 ms after 12 s does.
        {"short_pause_cuts_only_a_long_segment",
         {{11000, kSpeech}, {400, 0}, {1000, kSpeech}, {300, 0}},
         {{0, 12600, 12600 * 16}}},
        {"silence_only", {{60000, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segmenter s;
        // Blocks of 320 samples last 20 ms and every duration in the table is a multiple of that,
        // so no block mixes speech with silence. Nothing is flushed, so only cuts made by push()
        // count.
        EXPECT_EQ(cuts(feed(s, script(c.stream), 320)), c.expected);
    }
}

TEST(MeetingSegmenter, SilenceEmptiesTheBufferEvery20Seconds) {
    Segmenter s;
    feed(s, script({{60000, 0}}), 800);
    EXPECT_TRUE(s.buffer.empty());
    // The start moves along with each discard, so after three of them it stands at 60000 ms
    // although no segment came out.
    EXPECT_EQ(s.segment_start_ms, 60000u);
    // 19950 ms is one 50 ms block short of the next discard, so all of it must still be buffered.
    feed(s, script({{19950, 0}}), 800);
    EXPECT_EQ(s.buffer.size(), 19950u * 16);
    EXPECT_EQ(s.frames, (60000u + 19950u) / 50 * 3);  // 320 + 320 + 160 per block
}

TEST(MeetingSegmenter, EmptyBlockChangesNothing) {
    Segmenter s;
    feed(s, script({{700, kSpeech}}), 800);
    const auto before = std::tuple(s.buffer, s.clock_ms, s.speech_ms, s.silence_ms, s.frames);
    // No segment is queued here, so an empty push has nothing to return; with one queued it would
    // hand that over.
    EXPECT_FALSE(s.push({}));
    EXPECT_EQ(std::tuple(s.buffer, s.clock_ms, s.speech_ms, s.silence_ms, s.frames), before);
}

TEST(MeetingSegmenter, FlushCutsOnlyWithEnoughSpeech) {
    Segmenter enough;
    feed(enough, script({{1500, kSpeech}, {300, 0}}), 800);
    auto seg = enough.flush();
    ASSERT_TRUE(seg);
    // Flushing trims as a normal cut does: of the 300 ms of silence 200 ms stay, while the end
    // time keeps all 1800 ms.
    EXPECT_EQ(cuts({*seg}), (std::vector<Cut>{{0, 1800, (1500 + 200) * 16}}));
    EXPECT_FALSE(enough.flush());

    Segmenter little;
    feed(little, script({{1150, kSpeech}, {300, 0}}), 800);
    EXPECT_FALSE(little.flush());
}

// A speech-like stream whose every sample differs, with utterances and
// pauses of uneven lengths so that cuts fall inside the 800-sample blocks.
std::vector<float> varied_stream() {
    // The first utterance ends at 1530 ms, so 600 ms of silence are complete near 2130 ms, between
    // the block edges at 2100 and 2150.
    const std::vector<std::pair<uint64_t, bool>> plan = {
        {1530, true}, {670, false}, {2210, true}, {130, false}, {990, true}, {1610, false}, {13170, true},
        {230, false}, {470, true},  {930, false}, {25010, true}, {610, false}, {1290, true}, {2770, false},
    };
    std::vector<float> out;
    size_t i = 0;
    for (auto [ms, speech] : plan)
        for (uint64_t n = 0; n < ms * 16; ++n, ++i)
            out.push_back(static_cast<float>((speech ? 0.1 : 0.001) * std::sin(0.37 * i + 0.001 * i * i)));
    return out;
}

TEST(MeetingSegmenter, TheRestOfABlockAfterACutStartsTheNextSegment) {
    const auto stream = varied_stream();
    Segmenter s;
    auto segments = feed(s, stream, 800);
    while (auto rest = s.flush()) segments.push_back(std::move(*rest));

    ASSERT_GE(segments.size(), 4u);
    EXPECT_EQ(s.clock_ms, stream.size() / 16) << "the clock counts every sample given";
    bool cut_inside_a_block = false;
    uint64_t previous_end = 0;
    for (const auto& seg : segments) {
        SCOPED_TRACE(seg.start_ms);
        cut_inside_a_block |= seg.end_ms % 50 != 0;
        EXPECT_EQ(seg.start_ms, previous_end) << "segments follow each other without a gap on the clock";
        previous_end = seg.end_ms;
        // The samples are the stream's own from the segment's start on.
        const size_t from = seg.start_ms * 16;
        ASSERT_LE(from + seg.samples.size(), stream.size());
        EXPECT_TRUE(std::equal(seg.samples.begin(), seg.samples.end(), stream.begin() + static_cast<ptrdiff_t>(from)));
        // Trimmed silence may make the samples shorter than the time span, but never longer.
        EXPECT_LE(seg.samples.size(), (seg.end_ms - seg.start_ms) * 16);
    }
    EXPECT_TRUE(cut_inside_a_block) << "the stream should have made a cut inside an 800-sample block";
}

TEST(MeetingSegmenter, SeveralCutsInOneBlockComeOutOneByOne) {
    const auto stream = varied_stream();
    Segmenter framewise;
    // Feeding 320 samples at a time gives at most one frame per push, the reference for the single
    // large push below.
    auto expected = feed(framewise, stream, 320);
    const size_t cut_by_push = expected.size();
    while (auto rest = framewise.flush()) expected.push_back(std::move(*rest));
    ASSERT_GE(cut_by_push, 3u);

    Segmenter whole;
    std::vector<Segment> got;
    if (auto first = whole.push(stream)) got.push_back(std::move(*first));
    // push() returns one segment per call, so the other cuts of that block wait in a queue.
    EXPECT_EQ(whole.waiting(), cut_by_push - 1);
    // An empty block adds no audio but still fetches the next waiting segment.
    if (auto next = whole.push({})) got.push_back(std::move(*next));
    while (auto rest = whole.flush()) got.push_back(std::move(*rest));

    ASSERT_EQ(cuts(got), cuts(expected));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].samples, expected[i].samples);
    EXPECT_EQ(whole.clock_ms, framewise.clock_ms);
}

TEST(MeetingSegmenter, CountersSaturate) {
    Segmenter s;
    // Presetting the fields five below the maximum makes 40 ms of audio enough to overflow a
    // counter that wraps.
    s.clock_ms = UINT64_MAX - 5;
    s.segment_start_ms = UINT64_MAX - 5;
    s.silence_ms = UINT64_MAX - 5;
    EXPECT_FALSE(s.push(script({{40, 0}})));
    EXPECT_EQ(s.clock_ms, UINT64_MAX);
    EXPECT_EQ(s.silence_ms, UINT64_MAX);
    EXPECT_EQ(s.buffer.size(), 640u);
    // A cut with a saturated silence still keeps up to 200 ms of samples.
    s.speech_ms = 1200;
    auto seg = s.push(script({{20, 0}}));
    ASSERT_TRUE(seg);
    // The buffer holds 640 + 320 = 960 samples, or 60 ms, which is under the 200 ms allowance, so
    // nothing may be trimmed.
    EXPECT_EQ(seg->samples.size(), 960u);
    EXPECT_EQ(seg->end_ms, UINT64_MAX);
}

}  // namespace meeting_segmenter_test
