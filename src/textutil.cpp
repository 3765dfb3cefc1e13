/*
 * Recognises and trims Unicode white space in UTF-8 bytes, and cleans text from a peer. Both trims
 * rest on white_space_length_at, which reads forward; the right-hand end is found by probing
 * backwards with it. writable_text and excerpt walk the input with textunits::utf8_scalar_at,
 * whose length moves the walk on even over ill-formed bytes, and build a new string, while the
 * trims return views into the caller's bytes.
 */
#include "textutil.h"

#include <algorithm>
#include <cstddef>

#include "textunits.h"

namespace textutil {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length, and 0x7F >> n later keeps its payload: 0xE2 gives
    // n = 3 and the mask 0x0F. A continuation byte as lead, or a sequence running past the end,
    // falls back to one byte.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    len = n;
    if (n == 1) return b;
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

std::size_t white_space_length_at(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (at >= s.size()) return 0;
    const unsigned char lead = b(at);
    if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
    // Every non-ASCII white-space character takes two or three bytes.
    if (lead >= 0xC2 && lead <= 0xDF && at + 1 < s.size() && (b(at + 1) & 0xC0) == 0x80) {
        const char32_t c = (char32_t(lead & 0x1F) << 6) | (b(at + 1) & 0x3F);
        return is_white_space(c) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF && at + 2 < s.size() && (b(at + 1) & 0xC0) == 0x80 &&
        (b(at + 2) & 0xC0) == 0x80) {
        const char32_t c = (char32_t(lead & 0x0F) << 12) | (char32_t(b(at + 1) & 0x3F) << 6) | (b(at + 2) & 0x3F);
        // The 0x800 floor refuses overlong forms: E0 82 85 would decode to U+0085, which is white
        // space but has a two-byte form.
        return c >= 0x800 && is_white_space(c) ? 3 : 0;
    }
    return 0;
}

namespace {

// Length of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    // A hit must be exactly n bytes long, so that the character ends at `end`. For E3 80 80
    // (U+3000) the tries at one and two bytes land on continuation bytes and give 0, and the third
    // gives 3.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n)
        if (white_space_length_at(s, end - n) == n) return n;
    return 0;
}

}  // namespace

std::string_view trim_white_space_left(std::string_view s) {
    std::size_t start = 0;
    while (std::size_t n = white_space_length_at(s, start)) start += n;
    return s.substr(start);
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (std::size_t n = white_space_length_at(s, start)) start += n;
    std::size_t end = s.size();
    while (end > start) {
        std::size_t n = space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(start, end - start);
}

bool is_unwritable(char32_t c) {
    if (c == '\t' || c == '\n') return false;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string writable_text(std::string_view peer_text) {
    std::string out;
    out.reserve(peer_text.size());
    for (std::size_t i = 0; i < peer_text.size();) {
        const textunits::Utf8Scalar c = textunits::utf8_scalar_at(peer_text, i);
        if (!c.valid) out += "\xEF\xBF\xBD";
        else if (!is_unwritable(c.value)) out.append(peer_text.substr(i, c.length));
        i += c.length;
    }
    return out;
}

std::string excerpt(std::string_view peer_text, std::size_t max_bytes) {
    static constexpr std::string_view kMark = "…";
    std::string out;
    out.reserve(std::min(peer_text.size(), max_bytes));
    bool cut = false;
    for (std::size_t i = 0; i < peer_text.size();) {
        const textunits::Utf8Scalar c = textunits::utf8_scalar_at(peer_text, i);
        std::string_view piece = peer_text.substr(i, c.length);
        if (!c.valid) piece = "\xEF\xBF\xBD";
        else if ((c.value >= 0x202A && c.value <= 0x202E) || (c.value >= 0x2066 && c.value <= 0x2069)) piece = {};
        else if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F) || c.value == 0x2028 || c.value == 0x2029)
            piece = " ";
        i += c.length;
        // Checked before appending, so `out` never passes max_bytes and text that fits exactly
        // stays unmarked.
        if (out.size() + piece.size() > max_bytes) {
            cut = true;
            break;
        }
        out += piece;
    }
    if (!cut) return out;
    // Back to a character boundary that leaves room for the mark.
    while (!out.empty() && out.size() + kMark.size() > max_bytes) {
        // The mark takes three bytes: with max_bytes 10 and twelve ASCII letters, ten are kept at
        // first, then three go and the mark makes ten again.
        std::size_t back = out.size() - 1;
        while (back > 0 && (static_cast<unsigned char>(out[back]) & 0xC0) == 0x80) --back;
        out.resize(back);
    }
    // With max_bytes below three the mark cannot fit, so a cut text comes back empty.
    if (out.size() + kMark.size() <= max_bytes) out += kMark;
    return out;
}

}  // namespace textutil
