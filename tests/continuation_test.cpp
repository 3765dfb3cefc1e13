#include "continuation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "dictationlog.h"
#include "platform/desktop_sim.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "timeutil.h"

namespace continuation_test {

using namespace std::chrono_literals;
namespace ax = platform::accessibility;
namespace sim = platform::desktop_sim;
using continuation::PreviousDictation;
using Clock = std::chrono::system_clock;

namespace {

std::string record(Clock::time_point ts, const std::string& typed) {
    nlohmann::ordered_json j;
    j["ts"] = timeutil::rfc3339_local(ts);
    j["duration_ms"] = 1000;
    j["typed"] = typed;
    return j.dump() + "\n";
}

// A notes application in front with one focused field, a dictation log in
// a private home, and a request that passes the gate.
struct ContinuationDetect : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<sim::Desktop> d = sim::Desktop::create();
    sim::ElementId field = d->put_front_field({42, "org.example.Notes", "Notes"}, u"", 0);
    testsupport::LogCapture logs{logging::Level::Info};
    Clock::time_point now = Clock::now();

    ContinuationDetect() { ax::set_system(d->accessibility()); }
    ~ContinuationDetect() override { ax::set_system(nullptr); }

    void put(const std::u16string& value) { d->set_field(field, {value, static_cast<int64_t>(value.size()), 0}); }
    void log(const std::string& text) { testsupport::write_file(dictationlog::log_path(), text); }
    continuation::Request request() {
        continuation::Request r;
        r.field = d->accessibility()->focused_element().value_or(nullptr);
        r.pid = 42;
        r.style_has_instruction = true;
        return r;
    }
    std::optional<PreviousDictation> detect() { return continuation::detect(request(), now); }
};

}  // namespace

TEST(ContinuationText, SqueezedMatchAndTrailingBreaks) {
    EXPECT_EQ(continuation::squeezed("  a \t b\u00A0\u2003c\n "), "a b c");
    EXPECT_EQ(continuation::squeezed(" \n\t "), "");

    struct Match {
        const char* before;
        const char* prev;
        bool want;
    } matches[] = {
        {"Dear Ann,  we   met\ttoday.", "  we met  today. ", true},  // runs of space differ on both sides
        {"Notes: hello world", "hello world", true},
        {"xhello world", "hello world", true},  // byte-wise suffix, no word boundary needed
        {"hello world.", "hello world", false},
        {"hello world", "   ", false},           // a blank previous text never matches
        {"", "a", false},
    };
    for (const auto& m : matches) EXPECT_EQ(continuation::matches_prev(m.before, m.prev), m.want) << m.before;

    struct Breaks {
        const char* text;
        std::size_t want;
    } breaks[] = {
        {"Done.", 0},        {"Done.\n", 1},          {"Done. \t", 0},       {"Done.\r\n", 1},
        {"Done.\n\r\n", 2},  {"Done.\r\r", 2},        {"a\u2028 \u2029", 2}, {"a\u0085\v\f", 3},
        {"a\n b", 0},        {"\n\n", 2},             {"", 0},
    };
    for (const auto& b : breaks) EXPECT_EQ(continuation::trailing_newlines(b.text), b.want) << b.text;
}

TEST(ContinuationText, CapKeepsTheLastCharacters) {
    std::string text;
    for (int i = 1; i <= 1600; ++i) text += static_cast<char>('a' + i % 26);
    const std::string capped = continuation::cap_prev(text);
    EXPECT_EQ(capped, text.substr(100));  // characters 101 to 1600

    // Emoji count as one character each, not as 4 bytes or 2 UTF-16 units.
    std::string emoji;
    for (int i = 0; i < 1501; ++i) emoji += "😀";
    EXPECT_EQ(continuation::cap_prev("x" + emoji), emoji.substr(4));
    EXPECT_EQ(continuation::cap_prev("short 😀"), "short 😀");
}

