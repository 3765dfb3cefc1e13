/*
 * Checks secret stores at four levels: in memory, a session store wrapped round a primary, the
 * Secret Service itself, and the process-wide store that system() hands out. A FakeKeyStore with
 * scripted failures stands behind the session tests, which compare the returned errors with the
 * fake's items, its call counts and the captured warnings. The rule at the centre is that one
 * Unavailable answer switches a session store off for good: later calls fail without reaching the
 * primary, and the log gets a single warning. Errors of other kinds pass through and change
 * nothing.
 */
#include "platform/keystore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_keystore.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

namespace ks = platform::keystore;
using testsupport::FakeKeyStore;
using testsupport::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The one warning of a session without a Secret Service, for a fake's
// `unavailable()` error.
std::string unavailable_warning(const std::string& reason) {
    // Tests compare this text whole, so the wording here and in the store must change together.
    return "[keychain] no Secret Service answers — secrets cannot be kept on this machine (" + reason + ")";
}

using testsupport::ScopedEnv;

// Lets a loop or table choose the operation: run_op carries it out on a store, fake_op translates
// it for the fake's failure hook.
enum class Op { Get, Set, Remove };

// The switch has no default, so a compiler that checks enum switches can point at an Op added
// without a case. The last return covers a value outside the enumerators.
FakeKeyStore::Op fake_op(Op op) {
    switch (op) {
        case Op::Get: return FakeKeyStore::Op::Get;
        case Op::Set: return FakeKeyStore::Op::Set;
        case Op::Remove: return FakeKeyStore::Op::Remove;
    }
    return FakeKeyStore::Op::Get;
}

const char* op_name(Op op) {
    switch (op) {
        case Op::Get: return "get";
        case Op::Set: return "set";
        case Op::Remove: return "remove";
    }
    return "?";
}

// Runs one operation and returns its error, if any.
std::optional<ks::Error> run_op(ks::KeyStore& store, Op op, std::string_view service = "svc",
                                std::string_view account = "acct") {
    // An empty result means success. The secret a get returns is dropped, so tests that care about
    // the value call the store directly.
    switch (op) {
        case Op::Get:
            if (auto r = store.get(service, account); !r) return r.error();
            return std::nullopt;
        case Op::Set:
            if (auto r = store.set(service, account, "value"); !r) return r.error();
            return std::nullopt;
        case Op::Remove:
            if (auto r = store.remove(service, account); !r) return r.error();
            return std::nullopt;
    }
    return std::nullopt;
}

// A success gives nullopt, which equals no ErrorKind, so an unexpected success fails the
// comparison. Calling error() on an expected that holds a value would be undefined behaviour.
std::optional<ks::ErrorKind> error_kind(const std::expected<std::string, ks::Error>& r) {
    if (r) return std::nullopt;
    return r.error().kind;
}
// The same for set and remove, whose success carries no value.
std::optional<ks::ErrorKind> error_kind(const std::expected<void, ks::Error>& r) {
    if (r) return std::nullopt;
    return r.error().kind;
}

// Secrets worth round-tripping through any store.
const std::vector<std::string>& awkward_secrets() {
    // The empty string is here because an empty secret is still a stored item, different from
    // NotFound. None of these holds a NUL byte: the Secret Service tests share the list, and that
    // store refuses such secrets.
    static const std::vector<std::string> values = {
        "",
        "sk-proj-AbC123_xyz",
        "pässwörd — 鍵 🔑 ünïcödé",
        "  leading and trailing spaces  ",
        "line one\nline two\ttab \"quotes\" 'single' \\backslash",
        std::string(4096, 'k'),
    };
    return values;
}

// ---------------------------------------------------------------------------
// The in-memory store

TEST(KeyStoreMemory, SetGetOverwriteRemove) {
    auto store = ks::make_memory_store();

    EXPECT_EQ(error_kind(store->get("svc", "acct")), ks::ErrorKind::NotFound);
    // Removing what is not there is reported as NotFound, not passed over as a success.
    EXPECT_EQ(error_kind(store->remove("svc", "acct")), ks::ErrorKind::NotFound);

    ASSERT_TRUE(store->set("svc", "acct", "first"));
    // The "<error>" fallback equals none of the stored values, so a failed read shows up as a
    // plain mismatch.
    EXPECT_EQ(store->get("svc", "acct").value_or("<error>"), "first");

    ASSERT_TRUE(store->set("svc", "acct", "second"));
    EXPECT_EQ(store->get("svc", "acct").value_or("<error>"), "second");

    ASSERT_TRUE(store->remove("svc", "acct"));
    EXPECT_EQ(error_kind(store->get("svc", "acct")), ks::ErrorKind::NotFound);
    EXPECT_EQ(error_kind(store->remove("svc", "acct")), ks::ErrorKind::NotFound);
}

