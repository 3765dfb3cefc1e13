/*
 * Reads JSON text into a document and keeps, for each value's path, the byte offset the reader had
 * reached when that value ended. read_strict first limits the nesting, then runs a SAX parse over
 * an iterator that advances a shared byte counter; Builder reads that counter as values arrive and
 * builds the tree. Callers can later turn a path into an offset, and data_problem turns the offset
 * into a line and column for an error message. The remaining helpers trim Unicode white space,
 * word type errors and wipe secrets.
 */
#include "auth_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "jsonutil.h"
#include "textunits.h"

namespace auth::internal {

// ---- Text --------------------------------------------------------------------

bool is_white_space(char32_t c) {
    // U+200B, the zero width space, falls just outside the 2000 to 200A range and is not white
    // space here.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The code point of the well-formed UTF-8 sequence at the start of `s` and
// its length; length 0 when the bytes there are not one.
std::pair<char32_t, std::size_t> decode_first(std::string_view s) {
    if (s.empty()) return {0, 0};
    const textunits::Utf8Scalar c = textunits::utf8_scalar_at(s, 0);
    if (!c.valid) return {0, 0};
    return {c.value, c.length};
}

}  // namespace

// The result is a view into the caller's bytes and must not outlive them. Text made up of white
// space alone gives an empty view.
std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        auto [c, len] = decode_first(s);
        // Bytes that are not well-formed UTF-8 end the trimming and stay in the result.
        if (len == 0 || !is_white_space(c)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Steps back over continuation bytes, at most three, to find where the last code point
        // starts. For text ending in U+3000, bytes E3 80 80, start moves from the last 80 to E3
        // and all three bytes decode as one character.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) >> 6) == 0x2 && s.size() - start < 4) --start;
        auto [c, len] = decode_first(s.substr(start));
        // The decoded sequence must reach exactly to the end. In the bytes 20 80 the space decodes
        // with length 1 while two bytes remain, so trimming stops instead of treating the stray 80
        // as part of a space.
        if (len != s.size() - start || !is_white_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

// ---- Strict JSON reading ----------------------------------------------------------

namespace {

using jsonutil::CountingIterator;

// SAX handler that builds the tree. stack_ has one frame per container still open, innermost last;
// a new value goes into the top frame's node, or becomes the root when the stack is empty.
// Returning false from a callback stops the parse.
class Builder {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Builder(const std::size_t& consumed, const std::set<std::string>& checked, std::string_view text)
        : consumed_(consumed), checked_(checked), text_(text) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(number_integer_t v) { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
    bool string(string_t& v) { return put(json(std::move(v))); }
    bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& f = stack_.back();
        // Only objects at checked paths collect their keys. In other objects a repeated key is
        // accepted and insert overwrites the earlier value.
        if (f.check && !f.keys.insert(k).second) {
            problem_ = data_problem(text_, consumed_, fmt::format("duplicate member `{}`", k));
            return false;
        }
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // The position is read from the exception's text below.
        error_text_ = ex.what();
        return false;
    }

    StrictJson result;
    // Set only when key() refuses a duplicate. Lexer and parser errors fill error_text_ instead,
    // and read_strict tells the two apart by this.
    std::optional<JsonProblem> problem_;
    std::string error_text_;

private:
    struct Frame {
        // Points into result.value. It stays valid while the frame is open because the parent
        // gains no further element, and so cannot reallocate, until this container has closed.
        json* node = nullptr;
        std::string path;
        bool check = false;
        std::set<std::string> keys;
        std::string key;
    };

    // Path of the value about to be inserted: the pending key in an object, the current element
    // count in an array. With two elements already in "/devices", the next one is "/devices/2".
    std::string child_path() const {
        if (stack_.empty()) return "";
        const Frame& f = stack_.back();
        return f.path + "/" + (f.node->is_object() ? f.key : std::to_string(f.node->size()));
    }

    json* insert(json value) {
        if (stack_.empty()) {
            result.value = std::move(value);
            return &result.value;
        }
        Frame& f = stack_.back();
        if (f.node->is_object()) return &((*f.node)[f.key] = std::move(value));
        f.node->push_back(std::move(value));
        return &f.node->back();
    }

    bool put(json value) {
        // Computed before insert, which grows the array and would shift the index by one.
        const std::string path = child_path();
        insert(std::move(value));
        result.ends[path] = consumed_;
        return true;
    }

    bool open(json value) {
        const std::string path = child_path();
        // The container enters its parent while still empty, and its content is then written in
        // place through this pointer.
        json* node = insert(std::move(value));
        Frame f;
        f.node = node;
        f.path = path;
        f.check = node->is_object() && checked_.count(path) > 0;
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        result.ends[stack_.back().path] = consumed_;
        stack_.pop_back();
        return true;
    }

    // A reference to the counter the iterator advances, so each read gives the current position.
    // The counter, the set of paths and the text belong to the caller and must outlive the parse.
    const std::size_t& consumed_;
    const std::set<std::string>& checked_;
    std::string_view text_;
    std::vector<Frame> stack_;
};

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

std::string JsonProblem::describe() const { return fmt::format("{} at line {}, column {}", message, line, column); }

JsonProblem data_problem(std::string_view text, std::size_t offset, std::string message) {
    auto [line, column] = line_column(text, offset);
    return JsonProblem{"Data", std::move(message), line, column};
}

std::expected<StrictJson, JsonProblem> read_strict(std::string_view text, const std::set<std::string>& checked) {
    // Nesting is bounded before anything is built: every value's place is
    // recorded by its path, which a deep document would make quadratic.
    if (auto deep = jsonutil::too_deep_at(text)) {
        auto [line, column] = line_column(text, *deep);
        return std::unexpected(
            JsonProblem{"Syntax", fmt::format("nesting deeper than {} levels", jsonutil::kMaxDepth), line, column});
    }
    std::size_t consumed = 0;
    Builder builder(consumed, checked, text);
    CountingIterator first(text.data(), &consumed), last(text.data() + text.size(), nullptr);
    // The last argument makes anything but white space after the root value an error.
    const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    if (ok) return std::move(builder.result);
    if (builder.problem_) return std::unexpected(*builder.problem_);

    // A lexer or parser error: "[json.exception.parse_error.101] parse error
    // at line L, column C: syntax error while parsing value - <what>".
    JsonProblem p;
    const std::string& what = builder.error_text_;
    p.category = what.find("unexpected end of input") != std::string::npos ? "Eof" : "Syntax";
    std::size_t line = 0, column = 0;
    // When the text has no "at line", find gives npos, min turns that into the terminator's
    // position and sscanf matches nothing. The position then comes from the bytes consumed so far.
    if (std::sscanf(what.c_str() + std::min(what.find("at line"), what.size()), "at line %zu, column %zu", &line,
                    &column) != 2) {
        std::tie(line, column) = line_column(text, consumed);
    }
    p.line = line;
    p.column = column;
    const std::size_t colon = what.find(": ", what.find("at line") == std::string::npos ? 0 : what.find("at line"));
    p.message = colon == std::string::npos ? what : what.substr(colon + 2);
    // The reader quotes the text it choked on ("last read: '...'"), which can
    // be part of a token: never repeat it.
    if (const std::size_t quoted = p.message.find("; last read: "); quoted != std::string::npos) {
        // Keeps only a clause that follows the quoted text: "invalid literal; last read: 'trx';
        // expected ']'" becomes "invalid literal; expected ']'".
        const std::size_t expected = p.message.rfind("; expected ");
        std::string rest = expected != std::string::npos && expected > quoted ? p.message.substr(expected) : "";
        p.message = p.message.substr(0, quoted) + rest;
    }
    return std::unexpected(std::move(p));
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", config::unexpected_desc(value), expected);
}

// The value must hold a string, since get_ref throws for other types. Binding by reference hands
// over the document's own buffer rather than a copy of it.
SecretString take_secret(nlohmann::json& value) {
    auto& s = value.get_ref<std::string&>();
    return SecretString::take(s);
}

void wipe_body(http::Response& response) { secret::wipe(response.body); }

}  // namespace auth::internal
