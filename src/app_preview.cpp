// The live preview of a dictation: the preview engine's builder, the loop
// that takes each phrase out of the capture once the speaker pauses, the
// step that transcribes it, and the two commands of the `streaming` switch.
#include "app.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <utility>

#include "finalize/neighbours.h"
#include "finalize/pipeline_stage_calls.h"
#include "hooks.h"
#include "languages.h"
#include "latency.h"
#include "logging.h"
#include "models.h"
#include "runtime.h"
#include "stt/sherpa.h"
#include "textunits.h"

namespace app {

namespace fw = platform::framework;

namespace {

// Held by a builder for its whole run.
std::mutex g_build_lock;

std::mutex g_server_mutex;
std::optional<PreviewServer> g_server;

std::optional<PreviewServer> preview_server() {
    std::lock_guard lock(g_server_mutex);
    return g_server;
}

// Takes the engine out of the slot; the caller drops it after the lock.
std::unique_ptr<stt::SttEngine> take_preview_engine(AppState& state) {
    std::lock_guard lock(state.preview_engine_mutex);
    return std::move(state.preview_engine);
}

// Matches the whole phrase exactly, case and spaces included: "[silence]" is dropped, "[silence]
// yes" is kept.
bool ignored_phrase(const std::string& phrase) {
    return phrase.empty() || phrase == "[BLANK]" || phrase == "[silence]" || phrase == "[ Silence ]" ||
           phrase == "[BLANK_AUDIO]";
}

// One dictation's loop.
struct PreviewRun {
    fw::AppHandle* app = nullptr;
    std::shared_ptr<AppState> state;
    std::shared_ptr<SessionClock> clock;
    uint64_t id = 0;
    std::shared_ptr<std::atomic<bool>> step_done;  // the step in flight, if any
};

void preview_tick(std::shared_ptr<PreviewRun> run);

void schedule_tick(std::shared_ptr<PreviewRun> run) {
    // The copy keeps the clock in hand after `run` has moved into the callback. One tick is
    // pending per run at a time, because a tick schedules its successor just once.
    auto clock = run->clock;
    clock->after(kPreviewTick, [run = std::move(run)]() mutable {
        AppUse use;
        if (!use) return;
        preview_tick(std::move(run));
    });
}

void preview_tick(std::shared_ptr<PreviewRun> run) {
    AppState& state = *run->state;
    // 1. This dictation no longer records: the loop ends.
    if (!state.recording->load() || state.session_id.load() != run->id) return;

    // 2. One step at a time.
    if (run->step_done) {
        // While a step runs, the phrase stays in the capture and can go on growing; the next step
        // gets it in one piece.
        if (!run->step_done->load()) return schedule_tick(std::move(run));
        run->step_done.reset();
    }

    if (!state.audio_handle.shared()) return schedule_tick(std::move(run));
    audio::SharedAudioState& audio = state.audio_handle.state();

    // 3-4. A phrase, and a pause after it.
    bool empty;
    {
        auto phrase = audio.preview.lock();
        empty = phrase->samples.empty();
    }
    const auto last_loud = static_cast<int64_t>(audio.last_loud_ms.load());
    if (empty || last_loud == 0) return schedule_tick(std::move(run));
    // Clamped for a stamp later than the clock's reading: 4,800 against 5,000 gives 0, not -200.
    const int64_t quiet = std::max<int64_t>(0, run->clock->wall_ms() - last_loud);
    if (quiet < kPreviewPauseMs) return schedule_tick(std::move(run));

    // 5. Only English (or detected) speech is previewed; other phrases are
    //    thrown away at every pause.
    std::string language;
    {
        std::lock_guard lock(state.settings_mutex);
        language = state.settings.language;
    }
    if (!languages::english_or_auto(language)) {
        auto phrase = audio.preview.lock();
        // Cleared and counted under one lock, so a holder of that lock never sees one change
        // without the other.
        phrase->samples.clear();
        ++phrase->resets;
        return schedule_tick(std::move(run));
    }

    // 6-7. The phrase leaves the capture once and goes to the step.
    std::vector<float> samples = audio::copy_out(audio.preview, true);
    if (!samples.empty()) {
        // The run holds the flag before the task starts, so the next tick sees this step as in
        // flight. The task gets its own copies of the state, the id and the flag, and can finish
        // after the loop has ended.
        auto done = std::make_shared<std::atomic<bool>>(false);
        run->step_done = done;
        runtime::spawn_blocking([app = run->app, state = run->state, samples = std::move(samples), id = run->id,
                                 done]() mutable { preview_step(app, state, std::move(samples), id, done); });
    }
    schedule_tick(std::move(run));
}

// Hands a transcript to the pill while the application is still there.
void deliver(fw::AppHandle* app, AppState& state, uint64_t id, const std::string& raw) {
    const std::string text = finalize::pipeline::clean_transcription(raw);
    AppUse use;
    if (!use || !app) return;
    append_overlay_preview(*app, state, id, text);
}

}  // namespace

void set_preview_server_for_tests(std::optional<PreviewServer> server) {
    std::lock_guard lock(g_server_mutex);
    g_server = std::move(server);
}

void build_preview_engine(AppState& state) {
    // Two dictations started close together each launch a builder. The second waits here and then
    // finds the first one's engine in the slot, so they don't both start a server on the same
    // port.
    std::lock_guard build(g_build_lock);
    const config::AppConfig s = state.settings_copy();

    // With the slot empty, `preview_step` turns to the streaming sidecar or the dictation's own
    // engine. A streaming model equal to the main one needs no second engine.
    if (s.sttBackend == config::SttBackend::Mlx || s.streamingModel == s.model) {
        take_preview_engine(state).reset();
        return;
    }
    const models::ModelEntry* row = models::find_model(s.streamingModel);
    if (!row || row->kind == models::ModelKind::Whisper) {
        logging::info("Streaming model '{}' is whisper-family — using selected model for streaming", s.streamingModel);
        take_preview_engine(state).reset();
        return;
    }
    const auto dir = config::models_dir();
    if (!models::is_downloaded(s.streamingModel, dir)) {
        // The two cases differ in what `preview_step` does without a preview engine: it gives up
        // under the API backend, but otherwise can fall back to the dictation's engine.
        if (s.sttBackend == config::SttBackend::OpenAiCompatible)
            logging::warn("Streaming model '{}' not downloaded + API backend selected → interim previews DISABLED "
                          "(remote gets final audio only)",
                          s.streamingModel);
        else
            logging::info("Streaming model '{}' not downloaded — using selected model for streaming",
                          s.streamingModel);
        take_preview_engine(state).reset();
        return;
    }
    {
        // An engine already in the slot is kept without comparing its model, so a new streaming
        // model takes effect only after the slot has been emptied.
        std::lock_guard lock(state.preview_engine_mutex);
        if (state.preview_engine) return;
    }

    const auto server = preview_server();
    const uint16_t port = server ? server->port : stt::sherpa::kPreviewPort;
    // Started without holding `preview_engine_mutex`, so a phrase that comes in meanwhile can
    // still go to the fallback engine.
    auto built = server ? stt::sherpa::SherpaEngine::create_with(server->program, *row, dir, port)
                        : stt::sherpa::SherpaEngine::create(*row, dir, port);
    if (!built) {
        logging::error("Failed to start streaming engine: {} — using selected model for streaming",
                       built.error().full());
        take_preview_engine(state).reset();
        return;
    }
    logging::info("Streaming preview engine ready ({}, port {})", s.streamingModel, port);
    // Declared outside the block so that a replaced engine is destroyed after the lock is
    // released.
    std::unique_ptr<stt::SttEngine> previous;
    {
        std::lock_guard lock(state.preview_engine_mutex);
        previous = std::exchange(state.preview_engine, std::move(*built));
    }
}

void start_live_preview(fw::AppHandle& app, uint64_t session_id) {
    auto state = app.state<AppState>();
    logging::spawn_named("kelvor-preview", [state] { build_preview_engine(*state); }).detach();
    interim_streaming_loop(app, session_id);
}

void interim_streaming_loop(fw::AppHandle& app, uint64_t session_id) {
    auto run = std::make_shared<PreviewRun>();
    run->app = &app;
    run->state = app.state<AppState>();
    run->clock = session_clock();
    run->id = session_id;
    schedule_tick(std::move(run));
}

void preview_step(fw::AppHandle* app, const std::shared_ptr<AppState>& state, std::vector<float> samples,
                  uint64_t session_id, const std::shared_ptr<std::atomic<bool>>& done) {
    // Sets the flag on every way out, early returns and exceptions included. Were it left false,
    // `preview_tick` would wait on this step at each tick and take no further phrase.
    struct SetDone {
        const std::shared_ptr<std::atomic<bool>>& flag;
        ~SetDone() { flag->store(true); }
    } set_done{done};

    // 1. Too short to say anything: dropped.
    if (samples.size() < kShortestPreviewPhrase) return;
    const config::AppConfig s = state->settings_copy();

    // 2. A Cloud dictation without a preview engine has no preview.
    bool have_preview_engine;
    {
        std::lock_guard lock(state->preview_engine_mutex);
        have_preview_engine = state->preview_engine != nullptr;
    }
    if (!have_preview_engine && s.sttBackend == config::SttBackend::OpenAiCompatible) return;

    // 3. The local streaming sidecar of the dictation's plan.
    if (s.sttBackend == config::SttBackend::Mlx) {
        bool planned;
        {
            std::lock_guard lock(state->mlx_plan_mutex);
            planned = state->mlx_plan.has_value();
        }
        if (planned) {
            auto text = finalize::neighbours::mlx_transcribe(session_id, finalize::neighbours::kStreamingPort,
                                                             samples, std::nullopt, "auto");
            // A failed request shows nothing: a planned dictation doesn't go on to the engines
            // below.
            if (text) deliver(app, *state, session_id, *text);
            return;
        }
    }

    // 4. The preview engine, else the dictation's own engine (never a
    //    Cloud one), each held for the whole request.
    const stt::StyleContext style;
    std::optional<std::string> heard;
    {
        // Held through the transcription, so dropping or replacing the engine waits until the
        // request is done. It is a `unique_lock` because the other branch has to release it early.
        std::unique_lock preview(state->preview_engine_mutex);
        if (state->preview_engine) {
            if (auto r = state->preview_engine->transcribe(samples, s.language, style)) heard = std::move(r->text);
        } else {
            // Released first, so a builder can fill the slot while the dictation's engine works,
            // and the two engine locks are not nested.
            preview.unlock();
            std::lock_guard engine(state->engine_mutex);
            bool remote;
            {
                std::lock_guard key(state->engine_key_mutex);
                // The key is read under `engine_mutex`, next to the engine it is tested with, and
                // not from the settings copy, which may differ by now.
                remote = state->engine_key && state->engine_key->backend == config::SttBackend::OpenAiCompatible;
            }
            if (!remote && state->engine)
                if (auto r = state->engine->transcribe(samples, s.language, style)) heard = std::move(r->text);
        }
    }
    // Runs after the engine locks are released. If the engine failed, the phrase gets no preview,
    // since its samples have already left the capture.
    if (heard) deliver(app, *state, session_id, *heard);
}

void append_overlay_preview(fw::AppHandle& app, AppState& state, uint64_t session_id, const std::string& phrase) {
    if (ignored_phrase(phrase)) return;
    std::string whole;
    {
        std::lock_guard lock(state.preview_text_mutex);
        // Tested under the text lock, because a transcript can arrive after its dictation has
        // stopped or another has begun; it would otherwise land in the wrong preview.
        if (!state.recording->load() || state.session_id.load() != session_id) return;
        // The first phrase marks the latency event. Later ones are joined by a space: "good" then
        // "morning" gives "good morning", and text already ending in a space gets no second one.
        if (state.preview_text.empty())
            latency::record_event(session_id, "first_preview", session_clock()->wall_ms());
        else if (state.preview_text.back() != ' ')
            state.preview_text += ' ';
        state.preview_text += phrase;
        whole = state.preview_text;
    }
    logging::info("Overlay preview phrase ({} chars)", textunits::scalar_count(whole));
    app.emit("provisional-transcript", whole);
}

void drop_preview_engine(AppState& state) { take_preview_engine(state).reset(); }

void drop_preview_engine_if_current(AppState& state, const config::AppConfig& current,
                                    const config::AppConfig& saved) {
    // Compares the settings in force with those just saved. If a later save changed either field,
    // the engine stays, as it may belong to the newer settings.
    if (current.streaming == saved.streaming && current.streamingModel == saved.streamingModel)
        drop_preview_engine(state);
}

bool get_live_preview(AppState& state) {
    std::lock_guard lock(state.settings_mutex);
    return state.settings.streaming;
}

std::expected<void, std::string> set_live_preview(fw::AppHandle& app, bool enabled) {
    auto state = app.state<AppState>();
    config::AppConfig saved;
    {
        std::lock_guard save_lock(state->config_save_lock);
        saved = state->settings_copy();
        if (saved.streaming == enabled) return {};
        saved.streaming = enabled;
        // Memory is changed only after the file was written, so a failed save leaves the switch as
        // it was.
        if (auto written = config::save_config(saved); !written) return std::unexpected(written.error().message);
        std::lock_guard lock(state->settings_mutex);
        state->settings = saved;
    }
    {
        // The lock was let go in between, so another save may have come first. The settings are
        // read afresh, and no further save under this lock can slip in before the drop.
        std::lock_guard save_lock(state->config_save_lock);
        drop_preview_engine_if_current(*state, state->settings_copy(), saved);
    }
    hooks::ensure_streaming_model(app, saved);
    app.emit("config-changed", nullptr);
    return {};
}

void install_live_preview() {
    session_hooks().start_live_preview = start_live_preview;
    auto& slots = hooks::slots();
    slots.drop_preview_engine = [](fw::AppHandle& app) {
        // Without an application state there is no engine to drop, and the slot does nothing.
        if (auto s = app.try_state<AppState>()) drop_preview_engine(*s);
    };
    slots.drop_preview_engine_if_current = [](fw::AppHandle& app, const config::AppConfig& current,
                                              const config::AppConfig& saved) {
        if (auto s = app.try_state<AppState>()) drop_preview_engine_if_current(*s, current, saved);
    };
}

}  // namespace app
