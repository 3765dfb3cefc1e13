/*
 * Tells whether a microphone segment repeats what the system audio just said, working on the two
 * texts and their end times alone. content_words turns a text into comparable words by walking its
 * code points and passing each finished run through keep_piece, which lower-cases and filters it.
 * is_echoed_mic_segment applies that same reduction to both sides, so case, punctuation and filler
 * words don't affect the score. System segments are scored one at a time and their words are not
 * pooled, so a match must come from a single segment.
 */
#include "meeting/dedupe.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace meeting::dedupe {

namespace {

constexpr std::array<std::string_view, 52> kStopWords = {
    "a",    "an",   "the",   "and",   "or",   "but",  "so",    "of",    "to",   "in",   "on",
    "at",   "for",  "is",    "are",   "was",  "were", "be",    "been",  "it",   "its",  "that",
    "this", "these", "those", "i",    "you",  "we",   "they",  "he",    "she",  "me",   "us",
    "them", "my",   "your",  "our",   "their", "as",  "with",  "if",    "than", "then", "there",
    "here", "just", "like",  "um",    "uh",   "yeah", "okay",  "ok"};

bool is_stop_word(std::string_view word) {
    return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Letters and digits in the Unicode sense: the Alphabetic property, and the
// numeric general categories (decimal digits, letter numbers, other numbers).
bool is_word_char(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The length test counts UTF-8 bytes: "don't" arrives as "don" and "t" and leaves "don", while a
// lone "é" has two bytes and stays.
void keep_piece(const icu::UnicodeString& piece, std::vector<std::string>& out) {
    if (piece.isEmpty()) return;
    icu::UnicodeString lower(piece);
    lower.toLower(icu::Locale::getRoot());
    std::string word;
    lower.toUTF8String(word);
    if (word.size() > 1 && !is_stop_word(word)) out.push_back(std::move(word));
}

}  // namespace

std::vector<std::string> content_words(std::string_view text) {
    std::vector<std::string> out;
    icu::UnicodeString piece;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    int32_t at = 0;
    while (at < length) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        // U8_NEXT gives a negative value for ill-formed bytes, which therefore end a word just as
        // a space does.
        if (c >= 0 && is_word_char(c)) {
            piece.append(c);
        } else {
            keep_piece(piece, out);
            piece.remove();
        }
    }
    // A text that ends in a letter or digit has no separator to flush its last word.
    keep_piece(piece, out);
    return out;
}

bool is_echoed_mic_segment(std::string_view mic_text, uint64_t mic_end_ms, const std::vector<SystemSegment>& recent) {
    const auto words = content_words(mic_text);
    if (words.size() < 4) return false;
    for (const auto& system : recent) {
        // The times are unsigned, so the gap is taken in whichever direction doesn't wrap, and the
        // other one is 0.
        const uint64_t before = mic_end_ms > system.end_ms ? mic_end_ms - system.end_ms : 0;
        const uint64_t after = system.end_ms > mic_end_ms ? system.end_ms - mic_end_ms : 0;
        if (before > 8000 || after > 3000) continue;
        const auto system_words = content_words(system.text);
        if (system_words.empty()) continue;
        // The views point into system_words, which must outlive this set.
        const std::unordered_set<std::string_view> present(system_words.begin(), system_words.end());
        size_t hits = 0;
        for (const auto& word : words)
            if (present.contains(word)) ++hits;
        // Repeated mic words count each time they occur: 7 hits among 10 words is an echo, 3 among
        // 5 (0.6) is not.
        if (static_cast<float>(hits) / static_cast<float>(words.size()) >= 0.7f) return true;
    }
    return false;
}

}  // namespace meeting::dedupe
