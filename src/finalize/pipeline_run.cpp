/*
 * Carries a stopped dictation from the stop request to the end of its finalization. `run` claims
 * the id, gathers settings, target, preview, stream and samples into one Stopped record, and
 * passes that to finalize_body through run_owned. Two locks shape the order: the session guard is
 * held while shared state is collected and released before any wait for the writer lock, so a new
 * recording can start while an older one is still writing. Anything a later dictation could
 * overwrite must therefore be copied or taken before that release.
 */
#include "finalize/pipeline.h"

#include <chrono>
#include <exception>

#include "app.h"
#include "asynclock.h"
#include "audio.h"
#include "latency.h"
#include "logging.h"
#include "qol.h"
#include "runtime.h"
#include "timeutil.h"

// ---- run ----------------------------------------------------------------------

namespace finalize::pipeline {

namespace {

// Runs `f` where blocking is allowed: in place off the runtime workers, on
// the blocking pool from a worker. A job that throws gives its description.
template <class F>
auto blocking_job(F f) -> std::expected<std::invoke_result_t<F>, std::string> {
    try {
        if (runtime::on_worker()) return runtime::run_blocking(std::move(f));
        return f();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

}  // namespace

// Copies what was noted when the dictation began and leaves the state as it is. Each mutex is held
// only for its own copy and no two together, so no lock order has to be kept.
Contract contract_from_start(app::AppState& state, uint64_t id) {
    Contract c;
    c.id = id;
    c.pid = state.target_pid.load();
    {
        std::lock_guard lock(state.saved_field_mutex);
        c.field = state.saved_field;
    }
    {
        std::lock_guard lock(state.selection_text_mutex);
        // Only the presence of a selection matters here; an empty selected text still counts as
        // one.
        c.replace = state.selection_text.has_value();
    }
    {
        std::lock_guard lock(state.target_bundle_id_mutex);
        c.bundle_id = state.target_bundle_id;
    }
    {
        std::lock_guard lock(state.anchor_text_mutex);
        c.anchor = state.anchor_text;
    }
    {
        std::lock_guard lock(state.selected_range_mutex);
        if (state.selected_range) c.caret = state.selected_range->first;
    }
    // The separately stored selection start is used only when no range was recorded.
    if (!c.caret) {
        std::lock_guard lock(state.selection_start_mutex);
        if (state.selection_start) c.caret = static_cast<int64_t>(*state.selection_start);
    }
    return c;
}

namespace {
std::mutex g_stop_mutex;
std::function<std::vector<float>()> g_stop_override;
}  // namespace

void set_audio_stop_for_tests(std::function<std::vector<float>()> stop) {
    std::lock_guard lock(g_stop_mutex);
    g_stop_override = std::move(stop);
}

// The override is copied under the lock and called outside it, so a stop that blocks does not hold
// g_stop_mutex.
std::vector<float> take_stopped(app::AppState& state) {
    std::function<std::vector<float>()> stop;
    {
        std::lock_guard lock(g_stop_mutex);
        stop = g_stop_override;
    }
    if (stop) return stop();
    return state.audio_handle.stop();
}

// The inner scope makes the failure guard finish before the writer lock is released, so the
// display is back to idle before the next dictation may write. The guard is disarmed only on
// success; an error result or an exception leaves it armed.
Result run_owned(Stopped stopped, asynclock::OwnedGuard writer, fw::AppHandle& app) {
    const uint64_t id = stopped.id;
    Result result;
    {
        IdleOnFailure idle(&app, id);
        result = finalize_body(app, std::move(stopped));
        if (result) idle.disarm();
    }
    writer.release();
    return result;
}

Result run(fw::AppHandle& app, asynclock::OwnedGuard session_guard, uint64_t id) {
    auto state_ptr = app.try_state<app::AppState>();
    if (!state_ptr) return std::unexpected(std::string("the application state is not registered"));
    auto& state = *state_ptr;

    // 1. One finalization per dictation; ids only grow.
    uint64_t previous = state.finalized_session.load();
    // A failed exchange reloads `previous`, so the loop ends either with the id stored or with an
    // equal or newer one found. After success `previous` keeps the old value: with 6 stored and id
    // 7 it stays 6 and the run goes on, while a second stop for 7 reads 7 and returns below. That
    // return comes before the trace guard exists, so the first run's trace is left alone.
    while (previous < id && !state.finalized_session.compare_exchange_weak(previous, id)) {
    }
    if (previous >= id) {
        logging::warn("Finalization of this dictation already started — skipping duplicate stop");
        session_guard.release();
        return {};
    }

    // 2. The writer lock, if it is free right now.
    std::optional<asynclock::OwnedGuard> writer = state.writer_lock->try_lock_owned();
    // Kept as a flag because the lock may become free later, while the stream decision below
    // depends on how things stood now. Waiting here instead would hold the session guard and block
    // the next recording.
    const bool writer_busy = !writer.has_value();

    // 3. From here every way out closes the trace.
    TraceGuard trace(&app, id);

    // 4. The settings that finish this dictation.
    std::optional<config::AppConfig> recorded;
    {
        std::lock_guard lock(state.session_config_mutex);
        // The slot is emptied only when it belongs to this id; settings recorded for another
        // dictation stay for their owner. A matching slot may still hold no settings, which leaves
        // `recorded` empty.
        if (state.session_config && state.session_config->first == id) {
            if (state.session_config->second) recorded = *state.session_config->second;
            state.session_config.reset();
        } else {
            logging::error("[finalize] no recorded settings for this dictation — finishing it on-device");
        }
    }
    const config::AppConfig current = state.settings_copy();
    const config::AppConfig settings = settings_for(recorded, current);
    // Kept beside the final settings, since settings_for may settle on a different backend from
    // the one the recording started with.
    const config::SttBackend recorded_backend = recorded ? recorded->sttBackend : current.sttBackend;
    trace.set_backend(settings.sttBackend);

    // 5.-8. Kind and write target.
    const DictationKind kind = kind_of(state, id);
    // Only a plain dictation set to write "here" looks at the focus at stop time. Every other case
    // writes to the target noted at the start.
    Contract contract = (kind == DictationKind::Plain && settings.writeTarget == "here")
                            ? capture_contract_at_stop(id)
                            : contract_from_start(state, id);

    // 9. What the dictation left behind.
    std::string preview;
    {
        std::lock_guard lock(state.preview_text_mutex);
        preview = state.preview_text;
    }
    std::optional<MlxLazy> mlx;
    {
        std::lock_guard lock(state.mlx_plan_mutex);
        // Copied, not taken: the slot must stay filled so that the exits can unload the plan
        // later.
        mlx = state.mlx_plan;
    }
    auto& audio = state.audio_handle.state();
    // Read into locals while the session guard still keeps a new recording out. They are put on
    // the trace further down, where a value of 0 is skipped as no mark.
    const auto speech_start = static_cast<int64_t>(audio.speech_start_ms.load());
    const auto last_loud = static_cast<int64_t>(audio.speech_last_loud_ms.load());
    const auto speech_end = static_cast<int64_t>(audio.speech_end_ms.load());

    // 10. Stop sound, media and mute; the worker is not awaited.
    if (auto worker = qol::recording_stopped(settings, state.qol)) worker->detach();
    latency::record_event(id, "finalize_start", timeutil::unix_ms());

    // 11. The live stream, when it is still usable.
    std::optional<stt::live::LiveStream> stream;
    {
        std::lock_guard lock(state.live_stream_mutex);
        // Taken out of the slot, so no later dictation can pick up this stream even if it is
        // dropped just below.
        stream = std::exchange(state.live_stream, std::nullopt);
    }
    if (stream && settings.sttBackend != config::SttBackend::OpenAiCompatible) {
        logging::info("[stream] the mode left Cloud during this dictation — dropping its stream");
        stream.reset();
    } else if (stream && writer_busy) {
        logging::info(
            "[stream] this dictation has to wait for the previous one to finish writing — using the batch path "
            "rather than stream from a buffer the next dictation reuses");
        stream.reset();
    }
    StreamGuard stream_guard(&app, std::move(stream), id);

    // 12. Stop the audio and take the samples.
    std::vector<float> samples;
    {
        auto span = latency::span_for(id, "audio_stop");
        // Capturing by reference works because blocking_job returns only after the job has ended.
        auto stopped = blocking_job([&state] { return take_stopped(state); });
        if (stopped) {
            samples = std::move(*stopped);
        } else {
            logging::error("[audio] the stop worker failed ({}) — recovering the capture buffer", stopped.error());
            // Reached only when the stop threw. Whatever the capture buffer holds is used instead,
            // and the run continues even with no samples, so the normal exits still clean up.
            samples = audio::copy_out(audio.speech, false);
            if (samples.empty()) app.emit("toast", "⚠ The recording could not be recovered — please dictate again");
        }
    }

    // 13.-14. How much of it is speech; the speech marks.
    float threshold = 0;
    {
        // The lock covers only the read of the threshold; the scan over all samples runs without
        // it.
        auto vad = audio.vad.lock();
        threshold = vad->threshold;
    }
    const uint64_t speech_ms = speech_ms_of(samples, threshold);
    if (speech_start > 0) latency::record_event(id, "speech_start", speech_start);
    if (last_loud > 0) latency::record_event(id, "speech_last_loud", last_loud);
    if (speech_end > 0) latency::record_event(id, "speech_end", speech_end);

    // 15. The record the body works from.
    Stopped stopped{std::move(contract), std::move(stream_guard), std::move(trace), std::move(samples),
                    std::move(preview), settings, std::move(mlx), id, speech_ms, kind, recorded_backend};

    // 16. A new dictation may start now.
    session_guard.release();

    // 17. Wait for the previous dictation to finish writing.
    asynclock::OwnedGuard writer_guard;
    // Either the lock taken at the start is passed on, or this call blocks until the earlier
    // dictation lets go. Both guards end up in writer_guard, so run_owned has a single owner to
    // release.
    if (writer) {
        writer_guard = std::move(*writer);
    } else {
        logging::info("[finalize] waiting for the previous dictation to finish writing");
        writer_guard = state.writer_lock->lock_owned();
    }

    // 18.-19. The body, on the blocking pool.
    auto done = blocking_job([&stopped, &writer_guard, &app]() mutable {
        return run_owned(std::move(stopped), std::move(writer_guard), app);
    });
    // Two layers of failure: `done` is empty only if the job threw, while an error returned by the
    // body sits inside it and is passed on unchanged.
    if (!done) return std::unexpected(fmt::format("finalize worker failed: {}", done.error()));
    return *done;
}

}  // namespace finalize::pipeline

namespace finalize::pipeline {

// Turns the result round for the caller: nullopt means success, a string is the error. A skipped
// duplicate stop also counts as success.
std::optional<std::string> finalize_dictation(fw::AppHandle& app, asynclock::OwnedGuard session_guard, uint64_t id) {
    auto result = run(app, std::move(session_guard), id);
    if (!result) return result.error();
    return std::nullopt;
}

}  // namespace finalize::pipeline
