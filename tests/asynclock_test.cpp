#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "asynclock.h"

using namespace std::chrono_literals;

namespace {

// An executor the test drains by hand, so hand-overs are observable in order.
struct ManualExecutor {
    std::mutex mu;
    std::vector<std::function<void()>> queued;
    asynclock::Executor exec() {
        return [this](std::function<void()> w) {
            std::lock_guard l(mu);
            queued.push_back(std::move(w));
        };
    }
    void drain() {
        for (;;) {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard l(mu);
                now.swap(queued);
            }
            if (now.empty()) return;
            for (auto& w : now) w();
        }
    }
};

}  // namespace

TEST(AsyncLock, TryLockFailsWhileHeldAndAfterRelease_Succeeds) {
    auto m = std::make_shared<asynclock::Mutex>();
    auto g = m->try_lock_owned();
    ASSERT_TRUE(g && g->owns_lock());
    EXPECT_FALSE(m->try_lock_owned());
    EXPECT_TRUE(m->is_locked());
    g->release();
    EXPECT_FALSE(g->owns_lock());
    EXPECT_FALSE(m->is_locked());
    {
        auto again = m->try_lock_owned();
        ASSERT_TRUE(again);
    }  // released on destruction
    EXPECT_FALSE(m->is_locked());
}

// Waiters are served in arrival order, and a try-lock never jumps the queue
// even at the moment the lock is being handed over.
TEST(AsyncLock, WaitersAreServedFirstComeFirstServed) {
    auto m = std::make_shared<asynclock::Mutex>();
    ManualExecutor ex;
    std::vector<int> order;
    std::vector<asynclock::OwnedGuard> held;
    auto first = m->lock_owned();
    for (int i = 0; i < 5; ++i)
        m->lock_owned_async(
            [&, i](asynclock::OwnedGuard g) {
                order.push_back(i);
                held.push_back(std::move(g));
            },
            ex.exec());
    EXPECT_EQ(m->waiting(), 5u);
    first.release();
    // The lock went to waiter 0 (its callback is queued); nobody else may take it.
    EXPECT_TRUE(m->is_locked());
    EXPECT_FALSE(m->try_lock_owned());
    for (int i = 0; i < 5; ++i) {
        ex.drain();
        ASSERT_EQ(held.size(), 1u);
        held.clear();  // give it back: the next waiter gets it
    }
    ex.drain();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(m->is_locked());
}

// Blocking waiters on separate threads queue in arrival order too.
TEST(AsyncLock, BlockingWaitersQueueInOrder) {
    auto m = std::make_shared<asynclock::Mutex>();
    auto first = m->lock_owned();
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            auto g = m->lock_owned();
            std::lock_guard l(mu);
            order.push_back(i);
        });
        // Each thread is queued before the next one starts.
        while (m->waiting() != static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
    }
    first.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(m->is_locked());
}

// The guard taken on one thread is released by another one, and the waiter
// on a third thread then gets the lock.
TEST(AsyncLock, GuardMovesAcrossThreads) {
    auto m = std::make_shared<asynclock::Mutex>();
    auto g = m->lock_owned();
    std::promise<void> got;
    std::thread waiter([&] {
        auto mine = m->lock_owned();
        got.set_value();
    });
    while (m->waiting() != 1) std::this_thread::sleep_for(1ms);
    std::thread other([g = std::move(g)]() mutable {
        EXPECT_TRUE(g.owns_lock());
        // the guard dies here, on this thread
    });
    other.join();
    EXPECT_EQ(got.get_future().wait_for(10s), std::future_status::ready);
    waiter.join();
    EXPECT_FALSE(m->is_locked());
}

// A guard outlives the last other reference to its mutex, and move-assigning
// over a held guard releases what it held.
TEST(AsyncLock, GuardKeepsMutexAliveAndMoveAssignReleases) {
    asynclock::OwnedGuard g;
    EXPECT_FALSE(g);
    {
        auto m = std::make_shared<asynclock::Mutex>();
        g = m->lock_owned();
    }
    EXPECT_TRUE(g);
    g.release();

    auto a = std::make_shared<asynclock::Mutex>();
    auto b = std::make_shared<asynclock::Mutex>();
    auto ga = a->lock_owned();
    auto gb = b->lock_owned();
    ga = std::move(gb);
    EXPECT_FALSE(a->is_locked());
    EXPECT_TRUE(b->is_locked());
    EXPECT_FALSE(gb.owns_lock());
}

// Without an executor the callback runs on a runtime worker, off the caller.
TEST(AsyncLock, AsyncFormRunsOnTheRuntime) {
    auto m = std::make_shared<asynclock::Mutex>();
    std::promise<std::thread::id> ran;
    m->lock_owned_async([&](asynclock::OwnedGuard g) {
        EXPECT_TRUE(g.owns_lock());
        ran.set_value(std::this_thread::get_id());
    });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    // the callback's guard is gone: the lock is free again
    for (int i = 0; i < 1000 && m->is_locked(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(m->is_locked());
}
