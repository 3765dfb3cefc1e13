/*
 * Stores a sample stream in fixed-length segments. `reset` plans how many segments there will be,
 * `push` fills the last one and takes the next from the spares, and `copy_range` finds samples by
 * division, which works because only the last segment may be partly full.
 */
#include "segbuf.h"

#include <algorithm>
#include <utility>

namespace segbuf {

std::string_view wire_loss_name(WireLoss loss) {
    switch (loss) {
        case WireLoss::CapReached: return "CapReached";
        case WireLoss::TopUpBehind: return "TopUpBehind";
        case WireLoss::NeverSized: return "NeverSized";
    }
    return "?";
}

SegmentedBuffer SegmentedBuffer::reset(uint64_t len, uint64_t capacity) {
    // Moving leaves the plain counters set here, so a fresh object is assigned before sizing.
    SegmentedBuffer old = std::move(*this);
    *this = SegmentedBuffer{};
    segment_len = std::max<uint64_t>(len, 1);
    // Rounds up: 10 samples in segments of 4 give 2 + 1 = 3.
    target = capacity / segment_len + (capacity % segment_len != 0 ? 1 : 0);
    segments.reserve(target);
    spares.reserve(target);
    return old;
}

void SegmentedBuffer::push(std::span<const float> block) {
    size_t at = 0;
    while (at < block.size()) {
        if (!segments.empty() && segments.back().size() < segment_len) {
            auto& last = segments.back();
            const size_t n = std::min<size_t>(block.size() - at, segment_len - last.size());
            last.insert(last.end(), block.begin() + at, block.begin() + at + n);
            total += n;
            at += n;
            continue;
        }
        // Only installs the spare; the next pass copies into it.
        if (!spares.empty()) {
            segments.push_back(std::move(spares.back()));
            spares.pop_back();
            segments.back().clear();
            continue;
        }
        if (!loss) {
            if (target == 0) loss = WireLoss::NeverSized;
            else if (allocated < target) loss = WireLoss::TopUpBehind;
            else loss = WireLoss::CapReached;
        }
        return;
    }
}

// With segments of 4, [3, 9) takes 1, 4 and 1 samples from segments 0, 1 and 2.
void SegmentedBuffer::copy_range(uint64_t from, uint64_t to, std::vector<float>& out) const {
    while (from < to) {
        const auto& seg = segments[from / segment_len];
        const uint64_t offset = from % segment_len;
        const uint64_t n = std::min<uint64_t>(to - from, seg.size() - offset);
        out.insert(out.end(), seg.begin() + offset, seg.begin() + offset + n);
        from += n;
    }
}

}  // namespace segbuf
