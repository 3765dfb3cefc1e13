#include "auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "http.h"
#include "platform_url.h"

namespace auth {

// ---- Devices and errors ---------------------------------------------------------

nlohmann::json DeviceInfo::to_json() const {
    return {{"id", id}, {"name", name}, {"platform", platform}, {"lastSeenAt", last_seen_at}, {"current", current}};
}

namespace {

AuthError make(AuthError::Kind kind, std::string message = {}) {
    AuthError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

}  // namespace

AuthError AuthError::device_limit(std::vector<DeviceInfo> devices) {
    AuthError e = make(Kind::DeviceLimit);
    e.active_devices = std::move(devices);
    return e;
}
AuthError AuthError::bad_credentials(std::string message) { return make(Kind::BadCredentials, std::move(message)); }
AuthError AuthError::email_taken(std::string message) { return make(Kind::EmailTaken, std::move(message)); }
AuthError AuthError::rate_limited(std::string message) { return make(Kind::RateLimited, std::move(message)); }
AuthError AuthError::network(std::string message) { return make(Kind::Network, std::move(message)); }
AuthError AuthError::server(std::string message, std::optional<std::string> code, std::uint16_t status) {
    AuthError e = make(Kind::Server, std::move(message));
    e.code = std::move(code);
    e.status = status;
    return e;
}
AuthError AuthError::google_cancelled() { return make(Kind::GoogleCancelled); }
AuthError AuthError::google_timeout() { return make(Kind::GoogleTimeout); }
AuthError AuthError::google_failed(std::string message) { return make(Kind::GoogleFailed, std::move(message)); }
AuthError AuthError::not_logged_in() { return make(Kind::NotLoggedIn); }
AuthError AuthError::keychain(std::string message) { return make(Kind::Keychain, std::move(message)); }

std::string_view AuthError::kind_name() const {
    switch (kind) {
        case Kind::DeviceLimit: return "device_limit";
        case Kind::BadCredentials: return "bad_credentials";
        case Kind::EmailTaken: return "email_taken";
        case Kind::RateLimited: return "rate_limited";
        case Kind::Network: return "network";
        case Kind::Server: return "server";
        case Kind::GoogleCancelled: return "google_cancelled";
        case Kind::GoogleTimeout: return "google_timeout";
        case Kind::GoogleFailed: return "google_failed";
        case Kind::NotLoggedIn: return "not_logged_in";
        case Kind::Keychain: return "keychain";
    }
    return "network";
}

std::string AuthError::text() const {
    switch (kind) {
        case Kind::DeviceLimit: return fmt::format("this account already has {} active devices", active_devices.size());
        case Kind::Server: return fmt::format("{} ({})", message, status);
        case Kind::GoogleCancelled: return "Google sign-in cancelled";
        case Kind::GoogleTimeout: return "timed out waiting for the Google sign-in in your browser";
        case Kind::NotLoggedIn: return "not signed in";
        default: return message;
    }
}

nlohmann::json AuthError::to_json() const {
    nlohmann::json j = {{"kind", kind_name()}};
    switch (kind) {
        case Kind::DeviceLimit: {
            nlohmann::json devices = nlohmann::json::array();
            for (const DeviceInfo& d : active_devices) devices.push_back(d.to_json());
            j["active_devices"] = std::move(devices);
            break;
        }
        case Kind::Server:
            j["status"] = status;
            j["code"] = code ? nlohmann::json(*code) : nlohmann::json(nullptr);
            j["message"] = message;
            break;
        case Kind::GoogleCancelled:
        case Kind::GoogleTimeout:
        case Kind::NotLoggedIn:
            break;
        default:
            j["message"] = message;
            break;
    }
    return j;
}

// ---- The platform's address ---------------------------------------------------

namespace {

std::mutex server_override_mutex;
std::optional<std::string> server_override;

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at the start of `s`; length 0 when malformed.
std::pair<char32_t, std::size_t> decode_first(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > s.size()) return {0, 0};
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b >> 6) != 0x2) return {0, 0};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        auto [c, len] = decode_first(s);
        if (len == 0 || !is_white_space(c)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) >> 6) == 0x2 && s.size() - start < 4) --start;
        auto [c, len] = decode_first(s.substr(start));
        if (len != s.size() - start || !is_white_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
            b == '.' || b == '_') {
            out += ch;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string server_url() {
    std::lock_guard lock(server_override_mutex);
    return server_override ? *server_override : platform_url::base_url();
}

void set_server_url_for_tests(std::optional<std::string> url) {
    std::lock_guard lock(server_override_mutex);
    server_override = std::move(url);
}

std::expected<std::string, AuthError> endpoint(std::string_view path, std::optional<std::string_view> replace_device) {
    auto parsed = http::parse_url(server_url() + std::string(path));
    if (!parsed)
        return std::unexpected(AuthError::network(
            fmt::format("This copy of Tovira has a broken server address. Reinstall Tovira. ({})", parsed.error())));

    const std::string_view device = replace_device ? trim_unicode(*replace_device) : std::string_view();
    if (device.empty()) return parsed->href;

    // Appended as text: the URL parser would write the percent-escapes of
    // the form serialiser in lower case.
    std::string href = parsed->href;
    const std::size_t fragment = std::min(href.find('#'), href.size());
    std::string pair = "replace_device=" + form_urlencode(device);
    if (!parsed->query) pair.insert(0, "?");
    else if (!parsed->query->empty()) pair.insert(0, "&");
    href.insert(fragment, pair);
    return href;
}

}  // namespace auth
