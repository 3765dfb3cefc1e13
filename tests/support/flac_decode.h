// Decodes a FLAC stream held in memory with libFLAC, for tests that check
// what our encoder wrote or what the fake platform received.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

struct DecodedFlac {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 0;
    std::uint64_t total_samples = 0;  // as STREAMINFO declares it
    std::uint32_t blocks = 0;         // audio frames decoded
    std::vector<std::int16_t> samples;
};

std::expected<DecodedFlac, std::string> decode_flac(std::span<const std::uint8_t> bytes);
std::expected<DecodedFlac, std::string> decode_flac(const std::string& bytes);

}  // namespace testsupport
