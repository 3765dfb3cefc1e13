// A platform other than the built-in one, named in the environment: the
// desk tests and the headless harness point the program at a loopback
// server with KELVOR_TEST_PLATFORM_URL (its base URL) and
// KELVOR_TEST_PLATFORM_CA (the PEM file of the CA that signed its
// certificate).
#pragma once

#include <optional>
#include <string>

namespace server_override {

inline constexpr const char* kUrlVariable = "KELVOR_TEST_PLATFORM_URL";
inline constexpr const char* kCaVariable = "KELVOR_TEST_PLATFORM_CA";

struct Applied {
    std::optional<std::string> url;    // the base URL taken, when one was named
    std::optional<std::string> error;  // why the CA file was not taken
};

// Reads the two variables and applies what they name: the base URL becomes
// `auth::server_url()` (so `pinning::is_platform` accepts that host and
// port, and no other, for the device token) and the CA's certificates become
// the only trusted roots. An empty variable counts as unset; a CA file that
// cannot be read leaves the roots as they were and says why.
Applied apply_from_environment();

}  // namespace server_override