TEST(ContinuationText, MergeSanityRefusesADroppedSide) {
    const char* prev = "We met on Monday.";
    const char* fresh = "Then we went home";
    EXPECT_TRUE(continuation::merge_sane("We met on Monday, then went home.", prev, fresh));
    EXPECT_FALSE(continuation::merge_sane("we met, on MONDAY!", prev, fresh));  // only case and punctuation differ
    EXPECT_FALSE(continuation::merge_sane("Then — we went home.", prev, fresh));
    EXPECT_FALSE(continuation::merge_sane("", prev, fresh));
    EXPECT_FALSE(continuation::merge_sane(" ?!… ", prev, fresh));
    EXPECT_EQ(continuation::word_key("Don't STOP—Grüße, ÉCOLE 42"), "don't stop grüße école 42");
}

TEST(ContinuationLog, Rfc3339) {
    const auto base = continuation::parse_rfc3339("2026-12-14T12:00:00Z");
    ASSERT_TRUE(base);
    EXPECT_EQ(continuation::parse_rfc3339("2026-12-14T13:00:00+01:00"), base);
    EXPECT_EQ(continuation::parse_rfc3339("2026-12-14t07:30:00-04:30"), base);
    EXPECT_EQ(*continuation::parse_rfc3339("2026-12-14T12:00:00.25Z") - *base, 250ms);
    for (const char* bad : {"2026-12-14 12:00:00", "2026-02-30T12:00:00Z", "2026-12-14T24:00:00Z",
                            "2026-12-14T12:00:00+0100", "2026-12-14T12:00:00.Z", "yesterday", ""})
        EXPECT_FALSE(continuation::parse_rfc3339(bad)) << bad;
}

TEST(ContinuationLog, CandidatesNewestFirstWithinTheWindow) {
    const Clock::time_point now = Clock::now();
    // 900.000 s is still a candidate; 900.001 s ends the walk.
    {
        const std::string text = record(now - 900001ms, "too old") + record(now - 900s, "just in time");
        auto c = continuation::recent_candidates(text, now);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].typed, "just in time");
        EXPECT_TRUE(continuation::recent_candidates(record(now - 900001ms, "old") + record(now - 900001ms, "old"),
                                                    now).empty());
    }
    // Unusable newer lines are skipped; a usable old line ends the walk even
    // when newer-looking lines lie before it.
    {
        std::string text = record(now - 10s, "before the old one") + record(now - 1000s, "old") +
                           record(now - 20s, "  keep  as stored ") + "{not json\n" +
                           R"({"ts":"2026-12-14T12:00:00Z","typed":"   "})" "\n" +
                           R"({"ts":12,"typed":"number ts"})" "\n" + R"({"ts":"garbage","typed":"bad ts"})" "\n" +
                           "[1,2]\r\n";
        auto c = continuation::recent_candidates(text, now);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].typed, "  keep  as stored ");
    }
    // Six usable records: the five newest.
    {
        std::string text;
        for (int i = 6; i >= 1; --i) text += record(now - std::chrono::seconds(i), "r" + std::to_string(i));
        auto c = continuation::recent_candidates(text, now);
        ASSERT_EQ(c.size(), 5u);
        EXPECT_EQ(c.front().typed, "r1");
        EXPECT_EQ(c.back().typed, "r5");
    }
}

TEST_F(ContinuationDetect, MatchesThePreviousDictationAtTheCaret) {
    log(record(now - 30s, "other text") + record(now - 5s, "We met  on Monday."));
    put(u"Meeting notes: We met on Monday.");
    auto prev = detect();
    ASSERT_TRUE(prev);
    EXPECT_EQ(prev->text, "We met  on Monday.");
    EXPECT_EQ(prev->units, 18);
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[continuation] previous dictation matched at the caret (18 units)"));

    // The older record still matches when the newer one is not at the caret.
    log(record(now - 30s, "other text") + record(now - 5s, "not in the field"));
    put(u"some other text");
    ASSERT_TRUE(detect());
    EXPECT_EQ(detect()->text, "other text");

    // Units count UTF-16: an emoji outside the BMP counts 2.
    log(record(now - 5s, "Done 😀"));
    put(u"Done 😀");
    EXPECT_EQ(detect()->units, 7);
}

