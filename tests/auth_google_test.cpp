/*
 * Runs the Google sign-in from the command down to the platform's reply, with a scripted browser
 * in place of the real one. A sign-in opens the authorization address, waits on a local port for
 * the browser to return with a code, and exchanges that code at the fake platform. When the reply
 * says that the device limit is reached, the identity in it is held, and a retry naming a listed
 * device can use it without the browser. The held identity, the clock, the server address and the
 * launcher are reached through free functions and not through a test's own state object. The last
 * tests cover opening links and percent decoding.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <thread>

#include "auth.h"
#include "support/auth_env.h"
#include "support/fake_browser.h"

using namespace std::chrono_literals;
using testsupport::AuthEnv;
using testsupport::FakeBrowser;
using testsupport::FakePlatform;
using testsupport::ServerRequest;
using Level = logging::Level;
using Json = nlohmann::json;

namespace {

// The answer to a request that is not the awaited return. Like page(), it is compared byte for
// byte, so a changed header or header order in the listener breaks these tests.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string page(const std::string& title) {
    const std::string html =
        "<html><body style=\"font-family:-apple-system;text-align:center;padding-top:80px\"><h2>" + title +
        "</h2><p>You can return to Tovira.</p></body></html>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           std::to_string(html.size()) + "\r\n\r\n" + html;
}

// Tells whether something accepts connections on this port of the IPv4 loopback address. The tests
// use it to check that a finished sign-in has closed its listener.
bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Works out the expected code challenge apart from the code under test: SHA-256, then base64url
// without padding. The digest's 256 bits give 42 full groups of six and 4 bits over, so 43
// characters, the length the address pattern asks for.
std::string base64url_sha256(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    int bits = 0;
    unsigned buf = 0;
    for (unsigned char b : d) {
        // buf is not cleared between bytes; bits says how many of its low bits are still
        // unwritten, and the mask hides the rest. The first byte leaves 2 bits after one
        // character, the second makes 10 and leaves 4, the third makes 12 and leaves 0.
        buf = (buf << 8) | b;
        bits += 8;
        while (bits >= 6) out += a[(buf >> (bits -= 6)) & 63];
    }
    // The 4 bits left over move up by 2 to fill a last group of six.
    if (bits) out += a[(buf << (6 - bits)) & 63];
    return out;
}

// env is declared before browser because the browser takes the address of its platform. A test
// steers the sign-in through browser.script, whose steps set what the browser sends to the
// listener, in order.
class GoogleSignIn : public ::testing::Test {
protected:
    GoogleSignIn() {
        platform::launcher::set_system_for_tests(browser.launcher());
        state = auth::AuthState::create();
        auth::AuthState::GoogleLimits limits;
        limits.per_connection = 300ms;
        state->set_google_limits_for_tests(limits);
        settings.deviceId = "fp-this-mac";
    }

    std::expected<nlohmann::ordered_json, auth::AuthError> sign_in(std::optional<std::string> replace = std::nullopt) {
        return auth::google_login_command(env.app, *state, settings, replace);
    }

    // Runs a sign-in on another thread.
    std::future<std::expected<nlohmann::ordered_json, auth::AuthError>> start(
        std::optional<std::string> replace = std::nullopt) {
        // replace is captured by value because start() returns, ending its parameter, while the
        // thread may still need it. The future's destructor waits for the thread, so a pending
        // sign-in cannot outlive the future that stands for it.
        return std::async(std::launch::async, [this, replace] { return sign_in(replace); });
    }

    // Polls for up to 500 x 10 ms = 5 seconds. The ASSERT leaves only this helper: the failure is
    // recorded, but the calling test goes on.
    void wait_opened(std::size_t n) {
        for (int i = 0; i < 500 && browser.opened().size() < n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(browser.opened().size(), n);
    }

    std::vector<ServerRequest> requests_to(const std::string& path) {
        std::vector<ServerRequest> out;
        for (auto& r : env.platform.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    // An account at its device limit, so that the exchange answers 409.
    std::string fill_devices() {
        env.platform.add_account("g.user@example.com", "", true);
        env.platform.device_limit = 1;
        // One device against a limit of 1, so the next sign-in is refused. The returned id is the
        // one to replace.
        return env.platform.add_device("g.user@example.com", "Old Mac");
    }

    AuthEnv env;
    FakeBrowser browser{&env.platform};
    std::shared_ptr<auth::AuthState> state;
    config::AppConfig settings;
};

}  // namespace

TEST_F(GoogleSignIn, TheBrowserComesBackAndTheExchangeSignsIn) {
    auto r = sign_in();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->dump(), R"({"state":"active","email":"g.user@example.com","emailVerified":true})");
    // sign_in can return before the browser has read its page, so wait for the browser before
    // looking at its replies.
    ASSERT_TRUE(browser.wait_done());
    EXPECT_EQ(browser.replies(), std::vector<std::string>{page("Signed in with Google")});
    EXPECT_EQ(env.events_named("auth-status-changed").size(), 1u);
    EXPECT_EQ(env.reconciles, 1);

    // The authorization request.
    const auto visit = browser.last_visit().value();
    const std::string url = browser.opened().at(0);
    const std::string port = std::to_string(visit.port);
    EXPECT_TRUE(std::regex_match(
        url, std::regex("https://accounts\\.google\\.com/o/oauth2/v2/auth\\?client_id=[^&]+&response_type=code"
                        "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                        port +
                        "%2F&scope=openid%20email&state=[0-9a-f]{32}&code_challenge=[A-Za-z0-9_-]{43}"
                        "&code_challenge_method=S256&prompt=select_account")))
        << url;

    // The exchange: the code as Google gave it, the verifier behind the
    // challenge, the redirect address unencoded, no bearer.
    auto exchange = requests_to("/v1/auth/google/exchange").at(0);
    EXPECT_FALSE(exchange.header("Authorization"));
    Json body = Json::parse(exchange.body);
    std::vector<std::string> keys;
    // The ordered parser keeps the keys as they stand in the body. The expected order is
    // alphabetical, which the sorting Json type would show for any body, so the variable above
    // cannot serve for this check.
    const auto ordered = nlohmann::ordered_json::parse(exchange.body);
    for (auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "code_verifier", "device", "redirect_uri"}));
    EXPECT_EQ(body["code"], visit.code);
    const std::string verifier = body["code_verifier"];
    EXPECT_TRUE(std::regex_match(verifier, std::regex("[0-9a-f]{64}")));
    // The challenge is the hash of the verifier's 64 characters as text, not of the 32 bytes they
    // would spell in hex.
    EXPECT_EQ(base64url_sha256(verifier), visit.query.at("code_challenge"));
    EXPECT_EQ(body["redirect_uri"], "http://localhost:" + port + "/");
    EXPECT_EQ(body["device"]["fingerprint"], "fp-this-mac");

    // The listener is gone.
    EXPECT_FALSE(port_open(visit.port));
}

TEST_F(GoogleSignIn, StrayRequestsGetNotFoundAndTheWaitGoesOn) {
    // The browser's icon request, a wrong state, keys in another case (no
    // "state" at all), a connection that sends nothing, then the real return.
    const FakeBrowser::Step other_case{0ms, [](const FakeBrowser::Visit& v) { return "/?STATE=" + v.state + "&Code=x"; }};
    browser.script = {FakeBrowser::no_query(), FakeBrowser::wrong_state(), other_case, FakeBrowser::silent(),
                      FakeBrowser::returns_code()};
    auto r = sign_in();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(browser.wait_done());
    // Replies come in the order of the script. The silent connection gets a 404 too, once the
    // fixture's limit of 300 ms per connection has run out.
    EXPECT_EQ(browser.replies(),
              (std::vector<std::string>{kNotFound, kNotFound, kNotFound, kNotFound, page("Signed in with Google")}));
}

TEST_F(GoogleSignIn, FinalReturnsWithoutACode) {
    struct Case {
        std::string query;
        std::string kind;
        std::string message;
    };
    // A non-empty error wins even when a code is present, and it is decoded for the message:
    // server%5Ferror reads server_error. Empty values count as absent and keys in another case are
    // not recognised, so the last three rows end as a return without a code. Only access_denied is
    // reported as the user's own cancel.
    const Case cases[] = {
        {"error=access_denied", "google_cancelled", ""},
        {"error=server%5Ferror&code=abc", "google_failed", "Google sign-in didn\u2019t work (server_error). Try again."},
        {"code=", "google_failed", "Google sign-in didn\u2019t finish. Try again."},
        {"Code=abc&ERROR=x", "google_failed", "Google sign-in didn\u2019t finish. Try again."},
        {"error=", "google_failed", "Google sign-in didn\u2019t finish. Try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        browser.script = {FakeBrowser::returns(c.query)};
        // The browser and its replies are shared by all rows, so the new reply sits at the old
        // count: index 0 for the first row, 1 for the second.
        const std::size_t before = browser.replies().size();
        auto r = sign_in();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind_name(), c.kind);
        EXPECT_EQ(r.error().message, c.message);
        ASSERT_TRUE(browser.wait_done());
        EXPECT_EQ(browser.replies().at(before), page("Google sign-in didn\u2019t complete"));
    }
    EXPECT_EQ(env.platform.count("/v1/auth/google/exchange"), 0u);
    EXPECT_FALSE(state->status().signed_in);
    EXPECT_TRUE(env.events().empty());
}

TEST_F(GoogleSignIn, QueryValuesArePercentDecodedInAnyOrder) {
    // Decoding turns + into a space, %2B into + and %2F into /, in a single pass: the + that came
    // out of %2B is not turned into a space again.
    browser.script = {{0ms, [](const FakeBrowser::Visit& v) { return "/?code=a+b%2Bc%2F&state=" + v.state; }}};
    auto r = sign_in();
    ASSERT_FALSE(r);  // the fake Google never issued this code
    EXPECT_EQ(Json::parse(requests_to("/v1/auth/google/exchange").at(0).body)["code"], "a b+c/");
}

TEST_F(GoogleSignIn, NoReturnTimesOutAndClosesThePort) {
    auth::AuthState::GoogleLimits limits;
    // These limits replace the fixture's as a whole, so per_connection is back at its default.
    // With an empty script the browser opens the address but does not return, and the 300 ms run
    // out.
    limits.browser_wait = 300ms;
    state->set_google_limits_for_tests(limits);
    browser.script = {};
    auto r = sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json().dump(), R"({"kind":"google_timeout"})");
    EXPECT_FALSE(port_open(browser.last_visit()->port));
}

TEST_F(GoogleSignIn, CancelEndsTheWaitAndALaterReturnFindsNoListener) {
    browser.script = {};
    auto pending = start();
    // Cancel only once the browser was opened, when the attempt is known to be under way.
    wait_opened(1);
    auth::google_cancel_command(*state);
    // Far below the sign-in's own limit: the cancel ended the wait.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get().error().kind_name(), "google_cancelled");
    EXPECT_FALSE(port_open(browser.last_visit()->port));
}

TEST_F(GoogleSignIn, ASecondAttemptCancelsTheFirst) {
    browser.script = {};
    auto first = start();
    wait_opened(1);
    const auto first_visit = browser.last_visit().value();
    // The first visit has already begun under the empty script, so this one serves the second
    // attempt. That attempt runs on this thread while the first still waits on another, and
    // starting it must end the first.
    browser.script = {FakeBrowser::returns_code()};
    auto second = sign_in();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(first.get().error().kind_name(), "google_cancelled");
    const auto second_visit = browser.last_visit().value();
    EXPECT_NE(first_visit.state, second_visit.state);
    EXPECT_NE(first_visit.port, second_visit.port);
    EXPECT_FALSE(port_open(first_visit.port));
}

TEST_F(GoogleSignIn, ABrowserThatCannotBeOpenedFails) {
    browser.fail_open = true;
    auto r = sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind_name(), "google_failed");
    // Only the start is compared, because the rest of the address holds values made anew for each
    // attempt.
    EXPECT_TRUE(r.error().message.starts_with(
        "could not open the browser \u2014 open this URL manually:\nhttps://accounts.google.com/o/oauth2/v2/auth?"))
        << r.error().message;
}

TEST_F(GoogleSignIn, CancellingWhileTheExchangeIsInFlightRevokesTheNewToken) {
    // The hook cancels when the exchange request is already at the platform, which still issues a
    // token. The sign-in must then revoke it, or the account would keep a live token that nothing
    // here has stored.
    env.platform.before("POST", "/v1/auth/google/exchange",
                        [&](const ServerRequest&) { auth::google_cancel_command(*state); });
    auto r = sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind_name(), "google_cancelled");
    EXPECT_FALSE(state->status().signed_in);
    EXPECT_TRUE(env.keystore->items.empty());
    const auto issued = env.platform.issued_tokens();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_FALSE(env.platform.token_valid(issued[0]));
}

// ---- The held identity ---------------------------------------------------------------------

TEST_F(GoogleSignIn, ADeviceLimitRetryUsesTheHeldIdentityWithoutTheBrowser) {
    const std::string old_mac = fill_devices();
    auto refused = sign_in();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind_name(), "device_limit");
    EXPECT_EQ(refused.error().active_devices.at(0).id, old_mac);
    auto held = auth::held_google_identity_for_tests();
    ASSERT_TRUE(held);
    // The reply's devices and the server that sent it are held along with the identity; a retry
    // has to fit both.
    EXPECT_EQ(held->device_ids, std::vector<std::string>{old_mac});
    EXPECT_EQ(held->server, auth::server_url());

    auto retried = sign_in("  " + old_mac + " ");
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(browser.opened().size(), 1u);  // no second trip
    auto post = requests_to("/v1/auth/google").at(0);
    EXPECT_EQ(post.query, "replace_device=" + old_mac);
    Json body = Json::parse(post.body);
    EXPECT_TRUE(body["id_token"].get<std::string>().starts_with("idt-"));
    EXPECT_EQ(body["device"]["fingerprint"], "fp-this-mac");
    EXPECT_TRUE(env.logs.contains(Level::Info, "[auth] completing sign-in with the identity the device-limit reply "
                                               "returned \u2014 no second browser round-trip"));
    EXPECT_FALSE(auth::held_google_identity_for_tests());
}

TEST_F(GoogleSignIn, AnIdentityThatDoesNotFitSendsTheUserBackToTheBrowser) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string replace;
    };
    const std::string old_mac = fill_devices();
    // Each row breaks one condition for reusing the identity. In the last row a single trailing
    // slash is enough to make it another server.
    const Case cases[] = {
        {"a device not in the list", [] {}, "dev-unknown"},
        {"after 300 seconds", [] { auth::advance_clock_for_tests(300s); }, old_mac},
        {"another server", [] { auth::set_server_url_for_tests(auth::server_url() + "/"); }, old_mac},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every round needs a new refusal: the one before dropped its identity and left the script
        // on denied.
        browser.script = {FakeBrowser::returns_code()};
        ASSERT_EQ(sign_in().error().kind_name(), "device_limit");
        ASSERT_TRUE(browser.wait_done());
        ASSERT_TRUE(auth::held_google_identity_for_tests());
        const std::size_t opened = browser.opened().size();
        // Saved because a row may change the address, and put back right after the retry so that
        // the next round reaches the fake platform again.
        const std::string server = auth::server_url();
        c.arrange();
        browser.script = {FakeBrowser::denied()};
        auto r = sign_in(c.replace);
        auth::set_server_url_for_tests(server);
        EXPECT_EQ(r.error().kind_name(), "google_cancelled");
        EXPECT_EQ(browser.opened().size(), opened + 1);
        EXPECT_FALSE(auth::held_google_identity_for_tests());
        ASSERT_TRUE(browser.wait_done());
    }
    EXPECT_EQ(env.platform.count("/v1/auth/google"), 0u);
}

TEST_F(GoogleSignIn, ARefusedIdentityIsTriedOnceThenTheBrowserOpens) {
    const std::string old_mac = fill_devices();
    ASSERT_EQ(sign_in().error().kind_name(), "device_limit");
    ASSERT_TRUE(browser.wait_done());
    // This identity passes the local checks and is sent, but the platform answers 401 once. The
    // count of 1 below shows that it is not sent again before the browser opens.
    env.platform.fail_next("POST", "/v1/auth/google", FakePlatform::unauthorized());
    browser.script = {FakeBrowser::denied()};
    auto r = sign_in(old_mac);
    EXPECT_EQ(r.error().kind_name(), "google_cancelled");
    EXPECT_TRUE(env.logs.contains(
        Level::Warn, "[auth] the held identity was refused (bad_credentials) \u2014 falling back to a fresh sign-in"));
    EXPECT_EQ(env.platform.count("/v1/auth/google"), 1u);
    EXPECT_EQ(browser.opened().size(), 2u);
}

TEST_F(GoogleSignIn, ABlankReplaceDeviceIsNoRetryAndForgetsTheIdentity) {
    fill_devices();
    ASSERT_EQ(sign_in().error().kind_name(), "device_limit");
    ASSERT_TRUE(browser.wait_done());
    ASSERT_TRUE(auth::held_google_identity_for_tests());
    browser.script = {FakeBrowser::denied()};
    // Trimmed, this names no device, so it counts as a fresh sign-in, and that clears the slot.
    EXPECT_EQ(sign_in(" \t").error().kind_name(), "google_cancelled");
    EXPECT_FALSE(auth::held_google_identity_for_tests());
    EXPECT_EQ(browser.opened().size(), 2u);
}

TEST(GoogleIdentity, HoldingFollowsTheReplyAndTheCancelFlag) {
    AuthEnv env;
    auto lowered = std::make_shared<std::atomic<bool>>(false);
    auto raised = std::make_shared<std::atomic<bool>>(true);
    // Of the four entries, " d1 " is trimmed to "d1" and the blank id stays as an empty one, while
    // the object without an id and the bare string are left out. That gives two ids.
    const std::string limit =
        R"({"error":"device_limit","id_token":"idt-1","active_devices":[{"id":" d1 "},{"id":"  "},{"name":"x"},"d3"]})";

    auth::hold_google_identity(limit, lowered);
    ASSERT_TRUE(auth::held_google_identity_for_tests());
    EXPECT_EQ(auth::held_google_identity_for_tests()->device_ids, (std::vector<std::string>{"d1", ""}));

    // Another code, or no JSON: nothing happens.
    auth::hold_google_identity(R"({"error":"email_taken","id_token":"idt-2"})", lowered);
    auth::hold_google_identity("<html>", lowered);
    EXPECT_TRUE(auth::held_google_identity_for_tests());

    // A cancelled attempt leaves the slot as it was.
    auth::hold_google_identity(R"({"error":"device_limit","id_token":"idt-3","active_devices":[{"id":"d9"}]})", raised);
    EXPECT_EQ(auth::held_google_identity_for_tests()->device_ids, (std::vector<std::string>{"d1", ""}));

    // A device-limit reply without an identity empties it.
    auth::hold_google_identity(R"({"error":"device_limit","active_devices":[]})", lowered);
    EXPECT_FALSE(auth::held_google_identity_for_tests());
}

TEST(GoogleIdentity, TheExpiryThreadDropsAnIdentityAfter300Seconds) {
    AuthEnv env;
    auth::hold_google_identity(R"({"error":"device_limit","id_token":"idt-1","active_devices":[]})", nullptr);
    ASSERT_TRUE(auth::held_google_identity_for_tests());
    // One second short of the limit; the short sleep gives the expiry thread time to act too
    // early, if it were going to. The next step reaches 300, and as the thread acts on its own,
    // the loop allows it up to 200 x 10 ms = 2 seconds.
    auth::advance_clock_for_tests(299s);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(auth::held_google_identity_for_tests());
    auth::advance_clock_for_tests(1s);
    for (int i = 0; i < 200 && auth::held_google_identity_for_tests(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(auth::held_google_identity_for_tests());
}

// ---- Links ------------------------------------------------------------------------------

namespace {

// Notes each address and reports success, so the tests open nothing on the machine.
class RecordingLauncher : public platform::launcher::Launcher {
public:
    std::vector<std::string> opened;
    std::expected<void, std::string> open(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
};

}  // namespace

TEST(AuthOpenUrl, OnlyHttpsLinksOpenInTheirNormalForm) {
    auto launcher = std::make_shared<RecordingLauncher>();
    platform::launcher::set_system_for_tests(launcher);
    struct Case {
        std::string in;
        std::string opened;  // "" when refused
        std::string error_start;
    };
    // Outer blanks are trimmed, scheme and host go to lower case, an empty path becomes "/" and a
    // space in the path becomes %20. An address that parses but has another scheme gets a
    // different message from text that does not parse.
    const Case cases[] = {
        {"  HTTPS://Example.COM  ", "https://example.com/", ""},
        {"https://example.com/a b?q=1", "https://example.com/a%20b?q=1", ""},
        {"http://example.com/", "", "only https:// links can be opened"},
        {"mailto:someone@example.com", "", "only https:// links can be opened"},
        {"not a url at all", "", "invalid URL: "},
    };
    for (const Case& c : cases) {
        launcher->opened.clear();
        auto r = auth::open_url_command(c.in);
        if (c.opened.empty()) {
            ASSERT_FALSE(r) << c.in;
            EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.in << " -> " << r.error();
            EXPECT_TRUE(launcher->opened.empty());
        } else {
            ASSERT_TRUE(r) << c.in << " -> " << r.error();
            EXPECT_EQ(launcher->opened, std::vector<std::string>{c.opened});
        }
    }
    // Takes the recorder out again, since the launcher is set for the whole process.
    platform::launcher::set_system_for_tests(nullptr);
}

TEST(AuthPercentDecode, DecodesPairsAndPlusOnly) {
    // Pairs decode to bytes, which are then read as UTF-8: C3 A9 joins into one letter, while a
    // lone FF becomes the replacement character. A % without two hex digits after it is copied
    // alone, and reading goes on at the next character: %%41 gives % and then A.
    const std::pair<std::string, std::string> cases[] = {
        {"%41%42", "AB"},
        {"a+b%2Bc", "a b+c"},
        {"%C3%A9", "\u00e9"},
        {"%FF", "\uFFFD"},
        {"50%", "50%"},
        {"%4", "%4"},
        {"%zz1", "%zz1"},
        {"%%41", "%A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(auth::percent_decode(in), out) << in;
}
