// Closing a dictation's latency trace: the report event for the platform,
// the stored and emitted trace, the summary line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"

namespace app {
struct AppState;
}

namespace finalize::pipeline {

// The report event of a trace closed "ok": stop milestone to "text_written"
// ("pasted") or to "finalize_done" ("failed"), with the path and level read
// from the platform's timing object. None without a stop milestone or an end.
std::optional<nlohmann::json> latency_report_event(const std::map<std::string, int64_t>& events,
                                                   const std::optional<nlohmann::json>& remote);

// The backend label of a dictation's trace: from the session's own settings
// snapshot while it belongs to `id`, else from the current settings.
std::string trace_backend(app::AppState& state, uint64_t id);

// Appends a closed trace to the in-memory list, keeping the newest 50.
void store_trace(app::AppState& state, const nlohmann::json& trace);

}  // namespace finalize::pipeline