TEST(KeyStoreMemory, ValuesComeBackByteForByte) {
    auto store = ks::make_memory_store();
    auto values = awkward_secrets();
    // The length is given because a string built from the bare literal would stop at the NUL and
    // hold just "nul". The full value is 3 + 1 + 6 = 10 bytes.
    values.push_back(std::string("nul\0inside", 10));
    for (const auto& value : values) {
        SCOPED_TRACE(::testing::PrintToString(value));
        ASSERT_TRUE(store->set("svc", "acct", value));
        EXPECT_EQ(store->get("svc", "acct").value_or("<error>"), value);
    }
}

TEST(KeyStoreMemory, ItemsAreKeyedByServiceAndAccountTogether) {
    // Pairs chosen so that a store joining service and account into one
    // string would mix them up.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"svc", "alice"}, {"svc", "bob"}, {"other", "alice"},
        {"a", "bc"},      {"ab", "c"},    {"", "abc"},       {"abc", ""},
    };
    auto store = ks::make_memory_store();
    // All pairs are stored before the first is read, so a collision would have overwritten the
    // earlier value by then. Joined keys would turn both ("a", "bc") and ("ab", "c") into "abc",
    // and index 3 would no longer read "value-3".
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_TRUE(store->set(keys[i].first, keys[i].second, "value-" + std::to_string(i)));

    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(store->get(keys[i].first, keys[i].second).value_or("<error>"), "value-" + std::to_string(i))
            << keys[i].first << " / " << keys[i].second;

    // The two items checked afterwards each share one half of the removed key: bob has its
    // service, and "other" has its account.
    ASSERT_TRUE(store->remove("svc", "alice"));
    EXPECT_EQ(error_kind(store->get("svc", "alice")), ks::ErrorKind::NotFound);
    EXPECT_EQ(store->get("svc", "bob").value_or("<error>"), "value-1");
    EXPECT_EQ(store->get("other", "alice").value_or("<error>"), "value-2");
}

TEST(KeyStoreMemory, IsNotPersistent) { EXPECT_FALSE(ks::make_memory_store()->persistent()); }

