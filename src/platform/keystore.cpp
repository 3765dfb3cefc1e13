/*
 * Keeps secrets under a service and account pair, either in process memory or in the desktop
 * keyring through libsecret. The process-wide store stacks two layers: the outer one forwards
 * calls to the keyring store and remembers the first Unavailable answer, after which it refuses
 * calls itself. The keyring store checks for a session bus before it calls libsecret and turns
 * GLib errors into an ErrorKind; that kind decides whether the outer layer shuts. The memory store
 * stands apart and is handed out by its own factory.
 */
#include "platform/keystore.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "logging.h"

namespace platform::keystore {

namespace {

// ---------------------------------------------------------------------------
// In-memory store

class MemoryStore final : public KeyStore {
public:
    // Secrets are overwritten before the map frees their buffers, so they do not linger in
    // released heap memory.
    ~MemoryStore() override {
        for (auto& [key, secret] : items_) wipe(secret);
    }

    std::expected<std::string, Error> get(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find(Key(service, account));
        if (it == items_.end()) return std::unexpected(Error{ErrorKind::NotFound, "no such item"});
        return it->second;
    }

    std::expected<void, Error> set(std::string_view service, std::string_view account,
                                   std::string_view secret) override {
        std::lock_guard lock(mutex_);
        // try_emplace leaves an existing value alone, so it can be wiped before the new one goes
        // in. assign by itself could leave old bytes behind: 3 characters written over 8 keep part
        // of the old tail, and a longer value may move to a new buffer and free the old one
        // unwiped.
        auto [it, inserted] = items_.try_emplace(Key(service, account));
        if (!inserted) wipe(it->second);
        it->second.assign(secret);
        return {};
    }

    std::expected<void, Error> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find(Key(service, account));
        if (it == items_.end()) return std::unexpected(Error{ErrorKind::NotFound, "no such item"});
        // The wipe has to come first: erase frees the string, and its bytes are out of reach
        // afterwards.
        wipe(it->second);
        items_.erase(it);
        return {};
    }

    bool persistent() override { return false; }

private:
    using Key = std::pair<std::string, std::string>;

    // A plain memset on memory about to be freed may be optimised away; explicit_bzero is not. The
    // length is unchanged, so the string holds zero bytes until it is reassigned or destroyed.
    static void wipe(std::string& s) {
        if (!s.empty()) ::explicit_bzero(s.data(), s.size());
    }

    // Guards items_. get makes its copy while holding it, so another thread cannot wipe the entry
    // halfway through.
    std::mutex mutex_;
    std::map<Key, std::string> items_;
};

// ---------------------------------------------------------------------------
// Secret Service store (libsecret)

const SecretSchema* password_schema() {
    // Built once, on first use, and kept until the process ends, so the returned pointer stays
    // valid for libsecret.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        // With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it would
        // hide items stored under the old name.
        s.name = "com.kelvor.voice-agent.Password";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The null name marks the end of the attribute list.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Errors that mean nobody is there to answer, as opposed to a store that
// answered and refused.
bool means_unreachable(const GError* error) {
    // Error codes are plain integers that mean something only within their domain, so the domain
    // is compared first. `error` must not be null.
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
            case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return true;
            // Any other bus error, such as access denied, is taken as an answer: it becomes Other
            // and does not shut the session store.
            default:
                return false;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_NOT_FOUND:           // socket path missing
            case G_IO_ERROR_FAILED:              // connecting to the bus failed
            case G_IO_ERROR_CONNECTION_REFUSED:
            case G_IO_ERROR_CLOSED:              // bus went away
            case G_IO_ERROR_BROKEN_PIPE:
            case G_IO_ERROR_TIMED_OUT:           // call to the service timed out
                return true;
            default:
                return false;
        }
    }
    return false;
}

// Takes ownership of `error` and frees it.
Error to_error(GError* error, bool from_bus) {
    // A failed bus connection is Unavailable whatever its code; for a libsecret call the code
    // decides. The message is copied before the error that owns it is freed.
    Error out;
    out.kind = (from_bus || means_unreachable(error)) ? ErrorKind::Unavailable : ErrorKind::Other;
    out.message = error->message ? error->message : "unknown Secret Service error";
    g_error_free(error);
    return out;
}

