// The chat-message drafting client against the fake platform: what each
// reply becomes, what is sent (and when nothing is), and the follow-up's
// address and body.
#include "command/messaging/api.h"

#include <gtest/gtest.h>

#include "auth.h"
#include "support/auth_env.h"

using namespace std::chrono_literals;

namespace messaging_api_test {

namespace api = command::messaging::api;
using api::ApiError;
using testsupport::FakePlatform;
using testsupport::ServerResponse;
using Json = nlohmann::json;
using Kind = ApiError::Kind;

namespace {

const std::string kDraft = "/v1/command/messaging/draft";

ApiError failed(std::string detail) { return ApiError::failed(std::move(detail)); }
ApiError of(Kind kind) { return {kind, {}}; }

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

class MessagingApi : public ::testing::Test {
protected:
    void SetUp() override { token = env.seed_session("ann@example.com", true); }
    void TearDown() override { api::set_time_limit_for_tests(std::nullopt); }

    std::string endpoint() const { return env.platform.server().url("/v1"); }
    std::string draft_url() const { return endpoint() + "/command/messaging/draft"; }
    api::Result first(const Json& body = {{"instruction", "tell Anna hi"}}) {
        return api::turn(api::post(draft_url(), token, body));
    }
    // Makes the fake platform name `id` once, which opens its follow-up path.
    void open_session(const std::string& id) {
        env.platform.set_tool_answer(kDraft, {{"session_id", id}, {"draft", "opened"}});
        ASSERT_TRUE(first());
    }

