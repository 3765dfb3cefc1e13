// The strict JSON reading the program's own records and the platform's
// documents share: a document read with the place of every value and the keys
// given twice in an object, and typed accessors that throw `Error` naming the
// key or the expected kind and the place ("… at line L column C").
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jsonstrict {

struct Error {
    std::string text;
};

struct Places;

class Value {
public:
    const nlohmann::json& json() const { return *json_; }
    bool is_null() const { return json_->is_null(); }
    // The dotted name of the value ("segments[2].text"); empty for the root.
    const std::string& name() const { return name_; }

    std::string string() const;
    uint64_t u64() const;
    int64_t i64() const;
    uint32_t u32() const;
    double f64() const;
    bool boolean() const;
    std::vector<Value> array() const;
    // A text that must be one of `names`; its index.
    size_t variant(const std::vector<std::string_view>& names) const;

    // " at line L column C".
    std::string place() const;
    [[noreturn]] void fail_type(std::string_view expected) const;

private:
    friend class Object;
    friend class Document;
    Value(const nlohmann::json* json, std::string path, std::string name, std::shared_ptr<const Places> places)
        : json_(json), path_(std::move(path)), name_(std::move(name)), places_(std::move(places)) {}
    const nlohmann::json* json_;
    std::string path_;
    std::string name_;
    std::shared_ptr<const Places> places_;
};

// One object of the document, read as the record `record` ("struct CloudLine").
class Object {
public:
    Object(const Value& value, std::string_view record);
    // A listed key: its value, none when missing; a key given twice throws.
    std::optional<Value> get(std::string_view key) const;
    // Missing throws "missing field `key`".
    Value required(std::string_view key) const;
    // Missing or null: none.
    std::optional<Value> optional(std::string_view key) const;
    // Every member (the reader of a map); a key given twice throws.
    std::vector<std::pair<std::string, Value>> members() const;

private:
    Value value_;
};

class Document {
public:
    // Syntax errors and nesting beyond the program's bound come back as text.
    static std::expected<Document, std::string> parse(std::string_view text);
    Value root() const;

private:
    Document() = default;
    std::shared_ptr<const Places> places_;  // the text, the value and the places
};

}  // namespace jsonstrict
