// The synced settings document: what the reader accepts and refuses (with
// its messages), the writer's exact bytes, and the terms of a dictionary text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync.h"

namespace sync_doc_test {

namespace ss = settings_sync;

// These 44 characters fill columns 2 to 45 of a doc_with document. Changing their length shifts
// the columns expected in the error messages below.
constexpr const char* kHead = R"("updated_at":1700000000,"updated_by":"phone")";

// Doubled braces are fmt's escape for a literal brace. An empty `rest` gets no comma, since a
// trailing one would be a syntax error; otherwise `rest` begins at column 47.
std::string doc_with(const std::string& rest) {
    return rest.empty() ? fmt::format("{{{}}}", kHead) : fmt::format("{{{},{}}}", kHead, rest);
}

// A refusal gives one message: the path of the value in backquotes where there is one
// (`history_tail[0].ts`), the reason, then the position. Text that is not JSON at all gets the
// parser's own wording instead.
TEST(SyncDocRead, RefusalsFailTheWholeDocument) {
    struct Case {
        std::string body;
        std::string error;
    };
    // The reader's own messages give the column just past the token at which it stopped, and one
    // further after a number. A second "language" key in columns 63 to 72 is reported at 73,
    // before its value is read; the 5 in column 58 is reported at 60. A missing field is known
    // only at the closing brace, while an array of the wrong length is reported at its opening
    // bracket.
    const std::vector<Case> cases = {
        // The two required keys: missing, or null, however complete the rest.
        {R"({"updated_at":1,"language":"en","dictionary":"a, b"})",
         "missing field `updated_by` at line 1 column 53"},
        {R"({"updated_by":"phone"})", "missing field `updated_at` at line 1 column 23"},
        {R"({"updated_at":1,"updated_by":null,"language":"en"})",
         "`updated_by`: invalid type: null, expected a string at line 1 column 34"},
        {R"({"updated_at":null,"updated_by":"x"})",
         "`updated_at`: invalid type: null, expected i64 at line 1 column 19"},
        // Known keys given twice, at the top and inside an element.
        {doc_with(R"("language":"en","language":"de")"),
         "duplicate field `language` at line 1 column 73"},
        {doc_with(R"("custom_styles":[{"id":"a","name":"b","prompt":"c","id":"d"}])"),
         "`custom_styles[0]`: duplicate field `id` at line 1 column 102"},
        // Wrong types, at the top, in an element and in a map.
        {doc_with(R"("language":5)"), "`language`: invalid type: integer `5`, expected a string at line 1 column 60"},
        {doc_with(R"("default_polish":null,"offline_mode":"yes")"),
         "`offline_mode`: invalid type: string \"yes\", expected a boolean at line 1 column 89"},
        {R"({"updated_at":1.5,"updated_by":"x"})",
         "`updated_at`: invalid type: floating point `1.5`, expected i64 at line 1 column 19"},
        {R"({"updated_at":9223372036854775808,"updated_by":"x"})",
         "`updated_at`: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
        {doc_with(R"("dictionary_removed":{"zoe":"yesterday"})"),
         "`dictionary_removed.zoe`: invalid type: string \"yesterday\", expected i64 at line 1 column 86"},
        {doc_with(R"("style_per_app":{"com.mail":3})"),
         "`style_per_app.com.mail`: invalid type: integer `3`, expected a string at line 1 column 77"},
        {doc_with(R"("history_tail":[{"id":"h","ts":"5","text":"t"}])"),
         "`history_tail[0].ts`: invalid type: string \"5\", expected i64 at line 1 column 81"},
        {doc_with(R"("custom_styles":{"id":"a"})"),
         "`custom_styles`: invalid type: map, expected a sequence at line 1 column 64"},
        // Elements: a missing required field; the array form too short or too long.
        {doc_with(R"("custom_styles":[{"id":"a","name":"b","extra":1}])"),
         "`custom_styles[0]`: missing field `prompt` at line 1 column 95"},
        {doc_with(R"("custom_styles":[["a","b"]])"),
         "`custom_styles[0]`: invalid length 2, expected struct SyncCustomStyle with 3 elements at line 1 column 65"},
        {doc_with(R"("snippets":[["s","t","e","c","x"]])"),
         "`snippets[0]`: invalid length 5, expected fewer elements in array at line 1 column 60"},
        {doc_with(R"("history_tail":[7])"),
         "`history_tail[0]`: invalid type: integer `7`, expected struct SyncHistoryRef at line 1 column 65"},
        // Not an object, trailing text, no text.
        {"[1,2]", "invalid type: sequence, expected struct SyncDoc at line 1 column 2"},
        {"\"doc\"", "invalid type: string \"doc\", expected struct SyncDoc at line 1 column 6"},
        {doc_with("") + " x",
         "parse error at line 1, column 48: syntax error while parsing value - invalid literal; "
         "last read: '\"phone\"} x'; expected end of input"},
        {"",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto doc = ss::read_doc(c.body);
        // ASSERT, because error() may only be read when there is no value.
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error(), c.error);
    }
}

// Columns start again on each line: on the third, the second of the two commas is character 21.
// Only the position is compared, not the rest of the parser's wording.
TEST(SyncDocRead, SyntaxErrorsNameLineAndColumn) {
    auto doc = ss::read_doc("{\n  \"updated_at\": 1,\n  \"updated_by\": \"x\",,\n}");
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error().find("line 3, column 21"), std::string::npos) << doc.error();
}

// Each body comes with a check that runs only once the document has been read, so the checks can
// use its fields directly.
TEST(SyncDocRead, AcceptedDocuments) {
    struct Case {
        std::string body;
        std::function<void(const ss::SyncDoc&)> check;
    };
    const std::vector<Case> cases = {
        {"  \n" + doc_with("") + "\n\t ",
         [](const ss::SyncDoc& d) {
             EXPECT_EQ(d.updated_at, 1700000000);
             EXPECT_EQ(d.updated_by, "phone");
             ss::SyncDoc empty;
             empty.updated_at = 1700000000;
             empty.updated_by = "phone";
             // Comparing with a document that has only the two required keys set shows in one step
             // that no optional field was filled and nothing landed in `other`.
             EXPECT_EQ(d, empty);
         }},
        // null is "not present" for every optional key.
        {doc_with(R"("language":null,"default_style":null,"custom_styles":null,"default_polish":null,)"
                  R"("style_per_app":null,"dictionary":null,"dictionary_removed":null,"profile":null,)"
                  R"("history_tail":null,"snippets":null,"offline_mode":null)"),
         [](const ss::SyncDoc& d) {
             EXPECT_FALSE(d.language || d.default_style || d.custom_styles || d.default_polish || d.style_per_app
                          || d.dictionary || d.dictionary_removed || d.profile || d.history_tail || d.snippets
                          || d.offline_mode);
             // A known key given as null is dropped, not kept among the unknown ones.
             EXPECT_TRUE(d.other.empty());
         }},
        // Empty values are present.
        {doc_with(R"("language":"","custom_styles":[],"style_per_app":{},"dictionary_removed":{},)"
                  R"("offline_mode":false,"updated_at_old":null)"),
         [](const ss::SyncDoc& d) {
             // Compared as an optional, so that an absent language would not pass for an empty
             // one.
             EXPECT_EQ(d.language, std::optional<std::string>(""));
             // The next line dereferences these three. A failed ASSERT here leaves only the
             // lambda, not the test around it.
             ASSERT_TRUE(d.custom_styles && d.style_per_app && d.dictionary_removed);
             EXPECT_TRUE(d.custom_styles->empty() && d.style_per_app->empty() && d.dictionary_removed->empty());
             EXPECT_EQ(d.offline_mode, std::optional<bool>(false));
             ASSERT_EQ(d.other.size(), 1u);
             // An unknown key keeps its null, unlike a known one, so it can be written back.
             EXPECT_TRUE(d.other.at("updated_at_old").is_null());
         }},
        // Elements as objects (other keys ignored, optional fields empty) and as arrays.
        {doc_with(R"("custom_styles":[{"prompt":"p","name":"n","id":"i","color":"red"},["i2","n2","p2"]],)"
                  R"("history_tail":[{"id":"h1","ts":-5,"text":"t"},["h2",6,"u","Mail"],["h3",7,"v",null,"s"]],)"
                  R"("snippets":[["s1","brb","be right back"],{"id":"s2","trigger":"t","expansion":"e",)"
                  R"("created_at":"2026-01-01"}],"dictionary_removed":{"zoe":-1,"max":9223372036854775807})"),
         [](const ss::SyncDoc& d) {
             ASSERT_TRUE(d.custom_styles && d.history_tail && d.snippets && d.dictionary_removed);
             // Object elements are matched by name, whatever their order; array elements by
             // position: id, name, prompt. The extra "color" is lost, whereas unknown keys at the
             // top level are kept.
             EXPECT_EQ(*d.custom_styles, (std::vector<ss::SyncCustomStyle>{{"i", "n", "p"}, {"i2", "n2", "p2"}}));
             // The array form may stop after the required fields, as h2 does before its style. A
             // null in an optional place, such as h3's app, reads as empty and the next value
             // keeps its position.
             EXPECT_EQ(*d.history_tail, (std::vector<ss::SyncHistoryRef>{{"h1", -5, "t", "", ""},
                                                                         {"h2", 6, "u", "Mail", ""},
                                                                         {"h3", 7, "v", "", "s"}}));
             EXPECT_EQ(*d.snippets, (std::vector<ss::SyncSnippet>{{"s1", "brb", "be right back", ""},
                                                                  {"s2", "t", "e", "2026-01-01"}}));
             EXPECT_EQ(d.dictionary_removed->at("zoe"), -1);
             // The largest value accepted; one more is refused in the test above.
             EXPECT_EQ(d.dictionary_removed->at("max"), INT64_MAX);
         }},
        // Unknown keys are held whatever their type; the last of two equal ones wins.
        {doc_with(R"("zeta":{"b":1,"a":[true,null]},"alpha":3,"alpha":"x","profile":"p")"),
         [](const ss::SyncDoc& d) {
             ASSERT_EQ(d.other.size(), 2u);
             // `other` is sorted by key, so alpha comes first although zeta was sent before it.
             EXPECT_EQ(d.other.begin()->first, "alpha");
             EXPECT_EQ(d.other.at("alpha"), "x");
             // Inside an unknown value the sender's key order stays: b before a.
             EXPECT_EQ(d.other.at("zeta").dump(), R"({"b":1,"a":[true,null]})");
             EXPECT_EQ(d.profile, std::optional<std::string>("p"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto doc = ss::read_doc(c.body);
        ASSERT_TRUE(doc.has_value()) << doc.error();
        c.check(*doc);
    }
}

// Sets every field, for both the byte test and the round trip. A new field of SyncDoc belongs here
// too, or neither test would notice it being lost.
ss::SyncDoc full_doc() {
    ss::SyncDoc d;
    d.updated_at = 1760000000;
    d.updated_by = "desktop";
    d.language = "de";
    d.default_style = "formal";
    d.custom_styles = std::vector<ss::SyncCustomStyle>{{"c1", "Pirate", "Talk like a \"pirate\"\n"}};
    d.default_polish = "light";
    // Given out of order: the map sorts its keys, so com.chat is written before com.mail.
    d.style_per_app = std::map<std::string, std::string>{{"com.mail", "formal"}, {"com.chat", "casual"}};
    d.dictionary = "Zoë, Kubernetes, 日本";
    d.dictionary_removed = std::map<std::string, int64_t>{{"old word", 1750000000}};
    d.profile = "p";
    d.history_tail = std::vector<ss::SyncHistoryRef>{{"h1", 5, "t", "", ""}};
    d.snippets = std::vector<ss::SyncSnippet>{{"s1", "brb", "be right back", ""}};
    d.offline_mode = true;
    // The nested object keeps b before a, and the control character must come out as an escape
    // again. As a top-level key, zz is written after aa.
    d.other["zz"] = nlohmann::ordered_json::parse(R"({"b":[1,2.5],"a":"\u0001"})");
    d.other["aa"] = false;
    return d;
}

TEST(SyncDocWrite, BytesExact) {
    // Known keys come in a fixed order, then the unknown ones sorted. Non-ASCII text is written as
    // it is, not escaped, and empty optional fields of elements appear as "".
    EXPECT_EQ(ss::write_doc(full_doc()),
              R"({"updated_at":1760000000,"updated_by":"desktop","language":"de","default_style":"formal",)"
              R"("custom_styles":[{"id":"c1","name":"Pirate","prompt":"Talk like a \"pirate\"\n"}],)"
              R"("default_polish":"light","style_per_app":{"com.chat":"casual","com.mail":"formal"},)"
              R"("dictionary":"Zoë, Kubernetes, 日本","dictionary_removed":{"old word":1750000000},"profile":"p",)"
              R"("history_tail":[{"id":"h1","ts":5,"text":"t","app":"","style":""}],)"
              R"("snippets":[{"id":"s1","trigger":"brb","expansion":"be right back","created_at":""}],)"
              R"("offline_mode":true,"aa":false,"zz":{"b":[1,2.5],"a":"\u0001"}})");

    // Nothing pulled: the carried keys are null and nothing follows them;
    // default_polish and dictionary_removed (even empty) are left out.
    ss::SyncDoc fresh;
    fresh.updated_by = "desktop";
    // Present but empty. Since it is not written, a reader of these bytes finds the field absent,
    // so this one state does not survive a round trip.
    fresh.dictionary_removed.emplace();
    EXPECT_EQ(ss::write_doc(fresh),
              R"({"updated_at":0,"updated_by":"desktop","language":null,"default_style":null,)"
              R"("custom_styles":null,"style_per_app":null,"dictionary":null,"profile":null,)"
              R"("history_tail":null,"snippets":null,"offline_mode":null})");
}

TEST(SyncDocWrite, PulledDocumentTravelsBackUnchanged) {
    // A refused document never equals a value, so this also fails if the reader rejects the
    // writer's output.
    EXPECT_EQ(ss::read_doc(ss::write_doc(full_doc())), full_doc());

    // A pulled document in another client's spelling: array-form elements,
    // missing optional fields, an unknown object key before the known ones.
    const std::string pulled =
        R"({"x_client":{"theme":"dark","order":[3,1,2]},"updated_by":"phone","updated_at":5,)"
        R"("history_tail":[["h",1,"t"]],"snippets":[{"id":"s","trigger":"t","expansion":"e"}],"offline_mode":null})";
    auto doc = ss::read_doc(pulled);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    // What comes back is the same content in the writer's own form: the array element becomes an
    // object, missing optional fields become "", and x_client moves behind the known keys with its
    // inner order untouched.
    EXPECT_EQ(ss::write_doc(*doc),
              R"({"updated_at":5,"updated_by":"phone","language":null,"default_style":null,"custom_styles":null,)"
              R"("style_per_app":null,"dictionary":null,"profile":null,)"
              R"("history_tail":[{"id":"h","ts":1,"text":"t","app":"","style":""}],)"
              R"("snippets":[{"id":"s","trigger":"t","expansion":"e","created_at":""}],"offline_mode":null,)"
              R"("x_client":{"theme":"dark","order":[3,1,2]}})");
}

TEST(SyncDocTerms, RemoteTerms) {
    // The heading that marks the prompt form of a dictionary text. It is recognised after leading
    // white space too, and is not part of the first term.
    const std::string prompt =
        "The user's dictionary — prefer these exact spellings/terms when they appear or are misheard: ";
    struct Case {
        std::string text;
        std::vector<std::string> terms;
    };
    // Terms are split at commas and trimmed, and empty ones dropped, while white space inside a
    // term stays: "New  York" keeps both spaces. In the prompt form a comma within the quotes of a
    // spoken hint does not split, so "git, hub" leaves one term, GitHub. Trimming covers Unicode
    // spaces as well, as the last case shows with U+00A0 and U+2003.
    const std::vector<Case> cases = {
        {" Zoë ,, Kubernetes,\t  New  York , ,", {"Zoë", "Kubernetes", "New  York"}},
        {"", {}},
        {prompt + "Kubectl, GitHub (written as spoken: \"git, hub\"), Zoë",
         {"Kubectl", "GitHub", "Zoë"}},
        {"\n  " + prompt + "A (written as spoken: \"a\")", {"A"}},
        // "misheard: " without the prompt's head: the plain form, as a whole.
        {"Notes misheard: a, b", {"Notes misheard: a", "b"}},
        // The plain form knows no quotes; the spoken form is still cut off.
        {"\"x, y\", w (written as spoken: \"v\")", {"\"x", "y\"", "w"}},
        {"\u00a0Émile\u2003", {"Émile"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ss::remote_terms(c.text), c.terms);
    }
}

}  // namespace sync_doc_test
