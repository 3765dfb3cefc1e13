// How many Backspace presses take a text out of the end of a text field,
// by the rule of the toolkit that draws the field. Toolkits differ: GTK
// takes one character (of the decomposed text) per press after the letters
// of Indic and Thai scripts and after Hangul jamo, where Pango marks the
// cluster so, and the whole cluster elsewhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::backspace {

// The presses that delete `utf8` at the end of a field of `toolkit`, named
// as the accessibility bus names it ("GTK", "Qt", "WebKitGTK", ...); none
// for a toolkit whose rule is not known here, or a text that is not UTF-8.
std::optional<std::size_t> presses_for(std::string_view toolkit, std::string_view utf8);

}  // namespace platform::backspace
