// The checks a language model's clean-up answer must pass before it replaces
// what was said: no looping phrase, enough of the content kept, not too far
// from the words said, and no change of meaning (an invented sentence end or
// a change of who speaks). Pure functions of their texts.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace finalize::guards {

// The text lower-cased and split at everything but letters, digits and the
// ASCII apostrophe, without filler words; duplicates kept, in order.
std::vector<std::string> norm_words(std::string_view text);

// The first four characters of every word of `norm_words` that has at least
// three characters and is not a stop word.
std::set<std::string> content_stems(std::string_view text);

// The lower-cased pieces of the text between characters other than a-z and
// the ASCII apostrophe.
std::set<std::string> pronouns(std::string_view text);

// The word list the divergence test compares (as `norm_words`).
std::vector<std::string> word_divergence(std::string_view text);

// Whether fewer than one n-th of the baseline's content stems (when it has
// at least six) survive in the answer.
bool kept_under(std::string_view baseline, std::string_view answer, unsigned n);

// Whether the word edit distance over the baseline's word count exceeds the
// threshold.
bool divergence_too_high(std::string_view baseline, std::string_view answer, float threshold);

// A phrase of 2 to 20 words repeated at least three times back to back, or none.
std::optional<std::string> detect_loop(std::string_view text);

// "invented-completion", "author-shift" or none.
std::optional<std::string> meaning_violation(std::string_view baseline, std::string_view answer);

}  // namespace finalize::guards
