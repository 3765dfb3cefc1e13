// The writer tests' virtual clock: its workers and the actions a test
// schedules take turns in the order of their times, whatever the threads'
// scheduling. Each worker dawdles in real time after it wakes, as a thread
// does on a loaded machine: the next step must wait for it all the same.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/writer_faults.h"

using namespace std::chrono_literals;

namespace virtual_clock_test {

using testsupport::writer::VirtualClock;
using std::chrono::milliseconds;

struct Turns {
    std::mutex m;
    std::vector<std::string> seen;
    void note(const std::string& who, VirtualClock& clock, std::chrono::steady_clock::time_point origin) {
        const auto at = std::chrono::duration_cast<milliseconds>(clock.now() - origin).count();
        std::lock_guard lock(m);
        seen.push_back(who + " " + std::to_string(at));
    }
};

TEST(WriterVirtualClock, WorkersAndActionsTakeTurnsInTimeOrder) {
    struct Case {
        const char* name;
        std::vector<milliseconds> wakes;  // the worker's sleeps, one after another
        milliseconds action;
        milliseconds late_start{0};  // real time before the worker's first sleep
        std::vector<std::string> want;
    } cases[] = {
        {"a worker due before the action", {630ms}, 1800ms, 0ms, {"worker 630", "action 1800"}},
        {"a worker due with the action goes first", {1800ms}, 1800ms, 0ms, {"worker 1800", "action 1800"}},
        {"an action due before the worker", {1800ms}, 630ms, 0ms, {"action 630", "worker 1800"}},
        {"a worker not yet asleep when time moves", {630ms}, 1800ms, 50ms, {"worker 630", "action 1800"}},
        {"a worker that sleeps again", {300ms, 900ms}, 600ms, 0ms, {"worker 300", "action 600", "worker 900"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::atomic<std::size_t> alive{0};
        VirtualClock clock([&alive] { return alive.load(); });
        clock.start();
        const auto origin = clock.now();
        Turns turns;
        clock.at(k.action, [&] { turns.note("action", clock, origin); });
        ++alive;  // counted before it starts, as the writer counts its restores
        std::thread worker([&] {
            std::this_thread::sleep_for(k.late_start);
            for (const auto wake : k.wakes) {
                clock.sleep_until(origin + wake);
                std::this_thread::sleep_for(50ms);
                turns.note("worker", clock, origin);
            }
            --alive;
        });
        clock.advance(2s);
        EXPECT_EQ(alive.load(), 0u) << "the worker had not finished when the advance returned";
        worker.join();
        EXPECT_EQ(turns.seen, k.want);
        EXPECT_EQ(clock.elapsed(), 2s);
    }
}

}  // namespace virtual_clock_test
