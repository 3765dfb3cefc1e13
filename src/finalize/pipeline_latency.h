// The writers' marks on the dictation's latency trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace finalize::pipeline::latency_hooks {

// Wall-clock milliseconds since the Unix epoch.
int64_t wall_ms();
// Stores a named value on the open trace of `session` (the first one counts).
void record_event(uint64_t session, std::string_view name, int64_t value);
// The id of the trace in progress when it belongs to `session` or to none.
std::optional<uint64_t> trace_in_progress_for(uint64_t session);
// A mark that arrives after its trace was closed.
void late_event(uint64_t trace_id, std::string_view name, int64_t value);

// A named span of the open trace, closed when dropped.
class Span {
public:
    Span(uint64_t session, std::string_view name);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace finalize::pipeline::latency_hooks
