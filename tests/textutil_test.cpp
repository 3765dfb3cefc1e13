// Text from a peer made fit to write, keep, log or show.
#include "textutil.h"

#include <gtest/gtest.h>

#include <string>

namespace textutil_test {

// Only the control character itself goes, not the sequence it starts: ESC and BEL vanish while
// "[2J" and "]0;title" stay as plain text. A CR is dropped wherever it stands, so "two\rthree"
// joins up without a line break.
TEST(PeerText, WritableTextDropsWhatWouldActInAFieldAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: "\x7fb"
    // would be read as one escape. The NUL case passes its length, as a string built from the bare
    // literal would end at the NUL.
    const Case cases[] = {
        {"plain text stays", "Dear Ann,\n\tsee you at 5 — ok? 🙂", "Dear Ann,\n\tsee you at 5 — ok? 🙂"},
        {"NUL", std::string("a\0b", 3), "ab"},
        {"escape sequence", "\x1b[2J\x1b]0;title\x07text", "[2J]0;titletext"},
        {"backspaces", "secret\b\b\b\b\b\bshown", "secretshown"},
        {"CRLF becomes LF", "one\r\ntwo\rthree", "one\ntwothree"},
        {"DEL and C1 controls", "a\x7f" "b\xC2\x9B" "c\xC2\x85" "d", "abcd"},
        {"bidirectional overrides and isolates", "abc\u202Efed\u202C \u2066x\u2069 \u202Ay", "abcfed x y"},
        {"the marks LRM and RLM stay", "\u200Fשלום\u200E", "\u200Fשלום\u200E"},
        {"bytes that are not UTF-8", "caf\xC3 \xFF!", "caf\uFFFD \uFFFD!"},
        {"nothing left", "\x01\x02\r", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textutil::writable_text(c.in), c.out);
    }
    // U+009B is given here as a code point; the table above holds it as the two bytes C2 9B. The
    // cast makes a failure print a number, since C++20 deletes streaming a char32_t to a narrow
    // stream.
    for (char32_t c : {U'\0', U'\r', U'\x1b', U'\b', U'\x7f', U'\x9b', U'\u202E', U'\u2066'})
        EXPECT_TRUE(textutil::is_unwritable(c)) << static_cast<uint32_t>(c);
    for (char32_t c : {U'\t', U'\n', U' ', U'a', U'\u00e9', U'\u200F', U'\U0001F642'})
        EXPECT_FALSE(textutil::is_unwritable(c)) << static_cast<uint32_t>(c);
}

TEST(PeerText, AnExcerptIsOneShortLineCutAtACharacter) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t max;
        std::string out;
    };
    const std::string ten_e(10, 'e');
    const Case cases[] = {
        {"short text stays", "duplicate_client_ref", 300, "duplicate_client_ref"},
        {"exactly the limit stays whole", ten_e, 10, ten_e},
        {"one over is cut with a mark", ten_e + "f", 10, "eeeeeee…"},
        {"a cut never splits a character", "ab\u00e9\u00e9\u00e9\u00e9", 8, "ab\u00e9…"},
        {"line breaks, tabs and controls become spaces", std::string("a\r\nb\tc\x1b[0m") + '\0' + "d", 300,
         "a  b c [0m d"},
        {"line and paragraph separators become spaces", "a\u2028b\u2029c", 300, "a b c"},
        {"bidirectional controls go", "abc\u202Edef", 300, "abcdef"},
        {"bytes that are not UTF-8", "\xFF\xFEok", 300, "\uFFFD\uFFFDok"},
        {"no room even for the mark", ten_e, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = textutil::excerpt(c.in, c.max);
        EXPECT_EQ(got, c.out);
        EXPECT_LE(got.size(), c.max);
    }
    // The default: a few hundred bytes of a 10 MB error code.
    const std::string huge = textutil::excerpt(std::string(10u << 20, 'x'));
    // Equality holds because each input character is one byte, so the cut has no partial character
    // to give up.
    EXPECT_EQ(huge.size(), textutil::kExcerptBytes);
    EXPECT_TRUE(huge.ends_with("…"));
}

}  // namespace textutil_test
