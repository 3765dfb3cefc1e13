/*
 * Works on UTF-8 text by code point, with ICU supplying the character properties and the case
 * mapping. Splitting and decoding walk the bytes with the same textutil decoder, which reports how
 * far to advance. Decoded text can be edited as code points and encoded again with to_utf8.
 */
#include "finalize/words.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "textutil.h"

namespace finalize::words {

bool is_alnum(char32_t c) {
    // ASCII is answered without a table lookup.
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    // Numbers outside the alphabetic property still count, for example the superscript "²", which
    // is in category No.
    const int8_t type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const char32_t c = textutil::decode_utf8_at(text, i, len);
        if (textutil::is_white_space(c)) {
            // The pieces are views into the caller's text, so they are valid only while that text
            // lives.
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    // Text that does not end in white space still has an open piece here.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

std::string lower(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language, so "I" becomes "i" even
    // on a Turkish system. The length may change: "İ" becomes "i" plus a combining dot.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    // The byte count is an upper bound, since each step consumes at least one byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        out.push_back(textutil::decode_utf8_at(text, i, len));
        i += len;
    }
    return out;
}

// Encodes by value range without checking for surrogates. A stray byte that code_points took as
// itself, such as 0xFF, comes out as the two bytes C3 BF, so a round trip does not preserve
// malformed input.
std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // For "é", U+00E9, the top bits give 0xC0 | 3 = C3 and the low six give 0x80 | 0x29 =
            // A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace finalize::words