// The threads share the store but each keeps to its own account, so every read has exactly one
// right answer whatever the interleaving.
TEST(KeyStoreMemory, ConcurrentWritersAndReadersDoNotInterfere) {
    auto store = ks::make_memory_store();
    constexpr int kThreads = 8, kRounds = 300;
    std::atomic<int> mismatches = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            const std::string account = "acct-" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                const std::string value = account + "-" + std::to_string(i);
                if (!store->set("svc", account, value)) ++mismatches;
                if (store->get("svc", account).value_or("") != value) ++mismatches;
                // Rounds 0, 3, 6 and so on remove the item just written, so the next set creates
                // it anew while the others overwrite. The item must exist at this point, so a
                // failed remove counts as a mismatch.
                if (i % 3 == 0 && !store->remove("svc", account)) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// ---------------------------------------------------------------------------
// A store that does not answer

class KeyStoreSession : public ::testing::Test {
protected:
    // Declared before the store because members are built in order and the store is made from it.
    // Keeping the pointer lets a test script failures and look behind the wrapper.
    std::shared_ptr<FakeKeyStore> primary = std::make_shared<FakeKeyStore>();
    std::shared_ptr<ks::KeyStore> store = ks::make_session_store(primary);
    // Captures from the lowest level up, so the search for leaked secrets covers debug output as
    // well as warnings.
    LogCapture cap{logging::Level::Trace};
    // The reason the fake gives when unavailable, expected again in the warning and in the errors
    // of later calls.
    const std::string down = FakeKeyStore::unavailable().message;

    std::vector<std::string> warnings() const { return cap.messages(logging::Level::Warn); }
};

TEST_F(KeyStoreSession, AnsweringStoreIsUsedAndNothingIsLogged) {
    ASSERT_TRUE(store->set("svc", "acct", "secret"));
    // Read from the fake, not through the store, to show that the write went all the way to the
    // primary.
    EXPECT_EQ(primary->item("svc", "acct"), "secret");

    // Placed behind the wrapper's back: it can be read only if get asks the primary and does not
    // rely on what set has seen.
    primary->put("svc", "other", "from-primary");
    EXPECT_EQ(store->get("svc", "other").value_or("<error>"), "from-primary");

    ASSERT_TRUE(store->remove("svc", "acct"));
    EXPECT_FALSE(primary->has("svc", "acct"));

    EXPECT_TRUE(store->persistent());
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(KeyStoreSession, ErrorsOtherThanUnavailableArePassedThroughAndTheStoreStaysInUse) {
    struct Case {
        Op op;
        ks::Error error;
    };
    const std::vector<Case> cases = {
        {Op::Get, FakeKeyStore::not_found("nothing here")}, {Op::Get, FakeKeyStore::other("locked")},
        {Op::Set, FakeKeyStore::other("refused")},          {Op::Remove, FakeKeyStore::not_found("gone")},
        {Op::Remove, FakeKeyStore::other("denied")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(op_name(c.op)) + ": " + c.error.message);
        // Each case gets a new pair, so a store switched off by one case could not affect the
        // next.
        primary = std::make_shared<FakeKeyStore>();
        store = ks::make_session_store(primary);
        // The n == 1 condition makes the failure happen once, leaving the primary able to accept
        // the later set.
        primary->fail_when = [c](FakeKeyStore::Op op, int n, std::string_view, std::string_view) {
            return n == 1 && op == fake_op(c.op) ? std::optional(c.error) : std::nullopt;
        };

        auto err = run_op(*store, c.op);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->kind, c.error.kind);
        EXPECT_EQ(err->message, c.error.message);

        // A store that had mistaken the error for unavailability would refuse this write.
        ASSERT_TRUE(store->set("svc", "later", "v"));
        EXPECT_EQ(primary->item("svc", "later"), "v");
        EXPECT_TRUE(store->persistent());
    }
    EXPECT_THAT(warnings(), IsEmpty());
}

// No store answers: nothing is kept anywhere, every later call says so
// without asking again, and the store is not persistent.
TEST_F(KeyStoreSession, FirstUnavailableMakesTheStoreUnavailableForTheSession) {
    // Any of the three operations may be the first to find the primary gone, and each must switch
    // the store off by itself.
    for (Op failing : {Op::Get, Op::Set, Op::Remove}) {
        SCOPED_TRACE(op_name(failing));
        // The capture lives for the whole test and gathers one warning per round, so each round
        // checks the growth and not the total.
        const auto warnings_before = warnings().size();
        primary = std::make_shared<FakeKeyStore>();
        // This item must survive the round, which shows that the later set and remove never got
        // through.
        primary->put("svc", "acct", "only-in-primary");
        store = ks::make_session_store(primary);
        primary->fail_when = [failing](FakeKeyStore::Op op, int, std::string_view, std::string_view) {
            return op == fake_op(failing) ? std::optional(FakeKeyStore::unavailable()) : std::nullopt;
        };

        auto err = run_op(*store, failing);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->kind, ks::ErrorKind::Unavailable);
        EXPECT_FALSE(store->persistent());

        // Everything after is unavailable too, even once the primary would answer.
        primary->fail_when = nullptr;
        // Taken after the failing call, so the comparison below counts just the calls made once
        // the store is off.
        const auto calls_before = primary->calls.size();
        // Set goes first: a store that quietly kept the value somewhere else would then answer the
        // get.
        for (Op op : {Op::Set, Op::Get, Op::Remove}) {
            auto later = run_op(*store, op);
            ASSERT_TRUE(later.has_value()) << op_name(op);
            EXPECT_EQ(later->kind, ks::ErrorKind::Unavailable) << op_name(op);
            EXPECT_EQ(later->message, down);
        }
        EXPECT_EQ(primary->calls.size(), calls_before);
        EXPECT_EQ(primary->item("svc", "acct"), "only-in-primary");
        EXPECT_FALSE(store->persistent());

        ASSERT_EQ(warnings().size(), warnings_before + 1);
        EXPECT_EQ(warnings().back(), unavailable_warning(down));
    }
}

