// Google sign-in: the authorization-code flow with PKCE in the user's
// browser, the one-shot loopback listener that the browser comes back to,
// the exchange at the platform, and the identity held after a device-limit
// reply for a retry without a second trip through the browser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "auth.h"
#include "auth_internal.h"
#include "jsonutil.h"
#include "logging.h"
#include "platform/launcher.h"
#include "textunits.h"

namespace auth {

namespace {

using Clock = std::chrono::steady_clock;

// The service's OAuth client and Google's authorization endpoint.
constexpr std::string_view kGoogleAuthEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kGoogleClientId = "kelvor-voice-agent.apps.googleusercontent.com";

// Read in two places that must agree: reaper() drops the identity once this much time has passed,
// and google_sign_in refuses one of that age even if the thread has not dropped it.
constexpr auto kIdentityTtl = std::chrono::seconds(300);

// ---- The held identity -------------------------------------------------------------

struct GoogleIdentity {
    // Sent to the platform again when the user retries with a device to replace, in place of a new
    // authorization code.
    SecretString id_token;
    // The value of server_url() when the identity was stored. A retry compares it with the current
    // one, so a token obtained through one server is not sent to another.
    std::string server;
    // Trimmed ids from the reply's active_devices; a retry may use the identity only if the device
    // it names is among them.
    std::vector<std::string> device_ids;
    // Read from monotonic_now(), not Clock::now(), so its age must be worked out on the same
    // shifted clock.
    Clock::time_point held_at;
};

// `auth::google_held` and `auth::google_held_changed`: never destroyed, the
// expiry thread uses them until the process ends.
struct HeldSlot {
    // Guards identity. It is also the lock that orders a cancel against a store, see
    // hold_google_identity.
    std::mutex mutex;
    // Signalled when an identity is stored and when the test clock moves. Taking an identity out
    // sends no signal: the expiry thread then wakes at the old expiry, finds the slot empty and
    // goes back to waiting.
    std::condition_variable changed;
    std::optional<GoogleIdentity> identity;
};

HeldSlot& google_held() {
    static auto* slot = new HeldSlot;
    return *slot;
}

// Zero until advance_clock_for_tests adds to it. Atomic because monotonic_now() is also called
// without the slot's mutex.
std::atomic<std::int64_t> g_clock_offset_ns{0};

// Empties the slot and hands its content to the caller, so one stored identity serves one retry at
// most. The reset is needed because moving from an optional leaves it engaged, with a moved-from
// value inside.
std::optional<GoogleIdentity> take_google_identity() {
    HeldSlot& slot = google_held();
    std::lock_guard lock(slot.mutex);
    std::optional<GoogleIdentity> out = std::move(slot.identity);
    slot.identity.reset();
    return out;
}

// Body of the expiry thread; it never returns. The mutex is held except while waiting, and every
// wake-up, spurious ones included, goes back to the top and reads the slot afresh.
void reaper() {
    HeldSlot& slot = google_held();
    std::unique_lock lock(slot.mutex);
    for (;;) {
        if (slot.identity) {
            const Clock::time_point expiry = slot.identity->held_at + kIdentityTtl;
            const Clock::time_point now = monotonic_now();
            if (now >= expiry) {
                slot.identity.reset();
                continue;
            }
            // The expiry lies on the shifted clock but the wait runs on the real one, so only the
            // remaining time is carried over. Held at 1000 s and shifted by 200 s at real 1010 s,
            // now is 1210 and expiry 1300: the wait ends at real 1100 s, which the shifted clock
            // reads as 1300.
            slot.changed.wait_until(lock, Clock::now() + (expiry - now));
        } else {
            slot.changed.wait(lock);
        }
    }
}

}  // namespace

Clock::time_point monotonic_now() { return Clock::now() + std::chrono::nanoseconds(g_clock_offset_ns.load()); }

// The offset changes before the lock is taken. The expiry thread therefore either reads the new
// offset on its next pass or is already waiting and gets the notification; without it, it would
// sleep on for the time worked out from the old offset.
void advance_clock_for_tests(Clock::duration by) {
    g_clock_offset_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    HeldSlot& slot = google_held();
    std::lock_guard lock(slot.mutex);
    slot.changed.notify_all();
}

// Can be called for each stored identity; call_once lets one thread start. The exception is caught
// inside the lambda, so a failed start counts as done and is not tried again. The age check in
// google_sign_in does not depend on this thread.
void start_google_identity_reaper() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            logging::spawn_named("google-identity-ttl", reaper).detach();
        } catch (const std::system_error& e) {
            logging::warn("[auth] could not start the Google identity expiry thread: {}", e.what());
        }
    });
}

