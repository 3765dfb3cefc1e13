#include "platform_url.h"

namespace platform_url {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string base_url() { return std::string(kBaseUrl); }

std::string migrate_legacy(const std::string& value) {
    std::string_view t = trim(value);
    if (!t.starts_with(kLegacyAddress)) return value;
    std::string_view rest = t.substr(kLegacyAddress.size());
    if (rest.starts_with(":443")) rest.remove_prefix(4);
    if (rest.empty()) return base_url();
    if (rest.front() == '/') {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        return base_url() + std::string(rest);
    }
    return value;
}

}  // namespace platform_url
