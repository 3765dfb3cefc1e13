// The default window icon: the product mark, black on white, as 32 x 32
// pixels of 8-bit RGBA (four bytes a pixel, rows from the top). Decoded from
// icons/32x32.png when the program is built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace context {

inline constexpr std::size_t kDefaultWindowIconSide = 32;
inline constexpr std::size_t kDefaultWindowIconBytes = kDefaultWindowIconSide * kDefaultWindowIconSide * 4;

extern const std::array<std::uint8_t, kDefaultWindowIconBytes> kDefaultWindowIcon;

}  // namespace context