TEST_F(KeyStoreSession, PersistentProbesBeforeAnythingIsStored) {
    // Failing get is enough here because persistent() finds out whether the primary answers by
    // reading from it.
    primary->fail_get = FakeKeyStore::unavailable();

    EXPECT_FALSE(store->persistent());
    EXPECT_EQ(primary->get_calls, 1);
    EXPECT_THAT(warnings(), ElementsAre(unavailable_warning(down)));

    // A secret is refused, and the primary never sees it.
    auto stored = store->set("svc", "acct", "secret");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, ks::ErrorKind::Unavailable);
    EXPECT_EQ(primary->set_calls, 0);
    EXPECT_EQ(error_kind(store->get("svc", "acct")), ks::ErrorKind::Unavailable);
    EXPECT_FALSE(store->persistent());
    // Still one get: the second persistent() and the get above were answered from the remembered
    // state.
    EXPECT_EQ(primary->get_calls, 1);
    EXPECT_THAT(warnings(), ElementsAre(unavailable_warning(down)));
}

// The probe may read, but it must not leave a trial item behind or remove anything.
TEST_F(KeyStoreSession, ProbeOfAnsweringStoreChangesNothing) {
    EXPECT_TRUE(store->persistent());
    EXPECT_TRUE(store->persistent());
    EXPECT_THAT(primary->items, IsEmpty());
    EXPECT_EQ(primary->set_calls, 0);
    EXPECT_EQ(primary->remove_calls, 0);
    EXPECT_THAT(warnings(), IsEmpty());

    ASSERT_TRUE(store->set("svc", "acct", "secret"));
    EXPECT_EQ(primary->item("svc", "acct"), "secret");
}

// How many of the 16 sets reach the primary before the store switches off depends on timing, so
// that number is not checked. What must hold is that each caller gets Unavailable and that just
// one of them logs the warning.
TEST_F(KeyStoreSession, ConcurrentFailuresWarnOnceAndAllFail) {
    primary->fail_set = FakeKeyStore::unavailable();
    constexpr int kThreads = 16;
    std::atomic<int> unavailable = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto r = store->set("svc", "acct-" + std::to_string(t), "v" + std::to_string(t));
            if (!r && r.error().kind == ks::ErrorKind::Unavailable) ++unavailable;
        });
    for (auto& th : threads) th.join();

    EXPECT_EQ(unavailable.load(), kThreads);
    EXPECT_THAT(primary->items, IsEmpty());
    EXPECT_THAT(warnings(), ElementsAre(unavailable_warning(down)));
}

TEST_F(KeyStoreSession, SecretsNeverReachTheLog) {
    const std::string secret = "sk-DO-NOT-LOG-4f9a2c";
    // The two sets take different paths: the first error is passed through, the second switches
    // the store off and logs. The secret is in hand on both.
    primary->fail_when = [](FakeKeyStore::Op op, int n, std::string_view, std::string_view) {
        if (op == FakeKeyStore::Op::Set && n == 1) return std::optional(FakeKeyStore::other("refused"));
        if (op == FakeKeyStore::Op::Set && n == 2) return std::optional(FakeKeyStore::unavailable());
        // The lambda's return type is deduced, so each return must have the same type; a bare
        // std::nullopt here would not compile.
        return std::optional<ks::Error>();
    };
    EXPECT_FALSE(store->set("svc", "acct", secret));
    EXPECT_FALSE(store->set("svc", "acct", secret));

    // With nothing captured, the loop below would pass without having looked at a message.
    ASSERT_FALSE(cap.records().empty());
    for (const auto& r : cap.records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
}

// ---------------------------------------------------------------------------
// The Secret Service store with no session bus to reach

TEST(KeyStoreSecretServiceNoBus, EveryOperationIsUnavailable) {
    for (const char* address : {"unix:path=/nonexistent", "disabled:"}) {
        // Set before the store is made and kept through its operations, so that none of them can
        // find a real session bus.
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
        auto store = ks::make_secret_service_store();
        for (Op op : {Op::Get, Op::Set, Op::Remove}) {
            SCOPED_TRACE(std::string(address) + " " + op_name(op));
            auto err = run_op(*store, op);
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->kind, ks::ErrorKind::Unavailable);
            EXPECT_FALSE(err->message.empty());
        }
        // True although each operation has just failed: this store does not probe. Noticing that
        // no service answers is left to the session store wrapped round it.
        EXPECT_TRUE(store->persistent());
    }
}

TEST(KeyStoreSecretServiceNoBus, RefusesSecretsThatWouldBeCutShort) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    // The seven bytes are "abc", a NUL and "def". libsecret's password calls take C strings, so
    // passing this on would keep just "abc".
    auto r = ks::make_secret_service_store()->set("svc", "acct", std::string("abc\0def", 7));
    ASSERT_FALSE(r);
    // The kind is Other even though no bus can be reached, so the value is refused for its content
    // before the service is asked. Unavailable would wrongly switch a session store off.
    EXPECT_EQ(r.error().kind, ks::ErrorKind::Other);
}

