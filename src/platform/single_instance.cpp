/*
 * Lets a new launch pass its arguments to the instance already running, or become that instance.
 * `hand_over_or_listen` alternates between `try_hand_over`, the client side, and
 * `Listener::start`, the server side, until one succeeds. The two sides talk over a Unix stream
 * socket: one line of JSON with `args` and `cwd` goes in, and "ok" with a newline comes back. The
 * listener's own thread serves one connection at a time and runs the callback there; `stop` wakes
 * it through an eventfd and joins it before closing the descriptors.
 */
#include "platform/single_instance.h"

#include <stdexcept>

#include "jsonutil.h"
#include "logging.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace platform::single_instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Checked before each read of up to 4096 bytes, so the buffer can reach 1,048,576 + 4,096 bytes
// before a message without a newline is dropped.
constexpr size_t kMaxMessage = 1 << 20;

// Sole owner of a descriptor, with -1 for none. The declared move operations rule out copying, so
// no two objects close the same number.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A socket address for `path`. A path longer than sun_path allows is reached
// through the folder's descriptor ("/proc/self/fd/N/name"), which the kernel
// resolves like the full path.
struct Address {
    sockaddr_un addr{};
    socklen_t len = 0;
    Fd folder;  // kept open while the address is in use

    // Gives nothing when the folder cannot be opened or the name is too long even in its short
    // form. `sun_path` has 108 bytes on Linux including the terminator, so a path of 107
    // characters is used directly and one of 108 goes through the folder.
    static std::optional<Address> of(const fs::path& path) {
        Address a;
        a.addr.sun_family = AF_UNIX;
        std::string text = path.string();
        if (text.size() >= sizeof(a.addr.sun_path)) {
            a.folder = Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!a.folder) return std::nullopt;
            text = "/proc/self/fd/" + std::to_string(a.folder.get()) + "/" + path.filename().string();
            if (text.size() >= sizeof(a.addr.sun_path)) return std::nullopt;
        }
        // `addr` starts zeroed, so the terminator is already in place; the + 1 counts it in the
        // length. For "/run/a.sock" that is 2 + 11 + 1 = 14 bytes.
        std::memcpy(a.addr.sun_path, text.data(), text.size());
        a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
        return a;
    }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
    const char* fs_path() const { return addr.sun_path; }
};

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a deadline that has passed
// must make it return at once.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Connects without blocking on a full backlog; retries until the deadline.
// Returns errno of the failure (0 on success).
int connect_until(int fd, const Address& address, Clock::time_point deadline) {
    for (;;) {
        if (::connect(fd, address.sa(), address.len) == 0) return 0;
        int err = errno;
        if (err == EINTR) continue;
        // On a non-blocking Unix socket EAGAIN means the listener's backlog is full, which can
        // clear, so only that error is retried. The deadline is checked after the attempt, so at
        // least one connect is made.
        if (err != EAGAIN || Clock::now() >= deadline) return err;
        ::usleep(5000);
    }
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        // Also true for a hang-up or socket error, which the caller then meets in its own send or
        // recv.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that
        // would end the process. A partial send continues with the rest.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

// Holds an exclusive advisory lock on the folder while a starter inspects
// and replaces the socket file. Locking the folder itself writes nothing.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_) return;
        while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

private:
    Fd fd_;  // closing it releases the lock
};

enum class Probe { Live, Dead, Unknown };

// Whether something accepts connections on the socket file.
Probe probe(const Address& address) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Probe::Unknown;
    int r = ::connect(fd.get(), address.sa(), address.len);
    // A full backlog also proves that someone is listening.
    if (r == 0 || errno == EAGAIN) return Probe::Live;
    if (errno == ECONNREFUSED || errno == ENOENT) return Probe::Dead;
    return Probe::Unknown;
}

}  // namespace

