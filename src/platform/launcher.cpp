#include "platform/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging.h"

extern char** environ;

namespace platform::launcher {

namespace {

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Waits for `pid`, retrying on signals; none when waiting failed.
std::optional<int> wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

std::expected<pid_t, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                        FileActions& fa) {
    // System programs are named by absolute path: never looked up on PATH,
    // where another program of the same name could stand first.
    if (program.empty() || program.front() != '/') return std::unexpected(std::string("not an absolute path"));
    std::vector<char*> argv = argv_of(program, args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    return pid;
}

class ProgramLauncher final : public Launcher {
public:
    explicit ProgramLauncher(std::string program) : program_(std::move(program)) {}

    std::expected<void, std::string> open(const std::string& url) override {
        FileActions fa;
        posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
        auto pid = spawn(program_, {url}, fa);
        if (!pid) return std::unexpected("could not start " + program_ + ": " + pid.error());
        // The opener may stay until the browser it started quits: a thread of
        // its own reaps it, and a failure is only logged.
        std::thread([pid = *pid, program = program_] {
            const auto status = wait_status(pid);
            if (!status) {
                logging::warn("[launcher] could not wait for {}", program);
            } else if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
                logging::warn("[launcher] {} exited with status {}", program, WEXITSTATUS(*status));
            } else if (WIFSIGNALED(*status)) {
                logging::warn("[launcher] {} was ended by a signal", program);
            }
        }).detach();
        return {};
    }

private:
    std::string program_;
};

std::mutex g_mutex;
std::shared_ptr<Launcher> g_launcher;

}  // namespace

std::shared_ptr<Launcher> system() {
    std::lock_guard lock(g_mutex);
    if (!g_launcher) g_launcher = make_program_launcher("/usr/bin/xdg-open");
    return g_launcher;
}

void set_system_for_tests(std::shared_ptr<Launcher> launcher) {
    std::lock_guard lock(g_mutex);
    g_launcher = std::move(launcher);
}

std::shared_ptr<Launcher> make_program_launcher(std::string program) {
    return std::make_shared<ProgramLauncher>(std::move(program));
}

std::expected<Output, std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    auto pid = spawn(program, args, fa);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::unexpected(pid.error());
    }
    Output out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.stdout_bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    if (auto status = wait_status(*pid); status && WIFEXITED(*status)) out.exit_status = WEXITSTATUS(*status);
    return out;
}

}  // namespace platform::launcher
