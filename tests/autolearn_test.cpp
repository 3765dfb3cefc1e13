// The platform's instructions and learned words, against the fake platform.
#include <gtest/gtest.h>

#include <string>

#include "autolearn.h"
#include "auth.h"
#include "support/auth_env.h"

namespace autolearn_test {

using testsupport::AuthEnv;
using testsupport::FakePlatform;
using testsupport::ServerRequest;
using testsupport::ServerResponse;
using AJson = autolearn::Json;

namespace {

// The account every test here signs in with. Entries seeded on the fake platform must use this
// same address, or the calls under test would not list them.
const std::string kEmail = "ann@example.com";
const std::string kSignInInstructions = "Sign in to add instructions.";
const std::string kSignInLearned = "Sign in to see the words Tovira learned.";

// Signs in before the test body runs; `env` and `token` come from the base. The filter in `sent()`
// leaves out requests to other paths, so `sent().back()` is the latest call to a learning
// resource.
struct SignedIn : testsupport::SignedIn {
    SignedIn() : testsupport::SignedIn(kEmail) {}
    // The requests to the learning resources, in order.
    std::vector<ServerRequest> sent() const { return sent_under({"/v1/instructions", "/v1/dictionary"}); }
};

// An error reply in the platform's JSON shape. The message is filler on purpose: the expected
// texts never contain it, so they have to come from the code or the status.
ServerResponse code_reply(int status, const std::string& code) {
    return ServerResponse::json(nlohmann::json{{"error", code}, {"message", "whatever"}}.dump(), status);
}

}  // namespace

TEST(AutolearnUrl, OneEncodedSegmentPerIdAndNoItemWithoutAnId) {
    struct Case {
        std::string base;
        std::optional<std::string> id;
        std::string expected;  // "!" + text: the error
    };
    // Trailing slashes of the base are dropped, and an id has to stay one path segment: the slash
    // in "a/b c" becomes %2F and the space %20. Non-ASCII text is encoded per UTF-8 byte, so é
    // gives %C3%A9, while | and ~ stay as they are. "..." is an ordinary name, unlike "." and
    // "..", which URL handling resolves as path steps even when percent-encoded.
    const Case cases[] = {
        {"https://api.example.com", std::nullopt, "https://api.example.com/v1/instructions"},
        {"https://api.example.com//", std::nullopt, "https://api.example.com/v1/instructions"},
        {"https://api.example.com/", std::string("a/b c"), "https://api.example.com/v1/instructions/a%2Fb%20c"},
        {"https://api.example.com", std::string("100%?#x"), "https://api.example.com/v1/instructions/100%25%3F%23x"},
        {"https://api.example.com", std::string("é\"<>`{}\\|~"),
         "https://api.example.com/v1/instructions/%C3%A9%22%3C%3E%60%7B%7D%5C|~"},
        {"https://api.example.com", std::string("..."), "https://api.example.com/v1/instructions/..."},
        {"not a url", std::nullopt, "!"},
        // These cannot name an item: the request would reach the collection.
        {"https://api.example.com", std::string(""), "!"},
        {"https://api.example.com", std::string("."), "!"},
        {"https://api.example.com", std::string(".."), "!"},
    };
    for (const auto& c : cases) {
        auto url = autolearn::platform_url(c.base, "instructions", c.id);
        // For these cases only the presence of an error text counts; its wording is not compared.
        if (c.expected == "!") {
            EXPECT_FALSE(url) << c.base << " " << c.id.value_or("<none>") << " gave " << url.value_or("");
            // EXPECT_FALSE carries on after a failure, so the error is read only if there is one.
            if (!url) {
                EXPECT_FALSE(url.error().empty());
            }
        } else {
            ASSERT_TRUE(url) << url.error();
            EXPECT_EQ(*url, c.expected);
        }
    }
}

// One running story: each step relies on what the earlier ones left on the platform, so the steps
// cannot be reordered. The first add creates ins-1, which is later deleted twice; the seeded "a/b
// c" is the one that remains.
TEST(AutolearnInstructions, ListAddEditAndDeleteAgainstThePlatform) {
    SignedIn s;
    auto list = autolearn::list_instructions();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->dump(), R"({"instructions":[],"max":20})");

