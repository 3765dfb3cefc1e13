// The platform key store: where secrets live instead of plain files.
// On this platform it is the Secret Service (libsecret). When no Secret
// Service answers, the store says so (ErrorKind::Unavailable, and
// `persistent()` is false): nothing is kept in memory in its place, so a
// secret that cannot outlive the process is never reported as kept.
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

// The process-wide store: the Secret Service. When none answers, every
// operation gives Unavailable for the rest of the session (with one warning
// in the log) and `persistent()` is false.
std::shared_ptr<KeyStore> system();

// Replaces the process-wide store (tests); nullptr goes back to the default.
void set_system_for_tests(std::shared_ptr<KeyStore> store);

// A store kept in memory only: for tests (it is never the system store).
std::shared_ptr<KeyStore> make_memory_store();

// The Secret Service store itself, with no fallback.
std::shared_ptr<KeyStore> make_secret_service_store();

// Wraps `primary` the way `system()` wraps the Secret Service store: the first
// time `primary` answers Unavailable (or a probe from `persistent()` does),
// it logs one warning and from then on answers Unavailable itself without
// asking `primary` again; `persistent()` is then false.
std::shared_ptr<KeyStore> make_session_store(std::shared_ptr<KeyStore> primary);

}  // namespace platform::keystore