// ---------------------------------------------------------------------------
// The process-wide store

TEST(KeyStoreSystem, ReplacementIsWhatEveryoneGets) {
    auto fake = std::make_shared<FakeKeyStore>();
    ks::set_system_for_tests(fake);
    // Compares pointers: callers get the very object that was installed, with no session store
    // around it.
    EXPECT_EQ(ks::system(), fake);
    ASSERT_TRUE(ks::system()->set("svc", "acct", "v"));
    EXPECT_EQ(fake->item("svc", "acct"), "v");
}

TEST(KeyStoreSystem, DefaultIsCreatedOnceAndRestoredByNullptr) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    auto fake = std::make_shared<FakeKeyStore>();
    // Installing a fake first makes the effect of nullptr visible, since the default must then be
    // a different object.
    ks::set_system_for_tests(fake);
    ks::set_system_for_tests(nullptr);

    auto first = ks::system();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, fake);
    // Callers must share one instance, or each would discover the missing service anew and log its
    // own warning.
    EXPECT_EQ(ks::system(), first);
}

// With no Secret Service the process-wide store keeps nothing anywhere: a
// secret that is "kept" must still be there at the next launch.
TEST(KeyStoreSystem, DefaultIsUnavailableWithOneWarningWhenNoBusAnswers) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    LogCapture cap;
    ks::set_system_for_tests(nullptr);
    auto store = ks::system();

    // This probe is what switches the store off; the calls after it are answered from that state.
    EXPECT_FALSE(store->persistent());
    auto stored = store->set("svc", "acct", "secret");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, ks::ErrorKind::Unavailable);
    // Goes through system() again to show that the state belongs to the shared store and not to
    // this test's pointer.
    EXPECT_EQ(error_kind(ks::system()->get("svc", "acct")), ks::ErrorKind::Unavailable);
    EXPECT_EQ(error_kind(store->remove("svc", "acct")), ks::ErrorKind::Unavailable);
    EXPECT_FALSE(store->persistent());

    const auto warned = cap.messages(logging::Level::Warn);
    // An assertion that stops the test, because the next line reads the first element.
    ASSERT_EQ(warned.size(), 1u);
    // Just the fixed opening is compared, as the reason in brackets comes from the failed
    // connection.
    EXPECT_THAT(warned[0], ::testing::StartsWith("[keychain] no Secret Service answers — secrets cannot be kept"));
}

TEST(KeyStoreSystem, DefaultIsUnavailableFromTheFirstOperationWithoutAProbe) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    LogCapture cap;
    ks::set_system_for_tests(nullptr);

    // No persistent() call comes first, so the set itself has to meet the failure, switch the
    // store off and log the warning.
    EXPECT_EQ(error_kind(ks::system()->set("svc", "acct", "secret")), ks::ErrorKind::Unavailable);
    EXPECT_EQ(error_kind(ks::system()->get("svc", "acct")), ks::ErrorKind::Unavailable);
    EXPECT_FALSE(ks::system()->persistent());
    EXPECT_EQ(cap.messages(logging::Level::Warn).size(), 1u);
}

// ---------------------------------------------------------------------------
// Against a real Secret Service. These run only under
// tests/support/with-keyring.sh (ctest: keyring.RealSecretService). They come
// last in this file because the session bus connection, once made, is kept for
// the life of the process, which would defeat the no-bus tests above.

class KeyStoreRealSecretService : public ::testing::Test {
protected:
    // The bare store, with no session wrapper, so errors from the service reach the test as they
    // are.
    std::shared_ptr<ks::KeyStore> store = ks::make_secret_service_store();
    // A service name of our own, so that runs never see each other's items.
    std::string service = "com.kelvor.voice-agent.test." + std::to_string(::getpid()) + "." +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();

    // Runs even when an assertion has ended the test early, so the keyring is not left with these
    // accounts. Results are ignored because a test rarely uses all three names and the rest give
    // NotFound.
    void TearDown() override {
        for (const char* account : {"acct", "alice", "bob"}) (void)store->remove(service, account);
    }
};

