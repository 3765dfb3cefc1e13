/*
 * Passes ownership of a lock between threads and tasks as a guard object. Blocking and
 * asynchronous callers share one queue of callbacks, and unlock gives the front callback a new
 * guard while locked_ stays true, so a newcomer cannot slip in between. Callbacks from the queue
 * run after mu_ is released.
 */
#include "asynclock.h"

#include <future>
#include <utility>

#include "runtime.h"

namespace asynclock {

OwnedGuard::OwnedGuard(OwnedGuard&& other) noexcept : mutex_(std::move(other.mutex_)) { other.mutex_.reset(); }

OwnedGuard& OwnedGuard::operator=(OwnedGuard&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = std::move(other.mutex_);
        other.mutex_.reset();
    }
    return *this;
}

OwnedGuard::~OwnedGuard() { release(); }

void OwnedGuard::release() {
    // Emptying the member first makes a second release or the destructor a no-op, and the local
    // pointer keeps the mutex alive until unlock returns.
    if (auto m = std::move(mutex_)) {
        mutex_.reset();
        m->unlock();
    }
}

std::optional<OwnedGuard> Mutex::try_lock_owned() {
    std::lock_guard lock(mu_);
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return OwnedGuard(shared_from_this());
}

OwnedGuard Mutex::lock_owned() {
    std::promise<OwnedGuard> got;
    auto ready = got.get_future();
    {
        std::lock_guard lock(mu_);
        if (!locked_) {
            locked_ = true;
            return OwnedGuard(shared_from_this());
        }
        // The hand-over runs on the releasing thread; setting the promise
        // is all it does.
        waiters_.push_back([p = std::make_shared<std::promise<OwnedGuard>>(std::move(got))](OwnedGuard g) {
            p->set_value(std::move(g));
        });
    }
    return ready.get();
}

void Mutex::lock_owned_async(std::function<void(OwnedGuard)> then, Executor exec) {
    if (!exec) exec = [](std::function<void()> work) { runtime::spawn(std::move(work)); };
    auto deliver = [then = std::move(then), exec = std::move(exec)](OwnedGuard g) mutable {
        // std::function needs a copyable callable: the guard travels in a
        // shared holder and is moved out exactly once.
        auto held = std::make_shared<OwnedGuard>(std::move(g));
        exec([then = std::move(then), held]() mutable { then(std::move(*held)); });
    };
    // Filled under mu_ but delivered after it is released: an executor may run the work inline,
    // and dropping the guard there calls unlock, which takes mu_ again.
    std::optional<OwnedGuard> now;
    {
        std::lock_guard lock(mu_);
        if (!locked_) {
            locked_ = true;
            now.emplace(OwnedGuard(shared_from_this()));
        } else {
            waiters_.push_back(std::move(deliver));
            return;
        }
    }
    deliver(std::move(*now));
}

void Mutex::unlock() {
    // Called outside mu_ for the same reason, as a callback may release its guard at once.
    std::function<void(OwnedGuard)> next;
    std::shared_ptr<Mutex> self;
    {
        std::lock_guard lock(mu_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // The lock passes straight to the oldest waiter and stays held.
        next = std::move(waiters_.front());
        waiters_.pop_front();
        self = shared_from_this();
    }
    next(OwnedGuard(std::move(self)));
}

bool Mutex::is_locked() const {
    std::lock_guard lock(mu_);
    return locked_;
}

std::size_t Mutex::waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

}  // namespace asynclock
