// The account module: the account state `AuthState` (the session held in
// memory, the device token in the key store, the session cache `auth.json`),
// sign-in by e-mail or Google, sign-out, the account requests, the error type
// of every account operation, and the platform's address.
//
// Lock order inside the module: the update lock, then the cancel lock of a
// Google sign-in, then the inner mutex, then the token slot's lock; the
// held-identity lock is the innermost. No lock is held while a platform
// request is in flight: the device token is copied out first, and every later
// change of the session is bound to that token.
//
// The platform bearer rule, followed by every platform client of the
// program: the device token is attached only to a request whose URL
// `pinning::is_platform` accepts and whose scheme is https (see
// `PlatformRequest`); a token never travels to another host or in the clear.
// Tokens live in `secret::SecretString` end to end, down to the header line.
//
// The account client: the platform calls here are made with the blocking
// `http::Client` on the runtime's blocking pool (the command handlers already
// run there or on a worker that may block) in place of an asynchronous
// client; the time limits and the trust policy are the same.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "http.h"
#include "platform/framework.h"
#include "secret.h"

namespace auth {

using secret::SecretString;
using OrderedJson = nlohmann::ordered_json;

// ---- Devices --------------------------------------------------------------

// A device signed in to the account, as the platform lists it.
struct DeviceInfo {
    std::string id;
    std::string name;
    std::string platform;
    std::string last_seen_at;  // passed through unparsed
    bool current = false;      // this machine

    // The page form: {"id","name","platform","lastSeenAt","current"}.
    OrderedJson to_json() const;
    bool operator==(const DeviceInfo&) const = default;
};

// Reads a device list (the value of "devices" or "active_devices"): an
// array of objects with the platform's snake_case keys, or of arrays holding
// the five values in order. Any malformed entry makes the whole list
// unreadable: none.
std::optional<std::vector<DeviceInfo>> parse_device_list(const nlohmann::json& value);
// The same, with an unreadable list taken as an empty one.
std::vector<DeviceInfo> read_device_list(const nlohmann::json& value);

// ---- Errors -------------------------------------------------------------------

// The one error type of the account operations. The kind decides which of
// the data members mean something (see the factories).
struct AuthError {
    enum class Kind {
        DeviceLimit,
        BadCredentials,
        EmailTaken,
        RateLimited,
        Network,
        Server,
        GoogleCancelled,
        GoogleTimeout,
        GoogleFailed,
        NotLoggedIn,
        Keychain,
    };

    Kind kind = Kind::Network;
    std::string message;                  // all kinds but DeviceLimit and the three without data
    std::vector<DeviceInfo> active_devices;  // DeviceLimit
    std::optional<std::string> code;      // Server: the platform's error code
    std::uint16_t status = 0;             // Server: the HTTP status

    static AuthError device_limit(std::vector<DeviceInfo> devices);
    static AuthError bad_credentials(std::string message);
    static AuthError email_taken(std::string message);
    static AuthError rate_limited(std::string message);
    static AuthError network(std::string message);
    static AuthError server(std::string message, std::optional<std::string> code, std::uint16_t status);
    static AuthError google_cancelled();
    static AuthError google_timeout();
    static AuthError google_failed(std::string message);
    static AuthError not_logged_in();
    static AuthError keychain(std::string message);

    // A refusal from the platform: any reply whose status is outside 200 to
    // 299, with its whole body.
    static AuthError from_response(std::uint16_t status, std::string_view body);
    // A failure to send a request or to read its reply.
    static AuthError from_transport(const http::Error& error);

