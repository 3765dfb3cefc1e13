/*
 * Creates the command channel at start-up, gives its sending end to the controller and leaves the
 * receiving end in the application state. The six trigger settings reach the detector through the
 * controller, once in setup and again at each reconfigure. Both hold the controller's mutex, so
 * two configurations never overlap.
 */
#include "hotkey_keys.h"

#include "app.h"
#include "finalize/pipeline.h"
#include "hotkey_tap.h"
#include "keyboard.h"

namespace hotkey_keys {

// The order must match the fields of TriggerSettings: all six are strings, so a swap still
// compiles and binds a key to the wrong command.
hotkey::TriggerSettings trigger_settings(const config::AppConfig& s) {
    return {s.hotkey, s.commandModeHotkey, s.assistantHotkey, s.polishHotkey, s.summarizeHotkey, s.meetingHelperHotkey};
}

void setup(app::AppState& state, const config::AppConfig& settings) {
    auto [tx, rx] = chan::make<hotkey::HotkeyCmd>();
    {
        std::lock_guard lock(state.hotkey_controller_mutex);
        state.hotkey_controller.emplace(std::move(tx));
        state.hotkey_controller->configure(trigger_settings(settings));
        // The hotkey command thread takes the receiving end when it starts.
        state.hotkey_commands.emplace(std::move(rx));
    }
    hotkey::macos::set_recording_flag(state.recording);
    // The typing-burst wait before a write watches the key-downs the tap sees.
    finalize::pipeline::set_typing_idle_source(hotkey::macos::ms_since_last_key_down);
    keyboard::cgevent_pid::resolve_paste_key();
}

void reconfigure(app::AppState& state, const std::array<std::string, 6>& keys) {
    std::lock_guard lock(state.hotkey_controller_mutex);
    // Until setup has made the controller, new keys are dropped here.
    if (state.hotkey_controller)
        state.hotkey_controller->configure({keys[0], keys[1], keys[2], keys[3], keys[4], keys[5]});
}

void reconfigure(app::AppState& state, const config::AppConfig& s) {
    reconfigure(state, std::array<std::string, 6>{s.hotkey, s.commandModeHotkey, s.assistantHotkey, s.polishHotkey,
                                                  s.summarizeHotkey, s.meetingHelperHotkey});
}

}  // namespace hotkey_keys
