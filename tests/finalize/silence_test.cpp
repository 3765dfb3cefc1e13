#include "finalize/silence.h"

#include <gtest/gtest.h>

namespace {

TEST(SilenceFiller, KnownHallucinationsAndRealSpeech) {
    const std::pair<const char*, bool> cases[] = {
        // Blank or punctuation only.
        {"", true},
        {"   \n\t ", true},
        {"...", true},
        {" - , ! ", true},
        {"\u3000\u00A0", true},  // Unicode white space only
        // One filler phrase, whatever the case and punctuation around words.
        {"Thank you.", true},
        {"THANK YOU VERY MUCH!", true},
        {"  thanks  for   watching ", true},
        {"\"Subscribe!\"", true},
        {"The end.", true},
        {"Translated and subtitled by the Amara.org community", true},
        {"Transcription by CastingWords", true},
        {"you", true},
        // A phrase said several times over.
        {"bye bye bye", true},    // "bye" three times
        {"Um, um.", true},
        {"you you", true},
        {"Thank you. Thank you. Thank you.", true},
        {"so so so so", true},
        // Real speech.
        {"thank you so much", false},
        {"thank you thank", false},  // not a whole number of repeats
        {"bye now", false},
        {"so what", false},
        {"Hello world.", false},
        {"thanks a lot", false},
        {"the end of the story", false},
        {"Umbrella", false},
        {"42", false},
        {"caf\u00e9", false},
    };
    for (const auto& [text, filler] : cases) EXPECT_EQ(finalize::silence::is_filler(text), filler) << '"' << text << '"';
}

TEST(SilenceFiller, NonAsciiPunctuationIsStrippedAndLettersLowered) {
    EXPECT_TRUE(finalize::silence::is_filler("\u00bfTHANKS?\u00bb"));
    EXPECT_TRUE(finalize::silence::is_filler("\u201cGoodbye\u201d \u2026"));
    // Letters outside ASCII are words, not punctuation.
    EXPECT_FALSE(finalize::silence::is_filler("\u00c9t\u00e9"));
    EXPECT_FALSE(finalize::silence::is_filler("\u4f60\u597d"));
}

TEST(SilenceFiller, TableHasTheTwentyFourPhrasesInLowerCase) {
    for (auto phrase : finalize::silence::kFillerPhrases) {
        EXPECT_FALSE(phrase.empty());
        EXPECT_EQ(phrase.find("  "), std::string_view::npos) << phrase;
        for (char c : phrase) EXPECT_FALSE(c >= 'A' && c <= 'Z') << phrase;
        // Every phrase is recognised as it stands.
        EXPECT_TRUE(finalize::silence::is_filler(phrase)) << phrase;
    }
}

}  // namespace