    // The kind name the pages know: "device_limit", "network", ...
    std::string_view kind_name() const;
    // The one-line form used in log lines.
    std::string text() const;
    // The page object: {"kind": kind name, ...the kind's data}.
    OrderedJson to_json() const;
};

// ---- The platform's address ---------------------------------------------------

// The platform base URL (or the one set for tests).
std::string server_url();

// The base URL followed by `path` (appended unchanged, e.g. "/v1/auth/login"),
// parsed, with the query pair replace_device=<trimmed id> added when
// `replace_device` holds more than white space. A base that does not parse
// with the path gives a `network` error.
std::expected<std::string, AuthError> endpoint(std::string_view path,
                                               std::optional<std::string_view> replace_device = std::nullopt);

// Tests and the headless harness: points the platform at another base URL
// (for example a loopback test server); none restores the built-in one.
void set_server_url_for_tests(std::optional<std::string> url);

// ---- Platform requests carrying the device token --------------------------

// A request that may carry the device token. `authorize` attaches
// "Authorization: Bearer <token>" only when the URL is https on the platform
// host (`pinning::is_platform`); the header line is a secret and is wiped
// when the request is released.
class PlatformRequest {
public:
    PlatformRequest(std::string method, std::string url);
    ~PlatformRequest();
    PlatformRequest(const PlatformRequest&) = delete;
    PlatformRequest& operator=(const PlatformRequest&) = delete;

    // False (and nothing attached) for a URL that is not the platform's.
    bool authorize(const SecretString& token);
    void json_body(std::string body);
    const http::Request& request() const { return request_; }
    // Headers, body and time limit besides the token (wiped with the request).
    http::Request& edit() { return request_; }

private:
    http::Request request_;
};

// Whether the device token may be sent to `url`: https on the platform host.
bool may_carry_token(std::string_view url);

// ---- The session cache and the device token ---------------------------------

inline constexpr std::string_view kKeyStoreService = "Kelvor Voice Agent";
inline constexpr std::string_view kTokenAccount = "device-token";

// What the program knows about the signed-in account; `auth.json`.
struct AuthCache {
    std::string email;            // empty: the cache records no session
    bool emailVerified = false;
    std::string deviceId;         // the platform's identifier of this machine's device record
    std::uint32_t unauthorizedStrikes = 0;
    std::uint64_t firstUnauthorizedAt = 0;
    std::string tokenId;          // token_id of the session's device token

    bool records_session() const { return !email.empty(); }
    bool operator==(const AuthCache&) const = default;
};

// The written form: pretty JSON, two-space indentation, keys in member order.
std::string cache_text(const AuthCache& cache);

// Why `auth.json` does not parse: the class ("Io", "Syntax", "Data", "Eof"),
// where, and what.
struct CacheParseError {
    std::string category;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string message;
};
// Strict reading: every key optional, unknown keys ignored, a known key
// given twice or a value of the wrong type (null included) is an error.
std::expected<AuthCache, CacheParseError> parse_cache(std::string_view text);

// A failure with its chain of causes, outermost first.
struct ChainError {
    std::vector<std::string> chain;
    const std::string& outer() const { return chain.front(); }
    std::string full() const;  // joined by ": "
};

std::filesystem::path cache_path();
std::expected<void, ChainError> save_cache(const AuthCache& cache);
void save_cache_logged(const AuthCache& cache);

// SHA-256 of the token's bytes as 64 lowercase hex digits.
std::string token_id(std::string_view token);

std::expected<void, ChainError> store_token(const SecretString& token);
std::expected<void, ChainError> clear_token();

// The process-wide bearer: the token of the first AuthState's session.
std::optional<SecretString> current_device_token();
// The device token; the configured key of another service is never returned.
std::optional<SecretString> bearer_for_platform(std::string_view configured_key);

// ---- The account state ----------------------------------------------------------

struct AuthStatus {
    bool signed_in = false;
    std::string email;
    bool email_verified = false;

    static AuthStatus logged_out() { return {}; }
    static AuthStatus active(std::string email, bool verified) { return {true, std::move(email), verified}; }
    // {"state":"loggedOut"} or {"state":"active","email":...,"emailVerified":...}
    OrderedJson to_json() const;
    bool operator==(const AuthStatus&) const = default;
};

struct Session {
    SecretString token;
    AuthCache cache;
};

// The platform's sign-in reply.
struct AuthResponse {
    SecretString device_token;
    std::string email;
    bool email_verified = false;
};

// Strict reading of a sign-in reply; the error describes the problem with
// its line and column. The token's text in `body` is not copied elsewhere.
std::expected<AuthResponse, std::string> parse_auth_response(std::string_view body);

// The result of `auth_me`.
struct AccountInfo {
    std::string email;
    bool emailVerified = false;
    std::string status;
    std::vector<DeviceInfo> devices;
    OrderedJson to_json() const;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The device record sent with every sign-in: {name, platform, fingerprint}.
OrderedJson device_json(std::string_view fingerprint);
// The computer's name: scutil's ComputerName, COMPUTERNAME or HOSTNAME,
// `hostname`, or "Tovira device". The programs can be replaced for tests.
std::string device_name(const std::string& scutil = "/usr/sbin/scutil", const std::string& hostname = "/bin/hostname");

class AuthState {
public:
    // Time limits of the Google sign-in's browser wait.
    struct GoogleLimits {
        std::chrono::milliseconds browser_wait{std::chrono::seconds(300)};
        std::chrono::milliseconds per_connection{std::chrono::seconds(5)};
        std::chrono::milliseconds poll{200};
    };