// Keeps the identity from a device-limit reply so that google_sign_in can finish a retry without
// the browser. Any body that is not an object with the error "device_limit" leaves the slot as it
// was; a device-limit reply without an id_token string empties it.
void hold_google_identity(std::string_view body, const CancelFlag& cancel) {
    auto parsed = jsonutil::parse(body);
    if (!parsed || !parsed->is_object()) return;
    nlohmann::json& reply = *parsed;
    auto code = reply.find("error");
    if (code == reply.end() || *code != "device_limit") return;

    // Entries without a string id are skipped. Ids are trimmed because google_sign_in trims the
    // requested id in the same way before it compares.
    std::vector<std::string> ids;
    if (auto list = reply.find("active_devices"); list != reply.end() && list->is_array())
        for (const auto& entry : *list)
            if (entry.is_object())
                if (auto id = entry.find("id"); id != entry.end() && id->is_string())
                    ids.emplace_back(internal::trim_unicode(id->get_ref<const std::string&>()));

    std::optional<GoogleIdentity> identity;
    if (auto token = reply.find("id_token"); token != reply.end() && token->is_string()) {
        identity = GoogleIdentity{internal::take_secret(*token), server_url(), std::move(ids), monotonic_now()};
        start_google_identity_reaper();
    }

    // Declared before the lock, so it is destroyed after the mutex is released: the replaced or
    // rejected identity is torn down outside the critical section.
    std::optional<GoogleIdentity> dropped;
    HeldSlot& slot = google_held();
    std::lock_guard lock(slot.mutex);
    // Checked under the slot's mutex because cancel_google sets the flag first and empties the
    // slot second. Either the flag is seen here, or the discard comes after this store and removes
    // it; a cancelled attempt cannot leave an identity behind.
    if (cancel && cancel->load()) {
        dropped = std::move(identity);
        return;
    }
    dropped = std::move(slot.identity);
    slot.identity = std::move(identity);
    // One waiter is enough to wake: the expiry thread is the only one that waits on this
    // condition.
    if (slot.identity) slot.changed.notify_one();
}

void discard_google_identity() { (void)take_google_identity(); }

// Copies the server and the device ids, leaves the token out and does not use up the identity.
std::optional<HeldIdentityView> held_google_identity_for_tests() {
    HeldSlot& slot = google_held();
    std::lock_guard lock(slot.mutex);
    if (!slot.identity) return std::nullopt;
    return HeldIdentityView{slot.identity->server, slot.identity->device_ids};
}

// ---- Browser and links ------------------------------------------------------------------

std::expected<void, std::string> open_url(const std::string& url) {
    if (platform::launcher::system()->open(url)) return {};
    return std::unexpected("could not open the browser \u2014 open this URL manually:\n" + url);
}

// Decodes a query value by the form rules: "a%20b+c" becomes "a b c", and "%2F" gives 2 * 16 + 15
// = 47, a slash. An escape that is cut short or has a non-hex digit stays as written.
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            bytes += ' ';
        } else {
            bytes += c;
        }
    }
    // Converted only after all bytes are collected, since one character may span several escapes:
    // "%C3%A9" is two bytes but a single letter.
    return textunits::lossy_utf8(bytes);
}

// ---- The attempt's cancel flag -------------------------------------------------------------

CancelFlag AuthState::begin_google_attempt() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(cancel_mutex_);
    // A new attempt cancels the one before it. The older attempt shares ownership of its flag, so
    // it can still read it after the member is replaced.
    if (cancel_flag_) cancel_flag_->store(true);
    cancel_flag_ = flag;
    return flag;
}

void AuthState::cancel_google() {
    {
        // The inner scope ends the hold on cancel_mutex_ before the slot's mutex is taken, so the
        // two are not nested. The flag has to be set before the discard, as hold_google_identity
        // relies on that order.
        std::lock_guard lock(cancel_mutex_);
        if (cancel_flag_) cancel_flag_->store(true);
    }
    discard_google_identity();
}

// ---- Platform requests -------------------------------------------------------------------

