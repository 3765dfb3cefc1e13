// Reading JSON from files the program keeps: one parse that turns every
// failure (bad syntax, a number beyond the range of a double, nesting deeper
// than the program accepts) into an error text instead of an exception or a
// crash further on.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace jsonutil {

// The deepest nesting of arrays and objects a file may have. The program's
// own files stay a handful of levels deep; the bound keeps every later walk
// of the value (copies, comparisons, writing) shallow.
inline constexpr std::size_t kMaxDepth = 128;

// Byte offset of the first "[" or "{" that opens a level deeper than
// `max_depth`, or none. One pass over the text; brackets inside strings do
// not count. Text that is not JSON is scanned all the same (the parser then
// reports it).
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth = kMaxDepth);

// Byte offset at which the text's elements pass `max_elements`, or none. The
// elements are the top-level value, each element of an array and each
// member of an object (its key and value together); an element is counted
// where it starts, so the offset is that of the first one too many (or of
// the comma before it). One pass over the text; nothing inside strings
// counts. A parsed value takes tens of bytes an element whatever its text
// took (`[{},{},…]` three bytes an object), so a bound on the count is a
// bound on the memory a reply can take once read.
std::optional<std::size_t> too_many_elements_at(std::string_view text, std::size_t max_elements);

// 1-based line and column of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// "nesting deeper than N levels at line L, column C"
std::string too_deep_message(std::string_view text, std::size_t offset, std::size_t max_depth = kMaxDepth);

// "more than N elements at line L, column C"
std::string too_many_elements_message(std::string_view text, std::size_t offset, std::size_t max_elements);

// The parser's message without its "[json.exception.…] " prefix.
std::string exception_text(const nlohmann::json::exception& e);

// No bound on the count of elements: the program's own files.
inline constexpr std::size_t kAnyElements = static_cast<std::size_t>(-1);

// Parses `text` as exactly one JSON document no deeper than `max_depth` and
// with at most `max_elements` elements (see too_many_elements_at).
template <class J = nlohmann::json>
std::expected<J, std::string> parse(std::string_view text, std::size_t max_depth = kMaxDepth,
                                    std::size_t max_elements = kAnyElements) {
    if (auto at = too_deep_at(text, max_depth)) return std::unexpected(too_deep_message(text, *at, max_depth));
    if (max_elements != kAnyElements)
        if (auto at = too_many_elements_at(text, max_elements))
            return std::unexpected(too_many_elements_message(text, *at, max_elements));
    try {
        return J::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // parse_error for bad syntax; out_of_range for a number such as 1e400.
        return std::unexpected(exception_text(e));
    }
}

// A character iterator over a text that counts the bytes a reader has taken
// (the end iterator counts nothing): strict readers that drive the JSON lexer
// themselves use it to tell where in the document an event happened.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, std::size_t* count) : p_(p), count_(count) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        if (count_) ++*count_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    std::size_t* count_ = nullptr;
};

}  // namespace jsonutil
