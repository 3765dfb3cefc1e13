/*
 * Checks the wire layer of streamed dictation: how a request is sent and how its reply becomes a
 * result or a session error. The DictateWire tests send real requests to a local HTTPS server that
 * stands in for the platform, and look at the error's kind and text or at the headers received.
 * The remaining tests feed strings and hand-made responses straight to the reading functions,
 * covering size, encoding, nesting and the shape of the first line. The kind of an error is what
 * separates a passing fault from a session that is gone, in conflict or beyond saving.
 */
#include "stt/stream.h"

#include <gtest/gtest.h>

#include "support/https_server.h"
#include "support/log_capture.h"

namespace {

using stt::stream::SessionError;
using testsupport::ServerResponse;
using testsupport::TestServer;

class DictateWire : public ::testing::Test {
protected:
    TestServer server;
    // Needs the server, so it comes after it; the client below takes its URL from the server as
    // well.
    testsupport::AsPlatform as{server};
    http::Client client = *http::client_for(server.url("/"), 10);

    std::expected<http::Response, SessionError> post(const std::string& url,
                                                     std::optional<std::string> bearer = std::nullopt,
                                                     std::optional<std::string> session = std::nullopt) {
        auth::PlatformRequest request("POST", url);
        std::optional<secret::SecretString> token;
        // An empty string still becomes a token, which is not the same as passing none; the header
        // test sends one to see that it is left out.
        if (bearer) token = secret::SecretString(*bearer);
        return stt::stream::send(client, request, token, session);
    }
};

TEST_F(DictateWire, StatusesBecomeSessionErrors) {
    struct Case {
        int status;
        SessionError::Kind kind;
        std::string text;
    } cases[] = {
        {503, SessionError::Kind::Transient, "transient: 503: busy"},
        {429, SessionError::Kind::Transient, "transient: 429: busy"},
        {408, SessionError::Kind::Transient, "transient: 408: busy"},
        {404, SessionError::Kind::Gone, "session gone: 404: busy"},
        {410, SessionError::Kind::Gone, "session gone: 410: busy"},
        {418, SessionError::Kind::Fatal, "418: busy"},
        {401, SessionError::Kind::Fatal, "401: busy"},
        {409, SessionError::Kind::Conflict, "409: busy"},
    };
    // 408, 429 and 503 count as passing, 404 and 410 as a session that no longer exists, and 409
    // has a kind of its own; 401 and 418 are final. Transient and gone errors carry a prefix in
    // their text, the others start with the bare status. Routing the same path again replaces the
    // previous answer.
    for (const Case& c : cases) {
        server.route("POST", "/s", [&](const auto&) { return ServerResponse::text("busy", c.status); });
        auto reply = post(server.url("/s"));
        ASSERT_FALSE(reply) << c.status;
        EXPECT_EQ(reply.error().kind, c.kind) << c.status;
        EXPECT_EQ(reply.error().text(), c.text) << c.status;
    }
    // Success is not limited to 200.
    server.route("POST", "/s", [](const auto&) { return ServerResponse::text("fine", 201); });
    EXPECT_TRUE(post(server.url("/s")));
}

TEST_F(DictateWire, TransportFailureIsTransient) {
    auth::PlatformRequest request("POST", "http://127.0.0.1:" + std::to_string(testsupport::dead_port()) + "/x");
    auto reply = stt::stream::send(client, request, std::nullopt, std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, SessionError::Kind::Transient);
    // No status was ever received, so "send:" stands where the number would be.
    EXPECT_TRUE(reply.error().text().starts_with("transient: send: ")) << reply.error().text();
}

TEST_F(DictateWire, LongErrorBodyIsReadOnlyInPart) {
    server.route("POST", "/s", [](const auto&) { return ServerResponse::text(std::string(5000, 'x'), 500); });
    auto reply = post(server.url("/s"));
    ASSERT_FALSE(reply);
    // Of the 5000 characters 200 are kept, and the ellipsis marks the cut.
    EXPECT_EQ(reply.error().text(), "transient: 500: " + std::string(200, 'x') + "…");
}

// A result is read to its cap at most, whatever the client's own (the
// stream's client is the program's platform client, capped at 16 MiB): past
// it the session ends as a result too large, not as a lost connection.
TEST_F(DictateWire, AReplyPastTheResultCapIsFatalAndNotReadToItsEnd) {
    // The server counts what it has written while the test reads the number, so it is atomic, and
    // shared so that the route can hold on to it.
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    server.route("POST", "/s",
                 [written](const auto&) { return ServerResponse::huge(R"({"text":")", 64u << 20, 200, written); });
    auto reply = post(server.url("/s"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, SessionError::Kind::Fatal);
    EXPECT_EQ(reply.error().text(), "response body larger than 4194304 bytes");
    // The server may run ahead of the reader by whatever the buffers on the way take, so the bound
    // is looser than the 4 MiB cap. It still lies below the client's own 16 MiB, which shows that
    // the smaller cap stopped the reading.
    EXPECT_LT(written->load(), std::size_t{12} << 20) << "read on past the cap";
}

TEST_F(DictateWire, HeadersAndTheTokenOnlyForThePlatform) {
    server.route("POST", "/s", [](const auto&) { return ServerResponse::text("ok"); });
    ASSERT_TRUE(post(server.url("/s"), "tok-1", "sess-9"));
    // With an empty token and no session, both headers must be missing, not sent with empty
    // values.
    ASSERT_TRUE(post(server.url("/s"), "", std::nullopt));
    // The same server under another name is not the platform: no token.
    ASSERT_TRUE(post(server.ip_url("/s"), "tok-2", std::nullopt));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("User-Agent"), "Kelvor-Voice-Agent/0.1");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].header("X-Kelvor-Session"), "sess-9");
    EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[1].header("X-Kelvor-Session"), std::nullopt);
    EXPECT_EQ(seen[2].header("Authorization"), std::nullopt);
    // The user agent is no secret and goes to a foreign host too; just the token is held back.
    EXPECT_EQ(seen[2].header("User-Agent"), "Kelvor-Voice-Agent/0.1");
}

