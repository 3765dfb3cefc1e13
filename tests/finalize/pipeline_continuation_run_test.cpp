// A dictation that continues the previous one, through the whole
// finalization: the previous dictation is found at the caret from the
// dictation log, both passages are cleaned up together, and the merged
// passage takes the previous dictation's place in the field.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/finalize_road.h"

namespace {

namespace tw = testsupport::writer;
using testsupport::speech;

const std::string kFirst = "We met on Monday to plan the budget.";
const std::string kSecond = "Then we agreed to move the review to Thursday.";
const std::string kMergedPassage = "We met on Monday to plan the budget, and then we agreed to move the review to Thursday.";

class ContinuationRoad : public testsupport::FinalizeRoad {
public:
    void SetUp() override {
        FinalizeRoad::SetUp();
        auto& st = *env->state;
        st.settings.polish = "medium";
        st.settings.style = "concise";
    }
    std::string asked_last() {
        std::lock_guard l(script->m);
        return asked;
    }
    std::string asked;
};

TEST_F(ContinuationRoad, ASecondDictationInTheSameFieldIsMergedAndRewritten) {
    // The first dictation: the clean-up has nothing to change.
    script->text = kFirst;
    ASSERT_TRUE(finalize(31, speech(1.5)));
    ASSERT_EQ(desk->value(), "Dear team, " + kFirst);
    ASSERT_TRUE(desk->pass_restore_window());

    // The second, in the same field right after it: the clean-up is asked
    // for both passages and answers one merged passage.
    script->text = kSecond;
    script->cleanup_answer = [this](const std::string& text) {
        asked = text;
        return text == kFirst + " " + kSecond ? kMergedPassage : text;
    };
    ASSERT_TRUE(finalize(32, speech(1.5)));
    EXPECT_EQ(asked_last(), kFirst + " " + kSecond);
    EXPECT_EQ(desk->value(), "Dear team, " + kMergedPassage) << "the merged passage replaces the first dictation";
    EXPECT_TRUE(logged("[continuation] previous dictation matched at the caret"));

    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1]["typed"], kMergedPassage);
    EXPECT_EQ(recs[1]["continuation"], true);
    ASSERT_TRUE(desk->pass_restore_window());
    EXPECT_EQ(desk->keys->board->items(), desk->user_items);
}

TEST_F(ContinuationRoad, AParagraphBreakBeforeTheCaretStartsAFreshDictation) {
    script->text = kFirst;
    ASSERT_TRUE(finalize(33, speech(1.5)));
    ASSERT_TRUE(desk->pass_restore_window());
    // The user starts a new line after the first dictation.
    desk->desktop->insert_text_utf8("\n");

    script->text = kSecond;
    script->cleanup_answer = [](const std::string& text) { return text == kFirst + " " + kSecond ? kMergedPassage : text; };
    ASSERT_TRUE(finalize(34, speech(1.5)));
    EXPECT_EQ(desk->value(), "Dear team, " + kFirst + "\n" + kSecond);
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1]["typed"], kSecond);
    EXPECT_NE(recs[1]["continuation"], true);
}

// A dictation log that cannot be read (a folder in its place) is no
// continuation: the text still reaches the field, and the records that
// cannot be kept are lost without a word.
TEST_F(ContinuationRoad, ADictationLogThatCannotBeReadNeverStopsTheText) {
    std::filesystem::create_directories(env->home.data() / "dictation.jsonl" / "inside");
    script->text = kFirst;
    auto first = finalize(35, speech(1.5));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(desk->value(), "Dear team, " + kFirst);
    ASSERT_TRUE(desk->pass_restore_window());

    script->text = kSecond;
    auto second = finalize(36, speech(1.5));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(desk->value(), "Dear team, " + kFirst + " " + kSecond);
    EXPECT_FALSE(logged("finalize worker failed"));
    EXPECT_TRUE(std::filesystem::is_directory(env->home.data() / "dictation.jsonl"));
}

}  // namespace