TEST_F(KeyStoreRealSecretService, RoundTrip) {
    EXPECT_TRUE(store->persistent());
    EXPECT_EQ(error_kind(store->get(service, "acct")), ks::ErrorKind::NotFound);
    EXPECT_EQ(error_kind(store->remove(service, "acct")), ks::ErrorKind::NotFound);

    auto stored = store->set(service, "acct", "first");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(store->get(service, "acct").value_or("<error>"), "first");

    // Overwriting replaces the item rather than adding a second one.
    ASSERT_TRUE(store->set(service, "acct", "second"));
    EXPECT_EQ(store->get(service, "acct").value_or("<error>"), "second");

    ASSERT_TRUE(store->remove(service, "acct"));
    EXPECT_EQ(error_kind(store->get(service, "acct")), ks::ErrorKind::NotFound);
    EXPECT_EQ(error_kind(store->remove(service, "acct")), ks::ErrorKind::NotFound);
}

TEST_F(KeyStoreRealSecretService, ValuesComeBackExactly) {
    for (const auto& value : awkward_secrets()) {
        // The trace shows at most 40 bytes, which keeps the 4096-byte value from filling the
        // output.
        SCOPED_TRACE(::testing::PrintToString(value.substr(0, 40)));
        auto stored = store->set(service, "acct", value);
        ASSERT_TRUE(stored) << stored.error().message;
        auto read = store->get(service, "acct");
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, value);
    }
}

TEST_F(KeyStoreRealSecretService, AccountsAndServicesAreKeptApart) {
    // This name starts with the first service's name, so a lookup that matched by prefix would mix
    // the two.
    const std::string other_service = service + ".other";
    ASSERT_TRUE(store->set(service, "alice", "alice-secret"));
    ASSERT_TRUE(store->set(service, "bob", "bob-secret"));
    ASSERT_TRUE(store->set(other_service, "alice", "other-alice"));

    EXPECT_EQ(store->get(service, "alice").value_or("<error>"), "alice-secret");
    EXPECT_EQ(store->get(service, "bob").value_or("<error>"), "bob-secret");
    EXPECT_EQ(store->get(other_service, "alice").value_or("<error>"), "other-alice");

    ASSERT_TRUE(store->remove(service, "alice"));
    EXPECT_EQ(error_kind(store->get(service, "alice")), ks::ErrorKind::NotFound);
    EXPECT_EQ(store->get(service, "bob").value_or("<error>"), "bob-secret");
    EXPECT_EQ(store->get(other_service, "alice").value_or("<error>"), "other-alice");
    (void)store->remove(other_service, "alice");
}

TEST_F(KeyStoreRealSecretService, ItemsAreFoundUnderTheSchemaName) {
    // Items stored by earlier versions are found by schema name and
    // attributes; renaming either would lose every user's secrets.
    ASSERT_TRUE(store->set(service, "alice", "stored-by-the-store"));

    // Zeroed so that the attribute entries after the two filled in below stay null, which is how
    // libsecret finds the end of the list.
    SecretSchema schema{};
    schema.name = "com.kelvor.voice-agent.Password";
    // Without the flag that ignores the name, libsecret matches on the schema name as well as the
    // attributes, so a renamed schema fails this test.
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};

    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the final nullptr ends the list.
    gchar* password = secret_password_lookup_sync(&schema, nullptr, &error, "service", service.c_str(), "account",
                                                   "alice", nullptr);
    // libsecret reports a missing item as a null password with no error, so both results need
    // checking.
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(password, nullptr);
    EXPECT_STREQ(password, "stored-by-the-store");
    // Passwords from libsecret are released with its own function, which also clears the memory.
    secret_password_free(password);

    // And what others store that way is read back.
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "written elsewhere", "from-outside",
                                           nullptr, &error, "service", service.c_str(), "account", "bob", nullptr))
        << (error ? error->message : "");
    EXPECT_EQ(store->get(service, "bob").value_or("<error>"), "from-outside");
}

TEST_F(KeyStoreRealSecretService, ProcessWideStoreStaysOnTheSecretService) {
    LogCapture cap;
    // Asks for a fresh default, because one that had met Unavailable earlier would stay off for
    // the rest of the process.
    ks::set_system_for_tests(nullptr);

    EXPECT_TRUE(ks::system()->persistent());
    ASSERT_TRUE(ks::system()->set(service, "acct", "through-system"));
    // Written through the process-wide store and read through the fixture's own, which shows that
    // both reach the same service.
    EXPECT_EQ(store->get(service, "acct").value_or("<error>"), "through-system");
    EXPECT_TRUE(ks::system()->persistent());
    EXPECT_THAT(cap.messages(logging::Level::Warn), IsEmpty());
}

}  // namespace
