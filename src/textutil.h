// Small text helpers shared by the settings code.
#pragma once

#include <cstddef>
#include <string_view>

namespace textutil {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The code point whose UTF-8 form starts at byte `i` of `s`, its length in
// bytes in `len`. A byte that does not start a whole sequence is taken as
// itself, one byte long, so a walk over any bytes always moves on.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);

// The length in bytes of the Unicode white-space character whose
// well-formed UTF-8 starts at byte `at` of `s`, or 0.
std::size_t white_space_length_at(std::string_view s, std::size_t at);

// `s` without Unicode white space at its start.
std::string_view trim_white_space_left(std::string_view s);

// `s` without Unicode white space at either end. Bytes that are not valid
// UTF-8 are never white space, so they stop the trimming.
std::string_view trim_white_space(std::string_view s);

}  // namespace textutil
