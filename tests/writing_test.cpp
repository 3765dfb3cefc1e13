// The writing proxy against the fake platform's app groups and thoughts:
// the checks' order, one segment per element, the replies passed on, and
// the refusals as the pages' sentences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.h"
#include "auth.h"
#include "support/auth_env.h"
#include "support/command_call.h"
#include "writing.h"

namespace writing_test {

using testsupport::AuthEnv;
using testsupport::ServerRequest;
using testsupport::ServerResponse;
using WJson = writing::Json;

namespace {

// The session and the fake platform's stored thoughts are both keyed by this address, so a test
// that seeds or reads thoughts directly must use the same one.
const std::string kEmail = "wes@example.com";

// Signs in with the shared fixture and narrows the recorded requests to the two writing resources,
// so requests to other paths do not shift the counts and positions the tests rely on.
struct SignedIn : testsupport::SignedIn {
    SignedIn() : testsupport::SignedIn(kEmail) {}
    std::vector<ServerRequest> writing_sent() const { return sent_under({"/v1/thoughts", "/v1/app-groups"}); }
};

// Gives the body a default of null, which stands for a request without one. The result is the
// reply's JSON, or the sentence a page shows as the error.
std::expected<WJson, std::string> call(const std::string& method, const std::vector<std::string>& path,
                                       const WJson& body = nullptr) {
    return writing::call(method, path, body);
}

}  // namespace

// The method is checked first, then the session, then the path. Signed out, a bad method is still
// named as such, while a bad path only gets the request to sign in.
TEST(WritingCall, ChecksRunInOrderAndRefuseOtherResources) {
    {
        AuthEnv env;  // signed out
        // Methods are matched by case: "PATCH" is accepted elsewhere in these tests, "patch" is
        // not.
        EXPECT_EQ(call("patch", {"thoughts"}).error(), "unsupported method patch");
        EXPECT_EQ(call("GET", {"instructions"}).error(), "Sign in to Tovira first.");
        EXPECT_TRUE(env.platform.requests().empty());
    }
    SignedIn s;
    struct Case {
        std::vector<std::string> path;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "not a writing API path: []"},
        {{"thought", "t1"}, "not a writing API path: [\"thought\", \"t1\"]"},
        {{"thoughts/", "x"}, "not a writing API path: [\"thoughts/\", \"x\"]"},
        {{"Thoughts"}, "not a writing API path: [\"Thoughts\"]"},
        {{"say \"hi\"\\", "a\nb\x01"}, "not a writing API path: [\"say \\\"hi\\\"\\\\\", \"a\\nb\\u{1}\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("GET", c.path).error(), c.expected);
    EXPECT_EQ(call("HEAD", {"thoughts"}).error(), "unsupported method HEAD");
    // All these refusals are made locally, before anything is sent.
    EXPECT_TRUE(s.writing_sent().empty());
}

TEST(WritingCall, ThoughtsListAddEditAndDeleteThroughTheStore) {
    SignedIn s;
    auto made = call("POST", {"thoughts"}, {{"text", "Buy milk and call Ann about the trip"}, {"target_language", ""}});
    ASSERT_TRUE(made) << made.error();
    const std::string id = (*made)["id"];
    // The caller sent no title. The platform's reply is passed on with the one it made, here the
    // first six of the eight words.
    EXPECT_EQ((*made)["title"], "Buy milk and call Ann about");

    auto edited = call("PATCH", {"thoughts", id}, {{"content", "Milk. Ann."}});
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ((*edited)["content"], "Milk. Ann.");
    auto list = call("GET", {"thoughts"});
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ((*list)["thoughts"].size(), 1u);
    EXPECT_EQ((*list)["thoughts"][0]["id"], id);

    // The platform answers a deletion with 204 and no body: that is success.
    auto gone = call("DELETE", {"thoughts", id});
    ASSERT_TRUE(gone) << gone.error();
    // Success without content comes back as a null value, not as an error, so callers must not
    // expect an object after a deletion.
    EXPECT_TRUE(gone->is_null());
    EXPECT_TRUE(s.env.platform.thoughts(kEmail).empty());
    // The second deletion finds nothing, and the refusal is turned into the sentence that the
    // error table below ties to the not_found code.
    EXPECT_EQ(call("DELETE", {"thoughts", id}).error(), "That thought was already deleted.");

    const auto sent = s.writing_sent();
    ASSERT_GE(sent.size(), 2u);
    // Requests are recorded in the order sent: 0 is the POST, 1 the PATCH, 2 the GET. The
    // session's token travels as a bearer header.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + s.token);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[2].header("Content-Type"));  // the GET carries no body
    EXPECT_TRUE(sent[2].body.empty());
}

TEST(WritingCall, AnIdHoldingASlashStaysOneSegment) {
    SignedIn s;
    // The slash in the id must be sent as %2F and the space as %20. Left bare, the slash would
    // split the id into two segments and this route would not match.
    s.env.platform.server().route("GET", "/v1/thoughts/a%2Fb%20c", [](const ServerRequest&) {
        return ServerResponse::json(R"({"id":"a/b c","title":"T"})");
    });
    // The trailing ".." must not change the address: if it climbed a level, the request would miss
    // the route and the id below would not come back.
    auto got = call("GET", {"thoughts", "a/b c", ".."});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["id"], "a/b c");
}

TEST(WritingCall, AppGroupsAreStoredWholeAndARefusalCarriesItsDetail) {
    SignedIn s;
    const WJson groups = {{{"id", "g1"}, {"name", "Mail"}, {"apps", {{{"name", "Thunderbird"}, {"ids", WJson::array()}}}}}};
    auto saved = call("PUT", {"app-groups"}, {{"groups", groups}, {"updated_at", 1767000000}});
    ASSERT_TRUE(saved) << saved.error();
    // Both sides are parsed again as plain nlohmann::json, which sorts object keys, so a reply
    // with its keys in another order still counts as equal. The order of array elements still
    // matters.
    auto same = [](const WJson& a, const WJson& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); };
    EXPECT_TRUE(same((*saved)["groups"], groups)) << saved->dump();
    // A separate GET shows that the groups were stored, not merely echoed in the answer to the
    // PUT.
    EXPECT_TRUE(same((*call("GET", {"app-groups"}))["groups"], groups));

