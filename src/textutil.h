// Small text helpers: Unicode white space, and the two ways text that came
// from a peer (the platform, a service, a file another program wrote) is
// made fit before the program writes, keeps, logs or shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textutil {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The code point whose UTF-8 form starts at byte `i` of `s`, its length in
// bytes in `len`. A byte that does not start a whole sequence is taken as
// itself, one byte long, so a walk over any bytes always moves on.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);

// The length in bytes of the Unicode white-space character whose
// well-formed UTF-8 starts at byte `at` of `s`, or 0.
std::size_t white_space_length_at(std::string_view s, std::size_t at);

// `s` without Unicode white space at its start.
std::string_view trim_white_space_left(std::string_view s);

// `s` without Unicode white space at either end. Bytes that are not valid
// UTF-8 are never white space, so they stop the trimming.
std::string_view trim_white_space(std::string_view s);

// ---- Text from a peer --------------------------------------------------------

// Whether the code point is one a peer's text never brings into a field or a
// stored file: a C0 control other than tab and line feed (carriage return,
// NUL, backspace, escape… included), DEL, a C1 control, or one of the
// bidirectional embedding, override and isolate controls (U+202A–U+202E,
// U+2066–U+2069), which turn how the rest of a line reads. The marks
// U+200E/U+200F stay: they change no order beyond their neighbours.
bool is_unwritable(char32_t c);

// A peer's text as the program writes it into the user's field, puts it on
// the clipboard or keeps it: every unwritable code point dropped (a CRLF
// line break becomes LF), and bytes that are not UTF-8 replaced by U+FFFD.
// Well-formed text without such characters comes back as it is.
std::string writable_text(std::string_view peer_text);

// The most bytes of a peer's text that go into a log line, a stored error or
// an error the user is shown.
inline constexpr std::size_t kExcerptBytes = 300;

// A peer's text (an error code, a reply body, a message) as it may be
// logged, stored or shown: on one line (tabs, line breaks, the line and
// paragraph separators and other controls become spaces, bidirectional
// controls are dropped, bytes that are not UTF-8 become U+FFFD), cut at a
// character boundary to at most `max_bytes` bytes with "…" after the cut
// (the mark included in the count).
std::string excerpt(std::string_view peer_text, std::size_t max_bytes = kExcerptBytes);

}  // namespace textutil