TEST_F(ContinuationDetect, GateFocusAndLineBreaks) {
    log(record(now - 5s, "Done."));
    put(u"Done.");
    ASSERT_TRUE(detect());

    auto r = request();
    r.style_has_instruction = false;  // a plain style…
    EXPECT_FALSE(continuation::detect(r, now));
    r.assistant_or_command = true;    // …still continues a voice command
    EXPECT_TRUE(continuation::detect(r, now));

    r = request();
    r.continuation_enabled = false;
    EXPECT_FALSE(continuation::detect(r, now));
    r = request();
    r.replace = true;
    EXPECT_FALSE(continuation::detect(r, now));
    r = request();
    r.field = nullptr;
    EXPECT_FALSE(continuation::detect(r, now));
    EXPECT_FALSE(logs.contains(logging::Level::Info, "focus is not"));

    r = request();
    r.pid = 7;  // focus lies in another application
    EXPECT_FALSE(continuation::detect(r, now));
    EXPECT_TRUE(logs.contains(logging::Level::Info,
                              "[continuation] focus is not in the dictation's app — not looking for one"));

    // A full stop and one line feed before the caret against a previous text
    // without a line break: a new paragraph.
    put(u"Done.\n");
    EXPECT_FALSE(detect());
    EXPECT_TRUE(logs.contains(logging::Level::Info, "a line break separates the caret from the previous dictation"));
}

TEST_F(ContinuationDetect, NothingToContinue) {
    put(u"Done.");
    EXPECT_FALSE(detect());  // no log at all
    log(record(now - 901s, "Done."));
    EXPECT_FALSE(detect());  // too old
    log(record(now - 5s, "Done."));
    d->fail_reads_for(10s);
    EXPECT_FALSE(detect());  // unreadable focus: the pid cannot be told
}

TEST_F(ContinuationDetect, FromTheStoppedDictation) {
    log(record(now - 5s, "Done."));
    put(u"Done.");
    finalize::Contract c;
    c.field = request().field;
    c.pid = 42;
    config::AppConfig settings;
    const styles::StyleSpec plain{"natural", "Natural", std::nullopt, false, styles::GuardFamily::Strict};
    const styles::StyleSpec polished{"polished", "Polished", "Polish it.", false, styles::GuardFamily::Balanced};

    EXPECT_TRUE(continuation::detect(c, finalize::DictationKind::Plain, polished, settings));
    EXPECT_FALSE(continuation::detect(c, finalize::DictationKind::Plain, plain, settings));
    settings.continuationEnabled = false;
    EXPECT_FALSE(continuation::detect(c, finalize::DictationKind::Plain, polished, settings));
    EXPECT_TRUE(continuation::detect(c, finalize::DictationKind::Command, plain, settings));
    c.replace = true;
    EXPECT_FALSE(continuation::detect(c, finalize::DictationKind::Assistant, plain, settings));
}

// A log that cannot be read is no continuation, never a failure: a folder
// in its place (whose reported size is no size of a file). A damaged line
// that is not UTF-8 costs that line only.
TEST_F(ContinuationDetect, ALogThatCannotBeReadIsNoContinuation) {
    put(u"Done.");
    std::filesystem::create_directories(dictationlog::log_path() / "inside");
    std::optional<PreviousDictation> prev;
    EXPECT_NO_THROW(prev = detect());
    EXPECT_FALSE(prev);

    std::filesystem::remove_all(dictationlog::log_path());
    // A damaged line does not take the usable record after it with it.
    log("{\"ts\":\"\xff\xfe\",\"typed\":\"bro\n" + record(now - 5s, "Done."));
    ASSERT_TRUE(detect());
    EXPECT_EQ(detect()->text, "Done.");
}

}  // namespace continuation_test
