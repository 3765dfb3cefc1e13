// kelvor-accessibility: the program's accessibility helper. It owns the
// desktop's accessibility library (libatspi) and its main loop alone — one
// thread, the default main context, no toolkit — and serves the program's
// requests on the socket it was given (platform/accessibility_wire.h). It
// ends when the program closes that socket. The program's own process
// (`--client-pid`, by default the one that started the helper) is never
// asked anything: while the program waits on an answer its main loop may
// not be free to serve the accessibility bus.
//
//   kelvor-accessibility --fd 3 [--client-pid PID]
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/accessibility_wire.h"

namespace {

struct Helper {
    int fd = 3;
    GMainLoop* loop = nullptr;
    platform::accessibility::wire::Server* server = nullptr;
    std::string in;
};

bool write_all(int fd, const std::string& s) {
    std::size_t sent = 0;
    while (sent < s.size()) {
        const ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

gboolean on_readable(gint fd, GIOCondition cond, gpointer data) {
    auto* h = static_cast<Helper*>(data);
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
        (void)cond;
        g_main_loop_quit(h->loop);
        return G_SOURCE_REMOVE;
    }
    h->in.append(buf, static_cast<std::size_t>(n));
    for (auto nl = h->in.find('\n'); nl != std::string::npos; nl = h->in.find('\n')) {
        const std::string answer = h->server->handle(std::string_view(h->in).substr(0, nl));
        h->in.erase(0, nl + 1);
        if (!write_all(fd, answer)) {
            g_main_loop_quit(h->loop);
            return G_SOURCE_REMOVE;
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    Helper h;
    int client_pid = static_cast<int>(::getppid());
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fd") == 0 && i + 1 < argc) {
            h.fd = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--client-pid") == 0 && i + 1 < argc) {
            client_pid = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--fd N] [--client-pid PID]\n", argv[0]);
            return 64;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    platform::accessibility::wire::Server server(platform::accessibility::wire::make_atspi_direct(client_pid));
    h.server = &server;
    h.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(h.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, &h);
    g_main_loop_run(h.loop);
    // The program is gone: nothing to tidy for anyone (and the library's
    // caches that live until exit are no leak to report).
    ::_exit(0);
}
