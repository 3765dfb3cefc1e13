// A PulseAudio server of a test's own: no configuration of the machine's,
// one null sink "speakers" as the default output (what the computer plays,
// heard on its monitor), reached over a socket in a temporary folder. Client
// programs (paplay, pactl) run against it with `run` and `spawn`.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_home.h"

extern char** environ;

namespace testsupport {

class PrivatePulse {
public:
    // The server program, when it is installed.
    static std::optional<std::filesystem::path> program() { return find("pulseaudio"); }

    // Starts the server with its null sink at `rate` and `channels`; `ok()`
    // tells whether it answers (within 10 s), `why()` what went wrong.
    explicit PrivatePulse(uint32_t rate = 48000, int channels = 2) {
        const auto server = program();
        if (!server) {
            why_ = "pulseaudio is not installed";
            return;
        }
        for (const char* d : {"home", "runtime"}) {
            std::filesystem::create_directories(dir_.path() / d);
            ::chmod((dir_.path() / d).c_str(), 0700);
        }
        socket_ = dir_.path() / "native";
        pid_ = spawn_program(*server, {"--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                                       "--system=no", "--disallow-exit=yes",
                                       "--log-target=file:" + (dir_.path() / "pulse.log").string(),
                                       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
                                       "--load=module-null-sink sink_name=speakers rate=" + std::to_string(rate) +
                                           " channels=" + std::to_string(channels)});
        if (pid_ <= 0) {
            why_ = "pulseaudio could not be started";
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(socket_) && run({"pactl", "info"}) == 0) {
                ok_ = true;
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why_ = "pulseaudio did not answer within 10 s: " + log();
    }

    ~PrivatePulse() {
        for (pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    std::string server() const { return "unix:" + socket_.string(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string log() const { return read_file(dir_.path() / "pulse.log"); }

    // Ends the server at once, as a crash would.
    void kill_server() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Runs a client program (found on PATH) against this server and waits
    // for it; its exit status, or -1.
    int run(const std::vector<std::string>& command) {
        const pid_t pid = start_client(command);
        if (pid <= 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Starts a client program without waiting; it is killed with the server.
    pid_t spawn(const std::vector<std::string>& command) {
        const pid_t pid = start_client(command);
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    // Waits for a spawned client to end; its exit status, or -1.
    int wait(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        std::erase(children_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static std::optional<std::filesystem::path> find(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string d; std::getline(dirs, d, ':');) {
            const auto candidate = std::filesystem::path(d) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::nullopt;
    }

    pid_t start_client(const std::vector<std::string>& command) {
        const auto program = find(command.at(0));
        if (!program) return -1;
        return spawn_program(*program, {command.begin() + 1, command.end()});
    }

    pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
        // Everything the child needs is made before the fork: the child of a
        // process with other threads only execs.
        const std::pair<std::string, std::string> ours[] = {
            {"HOME", (dir_.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
            {"PULSE_RUNTIME_PATH", (dir_.path() / "runtime").string()},
            {"PULSE_STATE_PATH", (dir_.path() / "home" / "state").string()},
            {"PULSE_SERVER", server()},
        };
        std::vector<std::string> vars;
        for (char** e = environ; e && *e; ++e) {
            const std::string kv = *e;
            const std::string name = kv.substr(0, kv.find('='));
            bool replaced = name == "PULSE_COOKIE";
            for (const auto& [n, v] : ours) replaced = replaced || n == name;
            if (!replaced) vars.push_back(kv);
        }
        for (const auto& [n, v] : ours) vars.push_back(n + "=" + v);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> all = {program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string devnull = "/dev/null";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open(devnull.c_str(), O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    TempDir dir_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string why_;
    std::vector<pid_t> children_;
};

}  // namespace testsupport