TEST(DictateBody, BodyOfRefusesTooLargeAndNonUtf8) {
    // One byte over the cap of 4 * 1048576 = 4194304.
    http::Response big{200, {}, std::string(4194305, ' '), ""};
    auto a = stt::stream::DictateSession::body_of(big);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, SessionError::Kind::Fatal);
    EXPECT_EQ(a.error().text(), "response body larger than 4194304 bytes");

    // C3 announces a two-byte character, but 28 is a plain bracket and cannot be its second byte.
    http::Response bad{200, {}, "{\"text\":\"\xC3\x28\"}", ""};
    auto b = stt::stream::DictateSession::body_of(bad);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().text().starts_with("response body is not valid UTF-8 (")) << b.error().text();

    http::Response fine{200, {}, "{\"text\":\"gr\xC3\xBC\xC3\x9F\"}", ""};
    // Valid multi-byte text is handed back byte for byte.
    EXPECT_EQ(stt::stream::DictateSession::body_of(fine).value(), fine.body);
}

TEST(DictateSnippet, Cases) {
    using stt::stream::snippet;
    EXPECT_EQ(snippet(std::string(200, 'a'), false), std::string(200, 'a'));
    EXPECT_EQ(snippet(std::string(201, 'a'), false), std::string(200, 'a') + "…");
    // The flag says that the text was already cut before it got here, so the ellipsis is added
    // although 5 characters are well under the limit.
    EXPECT_EQ(snippet("short", true), "short…");
    // Tab, newline, zero-width space, direction mark and DEL each turn into one space. The literal
    // is split before the last f because the hex escape would otherwise swallow it.
    EXPECT_EQ(snippet("a\tb\nc\u200Bd\u2066e\x7f" "f", false), "a b c d e f");
    // A stray byte gives one replacement character, and so do the two bytes of an unfinished
    // three-byte character together.
    EXPECT_EQ(snippet("x\xFFy\xE2\x82", false), "x\uFFFDy\uFFFD");
    // 200 characters, not bytes.
    std::string umlauts;
    // 200 characters take 400 bytes here, so a limit counted in bytes would cut the text in half.
    for (int i = 0; i < 200; ++i) umlauts += "\xC3\xBC";
    EXPECT_EQ(snippet(umlauts, false), umlauts);
}

