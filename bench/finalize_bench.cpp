// Stop-to-caret benchmark: the program's own time from the stop of a
// dictation to its text verified at the caret, over 200 dictations, with an
// engine and a field that answer at once.
//
// Each dictation goes through the whole finalization as the program runs it
// (`finalize::pipeline::run` on the calling thread: the stop, the settings
// and write target, the body's stages, the clipboard-staged writer and its
// read-back, the follow-ups), on the simulated desktop: one application in
// front with a focused field, the simulated keyboard and clipboard, and the
// user's own clipboard (text with a rich twin, and an image) to stage over
// and give back. The speech engine is an in-process engine that answers at
// once (the local Whisper route), and the default settings' clean-up runs
// through it too. A second row starts from the dictation log of a year's use,
// which continuation detection reads whole.
//
// The waits the finalization prescribes are not slept:
//   - the writer's polls and the delayed clipboard restore run on the
//     writer's injectable clock, here a virtual one (the first read-back
//     comes after one 30 ms poll; the 600 ms restore runs between
//     dictations, outside the measurement);
//   - the keyboard worker's 8 ms hold of the ⌘V is set to 0.
// The "waits_skipped_ms" counter says how much prescribed waiting each
// dictation skipped; the figures are the work beyond it.
//
// The latency trace measures every stage. Its clocks are injected at a
// thousand times their rate, so the trace's "milliseconds" are microseconds
// and the stage split has microsecond resolution. Counters (all in ms):
//   median_ms, p99_ms    stop ("manual_stop") to "text_written"
//   run_median_ms        the whole finalization, follow-ups included
//   <span>_ms            each trace span's median ("audio_stop", "stt", "verify", …)
//   between_spans_ms     the median of the time within stop-to-text that no span covers
//
// The transcription and the clean-up each run on a thread of their own: on
// a machine whose cores are all busy, each hand-over waits for a time slice
// (a few ms), which shows in "stt_ms" and "cleanup_ms" and not in CPU time.
//
// Target: median under 60 ms beyond the prescribed waits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "auth.h"
#include "axcaret.h"
#include "finalize/exit_hooks.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_exits.h"
#include "keyboard.h"
#include "latency.h"
#include "logging.h"
#include "platform/headless.h"
#include "platform/keystore.h"
#include "stt/engine.h"
#include "stt/manager.h"
#include "stt/whisper_local.h"
#include "support/fake_keystore.h"
#include "support/tiny_whisper_model.h"
#include "support/temp_home.h"
#include "support/finalize_handover.h"
#include "support/writer_faults.h"

namespace {

using namespace std::chrono_literals;
namespace fp = finalize::pipeline;
namespace tw = testsupport::writer;
using Steady = std::chrono::steady_clock;

constexpr int kDictations = 200;
constexpr int kWarmUp = 3;
const std::u16string kFieldText = u"Dear team,";
const std::string kTranscript = "the report is ready for review";

// An engine that has the transcript ready the moment it is asked.
class InstantEngine : public stt::SttEngine {
public:
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string&,
                                                     const stt::StyleContext&) const override {
        return stt::TranscriptionResult{kTranscript, std::nullopt, std::nullopt};
    }
    std::string cleanup(const std::string& text, const std::string&) const override { return text; }
};

// The latency trace's clocks at a thousand times their rate: its
// millisecond fields read as microseconds.
class MicroTraceClocks {
public:
    MicroTraceClocks()
        : origin_(Steady::now()),
          wall_origin_(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()) {
        latency::set_clocks_for_tests(
            {[this] {
                 return wall_origin_ +
                        std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - origin_).count();
             },
             [this] { return origin_ + (Steady::now() - origin_) * 1000; }});
    }
    ~MicroTraceClocks() { latency::set_clocks_for_tests({}); }

private:
    Steady::time_point origin_;
    int64_t wall_origin_;
};

