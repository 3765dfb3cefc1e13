// The e-mail drafting service against the fake platform: what is sent, how
// replies and statuses are read, and what is refused without a request.
#include "command/email/api.h"

#include <gtest/gtest.h>

#include "auth.h"
#include "http.h"
#include "support/auth_env.h"

using namespace std::chrono_literals;

namespace email_api_test {

namespace api = command::email::api;
using api::ApiError;
using api::Turn;
using testsupport::FakePlatform;
using testsupport::ServerResponse;
using Json = nlohmann::json;

// The path of a first draft, without the server. It has to match what generate_url builds, because
// the fake platform finds its prepared answers, faults and recorded requests by path.
const std::string kGenerate = "/v1/command/email/generate";

class EmailApi : public ::testing::Test {
protected:
    // Each test gets an account and a token. Trailing slashes are taken off the server's address
    // so that adding "/v1" can't give "//v1", which would no longer match kGenerate.
    void SetUp() override {
        env.platform.add_account("ann@example.com", "pw", true);
        token = env.platform.issue_token("ann@example.com");
        std::string base = auth::server_url();
        while (!base.empty() && base.back() == '/') base.pop_back();
        endpoint = base + "/v1";
    }
    // The time limit isn't tied to a test object, so without this the 300 ms of one test would
    // carry over to the next.
    void TearDown() override { api::set_request_timeout_for_tests(std::nullopt); }

    std::string generate_url() const { return endpoint + "/command/email/generate"; }

    // A first answer that names `id`, which opens its follow-up route.
    void open_session(const std::string& id) {
        env.platform.set_tool_answer(kGenerate, {{"session_id", id}, {"body", "First draft."}});
        ASSERT_TRUE(api::post(generate_url(), token, Json{{"instruction", "x"}}));
    }

    testsupport::AuthEnv env;
    std::string token;
    std::string endpoint;
};

TEST_F(EmailApi, GenerateSendsTheBodyWithTheTokenAndReadsTheTurn) {
    // A null question reads the same as an absent one.
    env.platform.set_tool_answer(kGenerate, {{"session_id", "s1"},
                                             {"subject", "Budget"},
                                             {"body", "Hi team,\n\nThanks."},
                                             {"question", nullptr},
                                             {"model", "unknown keys are ignored"}});
    const Json body = {{"instruction", "write to the team"}, {"is_new_email", true}, {"subject", "Budget"},
                       {"email_threads", Json::array()}, {"current_body", ""}};
    const auto got = api::post(generate_url(), token, body);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, (Turn{"s1", "Budget", "Hi team,\n\nThanks.", std::nullopt}));

    const auto sent = env.platform.tool_requests(kGenerate);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, body);
    EXPECT_EQ(sent[0].authorization, "Bearer " + token);
    const auto raw = env.platform.requests();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back().header("Content-Type"), "application/json");
}

// A spoken instruction with a broken byte still goes out, the byte replaced.
TEST_F(EmailApi, BrokenTextInTheRequestIsReplacedNotThrown) {
    env.platform.set_tool_answer(kGenerate, {{"session_id", "s1"}, {"body", "Draft."}});
    // 0xC3 opens a two-byte UTF-8 sequence, but a space follows, so that one byte becomes U+FFFD
    // and the space stays. By default the JSON library's dump throws on such text.
    const auto got = api::post(generate_url(), token, Json{{"instruction", "caf\xc3 ok"}});
    ASSERT_TRUE(got) << got.error().debug();
    const auto sent = env.platform.tool_requests(kGenerate);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, (Json{{"instruction", "caf\ufffd ok"}}));
}

TEST_F(EmailApi, FollowUpGoesToTheSessionAsOneEncodedSegment) {
    // Sent as they are, these characters would change the URL: the slash would start a new
    // segment, the question mark a query and the percent sign an escape.
    const std::string id = "a/b c?%";
    open_session(id);
    const std::string path = kGenerate + "/" + *http::path_segment(id);
    env.platform.set_tool_answer(path, {{"session_id", id}, {"question", {"Which team?", "Sales?"}}});

    const auto got = api::follow_up(endpoint, token, id, "  make it shorter ");
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->question, (std::vector<std::string>{"Which team?", "Sales?"}));
    // A turn may hold questions alone; the missing body reads as empty text.
    EXPECT_EQ(got->body, "");

    const auto sent = env.platform.tool_requests(path);
    ASSERT_EQ(sent.size(), 1u);
    // The body carries the id in its plain form and the user's words with their outer spaces:
    // encoding is for the path only, and nothing is trimmed.
    EXPECT_EQ(sent[0].body, (Json{{"session_id", id}, {"user_response", "  make it shorter "}}));
    EXPECT_EQ(sent[0].authorization, "Bearer " + token);
}