TEST(DictateBody, ParsesTheFirstLine) {
    using stt::stream::parse_dictate_body;
    // Blanks before the object and the carriage return after it are tolerated, and the second line
    // is not looked at. A first line without a type counts as the result.
    auto plain = parse_dictate_body("  {\"text\":\"hello\"}\r\n{\"type\":\"partial\"}\n", false);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->result.text, "hello");
    EXPECT_FALSE(plain->result.plain);
    EXPECT_FALSE(plain->result.refine_key);
    EXPECT_FALSE(plain->latency);

    const std::string beautified =
        R"({"type":"beautified","text":"Hello.","plain":"hello","refine_key":"rk-1","latency":{"asr_ms":5}})";
    auto wanted = parse_dictate_body(beautified, true);
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->result.plain, "hello");
    EXPECT_EQ(wanted->result.refine_key, "rk-1");
    EXPECT_EQ(wanted->latency, (nlohmann::json{{"asr_ms", 5}}));
    // The same body without the flag: the plain text is there but the caller did not ask for it.
    EXPECT_FALSE(parse_dictate_body(beautified, false)->result.plain);

    // The plain text is taken from a beautified result only, even when asked for. An empty
    // refine_key counts as none, and a latency that is not an object is dropped without failing
    // the parse.
    auto final_with_plain =
        parse_dictate_body(R"({"type":"final","text":"a","plain":"b","refine_key":"","latency":[1]})", true);
    ASSERT_TRUE(final_with_plain);
    EXPECT_FALSE(final_with_plain->result.plain);
    EXPECT_FALSE(final_with_plain->result.refine_key);
    EXPECT_FALSE(final_with_plain->latency);

    struct Bad {
        std::string body;
        std::string error;
    } bad[] = {
        {R"({"type":"partial","text":"x"})", "the first line is a partial event, not the result"},
        {R"({"type":7,"text":"x"})", "the first line has a non-string `type`"},
        {R"({"type":"final"})", "the result has no `text`"},
        {R"({"text":5})", "the result has no `text`"},
        {R"(["text"])", "the result has no `text`"},
    };
    // A first line that is an event or has an odd type is refused before its text is used, so a
    // partial transcript cannot pass as the final one.
    for (const Bad& b : bad) {
        auto r = parse_dictate_body(b.body, true);
        ASSERT_FALSE(r) << b.body;
        EXPECT_EQ(r.error(), b.error);
    }
    auto broken = parse_dictate_body("{\"text\": \n", true);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("failed to parse response JSON (")) << broken.error();
    // The line has 9 characters up to the newline, but the trailing space is trimmed before
    // counting, which leaves 8.
    EXPECT_TRUE(broken.error().ends_with("); first line was 8 bytes")) << broken.error();
}

// A reply nested deeper than the program reads is refused as it is read:
// its latency object would otherwise travel into the dictation's trace,
// whose every copy and serialization walks the nesting.
TEST(DictateBody, NestingFromThePlatformIsBounded) {
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    const std::string body = R"({"type":"final","text":"x","latency":{"deep":)" + deep + "}}";
    auto r = stt::stream::parse_dictate_body(body, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to parse response JSON (nesting deeper than 128 levels at line 1, column "))
        << r.error();
    // The other readers of platform text keep the same limit: the type lookup yields nothing, and
    // the list of missing pieces reports the nesting.
    EXPECT_FALSE(stt::stream::first_line_type(body));
    auto missing = stt::stream::parse_missing(R"({"missing":[1],"deep":)" + deep + "}");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("nesting deeper than 128 levels")) << missing.error();
    // 128 levels are read.
    const std::string bounded = std::string(126, '[') + std::string(126, ']');
    EXPECT_TRUE(stt::stream::parse_dictate_body(R"({"text":"x","latency":{"a":)" + bounded + "}}", false));
}

TEST(DictateBody, FallbackReasonIsLogged) {
    testsupport::LogCapture logs;
    ASSERT_TRUE(stt::stream::parse_dictate_body(R"({"text":"x","fallback_reason":"  slow\nprovider "})", false));
    // The reason is foreign text, so it is trimmed and its newline becomes a space, keeping the
    // log entry on one line. A fallback is just noted; the result is still returned.
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[api] platform fell back: slow provider"));
}

TEST(DictateBody, MissingList) {
    auto m = stt::stream::parse_missing("  {\"missing\":[7,3,7],\"other\":1}\n");
    ASSERT_TRUE(m) << m.error();
    // The repeated 7 collapses because the numbers go into a set, and the unknown key is ignored.
    EXPECT_EQ(m->missing, (std::set<std::uint32_t>{3, 7}));
    // The numbers are unsigned, so a negative one fails the whole list. A missing key is an error
    // as well, not an empty list, which would read as nothing missing.
    EXPECT_FALSE(stt::stream::parse_missing("{\"missing\":[-1]}"));
    EXPECT_FALSE(stt::stream::parse_missing("{}"));
    EXPECT_FALSE(stt::stream::parse_missing("nope"));
}

}  // namespace
