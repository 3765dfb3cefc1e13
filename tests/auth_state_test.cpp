/*
 * Exercises the stored sign-in state against AuthEnv, whose fake key store, platform, settings
 * folder and log let a test arrange both halves of a session and watch the outcome. A session is a
 * device token in the key store plus a cache file whose tokenId is the hash of that token. The
 * start-up tests seed the pair, often damage one half, call AuthState::create() and check the
 * status, the files, the key store and the warnings. The bearer belongs to the process and follows
 * the first AuthState, so the order of creation matters. Later changes go through live_cache and
 * store_live_cache under update_lock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auth.h"
#include "support/auth_env.h"

using testsupport::AuthEnv;
using testsupport::FakeKeyStore;
using testsupport::read_file;
using testsupport::write_file;
using Level = logging::Level;

namespace {

// Compared byte for byte: two-space indent, this key order, zero counters written out, and no
// newline after the closing brace.
const std::string kExactForm = R"({
  "email": "a@example.com",
  "emailVerified": true,
  "deviceId": "dev-9",
  "unauthorizedStrikes": 0,
  "firstUnauthorizedAt": 0,
  "tokenId": "abc"
})";

}  // namespace

TEST(AuthCache, WrittenFormIsExact) {
    auth::AuthCache c;
    c.email = "a@example.com";
    c.emailVerified = true;
    c.deviceId = "dev-9";
    c.tokenId = "abc";
    // The two counters were never assigned, so this also pins their defaults to 0.
    EXPECT_EQ(auth::cache_text(c), kExactForm);
    EXPECT_EQ(auth::parse_cache(kExactForm).value(), c);
}

TEST(AuthCache, StrictReading) {
    struct Case {
        std::string text;
        std::string category;  // "" when it reads
        // Lines count from 1, so a line of 0 marks a case whose position is not compared.
        std::size_t line = 0, column = 0;
    };
    // A position points at the last character of the offending token: in {"email":null} the key
    // takes columns 2 to 8, the colon 9 and null 10 to 13, hence 13. The strike counter holds 32
    // bits, so 4294967295 reads and one more is a Data error; the time reads up to
    // 18446744073709551615, the largest 64-bit value.
    const Case cases[] = {
        {R"({"email":"a@b","future":{"x":[1,2],"x":3}})", ""},  // unknown keys, whatever they hold
        {R"({"email":"a@b","future":1,"future":2})", "Data"},  // but no key twice
        {R"({})", ""},
        {R"({"unauthorizedStrikes":4294967295,"firstUnauthorizedAt":18446744073709551615})", ""},
        {R"({"email":"a@b","email":"c@d"})", "Data", 1, 22},
        {R"({"email":null})", "Data", 1, 13},
        {"{\n  \"emailVerified\": \"yes\"\n}", "Data", 2, 24},
        {R"({"unauthorizedStrikes":-1})", "Data"},
        {R"({"unauthorizedStrikes":4294967296})", "Data"},
        {R"({"firstUnauthorizedAt":1.5})", "Data"},
        {R"(["a"])", "Data"},
        {R"({"email":"a@b"} x)", "Syntax"},
        {R"({"email" "a@b"})", "Syntax", 1, 14},
        {"", "Eof"},
        {R"({"email":"a@b",)", "Eof"},
    };
    for (const Case& c : cases) {
        auto parsed = auth::parse_cache(c.text);
        if (c.category.empty()) {
            EXPECT_TRUE(parsed) << c.text << " -> " << (parsed ? "" : parsed.error().message);
            continue;
        }
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().category, c.category) << c.text << " -> " << parsed.error().message;
        if (c.line) {
            EXPECT_EQ(parsed.error().line, c.line) << c.text;
            EXPECT_EQ(parsed.error().column, c.column) << c.text;
        }
    }
    auto defaults = auth::parse_cache(R"({"email":"a@b","newKey":true})").value();
    EXPECT_EQ(defaults.email, "a@b");
    EXPECT_FALSE(defaults.emailVerified);
    EXPECT_EQ(defaults.tokenId, "");
}

// Start-up compares this digest of the stored token with the cached tokenId. A change of letter
// case or encoding would make existing caches look like those of another sign-in.
TEST(AuthCache, TokenIdIsTheSha256InLowercaseHex) {
    EXPECT_EQ(auth::token_id("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(auth::token_id(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- Start-up reconcile ---------------------------------------------------------------

TEST(AuthStartup, ATokenWithAMatchingCacheIsHeldAndNothingIsWritten) {
    AuthEnv env;
    const std::string token = env.seed_session("a@example.com", true);
    // The text alone would not reveal a rewrite with identical bytes, so the modification time is
    // kept as well.
    const auto before = std::filesystem::last_write_time(env.cache_file());
    const std::string text = read_file(env.cache_file());

    auto state = auth::AuthState::create();
    EXPECT_EQ(state->status(), auth::AuthStatus::active("a@example.com", true));
    EXPECT_EQ(state->status().to_json().dump(), R"({"state":"active","email":"a@example.com","emailVerified":true})");
    EXPECT_EQ(auth::current_device_token().value().view(), token);
    EXPECT_EQ(read_file(env.cache_file()), text);
    EXPECT_EQ(std::filesystem::last_write_time(env.cache_file()), before);
    EXPECT_EQ(env.keystore->remove_calls, 0);
}

TEST(AuthStartup, ACacheWithoutTokenIdIsAdoptedAndWrittenBack) {
    AuthEnv env;
    const std::string token = env.seed_session("a@example.com");
    // The token stays in the key store while the cache loses its tokenId. An email without a
    // tokenId is not a mismatch: the session is accepted and the digest of the held token filled
    // in.
    write_file(env.cache_file(), R"({"email":"a@example.com","deviceId":"dev-1"})");

    auto state = auth::AuthState::create();
    EXPECT_TRUE(state->status().signed_in);
    auto written = auth::parse_cache(read_file(env.cache_file())).value();
    EXPECT_EQ(written.tokenId, auth::token_id(token));
    EXPECT_EQ(written.deviceId, "dev-1");
}

TEST(AuthStartup, AnUnpairedTokenIsDroppedRevokedAndTheEmptyCacheWritten) {
    struct Case {
        const char* name;
        std::optional<std::string> cache;  // none: no auth.json
        // Set where the cache has an email and a tokenId that differs from the token's digest. The
        // second case differs too, but its empty email means there is no session to be foreign.
        bool foreign_warning;
    };
    const Case cases[] = {
        {"no cache", std::nullopt, false},
        {"cache without a session", R"({"email":"","tokenId":"x"})", false},
        {"cache of another sign-in", R"({"email":"a@example.com","tokenId":"another"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthEnv env;
        const std::string token = env.seed_session("a@example.com");
        std::filesystem::remove(env.cache_file());
        if (c.cache) write_file(env.cache_file(), *c.cache);

        auto state = auth::AuthState::create();
        // Revocation may still be running when create() returns, so without this wait the
        // token_valid check below would race with it.
        ASSERT_TRUE(auth::wait_for_revocations_for_tests(std::chrono::seconds(10)));
        EXPECT_EQ(state->status().to_json().dump(), R"({"state":"loggedOut"})");
        EXPECT_FALSE(env.keystore->has(auth::kKeyStoreService, auth::kTokenAccount));
        EXPECT_EQ(auth::parse_cache(read_file(env.cache_file())).value(), auth::AuthCache{});
        EXPECT_FALSE(env.platform.token_valid(token));  // revoked at the platform
        EXPECT_TRUE(env.logs.contains(
            Level::Warn, "[auth] the Keychain holds a device token with no matching session \u2014 dropping it"));
        EXPECT_EQ(env.logs.contains(Level::Warn, "[auth] the cached session belongs to a different sign-in than the "
                                                 "Keychain's \u2014 ignoring it"),
                  c.foreign_warning);
        EXPECT_FALSE(auth::current_device_token());
    }
}

TEST(AuthStartup, AnUnpairedTokenThatCannotBeDeletedIsStillRevoked) {
    AuthEnv env;
    const std::string token = env.seed_session("a@example.com");
    std::filesystem::remove(env.cache_file());
    // The key store refuses the deletion. Revoking the token at the platform and blanking the
    // cache must not depend on that step having worked.
    env.keystore->fail_remove = FakeKeyStore::other("locked");

    auto state = auth::AuthState::create();
    ASSERT_TRUE(auth::wait_for_revocations_for_tests(std::chrono::seconds(10)));
    EXPECT_TRUE(env.logs.contains(Level::Warn,
                                  "[auth] could not drop the unpaired device token: removing the device token from the "
                                  "keychain: locked"));
    EXPECT_FALSE(env.platform.token_valid(token));
    EXPECT_EQ(auth::parse_cache(read_file(env.cache_file())).value(), auth::AuthCache{});
}

// A cache that does not parse cannot show whether the token is paired, so nothing is deleted,
// revoked or overwritten. Handling it like a missing cache would destroy a session that a repaired
// file can restore.
TEST(AuthStartup, AnUnreadableCacheSignsOutForThisRunOnlyAndKeepsEverything) {
    AuthEnv env;
    const std::string token = env.seed_session("a@example.com");
    write_file(env.cache_file(), "{not json");

    {
        auto state = auth::AuthState::create();
        EXPECT_FALSE(state->status().signed_in);
        EXPECT_FALSE(auth::current_device_token());
    }
    // The brace is column 1 and the n in column 2 could still begin null; the o in column 3 rules
    // that out, so the error is placed there.
    EXPECT_TRUE(env.logs.contains(Level::Warn, "[auth] the session cache does not parse (Syntax at line 1, column 3)"));
    EXPECT_TRUE(env.logs.contains(Level::Warn,
                                  "[auth] the session cache could not be read \u2014 signed out for this launch, the "
                                  "device token is kept"));
    EXPECT_EQ(env.stored_token(), token);
    EXPECT_EQ(read_file(env.cache_file()), "{not json");
    EXPECT_TRUE(env.platform.token_valid(token));

    // Repaired, the next start signs in again.
    auth::AuthCache cache;
    cache.email = "a@example.com";
    cache.tokenId = auth::token_id(token);
    write_file(env.cache_file(), auth::cache_text(cache));
    // The first create() already published its slot in this process. Clearing it lets the next
    // call act as a fresh start, not as a second AuthState.
    auth::reset_published_token_slot_for_tests();
    EXPECT_TRUE(auth::AuthState::create()->status().signed_in);
}

TEST(AuthStartup, ACacheThatIsNotTextIsAFileError) {
    AuthEnv env;
    env.seed_session("a@example.com");
    // The byte 0xff never occurs in UTF-8. The JSON around it is well formed, and the failure is
    // reported as one of reading the file, not of parsing.
    write_file(env.cache_file(), "{\"email\":\"\xff\"}");
    auto state = auth::AuthState::create();
    EXPECT_FALSE(state->status().signed_in);
    EXPECT_TRUE(env.logs.contains(Level::Warn, "[auth] could not read the session cache ("));
}

// With no usable token the cache cannot be judged, so it is kept as it is. A passing key store
// failure therefore does not cost the user the cached session.
TEST(AuthStartup, WithoutATokenTheCacheIsLeftAlone) {
    struct Case {
        const char* name;
        std::optional<FakeKeyStore::Error> failure;
        // The marker <empty> stores an item with a blank password; an empty string here stores no
        // item at all.
        std::string password;
        std::string log;
    };
    const Case cases[] = {
        {"no item", std::nullopt, "", ""},
        {"empty password", std::nullopt, "<empty>", ""},
        {"store unavailable", FakeKeyStore::unavailable("no bus"), "",
         "[auth] no keychain entry for the device token: keychain entry: no bus"},
        {"read refused", FakeKeyStore::other("denied"), "",
         "[auth] could not read the device token from the keychain: denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthEnv env;
        env.seed_session("a@example.com");
        env.keystore->items.clear();
        if (c.password == "<empty>") env.keystore->put(auth::kKeyStoreService, auth::kTokenAccount, "");
        env.keystore->fail_get = c.failure;
        const std::string text = read_file(env.cache_file());

        auto state = auth::AuthState::create();
        EXPECT_FALSE(state->status().signed_in);
        EXPECT_EQ(read_file(env.cache_file()), text);
        EXPECT_EQ(env.keystore->remove_calls, 0);
        if (!c.log.empty()) {
            EXPECT_TRUE(env.logs.contains(Level::Warn, c.log)) << c.log;
        }
    }
}

TEST(AuthStartup, StaleTemporaryFilesOfTheCacheAreRemoved) {
    AuthEnv env;
    const auto stale = env.home.settings() / ".auth.json.0123456789abcdef0123456789abcdef.tmp";
    write_file(stale, "half");
    // Backdated because a file fresh from write_file would look like a save still under way.
    std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    auth::AuthState::create();
    EXPECT_FALSE(std::filesystem::exists(stale));
}

// Ending the second state's session must not touch the bearer, which goes away only when the first
// state's session ends. Each end_session_held call is made with that state's own update_lock held.
TEST(AuthStartup, TheFirstStatePublishesTheBearerAndASecondIsAnError) {
    AuthEnv env;
    EXPECT_FALSE(auth::current_device_token());  // before any AuthState
    const std::string token = env.seed_session("a@example.com");
    auto first = auth::AuthState::create();
    auto second = auth::AuthState::create();
    EXPECT_TRUE(env.logs.contains(Level::Error, "[auth] a second AuthState was created \u2014 the first one's session "
                                                "stays the platform bearer"));
    {
        std::lock_guard lock(second->update_lock());
        second->end_session_held(nullptr);
    }
    // The bearer still reads the first state's slot.
    EXPECT_EQ(auth::current_device_token().value().view(), token);
    EXPECT_EQ(auth::bearer_for_platform("sk-other-service").value().view(), token);
    {
        std::lock_guard lock(first->update_lock());
        first->end_session_held(nullptr);
    }
    EXPECT_FALSE(auth::current_device_token());
    // With the session over, the key passed in is not used as a fallback; there is simply no
    // bearer.
    EXPECT_FALSE(auth::bearer_for_platform("sk-other-service"));
}

// ---- The cache write-back protocol ---------------------------------------------------------

TEST(AuthState, LiveCacheIsBoundToTheTokenOfTheRequest) {
    AuthEnv env;
    const std::string token = env.seed_session("a@example.com");
    auto state = auth::AuthState::create();
    const auth::SecretString sent(token);

    // One hold covers the read, the change and the store, so no other holder of the lock can
    // replace the session in between.
    std::lock_guard lock(state->update_lock());
    // Gives the cache only while the session still belongs to the token the request was sent with,
    // so a late reply cannot alter a newer session.
    auto live = state->live_cache(sent);
    ASSERT_TRUE(live);
    live->emailVerified = true;
    state->store_live_cache(*live);
    EXPECT_TRUE(state->status().email_verified);
    EXPECT_TRUE(auth::parse_cache(read_file(env.cache_file())).value().emailVerified);

    // A newer sign-in (another token) is never overwritten.
    EXPECT_FALSE(state->live_cache(auth::SecretString("another-token")));
    state->end_session_held(nullptr);
    EXPECT_FALSE(state->live_cache(sent));
}

TEST(AuthState, ACacheThatCannotBeSavedIsLoggedAndKeptInMemory) {
    AuthEnv env;
    const std::string token = env.seed_session("a@example.com");
    auto state = auth::AuthState::create();
    std::filesystem::remove(env.cache_file());
    // This makes the save fail, yet the status below must still show the change to callers in this
    // run.
    std::filesystem::create_directory(env.cache_file());  // a folder in the file's place

    std::lock_guard lock(state->update_lock());
    auto live = state->live_cache(auth::SecretString(token)).value();
    live.emailVerified = true;
    state->store_live_cache(live);
    EXPECT_TRUE(state->status().email_verified);
    EXPECT_TRUE(env.logs.contains(Level::Warn, "[auth] could not save the session cache ("));
}

// ---- get_cloud_status ---------------------------------------------------------------------

TEST(AuthCloudStatus, ReportsReachabilityOfTheHealthAddress) {
    AuthEnv env;
    const std::string url = auth::server_url() + "/health";
    // Comparing dumps of ordered_json fixes the key order as well as the values; on success detail
    // is present as null, not left out.
    EXPECT_EQ(auth::cloud_status_command().dump(),
              nlohmann::ordered_json({{"reachable", true}, {"url", url}, {"detail", nullptr}}).dump());

    // An HTTP error counts as unreachable even though a server answered, and detail then carries
    // the status and its reason phrase.
    env.platform.fail_next("GET", "/health", testsupport::FakePlatform::server_error(503));
    auto down = auth::cloud_status_command();
    EXPECT_EQ(down["reachable"], false);
    EXPECT_EQ(down["detail"], "platform returned 503 Service Unavailable");

    auth::set_server_url_for_tests("https://127.0.0.1:" + std::to_string(testsupport::dead_port()));
    auto unreachable = auth::cloud_status_command();
    EXPECT_EQ(unreachable["reachable"], false);
    // The failure with its causes: the system's refusal is named, and the
    // transfer library's text, already inside the failure's, is not repeated.
    const std::string detail = unreachable["detail"];
    EXPECT_TRUE(detail.ends_with(": Connection refused (os error 111)")) << detail;
    // Equal first and last positions mean that the text occurs no more than once.
    EXPECT_EQ(detail.find("Couldn't connect to server"), detail.rfind("Couldn't connect to server")) << detail;
}
