// The energy segmenter of one 16 kHz stream: 20 ms frames at or above an RMS
// threshold are speech; a segment is kept once it holds 1.2 s of speech and
// a long enough silence (or its length) ends it, and is cut at 20 s at most.
// Used by the meeting recorder and the live helper.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace meeting::segmenter {

struct Segment {
    std::vector<float> samples;
    uint64_t start_ms = 0;  // on the segmenter's clock
    uint64_t end_ms = 0;
};

class Segmenter {
public:
    uint64_t min_speech_ms = 1200;
    uint64_t end_silence_ms = 600;
    uint64_t long_segment_ms = 12000;
    uint64_t max_segment_ms = 20000;
    uint64_t trailing_keep_ms = 200;
    uint64_t long_end_silence_ms = 200;
    uint32_t sample_rate = 16000;
    float threshold = 0.008f;
    uint64_t frame_ms = 20;

    std::vector<float> buffer;
    uint64_t segment_start_ms = 0;
    uint64_t clock_ms = 0;
    uint64_t speech_ms = 0;
    uint64_t silence_ms = 0;
    uint64_t frames = 0;

    // Takes a block of samples; a segment when one was cut and kept. The
    // samples of the block after a cut are carried into the next segment
    // (nothing is lost, the clock keeps counting every sample). At most one
    // segment comes back per call: a second cut within the same block (only
    // a block far longer than a capture frame can hold one) waits and comes
    // back first from the next `push` or `flush`.
    std::optional<Segment> push(std::span<const float> samples);
    // At the end of a stream: a segment still waiting from `push` first;
    // then the segment in progress when it holds enough speech, cut with the
    // same trimming; else nothing. Call until it gives nothing.
    std::optional<Segment> flush();

    // Segments cut by `push` and not handed out yet.
    size_t waiting() const { return waiting_.size(); }

private:
    // Cuts the segment in progress; its samples when it is kept.
    std::optional<Segment> cut(bool keep);
    std::deque<Segment> waiting_;
};

}  // namespace meeting::segmenter
