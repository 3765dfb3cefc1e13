/*
 * Cuts a stream of samples into stretches of speech by loudness. push takes the RMS of each frame,
 * appends the frame to buffer and moves the clock and the speech and silence counters; cut then
 * hands the buffer over or discards it and starts the next segment at the clock. Kept segments
 * queue in waiting_, and push and flush both give out the oldest first. Nothing here locks, so
 * calls on one Segmenter must not overlap.
 */
#include "meeting/segmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace meeting::segmenter {

namespace {

uint64_t add_sat(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t sub_sat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// ms × rate / 1000 samples, without overflowing on a saturated counter.
uint64_t samples_for(uint64_t ms, uint32_t rate) {
    const unsigned __int128 n = static_cast<unsigned __int128>(ms) * rate / 1000;
    return n > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(n);
}

}  // namespace

std::optional<Segment> Segmenter::cut(bool keep) {
    const uint64_t keep_samples = samples_for(trailing_keep_ms, sample_rate);
    // Only silence past trailing_keep_ms is trimmed: after 600 ms of it with 200 kept, 400 ms or
    // 6400 samples at 16 kHz go. end_ms stays at the clock, so it can lie beyond the last sample.
    const uint64_t excess = samples_for(sub_sat(silence_ms, trailing_keep_ms), sample_rate);
    const uint64_t drop = std::min(excess, sub_sat(buffer.size(), keep_samples));

    Segment segment;
    segment.start_ms = segment_start_ms;
    segment.end_ms = clock_ms;
    if (keep) {
        buffer.resize(buffer.size() - drop);
        segment.samples = std::move(buffer);
    }
    // A moved-from vector has no promised content, so buffer is emptied explicitly.
    buffer = {};
    segment_start_ms = clock_ms;
    speech_ms = 0;
    silence_ms = 0;
    if (!keep || segment.samples.empty()) return std::nullopt;
    return segment;
}

std::optional<Segment> Segmenter::push(std::span<const float> samples) {
    if (!samples.empty()) {
        const uint32_t rate = sample_rate == 0 ? 1 : sample_rate;
        const size_t frame_len = std::max<uint64_t>(1, static_cast<uint64_t>(rate) * frame_ms / 1000);
        for (size_t at = 0; at < samples.size(); at += frame_len) {
            const auto frame = samples.subspan(at, std::min(frame_len, samples.size() - at));
            double sum = 0;
            for (float s : frame) sum += static_cast<double>(s) * s;
            const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));

            buffer.insert(buffer.end(), frame.begin(), frame.end());
            const uint64_t frame_time = static_cast<uint64_t>(frame.size()) * 1000 / rate;
            clock_ms = add_sat(clock_ms, frame_time);
            frames = add_sat(frames, 1);
            if (rms >= threshold) {
                speech_ms = add_sat(speech_ms, frame_time);
                silence_ms = 0;
            } else {
                silence_ms = add_sat(silence_ms, frame_time);
            }

            const uint64_t length = sub_sat(clock_ms, segment_start_ms);
            if (speech_ms >= min_speech_ms) {
                // With the defaults, 600 ms of silence ends a segment, 200 ms is enough from 12 s
                // on, and at 20 s it is cut even in mid-speech.
                if (silence_ms >= end_silence_ms ||
                    (length >= long_segment_ms && silence_ms >= long_end_silence_ms) || length >= max_segment_ms) {
                    if (auto segment = cut(true)) waiting_.push_back(std::move(*segment));
                }
            } else if (length >= max_segment_ms) {
                // Too little speech in a full-length segment: dropped, so that buffer cannot grow
                // through long quiet.
                cut(false);
            }
        }
    }
    if (waiting_.empty()) return std::nullopt;
    Segment first = std::move(waiting_.front());
    waiting_.pop_front();
    return first;
}

std::optional<Segment> Segmenter::flush() {
    if (!waiting_.empty()) {
        Segment first = std::move(waiting_.front());
        waiting_.pop_front();
        return first;
    }
    if (speech_ms < min_speech_ms) return std::nullopt;
    return cut(true);
}

}  // namespace meeting::segmenter
