#include "support/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "auth.h"
#include "pinning.h"
#include "platform_url.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- Certificates ---------------------------------------------------------------

namespace {

// The free function is a template argument, so the pointer types below store no deleter state and
// each OpenSSL type is tied to its own release call.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Turns an OpenSSL failure into an exception, so a certificate that could not be built fails at
// its cause and not later in a handshake.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// `value` is in OpenSSL's configuration syntax. The context carries both certificates because some
// values are computed from them: "hash" needs the subject's public key, "keyid" the issuer's key
// identifier. X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed CA, and `issuer_key` must then be the certificate's own key.
// Otherwise the result is a server certificate signed by `issuer`, whose private key `issuer_key`
// must be.
CertPtr make_cert(EVP_PKEY* key, std::string_view common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "allocation");
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Both times are offsets from now: valid since an hour ago, so a clock slightly behind still
    // accepts it, and for 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                               static_cast<int>(common_name.size()), -1, 0);
    // A CA signs itself, so its issuer name is read from the subject filled in just above; the
    // subject has to be set first.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The CA needs this identifier too: "keyid:always" on a server certificate copies it from the
    // signer and fails if it is absent.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        const std::string platform_host = platform_url::base_url().substr(std::string_view("https://").size());
        const std::string san = "DNS:localhost,IP:127.0.0.1,DNS:" + platform_host;
        // Clients match the host against these names and not the CN, so localhost, the bare IP
        // address and the platform's host are all listed.
        add_ext(cert.get(), signer, NID_subject_alt_name, san.c_str());
    }
    // Signing comes last because the signature covers every field and extension. X509_sign returns
    // the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Takes ownership of `bio`. The text is copied before the release because `data` points into the
// BIO's own memory.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio && PEM_write_bio_X509(bio, cert) == 1, "PEM");
    return bio_text(bio);
}

// No cipher is given, so the key is written unencrypted and the TLS context can load it without a
// password.
std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
    return bio_text(bio);
}

// The size test comes first because std::equal reads as many characters of `b` as `a` has. The
// casts matter because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The serial counter is shared by all calls, so certificates made in one process get different
// serials: 1 and 2 for the first pair, 3 and 4 for the next. The CA's private key is dropped on
// return, so nothing more can be signed by that CA.
TestPki TestPki::make(std::string_view ca_name) {
    static std::atomic<long> serial{1};
    KeyPtr ca_key = make_key();
    CertPtr ca = make_cert(ca_key.get(), ca_name, nullptr, ca_key.get(), serial++);
    KeyPtr leaf_key = make_key();
    CertPtr leaf = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), serial++);
    return TestPki{cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(leaf_key.get())};
}

// Built on first use and kept for the whole process; initialisation of a local static is
// thread-safe, so parallel first calls get the same object.
const TestPki& TestPki::shared() {
    static const TestPki pki = make();
    return pki;
}

// ---- Requests and replies ---------------------------------------------------------

