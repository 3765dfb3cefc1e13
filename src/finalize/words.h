// Word-level text helpers shared by the filler test and the clean-up guards:
// splitting at Unicode white space, the alphanumeric test and full Unicode
// lower-casing of UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace finalize::words {

// Alphabetic or numeric (Nd, Nl, No) by the Unicode tables.
bool is_alnum(char32_t c);

// The pieces of `text` between runs of Unicode white space (no empty pieces).
std::vector<std::string_view> split_white(std::string_view text);

// Full Unicode lower-casing (root locale). Bytes that are not UTF-8 become
// U+FFFD.
std::string lower(std::string_view text);

// The code points of `text`; a byte that does not start a whole UTF-8
// sequence is taken as itself.
std::u32string code_points(std::string_view text);
std::string to_utf8(std::u32string_view text);

}  // namespace finalize::words
