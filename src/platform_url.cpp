/*
 * Moves a stored legacy address to the current base URL, keeping its path without trailing
 * slashes.
 */
#include "platform_url.h"

#include "textutil.h"

namespace platform_url {

std::string base_url() { return std::string(kBaseUrl); }

std::string migrate_legacy(const std::string& value) {
    std::string_view t = textutil::trim_white_space(value);
    if (!t.starts_with(kLegacyAddress)) return value;
    std::string_view rest = t.substr(kLegacyAddress.size());
    if (rest.starts_with(":443")) rest.remove_prefix(4);
    if (rest.empty()) return base_url();
    if (rest.front() == '/') {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        return base_url() + std::string(rest);
    }
    // Other ports, longer hosts and bare queries stay as stored: ":4430" loses ":443", leaves "0"
    // and ends here.
    return value;
}

}  // namespace platform_url
