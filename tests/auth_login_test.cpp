/*
 * Covers the password sign-in in its stages: the request, the reading of the reply, the device
 * name sent with it, and the commit that stores the session. login_command runs request and commit
 * together and then tells the pages, the engine and the uploader; the commit tests call
 * finish_login directly with a token the fake platform has issued. A commit writes the keychain
 * first and auth.json second, and a failure or cancel on the way must put both back and revoke the
 * new token. That revocation is done when finish_login returns, while a replaced session's token
 * is revoked in the background, so tests that look at the old one wait first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "auth.h"
#include "support/auth_env.h"

using testsupport::AuthEnv;
using testsupport::FakeKeyStore;
using testsupport::FakePlatform;
using testsupport::read_file;
using testsupport::write_file;
using Level = logging::Level;
using Json = nlohmann::json;

namespace {

config::AppConfig settings_with(std::string device_id = "fp-this-mac") {
    config::AppConfig s;
    s.deviceId = std::move(device_id);
    return s;
}

auth::AuthResponse response_for(const std::string& token, const std::string& email, bool verified = false) {
    return auth::AuthResponse{auth::SecretString(token), email, verified};
}

// Returns the body of the newest request to the path, or a null Json when there was none. The
// lambda reverses its own copy of the request list.
Json last_body(const FakePlatform& p, const std::string& path) {
    for (auto& r : [&] {
             auto all = p.requests();
             std::reverse(all.begin(), all.end());
             return all;
         }())
        if (r.path == path) return Json::parse(r.body);
    return nullptr;
}

}  // namespace

// ---- The request --------------------------------------------------------------------------

TEST(AuthLogin, SignInSendsTheCredentialsAndTheDeviceRecordWithoutABearer) {
    AuthEnv env;
    // Registered with the leading space, so the sign-in succeeds only if the address is sent
    // untouched.
    env.platform.add_account(" a@example.com", "pa ss");
    auto state = auth::AuthState::create();

    auto result = auth::login_command(env.app, *state, settings_with(), " a@example.com", "pa ss", false, std::nullopt);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->dump(), R"({"state":"active","email":" a@example.com","emailVerified":false})");

    auto requests = env.platform.requests();
    ASSERT_FALSE(requests.empty());
    const auto& sent = requests.front();
    EXPECT_EQ(sent.target, "/v1/auth/login");
    EXPECT_FALSE(sent.header("Authorization"));
    Json body = Json::parse(sent.body);
    EXPECT_EQ(body["email"], " a@example.com");  // not trimmed
    EXPECT_EQ(body["password"], "pa ss");
    EXPECT_EQ(body["device"]["platform"], "macos");
    EXPECT_EQ(body["device"]["fingerprint"], "fp-this-mac");
    EXPECT_TRUE(body["device"]["name"].is_string() && !body["device"]["name"].get<std::string>().empty());

    // The event and the engine follow the commit.
    auto events = env.events_named("auth-status-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, *result);
    EXPECT_EQ(env.reconciles, 1);
    EXPECT_EQ(env.stream_cancels, 0);
}

TEST(AuthLogin, ReplaceDeviceAddsTheTrimmedQueryOnlyWhenItHoldsSomething) {
    AuthEnv env;
    env.platform.add_account("a@example.com", "pw");
    auto state = auth::AuthState::create();
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/v1/auth/signup"},
        {"", "/v1/auth/signup"},
        {" \t ", "/v1/auth/signup"},
        {"  dev-7 ", "/v1/auth/signup?replace_device=dev-7"},
    };
    // Every request is refused, and login_request by itself commits nothing, so the rows can share
    // one state.
    env.platform.fail_always("POST", "/v1/auth/signup", FakePlatform::rate_limited("Slow down."));
    for (const auto& [replace, target] : cases) {
        auto r = state->login_request("a@example.com", "pw", true, replace, settings_with());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind_name(), "rate_limited");
        EXPECT_EQ(r.error().message, "Slow down.");
        EXPECT_EQ(env.platform.requests().back().target, target);
    }
}

TEST(AuthLogin, AnEmptyDeviceIdSendsAFreshRandomFingerprintEachTime) {
    AuthEnv env;
    env.platform.fail_always("POST", "/v1/auth/login", FakePlatform::unauthorized());
    auto state = auth::AuthState::create();
    std::set<std::string> seen;
    // The same state object is used each time, so a fingerprint kept from an earlier request would
    // show up as a repeat in the set.
    for (int i = 0; i < 3; ++i) {
        (void)state->login_request("a@example.com", "pw", false, std::nullopt, settings_with(""));
        const std::string fp = last_body(env.platform, "/v1/auth/login")["device"]["fingerprint"];
        // The pattern is that of a version 4 UUID: the third group opens with 4, the fourth with
        // 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << fp;
        seen.insert(fp);
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST(AuthLogin, RepliesThatAreNotAUsableSignInStoreNothing) {
    struct Case {
        std::string body;
        std::string names;  // in the message
    };
    // The rows go from valid JSON with a field missing, doubled, null or empty to text that does
    // not parse: trailing words, an unclosed string, a missing comma. All arrive with status 201,
    // so a success status alone must not count as a sign-in.
    const Case cases[] = {
        {R"({"device_token":"tok-1"})", "`user`"},
        {R"({"device_token":"tok-1","user":{"email_verified":true}})", "`email`"},
        {R"({"user":{"email":"a@example.com"}})", "`device_token`"},
        {R"({"device_token":"tok-1","device_token":"tok-2","user":{"email":"a@example.com"}})", "duplicate"},
        {R"({"device_token":null,"user":{"email":"a@example.com"}})", "invalid type"},
        {R"({"device_token":"","user":{"email":"a@example.com","email_verified":true}})", "non-empty device token"},
        {R"({"device_token":"tok-1","user":{"email":"a@example.com"}} trailing)", "line 1"},
        {"not json", "line 1"},
        {R"({"device_token":"tok-1)", "line 1"},
        {R"({"device_token":"tok-1" "user")", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        AuthEnv env;
        env.platform.fail_always("POST", "/v1/auth/login", FakePlatform::malformed(201, c.body));
        auto state = auth::AuthState::create();
        auto r = auth::login_command(env.app, *state, settings_with(), "a@example.com", "pw", false, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind_name(), "server");
        EXPECT_EQ(r.error().status, 201);
        EXPECT_FALSE(r.error().code);
        EXPECT_TRUE(r.error().message.starts_with("Sign-in didn\u2019t finish. Try again. (")) << r.error().message;
        EXPECT_NE(r.error().message.find(c.names), std::string::npos) << r.error().message;
        // The tokens in the rows begin with "tok-", so finding that here would mean that the
        // message quotes the reply. The detail may name a field or a position, but not a value.
        EXPECT_EQ(r.error().message.find("tok-"), std::string::npos) << "a token in: " << r.error().message;
        EXPECT_TRUE(env.keystore->items.empty());
        EXPECT_FALSE(std::filesystem::exists(env.cache_file()));
        EXPECT_TRUE(env.events().empty());
        EXPECT_EQ(env.reconciles, 0);
    }
}

TEST(AuthLogin, AReplyWithoutEmailVerifiedIsUnverified) {
    // "extra" and "more" are not fields the parser uses; it passes over them instead of refusing
    // the reply.
    auto r = auth::parse_auth_response(R"({"device_token":"t","user":{"email":"a@b","extra":1},"more":[1]})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->email_verified);
    EXPECT_EQ(r->device_token.view(), "t");
}

// A reply nested deeper than the program reads is refused before its
// document is built (every value's place is kept by its path).
TEST(AuthLogin, ADeeplyNestedReplyIsRefused) {
    // 200 arrays inside the outer object make 201 levels against the limit of 128. The message is
    // compared only up to the column, so the exact place is left open.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    auto r = auth::parse_auth_response(R"({"device_token":"t","user":{"email":"a@b"},"more":)" + deep + "}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("nesting deeper than 128 levels at line 1, column ")) << r.error();
}

TEST(AuthLogin, DeviceLimitListsTheDevicesAndReplacingOneSignsIn) {
    AuthEnv env;
    env.platform.add_account("a@example.com", "pw");
    env.platform.device_limit = 2;
    const std::string old1 = env.platform.add_device("a@example.com", "Old iMac");
    env.platform.add_device("a@example.com", "Laptop");
    auto state = auth::AuthState::create();

    auto refused = auth::login_command(env.app, *state, settings_with(), "a@example.com", "pw", false, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind_name(), "device_limit");
    auto page = refused.error().to_json();
    ASSERT_EQ(page["active_devices"].size(), 2u);
    EXPECT_EQ(page["active_devices"][0]["name"], "Old iMac");
    EXPECT_EQ(page["active_devices"][0]["lastSeenAt"], "2024-05-01T10:00:00Z");

    auto replaced = auth::login_command(env.app, *state, settings_with(), "a@example.com", "pw", false, " " + old1 + " ");
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_TRUE(state->status().signed_in);
    // One device out and one in: 2 - 1 + 1 = 2, so replacing keeps the account at its limit and
    // not above it.
    EXPECT_EQ(env.platform.devices("a@example.com").size(), 2u);
}

TEST(AuthLogin, AReconcileFailureIsOnlyAWarning) {
    AuthEnv env;
    env.platform.add_account("a@example.com", "pw");
    // The engine is reconciled after the session is stored, so a failure there must not undo the
    // sign-in or turn the command's result into an error.
    env.reconcile_error = "no model";
    auto state = auth::AuthState::create();
    auto r = auth::login_command(env.app, *state, settings_with(), "a@example.com", "pw", false, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(env.logs.contains(Level::Warn, "[engine] reconcile after login: no model"));
}

// A meeting held back while signed out goes as soon as the account is back:
// signing in, and signing out, each wake the meeting uploader once.
TEST(AuthLogin, SigningInAndOutWakeTheMeetingUploader) {
    AuthEnv env;
    env.platform.add_account("a@example.com", "pw");
    auto state = auth::AuthState::create();
    ASSERT_EQ(env.uploader_wakes, 0);
    ASSERT_TRUE(auth::login_command(env.app, *state, settings_with(), "a@example.com", "pw", false, std::nullopt));
    EXPECT_EQ(env.uploader_wakes, 1);
    auth::logout_command(env.app, *state);
    EXPECT_EQ(env.uploader_wakes, 2);
}

// ---- The device name ---------------------------------------------------------------------

namespace {

// Sets a variable for one scope, or removes it when the value is null, and puts the earlier state
// back at the end. The environment belongs to the whole process, so without this one row's values
// would carry over into the next.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const char* value) : name_(name) {
        // Copied before the setenv below, which may change the storage that getenv points to.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; the tests pass literals.
    const char* name_;
    // No value means that the variable did not exist, which is kept apart from existing with an
    // empty value.
    std::optional<std::string> old_;
};

// Writes an executable shell script that stands in for a system command, and returns its path.
std::string script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

}  // namespace

TEST(AuthDeviceName, FallsThroughTheChainAsWritten) {
    testsupport::TempDir dir;
    const std::string missing = (dir.path() / "absent").string();
    // Prints the name only for the exact arguments --get ComputerName; for others the bracket test
    // fails, and the script with it. The blanks around the name check that the output is trimmed.
    const std::string named = script(dir.path(), "scutil", "[ \"$1 $2\" = '--get ComputerName' ] && echo '  Work Mac  '");
    const std::string blank = script(dir.path(), "blank", "echo '   '");
    // Together with the next script this shows how the two commands differ: the output of a failed
    // scutil is thrown away, while that of a failed hostname still counts.
    const std::string failing = script(dir.path(), "failing", "echo 'Half Name'; exit 3");
    const std::string host = script(dir.path(), "hostname", "echo ' build-box '; exit 1");

    struct Case {
        std::string scutil, hostname;
        const char* computername;
        const char* hostname_env;
        std::string expected;
    };
    // The order is scutil, then COMPUTERNAME, or HOSTNAME when COMPUTERNAME is not set, then the
    // hostname command, then a fixed name. A blank result moves on to the next source.
    const Case cases[] = {
        {named, host, "Env Mac", nullptr, "Work Mac"},
        {blank, host, " Env Mac ", nullptr, " Env Mac "},      // used untrimmed
        {failing, host, nullptr, "host-env", "host-env"},      // scutil must succeed
        {missing, host, "   ", "host-env", "build-box"},       // blank COMPUTERNAME: no HOSTNAME try
        {missing, host, nullptr, nullptr, "build-box"},        // exit status of hostname not examined
        {missing, missing, nullptr, nullptr, "Tovira device"},
        {missing, blank, nullptr, "", "Tovira device"},
    };
    for (const Case& c : cases) {
        ScopedEnvVar a("COMPUTERNAME", c.computername);
        ScopedEnvVar b("HOSTNAME", c.hostname_env);
        EXPECT_EQ(auth::device_name(c.scutil, c.hostname), c.expected) << c.scutil << " " << c.hostname;
    }
}

// ---- The commit and its roll-back -----------------------------------------------------------

namespace {

// A signed-in state whose session is `token` for `email`.
std::shared_ptr<auth::AuthState> signed_in(AuthEnv& env, const std::string& email, std::string& token) {
    // The session is stored before the state is created, because create() picks it up; the check
    // below confirms that it did. The token goes back through the reference so that the test can
    // ask the platform about it later.
    token = env.seed_session(email);
    auto state = auth::AuthState::create();
    EXPECT_TRUE(state->status().signed_in);
    return state;
}

// A directory in the file's place makes later writes to that path fail whichever user runs the
// tests, which file permissions would not do for root. Seed an earlier session before this call,
// as it removes the cache file.
void make_cache_unwritable(AuthEnv& env) {
    std::filesystem::remove(env.cache_file());
    std::filesystem::create_directory(env.cache_file());
}

}  // namespace

TEST(AuthCommit, SigningInAgainReplacesTheSessionAndRevokesTheOldToken) {
    AuthEnv env;
    std::string old_token;
    auto state = signed_in(env, "old@example.com", old_token);
    env.platform.add_account("new@example.com", "pw");
    // Issued straight by the platform and handed to finish_login, so the commit is tested without
    // a login request.
    const std::string new_token = env.platform.issue_token("new@example.com");

    auto status = state->finish_login(response_for(new_token, "new@example.com", true), settings_with());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, auth::AuthStatus::active("new@example.com", true));
    // The old token's revocation runs in the background, so its state at the platform means
    // nothing until this wait is over.
    ASSERT_TRUE(auth::wait_for_revocations_for_tests(std::chrono::seconds(10)));
    EXPECT_FALSE(env.platform.token_valid(old_token));
    EXPECT_TRUE(env.platform.token_valid(new_token));
    // Three places must agree on the new session: the keychain, auth.json through its tokenId, and
    // the token in memory.
    EXPECT_EQ(env.stored_token(), new_token);
    auto cache = auth::parse_cache(read_file(env.cache_file())).value();
    EXPECT_EQ(cache.email, "new@example.com");
    EXPECT_EQ(cache.tokenId, auth::token_id(new_token));
    EXPECT_EQ(auth::current_device_token().value().view(), new_token);

    // The platform handing back the token already held: nothing is revoked.
    const std::size_t logouts = env.platform.count("/v1/auth/logout");
    ASSERT_TRUE(state->finish_login(response_for(new_token, "new@example.com", true), settings_with()));
    ASSERT_TRUE(auth::wait_for_revocations_for_tests(std::chrono::seconds(10)));
    EXPECT_EQ(env.platform.count("/v1/auth/logout"), logouts);
    EXPECT_TRUE(env.platform.token_valid(new_token));
}

TEST(AuthCommit, TheKeychainRefusingLeavesEverythingAsItWasAndRevokesTheNewToken) {
    for (bool was_signed_in : {false, true}) {
        SCOPED_TRACE(was_signed_in ? "signed in before" : "signed out before");
        AuthEnv env;
        std::string old_token;
        auto state = was_signed_in ? signed_in(env, "old@example.com", old_token) : auth::AuthState::create();
        // An absent file is recorded as an empty string, so one comparison further down covers
        // both an unchanged file and one that must still be absent.
        const std::string cache_before = std::filesystem::exists(env.cache_file()) ? read_file(env.cache_file()) : "";
        const auto status_before = state->status();
        env.platform.add_account("new@example.com", "pw");
        const std::string new_token = env.platform.issue_token("new@example.com");
        // This text does not appear in the message expected below, which names only the step that
        // failed.
        env.keystore->fail_set = FakeKeyStore::other("user denied access");

        auto r = state->finish_login(response_for(new_token, "new@example.com"), settings_with());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind_name(), "keychain");
        EXPECT_EQ(r.error().message,
                  "Couldn\u2019t save your sign-in to the Keychain. Try again. (storing device token in keychain)");
        EXPECT_EQ(state->status(), status_before);
        EXPECT_EQ(env.stored_token(), was_signed_in ? old_token : "<none>");
        EXPECT_EQ(std::filesystem::exists(env.cache_file()) ? read_file(env.cache_file()) : "", cache_before);
        EXPECT_FALSE(env.platform.token_valid(new_token));  // revoked before the error came back
        if (was_signed_in) {
            EXPECT_TRUE(env.platform.token_valid(old_token));
        }
    }
}

TEST(AuthCommit, AnUnwritableCacheRestoresThePreviousSignIn) {
    AuthEnv env;
    std::string old_token;
    auto state = signed_in(env, "old@example.com", old_token);
    env.platform.add_account("new@example.com", "pw");
    const std::string new_token = env.platform.issue_token("new@example.com");
    // The keychain takes the new token and then the cache write fails. Without a roll-back the
    // keychain would hold one account's token while memory still named the other.
    make_cache_unwritable(env);

    auto r = state->finish_login(response_for(new_token, "new@example.com"), settings_with());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind_name(), "keychain");
    EXPECT_TRUE(r.error().message.starts_with("Couldn\u2019t save your sign-in on this Mac. Try again. (")) << r.error().message;
    EXPECT_TRUE(env.logs.contains(Level::Warn, "[auth] could not save the new sign-in ("));
    EXPECT_EQ(env.stored_token(), old_token);
    EXPECT_EQ(state->status(), auth::AuthStatus::active("old@example.com", false));
    EXPECT_EQ(auth::current_device_token().value().view(), old_token);
    EXPECT_TRUE(std::filesystem::is_directory(env.cache_file()));  // untouched
    EXPECT_FALSE(env.platform.token_valid(new_token));
    EXPECT_TRUE(env.platform.token_valid(old_token));
}

TEST(AuthCommit, AnUnwritableCacheWhileSignedOutDeletesTheNewKeychainItem) {
    AuthEnv env;
    auto state = auth::AuthState::create();
    env.platform.add_account("new@example.com", "pw");
    const std::string new_token = env.platform.issue_token("new@example.com");
    make_cache_unwritable(env);

    auto r = state->finish_login(response_for(new_token, "new@example.com"), settings_with());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Couldn\u2019t save your sign-in on this Mac. Try again."));
    EXPECT_FALSE(env.keystore->has(auth::kKeyStoreService, auth::kTokenAccount));
    // The missing item alone could also mean that it was never written; a remove call shows that
    // the roll-back ran.
    EXPECT_GE(env.keystore->remove_calls, 1);
    EXPECT_FALSE(state->status().signed_in);
    EXPECT_FALSE(env.platform.token_valid(new_token));

    // The roll-back signs out fully: it also tried to write the empty cache.
    EXPECT_TRUE(env.logs.contains(Level::Warn, "[auth] could not save the session cache ("));
}

TEST(AuthCommit, APreviousSignInThatCannotBePutBackIsSignedOutAndRevoked) {
    AuthEnv env;
    std::string old_token;
    auto state = signed_in(env, "old@example.com", old_token);
    env.platform.add_account("new@example.com", "pw");
    const std::string new_token = env.platform.issue_token("new@example.com");
    make_cache_unwritable(env);
    // The first set (the new token) goes through, the second (the old one back) fails.
    env.keystore->fail_when = [](FakeKeyStore::Op op, int n, std::string_view, std::string_view) {
        return op == FakeKeyStore::Op::Set && n == 2 ? std::optional(FakeKeyStore::other("locked")) : std::nullopt;
    };

    auto r = state->finish_login(response_for(new_token, "new@example.com"), settings_with());
    ASSERT_FALSE(r);
    ASSERT_TRUE(auth::wait_for_revocations_for_tests(std::chrono::seconds(10)));
    // A session that could not be restored is not kept in memory either. Both tokens are revoked,
    // so the platform is left with no live token that this computer has lost.
    EXPECT_FALSE(state->status().signed_in);
    EXPECT_FALSE(auth::current_device_token());
    EXPECT_TRUE(env.logs.contains(Level::Warn, "[auth] could not put the previous sign-in back (storing device token "
                                               "in keychain: locked) \u2014 signing it out"));
    EXPECT_FALSE(env.platform.token_valid(new_token));
    EXPECT_FALSE(env.platform.token_valid(old_token));
}

TEST(AuthCommit, ACancelBeforeTheCommitStoresNothingAndRevokes) {
    AuthEnv env;
    auto state = auth::AuthState::create();
    env.platform.add_account("g@example.com", "");
    const std::string token = env.platform.issue_token("g@example.com");
    // The flag is already raised when finish_login starts. Zero set calls show that it is looked
    // at before the first store is written, so there is nothing to roll back.
    auto flag = std::make_shared<std::atomic<bool>>(true);

    auto r = state->finish_login(response_for(token, "g@example.com"), settings_with(), flag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind_name(), "google_cancelled");
    EXPECT_EQ(env.keystore->set_calls, 0);
    EXPECT_FALSE(std::filesystem::exists(env.cache_file()));
    EXPECT_FALSE(env.platform.token_valid(token));
}

TEST(AuthCommit, ACancelAfterTheCacheWasWrittenPutsBothStoresBack) {
    for (bool was_signed_in : {true, false}) {
        SCOPED_TRACE(was_signed_in ? "signed in before" : "signed out before");
        AuthEnv env;
        std::string old_token;
        auto state = was_signed_in ? signed_in(env, "old@example.com", old_token) : auth::AuthState::create();
        const std::string cache_before = was_signed_in ? read_file(env.cache_file()) : "";
        env.platform.add_account("g@example.com", "");
        const std::string token = env.platform.issue_token("g@example.com");

        // This is the flag that google_cancel_command raises. The hook below raises it when
        // keychain and cache are both written, so the commit has to look at it again after the
        // cache write and undo both.
        auto flag = state->begin_google_attempt();
        state->set_commit_hook_for_tests([&](std::string_view point) {
            // The user cancels just after auth.json was written.
            if (point == "cache-written") auth::google_cancel_command(*state);
        });
        auto r = state->finish_login(response_for(token, "g@example.com"), settings_with(), flag);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind_name(), "google_cancelled");
        EXPECT_FALSE(env.platform.token_valid(token));
        if (was_signed_in) {
            EXPECT_EQ(env.stored_token(), old_token);
            EXPECT_EQ(read_file(env.cache_file()), cache_before);
            EXPECT_EQ(state->status().email, "old@example.com");
        } else {
            EXPECT_FALSE(env.keystore->has(auth::kKeyStoreService, auth::kTokenAccount));
            // When nobody was signed in before, the keychain item is deleted, but auth.json stays
            // and holds an empty record.
            EXPECT_EQ(auth::parse_cache(read_file(env.cache_file())).value(), auth::AuthCache{});
            EXPECT_FALSE(state->status().signed_in);
        }
    }
}

TEST(AuthCommit, AWorkerFailureOfTheCommitIsAKeychainError) {
    AuthEnv env;
    env.platform.add_account("a@example.com", "pw");
    auto state = auth::AuthState::create();
    // Throws at the first point where the commit calls the hook. The exception must not reach the
    // caller: it becomes a keychain error that ends with the exception's own text, and no event is
    // sent.
    state->set_commit_hook_for_tests([](std::string_view) { throw std::runtime_error("worker died"); });
    auto r = auth::login_command(env.app, *state, settings_with(), "a@example.com", "pw", false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind_name(), "keychain");
    EXPECT_EQ(r.error().message, "could not save the sign-in on this Mac: worker died");
    EXPECT_TRUE(env.events().empty());
}
