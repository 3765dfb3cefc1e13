// A small blocking HTTP client on libcurl, URL helpers shared by the modules
// that look at addresses, and the factory every blocking client of the
// program goes through (`client_for`): loopback addresses never use a proxy,
// and the platform's own host gets the platform trust policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// ---- URLs -----------------------------------------------------------------

// A parsed absolute URL. Hosts are as the parser normalises them: domain
// names in ASCII lower case, IPv4 addresses dotted, IPv6 addresses in
// brackets; `port` is the explicit port only.
struct Url {
    std::string href;  // the whole URL, serialised again
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;                  // always at least "/" for URLs with a host
    std::optional<std::string> query;  // without the "?"
};

// Parses an absolute URL. Surrounding control characters and spaces are
// dropped, tabs and line breaks removed, and spaces, controls, non-ASCII
// bytes and `"<>\`` after the authority percent-encoded (as browsers do).
// The error is the parser's description of what is wrong.
std::expected<Url, std::string> parse_url(std::string_view text);

// Resolves `reference` (absolute or relative, as in a Location header)
// against `base`.
std::expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference);

// The default port of a scheme: http 80, https 443, ws 80, wss 443, ftp 21.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True for "localhost" (any ASCII case, exactly), IPv4 hosts 127.0.0.0/8 and
// the IPv6 host ::1. A URL that does not parse or has no host is not.
bool is_loopback(std::string_view url);

// `id` as one path segment of a URL: every byte the URL Standard's
// path-segment rules escape, and "/" and "%", percent-encoded, so that the
// id stays one segment exactly as it is. None for "", "." and "..", which
// would vanish from a path or climb out of it.
std::optional<std::string> path_segment(std::string_view id);

// ---- Requests and replies ---------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes a reply's body piece by piece as it arrives, with the reply's status
// and headers, instead of collecting it in `Response::body` (which then stays
// empty). The body of a redirect that is followed never reaches it. Returning
// false stops the transfer: the request then fails.
using BodySink = std::function<bool(int status, const Headers& headers, std::string_view piece)>;

// The most bytes of a reply body a client collects when neither it nor the
// request says otherwise (decoded: a compressed reply counts what it unpacks
// to).
inline constexpr std::size_t kDefaultMaxBody = 16 * 1024 * 1024;
// The most bytes kept of the body of a reply whose status is outside
// 200-299: enough for any error the platform describes; the rest of the
// reply is not read (the connection is closed instead).
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // This request's own time limit; the client's limit still applies when
    // it is shorter.
    std::optional<std::chrono::nanoseconds> timeout;
    // When set, the body goes here as it arrives (see BodySink), and is
    // asked for without compression, so that a declared length counts the
    // bytes the sink receives.
    BodySink sink;
    // Asked while the request runs (during name resolution and connection
    // too, at least once a second); true stops it at once and the request
    // fails.
    std::function<bool()> cancelled;
    // The most bytes of the reply's body this request collects; the
    // client's own cap when none (see ClientBuilder::max_body). A 2xx reply
    // with a longer body fails the request (ErrorKind::TooLarge) as soon as
    // the cap is passed, without reading further; a reply with another
    // status keeps its status and the first bytes of its body (at most
    // kMaxErrorBody). Not used with a sink, which sees every byte.
    std::optional<std::size_t> max_body;
};

struct Response {
    int status = 0;
    Headers headers;   // of the last reply, in the order received
    std::string body;  // decoded when the server compressed it
    std::string url;   // the address that gave this reply
    // The body is only the start of what the server sent: a reply outside
    // 200-299 longer than kMaxErrorBody (or the request's cap).
    bool body_cut = false;

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// The standard reason phrase of an HTTP status ("Service Unavailable" for
// 503); empty for a status without one.
std::string_view reason_phrase(int status);

enum class ErrorKind {
    Builder,   // the client could not be built, or the request (a header CR/LF or NUL would break)
    Url,       // the request's address does not parse or is not supported
    Connect,   // name resolution, TCP connection or TLS handshake (incl. an untrusted certificate)
    Timeout,   // the request's time limit ran out
    Redirect,  // the redirect policy stopped the chain
    Transport, // anything else while sending or reading (dropped connection, bad reply)
    TooLarge,  // the reply's body passed the cap of the request or client
};

struct Error {
    ErrorKind kind = ErrorKind::Transport;
    std::string message;
    // What lies under `message`, outermost first: the transfer library's
    // text for the failure, the system's error, the certificate check.
    std::vector<std::string> causes = {};

