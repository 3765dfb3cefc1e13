/*
 * Checks how microphone text that only repeats the system audio is recognised. One table pins how
 * a text is cut into comparable words, with stop words and single bytes left out. The other hands
 * a microphone segment, its end time and the recent system segments to the echo decision and
 * compares the yes or no. The shares named in its cases count the words left after that filtering,
 * so a change to the word rules can shift echo results too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meeting/dedupe.h"

namespace meeting_dedupe_test {

using meeting::dedupe::content_words;
using meeting::dedupe::is_echoed_mic_segment;
using meeting::dedupe::SystemSegment;
using Words = std::vector<std::string>;

TEST(MeetingDedupe, ContentWords) {
    const std::vector<std::pair<std::string, Words>> cases = {
        {"so we should ship the release on friday", {"should", "ship", "release", "friday"}},
        {"yes I agree with that plan", {"yes", "agree", "plan"}},
        {"Don't", {"don"}},                                   // "t" is too short
        {"ship, ship... SHIP!", {"ship", "ship", "ship"}},    // repeats kept, lower-cased
        {"Um, OK — yeah: it's THE plan.", {"plan"}},            // stop words in any case
        {"x y 7 42 é", {"42", "é"}},                          // one byte is too short; "é" is two
        {"ÉTÉ café-au-lait 2024", {"été", "café", "au", "lait", "2024"}},
        {"東京で会議 ½ Ⅻ", {"東京で会議", "½", "ⅻ"}},  // any script; numbers of every kind, lower-cased
        {"", {}},
        {" \t\n ", {}},
        {"rock'n'roll\u2019s", {"rock", "roll"}},  // curly apostrophe splits too
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(content_words(text), expected);
    }
}

TEST(MeetingDedupe, BrokenUtf8SplitsInsteadOfFailing) {
    // Neither byte can occur in valid UTF-8, so both act as a separator and the words around them
    // survive.
    EXPECT_EQ(content_words("ship\xff\xfe" "release"), (Words{"ship", "release"}));
}

TEST(MeetingDedupe, EchoNeedsMostWordsOfOneSystemSegmentInTheWindow) {
    const std::string mic = "so we should ship the release on friday";
    const std::string system = "we should ship the release on Friday";
    // Ten different words, none of them a stop word, make each shared word worth a tenth: seven
    // are enough and six are not.
    const std::string ten = "alpha bravo charlie delta echo foxtrot golf hotel india juliet";
    struct Case {
        std::string name;
        std::string mic;
        // On the same clock as the ends in SystemSegment. With 10000 here, a system end of 2000
        // still matches and 1999 does not. With 5000 the window would begin below zero, where an
        // unsigned subtraction wraps, so that case expects an end of 0 to match.
        uint64_t mic_end;
        std::vector<SystemSegment> recent;
        bool echoed;
    };
    const std::vector<Case> cases = {
        {"same_words_just_before", mic, 10000, {{system, 9000}}, true},
        {"system_ends_3000_after", mic, 10000, {{system, 13000}}, true},
        {"system_ends_4000_after", mic, 10000, {{system, 14000}}, false},
        {"system_ends_8000_before", mic, 10000, {{system, 2000}}, true},
        {"system_ends_8001_before", mic, 10000, {{system, 1999}}, false},
        {"mic_end_below_window_start", mic, 5000, {{system, 0}}, true},
        {"three_words_never", "yes I agree with that plan", 10000, {{"yes I agree with that plan", 10000}}, false},
        {"seven_of_ten", ten, 10000, {{"alpha bravo charlie delta echo foxtrot golf", 10000}}, true},
        {"six_of_ten", ten, 10000, {{"alpha bravo charlie delta echo foxtrot", 10000}}, false},
        {"words_spread_over_two_segments_do_not_add_up",
         ten,
         10000,
         {{"alpha bravo charlie delta", 9000}, {"echo foxtrot golf hotel", 10000}},
         false},
        {"a_later_segment_matches",
         mic,
         10000,
         {{"um uh yeah", 9500}, {"nothing alike here", 9800}, {system, 9900}},
         true},
        {"no_recent_segments", mic, 10000, {}, false},
        {"repeats_count_each_time", "ship ship ship ship plan", 1000, {{"ship", 1000}}, true},  // 4 of 5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_echoed_mic_segment(c.mic, c.mic_end, c.recent), c.echoed);
    }
}

}  // namespace meeting_dedupe_test