std::optional<std::string> ServerRequest::header(std::string_view name) const {
    // Names compare without regard to case, and the first of several equal headers wins.
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

ServerResponse ServerResponse::text(std::string body, int status) {
    ServerResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = std::move(body);
    return r;
}

ServerResponse ServerResponse::json(std::string body, int status) {
    ServerResponse r = text(std::move(body), status);
    // Replaces the list and does not append, or the answer would carry two Content-Type headers.
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

ServerResponse ServerResponse::redirect(int status, std::string location, std::string body) {
    ServerResponse r = text(std::move(body), status);
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// The delay comes once, before the first byte; `pause` is the wait between pieces.
ServerResponse ServerResponse::slow(std::chrono::milliseconds delay, ServerResponse response) {
    response.delay = delay;
    return response;
}

// A `piece` above zero selects the hand-written path. With `piece` 4, a ten-byte body goes out as
// 4, 4 and 2 bytes, with `pause` between them.
ServerResponse ServerResponse::trickle(std::string body, std::size_t piece, std::chrono::milliseconds pause) {
    ServerResponse r = text(std::move(body));
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.piece = piece;
    r.pause = pause;
    return r;
}

// Only one copy of `unit` is held, however large the body. The count rounds up: 10 bytes of a
// 4-byte unit give (10 + 3) / 4 = 3 repeats, so 12 bytes are sent. An empty unit skips the
// division and gives an empty body.
ServerResponse ServerResponse::huge(std::string unit, std::size_t bytes, int status,
                                    std::shared_ptr<std::atomic<std::size_t>> written) {
    ServerResponse r = text({}, status);
    r.repeat = unit.empty() ? 1 : std::max<std::size_t>(1, (bytes + unit.size() - 1) / unit.size());
    r.body = std::move(unit);
    r.written = std::move(written);
    return r;
}

// The connection closes without a single byte of an answer, so the status is not used.
ServerResponse ServerResponse::dropped() {
    ServerResponse r;
    r.drop = true;
    return r;
}

// ---- Server -------------------------------------------------------------------

namespace {

// Routes and the log of requests; shared by the sessions of one server.
struct Router {
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<ServerRequest> log;

    // The handler is copied under the lock but called outside it, so it may itself add routes or
    // read the log without a deadlock. Method and path must match exactly.
    ServerResponse dispatch(const ServerRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Logged before the lookup, so requests that end in 404 are recorded as well.
            log.push_back(request);
            if (auto it = routes.find({request.method, request.path}); it != routes.end()) handler = it->second;
        }
        if (!handler) return ServerResponse::text("no route", 404);
        // An exception that left here would escape io_context::run and end the process, so it
        // becomes a 500 that shows its message.
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return ServerResponse::text(std::string("handler threw: ") + e.what(), 500);
        }
    }
};

}  // namespace

namespace {

// One connection, over plain TCP or TLS. Each pending operation holds a shared_ptr to the session,
// which therefore lives until nothing is pending. Operations follow one another on the server's
// single thread, so the members need no lock.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    // The arguments build the stream: a socket, plus the TLS context for HTTPS. The timer takes
    // its executor from `stream_`, which must therefore be declared before it.
    template <class... Args>
    Session(Router& router, Args&&... args)
        : router_(router), stream_(std::forward<Args>(args)...), timer_(stream_.get_executor()) {}

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // session. After a failed handshake nothing holds the session any more, so it is destroyed and
    // no request is logged.
    void start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            read();
        } else {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->read();
                                    });
        }
    }

