#include "finalize/contract.h"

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
