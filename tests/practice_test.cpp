// The practice proxy against the fake platform: URLs, the checks' order,
// replies passed on or turned into sentences, and the listening sample's
// redirect, which never carries the bearer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <string>
#include <vector>

#include "app.h"
#include "auth.h"
#include "commands.h"
#include "practice.h"
#include "support/auth_env.h"
#include "support/command_call.h"

namespace practice_test {

using testsupport::AuthEnv;
using testsupport::FakePlatform;
using testsupport::ServerRequest;
using testsupport::ServerResponse;
using PJson = practice::Json;

namespace {

// Both the sign-in and the token lookups in these tests hang on the one account that SignedIn sets
// up with this address.
const std::string kEmail = "pia@example.com";

// Starts a test with a signed-in session, so s.token is the bearer the practice requests should
// carry. practice_sent() filters the platform's record by path, so requests outside /v1/practice
// cannot upset the counts and indexes the tests rely on.
struct SignedIn : testsupport::SignedIn {
    SignedIn() : testsupport::SignedIn(kEmail) {}
    std::vector<ServerRequest> practice_sent() const { return sent_under({"/v1/practice"}); }
};

// The code is taken as JSON rather than as a string so that a test can send one of the wrong type,
// such as the number 7. The "message" text must not show up in any sentence the caller gets.
ServerResponse code_reply(int status, const nlohmann::json& code) {
    return ServerResponse::json(nlohmann::json{{"error", code}, {"message", "ignored"}}.dump(), status);
}

}  // namespace

TEST(PracticeUrl, EachElementIsOneSegmentAndTheQueryIsFormEncoded) {
    using Q = practice::QueryPairs;
    struct Case {
        std::string base;
        std::vector<std::string> path;
        // An absent query and an empty one differ: nullopt leaves the URL without a question mark,
        // while an empty list still ends it with a bare "?".
        std::optional<Q> query;
        std::string expected;  // "!" + the error text
    };
    // Tabs and line breaks are dropped first, then "." and ".." elements are skipped instead of
    // climbing. So ".\t." becomes "..", vanishes, and leaves just /v1/practice. A percent sign is
    // itself encoded, which turns "%2e%2e" into "%252e%252e" and keeps it from being read as dots
    // later. The query follows form rules instead: a space becomes "+", "&" and "=" inside names
    // or values are escaped, and "*" stays.
    const Case cases[] = {
        {"https://api.example.com", {"hub"}, std::nullopt, "https://api.example.com/v1/practice/hub"},
        {"https://api.example.com///", {"drills", "d1"}, std::nullopt, "https://api.example.com/v1/practice/drills/d1"},
        {"https://api.example.com", {"a b/c"}, std::nullopt, "https://api.example.com/v1/practice/a%20b%2Fc"},
        {"https://api.example.com", {"..", "hub", ".", "x"}, std::nullopt, "https://api.example.com/v1/practice/hub/x"},
        {"https://api.example.com", {"%2e%2e", "a\\b", "q?#"}, std::nullopt,
         "https://api.example.com/v1/practice/%252e%252e/a%5Cb/q%3F%23"},
        {"https://api.example.com", {"a\tb\r\n"}, std::nullopt, "https://api.example.com/v1/practice/ab"},
        {"https://api.example.com", {".\t."}, std::nullopt, "https://api.example.com/v1/practice"},
        {"https://api.example.com", {"é"}, std::nullopt, "https://api.example.com/v1/practice/%C3%A9"},
        {"https://api.example.com:8443", {"hub"}, Q{}, "https://api.example.com:8443/v1/practice/hub?"},
        {"https://api.example.com", {"levels"}, Q{{"q", "a b&c"}, {"n=1", "é*"}},
         "https://api.example.com/v1/practice/levels?q=a+b%26c&n%3D1=%C3%A9*"},
        {"https://api.example.com", {}, Q{}, "!not a practice API path: no resource"},
    };
    for (const auto& c : cases) {
        auto url = practice::url(c.base, c.path, c.query);
        // The mark picks the branch and is cut off before comparing. The assertions come first so
        // that error() is not read from a result holding a URL, nor href from one holding an
        // error.
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(url) << c.expected;
            EXPECT_EQ(url.error(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(url) << url.error();
            EXPECT_EQ(url->href, c.expected);
        }
    }
    // A base that does not parse as a URL is an error too; its wording is left open here.
    EXPECT_FALSE(practice::url("not a url", {"hub"}, std::nullopt));
}

TEST(PracticeErrorText, KnownCodesWinOverTheStatusAndEverythingElseFallsBackToIt) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    // The first row shows the precedence: 404 alone would say the thing is gone, but the code
    // "busy" turns it into the daily limit sentence. Codes match exactly, so "BUSY" and
    // "profiler_disabled" are unknown although "busy" and "profiler disabled" are known. A numeric
    // code, an array body or a body that is not JSON counts as having no code. Then 404 and 504
    // have sentences of their own, and the other fallback rows name the status and its reason
    // phrase.
    const Case cases[] = {
        {404, R"({"error":"busy"})", "You\u2019ve practised a lot today. Try again later."},
        {429, R"({"error":"daily_limit","message":"x"})", "You\u2019ve practised a lot today. Try again later."},
        {413, R"({"error":"too_large"})", "That recording is too long."},
        {400, R"({"error":"too_short"})", "That recording is too short. Speak for at least a second."},
        {401, R"({"error":"unauthorized"})", "Sign in to Tovira again."},
        {403, R"({"error":"level_locked"})", "Finish more of the level before this one first."},
        {503, R"({"error":"profiler disabled"})", "Scored speech isn\u2019t available on this server yet."},
        {409, R"({"error":"interview_finished"})", "This interview is already finished."},
        {500, R"({"error":"content_not_found"})", "That isn\u2019t there any more."},
        {404, "", "That isn\u2019t there any more."},
        {504, "gateway", "Tovira took too long. Try again."},
        {503, R"({"error":503})", "Couldn\u2019t reach Tovira (503 Service Unavailable). Try again."},
        {500, R"({"error":"BUSY"})", "Couldn\u2019t reach Tovira (500 Internal Server Error). Try again."},
        {500, R"({"error":"profiler_disabled"})", "Couldn\u2019t reach Tovira (500 Internal Server Error). Try again."},
        {400, R"(["busy"])", "Couldn\u2019t reach Tovira (400 Bad Request). Try again."},
        {599, "<html>", "Couldn\u2019t reach Tovira (599 <unknown status code>). Try again."},
    };
    // All rows fail at the same source line, so the status and body are printed to tell which one
    // it was.
    for (const auto& c : cases)
        EXPECT_EQ(practice::error_text(static_cast<std::uint16_t>(c.status), c.body), c.expected)
            << c.status << " " << c.body;
}

TEST(PracticeCall, ChecksRunInOrderAndSendNothingWhenOneFails) {
    {
        AuthEnv env;  // signed out
        // This call is wrong in three ways: the method, the missing session and the empty path.
        // The answer names the method, which shows that it is checked first.
        auto lower = practice::call("get", {}, std::nullopt, nullptr);
        EXPECT_EQ(lower.error(), "unsupported method get");
        EXPECT_EQ(practice::call("PATCH", {"hub"}, std::nullopt, nullptr).error(), "unsupported method PATCH");
        // Signed out comes before the path.
        EXPECT_EQ(practice::call("GET", {}, std::nullopt, nullptr).error(), "Sign in to Tovira first.");
        // The sample download makes the same sign-in check before it sends anything.
        EXPECT_EQ(practice::listening_audio("s1").error(), "Sign in to Tovira first.");
        // The whole record is checked here, not just the practice paths, so a signed-out call may
        // not cause any other request to the platform either.
        EXPECT_TRUE(env.platform.requests().empty());
    }
    // With a session in place the same empty path now gets past the sign-in check and reaches the
    // path check.
    SignedIn s;
    EXPECT_EQ(practice::call("GET", {}, std::nullopt, nullptr).error(), "not a practice API path: no resource");
    // Methods are compared with their case, so "Get" is refused just as "get" was.
    EXPECT_EQ(practice::call("Get", {"hub"}, std::nullopt, nullptr).error(), "unsupported method Get");
    EXPECT_TRUE(s.practice_sent().empty());
}

TEST(PracticeCall, PassesTheReplyOnWithTheBearerAndTheBodyOnlyWhenThereIsOne) {
    SignedIn s;
    // Nested objects, a mixed array and a null are included to show that the reply comes back
    // unchanged in structure and types.
    const PJson hub = {{"level", 3}, {"streak", {{"days", 4}}}, {"items", {1, "two", nullptr}}};
    s.env.platform.script_practice("GET", "/v1/practice/hub", {ServerResponse::json(hub.dump())});
    s.env.platform.script_practice("POST", "/v1/practice/drills/a%20b%2Fc/answers",
                                   {ServerResponse::json(R"({"score":0.5})", 201)});
    // The two replies are served in turn, one for each poll of the same path.
    s.env.platform.script_practice("GET", "/v1/practice/speech/sessions/s1",
                                   {ServerResponse::json(R"({"scoring":"pending"})"),
                                    ServerResponse::json(R"({"scoring":"done","report":{"wpm":120}})")});

    auto got = practice::call("GET", {"hub"}, practice::QueryPairs{{"tz", "Europe/Tallinn"}}, nullptr);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, hub);
    // The last argument decides about the body: a null value means none is sent, anything else is
    // sent as JSON.
    const PJson answer = {{"text", "héllo"}, {"n", 2}};
    auto posted = practice::call("POST", {"drills", "a b/c", "answers"}, std::nullopt, answer);
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ((*posted)["score"], 0.5);
    // A session's scoring moves on between polls.
    EXPECT_EQ((*practice::call("GET", {"speech", "sessions", "s1"}, std::nullopt, nullptr))["scoring"], "pending");
    EXPECT_EQ((*practice::call("GET", {"speech", "sessions", "s1"}, std::nullopt, nullptr))["scoring"], "done");

