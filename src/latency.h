// Per-dictation latency traces: the marks, timed spans and the platform's
// own timing report of the dictation in progress, kept in one process-wide
// slot keyed by the dictation's session id, closed into a finished `Trace`;
// and the reading of recent traces for the main window's latency view.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {
struct AppState;
}

namespace latency {

// Marks the key handling leaves for the next trace (0: none). `begin` takes
// them, each replaced by 0.
extern std::atomic<int64_t> pending_trigger_ms;          // wall ms of the trigger
extern std::atomic<int64_t> pending_first_tap_ms;        // wall ms of a double tap's first tap
extern std::atomic<int64_t> pending_contract_capture_ms; // duration of the focus capture

struct Span {
    std::string name;
    std::optional<std::string> note;
    int64_t start = 0;  // ms from the trace's started_at
    int64_t dur = 0;    // ms
};

// A closed trace.
struct Trace {
    uint64_t id = 0;
    std::string status;
    std::string backend;
    int64_t started_at = 0;
    std::map<std::string, int64_t> events;
    std::vector<Span> spans;
    std::optional<nlohmann::json> remote;
    int64_t total_ms = 0;
    int64_t speech_ms = 0;
    int64_t stop_to_text_ms = -1;
    int64_t network_ms = -1;

    // Keys in ascending byte order; "remote" only when present, a span's
    // "note" only when set.
    nlohmann::json to_json() const;
};

// Records one span of the dictation's trace when it ends (destruction or
// `end()`; only the first end counts). Movable.
class SpanGuard {
public:
    SpanGuard(uint64_t dictation_id, std::string name);
    SpanGuard(SpanGuard&& other) noexcept;
    SpanGuard& operator=(SpanGuard&&) = delete;
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;
    ~SpanGuard();
    void end();

private:
    uint64_t id_;
    std::string name_;
    std::chrono::steady_clock::time_point start_;
    bool done_ = false;
};

// A mark that arrived after its trace was closed.
struct LateMark {
    uint64_t trace;
    std::string name;
    int64_t value;
};

// Opens the trace of a dictation, unless one is still open (then this
// dictation is not traced).
void begin(uint64_t dictation_id);
SpanGuard span_for(uint64_t dictation_id, std::string_view name);
// The first value of a mark wins.
void record_event(uint64_t dictation_id, std::string_view name, int64_t value);
// record_event with the wall-clock ms now.
void event_for(uint64_t dictation_id, std::string_view name);
void merge_remote_for(uint64_t dictation_id, nlohmann::json remote);
// A span timed elsewhere, from `began` to `ended` on the monotonic clock:
// recorded into the trace of `dictation_id`, or into whichever trace is open
// when no id is given.
void record_span(std::optional<uint64_t> dictation_id, std::string name, std::chrono::steady_clock::time_point began,
                 std::chrono::steady_clock::time_point ended);
// Points the speech engines' timings (stt::timing) at these traces: their
// spans and the platform's own latency report of a dictation.
void install_engine_hooks();
void annotate_last_span_for(uint64_t dictation_id, std::string_view note);
std::optional<int64_t> last_span_ms_for(uint64_t dictation_id, std::string_view name);
std::optional<uint64_t> trace_number_for(uint64_t dictation_id);
// Takes the dictation's trace out of the slot and closes it.
std::optional<Trace> finish_for(uint64_t dictation_id, std::string_view status, std::string_view backend);
void add_late_mark(uint64_t trace, std::string_view name, int64_t value);

// Whether the slot holds a trace (of any dictation).
bool slot_open();

// Keeps a finished trace in `AppState`'s list (the newest 50).
void keep_finished(app::AppState& state, nlohmann::json trace);

// The command get_latency_traces: the kept traces with their late marks,
// and the traces of the last 256 KiB of dictation.jsonl not already among
// them; newest first, at most 50.
nlohmann::json latency_traces(app::AppState& state);
// Its log reading alone, on given bytes: the "latency" values, newest first.
std::vector<nlohmann::json> log_traces(std::string_view tail, bool cut_inside);

// Tests: replace the clocks (empty functions restore the system clocks);
// empty the slot, the late marks and reset the counter.
struct Clocks {
    std::function<int64_t()> wall_ms;
    std::function<std::chrono::steady_clock::time_point()> mono;
};
void set_clocks_for_tests(Clocks clocks);
void reset_for_tests();

}  // namespace latency
