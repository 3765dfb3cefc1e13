/*
 * Provides blocking HTTP requests over libcurl together with the URL helpers they rely on.
 * ClientBuilder collects settings and build() freezes them in a Client::Shared, whose pool of easy
 * handles is the state that concurrent sends have in common. Client::send checks the request,
 * borrows one handle and calls perform() once per hop, while on_header and on_body fill the Hop
 * during the transfer. Redirects are followed here rather than in libcurl, so that the policy, the
 * change of method and the removal of credentials apply between hops. One deadline spans all hops
 * of a send.
 */
#include "http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging.h"
#include "pinning.h"
#include "secret.h"

namespace http {

namespace {

// Threads that outlive the event loop (a report or a draft still on its
// way) may speak TLS while the process ends. The TLS library is set up
// before main, so that it is never torn down at exit under them: torn
// down, it refuses every allocation (a client built then reads no roots)
// and frees the thread state those threads still hold.
[[maybe_unused]] const bool g_tls_kept_to_the_end = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// call_once makes concurrent first builds wait for a single curl_global_init, which has to come
// before other use of libcurl; build() therefore calls this first.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only A to Z change, whatever the locale; bytes from 0x80 up pass through, so UTF-8 text is left
// intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many elements of b as
    // a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// ---- URL handle -------------------------------------------------------------

struct UrlHandle {
    // curl_url() returns null when memory runs out, so parse_url and resolve_url test h before
    // using it. The handle has one owner: a copy would be cleaned up twice, hence the deleted copy
    // operations.
    CURLU* h = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(h); }

