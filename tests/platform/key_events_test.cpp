#include "platform/key_events.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace ke = platform::key_events;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The display server's times of key events, as this process's steady clock:
// each row reads a series of events (server time, how long after the first
// event's moment it was read) and expects their places on the steady clock,
// as milliseconds after the first event's moment.
TEST(KeyEventServerClock, EventsKeepTheServersSpacingHoweverLateTheyAreRead) {
    struct Read {
        uint32_t server_ms;
        int read_after_ms;
    };
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::vector<int> placed_ms;
    } cases[] = {
        {"read as they come", {{1000, 0}, {1040, 40}, {1160, 160}, {1200, 200}}, {0, 40, 160, 200}},
        {"the last three read a second late, in one batch",
         {{1000, 0}, {1040, 1200}, {1160, 1200}, {1200, 1201}},
         {0, 40, 160, 200}},
        {"the first read late: the later ones, read at once, bring the clocks together",
         {{1000, 900}, {5000, 4000}, {5040, 4040}},
         // The first event is placed by the offset known then, never after
         // the moment it was read; the others by the least late reading.
         {900, 4000, 4040}},
        {"the server's counter wraps",
         {{0xFFFFFFF0u, 0}, {0x00000018u, 40}, {0x00000090u, 160}},
         {0, 40, 160}},
    };
    for (const auto& c : cases) {
        ke::ServerClock clock;
        const Clock::time_point origin = Clock::now();
        std::vector<int> placed;
        for (const auto& r : c.reads) {
            const Clock::time_point read_at = origin + milliseconds(r.read_after_ms);
            const Clock::time_point at = clock.map(r.server_ms, read_at);
            EXPECT_LE(at, read_at) << c.name << ": an event placed after it was read";
            placed.push_back(int(std::chrono::duration_cast<milliseconds>(at - origin).count()));
        }
        EXPECT_EQ(placed, c.placed_ms) << c.name;
    }
}

// After a quiet time of any length, the next event lands where it was read:
// the counter's wraps (every 49.7 days) are counted from the moment of the
// read, not from the last event, which half a wrap or more away would put
// the event weeks in the past (and every event after it with it).
TEST(KeyEventServerClock, AnEventAfterWeeksWithoutOneLandsWhereItWasRead) {
    using std::chrono::hours;
    constexpr int64_t kDay = 24LL * 3600 * 1000;
    constexpr int64_t kWrap = int64_t(1) << 32;
    struct Case {
        const char* name;
        uint32_t first_server_ms;
        int64_t quiet_ms;
    } cases[] = {
        {"a second", 5000, 1000},
        {"24 days", 5000, 24 * kDay},
        {"30 days", 5000, 30 * kDay},
        {"48 days", 5000, 48 * kDay},
        {"30 days, across the counter's wrap", uint32_t(kWrap - 10 * kDay), 30 * kDay},
        {"50 days: past a whole wrap", 5000, 50 * kDay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ke::ServerClock clock;
        // A steady clock far enough from its start for the weeks before.
        const Clock::time_point origin = Clock::now() + hours(24 * 60);
        ASSERT_EQ(clock.map(c.first_server_ms, origin), origin);
        // The tap reads each event 3 ms after the server stamped it.
        for (int64_t step : {int64_t(0), int64_t(40), int64_t(160)}) {
            const int64_t after = c.quiet_ms + step;
            const auto server = uint32_t((int64_t(c.first_server_ms) + after) % kWrap);
            const Clock::time_point read_at = origin + milliseconds(after + 3);
            const auto early = std::chrono::duration_cast<milliseconds>(read_at - clock.map(server, read_at));
            EXPECT_GE(early.count(), 0) << step << " ms after the quiet time: placed after its read";
            EXPECT_LE(early.count(), 5) << step << " ms after the quiet time: placed "
                                        << std::chrono::duration_cast<hours>(early).count() << " h before its read";
        }
    }
}

}  // namespace
