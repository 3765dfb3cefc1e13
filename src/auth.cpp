/*
 * Turns refused platform replies and failed transfers into the module's error type, writes devices
 * and errors as JSON for the pages, and builds the addresses and requests for calling the
 * platform. A refusal goes through `from_response`, which reads the JSON body, picks a kind from
 * code and status, and hands any device list to the same reader that `parse_device_list` uses. For
 * outgoing calls, `endpoint` gives the URL, `PlatformRequest` takes it, and `authorize` checks it
 * before the token is attached. The one mutable state shared between calls is the server override,
 * guarded by its own mutex.
 */
#include "auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "auth_internal.h"
#include "http.h"
#include "jsonutil.h"
#include "pinning.h"
#include "platform_url.h"
#include "textutil.h"

namespace auth {

// ---- Devices and errors ---------------------------------------------------------

OrderedJson DeviceInfo::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["id"] = id;
    j["name"] = name;
    j["platform"] = platform;
    // Written in camel case for the pages, while `read_device` looks for the platform's
    // "last_seen_at". The output is therefore no input for the reader, which would skip this key
    // as unknown.
    j["lastSeenAt"] = last_seen_at;
    j["current"] = current;
    return j;
}

namespace {

// One entry of a device list, or none when it is malformed.
std::optional<DeviceInfo> read_device(const nlohmann::json& entry) {
    DeviceInfo d;
    auto text = [](const nlohmann::json& v, std::string& out) {
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
    auto flag = [](const nlohmann::json& v, bool& out) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    };
    if (entry.is_object()) {
        bool has_id = false;
        // Walks the keys that are present instead of looking up the expected ones: an unknown key
        // leaves `ok` true and is skipped, and an absent one keeps the member's default. Only "id"
        // is required.
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            const std::string& k = it.key();
            bool ok = true;
            // The chained assignment also records that an id was seen; without it `{"name":"x"}`
            // would pass as a device with an empty id.
            if (k == "id") ok = has_id = text(*it, d.id);
            else if (k == "name") ok = text(*it, d.name);
            else if (k == "platform") ok = text(*it, d.platform);
            else if (k == "last_seen_at") ok = text(*it, d.last_seen_at);
            else if (k == "current") ok = flag(*it, d.current);
            if (!ok) return std::nullopt;
        }
        if (!has_id) return std::nullopt;
        return d;
    }
    if (entry.is_array()) {
        // Shorter arrays are accepted, the missing tail keeping its defaults: `["a1","Laptop"]`
        // gives id a1, name Laptop, an empty platform and `current` false. The first element is
        // the id, so refusing an empty array is what makes the id mandatory here.
        if (entry.empty() || entry.size() > 5) return std::nullopt;
        std::string* texts[] = {&d.id, &d.name, &d.platform, &d.last_seen_at};
        for (std::size_t i = 0; i < entry.size(); ++i) {
            // Positions 0 to 3 are strings and position 4 is the flag. `texts` has only four
            // slots, so the index test must come before the lookup.
            const bool ok = i < 4 ? text(entry[i], *texts[i]) : flag(entry[i], d.current);
            if (!ok) return std::nullopt;
        }
        return d;
    }
    return std::nullopt;
}

}  // namespace

// An empty array is a valid list of no devices and differs from none, which means unreadable.
// `read_device_list` drops that difference.
std::optional<std::vector<DeviceInfo>> parse_device_list(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<DeviceInfo> out;
    for (const auto& entry : value) {
        auto d = read_device(entry);
        if (!d) return std::nullopt;
        out.push_back(std::move(*d));
    }
    return out;
}

std::vector<DeviceInfo> read_device_list(const nlohmann::json& value) {
    return parse_device_list(value).value_or(std::vector<DeviceInfo>{});
}