    // Loads the device token and the session cache and reconciles them.
    static std::shared_ptr<AuthState> create();
    ~AuthState();
    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    AuthStatus status() const;
    std::expected<Session, AuthError> snapshot() const;
    std::optional<SecretString> held_token() const;
    std::optional<AuthCache> live_cache(const SecretString& token) const;
    // Caller holds the update lock.
    void store_live_cache(AuthCache cache);

    // Serialises the writers of the session.
    std::mutex& update_lock() { return update_; }

    // ---- Sign-in
    std::expected<AuthResponse, AuthError> login_request(const std::string& email, const std::string& password,
                                                         bool signup, const std::optional<std::string>& replace_device,
                                                         const config::AppConfig& settings) const;
    std::expected<AuthStatus, AuthError> finish_login(AuthResponse response, const config::AppConfig& settings,
                                                      CancelFlag cancel = nullptr);
    // Caller holds the update lock.
    void roll_back_sign_in(const config::AppConfig& settings, std::optional<Session> previous, bool restore_cache);

    // ---- Session end
    // Ends the session of `token` (or whatever is held when none). Caller
    // holds the update lock. False when another session is held.
    bool end_session_held(const SecretString* token);
    // POST /v1/auth/logout with the token, 5 s; the outcome is not examined.
    void send_sign_out(const SecretString& token) const;
    // Reaction to a 401 reply: ends the session of `token`.
    AuthError unauthorized(const SecretString& token, std::string_view body, AuthError fallback);

    // ---- Account requests
    std::expected<void, AuthError> forgot_password(const std::string& email) const;
    std::expected<void, AuthError> resend_verification() const;
    std::expected<AccountInfo, AuthError> me();
    std::expected<void, AuthError> deactivate_device(const std::string& device_id) const;
    std::expected<void, AuthError> delete_account();

    // ---- Google sign-in
    // Installs a new lowered flag and raises the one it replaces.
    CancelFlag begin_google_attempt();
    // Raises the current flag and forgets a held identity.
    void cancel_google();
    // The blocking part of `auth_login_google`, commit included.
    std::expected<AuthStatus, AuthError> google_sign_in(const config::AppConfig& settings,
                                                        const std::optional<std::string>& replace_device,
                                                        const CancelFlag& cancel);
    std::expected<AuthResponse, AuthError> google_login_flow(const std::string& device_id, const CancelFlag& cancel,
                                                             const std::optional<std::string>& replace_device);
    std::expected<AuthResponse, AuthError> google_post(const CancelFlag& cancel, std::string_view path,
                                                       const OrderedJson& body,
                                                       const std::optional<std::string>& replace_device);
    std::expected<AuthResponse, AuthError> google_exchange(const std::string& device_id, const CancelFlag& cancel,
                                                           const std::string& code, const std::string& verifier,
                                                           const std::string& redirect_uri,
                                                           const std::optional<std::string>& replace_device);
    std::expected<AuthResponse, AuthError> settle_google(const CancelFlag& cancel,
                                                         std::expected<AuthResponse, AuthError> result);

    // ---- Tests
    void set_google_limits_for_tests(GoogleLimits limits);
    // Called at named points of the sign-in commit ("cache-written").
    void set_commit_hook_for_tests(std::function<void(std::string_view)> hook);
    // Makes this state's token slot the process-wide bearer.
    void publish_for_tests();

