/*
 * Decides whether a transcript holds nothing worth writing. The text is split at white space, each
 * piece is stripped and lower-cased, and pieces left empty are dropped. The remaining words,
 * joined by single spaces, are compared with the phrase table, first as a whole and then as equal
 * groups that each repeat one phrase.
 */
#include "finalize/silence.h"

#include <string>
#include <vector>

#include "finalize/words.h"

namespace finalize::silence {

// Entries are compared byte for byte with normalised words, so each must be lower case,
// single-spaced and without punctuation at a word's edge. Punctuation inside a word stays, as in
// "amara.org".
const std::array<std::string_view, 24> kFillerPhrases = {
    "thank you", "thank you very much", "thanks", "thanks for watching", "thank you for watching",
    "thanks for listening", "thank you for listening", "please subscribe", "subscribe", "like and subscribe",
    "bye", "bye bye", "goodbye", "you", "so", "hmm", "mm", "uh", "um", "ah", "oh", "the end",
    // Caption credits that models trained on subtitles produce for silence.
    "translated and subtitled by the amara.org community", "transcription by castingwords",
};

namespace {

// One piece without the non-alphanumeric characters at either end, lower-cased.
std::string normalise(std::string_view piece) {
    auto cps = words::code_points(piece);
    std::size_t begin = 0, end = cps.size();
    while (begin < end && !words::is_alnum(cps[begin])) ++begin;
    while (end > begin && !words::is_alnum(cps[end - 1])) --end;
    // A piece of punctuation alone, such as "…", becomes empty, and the caller leaves it out of
    // the word list.
    if (begin == end) return {};
    return words::lower(words::to_utf8(std::u32string_view(cps).substr(begin, end - begin)));
}

std::size_t word_count(std::string_view phrase) {
    std::size_t n = 1;
    for (char c : phrase) n += c == ' ';
    return n;
}

}  // namespace

bool is_filler(std::string_view text) {
    std::vector<std::string> list;
    for (auto piece : words::split_white(text))
        if (auto w = normalise(piece); !w.empty()) list.push_back(std::move(w));
    if (list.empty()) return true;

    auto joined = [&](std::size_t from, std::size_t count) {
        std::string out;
        for (std::size_t i = from; i < from + count; ++i) {
            if (i > from) out += ' ';
            out += list[i];
        }
        return out;
    };
    const std::string all = joined(0, list.size());
    for (auto phrase : kFillerPhrases)
        if (all == phrase) return true;

    const std::size_t n = list.size();
    for (auto phrase : kFillerPhrases) {
        const std::size_t k = word_count(phrase);
        // A single copy was tested above, so only two or more whole copies remain. "Thank you.
        // Thank you." gives n = 4 and k = 2 and matches in two groups, while "thank you so" gives
        // n = 3, which 2 does not divide.
        if (n <= k || n % k != 0) continue;
        bool every = true;
        for (std::size_t at = 0; every && at < n; at += k) every = joined(at, k) == phrase;
        if (every) return true;
    }
    return false;
}

}  // namespace finalize::silence
