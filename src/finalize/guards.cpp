/*
 * Compares a model's answer with the baseline text using plain word lists and sets. norm_words
 * feeds both the ordered edit distance of divergence_too_high and the unordered stems of
 * kept_under, so the first notices reordering and the second only lost content. detect_loop looks
 * at the answer alone, and meaning_violation combines word counts, end punctuation and pronouns.
 */
#include "finalize/guards.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "finalize/words.h"
#include "textutil.h"

namespace finalize::guards {

namespace {

// Dropped by norm_words, so removing these words costs nothing in the edit distance or the word
// counts.
constexpr std::array<std::string_view, 19> kFillerWords = {
    "um",   "uh",   "er",   "hm",    "so",     "ok",     "erm",      "hmm",      "you",       "like",
    "know", "well", "okay", "just",  "very",   "right",  "really",   "actually", "basically",
};

// Matched against the whole word before it is cut to four characters. Words under three characters
// are skipped by length and need no entry.
constexpr std::array<std::string_view, 89> kStopWords = {
    "the",    "and",   "but",   "for",   "nor",    "yet",    "are",   "was",   "were",  "been",  "being",
    "has",    "have",  "had",   "does",  "did",    "doing",  "can",   "could", "will",  "would", "shall",
    "should", "may",   "might", "must",  "not",    "this",   "that",  "these", "those", "there", "here",
    "then",   "than",  "with",  "from",  "into",   "onto",   "about", "over",  "under", "what",  "which",
    "who",    "whom",  "whose", "when",  "where",  "why",    "how",   "all",   "any",   "some",  "each",
    "its",    "it's",  "i'm",   "i've",  "i'll",   "i'd",    "you're", "we're", "they", "them",  "their",
    "his",    "her",   "him",   "she",   "our",    "ours",   "your",  "yours", "mine",  "myself", "also",
    "too",    "out",   "off",   "get",   "got",    "gonna",  "wanna", "kind",  "sort",  "thing", "things",
    "stuff",
};

// Compared with the lower-case pieces from pronouns, so entries must be lower case too.
constexpr std::array<std::string_view, 5> kSingular = {"i", "me", "my", "mine", "myself"};
constexpr std::array<std::string_view, 5> kPlural = {"we", "us", "our", "ours", "ourselves"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

template <std::size_t N>
bool holds_any(const std::set<std::string>& set, const std::array<std::string_view, N>& list) {
    for (auto w : list)
        if (set.contains(std::string(w))) return true;
    return false;
}

// Word-level Levenshtein distance kept in a single row: row[j] is the cost of turning the first i
// words of a into the first j words of b. "send it" against "send it now" gives 1.
std::size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saves the previous row's value before it is overwritten; it becomes the diagonal for
            // the next column.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The last value is the ellipsis character, so a text ending in it, or in a colon, counts as
// finished.
bool ends_sentence(char32_t c) { return c == '.' || c == '!' || c == '?' || c == ':' || c == 0x2026; }

}  // namespace

std::vector<std::string> norm_words(std::string_view text) {
    const auto cps = words::code_points(words::lower(text));
    std::vector<std::string> out;
    std::u32string word;
    auto flush = [&] {
        if (word.empty()) return;
        std::string w = words::to_utf8(word);
        word.clear();
        if (!listed(kFillerWords, w)) out.push_back(std::move(w));
    };
    for (char32_t c : cps) {
        if (c == '\'' || words::is_alnum(c)) {
            word.push_back(c);
        } else {
            flush();
        }
    }
    // The last word has no separator after it and would be lost without this call.
    flush();
    return out;
}

std::set<std::string> content_stems(std::string_view text) {
    std::set<std::string> out;
    for (const auto& w : norm_words(text)) {
        const auto cps = words::code_points(w);
        if (cps.size() < 3 || listed(kStopWords, w)) continue;
        // Cut by code points, not bytes, so no character is split. "meeting" and "meetings" both
        // become "meet", and the set merges repeats.
        out.insert(words::to_utf8(std::u32string_view(cps).substr(0, 4)));
    }
    return out;
}

std::set<std::string> pronouns(std::string_view text) {
    std::set<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Works on bytes: those of a non-ASCII letter end the piece like a space does.
        if ((c >= 'a' && c <= 'z') || c == '\'') {
            piece.push_back(c);
        } else if (!piece.empty()) {
            out.insert(std::move(piece));
            piece.clear();
        }
    }
    if (!piece.empty()) out.insert(std::move(piece));
    return out;
}

std::vector<std::string> word_divergence(std::string_view text) { return norm_words(text); }

bool kept_under(std::string_view baseline, std::string_view answer, unsigned n) {
    const auto base = content_stems(baseline);
    // With so few stems, one changed word would weigh too much, so short texts never fail this
    // test.
    if (base.size() < 6) return false;
    const auto got = content_stems(answer);
    std::size_t kept = 0;
    for (const auto& s : base) kept += got.contains(s);
    // Multiplying avoids the rounding of an integer division. With 10 stems and n = 5, keeping 1
    // fails (5 < 10) and keeping 2 passes (10 is not below 10).
    return std::size_t{n} * kept < base.size();
}

bool divergence_too_high(std::string_view baseline, std::string_view answer, float threshold) {
    const auto a = word_divergence(baseline);
    const auto b = word_divergence(answer);
    if (a.empty() && b.empty()) return false;
    const std::size_t d = edit_distance(a, b);
    // An empty baseline would divide by zero; any words in the answer then count as a ratio of 1.
    const float ratio = a.empty() ? 1.0f : static_cast<float>(d) / static_cast<float>(a.size());
    return d > 0 && ratio > threshold;
}

std::optional<std::string> detect_loop(std::string_view text) {
    const auto w = words::split_white(text);
    const std::size_t n = w.size();
    // The shortest loop is two words three times, which takes six words.
    if (n < 6) return std::nullopt;
    // Longest phrase first, so a two-word phrase repeated six times is reported as four words
    // repeated three times.
    for (std::size_t len = 20; len >= 2; --len) {
        if (3 * len > n) continue;
        for (std::size_t j = 0; j + 3 * len <= n; ++j) {
            std::size_t copies = 1;
            // Each later block is compared with the first one, and the count stops at the first
            // mismatch.
            for (std::size_t at = j + len; at + len <= n; at += len) {
                if (!std::equal(w.begin() + j, w.begin() + j + len, w.begin() + at)) break;
                ++copies;
            }
            if (copies >= 3) {
                std::string phrase;
                for (std::size_t k = j; k < j + len; ++k) {
                    if (k > j) phrase += ' ';
                    phrase += w[k];
                }
                return phrase;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> meaning_violation(std::string_view baseline, std::string_view answer) {
    // 1. The speaker trailed off and the model finished the sentence.
    auto r = words::code_points(baseline);
    while (!r.empty() && textutil::is_white_space(r.back())) r.pop_back();
    const std::string_view c = textutil::trim_white_space(answer);
    // Tested only when the baseline has no closing mark but the answer does; a blank text on
    // either side skips it.
    if (!r.empty() && !c.empty() && !ends_sentence(r.back())) {
        const char last = c.back();
        if (last == '.' || last == '!' || last == '?') {
            const float said = static_cast<float>(norm_words(words::to_utf8(r)).size());
            const float got = static_cast<float>(norm_words(c).size());
            // Leaves room for small additions: 10 words said give a limit of 13.5, so 13 words
            // pass and 14 are an invention.
            if (said * 1.15f + 2.0f < got) return "invented-completion";
        }
    }

    // 2. Who speaks: "I" must not become "we", nor vanish from a longer text.
    const auto p = pronouns(baseline);
    const auto q = pronouns(answer);
    const bool p_singular = holds_any(p, kSingular);
    // A plural in the answer is accepted when the baseline had one too, or had no singular to
    // lose.
    if (holds_any(q, kPlural)) {
        if (p_singular && !holds_any(p, kPlural)) return "author-shift";
    } else if (p_singular && !holds_any(q, kSingular) && words::split_white(baseline).size() > 5) {
        // Reached only with more than five words in the baseline; a shorter one may lose its "I".
        return "author-shift";
    }
    return std::nullopt;
}

}  // namespace finalize::guards
