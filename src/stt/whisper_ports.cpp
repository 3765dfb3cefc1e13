// Loopback port helpers: a free port, the listeners of a port (lsof), and
// whether a listener is one of our child's processes (the parent walk
// through /proc).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "stt/whisper.h"

namespace stt::whisper {

namespace {

std::mutex g_lsof_mutex;
// Empty means no override.
std::filesystem::path g_lsof_override;

std::filesystem::path lsof_program() {
    {
        std::lock_guard lock(g_lsof_mutex);
        if (!g_lsof_override.empty()) return g_lsof_override;
    }
    std::error_code ec;
    for (const char* candidate : {"/usr/bin/lsof", "/usr/sbin/lsof"})
        if (std::filesystem::exists(candidate, ec)) return candidate;
    // Neither exists: a path is still returned, so the caller's spawn is where the failure shows.
    return "/usr/bin/lsof";
}

// One listed line: an unsigned 32-bit decimal, a leading "+" allowed.
std::optional<pid_t> parse_pid_line(std::string_view line) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    // from_chars accepts no plus sign, so it is dropped first: " +412\r" gives 412.
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // The end check refuses trailing text such as "12a"; a number beyond 32 bits fails with a
    // range error.
    if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
    return static_cast<pid_t>(value);
}

}  // namespace

void set_lsof_for_tests(std::filesystem::path program) {
    std::lock_guard lock(g_lsof_mutex);
    g_lsof_override = std::move(program);
}

Result<uint16_t> free_port() {
    auto fail = [](int errnum) {
        return std::unexpected(Error("no free local port for whisper-server", std::strerror(errnum)));
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then writes the chosen port back into `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    ::close(fd);
    // Nothing reserves the port from here on, so another process may bind it before the server
    // does; port_holder tells the two apart.
    return ntohs(addr.sin_port);
}

Result<std::vector<pid_t>> listener_pids(uint16_t port) {
    child::SpawnOptions options;
    options.out = child::Stdio::Pipe;
    options.err = child::Stdio::Null;
    // -n and -P skip host and port name lookups, -t prints bare process ids one per line, and the
    // LISTEN filter leaves out processes that are merely connected to the port.
    auto spawned = child::Child::spawn(lsof_program(), {"-nP", "-t", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN"},
                                       options);
    if (!spawned) return std::unexpected(Error("run lsof", spawned.error()));
    child::Child lsof = std::move(*spawned);
    // The descriptor is ours from here, so each way out below closes it.
    int out = lsof.take_stdout();

    // Read while waiting so that a chatty lsof never blocks on a full pipe.
    std::string output;
    auto drain = [&] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // end of file, or EAGAIN while non-blocking
        }
    };
    // Kept so that blocking mode can be restored for the last read.
    int flags = ::fcntl(out, F_GETFL);
    ::fcntl(out, F_SETFL, flags | O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        drain();
        auto waited = lsof.try_wait();
        if (!waited) {
            ::close(out);
            return std::unexpected(Error(waited.error()));
        }
        // The exit status is not looked at: lsof also exits non-zero when it finds nothing, and
        // that must give an empty list rather than an error.
        if (*waited) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // The wait after the kill reaps the process, so no zombie is left.
            lsof.kill();
            (void)lsof.wait();
            ::close(out);
            return std::unexpected(Error("lsof did not answer within 3s"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::fcntl(out, F_SETFL, flags);
    drain();  // blocking again: the rest of the output, until end of file
    ::close(out);

    std::vector<pid_t> pids;
    size_t start = 0;
    // `<=` also handles a last line without a newline. "412\n977\n" yields 412, 977 and an empty
    // piece, which parse_pid_line refuses.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (auto pid = parse_pid_line(std::string_view(output).substr(start, end - start))) pids.push_back(*pid);
        start = end + 1;
    }
    return pids;
}

Result<PortHolder> port_holder(child::Child& child, uint16_t port) {
    // Asked before lsof runs: once the child has exited, whoever listens cannot be that child, so
    // the caller gets its exit status instead.
    auto waited = child.try_wait();
    if (!waited) return std::unexpected(Error(fmt::format("Failed to check the server's status: {}", waited.error())));
    if (*waited)
        return std::unexpected(Error(fmt::format("the server exited with {}; something else is listening on port {}",
                                                 (*waited)->display(), port)));

    auto listeners = listener_pids(port);
    // A failed listing is an answer of its own, not an error, so the caller can tell "unknown"
    // from "somebody else".
    if (!listeners) return PortHolder::Undetermined;

    const pid_t ours = child.pid();
    for (pid_t pid : *listeners) {
        pid_t current = pid;
        // Climbs from the listener towards our child. With child 500 and listener 520 whose parent
        // is 510, itself started by 500, the comparisons are 520, 510, 500: ours. The limit of 32
        // ends the walk even if the parent links change or loop meanwhile.
        for (int comparisons = 0; comparisons < 32; ++comparisons) {
            if (current == ours) return PortHolder::Ours;
            auto parent = child::parent_pid(current);
            // A parent below 2 is the top of the process tree, so this listener does not descend
            // from the child; the next one is tried.
            if (!parent || *parent < 2 || *parent == current) break;
            current = *parent;
        }
    }
    return PortHolder::Stranger;
}

}  // namespace stt::whisper
