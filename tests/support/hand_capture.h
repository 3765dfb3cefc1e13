// A device-rate capture that a test fills by hand, for the live stream and
// the frame sender.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "stt/sender.h"

namespace testsupport {

// A capture that the test fills by hand.
class HandCapture : public stt::sender::CaptureSource {
public:
    explicit HandCapture(std::uint32_t rate) : rate_(rate) {}
    // After replace() the rate and length read as 0 and read_native gives nullopt, though the
    // samples are kept.
    std::uint32_t device_rate() const override { return replaced_ ? 0 : rate_.load(); }
    std::uint64_t native_len() const override {
        std::lock_guard lock(mutex_);
        return replaced_ ? 0 : samples_.size();
    }
    std::optional<std::vector<float>> read_native(std::uint64_t from, std::uint64_t to) const override {
        std::lock_guard lock(mutex_);
        if (replaced_) return std::nullopt;
        // Clamps the end to what has been appended. With 100 samples, 80 to 150 gives the last 20,
        // and 100 to 150 gives an empty vector; nullopt is kept for a replaced capture.
        to = std::min<std::uint64_t>(to, samples_.size());
        if (from >= to) return std::vector<float>{};
        return std::vector<float>(samples_.begin() + from, samples_.begin() + to);
    }
    std::pair<float, float> levels() const override { return {0.016f, 2.0f}; }
    bool replaced() const override { return replaced_; }

    void append(const std::vector<float>& more) {
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), more.begin(), more.end());
    }
    // Everything appended so far, even after replace().
    std::vector<float> all() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // Changes only the reported rate; samples already appended are not resampled.
    void set_rate(std::uint32_t r) { rate_ = r; }
    // One way: nothing sets it back.
    void replace() { replaced_ = true; }

private:
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    // Atomic because device_rate() and replaced() read these without the mutex.
    std::atomic<std::uint32_t> rate_;
    std::atomic<bool> replaced_{false};
};

}  // namespace testsupport