    // Four requests are expected: the hub, the posted answer and the two polls, in that order.
    const auto sent = s.practice_sent();
    ASSERT_EQ(sent.size(), 4u);
    // The slash in the time zone's name is escaped as %2F in the query.
    EXPECT_EQ(sent[0].target, "/v1/practice/hub?tz=Europe%2FTallinn");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + s.token);
    // Without a body there must be no Content-Type header either.
    EXPECT_FALSE(sent[0].header("Content-Type"));
    EXPECT_TRUE(sent[0].body.empty());
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
    // The body is parsed before comparing, so key order and spacing do not matter, while the
    // accented letter must survive the trip.
    EXPECT_EQ(PJson::parse(sent[1].body), answer);
}

TEST(PracticeCall, RepliesBecomeValuesOrOneSentence) {
    SignedIn s;
    // Sets the reply for the next del(), so the two are used in pairs below.
    auto script = [&](ServerResponse reply) { s.env.platform.script_practice("DELETE", "/v1/practice/x", {reply}); };
    auto del = [] { return practice::call("DELETE", {"x"}, std::nullopt, nullptr); };

    // An empty success body is no answer, not a failure.
    script(ServerResponse::text("", 204));
    auto none = del();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());
    // To a request that reads its answer, an empty body is a failure.
    s.env.platform.script_practice("GET", "/v1/practice/fillers", {ServerResponse::text("", 200)});
    EXPECT_EQ(practice::call("GET", {"fillers"}, std::nullopt, nullptr).error(), "Tovira sent an empty answer. Try again.");
    script(ServerResponse::json("\"ok\"", 200));
    // A success body may be any JSON value, here a bare string, and need not be an object.
    EXPECT_EQ(*del(), "ok");

    // A success body that is not one JSON value gives the reader's message.
    script(ServerResponse::json("{\"a\":1} trailing", 200));
    auto broken = del();
    ASSERT_FALSE(broken);
    // Just the position is looked for, as the rest of the text comes from the JSON reader.
    EXPECT_NE(broken.error().find("line 1, column"), std::string::npos) << broken.error();

    script(code_reply(404, "busy"));
    EXPECT_EQ(del().error(), "You\u2019ve practised a lot today. Try again later.");
    // A code that is not a string is passed over, so the status decides the sentence.
    script(code_reply(503, 7));
    EXPECT_EQ(del().error(), "Couldn\u2019t reach Tovira (503 Service Unavailable). Try again.");

    // A signed request the platform refuses reads as a fresh sign-in.
    s.env.platform.script_practice("GET", "/v1/practice/hub", {code_reply(401, "unauthorized")});
    EXPECT_EQ(practice::call("GET", {"hub"}, std::nullopt, nullptr).error(), "Sign in to Tovira again.");

    // The connection ends without a reply, so there is no status to report. The sentence carries
    // the transport's own detail in brackets; that text can vary, hence the checks of its start
    // and end alone.
    s.env.platform.fail_next("GET", "/v1/practice/hub", ServerResponse::dropped());
    auto dropped = practice::call("GET", {"hub"}, std::nullopt, nullptr);
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().starts_with("Couldn\u2019t reach Tovira. Check your internet connection. ("))
        << dropped.error();
    EXPECT_TRUE(dropped.error().ends_with(")"));
}

