// An asynchronous mutex without data. Its guard is an owned value that can
// move from the task that locked it into another task or thread, and the
// lock is given back when the last owner of that guard lets it go.
// Waiters are served first come first served: a release hands the lock
// straight to the oldest waiter, and `try_lock_owned` never jumps the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace asynclock {

class Mutex;

// Proof of holding a `Mutex`. Movable, not copyable; releases on
// destruction or on `release()`. An empty guard (default or moved-from)
// holds nothing.
class OwnedGuard {
public:
    OwnedGuard() = default;
    OwnedGuard(OwnedGuard&& other) noexcept;
    OwnedGuard& operator=(OwnedGuard&& other) noexcept;
    OwnedGuard(const OwnedGuard&) = delete;
    OwnedGuard& operator=(const OwnedGuard&) = delete;
    ~OwnedGuard();

    bool owns_lock() const { return mutex_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Gives the lock back now (the next waiter gets it).
    void release();

private:
    friend class Mutex;
    explicit OwnedGuard(std::shared_ptr<Mutex> m) : mutex_(std::move(m)) {}
    std::shared_ptr<Mutex> mutex_;
};

// Runs a piece of work somewhere else; the default is a runtime worker.
using Executor = std::function<void(std::function<void()>)>;

// Create with std::make_shared: guards keep the mutex alive.
class Mutex : public std::enable_shared_from_this<Mutex> {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // The guard when the lock is free and nobody is waiting; else none.
    std::optional<OwnedGuard> try_lock_owned();

    // Waits (blocking this thread) for the lock in arrival order. Never call
    // on a runtime worker: use `lock_owned_async` there.
    OwnedGuard lock_owned();

    // Queues for the lock in arrival order without holding a thread; `then`
    // receives the guard through `exec` (a runtime worker by default). When
    // the lock is free at once, `then` is still posted through `exec`.
    void lock_owned_async(std::function<void(OwnedGuard)> then, Executor exec = {});

    bool is_locked() const;
    std::size_t waiting() const;

private:
    friend class OwnedGuard;
    void unlock();

    mutable std::mutex mu_;
    bool locked_ = false;
    std::deque<std::function<void(OwnedGuard)>> waiters_;
};

}  // namespace asynclock
