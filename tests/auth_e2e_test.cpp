// The account through the real start-up: the headless harness talks to the
// fake platform over HTTPS with the test CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth.h"
#include "runtime.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/temp_home.h"

using testsupport::FakePlatform;
using testsupport::Harness;
using OJson = nlohmann::ordered_json;

namespace {

// Members are destroyed in reverse order of declaration, so the harness goes first, while the
// platform it talks to and both directories still exist. Keep harness last.
class AccountThroughTheHarness : public ::testing::Test {
protected:
    void SetUp() override {
        // The CA must be on disk before the harness is built, since the harness is given only its
        // path. It sits in scratch and not in home, so the token scan over home at the end of the
        // first test does not read it.
        testsupport::write_file(ca_file, platform.server().ca_pem());
        harness = std::make_unique<Harness>(home.path(), std::map<std::string, std::string>{
                                                             {"KELVOR_TEST_PLATFORM_URL", platform.server().origin()},
                                                             {"KELVOR_TEST_PLATFORM_CA", ca_file.string()},
                                                         });
    }

    OJson call(const std::string& cmd, OJson args = OJson::object()) { return harness->call("main", cmd, std::move(args)); }

    // Picks the payloads of one event out of everything the harness has recorded so far, in the
    // order seen. The contains test comes first because operator[] on a mutable JSON object would
    // insert a missing key.
    std::vector<OJson> events(const std::string& name) {
        std::vector<OJson> out;
        for (auto& line : harness->seen)
            if (line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
        return out;
    }

    std::filesystem::path settings() const { return home.path() / "Library/Application Support/kelvor-voice-agent"; }

    testsupport::TempDir home;
    testsupport::TempDir scratch;
    // Built from scratch in its initializer, so scratch has to stay declared above it.
    std::filesystem::path ca_file = scratch.path() / "ca.pem";
    FakePlatform platform;
    std::unique_ptr<Harness> harness;
};

}  // namespace

// One account goes through its whole life in a single run, and each step starts from the state the
// one before left: the devices, the cached device id and the number of events carry over. Moving a
// step changes the values expected after it.
TEST_F(AccountThroughTheHarness, SignUpSignInDevicesSignOutAndAnEndedSession) {
    const OJson signed_out = OJson::parse(R"({"state":"loggedOut"})");
    OJson first = call("auth_status");
    EXPECT_EQ(first["ok"], signed_out);

    // Sign up: signed in at once, the pages are told.
    OJson up = call("auth_login", {{"email", "new@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    EXPECT_EQ(up["ok"], OJson::parse(R"({"state":"active","email":"new@example.com","emailVerified":false})"));
    EXPECT_EQ(call("auth_status")["ok"]["email"], "new@example.com");
    ASSERT_EQ(events("auth-status-changed").size(), 1u);

    // auth.json in its exact form, paired with the token by its digest.
    const auto issued = platform.issued_tokens();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(testsupport::read_file(settings() / "auth.json"),
              "{\n  \"email\": \"new@example.com\",\n  \"emailVerified\": false,\n  \"deviceId\": \"\",\n"
              "  \"unauthorizedStrikes\": 0,\n  \"firstUnauthorizedAt\": 0,\n  \"tokenId\": \"" +
                  auth::token_id(issued[0]) + "\"\n}");

    // The account with its devices; the new session learns which one is
    // this computer from the platform's mark, and keeps it.
    platform.add_device("new@example.com", "Old iMac");
    // Two devices: the one registered by the sign-up at index 0 and the iMac added after it at
    // index 1. auth.json held an empty deviceId until now; this call fills it from the entry
    // marked current.
    OJson me = call("auth_me");
    ASSERT_TRUE(me.contains("ok")) << me.dump();
    ASSERT_EQ(me["ok"]["devices"].size(), 2u);
    EXPECT_EQ(me["ok"]["devices"][0]["current"], true);
    EXPECT_EQ(me["ok"]["devices"][1]["current"], false);
    EXPECT_EQ(auth::parse_cache(testsupport::read_file(settings() / "auth.json")).value().deviceId,
              me["ok"]["devices"][0]["id"].get<std::string>());

    // Sign out.
    EXPECT_EQ(call("auth_logout")["ok"], nullptr);
    EXPECT_EQ(call("auth_status")["ok"], signed_out);
    EXPECT_EQ(events("auth-status-changed").back(), signed_out);
    // Checked with no wait, so the logout command may return only after the platform has dropped
    // the token.
    EXPECT_FALSE(platform.token_valid(issued[0]));

    // At the device limit: the error object lists the devices; replacing one signs in.
    platform.device_limit = 2;
    // Signing out removed this computer's device, which leaves the iMac. The laptop makes two,
    // equal to the limit of 2, so the next sign-in is refused; replacing the laptop then gives 2 -
    // 1 + 1 = 2.
    const std::string laptop = platform.add_device("new@example.com", "Laptop");
    OJson limited = call("auth_login", {{"email", "new@example.com"}, {"password", "pw"}, {"signup", false}});
    ASSERT_TRUE(limited.contains("err")) << limited.dump();
    EXPECT_EQ(limited["err"]["kind"], "device_limit");
    EXPECT_EQ(limited["err"]["active_devices"].size(), 2u);
    EXPECT_EQ(limited["err"]["active_devices"][1]["id"], laptop);
    OJson in = call("auth_login",
                   {{"email", "new@example.com"}, {"password", "pw"}, {"signup", false}, {"replaceDevice", laptop}});
    ASSERT_TRUE(in.contains("ok")) << in.dump();
    EXPECT_EQ(in["ok"]["state"], "active");

    // A 401 to the account request ends the session without an announcement.
    const std::size_t announced = events("auth-status-changed").size();
    platform.fail_next("GET", "/v1/auth/me", FakePlatform::unauthorized());
    OJson ended = call("auth_me");
    EXPECT_EQ(ended["err"], OJson::parse(R"({"kind":"not_logged_in"})"));
    EXPECT_EQ(call("auth_status")["ok"], signed_out);
    EXPECT_EQ(events("auth-status-changed").size(), announced);

    // A wrong password is the platform's refusal, as an object.
    OJson wrong = call("auth_login", {{"email", "new@example.com"}, {"password", "nope"}, {"signup", false}});
    EXPECT_EQ(wrong["err"]["kind"], "bad_credentials");

    // Finish before the scan, so that it covers what a completed run has left in the files and in
    // the recorded lines.
    EXPECT_EQ(harness->finish(), 0);

    // No token in any file, log line or event.
    std::vector<std::string> texts;
    for (auto& line : harness->seen) texts.push_back(line.dump());
    for (auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
        if (entry.is_regular_file()) texts.push_back(testsupport::read_file(entry.path()));
    // Without an issued token the loops below would check nothing and still pass.
    ASSERT_FALSE(platform.issued_tokens().empty());
    for (const std::string& token : platform.issued_tokens())
        for (const std::string& text : texts) EXPECT_EQ(text.find(token), std::string::npos) << "token leaked";
}

// Account requests wait off the runtime workers: with more of them hanging at
// the platform than there are workers, settings still answer at once.
TEST_F(AccountThroughTheHarness, SettingsAnswerWhileAccountRequestsHang) {
    platform.add_account("a@example.com", "pw", true);
    OJson in = call("auth_login", {{"email", "a@example.com"}, {"password", "pw"}, {"signup", false}});
    ASSERT_TRUE(in.contains("ok")) << in.dump();
    const std::string laptop = platform.add_device("a@example.com", "Laptop");

    const auto hang = FakePlatform::slow(std::chrono::seconds(60), testsupport::ServerResponse::json("{}"));
    const std::pair<const char*, const char*> routes[] = {
        {"POST", "/v1/auth/logout"},          {"GET", "/v1/auth/me"},
        {"DELETE", "/v1/account"},            {"POST", "/v1/auth/password/forgot"},
        {"POST", "/v1/auth/email/resend"},
    };
    // Set up only after the sign-in, which needs a working platform. fail_always and not
    // fail_next, because a route can be requested more than once below. The device route stands
    // apart since its path holds an id made at run time.
    for (const auto& [method, path] : routes) platform.fail_always(method, path, hang);
    platform.fail_always("DELETE", "/v1/auth/devices/" + laptop, hang);

    const std::pair<const char*, OJson> six[] = {
        {"auth_logout", OJson::object()},
        {"auth_me", OJson::object()},
        {"auth_delete_account", OJson::object()},
        {"auth_forgot_password", {{"email", "a@example.com"}}},
        {"auth_deactivate_device", {{"deviceId", laptop}}},
        {"auth_resend_verification", OJson::object()},
    };
    // If each request held a worker, none would be left for settings. With 8 workers this makes 14
    // calls, ids 1000 to 1013: two full rounds of the six commands, then auth_logout and auth_me
    // once more.
    const unsigned hanging = runtime::worker_count() + 6;
    for (unsigned i = 0; i < hanging; ++i)
        harness->send({{"window", "main"}, {"cmd", six[i % 6].first}, {"args", six[i % 6].second}, {"id", 1000 + i}});

    OJson config = call("get_config");  // throws when nothing answers
    EXPECT_TRUE(config.contains("ok")) << config.dump();
    // An account reply here would mean that the requests were not hanging when settings answered,
    // and the test would have shown nothing. Ids from 1000 up mark the account calls sent above.
    for (const OJson& line : harness->seen)
        EXPECT_FALSE(line.contains("id") && line["id"].get<int>() >= 1000) << "an account call answered: " << line.dump();
}

// No Secret Service: a sign-in that cannot keep its token fails with the
// Keychain error, leaves no session behind and no device registered.
TEST_F(AccountThroughTheHarness, WithoutASecretServiceSignInFailsAndRegistersNoDevice) {
    // Drop the first harness before building the second: a plain assignment would construct the
    // new one while the old one still existed on the same home directory.
    harness.reset();
    harness = std::make_unique<Harness>(home.path(), std::map<std::string, std::string>{
                                                         {"KELVOR_TEST_PLATFORM_URL", platform.server().origin()},
                                                         {"KELVOR_TEST_PLATFORM_CA", ca_file.string()},
                                                         {"KELVOR_TEST_KEYSTORE", ""},
                                                     });
    platform.add_account("a@example.com", "pw", true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        OJson in = call("auth_login", {{"email", "a@example.com"}, {"password", "pw"}, {"signup", false}});
        ASSERT_TRUE(in.contains("err")) << in.dump();
        EXPECT_EQ(in["err"]["kind"], "keychain");
        EXPECT_TRUE(in["err"]["message"].get<std::string>().starts_with(
            "Couldn\u2019t save your sign-in to the Keychain. Try again. (keychain entry"))
            << in.dump();
        EXPECT_EQ(call("auth_status")["ok"], OJson::parse(R"({"state":"loggedOut"})"));
    }
    EXPECT_EQ(harness->finish(), 0);

    // The platform accepted the password both times and issued a token before the local save
    // failed, so there are two tokens. Both must be revoked again, and their devices gone with
    // them.
    ASSERT_EQ(platform.issued_tokens().size(), 2u);
    for (const std::string& token : platform.issued_tokens()) EXPECT_FALSE(platform.token_valid(token));
    EXPECT_EQ(platform.devices("a@example.com").size(), 0u);
    EXPECT_TRUE(events("auth-status-changed").empty());
    const std::string cache = testsupport::read_file(settings() / "auth.json");
    EXPECT_EQ(cache.find("a@example.com"), std::string::npos) << cache;
    const std::string log = testsupport::read_file(settings() / "logs/app.log");
    EXPECT_NE(log.find("[auth] no keychain entry for the device token: keychain entry"), std::string::npos) << log;
}
