// The history retention applied at start-up: kept recordings and the lines of
// `dictation.jsonl` older than `historyRetentionDays` go.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {
struct AppState;
}

namespace app::retention {

struct Pruned {
    // The text to write back; none when no line was removed.
    std::optional<std::string> text;
    uint64_t removed = 0;
};

// The lines of a dictation log whose "ts" is an RFC 3339 instant strictly
// before `cutoff` go; every other line (not JSON, no "ts", a "ts" that is not
// a date) stays as it was, in its order. The kept lines are joined by "\n",
// with one "\n" after the last.
Pruned prune_log(std::string_view text, std::chrono::system_clock::time_point cutoff);

struct Removed {
    uint64_t recordings = 0;
    uint64_t log_lines = 0;
};

// Applies `days` (0: keep for ever, nothing is touched) to the kept
// recordings and to `dictation.jsonl` of the data folder at `now`, and logs
// what went. The caller holds the settings lock.
Removed apply(uint32_t days, std::chrono::system_clock::time_point now);

// The same for the settings of `state`, under its settings lock.
Removed apply_at_setup(AppState& state);

}  // namespace app::retention
