// Sign-out and the end of a session, token revocation, the account
// requests (information, devices, password reset, verification mail,
// deletion) and the reaction to unauthorized replies.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "auth.h"
#include "auth_internal.h"
#include "logging.h"

namespace auth {

namespace {

// Wipes a reply's body when it goes out of scope.
struct WipeBody {
    http::Response& r;
    ~WipeBody() { internal::wipe_body(r); }
};

// Percent-encodes one path segment: a "/" stays inside the segment.
std::string encode_segment(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        // Made unsigned first: a negative char would shift to a negative index into kHex.
        const auto b = static_cast<unsigned char>(ch);
        const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                          std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// Used where a request cannot be authorized or the device address cannot be extended with an id.
constexpr std::string_view kBrokenAddress = "This copy of Tovira has a broken server address. Reinstall Tovira.";

}  // namespace

// ---- Ending a session ------------------------------------------------------------------

bool AuthState::end_session_held(const SecretString* token) {
    {
        std::lock_guard lock(inner_);
        // When the held token is a different one, a newer sign-in has replaced the session, and
        // returning false leaves it alone. A null token matches whatever is held, even nothing.
        if (token && (!held_ || !(held_->token == *token))) return false;
        // Memory is cleared first, and inner_ is released before the slower file and key store
        // work. The callers shown here hold update_ throughout, so no sign-in can write its own
        // token between these steps and then have it deleted.
        set_session(std::nullopt);
    }
    discard_google_identity();
    save_cache_logged(AuthCache{});
    // A token that cannot be removed is only logged. The result is still true because the session
    // has ended in memory.
    if (auto cleared = clear_token(); !cleared)
        logging::warn("[auth] signed out, but the device token could not be removed from the Keychain ({})",
                      cleared.error().full());
    return true;
}

namespace {

// Digests of the tokens this process has sent a sign-out for. A sign-in that
// commits while a sign-out is in flight revokes the superseded token once
// more; the platform's 401 to that is the sign-out's doing, not a token left
// registered.
std::mutex g_signed_out_mutex;
std::set<std::string>& g_signed_out() {
    static auto* ids = new std::set<std::string>;  // never destroyed: read by revocation threads
    return *ids;
}

void note_sign_out(const SecretString& token) {
    std::lock_guard lock(g_signed_out_mutex);
    // Only the digest is remembered, so the list, which lasts as long as the process, holds no
    // usable token.
    g_signed_out().insert(token_id(token.view()));
}

bool signed_out_here(const SecretString& token) {
    std::lock_guard lock(g_signed_out_mutex);
    return g_signed_out().contains(token_id(token.view()));
}

}  // namespace

void AuthState::send_sign_out(const SecretString& token) const {
    PlatformRequest request("POST", server_url() + "/v1/auth/logout");
    if (!request.authorize(token)) return;
    // Noted before the request goes out, so that a revocation answered with 401 while this one is
    // still in flight already finds the digest.
    note_sign_out(token);
    (void)send(request.request(), true);
}

// Handles a 401 to a request made with token. The session ends only if that token is still the
// held one, so a late reply cannot sign out a newer sign-in. The caller gets the platform's own
// error when the account was deleted, and fallback otherwise.
AuthError AuthState::unauthorized(const SecretString& token, std::string_view body, AuthError fallback) {
    AuthError read = AuthError::from_response(401, body);
    const bool deleted = read.kind == AuthError::Kind::Server && read.code == "account_deleted";
    {
        // The lock is taken here, so callers such as me() come in without it.
        std::lock_guard lock(update_);
        end_session_held(&token);
    }
    return deleted ? read : fallback;
}

// ---- Token revocation ------------------------------------------------------------------

namespace {

constexpr std::string_view kRevokeFailed =
    "[auth] could not revoke a sign-in this app is not keeping \u2014 it stays listed under the account's devices";

std::mutex g_revocations_mutex;
std::condition_variable g_revocations_done;
// Number of background revocations started and not yet finished, guarded by g_revocations_mutex.
int g_revocations = 0;

void revocation_finished() {
    std::lock_guard lock(g_revocations_mutex);
    --g_revocations;
    g_revocations_done.notify_all();
}

}  // namespace

// Sends one logout request on the calling thread and reports failure only in the log. Code that
// holds a lock uses revoke_in_background instead.
void revoke_device_token(const SecretString& token) {
    const std::string url = server_url() + "/v1/auth/logout";
    auto client = http::client_for(url, 5);
    PlatformRequest request("POST", url);
    if (!client || !request.authorize(token)) {
        logging::warn("{}", kRevokeFailed);
        return;
    }
    auto response = client->send(request.request());
    // A 401 is quiet only when this process sent a sign-out for the same token. Any other 401
    // falls through to the warning below.
    if (response && response->status == 401 && signed_out_here(token)) {
        logging::debug("[auth] a superseded sign-in was already signed out");
        return;
    }
    if (!response || !internal::success(response->status)) logging::warn("{}", kRevokeFailed);
}

void revoke_in_background(config::AppConfig settings, SecretString token) {
    {
        std::lock_guard lock(g_revocations_mutex);
        // Counted before the thread starts, so a wait that begins right after this call cannot see
        // zero while the work is still pending.
        ++g_revocations;
    }
    try {
        // Both values move into the lambda, so the detached thread refers to nothing that ends
        // with the caller.
        std::thread([settings = std::move(settings), token = std::move(token)]() mutable {
            revoke_device_token(token);
            { config::AppConfig dropped = std::move(settings); }
            // The settings and the token are dropped before the count goes down, so a waiter that
            // sees zero knows this thread no longer holds them.
            token.clear();
            revocation_finished();
        }).detach();
    } catch (const std::system_error& e) {
        // The token's buffer is wiped with the lambda that never ran.
        logging::warn("[auth] could not start a thread to revoke a sign-in ({})", e.what());
        // No thread exists to lower the count, so it is lowered here; otherwise a later wait would
        // run to its timeout.
        revocation_finished();
    }
}

bool wait_for_revocations_for_tests(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_revocations_mutex);
    // Returns at once when the count is already zero, and false when the timeout passes with
    // revocations still running.
    return g_revocations_done.wait_for(lock, timeout, [] { return g_revocations == 0; });
}

// ---- Password reset and verification mail ------------------------------------------------

std::expected<void, AuthError> AuthState::forgot_password(const std::string& email) const {
    OrderedJson body = OrderedJson::object();
    // Surrounding white space, as often comes with a pasted address, is removed before sending. No
    // token is attached, so this works without a session.
    body["email"] = std::string(internal::trim_unicode(email));
    PlatformRequest request("POST", server_url() + "/v1/auth/password/forgot");
    request.json_body(body.dump());
    auto response = send_expecting_success(request.request());
    if (!response) return std::unexpected(response.error());
    return {};
}

std::expected<void, AuthError> AuthState::resend_verification() const {
    auto token = held_token();
    if (!token) return std::unexpected(AuthError::not_logged_in());
    PlatformRequest request("POST", server_url() + "/v1/auth/email/resend");
    if (!request.authorize(*token)) return std::unexpected(AuthError::network(std::string(kBrokenAddress)));
    auto response = send_expecting_success(request.request());
    if (!response) return std::unexpected(response.error());
    return {};
}

// ---- Account information and devices -----------------------------------------------------

OrderedJson AccountInfo::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["email"] = email;
    j["emailVerified"] = emailVerified;
    j["status"] = status;
    OrderedJson list = OrderedJson::array();
    for (const DeviceInfo& d : devices) list.push_back(d.to_json());
    j["devices"] = std::move(list);
    return j;
}

