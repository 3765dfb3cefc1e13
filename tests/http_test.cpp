/*
 * Runs http clients against test servers and checks what arrives there, what comes back and how
 * failures are reported. Tests on the HttpPlatform fixture make one HTTPS server count as the
 * platform, which has its own trusted roots and a stricter redirect rule; the others cover clients
 * for other addresses and small helpers. A client is built for an address and then sends requests,
 * and a route must be registered before the request that needs it. Failures to build or to send
 * come back as error values, so tests check for success before they read a reply.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth.h"
#include "http.h"
#include "pinning.h"
#include "support/https_server.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using testsupport::ServerRequest;
using testsupport::ServerResponse;
using testsupport::TestServer;

namespace {

// The address decides which policy the client gets, so pass one that belongs to the server under
// test. A failed build is thrown, because gtest's ASSERT macros can't be used in a function that
// returns a value; the exception then fails the test.
http::Client make_client(std::string_view url, std::uint64_t secs = 10) {
    auto client = http::client_for(url, secs);
    if (!client) throw std::runtime_error("no client: " + client.error());
    return *client;
}

// Body comes before headers here, since more calls need only a body, but http::Request holds the
// headers first; the initialiser swaps them back.
http::Request request(std::string method, std::string url, std::string body = {}, http::Headers headers = {}) {
    return http::Request{std::move(method), std::move(url), std::move(headers), std::move(body)};
}

// Sets environment variables for the life of the object.
class ScopedEnv {
public:
    // Saves the present value before every change, so one name may be set several times. A nullopt
    // value removes the variable.
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // The old value is copied because the pointer from getenv may no longer be valid after
        // setenv or unsetenv.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // Goes backwards so that the oldest saved value is written last. With a variable first
        // unset, then set to 1 and to 2, the list holds "unset, 1"; restoring 1 and then unset
        // brings back the start.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first, it->second->c_str(), 1);
            else ::unsetenv(it->first);
        }
    }

private:
    // Only the pointer to the name is kept, so names must outlive the object, as string literals
    // do. nullopt marks a variable that was not set.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// An HTTPS server standing in for the platform: platform clients reach it
// and trust its test CA only.
class HttpPlatform : public ::testing::Test {
protected:
    // Declared before as_platform, which is built from it; members are destroyed in reverse, so
    // the server outlives the object that refers to it.
    TestServer server;
    testsupport::AsPlatform as_platform{server};
};

}  // namespace

TEST_F(HttpPlatform, SendsMethodHeadersAndBodyAndReadsTheReply) {
    server.route("POST", "/v1/echo", [](const ServerRequest& r) {
        ServerResponse out = ServerResponse::json(r.body, 201);
        out.headers.emplace_back("X-Seen-Auth", r.header("Authorization").value_or("none"));
        return out;
    });
    // Puts the type and the body into one text, so a single comparison covers both.
    server.route("PUT", "/v1/raw", [](const ServerRequest& r) {
        return ServerResponse::text(r.header("Content-Type").value_or("no type") + "|" + r.body);
    });
    const http::Client client = make_client(server.url("/"));

    auto reply = client.send(request("POST", server.url("/v1/echo?x=1"), R"({"a":1})",
                                     {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}}));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, R"({"a":1})");
    // The server wrote X-Seen-Auth, so this also shows that header lookup ignores case.
    EXPECT_EQ(reply->header("x-seen-auth"), "Bearer t0k");
    EXPECT_EQ(reply->header("content-type"), "application/json");
    // The query is recorded apart from the path and without its question mark; the route matched
    // on the path alone.
    EXPECT_EQ(server.requests().back().query, "x=1");

    // A body sent without a type goes without one (no form type made up).
    auto raw = client.send(request("PUT", server.url("/v1/raw"), "bytes"));
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->body, "no type|bytes");
}

TEST_F(HttpPlatform, FollowsSameHostRedirectsKeepingTheBearer) {
    server.route("GET", "/start", [](const ServerRequest&) { return ServerResponse::redirect(302, "/final"); });
    server.route("GET", "/final", [](const ServerRequest& r) {
        return ServerResponse::text("final " + r.header("Authorization").value_or("none"));
    });
    auto reply = make_client(server.url("/")).send(request("GET", server.url("/start"), {}, {{"Authorization", "Bearer b"}}));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "final Bearer b");
    // The reply carries the address that finally answered, with the relative target "/final"
    // resolved against the server's origin.
    EXPECT_EQ(reply->url, server.url("/final"));
}

TEST_F(HttpPlatform, RedirectsChangeTheMethodAsBrowsersDo) {
    // The landing page answers both methods and names the one it got, so the reply shows what the
    // redirect did to the method and to the body.
    server.route("GET", "/landing", [](const ServerRequest& r) { return ServerResponse::text("GET|" + r.body); });
    server.route("POST", "/landing", [](const ServerRequest& r) { return ServerResponse::text("POST|" + r.body); });
    // 301, 302 and 303 turn the POST into a GET and drop its body, hence nothing after the bar.
    // 307 and 308 repeat the request unchanged.
    const std::pair<int, std::string> cases[] = {
        {301, "GET|"}, {302, "GET|"}, {303, "GET|"}, {307, "POST|payload"}, {308, "POST|payload"},
    };
    const http::Client client = make_client(server.url("/"));
    for (const auto& [status, expected] : cases) {
        const std::string path = "/moved" + std::to_string(status);
        // The route stays registered after this round, so the handler holds its own copy of
        // status.
        server.route("POST", path, [status](const ServerRequest&) { return ServerResponse::redirect(status, "/landing"); });
        auto reply = client.send(request("POST", server.url(path), "payload"));
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->body, expected) << status;
    }
}

TEST_F(HttpPlatform, NineRedirectsInARowSucceedAndTheTenthFails) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    for (int n = 1; n <= 10; ++n)
        server.route("GET", "/hop/" + std::to_string(n),
                     [n](const ServerRequest&) { return ServerResponse::redirect(307, "/hop/" + std::to_string(n - 1)); });
    server.route("GET", "/hop/0", [](const ServerRequest&) { return ServerResponse::text("arrived"); });
    const http::Client client = make_client(server.url("/"));

    auto nine = client.get(server.url("/hop/9"));
    ASSERT_TRUE(nine) << nine.error().message;
    EXPECT_EQ(nine->body, "arrived");
    // Nine redirects plus the final answer make ten requests.
    EXPECT_EQ(server.requests().size(), 10u);

    auto ten = client.get(server.url("/hop/10"));
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error().kind, http::ErrorKind::Redirect);
    EXPECT_EQ(ten.error().message, "too many redirects");
    // The second chain adds ten requests, /hop/10 down to /hop/1. The reply of /hop/1 is the tenth
    // redirect, so /hop/0 keeps the one visit of the first chain.
    EXPECT_EQ(server.requests().size(), 20u);  // the tenth redirect is not followed
    EXPECT_EQ(server.request_count("/hop/0"), 1u);
}

TEST_F(HttpPlatform, RedirectsOffTheHostOrToPlainHttpAreReturnedNotFollowed) {
    TestServer plain(TestServer::Scheme::Http);
    plain.route("GET", "/leak", [](const ServerRequest&) { return ServerResponse::text("got it"); });
    server.route("GET", "/elsewhere", [](const ServerRequest&) { return ServerResponse::text("other host"); });
    // The first target is the same server under its IP address, which counts as another host. The
    // second keeps the host name but leaves HTTPS.
    const struct {
        const char* what;
        std::string target;
    } cases[] = {
        {"another host", server.ip_url("/elsewhere")},
        {"plain http on the same host", plain.url("/leak")},
    };
    const http::Client client = make_client(server.url("/"));
    for (const auto& c : cases) {
        // Registering /away again replaces the handler of the round before, as the Location check
        // confirms. The handler refers to c, which is enough because it is called only within this
        // round.
        server.route("GET", "/away", [&](const ServerRequest&) { return ServerResponse::redirect(302, c.target, "moved"); });
        auto reply = client.send(request("GET", server.url("/away"), {}, {{"Authorization", "Bearer secret"}}));
        ASSERT_TRUE(reply) << c.what << ": " << reply.error().message;
        // A redirect that is not followed is a normal reply and not an error: the caller gets its
        // status, Location and body.
        EXPECT_EQ(reply->status, 302) << c.what;
        EXPECT_EQ(reply->header("Location"), c.target) << c.what;
        EXPECT_EQ(reply->body, "moved") << c.what;
    }
    // Neither target saw a request, so the bearer token reached neither of them.
    EXPECT_EQ(server.request_count("/elsewhere"), 0u);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(Http, OtherClientsFollowRedirectsAcrossHostsWithoutCredentials) {
    TestServer plain(TestServer::Scheme::Http);
    // Both addresses lead to the same server, but the host differs. Unlike a platform client, this
    // one follows the redirect and leaves the Authorization header behind.
    plain.route("GET", "/a", [&](const ServerRequest&) { return ServerResponse::redirect(302, plain.ip_url("/b")); });
    plain.route("GET", "/b", [](const ServerRequest& r) {
        return ServerResponse::text("b " + r.header("Authorization").value_or("none"));
    });
    auto reply = make_client(plain.url("/")).send(request("GET", plain.url("/a"), {}, {{"Authorization", "Bearer x"}}));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "b none");
}

// Both requests go to one server and differ only in the host name, so the different results come
// from the choice of policy.
TEST_F(HttpPlatform, PlatformPolicyAppliesExactlyToPlatformAddresses) {
    server.route("GET", "/v1/ping", [](const ServerRequest&) { return ServerResponse::text("pong"); });

    // The platform address: the test CA is trusted through the platform policy.
    auto ok = make_client(server.url("/")).get(server.url("/v1/ping"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "pong");

    // The same server under another host name is not the platform: system roots, which lack the test CA.
    auto other = make_client(server.ip_url("/")).get(server.ip_url("/v1/ping"));
    ASSERT_FALSE(other);
    // The certificate is refused while the connection is being set up, which is why the kind is
    // Connect.
    EXPECT_EQ(other.error().kind, http::ErrorKind::Connect);
}

TEST_F(HttpPlatform, PlatformClientRejectsAServerOutsideItsRoots) {
    // Has a certificate authority of its own, which the platform roots do not include.
    TestServer rogue(TestServer::Scheme::Https, testsupport::TestPki::make("Rogue CA"));
    rogue.route("GET", "/v1/ping", [](const ServerRequest&) { return ServerResponse::text("pong"); });
    // Makes the rogue address count as the platform's, so the client applies the platform policy
    // to it. Without this line the test would exercise the system roots instead.
    auth::set_server_url_for_tests(rogue.origin());  // roots stay those of `server`

    auto reply = make_client(rogue.url("/")).get(rogue.url("/v1/ping"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, http::ErrorKind::Connect) << reply.error().message;
    // The handshake fails before the request is sent, so the server sees none of it.
    EXPECT_TRUE(rogue.requests().empty());
}

// Unreadable platform roots are a panic of the build thread: logged as one,
// and answered with the panic text.
TEST_F(HttpPlatform, NoClientWhenThePlatformRootsDoNotParse) {
    // The frame lines are those of a certificate but the content is not one, so reading the roots
    // fails when the client is built, before any request.
    pinning::set_extra_roots_for_tests("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
    testsupport::LogCapture cap;
    ::testing::internal::CaptureStderr();
    // Stderr is caught only around this call; its text is shown if the number of log records is
    // wrong.
    auto pinned = http::client_for(server.url("/"), 5);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(), "blocking-client build thread panicked");
    const auto records = cap.messages(logging::Level::Error);
    // The panic is logged as three records in this order: the message, the place and the
    // backtrace. The count is asserted because the lines below index into the list.
    ASSERT_EQ(records.size(), 3u) << err;
    EXPECT_TRUE(records[0].starts_with("[panic] the platform's trusted roots cannot be read: ")) << records[0];
    EXPECT_TRUE(records[1].starts_with("[panic]   at ")) << records[1];
    EXPECT_TRUE(records[2].starts_with("[panic]   backtrace:")) << records[2];

    EXPECT_TRUE(http::client_for(server.ip_url("/"), 5)) << "clients for other addresses do not use the roots";
}

TEST(Http, LoopbackAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost:8080/v1", true},
        {"http://LocalHost/", true},
        {"http://127.0.0.1:9/", true},
        {"http://127.45.3.200/x", true},
        {"http://[::1]:5000/health", true},
        {"http://localhost./", false},
        {"http://api.localhost/", false},
        {"http://localhost.example/", false},
        {"http://128.0.0.1/", false},
        {"http://[::2]/", false},
        {"https://platform.tovira.example/", false},
        {"not a url", false},
        {"file:///tmp/x", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(http::is_loopback(url), expected) << url;
}

TEST(Http, LoopbackClientsIgnoreTheEnvironmentsProxy) {
    TestServer plain(TestServer::Scheme::Http);
    plain.route("GET", "/ok", [](const ServerRequest&) { return ServerResponse::text("direct"); });
    const std::string port = std::to_string(plain.port());
    // A proxy that answers the one address that is not loopback by the rule.
    TestServer proxy(TestServer::Scheme::Http);
    // The trailing dot keeps this host from counting as loopback, so its client uses the proxy. A
    // proxy is asked for the full address, hence the route is registered under the whole URL and
    // not under a path.
    const std::string proxied = "http://localhost.:" + port + "/ok";
    proxy.route("GET", proxied, [](const ServerRequest&) { return ServerResponse::text("via proxy"); });

    // Declared before the assertions, so the variables are restored even when one of them leaves
    // the test early.
    ScopedEnv env;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, proxy.ip_url(""));
    // An exclusion list set on the machine could make the last request skip the proxy and fail the
    // test.
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);

    // Upper case and the short form 127.1 are included because they must be recognised as loopback
    // too; otherwise the reply would not be "direct".
    for (const std::string host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1"}) {
        const std::string url = "http://" + host + ":" + port + "/ok";
        auto reply = make_client(url).get(url);
        ASSERT_TRUE(reply) << url << ": " << reply.error().message;
        EXPECT_EQ(reply->body, "direct") << url;
    }
    auto reply = make_client(proxied).get(proxied);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "via proxy");
    // Only the last request came through the proxy; the four before it went straight to the
    // server.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Http, FailuresAreClassified) {
    TestServer plain(TestServer::Scheme::Http);
    plain.route("GET", "/drop", [](const ServerRequest&) { return ServerResponse::dropped(); });
    const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::dead_port()) + "/";
    // Connect means that no connection was made, Transport that one was made and then dropped
    // before a reply, and Url that the address could not be used at all.
    const std::pair<std::string, http::ErrorKind> cases[] = {
        {refused, http::ErrorKind::Connect},
        {plain.url("/drop"), http::ErrorKind::Transport},
        {"ftp://127.0.0.1/", http::ErrorKind::Url},
        {"no scheme here", http::ErrorKind::Url},
    };
    for (const auto& [url, kind] : cases) {
        // A client can be built even for an unusable address, or make_client would throw here; the
        // error appears only when the request is made.
        auto reply = make_client(url).get(url);
        ASSERT_FALSE(reply) << url;
        EXPECT_EQ(reply.error().kind, kind) << url << ": " << reply.error().message;
        EXPECT_FALSE(reply.error().message.empty());
    }
}

TEST_F(HttpPlatform, TimeLimitsCoverTheWholeRequest) {
    server.route("GET", "/slow", [](const ServerRequest&) { return ServerResponse::slow(3s); });
    server.route("GET", "/quick", [](const ServerRequest&) { return ServerResponse::text("quick"); });
    // Two hops of 600 ms each: the second runs past a limit of 0.9 s.
    server.route("GET", "/lag1", [](const ServerRequest&) {
        return ServerResponse::slow(600ms, ServerResponse::redirect(302, "/lag2"));
    });
    server.route("GET", "/lag2", [](const ServerRequest&) { return ServerResponse::slow(600ms); });

    // Returns the reply with the time the call took, by a clock that does not jump when the system
    // time is changed.
    const auto timed = [](const http::Client& client, const std::string& url) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = client.get(url);
        return std::pair(std::move(reply), std::chrono::steady_clock::now() - start);
    };

    auto [whole_seconds, took] = timed(make_client(server.url("/"), 1), server.url("/slow"));
    ASSERT_FALSE(whole_seconds);
    EXPECT_TRUE(whole_seconds.error().is_timeout()) << whole_seconds.error().message;
    // The lower bound shows that the limit ended the request and not some earlier failure; it
    // leaves 100 ms of slack below the one second. No upper bound is checked, so a busy machine
    // can't fail the test.
    EXPECT_GE(took, 900ms);

    // A limit under a second is kept to the millisecond. A request that
    // needs only the connection (its TLS handshake took 0.4 s under the
    // sanitizers on two starved cores) fits in it.
    auto sub_second = http::build_blocking_client(900ms, true, true);
    ASSERT_TRUE(sub_second) << sub_second.error();
    auto [slow, slow_took] = timed(*sub_second, server.url("/slow"));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().is_timeout());
    // The same slack idea, 50 ms below the limit. A limit rounded down to whole seconds could not
    // reach this.
    EXPECT_GE(slow_took, 850ms);

    auto quick = sub_second->get(server.url("/quick"));
    EXPECT_TRUE(quick) << quick.error().message;

    auto [chain, chain_took] = timed(*sub_second, server.url("/lag1"));
    (void)chain_took;
    ASSERT_FALSE(chain);
    EXPECT_TRUE(chain.error().is_timeout()) << chain.error().message;  // each hop alone fits in 0.9 s
}

TEST(Http, AnErrorJoinsTheCausesThatAddSomething) {
    struct Case {
        http::Error error;
        std::string text;
    };
    // A cause is left out when it is empty or already appears in what comes before it. In the last
    // row "b c" is added to "a", "c" is skipped because "b c" contains it, the empty one is
    // skipped, and "d" is added.
    const Case cases[] = {
        {{http::ErrorKind::Connect, "outer", {}}, "outer"},
        {{http::ErrorKind::Connect, "outer", {"middle", "inner"}}, "outer: middle: inner"},
        {{http::ErrorKind::Connect, "Failed: Couldn't connect", {"Couldn't connect", "Connection refused"}},
         "Failed: Couldn't connect: Connection refused"},
        {{http::ErrorKind::Transport, "a", {"b c", "c", "", "d"}}, "a: b c: d"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.with_causes(), c.text);
}

// A reply body never takes more memory than its cap: past it the transfer
// stops. A 2xx reply over the cap fails; an error keeps its status and the
// start of its body.
TEST(Http, ReplyBodiesStopAtTheirCap) {
    TestServer plain(TestServer::Scheme::Http);
    // Counts the bytes the server wrote. It is shared with the handler and atomic because the
    // server can update it while the test reads it. The final check asks only for less than half
    // of the 100 MB, since buffers between the two sides let the server write more than the client
    // reads.
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    constexpr std::size_t k100MB = 100u << 20;
    plain.route("GET", "/huge", [&](const ServerRequest&) {
        return ServerResponse::huge("0123456789abcdef", k100MB, 200, written);
    });
    plain.route("GET", "/huge-error", [](const ServerRequest&) {
        return ServerResponse::huge("{\"error\":\"", 10u << 20, 500);
    });
    plain.route("GET", "/chunked", [](const ServerRequest&) {
        ServerResponse r = ServerResponse::text(std::string(5000, 'c'));
        // Without a declared length the client can't refuse the reply from its headers and has to
        // count the bytes as they come.
        r.undeclared_length = true;
        return r;
    });
    plain.route("GET", "/1000", [](const ServerRequest&) { return ServerResponse::text(std::string(1000, 'a')); });
    plain.route("GET", "/1001", [](const ServerRequest&) { return ServerResponse::text(std::string(1001, 'a')); });
    plain.route("GET", "/1500", [](const ServerRequest&) { return ServerResponse::text(std::string(1500, 'a')); });
    plain.route("GET", "/404", [](const ServerRequest&) { return ServerResponse::text("nope", 404); });

    // This client keeps the default cap, while small below is limited to 1000 bytes, so the table
    // can tell a client's cap from a request's.
    auto defaults = http::client_for(plain.url("/"), 30);
    ASSERT_TRUE(defaults);
    http::ClientBuilder builder;
    builder.no_proxy().max_body(1000);
    auto small = builder.build();
    ASSERT_TRUE(small);

    // With no status the request must fail, and body_bytes and cut are not looked at. With no
    // request_cap the client's own cap applies.
    struct Case {
        const char* name;
        const http::Client* client;
        std::string path;
        std::optional<std::size_t> request_cap;
        std::optional<int> status;  // none: fails as too large
        std::size_t body_bytes;
        bool cut;
    };
    // The cap is inclusive: 1000 bytes pass a cap of 1000 and 1001 do not. A request's cap
    // replaces the client's in both directions: 2000 lets 1500 bytes through the small client, and
    // 1000 stops them on the default one. Errors are shortened instead of failing, to
    // kMaxErrorBody or to a lower cap such as 100, and body_cut tells that this happened.
    const Case cases[] = {
        {"100 MB under the default cap", &*defaults, "/huge", std::nullopt, std::nullopt, 0, false},
        {"10 MB error", &*defaults, "/huge-error", std::nullopt, 500, http::kMaxErrorBody, true},
        {"a short error", &*small, "/404", std::nullopt, 404, 4, false},
        {"exactly the cap", &*small, "/1000", std::nullopt, 200, 1000, false},
        {"one byte over", &*small, "/1001", std::nullopt, std::nullopt, 0, false},
        {"chunked, over", &*small, "/chunked", std::nullopt, std::nullopt, 0, false},
        {"the request's own cap wins", &*small, "/1500", 2000, 200, 1500, false},
        {"a lower cap of the request", &*defaults, "/1500", 1000, std::nullopt, 0, false},
        {"an error over a request's lower cap", &*defaults, "/huge-error", 100, 500, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r = request("GET", plain.url(c.path));
        r.max_body = c.request_cap;
        auto reply = c.client->send(r);
        if (!c.status) {
            ASSERT_FALSE(reply);
            EXPECT_TRUE(reply.error().is_too_large()) << reply.error().message;
            EXPECT_NE(reply.error().message.find("larger than"), std::string::npos) << reply.error().message;
            // A failed request has no reply, so the checks on status and body must be skipped.
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().with_causes();
        EXPECT_EQ(reply->status, *c.status);
        EXPECT_EQ(reply->body.size(), c.body_bytes);
        EXPECT_EQ(reply->body_cut, c.cut);
    }
    // The 100 MB body was never read to its end: the client hung up.
    EXPECT_LT(written->load(), k100MB / 2);
    // A client that stopped a transfer serves the next request as ever.
    auto after = small->send(request("GET", plain.url("/1000")));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->body.size(), 1000u);
}

// A header value with a line break (say, a file name carrying "X-Evil: 1")
// or a name that is no token makes the request fail before anything is sent.
TEST(Http, HeadersThatWouldBreakTheRequestAreNeverSent) {
    TestServer plain(TestServer::Scheme::Http);
    // Echoes the header, so the last check can compare the value byte for byte.
    plain.route("POST", "/up", [](const ServerRequest& r) { return ServerResponse::text(r.header("X-Name").value_or("")); });
    const http::Client client = make_client(plain.url("/"));
    // The first five rows have a bad value, the others a bad name. The row with a NUL gives its
    // length of 9, because a string built from the bare literal would end at the NUL and leave the
    // valid value "take".
    const std::pair<std::string, std::string> refused[] = {
        {"X-Name", "take.wav\r\nX-Evil: 1"},
        {"X-Name", "take.wav\nX-Evil: 1"},
        {"X-Name", "take\r.wav"},
        {"X-Name", std::string("take\0.wav", 9)},
        {"X-Name", "take\x1b.wav"},
        {"X Name", "take.wav"},
        {"X-Name:", "take.wav"},
        {"X-Evil: 1\r\nX-Name", "take.wav"},
        {"", "take.wav"},
    };
    for (const auto& [name, value] : refused) {
        // PrintToString escapes control characters, so a failing row can be read in the test
        // output.
        SCOPED_TRACE(testing::PrintToString(name + ": " + value));
        auto reply = client.send(request("POST", plain.url("/up"), "audio", {{name, value}}));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, http::ErrorKind::Builder);
        EXPECT_NE(reply.error().message.find("header"), std::string::npos) << reply.error().message;
        // The refused text can hold line breaks, so a message that quoted it unescaped would run
        // over several lines.
        EXPECT_EQ(reply.error().message.find('\n'), std::string::npos) << "the error is one line";
    }
    // Checked after all rows: the refusal happens in the client, before even the valid parts of a
    // request go out.
    EXPECT_TRUE(plain.requests().empty()) << "nothing reached the server";

    // A tab and text beyond ASCII are a value like any other.
    auto fine = client.send(request("POST", plain.url("/up"), "audio", {{"X-Name", "take\t\xC3\xA9.wav"}}));
    ASSERT_TRUE(fine) << fine.error().message;
    // The two bytes C3 A9 are é in UTF-8; they and the tab come back unchanged, so the check does
    // not refuse too much.
    EXPECT_EQ(fine->body, "take\t\xC3\xA9.wav");
}