    struct TokenSlot;

private:
    AuthState();
    // Caller holds the inner mutex.
    void set_session(std::optional<Session> session);
    void commit_point(std::string_view name);
    std::expected<http::Response, AuthError> send(const http::Request& request, bool short_limit = false) const;
    // `send` where any status outside 2xx is the platform's error.
    std::expected<http::Response, AuthError> send_expecting_success(const http::Request& request) const;

    mutable std::mutex inner_;
    std::optional<Session> held_;
    std::optional<http::Client> client_;        // account requests, 20 s
    std::optional<http::Client> short_client_;  // sign-out, 5 s
    std::string client_error_;
    std::mutex cancel_mutex_;
    CancelFlag cancel_flag_;
    std::shared_ptr<TokenSlot> token_slot_;
    std::mutex update_;

    std::mutex test_mutex_;
    GoogleLimits google_limits_;
    std::function<void(std::string_view)> commit_hook_;
};

// ---- Token revocation -----------------------------------------------------------

// POST /v1/auth/logout with the token as bearer, 5 s; a failure is logged.
void revoke_device_token(const SecretString& token);
// The same on a thread of its own; returns at once. The settings copy is
// carried along and dropped unread.
void revoke_in_background(config::AppConfig settings, SecretString token);

// ---- Held Google identity ---------------------------------------------------------

// Holds the identity of a 409 "device_limit" reply (unless `cancel` is raised).
void hold_google_identity(std::string_view body, const CancelFlag& cancel);
void discard_google_identity();
void start_google_identity_reaper();

struct HeldIdentityView {
    std::string server;
    std::vector<std::string> device_ids;
};
std::optional<HeldIdentityView> held_google_identity_for_tests();

// The monotonic clock of the held identity; tests move it forward.
std::chrono::steady_clock::time_point monotonic_now();
void advance_clock_for_tests(std::chrono::steady_clock::duration by);

// ---- Browser and links ------------------------------------------------------------

// Opens `url` with the system's launcher and waits for it.
std::expected<void, std::string> open_url(const std::string& url);
// Decodes %XX and "+" of a query value; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

// ---- Commands ----------------------------------------------------------------------

namespace fw = platform::framework;

// What the account commands ask of the neighbouring subsystems. Unset
// entries do nothing.
struct Neighbours {
    // Drops the in-flight cloud dictation stream (AppState::cancel_live_stream).
    std::function<void(fw::AppHandle&)> cancel_live_stream;
    // Brings the speech engine in step with the account; an error text or none.
    std::function<std::optional<std::string>(fw::AppHandle&)> reconcile_engine;
    // Wakes the meeting uploader so that it sees the new status.
    std::function<void(fw::AppHandle&)> wake_uploader;
};
void set_neighbours(Neighbours neighbours);
// The neighbours set last (the start-up's wiring test).
Neighbours installed_neighbours();

// Computes the status, cancels the cloud stream when not signed in, emits
// "auth-status-changed" and wakes the uploader.
AuthStatus emit_status(fw::AppHandle& app, AuthState& auth);

// The command bodies (the dispatcher's handlers are in auth_commands.h).
OrderedJson status_command(AuthState& auth);
OrderedJson cloud_status_command();
std::expected<OrderedJson, AuthError> login_command(fw::AppHandle& app, AuthState& auth,
                                                    const config::AppConfig& settings, const std::string& email,
                                                    const std::string& password, bool signup,
                                                    const std::optional<std::string>& replace_device);
std::expected<OrderedJson, AuthError> google_login_command(fw::AppHandle& app, AuthState& auth,
                                                           const config::AppConfig& settings,
                                                           const std::optional<std::string>& replace_device);
void google_cancel_command(AuthState& auth);
std::expected<void, std::string> open_url_command(const std::string& url);
void logout_command(fw::AppHandle& app, AuthState& auth);
std::expected<OrderedJson, AuthError> me_command(fw::AppHandle& app, AuthState& auth);
std::expected<void, AuthError> delete_account_command(fw::AppHandle& app, AuthState& auth);

// ---- Tests ------------------------------------------------------------------------

// Forgets which AuthState publishes the process-wide bearer.
void reset_published_token_slot_for_tests();
// Waits until every background revocation has finished; false on time-out.
bool wait_for_revocations_for_tests(std::chrono::milliseconds timeout);

}  // namespace auth