namespace {

// Sets only the kind and the message. `active_devices`, `code` and `status` stay at their defaults
// unless the factory fills them in afterwards, as `device_limit` and `server` do.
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
    // Reached only by a value outside the enumeration, since the switch names every kind. With no
    // `default` there, a compiler can warn when a new kind lacks its name.
    return "network";
}

std::string AuthError::text() const {
    switch (kind) {
        // The count comes from the parsed list, so a reply whose list was unreadable reads as 0
        // active devices.
        case Kind::DeviceLimit: return fmt::format("this account already has {} active devices", active_devices.size());
        case Kind::Server: return fmt::format("{} ({})", message, status);
        case Kind::GoogleCancelled: return "Google sign-in cancelled";
        case Kind::GoogleTimeout: return "timed out waiting for the Google sign-in in your browser";
        case Kind::NotLoggedIn: return "not signed in";
        default: return message;
    }
}

OrderedJson AuthError::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["kind"] = kind_name();
    switch (kind) {
        case Kind::DeviceLimit: {
            OrderedJson devices = OrderedJson::array();
            for (const DeviceInfo& d : active_devices) devices.push_back(d.to_json());
            j["active_devices"] = std::move(devices);
            break;
        }
        case Kind::Server:
            j["status"] = status;
            // The key is written even without a code, as null, so a page finds the same keys in
            // every server error.
            j["code"] = code ? OrderedJson(*code) : OrderedJson(nullptr);
            j["message"] = message;
            break;
        case Kind::GoogleCancelled:
        case Kind::GoogleTimeout:
        case Kind::NotLoggedIn:
            break;
        // Covers the kinds whose only data is the message. A new kind with data of its own needs
        // its own case, or that data never reaches the page.
        default:
            j["message"] = message;
            break;
    }
    return j;
}

