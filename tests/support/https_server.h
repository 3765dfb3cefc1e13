// A loopback HTTP/HTTPS server for tests: listens on 127.0.0.1 on a port of
// its own, answers the routes a test registers, and can redirect, answer
// late or drop the connection. Certificates come from a test CA made at run
// time; the server certificate names "localhost", 127.0.0.1 and the
// platform's host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// A certificate authority made for the tests and a server certificate it signed.
struct TestPki {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;

    // A fresh CA (with the given common name) and server certificate.
    static TestPki make(std::string_view ca_name = "Kelvor Test CA");
    // One made on first use and kept for the process.
    static const TestPki& shared();
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;   // without the "?"
    HeaderList headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // ASCII case-insensitive
};

struct ServerResponse {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // answer only after this long
    bool drop = false;                   // close the connection without any answer
    // The body sent in pieces of `piece` bytes with `pause` after each (0:
    // all at once), on a connection that closes after the answer. A HEAD
    // request gets the head alone, with the length the body would have.
    std::size_t piece = 0;
    std::chrono::milliseconds pause{0};
    // No Content-Length: the body goes chunked.
    bool undeclared_length = false;
    // The connection closes after this many body bytes (a body cut short).
    std::optional<std::size_t> cut_after;
    // The body is `body` this many times over, made as it is written (a
    // reply of 100 MB without 100 MB in the test's memory).
    std::size_t repeat = 1;
    // When set, counts the body bytes written to the client so far: a
    // client that stops reading leaves it short of the whole body.
    std::shared_ptr<std::atomic<std::size_t>> written;

    static ServerResponse text(std::string body, int status = 200);
    static ServerResponse json(std::string body, int status = 200);
    static ServerResponse redirect(int status, std::string location, std::string body = {});
    static ServerResponse slow(std::chrono::milliseconds delay, ServerResponse response = text("late"));
    static ServerResponse dropped();
    // `body` in pieces of `piece` bytes, `pause` after each.
    static ServerResponse trickle(std::string body, std::size_t piece, std::chrono::milliseconds pause);
    // `unit` repeated until the body holds at least `bytes` bytes, written
    // as made, counting what was written into `written`.
    static ServerResponse huge(std::string unit, std::size_t bytes, int status = 200,
                               std::shared_ptr<std::atomic<std::size_t>> written = nullptr);
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

class TestServer {
public:
    enum class Scheme { Https, Http };

    explicit TestServer(Scheme scheme = Scheme::Https, const TestPki& pki = TestPki::shared());
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Answers `method` requests for `path` (the target without its query).
    // Unknown routes get 404. Routes may be added while the server runs.
    void route(std::string method, std::string path, Handler handler);

    std::uint16_t port() const;
    // "https://localhost:PORT" (or http); `url` appends a path.
    std::string origin() const;
    std::string url(std::string_view path) const;
    // The same server addressed as 127.0.0.1 (another host to a client).
    std::string ip_url(std::string_view path) const;
    // The CA that signed this server's certificate.
    const std::string& ca_pem() const;

    // Every request received so far, in order.
    std::vector<ServerRequest> requests() const;
    std::size_t request_count(std::string_view path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes `server` the platform for the life of the object: the platform's
// base URL points at it and platform clients trust its CA only.
class AsPlatform {
public:
    explicit AsPlatform(const TestServer& server);
    ~AsPlatform();
    AsPlatform(const AsPlatform&) = delete;
    AsPlatform& operator=(const AsPlatform&) = delete;
};

// A loopback port on which nothing listens (connections are refused).
std::uint16_t dead_port();

}  // namespace testsupport