bool try_hand_over(const fs::path& socket, const std::vector<std::string>& args, const std::string& cwd,
                   std::chrono::milliseconds timeout) {
    // One deadline covers connecting, sending and waiting for the reply, so the steps share
    // `timeout` rather than each getting it anew.
    const auto deadline = Clock::now() + timeout;
    struct stat st{};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    auto address = Address::of(socket);
    if (!address) return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (connect_until(fd.get(), *address, deadline) != 0) return false;

    nlohmann::json message = {{"args", args}, {"cwd", cwd}};
    // Arguments that are not valid UTF-8 get replacement characters instead of making `dump`
    // throw. Newlines inside strings are escaped, so the one added here is the only raw newline
    // and marks the end of the message.
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!send_all(fd.get(), line, deadline)) return false;

    std::string reply;
    char buffer[64];
    // Stops at a newline or after at least 64 bytes, so a peer that keeps talking without one
    // cannot hold the loop.
    while (reply.find('\n') == std::string::npos && reply.size() < sizeof(buffer)) {
        if (!wait_for(fd.get(), POLLIN, deadline)) return false;
        ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply.starts_with("ok\n");
}

std::unique_ptr<Listener> Listener::start(const fs::path& socket, Callback callback, Failure* failure,
                                          std::string* error, std::chrono::milliseconds read_limit) {
    auto fail = [&](Failure kind, std::string text) -> std::unique_ptr<Listener> {
        if (failure) *failure = kind;
        if (error) *error = std::move(text);
        return nullptr;
    };
    if (failure) *failure = Failure::None;

    std::error_code ec;
    fs::create_directories(socket.parent_path(), ec);
    if (ec) return fail(Failure::Error, "cannot create " + socket.parent_path().string() + ": " + ec.message());
    auto address = Address::of(socket);
    if (!address) return fail(Failure::Error, "socket path too long: " + socket.string());

    // Held until this function returns, so it covers `listen` too. A socket that is bound but not
    // yet listening refuses connections, and another starter would take it for dead and remove it.
    FolderLock lock(socket.parent_path());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(Failure::Error, errno_text("socket"));
    // The file bind creates takes the socket's mode (minus the umask).
    ::fchmod(fd.get(), 0600);

    // `bind` fails when the path already exists, even if nobody listens there, so the probe has to
    // tell a live owner from a leftover file.
    if (::bind(fd.get(), address->sa(), address->len) != 0) {
        if (errno != EADDRINUSE) return fail(Failure::Error, errno_text("bind"));
        switch (probe(*address)) {
            // `Busy` is the one failure that `hand_over_or_listen` answers with another attempt.
            case Probe::Live: return fail(Failure::Busy, "another instance is listening");
            case Probe::Unknown: return fail(Failure::Error, errno_text("connect"));
            case Probe::Dead: break;
        }
        // Left behind by a process that is gone: replace it. The folder lock
        // keeps a second starter from removing the socket bound here next.
        logging::debug("single instance: replacing the stale socket {}", socket.string());
        if (::unlink(address->fs_path()) != 0 && errno != ENOENT) return fail(Failure::Error, errno_text("unlink"));
        if (::bind(fd.get(), address->sa(), address->len) != 0) return fail(Failure::Error, errno_text("bind"));
    }
    ::chmod(address->fs_path(), 0600);
    if (::listen(fd.get(), 16) != 0) {
        // Saved because `unlink` may overwrite errno before the error text is built.
        int err = errno;
        ::unlink(address->fs_path());
        errno = err;
        return fail(Failure::Error, errno_text("listen"));
    }
    // Device and inode identify the file bound here, so `stop` can tell it from one that later
    // took the same path.
    struct stat st{};
    ::stat(address->fs_path(), &st);

    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        int err = errno;
        ::unlink(address->fs_path());
        errno = err;
        return fail(Failure::Error, errno_text("eventfd"));
    }
    // Both descriptors pass to the listener, which closes them in `stop`.
    std::unique_ptr<Listener> listener(new Listener(socket, fd.release(), wake.release(), std::move(callback), read_limit));
    listener->dev_ = st.st_dev;
    listener->ino_ = st.st_ino;
    // Started last, once the fields are filled in. The raw pointer stays valid because the object
    // keeps its heap address and its destructor joins the thread.
    listener->thread_ = std::thread([l = listener.get()] { l->serve(); });
    return listener;
}

