// The processes a test left behind: found by what their command lines name
// (a test's own HOME or models folder), stopped when a test gives up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The command line of a process, its arguments joined by spaces; empty when
// it cannot be read (gone, or a zombie).
inline std::string command_line_of(pid_t pid) {
    // Plain reads: the process may end between the open and the read.
    std::string raw;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return raw;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    for (char& c : raw)
        if (c == '\0') c = ' ';
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    return raw;
}

// Live processes of this user, other than this one, whose command line
// contains `text`.
inline std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (pid == ::getpid()) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (command_line_of(pid).find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

// SIGKILL to each of them.
inline void kill_processes_mentioning(const std::string& text) {
    for (pid_t pid : processes_mentioning(text)) ::kill(pid, SIGKILL);
}

// A child's environment: this process's, with `changes` laid over it in
// order (no value removes the variable). It is built before the fork: the
// child of a process with other threads must not allocate, since another
// thread may have held the allocator's lock at the fork (the sanitizers'
// allocator then leaves the child spinning forever), so it only execs.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
        std::vector<std::pair<std::string, std::string>> vars;
        for (char** e = environ; e && *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            vars.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        }
        for (const auto& [name, value] : changes) {
            std::erase_if(vars, [&](const auto& v) { return v.first == name; });
            if (value) vars.emplace_back(name, *value);
        }
        for (const auto& [name, value] : vars) strings_.push_back(name + "=" + value);
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char** envp() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// A program adopted by a subreaper (`adopter`, beside the fake servers), as
// a per-user service manager adopts orphans: its parent is neither init nor
// this process. Killed and its adopter reaped on destruction.
class Adopted {
public:
    // A start that does not take (a fork refused on a loaded machine, a
    // program that ends at once) is tried again, up to three times.
    Adopted(const std::filesystem::path& program, const std::vector<std::string>& args) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            start(program, args);
            if (alive()) return;
            if (pid_ > 0) ::kill(pid_, SIGKILL);
            int status = 0;
            if (adopter_ > 0) ::waitpid(adopter_, &status, 0);
            std::fprintf(stderr, "adopter: start %d did not take (adopter status %d)\n", attempt + 1,
                         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            adopter_ = pid_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    ~Adopted() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        if (adopter_ > 0) ::waitpid(adopter_, nullptr, 0);
    }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;

    pid_t pid() const { return pid_; }
    pid_t adopter() const { return adopter_; }
    bool alive() const { return pid_ > 0 && !command_line_of(pid_).empty(); }

private:
    void start(const std::filesystem::path& program, const std::vector<std::string>& args) {
        const std::string adopter =
            (std::filesystem::path(KELVOR_FAKE_WHISPER_SERVER).parent_path() / "adopter").string();
        int out[2];
        if (::pipe(out) != 0) return;
        // Everything the child needs is made before the fork (see
        // ChildEnvironment).
        std::vector<std::string> all = {adopter, program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        adopter_ = ::fork();
        if (adopter_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execv(adopter.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        pid_ = static_cast<pid_t>(std::atol(line.c_str()));
        // Until the program itself runs (not the adopter's copy before exec).
        const std::string name = program.filename().string();
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            if (command_line_of(pid_).find(name) == 0 ||
                command_line_of(pid_).find("/" + name) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    pid_t adopter_ = -1;
    pid_t pid_ = -1;
};

}  // namespace testsupport
