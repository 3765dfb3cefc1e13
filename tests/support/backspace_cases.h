// Texts over many scripts with the Backspace presses that delete each at the
// end of a field: by user-perceived characters (grapheme clusters), and in
// a GTK text field, which deletes one character of the decomposed text a
// press after the letters of Indic and Thai scripts and after Hangul jamo,
// and whole clusters after Latin, Greek, Cyrillic, emoji and Hangul
// syllables (measured in a GtkEntry under Xvfb).
#pragma once

#include <cstddef>

namespace testsupport {

struct BackspaceCase {
    const char* script;
    const char* text;
    std::size_t clusters;  // grapheme clusters
    std::size_t gtk;       // presses in a GTK entry
};

inline constexpr BackspaceCase kBackspaceCases[] = {
    {"Latin", "abc", 3, 3},
    {"Latin with a combining mark", "e\u0301te\u0301", 3, 3},
    {"Latin precomposed", "\u00e9t\u00e9", 3, 3},
    {"Cyrillic with a combining breve", "\u0438\u0306", 1, 1},
    {"Greek with a combining acute", "\u03b1\u0301", 1, 1},
    {"emoji", "\U0001F600", 1, 1},
    {"emoji with a skin tone", "\U0001F44D\U0001F3FD", 1, 1},
    {"ZWJ family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, 1},
    {"flag", "\U0001F1EB\U0001F1F7", 1, 1},
    {"Devanagari conjunct", "\u0915\u094D\u0937", 1, 3},
    {"Devanagari word", "\u0928\u092E\u0938\u094D\u0924\u0947", 3, 6},
    {"Thai", "\u0E17\u0E35\u0E48\u0E01\u0E33", 2, 5},
    {"Hangul precomposed", "\uD55C\uAD6D", 2, 2},
    {"Hangul decomposed", "\u1112\u1161\u11AB\u1100\u116E\u11A8", 2, 6},
    {"mixed", "ok \u0928\u092E \U0001F44D\U0001F3FD", 7, 7},
};

}  // namespace testsupport
