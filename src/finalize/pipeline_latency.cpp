#include "finalize/pipeline_latency.h"

#include <chrono>

namespace finalize::pipeline::latency_hooks {

int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Until the latency module is in, the marks go nowhere.
void record_event(uint64_t, std::string_view, int64_t) {}
std::optional<uint64_t> trace_in_progress_for(uint64_t) { return std::nullopt; }
void late_event(uint64_t, std::string_view, int64_t) {}

struct Span::Impl {};
Span::Span(uint64_t, std::string_view) : impl_(nullptr) {}
Span::~Span() = default;

}  // namespace finalize::pipeline::latency_hooks