    bool is_timeout() const { return kind == ErrorKind::Timeout; }
    bool is_connect() const { return kind == ErrorKind::Connect; }
    bool is_too_large() const { return kind == ErrorKind::TooLarge; }
    // `message` followed by each cause that does not already occur inside a
    // text kept so far, joined by ": ".
    std::string with_causes() const;
};

// ---- Redirects ------------------------------------------------------------

struct RedirectDecision {
    enum class Action { Follow, ReturnRedirect, Fail };
    Action action = Action::Follow;
    std::string error;  // for Fail

    static RedirectDecision follow() { return {Action::Follow, {}}; }
    static RedirectDecision return_redirect() { return {Action::ReturnRedirect, {}}; }
    static RedirectDecision fail(std::string message) { return {Action::Fail, std::move(message)}; }
};

// Asked for every redirect reply (301, 302, 303, 307, 308 with a Location):
// `requested` holds the addresses requested so far in this chain (the first
// request's first), `target` the resolved Location.
using RedirectPolicy = std::function<RedirectDecision(const std::vector<std::string>& requested, const Url& target)>;

// The default policy: follow any redirect, at most `max_followed` of them,
// then fail with "too many redirects".
RedirectPolicy limited_redirects(std::size_t max_followed = 9);

// ---- Clients ----------------------------------------------------------------

class Client;

class ClientBuilder {
public:
    // Time limit of each whole request, redirects included. None: no limit.
    ClientBuilder& timeout(std::chrono::nanoseconds limit);
    // Time limit of reaching the server (name resolution, TCP connection, TLS
    // handshake). None: the transfer library's own.
    ClientBuilder& connect_timeout(std::chrono::nanoseconds limit);
    // Every configured proxy removed, proxy variables of the environment ignored.
    ClientBuilder& no_proxy();
    // Whether the system's trusted roots are used (on by default).
    ClientBuilder& tls_built_in_root_certs(bool on);
    // Adds trust anchors: PEM text holding one or more certificates.
    ClientBuilder& add_root_certificates(std::string pem);
    ClientBuilder& redirect(RedirectPolicy policy);
    // The most bytes of a reply body each request collects (kDefaultMaxBody
    // unless set); a request's own `max_body` wins.
    ClientBuilder& max_body(std::size_t bytes);

    // Fails with a display text when the settings are unusable (for example
    // root certificates that do not parse).
    std::expected<Client, std::string> build() const;

private:
    friend class Client;
    std::optional<std::chrono::nanoseconds> timeout_;
    std::optional<std::chrono::nanoseconds> connect_timeout_;
    bool no_proxy_ = false;
    bool built_in_roots_ = true;
    std::string extra_roots_;
    RedirectPolicy redirect_;
    std::size_t max_body_ = kDefaultMaxBody;
};

// A blocking client. Copies share one configuration and connection pool;
// `send` may be called from several threads at once.
class Client {
public:
    std::expected<Response, Error> send(const Request& request) const;
    std::expected<Response, Error> get(const std::string& url) const;

    struct Shared;

private:
    friend class ClientBuilder;
    explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// ---- The program's client factory ----------------------------------------

// Builds a client on a separate thread and waits for it: the time limit of
// each request, no proxy when `no_proxy`, the platform trust policy when
// `pinned`. Errors are display texts; an exception while building gives
// "blocking-client build thread panicked".
std::expected<Client, std::string> build_blocking_client(std::chrono::nanoseconds timeout, bool no_proxy,
                                                         bool pinned, std::size_t max_body = kDefaultMaxBody);

// The client for talking to `url`: no proxy for loopback addresses, the
// platform trust policy for the platform's own host and port; reply bodies
// capped at `max_body` bytes.
std::expected<Client, std::string> client_for(std::string_view url, std::uint64_t timeout_secs,
                                              std::size_t max_body = kDefaultMaxBody);

// Whether `name` may stand as a header name (an HTTP token) and `value` as
// its value (no CR, LF or NUL, which would end the header line early and
// let the rest pass as headers of its own). Every request is checked before
// anything is sent: a header that fails makes the request fail with
// ErrorKind::Builder.
bool header_name_ok(std::string_view name);
bool header_value_ok(std::string_view value);

}  // namespace http