std::expected<AuthResponse, AuthError> AuthState::google_post(const CancelFlag& cancel, std::string_view path,
                                                              const OrderedJson& body,
                                                              const std::optional<std::string>& replace_device) {
    // Shared by the code exchange and the retry with a held identity. The device to replace goes
    // into the URL through endpoint(), not into the JSON body.
    std::optional<std::string_view> replace;
    if (replace_device) replace = *replace_device;
    auto url = endpoint(path, replace);
    if (!url) return std::unexpected(url.error());
    auto client = http::client_for(*url, 30);
    if (!client) return std::unexpected(AuthError::network(client.error()));

    PlatformRequest request("POST", *url);
    request.json_body(body.dump());
    auto response = client->send(request.request());
    if (!response) return std::unexpected(AuthError::from_transport(response.error()));
    // Wipes the body on every return below. The return value is built before local destructors
    // run, so parsing and the error conversion still see the full text.
    struct WipeBody {
        http::Response& r;
        ~WipeBody() { internal::wipe_body(r); }
    } wipe{*response};
    const auto status = static_cast<std::uint16_t>(response->status);
    if (internal::success(status)) {
        auto parsed = parse_auth_response(response->body);
        if (!parsed)
            return std::unexpected(
                AuthError::server("unexpected sign-in response: " + parsed.error(), std::nullopt, status));
        return std::move(*parsed);
    }
    // Runs before the body is wiped, as the identity is read from it. The caller still gets the
    // error; holding the identity only prepares a later retry.
    if (status == 409) hold_google_identity(response->body, cancel);
    return std::unexpected(AuthError::from_response(status, response->body));
}

std::expected<AuthResponse, AuthError> AuthState::google_exchange(const std::string& device_id,
                                                                  const CancelFlag& cancel, const std::string& code,
                                                                  const std::string& verifier,
                                                                  const std::string& redirect_uri,
                                                                  const std::optional<std::string>& replace_device) {
    // The verifier lets the platform prove that the code belongs to the challenge sent with the
    // authorization URL. OAuth also requires redirect_uri to be the same as in that URL, so the
    // caller passes the string it built there, unencoded.
    OrderedJson body = OrderedJson::object();
    body["code"] = code;
    body["code_verifier"] = verifier;
    body["device"] = device_json(device_id);
    body["redirect_uri"] = redirect_uri;
    return google_post(cancel, "/v1/auth/google/exchange", body, replace_device);
}

std::expected<AuthResponse, AuthError> AuthState::settle_google(const CancelFlag& cancel,
                                                                std::expected<AuthResponse, AuthError> result) {
    // Applied to the finished request, because a cancel may arrive while it is in flight. A
    // success is then turned into a cancellation and its device token is passed to
    // revoke_device_token; an error is replaced by the cancellation too. A null flag lets the
    // result through.
    if (!(cancel && cancel->load())) return result;
    if (result) revoke_device_token(result->device_token);
    return std::unexpected(AuthError::google_cancelled());
}

// ---- The browser flow ----------------------------------------------------------------------