TEST_F(EmailApi, RefusedWithoutARequest) {
    const auto before = env.platform.requests().size();
    // None of these works as a path segment: an empty id leaves nothing after the slash, and "."
    // and ".." are resolved away by URL rules, which would lead to another route.
    for (const std::string id : {"", ".", ".."}) {
        const auto got = api::follow_up(endpoint, token, id, "shorter");
        ASSERT_FALSE(got) << id;
        EXPECT_EQ(got.error(), ApiError::failed("the platform gave no usable draft id")) << id;
    }
    // No token: signed out, for both kinds of request.
    EXPECT_EQ(api::post(generate_url(), "", Json::object()).error().kind, ApiError::Kind::SignedOut);
    EXPECT_EQ(api::follow_up(endpoint, "", "s1", "x").error().kind, ApiError::Kind::SignedOut);

    // The token never goes to another server, even a loopback one.
    testsupport::TestServer other;
    // This server would answer the same path with a readable turn, so the refusal has to come from
    // comparing the address with the platform's. Its empty request log shows that the token was
    // not sent.
    other.route("POST", "/v1/command/email/generate",
                [](const testsupport::ServerRequest&) { return ServerResponse::json(R"({"session_id":"x"})"); });
    const auto elsewhere = api::post(other.url("/v1/command/email/generate"), token, Json::object());
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().kind, ApiError::Kind::Failed);
    EXPECT_NE(elsewhere.error().detail.find("is not the platform"), std::string::npos) << elsewhere.error().detail;
    EXPECT_EQ(other.requests().size(), 0u);

    EXPECT_EQ(env.platform.requests().size(), before);
}

TEST_F(EmailApi, StatusesAndTransportFailures) {
    struct Row {
        const char* name;
        ServerResponse reply;
        ApiError want;
    };
    // The first three statuses have kinds of their own and carry no detail; the other failures are
    // told apart by their detail text. The last two rows are readable but hold nothing to show: a
    // body of white space with an empty question list, and an id alone. The 201 passes as a
    // success, since its error is about the missing email and not the status.
    const std::vector<Row> rows = {
        {"401", FakePlatform::unauthorized(), {ApiError::Kind::SignedOut, {}}},
        {"404", FakePlatform::server_error(404), {ApiError::Kind::SessionExpired, {}}},
        {"429", FakePlatform::rate_limited(), {ApiError::Kind::Limited, {}}},
        {"500", FakePlatform::server_error(500), ApiError::failed("the platform answered 500 Internal Server Error")},
        {"503", FakePlatform::server_error(503), ApiError::failed("the platform answered 503 Service Unavailable")},
        {"400", FakePlatform::server_error(400), ApiError::failed("the platform answered 400 Bad Request")},
        {"dropped", FakePlatform::dropped(), ApiError::failed("the platform is unreachable")},
        {"not json", FakePlatform::malformed(200, "<html>"), ApiError::failed("the platform's answer was unreadable")},
        {"no session id", FakePlatform::malformed(200, R"({"body":"Hi"})"),
         ApiError::failed("the platform's answer was unreadable")},
        {"blank body, empty question", FakePlatform::malformed(200, R"({"session_id":"s","body":" \n","question":[]})"),
         ApiError::failed("no email came back")},
        {"nothing but an id", FakePlatform::malformed(201, R"({"session_id":"s"})"),
         ApiError::failed("no email came back")},
    };
    for (const auto& row : rows) {
        env.platform.fail_always("POST", kGenerate, row.reply);
        const auto got = api::post(generate_url(), token, Json::object());
        ASSERT_FALSE(got) << row.name;
        EXPECT_EQ(got.error(), row.want) << row.name << ": " << got.error().debug();
        // A fault stays until it is cleared. After the last row this also lets the follow-up below
        // get the platform's own answer for an unknown session.
        env.platform.clear_faults();
    }
    // A follow-up whose session the platform no longer knows.
    const auto gone = api::follow_up(endpoint, token, "forgotten", "shorter");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ApiError::Kind::SessionExpired);
}

