// The platform key store: where secrets live instead of plain files.
// On this platform it is the Secret Service (libsecret); when no Secret
// Service answers, secrets are kept in memory for the session only.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform::keystore {

enum class ErrorKind {
    NotFound,     // no item under that service and account
    Unavailable,  // no store answers
    Other,        // any other failure
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
};

class KeyStore {
public:
    virtual ~KeyStore() = default;
    virtual std::expected<std::string, Error> get(std::string_view service, std::string_view account) = 0;
    virtual std::expected<void, Error> set(std::string_view service, std::string_view account,
                                           std::string_view secret) = 0;
    // Removing an item that does not exist gives NotFound.
    virtual std::expected<void, Error> remove(std::string_view service, std::string_view account) = 0;
    // True when what `set` accepts outlives the process.
    virtual bool persistent() = 0;
};

// The process-wide store: the Secret Service when one answers, else an
// in-memory store (with one warning in the log).
std::shared_ptr<KeyStore> system();

// Replaces the process-wide store (tests); nullptr goes back to the default.
void set_system_for_tests(std::shared_ptr<KeyStore> store);

// A store kept in memory only.
std::shared_ptr<KeyStore> make_memory_store();

// The Secret Service store itself, with no fallback.
std::shared_ptr<KeyStore> make_secret_service_store();

// Wraps `primary` the way `system()` wraps the Secret Service store: the first
// time `primary` answers Unavailable (or a probe from `persistent()` does),
// it logs one warning and serves everything from memory from then on.
std::shared_ptr<KeyStore> make_fallback_store(std::shared_ptr<KeyStore> primary);

}  // namespace platform::keystore
