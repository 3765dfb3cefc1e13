// The settings and home pages' information and data commands: what build
// this is, how much the user's records take, the data folder, and copying a
// recent dictation back.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "platform/framework.h"

namespace data {

using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kBuildProfile = "release";
inline constexpr uint64_t kMaxRecordingSecs = 600;

// {isProd, version, platform, platformUrl, buildProfile, maxRecordingSecs, links}
OrderedJson app_info();
// {dataDir, dictations, dictationLogBytes, audioFiles, audioBytes}
OrderedJson data_usage();
// Asks the desktop to show the data folder; does not wait for it.
std::expected<void, std::string> open_data_folder();
// Copies a text that is in the recent list now to the clipboard.
std::expected<void, std::string> copy_recent_dictation(platform::framework::AppHandle& app, const std::string& text);

// Starts `program` (an absolute path: system programs are never looked up
// on PATH) with `args`, its standard streams inherited, and reaps it on a
// detached thread. The error is the system's message with its error number.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace data
