// Helpers shared by the source files of the account module (auth*.cpp);
// not for use outside it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "auth.h"

namespace auth::internal {

// ---- Text --------------------------------------------------------------------

// Unicode White_Space.
bool is_white_space(char32_t c);
// `s` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view s);

// ---- Strict JSON reading ----------------------------------------------------------

// A parsed document with the byte offset just past every value, keyed by
// its path ("" for the root, "/user/email" below it).
struct StrictJson {
    nlohmann::json value;
    std::map<std::string, std::size_t> ends;
    std::size_t end_of(const std::string& path) const {
        auto it = ends.find(path);
        return it == ends.end() ? 0 : it->second;
    }
};

struct JsonProblem {
    std::string category;  // "Syntax", "Eof" or "Data"
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    // "<message> at line L, column C"
    std::string describe() const;
};

// Parses `text`; a key given twice in one of the objects at `checked`
// paths is a "Data" problem.
std::expected<StrictJson, JsonProblem> read_strict(std::string_view text, const std::set<std::string>& checked);

// A "Data" problem at byte `offset` of `text`.
JsonProblem data_problem(std::string_view text, std::size_t offset, std::string message);

// "invalid type: <what the value is>, expected <expected>"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// Takes a string member out of a parsed document as a secret, wiping the
// document's copy.
SecretString take_secret(nlohmann::json& value);

// ---- Replies -----------------------------------------------------------------

// A reply whose status is 200 to 299.
inline bool success(int status) { return status >= 200 && status <= 299; }

// Wipes the body of a reply that may hold a token.
void wipe_body(http::Response& response);

}  // namespace auth::internal