// The program's log as it runs: app.log in the data folder at info level;
// the standard-error mirror goes nowhere.
class QuietFileLog {
public:
    explicit QuietFileLog(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        file_ = std::fopen((dir / "app.log").c_str(), "a");
        null_ = std::fopen("/dev/null", "w");
        logging::replace_logger_for_tests(std::make_shared<logging::FileLogger>(file_, null_));
        logging::set_max_level(logging::Level::Info);
    }
    // The logger closes both files when it goes.
    ~QuietFileLog() { logging::replace_logger_for_tests(nullptr); }

private:
    std::FILE* file_ = nullptr;
    std::FILE* null_ = nullptr;
};

// The speech engine of a run: one that answers at once, or the on-device
// preset's whisper.cpp server (the one shipped beside the program) on a
// model whose every transcription is the transcript.
enum class EngineKind { Instant, OnDeviceWhisper };

// The program around the finalization: a fresh HOME, the shared state on a
// headless application, the simulated desktop, the engine.
struct Program {
    testsupport::TempHome home;
    QuietFileLog log{home.data()};
    MicroTraceClocks clocks;
    std::shared_ptr<testsupport::FakeKeyStore> keystore = std::make_shared<testsupport::FakeKeyStore>();
    platform::framework::HeadlessApp app{platform::framework::Context{}, platform::framework::Callbacks{}};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::optional<tw::Desk> desk;

    explicit Program(EngineKind engine = EngineKind::Instant) {
        platform::keystore::set_system_for_tests(keystore);
        latency::reset_for_tests();
        fp::set_overlay_backup_delay(1ms);
        fp::set_idle_unload_delay(1ms);
        if (engine == EngineKind::Instant)
            stt::manager::set_factory_for_tests([](const config::AppConfig&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
                return std::unique_ptr<stt::SttEngine>(new InstantEngine());
            });
        state->settings = config::load_config();
        state->auth = auth::AuthState::create();
        app.manage<app::AppState>(state);
        desk.emplace(kFieldText);
        // The ⌘V's prescribed hold is not slept.
        keyboard::Limits limits;
        limits.key_hold = 0ms;
        keyboard::set_limits_for_tests(limits);
        state->settings.mode = config::AppMode::Local;
        state->settings.sttBackend = config::SttBackend::Whisper;
        state->settings.model = "ggml-small";
        if (engine == EngineKind::OnDeviceWhisper) {
            // The on-device preset on a machine without an MLX interpreter;
            // the first dictation's reconcile starts the server.
            stt::whisper::set_mlx_python_for_tests(false);
            state->settings.sttBackend = config::SttBackend::Mlx;
            state->settings.model = "whisper-large-v3-turbo";
            state->settings.cleanupEnabled = false;
            testsupport::write_tiny_whisper_model(config::models_dir() / "ggml-tiny.bin",
                                                  {" the", " report", " is", " ready", " for", " review"});
        }
        state->keyboard = std::make_shared<const keyboard::KeyboardHandle>(*desk->keyboard);
    }
    ~Program() {
        state->keyboard.reset();
        desk.reset();
        stt::manager::set_factory_for_tests(nullptr);
        stt::manager::drop_engine(*state);
        stt::whisper::set_mlx_python_for_tests(std::nullopt);
        finalize::exit_hooks::reset();
        fp::set_overlay_backup_delay(5000ms);
        fp::set_idle_unload_delay(300000ms);
        platform::keystore::set_system_for_tests(nullptr);
    }

    // One dictation as the session hands it over at a manual stop.
    // Returns whether it ended well.
    bool dictate(uint64_t id, const std::vector<float>& samples) {
        return testsupport::hand_over(app, *state, id, samples).has_value();
    }