    // libcurl allocates the text it hands out, so it is copied and then released with curl_free. A
    // part the URL does not have comes back as an error code and turns into nullopt.
    std::optional<std::string> get(CURLUPart part) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// Lets addresses with schemes libcurl cannot transfer be parsed as well. Sending is narrower:
// perform() allows only http and https.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// Browsers tolerate stray white space and unencoded bytes in addresses; the
// URL parser of libcurl does not, so tidy the text the way they would.
std::string tidy(std::string_view text) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and be
    // trimmed as if it were a control character.
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    // Tabs and line breaks are dropped from the middle too, not just from the ends, so an address
    // wrapped over two lines is joined again.
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    // Where the authority ends (or where a relative reference starts).
    std::size_t from = 0;
    if (auto sep = s.find("://"); sep != std::string::npos) {
        std::size_t end = s.find_first_of("/?#", sep + 3);
        from = end == std::string::npos ? s.size() : end;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = s.substr(0, from);
    for (std::size_t i = from; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // A percent sign is not in this list, so escapes already present stay as they are.
        // Non-ASCII text is escaped byte by byte: the two UTF-8 bytes C3 A9 become "%C3%A9".
        if (b <= 0x20 || b >= 0x7f || b == '"' || b == '<' || b == '>' || b == '`') {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        } else {
            out += s[i];
        }
    }
    return out;
}

// Normalizes inside the handle before reading the result: the host is lowered and a default port
// removed first, and href is read last so that it shows both changes. Comparing hosts and ports in
// send() depends on this form.
std::expected<Url, std::string> read_parts(UrlHandle& u) {
    Url url;
    url.scheme = u.get(CURLUPART_SCHEME).value_or("");
    if (auto host = u.get(CURLUPART_HOST); host && !host->empty()) {
        // A leading bracket marks an IPv6 literal, which is taken as the parser wrote it.
        if (host->front() != '[') {
            std::string lower = *host;
            std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
            if (lower != *host && curl_url_set(u.h, CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK)
                return std::unexpected(std::string("Bad hostname"));
            host = lower;
        }
        url.host = *host;
    }
    if (auto port = u.get(CURLUPART_PORT)) {
        // The URL parser has already refused ports that are not numeric or exceed 65535, so stoul
        // finds digits and the cast below loses nothing.
        const unsigned long n = std::stoul(*port);
        const auto def = default_port(url.scheme);
        if (def && *def == n) {
            curl_url_set(u.h, CURLUPART_PORT, nullptr, 0);  // written as browsers do: no default port
        } else {
            url.port = static_cast<std::uint16_t>(n);
        }
    }
    url.path = u.get(CURLUPART_PATH).value_or("");
    url.query = u.get(CURLUPART_QUERY);
    auto href = u.get(CURLUPART_URL);
    if (!href) return std::unexpected(std::string("URL could not be written"));
    url.href = *href;
    return url;
}

// ---- TLS roots --------------------------------------------------------------

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads every certificate block in the text, and one damaged block fails the whole call. The BIO
// only views the memory of pem, which must stay unchanged until BIO_free.
std::expected<std::vector<X509Ptr>, std::string> parse_certificates(const std::string& pem) {
    std::vector<X509Ptr> certs;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::unexpected(std::string("out of memory reading root certificates"));
    // The error queue belongs to the thread and may hold entries from earlier calls; left there,
    // they could be mistaken below for a failure of this text.
    ERR_clear_error();
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(x);
    BIO_free(bio);
    // Running out of input at the end is how the loop ends; anything else is a bad certificate.
    const unsigned long err = ERR_peek_last_error();
    // After the last certificate the reader looks for another BEGIN line and reports
    // PEM_R_NO_START_LINE. A block that starts but cannot be decoded leaves a different reason.
    const bool clean_end = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
    ERR_clear_error();
    // Text without any certificate ends with the same clean reason, so the empty list has to be
    // refused separately.
    if (!clean_end || certs.empty()) return std::unexpected(std::string("invalid root certificate in PEM text"));
    return certs;
}

// ---- Errors -------------------------------------------------------------------

ErrorKind kind_of(CURLcode code) {
    // Name lookup, connecting and TLS setup share one kind, so a certificate that does not verify
    // is reported as Connect. libcurl uses one code for the connect limit and the overall limit,
    // so both become Timeout. A cancelled request or a sink that stops the transfer ends up in the
    // default.
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
            return ErrorKind::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorKind::Url;
        default:
            return ErrorKind::Transport;
    }
}

bool is_redirect_status(long status) {
    // Other 3xx codes, such as 300 and 304, go back to the caller as ordinary replies even when
    // they carry a Location.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header values may hold credentials (the platform's bearer token): every
// copy this module makes is overwritten before its memory goes back.
void wipe_values(Headers& headers) {
    for (auto& h : headers) secret::wipe(h.second);
}

void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
    // The value is wiped inside the predicate, while the string is still whole; erasing afterwards
    // moves later entries over it or frees it.
    std::erase_if(headers, [&](auto& h) {
        const bool drop =
            std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.first, n); });
        if (drop) secret::wipe(h.second);
        return drop;
    });
}

// A header name as an error text shows it: controls escaped, at most 64 bytes.
std::string shown(std::string_view name) {
    std::string out;
    // The limit counts bytes of the name, not of the output: a line feed becomes the four
    // characters "\x0a", so 64 control bytes give 256 characters.
    for (unsigned char c : name.substr(0, 64)) {
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    if (name.size() > 64) out += "…";
    return out;
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

// ---- Replies -----------------------------------------------------------------

std::string_view reason_phrase(int status) {
    // The views point at string literals and so stay valid for the whole run. A status not listed
    // gives an empty view, not an error.
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// ---- URLs -----------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    // The comparison is exact, so the scheme has to be in lower case. nullopt means that no
    // default is known, and read_parts then keeps whatever port was written.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Escapes an identifier so that it stays a single path segment: "a/b" becomes "a%2Fb". A percent
// sign is escaped too, unlike in tidy(), so "a%2Fb" becomes "a%252Fb" and decodes to the original
// text. Empty, "." and ".." have no usable form, because URL handling would collapse them or step
// up a level, so callers must handle nullopt.
std::optional<std::string> path_segment(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        // c is unsigned, so the test for 0x7F and above catches each byte of a non-ASCII
        // character.
        bool escaped = c <= 0x1F || c >= 0x7F || c == ' ';
        switch (c) {
            case '"': case '#': case '%': case '/': case '<': case '>': case '?': case '\\': case '`': case '{': case '}':
                escaped = true;
                break;
            default: break;
        }
        if (escaped) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    const std::string tidied = tidy(text);
    UrlHandle u;
    if (!u.h) return std::unexpected(std::string("out of memory"));
    // libcurl reads a C string, so the tidied copy is what gets parsed, and a rejected address
    // returns the parser's own text as the error.
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, tidied.c_str(), kParseFlags); rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    return read_parts(u);
}

std::expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference) {
    const std::string tidied_base = tidy(base);
    const std::string tidied_ref = tidy(reference);
    UrlHandle u;
    if (!u.h) return std::unexpected(std::string("out of memory"));
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, tidied_base.c_str(), kParseFlags); rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, tidied_ref.c_str(), kParseFlags); rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    return read_parts(u);
}

