/*
 * Checks how a user's edit of dictated text becomes a correction, from the pure functions up to
 * the running program. An edit is first aligned with the text as it was dictated, then judged
 * together with evidence from the keys, and a judgement of kind Report becomes a payload posted to
 * the platform, whose answer may carry learned words. The fixtures build on each other: one
 * replaces the pauses and collects learned words, the next adds a simulated desktop and the live
 * follower. Reports and key handling finish after the call that starts them, so the helpers wait
 * for a handled count or for open reports before a test goes on. The last test drives the same
 * road through the headless harness.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "auth.h"
#include "axcaret.h"
#include "correction.h"
#include "platform/desktop_sim.h"
#include "support/auth_env.h"
#include "support/eventually.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/temp_home.h"
#include "textunits.h"

using namespace std::chrono_literals;

namespace correction_test {

namespace ax = platform::accessibility;
namespace sim = platform::desktop_sim;
using correction::Chars;
using correction::Judgement;
using correction::Mapping;
using testsupport::eventually;
using State = correction::Mapping::State;
using OJsonCorrection = nlohmann::ordered_json;

// Positions in these tests count characters of this form, not UTF-8 bytes, so an accented letter
// or an emoji takes one place.
Chars u32(const std::string& s) { return correction::to_chars(s); }

// A followed dictation: `dictation` found at its first place in `initial`.
correction::Tracked tracked(const std::string& initial, const std::string& dictation) {
    correction::Tracked t;
    t.dictation_id = "d-1";
    t.language = "en";
    t.category = "other";
    t.initial_text = u32(initial);
    // The dictation has to occur in the initial text: find would otherwise give npos and start and
    // end would be meaningless. With a repeated phrase the first occurrence is the one followed.
    const auto at = t.initial_text.find(u32(dictation));
    t.start = at;
    t.end = at + u32(dictation).size();
    return t;
}

// The pair is zero in each snapshot built here, so the judge cases differ by text and by the
// evidence set on the tracked dictation.
correction::Snapshot snap(const std::string& text) { return {u32(text), std::make_pair(std::size_t(0), std::size_t(0))}; }

TEST(CorrectionDetector, MapsTheDictationIntoTheChangedText) {
    // The two lengths sit on either side of the alignment limit: a changed middle of 1000
    // characters is still aligned, one of 1001 gives Lost.
    const std::string k1000(1000, 'k'), k1001(1001, 'k');
    struct Case {
        const char* name;
        std::string initial, dictation, current;
        State state;
        std::size_t s, e, survived, inserted;
    } cases[] = {
        {"unchanged", "note: their going home", "their going home", "note: their going home", State::Unchanged, 6, 22,
         16, 0},
        {"text typed before it moves it", "ab their going", "their going", "XYZab their going", State::Unchanged, 6, 17,
         11, 0},
        {"a swap inside", "teh cat", "teh cat", "the cat", State::Changed, 0, 7, 6, 1},
        {"a case change survives whole", "hello world", "hello", "Hello world", State::Changed, 0, 5, 5, 0},
        {"folding beyond ASCII", "x ÉCOLE", "ÉCOLE", "x école", State::Changed, 2, 7, 5, 0},
        {"a dotted capital I is not a plain i", "x İ", "İ", "x i", State::Changed, 3, 3, 0, 0},
        {"deleted whole", "x abc", "abc", "x ", State::Changed, 2, 2, 0, 0},
        {"a word inserted inside", "their going home", "their going home", "their not going home", State::Changed, 0,
         20, 16, 4},
        {"typed after it: not inside", "go home", "go home", "go homes", State::Unchanged, 0, 7, 7, 0},
        {"an edit of 1000 is aligned", "a " + k1000 + " b", k1000, "a " + std::string(1000, 'K') + " b",
         State::Changed, 2, 1002, 1000, 0},
        {"a paste over 1000 is lost", "a b c", "b", "a " + k1001 + " c", State::Lost, 0, 0, 0, 0},
    };
    // For "teh cat" to "the cat" the shared start "t" and end " cat" leave "eh" against "he", of
    // which one letter can be aligned. That gives 1 + 1 + 4 = 6 survivors in a range of 7, hence 1
    // inserted.
    for (const auto& c : cases) {
        const auto t = tracked(c.initial, c.dictation);
        const Mapping m = correction::Detector::map(t, u32(c.current));
        EXPECT_EQ(m.state, c.state) << c.name;
        // A lost mapping has no usable positions or counts, so the state is all that is compared.
        if (c.state == State::Lost) continue;
        EXPECT_EQ(m.start, c.s) << c.name;
        EXPECT_EQ(m.end, c.e) << c.name;
        EXPECT_EQ(m.survived, c.survived) << c.name;
        EXPECT_EQ(m.inserted, c.inserted) << c.name;
    }
}

// The alignment written the plain way (a full table of lengths, filled from
// the ends), to hold the detector's faster one against.
Mapping plain_map(const Chars& o, std::size_t start, std::size_t end, const Chars& c) {
    Mapping m;
    const std::size_t d = o.size(), n = c.size();
    // Equal ends are stripped by exact comparison, while the middle is compared with case folded.
    // The suffix stops at d - i and n - i so that no character is counted twice: for "aa" against
    // "a" the prefix takes the one remaining letter and the suffix stays 0.
    std::size_t i = 0, x = 0;
    while (i < d && i < n && o[i] == c[i]) ++i;
    while (x < d - i && x < n - i && o[d - 1 - x] == c[n - 1 - x]) ++x;
    const std::size_t om = d - x - i, nm = n - x - i;
    // Returns the mapping as it was constructed when a changed side is over the limit. The random
    // test does not get here: its original has at most 19 + 150 + 19 = 188 characters, and six
    // edits add at most 6 * 39 = 234.
    if (om > 1000 || nm > 1000) return m;
    auto eq = [&](std::size_t a, std::size_t b) { return correction::same_folded(o[i + a], c[i + b]); };
    // t[a][b] is the length of the longest common subsequence of what is left of both middles from
    // a and b on. The extra row and column of zeros stand for an exhausted side, and filling from
    // the end means the three neighbours a cell needs are already known.
    std::vector<std::vector<int>> t(om + 1, std::vector<int>(nm + 1, 0));
    for (std::size_t a = om; a-- > 0;)
        for (std::size_t b = nm; b-- > 0;)
            t[a][b] = eq(a, b) ? t[a + 1][b + 1] + 1 : std::max(t[a + 1][b], t[a][b + 1]);
    // For each original character, its position in the changed text, or -1 if it did not survive.
    std::vector<long> img(d, -1);
    for (std::size_t p = 0; p < i; ++p) img[p] = long(p);
    // p + n is added before d is taken away because the types are unsigned. As p is at least d - x
    // and n is at least x, the difference cannot wrap.
    for (std::size_t p = d - x; p < d; ++p) img[p] = long(p + n - d);
    // Walks the table forward and, on a tie, drops the original character first. For "eh" against
    // "he" both ways lead to length 1, so "e" is dropped and "h" matches "h". Alignments of equal
    // length can give different bounds, so the detector has to break ties the same way for the two
    // results to agree.
    for (std::size_t a = 0, b = 0; a < om && b < nm;) {
        if (eq(a, b)) img[i + a++] = long(i + b++);
        else if (t[a + 1][b] >= t[a][b + 1]) ++a;
        else ++b;
    }
    // The search for the start runs on past the dictation to the end of the original. If the
    // dictation was deleted whole, the range therefore sits at the next surviving character, or at
    // the end of the text if there is none.
    m.start = n;
    for (std::size_t p = start; p < d; ++p)
        if (img[p] >= 0) {
            m.start = std::size_t(img[p]);
            break;
        }
    m.end = m.start;
    // The end is one past the last survivor of the dictation itself, so text typed directly after
    // it stays outside. Without a survivor the end keeps the value of the start and the range is
    // empty.
    for (std::size_t p = end; p-- > start;)
        if (img[p] >= 0) {
            m.end = std::max(std::size_t(img[p]) + 1, m.start);
            break;
        }
    std::size_t inside = 0;
    for (std::size_t p = start; p < end; ++p)
        if (img[p] >= 0) {
            ++m.survived;
            inside += std::size_t(img[p]) >= m.start && std::size_t(img[p]) < m.end;
        }
    // What the mapped range holds beyond the survivors counts as inserted: "their not going home"
    // has 20 characters, 16 of them survive, so 4 are new.
    m.inserted = m.survived == 0 ? m.end - m.start : m.end - m.start - inside;
    // This comparison is exact, unlike the folded alignment. "hello" turned into "Hello" keeps all
    // 5 characters as survivors and is still Changed.
    const bool same = m.end - m.start == end - start && c.substr(m.start, m.end - m.start) == o.substr(start, end - start);
    m.state = same ? State::Unchanged : State::Changed;
    return m;
}

TEST(CorrectionDetector, AgreesWithThePlainAlignmentOnRandomEdits) {
    // A fixed seed with plain remainders, instead of a library distribution, gives the same
    // sequence on every standard library, so the round number in a failure is enough to find the
    // case again.
    std::mt19937 rng(20261215);
    // Few letters make repeats and ties frequent. The set also has pairs that differ by case,
    // inside and outside ASCII, and the dotted capital I, which must not fold to a plain i.
    const std::u32string alphabet = U"abcAB \u00e9\u00c9\u0130i";
    auto pick = [&](std::size_t n) {
        Chars s;
        for (std::size_t k = 0; k < n; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        const Chars before = pick(rng() % 20), dictation = pick(1 + rng() % 150), after = pick(rng() % 20);
        const Chars o = before + dictation + after;
        Chars c = o;
        for (int edits = 1 + int(rng() % 6); edits-- > 0;) {
            // The position may equal the length, which makes the edit an append. The cut is
            // limited to what is left after it, so at + cut stays within the text and substr does
            // not throw.
            const std::size_t at = rng() % (c.size() + 1);
            const std::size_t cut = std::min<std::size_t>(rng() % 40, c.size() - at);
            c = c.substr(0, at) + pick(rng() % 40) + c.substr(at + cut);
        }
        const std::size_t start = before.size(), end = start + dictation.size();
        // Passes the range directly instead of going through a tracked dictation, because the
        // random dictation may occur earlier in the text by chance and a search would then pick
        // the wrong place.
        const Mapping want = plain_map(o, start, end, c), got = correction::Detector::map(o, start, end, c);
        ASSERT_EQ(got.state, want.state) << round;
        EXPECT_EQ(got.start, want.start) << round;
        EXPECT_EQ(got.end, want.end) << round;
        EXPECT_EQ(got.survived, want.survived) << round;
        EXPECT_EQ(got.inserted, want.inserted) << round;
    }
}

TEST(CorrectionDetector, JudgesTheEvidence) {
    struct Case {
        const char* name;
        std::string initial, dictation, current;
        std::size_t typed;
        bool erased = false, over_selection = false, pasted = false, whole = false;
        Judgement::Kind kind;
        std::string reason_or_written, corrected = {};
        std::string method = {};
        std::size_t span_start = 0, span_end = 0;
    } cases[] = {
        {"retyped inside", "teh cat", "teh cat", "the cat", 1, true, false, false, false, Judgement::Kind::Report,
         "teh cat", "the cat", "keystroke_overlap", 0, 7},
        {"inside a longer field", "Dear Sam, their going home now.", "their going home", "Dear Sam, their gone home now.",
         2, true, true, false, false, Judgement::Kind::Report, "their going home", "their gone home",
         "selection_replace_partial", 10, 25},
        {"a case change is a correction", "see paris", "paris", "see Paris", 1, false, false, false, false,
         Judgement::Kind::Report, "paris", "Paris", "keystroke_overlap", 4, 9},
        {"spacing only", "good day", "good day", "good  day", 1, false, false, false, false, Judgement::Kind::Nothing,
         ""},
        {"unchanged", "good day", "good day", "good day", 3, false, false, false, false, Judgement::Kind::Nothing, ""},
        {"lost", "a b c", "b", "a " + std::string(1500, 'p') + " c", 1, false, false, false, false,
         Judgement::Kind::Rejected, "lost track of the dictation"},
        {"pasted", "teh cat", "teh cat", "the cat", 1, false, false, true, false, Judgement::Kind::Rejected,
         "pasted over the dictation"},
        {"whole replaced", "teh cat", "teh cat", "the cat", 1, false, false, false, true, Judgement::Kind::Rejected,
         "the whole dictation was replaced"},
        {"autocorrect", "teh cat", "teh cat", "the cat", 0, false, false, false, false, Judgement::Kind::Rejected,
         "not typed by the user (autocorrect or the app)"},
        {"more appeared than typed", "abcdefghij", "abcdefghij", "abcdeXXXXXfghij", 2, false, false, false, false,
         Judgement::Kind::Rejected, "more text appeared than the user typed"},
        {"4 of 10 survive", "abcdefghij", "abcdefghij", "abcdXXXXXX", 6, true, false, false, false,
         Judgement::Kind::Rejected, "less than half of the dictation survives"},
        {"5 of 10 survive", "abcdefghij", "abcdefghij", "abcdeXXXXX", 5, true, false, false, false,
         Judgement::Kind::Report, "abcdefghij", "abcdeXXXXX", "keystroke_overlap", 0, 10},
        {"erased whole", "x going home", "going home", "x ", 0, true, false, false, false, Judgement::Kind::Rejected,
         "less than half of the dictation survives"},
    };
    // The evidence is weighed against the mapping. Five new characters with 2 typed are refused,
    // while "the cat" has 1 new and 1 typed and passes. Half of the dictation is enough: 5
    // survivors of 10 are reported, 4 are not. With nothing typed, an erasure inside decides
    // between the autocorrect reason and the later checks.
    for (const auto& c : cases) {
        auto t = tracked(c.initial, c.dictation);
        t.typed = c.typed;
        t.erased_inside = c.erased;
        t.typed_over_selection = c.over_selection;
        t.pasted = c.pasted;
        t.whole_replaced = c.whole;
        const auto j = correction::judge(t, snap(c.current));
        ASSERT_EQ(j.kind, c.kind) << c.name << " (" << j.reason << ")";
        if (c.kind == Judgement::Kind::Rejected) EXPECT_EQ(j.reason, c.reason_or_written) << c.name;
        // The payload is dereferenced below, so the other kinds have to leave the loop here.
        if (c.kind != Judgement::Kind::Report) continue;
        EXPECT_EQ(j.payload->written, c.reason_or_written) << c.name;
        EXPECT_EQ(j.payload->corrected, c.corrected) << c.name;
        EXPECT_EQ(j.payload->detection_method, c.method) << c.name;
        EXPECT_EQ(j.payload->span_start, c.span_start) << c.name;
        EXPECT_EQ(j.payload->span_end, c.span_end) << c.name;
    }

    // An unreadable field, and sides past 2000 characters.
    EXPECT_EQ(correction::judge(tracked("a", "a"), std::nullopt).reason, "the field is gone");
    std::string words;
    while (words.size() < 2002) words += "ab ";
    words.resize(2002);  // ends in a word: 2002 characters once trimmed
    auto t = tracked(words, words);
    t.typed = 1;
    std::string changed = words;
    // Replaces one "b", so 2001 of 2002 characters survive and the one new character matches the
    // one typed. The other checks have nothing to object to, which leaves the length as the
    // reason.
    changed[1000] = 'Z';
    EXPECT_EQ(correction::judge(t, snap(changed)).reason, "too long");
}

TEST(CorrectionDetector, ContextWordsAndCategory) {
    std::string left, right;
    for (int i = 0; i < 30; ++i) left += "word" + std::to_string(i % 10) + " ";  // 180 characters
    right = left;
    const Chars text = u32(left + "FIX" + " " + right);
    const std::size_t a = 180, b = 183;
    // One hundred characters back from 180 is 80, inside the word that starts at 78, so the
    // context begins with the next one at 84, "word4". To the right the limit is 283 and the last
    // word that fits ends at 279, "word5". That is 195 characters, within 100 + 3 + 100.
    const std::string ctx = correction::context(text, a, b);
    // Whole words on both sides, about 100 characters each, never a piece of one.
    EXPECT_EQ(ctx.substr(0, 6), "word4 ");
    EXPECT_LE(ctx.size(), 203u);
    EXPECT_GE(ctx.size(), 190u);
    EXPECT_NE(ctx.find("FIX"), std::string::npos);
    EXPECT_EQ(ctx.back(), '5');
    // Near the field's start: from its first word.
    EXPECT_EQ(correction::context(u32("  hi there FIX you"), 11, 14), "hi there FIX you");
    // The emoji is the single character from 6 to 7. Counted in bytes or UTF-16 units, these
    // positions would fall elsewhere.
    EXPECT_EQ(correction::context(u32("émoji 😀 ok"), 6, 7), "émoji 😀 ok");

    // Index 4 is the "d": its word begins at 3 and ends before the no-break space at 5. A position
    // past the text, such as 99, is held to its length.
    const Chars w = u32("ab cd\u00A0ef");
    EXPECT_EQ(correction::word_start(w, 4), 3u);
    EXPECT_EQ(correction::word_end(w, 4), 5u);  // a no-break space ends a word
    EXPECT_EQ(correction::word_start(w, 0), 0u);
    EXPECT_EQ(correction::word_end(w, 99), w.size());
    EXPECT_EQ(correction::collapse(" a \t b\u2003c  "), "a b c");

    struct Case {
        std::optional<std::string> id;
        std::string want;
    } cases[] = {
        {std::nullopt, "other"},      {"com.apple.SAFARI", "browser"},    {"chromium", "browser"},
        {"com.jetbrains.pycharm", "code"}, {"COM.JETBRAINS.pycharm", "other"}, {"mousepad", "document"},
        {"thunderbird", "email"},     {"slack", "chat"},                  {"org.example.Unknown", "other"},
    };
    // Letter case does not matter in the same way for each identifier: capitals in the last part
    // of the browser one are accepted, while the pycharm one falls to "other" once its prefix is
    // in capitals. A missing identifier is "other" too.
    for (const auto& c : cases) EXPECT_EQ(correction::category_of(c.id), c.want) << c.id.value_or("(none)");
}

TEST(CorrectionReport, PayloadKeysInOrderAndLearnedItems) {
    correction::Payload p{"id-1", "teh", "the", "the cat", "en", std::nullopt, "other", "keystroke_overlap", 0, 3};
    // The dump is compared as a string because that also fixes the order of the keys. An absent
    // app leaves its key out instead of writing null.
    EXPECT_EQ(p.to_json().dump(),
              R"({"dictation_id":"id-1","written":"teh","corrected":"the","context":"the cat","language":"en",)"
              R"("category":"other","detection_method":"keystroke_overlap","span":{"start":0,"end":3}})");
    p.app = "mousepad";
    EXPECT_EQ(p.to_json().dump().find(R"("language":"en","app":"mousepad","category")") != std::string::npos, true);

    const auto answer = nlohmann::json::parse(R"({"decision":"learned","reason":"ok","learned":[
        {"active":true,"id":"1","word":" Kubernetes ","misheard_as":"cooper netties"},
        {"active":false,"id":"2","word":"skip"},
        {"active":true,"word":"no id"},
        {"active":true,"id":"3","kind":"style","rule":"  Use Oxford commas ","word":"x","misheard_as":"y"},
        {"active":true,"id":"4","kind":"style","word":"Word","misheard_as":"ignored"},
        {"active":true,"id":"5","word":"  ","misheard_as":"z"},
        {"active":true,"id":"6","word":"Tovira","misheard_as":" "}]})");
    const secret::SecretString token("tok");
    const auto got = correction::learned_from(answer, "https://p", token);
    struct Want {
        std::string word;
        std::optional<std::string> misheard;
        std::string id;
    };
    // Four of the seven entries remain: the inactive one, the one without an id and the one with a
    // blank word are dropped. Values are trimmed. A style entry takes its rule, or its word if it
    // has no rule, and loses misheard_as in both cases; a blank misheard_as becomes no value.
    const std::vector<Want> want = {{"Kubernetes", "cooper netties", "1"},
                                    {"Use Oxford commas", std::nullopt, "3"},
                                    {"Word", std::nullopt, "4"},
                                    {"Tovira", std::nullopt, "6"}};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].word, want[i].word);
        EXPECT_EQ(got[i].misheard_as, want[i].misheard);
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].base_url, "https://p");
        EXPECT_EQ(got[i].token.view(), "tok");
    }
    // The list itself is unchanged, so the decision alone empties the result.
    auto rejected = answer;
    rejected["decision"] = "rejected";
    EXPECT_TRUE(correction::learned_from(rejected, "https://p", token).empty());
}

// The signed-in account on the fake platform, the report's pauses recorded
// instead of slept, and learned words collected.
class CorrectionReportSend : public ::testing::Test {
protected:
    // The session is seeded first because its token is what the reports are sent with. Both
    // callbacks lock m, since the test thread reads the vectors they fill.
    CorrectionReportSend() {
        token = env.seed_session("a@example.com");
        correction::set_report_sleeper_for_tests([this](std::chrono::milliseconds d) {
            std::lock_guard l(m);
            sleeps.push_back(d);
        });
        correction::set_proposal_sink([this](correction::Learned w) {
            std::lock_guard l(m);
            learned.push_back(std::move(w));
        });
    }
    // Open reports are waited for before the callbacks are taken away. The callbacks hold this, so
    // one that ran later would write into members that are already destroyed.
    ~CorrectionReportSend() override {
        EXPECT_TRUE(correction::wait_reports(30s));
        correction::set_report_sleeper_for_tests({});
        correction::set_proposal_sink({});
    }
    void report(std::string base) {
        correction::report(payload, std::move(base), secret::SecretString(token));
        ASSERT_TRUE(correction::wait_reports(30s));
    }
    std::vector<std::string> warnings() const { return env.logs.messages(logging::Level::Warn); }
    // Returns a copy made under the lock, so the caller can compare it without holding m.
    std::vector<std::chrono::milliseconds> slept() {
        std::lock_guard l(m);
        return sleeps;
    }

    testsupport::AuthEnv env;
    std::string token;
    correction::Payload payload{"id-1", "teh", "the", "the cat", "en", "mousepad", "document", "keystroke_overlap",
                                0, 3};
    std::mutex m;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<correction::Learned> learned;
};

TEST_F(CorrectionReportSend, RetriesServerErrorsThenHandsLearnedWordsOn) {
    using testsupport::FakePlatform;
    env.platform.fail_next("POST", "/v1/corrections", FakePlatform::server_error(503));
    env.platform.fail_next("POST", "/v1/corrections", FakePlatform::server_error(503));
    env.platform.set_correction_answer(
        {{"decision", "learned"},
         {"reason", "a name"},
         {"learned", {{{"active", true}, {"id", "w1"}, {"word", "Kelvor"}, {"misheard_as", "kelvin"}}}}});
    // The extra slashes at the end of the base must not reach the request path, or the count for
    // the plain path below would be 0.
    report(auth::server_url() + "//");
    // Two failures and the success make three requests, with pauses of 2 and 4 seconds between
    // them. The list of corrections further down holds just the accepted one.
    EXPECT_EQ(env.platform.count("/v1/corrections"), 3u);
    EXPECT_EQ(slept(), (std::vector<std::chrono::milliseconds>{2s, 4s}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"[correction] /v1/corrections HTTP 503 Service Unavailable — retrying",
                                                    "[correction] /v1/corrections HTTP 503 Service Unavailable — retrying"}));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[correction] learned (keystroke_overlap): a name"));
    const auto got = env.platform.corrections();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].authorization, "Bearer " + token);
    // Parsing the dump again turns the ordered object into a plain one, so this compares content
    // and leaves key order out of it.
    EXPECT_EQ(got[0].body, nlohmann::json::parse(payload.to_json().dump()));
    // Taken after the last call to slept(), which locks the same mutex; a std::mutex must not be
    // locked twice by one thread.
    std::lock_guard l(m);
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0].word, "Kelvor");
    EXPECT_EQ(learned[0].misheard_as, "kelvin");
    EXPECT_EQ(learned[0].id, "w1");
    EXPECT_EQ(learned[0].token.view(), token);
}

TEST_F(CorrectionReportSend, FourUnreachableAttemptsThenSilence) {
    env.platform.fail_always("POST", "/v1/corrections", testsupport::FakePlatform::dropped());
    report(auth::server_url());
    // Four attempts have three pauses between them, each twice as long as the one before. The
    // fourth failure writes the same warning as the others, which is why there are four lines but
    // no fourth pause.
    EXPECT_EQ(slept(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
    const auto w = warnings();
    ASSERT_EQ(w.size(), 4u);
    for (const auto& line : w) EXPECT_EQ(line.rfind("[correction] /v1/corrections unreachable — retrying: ", 0), 0u) << line;
    EXPECT_FALSE(env.logs.contains(logging::Level::Info, "[correction] "));
}

TEST_F(CorrectionReportSend, ClientErrorsAreDroppedAndOnlyThePlatformGetsTheToken) {
    // One queued failure is enough for each status: a retry would reach the normal answer, raise
    // the count above 2 and leave a pause behind.
    for (int status : {401, 422}) {
        env.platform.fail_next("POST", "/v1/corrections", testsupport::FakePlatform::server_error(status));
        report(auth::server_url());
    }
    EXPECT_EQ(env.platform.count("/v1/corrections"), 2u);
    EXPECT_TRUE(slept().empty());
    EXPECT_EQ(warnings(), (std::vector<std::string>{"[correction] /v1/corrections HTTP 401 Unauthorized — dropped",
                                                    "[correction] /v1/corrections HTTP 422 Unprocessable Entity — dropped"}));
    // Another host never sees the device token.
    testsupport::TestServer other;
    // This server would answer the request normally, so a count of 0 means that nothing was sent,
    // not that sending failed.
    other.route("POST", "/v1/corrections", [](const testsupport::ServerRequest&) {
        return testsupport::ServerResponse::json("{}");
    });
    report(other.origin());
    EXPECT_EQ(other.request_count("/v1/corrections"), 0u);
    // A rejected decision proposes nothing.
    env.platform.set_correction_answer(
        {{"decision", "rejected"}, {"learned", {{{"active", true}, {"id", "w1"}, {"word", "Kelvor"}}}}});
    report(auth::server_url());
    // Locked once the report is finished, because the proposal sink needs m while the report runs.
    // The lock ends with the test body, before the fixture's destructor waits.
    std::lock_guard l(m);
    EXPECT_TRUE(learned.empty());
}

// The follower on the simulated desktop: a front field, the fake platform,
// short waits.
class CorrectionFollower : public CorrectionReportSend {
protected:
    // The simulated desktop is installed before the follower is reset, so the follower starts with
    // this test's field in front. The first of the three times is the quiet wait after a key;
    // tests that must not be judged by a pause raise it to 60 seconds.
    CorrectionFollower() {
        ax::set_system(desk->accessibility());
        correction::live::reset_for_tests();
        correction::live::set_timing_for_tests({150ms, 120s, 2s});
    }
    // Runs before the base destructor, so the follower has stopped when the base waits for open
    // reports. The desktop is detached here, while desk still exists.
    ~CorrectionFollower() override {
        correction::live::reset_for_tests();
        correction::live::set_timing_for_tests({});
        ax::set_system(nullptr);
    }
    axcaret::Element element() { return axcaret::macos::focused_element(); }
    void track(const std::string& written, bool auto_learn = true) {
        // The count is read before the call, otherwise a follower that handles it at once would go
        // unnoticed and the wait would time out. Returning earlier would let the test change the
        // field before the follower has read its starting text.
        const auto before = correction::live::handled_for_tests();
        correction::track(auto_learn, element(), written, "en", std::string("mousepad"), auth::server_url(),
                          secret::SecretString(token));
        ASSERT_TRUE(eventually([&] { return correction::live::handled_for_tests() > before; }));
    }
    // One key press as the key tap reports it, handled before going on.
    void key(uint8_t kind, std::size_t printable = 1) {
        // The tests pass kind 0 with typed text, 1 with a Backspace, 3 with a Control chord or a
        // selection made by arrow keys, and 4 with a click.
        const auto before = correction::live::handled_for_tests();
        correction::live::key(kind, printable, correction::Clock::now());
        ASSERT_TRUE(eventually([&] { return correction::live::handled_for_tests() > before; }));
    }
    // The text changes first and the key is reported second, so the follower's read already sees
    // the effect. It goes one UTF-16 unit at a time, which suits the ASCII texts used here but
    // would split a surrogate pair.
    void type(const std::u16string& text) {
        for (char16_t ch : text) {
            desk->insert_text(std::u16string(1, ch));
            key(0);
        }
    }
    // Moves the selection without telling the follower. A test that wants it noticed before the
    // next character reports a key of its own afterwards.
    void select(int64_t at, int64_t len) {
        auto f = *desk->field(field);
        desk->set_field(field, {f.value, at, len});
    }

    std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
    sim::ElementId field = desk->put_front_field({42, "mousepad", "Mousepad"}, u"their going home", 16);
};

TEST_F(CorrectionFollower, ASelectedWordRetypedIsReportedOnceTheUserPauses) {
    track("their going home");
    ASSERT_TRUE(correction::live::following_for_tests());
    // "going" takes the places 6 to 11. Typing "gone" over it leaves "their gone home", which
    // explains the span of 0 to 15 further down.
    select(6, 5);
    key(0);  // "g" reaches the tap while "going" is still selected
    desk->insert_text(u"g");
    type(u"one");
    ASSERT_TRUE(eventually([&] { return env.platform.corrections().size() == 1; }));
    EXPECT_TRUE(eventually([&] { return !correction::live::following_for_tests(); }));
    const auto body = env.platform.corrections()[0].body;
    // The pattern is that of a random (version 4) UUID. The id is new for each dictation, so it is
    // checked by form and then removed to compare the rest exactly.
    EXPECT_TRUE(std::regex_match(body["dictation_id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    auto rest = body;
    rest.erase("dictation_id");
    EXPECT_EQ(rest, nlohmann::json::parse(R"({"written":"their going home","corrected":"their gone home",
        "context":"their gone home","language":"en","app":"mousepad","category":"document",
        "detection_method":"selection_replace_partial","span":{"start":0,"end":15}})"));
    EXPECT_EQ(env.platform.corrections()[0].authorization, "Bearer " + token);
    EXPECT_TRUE(env.logs.contains(logging::Level::Info,
                                  "[correction] sending (selection_replace_partial, 16 → 15 chars)"));
}

TEST_F(CorrectionFollower, SettleJudgesAtOnceAndForgetDropsWithoutJudging) {
    // With a quiet wait of a minute, the report can come from settle() and not from a pause.
    correction::live::set_timing_for_tests({60s, 120s, 2s});
    desk->set_field(field, {u"teh cat ", 8, 0});  // the trailing space is stepped over
    track("teh cat");
    ASSERT_TRUE(correction::live::following_for_tests());
    // The caret goes behind "teh". Two Backspaces leave "t cat" and typing "he" gives "the cat",
    // without a selection being involved, hence the keystroke method.
    select(3, 0);
    desk->delete_backward();
    key(1);
    desk->delete_backward();
    key(1);
    type(u"he");
    correction::settle();
    // Checked without waiting: settle() returns after the following has ended, while the report
    // itself may still be on its way.
    EXPECT_FALSE(correction::live::following_for_tests());
    ASSERT_TRUE(eventually([&] { return env.platform.corrections().size() == 1; }));
    const auto body = env.platform.corrections()[0].body;
    EXPECT_EQ(body["written"], "teh cat");
    EXPECT_EQ(body["corrected"], "the cat");
    EXPECT_EQ(body["detection_method"], "keystroke_overlap");
    EXPECT_EQ(body["span"], (nlohmann::json{{"start", 0}, {"end", 7}}));

    // Forget: nothing is judged, one line says why; with nothing followed it
    // is acknowledged silently.
    desk->set_field(field, {u"teh cat", 7, 0});
    track("teh cat");
    select(3, 0);
    desk->delete_backward();
    key(1);
    correction::forget();
    EXPECT_FALSE(correction::live::following_for_tests());
    correction::forget();
    // Counts exact lines, because two calls to forget() must leave one line: the second finds
    // nothing followed.
    const auto forgot = [&] {
        int n = 0;
        for (auto& line : env.logs.messages(logging::Level::Info))
            n += line == "[correction] Kelvor is replacing the text — tracking ends, nothing sent";
        return n;
    };
    EXPECT_EQ(forgot(), 1);
    // After forget() there is nothing left to judge, so the number of corrections stays at the one
    // from the first half.
    correction::settle();
    EXPECT_EQ(env.platform.corrections().size(), 1u);
}

TEST_F(CorrectionFollower, WhatCanBeFollowed) {
    struct Case {
        const char* name;
        std::u16string value;
        int64_t caret, selection;
        std::string written;
        bool auto_learn;
        bool follows;
    } cases[] = {
        {"caret after the text", u"Hi. their going home", 20, 0, "their going home", true, true},
        {"a trailing space and newline", u"their going home \n", 18, 0, "  their going home ", true, true},
        {"selection end counts", u"their going home", 0, 16, "their going home", true, true},
        {"reformatted by the application", u"Their going home", 16, 0, "their going home", true, false},
        {"caret elsewhere", u"their going home", 5, 0, "their going home", true, false},
        {"auto-learn off", u"their going home", 16, 0, "their going home", false, false},
        {"too long a field", std::u16string(200001, u'x') + u" go", 200004, 0, "go", true, false},
    };
    // The text must stand exactly before the caret or the selection's end, apart from surrounding
    // white space: "Hi. " and 16 characters put the caret at 20. In the long field the caret is
    // right, at 200001 + 3 = 200004, so its length alone is the reason to refuse.
    for (const auto& c : cases) {
        desk->set_field(field, {c.value, c.caret, c.selection});
        // Remembers how many lines exist so that the search below sees this round's lines only; an
        // earlier refusal would otherwise count again.
        const auto lines = env.logs.messages(logging::Level::Info).size();
        track(c.written, c.auto_learn);
        EXPECT_EQ(correction::live::following_for_tests(), c.follows) << c.name;
        const auto info = env.logs.messages(logging::Level::Info);
        const bool said = std::find(info.begin() + std::ptrdiff_t(lines), info.end(),
                                    "[correction] the dictation cannot be tracked in this field") != info.end();
        EXPECT_EQ(said, !c.follows) << c.name;
        // Ends the following before the next round, where a new dictation would first have the old
        // one judged.
        correction::forget();
    }
}

TEST_F(CorrectionFollower, QuietWithoutChangeKeepsFollowingAndTypingAtTheEndIsNotInside) {
    track("their going home");
    key(3, 0);  // a Control chord: no evidence, no wait started
    key(0);     // a key that changed nothing
    // More than twice the quiet wait of 150 ms. The text is still the dictated one, so a pause has
    // nothing to judge and must not end the following.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(correction::live::following_for_tests());

    // Typing right after the dictation is not typing inside it: a change the
    // application then makes is not the user's. Backspace there is.
    const auto autocorrected = [&](std::u16string then) {
        auto f = *desk->field(field);
        desk->set_field(field, {std::move(then), f.caret, 0});
    };
    desk->set_field(field, {u"teh cat", 7, 0});
    track("teh cat");
    // The "s" lands behind the dictation and does not count as typed inside. When "teh" then
    // becomes "the", one new character stands against no typing and no erasure.
    type(u"s");
    autocorrected(u"the cats");
    ASSERT_TRUE(eventually([&] { return !correction::live::following_for_tests(); }));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info,
                                  "[correction] not sent: not typed by the user (autocorrect or the app)"));
    desk->set_field(field, {u"teh cat", 7, 0});
    track("teh cat");
    // Backspace takes the "t" of "cat", which is inside, so the erasure counts as the user's. The
    // later swap still adds one character against 0 typed, which gives the other reason.
    desk->delete_backward();
    key(1);
    autocorrected(u"the ca");
    ASSERT_TRUE(eventually([&] { return !correction::live::following_for_tests(); }));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[correction] not sent: more text appeared than the user typed"));
    EXPECT_TRUE(env.platform.corrections().empty());

    // A new dictation while one is followed: the old one is judged first.
    desk->set_field(field, {u"teh cat", 7, 0});
    correction::live::set_timing_for_tests({60s, 120s, 2s});
    track("teh cat");
    select(0, 3);
    type(u"the");
    // The old correction is in the text and "now" stands on a new line, with the caret at 7 + 1 +
    // 3 = 11. The next track() has to judge the old dictation from this field, and its range must
    // not take in the new line.
    desk->set_field(field, {u"the cat\nnow", 11, 0});
    track("now");
    ASSERT_TRUE(eventually([&] { return env.platform.corrections().size() == 1; }));
    EXPECT_EQ(env.platform.corrections()[0].body["corrected"], "the cat");
    EXPECT_TRUE(correction::live::following_for_tests());
}

// On this desktop the read after a key press usually sees the key's effect
// already: a key is judged on the field as read before it (at the previous
// key), unless a pointer press may have moved the caret since.
TEST_F(CorrectionFollower, KeysAreJudgedOnTheFieldAsItWasBeforeTheyLanded) {
    correction::live::set_timing_for_tests({60s, 120s, 2s});
    // Ends one round by judging at once, so the three rounds below do not mix.
    const auto sent = [&] {
        correction::settle();
        EXPECT_TRUE(eventually([&] { return !correction::live::following_for_tests(); }));
    };
    // "going" selected with Shift and the arrows, then "gone" typed over it.
    track("their going home");
    select(6, 5);
    // This key gives the follower a read of the field while "going" is selected. The "g" that
    // follows is judged on that read, since the selection is gone by the time it is reported.
    key(3, 0);
    type(u"gone");
    sent();
    ASSERT_TRUE(eventually([&] { return env.platform.corrections().size() == 1; }));
    EXPECT_EQ(env.platform.corrections()[0].body["detection_method"], "selection_replace_partial");

    // The whole dictation selected and typed over.
    desk->set_field(field, {u"teh cat", 7, 0});
    track("teh cat");
    select(0, 7);
    key(3, 0);
    type(u"the cat");
    sent();
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[correction] not sent: the whole dictation was replaced"));

    // A click into the dictation, one Backspace there.
    desk->set_field(field, {u"teh cat ", 8, 0});
    track("teh cat");
    select(3, 0);
    // The click tells the follower that the caret may have moved since its last read, which still
    // has it at the end. The Backspace then counts as inside the dictation and "te cat" is
    // reported.
    key(4, 0);
    desk->delete_backward();
    key(1, 0);
    sent();
    ASSERT_TRUE(eventually([&] { return env.platform.corrections().size() == 2; }));
    EXPECT_EQ(env.platform.corrections()[1].body["corrected"], "te cat");
    // The replaced whole dictation in the second round sent nothing, so the first and third rounds
    // make two.
    EXPECT_EQ(env.platform.corrections().size(), 2u);
}

TEST_F(CorrectionFollower, FocusLeavingTheFieldEndsTheFollowing) {
    correction::live::set_timing_for_tests({60s, 120s, 2s});
    desk->set_field(field, {u"teh cat", 7, 0});
    track("teh cat");
    select(0, 3);
    type(u"the");
    // The new window belongs to the same process, so it is the change of element, not of
    // application, that ends the following.
    const auto other = desk->add_element(desk->add_window(42, "Find"), {});
    desk->focus(other);
    // Moving the focus does not reach the follower by itself in this test; the next key makes it
    // look. As "teh" was already retyped, the dictation is judged and sent instead of dropped.
    key(0);
    ASSERT_TRUE(eventually([&] { return env.platform.corrections().size() == 1; }));
    EXPECT_FALSE(correction::live::following_for_tests());
}

// The real program through the headless harness: a dictation lands in the
// simulated desktop's field, the user retypes one of its words, and the
// correction reaches the platform; the word it learned waits on the card and
// is kept.
TEST(CorrectionRoad, AUserCorrectionReachesThePlatformAndItsLearnedWordTheCard) {
    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
    const auto wav = scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));
    testsupport::Harness h(home.path(), testsupport::platform_env(platform, scratch.path()));
    // The program needs an account before the dictation starts, because the correction is sent
    // with that account's token, as the authorization check near the end confirms.
    OJsonCorrection up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    platform.script_dictation([](auto& s) { s.text = "their going home"; });
    platform.set_correction_answer(
        {{"decision", "learned"},
         {"reason", "a word"},
         {"learned", {{{"active", true}, {"id", "w1"}, {"word", "gone"}, {"misheard_as", "going"}}}}});

    h.send({{"front", {{"pid", 4242}, {"bundle", "mousepad"}, {"name", "Mousepad"}, {"value", ""}, {"caret", 0}}}});
    ASSERT_EQ(h.answer({{"mic", {{"wav", wav.string()}}}}), OJsonCorrection({{"mic", "ready"}}));
    ASSERT_EQ(h.answer({{"keys", "double-control"}}), OJsonCorrection({{"keys", "delivered"}}));
    // The name is captured by value because the returned function outlives the parameter.
    const auto is_event = [](std::string name) {
        return [name](const OJsonCorrection& l) { return l.value("event", "") == name; };
    };
    ASSERT_TRUE(h.wait_line(is_event("transcript"), 40s)) << h.diagnosis();

    // The user selects the misheard word and types over it, once the
    // follower has the dictation (a user's hand is slower than a busy
    // machine's thread start).
    ASSERT_TRUE(eventually([&] { return h.log(64000).find("[correction] following the dictation") != std::string::npos; },
                           20s))
        << h.diagnosis();
    OJsonCorrection field = h.answer({{"field", OJsonCorrection::object()}});
    ASSERT_TRUE(field.contains("field") && field["field"].is_object() && field["field"]["value"].is_string())
        << field.dump();
    const std::string written = field["field"]["value"];
    // The word is searched for instead of assuming a place, since the program may have shaped the
    // text before inserting it. find counts bytes, which equal field positions as long as the text
    // is ASCII.
    const auto at = written.find("going");
    ASSERT_NE(at, std::string::npos) << field.dump();
    // Here a selection is a start and an end, not a start and a length as in the fixture's helper.
    // The answer is checked before typing, because "gone" would otherwise land beside the word.
    field = h.answer({{"field", {{"select", {at, at + 5}}}}});
    ASSERT_EQ(field["field"]["selection"], OJsonCorrection::array({at, at + 5})) << field.dump();
    ASSERT_EQ(h.answer({{"keys", {{"type", "gone"}}}}), OJsonCorrection({{"keys", "typed"}}));

    // Two seconds after the last key the field is judged and reported.
    ASSERT_TRUE(eventually([&] { return platform.corrections().size() == 1; }, 20s)) << h.diagnosis();
    const auto body = platform.corrections()[0].body;
    // Only the word that changed is looked for in both texts, so the test does not depend on how
    // the rest was capitalised or punctuated.
    EXPECT_NE(body["written"].get<std::string>().find("going"), std::string::npos) << body.dump();
    EXPECT_NE(body["corrected"].get<std::string>().find("gone"), std::string::npos) << body.dump();
    EXPECT_EQ(body["app"], "mousepad");
    EXPECT_EQ(body["category"], "document");
    ASSERT_TRUE(platform.corrections()[0].authorization.has_value());

    // The learned word waits five seconds on its card, then is kept.
    ASSERT_TRUE(h.wait_line(is_event("dictionary-changed"), 30s)) << h.diagnosis();
    const std::string log = h.log(64000);
    EXPECT_NE(log.find("[dictionary] \"gone\" waits 5s for an Undo"), std::string::npos) << log;
    // Whether the follower saw the selection before the first typed key
    // depends on when it read the field: either way it is a learned word.
    EXPECT_TRUE(log.find("[correction] learned (keystroke_overlap): a word") != std::string::npos ||
                log.find("[correction] learned (selection_replace_partial): a word") != std::string::npos)
        << log;
    // The program must also end cleanly, with exit code 0, after the learned word has been kept.
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace correction_test
