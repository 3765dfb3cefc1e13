// Start-up wiring of the trigger keys: the command channel, the controller
// configured from the six trigger settings, the recording flag for the
// Escape rule, the ⌘V key of the keyboard layout, and the key-down clock
// the write's typing-burst wait reads.
#pragma once

#include <array>
#include <string>

#include "config.h"
#include "hotkey.h"

namespace app {
struct AppState;
}

namespace hotkey_keys {

hotkey::TriggerSettings trigger_settings(const config::AppConfig& settings);

// Runs on the main thread in the application set-up.
void setup(app::AppState& state, const config::AppConfig& settings);

// Re-applies the trigger settings after a settings save.
void reconfigure(app::AppState& state, const config::AppConfig& settings);
// The same from the six trigger settings in the order a settings save hands
// them over: trigger, command mode, assistant, polish, summarize, meeting
// helper.
void reconfigure(app::AppState& state, const std::array<std::string, 6>& keys);

}  // namespace hotkey_keys
