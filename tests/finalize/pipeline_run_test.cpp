// One stopped dictation through the whole finalization on the simulated
// desktop: the write target, the engine, the writer, the records, the trace
// and the user's clipboard.
#include <gtest/gtest.h>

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
#include "support/settings_env.h"
#include "support/writer_faults.h"

namespace {

using namespace std::chrono_literals;
namespace fp = finalize::pipeline;
namespace tw = testsupport::writer;
using fp::WriteOutcome;

// What the fake engine answers; shared by every engine the manager builds.
struct Script {
    std::mutex m;
    std::string text = "the report is ready";
    std::optional<std::string> error;
    std::optional<std::string> cleaned;  // none: the text unchanged
    std::function<void()> during;        // runs inside the transcription
    int transcriptions = 0;
};

class FakeEngine : public stt::SttEngine {
public:
    explicit FakeEngine(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string&,
                                                     const stt::StyleContext&) const override {
        std::function<void()> during;
        {
            std::lock_guard l(s_->m);
            ++s_->transcriptions;
            during = s_->during;
        }
        if (during) during();
        std::lock_guard l(s_->m);
        if (s_->error) return std::unexpected(stt::Error(*s_->error));
        return stt::TranscriptionResult{s_->text, std::nullopt, std::nullopt};
    }
    std::string cleanup(const std::string& text, const std::string&) const override {
        std::lock_guard l(s_->m);
        return s_->cleaned.value_or(text);
    }

private:
    std::shared_ptr<Script> s_;
};

// 1.5 s of loud audio: clearly speech.
std::vector<float> speech(double seconds = 1.5) { return std::vector<float>(size_t(seconds * 16000), 0.3f); }

class FinalizeRun : public ::testing::Test {
public:
    void SetUp() override {
        latency::reset_for_tests();
        fp::set_overlay_backup_delay(1ms);
        fp::set_idle_unload_delay(1ms);
        script = std::make_shared<Script>();
        stt::manager::set_factory_for_tests([s = script](const config::AppConfig&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
            return std::unique_ptr<stt::SttEngine>(new FakeEngine(s));
        });
        env.emplace();
        desk.emplace();
        auto& st = *env->state;
        st.settings.mode = config::AppMode::Local;
        st.settings.sttBackend = config::SttBackend::Whisper;
        st.settings.model = "ggml-small";
        st.settings.polish = "off";  // no clean-up unless a test asks
        st.keyboard = std::make_shared<const keyboard::KeyboardHandle>(*desk->keyboard);
    }
    void TearDown() override {
        desk.reset();
        env.reset();
        stt::manager::set_factory_for_tests(nullptr);
        finalize::exit_hooks::reset();
        fp::set_overlay_backup_delay(5000ms);
        fp::set_idle_unload_delay(300000ms);
    }

    // Starts dictation `id` as the session would and hands it over.
    fp::Result finalize(uint64_t id, std::vector<float> samples, std::optional<config::AppConfig> recorded = {}) {
        auto& st = *env->state;
        st.session_id = id;
        {
            std::lock_guard l(st.session_config_mutex);
            st.session_config = std::make_pair(
                id, std::make_shared<const config::AppConfig>(recorded ? *recorded : st.settings_copy()));
        }
        st.target_pid = tw::kPid;
        {
            std::lock_guard l(st.saved_field_mutex);
            st.saved_field = axcaret::macos::focused_element();
        }
        {
            std::lock_guard l(st.target_bundle_id_mutex);
            st.target_bundle_id = "org.example.Editor";
        }
        latency::begin(id);
        latency::event_for(id, "manual_stop");
        samples_override = std::move(samples);
        auto guard = st.session_lock->try_lock_owned();
        EXPECT_TRUE(guard.has_value());
        // The capture holds what the test recorded.
        return run_with_samples(id, std::move(*guard));
    }

    fp::Result run_with_samples(uint64_t id, asynclock::OwnedGuard guard) {
        // No capture thread here: the stop gives what the test put in.
        fp::set_audio_stop_for_tests([this] { return samples_override; });
        auto r = fp::run(env->app, std::move(guard), id);
        fp::set_audio_stop_for_tests(nullptr);
        return r;
    }