private:
    void read() {
        // A parser handles one message only, so each request gets a new one. `buffer_` is kept, as
        // it may already hold the start of the next request.
        parser_.emplace();
        // Raises Beast's default limit, which is 1 MiB for requests, to 64 MiB.
        parser_->body_limit(64 * 1024 * 1024);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        // This is also the normal end of a keep-alive connection, when the client closes it.
        if (ec) return close();
        const auto& req = parser_->get();
        ServerRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        // "/a?x=1" gives path "/a" and query "x=1". Without a question mark `q` is npos, and
        // substr takes the whole target as the path.
        const auto q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
        request.body = req.body();
        keep_alive_ = req.keep_alive();

        // The handler runs on the server's only thread, so while it blocks no other connection
        // advances. ServerResponse::delay waits on a timer instead.
        ServerResponse answer = router_.dispatch(request);
        if (answer.drop) return close();
        if (answer.piece > 0 || answer.undeclared_length || answer.cut_after || answer.repeat > 1 || answer.written) {
            raw_ = std::make_shared<Raw>();
            raw_->body = std::move(answer.body);
            raw_->repeat = std::max<std::size_t>(1, answer.repeat);
            raw_->size = raw_->body.size() * raw_->repeat;
            raw_->written = std::move(answer.written);
            // An explicit piece size wins. A repeated body goes in 64 KiB pieces, so 200000 bytes
            // take four writes; any other goes whole. The minimum of 1 keeps the size above zero
            // for an empty body.
            raw_->piece = answer.piece > 0 ? answer.piece
                          : raw_->repeat > 1 ? std::size_t{64 * 1024}
                                             : std::max<std::size_t>(1, raw_->body.size());
            raw_->pause = answer.pause;
            raw_->chunked = answer.undeclared_length;
            raw_->cut = answer.cut_after;
            raw_->head_only = request.method == "HEAD";
            std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                               std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(answer.status))) + "\r\n";
            for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
            // The declared length is that of the whole body even when a cut is set, so the client
            // can tell that the answer broke off.
            head += raw_->chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                  : "Content-Length: " + std::to_string(raw_->size) + "\r\n";
            head += "Connection: close\r\n\r\n";
            auto start = [self = this->shared_from_this(), head = std::move(head)]() mutable {
                self->write_raw(std::move(head));
            };
            if (answer.delay.count() > 0) {
                timer_.expires_after(answer.delay);
                timer_.async_wait([start = std::move(start)](beast::error_code wait_ec) mutable {
                    if (!wait_ec) start();
                });
            } else {
                start();
            }
            return;
        }

        response_ = {};
        response_.version(11);
        response_.result(static_cast<unsigned>(answer.status));
        // insert keeps headers of the same name side by side, so an answer can carry several
        // Set-Cookie lines.
        for (const auto& [name, value] : answer.headers) response_.insert(name, value);
        response_.body() = std::move(answer.body);
        response_.keep_alive(keep_alive_);
        // Derives Content-Length from the body, so it has to come after the body is set.
        response_.prepare_payload();

        if (answer.delay.count() > 0) {
            timer_.expires_after(answer.delay);
            timer_.async_wait([self = this->shared_from_this()](beast::error_code wait_ec) {
                if (!wait_ec) self->write();
            });
        } else {
            write();
        }
    }

    void write() {
        bhttp::async_write(stream_, response_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || !self->keep_alive_) return self->close();
            self->read();
        });
    }

    // The answer written by hand, piece by piece (see ServerResponse::piece).
    struct Raw {
        std::string body;
        std::size_t repeat = 1;
        std::size_t size = 0;  // of the whole body: `body` `repeat` times
        std::shared_ptr<std::atomic<std::size_t>> written;
        std::size_t piece = 1;
        std::chrono::milliseconds pause{0};
        bool chunked = false;
        bool head_only = false;
        // Number of body bytes after which the connection closes.
        std::optional<std::size_t> cut;
        // Body bytes handed to the stream so far, without chunk framing; raised before the write
        // starts.
        std::size_t sent = 0;
        std::string out;  // what is being written now
        bool finished = false;
    };

    // Writes the head, each piece and the final chunk alike. The bytes move into `raw_->out`
    // because the buffer must stay valid until the write completes.
    void write_raw(std::string bytes) {
        raw_->out = std::move(bytes);
        asio::async_write(stream_, asio::buffer(raw_->out),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || self->raw_->finished) return self->close();
                              // Published only after a successful write, so the test sees body
                              // bytes the stream has taken: 0 after the head, then the running
                              // total. A failed write leaves the last value.
                              if (self->raw_->written) self->raw_->written->store(self->raw_->sent);
                              self->after_piece();
                          });
    }

    void after_piece() {
        Raw& r = *raw_;
        // False right after the head, so the first piece follows without a pause.
        const bool started = r.sent > 0;
        if (r.head_only || r.sent >= r.size || (r.cut && r.sent >= *r.cut)) {
            // A cut closes without the final chunk, so a chunked answer also ends visibly
            // incomplete.
            if (r.cut && r.sent >= *r.cut) return close();
            if (r.chunked && !r.head_only) {
                // Makes the completion of the last write close the connection instead of coming
                // back here.
                r.finished = true;
                return write_raw("0\r\n\r\n");
            }
            return close();
        }
        auto next = [self = this->shared_from_this()] { self->next_piece(); };
        if (started && r.pause.count() > 0) {
            timer_.expires_after(r.pause);
            timer_.async_wait([next](beast::error_code wait_ec) {
                if (!wait_ec) next();
            });
        } else {
            next();
        }
    }

    void next_piece() {
        Raw& r = *raw_;
        // At least one byte is left, because after_piece has already ended bodies that are
        // complete, empty or cut. So `n` is above zero and the modulo below never divides by zero.
        std::size_t n = std::min(r.piece, r.size - r.sent);
        if (r.cut) n = std::min(n, *r.cut - r.sent);
        std::string data;
        data.reserve(n);
        // Reads the repeated body as one long string, wrapping at its end. With "abc" three times
        // and pieces of 4, the writes are "abca", "bcab" and "c".
        for (std::size_t at = r.sent; data.size() < n;) {
            const std::size_t from = at % r.body.size();
            const std::size_t take = std::min(n - data.size(), r.body.size() - from);
            data.append(r.body, from, take);
            at += take;
        }
        r.sent += n;
        if (r.chunked) {
            char size[32];
            // A chunk's size is in hexadecimal and counts the data alone: 16 bytes are announced
            // as "10".
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            data = size + data + "\r\n";
        }
        write_raw(std::move(data));
    }

    // Closes the TCP socket beneath any TLS layer, without a close_notify. Errors are ignored
    // because the peer may already be gone.
    void close() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    Router& router_;
    Stream stream_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bhttp::response<bhttp::string_body> response_;
    bool keep_alive_ = false;
    std::shared_ptr<Raw> raw_;
};

}  // namespace

