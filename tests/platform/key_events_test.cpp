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

}  // namespace
