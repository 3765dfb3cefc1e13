// A scriptable key store for tests: items live in a plain map, each
// operation can be made to fail, and every call is counted and recorded.
//
//   auto store = std::make_shared<testsupport::FakeKeyStore>();
//   store->fail_set = testsupport::FakeKeyStore::unavailable();
//   platform::keystore::set_system_for_tests(store);
//
// For failures that depend on the call (the second `set`, one account only),
// use `fail_when`; it is asked before the sticky `fail_*` fields.
//
// Calls from the code under test are serialised by an internal mutex; read
// and change the public fields from the test only while nothing else runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keystore.h"

namespace testsupport {

class FakeKeyStore : public platform::keystore::KeyStore {
public:
    using Error = platform::keystore::Error;
    using ErrorKind = platform::keystore::ErrorKind;

    enum class Op { Get, Set, Remove };

    struct Call {
        Op op;
        std::string service;
        std::string account;
        bool operator==(const Call&) const = default;
    };

    // Items by (service, account).
    std::map<std::pair<std::string, std::string>, std::string> items;

    // What `persistent()` answers.
    bool persistent_value = true;

    // Sticky failures: while set, every call of that kind fails with it and
    // leaves `items` alone.
    std::optional<Error> fail_get;
    std::optional<Error> fail_set;
    std::optional<Error> fail_remove;

    // Per-call failures: `n` is the 1-based number of this call of `op`.
    std::function<std::optional<Error>(Op op, int n, std::string_view service, std::string_view account)> fail_when;

    int get_calls = 0;
    int set_calls = 0;
    int remove_calls = 0;
    int persistent_calls = 0;
    std::vector<Call> calls;  // get, set and remove, in order

    static Error unavailable(std::string message = "no store answers") {
        return Error{ErrorKind::Unavailable, std::move(message)};
    }
    static Error other(std::string message = "the store refused") {
        return Error{ErrorKind::Other, std::move(message)};
    }
    // A collection the user has not unlocked: the store answers, but not
    // with the item.
    static Error locked(std::string message = "the collection is locked") {
        return Error{ErrorKind::Other, std::move(message)};
    }
    static Error not_found(std::string message = "no such item") {
        return Error{ErrorKind::NotFound, std::move(message)};
    }

    void put(std::string_view service, std::string_view account, std::string_view secret) {
        items[{std::string(service), std::string(account)}] = std::string(secret);
    }
    std::optional<std::string> item(std::string_view service, std::string_view account) const {
        auto it = items.find({std::string(service), std::string(account)});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    bool has(std::string_view service, std::string_view account) const { return item(service, account).has_value(); }

    std::expected<std::string, Error> get(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin(Op::Get, ++get_calls, fail_get, service, account)) return std::unexpected(*e);
        auto it = items.find({std::string(service), std::string(account)});
        if (it == items.end()) return std::unexpected(not_found());
        return it->second;
    }

    std::expected<void, Error> set(std::string_view service, std::string_view account,
                                   std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin(Op::Set, ++set_calls, fail_set, service, account)) return std::unexpected(*e);
        items[{std::string(service), std::string(account)}] = std::string(secret);
        return {};
    }

    std::expected<void, Error> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin(Op::Remove, ++remove_calls, fail_remove, service, account)) return std::unexpected(*e);
        if (items.erase({std::string(service), std::string(account)}) == 0) return std::unexpected(not_found());
        return {};
    }

    bool persistent() override {
        std::lock_guard lock(mutex_);
        ++persistent_calls;
        return persistent_value;
    }

private:
    std::optional<Error> begin(Op op, int n, const std::optional<Error>& sticky, std::string_view service,
                               std::string_view account) {
        calls.push_back({op, std::string(service), std::string(account)});
        if (fail_when)
            if (auto e = fail_when(op, n, service, account)) return e;
        return sticky;
    }

    std::mutex mutex_;
};

}  // namespace testsupport
