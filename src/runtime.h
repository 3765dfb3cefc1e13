// The asynchronous runtime: worker threads for command tasks, and a larger
// blocking pool for their slow parts (requests, saves, child processes).
// Both are created on first use and live until the process ends.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace runtime {

// Runs `task` on a runtime worker; nobody waits for it.
void spawn(std::function<void()> task);

// True on a thread of the task workers (not the blocking pool): such a
// thread must not wait for slow work.
bool on_worker();

// Runs `task` on the blocking pool; nobody waits for it.
void spawn_blocking(std::function<void()> task);

// Runs `f` on the blocking pool and waits for its result (exceptions pass
// through to the caller).
template <class F>
auto run_blocking(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return result.get();
}

}  // namespace runtime
