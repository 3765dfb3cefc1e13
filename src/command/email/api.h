// The platform's e-mail drafting service: a new draft from the compose
// context and the instruction, or a follow-up (an answer to its question, a
// revision) on the draft's session. One blocking client per process.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace command::email::api {

// One answer of the service.
struct Turn {
    std::string session_id;
    std::optional<std::string> subject;
    std::string body;
    std::optional<std::vector<std::string>> question;
    bool operator==(const Turn&) const = default;
};

struct ApiError {
    enum class Kind { SignedOut, SessionExpired, Limited, Failed };
    Kind kind = Kind::Failed;
    std::string detail;  // Failed only: a short lower-case text

    static ApiError failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }
    // The sentence shown to the user.
    std::string user_message() const;
    // "SignedOut", "SessionExpired", "Limited", "Failed(\"…\")" for the log.
    std::string debug() const;
    bool operator==(const ApiError&) const = default;
};

using Result = std::expected<Turn, ApiError>;

// Reads a 2xx reply body as a Turn: none when it is unreadable (not one
// JSON object, no text "session_id", a wrongly typed member, a key twice,
// more elements than any draft holds).
std::optional<Turn> parse_turn(std::string_view body);

// POSTs `body` with the bearer token. An empty token: SignedOut, nothing
// sent. 401 SignedOut, 404 SessionExpired, 429 Limited, other statuses
// Failed("the platform answered {code} {reason}"); time-out, connection and
// unreadable answers as Failed with their sentences; a Turn with neither a
// question nor a body is Failed("no email came back"). The token is only
// sent to the platform (`pinning::is_platform`).
Result post(const std::string& url, std::string_view token, const nlohmann::json& body);

// {"session_id", "user_response"} to "{endpoint}/command/email/generate/{id}",
// the id as one percent-encoded path segment ("", "." and ".." refused
// without a request).
Result follow_up(const std::string& endpoint, std::string_view token, const std::string& session_id,
                 const std::string& response);

// Tests: a shorter time limit for each request (none: the client's own).
void set_request_timeout_for_tests(std::optional<std::chrono::nanoseconds> limit);

}  // namespace command::email::api
