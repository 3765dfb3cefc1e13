// The live helper's wire: how a reply is read (strictly), which suggestions
// are accepted, the request body, the language sent, and the failures with
// their messages and holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meeting/helper.h"

namespace helper_wire_test {
namespace {

using namespace meeting::helper;
using Json = nlohmann::ordered_json;

// Runs a table of bodies through parse_response and compares just whether a value came back; the
// fields are checked once, further down.
TEST(HelperWire, RepliesThatReadAndRepliesThatDoNot) {
    struct Case {
        const char* body;
        bool readable;
    };
    // A missing key is allowed, but a null, a wrong type, a repeated known key or anything after
    // the closing bracket makes the whole reply unreadable. In the array form position stands for
    // the key: [suggestions, topic] outside and [id, kind, text] inside, so the third element of
    // [[],"T",1] has no field to go to.
    const Case cases[] = {
        {R"({"suggestions":[{"id":"a","kind":"say","text":"Hi"}],"topic":"T"})", true},
        {R"({})", true},                                   // both keys missing
        {R"({"topic":"T","extra":{"id":1,"id":2}})", true},  // unknown keys, even repeated inside
        {R"([[["a","say","Hi"]],"T"])", true},            // arrays in field order
        {R"([])", true},
        {" {\"topic\":\"x\"} \n", true},
        {"", false},
        {"null", false},
        {R"({"topic":null})", false},
        {R"({"suggestions":null})", false},
        {R"({"topic":"a","topic":"b"})", false},
        {R"({"suggestions":[{"kind":"say","kind":"ask"}]})", false},
        {R"({"suggestions":[{"text":5}]})", false},
        {R"({"suggestions":[{"id":null}]})", false},
        {R"({"suggestions":["say"]})", false},
        {R"({"topic":"x"} {})", false},
        {R"({"topic":"x"}x)", false},
        {R"([[],"T",1])", false},
        {R"("text")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_response(c.body).has_value(), c.readable) << c.body;

    // Both forms may be mixed in one list. The second suggestion is an object with its keys out of
    // order and no id, which reads as an empty id and not as a failure.
    auto arrays = parse_response(R"([[["a","say","Hi"],{"text":"Yo","kind":"ask"}],"T"])");
    ASSERT_TRUE(arrays);
    ASSERT_EQ(arrays->suggestions.size(), 2u);
    EXPECT_EQ(arrays->suggestions[0].id, "a");
    EXPECT_EQ(arrays->suggestions[0].kind, "say");
    EXPECT_EQ(arrays->suggestions[0].text, "Hi");
    EXPECT_EQ(arrays->suggestions[1].id, "");
    EXPECT_EQ(arrays->suggestions[1].kind, "ask");
    EXPECT_EQ(arrays->topic, "T");
}

// Unusable suggestions are skipped before the limit of three is applied. Here entries 1, 4 and 5
// of the seven pass, entries 2 and 3 fall out for their kind and their blank text, and the last
// two come too late although they are valid.
TEST(HelperWire, AcceptedSuggestionsAreTheFirstThreeOfAKnownKindWithText) {
    RawResponse raw;
    raw.suggestions = {
        {"", "Say ", "Open with the numbers"},  // no id: the text is its id
        {"x1", "tip", "A tip"},                  // unknown kind
        {"x2", "POINT", "   "},                  // blank text
        {"x3", "POINT", "  Budget is fine  "},
        {"  ", "ask", "When?"},                  // blank id
        {"x5", "ask", std::string(200, 'q')},
        {"x6", "say", "Fourth accepted, dropped"},
    };
    raw.topic = "  Roadmap \n";
    const SuggestResponse got = accept(raw);
    // Kinds match whatever their case and outer blanks ("Say " is Say), texts are trimmed, and a
    // missing or blank id is replaced by the trimmed text.
    const std::vector<Suggestion> expected = {
        {"Open with the numbers", SuggestionKind::Say, "Open with the numbers"},
        {"x3", SuggestionKind::Point, "Budget is fine"},
        {"When?", SuggestionKind::Ask, "When?"},
    };
    EXPECT_EQ(got.suggestions, expected);
    EXPECT_EQ(got.topic, "Roadmap");

    // Texts are cut at 140 characters. In the second one "ÉÉ " counts as 3, which leaves room for
    // 137 of the 200 letters; in UTF-8 it takes 5 bytes, so a limit in bytes would leave 135.
    RawResponse long_text;
    long_text.suggestions = {{"id", "ask", std::string(150, 'a') + "é"},
                             {"é", "ASK", "ÉÉ " + std::string(200, 'e')}};
    const auto cut = accept(long_text);
    ASSERT_EQ(cut.suggestions.size(), 2u);
    EXPECT_EQ(cut.suggestions[0].text, std::string(140, 'a'));
    // Characters, not bytes.
    EXPECT_EQ(cut.suggestions[1].text, "ÉÉ " + std::string(137, 'e'));

    EXPECT_EQ(to_json(got).dump(),
              R"({"suggestions":[{"id":"Open with the numbers","kind":"say","text":"Open with the numbers"},)"
              R"({"id":"x3","kind":"point","text":"Budget is fine"},{"id":"When?","kind":"ask","text":"When?"}],)"
              R"("topic":"Roadmap"})");
}

// Compares the dumped string, not a parsed value, so a change in key order fails too. With no
// language set the key is absent, not null.
TEST(HelperWire, TheRequestBodyKeepsItsKeyOrderAndLeavesOutAMissingLanguage) {
    SuggestRequest request;
    request.session_id = "s-1";
    request.notes = "Budget";
    // The last field tells who spoke: false is written as "me", true as "them".
    request.transcript = {{"Hello", 1.2, false}, {"Hi there", 3.5, true}};
    request.previous = {"Ask about Q3"};
    EXPECT_EQ(to_json(request).dump(),
              R"({"session_id":"s-1","notes":"Budget","transcript":[{"speaker":"me","text":"Hello","t":1.2},)"
              R"({"speaker":"them","text":"Hi there","t":3.5}],"previous":["Ask about Q3"]})");
    // Once set, the language stands between transcript and previous. The emptied lists are still
    // written as [], so leaving out a key is special to the language.
    request.language = "fr";
    request.transcript.clear();
    request.previous.clear();
    EXPECT_EQ(to_json(request).dump(),
              R"({"session_id":"s-1","notes":"Budget","transcript":[],"language":"fr","previous":[]})");
}

// The tag is trimmed, lowercased and cut at the first '-' or '_', so " Fr " gives "fr" and
// "zh-Hant-TW" gives "zh". A blank tag and "auto" in any case give no language at all.
TEST(HelperWire, TheLanguageSentIsThePrimarySubtagOrNone) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::nullopt},      {"  ", std::nullopt},  {"auto", std::nullopt}, {"AuTo", std::nullopt},
        {" Fr ", "fr"},          {"en-US", "en"},       {"pt_BR", "pt"},        {"de", "de"},
        {"zh-Hant-TW", "zh"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(primary_language(in), out) << '"' << in << '"';
}

TEST(HelperWire, FailuresCarryTheirKindMessageAndHold) {
    struct Case {
        HelperError error;
        const char* kind;
        const char* message;
        long hold_s;
    };
    // The holds are in seconds: a day where the user has to sign in or change the account, 60
    // after a 429, 300 where the server does not offer suggestions. Statuses without a case of
    // their own, such as 500 and 302, share the 18 of the offline and unreadable failures.
    const Case cases[] = {
        {HelperError::offline(), "offline", "Offline", 18},
        {HelperError::from_status(401), "signed_out", "Sign in to Tovira again.", 86400},
        {HelperError::from_status(403), "needs_cloud", "Suggestions need Cloud and a signed-in account.", 86400},
        {HelperError::from_status(412), "needs_cloud", "Suggestions need Cloud and a signed-in account.", 86400},
        {HelperError::from_status(429), "rate_limited", "Too many requests. Tovira will try again shortly.", 60},
        {HelperError::from_status(404), "unavailable", "Suggestions aren’t available on this server yet.", 300},
        {HelperError::from_status(503), "unavailable", "Suggestions aren’t available on this server yet.", 300},
        {HelperError::from_status(500), "failed", "Couldn’t get suggestions.", 18},
        {HelperError::from_status(302), "failed", "Couldn’t get suggestions.", 18},
        {HelperError::unreadable(), "failed", "Couldn’t read the suggestions. Try again.", 18},
    };
    for (const auto& c : cases) {
        // The whole object is compared, so an added key would fail as well as a changed message.
        EXPECT_EQ(c.error.to_json(), Json({{"kind", c.kind}, {"message", c.message}})) << c.kind;
        EXPECT_EQ(c.error.hold().count(), c.hold_s) << c.kind;
    }
}

}  // namespace
}  // namespace helper_wire_test