struct TestServer::Impl {
    Scheme scheme = Scheme::Https;
    std::string ca;
    Router router;
    asio::ssl::context tls{asio::ssl::context::tls_server};  // outlives every session
    // Declared after the router and the TLS context so that it is destroyed before them: its
    // destructor releases the pending handlers and with them the sessions, which refer to both.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    void accept();
};

// Each accepted connection queues the next accept, so one is pending at a time; an error ends the
// chain.
void TestServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;  // closed: the server is stopping
        if (scheme == Scheme::Https) {
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(router, std::move(socket), tls)->start();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(router, std::move(socket))->start();
        }
        accept();
    });
}

TestServer::TestServer(Scheme scheme, const TestPki& pki) : impl_(std::make_unique<Impl>()) {
    impl_->scheme = scheme;
    impl_->ca = pki.ca_pem;
    if (scheme == Scheme::Https) {
        // Only the server certificate is presented, so a client must already have the CA from
        // ca_pem() to verify it.
        impl_->tls.use_certificate_chain(asio::buffer(pki.server_cert_pem));
        impl_->tls.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, so servers running at once do not collide. The
    // number is known only after bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Must be queued before the thread starts, since run() returns at once when there is no work.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestServer::~TestServer() {
    // stop() makes run() return without waiting for delayed answers, though a handler already
    // running finishes first. The join must precede the release of Impl, which the thread uses.
    impl_->io.stop();
    impl_->thread.join();
    // The acceptor closes, and sessions still waiting are released with the io_context.
}

void TestServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->router.mutex);
    // A second route for the same method and path replaces the first.
    impl_->router.routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::origin() const {
    return std::string(impl_->scheme == Scheme::Https ? "https" : "http") + "://localhost:" + std::to_string(port());
}

std::string TestServer::url(std::string_view path) const { return origin() + std::string(path); }

std::string TestServer::ip_url(std::string_view path) const {
    return std::string(impl_->scheme == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
           std::string(path);
}

const std::string& TestServer::ca_pem() const { return impl_->ca; }

std::vector<ServerRequest> TestServer::requests() const {
    // Returns a copy, as the server's thread may append while the caller reads.
    std::lock_guard lock(impl_->router.mutex);
    return impl_->router.log;
}

std::size_t TestServer::request_count(std::string_view path) const {
    // Counts every method on the path, whatever the query, including requests that were dropped or
    // had no route.
    std::lock_guard lock(impl_->router.mutex);
    const auto& log = impl_->router.log;
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const ServerRequest& r) { return r.path == path; }));
}

// ---- Helpers --------------------------------------------------------------------

AsPlatform::AsPlatform(const TestServer& server) {
    // The server has to outlive this object, since the URL set here points at it until the
    // destructor runs.
    auth::set_server_url_for_tests(server.origin());
    pinning::set_extra_roots_for_tests(server.ca_pem());
}

AsPlatform::~AsPlatform() {
    // Both settings are given nullopt, not their earlier values, so a nested object does not bring
    // the outer one's back.
    auth::set_server_url_for_tests(std::nullopt);
    pinning::set_extra_roots_for_tests(std::nullopt);
}

// Binds a free port to learn its number, then closes it, so a connection there is refused. The
// number is not reserved afterwards, so it is meant for prompt use.
std::uint16_t dead_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

}  // namespace testsupport