    std::vector<nlohmann::json> records() {
        std::ifstream in(env->home.data() / "dictation.jsonl");
        std::vector<nlohmann::json> out;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::vector<std::string> payloads(const std::string& event) {
        std::vector<std::string> out;
        for (auto& e : env->events_named(event)) out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
        return out;
    }
    std::vector<nlohmann::ordered_json> traces() {
        std::vector<nlohmann::ordered_json> out;
        for (auto& e : env->events_named("latency-trace")) out.push_back(e.payload);
        return out;
    }

    std::shared_ptr<Script> script;
    std::optional<testsupport::SettingsEnv> env;
    std::optional<tw::Desk> desk;
    std::vector<float> samples_override;
};

TEST_F(FinalizeRun, WritesAtTheCaretRecordsItAndGivesTheClipboardBack) {
    ASSERT_TRUE(finalize(5, speech()));
    EXPECT_EQ(tw::occurrences(desk->value(), "the report is ready"), 1u) << desk->value();
    EXPECT_EQ(payloads("transcript"), std::vector<std::string>{"the report is ready"});
    auto t = traces();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["status"], "ok");
    EXPECT_EQ(t[0]["backend"], "whisper");
    EXPECT_TRUE(t[0]["events"].contains("text_written"));
    auto rec = records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["typed"], "the report is ready");
    EXPECT_EQ(rec[0]["backend"], "Whisper");
    EXPECT_EQ(rec[0]["app"], "org.example.Editor");
    EXPECT_EQ(rec[0]["latency"]["status"], "ok");
    EXPECT_EQ(env->state->history.front(), "the report is ready");
    ASSERT_TRUE(desk->pass_restore_window());
    EXPECT_EQ(desk->keys->board->items(), desk->user_items);
}

TEST_F(FinalizeRun, TheTraceIsLabelledWithTheBackendTheDictationUsed) {
    // Recorded on this Mac; by the end the user has switched to Cloud.
    auto recorded = env->state->settings_copy();
    env->state->settings.sttBackend = config::SttBackend::OpenAiCompatible;
    env->state->settings.mode = config::AppMode::Cloud;
    (void)finalize(6, speech(), recorded);
    auto t = traces();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["backend"], "whisper") << "not the Cloud backend chosen after the snapshot was taken";
}

TEST_F(FinalizeRun, ADuplicateOrOlderStopIsSkipped) {
    ASSERT_TRUE(finalize(8, speech()));
    auto& st = *env->state;
    auto guard = st.session_lock->try_lock_owned();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(fp::run(env->app, std::move(*guard), 8));
    auto older = st.session_lock->try_lock_owned();
    ASSERT_TRUE(older) << "the duplicate gave the session lock back";
    EXPECT_TRUE(fp::run(env->app, std::move(*older), 7));
    EXPECT_EQ(script->transcriptions, 1);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(env->logs.contains(logging::Level::Warn, "skipping duplicate stop"));
    EXPECT_FALSE(st.session_lock->is_locked());
}

TEST_F(FinalizeRun, TooLittleSpeechEndsBlankWithoutTranscribing) {
    std::vector<float> samples(16000, 0.0f);
    samples.insert(samples.end(), 2400, 0.3f);  // 150 ms of speech
    ASSERT_TRUE(finalize(9, samples));
    EXPECT_EQ(script->transcriptions, 0);
    EXPECT_TRUE(env->logs.contains(logging::Level::Info, "ms of speech in 1150 ms of audio — blank, not transcribed"));
    auto rec = records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["typed"], "");
    EXPECT_EQ(rec[0]["duration_ms"], 0);
    EXPECT_EQ(rec[0]["latency"]["status"], "blank");
    EXPECT_EQ(desk->value(), "Dear team,");
}

