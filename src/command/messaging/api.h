// The platform's chat-message drafting service: a new message, or a
// follow-up on its session. Its own blocking client, built once.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace command::messaging::api {

struct ApiError {
    enum class Kind { SignedOut, SessionExpired, Limited, Failed };
    Kind kind = Kind::Failed;
    std::string detail;

    static ApiError failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }
    // "Sign in to Tovira to write messages.", …
    std::string user_message() const;
    std::string debug() const;
    bool operator==(const ApiError&) const = default;
};

struct Turn {
    std::string session_id;
    std::string draft;
    std::optional<std::vector<std::string>> question;
    bool operator==(const Turn&) const = default;
};

using Reply = std::expected<nlohmann::json, ApiError>;
using Result = std::expected<Turn, ApiError>;

// POSTs `body` with the bearer token; the reply's JSON, or the error of its
// status. No token: SignedOut, nothing sent. The token goes to the platform
// only (`pinning::is_platform`).
Reply post(const std::string& url, std::optional<std::string_view> token, const nlohmann::json& body);
// The reply read as a Turn (an error passes through).
Result turn(const Reply& reply);
// {"session_id", "user_response" (first 4000 characters)} to
// "{endpoint}/command/messaging/draft/{id}", the id as one percent-encoded
// path segment ("", "." and ".." refused without a request).
Result follow_up(const std::string& endpoint, std::optional<std::string_view> token, const std::string& session_id,
                 const std::string& response);

// Tests: a shorter time limit for each request (none: the client's 120 s).
void set_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace command::messaging::api
