#include "finalize/guards.h"

#include <gtest/gtest.h>

namespace {

namespace g = finalize::guards;
using Words = std::vector<std::string>;

TEST(GuardsNormWords, LowerCasesSplitsAndDropsFillers) {
    const std::pair<const char*, Words> cases[] = {
        {"", {}},
        {"Um, so I just KNOW it's fine.", {"i", "it's", "fine"}},
        {"Well... okay, RIGHT: basically done", {"done"}},
        {"don\u2019t stop", {"don", "t", "stop"}},  // a typographic apostrophe splits
        {"don't stop", {"don't", "stop"}},
        {"\u00c9T\u00c9 \u00e0 Z\u00fcrich", {"\u00e9t\u00e9", "\u00e0", "z\u00fcrich"}},
        {"room 42b, floor 3", {"room", "42b", "floor", "3"}},
        {"a-b_c", {"a", "b", "c"}},
        {"the the the", {"the", "the", "the"}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(g::norm_words(text), words) << text;
    EXPECT_EQ(g::word_divergence("Um, so I just KNOW it's fine."), g::norm_words("Um, so I just KNOW it's fine."));
}

TEST(GuardsContentStems, LongNonStopWordsCutToFourCharacters) {
    EXPECT_EQ(g::content_stems("The quarterly budget meeting is at noon with Bob"),
              (std::set<std::string>{"quar", "budg", "meet", "noon", "bob"}));
    // Short words, stop words and fillers are not content.
    EXPECT_TRUE(g::content_stems("it is an ox, so that was about it, really").empty());
    // Characters, not bytes.
    EXPECT_EQ(g::content_stems("\u00e9t\u00e9s \u00fcber"), (std::set<std::string>{"\u00e9t\u00e9s", "\u00fcber"}));
}

TEST(GuardsPronouns, AsciiLettersAndApostropheOnly) {
    EXPECT_EQ(g::pronouns("I'm sure WE said it"), (std::set<std::string>{"i'm", "sure", "we", "said", "it"}));
    // With a typographic apostrophe the contraction yields a bare "i".
    EXPECT_EQ(g::pronouns("I\u2019m"), (std::set<std::string>{"i", "m"}));
    EXPECT_EQ(g::pronouns("caf\u00e9 us"), (std::set<std::string>{"caf", "us"}));
}

TEST(GuardsKeptUnder, OnlyBaselinesWithSixStemsCanTrip) {
    const std::string six = "quarterly budget meeting tomorrow afternoon downtown";
    struct Case {
        std::string baseline, answer;
        unsigned n;
        bool expected;
    };
    const Case cases[] = {
        // Five stems or fewer: never trips, whatever the answer.
        {"quarterly budget meeting tomorrow afternoon", "", 5, false},
        {"quarterly budget meeting tomorrow afternoon", "something else entirely different", 5, false},
        // Six stems: 5 * kept < 6 holds when at most one stem is kept.
        {six, "nothing alike whatsoever here", 5, true},
        {six, "", 5, true},
        {six, "the budget", 5, true},
        {six, "the budget meeting", 5, false},
        // n = 2: at least half must survive.
        {six, "budget meeting", 2, true},
        {six, "budget meeting tomorrow", 2, false},
        // Reordered words keep every stem.
        {six, "downtown afternoon tomorrow meeting budget quarterly", 5, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(g::kept_under(c.baseline, c.answer, c.n), c.expected) << c.baseline << " -> " << c.answer << " n=" << c.n;
}

TEST(GuardsDivergence, EditDistanceOverBaselineWords) {
    struct Case {
        std::string baseline, answer;
        float threshold;
        bool expected;
    };
    const Case cases[] = {
        {"", "", 0.25f, false},
        {"um uh", "so", 0.25f, false},         // fillers only: both empty
        {"", "hello", 0.25f, true},            // empty baseline: ratio 1.0
        {"one two three four", "One, two. Three four!", 0.25f, false},  // distance 0
        {"one two three four", "one two three five", 0.25f, false},     // 1/4 is not above 0.25
        {"one two three four", "one two six five", 0.25f, true},        // 2/4
        {"one two three four", "one two six five", 0.55f, false},
        {"one two three four", "four three two one", 0.55f, true},      // 4/4
        {"one two three four", "one two three four five six", 0.55f, false},  // 2/4
    };
    for (const auto& c : cases)
        EXPECT_EQ(g::divergence_too_high(c.baseline, c.answer, c.threshold), c.expected)
            << c.baseline << " -> " << c.answer;
}

TEST(GuardsDetectLoop, ThreeBackToBackCopiesOfTwoToTwentyWords) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        // Eight words: a two-word phrase three times and two more words.
        {"see you see you see you later then", "see you"},
        {"first see you see you see you then", "see you"},
        // The same phrase twice is not a loop.
        {"see you see you later then and now", std::nullopt},
        // Five words are never checked.
        {"a b a b a", std::nullopt},
        {"it was very very very good indeed", std::nullopt},  // a single word repeated
        // Case and punctuation count.
        {"See you see you see you later", std::nullopt},
        {"see you, see you, see you, now", "see you,"},
        // The longest phrase wins over its shorter parts.
        {"a b a b a b a b a b a b", "a b a b"},
        {"one two three one two three one two three", "one two three"},
        {"", std::nullopt},
    };
    for (const auto& [text, phrase] : cases) EXPECT_EQ(g::detect_loop(text), phrase) << text;

    // Twenty words three times is found; twenty-one words is too long a phrase.
    std::string twenty, twenty_one;
    for (int i = 0; i < 20; ++i) twenty += "w" + std::to_string(i) + " ";
    twenty_one = twenty + "extra ";
    EXPECT_TRUE(g::detect_loop(twenty + twenty + twenty).has_value());
    EXPECT_FALSE(g::detect_loop(twenty_one + twenty_one + twenty_one).has_value());
}

TEST(GuardsMeaning, InventedCompletionAndAuthorShift) {
    struct Case {
        std::string baseline, answer;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        // A trailing-off baseline whose answer grows past 1.15 x words + 2 and ends a sentence.
        {"we should probably move the launch to",
         "We should probably move the launch to next Tuesday after the review meeting.", "invented-completion"},
        // Ends without punctuation but grows little: fine.
        {"we should probably move the launch to", "We should probably move the launch to.", std::nullopt},
        // The baseline ended a sentence already.
        {"we should move it.", "We should move it to next Tuesday after the long review meeting.", std::nullopt},
        {"we should move it\u2026", "We should move it to next Tuesday after the long review meeting.", std::nullopt},
        // Trailing white space of the baseline does not hide its last character.
        {"we should move it:  \n", "We should move it to next Tuesday after the long review meeting.", std::nullopt},
        // The answer does not end a sentence.
        {"we should move the launch", "We should move the launch to next Tuesday after the review meeting,",
         std::nullopt},
        // I becomes we.
        {"I think the plan works", "We think the plan works.", "author-shift"},
        // A baseline that already speaks as we.
        {"I think we should go", "We think we should go.", std::nullopt},
        // First person dropped from more than five words.
        {"I really want to finish my report today", "The report should be finished today.", "author-shift"},
        // ... but not from five words or fewer.
        {"I want my report today", "Report wanted today.", std::nullopt},
        // "I'm" with an ASCII apostrophe is not the word "i".
        {"I'm going to the store later today", "Going to the store later today.", std::nullopt},
        {"I\u2019m going to the store later today", "Going to the store later today.", "author-shift"},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(g::meaning_violation(c.baseline, c.answer), c.reason) << c.baseline;
}

}  // namespace
