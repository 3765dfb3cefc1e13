#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth.h"
#include "platform_url.h"

TEST(AuthEndpoint, JoinsThePathAndAddsTheTrimmedDeviceToTheQuery) {
    const std::string base = platform_url::base_url();
    struct Case {
        std::string path;
        std::optional<std::string> device;
        std::string expected;
    };
    const Case cases[] = {
        {"/v1/auth/login", std::nullopt, base + "/v1/auth/login"},
        {"/v1/auth/login", "  dev-1  ", base + "/v1/auth/login?replace_device=dev-1"},
        {"/v1/auth/login", "", base + "/v1/auth/login"},
        {"/v1/auth/login", " \t\n ", base + "/v1/auth/login"},
        // Unicode white space (no-break, em and ideographic spaces) is trimmed too.
        {"/v1/auth/login", "\u00a0\u2003dev-2\u3000", base + "/v1/auth/login?replace_device=dev-2"},
        // One pair, whatever the identifier holds.
        {"/v1/auth/login", "my mac&x=1", base + "/v1/auth/login?replace_device=my+mac%26x%3D1"},
        {"/v1/auth/login", "é*-._~/", base + "/v1/auth/login?replace_device=%C3%A9*-._%7E%2F"},
        {"/v1/auth/google?state=s1", "d 1", base + "/v1/auth/google?state=s1&replace_device=d+1"},
    };
    for (const Case& c : cases) {
        auto url = auth::endpoint(c.path, c.device);
        ASSERT_TRUE(url) << c.path << " " << url.error().message;
        EXPECT_EQ(*url, c.expected) << "[" << c.device.value_or("<none>") << "]";
    }
}

TEST(AuthEndpoint, AnAddressThatDoesNotParseIsANetworkError) {
    const std::string prefix = "This copy of Tovira has a broken server address. Reinstall Tovira. (";
    for (const char* path : {":bad-port", "@"}) {
        auto url = auth::endpoint(path, "dev");
        ASSERT_FALSE(url) << path;
        EXPECT_EQ(url.error().kind_name(), "network");
        const std::string& m = url.error().message;
        EXPECT_TRUE(m.starts_with(prefix) && m.ends_with(")") && m.size() > prefix.size() + 1) << m;
    }
}

TEST(AuthEndpoint, FollowsTheServerUrlSetForTests) {
    auth::set_server_url_for_tests("https://localhost:4443");
    EXPECT_EQ(auth::server_url(), "https://localhost:4443");
    EXPECT_EQ(auth::endpoint("/v1/me").value_or(""), "https://localhost:4443/v1/me");
    auth::set_server_url_for_tests(std::nullopt);
    EXPECT_EQ(auth::server_url(), platform_url::base_url());
}

TEST(AuthError, PageObjectAndText) {
    using auth::AuthError;
    auth::DeviceInfo mac{"d1", "Work Mac", "macos", "2024-05-01T10:00:00Z", true};
    struct Case {
        AuthError error;
        const char* page;
        std::string text;
    };
    const Case cases[] = {
        {AuthError::device_limit({mac}),
         R"({"kind":"device_limit","active_devices":[{"id":"d1","name":"Work Mac","platform":"macos",
             "lastSeenAt":"2024-05-01T10:00:00Z","current":true}]})",
         "this account already has 1 active devices"},
        {AuthError::device_limit({}), R"({"kind":"device_limit","active_devices":[]})",
         "this account already has 0 active devices"},
        {AuthError::server("Oops.", std::nullopt, 500), R"({"kind":"server","status":500,"code":null,"message":"Oops."})",
         "Oops. (500)"},
        {AuthError::server("Gone.", "account_deleted", 403),
         R"({"kind":"server","status":403,"code":"account_deleted","message":"Gone."})", "Gone. (403)"},
        {AuthError::network("No line."), R"({"kind":"network","message":"No line."})", "No line."},
        {AuthError::bad_credentials("B"), R"({"kind":"bad_credentials","message":"B"})", "B"},
        {AuthError::keychain("K"), R"({"kind":"keychain","message":"K"})", "K"},
        {AuthError::google_cancelled(), R"({"kind":"google_cancelled"})", "Google sign-in cancelled"},
        {AuthError::google_timeout(), R"({"kind":"google_timeout"})",
         "timed out waiting for the Google sign-in in your browser"},
        {AuthError::not_logged_in(), R"({"kind":"not_logged_in"})", "not signed in"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.to_json(), nlohmann::json::parse(c.page)) << c.page;
        EXPECT_EQ(c.error.text(), c.text);
    }
}
