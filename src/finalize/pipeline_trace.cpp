/*
 * Closes a dictation's latency trace, and shows the failed state when a finalization ends without
 * having been disarmed. Closing picks the backend label, finishes the trace, derives a small
 * report event from a successful one, then stores the trace as JSON, emits it and logs it. The
 * label comes from the fixed settings if known, else from the session or the current settings.
 * Stored traces live in the shared application state under their own mutex, and old ones are
 * dropped.
 */
#include "finalize/pipeline_trace.h"

#include <algorithm>
#include <mutex>

#include "app.h"
#include "finalize/contract.h"
#include "finalize/pipeline.h"
#include "latency.h"
#include "latency_report.h"
#include "logging.h"

namespace finalize::pipeline {

namespace {
constexpr int64_t kMaxStopToPaste = 120000;
constexpr size_t kMaxTraces = 50;
}  // namespace

// Gives nothing when the events hold no stop or no end, so an incomplete trace produces no report.
std::optional<nlohmann::json> latency_report_event(const std::map<std::string, int64_t>& events,
                                                   const std::optional<nlohmann::json>& remote) {
    std::optional<int64_t> stop;
    for (const char* name : {"manual_stop", "auto_stop_vad", "auto_stop_silence", "auto_stop_max", "auto_stop_initial"}) {
        // Several stops may be recorded for one dictation, and the earliest counts: manual_stop at
        // 5000 and auto_stop_vad at 4800 give 4800.
        if (auto it = events.find(name); it != events.end()) stop = stop ? std::min(*stop, it->second) : it->second;
    }
    if (!stop) return std::nullopt;
    int64_t end = 0;
    std::string outcome;
    // Written text takes precedence, even when finalize_done is present too.
    if (auto it = events.find("text_written"); it != events.end()) {
        end = it->second;
        outcome = "pasted";
    } else if (auto done = events.find("finalize_done"); done != events.end()) {
        end = done->second;
        outcome = "failed";
    } else {
        return std::nullopt;
    }
    // Keeps the figure between 0 and 120000 ms: a stop at 4800 with an end at 6300 gives 1500, and
    // an end before the stop gives 0.
    const int64_t ms = std::clamp<int64_t>(end - *stop, 0, kMaxStopToPaste);
    std::string path = "local", level = "cold";
    if (remote) {
        const auto* lvl = remote->is_object() && remote->contains("stream_level") ? &(*remote)["stream_level"] : nullptr;
        if (lvl && lvl->is_string()) {
            path = "stream";
            // Unlisted levels are folded into "other", so the report carries a fixed set of
            // values.
            const auto& s = lvl->get_ref<const std::string&>();
            level = (s == "l1" || s == "l2" || s == "l3") ? s : "other";
        } else {
            path = "cold";
            level = "cold";
        }
    }
    return nlohmann::json{{"level", level}, {"outcome", outcome}, {"path", path}, {"platform", "mac"},
                          {"stop_to_paste_ms", ms}};
}

std::string trace_backend(app::AppState& state, uint64_t id) {
    // The session's settings count only if they belong to this id; otherwise the current ones are
    // used. The session lock is still held when the settings lock is taken, so code that needs
    // both must take them in this order.
    std::lock_guard snapshot(state.session_config_mutex);
    if (state.session_config && state.session_config->first == id && state.session_config->second)
        return std::string(config::backend_key(state.session_config->second->sttBackend));
    std::lock_guard settings(state.settings_mutex);
    return std::string(config::backend_key(state.settings.sttBackend));
}

void store_trace(app::AppState& state, const nlohmann::json& trace) {
    std::lock_guard lock(state.traces_mutex);
    state.traces.push_back(trace);
    // Drops from the front, where the oldest are: with 51 traces the first one goes.
    if (state.traces.size() > kMaxTraces)
        state.traces.erase(state.traces.begin(), state.traces.begin() + (state.traces.size() - kMaxTraces));
}

}  // namespace finalize::pipeline

namespace finalize {

std::optional<nlohmann::json> TraceGuard::close(const std::string& reason) {
    closed_ = true;
    auto state = app_ ? app_->try_state<app::AppState>() : nullptr;
    // The label is the backend that really finished this dictation, known
    // from its effective settings once they were fixed.
    std::string backend;
    if (backend_) {
        backend = std::string(config::backend_key(*backend_));
    } else if (state) {
        backend = pipeline::trace_backend(*state, id_);
    }
    // An empty result means there is no trace to close, so nothing is reported, stored or emitted.
    auto trace = latency::finish_for(id_, reason, backend);
    if (!trace) return std::nullopt;
    if (trace->status == "ok") {
        if (auto event = pipeline::latency_report_event(trace->events, trace->remote)) {
            if (app_) latency_report::report(*app_, std::move(*event));
        }
    }
    nlohmann::json object;
    // A trace that cannot be turned into JSON is neither stored nor emitted, and the exception
    // does not reach the caller.
    try {
        object = trace->to_json();
    } catch (...) {
        return std::nullopt;
    }
    if (state) pipeline::store_trace(*state, object);
    if (app_) app_->emit("latency-trace", object);
    logging::info("[latency] trace #{} closed ({}): total={}ms, stop→text={}ms, speech={}ms{}", id_, reason,
                  trace->total_ms, trace->stop_to_text_ms, trace->speech_ms,
                  trace->network_ms >= 0 ? fmt::format(", network={}ms", trace->network_ms) : std::string());
    return object;
}

// Runs on any way out of the scope, including an exception, and does nothing once disarmed. The
// preview is cleared before the failed state is shown, and the overlay is hidden later.
IdleOnFailure::~IdleOnFailure() {
    if (!armed_ || !app_) return;
    auto state = app_->try_state<app::AppState>();
    if (!state) return;
    pipeline::clear_preview(*app_, *state, id_);
    pipeline::show_failed(*app_, *state, id_);
    pipeline::hide_overlay_later(*app_, id_);
}

}  // namespace finalize
