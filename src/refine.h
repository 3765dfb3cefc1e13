// The clearer-version offer: right after a dictation is written, the
// platform may suggest a clearer wording. It is shown for 8 seconds in a
// panel above the pill ("A clearer version", Use this, Keep mine); Use this
// replaces the written text when it is still right before the caret. Each
// offer's outcome ("used", "dismissed", "ignored") is reported exactly once,
// by whichever thread takes the offer out of its slot.
//
// Files: refine.cpp (body, offer thread, buttons, report),
// refine_panel.cpp (the panel and its targets).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "platform/panels.h"
#include "popup.h"
#include "secret.h"
#include "stt/engine.h"

namespace platform::framework {
class AppHandle;
}

namespace refine {

using Clock = std::chrono::steady_clock;
inline constexpr std::size_t kMaxChars = 20000;
inline constexpr auto kShownFor = std::chrono::seconds{8};
inline constexpr auto kWatchStep = std::chrono::milliseconds{200};

// The body of POST /v1/refine; none when the text is blank or too long.
std::optional<nlohmann::json> request_body(const std::string& written, const std::string& transcript,
                                           const stt::StyleContext& style, const std::string& language,
                                           const std::string& dictation_id,
                                           const std::optional<std::string>& refine_key);

// Starts the offer thread and returns at once.
void offer(platform::framework::AppHandle& app, const std::string& base_url, const secret::SecretString& token,
           const nlohmann::json& body, const std::string& written, agent::Target target);

// The buttons ("use_this:", "keep_mine:"); each starts its own thread.
void press_use_this();
void press_keep_mine();

// The panel view, null before the first offer (tests).
std::shared_ptr<platform::panels::View> panel_view();

// Fills the finalization's refine slots (the request body and the offer).
// Called once at start-up.
void install();

// Tests: shorter watch times, and waiting for the threads of this module.
struct Timing {
    std::chrono::milliseconds shown_for = kShownFor;
    std::chrono::milliseconds watch_step = kWatchStep;
};
Timing timing();
void set_timing_for_tests(Timing t);
// Waits (bounded) until every thread of this module has ended; false when
// one still runs after `limit`.
bool wait_idle_for_tests(std::chrono::milliseconds limit);
// Drops the offer on display (also one whose answer comes during the wait),
// waits at most `limit` for the threads, and starts the counters and the
// timing afresh (the panel is kept). False when a thread still runs.
bool reset_for_tests(std::chrono::milliseconds limit = std::chrono::seconds(30));

extern std::atomic<uint64_t> REFINE_GENERATION;
extern std::atomic<uint64_t> REFINE_PANEL_GENERATION;

namespace panel {
// Declares a target class with one action method, once per process; the
// class declared first is given again.
const popup::RuntimeClass& class_with_method(const std::string& name, const std::string& selector);

// Main thread only. Shows `suggestion` as the offer of generation `g` (the
// panel is made on first use and kept), with the countdown over `shown_for`.
void show(const std::string& suggestion, uint64_t g, std::chrono::milliseconds shown_for);
// Fades the panel out unless it now shows a newer offer than `g`.
void hide(uint64_t g);
}  // namespace panel

namespace same_text {
// Words joined by single spaces, one final full stop removed.
std::string normalise(std::string_view text);
}  // namespace same_text

}  // namespace refine