// Works from the most specific case to the least: the two known codes first, then the status
// alone, then a general server error. A message from the body replaces the built-in text. An
// unreadable body leaves both code and message unset, so a 429 with an HTML page still becomes
// `rate_limited` with the default wording.
AuthError AuthError::from_response(std::uint16_t status, std::string_view body) {
    std::optional<std::string> code;
    std::optional<std::string> message;
    // A discarded value is neither object nor string, so the checks below pass over a body that
    // did not parse without a separate branch.
    nlohmann::json parsed = jsonutil::parse(body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    struct WipeTokens {
        nlohmann::json& j;
        ~WipeTokens() {
            // A device-limit reply of a Google sign-in carries an identity token.
            if (!j.is_object()) return;
            for (const char* key : {"id_token", "device_token"})
                if (auto it = j.find(key); it != j.end() && it->is_string()) secret::wipe(it->get_ref<std::string&>());
        }
    } wipe{parsed};
    // The code and the message are shown and logged as the error: on one
    // line and short.
    if (parsed.is_object()) {
        if (auto it = parsed.find("error"); it != parsed.end() && it->is_string())
            code = textutil::excerpt(it->get_ref<const std::string&>());
        if (auto it = parsed.find("message"); it != parsed.end() && it->is_string())
            message = textutil::excerpt(it->get_ref<const std::string&>());
    }
    // Must precede the plain 409 test below, which would report the device limit as an e-mail
    // already in use. The kind is kept even if the list is missing or malformed; the devices are
    // then empty.
    if (status == 409 && code == "device_limit") {
        std::vector<DeviceInfo> devices;
        if (auto it = parsed.find("active_devices"); it != parsed.end()) devices = read_device_list(*it);
        return device_limit(std::move(devices));
    }
    // Tested before the statuses, so a deleted account reported with 401 becomes a server error
    // with its code kept, not `bad_credentials`.
    if (code == "account_deleted")
        return server(message.value_or("This account was deleted."), std::move(code), status);
    if (status == 401)
        return bad_credentials(
            message.value_or("That email and password don’t match. Try again, or click Forgot password."));
    if (status == 409)
        return email_taken(message.value_or("There’s already an account with this email. Sign in instead."));
    if (status == 429) return rate_limited(message.value_or("Too many tries. Wait a minute, then try again."));
    return server(message.value_or(fmt::format(
                      "Something went wrong on Tovira’s side ({}). Try again in a minute.", status)),
                  std::move(code), status);
}

AuthError AuthError::from_transport(const http::Error& error) {
    // The time-out is asked first, so an error that counts as both a time-out and a connection
    // failure is reported as a time-out.
    if (error.is_timeout()) return network("Tovira’s server didn’t answer. Try again.");
    if (error.is_connect())
        return network("Couldn’t reach Tovira. Check your internet connection, then try again.");
    return network(error.message);
}

// ---- Requests carrying the device token -------------------------------------------

bool may_carry_token(std::string_view url) {
    // A URL that does not parse is refused as well, as the parse result is tested before the
    // scheme is read.
    auto parsed = http::parse_url(url);
    return parsed && parsed->scheme == "https" && pinning::is_platform(url);
}

PlatformRequest::PlatformRequest(std::string method, std::string url) {
    request_.method = std::move(method);
    request_.url = std::move(url);
}

PlatformRequest::~PlatformRequest() {
    // Wipes the value of every header, not only Authorization, so headers added through `edit()`
    // are covered too.
    for (auto& [name, value] : request_.headers) secret::wipe(value);
    // Bodies may hold a password or an identity token.
    secret::wipe(request_.body);
}

bool PlatformRequest::authorize(const SecretString& token) {
    if (!may_carry_token(request_.url)) return false;
    // Built straight into its final buffer (no reallocation leaves a copy
    // behind), and wiped with the request.
    std::string value;
    // 7 is the length of "Bearer " with its space, so both appends fit the reserved size.
    value.reserve(7 + token.size());
    value.append("Bearer ").append(token.view());
    request_.headers.emplace_back("Authorization", std::move(value));
    return true;
}

// Each call appends another Content-Type header but replaces the body, so one call per request
// keeps the header single.
void PlatformRequest::json_body(std::string body) {
    request_.headers.emplace_back("Content-Type", "application/json");
    request_.body = std::move(body);
}

// ---- The platform's address ---------------------------------------------------

namespace {

// Guards `server_override`. `server_url` returns a copy made under the lock, so a later change of
// the override cannot touch a string already handed out.
std::mutex server_override_mutex;
std::optional<std::string> server_override;

// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        // Works byte by byte, so a UTF-8 character becomes one escape per byte: "a b/é" gives
        // "a+b%2F%C3%A9". The unsigned copy `b` keeps bytes from 0x80 up positive, which the two
        // table lookups need.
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
    // The two parts are joined without a separator, so `path` has to bring its own leading slash.
    auto parsed = http::parse_url(server_url() + std::string(path));
    if (!parsed)
        return std::unexpected(AuthError::network(
            fmt::format("This copy of Tovira has a broken server address. Reinstall Tovira. ({})", parsed.error())));

    const std::string_view device = replace_device ? internal::trim_unicode(*replace_device) : std::string_view();
    // A blank id counts as no id: no empty `replace_device=` pair is sent.
    if (device.empty()) return parsed->href;

    // Appended as text: the URL parser would write the percent-escapes of
    // the form serialiser in lower case.
    std::string href = parsed->href;
    // `find` gives `npos`, the largest value, when there is no fragment, and `min` then turns it
    // into the end of the string. The pair has to go before a "#", or it would become part of the
    // fragment.
    const std::size_t fragment = std::min(href.find('#'), href.size());
    std::string pair = "replace_device=" + form_urlencode(device);
    // Three cases: no query gets "?", a query with content gets "&", and a bare trailing "?" needs
    // nothing. With id ab, `/p?x=1#f` becomes `/p?x=1&replace_device=ab#f`.
    if (!parsed->query) pair.insert(0, "?");
    else if (!parsed->query->empty()) pair.insert(0, "&");
    href.insert(fragment, pair);
    return href;
}

}  // namespace auth
