// One stopped dictation through the whole finalization on the simulated
// desktop: the write target, the engine, the writer, the records, the trace
// and the user's clipboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "finalize/exit_hooks.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_exits.h"
#include "jsonutil.h"
#include "latency.h"
#include "stt/manager.h"
#include "support/finalize_road.h"
#include "support/writer_faults.h"

namespace {

using namespace std::chrono_literals;
namespace fp = finalize::pipeline;
namespace tw = testsupport::writer;
using fp::WriteOutcome;

using testsupport::speech;

// The road of one dictation, and what reached the pages.
class FinalizeRun : public testsupport::FinalizeRoad {
public:
    // A payload that is a JSON string is returned bare and anything else as its JSON dump, so
    // tests can compare or search both kinds as plain text.
    std::vector<std::string> payloads(const std::string& event) {
        std::vector<std::string> out;
        for (auto& e : env->events_named(event))
            out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
        return out;
    }
};

// The whole road for one short dictation. The same text is looked for in the document, the
// transcript event, the stored record and the history, so a stage that changed or dropped it shows
// up at its own check.
TEST_F(FinalizeRun, WritesAtTheCaretRecordsItAndGivesTheClipboardBack) {
    ASSERT_TRUE(finalize(5, speech()));
    EXPECT_EQ(tw::occurrences(desk->value(), "the report is ready"), 1u) << desk->value();
    EXPECT_EQ(payloads("transcript"), std::vector<std::string>{"the report is ready"});
    auto t = traces();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["status"], "ok");
    EXPECT_EQ(t[0]["backend"], "whisper");
    EXPECT_TRUE(t[0]["events"].contains("text_written"));
    // Each stage is timed once.
    std::map<std::string, int> spans;
    // operator[] starts a new name at 0, so a stage timed twice ends at 2 and fails the loop
    // below.
    for (auto& span : t[0]["spans"]) ++spans[span["name"].get<std::string>()];
    for (auto& [name, n] : spans) EXPECT_EQ(n, 1) << name;
    // The loop can only judge names that were seen. Here a missing span reads as 0, so this line
    // proves that the stage was timed at all.
    EXPECT_EQ(spans["continuation_detect"], 1);
    auto rec = records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["typed"], "the report is ready");
    // The record spells the backend with a capital, while the trace label above is lower case.
    EXPECT_EQ(rec[0]["backend"], "Whisper");
    EXPECT_EQ(rec[0]["app"], "org.example.Editor");
    EXPECT_EQ(rec[0]["latency"]["status"], "ok");
    EXPECT_EQ(env->state->history.front(), "the report is ready");
    // While the restore window is open the board may still hold the dictated text, so the user's
    // items are compared only after it has passed.
    ASSERT_TRUE(desk->pass_restore_window());
    EXPECT_EQ(desk->keys->board->items(), desk->user_items);
}

TEST_F(FinalizeRun, TheTraceIsLabelledWithTheBackendTheDictationUsed) {
    // Recorded on this Mac; by the end the user has switched to Cloud.
    auto recorded = env->state->settings_copy();
    // Only the live settings change. The copy taken above stays on whisper and is handed to
    // finalize() as what the dictation was recorded with.
    env->state->settings.sttBackend = config::SttBackend::OpenAiCompatible;
    env->state->settings.mode = config::AppMode::Cloud;
    (void)finalize(6, speech(), recorded);
    auto t = traces();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["backend"], "whisper") << "not the Cloud backend chosen after the snapshot was taken";
}

TEST_F(FinalizeRun, ACloudDictationWhoseUserSwitchedToLocalWhileRecordingIsFinishedOnDeviceWithoutAWarning) {
    // Recorded in Cloud mode; the user switched to on-device before the stop,
    // and the on-device engine cannot be built: no engine is installed.
    auto recorded = env->state->settings_copy();
    recorded.sttBackend = config::SttBackend::OpenAiCompatible;
    recorded.mode = config::AppMode::Cloud;
    // Building the configured engine fails, so the transcript has to come from the on-device
    // fallback.
    stt::manager::set_factory_for_tests([](const config::AppConfig&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
        return std::unexpected(stt::Error("the model is not downloaded"));
    });
    local->text = "said in the cloud, finished here";
    std::filesystem::create_directories(config::models_dir());
    // The fallback looks for model files on disk, so one has to exist before the stop.
    std::ofstream(config::models_dir() / "ggml-base.bin") << "model";

    ASSERT_TRUE(finalize(12, speech(), recorded));
    EXPECT_TRUE(env->logs.contains(logging::Level::Info, "[stt] not a Cloud dictation now — transcribing it on-device"));
    for (auto& toast : payloads("toast"))
        EXPECT_EQ(toast.find("Remote pipeline unavailable"), std::string::npos) << toast;
    {
        std::lock_guard l(env->state->active_path_mutex);
        EXPECT_EQ(env->state->active_path, "on-device");
    }
    EXPECT_EQ(tw::occurrences(desk->value(), "said in the cloud, finished here"), 1u) << desk->value();
}

TEST_F(FinalizeRun, ADuplicateOrOlderStopIsSkipped) {
    ASSERT_TRUE(finalize(8, speech()));
    auto& st = *env->state;
    auto guard = st.session_lock->try_lock_owned();
    ASSERT_TRUE(guard);
    // run() takes over the session lock and returns true for a skipped stop as well. Id 8 equals
    // the last finished one and 7 is below it; neither may transcribe or record again.
    EXPECT_TRUE(fp::run(env->app, std::move(*guard), 8));
    auto older = st.session_lock->try_lock_owned();
    ASSERT_TRUE(older) << "the duplicate gave the session lock back";
    EXPECT_TRUE(fp::run(env->app, std::move(*older), 7));
    EXPECT_EQ(script->transcriptions, 1);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(env->logs.contains(logging::Level::Warn, "skipping duplicate stop"));
    // The older stop has to give the lock back too, or the next dictation could not start.
    EXPECT_FALSE(st.session_lock->is_locked());
}

TEST_F(FinalizeRun, TooLittleSpeechEndsBlankWithoutTranscribing) {
    // At 16 kHz, 16000 silent samples are 1000 ms and the 2400 loud ones add 150 ms, which makes
    // the 1150 ms in the log line.
    std::vector<float> samples(16000, 0.0f);
    samples.insert(samples.end(), 2400, 0.3f);  // 150 ms of speech
    ASSERT_TRUE(finalize(9, samples));
    EXPECT_EQ(script->transcriptions, 0);
    EXPECT_TRUE(env->logs.contains(logging::Level::Info, "ms of speech in 1150 ms of audio — blank, not transcribed"));
    auto rec = records();
    // A blank dictation still leaves one record, with empty text and a duration of 0.
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["typed"], "");
    EXPECT_EQ(rec[0]["duration_ms"], 0);
    EXPECT_EQ(rec[0]["latency"]["status"], "blank");
    EXPECT_EQ(desk->value(), "Dear team,");
}

}  // namespace