// An address that does not parse or has no host counts as not loopback. client_for relies on the
// answer to switch the proxy off. No name is looked up: apart from "localhost", only literal
// addresses qualify.
bool is_loopback(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed || !parsed->host) return false;
    const std::string& host = *parsed->host;
    if (host == "localhost") return true;  // already lower case
    if (host == "[::1]") return true;      // the parser writes IPv6 in its shortest form
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

std::optional<std::string> Response::header(std::string_view name) const {
    // With repeated headers the first one received wins; the others can only be reached through
    // the list itself.
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

RedirectPolicy limited_redirects(std::size_t max_followed) {
    return [max_followed](const std::vector<std::string>& requested, const Url&) {
        // requested holds the URLs already sent, the first one included, so its size is 1 at the
        // first redirect. With a maximum of 2, sizes 1 and 2 are followed and 3 fails; with 0 the
        // first redirect already fails.
        if (requested.size() > max_followed) return RedirectDecision::fail("too many redirects");
        return RedirectDecision::follow();
    };
}

// ---- Client -------------------------------------------------------------------

struct Client::Shared {
    // Bounds a whole send(), redirects included. Unset means that only a limit on the request
    // itself applies.
    std::optional<std::chrono::nanoseconds> timeout;
    // Given to libcurl afresh for each hop, unlike the overall limit, which shrinks as hops use it
    // up.
    std::optional<std::chrono::nanoseconds> connect_timeout;
    bool no_proxy = false;
    // When false, the default CA file and directory are dropped and trust comes from extra_roots
    // alone.
    bool built_in_roots = true;
    std::string extra_roots;          // PEM, handed to libcurl as the CA blob
    std::vector<X509Ptr> extra_certs; // the same, parsed, for adding to the system store
    RedirectPolicy redirect;

    // Guards idle only. build() sets the other fields before the object is shared, and requests
    // merely read them, so changing one later would need locking of its own.
    std::mutex pool_mutex;
    std::vector<CURL*> idle;  // easy handles keep their connections between requests
    std::size_t max_body = kDefaultMaxBody;

    ~Shared() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    // Takes the handle returned last, as its connections are the likeliest to be still open. A new
    // one is created outside the lock; the result may be null, which send() checks.
    CURL* take() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    // Keeps at most four idle handles. More requests than that can run at once, but the surplus
    // handles are freed on return, outside the lock because closing connections can take time.
    void give_back(CURL* h) {
        {
            std::lock_guard lock(pool_mutex);
            if (idle.size() < 4) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }
};

namespace {

// The outcome of one request and its reply, before any redirect is considered. The callbacks write
// into it through pointers, so it must stay in place while the transfer runs.
struct Hop {
    long status = 0;
    Headers headers;
    std::string body;
    // Set when an error body was longer than its cap: body then holds only the beginning, while
    // status and headers are complete.
    bool cut = false;
};

// Where a hop's body goes: collected, or handed to the request's sink once
// the reply is known not to be a redirect the client follows.
struct BodyTarget {
    CURL* handle = nullptr;
    std::string* collected = nullptr;
    // Points at the list on_header fills. It is complete when the first body bytes arrive, which
    // is why the Location test can wait until then.
    const Headers* headers = nullptr;
    const BodySink* sink = nullptr;
    std::size_t max_body = kDefaultMaxBody;
    // False until the first chunk arrives; status, cap and streaming mean nothing before that. A
    // reply without a body may never set it, so perform() asks for the status itself at the end.
    bool decided = false;
    bool streaming = false;
    long status = 0;
    std::size_t cap = 0;  // of the body collected, once the status is known
    // Why the transfer was stopped here: a 2xx body over the cap fails the
    // request; a longer error body is kept cut, with its status.
    bool too_large = false;
    bool cut = false;
};

// Runs for each chunk of body. Returning anything but the number of bytes received makes libcurl
// stop with CURLE_WRITE_ERROR, and the flags in target tell perform() the reason.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<BodyTarget*>(user);
    const size_t n = size * count;
    if (!target->decided) {
        curl_easy_getinfo(target->handle, CURLINFO_RESPONSE_CODE, &target->status);
        const bool success = target->status >= 200 && target->status <= 299;
        // A small max_body also limits error bodies; a large one does not raise them above
        // kMaxErrorBody.
        target->cap = success ? target->max_body : std::min(target->max_body, kMaxErrorBody);
        // Error replies are streamed to the sink as well. A redirect with a Location is collected
        // instead, and stays so even if the policy later hands it back: its body is then in the
        // Response and the sink never saw it.
        if (target->sink && *target->sink)
            target->streaming = !(is_redirect_status(target->status) && has_header(*target->headers, "Location"));
        target->decided = true;
    }
    if (!target->streaming) {
        // Never more than the cap in memory: past it the transfer stops.
        const std::size_t room = target->cap - std::min(target->cap, target->collected->size());
        // With a cap of 10 and 8 bytes collected, room is 2: a chunk of 5 adds 2 bytes and stops,
        // a chunk of 2 fits exactly and is accepted. The min() above keeps the subtraction from
        // wrapping around.
        if (n > room) {
            target->collected->append(data, room);
            if (target->status >= 200 && target->status <= 299) target->too_large = true;
            else target->cut = true;
            return 0;  // the transfer stops with a write error
        }
        target->collected->append(data, n);
        return n;
    }
    // A sink that returns false ends the request with an error, since neither too_large nor cut is
    // set for it.
    if (!(*target->sink)(static_cast<int>(target->status), *target->headers, std::string_view(data, n)))
        return 0;  // the transfer stops with a write error
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<Headers*>(user);
    // libcurl passes one header line per call and does not terminate it with a null byte, so its
    // length must come from size and count.
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // Clearing here means that only the headers of the final reply remain when the body
        // starts.
        headers->clear();  // a new reply (after 100 Continue or a proxy's CONNECT answer)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Repeated names stay separate entries in the order received. The blank line that closes
        // the headers has no colon and is skipped.
        headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// libcurl calls this while it sets up a TLS connection, after loading its own roots, so the extra
// certificates add to them. The store takes its own reference to each one, and extra_certs stays
// the owner of its pointers.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
    auto* shared = static_cast<Client::Shared*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : shared->extra_certs) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // a certificate already in the store is not a failure
    return CURLE_OK;
}

// libcurl calls this regularly even when no data moves, so a stalled transfer can be cancelled
// too. The function it points at lives in the caller's Request and must outlast the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    return (*cancelled)() ? 1 : 0;  // non-zero aborts the transfer
}

