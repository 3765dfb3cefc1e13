/*
 * Decodes, counts, converts and cuts text held as UTF-8 or UTF-16, by code unit, by scalar value
 * and by grapheme cluster. UTF-8 goes through ICU's decoding macros, which turn an ill-formed
 * sequence into U+FFFD, while UTF-16 goes through one helper that keeps surrogate pairs whole.
 * Grapheme positions come from ICU's character break iterator, minus the breaks that a table of
 * Indic conjuncts rules out. The functions share no state, and offsets taken from one encoding do
 * not apply to the other.
 */
#include "textunits.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace textunits {

namespace {

bool high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Code point at `i` and the units it takes (1 for a lone surrogate).
std::pair<char32_t, std::size_t> at(std::u16string_view s, std::size_t i) {
    const char16_t u = s[i];
    // The size check comes before the read of the next unit, so a high surrogate at the very end
    // counts as one unit.
    if (high(u) && i + 1 < s.size() && low(s[i + 1])) {
        return {static_cast<char32_t>(U16_GET_SUPPLEMENTARY(u, s[i + 1])), 2};
    }
    return {u, 1};
}

// Indic_Conjunct_Break of Unicode 15.1, which ICU 72 does not know.
enum class InCB { None, Consonant, Linker, Extend };

bool in(char32_t c, char32_t a, char32_t b) { return c >= a && c <= b; }

// The order of the tests matters. A linker such as U+094D is also a combining mark with a nonzero
// class, so it would come out as Extend if the switch did not catch it first.
InCB incb(char32_t c) {
    switch (c) {
    case 0x094D: case 0x09CD: case 0x0ACD: case 0x0B4D: case 0x0C4D: case 0x0D4D:
        return InCB::Linker;
    default:
        break;
    }
    if (in(c, 0x0915, 0x0939) || in(c, 0x0958, 0x095F) || in(c, 0x0978, 0x097F) ||  // Devanagari
        in(c, 0x0995, 0x09A8) || in(c, 0x09AA, 0x09B0) || c == 0x09B2 || in(c, 0x09B6, 0x09B9) ||
        in(c, 0x09DC, 0x09DD) || c == 0x09DF || in(c, 0x09F0, 0x09F1) ||  // Bengali
        in(c, 0x0A95, 0x0AA8) || in(c, 0x0AAA, 0x0AB0) || in(c, 0x0AB2, 0x0AB3) || in(c, 0x0AB5, 0x0AB9) ||
        c == 0x0AF9 ||  // Gujarati
        in(c, 0x0B15, 0x0B28) || in(c, 0x0B2A, 0x0B30) || in(c, 0x0B32, 0x0B33) || in(c, 0x0B35, 0x0B39) ||
        in(c, 0x0B5C, 0x0B5D) || c == 0x0B5F || c == 0x0B71 ||  // Oriya
        in(c, 0x0C15, 0x0C28) || in(c, 0x0C2A, 0x0C39) || in(c, 0x0C58, 0x0C5A) ||  // Telugu
        in(c, 0x0D15, 0x0D3A)) {  // Malayalam
        return InCB::Consonant;
    }
    // The joiner has combining class 0, so the nonzero-class test below would reject it.
    if (c == 0x200D) return InCB::Extend;
    const auto gcb = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
    // A nonzero class is required, so a vowel sign such as U+0941, with class 0, gives None and
    // ends a conjunct.
    if ((gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ) && u_getCombiningClass(static_cast<UChar32>(c)) != 0) {
        return InCB::Extend;
    }
    return InCB::None;
}

// True when the text before `pos` ends in Consonant [Extend Linker]* Linker
// [Extend Linker]* and the character at `pos` is a consonant.
bool conjunct_joins(std::u16string_view s, std::size_t pos) {
    if (pos >= s.size() || incb(at(s, pos).first) != InCB::Consonant) return false;
    bool linker = false;
    std::size_t i = pos;
    while (i > 0) {
        std::size_t start = i - 1;
        // Steps onto the first half of a surrogate pair so that the whole character is classified.
        if (low(s[start]) && start > 0 && high(s[start - 1])) --start;
        const InCB k = incb(at(s, start).first);
        if (k == InCB::Linker) {
            linker = true;
        } else if (k == InCB::Consonant) {
            return linker;
        } else if (k != InCB::Extend) {
            return false;
        }
        i = start;
    }
    return false;
}

}  // namespace

// `at` must be less than bytes.size(), because the macro reads the first byte unchecked. The
// length is at least 1 even on failure, which keeps callers' loops moving. Bytes E2 82 41 give
// U+FFFD with length 2, leaving 41 to be read next.
Utf8Scalar utf8_scalar_at(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    std::size_t i = at;
    UChar32 c = 0;
    // ICU's decoder stops an ill-formed sequence after its maximal subpart.
    U8_NEXT(p, i, bytes.size(), c);
    if (c < 0) return {0xFFFD, i - at, false};
    return {static_cast<char32_t>(c), i - at, true};
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // ASCII bytes are complete scalars, so they skip the decoder.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Scalar s = utf8_scalar_at(bytes, i);
        if (!s.valid) return Utf8Fault{i, s.length};
        i += s.length;
    }
    return std::nullopt;
}

bool is_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

