// One frame of a streamed dictation as a small, complete FLAC stream in
// memory: 16-bit mono at the capture device's own rate.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace stt::frame {

// The smallest block a FLAC stream may hold.
inline constexpr std::size_t kMinSamples = 16;
// The highest rate the streamed codec carries.
inline constexpr std::uint32_t kMaxRate = 96000;

// The 16-bit value of one sample: clamped to [-1, 1], times 32767, rounded
// half away from zero.
std::int16_t to_pcm16(float sample);

// Encodes `samples` (at least 16, mono, at `rate` Hz) as one FLAC stream.
// Errors: "sample rate {} Hz cannot be carried in a FLAC stream", "flac
// encode: {}".
std::expected<std::vector<std::uint8_t>, std::string> encode_frame(std::span<const float> samples,
                                                                   std::uint32_t rate);

}  // namespace stt::frame
