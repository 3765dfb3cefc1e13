// The account module: the error type of every account operation and the
// platform's address (`server_url`, `endpoint`).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// A device signed in to the account, as the platform lists it.
struct DeviceInfo {
    std::string id;
    std::string name;
    std::string platform;
    std::string last_seen_at;  // passed through unparsed
    bool current = false;      // this machine

    // The page form: {"id","name","platform","lastSeenAt","current"}.
    nlohmann::json to_json() const;
};

// ---- Errors -------------------------------------------------------------------

// The one error type of the account operations. The kind decides which of
// the data members mean something (see the factories).
struct AuthError {
    enum class Kind {
        DeviceLimit,
        BadCredentials,
        EmailTaken,
        RateLimited,
        Network,
        Server,
        GoogleCancelled,
        GoogleTimeout,
        GoogleFailed,
        NotLoggedIn,
        Keychain,
    };

    Kind kind = Kind::Network;
    std::string message;                  // all kinds but DeviceLimit and the three without data
    std::vector<DeviceInfo> active_devices;  // DeviceLimit
    std::optional<std::string> code;      // Server: the platform's error code
    std::uint16_t status = 0;             // Server: the HTTP status

    static AuthError device_limit(std::vector<DeviceInfo> devices);
    static AuthError bad_credentials(std::string message);
    static AuthError email_taken(std::string message);
    static AuthError rate_limited(std::string message);
    static AuthError network(std::string message);
    static AuthError server(std::string message, std::optional<std::string> code, std::uint16_t status);
    static AuthError google_cancelled();
    static AuthError google_timeout();
    static AuthError google_failed(std::string message);
    static AuthError not_logged_in();
    static AuthError keychain(std::string message);

    // The kind name the pages know: "device_limit", "network", ...
    std::string_view kind_name() const;
    // The one-line form used in log lines.
    std::string text() const;
    // The page object: {"kind": kind name, ...the kind's data}.
    nlohmann::json to_json() const;
};

// ---- The platform's address ---------------------------------------------------

// The platform base URL (or the one set for tests).
std::string server_url();

// The base URL followed by `path` (appended unchanged, e.g. "/v1/auth/login"),
// parsed, with the query pair replace_device=<trimmed id> added when
// `replace_device` holds more than white space. A base that does not parse
// with the path gives a `network` error.
std::expected<std::string, AuthError> endpoint(std::string_view path,
                                               std::optional<std::string_view> replace_device = std::nullopt);

// Tests and the headless harness: points the platform at another base URL
// (for example a loopback test server); none restores the built-in one.
void set_server_url_for_tests(std::optional<std::string> url);

}  // namespace auth