// Checks that a session bus can be had at all; libsecret would fail the same
// way, but the error from here is unambiguous.
std::expected<void, Error> reach_session_bus() {
    GError* error = nullptr;
    // This is the process's shared connection, so the unref below gives back one reference and
    // does not take the bus away from other users.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (!error) return std::unexpected(Error{ErrorKind::Unavailable, "no session bus"});
        return std::unexpected(to_error(error, /*from_bus=*/true));
    }
    if (error) g_error_free(error);
    g_object_unref(bus);
    return {};
}

// A copy of a secret that is wiped when it goes out of scope.
class SecretCopy {
public:
    // libsecret takes a NUL-terminated string, which a string_view does not promise, hence the
    // copy.
    explicit SecretCopy(std::string_view s) : value_(s) {}
    ~SecretCopy() {
        if (!value_.empty()) ::explicit_bzero(value_.data(), value_.size());
    }
    SecretCopy(const SecretCopy&) = delete;
    SecretCopy& operator=(const SecretCopy&) = delete;
    const char* c_str() const { return value_.c_str(); }

private:
    std::string value_;
};

// Holds no state between calls; each operation is a blocking round trip. The attribute names
// passed to libsecret must match those in password_schema(), and each variadic list must end in
// nullptr.
class SecretServiceStore final : public KeyStore {
public:
    std::expected<std::string, Error> get(std::string_view service, std::string_view account) override {
        if (auto bus = reach_session_bus(); !bus) return std::unexpected(bus.error());
        const std::string svc(service), acct(account);
        GError* error = nullptr;
        gchar* password = secret_password_lookup_sync(password_schema(), nullptr, &error,
                                                       "service", svc.c_str(), "account", acct.c_str(), nullptr);
        // A null password can mean two things, so the error is looked at first: with an error the
        // lookup failed, without one no item matched.
        if (error) {
            if (password) secret_password_free(password);
            return std::unexpected(to_error(error, false));
        }
        if (!password) return std::unexpected(Error{ErrorKind::NotFound, "no such item in the keyring"});
        std::string out(password);
        // Clears libsecret's buffer before freeing it, which a plain g_free would not do.
        secret_password_free(password);
        return out;
    }

    std::expected<void, Error> set(std::string_view service, std::string_view account,
                                   std::string_view secret) override {
        // The Secret Service takes text; a NUL would silently cut the secret.
        if (secret.find('\0') != std::string_view::npos)
            return std::unexpected(Error{ErrorKind::Other, "secret contains a NUL byte"});
        if (auto bus = reach_session_bus(); !bus) return std::unexpected(bus.error());
        const std::string svc(service), acct(account);
        // The label is for people browsing their keyring; lookups go by the two attributes, so its
        // wording can change without losing items.
        const std::string label = "Kelvor Voice Agent (" + acct + ")";
        const SecretCopy password(secret);
        GError* error = nullptr;
        // Storing under attributes that already exist in the collection updates that item, so a
        // second set for the same account replaces the secret.
        gboolean ok = secret_password_store_sync(password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 password.c_str(), nullptr, &error,
                                                 "service", svc.c_str(), "account", acct.c_str(), nullptr);
        if (error) return std::unexpected(to_error(error, false));
        if (!ok) return std::unexpected(Error{ErrorKind::Other, "the keyring refused to store the item"});
        return {};
    }

    std::expected<void, Error> remove(std::string_view service, std::string_view account) override {
        if (auto bus = reach_session_bus(); !bus) return std::unexpected(bus.error());
        const std::string svc(service), acct(account);
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(password_schema(), nullptr, &error,
                                                      "service", svc.c_str(), "account", acct.c_str(), nullptr);
        if (error) return std::unexpected(to_error(error, false));
        // False without an error means that nothing matched, which is reported as NotFound just as
        // MemoryStore does.
        if (!removed) return std::unexpected(Error{ErrorKind::NotFound, "no such item in the keyring"});
        return {};
    }

    // Describes what the keyring does with an item, without asking whether one answers;
    // SessionStore adds that check.
    bool persistent() override { return true; }
};

// ---------------------------------------------------------------------------
// The process-wide store: the Secret Service, until it turns out that none
// answers; from then on the store reports itself unavailable for the rest of
// the session without asking again (a missing service can cost a D-Bus
// timeout per call). Nothing falls back to memory: a secret that cannot be
// kept must fail to be kept, so that callers tell the user and leave no
// half-made sign-in behind.