namespace {

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The title goes into the HTML unescaped, so callers must pass fixed text. Content-Length counts
// the bytes of the finished page, hence the two formatting steps.
std::string result_page(std::string_view title) {
    const std::string page = fmt::format(
        "<html><body style=\"font-family:-apple-system;text-align:center;padding-top:80px\"><h2>{}</h2><p>You can "
        "return to Tovira.</p></body></html>",
        title);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
        "{}\r\n\r\n{}",
        page.size(), page);
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A file descriptor closed when it goes out of scope.
struct Fd {
    // Negative means there is nothing to close. Copying is deleted because two owners would close
    // the same number twice, the second time perhaps after it was reused.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Throws when there are no random bytes, so a sign-in cannot go on with a weak verifier or state.
// google_login_command catches it and reports a failed Google sign-in.
std::string uuid_hex() {
    auto hex = config::uuid_v4_hex();
    if (!hex) throw std::runtime_error("the system's random source gave no bytes for the sign-in");
    return *hex;
}

// Base64 with '-' and '_' and without '=' padding, the form PKCE asks for. A 32-byte digest gives
// ten full groups, 40 characters, and two bytes left over that add 3, so 43 in all.
std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over yields two characters, its low bits filled up with zeros: 0xFF becomes
    // 0xFF0000, whose top two 6-bit groups are 63 and 48, written "_w".
    if (size - i == 1) {
        const unsigned v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// What one browser request decided.
struct Return {
    enum class Kind { Success, Failure };
    Kind kind;
    // Already percent-decoded; empty for a failure.
    std::string code;        // Success
    AuthError error;         // Failure
};

// Sends on after partial writes and interrupts and gives up quietly on other errors, since the
// sign-in does not depend on the browser receiving the page. MSG_NOSIGNAL turns a closed
// connection into an error return instead of a SIGPIPE that would end the process.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    auto white_at = [&](std::size_t at) -> std::size_t {
        // Length of the white-space character at `at`, or 0.
        const std::string_view rest = s.substr(at);
        // A prefix that trims to nothing is white space, so trim_unicode stays the single
        // definition of it. Up to three bytes are tried because such characters can be that long
        // in UTF-8, as U+3000 is.
        for (std::size_t len = 1; len <= 3 && len <= rest.size(); ++len) {
            const std::string_view head = rest.substr(0, len);
            if (internal::trim_unicode(head).empty()) return len;
        }
        return 0;
    };
    while (i < s.size()) {
        while (i < s.size() && white_at(i) > 0) i += white_at(i);
        const std::size_t start = i;
        while (i < s.size() && white_at(i) == 0) ++i;
        // Only non-empty parts are stored, so repeated spaces add nothing: "GET  /?a=b HTTP/1.1"
        // gives three parts with the target at index 1.
        if (i > start) parts.push_back(s.substr(start, i - start));
    }
    return parts;
}

// Reads one request from the browser and answers it; a final outcome ends
// the wait.
std::optional<Return> handle_connection(int fd, const std::string& state, const CancelFlag& cancel,
                                        Clock::time_point flow_deadline, const AuthState::GoogleLimits& limits) {
    // A slow connection may use up its own limit but not extend the whole flow. An empty return
    // means the request did not belong to this attempt and the wait goes on.
    const Clock::time_point deadline = std::min(Clock::now() + limits.per_connection, flow_deadline);
    std::string buffer;
    // Some systems let an accepted socket inherit the listener's non-blocking mode. recv would
    // then return at once with EAGAIN and the loop below would spin instead of waiting for its
    // timeout.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        char chunk[4096];
        for (;;) {
            const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (remaining.count() <= 0 || cancel->load()) break;
            // Waits in slices of at most 200 ms so that a cancel is noticed soon. With 50 ms left
            // the timeout is 0 s and 50000 µs. It cannot be zero, which would mean waiting without
            // limit, because the check above leaves at least one microsecond.
            const auto wait = std::min<std::chrono::microseconds>(remaining, std::chrono::milliseconds(200));
            timeval tv{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) break;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            // The blank line ends the headers. The size limit stops a client that never sends one;
            // only the first line is used in any case.
            if ((buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) || buffer.size() > 16384) break;
        }
    }
    // An emptied buffer takes the ordinary 404 path below and returns no outcome, after which the
    // accept loop sees the flag and ends the attempt.
    if (cancel->load()) buffer.clear();

    const std::string text = textunits::lossy_utf8(buffer);
    std::string_view line = text;
    if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto not_found = [&]() -> std::optional<Return> {
        write_all(fd, kNotFound);
        return std::nullopt;
    };
    const auto parts = split_white(line);
    // Covers an empty request as well, for instance a connection the browser opened and closed
    // without sending.
    if (parts.size() < 2) return not_found();
    const std::string_view target = parts[1];
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return not_found();

    std::optional<std::string> code, got_state, error;
    std::string_view query = target.substr(q + 1);
    for (;;) {
        const std::size_t amp = query.find('&');
        // Split before decoding, so an encoded "%26" inside a value does not cut it:
        // "code=4%2Fa&state=ab" gives code "4/a" and state "ab". Without a further '&' the piece
        // is all that remains. Pieces without '=' are ignored, and a repeated key keeps its last
        // value.
        const std::string_view piece = query.substr(0, amp);
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view key = piece.substr(0, eq);
            const std::string_view value = piece.substr(eq + 1);
            if (key == "code") code = percent_decode(value);
            else if (key == "state") got_state = percent_decode(value);
            else if (key == "error") error = percent_decode(value);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }

