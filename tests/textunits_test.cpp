#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textunits.h"

namespace textunits_test {

using namespace textunits;


TEST(TextUnits, CountsOfMixedTextAgreeAcrossEncodings) {
    // Latin with a precomposed letter, a dash, CJK and an emoji outside the BMP.
    const std::string s = "naïve café — 日本語 😀";
    const std::u16string u = to_utf16(s);
    EXPECT_EQ(s.size(), 31u);
    EXPECT_EQ(u.size(), 19u);
    EXPECT_EQ(utf16_length(s), 19u);
    EXPECT_EQ(scalar_count(s), 18u);
    EXPECT_EQ(scalar_count(u), 18u);
    EXPECT_EQ(to_utf8(u), s);
}

// The one well-formedness check and the one lossy conversion: overlong
// forms, surrogates and values past U+10FFFF are ill-formed, and each maximal
// subpart of an ill-formed sequence becomes one U+FFFD.
TEST(TextUnits, Utf8CheckAndLossyConversionTable) {
    const std::string r = "\uFFFD";
    struct Case {
        std::string bytes;
        bool well_formed;
        std::string lossy;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", true, "é—😀"},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\uFFFF\U0010FFFF"},  // a noncharacter, the last code point
        {"\x80", false, r},                                                 // a stray continuation byte
        {"\xFF\xFE", false, r + r},
        {"\xC3", false, r},                                  // cut at the end
        {"a\xE2\x80" "b", false, "a" + r + "b"},              // cut: one U+FFFD for both bytes
        {"\xF0\x9F\x98", false, r},
        {"\xC0\xAF", false, r + r},                          // overlong "/"
        {"\xE0\x80\xAF", false, r + r + r},
        {"\xED\xA0\x80", false, r + r + r},                  // a surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},          // past U+10FFFF
        {"\xF5\x80", false, r + r},
        // Unicode's own example of maximal subparts.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false, "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(is_utf8(c.bytes), c.well_formed);
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
        EXPECT_EQ(first_utf8_fault(c.bytes).has_value(), !c.well_formed);
        EXPECT_TRUE(is_utf8(lossy_utf8(c.bytes)));
    }
    // Where the first fault is and what it spans.
    const auto fault = first_utf8_fault("ok\xE2\x80!\xFF");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->offset, 2u);
    EXPECT_EQ(fault->length, 2u);
    const auto scalar = utf8_scalar_at("x\xF0\x9F\x98\x80", 1);
    EXPECT_EQ(scalar.value, U'\U0001F600');
    EXPECT_EQ(scalar.length, 4u);
    EXPECT_TRUE(scalar.valid);
    const auto bad = utf8_scalar_at("\xE0\x80", 0);
    EXPECT_EQ(bad.value, U'\uFFFD');
    EXPECT_EQ(bad.length, 1u);
    EXPECT_FALSE(bad.valid);
}

TEST(TextUnits, IllFormedInputBecomesReplacementCharacters) {
    // A stray continuation byte and a truncated sequence.
    EXPECT_EQ(to_utf16("a\x80" "b\xE2\x82"), u"a\uFFFDb\uFFFD");
    EXPECT_EQ(utf16_length("a\x80"), 2u);
    // Unpaired surrogates, high at the end and low on its own.
    const std::u16string lone = {u'x', 0xDC00, u'y', 0xD83D};
    EXPECT_EQ(to_utf8(lone), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    EXPECT_TRUE(is_unpaired_surrogate(lone, 1));
    EXPECT_TRUE(is_unpaired_surrogate(lone, 3));
    EXPECT_FALSE(is_unpaired_surrogate(u"😀", 0));
    EXPECT_FALSE(is_unpaired_surrogate(u"😀", 1));
}

TEST(TextUnits, OffsetsConvertBetweenUnitsAndScalars) {
    const std::u16string u = u"a😀b";  // units: a, hi, lo, b
    struct Case { std::size_t units, scalars; } cases[] = {{0, 0}, {1, 1}, {3, 2}, {4, 3}, {9, 3}};
    for (auto c : cases) {
        EXPECT_EQ(scalars_before(u, c.units), c.scalars) << c.units;
        EXPECT_EQ(units_before(u, c.scalars), std::min<std::size_t>(c.units, 4)) << c.scalars;
    }
    // Inside the pair the pair counts as passed.
    EXPECT_EQ(scalars_before(u, 2), 2u);
    EXPECT_EQ(units_before(u, 7), 4u);
}

TEST(TextUnits, TruncationNeverCutsACharacter) {
    EXPECT_EQ(truncate_scalars("a😀é", 2), "a😀");
    EXPECT_EQ(truncate_scalars("a😀é", 0), "");
    EXPECT_EQ(truncate_scalars("ab", 5), "ab");
}

TEST(TextUnits, GraphemeClustersTable) {
    struct Case {
        const char* name;
        std::u16string text;
        std::vector<std::size_t> bounds;
    } cases[] = {
        {"empty", u"", {0}},
        {"crlf is one cluster", u"a\r\nb", {0, 1, 3, 4}},
        {"combining acute stays with its base", u"e\u0301x", {0, 2, 3}},
        {"surrogate pair", u"😀a", {0, 2, 3}},
        {"family emoji with joiners", u"👨\u200D👩\u200D👧", {0, 8}},
        {"flag pair", u"🇫🇷🇩🇪", {0, 4, 8}},
        // Devanagari ka + virama + ssa (क्ष): one cluster from Unicode 15.1 on.
        {"devanagari conjunct", u"\u0915\u094D\u0937", {0, 3}},
        {"conjunct with nukta and joiner", u"\u0915\u093C\u094D\u200D\u0937", {0, 5}},
        {"virama then a vowel letter breaks", u"\u0915\u094D\u0905", {0, 2, 3}},
        {"bengali conjunct", u"\u0995\u09CD\u09B7", {0, 3}},
        {"virama without a consonant before", u"a\u094D\u0937", {0, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grapheme_boundaries(c.text), c.bounds) << c.name;
        EXPECT_EQ(grapheme_count(c.text), c.bounds.size() - 1) << c.name;
    }
}

TEST(TextUnits, StepsToNeighbouringClusterBoundaries) {
    const std::u16string u = u"ae\u0301😀";  // a | e+acute | emoji
    EXPECT_EQ(previous_grapheme(u, 5), 3u);
    EXPECT_EQ(previous_grapheme(u, 3), 1u);
    EXPECT_EQ(previous_grapheme(u, 2), 1u);  // from inside a cluster
    EXPECT_EQ(previous_grapheme(u, 0), 0u);
    EXPECT_EQ(next_grapheme(u, 1), 3u);
    EXPECT_EQ(next_grapheme(u, 4), 5u);
    EXPECT_EQ(next_grapheme(u, 5), 5u);
}

}  // namespace textunits_test
