#pragma once

#include <chrono>

namespace platform::heap_trim {

// Once the main loop has run for `after`, the heaps give back the free pages
// they keep. Call on the main thread before the loop runs.
void after_start(std::chrono::seconds after);

}  // namespace platform::heap_trim