    // Without this attempt's state the request is answered with 404 and the wait continues, so a
    // favicon request or a tab from an earlier attempt does not end the sign-in.
    if (!got_state || *got_state != state) return not_found();
    Return outcome{Return::Kind::Failure, {}, {}};
    // A refusal at Google counts as the user's own cancel, not as a failure. An error takes
    // precedence over a code; an empty error parameter is treated as if it were absent.
    if (error && *error == "access_denied") {
        outcome.error = AuthError::google_cancelled();
    } else if (error && !error->empty()) {
        outcome.error = AuthError::google_failed(fmt::format("Google sign-in didn\u2019t work ({}). Try again.", *error));
    } else if (code && !code->empty()) {
        outcome.kind = Return::Kind::Success;
        outcome.code = *code;
    } else {
        outcome.error = AuthError::google_failed("Google sign-in didn\u2019t finish. Try again.");
    }
    // Answered before returning, because the caller closes the connection right after it has the
    // outcome.
    write_all(fd, result_page(outcome.kind == Return::Kind::Success ? "Signed in with Google"
                                                                     : "Google sign-in didn\u2019t complete"));
    return outcome;
}

}  // namespace

std::expected<AuthResponse, AuthError> AuthState::google_login_flow(const std::string& device_id,
                                                                    const CancelFlag& cancel,
                                                                    const std::optional<std::string>& replace_device) {
    GoogleLimits limits;
    {
        // Copied under the lock, so one flow works with the same limits from start to end.
        std::lock_guard lock(test_mutex_);
        limits = google_limits_;
    }

    // 1. PKCE and state.
    const std::string verifier = uuid_hex() + uuid_hex();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Only this hash travels through the browser; the verifier stays in memory until the exchange.
    // Two UUIDs are joined for it because a single one is shorter than the 43 characters PKCE
    // demands.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    const std::string challenge = base64url(digest, sizeof digest);
    // Ties the browser's return to this attempt; handle_connection ignores requests that do not
    // carry it.
    const std::string state = uuid_hex();

    std::optional<std::string> code;
    std::string redirect_uri;
    {
        // 2-3. The listener, on 127.0.0.1 only.
        Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener.fd < 0)
            return std::unexpected(AuthError::google_failed("could not start the sign-in listener: " + os_error(errno)));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port. getsockname reads the choice back after the
        // bind, and the redirect address cannot be built before that.
        addr.sin_port = 0;
        if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.fd, 16) != 0)
            return std::unexpected(AuthError::google_failed("could not start the sign-in listener: " + os_error(errno)));
        socklen_t len = sizeof addr;
        if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return std::unexpected(AuthError::google_failed(os_error(errno)));
        const unsigned port = ntohs(addr.sin_port);

        // 4.
        redirect_uri = fmt::format("http://localhost:{}/", port);
        std::string encoded_redirect;
        for (char c : redirect_uri) {
            if (c == ':') encoded_redirect += "%3A";
            else if (c == '/') encoded_redirect += "%2F";
            else encoded_redirect += c;
        }
        const std::string auth_url = fmt::format(
            "{}?client_id={}&response_type=code&redirect_uri={}&scope=openid%20email&state={}&code_challenge={}"
            "&code_challenge_method=S256&prompt=select_account",
            kGoogleAuthEndpoint, kGoogleClientId, encoded_redirect, state, challenge);

        // 5-9.
        if (cancel->load()) return std::unexpected(AuthError::google_cancelled());
        // The socket is already listening here, so a browser that returns at once is queued until
        // the first accept.
        if (auto opened = open_url(auth_url); !opened)
            return std::unexpected(AuthError::google_failed(opened.error()));
        // With a blocking accept the loop could check neither the deadline nor the cancel flag
        // while no browser connects.
        const int flags = ::fcntl(listener.fd, F_GETFL);
        if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return std::unexpected(AuthError::google_failed(os_error(errno)));
        const Clock::time_point deadline = Clock::now() + limits.browser_wait;
        if (cancel->load()) return std::unexpected(AuthError::google_cancelled());

        // 10. Wait for the browser; the listener closes when the wait ends.
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now > deadline) return std::unexpected(AuthError::google_timeout());
            // Connections are served one after the other, and each is closed at the end of its
            // pass. A browser may open several before the one that carries the code.
            Fd conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.fd < 0) {
                // Saved first, because later calls may overwrite errno.
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    // Wakes as soon as a browser connects, at the latest after one poll period.
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
                    // Rounding up and the lower bound of 1 keep a remainder such as 0.3 ms from
                    // becoming a timeout of 0, which would make the loop spin until the deadline.
                    // The upper bound is the poll period, so a cancel is seen after that time at
                    // the latest.
                    pollfd pfd{listener.fd, POLLIN, 0};
                    ::poll(&pfd, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, limits.poll.count())));
                } else if (err != EINTR && err != ECONNABORTED) {
                    // An interrupt or a connection dropped before it was accepted leaves the
                    // listener usable, so those two are retried; other errors end the flow.
                    return std::unexpected(AuthError::google_failed("sign-in listener failed: " + os_error(err)));
                }
            } else if (auto outcome = handle_connection(conn.fd, state, cancel, deadline, limits)) {
                if (outcome->kind == Return::Kind::Failure) return std::unexpected(outcome->error);
                code = std::move(outcome->code);
                break;
            }
            // Reached after each pass without a result, whether the poll timed out or a request
            // was turned away.
            if (cancel->load()) return std::unexpected(AuthError::google_cancelled());
        }
    }

    // 12. The listener is closed: the browser cannot come back again.
    return settle_google(cancel, google_exchange(device_id, cancel, *code, verifier, redirect_uri, replace_device));
}

