/*
 * Checks which settings finish a dictation, how much of a recording counts as speech, and what
 * latency event a set of milestones gives. The tests pass plain values and compare what comes
 * back, with no app or desktop behind them. The two configuration builders differ in each engine
 * field they set, so a result shows whether a field came from the recorded or the current side.
 */
#include <gtest/gtest.h>

#include <vector>

#include "config.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_trace.h"

namespace {

using finalize::pipeline::latency_report_event;
using finalize::pipeline::settings_for;
using finalize::pipeline::speech_ms_of;

// The Cloud side of the comparisons. Language and style keep their defaults, and the tests set
// them where they matter.
config::AppConfig cloud() {
    config::AppConfig c;
    c.mode = config::AppMode::Cloud;
    c.sttBackend = config::SttBackend::OpenAiCompatible;
    c.openaiEndpoint = "https://platform.example/v1";
    c.model = "whisper-large-v3-turbo";
    c.streamingModel = "moonshine-base-en";
    c.cleanupModel = "gemma-2-2b";
    return c;
}

config::AppConfig local_whisper() {
    config::AppConfig c;
    c.mode = config::AppMode::Local;
    c.sttBackend = config::SttBackend::Whisper;
    c.openaiEndpoint = "";
    c.model = "ggml-small";
    c.streamingModel = "moonshine-tiny";
    c.cleanupModel = "qwen";
    return c;
}

// Recorded in Cloud, now local: the six engine fields must move together, since a local backend
// with a Cloud model or endpoint would not fit. The language shows the split: "de" was recorded,
// "fr" is current, and "de" has to survive.
TEST(FinalizeSettingsFor, RecordedCloudFollowsAUserWhoLeftCloudOnlyInTheEngineFields) {
    auto recorded = cloud();
    recorded.language = "de";
    recorded.style = "email";
    auto current = local_whisper();
    current.language = "fr";
    auto out = settings_for(recorded, current);
    EXPECT_EQ(out.sttBackend, config::SttBackend::Whisper);
    EXPECT_EQ(out.mode, config::AppMode::Local);
    EXPECT_EQ(out.openaiEndpoint, "");
    EXPECT_EQ(out.model, "ggml-small");
    EXPECT_EQ(out.streamingModel, "moonshine-tiny");
    EXPECT_EQ(out.cleanupModel, "qwen");
    // Everything else is what the dictation was recorded with.
    EXPECT_EQ(out.language, "de");
    EXPECT_EQ(out.style, "email");
}

// In these three pairs the recorded side is kept whole, even for a local recording whose user has
// since moved to Cloud.
TEST(FinalizeSettingsFor, RecordedSettingsOtherwiseWinOverTheCurrentOnes) {
    struct Case {
        const char* name;
        config::AppConfig recorded, current;
    } cases[] = {
        {"cloud, still cloud", cloud(), cloud()},
        {"local, now cloud", local_whisper(), cloud()},
        {"local, still local", local_whisper(), local_whisper()},
    };
    for (auto& c : cases) {
        c.recorded.language = "nl";
        c.current.language = "en";
        // Two of the pairs use the same builder on both sides, so the current model is renamed to
        // make a wrong source visible.
        c.current.model = "something-else";
        auto out = settings_for(c.recorded, c.current);
        EXPECT_EQ(out.sttBackend, c.recorded.sttBackend) << c.name;
        EXPECT_EQ(out.model, c.recorded.model) << c.name;
        EXPECT_EQ(out.language, "nl") << c.name;
    }
}

// With no recorded settings the current ones are used, but Cloud ones are turned into on-device
// ones first. The backend is only required not to be the Cloud one; which local engine is picked
// stays open.
TEST(FinalizeSettingsFor, WithoutASnapshotCloudSettingsFinishOnDevice) {
    auto out = settings_for(std::nullopt, cloud());
    EXPECT_EQ(out.mode, config::AppMode::Local);
    EXPECT_NE(out.sttBackend, config::SttBackend::OpenAiCompatible);
    EXPECT_EQ(out.openaiEndpoint, "");

    auto local = local_whisper();
    auto kept = settings_for(std::nullopt, local);
    EXPECT_EQ(kept.sttBackend, config::SttBackend::Whisper);
    EXPECT_EQ(kept.model, "ggml-small");
}

TEST(FinalizeSpeechMs, CountsLoudBlocksOfFiveHundredTwelveSamples) {
    EXPECT_EQ(speech_ms_of({}, 0.01f), 0u);
    std::vector<float> loud(16000, 0.5f);
    // 16000 samples are 31 blocks of 512 and a last one of 128. All of them are loud, so the sum
    // is the full 1000 ms.
    EXPECT_EQ(speech_ms_of(loud, 0.01f), 1000u);
    EXPECT_EQ(speech_ms_of(loud, 0.5f), 0u) << "a level equal to the threshold is not speech";
    // 1 s of silence then 1 s of speech: only the speech counts; a block
    // straddling the edge is judged as a whole.
    std::vector<float> mixed(16000, 0.0f);
    mixed.insert(mixed.end(), 16000, 0.5f);
    // The edge falls in the 32nd block, with 128 silent and 384 loud samples. Counted whole, the
    // speech is 16128 samples or 1008 ms; left out, it would be 15616 samples or 976 ms, below the
    // lower bound.
    const auto ms = speech_ms_of(mixed, 0.01f);
    EXPECT_GE(ms, 990u);
    EXPECT_LE(ms, 1020u);
    // A short last block counts with its own length.
    std::vector<float> tail(512 + 100, 0.0f);
    for (size_t i = 512; i < tail.size(); ++i) tail[i] = 0.9f;
    // The silent first block adds nothing. The 100 loud samples are 6.25 ms, which integer
    // division cuts to 6.
    EXPECT_EQ(speech_ms_of(tail, 0.01f), 100u * 1000 / 16000);
}

TEST(FinalizeLatencyReport, EventFromTheStopMilestonesAndTheRemoteTiming) {
    using Events = std::map<std::string, int64_t>;
    using nlohmann::json;
    // Times are in milliseconds, and an empty expected value means that no event is made. The span
    // runs from the earliest stop to text_written, or to finalize_done when nothing was written:
    // stops at 900 and 1000 with text at 1300 give 400. It is held between 0 and 120000, so a
    // write at 900 after a stop at 1000 gives 0. The path is "local" without remote timing,
    // "stream" with a stream_level and "cold" otherwise; the level "l4" is reported as "other".
    struct Case {
        const char* name;
        Events events;
        std::optional<json> remote;
        std::optional<json> expected;
    } cases[] = {
        {"local paste", {{"manual_stop", 1000}, {"text_written", 1300}}, std::nullopt,
         json{{"level", "cold"}, {"outcome", "pasted"}, {"path", "local"}, {"platform", "mac"}, {"stop_to_paste_ms", 300}}},
        {"earliest of two stops", {{"auto_stop_vad", 900}, {"manual_stop", 1000}, {"text_written", 1300}}, std::nullopt,
         json{{"level", "cold"}, {"outcome", "pasted"}, {"path", "local"}, {"platform", "mac"}, {"stop_to_paste_ms", 400}}},
        {"not pasted: to finalize_done", {{"auto_stop_max", 100}, {"finalize_done", 600}}, std::nullopt,
         json{{"level", "cold"}, {"outcome", "failed"}, {"path", "local"}, {"platform", "mac"}, {"stop_to_paste_ms", 500}}},
        {"written before the stop", {{"manual_stop", 1000}, {"text_written", 900}}, json{{"stream_level", "l2"}},
         json{{"level", "l2"}, {"outcome", "pasted"}, {"path", "stream"}, {"platform", "mac"}, {"stop_to_paste_ms", 0}}},
        {"capped", {{"manual_stop", 0}, {"text_written", 200000}}, json{{"stream_level", "l4"}},
         json{{"level", "other"}, {"outcome", "pasted"}, {"path", "stream"}, {"platform", "mac"}, {"stop_to_paste_ms", 120000}}},
        {"remote without a level", {{"manual_stop", 0}, {"text_written", 10}}, json{{"total_ms", 3}},
         json{{"level", "cold"}, {"outcome", "pasted"}, {"path", "cold"}, {"platform", "mac"}, {"stop_to_paste_ms", 10}}},
        {"remote not an object", {{"manual_stop", 0}, {"text_written", 10}}, json("x"),
         json{{"level", "cold"}, {"outcome", "pasted"}, {"path", "cold"}, {"platform", "mac"}, {"stop_to_paste_ms", 10}}},
        {"no stop milestone", {{"text_written", 10}}, std::nullopt, std::nullopt},
        {"no end", {{"manual_stop", 10}}, std::nullopt, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(latency_report_event(c.events, c.remote), c.expected) << c.name;
}

}  // namespace
