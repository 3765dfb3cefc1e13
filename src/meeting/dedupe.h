// Echo removal: a microphone segment whose content words mostly repeat a
// system-audio segment of the same moment is the far end heard through the
// speakers a second time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace meeting::dedupe {

struct SystemSegment {
    std::string text;
    uint64_t end_ms = 0;
};

// The words of a text that count: split at every character that is neither
// a letter nor a digit, lower-cased, longer than one byte, no stop word.
std::vector<std::string> content_words(std::string_view text);

// True when at least 70 % of the mic text's content words (four or more)
// occur in one recent system segment that ended from 8 s before to 3 s
// after the mic segment.
bool is_echoed_mic_segment(std::string_view mic_text, uint64_t mic_end_ms, const std::vector<SystemSegment>& recent);

}  // namespace meeting::dedupe