// ---- The blocking part of auth_login_google -----------------------------------------------

std::expected<AuthStatus, AuthError> AuthState::google_sign_in(const config::AppConfig& settings,
                                                               const std::optional<std::string>& replace_device,
                                                               const CancelFlag& cancel) {
    // A device id of white space only becomes empty and counts as no device, which leads to a
    // fresh sign-in below.
    const std::string id(replace_device ? internal::trim_unicode(*replace_device) : std::string_view());
    // Empty means the held identity gave no final answer and the browser flow has to run.
    std::optional<std::expected<AuthResponse, AuthError>> result;

    if (replace_device && !id.empty()) {
        // C. The held identity, when it fits this retry.
        if (cancel->load()) return std::unexpected(AuthError::google_cancelled());
        // Taken out before it is examined, so an identity that is expired, meant for another
        // server or refused is not offered again. A new device-limit reply during the request
        // below can fill the slot anew.
        std::optional<GoogleIdentity> identity = take_google_identity();
        bool usable = false;
        if (identity) {
            // An age below zero counts as zero. Whole seconds are cut off, not rounded: 299.9 s
            // gives 299 and is still usable, 300 s is not, which matches the expiry thread's
            // limit.
            const Clock::time_point now = monotonic_now();
            const auto elapsed = identity->held_at > now
                                     ? std::chrono::seconds(0)
                                     : std::chrono::duration_cast<std::chrono::seconds>(now - identity->held_at);
            usable = elapsed < kIdentityTtl && identity->server == server_url() &&
                     std::find(identity->device_ids.begin(), identity->device_ids.end(), id) !=
                         identity->device_ids.end();
        }
        if (usable) {
            // Asked again because the token has left the slot, where cancel_google could have
            // discarded it; from here only the flag can stop the attempt.
            if (cancel->load()) return std::unexpected(AuthError::google_cancelled());
            logging::info(
                "[auth] completing sign-in with the identity the device-limit reply returned \u2014 no second browser "
                "round-trip");
            OrderedJson body = OrderedJson::object();
            body["device"] = device_json(settings.deviceId);
            body["id_token"] = std::string(identity->id_token.view());
            auto settled = settle_google(cancel, google_post(cancel, "/v1/auth/google", body, replace_device));
            // The JSON value is a plain string copy of the token, so it is wiped by hand once the
            // request is over. The held identity goes too, before a browser flow that may last
            // much longer.
            secret::wipe(body["id_token"].get_ref<std::string&>());
            identity.reset();
            // These outcomes are final. After another device limit the user has to choose again,
            // and a cancel must not open a browser. Any other error, such as a refused token,
            // leaves result empty and falls through to the full flow.
            if (settled || settled.error().kind == AuthError::Kind::DeviceLimit ||
                settled.error().kind == AuthError::Kind::GoogleCancelled) {
                result = std::move(settled);
            } else {
                logging::warn("[auth] the held identity was refused ({}) \u2014 falling back to a fresh sign-in",
                              settled.error().kind_name());
            }
        }
    } else {
        // A sign-in that names no device starts over, so an identity left from an earlier attempt
        // must not survive it.
        discard_google_identity();
    }

    // D.
    if (!result) result = google_login_flow(settings.deviceId, cancel, replace_device);
    // Errors of both paths leave here, before finish_login is reached.
    if (!*result) return std::unexpected(std::move(result->error()));

    // The commit, with this attempt's flag.
    return finish_login(std::move(**result), settings, cancel);
}

}  // namespace auth
