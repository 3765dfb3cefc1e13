// The microphone and Accessibility permission states, the microphone probe,
// and the desktop settings panes that grant them.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio_input.h"
#include "platform/framework.h"

namespace permissions {

struct PermissionsStatus {
    std::string microphone;     // "undetermined", "restricted", "denied", "granted", "unsupported"
    std::string accessibility;  // "granted", "denied"
    // {"microphone":…,"accessibility":…}
    nlohmann::ordered_json to_json() const;
};

namespace mac {
// The microphone state: "granted" when the default input device answers,
// "denied" when the system refuses access to it, "undetermined" when there
// is no input device, "unsupported" when the answer is of no use.
std::string mic_status();
}  // namespace mac

// Both states read now.
PermissionsStatus status();

// Opens the microphone briefly (at most about 3 s) when its state is still
// undetermined, nothing records and no other probe runs; waits for a probe
// that another call runs (at most 10 s). Blocks.
PermissionsStatus request_microphone_access(platform::framework::AppHandle& app);

// Asks the desktop to let the program use Accessibility; the trust state.
bool request_accessibility_prompt();

// Opens the desktop's settings program on the pane for "microphone",
// "accessibility", "systemAudio"/"system_audio" or
// "inputMonitoring"/"input_monitoring". The programs are looked for in
// /usr/bin, never on PATH.
std::expected<void, std::string> open_system_settings(std::string_view pane);

// Where `open_system_settings` looks for the settings programs; tests point
// it at a folder of fakes. An empty path puts back /usr/bin.
void set_settings_programs_dir(std::filesystem::path dir);

// The audio host that `mic_status` asks (tests); nullptr: the system's.
void set_audio_host_for_tests(std::shared_ptr<platform::audio_input::Host> host);

}  // namespace permissions
