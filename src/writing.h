// The platform's writing service as the playground pages reach it: the
// user's app groups and thoughts, through one authenticated JSON proxy
// whose paths must begin with "thoughts" or "app-groups".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"

namespace writing {

using Json = nlohmann::ordered_json;

// The time limit of one whole writing request.
inline constexpr std::chrono::seconds kRequestLimit{120};

// The sentence for an error reply: the service's "error" code when the
// pages know it, else "Tovira took too long. Try again." for 504 and
// "Couldn’t reach Tovira (<status> <reason>). Try again." otherwise.
std::string error_text(std::uint16_t status, std::string_view body);

// The path list as the path error names it: ["a", "b"], each element
// quoted with backslash escapes.
std::string path_list(const std::vector<std::string>& path);

// One call of `writing_call`: the checks in order (method, sign-in, path),
// then the request with the bearer to "/v1/<path>". A 2xx body is the answer
// as one JSON value; an empty 2xx body (204 No Content) answers null.
std::expected<Json, std::string> call(std::string_view method, const std::vector<std::string>& path,
                                      const Json& body);

// Command `writing_call` {method, path, body?}.
commands::Outcome cmd_call(commands::Call& c);

}  // namespace writing
