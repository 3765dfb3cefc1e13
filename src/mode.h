// The dictation modes and their presets.
#pragma once

#include "config.h"

namespace mode {

// Writes the preset of the record's mode (backend, speech service address,
// final and live-preview models, clean-up model and switch) into the record.
void apply(config::AppConfig& config);

}  // namespace mode
