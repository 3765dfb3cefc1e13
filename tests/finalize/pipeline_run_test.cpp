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
    // Each stage is timed once.
    std::map<std::string, int> spans;
    for (auto& span : t[0]["spans"]) ++spans[span["name"].get<std::string>()];
    for (auto& [name, n] : spans) EXPECT_EQ(n, 1) << name;
    EXPECT_EQ(spans["continuation_detect"], 1);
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

}  // namespace
