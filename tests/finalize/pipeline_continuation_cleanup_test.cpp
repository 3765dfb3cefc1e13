/*
 * Runs the clean-up of a dictation that continues the previous one and checks both what the model
 * is asked and which text comes out. The previous text, a space and the new text form one input,
 * which goes to the installed engine or, for the mlx backend with a plan, to the sidecar slot. The
 * answer is trimmed and judged by the style's guard family against that whole input. A rejected,
 * unchanged or missing answer gives a reason and cleaned = false, with the joined input as the
 * text where the tests check it. The fixture resets the neighbour slots around each test because
 * they are shared by the process.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app.h"
#include "finalize/neighbours.h"
#include "finalize/pipeline_continuation.h"
#include "platform/headless.h"

namespace p = finalize::pipeline;
namespace fw = platform::framework;
using continuation::PreviousDictation;

namespace {

// An engine whose clean-up answers from a function and records what it was asked.
struct RecordingEngine : stt::SttEngine {
    // Must be set before a clean-up reaches the engine: calling an empty std::function throws
    // std::bad_function_call.
    std::function<std::string(const std::string&)> answer;
    // Mutable, like the record below, because cleanup is const in the interface but has to lock
    // and append.
    mutable std::mutex mutex;
    mutable std::vector<std::pair<std::string, std::string>> asked;  // (text, level)

    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string&,
                                                     const stt::StyleContext&) const override {
        return stt::TranscriptionResult{};
    }
    std::string cleanup(const std::string& text, const std::string& level) const override {
        // Held while answer runs too, so an answer must not call cleanup on the same engine:
        // std::mutex is not recursive and would deadlock.
        std::lock_guard lock(mutex);
        asked.emplace_back(text, level);
        return answer(text);
    }
};

struct ContinuedCleanup : ::testing::Test {
    fw::HeadlessApp app{fw::Context{}, fw::Callbacks{}};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    // A borrowed view of the engine that state owns; it dangles once state->engine is reset.
    RecordingEngine* engine = nullptr;

    ContinuedCleanup() {
        // The raw pointer is taken before the move, since e is empty afterwards and state->engine
        // has the interface type, without answer and asked.
        auto e = std::make_unique<RecordingEngine>();
        engine = e.get();
        state->engine = std::move(e);
        app.manage<app::AppState>(state);
        finalize::neighbours::reset();
    }
    // Slots filled by a test hold lambdas that refer to its local variables. Clearing them here
    // keeps a later test from calling into a finished one.
    ~ContinuedCleanup() override { finalize::neighbours::reset(); }

    // The tests vary just the prompt and the guard family. The family also sets the level the
    // model is asked for: Strict gives "light", Rewrite "heavy" and LoopOnly "loop-only".
    static styles::StyleSpec style(std::optional<std::string> prompt, styles::GuardFamily g) {
        return styles::StyleSpec{"custom", "Custom", std::move(prompt), true, g};
    }
};

// The number is the length of the text in characters, 36 here; the sidecar test derives it from
// size() in the same way.
const PreviousDictation kPrevDictation{"We met on Monday to plan the budget.", 36};
const std::string kNewText = "Then we agreed to move the review to Thursday.";

}  // namespace

TEST_F(ContinuedCleanup, EngineCleansBothPassagesAndTheGuardsJudgeTheMergedText) {
    const std::string merged =
        "We met on Monday to plan the budget, and then we agreed to move the review to Thursday.";
    // The white space around the answer must be gone from out.text, which is compared with the
    // bare passage.
    engine->answer = [&](const std::string&) { return "  " + merged + "\n"; };
    auto out = p::run_cleanup_continued(app, 7, config::SttBackend::Whisper, std::nullopt, kNewText,
                                        style("Be brief.", styles::GuardFamily::Rewrite), kPrevDictation);
    EXPECT_TRUE(out.cleaned) << out.reason;
    EXPECT_EQ(out.text, merged);
    ASSERT_EQ(engine->asked.size(), 1u);
    // The whole previous text, one space, the new text; only the level reaches the engine.
    EXPECT_EQ(engine->asked[0], (std::pair<std::string, std::string>{kPrevDictation.text + " " + kNewText, "heavy"}));

    // An answer that only repeats the two passages is "unchanged": the
    // offline text is the two passages as they were.
    engine->answer = [&](const std::string& text) { return text; };
    out = p::run_cleanup_continued(app, 7, config::SttBackend::Whisper, std::nullopt, kNewText,
                                   style(std::nullopt, styles::GuardFamily::Strict), kPrevDictation);
    EXPECT_FALSE(out.cleaned);
    EXPECT_EQ(out.reason, "unchanged");
    EXPECT_EQ(out.text, kPrevDictation.text + " " + kNewText);
    EXPECT_EQ(engine->asked.back().second, "light");

    // No engine installed: the model failed.
    state->engine.reset();
    out = p::run_cleanup_continued(app, 7, config::SttBackend::Whisper, std::nullopt, kNewText,
                                   style(std::nullopt, styles::GuardFamily::Balanced), kPrevDictation);
    EXPECT_EQ(out.reason, "failed");
}

// The merged passage holds both dictations, so the guards compare it with
// both: a faithful merge passes every style's drift test, and a passage that
// lost the previous dictation is caught by the strict one.
TEST_F(ContinuedCleanup, AFaithfulMergePassesTheDriftGuardOfEveryStyle) {
    const std::string merged =
        "We met on Monday to plan the budget, and then we agreed to move the review to Thursday.";
    // By plain word count the two passages have 8 + 9 = 17 words and the merge adds just "and", a
    // distance of 1/17, or about 0.06. Compared with the new text alone, the previous passage
    // would count as invented words.
    for (auto family : {styles::GuardFamily::Balanced, styles::GuardFamily::Strict, styles::GuardFamily::Rewrite}) {
        SCOPED_TRACE(styles::family_name(family));
        engine->answer = [&](const std::string&) { return merged; };
        auto out = p::run_cleanup_continued(app, 7, config::SttBackend::Whisper, std::nullopt, kNewText,
                                            style("Tidy it.", family), kPrevDictation);
        EXPECT_TRUE(out.cleaned) << out.reason;
        EXPECT_EQ(out.text, merged);
    }
    // The answer lacks the 8 words of the previous dictation, a distance of 8/17, or about 0.47. A
    // guard that looked at the new text alone would see no difference and let the loss through.
    engine->answer = [&](const std::string&) { return kNewText; };
    auto out = p::run_cleanup_continued(app, 7, config::SttBackend::Whisper, std::nullopt, kNewText,
                                        style("Tidy it.", styles::GuardFamily::Strict), kPrevDictation);
    EXPECT_FALSE(out.cleaned);
    EXPECT_EQ(out.reason, "diverged");
    EXPECT_EQ(out.text, kPrevDictation.text + " " + kNewText);
}

TEST_F(ContinuedCleanup, SidecarGetsTheMergeInstructionWithTheCappedPassage) {
    std::string long_prev;
    // The words add up to 10 * 6 + 90 * 7 + 200 * 8 = 2290 characters. The last 1500 begin around
    // word112, so the earliest words fall outside the cap.
    for (int i = 0; i < 300; ++i) long_prev += "word" + std::to_string(i) + " ";  // well over 1500 characters
    const PreviousDictation prev{long_prev, static_cast<int64_t>(long_prev.size())};
    struct Seen {
        uint64_t id;
        std::string text, level;
        std::optional<std::string> instruction, fragment;
    };
    std::vector<Seen> seen;
    // A reference to the shared slots, so the assignments below replace what the pipeline itself
    // calls. Copying the struct would leave the pipeline's slots untouched.
    auto& slots = finalize::neighbours::slots();
    slots.dictionary_prompt_fragment = [] { return std::optional<std::string>("Terms: Kelvor"); };
    slots.mlx_cleanup = [&](uint64_t id, const std::string& text, const std::string& level,
                            const std::optional<std::string>& instruction, const std::optional<std::string>& fragment)
        -> finalize::neighbours::SidecarText {
        seen.push_back({id, text, level, instruction, fragment});
        // Failing is enough here, because the test is about the arguments, which are recorded
        // before the error returns.
        return std::unexpected(std::string("the speech model on this Mac failed (boom)"));
    };
    finalize::MlxLazy plan{"stream", "final", std::nullopt};
    auto out = p::run_cleanup_continued(app, 42, config::SttBackend::Mlx, plan, kNewText,
                                        style("Sound friendly.", styles::GuardFamily::Rewrite), prev);
    EXPECT_EQ(out.reason, "failed");  // the sidecar's error gives no answer
    // A sidecar failure does not fall back to the engine. Its answer is still unset at this point,
    // so a call would also throw.
    EXPECT_TRUE(engine->asked.empty());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 42u);
    // long_prev already ends in a space, so two spaces stand before the new text: the passages are
    // joined without trimming.
    EXPECT_EQ(seen[0].text, long_prev + " " + kNewText);  // the clean-up input is not capped
    EXPECT_EQ(seen[0].level, "heavy");
    EXPECT_EQ(seen[0].fragment, "Terms: Kelvor");
    // The style's own prompt comes first, then a blank line, then the merge instruction, which
    // quotes the capped passage while the text to clean stays whole.
    const std::string want = "Sound friendly.\n\n" + p::merge_instruction(continuation::cap_prev(long_prev));
    EXPECT_EQ(seen[0].instruction, want);
    EXPECT_TRUE(want.find("<previous>" + continuation::cap_prev(long_prev) + "</previous>\nThe new text continues") !=
                std::string::npos);
    // The trailing space in the pattern matters: it matches the first word and not "word10 " or
    // "word100 ", so finding it would mean the start of the passage was kept.
    EXPECT_EQ(want.find("word0 "), std::string::npos);  // capped to the last 1500 characters

    // Without a plan the mlx backend falls back to the installed engine.
    engine->answer = [](const std::string& t) { return t; };
    // The returned outcome is ignored; the engine's record shows the route taken. The engine was
    // not asked in the sidecar run, so this call is its first.
    p::run_cleanup_continued(app, 42, config::SttBackend::Mlx, std::nullopt, kNewText,
                             style(std::nullopt, styles::GuardFamily::LoopOnly), prev);
    ASSERT_EQ(engine->asked.size(), 1u);
    EXPECT_EQ(engine->asked[0].second, "loop-only");
}