// Reads the account but can also change state: a 401 may end the session, and a new confirmation
// flag or device id goes into the cache. update_ is not held during the request, so the session
// may have been replaced when the reply arrives; each of these changes is therefore tied to the
// token the request was sent with.
std::expected<AccountInfo, AuthError> AuthState::me() {
    // 1-3.
    auto session = snapshot();
    if (!session) return std::unexpected(session.error());
    PlatformRequest request("GET", server_url() + "/v1/auth/me");
    if (!request.authorize(session->token)) return std::unexpected(AuthError::network(std::string(kBrokenAddress)));
    auto response = send(request.request());
    if (!response) return std::unexpected(response.error());
    const auto status = static_cast<std::uint16_t>(response->status);

    // 4-5.
    if (status == 401) return std::unexpected(unauthorized(session->token, response->body, AuthError::not_logged_in()));
    if (!internal::success(status)) return std::unexpected(AuthError::from_response(status, response->body));

    // 6.
    auto doc = internal::read_strict(response->body, {});
    if (!doc)
        return std::unexpected(
            AuthError::server("unexpected account response: " + doc.error().describe(), std::nullopt, status));
    // Valid JSON that is not an object is read as an empty one. The reply "[]" thus gives the
    // session's e-mail, status "active", unverified and no devices, while malformed JSON was
    // refused above.
    const nlohmann::json root = doc->value.is_object() ? doc->value : nlohmann::json::object();

    // 7.
    nlohmann::json user = nlohmann::json::object();
    if (auto it = root.find("user"); it != root.end() && it->is_object()) user = *it;
    // Only a JSON true counts; a missing member, null or the string "true" reads as not verified.
    const bool verified = user.contains("email_verified") && user["email_verified"] == true;

    // 8. This machine's device is the session's deviceId; the platform's own
    // `current` marks are not kept. The sign-in reply names no device, so a
    // session that does not know its device yet learns it here: the one
    // device the platform marks as the caller's (several marks teach
    // nothing).
    std::vector<DeviceInfo> devices;
    if (auto it = root.find("devices"); it != root.end()) devices = read_device_list(*it);
    std::string device_id = session->cache.deviceId;
    std::string learnt;
    if (device_id.empty()) {
        // With two devices marked, the count is 2, learnt stays empty and no device in the result
        // is shown as current.
        const auto marked = std::count_if(devices.begin(), devices.end(), [](const DeviceInfo& d) { return d.current; });
        if (marked == 1)
            learnt = std::find_if(devices.begin(), devices.end(), [](const DeviceInfo& d) { return d.current; })->id;
        device_id = learnt;
    }
    // The test for an empty device_id keeps a listed device with an empty id from matching a
    // session that does not know its own.
    for (DeviceInfo& d : devices) d.current = !device_id.empty() && d.id == device_id;

    // 9. Write the confirmation flag (and a device learnt now) back, bound to
    // the request's token; nothing else of the cache changes.
    {
        std::lock_guard lock(update_);
        // The cache is written only when something differs, so repeated calls with the same answer
        // store nothing.
        if (auto live = live_cache(session->token);
            live && (live->emailVerified != verified || (!learnt.empty() && live->deviceId.empty()))) {
            live->emailVerified = verified;
            // Checked again on the live cache, because another call may have filled in the id
            // since the snapshot. An id already there is kept.
            if (!learnt.empty() && live->deviceId.empty()) live->deviceId = learnt;
            store_live_cache(std::move(*live));
        }
    }

    // 10.
    AccountInfo info;
    auto email = user.find("email");
    info.email = email != user.end() && email->is_string() ? email->get<std::string>() : session->cache.email;
    info.emailVerified = verified;
    auto state = user.find("status");
    info.status = state != user.end() && state->is_string() ? state->get<std::string>() : "active";
    info.devices = std::move(devices);
    return info;
}

