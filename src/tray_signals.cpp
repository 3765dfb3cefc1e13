// Quitting on the system's request: the signals that end a desktop session or
// a terminal run the same quit path as the menu's Quit.
#include "tray.h"

#include "logging.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tray {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the watcher's pipe; -1 while no watcher runs.
std::atomic<int> g_write_fd{-1};
// Set by the first quit request (signal or menu); a signal after it ends the
// process at once.
std::atomic<bool> g_quitting{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

struct sigaction g_previous[3];

extern "C" void on_quit_signal(int sig) {
    if (g_quitting.exchange(true)) ::_exit(128 + sig);
    const int fd = g_write_fd.load();
    if (fd < 0) ::_exit(128 + sig);
    const unsigned char byte = static_cast<unsigned char>(sig);
    const int saved = errno;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    errno = saved;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

}  // namespace

void note_quit_started() { g_quitting.store(true); }
void begin_quit(platform::framework::AppHandle& app);

void request_quit_from_system(platform::framework::AppHandle& app, int sig) {
    logging::info("Quit requested by the system ({})", signal_name(sig));
    begin_quit(app);
}

QuitSignals::QuitSignals(platform::framework::AppHandle& app) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        logging::warn("[tray] quit signals are not handled ({})", std::strerror(errno));
        return;
    }
    read_fd_ = fds[0];
    g_write_fd.store(fds[1]);
    g_quitting.store(false);
    watcher_ = std::thread([this, &app] {
        unsigned char sig = 0;
        for (;;) {
            const ssize_t n = ::read(read_fd_, &sig, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the write end closed: the application is done
            const int s = sig;
            app.post_to_main([&app, s] { request_quit_from_system(app, s); });
        }
    });
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

QuitSignals::~QuitSignals() {
    if (read_fd_ < 0) return;
    // From here a signal ends the process at once: the loop is gone.
    const int fd = g_write_fd.exchange(-1);
    ::close(fd);
    if (watcher_.joinable()) watcher_.join();
    ::close(read_fd_);
}

}  // namespace tray
