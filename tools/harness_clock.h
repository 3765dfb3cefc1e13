// The harness's hand-moved session clock (included by kelvor_headless.cpp
// only).
//
// With KELVOR_HARNESS_CLOCK=manual in the environment, start-up installs a
// session clock that stands still until the harness moves it: every timing
// rule of a dictation (the voice-activity ticks, the initial-silence, silence
// gap and length limits, the overlay watchdog, the focus-capture wait) then
// runs on it. The microphone, the level meter and everything else keep real
// time.
//
// In:
//   {"clock":{"advance_ms":N}}  moves the clock N ms (a whole number >= 0)
//                               forward, running every timer that falls due
//                               on the way in time order (on the harness's
//                               input thread); answers {"clock":{"now_ms":M}},
//                               M the ms this clock has moved since start-up
// Without the variable a "clock" line answers {"err":…}.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include "app_session.h"
#include "support/manual_clock.h"

namespace harness_clock {

using Json = nlohmann::ordered_json;

struct HandClock {
    std::shared_ptr<testsupport::ManualClock> clock;
    app::SessionClock::Instant origin;
};

inline HandClock& installed() {
    static HandClock c;
    return c;
}

// Installs the hand-moved clock when the environment asks for it.
inline void install_from_env() {
    const char* mode = std::getenv("KELVOR_HARNESS_CLOCK");
    if (!mode || std::string_view(mode) != "manual") return;
    auto& c = installed();
    c.clock = std::make_shared<testsupport::ManualClock>();
    c.origin = c.clock->now();
    app::set_session_clock(c.clock);
}

// Timers still queued hold the dictation they were set for: dropped before
// the program's state goes away at exit.
inline void uninstall() {
    auto& c = installed();
    if (!c.clock) return;
    app::set_session_clock(nullptr);
    c.clock->discard_pending();
}

// True when the line was the clock's.
inline bool handle(const Json& in, const std::function<void(const Json&)>& print) {
    if (!in.contains("clock")) return false;
    auto& c = installed();
    if (!c.clock) {
        print({{"err", "the session clock is the system's (start with KELVOR_HARNESS_CLOCK=manual)"}});
        return true;
    }
    const Json& req = in["clock"];
    if (!req.is_object() || !req.contains("advance_ms") || !req["advance_ms"].is_number_integer() ||
        req["advance_ms"].get<int64_t>() < 0) {
        print({{"err", "clock takes {\"advance_ms\":N} with N a whole number of ms, 0 or more"}});
        return true;
    }
    c.clock->advance(std::chrono::milliseconds(req["advance_ms"].get<int64_t>()));
    const auto moved = std::chrono::duration_cast<std::chrono::milliseconds>(c.clock->now() - c.origin);
    print({{"clock", {{"now_ms", moved.count()}}}});
    return true;
}

}  // namespace harness_clock
