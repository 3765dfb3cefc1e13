// Streaming conversion of mono 32-bit float audio from a capture device's
// rate to 16 kHz: a polyphase windowed-sinc interpolator whose filter bank
// (256 phases) is designed once per source rate and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace resample {

inline constexpr uint32_t kTargetRate = 16000;
// The highest device rate any capture accepts.
inline constexpr uint32_t kCaptureBound = 384000;
inline constexpr size_t kPhases = 256;

// A filter bank: kPhases phases of T taps each, phase-major.
using Table = std::vector<float>;

// The filter's half-length H in input samples for a source rate:
// max(ceil(step * 64 / 3), 64) with step = rate / 16 000.
size_t half_length(uint32_t rate);

// The filter bank of (from, to), built on first use and kept for the life of
// the process.
std::shared_ptr<const Table> shared_table(uint32_t from, uint32_t to);

// Builds a filter bank without the cache (the cache's own builder).
Table build_table(uint32_t from, uint32_t to);

class Resampler {
public:
    // Requires 1 <= rate <= kCaptureBound; callers check first. A violation
    // is a programming error and panics.
    explicit Resampler(uint32_t rate);

    // Feeds one block (any length) and returns the output it produced: a
    // view of the resampler's own output vector, valid until the next call.
    // Allocates nothing when the caller reserved room for its largest block
    // (see `reserve_for_block`).
    std::span<const float> process(std::span<const float> input);

    // Reserves history and output so that blocks of up to `max_block` input
    // samples never make them grow.
    void reserve_for_block(size_t max_block);

    double step() const { return step_; }
    size_t half() const { return half_; }
    size_t taps() const { return taps_; }
    bool passthrough() const { return passthrough_; }
    const std::shared_ptr<const Table>& table() const { return table_; }
    size_t history_capacity() const { return history_.capacity(); }
    size_t output_capacity() const { return output_.capacity(); }

    // Four samples `step` apart, starting at one history index: for an
    // integer step, the inputs of four consecutive outputs at one tap.
    using Quad = float __attribute__((vector_size(16)));

private:
    void process_integer_step();

    std::vector<float> history_;
    std::vector<Quad> quads_;  // integer steps only
    std::vector<float> output_;
    std::shared_ptr<const Table> table_;
    double step_ = 1.0;
    size_t half_ = 0;
    size_t taps_ = 0;
    double position_ = 0.0;
    bool passthrough_ = false;
    size_t integer_step_ = 0;  // the step when it is a whole number of samples, else 0
};

}  // namespace resample
