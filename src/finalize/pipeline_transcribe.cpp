/*
 * Turns one stopped dictation's samples into text on a detached thread and hands the result back
 * over a channel. Control runs from the thread starter to a route choice (speech sidecar, live
 * stream or batch request), and the batch route drops to a chain of on-device engines when the
 * installed engine is missing, fails or no longer fits the settings. The batch route and the
 * engine's clean-up call share one engine slot, so they wait for each other on its mutex. The
 * active path is written only while that slot is free, because the state lock must come before
 * field locks. The voice-command thread follows the same pattern of a detached thread and a
 * channel that closes without a value on failure.
 */
#include "finalize/pipeline_transcribe.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app.h"
#include "desktop_words.h"
#include "dictationlog.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_typing.h"
#include "logging.h"
#include "models.h"
#include "stt/openai.h"
#include "stt/timing.h"
#include "stt/manager.h"
#include "stt/whisper.h"
#include "stt/whisper_local.h"
#include "textutil.h"
#include "timeutil.h"

namespace finalize::pipeline {

namespace {

using config::SttBackend;
using namespace std::chrono_literals;

// Guards both overrides below, which a test may set while a transcription thread reads them.
std::mutex g_test_mutex;
WhisperFactory g_whisper_factory;
std::optional<std::chrono::milliseconds> g_mlx_window;

// The factory is copied under the lock and called after it is released, so a slow model start
// never blocks the setters or another thread's read of the overrides.
stt::Result<std::unique_ptr<stt::SttEngine>> start_whisper(const std::filesystem::path& model) {
    WhisperFactory factory;
    {
        std::lock_guard lock(g_test_mutex);
        factory = g_whisper_factory;
    }
    if (factory) return factory(model);
    auto engine = stt::whisper::WhisperEngine::create(model);
    if (!engine) return std::unexpected(engine.error());
    return std::unique_ptr<stt::SttEngine>(std::move(*engine));
}

// Without an override the window is 5000 ms.
std::chrono::milliseconds mlx_retry_window() {
    std::lock_guard lock(g_test_mutex);
    return g_mlx_window.value_or(5000ms);
}

void toast(fw::AppHandle& app, const std::string& text) { app.emit("toast", fw::Json(desktop_words::say(text))); }

// The settings that finish the dictation now: the user may have left Cloud
// since it stopped.
config::AppConfig effective(app::AppState& state, const config::AppConfig& recorded) {
    // The current settings are copied afresh on each call, so two calls within one dictation can
    // give different answers if the user changes a setting in between.
    return settings_for(recorded, state.settings_copy());
}

// Whether the dictation was recorded in Cloud mode: the settings that finish
// it have already left Cloud when the user switched while it recorded.
bool recorded_in_cloud(const TranscribeJob& job) {
    return job.recorded_backend.value_or(job.settings.sttBackend) == SttBackend::OpenAiCompatible;
}

// ---- The on-device chain --------------------------------------------------

// Whether the live-preview model can take the dictation's language.
bool preview_takes(const models::ModelEntry& model, const config::AppConfig& settings, const std::string& language) {
    // No listed codes means the model takes any language. With "auto", one match among the user's
    // languages is enough: codes {en, de} and languages {fr, de} pass through "de", while an
    // explicit "fr" is refused.
    const auto& codes = model.language_codes;
    if (codes.empty()) return true;
    auto offered = [&](const std::string& code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
    if (language == "auto" || language.empty()) {
        if (settings.languages.empty()) return true;
        return std::any_of(settings.languages.begin(), settings.languages.end(), offered);
    }
    return offered(language);
}

// Attempt 2 of the MLX tier: start the sidecars again and wait (at most the
// retry window) until the final role answers its health check.
void wait_for_sidecar(const MlxLazy& plan) {
    // The deadline is tested only at the top of a round, so the last round may overrun it. With
    // 5000 ms and a 250 ms pause there are at most 20 rounds, and a window of zero spawns nothing.
    // The function reports no outcome: the caller makes its second attempt either way.
    const auto deadline = std::chrono::steady_clock::now() + mlx_retry_window();
    while (std::chrono::steady_clock::now() < deadline) {
        neighbours::mlx_spawn_roles(plan);
        if (neighbours::mlx_answers_health(neighbours::final_port(plan))) return;
        std::this_thread::sleep_for(250ms);
    }
}

// ---- The routes -----------------------------------------------------------

struct Routed {
    Transcript transcript;
    std::optional<std::string> path;  // the active path to record
};

// The path is recorded before the request, so it stands even when the sidecar fails. A failure is
// returned as it is and does not enter the on-device chain.
Transcript mlx_route(app::AppState& state, const TranscribeJob& job, const MlxLazy& plan) {
    set_active_path(state, job.id, "on-device");
    auto text = neighbours::mlx_transcribe(job.id, neighbours::final_port(plan), job.samples, job.terms,
                                           job.settings.language);
    if (!text) return std::unexpected(text.error());
    return stt::TranscriptionResult{std::move(*text), std::nullopt, std::nullopt};
}

// The stream's outcome, or the reason to take the batch route.
std::expected<Transcript, std::string> stream_route(app::AppState& state, const TranscribeJob& job,
                                                    stt::live::LiveStream stream) {
    const config::AppConfig& s = job.settings;
    const nlohmann::json meta = stt::openai::request_meta(s.language, s.cleanupEnabled, s.cleanupLevel, job.style);
    // Hands the meta over, waits 3 s for the thread to take the finalize
    // (then without a limit: the finalize request carries its own), and
    // closes the stream on every way out.
    stt::live::Outcome outcome = stream.finish(meta);
    // Two levels of result: the outer error means the stream did not finish and the batch route
    // should run. Once it has finished, its Transcript is final, and the caller returns it without
    // trying another route even if it holds a failure.
    if (!outcome.finished) return std::unexpected(outcome.reason);
    if (outcome.latency) stt::timing::merge_remote(job.id, *outcome.latency);
    set_active_path(state, job.id, "remote");
    return Transcript(std::move(outcome.result));
}

// Sends the whole recording to the installed engine, or to the on-device chain when that engine is
// absent, fails or no longer matches the user's choice. The samples in the job are complete, so
// this also works after a stream that was given up.
Transcript batch_route(fw::AppHandle& app, app::AppState& state, const TranscribeJob& job) {
    const config::AppConfig eff = effective(state, job.settings);
    const bool recorded_cloud = recorded_in_cloud(job);
    PreviewSlot preview{state.preview_engine_mutex, state.preview_engine};

    // The engine slot is held from here through the engine request and any
    // fallback after it, so a rebuild or a clean-up waits for it.
    std::unique_lock slot(state.engine_mutex);
    // Whether the engine in the slot is the Cloud one is read from its key, not from the settings,
    // since the settings may have changed before the engine was rebuilt. The key lock is taken
    // inside the slot lock.
    bool installed_remote = false;
    {
        std::lock_guard key_lock(state.engine_key_mutex);
        installed_remote = state.engine_key && state.engine_key->backend == SttBackend::OpenAiCompatible;
    }

    // Covers two cases: a Cloud engine still installed after the switch, and a Cloud recording
    // whose engine has already been replaced. The slot is released first because the chain does
    // not use the installed engine and set_active_path takes the state lock. This branch runs with
    // the current settings, while the fallbacks below use the job's own.
    if (eff.sttBackend != SttBackend::OpenAiCompatible && (installed_remote || recorded_cloud)) {
        slot.unlock();
        logging::info("[stt] not a Cloud dictation now \u2014 transcribing it on-device");
        set_active_path(state, job.id, "on-device");
        return local_fallback(eff, job.id, job.samples, eff.language, job.style, job.terms, preview);
    }

    // The lambda runs with the slot held and only returns the path to record. Calling
    // set_active_path inside it would take the state lock under the slot lock.
    Routed routed = [&]() -> Routed {
        // An empty slot means no engine was built. The stored reason goes into the log and the
        // toast, then the on-device chain runs.
        if (!state.engine) {
            std::string why;
            {
                std::lock_guard error_lock(state.engine_error_mutex);
                why = state.engine_error.value_or("the remote engine is unavailable");
            }
            logging::warn("[api] no eager STT engine ({}) \u2014 using on-device fallback", why);
            toast(app, fmt::format("\u26a0 Remote pipeline unavailable ({}) \u2014 used on-device dictation", why));
            return {local_fallback(job.settings, job.id, job.samples, job.settings.language, job.style, job.terms,
                                   preview),
                    "fallback"};
        }
        auto result = state.engine->transcribe(job.samples, job.settings.language, job.style);
        // The engine in the slot may be a local one, so the label follows its key: "remote" for
        // Cloud, "on-device" otherwise.
        if (result) return {Transcript(std::move(*result)), installed_remote ? "remote" : "on-device"};

        // The cause is recognised by a code inside the error text. The two account cases tell the
        // user by toast and the others are only logged, but all of them continue to the same
        // on-device chain.
        const std::string error = result.error().full();
        if (error.find("email_unverified") != std::string::npos) {
            toast(app, "\u26a0 Confirm your email to use Cloud. This dictation was typed using this Mac.");
        } else if (error.find("account_deleted") != std::string::npos) {
            toast(app, "This account was deleted.");
        } else {
            logging::error("[api] remote STT failed: {} \u2014 falling back to the local engine", error);
        }
        return {local_fallback(job.settings, job.id, job.samples, job.settings.language, job.style, job.terms,
                               preview),
                "fallback"};
    }();
    slot.unlock();
    // Recorded once the engine slot is free: the path's lock sits behind the
    // state lock, which is never taken under a field lock.
    if (routed.path) set_active_path(state, job.id, *routed.path);
    // The explicit move is needed because a member of a local is not moved implicitly on return,
    // and the text would be copied.
    return std::move(routed.transcript);
}

}  // namespace

void set_whisper_factory_for_tests(WhisperFactory factory) {
    std::lock_guard lock(g_test_mutex);
    g_whisper_factory = std::move(factory);
}

void set_mlx_retry_window_for_tests(std::optional<std::chrono::milliseconds> window) {
    std::lock_guard lock(g_test_mutex);
    g_mlx_window = window;
}

// Tries each tier in order and returns at the first success. `last` carries the most recent reason
// into the final error text, and keeps its initial value when no tier had anything to try.
Transcript local_fallback(const config::AppConfig& settings, uint64_t id, std::span<const float> samples,
                          const std::string& language, const stt::StyleContext& style,
                          const std::optional<std::string>& terms, PreviewSlot preview) {
    std::string last = "no local model is downloaded";

    // 1. whisper.cpp models: the selected one, then every model file.
    for (const auto& path : stt::whisper::local_models(settings, config::models_dir())) {
        // A model that cannot start does not end the chain: its error is kept and the next file is
        // tried.
        auto engine = start_whisper(path);
        if (!engine) {
            last = engine.error().full();
            continue;
        }
        auto result = (*engine)->transcribe(samples, language, style);
        // Resets the engine pointer held inside the result, before the next model starts, so two
        // servers of this loop never run at once. It comes after the transcription, whose result
        // is a separate value.
        engine->reset();  // stops its server
        // An empty text counts as success here and in the sidecar tier. Only the preview tier
        // rejects it.
        if (result) return stt::TranscriptionResult{std::move(result->text), std::nullopt, std::nullopt};
        last = result.error().full();
    }

    // 2. The MLX sidecar, re-spawned and retried once.
    if (auto plan = neighbours::mlx_plan(settings)) {
        // The first request goes out right after the spawn without a health check, so a sidecar
        // that is already up answers with no delay. Only a failure leads to the wait and the
        // second attempt with the same port and samples.
        neighbours::mlx_spawn_roles(*plan);
        const uint16_t port = neighbours::final_port(*plan);
        auto text = neighbours::mlx_transcribe(id, port, samples, terms, language);
        if (!text) {
            logging::warn("[fallback] local engine attempt 1 failed ({}) \u2014 re-spawning the sidecar and retrying once",
                          text.error());
            last = text.error();
            wait_for_sidecar(*plan);
            text = neighbours::mlx_transcribe(id, port, samples, terms, language);
        }
        if (text) return stt::TranscriptionResult{std::move(*text), std::nullopt, std::nullopt};
        last = text.error();
    }

    // 3. The live-preview engine, when its model can take the language.
    if (const auto* row = models::find_model(settings.streamingModel); row && preview_takes(*row, settings, language)) {
        // Held for the whole transcription, so other users of the preview engine wait. The pointer
        // is tested under the lock because the slot may be empty.
        std::lock_guard lock(preview.mutex);
        if (preview.engine) {
            auto result = preview.engine->transcribe(samples, language, style);
            // The preview's reason is appended instead of replacing `last`, so the error still
            // names why the earlier tiers failed: "X" becomes "X; the live-preview engine heard
            // nothing".
            if (!result) {
                last = fmt::format("{}; live-preview engine: {}", last, result.error().full());
            } else if (textutil::trim_white_space(result->text).empty()) {
                last = fmt::format("{}; the live-preview engine heard nothing", last);
            } else {
                logging::warn("[fallback] the final model failed ({}) \u2014 transcribed with the live-preview engine ({}) "
                              "instead",
                              last, settings.streamingModel);
                return stt::TranscriptionResult{std::move(result->text), std::nullopt, std::nullopt};
            }
        }
    }

    // 4. Nothing could transcribe: keep the audio when the user keeps recordings.
    if (settings.keepRecordings) {
        if (auto saved = dictationlog::save_audio(timeutil::rfc3339_local(std::chrono::system_clock::now()), samples)) {
            // The length follows from the 16 kHz mono rate: 48000 samples are logged as 3.0s.
            logging::warn("[fallback] no engine could transcribe; kept the audio as {} ({:.1f}s) so the dictation can be "
                          "recovered",
                          *saved, static_cast<float>(samples.size()) / 16000.0f);
            return std::unexpected(
                fmt::format("no local engine could transcribe the audio (saved as {}): {}", *saved, last));
        }
        logging::error("[fallback] no engine, and the audio could not be saved");
        return std::unexpected(fmt::format("no local engine could transcribe the audio: {}", last));
    }
    logging::warn("[fallback] no engine could transcribe; audio discarded because \"keep recordings\" is off");
    return std::unexpected(fmt::format("no local engine could transcribe the audio: {}", last));
}

// `state` keeps the application state alive through the blocking routes. The stream check comes
// before the route choice, so a Cloud recording finished under another backend never uses its
// stream result.
Transcript transcribe_with_fallbacks(fw::AppHandle& app, TranscribeJob job) {
    auto state = app.try_state<app::AppState>();
    if (!state) return std::unexpected(std::string("the application state is gone"));

    if (job.stream && recorded_in_cloud(job) &&
        effective(*state, job.settings).sttBackend != SttBackend::OpenAiCompatible) {
        logging::info("[stream] left Cloud since this dictation stopped \u2014 cancelling its stream");
        // An empty optional makes the stream branch below fall through to the batch route, which
        // compares the settings again and picks the on-device chain if they still differ from
        // Cloud.
        job.stream.reset();
    }

    // Where no MLX interpreter exists, the eager whisper.cpp engine serves
    // the on-device preset: its dictations take the batch route to it.
    if (job.settings.sttBackend == SttBackend::Mlx && job.mlx && !stt::manager::eager_serves_mlx(*state))
        return mlx_route(*state, job, *job.mlx);

    if (job.stream) {
        // Moving out of the optional leaves it engaged with a moved-from stream, so the reset
        // clears it before the job is passed on by reference.
        stt::live::LiveStream stream = std::move(*job.stream);
        job.stream.reset();
        auto streamed = stream_route(*state, job, std::move(stream));
        if (streamed) return std::move(*streamed);
        logging::info("[stream] using the batch path for this dictation \u2014 {}", streamed.error());
    }
    return batch_route(app, *state, job);
}

// The thread owns the job and the sender but holds `app` by reference, so the handle must outlive
// the detached thread. The lambda is mutable because the job is moved out of it.
void start_transcription(fw::AppHandle& app, TranscribeJob job, chan::Sender<Transcript> done) {
    try {
        std::thread([&app, job = std::move(job), done = std::move(done)]() mutable {
            try {
                done.send(transcribe_with_fallbacks(app, std::move(job)));
            } catch (const std::exception& e) {
                // The exception is stopped here, since one that leaves a thread function ends the
                // program. Nothing was sent, so the receiver sees the channel close.
                logging::error("[finalize] the transcription thread failed: {}", e.what());
            }
        }).detach();
    } catch (const std::system_error& e) {
        // The sender went with the thread that never started: the pipeline
        // sees the channel closed without a result.
        logging::error("[finalize] could not start the transcription thread: {}", e.what());
    }
}

// The strings are moved into the thread, so the caller's copies need not live on, but `app` is
// held by reference and must. A failed start or an exception closes the channel without a value,
// which differs from a sent empty Draft.
void start_command(fw::AppHandle& app, uint64_t id, std::string instruction, std::optional<std::string> previous,
                   chan::Sender<std::optional<neighbours::Draft>> done) {
    try {
        std::thread([&app, id, instruction = std::move(instruction), previous = std::move(previous),
                     done = std::move(done)] {
            try {
                done.send(neighbours::command_run(app, id, instruction, previous));  // ignored when nobody waits
            } catch (const std::exception& e) {
                logging::error("[command] the command thread failed: {}", e.what());
            }
        }).detach();
    } catch (const std::system_error& e) {
        logging::error("[command] could not start the command thread: {}", e.what());
    }
}

// Only builds the call; no model runs until the returned function is invoked. Its captures are
// copies, so it does not depend on `style` or `mlx` still existing. An empty result stands for no
// usable answer.
cleanup::ModelCall cleanup_model(fw::AppHandle& app, uint64_t id, SttBackend backend, const std::optional<MlxLazy>& mlx,
                                 const styles::StyleSpec& style) {
    const std::string level = styles::level_word(style.guard);
    if (backend == SttBackend::Mlx && mlx && mlx->cleanup_repo) {
        const std::optional<std::string> instruction = style.prompt;
        // The dictionary text is read once here, so later calls of the returned function use the
        // same fragment. The style's own prompt goes only to the sidecar; the installed engine
        // below receives just the level word.
        const std::optional<std::string> fragment = neighbours::dictionary_prompt_fragment();
        return [id, level, instruction, fragment](const std::string& text) -> std::optional<std::string> {
            auto answer = neighbours::mlx_cleanup(id, text, level, instruction, fragment);
            if (!answer) return std::nullopt;
            return std::move(*answer);
        };
    }
    // The installed engine, looked up afresh at each call: the state is held
    // weakly, since a late call may come after the program moved on.
    std::weak_ptr<app::AppState> weak = app.try_state<app::AppState>();
    return [weak, level](const std::string& text) -> std::optional<std::string> {
        auto state = weak.lock();
        if (!state) return std::nullopt;
        // Waits behind a batch transcription that holds the same slot. The engine is tested after
        // locking because it may have been removed or replaced meanwhile.
        std::lock_guard slot(state->engine_mutex);
        if (!state->engine) return std::nullopt;
        try {
            std::string answer = state->engine->cleanup(text, level);
            // A blank answer is treated as no answer, so it cannot stand in for the dictated text.
            if (textutil::trim_white_space(answer).empty()) return std::nullopt;
            return answer;
        } catch (const std::exception& e) {
            logging::warn("[cleanup] the engine's clean-up failed: {}", e.what());
            return std::nullopt;
        }
    };
}

cleanup::CleanupOutcome run_cleanup(fw::AppHandle& app, uint64_t id, SttBackend backend,
                                    const std::optional<MlxLazy>& mlx, const std::string& text,
                                    const styles::StyleSpec& style) {
    // The original text is passed as both of the first two arguments, and the guard comes from the
    // style, as does the level word inside the model call.
    return cleanup::run_guarded_with_baseline(text, text, false, style.guard, cleanup_model(app, id, backend, mlx, style));
}

}  // namespace finalize::pipeline
