/*
 * Posts each task to one of two process-wide thread pools and runs it under a guard that reports
 * whatever it throws. Worker tasks also mark their thread, which is how `on_worker` answers
 * without touching the pool.
 */
#include "runtime.h"

#include "logging.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace runtime {

namespace {

// Never destroyed: a task still running at exit must not hold the process.
boost::asio::thread_pool& workers() {
    static auto* pool = new boost::asio::thread_pool(worker_count());
    return *pool;
}

boost::asio::thread_pool& blocking() {
    static auto* pool = new boost::asio::thread_pool(32);
    return *pool;
}

thread_local bool t_on_worker = false;

// An exception that left a posted handler would escape the pool's thread and terminate the
// process.
void guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        logging::report_panic(std::current_exception());
    }
}

}  // namespace

void spawn(std::function<void()> task) {
    boost::asio::post(workers(), [task = std::move(task)] {
        t_on_worker = true;
        guarded(task);
    });
}

// `hardware_concurrency` may return 0 when the count is unknown; the floor covers that too.
unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

bool on_worker() { return t_on_worker; }

void spawn_blocking(std::function<void()> task) {
    boost::asio::post(blocking(), [task = std::move(task)] { guarded(task); });
}

}  // namespace runtime
