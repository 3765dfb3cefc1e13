// The asynchronous runtime: worker threads for command tasks, and a larger
// blocking pool for their slow parts (requests, saves, child processes).
// Both are created on first use and live until the process ends.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace runtime {

// Runs `task` on a runtime worker; nobody waits for it.
void spawn(std::function<void()> task);

// True on a thread of the task workers (not the blocking pool): such a
// thread must not wait for slow work.
bool on_worker();

// Runs `task` on the blocking pool; nobody waits for it.
void spawn_blocking(std::function<void()> task);

// The number of runtime workers: max(2, cores).
unsigned worker_count();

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

// ---- Network waits ---------------------------------------------------------
//
// One rule for every request to the platform or any other peer: a network
// wait never holds a runtime worker. There are only max(2, cores) workers
// and every asynchronous command shares them, so a few slow requests on
// them would stall every other command. Code that must make a blocking
// request (an `http::Client` call, the account client, an engine upload)
// hands the request, and whatever completes it, to `await_network`:
//
//     runtime::await_network(
//         [client, url] { return client->get(url); },        // the wait
//         [responder](runtime::Waited<http::Result> got) {    // its completion
//             if (!got) { /* the wait threw: got.error() */ return; }
//             ... use *got, answer the caller ...
//         });
//
// `wait` runs on the blocking pool; `done` then runs on the same pool
// thread with the value `wait` returned, or with the exception it threw, so
// a completion that answers a caller answers exactly once. The caller
// returns at once and never waits for either. `done` must not block on a
// runtime worker's result. Commands of the dispatcher's table get this by
// being marked `network` there (commands.h).
template <class R>
using Waited = std::expected<R, std::exception_ptr>;

template <class Wait, class Done>
void await_network(Wait wait, Done done) {
    using R = std::invoke_result_t<Wait&>;
    spawn_blocking([wait = std::move(wait), done = std::move(done)]() mutable {
        auto got = [&]() -> Waited<R> {
            try {
                if constexpr (std::is_void_v<R>) {
                    wait();
                    return {};
                } else {
                    return wait();
                }
            } catch (...) {
                return std::unexpected(std::current_exception());
            }
        }();
        done(std::move(got));
    });
}

}  // namespace runtime