TEST(PracticeCall, ARedirectIsHandedBackAndNeverFollowedWithTheBearer) {
    SignedIn s;
    s.env.platform.script_practice("GET", "/v1/practice/hub",
                                   {ServerResponse::redirect(302, s.env.platform.second_host().ip_url("/steal"))});
    // A redirect is treated like any other status that is not a success: 302 has no sentence of
    // its own and gets the general one.
    EXPECT_EQ(practice::call("GET", {"hub"}, std::nullopt, nullptr).error(),
              "Couldn\u2019t reach Tovira (302 Found). Try again.");
    // The status text alone would not prove that the redirect was left alone; the other host's
    // empty record does.
    EXPECT_TRUE(s.env.platform.second_host().requests().empty());
}

TEST(PracticeListeningAudio, TheSampleDirectlyOrThroughOneRedirectWithoutTheBearer) {
    SignedIn s;
    auto& platform = s.env.platform;
    // Each route below serves this tone with a different ending, so the bytes show which route
    // they came through.
    const std::string audio = FakePlatform::tone_wav(50);
    platform.set_listening_sample("direct", FakePlatform::SampleRoute::Direct, audio);
    platform.set_listening_sample("far/away", FakePlatform::SampleRoute::OtherHost, audio + "far");
    platform.set_listening_sample("near", FakePlatform::SampleRoute::SamePlatform, audio + "near");
    platform.set_listening_sample("lost", FakePlatform::SampleRoute::NoLocation);

    auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    auto direct = practice::listening_audio("direct");
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(*direct, bytes(audio));

    auto far = practice::listening_audio("far/away");
    ASSERT_TRUE(far) << far.error();
    EXPECT_EQ(*far, bytes(audio + "far"));
    const auto second = platform.second_host().requests();
    ASSERT_EQ(second.size(), 1u);
    // The slash in the sample's id stays escaped, so "far/away" remains one path segment.
    EXPECT_EQ(second[0].path, "/audio/far%2Faway");
    EXPECT_FALSE(second[0].header("Authorization"));

    auto near = practice::listening_audio("near");
    ASSERT_TRUE(near) << near.error();
    EXPECT_EQ(*near, bytes(audio + "near"));
    // Without this flag the loop would pass even if the redirect within the platform had never
    // been followed.
    bool saw_media = false;
    for (const auto& r : platform.requests()) {
        if (r.path.starts_with("/v1/practice/listening/samples/"))
            EXPECT_EQ(r.header("Authorization"), "Bearer " + s.token);
        // The bearer is left off the second request even when the redirect stays on the same host.
        if (r.path == "/media/listening/near") {
            saw_media = true;
            EXPECT_FALSE(r.header("Authorization"));
        }
    }
    EXPECT_TRUE(saw_media);

    // A redirect without a Location header has its own message, apart from the sentences for
    // statuses.
    EXPECT_EQ(practice::listening_audio("lost").error(), "the platform redirected the sample nowhere");
    EXPECT_EQ(practice::listening_audio("unknown").error(), "That isn\u2019t there any more.");
}

