/*
 * Checks, on literal strings, the text reasoning behind replacing an earlier dictation: where its
 * span lies in the field, whether the text before it survived, and what a replace or an oversized
 * delete did. Positions and lengths are counted in UTF-16 units throughout. The table tests call
 * the helpers directly and need no desktop. The last tests drive the two polling waits against a
 * simulated field, where a virtual clock delivers scheduled changes, so the fixture must install
 * desktop, timing and clock before a wait runs and put them back afterwards.
 */
#include <gtest/gtest.h>

#include "finalize/pipeline_continuation.h"
#include "textunits.h"

namespace p = finalize::pipeline;
using p::ReplaceResult;
using p::TextSpan;
using Kind = ReplaceResult::Kind;

// A located span runs up to the caret, so padding after the dictation counts towards its length: 7
// + 17 = 24 for the exact row, 7 + 18 = 25 with one space. Extra blanks between words are
// tolerated, but a missing one joins two words and the match fails. A caret of 99 in a 17-unit
// field is treated as 17.
TEST(ContinuationSpan, LocatesThePreviousDictationEndingAtTheCaret) {
    const std::string prev = "We met on Monday.";  // 17 units
    struct Case {
        const char* name;
        std::u16string field;
        int64_t caret;
        std::optional<TextSpan> want;
    } cases[] = {
        {"exact", u"Notes: We met on Monday.", 24, TextSpan{7, 17}},
        {"a space after it (write-time padding)", u"Notes: We met on Monday. ", 25, TextSpan{7, 18}},
        {"two spaces after it", u"Notes:We met on Monday.  ", 25, TextSpan{6, 19}},
        {"squeezed inside", u"Notes: We met  on Monday.", 25, TextSpan{7, 18}},
        {"one space fewer inside", u"Notes: We meton Monday.", 23, std::nullopt},
        {"text after the caret is ignored", u"We met on Monday. and more", 17, TextSpan{0, 17}},
        {"caret past the end is clamped", u"We met on Monday.", 99, TextSpan{0, 17}},
        {"caret before the text", u"We met on Monday.", 10, std::nullopt},
        {"changed", u"We met on Tuesday.", 18, std::nullopt},
        {"three spaces of padding is too many", u"We met on Monday.   ", 20, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(p::locate_span(c.field, c.caret, prev), c.want) << c.name;
    EXPECT_EQ(p::locate_span(u"   ", 3, "   "), std::nullopt);  // a blank previous text
    // Units, not bytes: an emoji is two units.
    EXPECT_EQ(p::locate_span(u"x 😀 ok", 7, "😀 ok"), (TextSpan{2, 5}));
}

TEST(ContinuationSpan, TrimmedSpanAndWitness) {
    const std::u16string f = u"Intro text \u00A0We met. \n";
    const TextSpan located{10, 11};  // "\u00A0We met. \n"
    // Two blanks come off each end, the no-break space included, so the start moves from 10 to 12
    // and the length drops from 11 to 7.
    EXPECT_EQ(p::trimmed_span(f, located), (TextSpan{12, 7}));
    EXPECT_EQ(p::trimmed_span(u"a   b", {1, 3}), (TextSpan{1, 3}));  // blank: unchanged
    EXPECT_EQ(p::trimmed_span(u"ab", {1, 5}), (TextSpan{1, 5}));     // cannot be cut out

    // Nothing stands before position 0, so there is no witness at all rather than an empty one.
    EXPECT_EQ(p::prefix_witness(f, 0), std::nullopt);
    EXPECT_EQ(p::prefix_witness(f, 10), u"Intro text");
    std::u16string long_text(60, u'x');
    EXPECT_EQ(p::prefix_witness(long_text, 60)->size(), 48u);
    // 48 units back would split an emoji: its low half is dropped.
    std::u16string split = u"😀" + std::u16string(47, u'y');
    // The text has 49 units, so going back 48 lands on unit 1, the second half of the emoji.
    // Dropping it leaves 47 units.
    EXPECT_EQ(p::prefix_witness(split, 49), std::u16string(47, u'y'));

    // The prefix has to end exactly at the given position; what follows it, here "def", plays no
    // part.
    EXPECT_TRUE(p::prefix_untouched(u"abc def", 4, u"abc "));
    EXPECT_FALSE(p::prefix_untouched(u"abX def", 4, u"abc "));
    EXPECT_FALSE(p::prefix_untouched(u"abc", 2, u"abc"));   // position before the prefix's length
    EXPECT_FALSE(p::prefix_untouched(u"abc", 4, u"c"));     // past the end
    EXPECT_TRUE(p::prefix_untouched(u"abc", 0, u""));

    // The slice comes back as UTF-8. Half an emoji becomes the replacement character, an empty
    // slice at the very end is valid, and a range outside the text gives no value.
    EXPECT_EQ(p::utf16_slice(u"a😀b", 1, 2), "😀");
    EXPECT_EQ(p::utf16_slice(u"a😀b", 1, 1), "\uFFFD");
    EXPECT_EQ(p::utf16_slice(u"abc", 3, 0), "");
    EXPECT_EQ(p::utf16_slice(u"abc", 2, 2), std::nullopt);
    EXPECT_EQ(p::utf16_slice(u"abc", -1, 1), std::nullopt);

    // Differences in blanks do not matter, but a missing full stop does, and a blank previous text
    // is never covered.
    EXPECT_TRUE(p::selection_covers(" We  met.\n", "We met."));
    EXPECT_FALSE(p::selection_covers("We met", "We met."));
    EXPECT_FALSE(p::selection_covers("", "  "));
}

TEST(ContinuationSpan, OccurrencesAndReplaceVerdicts) {
    EXPECT_EQ(p::occurrences("aaaa", "aa"), 2u);  // non-overlapping
    EXPECT_EQ(p::occurrences("a  b a\nb", "a b"), 2u);
    EXPECT_EQ(p::occurrences("abc", "  "), 0u);

    // The start of 7 is where the span began, right after "Intro. ". Finding the merged text there
    // means Replaced; finding the previous text there with the merged one behind it means
    // Appended. For the long passage, one more occurrence than before is the expected result, so
    // two after one is Replaced, while three after one is Duplicated and carries the count 3.
    const std::string prev = "We met.";
    const std::string shortm = "We met, then left.";  // under 24 characters
    const std::string longm = "We met on Monday and then we all went home.";
    const std::u16string L = textunits::to_utf16(longm);
    struct Case {
        const char* name;
        std::u16string after;
        int64_t start;
        std::string merged;
        uint64_t before_count;
        ReplaceResult want;
    } cases[] = {
        {"replaced", u"Intro. We met, then left.", 7, shortm, 0, {Kind::Replaced, 0}},
        {"replaced with other spacing", u"Intro. We  met,\nthen left. tail", 7, shortm, 0, {Kind::Replaced, 0}},
        {"appended beside the selection", u"Intro. We met. We met, then left.", 7, shortm, 0, {Kind::Appended, 0}},
        {"appended without a space", u"Intro. We met.We met, then left.", 7, shortm, 0, {Kind::Appended, 0}},
        {"field shorter than the start", u"Intro", 7, shortm, 0, {Kind::Unknown, 0}},
        {"something else", u"Intro. We left.", 7, shortm, 0, {Kind::Unknown, 0}},
        {"long passage once more than before", u"Intro. " + L + u" x " + L, 7, longm, 1, {Kind::Replaced, 0}},
        {"long passage three times, once before", u"Intro. " + L + u" " + L + u" " + L, 7, longm, 1,
         {Kind::Duplicated, 3}},
        {"short passage is never duplicated", u"Intro. We met, then left. We met, then left. We met, then left.", 7,
         shortm, 0, {Kind::Replaced, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p::replace_landed(c.after, c.start, c.merged, prev, c.before_count), c.want) << c.name;
    EXPECT_EQ(p::to_string({Kind::Duplicated, 3}), "Duplicated(3)");
    EXPECT_EQ(p::to_string({Kind::Appended, 0}), "Appended");
}

// Blanks are squeezed before comparing. Either outer pair of words, "We met" or "Monday morning.",
// counts as a remnant, whereas "met on Monday" comes from the middle and does not.
TEST(ContinuationSpan, RemnantOfThePreviousDictation) {
    const std::string prev = "  We met on   Monday morning. ";
    struct Case {
        const char* field;
        bool want;
    } cases[] = {
        {"Intro. We met on Monday morning.", true},
        {"Intro. We met", true},              // the first two words survived
        {"Intro. Monday morning.", true},     // the last two
        {"Intro. met on Monday", false},
        {"Intro.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(p::remnant_present_full(c.field, prev), c.want) << c.field;
    EXPECT_FALSE(p::remnant_present_full("anything", " \n"));
    EXPECT_TRUE(p::remnant_present_full("Intro. We", "We"));
    EXPECT_FALSE(p::remnant_present_full("Intro.", "We"));  // one word: no two-word remnant to look for
}

TEST(ContinuationSpan, LostPrefixIsHandedBackOnlyWhenProven) {
    // The user's "de" in front of the span "PREV" went with it.
    const std::u16string before = u"abc, dePREVtail";
    const std::u16string after = u"abc, tail";
    // Six units went for a span of four, so two are extra. They stood at 7 - 2 = 5, which is where
    // the caret must now be, and the text on both sides of the gap matches.
    EXPECT_EQ(p::lost_prefix(before, after, 7, 6, 4, 5), "de");

    // Rows where handing text back would be a guess. In the 512 row, 600 removed for a span of 4
    // leaves 596 extra, too many even though the caret fits (600 - 596 = 4). In the "still there"
    // row the field reads "de" at the caret, so returning "de" could double it.
    struct Case {
        const char* name;
        std::u16string before, after;
        int64_t start, removed, length;
        std::optional<int64_t> caret;
    } none[] = {
        {"caret unknown", before, after, 7, 6, 4, std::nullopt},
        {"caret not where the extra units were", before, after, 7, 6, 4, 6},
        {"no extra", before, u"abc, detail", 7, 4, 4, 7},
        {"more than 512 extra", std::u16string(600, u'a') + u"PREV", u"", 600, 600, 4, 4},
        {"extra beyond the start", u"dPREVt", u"t", 1, 6, 4, -1},
        {"the text before changed", before, u"abX, tail", 7, 6, 4, 5},
        {"the tail changed", before, u"abc, tale", 7, 6, 4, 5},
        {"the units are still there", u"abc, dePREVdetail", u"abc, detail", 7, 6, 4, 5},
        {"lost units do not decode", std::u16string(u"ab") + char16_t(0xD83D) + u"PREVt", u"at", 3, 5, 4, 2},
    };
    for (const auto& c : none)
        EXPECT_EQ(p::lost_prefix(c.before, c.after, c.start, c.removed, c.length, c.caret), std::nullopt) << c.name;
}

#include "platform/desktop_sim.h"
#include "support/writer_faults.h"

namespace {

using namespace std::chrono_literals;
namespace sim = platform::desktop_sim;
namespace ax = platform::accessibility;

// A focused field on the simulated desktop, short waits on a virtual clock,
// and a helper that changes the field a little later in that clock's time:
// the waits poll on the test's own thread, so each change lands exactly
// when it is due, however slowly the machine runs.
struct ContinuationWaits : ::testing::Test {
    // The desktop is declared first because the field's initializer uses it.
    std::shared_ptr<sim::Desktop> d = sim::Desktop::create();
    sim::ElementId id = d->put_front_field({42, "org.example.Notes", "Notes"}, u"Intro. We met.", 14);
    std::shared_ptr<testsupport::writer::VirtualClock> clock =
        std::make_shared<testsupport::writer::VirtualClock>([] { return std::size_t(0); });

    ContinuationWaits() {
        ax::set_system(d->accessibility());
        p::set_continuation_timing_for_tests({5ms, 250ms, 60ms, 200ms, 10ms});
        p::set_wait_clock_for_tests(clock);
    }
    // These settings live outside the fixture, so they are reset here; otherwise later tests would
    // keep running on this desktop and its clock.
    ~ContinuationWaits() override {
        p::set_wait_clock_for_tests(nullptr);
        ax::set_system(nullptr);
        p::set_continuation_timing_for_tests({});
    }
    axcaret::Element element() { return d->accessibility()->focused_element().value_or(nullptr); }
    // The delay counts from the clock's current time, not from the start of the test. The text is
    // captured by copy because the change runs after this call has returned.
    void set_after(std::chrono::milliseconds delay, std::u16string value) {
        clock->at(clock->elapsed() + delay, [this, value] {
            d->set_field(id, {value, static_cast<int64_t>(value.size()), 0});
        });
    }
};

}  // namespace

TEST_F(ContinuationWaits, SettleFieldWaitsForQuiet) {
    set_after(20ms, u"Intro. ");
    EXPECT_EQ(p::settle_field(element(), u"Intro. We met."), u"Intro. ");
    EXPECT_EQ(p::settle_field(nullptr, u"x"), std::nullopt);  // no field: only the wait

    // A field that never stops changing does not settle: a new text every
    // 10 ms, on past the deadline.
    for (int i = 0; i < 40; ++i)
        set_after(std::chrono::milliseconds(10 * i), u"tick " + std::u16string(static_cast<std::size_t>(i % 7), u'x'));
    // The forty changes fall due from 0 to 390 ms, and i % 7 gives neighbouring texts different
    // lengths, so no two in a row look equal.
    EXPECT_EQ(p::settle_field(element(), u"Intro. "), std::nullopt);
}

// The field must shrink from 14 units by exactly 7 and still hold the witness ending at position
// 7.
TEST_F(ContinuationWaits, ExactRemovalWithTheWitnessInPlace) {
    const std::u16string witness = u"Intro. ";
    set_after(30ms, u"Intro. ");
    EXPECT_EQ(p::await_exact_removal(element(), 14, 7, witness, 7), u"Intro. ");

    d->set_field(id, {u"Intro. We met.", 14, 0});
    // Six units are left, so eight went instead of seven.
    set_after(10ms, u"Intro.");  // one unit too many
    EXPECT_EQ(p::await_exact_removal(element(), 14, 7, witness, 7), std::nullopt);

    d->set_field(id, {u"Entro. We met.", 14, 0});
    set_after(10ms, u"Entro. ");  // the right count, but the text before the span changed
    EXPECT_EQ(p::await_exact_removal(element(), 14, 7, witness, 7), std::nullopt);
    // The field still holds "Entro. " from the step before, so the count alone decides and the
    // same text is now accepted.
    EXPECT_EQ(p::await_exact_removal(element(), 14, 7, std::nullopt, 7), u"Entro. ");  // no witness to check
}
