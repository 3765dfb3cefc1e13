// A session clock the test moves by hand: timers run on the test's thread,
// in time order, while `advance` passes their due time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app_session.h"

namespace testsupport {

class ManualClock : public app::SessionClock {
public:
    Instant now() override {
        std::lock_guard l(mu_);
        return now_;
    }
    int64_t wall_ms() override {
        std::lock_guard l(mu_);
        return wall_base_ + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - Instant{}).count();
    }
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        std::lock_guard l(mu_);
        due_.emplace(now_ + delay, std::move(fn));
    }

    // Moves time forward by `d`, running every timer that falls due on the
    // way (timers they add run too when they fall inside).
    void advance(std::chrono::milliseconds d) {
        Instant target;
        {
            std::lock_guard l(mu_);
            target = now_ + d;
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard l(mu_);
                auto first = due_.begin();
                if (first == due_.end() || first->first > target) {
                    now_ = target;
                    return;
                }
                now_ = first->first;
                fn = std::move(first->second);
                due_.erase(first);
            }
            fn();
        }
    }
    size_t pending() {
        std::lock_guard l(mu_);
        return due_.size();
    }
    // Waits (real time, bounded) until at least `n` timers are queued.
    bool wait_pending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (pending() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Drops the timers still queued. A dictation's timers hold the clock
    // they were set on, so a test that ends mid-recording drops them to let
    // the clock and the dictation's state go.
    void discard_pending() {
        std::multimap<Instant, std::function<void()>> gone;
        {
            std::lock_guard l(mu_);
            gone.swap(due_);
        }
    }
    // Wall-clock ms at clock start.
    void set_wall_base(int64_t ms) {
        std::lock_guard l(mu_);
        wall_base_ = ms;
    }

private:
    std::mutex mu_;
    Instant now_{std::chrono::hours(1)};
    int64_t wall_base_ = 1'700'000'000'000;
    std::multimap<Instant, std::function<void()>> due_;
};

}  // namespace testsupport
