#include "finalize/pipeline_trace.h"

#include <algorithm>
#include <mutex>

#include "app.h"
#include "finalize/contract.h"
#include "finalize/pipeline.h"
#include "latency_report.h"
#include "logging.h"

namespace finalize::pipeline {

namespace {
constexpr int64_t kMaxStopToPaste = 120000;
constexpr size_t kMaxTraces = 50;
}  // namespace

std::optional<nlohmann::json> latency_report_event(const std::map<std::string, int64_t>& events,
                                                   const std::optional<nlohmann::json>& remote) {
    std::optional<int64_t> stop;
    for (const char* name : {"manual_stop", "auto_stop_vad", "auto_stop_silence", "auto_stop_max", "auto_stop_initial"}) {
        if (auto it = events.find(name); it != events.end()) stop = stop ? std::min(*stop, it->second) : it->second;
    }
    if (!stop) return std::nullopt;
    int64_t end = 0;
    std::string outcome;
    if (auto it = events.find("text_written"); it != events.end()) {
        end = it->second;
        outcome = "pasted";
    } else if (auto done = events.find("finalize_done"); done != events.end()) {
        end = done->second;
        outcome = "failed";
    } else {
        return std::nullopt;
    }
    const int64_t ms = std::clamp<int64_t>(end - *stop, 0, kMaxStopToPaste);
    std::string path = "local", level = "cold";
    if (remote) {
        const auto* lvl = remote->is_object() && remote->contains("stream_level") ? &(*remote)["stream_level"] : nullptr;
        if (lvl && lvl->is_string()) {
            path = "stream";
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
    std::lock_guard snapshot(state.session_config_mutex);
    if (state.session_config && state.session_config->first == id && state.session_config->second)
        return std::string(config::backend_key(state.session_config->second->sttBackend));
    std::lock_guard settings(state.settings_mutex);
    return std::string(config::backend_key(state.settings.sttBackend));
}

void store_trace(app::AppState& state, const nlohmann::json& trace) {
    std::lock_guard lock(state.traces_mutex);
    state.traces.push_back(trace);
    if (state.traces.size() > kMaxTraces)
        state.traces.erase(state.traces.begin(), state.traces.begin() + (state.traces.size() - kMaxTraces));
}

}  // namespace finalize::pipeline

namespace finalize {

// Closed for real once the latency module is in; until then the guard only
// remembers that it was closed.
std::optional<nlohmann::json> TraceGuard::close(const std::string& reason) {
    (void)reason;
    closed_ = true;
    return std::nullopt;
}

IdleOnFailure::~IdleOnFailure() {}

}  // namespace finalize