    testsupport::AuthEnv env;
    std::string token;
};

// Every status the service may answer, and the replies a Turn cannot be read from.
TEST_F(MessagingApi, RepliesBecomeTheirErrors) {
    struct Case {
        const char* name;
        ServerResponse reply;
        ApiError expected;
    };
    const std::string refused = "the platform refused the request";
    const std::string unreadable = "the platform's answer was unreadable";
    const Case cases[] = {
        {"400 with error", ServerResponse::json(R"({"error":"text too long"})", 400),
         failed(refused + " (text too long)")},
        {"413 empty body", ServerResponse::text("", 413), failed(refused)},
        {"413 empty error", ServerResponse::json(R"({"error":""})", 413), failed(refused)},
        {"400 error not text", ServerResponse::json(R"({"error":{"text":"long"}})", 400), failed(refused)},
        {"401", ServerResponse::json(R"({"error":"nope"})", 401), of(Kind::SignedOut)},
        {"404", ServerResponse::json("{}", 404), of(Kind::SessionExpired)},
        {"409 turn limit", ServerResponse::json(R"({"error":"the turn limit was reached"})", 409),
         failed("this message has had too many changes. Start a new one")},
        {"409 turn limit outside error", ServerResponse::json(R"({"detail":"turn limit","error":"busy"})", 409),
         failed("Tovira is still working on the last one")},
        {"409 no error", ServerResponse::text("turn limit", 409), failed("Tovira is still working on the last one")},
        {"429", ServerResponse::json("{}", 429), of(Kind::Limited)},
        {"500 with error", ServerResponse::json(R"({"error":"boom"})", 500), failed("the platform answered 500")},
        {"502", FakePlatform::server_error(502), failed("the platform answered 502")},
        {"504", FakePlatform::server_error(504), failed("the platform timed out")},
        {"200 not JSON", ServerResponse::text("<html>ok</html>"), failed(unreadable)},
        {"200 array", ServerResponse::json(R"([{"session_id":"s"}])"), failed(unreadable)},
        {"200 no session id", ServerResponse::json(R"({"draft":"Hi"})"), failed(unreadable)},
        {"200 session id a number", ServerResponse::json(R"({"session_id":7,"draft":"Hi"})"), failed(unreadable)},
        {"200 draft null", ServerResponse::json(R"({"session_id":"s","draft":null})"), failed(unreadable)},
        {"200 question a text", ServerResponse::json(R"({"session_id":"s","question":"Which?"})"), failed(unreadable)},
        {"200 question of numbers", ServerResponse::json(R"({"session_id":"s","question":[1]})"), failed(unreadable)},
        {"200 draft twice", ServerResponse::json(R"({"session_id":"s","draft":"a","draft":"b"})"), failed(unreadable)},
        {"200 blank draft", ServerResponse::json(R"({"session_id":"s","draft":" \n "})"),
         failed("no message came back")},
        {"200 empty question", ServerResponse::json(R"({"session_id":"s","draft":"","question":[]})"),
         failed("no message came back")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.platform.clear_faults();
        env.platform.fail_always("POST", kDraft, c.reply);
        const auto result = first();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected) << result.error().debug();
    }
}

TEST_F(MessagingApi, ReadableAnswersAreTurnsAndCarryTheBearer) {
    struct Case {
        const char* name;
        Json answer;
        api::Turn expected;
    };
    const Case cases[] = {
        {"question only", {{"session_id", "s1"}, {"draft", "  "}, {"question", {"Which Anna?"}}},
         {"s1", "  ", std::vector<std::string>{"Which Anna?"}}},
        {"draft, unknown keys, null question",
         {{"session_id", "s2"}, {"draft", "On my way"}, {"question", nullptr}, {"model", "x"}},
         {"s2", "On my way", std::nullopt}},
        // A key of the Turn's inside another value is no second key.
        {"nested session id", {{"session_id", "s3"}, {"draft", "Hi"}, {"meta", {{"session_id", "other"}}}},
         {"s3", "Hi", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.platform.set_tool_answer(kDraft, c.answer);
        const auto result = first({{"instruction", c.name}});
        ASSERT_TRUE(result) << result.error().debug();
        EXPECT_EQ(*result, c.expected);
    }
    const auto sent = env.platform.tool_requests(kDraft);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, (Json{{"instruction", "question only"}}));
    EXPECT_EQ(sent[0].authorization, "Bearer " + token);
}

TEST_F(MessagingApi, NothingIsSentWithoutATokenOrToAnotherHost) {
    EXPECT_EQ(api::post(draft_url(), std::nullopt, Json::object()).error(), of(Kind::SignedOut));
    EXPECT_EQ(api::post(draft_url(), "", Json::object()).error(), of(Kind::SignedOut));
    EXPECT_EQ(api::follow_up(endpoint(), std::nullopt, "s1", "yes").error(), of(Kind::SignedOut));
    // The same server under another host name is not the platform.
    const auto elsewhere = api::post(env.platform.server().ip_url(kDraft), token, Json::object());
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().kind, Kind::Failed);
    EXPECT_TRUE(env.platform.requests().empty());
}

TEST_F(MessagingApi, TransportFailuresAreTimedOutOrUnreachable) {
    api::set_time_limit_for_tests(300ms);
    env.platform.fail_always("POST", kDraft, FakePlatform::slow(3s, ServerResponse::json(R"({"session_id":"s"})")));
    EXPECT_EQ(first().error(), failed("the platform timed out"));

    env.platform.clear_faults();
    env.platform.fail_always("POST", kDraft, FakePlatform::dropped());
    EXPECT_EQ(first().error(), failed("the platform is unreachable"));

    // Nothing listens at the platform's address.
    const std::string dead = "https://localhost:" + std::to_string(testsupport::dead_port());
    auth::set_server_url_for_tests(dead);
    const auto refused = api::post(dead + "/v1/command/messaging/draft", token, Json::object());
    auth::set_server_url_for_tests(env.platform.server().origin());
    EXPECT_EQ(refused.error(), failed("the platform is unreachable"));
}

// The id is one path segment whatever it holds; the response is cut to
// 4000 characters (not bytes).
TEST_F(MessagingApi, FollowUpNamesTheSessionAsOneSegment) {
    const std::string id = "a/b c?d#e%f";
    open_session(id);
    const std::string path = kDraft + "/a%2Fb%20c%3Fd%23e%25f";
    env.platform.set_tool_answer(path, {{"session_id", id}, {"draft", "Shorter"}});

    const auto result = api::follow_up(endpoint(), token, id, repeat("\u00e9", 4500));
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->draft, "Shorter");
    const auto sent = env.platform.tool_requests(path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, (Json{{"session_id", id}, {"user_response", repeat("\u00e9", 4000)}}));
    EXPECT_EQ(sent[0].authorization, "Bearer " + token);

    // A short response goes whole; the reply's status is read as for a draft.
    env.platform.fail_always("POST", path, ServerResponse::json("{}", 404));
    EXPECT_EQ(api::follow_up(endpoint(), token, id, "yes").error(), of(Kind::SessionExpired));
    EXPECT_EQ(env.platform.tool_requests(path).size(), 1u);  // the fault answered before the route
}

TEST_F(MessagingApi, FollowUpRefusesIdsThatAreNoSegment) {
    for (const std::string id : {"", ".", ".."}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(api::follow_up(endpoint(), token, id, "yes").error(), of(Kind::SessionExpired));
    }
    EXPECT_TRUE(env.platform.requests().empty());
}

}  // namespace messaging_api_test