// Owns the header lines given to libcurl, which does not copy the list: it has to live until
// curl_easy_perform returns. The lines can hold credentials, so they are overwritten before they
// are freed.
struct Slist {
    curl_slist* list = nullptr;
    ~Slist() {
        for (curl_slist* node = list; node; node = node->next)
            if (node->data) secret::wipe(node->data, std::strlen(node->data));
        curl_slist_free_all(list);
    }
    void add(std::string line) {
        // curl_slist_append copies the text, so this parameter is a further copy to wipe. On
        // failure it returns null and leaves the old list valid, so list is replaced only on
        // success.
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
        secret::wipe(line);
    }
};

// Runs a single hop without following redirects. Any HTTP status, 4xx and 5xx included, is a Hop;
// an Error means that the transfer failed or a successful reply was too large. The caller owns the
// handle and must not use it elsewhere meanwhile.
std::expected<Hop, Error> perform(CURL* h, Client::Shared& cfg, const std::string& url, const std::string& method,
                                  const Headers& headers, const std::string& body,
                                  std::optional<std::chrono::milliseconds> limit, const BodySink& sink,
                                  const std::function<bool()>& cancelled, std::size_t max_body) {
    // A pooled handle still carries the options of its last request, among them pointers to locals
    // that are gone. The reset clears them before anything else happens and keeps open connections
    // for reuse.
    curl_easy_reset(h);
    Hop hop;
    BodyTarget target{h, &hop.body, &hop.headers, &sink, max_body};
    char errbuf[CURL_ERROR_SIZE] = {};
    Slist header_list;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // send() has to see each redirect itself, to ask the policy and to drop credentials before the
    // next host is contacted.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Without a sink libcurl decodes compressed bodies before on_body sees them, so the cap counts
    // decoded bytes. With a sink no encoding is requested here, and chunks are passed on as the
    // server sent them.
    if (!sink) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop.headers);
    if (cancelled) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled);
    }
    // libcurl reads 0 as no limit at all, so the smallest value passed is 1 ms.
    if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit->count())));
    if (cfg.connect_timeout) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*cfg.connect_timeout).count();
        // A limit of 500 microseconds is cut to 0 ms by the cast above; 0 would select libcurl's
        // long default, so it is raised to 1.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, ms)));
    }

    if (cfg.no_proxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");  // also ignores the proxy variables of the environment
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }

    // There are three cases: only the extra roots, the default roots plus the extra ones, or, when
    // neither branch applies, libcurl's defaults untouched.
    if (!cfg.built_in_roots) {
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        if (!cfg.extra_roots.empty()) {
            curl_blob blob{cfg.extra_roots.data(), cfg.extra_roots.size(), CURL_BLOB_COPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        }
    } else if (!cfg.extra_certs.empty()) {
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is changed per connection
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &cfg);
    }

    const bool has_body = !body.empty();
    // A GET with a body does not fit here and takes the last branch, where it is sent like a POST
    // under the name GET.
    if (method == "GET" && !has_body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Tells libcurl that no body will follow; with the method name alone it would wait for the
        // bytes Content-Length announces. A body set on a HEAD request is not sent.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // POST, PUT and PATCH come here even with an empty body, so that a length of zero is
        // announced. Another method without a body, such as DELETE, only has its name set below.
        if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
            // libcurl keeps the pointer and does not copy, so body must stay unchanged until the
            // transfer ends. The explicit size lets it contain null bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // "Name:" with nothing after it tells libcurl to leave a header out; "Name;" is its way of
    // sending one with an empty value.
    for (const auto& [name, value] : headers) header_list.add(value.empty() ? name + ";" : name + ": " + value);
    // Removes the "Expect: 100-continue" libcurl may add to larger bodies, which can cost a wait
    // for the server's go-ahead.
    if (!has_header(headers, "Expect")) header_list.add("Expect:");
    if (!has_header(headers, "Content-Type")) header_list.add("Content-Type:");  // no form type by default
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);

    const CURLcode rc = curl_easy_perform(h);
    // errbuf is a local array while the handle goes back to the pool, so the pointer is withdrawn
    // before this function returns.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // Both caps show up as a write error, so the flags have to be examined before the general
    // error branch below.
    if (rc == CURLE_WRITE_ERROR && target.too_large) {
        secret::wipe(hop.body);
        return std::unexpected(Error{ErrorKind::TooLarge, fmt::format("the reply is larger than {} bytes", target.cap)});
    }
    if (rc == CURLE_WRITE_ERROR && target.cut) {
        hop.status = target.status;
        hop.cut = true;  // the transfer library closes the connection left half read
        return hop;
    }
    if (rc != CURLE_OK) {
        // The error buffer usually names the host or the detail; it stays empty for some failures,
        // and then the general text of the code is used.
        std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        Error error{kind_of(rc), std::move(message)};
        // The general text may repeat the message just built; with_causes() leaves out such
        // repeats when the error is printed.
        error.causes.emplace_back(curl_easy_strerror(rc));
        long os_error = 0;
        if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
            error.causes.push_back(fmt::format("{} (os error {})", std::strerror(static_cast<int>(os_error)), os_error));
        long verify = X509_V_OK;
        if (curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK && verify != X509_V_OK)
            error.causes.emplace_back(X509_verify_cert_error_string(verify));
        return std::unexpected(std::move(error));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
    return hop;
}

}  // namespace