std::expected<void, AuthError> AuthState::deactivate_device(const std::string& device_id) const {
    auto token = held_token();
    if (!token) return std::unexpected(AuthError::not_logged_in());
    const std::string_view id = internal::trim_unicode(device_id);
    // An empty id would address the device list itself. "." and ".." pass through encode_segment
    // unchanged, and URL normalization would resolve them to the list or its parent, so all three
    // are refused before a request is made.
    if (id.empty() || id == "." || id == "..")
        return std::unexpected(
            AuthError::server("That device can\u2019t be signed out from here.", "invalid_device_id", 400));

    auto base = endpoint("/v1/auth/devices");
    if (!base) return std::unexpected(base.error());
    auto parsed = http::parse_url(*base);
    if (!parsed || !parsed->host || parsed->path.empty() || parsed->path.front() != '/')
        return std::unexpected(AuthError::network(std::string(kBrokenAddress)));
    std::string url = *base;
    // The id belongs before any query or fragment, and without either the end of the address is
    // used. With the path "/v1/auth/devices?x=1" and the id "a b", the result is
    // "/v1/auth/devices/a%20b?x=1".
    const std::size_t end = std::min(url.find_first_of("?#"), url.size());
    std::string segment = encode_segment(id);
    // A slash is added only when the path does not already end in one, which avoids an empty
    // segment before the id.
    if (end == 0 || url[end - 1] != '/') segment.insert(0, "/");
    url.insert(end, segment);

    PlatformRequest request("DELETE", url);
    if (!request.authorize(*token)) return std::unexpected(AuthError::network(std::string(kBrokenAddress)));
    auto response = send_expecting_success(request.request());
    if (!response) return std::unexpected(response.error());
    return {};
}

// ---- Account deletion -----------------------------------------------------------------------

std::expected<void, AuthError> AuthState::delete_account() {
    auto token = held_token();
    if (!token) return std::unexpected(AuthError::not_logged_in());
    PlatformRequest request("DELETE", server_url() + "/v1/account");
    if (!request.authorize(*token)) return std::unexpected(AuthError::network(std::string(kBrokenAddress)));
    auto response = send_expecting_success(request.request());
    if (!response) return std::unexpected(response.error());
    // Reached only after the platform has accepted the deletion, so a failed request leaves the
    // user signed in. Locking this late also keeps a slow reply from holding up other sign-ins.
    std::lock_guard lock(update_);
    // Matched by token: if another sign-in replaced the session during the request, that one stays
    // and the deletion still counts as done.
    end_session_held(&*token);
    return {};
}

}  // namespace auth