    // The platform's extra members are dropped.
    auto added = autolearn::add_instruction("Be brief.");
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->dump(), R"({"id":"ins-1","text":"Be brief."})");

    // Seeded directly to get an id with a slash and a space, which the platform's own ins-1 style
    // would not give. The edit must encode it in the path and still return it unencoded.
    s.env.platform.add_instruction(kEmail, "old", "a/b c");
    auto edited = autolearn::edit_instruction("a/b c", "new text");
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(edited->dump(), R"({"id":"a/b c","text":"new text"})");
    // A copy, because `sent()` returns a fresh vector: a reference to its last element would
    // dangle after this statement.
    const ServerRequest patch = s.sent().back();
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.target, "/v1/instructions/a%2Fb%20c");
    EXPECT_EQ(patch.header("Authorization").value_or(""), "Bearer " + s.token);
    EXPECT_EQ(patch.header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(patch.body, R"({"text":"new text"})");

    // The platform answers a removal with 204 and no body: that is success.
    auto deleted = autolearn::delete_instruction("ins-1");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(s.sent().back().method, "DELETE");
    EXPECT_TRUE(s.sent().back().body.empty());
    list = autolearn::list_instructions();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->dump(), R"({"instructions":[{"id":"a/b c","text":"new text"}],"max":20})");

    // Removing an instruction twice is an error, whereas `remove_learned_entry` counts an entry
    // already gone as success.
    deleted = autolearn::delete_instruction("ins-1");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "That instruction was already removed.");

    // A long text goes as it is; the platform's refusal is worded here.
    const std::string long_text(310, 'x');
    auto refused = autolearn::add_instruction(long_text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Keep it to 300 characters.");
    // The body holds all 310 characters, which shows that nothing was cut or refused before
    // sending.
    EXPECT_EQ(s.sent().back().body, AJson({{"text", long_text}}).dump());

    // One instruction is still stored, so a limit of 1 makes the next add fail. The expected text
    // says 20 all the same: it does not follow the limit set here.
    s.env.platform.max_instructions = 1;
    refused = autolearn::add_instruction("one more");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "You have 20 instructions, the most Tovira keeps. Remove one to add another.");
}

