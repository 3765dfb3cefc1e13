// The platform's address: the built-in base URL and the rewrite of the raw
// IPv4 address that older builds stored in the settings.
#pragma once

#include <string>
#include <string_view>

namespace platform_url {

// The platform base URL: an https origin with no port, path or trailing "/".
inline constexpr std::string_view kBaseUrl = "https://platform.tovira.example";
// The address older builds stored, compared as exact text.
inline constexpr std::string_view kLegacyAddress = "https://203.0.113.10";

std::string base_url();
std::string migrate_legacy(const std::string& value);

}  // namespace platform_url
