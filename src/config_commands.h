// The settings page's and onboarding screens' commands that change the
// settings: the save with its merge rules, the onboarding record and the mode.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config.h"
#include "platform/framework.h"

namespace config {

// Stands in for the stored speech-service key in every record a page sees:
// eight U+2022 BULLET characters.
inline constexpr std::string_view kKeyMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The record as a page may see it: a non-empty key replaced by the mask.
OrderedJson masked_json(AppConfig record);

// Merges a record sent by the settings page with the stored one (a masked key
// keeps the stored key; mode and onboarding are never taken from the page;
// the mode's preset wins; the language is synced and coerced), saves it,
// stores it and brings the running program in line. Blocks. Returns the
// record as saved, masked, or the save error's message.
std::expected<OrderedJson, std::string> save_config_command(platform::framework::AppHandle& app,
                                                            AppConfig submitted);

// Replaces the stored onboarding record and saves; refreshes the idle bar
// whether or not the save worked.
std::expected<void, std::string> set_onboarding_command(platform::framework::AppHandle& app,
                                                        const OnboardingState& onboarding);

// "cloud" or "local" exactly, else "unknown mode: {}"; then the mode switch.
std::expected<void, std::string> set_mode_command(platform::framework::AppHandle& app, std::string_view mode);

}  // namespace config
