// The blank and filler test of a transcript: speech models asked to
// transcribe silence or noise answer with stock phrases ("thank you",
// "bye", caption credits); such a transcript is not written.
#pragma once

#include <array>
#include <string_view>

namespace finalize::silence {

// The known hallucination phrases, lower case with single spaces.
extern const std::array<std::string_view, 24> kFillerPhrases;

// True when the transcript has no words, or its words are one filler phrase,
// or that phrase said several times over.
bool is_filler(std::string_view text);

}  // namespace finalize::silence