TEST(PracticeListeningAudio, TheSecondReplyDecidesAndAnUnusableLocationGoesNowhere) {
    SignedIn s;
    auto& platform = s.env.platform;
    const std::string sample = "/v1/practice/listening/samples/s1/audio";
    // The sample itself is available directly; each fail_next below puts another reply in front of
    // it for one request.
    platform.set_listening_sample("s1", FakePlatform::SampleRoute::Direct);

    platform.second_host().route("GET", "/denied", [](const ServerRequest&) { return ServerResponse::text("no", 403); });
    // The first reply is a redirect with 307, which is followed just as 302 is, and the 403 from
    // the second host is what the caller hears about.
    platform.fail_next("GET", sample, ServerResponse::redirect(307, platform.second_host().ip_url("/denied")));
    EXPECT_EQ(practice::listening_audio("s1").error(), "Couldn\u2019t reach Tovira (403 Forbidden). Try again.");

    // The Location holds raw bytes outside ASCII, which is not accepted, so it counts as no
    // destination at all.
    platform.fail_next("GET", sample, ServerResponse::redirect(302, "/media/caf\xC3\xA9"));
    EXPECT_EQ(practice::listening_audio("s1").error(), "the platform redirected the sample nowhere");

    // The bracket opens an IPv6 address that is never closed, so the URL cannot be parsed.
    platform.fail_next("GET", sample, ServerResponse::redirect(302, "http://[broken"));
    EXPECT_EQ(practice::listening_audio("s1").error(), "the platform redirected the sample nowhere");

    // Nothing listens on the second host.
    platform.fail_next("GET", sample,
                       ServerResponse::redirect(302, fmt::format("http://127.0.0.1:{}/a", testsupport::dead_port())));
    // A refused connection after the redirect reads the same as one that fails on the first
    // request.
    auto refused = practice::listening_audio("s1");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Couldn\u2019t reach Tovira. Check your internet connection. ("));

    // An error code in the first reply goes through the same table of sentences as practice_call's
    // replies.
    platform.fail_next("GET", sample, code_reply(429, "rate_limit"));
    EXPECT_EQ(practice::listening_audio("s1").error(), "You\u2019ve practised a lot today. Try again later.");
}

TEST(PracticeCommands, TheRowsDecodeTheirArgumentsAndAnswerAsThePagesExpect) {
    SignedIn s;
    // The commands are dispatched through the app, so its state is put in place before the first
    // of them runs.
    auto state = std::make_shared<app::AppState>();
    s.env.app.manage(state);
    s.env.platform.script_practice("GET", "/v1/practice/levels", {ServerResponse::json(R"({"levels":[]})")});
    s.env.platform.set_listening_sample("s1", FakePlatform::SampleRoute::Direct, "RIFFdata");

    auto ok = testsupport::call_command(s.env.app, "practice_call",
                                        {{"method", "GET"}, {"path", {"levels"}}, {"query", nullptr}});
    ASSERT_TRUE(ok.ok) << ok.value.dump();
    EXPECT_EQ(ok.value, PJson::parse(R"({"levels":[]})"));
    // A null query and an empty array are both accepted. The null one must reach the platform as
    // no query at all, which the bare target below confirms.
    auto queried = testsupport::call_command(
        s.env.app, "practice_call", {{"method", "GET"}, {"path", {"levels"}}, {"query", PJson::array()}});
    ASSERT_TRUE(queried.ok) << queried.value.dump();
    const auto sent = s.practice_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/v1/practice/levels");

    // The "query" key is left out here, and the call still gets as far as the method check. The
    // error arrives as a plain JSON string with ok false.
    auto unsupported =
        testsupport::call_command(s.env.app, "practice_call", {{"method", "HEAD"}, {"path", {"levels"}}});
    EXPECT_FALSE(unsupported.ok);
    EXPECT_EQ(unsupported.value, "unsupported method HEAD");

    // The audio arrives as bytes, not as JSON.
    auto promise = std::make_shared<std::promise<platform::framework::Responder::Answer>>();
    auto answered = promise->get_future();
    platform::framework::Invoke invoke;
    invoke.command = "practice_listening_audio";
    invoke.args = {{"sampleId", "s1"}};
    invoke.window = "main";
    // The callback shares ownership of the promise because a std::promise cannot be copied, and so
    // that it still exists if an answer comes after the test has given up waiting.
    invoke.responder = platform::framework::Responder(
        [promise](platform::framework::Responder::Answer a) { promise->set_value(std::move(a)); });
    ASSERT_TRUE(commands::dispatch(s.env.app, std::move(invoke)));
    // The wait is bounded so that a command that does not answer fails the test instead of hanging
    // it.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto audio = answered.get();
    ASSERT_TRUE(audio.ok) << audio.value.dump();
    // The bytes are optional in an answer, so their presence is asserted before they are read.
    ASSERT_TRUE(audio.bytes);
    EXPECT_EQ(std::string(audio.bytes->begin(), audio.bytes->end()), "RIFFdata");
}

}  // namespace practice_test
