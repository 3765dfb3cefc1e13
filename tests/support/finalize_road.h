// One stopped dictation through the whole finalization, in-process, on the
// simulated desktop of the writer's tests: fake engines (the installed one
// and the on-device fallback) answer from a script, the write target is the
// desk's focused field, and the records, trace events and history can be
// read back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"
#include "finalize/exit_hooks.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_exits.h"
#include "finalize/pipeline_transcribe.h"
#include "latency.h"
#include "stt/manager.h"
#include "support/finalize_handover.h"
#include "support/settings_env.h"
#include "support/writer_faults.h"

namespace testsupport {

// What the fake engines answer.
struct RoadScript {
    std::mutex m;
    std::string text = writer::kText;
    std::optional<std::string> error;
    std::optional<std::string> cleaned;  // none: the text comes back unchanged
    std::function<std::string(const std::string&)> cleanup_answer;  // when set, answers the clean-up
    std::function<void()> during;        // runs inside the transcription
    int transcriptions = 0;
    int cleanups = 0;
};

class RoadEngine : public stt::SttEngine {
public:
    explicit RoadEngine(std::shared_ptr<RoadScript> s) : s_(std::move(s)) {}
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
        ++s_->cleanups;
        if (s_->cleanup_answer) return s_->cleanup_answer(text);
        return s_->cleaned.value_or(text);
    }

private:
    std::shared_ptr<RoadScript> s_;
};

inline std::vector<float> speech(double seconds = 1.5) { return std::vector<float>(size_t(seconds * 16000), 0.3f); }

class FinalizeRoad : public ::testing::Test {
public:
    void SetUp() override {
        latency::reset_for_tests();
        finalize::pipeline::set_overlay_backup_delay(std::chrono::milliseconds(1));
        finalize::pipeline::set_idle_unload_delay(std::chrono::milliseconds(1));
        script = std::make_shared<RoadScript>();
        local = std::make_shared<RoadScript>();
        stt::manager::set_factory_for_tests(
            [s = script](const config::AppConfig&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
                return std::unique_ptr<stt::SttEngine>(new RoadEngine(s));
            });
        // The on-device chain: a whisper.cpp model file when a row puts one
        // in the models folder.
        finalize::pipeline::set_whisper_factory_for_tests(
            [s = local](const std::filesystem::path&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
                return std::unique_ptr<stt::SttEngine>(new RoadEngine(s));
            });
        env.emplace();
        desk.emplace();
        auto& st = *env->state;
        st.settings.mode = config::AppMode::Local;
        st.settings.sttBackend = config::SttBackend::Whisper;
        st.settings.model = "ggml-small";
        st.settings.polish = "off";  // no clean-up unless a row asks
        st.keyboard = std::make_shared<const keyboard::KeyboardHandle>(*desk->keyboard);
    }
    void TearDown() override {
        desk.reset();
        env.reset();
        stt::manager::set_factory_for_tests(nullptr);
        finalize::pipeline::set_whisper_factory_for_tests(nullptr);
        finalize::pipeline::set_typing_idle_source(nullptr);
        finalize::exit_hooks::reset();
        finalize::pipeline::set_overlay_backup_delay(std::chrono::milliseconds(5000));
        finalize::pipeline::set_idle_unload_delay(std::chrono::milliseconds(300000));
    }

    // Starts dictation `id` as the session would and hands it to the
    // finalization (see hand_over).
    finalize::pipeline::Result finalize(uint64_t id, std::vector<float> samples,
                                        std::optional<config::AppConfig> recorded = {}) {
        return hand_over(env->app, *env->state, id, std::move(samples), std::move(recorded));
    }

    std::vector<nlohmann::json> records() {
        std::ifstream in(env->home.data() / "dictation.jsonl");
        std::vector<nlohmann::json> out;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::vector<nlohmann::ordered_json> traces() {
        std::vector<nlohmann::ordered_json> out;
        for (auto& e : env->events_named("latency-trace")) out.push_back(e.payload);
        return out;
    }
    bool logged(const std::string& part) {
        for (auto& r : env->logs.records())
            if (r.message.find(part) != std::string::npos) return true;
        return false;
    }
    // What the write reported, from the pipeline's own line.
    std::optional<std::string> write_outcome() {
        const std::string tag = "[finalize] wrote ";
        for (auto& r : env->logs.records()) {
            if (r.message.rfind(tag, 0) != 0) continue;
            auto via = r.message.find(" via ");
            if (via == std::string::npos) continue;
            auto name = r.message.substr(via + 5);
            return name.substr(0, name.find(' '));
        }
        return std::nullopt;
    }
    std::optional<std::string> history_front() {
        std::lock_guard l(env->state->history_mutex);
        if (env->state->history.empty()) return std::nullopt;
        return env->state->history.front();
    }
    // The field of the dictation's application; it goes with its application.
    std::optional<std::string> field_value() {
        auto f = desk->desktop->field(desk->field);
        if (!f) return std::nullopt;
        return textunits::to_utf8(f->value);
    }

    std::shared_ptr<RoadScript> script;  // the installed engine
    std::shared_ptr<RoadScript> local;   // the on-device fallback
    std::optional<testsupport::SettingsEnv> env;
    std::optional<writer::Desk> desk;
};

}  // namespace testsupport
