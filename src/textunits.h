// Text positions in UTF-16 code units, the unit every caret, selection and
// length of the desktop layers is counted in, with the conversions to and
// from UTF-8, Unicode scalar values (what AT-SPI counts) and grapheme
// clusters (what a user sees as one character).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textunits {

// ---- Well-formed UTF-8 ------------------------------------------------------
// Well-formed means Unicode's definition: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing past U+10FFFF and no sequence cut short. Where
// bytes are not, each maximal subpart of an ill-formed sequence (the longest
// start of a sequence that could still have become well-formed, at least one
// byte) stands for one U+FFFD, as in ICU and WHATWG's decoder.

// Whether `bytes` is well-formed UTF-8 (a NUL byte is a character like any
// other).
bool is_utf8(std::string_view bytes);

// The scalar value whose UTF-8 starts at byte `at` of `bytes` and the bytes
// it takes; for an ill-formed sequence U+FFFD, the length of its maximal
// subpart, and `valid` false. `at` must be inside `bytes`.
struct Utf8Scalar {
    char32_t value;
    std::size_t length;
    bool valid;
};
Utf8Scalar utf8_scalar_at(std::string_view bytes, std::size_t at);

// Where the first ill-formed sequence of `bytes` starts and the length of
// its maximal subpart; none when `bytes` is well-formed.
struct Utf8Fault {
    std::size_t offset;
    std::size_t length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// `bytes` as text: each maximal subpart of an ill-formed sequence replaced by
// one U+FFFD. Well-formed text comes back as it is.
std::string lossy_utf8(std::string_view bytes);

// ---- UTF-16 -------------------------------------------------------------------

// UTF-8 → UTF-16; every ill-formed byte sequence becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);

// UTF-16 → UTF-8; every unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view utf16);

// Number of UTF-16 units the UTF-8 text takes (ill-formed bytes count as
// one unit each, as U+FFFD).
std::size_t utf16_length(std::string_view utf8);

// Number of scalar values (code points); an unpaired surrogate counts as one.
std::size_t scalar_count(std::u16string_view utf16);
std::size_t scalar_count(std::string_view utf8);

// Scalar offset of a UTF-16 offset. An offset inside a surrogate pair
// counts the pair as passed; offsets past the end are clamped to the end.
std::size_t scalars_before(std::u16string_view utf16, std::size_t units);

// UTF-16 offset of a scalar offset, clamped to the text's end.
std::size_t units_before(std::u16string_view utf16, std::size_t scalars);

// The first `max_scalars` scalar values of the UTF-8 text (never cut inside
// a character).
std::string truncate_scalars(std::string_view utf8, std::size_t max_scalars);

// True for a lone high or low surrogate at `index` (not part of a pair).
bool is_unpaired_surrogate(std::u16string_view utf16, std::size_t index);

// Grapheme cluster boundaries in UTF-16 offsets, 0 and the length included
// (an empty text gives {0}). ICU's rules, plus the Indic conjunct rule of
// Unicode 15.1 (consonant + virama + consonant stays one cluster) that
// older ICU releases do not have.
std::vector<std::size_t> grapheme_boundaries(std::u16string_view utf16);

std::size_t grapheme_count(std::u16string_view utf16);

// The boundary before / after a UTF-16 offset (clamped to the text).
std::size_t previous_grapheme(std::u16string_view utf16, std::size_t units);
std::size_t next_grapheme(std::u16string_view utf16, std::size_t units);

}  // namespace textunits
