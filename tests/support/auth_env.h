// The surroundings of an account test: a fresh HOME, a scriptable key store,
// the fake platform as the platform, captured log lines, a headless
// application that records emitted events, and recording neighbours.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <initializer_list>
#include <vector>

#include "auth.h"
#include "platform/headless.h"
#include "platform/launcher.h"
#include "support/fake_keystore.h"
#include "support/fake_platform.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace testsupport {

// One event as the application's observer received it. The ordered JSON type keeps the payload's
// members in insertion order, so a test can check that order too.
struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
};

// Sets process-wide hooks in its constructor and clears the neighbours in its destructor, so two
// of these must not live at once. The hooks capture `this`; the mutex and atomics rule out
// copying, which keeps that pointer valid.
class AuthEnv {
public:
    AuthEnv() {
        platform::keystore::set_system_for_tests(keystore);
        // Writes under the same lock that events() reads under, so a test may look while events
        // are still being emitted.
        app.set_event_observer([this](const std::optional<std::string>&, const std::string& event,
                                      const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({event, payload});
        });
        // The three callbacks are positional: stream cancel, reconcile, uploader wake. Reconcile
        // returns whatever the test put in reconcile_error, which is read without a lock, so set
        // it before starting the action under test.
        auth::set_neighbours({[this](auth::fw::AppHandle&) { ++stream_cancels; },
                              [this](auth::fw::AppHandle&) -> std::optional<std::string> {
                                  ++reconciles;
                                  return reconcile_error;
                              },
                              [this](auth::fw::AppHandle&) { ++uploader_wakes; }});
        auth::reset_published_token_slot_for_tests();
        auth::discard_google_identity();
    }
    ~AuthEnv() {
        // Comes first, while the neighbours are still set and all members exist: members are
        // destroyed only after this body ends.
        auth::wait_for_revocations_for_tests(std::chrono::seconds(10));
        auth::set_neighbours({});
        auth::reset_published_token_slot_for_tests();
        auth::discard_google_identity();
        platform::launcher::set_system_for_tests(nullptr);
    }

    // A signed-in Keychain and auth.json for `email`, as a previous run left them.
    std::string seed_session(const std::string& email, bool verified = false) {
        platform_.add_account(email, "pw", verified);
        const std::string token = platform_.issue_token(email);
        keystore->put(auth::kKeyStoreService, auth::kTokenAccount, token);
        auth::AuthCache cache;
        cache.email = email;
        cache.emailVerified = verified;
        // Derived from the same token that went into the key store, so the cache file and the
        // stored token agree.
        cache.tokenId = auth::token_id(token);
        write_file(cache_file(), auth::cache_text(cache));
        return token;
    }

    std::filesystem::path cache_file() const { return home.settings() / "auth.json"; }
    std::string stored_token() const {
        // The placeholder lets a test compare plain strings whether or not a token is stored.
        return keystore->item(auth::kKeyStoreService, auth::kTokenAccount).value_or("<none>");
    }

    std::vector<Emitted> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Emitted> events_named(const std::string& name) const {
        std::vector<Emitted> out;
        // Filters a copy, so the lock is held only while copying and the events keep their order.
        for (auto& e : events())
            if (e.event == name) out.push_back(e);
        return out;
    }

    TempHome home;
    std::shared_ptr<FakeKeyStore> keystore = std::make_shared<FakeKeyStore>();
    LogCapture logs;

private:
    // Declared before the reference and as_platform below, whose initializers use it; members are
    // built in declaration order.
    FakePlatform platform_;

public:
    FakePlatform& platform = platform_;
    AsPlatform as_platform{platform_.server()};
    platform::framework::HeadlessApp app{platform::framework::Context{}, platform::framework::Callbacks{}};

    std::atomic<int> stream_cancels{0};
    std::atomic<int> reconciles{0};
    std::atomic<int> uploader_wakes{0};
    std::optional<std::string> reconcile_error;

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

// An account test signed in as `email`: its surroundings, the device token
// and a fresh account state.
struct SignedIn {
    AuthEnv env;
    std::string token;
    std::shared_ptr<auth::AuthState> state;
    explicit SignedIn(const std::string& email) {
        token = env.seed_session(email, true);
        // Created after the seeding, so the key store and auth.json are already filled when the
        // state comes into being.
        state = auth::AuthState::create();
    }
    // The requests to the platform under any of `prefixes`, in order.
    std::vector<ServerRequest> sent_under(std::initializer_list<std::string_view> prefixes) const {
        std::vector<ServerRequest> out;
        for (auto& r : env.platform.requests())
            for (auto prefix : prefixes)
                if (std::string_view(r.path).starts_with(prefix)) {
                    out.push_back(r);
                    // Lists a request once even if several prefixes match: with "/a" and "/a/b",
                    // the path "/a/b/c" appears a single time.
                    break;
                }
        return out;
    }
};

}  // namespace testsupport
