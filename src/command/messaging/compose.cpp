/*
 * Cuts the parts of an instruction that are not the message out of its text, and tidies the
 * wording that remains. The two cutting functions search an ASCII-lowered copy but cut the
 * original at the same byte offset, so lowering must not change the length. sanitize flattens the
 * text to one line, strips quotes and trailing separators, and refuses a result that is too short.
 * Every function returns its own string and keeps no state.
 */
#include "command/messaging/compose.h"

#include <array>

#include "command/messaging/detect.h"
#include "finalize/words.h"
#include "textunits.h"
#include "textutil.h"

namespace command::messaging::compose {

namespace {

// In order of preference: the first one found anywhere is cut.
constexpr std::array<std::string_view, 4> kTrailingInstructions{
    "but first ask me which", "but first ask me who", "but ask me which", "and ask me which"};

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// strip_quotes tests the same three quotes again as bytes at the end of the text, so a quote added
// here must be added there too.
bool is_quote(char32_t c) {
    return c == U'"' || c == U'\u201C' || c == U'\u201D';
}

// The texts joined with single spaces after every line break became a space.
std::string one_line(std::string_view text) {
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        // Decoding serves only to recognise a line break; other characters are copied as their
        // original bytes, `len` at a time.
        const char32_t c = textutil::decode_utf8_at(text, i, len);
        if (c == U'\r' || c == U'\n' || c == U'\u2028' || c == U'\u2029')
            flat += ' ';
        else
            flat.append(text.substr(i, len));
        i += len;
    }
    std::string out;
    for (std::string_view piece : finalize::words::split_white(flat)) {
        if (!out.empty()) out += ' ';
        out.append(piece);
    }
    return out;
}

std::string_view strip_quotes(std::string_view text) {
    for (;;) {
        std::size_t len = 1;
        if (text.empty() || !is_quote(textutil::decode_utf8_at(text, 0, len))) break;
        text.remove_prefix(len);
    }
    // The end is matched by bytes, since decoding runs forwards. Each curly quote takes three
    // bytes in UTF-8, hence the 3 below.
    for (;;) {
        if (text.empty()) break;
        if (text.back() == '"') {
            text.remove_suffix(1);
        } else if (text.ends_with("\u201C") || text.ends_with("\u201D")) {
            text.remove_suffix(3);
        } else {
            break;
        }
    }
    return text;
}

}  // namespace

std::string remove_clause(std::string_view text, std::string_view phrase) {
    const std::string lower = detect::ascii_lower(text);
    const std::size_t at = lower.find(detect::ascii_lower(phrase));
    if (at == std::string::npos) return std::string(text);
    const std::string_view after = text.substr(at + phrase.size());
    if (phrase == "channel") {
        // The channel's name goes with the word.
        const std::string_view trimmed = textutil::trim_white_space(text.substr(0, at));
        // Ends where the trimmed text ends but starts where `text` does, so leading white space
        // stays. The empty case is separate because an empty view's pointer need not lie inside
        // `text`. With "post in general channel: hi" this is "post in general", the loop leaves
        // "post in ", and the result is "post in : hi".
        std::string_view before = trimmed.empty() ? std::string_view{}
                                                  : text.substr(0, trimmed.data() + trimmed.size() - text.data());
        while (!before.empty() && is_ascii_letter(before.back())) before.remove_suffix(1);
        return std::string(before) + std::string(after);
    }
    // The space before the phrase is kept and the one after it dropped, so removing "on slack"
    // from "say on slack that" leaves "say that".
    return std::string(text.substr(0, at)) + std::string(textutil::trim_white_space_left(after));
}

std::string strip_trailing_instruction(std::string_view text) {
    const std::string lower = detect::ascii_lower(text);
    for (std::string_view phrase : kTrailingInstructions) {
        const std::size_t at = lower.find(phrase);
        if (at == std::string::npos) continue;
        // Everything from the phrase to the end goes, along with the separators before it: "See
        // you at 6, but ask me which one" gives "See you at 6".
        std::size_t cut = at;
        while (cut > 0 && (text[cut - 1] == ' ' || text[cut - 1] == ',' || text[cut - 1] == ';')) --cut;
        return std::string(textutil::trim_white_space(text.substr(0, cut)));
    }
    return std::string(text);
}

std::optional<std::string> sanitize(std::string_view text) {
    // `s` is a view into `flat` through all the steps below, so `flat` must stay alive and
    // unchanged until the copy is returned.
    const std::string flat = one_line(text);
    std::string_view s = textutil::trim_white_space(flat);
    // Quotes go before separators, so that a comma inside them is reached: "\"Hi there,\"" becomes
    // "Hi there," and then "Hi there".
    s = textutil::trim_white_space(strip_quotes(s));
    while (!s.empty() && (s.back() == ';' || s.back() == ',')) s.remove_suffix(1);
    s = textutil::trim_white_space(s);
    // Counts characters rather than bytes: a lone "é" takes two bytes but is still refused, as is
    // an empty text.
    if (textunits::scalar_count(s) < 2) return std::nullopt;
    return std::string(s);
}

}  // namespace command::messaging::compose
