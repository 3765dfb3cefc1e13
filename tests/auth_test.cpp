/*
 * Pins how platform addresses are built, how failures become errors for the page, how device lists
 * are read and when a request may carry the token. A failed exchange becomes an AuthError either
 * from the HTTP reply, through from_response, or from the transport, through from_transport, and
 * is then shown by to_json() and text(). Devices found in a reply travel inside the device-limit
 * error. The server address is a setting shared by the process, so the tests that change it also
 * put it back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth.h"
#include "platform_url.h"
#include "support/https_server.h"

#include <chrono>

TEST(AuthEndpoint, JoinsThePathAndAddsTheTrimmedDeviceToTheQuery) {
    const std::string base = platform_url::base_url();
    struct Case {
        std::string path;
        std::optional<std::string> device;
        std::string expected;
    };
    // The device value is form-encoded: a space becomes +, & and = become %26 and %3D, é becomes
    // its UTF-8 bytes %C3%A9 and ~ becomes %7E, while * - . _ stay. A device that trims to nothing
    // adds no parameter, and a path that already has a query is extended with & instead of ?.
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
    // Both are joined straight onto the host: the first gives a port that is not a number, the
    // second turns the host into user info and leaves the real host empty.
    for (const char* path : {":bad-port", "@"}) {
        auto url = auth::endpoint(path, "dev");
        ASSERT_FALSE(url) << path;
        EXPECT_EQ(url.error().kind_name(), "network");
        const std::string& m = url.error().message;
        // The closing bracket adds one character to the prefix, so a greater length proves that a
        // reason stands between the brackets.
        EXPECT_TRUE(m.starts_with(prefix) && m.ends_with(")") && m.size() > prefix.size() + 1) << m;
    }
}

TEST(AuthEndpoint, FollowsTheServerUrlSetForTests) {
    auth::set_server_url_for_tests("https://localhost:4443");
    EXPECT_EQ(auth::server_url(), "https://localhost:4443");
    EXPECT_EQ(auth::endpoint("/v1/me").value_or(""), "https://localhost:4443/v1/me");
    // Without this, later tests in the same process would keep using the replaced address.
    auth::set_server_url_for_tests(std::nullopt);
    EXPECT_EQ(auth::server_url(), platform_url::base_url());
}

TEST(AuthError, PageObjectAndText) {
    using auth::AuthError;
    auth::DeviceInfo mac{"d1", "Work Mac", "macos", "2024-05-01T10:00:00Z", true};
    struct Case {
        AuthError error;
        // Parsed before the comparison, so the line break inside the first literal does not
        // matter, while ordered_json still compares the members in order.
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
        EXPECT_EQ(c.error.to_json(), nlohmann::ordered_json::parse(c.page)) << c.page;
        EXPECT_EQ(c.error.text(), c.text);
    }
}

// The code account_deleted has to be tested before the status, otherwise a 401 carrying it would
// read as wrong credentials. Then 409 splits on the code: device_limit gives DeviceLimit, the
// other replies here EmailTaken. 401 and 429 have kinds of their own, and the remaining statuses
// become Server. A message in the reply is preferred when it is a string; otherwise a fixed text
// stands in.
TEST(AuthError, FromResponseChoosesTheKindByStatusAndCode) {
    using Kind = auth::AuthError::Kind;
    struct Case {
        std::uint16_t status;
        std::string body;
        Kind kind;
        std::string message;
        std::optional<std::string> code;
    };
    const std::string other500 = "Something went wrong on Tovira\u2019s side (500). Try again in a minute.";
    const Case cases[] = {
        // The device list is read; the reply's message is not used.
        {409, R"({"error":"device_limit","message":"Too many.","active_devices":[]})", Kind::DeviceLimit, "", {}},
        {409, R"({"error":"device_limit","active_devices":"nope"})", Kind::DeviceLimit, "", {}},
        // The code "device_limit" means a device limit only with 409.
        {403, R"({"error":"device_limit"})", Kind::Server,
         "Something went wrong on Tovira\u2019s side (403). Try again in a minute.", "device_limit"},
        // "account_deleted" wins at any status, 401 included.
        {401, R"({"error":"account_deleted"})", Kind::Server, "This account was deleted.", "account_deleted"},
        {403, R"({"error":"account_deleted"})", Kind::Server, "This account was deleted.", "account_deleted"},
        {410, R"({"error":"account_deleted","message":"Gone for good."})", Kind::Server, "Gone for good.",
         "account_deleted"},
        {401, "", Kind::BadCredentials,
         "That email and password don\u2019t match. Try again, or click Forgot password.", {}},
        {401, R"({"error":"invalid_credentials","message":"Nope."})", Kind::BadCredentials, "Nope.", {}},
        {409, R"({"error":"email_taken","message":"Taken here."})", Kind::EmailTaken, "Taken here.", {}},
        {409, "", Kind::EmailTaken, "There\u2019s already an account with this email. Sign in instead.", {}},
        {429, R"({"message":"Slow down, please."})", Kind::RateLimited, "Slow down, please.", {}},
        {429, "[]", Kind::RateLimited, "Too many tries. Wait a minute, then try again.", {}},
        {500, "<html>oops</html>", Kind::Server, other500, {}},
        // Members of the wrong type count as absent.
        {500, R"({"error":7,"message":null})", Kind::Server, other500, {}},
        {503, R"({"error":"maintenance","message":"Back soon."})", Kind::Server, "Back soon.", "maintenance"},
    };
    for (const Case& c : cases) {
        auto e = auth::AuthError::from_response(c.status, c.body);
        EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body;
        if (c.kind != Kind::DeviceLimit) {
            EXPECT_EQ(e.message, c.message) << c.body;
        }
        if (c.kind == Kind::Server) {
            EXPECT_EQ(e.code, c.code) << c.body;
            EXPECT_EQ(e.status, c.status);
        }
    }
    EXPECT_EQ(auth::AuthError::from_response(500, "x").text(), other500 + " (500)");
    // A missing code still yields the member, as null.
    EXPECT_EQ(auth::AuthError::from_response(500, "x").to_json()["code"], nullptr);
}

TEST(AuthError, DeviceLimitCarriesTheDevicesInPageForm) {
    // The second entry gives only an id, so its texts become empty and current becomes false. In
    // the first, last_seen_at is renamed to lastSeenAt, its text is passed on without being read
    // as a time, and extra is dropped.
    auto e = auth::AuthError::from_response(
        409, R"({"error":"device_limit","active_devices":[
                 {"id":"d1","name":"Work","platform":"macos","last_seen_at":"yesterday","current":true,"extra":1},
                 {"id":"d2"}]})");
    EXPECT_EQ(e.to_json().dump(),
              R"({"kind":"device_limit","active_devices":[)"
              R"({"id":"d1","name":"Work","platform":"macos","lastSeenAt":"yesterday","current":true},)"
              R"({"id":"d2","name":"","platform":"","lastSeenAt":"","current":false}]})");
}

// A list is taken whole or not at all, so a partly readable reply cannot pass for a shorter list
// of devices.
TEST(AuthDevices, OneMalformedEntryEmptiesTheWholeList) {
    using nlohmann::json;
    const auto good = json::parse(R"({"id":"a"})");
    struct Case {
        json list;
        std::size_t size;
    };
    // A missing name is allowed but a null one is a type error, and it costs the valid neighbour
    // too. An array entry may stop early, so ["b","Mac"] reads, while a sixth value, or an empty
    // array with no id, is refused.
    const Case cases[] = {
        {json(nullptr), 0},
        {json("d1"), 0},
        {json::object({{"id", "a"}}), 0},
        {json::array({good, json::parse(R"({"name":"no id"})")}), 0},
        {json::array({good, json::parse(R"({"id":"b","name":null})")}), 0},
        {json::array({good, json::parse(R"({"id":"b","current":"yes"})")}), 0},
        {json::array({good, json(5)}), 0},
        // The array form: values in table order, trailing ones may be missing.
        {json::array({json::array({"b", "Mac"}), good}), 2},
        {json::array({json::array({"b", "Mac", "macos", "today", true, "sixth"})}), 0},
        {json::array({json::array()}), 0},
        {json::array({good, json::parse(R"({"id":"b","unknown":{"x":1}})")}), 2},
    };
    for (const Case& c : cases) EXPECT_EQ(auth::read_device_list(c.list).size(), c.size) << c.list.dump();

    // parse_device_list returns a result that must be tested first, whereas read_device_list gives
    // the list directly, empty on failure.
    auto list = auth::parse_device_list(json::parse(R"([["b","Mac","macos","today",true]])"));
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0], (auth::DeviceInfo{"b", "Mac", "macos", "today", true}));
}

TEST(AuthError, TransportFailuresReadAsNetworkErrors) {
    using namespace std::chrono_literals;
    testsupport::TestServer server;
    server.route("GET", "/slow", [](const testsupport::ServerRequest&) {
        return testsupport::ServerResponse::slow(3s);
    });
    // The route waits 3 s and the client gives up after 300 ms, so the request times out. The
    // server's own root must be trusted, or the handshake would fail first and give the other
    // message.
    auto client = http::ClientBuilder().timeout(300ms).add_root_certificates(server.ca_pem()).build();
    ASSERT_TRUE(client);

    auto slow = client->get(server.url("/slow"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(auth::AuthError::from_transport(slow.error()).message, "Tovira\u2019s server didn\u2019t answer. Try again.");

    auto refused = client->get("https://127.0.0.1:" + std::to_string(testsupport::dead_port()) + "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(auth::AuthError::from_transport(refused.error()).message,
              "Couldn\u2019t reach Tovira. Check your internet connection, then try again.");

    // A certificate from another authority fails the handshake the same way.
    auto stranger = http::ClientBuilder().timeout(2s).tls_built_in_root_certs(false)
                        .add_root_certificates(testsupport::TestPki::make("Other CA").ca_pem).build();
    // With only the other root trusted, the handshake ends before the route runs, so its 3 s delay
    // plays no part and the failure counts as one of connecting.
    auto untrusted = stranger->get(server.url("/slow"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(auth::AuthError::from_transport(untrusted.error()).kind_name(), "network");
    EXPECT_EQ(auth::AuthError::from_transport(untrusted.error()).message,
              "Couldn\u2019t reach Tovira. Check your internet connection, then try again.");

    // A transport error that is neither a timeout nor a failed connection keeps its own text.
    http::Error other{http::ErrorKind::Transport, "connection reset"};
    EXPECT_EQ(auth::AuthError::from_transport(other).message, "connection reset");
}

TEST(AuthPlatformRequest, TheTokenGoesOnlyToHttpsOnThePlatformHost) {
    auth::set_server_url_for_tests("https://platform.example:8443");
    const auth::SecretString token("tok-123");
    // Scheme, host and port must all match. Each refused address that parses differs in exactly
    // one of them: 443 in the port, http and wss in the scheme, evil.example in the host.
    const std::pair<std::string, bool> cases[] = {
        {"https://platform.example:8443/v1/auth/me", true},
        {"https://platform.example:443/v1/auth/me", false},
        {"http://platform.example:8443/v1/auth/me", false},
        {"wss://platform.example:8443/v1/stream", false},
        {"https://evil.example:8443/v1/auth/me", false},
        {"not a url", false},
    };
    for (const auto& [url, carries] : cases) {
        auth::PlatformRequest r("GET", url);
        EXPECT_EQ(r.authorize(token), carries) << url;
        // Looks at the header itself and not just the returned flag, since a refused request must
        // go out without the token. The empty test comes first because headers[0] needs an
        // element.
        const bool has = !r.request().headers.empty() && r.request().headers[0].first == "Authorization";
        EXPECT_EQ(has, carries) << url;
        if (has) {
            EXPECT_EQ(r.request().headers[0].second, "Bearer tok-123");
        }
    }
    auth::set_server_url_for_tests(std::nullopt);
}