TEST_F(EmailApi, TheTimeLimitIsReportedAsATimeOut) {
    // The late answer is a readable one, so it is the limit that fails the call: 300 ms against 3
    // s. The text has to differ from that of a dropped connection.
    api::set_request_timeout_for_tests(300ms);
    env.platform.fail_always("POST", kGenerate,
                             FakePlatform::slow(3s, ServerResponse::json(R"({"session_id":"s","body":"late"})")));
    const auto got = api::post(generate_url(), token, Json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ApiError::failed("the platform timed out"));
}

TEST(EmailApiTurn, RepliesReadAsTurns) {
    struct Row {
        const char* body;
        std::optional<Turn> want;
    };
    // parse_turn judges form only. An id alone or an empty id is a turn here, though post refuses
    // the first with "no email came back" and follow_up refuses the second. A null question gives
    // nullopt, while [] gives a list that is present and empty. A repeated session_id or body
    // spoils the reply, even when both values agree, but a key repeated in separate nested
    // objects, like k, doesn't. White space around the object is allowed; other text after it
    // isn't.
    const std::vector<Row> rows = {
        {R"({"session_id":"s1","subject":"Hi","body":"Text","question":["A?","B?"]})",
         Turn{"s1", "Hi", "Text", std::vector<std::string>{"A?", "B?"}}},
        {R"({"session_id":"s1","subject":null,"question":null})", Turn{"s1", std::nullopt, "", std::nullopt}},
        {R"(  {"session_id":""}  )"
         "\n",
         Turn{"", std::nullopt, "", std::nullopt}},
        {R"({"session_id":"s","x":{"k":1},"y":{"k":2},"z":[{"k":1},{"k":2}]})", Turn{"s", std::nullopt, "", std::nullopt}},
        {R"({"session_id":"s","question":[]})", Turn{"s", std::nullopt, "", std::vector<std::string>{}}},
        // Unreadable.
        {R"({"body":"Hi there"})", std::nullopt},
        {R"({"session_id":7,"body":"Hi"})", std::nullopt},
        {R"({"session_id":null,"body":"Hi"})", std::nullopt},
        {R"({"session_id":"s","subject":3})", std::nullopt},
        {R"({"session_id":"s","body":["Hi"]})", std::nullopt},
        {R"({"session_id":"s","question":"Which?"})", std::nullopt},
        {R"({"session_id":"s","question":["Which?",1]})", std::nullopt},
        {R"({"session_id":"s","body":"a","body":"b"})", std::nullopt},
        {R"({"session_id":"s","session_id":"s"})", std::nullopt},
        {R"({"session_id":"s"} trailing)", std::nullopt},
        {R"({"session_id":"s"}{})", std::nullopt},
        {R"(["session_id","s"])", std::nullopt},
        {"", std::nullopt},
        {"{\"session_id\":\"s\",\"body\":\"\xff\"}", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(api::parse_turn(row.body), row.want) << row.body;
}

TEST(EmailApiTurn, ErrorTexts) {
    struct Row {
        ApiError error;
        std::string user, debug;
    };
    // The detail shows for the failed kind only, in brackets for the user and quoted in the debug
    // form. Quotes inside it are escaped in the debug form alone: say "hi" gives Failed("say
    // \"hi\"").
    const std::vector<Row> rows = {
        {{ApiError::Kind::SignedOut, {}}, "Sign in to Tovira to write emails.", "SignedOut"},
        {{ApiError::Kind::SessionExpired, {}}, "That draft timed out. Ask again to start over.", "SessionExpired"},
        {{ApiError::Kind::Limited, {}}, "Too many requests just now. Wait a minute, then ask again.", "Limited"},
        {ApiError::failed("the platform timed out"), "Couldn\u2019t write the email. Try again. (the platform timed out)",
         "Failed(\"the platform timed out\")"},
        {ApiError::failed("say \"hi\""), "Couldn\u2019t write the email. Try again. (say \"hi\")",
         "Failed(\"say \\\"hi\\\"\")"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.user_message(), row.user);
        EXPECT_EQ(row.error.debug(), row.debug);
    }
}

}  // namespace email_api_test