// Each fault becomes one U+FFFD and the valid runs between are copied unchanged. For 61 FF 62 the
// fault is at offset 1 with length 1, so the output is 61, EF BF BD, 62.
std::string lossy_utf8(std::string_view bytes) {
    auto fault = first_utf8_fault(bytes);
    if (!fault) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t done = 0;
    while (fault) {
        out.append(bytes.substr(done, fault->offset - done));
        out += "\xEF\xBF\xBD";
        done = fault->offset + fault->length;
        fault = first_utf8_fault(bytes.substr(done));
        // The search ran on a suffix, so its offset is shifted back to count from the start of
        // `bytes`.
        if (fault) fault->offset += done;
    }
    out.append(bytes.substr(done));
    return out;
}

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    // UTF-16 never needs more units than there were bytes: four bytes make two units, and shorter
    // sequences make one.
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(p, i, n, c);
        if (c <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

std::string to_utf8(std::u16string_view utf16) {
    std::string out;
    // Three bytes per unit is the upper bound, since a surrogate pair spends two units on four
    // bytes.
    out.reserve(utf16.size() * 3);
    for (std::size_t i = 0; i < utf16.size();) {
        auto [c, n] = at(utf16, i);
        // A surrogate returned alone has no UTF-8 form, so it is replaced before encoding.
        if (n == 1 && (high(utf16[i]) || low(utf16[i]))) c = 0xFFFD;
        uint8_t buf[4];
        int32_t len = 0;
        UBool err = false;
        U8_APPEND(buf, len, 4, static_cast<UChar32>(c), err);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
        i += n;
    }
    return out;
}

// Gives the size to_utf16 would produce, without building the string; both must use the same
// decoding macro to agree.
std::size_t utf16_length(std::string_view utf8) {
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    std::size_t units = 0;
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(p, i, n, c);
        units += c > 0xFFFF ? 2 : 1;
    }
    return units;
}

std::size_t scalar_count(std::u16string_view utf16) { return scalars_before(utf16, utf16.size()); }

std::size_t scalar_count(std::string_view utf8) {
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    std::size_t count = 0;
    for (int32_t i = 0; i < n; ++count) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(p, i, n, c);
    }
    return count;
}

// An offset inside a surrogate pair counts the whole pair: with a pair at the start, `units` 1
// gives 1.
std::size_t scalars_before(std::u16string_view utf16, std::size_t units) {
    units = std::min(units, utf16.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < units; ++count) i += at(utf16, i).second;
    return count;
}

// Converts a scalar count back to a unit offset, stopping at the end of the text and never inside
// a pair.
std::size_t units_before(std::u16string_view utf16, std::size_t scalars) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < scalars && i < utf16.size(); ++k) i += at(utf16, i).second;
    return i;
}

// Cuts only between decoded sequences. Ill-formed bytes count as scalars but are copied as they
// are, not replaced.
std::string truncate_scalars(std::string_view utf8, std::size_t max_scalars) {
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    for (std::size_t k = 0; k < max_scalars && i < n; ++k) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(p, i, n, c);
    }
    return std::string(utf8.substr(0, static_cast<std::size_t>(i)));
}

bool is_unpaired_surrogate(std::u16string_view s, std::size_t i) {
    if (i >= s.size()) return false;
    if (high(s[i])) return !(i + 1 < s.size() && low(s[i + 1]));
    if (low(s[i])) return !(i > 0 && high(s[i - 1]));
    return false;
}

// The result is ascending, starts with 0 and, for non-empty text, ends with its size. Empty text
// gives just {0}. The functions below rely on this.
std::vector<std::size_t> grapheme_boundaries(std::u16string_view utf16) {
    std::vector<std::size_t> out{0};
    if (utf16.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(utf16.data()),
                  static_cast<int32_t>(utf16.size()), &status),
        &ubrk_close);
    if (U_FAILURE(status)) {
        // No break data: every scalar value is a cluster of its own.
        for (std::size_t i = 0; i < utf16.size();) {
            i += at(utf16, i).second;
            out.push_back(i);
        }
        return out;
    }
    for (int32_t b = ubrk_next(it.get()); b != UBRK_DONE; b = ubrk_next(it.get())) {
        const auto pos = static_cast<std::size_t>(b);
        // The end of the text is never tested for a conjunct, so the final boundary is kept.
        if (pos < utf16.size() && conjunct_joins(utf16, pos)) continue;
        out.push_back(pos);
    }
    return out;
}

// There is one more boundary than there are clusters, so empty text gives 0.
std::size_t grapheme_count(std::u16string_view utf16) { return grapheme_boundaries(utf16).size() - 1; }

std::size_t previous_grapheme(std::u16string_view utf16, std::size_t units) {
    // Without this clamp, an offset past the end would return the end itself instead of the start
    // of the last cluster.
    units = std::min(units, utf16.size());
    const auto b = grapheme_boundaries(utf16);
    // Finds the first boundary not before `units`, so the one preceding it is strictly smaller.
    // With boundaries 0, 2, 3, offset 3 gives 2 and offset 1 gives 0.
    auto it = std::lower_bound(b.begin(), b.end(), units);
    return it == b.begin() ? 0 : *std::prev(it);
}

std::size_t next_grapheme(std::u16string_view utf16, std::size_t units) {
    const auto b = grapheme_boundaries(utf16);
    // Finds the first boundary strictly after `units`, so an offset already on a boundary still
    // advances. With 0, 2, 3, offset 2 gives 3, and 3 or more gives the text size.
    auto it = std::upper_bound(b.begin(), b.end(), units);
    return it == b.end() ? utf16.size() : *it;
}

}  // namespace textunits
