// The segmented sample store behind the wire copy: the capture at the device
// rate, kept in fixed-length segments that are allocated ahead of time on the
// capture thread and handed to the real-time callback through a pool of
// spares, so that appending never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace segbuf {

// Why samples were dropped since the last top-up.
enum class WireLoss {
    CapReached,   // every planned segment is full
    TopUpBehind,  // segments remain to be allocated, but no spare was ready
    NeverSized,   // the buffer was never sized for a recording
};

std::string_view wire_loss_name(WireLoss loss);

struct SegmentedBuffer {
    // The filled segments, in time order; all but the last are full.
    std::vector<std::vector<float>> segments;
    // Allocated, empty segments waiting to be used; the last one goes first.
    std::vector<std::vector<float>> spares;
    // Samples per segment; at least 1 once sized.
    uint64_t segment_len = 0;
    // Samples stored so far (the sum of the segments' lengths).
    uint64_t total = 0;
    // Segments the buffer was sized for; 0 = never sized.
    uint64_t target = 0;
    // Segments handed to the spares so far (never more than `target`).
    uint64_t allocated = 0;
    // Why samples were dropped since the last top-up; none when nothing was.
    std::optional<WireLoss> loss;

    // Sizes the buffer for `capacity` samples in segments of `segment_len`
    // samples (at least 1) and returns the previous contents, which the
    // caller frees after releasing its lock. Nothing is allocated for the
    // samples themselves; the segment and spare lists get room for every
    // planned segment so that `push` never grows them.
    SegmentedBuffer reset(uint64_t segment_len, uint64_t capacity);

    // Appends a block, taking spares as segments fill. Samples that do not
    // fit are dropped (not counted in `total`) and the first reason is kept
    // in `loss`. Never allocates.
    void push(std::span<const float> block);

    // Copies the samples [from, to) into `out` (appending); the range must
    // lie within `total`.
    void copy_range(uint64_t from, uint64_t to, std::vector<float>& out) const;
};

}  // namespace segbuf