Listener::Listener(fs::path path, int fd, int wake_fd, Callback callback, std::chrono::milliseconds read_limit)
    : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd), callback_(std::move(callback)), read_limit_(read_limit) {}

Listener::~Listener() { stop(); }

void Listener::stop() {
    // Only the first call does the work, so the destructor may follow an explicit `stop`. It must
    // not be called from the callback, since that runs on the thread being joined.
    if (stopped_.exchange(true)) return;
    uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable: it ends a read in progress in `handle` and
    // then the loop in `serve`.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    // Joined before the descriptors are closed, because the thread polls both.
    if (thread_.joinable()) thread_.join();
    // Remove the file only while it is still the one this listener bound.
    struct stat st{};
    if (auto address = Address::of(path_);
        address && ::stat(address->fs_path(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(address->fs_path());
    ::close(fd_);
    ::close(wake_fd_);
    fd_ = wake_fd_ = -1;
}

void Listener::serve() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logging::warn("single instance: poll failed: {}", std::strerror(errno));
            return;
        }
        // Checked before the listening socket, so a stop wins over launches still waiting to be
        // accepted.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) continue;
        handle(connection);
    }
}

// Takes ownership of `connection`. Each early return closes it without a reply, which makes the
// sender's `try_hand_over` return false.
void Listener::handle(int connection) {
    Fd fd(connection);
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only peers running under this process's effective user are heard; others are dropped before
    // anything is read.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) return;

    // Limits the whole message, not each read, so a sender trickling bytes cannot keep the thread
    // from other launches.
    const auto deadline = Clock::now() + read_limit_;
    std::string data;
    char buffer[4096];
    while (data.find('\n') == std::string::npos) {
        if (data.size() > kMaxMessage) return;
        pollfd p[2] = {{connection, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = ::poll(p, 2, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || p[1].revents) return;  // too slow, or stopping
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;  // a probe, or a launch that gave up
        data.append(buffer, static_cast<size_t>(n));
    }
    // Anything after the first newline is ignored.
    data.resize(data.find('\n'));

    std::vector<std::string> args;
    std::string cwd;
    try {
        auto parsed = jsonutil::parse(data);
        if (!parsed) throw std::runtime_error(parsed.error());
        const auto& message = *parsed;
        args = message.at("args").get<std::vector<std::string>>();
        cwd = message.at("cwd").get<std::string>();
    } catch (const std::exception& e) {
        logging::warn("single instance: ignoring a malformed hand-over: {}", e.what());
        return;
    }
    // The callback finishes before the reply is sent, so its running time counts against the
    // sender's timeout. An exception is only logged and "ok" still goes out: the reply confirms
    // receipt, not success.
    try {
        if (callback_) callback_(std::move(args), std::move(cwd));
    } catch (const std::exception& e) {
        logging::error("single instance: the hand-over callback failed: {}", e.what());
    }
    send_all(connection, "ok\n", Clock::now() + read_limit_);
}

// Ends in one of three ways: `handed_over` is set, `listener` is set, or `error` says why neither
// happened.
Claim hand_over_or_listen(const fs::path& socket, const std::vector<std::string>& args, const std::string& cwd,
                          Callback callback) {
    Claim claim;
    // The pauses grow from 10 ms to 200 ms and add up to 2.1 s over 20 attempts, besides the time
    // spent in the hand-overs themselves.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (try_hand_over(socket, args, cwd)) {
            claim.handed_over = true;
            claim.error.clear();
            return claim;
        }
        Listener::Failure failure = Listener::Failure::None;
        // `callback` is copied rather than moved, because a later attempt may need it again.
        claim.listener = Listener::start(socket, callback, &failure, &claim.error);
        if (claim.listener) {
            claim.error.clear();
            return claim;
        }
        if (failure != Listener::Failure::Busy) return claim;
        // Another launch won the bind a moment ago: hand over to it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
    }
    claim.error = "the running instance holds " + socket.string() + " but does not answer";
    return claim;
}

}  // namespace platform::single_instance
