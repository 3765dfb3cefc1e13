// The dictation modes and their presets.
#pragma once

#include "config.h"

namespace mode {

// Writes the preset of the record's mode (backend, speech service address,
// final and live-preview models, clean-up model and switch) into the record.
void apply(config::AppConfig& config);

}  // namespace mode

#include <expected>
#include <string>

#include "platform/framework.h"

namespace mode {

// Switches between Cloud and On this Mac: applies the preset, saves, moves
// the engines over, cancels a cloud stream still running and tells the
// windows ("mode-changed"). Blocks; never call it on the main thread. The
// error is a sentence for the caller to show.
std::expected<void, std::string> set_mode(platform::framework::AppHandle& app, config::AppMode target);

// "Cloud", "On this Mac".
std::string_view display_name(config::AppMode mode);

}  // namespace mode