// The pipeline's rows of the fault matrix: in every row the outcome is the
// one intended, nothing counts as typed unless the field shows it, the text
// is somewhere (field, clipboard or history) and the user's clipboard is
// not left overwritten.
TEST_F(FinalizeRun, FaultMatrixOfThePipeline) {
    struct Row {
        const char* name;
        std::function<void(FinalizeRun&)> arrange;
        double seconds;
        bool ok;             // the body's result
        const char* status;  // the trace
        bool in_field;
        bool in_history;
        tw::Clip clip;
    };
    const std::vector<Row> rows = {
        {"the engine fails", [](FinalizeRun& f) { f.script->error = "server said 500"; }, 1.5, false, "aborted", false,
         false, tw::Clip::UserBack},
        {"the engine hears a filler in a short dictation", [](FinalizeRun& f) { f.script->text = "Thank you."; }, 1.0,
         true, "blank-transcript", false, false, tw::Clip::UserBack},
        {"the same words after a long dictation are written", [](FinalizeRun& f) { f.script->text = "Thank you."; },
         3.0, true, "ok", true, true, tw::Clip::UserBack},
        {"a blank-audio marker", [](FinalizeRun& f) { f.script->text = "[BLANK_AUDIO]"; }, 5.0, true,
         "blank-transcript", false, false, tw::Clip::UserBack},
        {"the front application changed during transcription: brought back",
         [](FinalizeRun& f) {
             f.script->during = [&f] { f.desk->other_app_takes_focus(); };
         },
         1.5, true, "ok", true, true, tw::Clip::UserBack},
        {"the dictation's application quit during transcription: kept",
         [](FinalizeRun& f) {
             f.script->during = [&f] {
                 f.desk->other_app_takes_focus();
                 f.desk->desktop->quit(tw::kPid);
             };
         },
         1.5, true, "foreground-failed", false, true, tw::Clip::Text},
        {"the clean-up loops: the raw text is written",
         [](FinalizeRun& f) {
             f.env->state->settings.polish = "medium";
             f.env->state->settings.style = "polished";
             f.script->cleaned = "the report the report the report the report the report the report is ready";
         },
         1.5, true, "ok", true, true, tw::Clip::UserBack},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        row.arrange(*this);
        const std::string before = desk->value();
        auto result = finalize(11, speech(row.seconds));
        EXPECT_EQ(result.has_value(), row.ok);
        auto t = traces();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0]["status"], row.status);
        const std::string expected = script->text;
        // The field is gone with its application in one row.
        const auto state_now = desk->desktop->field(desk->field);
        const std::string now = state_now ? textunits::to_utf8(state_now->value) : before;
        const bool shown = tw::occurrences(now, expected) == 1;
        EXPECT_EQ(shown, row.in_field) << now;
        if (!row.in_field) {
            EXPECT_EQ(now, before);
        }
        for (auto& rec : records()) {
            if (!shown) {
                EXPECT_EQ(rec["typed"], "") << "nothing counts as typed unless the field shows it";
            }
        }
        const bool in_history = !env->state->history.empty() && env->state->history.front() == expected;
        EXPECT_EQ(in_history, row.in_history);
        ASSERT_TRUE(desk->pass_restore_window());
        switch (row.clip) {
            case tw::Clip::UserBack: EXPECT_EQ(desk->keys->board->items(), desk->user_items); break;
            case tw::Clip::Text: EXPECT_EQ(tw::occurrences(desk->clipboard_text().value_or(""), expected), 1u); break;
            case tw::Clip::OtherCopy: break;
        }
        if (!row.ok) {
            EXPECT_FALSE(payloads("status-changed").empty());
            EXPECT_EQ(payloads("status-changed").back(), "idle") << "a failed body still rests the overlay";
        }
    }
}

// The writer's own faults, met through the whole pipeline.
TEST_F(FinalizeRun, WriterFaultsThroughThePipeline) {
    for (const auto& row : tw::writer_fault_rows()) {
        // Rows that script the write target themselves belong to the writer.
        const std::string name = row.name;
        if (name.find("focus") != std::string::npos || name.find("switch") != std::string::npos ||
            name.find("reshape") != std::string::npos || name.find("late") != std::string::npos ||
            name.find("every") != std::string::npos || name.find("user copies") != std::string::npos)
            continue;
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        finalize::Contract scratch = desk->contract();
        row.before(*desk, scratch);
        ASSERT_TRUE(finalize(12, speech()));
        if (row.after) row.after(*desk);
        auto rec = records();
        ASSERT_EQ(rec.size(), 1u);
        const bool shown = tw::occurrences(desk->value(), tw::kText) == 1;
        if (row.field == tw::Field::TextOnce) {
            EXPECT_TRUE(shown) << desk->value();
        }
        if (!shown) {
            EXPECT_EQ(rec[0]["typed"], "");
        }
        ASSERT_TRUE(desk->pass_restore_window());
        switch (row.clipboard) {
            case tw::Clip::UserBack: EXPECT_EQ(desk->keys->board->items(), desk->user_items); break;
            case tw::Clip::Text: EXPECT_EQ(tw::occurrences(desk->clipboard_text().value_or(""), tw::kText), 1u); break;
            case tw::Clip::OtherCopy: EXPECT_EQ(desk->keys->board->items(), tw::kOtherCopy); break;
        }
    }
}

}  // namespace
