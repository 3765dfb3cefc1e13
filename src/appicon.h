// The icon of an application for the main window's lists: rendered once at
// 32 x 32, kept as PNG in a cache folder and remembered for the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appicon {

// "data:image/png;base64,…" for the application, or none.
std::optional<std::string> app_icon(std::string_view bundle_id);

// The cache file name of an identifier: letters, digits, "-", "." and "_"
// kept, every other character one "_", then ".png".
std::string file_name(std::string_view bundle_id);

// ~/Library/Caches/com.kelvor.voice-agent/app-icons, or none without a home.
std::optional<std::filesystem::path> cache_dir();

// Renders the application's icon at 32 x 32 as PNG through the desktop's
// icon source (platform/app_icons).
std::optional<std::vector<uint8_t>> render(const std::string& bundle_id);

// Tests: forget the memory cache.
void reset_for_tests();

}  // namespace appicon