TEST(AutolearnInstructions, RefusalsAndRepliesThatDoNotFit) {
    SignedIn s;
    struct Case {
        std::string method;
        ServerResponse reply;
        std::string error;  // a part of the error text
    };
    // Failed lists share this wording with failed adds, so the GET cases below expect it too.
    const std::string save = "Couldn\u2019t save that instruction (";
    // Codes must match exactly: "text required" with a space is known, while "text_required" falls
    // back to the status wording, as does an error that is not a string. A successful status is
    // not enough either: a missing or unfit member fails the call, and the error names that
    // member.
    const Case cases[] = {
        {"POST", code_reply(400, "text required"), "Write an instruction first."},
        {"POST", code_reply(400, "text_required"), save + "400 Bad Request). Try again."},
        {"POST", code_reply(403, "account_required"), kSignInInstructions},
        // A known code wins whatever the status.
        {"GET", code_reply(500, "not_found"), "That instruction was already removed."},
        {"GET", ServerResponse::text("<html>down</html>", 502), save + "502 Bad Gateway). Try again."},
        {"GET", code_reply(401, "unauthorized"), save + "401 Unauthorized). Try again."},
        {"GET", ServerResponse::json(R"({"error":7})", 400), save + "400 Bad Request). Try again."},
        {"GET", ServerResponse::json(R"({"instructions":[]})"), "max"},
        {"GET", ServerResponse::json(R"({"instructions":[{"id":"a"}],"max":3})"), "text"},
        {"GET", ServerResponse::json(R"({"instructions":[],"max":-1})"), "max"},
        {"GET", ServerResponse::text("not json"), "parse error"},
        {"GET", FakePlatform::dropped(), "Couldn\u2019t reach Tovira. Check your internet connection. ("},
        {"POST", ServerResponse::json(R"({"id":5,"text":"x"})", 201), "id"},
    };
    for (const auto& c : cases) {
        // Queues the reply for the one call that follows, so each case meets only its own.
        s.env.platform.fail_next(c.method, "/v1/instructions", c.reply);
        auto got = c.method == "GET" ? autolearn::list_instructions() : autolearn::add_instruction("text");
        ASSERT_FALSE(got) << c.error;
        // Only a part is compared, since details from the parser or the connection may surround
        // it.
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
    // The user's account is still signed in: a 401 is only worded.
    EXPECT_TRUE(auth::current_device_token());
}

TEST(AutolearnInstructions, NothingIsSentSignedOutOrForAnIdThatNamesNoItem) {
    {
        // The inner scope ends this environment before `SignedIn` sets up its own. The calls take
        // no environment argument, so only one should be in place at a time.
        AuthEnv env;  // nobody signed in
        EXPECT_EQ(autolearn::list_instructions().error(), kSignInInstructions);
        EXPECT_EQ(autolearn::add_instruction("x").error(), kSignInInstructions);
        EXPECT_EQ(autolearn::edit_instruction("i", "x").error(), kSignInInstructions);
        EXPECT_EQ(autolearn::delete_instruction("i").error(), kSignInInstructions);
        EXPECT_EQ(autolearn::get_learned_dictionary().error(), kSignInLearned);
        EXPECT_EQ(autolearn::remove_learned_entry("w").error(), kSignInLearned);
        EXPECT_EQ(autolearn::signed_in().error(), kSignInLearned);
        // Checks the unfiltered requests: signed out, not even another path may be contacted.
        EXPECT_TRUE(env.platform.requests().empty());
    }
    SignedIn s;
    for (const std::string id : {"", ".", ".."}) {
        EXPECT_FALSE(autolearn::edit_instruction(id, "x")) << id;
        EXPECT_FALSE(autolearn::delete_instruction(id)) << id;
        EXPECT_FALSE(autolearn::remove_learned_entry(id)) << id;
    }
    // Uses the filtered list, so that requests made by signing in would not count.
    EXPECT_TRUE(s.sent().empty());
}

TEST(AutolearnLearned, ListsTheWordsAndRemovesOne) {
    SignedIn s;
    s.env.platform.add_learned(kEmail, {"w/1", "Kubernetes", "cooper net ease", 3});
    s.env.platform.add_learned(kEmail, {"w2", "Tallinn", std::nullopt, std::nullopt});
    auto list = autolearn::get_learned_dictionary();
    ASSERT_TRUE(list) << list.error();
    // The exact text also fixes the member order, which is not alphabetical, so the JSON type must
    // keep insertion order. A missing misheard form is given as null and a missing count as 0.
    EXPECT_EQ(list->dump(), R"([{"id":"w/1","word":"Kubernetes","misheard_as":"cooper net ease","count":3},)"
                            R"({"id":"w2","word":"Tallinn","misheard_as":null,"count":0}])");
    EXPECT_EQ(s.sent().back().header("Authorization").value_or(""), "Bearer " + s.token);

    // 204 without a body; then 404, already gone: both succeed.
    ASSERT_TRUE(autolearn::remove_learned_entry("w/1"));
    EXPECT_EQ(s.sent().back().target, "/v1/dictionary/w%2F1");
    EXPECT_EQ(s.env.platform.learned(kEmail).size(), 1u);
    auto again = autolearn::remove_learned_entry("w/1");
    EXPECT_TRUE(again) << again.error();

    // The failed removal must leave w2 stored, because the undo step below removes it.
    s.env.platform.fail_next("DELETE", "/v1/dictionary/w2", FakePlatform::server_error(500));
    auto failed = autolearn::remove_learned_entry("w2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Couldn\u2019t remove that word (500 Internal Server Error). Try again.");

    // The card's Undo calls the removal with what it kept.
    auto who = autolearn::signed_in();
    // The pair holds the platform's address and the token, in the order `delete_learned` takes
    // them.
    ASSERT_TRUE(who);
    EXPECT_TRUE(autolearn::delete_learned(who->first, who->second, "w2"));
    EXPECT_TRUE(s.env.platform.learned(kEmail).empty());
}

// One bad entry spoils the whole list. A count must be from 0 to 4294967295: the 4294967296 case
// is 2^32, one more than 32 unsigned bits hold. In the 503 case the status decides the text and
// the "not_found" code is ignored, unlike for instructions.
TEST(AutolearnLearned, ListRepliesThatCannotBeUsed) {
    SignedIn s;
    const std::string undecodable = "error decoding response body";
    const struct {
        ServerResponse reply;
        std::string error;
    } cases[] = {
        {ServerResponse::json(R"({"words":[]})"), undecodable},
        {ServerResponse::json(R"({"entries":[{"id":"a"}]})"), undecodable},
        {ServerResponse::json(R"({"entries":[{"id":"a","word":"b","count":-1}]})"), undecodable},
        {ServerResponse::json(R"({"entries":[{"id":"a","word":"b","count":4294967296}]})"), undecodable},
        {ServerResponse::text("<html>"), undecodable},
        {ServerResponse::json(R"({"error":"not_found"})", 503),
         "Couldn\u2019t load the words Tovira learned (503 Service Unavailable). Try again later."},
    };
    for (const auto& c : cases) {
        s.env.platform.fail_next("GET", "/v1/dictionary", c.reply);
        auto got = autolearn::get_learned_dictionary();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST(AutolearnLearned, TheTokenGoesOnlyToThePlatform) {
    SignedIn s;
    testsupport::TestServer other(testsupport::TestServer::Scheme::Http);
    // This server would accept the removal, so a request that did go out would succeed and fail
    // both checks below. The refusal therefore has to come before anything is sent.
    other.route("DELETE", "/v1/dictionary/w", [](const ServerRequest&) { return ServerResponse::text("", 204); });
    auto who = autolearn::signed_in();
    ASSERT_TRUE(who);
    auto sent = autolearn::delete_learned(other.origin(), who->second, "w");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(other.requests().empty());
}

}  // namespace autolearn_test
