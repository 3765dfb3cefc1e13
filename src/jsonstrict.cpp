// The strict JSON reader: every value's place, keys given twice, and typed
// accessors whose errors name the key, what was expected and the place.
#include "jsonstrict.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "jsonutil.h"

namespace jsonstrict {

// The document's text and value, and where its values sit. Paths join the
// keys and indices from the root with a separator no key is compared by.
struct Places {
    std::string text;
    nlohmann::json value;
    std::unordered_map<std::string, size_t> at;   // value -> offset where it was read
    std::unordered_map<std::string, size_t> end;  // object -> offset after its "}"
    // object -> key given more than once -> offset of its second occurrence
    std::unordered_map<std::string, std::map<std::string, size_t>> twice;
};

namespace {

// The letter after the separator tells a key from an index, so key "0" of an object and element 0
// of an array get different paths. Builder and the accessors both build paths here and in
// index_path; a change to one side alone would make the lookups in Places miss.
std::string key_path(const std::string& parent, std::string_view key) {
    std::string p = parent;
    p += '\x1f';
    p += 'k';
    p += key;
    return p;
}

std::string index_path(const std::string& parent, size_t i) {
    return fmt::format("{}\x1fi{}", parent, i);
}

// Names serve messages, not lookups: a root key "a.b" and key "b" inside "a" give the same name
// but different paths. The root's name is empty, so its members get no leading dot.
std::string key_name(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string place_of(const Places& places, size_t offset) {
    auto [line, column] = jsonutil::line_column(places.text, offset);
    return fmt::format(" at line {} column {}", line, column);
}

std::string prefix(const std::string& name) {
    return name.empty() ? std::string() : fmt::format("`{}`: ", name);
}

std::string found_text(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<uint64_t>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", j.get<int64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
        case nlohmann::json::value_t::string: {
            // Long strings are cut after 60 bytes, which may split a UTF-8 character. The replace
            // handler makes dump write a substitute character there, where the default handler
            // would throw.
            const auto& s = j.get_ref<const std::string&>();
            return fmt::format("string {}", nlohmann::json(s.size() > 60 ? s.substr(0, 60) + "…" : s)
                                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "a value";
    }
}

using jsonutil::CountingIterator;

// Builds the value and its places from the parser's events.
class Builder {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Builder(const size_t& consumed, Places& places) : consumed_(consumed), places_(places) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(number_integer_t v) { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
    bool string(string_t& v) { return put(json(std::move(v))); }
    // Required by the parser's event interface; JSON text has no binary values.
    bool binary(binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(size_t) { return open(json::object()); }
    bool start_array(size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& f = stack_.back();
        // The value given last overwrites earlier ones in the tree, so a repetition has to be
        // noted here. try_emplace keeps the second occurrence's offset when a third follows. The
        // key is moved into the frame only after both uses.
        if (!f.keys.insert(k).second) places_.twice[f.path].try_emplace(k, consumed_);
        f.key = std::move(k);
        return true;
    }

    // Returning false ends the parse and makes sax_parse return false. The other events return
    // true, so the text stored here is what Document::parse reports.
    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error = jsonutil::exception_text(static_cast<const nlohmann::json::exception&>(ex));
        // The syntax errors carry their place already; a number beyond a
        // double's range does not.
        if (error.find(" line ") == std::string::npos) error += place_of(places_, position);
        return false;
    }

    std::string error;

private:
    // An array or object still being filled. The node pointer stays valid although it points into
    // the parent's storage: the parent gains no further element until this frame is closed. The
    // key is the one read last, waiting for its value.
    struct Frame {
        json* node = nullptr;
        std::string path;
        std::set<std::string> keys;
        std::string key;
    };

    // The path of the value about to be inserted. For an array the current size is the new
    // element's index, so this must run before insert: with two elements present it gives 2,
    // afterwards it would give 3.
    std::string child_path() const {
        if (stack_.empty()) return "";
        const Frame& f = stack_.back();
        return f.node->is_object() ? key_path(f.path, f.key) : index_path(f.path, f.node->size());
    }

    json* insert(json value) {
        if (stack_.empty()) {
            places_.value = std::move(value);
            return &places_.value;
        }
        Frame& f = stack_.back();
        if (f.node->is_object()) return &((*f.node)[f.key] = std::move(value));
        f.node->push_back(std::move(value));
        return &f.node->back();
    }

    bool put(json value) {
        std::string path = child_path();
        insert(std::move(value));
        places_.at[std::move(path)] = consumed_;
        return true;
    }

    // Like put, but the new container becomes the top frame. The push comes last because
    // child_path and insert both work on the parent, which is the top frame until then.
    bool open(json value) {
        std::string path = child_path();
        Frame f;
        f.node = insert(std::move(value));
        f.path = path;
        places_.at[std::move(path)] = consumed_;
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        // The offset just past the closing brace or bracket, where Object::required places a
        // missing field.
        places_.end[stack_.back().path] = consumed_;
        stack_.pop_back();
        return true;
    }

    // Shared with the counting iterator: the bytes the lexer had taken when the event fired. In
    // {"a":"x"} the string event sees 8, just past the closing quote, which prints as column 9. A
    // number ends only once the character after it is read, so its offset lies one further unless
    // the text ends there.
    const size_t& consumed_;
    Places& places_;
    std::vector<Frame> stack_;
};

}  // namespace

std::expected<Document, std::string> Document::parse(std::string_view text) {
    // Checked before the text is copied or parsed; the 129th nested bracket is refused under the
    // default bound of 128.
    if (auto deep = jsonutil::too_deep_at(text)) return std::unexpected(jsonutil::too_deep_message(text, *deep));
    auto places = std::make_shared<Places>();
    // The text is copied because line and column are worked out from it on demand, possibly after
    // the caller's view has gone. The iterators below point into this copy, so it must be filled
    // first.
    places->text = std::string(text);
    size_t consumed = 0;
    Builder builder(consumed, *places);
    // The parser may copy the iterators freely: copies of the first share one counter through the
    // pointer, and comparison ignores it.
    CountingIterator first(places->text.data(), &consumed), last(places->text.data() + places->text.size(), nullptr);
    bool ok = false;
    try {
        // The final true makes the parser refuse anything but white space after the document, as
        // in "1 2".
        ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(jsonutil::exception_text(e));
    }
    if (!ok) return std::unexpected(builder.error.empty() ? std::string("the document is not JSON") : builder.error);
    Document doc;
    doc.places_ = std::move(places);
    return doc;
}

Value Document::root() const {
    // The empty path is the one Builder records for the outermost value. The value shares
    // ownership of the places, so it and everything reached from it may outlive the Document.
    return Value(&places_->value, "", "", places_);
}

std::string Value::place() const {
    auto it = places_->at.find(path_);
    return place_of(*places_, it == places_->at.end() ? 0 : it->second);
}

void Value::fail_type(std::string_view expected) const {
    throw Error{fmt::format("{}invalid type: {}, expected {}{}", prefix(name_), found_text(*json_), expected, place())};
}

std::string Value::string() const {
    if (!json_->is_string()) fail_type("a string");
    return json_->get<std::string>();
}

uint64_t Value::u64() const {
    // The parser stores integers without a minus sign as unsigned, so a signed one here was
    // written with a minus and is a wrong value, not a wrong type. Integers beyond 64 bits arrive
    // as floating point and fail as a type.
    if (json_->is_number_unsigned()) return json_->get<uint64_t>();
    if (json_->is_number_integer())
        throw Error{fmt::format("{}invalid value: {}, expected u64{}", prefix(name_), found_text(*json_), place())};
    fail_type("u64");
}

int64_t Value::i64() const {
    // is_number_integer is true for unsigned numbers too, hence the second test. Unsigned ones are
    // accepted up to 9223372036854775807.
    if (json_->is_number_integer() && !json_->is_number_unsigned()) return json_->get<int64_t>();
    if (json_->is_number_unsigned()) {
        if (json_->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return json_->get<int64_t>();
        throw Error{fmt::format("{}invalid value: {}, expected i64{}", prefix(name_), found_text(*json_), place())};
    }
    fail_type("i64");
}

uint32_t Value::u32() const {
    if (json_->is_number_unsigned() && json_->get<uint64_t>() <= UINT32_MAX)
        return static_cast<uint32_t>(json_->get<uint64_t>());
    // Reached by negative numbers and by unsigned ones from 4294967296 up: both are integers out
    // of range, so the error speaks of the value.
    if (json_->is_number_integer())
        throw Error{fmt::format("{}invalid value: {}, expected u32{}", prefix(name_), found_text(*json_), place())};
    fail_type("u32");
}

double Value::f64() const {
    // Integers are accepted and converted; beyond 2^53 they may round, as 9007199254740993 does to
    // 9007199254740992.
    if (!json_->is_number()) fail_type("f64");
    return json_->get<double>();
}

bool Value::boolean() const {
    if (!json_->is_boolean()) fail_type("a boolean");
    return json_->get<bool>();
}

std::vector<Value> Value::array() const {
    if (!json_->is_array()) fail_type("a sequence");
    std::vector<Value> out;
    out.reserve(json_->size());
    for (size_t i = 0; i < json_->size(); ++i)
        out.push_back(Value(&(*json_)[i], index_path(path_, i), fmt::format("{}[{}]", name_, i), places_));
    return out;
}

size_t Value::variant(const std::vector<std::string_view>& names) const {
    std::string expected;
    // Three names read as `a`, `b` or `c`, two as `a` or `b`. The list is built up front because
    // both errors below use it.
    for (size_t i = 0; i < names.size(); ++i)
        expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == names.size() ? " or " : ", "), names[i]);
    if (!json_->is_string()) fail_type(fmt::format("one of {}", expected));
    const auto& s = json_->get_ref<const std::string&>();
    for (size_t i = 0; i < names.size(); ++i)
        if (s == names[i]) return i;
    throw Error{fmt::format("{}unknown variant `{}`, expected {}{}", prefix(name_), s, expected, place())};
}

Object::Object(const Value& value, std::string_view record) : value_(value) {
    if (!value.json().is_object()) value.fail_type(record);
}

std::optional<Value> Object::get(std::string_view key) const {
    const Places& places = *value_.places_;
    // Must come before the lookup, which would find just the last of the repeated values. In
    // {"a":1,"a":2} the second key ends at byte 10, so the error says column 11. A repeated key
    // that is never asked for raises nothing here.
    if (auto t = places.twice.find(value_.path_); t != places.twice.end()) {
        if (auto k = t->second.find(std::string(key)); k != t->second.end())
            throw Error{
                fmt::format("{}duplicate field `{}`{}", prefix(value_.name_), key, place_of(places, k->second))};
    }
    const auto& obj = value_.json();
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return Value(&*it, key_path(value_.path_, key), key_name(value_.name_, key), value_.places_);
}

Value Object::required(std::string_view key) const {
    // A null counts as present and is returned; a typed accessor then rejects it. For {} a missing
    // field is reported at column 3, just past the brace.
    if (auto v = get(key)) return *v;
    const Places& places = *value_.places_;
    auto end = places.end.find(value_.path_);
    throw Error{fmt::format("{}missing field `{}`{}", prefix(value_.name_), key,
                            place_of(places, end == places.end.end() ? places.text.size() : end->second))};
}

std::optional<Value> Object::optional(std::string_view key) const {
    // Goes through get, so a repeated key throws even when its value is null.
    auto v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    return v;
}

std::vector<std::pair<std::string, Value>> Object::members() const {
    std::vector<std::pair<std::string, Value>> out;
    // nlohmann::json keeps object members sorted by key, so the result follows that order, not the
    // document's. Each key exists, so get either returns a value or throws for a repetition, and
    // the dereference below holds.
    for (const auto& [key, _] : value_.json().items()) {
        std::string k = key;
        auto v = get(k);
        out.emplace_back(std::move(k), *v);
    }
    return out;
}

}  // namespace jsonstrict