    // The error joins two parts: a fixed sentence for the refused groups, then the detail that
    // says what is wrong with them.
    auto refused = call("PUT", {"app-groups"}, {{"groups", {{{"name", ""}}}}});
    EXPECT_EQ(refused.error(), "Couldn\u2019t save your app groups. Every group needs a name.");
}

TEST(WritingErrorText, CodesThenStatus) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    // A known code in the body picks the sentence; otherwise the status does. So 404 with
    // not_found speaks of a deleted thought, while 404 with an empty body names the status. Codes
    // are matched by case, which is why NOT_FOUND falls back to the 500 text, and 504 has a
    // sentence of its own. A detail is added only when it is a string, with the white space at its
    // end removed.
    const Case cases[] = {
        {404, R"({"error":"not_found"})", "That thought was already deleted."},
        {404, "", "Couldn\u2019t reach Tovira (404 Not Found). Try again."},
        {400, R"({"error":"bad_language"})", "Tovira can\u2019t write in that language."},
        {413, R"({"error":"text_too_long"})", "That\u2019s too much for one go. Add it in parts."},
        {413, R"({"error":"content_too_long"})", "This thought is too long to save."},
        {409, R"({"error":"too_many_thoughts"})",
         "You have 200 thoughts, the most Tovira keeps. Delete one to start another."},
        {401, R"({"error":"account_required"})", "Sign in to Tovira first."},
        {400, R"({"error":"invalid_app_groups"})", "Couldn\u2019t save your app groups."},
        {400, R"({"error":"invalid_app_groups","detail":"Two groups hold Mail.  \n"})",
         "Couldn\u2019t save your app groups. Two groups hold Mail."},
        {400, R"({"error":"invalid_app_groups","detail":5})", "Couldn\u2019t save your app groups."},
        {504, R"({"error":"mystery"})", "Tovira took too long. Try again."},
        {500, R"({"error":"NOT_FOUND"})", "Couldn\u2019t reach Tovira (500 Internal Server Error). Try again."},
        {429, R"({"error":"busy"})", "Couldn\u2019t reach Tovira (429 Too Many Requests). Try again."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(writing::error_text(static_cast<std::uint16_t>(c.status), c.body), c.expected)
            << c.status << " " << c.body;
}

TEST(WritingCall, FailuresOfTheExchange) {
    SignedIn s;
    // The prepared reply has status 200, so the failure comes from parsing the body alone. The
    // parser's message with its position must reach the caller.
    s.env.platform.fail_next("GET", "/v1/thoughts", ServerResponse::json("not json", 200));
    auto unreadable = call("GET", {"thoughts"});
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().find("line 1, column"), std::string::npos) << unreadable.error();

    // An empty success body is a failure to every request that reads its
    // answer: a page would take it for no groups and save that back.
    for (const char* method : {"GET", "PUT"}) {
        s.env.platform.fail_next(method, "/v1/app-groups", ServerResponse::text("", 200));
        // The PUT needs groups to send, the GET sends none. An empty 200 is refused for both,
        // unlike the 204 that ends a deletion.
        auto empty = call(method, {"app-groups"}, method == std::string("PUT") ? WJson{{"groups", WJson::array()}} : WJson());
        ASSERT_FALSE(empty) << method;
        EXPECT_EQ(empty.error(), "Tovira sent an empty answer. Try again.") << method;
    }

    s.env.platform.fail_next("GET", "/v1/thoughts", ServerResponse::dropped());
    auto dropped = call("GET", {"thoughts"});
    ASSERT_FALSE(dropped);
    // With the connection dropped there is no status to name. The bracket opens on the underlying
    // cause, whose wording varies, so only the start is compared.
    EXPECT_TRUE(dropped.error().starts_with("Couldn\u2019t reach Tovira. Check your internet connection. ("));

    // Only the first element is checked before sending, so this longer path does go out. The
    // answer has no code that is known, and the text falls back to the status.
    EXPECT_EQ(call("POST", {"thoughts", "t404", "append"}, {{"text", "x"}}).error(),
              "Couldn\u2019t reach Tovira (404 Not Found). Try again.");  // no such route: the server's own 404
}

TEST(WritingCommand, PatchIsAcceptedAndTheBodyIsOptional) {
    SignedIn s;
    auto state = std::make_shared<app::AppState>();
    s.env.app.manage(state);
    // The thought is placed straight into the fake platform under the signed-in address, so the
    // command's PATCH has something to change without a POST first.
    const std::string id = s.env.platform.add_thought(kEmail, "First words");
    auto patched = testsupport::call_command(
        s.env.app, "writing_call", {{"method", "PATCH"}, {"path", {"thoughts", id}}, {"body", {{"content", "New"}}}});
    ASSERT_TRUE(patched.ok) << patched.value.dump();
    EXPECT_EQ(patched.value["content"], "New");
    // The arguments leave out "body" altogether, which the command must accept. The null result of
    // a deletion must pass through the command as a success too.
    auto removed =
        testsupport::call_command(s.env.app, "writing_call", {{"method", "DELETE"}, {"path", {"thoughts", id}}});
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_TRUE(removed.value.is_null());
}

}  // namespace writing_test
