// Waits (real time, bounded) for a condition another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// True as soon as `condition()` holds; false when it still does not after
// `limit`. Polls every millisecond.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace testsupport
