/*
 * Scans JSON text for nesting and element count before a parser builds anything from it, and words
 * the resulting errors. Both scans walk the bytes once, share one helper for skipping strings, and
 * return the byte offset where a limit is passed. The message functions turn that offset into a
 * line and column; they need the same limit as the scan, since the offset does not carry it.
 */
#include "jsonutil.h"

#include <fmt/format.h>

namespace jsonutil {

namespace {

// True while the character at `i` is inside a string: steps over an escaped
// character (it cannot end the string) and notes the closing quote.
bool within_string(std::string_view text, std::size_t& i, bool& in_string) {
    if (!in_string) return false;
    // Moves the caller's index onto the escaped character, and the loop's own step then passes it.
    // After a trailing backslash the index reaches the end and the loop stops.
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') in_string = false;
    return true;
}

}  // namespace

std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (within_string(text, i, in_string)) continue;
        const char c = text[i];
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return i;
                break;
            case ']':
            case '}':
                // Stray closing brackets must not wrap the unsigned depth below zero.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> too_many_elements_at(std::string_view text, std::size_t max_elements) {
    std::size_t count = 0;
    bool in_string = false;
    // The next character that is not white space starts an element, unless
    // it closes the array or object just opened (or the text ends).
    bool opened = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (within_string(text, i, in_string)) continue;
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (opened) {
            // Cleared before the switch, which sets it again if this character opens a container.
            // [1,2] counts three: the array, the 1, and the comma standing for the 2.
            opened = false;
            if (c != ']' && c != '}' && ++count > max_elements) return i;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{': opened = true; break;
            case ',':
                if (++count > max_elements) return i;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    // An offset past the end means the end. Columns count bytes, so a two-byte character advances
    // by two.
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

std::string too_deep_message(std::string_view text, std::size_t offset, std::size_t max_depth) {
    auto [line, column] = line_column(text, offset);
    return fmt::format("nesting deeper than {} levels at line {}, column {}", max_depth, line, column);
}

std::string too_many_elements_message(std::string_view text, std::size_t offset, std::size_t max_elements) {
    auto [line, column] = line_column(text, offset);
    return fmt::format("more than {} elements at line {}, column {}", max_elements, line, column);
}

std::string exception_text(const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        // Turns "[json.exception.parse_error.101] parse error" into "parse error"; without the
        // closing mark the text stays whole.
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

}  // namespace jsonutil