constexpr std::string_view kProbeService = "com.kelvor.voice-agent.probe";
// Nothing here stores an item under this pair, so the usual reply to the probe is NotFound, which
// is proof enough that a service answered.
constexpr std::string_view kProbeAccount = "probe";

class SessionStore final : public KeyStore {
public:
    explicit SessionStore(std::shared_ptr<KeyStore> primary) : primary_(std::move(primary)) {}

    std::expected<std::string, Error> get(std::string_view service, std::string_view account) override {
        return run([&](KeyStore& s) { return s.get(service, account); });
    }

    std::expected<void, Error> set(std::string_view service, std::string_view account,
                                   std::string_view secret) override {
        return run([&](KeyStore& s) { return s.set(service, account, secret); });
    }

    std::expected<void, Error> remove(std::string_view service, std::string_view account) override {
        return run([&](KeyStore& s) { return s.remove(service, account); });
    }

    // The first call costs a lookup in primary_. Any outcome but Unavailable counts as an answer,
    // NotFound and Other included, and probed_ then spares later calls the lookup.
    bool persistent() override {
        {
            std::lock_guard lock(mutex_);
            if (unavailable_) return false;
            if (probed_) return primary_->persistent();
        }
        auto probe = primary_->get(kProbeService, kProbeAccount);
        if (!probe && probe.error().kind == ErrorKind::Unavailable) {
            mark_unavailable(probe.error().message);
            return false;
        }
        // The probe ran without the lock, so another thread may have shut the store meanwhile;
        // that verdict outweighs the answer this probe got.
        std::lock_guard lock(mutex_);
        if (unavailable_) return false;
        probed_ = true;
        return primary_->persistent();
    }

private:
    // The lock is not held while `op` runs, since a D-Bus call can block for long and would hold
    // up other threads. Calls already under way when the store shuts therefore still finish
    // against primary_. NotFound and Other pass through and leave the store open. The deduced
    // return type lets one body serve both expected<std::string> and expected<void>.
    template <class Op>
    auto run(Op op) -> decltype(op(std::declval<KeyStore&>())) {
        {
            std::lock_guard lock(mutex_);
            if (unavailable_) return std::unexpected(Error{ErrorKind::Unavailable, reason_});
        }
        auto result = op(*primary_);
        if (!result && result.error().kind == ErrorKind::Unavailable) mark_unavailable(result.error().message);
        return result;
    }

    void mark_unavailable(const std::string& reason) {
        {
            std::lock_guard lock(mutex_);
            // Several threads may fail together: the first one in records its reason and goes on
            // to log, and the others leave here, which keeps it to one warning.
            if (unavailable_) return;
            unavailable_ = true;
            reason_ = reason;
        }
        // Logged after the lock is released, so slow logging holds up no other caller.
        logging::warn("[keychain] no Secret Service answers — secrets cannot be kept on this machine ({})", reason);
    }

    // Guards unavailable_, probed_ and reason_. primary_ is set in the constructor and not
    // reassigned, so run() and persistent() may use it without the lock.
    std::mutex mutex_;
    std::shared_ptr<KeyStore> primary_;
    // Goes from false to true at most once. It is tested before probed_, so a service that
    // vanishes after a good probe still turns persistent() false.
    bool unavailable_ = false;
    bool probed_ = false;
    std::string reason_;
};

std::mutex g_system_mutex;
// Never destroyed: a thread still saving settings while the process exits
// must not meet a store that static destruction already took away.
std::shared_ptr<KeyStore>& system_slot() {
    static auto* slot = new std::shared_ptr<KeyStore>;
    return *slot;
}

}  // namespace

std::shared_ptr<KeyStore> make_memory_store() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<KeyStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

std::shared_ptr<KeyStore> make_session_store(std::shared_ptr<KeyStore> primary) {
    return std::make_shared<SessionStore>(std::move(primary));
}

std::shared_ptr<KeyStore> system() {
    std::lock_guard lock(g_system_mutex);
    auto& slot = system_slot();
    // Building the store contacts nothing; the bus is first tried by the first operation. After
    // set_system_for_tests(nullptr) a new store is built here, with no memory of an earlier
    // failure.
    if (!slot) slot = make_session_store(make_secret_service_store());
    return slot;
}

void set_system_for_tests(std::shared_ptr<KeyStore> store) {
    std::lock_guard lock(g_system_mutex);
    // Callers that already hold the old store keep it alive and go on using it; later system()
    // calls see the new one.
    system_slot() = std::move(store);
}

}  // namespace platform::keystore