std::string Error::with_causes() const {
    // The views refer to message and causes, not to out, whose memory moves as it grows.
    std::vector<std::string_view> kept{message};
    std::string out = message;
    for (const std::string& cause : causes) {
        // A cause is dropped when text already kept contains it. The message "connect: timed out"
        // with causes "timed out" and "refused" gives "connect: timed out: refused".
        const bool repeated = std::any_of(kept.begin(), kept.end(), [&](std::string_view k) {
            return k.find(cause) != std::string_view::npos;
        });
        if (cause.empty() || repeated) continue;
        kept.push_back(cause);
        out += ": ";
        out += cause;
    }
    return out;
}

std::expected<Response, Error> Client::send(const Request& request) const {
    using clock = std::chrono::steady_clock;
    auto& cfg = *shared_;
    std::optional<std::chrono::nanoseconds> total = cfg.timeout;
    // The shorter of the two limits wins, so a request can tighten the client's limit but not
    // extend it.
    if (request.timeout) total = total ? std::min(*total, *request.timeout) : *request.timeout;
    const bool limited = total.has_value();
    const clock::time_point deadline = limited ? clock::now() + *total : clock::time_point::max();

    auto first = parse_url(request.url);
    if (!first) return std::unexpected(Error{ErrorKind::Url, "invalid URL (" + request.url + "): " + first.error()});
    // A line break in a header would end it early and send the rest as
    // headers of its own: such a request goes nowhere.
    for (const auto& [name, value] : request.headers) {
        // The names and values are checked before a handle is taken or anything is sent. The bad
        // name goes through shown() because it may itself hold control characters; a bad value is
        // left out of the error text, as it may be a credential.
        if (!header_name_ok(name))
            return std::unexpected(Error{ErrorKind::Builder, fmt::format("invalid header name \"{}\"", shown(name))});
        if (!header_value_ok(value))
            return std::unexpected(Error{
                ErrorKind::Builder,
                fmt::format("the header \"{}\" holds a line break or another control character — not sent", name)});
    }
    const std::size_t max_body = request.max_body.value_or(cfg.max_body);

    std::string url = first->href;
    std::string method = request.method.empty() ? "GET" : request.method;
    Headers headers = request.headers;
    // Declared directly after the copy it guards, so each later return wipes the values, and it is
    // destroyed before headers is. WipeBody works in the same way.
    struct WipeHeaders {
        Headers& h;
        ~WipeHeaders() { wipe_values(h); }
    } wipe_headers{headers};
    // The body may hold a password or an identity token: this copy is wiped
    // before its memory goes back.
    std::string body = request.body;
    struct WipeBody {
        std::string& b;
        ~WipeBody() { secret::wipe(b); }
    } wipe_body{body};
    // Starts with the first URL, because the policy counts and inspects everything sent so far.
    std::vector<std::string> requested{url};
    const RedirectPolicy policy = cfg.redirect ? cfg.redirect : limited_redirects();

    // One handle serves all hops, so a redirect to the same server can reuse the connection. The
    // guard puts it back on each way out, errors included, and does nothing when take() returned
    // null.
    struct HandleGuard {
        Client::Shared& s;
        CURL* h;
        ~HandleGuard() {
            if (h) s.give_back(h);
        }
    } handle{cfg, cfg.take()};
    if (!handle.h) return std::unexpected(Error{ErrorKind::Builder, "could not create a transfer handle"});

    for (;;) {
        std::optional<std::chrono::milliseconds> limit;
        if (limited) {
            // Each hop gets only what is left: with 30 s in total and 12 s used, 18000 ms.
            // Rounding up turns a remaining 0.4 ms into 1, so zero or less means that the deadline
            // has really been reached.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return std::unexpected(Error{ErrorKind::Timeout, "operation timed out"});
            limit = left;
        }
        auto hop = perform(handle.h, cfg, url, method, headers, body, limit, request.sink, request.cancelled, max_body);
        if (!hop) return std::unexpected(std::move(hop.error()));

        // url is the address of this hop, so the caller learns where the reply came from after
        // redirects. The hop is moved from here and must not be read again.
        Response response{static_cast<int>(hop->status), std::move(hop->headers), std::move(hop->body), url, hop->cut};
        auto location = response.header("Location");
        if (!is_redirect_status(response.status) || !location) return response;
        auto target = resolve_url(url, *location);
        // A target that does not resolve or has another scheme is not an error: the caller gets
        // the redirect reply itself.
        if (!target || (target->scheme != "http" && target->scheme != "https")) return response;

        // The policy sees the URLs already requested and the resolved target, before method, body
        // or headers have been changed for the next hop.
        const RedirectDecision decision = policy(requested, *target);
        if (decision.action == RedirectDecision::Action::ReturnRedirect) return response;
        if (decision.action == RedirectDecision::Action::Fail)
            return std::unexpected(Error{ErrorKind::Redirect, decision.error});

        // Browsers turn 303, and 301/302 after a POST, into a GET without a body.
        if ((response.status == 303 && method != "HEAD") ||
            ((response.status == 301 || response.status == 302) && method == "POST")) {
            // The change lasts for all later hops. 307 and 308 do not come here and repeat the
            // method and the body; the headers removed below describe a body that is no longer
            // sent.
            method = "GET";
            secret::wipe(body);
            remove_headers(headers, {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
        }
        // Credentials stay with the origin they were meant for.
        auto current = parse_url(url);
        const auto effective_port = [](const Url& u) { return u.port ? u.port : default_port(u.scheme); };
        if (!current || current->host != target->host || effective_port(*current) != effective_port(*target) ||
            (current->scheme == "https" && target->scheme != "https")) {
            // They are removed for good: a later redirect back to the first host does not bring
            // them back.
            remove_headers(headers, {"Authorization", "Cookie", "Proxy-Authorization"});
        }
        url = target->href;
        requested.push_back(url);
    }
}

std::expected<Response, Error> Client::get(const std::string& url) const {
    Request request;
    request.url = url;
    return send(request);
}

// ---- Builder ------------------------------------------------------------------

ClientBuilder& ClientBuilder::timeout(std::chrono::nanoseconds limit) {
    timeout_ = limit;
    return *this;
}

ClientBuilder& ClientBuilder::connect_timeout(std::chrono::nanoseconds limit) {
    connect_timeout_ = limit;
    return *this;
}

ClientBuilder& ClientBuilder::no_proxy() {
    no_proxy_ = true;
    return *this;
}

ClientBuilder& ClientBuilder::tls_built_in_root_certs(bool on) {
    built_in_roots_ = on;
    return *this;
}

ClientBuilder& ClientBuilder::add_root_certificates(std::string pem) {
    // Keeps the END line of one certificate and the BEGIN line of the next from running together,
    // which would make the text unreadable. The PEM itself is not checked until build().
    if (!extra_roots_.empty() && extra_roots_.back() != '\n') extra_roots_ += '\n';
    extra_roots_ += pem;
    return *this;
}

ClientBuilder& ClientBuilder::redirect(RedirectPolicy policy) {
    redirect_ = std::move(policy);
    return *this;
}

ClientBuilder& ClientBuilder::max_body(std::size_t bytes) {
    max_body_ = bytes;
    return *this;
}

// Copies the settings into a new Shared and leaves the builder unchanged, so it can build again;
// each result has its own handle pool.
std::expected<Client, std::string> ClientBuilder::build() const {
    global_init();
    auto shared = std::make_shared<Client::Shared>();
    if (!extra_roots_.empty()) {
        // The roots are parsed even when built-in roots are off and only the PEM text is used, so
        // bad text fails here and not at the first connection.
        auto certs = parse_certificates(extra_roots_);
        if (!certs) return std::unexpected(certs.error());
        shared->extra_certs = std::move(*certs);
        shared->extra_roots = extra_roots_;
    }
    shared->timeout = timeout_;
    shared->connect_timeout = connect_timeout_;
    shared->no_proxy = no_proxy_;
    shared->built_in_roots = built_in_roots_;
    shared->redirect = redirect_;
    shared->max_body = max_body_;
    return Client(std::move(shared));
}

// ---- Factory --------------------------------------------------------------------

std::expected<Client, std::string> build_blocking_client(std::chrono::nanoseconds timeout, bool no_proxy,
                                                         bool pinned, std::size_t max_body) {
    // Empty after the join means that the thread ended by an exception; otherwise it holds a
    // client or the error text from build().
    std::optional<std::expected<Client, std::string>> outcome;
    // The lambda refers to locals of this function, so the join must come before any return. An
    // exception leaving a thread would terminate the process, hence the catch for everything.
    std::thread builder([&] {
        try {
            ClientBuilder b;
            b.timeout(timeout);
            b.max_body(max_body);
            if (no_proxy) b.no_proxy();
            if (pinned) b = pinning::blocking(std::move(b));
            outcome = b.build();
            // The platform's roots are the program's own data: when they do
            // not read, the program itself is broken.
            if (pinned && !*outcome)
                logging::panic(fmt::format("the platform's trusted roots cannot be read: {}", outcome->error()));
        } catch (...) {
            // build() may already have stored a result before the exception; it is discarded so
            // that the caller sees a failure.
            outcome.reset();
            logging::report_panic(std::current_exception());
        }
    });
    builder.join();
    if (!outcome) return std::unexpected(std::string("blocking-client build thread panicked"));
    return std::move(*outcome);
}

std::expected<Client, std::string> client_for(std::string_view url, std::uint64_t timeout_secs, std::size_t max_body) {
    // Kept within what a nanosecond count holds (about 292 years).
    constexpr std::uint64_t kMaxSecs = std::chrono::nanoseconds::max().count() / 1'000'000'000;
    // The minimum is taken before the cast: the largest 64-bit value becomes 9223372036 seconds
    // instead of a negative number, and still fits when converted to nanoseconds.
    const std::chrono::seconds limit(static_cast<std::int64_t>(std::min(timeout_secs, kMaxSecs)));
    // The address decides two things: loopback targets bypass the proxy, and platform addresses
    // get the pinned setup. A client built for one URL may therefore not suit another.
    return build_blocking_client(limit, is_loopback(url), pinning::is_platform(url), max_body);
}

bool header_name_ok(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        // strchr also finds the terminating null byte, so without the test for 0 a name containing
        // one would pass. Spaces, colons and non-ASCII bytes are refused.
        return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    });
}

bool header_value_ok(std::string_view value) {
    // Tab is the one control character let through. Bytes from 0x80 up pass, so UTF-8 values are
    // accepted, and so is an empty value.
    return std::none_of(value.begin(), value.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace http
