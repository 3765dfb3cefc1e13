/*
 * Drives the sign-in session through sign-out, account lookup, device removal, account deletion
 * and refused replies, against a scripted platform and key store. A typical test builds an
 * AuthEnv, seeds a session in it, creates the AuthState, scripts the platform's next reply and
 * runs one call. It then compares the places that must agree: the state in memory, the stored
 * token, the cache file, the platform's view and the events sent to the pages. Several tests slip
 * a second sign-in into a running request, to pin that a late reply acts only on the session it
 * was sent for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "auth.h"
#include "support/auth_env.h"

using namespace std::chrono_literals;
using testsupport::AuthEnv;
using testsupport::FakeKeyStore;
using testsupport::FakePlatform;
using testsupport::read_file;
using testsupport::ServerRequest;
using testsupport::ServerResponse;
using Level = logging::Level;
using Json = nlohmann::json;

namespace {

// Compared with payload.dump(), so it fixes the whole serialized payload: a further key or
// different spacing would fail the comparison.
const std::string kLoggedOut = R"({"state":"loggedOut"})";

// Pairs the running state with the raw token it was seeded with, so that a test can check headers
// and stored values against the token after the session itself has ended.
struct Signed {
    std::shared_ptr<auth::AuthState> state;
    std::string token;
};

// The session is seeded before the state is created, so that create() finds it already in place. A
// state created in an environment without a seeded session is signed out, which other tests here
// rely on.
Signed sign_in(AuthEnv& env, const std::string& email = "a@example.com", bool verified = false) {
    Signed s;
    s.token = env.seed_session(email, verified);
    s.state = auth::AuthState::create();
    return s;
}

// Commits a newer sign-in of another account (used inside a request).
void commit_other_sign_in(AuthEnv& env, auth::AuthState& state, std::string& token) {
    // The account must exist before a token can be issued for it. The token goes out through the
    // reference before the commit, so the caller can later compare it with what is held and
    // stored.
    env.platform.add_account("b@example.com", "pw");
    token = env.platform.issue_token("b@example.com");
    auto committed = state.finish_login(auth::AuthResponse{auth::SecretString(token), "b@example.com", true},
                                        config::AppConfig{});
    // ASSERT_TRUE returns from this helper only. A failed commit is recorded as a test failure,
    // but the request that called the helper and the test around it carry on.
    ASSERT_TRUE(committed) << committed.error().text();
}

}  // namespace

// ---- Sign-out -----------------------------------------------------------------------

TEST(AuthLogout, EndsTheSessionEverywhereAndTellsThePages) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    auth::logout_command(env.app, *state);

    EXPECT_FALSE(env.platform.token_valid(token));
    auto logout = env.platform.requests().back();
    EXPECT_EQ(logout.target, "/v1/auth/logout");
    EXPECT_EQ(logout.header("Authorization").value_or(""), "Bearer " + token);
    // The bearer header alone tells the platform which sign-in to end, so the request carries no
    // body.
    EXPECT_TRUE(logout.body.empty());
    EXPECT_FALSE(state->status().signed_in);
    EXPECT_FALSE(auth::current_device_token());
    EXPECT_FALSE(env.keystore->has(auth::kKeyStoreService, auth::kTokenAccount));
    // The cache file is not deleted on sign-out; it stays and parses to a default AuthCache. In
    // the signed-out test below, by contrast, the file never comes into being.
    EXPECT_EQ(auth::parse_cache(read_file(env.cache_file())).value(), auth::AuthCache{});
    auto events = env.events_named("auth-status-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), kLoggedOut);
    EXPECT_EQ(env.stream_cancels, 1);
    EXPECT_EQ(env.reconciles, 1);
}

// Signing out without a session skips the request, the cache write and the key store removal, but
// still sends the event, so a page that shows an outdated status gets corrected.
TEST(AuthLogout, WhileSignedOutNothingIsSentOrWritten) {
    AuthEnv env;
    auto state = auth::AuthState::create();
    auth::logout_command(env.app, *state);
    EXPECT_TRUE(env.platform.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(env.cache_file()));
    EXPECT_EQ(env.keystore->remove_calls, 0);
    auto events = env.events_named("auth-status-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), kLoggedOut);
}

TEST(AuthLogout, APlatformThatDoesNotAnswerStillSignsOut) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    // The failure applies to every request to this path, not just the first, so the outcome does
    // not depend on how often the sign-out tries.
    env.platform.fail_always("POST", "/v1/auth/logout", ServerResponse::dropped());
    auth::logout_command(env.app, *state);
    EXPECT_FALSE(state->status().signed_in);
    EXPECT_TRUE(env.platform.token_valid(token));  // stays registered at the platform
}

TEST(AuthLogout, ASignInDuringTheRequestSurvivesAndIsAnnounced) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    std::string newer;
    // The hook runs while the sign-out request is under way, after the old token was picked for
    // it. When the reply arrives the state already holds the other account, so clearing without
    // comparing tokens would wipe the newer session.
    env.platform.before("POST", "/v1/auth/logout", [&](const ServerRequest&) {
        commit_other_sign_in(env, *state, newer);
    });

    auth::logout_command(env.app, *state);

    EXPECT_EQ(state->status(), auth::AuthStatus::active("b@example.com", true));
    // The process-wide token, the stored token and the cache are checked one by one, because a
    // late clean-up could spare one of them and still wipe another.
    EXPECT_EQ(auth::current_device_token().value().view(), newer);
    EXPECT_EQ(env.stored_token(), newer);
    EXPECT_EQ(auth::parse_cache(read_file(env.cache_file())).value().email, "b@example.com");
    // The pages hear the status that is true now, and the newer session's
    // stream is left running.
    auto events = env.events_named("auth-status-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, state->status().to_json());
    EXPECT_EQ(env.stream_cancels, 0);

    // The commit revokes the superseded token once more; the platform's 401
    // to that is no failure: the sign-out revoked it.
    ASSERT_TRUE(auth::wait_for_revocations_for_tests(std::chrono::seconds(10)));
    EXPECT_FALSE(env.platform.token_valid(token));
    // One request is the sign-out's own and the other is the commit's revocation of the token it
    // replaced. The second may finish after logout_command returns, so the count is read only
    // after the wait above.
    EXPECT_EQ(env.platform.count("/v1/auth/logout"), 2u);
    EXPECT_FALSE(env.logs.contains(Level::Warn, "[auth] could not revoke a sign-in"));
}

TEST(AuthSessionEnd, IsBoundToTheTokenTheCallerSaw) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    // Compared as a difference, so removals made while the session was being set up do not count.
    auto discarded_before = env.keystore->remove_calls;
    {
        // Each call to end_session_held in these tests is made with the update lock held, which
        // keeps the token comparison and the clearing in one step. The inner block releases the
        // lock before the test takes it again further down.
        std::lock_guard lock(state->update_lock());
        const auth::SecretString other("tok-other");
        EXPECT_FALSE(state->end_session_held(&other));
    }
    EXPECT_TRUE(state->status().signed_in);
    EXPECT_EQ(env.keystore->remove_calls, discarded_before);
    EXPECT_EQ(env.stored_token(), token);

    // No token: whatever is held ends, also nothing.
    std::lock_guard lock(state->update_lock());
    EXPECT_TRUE(state->end_session_held(nullptr));
    // The second call finds nothing to end and still gives true. The result therefore says that no
    // token mismatch stopped the call, not that a session was there.
    EXPECT_TRUE(state->end_session_held(nullptr));
    EXPECT_EQ(auth::parse_cache(read_file(env.cache_file())).value(), auth::AuthCache{});
}

TEST(AuthSessionEnd, AKeychainItemThatCannotBeRemovedIsLogged) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    // The removal is made to fail while the rest of the sign-out goes through. The result is still
    // true and the state is signed out, so the leftover item shows up only in the log.
    env.keystore->fail_remove = FakeKeyStore::other("item locked");
    std::lock_guard lock(state->update_lock());
    EXPECT_TRUE(state->end_session_held(nullptr));
    EXPECT_FALSE(state->status().signed_in);
    // The part in parentheses joins the step that failed with the injected reason, "item locked".
    EXPECT_TRUE(env.logs.contains(Level::Warn,
                                  "[auth] signed out, but the device token could not be removed from the Keychain "
                                  "(removing the device token from the keychain: item locked)"));
}

// ---- Account information -----------------------------------------------------------------

TEST(AuthMe, GivesTheAccountWithItsDevicesAndWritesBackOnlyTheConfirmation) {
    AuthEnv env;
    auto [state, token] = sign_in(env, "a@example.com", false);
    // The platform is changed after the sign-in, so it now knows a second device and a confirmed
    // address while the local cache still says unverified. The lookup has to bring that difference
    // back.
    env.platform.add_device("a@example.com", "Other Mac");
    env.platform.set_verified("a@example.com", true);
    // Kept as the baseline: the expected cache is built from this text further down, not from the
    // result of the lookup.
    const std::string cache_before = read_file(env.cache_file());

    auto info = auth::me_command(env.app, *state);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ((*info)["email"], "a@example.com");
    EXPECT_EQ((*info)["emailVerified"], true);
    EXPECT_EQ((*info)["status"], "active");
    ASSERT_EQ((*info)["devices"].size(), 2u);
    // The session knew no deviceId of its own: it learns the one device the
    // platform marks as the caller's.
    const std::string own = (*info)["devices"][0]["current"] == true ? (*info)["devices"][0]["id"].get<std::string>()
                                                                     : (*info)["devices"][1]["id"].get<std::string>();
    // With two entries, unequal flags mean that exactly one is current. The choice above reads the
    // flag and not the position, so the order of the list does not matter.
    EXPECT_NE((*info)["devices"][0]["current"], (*info)["devices"][1]["current"]);
    EXPECT_EQ(env.platform.requests().back().header("Authorization").value_or(""), "Bearer " + token);

    // Only the confirmation and the learnt device are written back, with no
    // event.
    auto before = auth::parse_cache(cache_before).value();
    auto cache = auth::parse_cache(read_file(env.cache_file())).value();
    EXPECT_TRUE(cache.emailVerified);
    EXPECT_EQ(cache.deviceId, own);
    // Changing two fields in the old cache and comparing the serialized texts catches a change to
    // any other serialized field, which checks on single fields would miss.
    before.emailVerified = true;
    before.deviceId = own;
    EXPECT_EQ(auth::cache_text(cache), auth::cache_text(before));
    EXPECT_TRUE(state->status().email_verified);
    EXPECT_TRUE(env.events().empty());
}

TEST(AuthMe, ReadsWhatThePlatformSendsLeniently) {
    struct Case {
        std::string body;
        std::string email;
        bool verified;
        std::string status;
        std::size_t devices;
    };
    // The session is seeded as verified, so each false here comes from the reply: a missing flag,
    // or the string "true" in place of a boolean, counts as unverified. A missing email keeps the
    // known address. Devices are taken as a whole or not at all: in the fifth row one entry
    // without an id drops the valid one too, giving 0 and not 1. A missing name is accepted, as in
    // the first row, but a null name is not.
    const Case cases[] = {
        {R"({"devices":[{"id":"x"}]})", "a@example.com", false, "active", 1},
        {R"([1,2])", "a@example.com", false, "active", 0},
        {R"({"user":{"email":"new@example.com","email_verified":"true","status":"suspended"},"devices":null})",
         "new@example.com", false, "suspended", 0},
        {R"({"user":{"email_verified":true},"devices":{"id":"x"}})", "a@example.com", true, "active", 0},
        {R"({"devices":[{"id":"x"},{"name":"no id"}]})", "a@example.com", false, "active", 0},
        {R"({"devices":[{"id":"x","name":null}]})", "a@example.com", false, "active", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        AuthEnv env;
        auto [state, token] = sign_in(env, "a@example.com", true);
        // fail_next scripts any reply for the next matching request, here successful ones with
        // unusual bodies.
        env.platform.fail_next("GET", "/v1/auth/me", ServerResponse::json(c.body));
        auto info = state->me();
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->email, c.email);
        EXPECT_EQ(info->emailVerified, c.verified);
        EXPECT_EQ(info->status, c.status);
        EXPECT_EQ(info->devices.size(), c.devices);
        // The cache follows the reply downwards too: the seeded true is overwritten wherever the
        // row expects false.
        EXPECT_EQ(auth::parse_cache(read_file(env.cache_file())).value().emailVerified, c.verified);
    }
}

TEST(AuthMe, CurrentFollowsTheSessionsDeviceIdOnly) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    {
        // Reading the cache and storing the changed copy happen under one hold of the lock, so no
        // other update made under that lock can fall in between and be lost.
        std::lock_guard lock(state->update_lock());
        auto live = state->live_cache(auth::SecretString(token)).value();
        live.deviceId = "d2";
        state->store_live_cache(live);
    }
    env.platform.fail_next("GET", "/v1/auth/me",
                           ServerResponse::json(R"({"devices":[{"id":"d1","current":true},{"id":"d2"},{"id":"d2"}]})"));
    auto info = state->me().value();
    // The stored id "d2" decides. The platform's mark on "d1" is ignored, and both entries with
    // the id "d2" count as current, since ids are compared without regard to duplicates.
    EXPECT_FALSE(info.devices[0].current);
    EXPECT_TRUE(info.devices[1].current);
    EXPECT_TRUE(info.devices[2].current);
}

TEST(AuthMe, ASessionWithoutADeviceLearnsOnlyASingleMark) {
    AuthEnv env;
    // All replies in this test go to one session, so their order matters: the ambiguous ones must
    // come while no device is known, because a single mark settles the id for the later lookups.
    auto [state, token] = sign_in(env);
    // No mark, or several: nothing is current and nothing is learnt.
    for (const char* body : {R"({"devices":[{"id":"d1","current":true},{"id":"d2","current":true}]})",
                             R"({"devices":[{"id":"d1"},{"id":"d2"}]})"}) {
        SCOPED_TRACE(body);
        env.platform.fail_next("GET", "/v1/auth/me", ServerResponse::json(body));
        auto info = state->me().value();
        EXPECT_FALSE(info.devices[0].current);
        EXPECT_FALSE(info.devices[1].current);
        EXPECT_EQ(auth::parse_cache(read_file(env.cache_file())).value().deviceId, "");
    }
    // One mark: that device is this one, from now on whatever the platform
    // marks later.
    env.platform.fail_next("GET", "/v1/auth/me",
                           ServerResponse::json(R"({"devices":[{"id":"d1","current":true},{"id":"d2"}]})"));
    auto first = state->me().value();
    EXPECT_TRUE(first.devices[0].current);
    EXPECT_FALSE(first.devices[1].current);
    EXPECT_EQ(auth::parse_cache(read_file(env.cache_file())).value().deviceId, "d1");
    env.platform.fail_next("GET", "/v1/auth/me",
                           ServerResponse::json(R"({"devices":[{"id":"d1"},{"id":"d2","current":true}]})"));
    auto later = state->me().value();
    EXPECT_TRUE(later.devices[0].current);
    EXPECT_FALSE(later.devices[1].current);
}

TEST(AuthMe, AnUnauthorizedReplyEndsTheSession) {
    struct Case {
        ServerResponse reply;
        std::string kind;
        std::string message;
        bool announced;
    };
    // A plain 401 ends the session silently and gives not_logged_in. Only the account_deleted code
    // turns it into a server error that is also announced, with the platform's own message if it
    // sent one.
    const Case cases[] = {
        {FakePlatform::unauthorized(), "not_logged_in", "", false},
        {FakePlatform::unauthorized(R"({"error":"token_expired"})"), "not_logged_in", "", false},
        {FakePlatform::account_deleted(401), "server", "This account was deleted.", true},
        {FakePlatform::account_deleted(401, "Deleted on the web."), "server", "Deleted on the web.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        AuthEnv env;
        auto [state, token] = sign_in(env);
        env.platform.fail_next("GET", "/v1/auth/me", c.reply);
        auto r = auth::me_command(env.app, *state);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind_name(), c.kind);
        // The message, code and status are compared only for the deleted account; the empty
        // messages in the other rows are placeholders.
        if (c.kind == "server") {
            EXPECT_EQ(r.error().message, c.message);
            EXPECT_EQ(r.error().code, "account_deleted");
            EXPECT_EQ(r.error().status, 401);
        }
        EXPECT_FALSE(state->status().signed_in);
        EXPECT_FALSE(env.keystore->has(auth::kKeyStoreService, auth::kTokenAccount));
        EXPECT_EQ(env.events_named("toast").size(), c.announced ? 1u : 0u);
        EXPECT_EQ(env.events_named("auth-status-changed").size(), c.announced ? 1u : 0u);
        // Ending a session through a refused lookup does not trigger the reconcile that a sign-out
        // or an account deletion runs.
        EXPECT_EQ(env.reconciles, 0);
        if (c.announced) {
            // The toast has a fixed text, while the returned error may carry the platform's
            // wording. In the last row the error says "Deleted on the web." and the toast still
            // says "This account was deleted."
            EXPECT_EQ(env.events_named("toast")[0].payload, "This account was deleted.");
            EXPECT_EQ(env.events_named("auth-status-changed")[0].payload.dump(), kLoggedOut);
            EXPECT_EQ(env.uploader_wakes, 1);
            EXPECT_EQ(env.stream_cancels, 1);
        }
    }
}

TEST(AuthMe, AccountDeletedAtAnotherStatusIsAnnouncedButKeepsTheSession) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    // The code decides whether the deletion is announced, and the status whether the session ends.
    // With 410 the toast and the status event go out, but the event reports "active" and the
    // stream keeps running.
    env.platform.fail_next("GET", "/v1/auth/me", FakePlatform::account_deleted(410));
    auto r = auth::me_command(env.app, *state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 410);
    EXPECT_TRUE(state->status().signed_in);
    EXPECT_EQ(env.events_named("toast").size(), 1u);
    auto status = env.events_named("auth-status-changed");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload["state"], "active");
    EXPECT_EQ(env.stream_cancels, 0);
}

TEST(AuthMe, OtherFailuresLeaveTheSessionAlone) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    // The request itself succeeds but its body is not JSON. That counts as a server error which
    // keeps the status 200, whereas a dropped connection below is a network error.
    env.platform.fail_next("GET", "/v1/auth/me", ServerResponse::json("{oops", 200));
    auto bad = state->me();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind_name(), "server");
    EXPECT_TRUE(bad.error().message.starts_with("unexpected account response: ")) << bad.error().message;
    EXPECT_EQ(bad.error().status, 200);

    env.platform.fail_next("GET", "/v1/auth/me", FakePlatform::server_error(502));
    EXPECT_EQ(state->me().error().kind_name(), "server");
    env.platform.fail_next("GET", "/v1/auth/me", ServerResponse::dropped());
    EXPECT_EQ(state->me().error().kind_name(), "network");
    EXPECT_TRUE(state->status().signed_in);

    std::lock_guard lock(state->update_lock());
    state->end_session_held(nullptr);
    // The update lock is still held by this thread, so me() has to give its signed-out answer
    // without waiting for that lock.
    EXPECT_EQ(state->me().error().kind_name(), "not_logged_in");
}

TEST(AuthMe, AWriteBackNeverTouchesANewerSession) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    std::string newer;
    // The lookup starts with the first account's token, and the other account is committed before
    // the scripted reply is delivered. The reply differs from the newer session in both fields
    // that can be written back, so a write to the wrong session would show as an unverified
    // address or the device "d".
    env.platform.before("GET", "/v1/auth/me", [&](const ServerRequest&) { commit_other_sign_in(env, *state, newer); });
    env.platform.fail_next("GET", "/v1/auth/me",
                           ServerResponse::json(R"({"user":{"email_verified":false},"devices":[{"id":"d","current":true}]})"));
    // The lookup still succeeds for its caller; only the write-back is dropped.
    ASSERT_TRUE(state->me());
    auto cache = auth::parse_cache(read_file(env.cache_file())).value();
    EXPECT_EQ(cache.email, "b@example.com");
    EXPECT_TRUE(cache.emailVerified);
    EXPECT_EQ(cache.deviceId, "");
}

// ---- Devices -------------------------------------------------------------------------------

TEST(AuthDevices, DeactivateRefusesIdentifiersThatAreNoSegment) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    // The ids are trimmed first, Unicode spaces included, so the last one becomes "..". Dots are
    // not changed by percent-encoding, and a path that ends in "." or ".." can be resolved to a
    // different resource, so these ids are refused before a request is built.
    for (const char* id : {"", "   ", " . ", "..", "\u00a0..\u2003"}) {
        auto r = state->deactivate_device(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().to_json().dump(),
                  R"({"kind":"server","status":400,"code":"invalid_device_id","message":"That device can’t be signed out from here."})");
    }
    EXPECT_TRUE(env.platform.requests().empty());
}

TEST(AuthDevices, DeactivateSendsOneEncodedSegment) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    const std::string other = env.platform.add_device("a@example.com", "Old");
    // The blanks around the id are trimmed before it is put into the path. The seeded session's
    // own device remains, so the count drops from 2 to 1.
    ASSERT_TRUE(state->deactivate_device(" " + other + " "));
    EXPECT_EQ(env.platform.devices("a@example.com").size(), 1u);

    // The slash, the blank and the question mark become %2F, %20 and %3F. Left as they are, the
    // slash would split the id into two segments and the question mark would start a query.
    auto r = state->deactivate_device("a/b c?");
    ASSERT_FALSE(r);  // no such device: the platform's 404
    EXPECT_EQ(env.platform.requests().back().target, "/v1/auth/devices/a%2Fb%20c%3F");
    EXPECT_EQ(env.platform.requests().back().method, "DELETE");

    // A 401 here is a plain refusal: the session stays.
    env.platform.fail_next("DELETE", "/v1/auth/devices/" + other, FakePlatform::unauthorized());
    // The device was already removed above, so it is the scripted 401 that answers here and not
    // another 404.
    EXPECT_EQ(state->deactivate_device(other).error().kind_name(), "bad_credentials");
    EXPECT_TRUE(state->status().signed_in);
    EXPECT_TRUE(env.events().empty());
}

// ---- Password reset and verification mail ----------------------------------------------------

TEST(AuthMail, ForgotPasswordSendsTheTrimmedAddressWithoutABearer) {
    AuthEnv env;
    // The session is there on purpose: with a token at hand, the missing Authorization header
    // shows that this request leaves it out by rule.
    auto [state, token] = sign_in(env);
    ASSERT_TRUE(state->forgot_password("\u2003 someone@example.com \n"));
    // An address of blanks only is trimmed to an empty one and still sent, so judging it is left
    // to the platform. Device ids are treated differently and refused locally.
    ASSERT_TRUE(state->forgot_password("   "));
    EXPECT_EQ(env.platform.reset_mails(), (std::vector<std::string>{"someone@example.com", ""}));
    EXPECT_FALSE(env.platform.requests().back().header("Authorization"));

    env.platform.fail_next("POST", "/v1/auth/password/forgot", FakePlatform::rate_limited());
    EXPECT_EQ(state->forgot_password("x@example.com").error().message,
              "Too many tries. Wait a minute, then try again.");
}

TEST(AuthMail, ResendNeedsASessionAndNeverSignsOut) {
    AuthEnv env;
    // Created before a session is seeded, so this state has no token and the call must fail
    // without a request.
    auto signed_out = auth::AuthState::create();
    EXPECT_EQ(signed_out->resend_verification().error().kind_name(), "not_logged_in");
    EXPECT_TRUE(env.platform.requests().empty());

    auto [state, token] = sign_in(env);
    ASSERT_TRUE(state->resend_verification());
    EXPECT_EQ(env.platform.requests().back().header("Authorization").value_or(""), "Bearer " + token);
    env.platform.fail_next("POST", "/v1/auth/email/resend", FakePlatform::unauthorized());
    // The same 401 that ends the session during an account lookup is only a refusal here, reported
    // as bad_credentials.
    EXPECT_EQ(state->resend_verification().error().kind_name(), "bad_credentials");
    EXPECT_TRUE(state->status().signed_in);
}

// ---- Account deletion ---------------------------------------------------------------------------

TEST(AuthDelete, DeletesSignsOutAndAnnouncesOnce) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    ASSERT_TRUE(auth::delete_account_command(env.app, *state));
    EXPECT_FALSE(env.platform.account_exists("a@example.com"));
    EXPECT_FALSE(state->status().signed_in);
    EXPECT_FALSE(env.keystore->has(auth::kKeyStoreService, auth::kTokenAccount));
    auto events = env.events_named("auth-status-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), kLoggedOut);
    // Deletion finishes like a sign-out: one event, one stream cancel and one reconcile.
    EXPECT_EQ(env.stream_cancels, 1);
    EXPECT_EQ(env.reconciles, 1);
}

TEST(AuthDelete, RefusalsAndMissingSessionsChangeNothing) {
    AuthEnv env;
    auto signed_out = auth::AuthState::create();
    EXPECT_EQ(auth::delete_account_command(env.app, *signed_out).error().kind_name(), "not_logged_in");
    EXPECT_TRUE(env.platform.requests().empty());

    auto [state, token] = sign_in(env);
    env.platform.fail_next("DELETE", "/v1/account", FakePlatform::unauthorized());
    auto r = auth::delete_account_command(env.app, *state);
    // A refused deletion must not sign the user out, since the account still exists; the caller
    // gets the error and the pages hear nothing.
    EXPECT_EQ(r.error().kind_name(), "bad_credentials");
    EXPECT_TRUE(state->status().signed_in);
    EXPECT_TRUE(env.events().empty());
}

TEST(AuthDelete, ASignInDuringTheRequestSurvivesAndIsAnnounced) {
    AuthEnv env;
    auto [state, token] = sign_in(env);
    std::string newer;
    // The other sign-in lands while the deletion is under way. The deletion succeeds for the first
    // account, but the local clean-up must leave the second one alone, as with a sign-out.
    env.platform.before("DELETE", "/v1/account", [&](const ServerRequest&) { commit_other_sign_in(env, *state, newer); });
    ASSERT_TRUE(auth::delete_account_command(env.app, *state));
    EXPECT_EQ(state->status().email, "b@example.com");
    auto events = env.events_named("auth-status-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["state"], "active");
    EXPECT_EQ(env.stream_cancels, 0);
}

// ---- Unauthorized replies --------------------------------------------------------------------

TEST(AuthUnauthorized, TellsADeletedAccountApartAndAlwaysEndsTheSession) {
    struct Case {
        std::string body;
        std::string kind;
        std::string message;
    };
    // Only a body that parses and names account_deleted changes the error. An empty body, broken
    // JSON or another code falls back to the error passed in by the caller.
    const Case cases[] = {
        {"", "not_logged_in", ""},
        {"{not json", "not_logged_in", ""},
        {R"({"error":"expired"})", "not_logged_in", ""},
        {R"({"error":"account_deleted"})", "server", "This account was deleted."},
        {R"({"error":"account_deleted","message":"Gone."})", "server", "Gone."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        AuthEnv env;
        auto [state, token] = sign_in(env);
        // The token names the session that was refused, and the last argument is the error to
        // return when the body does not report a deleted account.
        auto e = state->unauthorized(auth::SecretString(token), c.body, auth::AuthError::not_logged_in());
        EXPECT_EQ(e.kind_name(), c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message);
        }
        EXPECT_FALSE(state->status().signed_in);
    }
    // For a token that is no longer held, the current session stays.
    AuthEnv env;
    auto [state, token] = sign_in(env);
    (void)state->unauthorized(auth::SecretString("tok-stale"), "", auth::AuthError::not_logged_in());
    EXPECT_TRUE(state->status().signed_in);
}

// ---- Revocation ---------------------------------------------------------------------------------

TEST(AuthRevoke, ARefusedRevocationIsLoggedOnce) {
    // Nothing revoked this token beforehand, so even a 401 counts as a failed revocation and is
    // logged. That differs from the superseded token in the sign-out test, which the app had
    // already revoked itself.
    for (int status : {401, 404}) {
        AuthEnv env;
        env.platform.fail_next("POST", "/v1/auth/logout", ServerResponse::text("", status));
        auth::revoke_device_token(auth::SecretString("tok-x"));
        // The whole list of warnings is compared, so a second one would fail the test. It is read
        // right after the call without a wait, so the revocation has to be finished when the call
        // returns.
        EXPECT_EQ(env.logs.messages(Level::Warn),
                  std::vector<std::string>{"[auth] could not revoke a sign-in this app is not keeping \u2014 it stays "
                                           "listed under the account's devices"});
        // A refusal is final: the request is not repeated.
        EXPECT_EQ(env.platform.count("/v1/auth/logout"), 1u);
    }
}