    // Between dictations: the restore window passes, the field is as before.
    bool reset_between() {
        if (!desk->pass_restore_window()) return false;
        desk->desktop->set_field(desk->field, {kFieldText, int64_t(kFieldText.size()), 0});
        return true;
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// The stages of one closed trace, in microseconds: stop to text, each
// span that ended before the text was written (a span recorded twice, one
// inside the other, counts once), and the time within stop to text that no
// span covers.
struct StageTimes {
    int64_t stop_to_text_us = -1;
    std::map<std::string, int64_t> span_us;
    int64_t uncovered_us = 0;
};

StageTimes stages_of(const nlohmann::json& trace) {
    StageTimes out;
    const auto& events = trace.at("events");
    if (!events.contains("manual_stop") || !events.contains("text_written")) return out;
    const int64_t started = trace.at("started_at").get<int64_t>();
    const int64_t stop = events.at("manual_stop").get<int64_t>() - started;
    const int64_t written = events.at("text_written").get<int64_t>() - started;
    out.stop_to_text_us = written - stop;
    std::vector<std::pair<int64_t, int64_t>> covered;
    for (const auto& span : trace.at("spans")) {
        const int64_t start = span.at("start").get<int64_t>();
        const int64_t dur = span.at("dur").get<int64_t>();
        if (start + dur > written || start < stop) continue;
        auto& kept = out.span_us[span.at("name").get<std::string>()];
        kept = std::max(kept, dur);
        covered.emplace_back(start, start + dur);
    }
    std::sort(covered.begin(), covered.end());
    int64_t reached = stop, in_spans = 0;
    for (auto [from, to] : covered) {
        from = std::max(from, reached);
        if (to > from) {
            in_spans += to - from;
            reached = to;
        }
    }
    out.uncovered_us = out.stop_to_text_us - in_spans;
    return out;
}

// A `dictation.jsonl` as months of use leave it: `records` records of
// earlier days, each with its latency trace (about 1.3 KB a line).
void seed_log(const std::filesystem::path& data, int records) {
    if (records <= 0) return;
    std::filesystem::create_directories(data);
    nlohmann::json rec = {{"ts", "2026-06-02T09:41:07.118000000+00:00"},
                          {"duration_ms", 4200},
                          {"backend", "Whisper"},
                          {"model", "ggml-small"},
                          {"stt_engine", "ggml-small"},
                          {"cleanup_enabled", true},
                          {"cleanup_model", "gemma-2-2b"},
                          {"style", "polished"},
                          {"app", "org.example.Mail"},
                          {"continuation", false},
                          {"streaming_preview", ""},
                          {"raw", "thanks for the notes I will send the figures by friday"},
                          {"corrected", "Thanks for the notes. I will send the figures by Friday."},
                          {"llm_cleaned", nullptr},
                          {"typed", "Thanks for the notes. I will send the figures by Friday."}};
    nlohmann::json spans = nlohmann::json::array();
    for (const char* name : {"audio_stop", "style_resolve", "continuation_detect", "stt", "foreground", "cleanup",
                             "idle_wait", "reanchor", "caret_check", "clipboard_set", "verify"})
        spans.push_back({{"dur", 41}, {"name", name}, {"start", 1200}});
    rec["latency"] = {{"backend", "whisper"},
                      {"events", {{"finalize_done", 1780393267118}, {"manual_stop", 1780393265120},
                                  {"text_written", 1780393266990}, {"trigger", 1780393260918}}},
                      {"id", 812},
                      {"network_ms", -1},
                      {"spans", spans},
                      {"speech_ms", 3900},
                      {"started_at", 1780393260918},
                      {"status", "ok"},
                      {"stop_to_text_ms", 1870},
                      {"total_ms", 6200}};
    const std::string line = rec.dump() + "\n";
    std::ofstream out(data / "dictation.jsonl", std::ios::binary);
    for (int i = 0; i < records; ++i) out << line;
}

void stop_to_caret(benchmark::State& bench, EngineKind engine) {
    Program program(engine);
    if (engine == EngineKind::Instant) seed_log(program.home.data(), static_cast<int>(bench.range(0)));
    // 1.5 s of clear speech.
    const std::vector<float> samples(24000, 0.3f);
    uint64_t id = 100;

    for (int i = 0; i < kWarmUp; ++i) {
        if (!program.dictate(++id, samples) || !program.reset_between()) {
            bench.SkipWithError("a warm-up dictation failed");
            return;
        }
    }

    std::vector<double> stop_to_text, runs;
    std::map<std::string, std::vector<double>> spans;
    std::vector<double> between;
    double waits_ms = 0;
    int written = 0;
    auto fail = [&bench](const char* why) {
        bench.ResumeTiming();
        bench.SkipWithError(why);
    };

    for (auto _ : bench) {
        const auto virtual_before = program.desk->clock->elapsed();
        const auto t0 = Steady::now();
        const bool ok = program.dictate(++id, samples);
        const auto t1 = Steady::now();
        const auto virtual_slept = program.desk->clock->elapsed() - virtual_before;

        bench.PauseTiming();
        if (!ok) {
            fail("a dictation failed");
            break;
        }
        nlohmann::json trace;
        {
            std::lock_guard l(program.state->traces_mutex);
            if (!program.state->traces.empty()) trace = program.state->traces.back();
        }
        const StageTimes st = trace.is_object() ? stages_of(trace) : StageTimes{};
        if (st.stop_to_text_us < 0 || trace.value("status", "") != "ok" ||
            tw::occurrences(program.desk->value(), kTranscript) != 1) {
            fail("the text was not verified at the caret");
            break;
        }
        ++written;
        stop_to_text.push_back(st.stop_to_text_us / 1000.0);
        runs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        for (const auto& [name, us] : st.span_us) spans[name].push_back(us / 1000.0);
        between.push_back(st.uncovered_us / 1000.0);
        // The ⌘V's 8 ms hold, and what the writer slept on its clock.
        waits_ms += 8.0 + std::chrono::duration<double, std::milli>(virtual_slept).count();
        if (!program.reset_between()) {
            fail("the clipboard restore did not finish");
            break;
        }
        bench.ResumeTiming();
    }
    if (written == 0) return;

    bench.counters["dictations"] = written;
    bench.counters["median_ms"] = median(stop_to_text);
    bench.counters["p99_ms"] = percentile(stop_to_text, 99);
    bench.counters["max_ms"] = *std::max_element(stop_to_text.begin(), stop_to_text.end());
    bench.counters["run_median_ms"] = median(runs);
    bench.counters["run_p99_ms"] = percentile(runs, 99);
    bench.counters["waits_skipped_ms"] = waits_ms / written;
    bench.counters["between_spans_ms"] = median(between);
    for (auto& [name, values] : spans) {
        // A span that only some dictations have counts as 0 in the others.
        values.resize(std::max<size_t>(values.size(), size_t(written)), 0.0);
        bench.counters[name + "_ms"] = median(values);
    }

    if (engine == EngineKind::OnDeviceWhisper) {
        // The server's own request time: the same recording sent straight to
        // the kept engine (WAV, loopback HTTP, the server's inference), and
        // what the program adds around it from the stop to the text.
        std::vector<double> requests;
        for (int i = 0; i < 50; ++i) {
            const auto t0 = Steady::now();
            std::lock_guard slot(program.state->engine_mutex);
            if (!program.state->engine || !program.state->engine->transcribe(samples, "en", {})) {
                bench.SkipWithError("the kept engine did not answer");
                return;
            }
            requests.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        }
        bench.counters["server_request_ms"] = median(requests);
        bench.counters["beyond_server_ms"] = median(stop_to_text) - median(requests);
    }
}

void BM_StopToCaret(benchmark::State& bench) { stop_to_caret(bench, EngineKind::Instant); }

// The on-device preset where no MLX interpreter exists: the whisper.cpp
// server shipped beside the program, started once and kept between
// dictations. Target: beyond_server_ms (the program's own share of stop to
// text beyond the server's request) at most 30 ms.
void BM_StopToCaretOnDevice(benchmark::State& bench) { stop_to_caret(bench, EngineKind::OnDeviceWhisper); }
// A fresh log, and the log of a year at 55 dictations a day (about 26 MB).
BENCHMARK(BM_StopToCaret)
    ->ArgName("log_records")
    ->Arg(0)
    ->Arg(20000)
    ->Iterations(kDictations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToCaretOnDevice)->Iterations(kDictations)->Unit(benchmark::kMillisecond);

}  // namespace
