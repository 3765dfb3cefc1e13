// Small text helpers shared by the settings code.
#pragma once

#include <string_view>

namespace textutil {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without Unicode white space at either end. Bytes that are not valid
// UTF-8 are never white space, so they stop the trimming.
std::string_view trim_white_space(std::string_view s);

}  // namespace textutil
