#include "support/harness.h"
#include "support/processes.h"
#include "support/program_log.h"
#include "support/sanitizers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

Harness::Harness(const std::filesystem::path& home, std::map<std::string, std::string> env) : home_(home) {
    // The program's standard error goes to a file of its own outside the
    // HOME (tests check what the program writes there); `diagnosis` shows it.
    stderr_path_ = std::filesystem::temp_directory_path() /
                   ("kelvor-harness-stderr-" + std::to_string(::getpid()) + "-" +
                    std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log");
    // Everything the child needs is made before the fork (see ChildEnvironment).
    std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
        {"HOME", home.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        // No Secret Service here: secrets live in memory unless a test
        // clears this to meet the real, unavailable key store.
        {"KELVOR_TEST_KEYSTORE", "memory"},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    };
    for (auto& [k, v] : env) changes.emplace_back(k, v);
    ChildEnvironment environment(changes);
    // The program's own stderr is noise in test output; set
    // KELVOR_HARNESS_STDERR to see it when a launch fails.
    const bool own_stderr = std::getenv("KELVOR_HARNESS_STDERR") != nullptr;
    const std::string stderr_file = stderr_path_.string();
    char* const argv[] = {const_cast<char*>(KELVOR_HEADLESS), nullptr};
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        if (!own_stderr) {
            int out = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0) out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(out, 2);
        }
        ::execve(KELVOR_HEADLESS, argv, environment.envp());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    name_ = "kelvor-headless (PID " + std::to_string(pid_) + "), HOME " + home.string();
    registered_ = std::make_unique<ProgramDiagnosis>(name_, [this] {
        const std::string text = diagnosis();
        return text.substr(text.find('\n') + 1);  // its name heads it already
    });
}

Harness::~Harness() {
    // First, so that no failure elsewhere describes a program going away.
    registered_.reset();
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // A program that did not quit leaves its speech servers running:
        // nothing else would stop them once this HOME is gone.
        if (!home_.empty()) kill_processes_mentioning(home_.string());
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    std::filesystem::remove(stderr_path_, ec);
}

void Harness::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void Harness::send(const Json& line) { send_raw(line.dump()); }

void Harness::send_raw(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(in_, p, left);
        // The object is gone before GoogleTest reports the exception: the
        // program's log goes with it.
        if (n <= 0) throw std::runtime_error("the harness closed its input\n" + diagnosis());
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::optional<Harness::Json> Harness::next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return Json::parse(line);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{out_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            output_ended_ = true;
            return std::nullopt;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

Harness::Json Harness::call(const std::string& window, const std::string& cmd, Json args) {
    const int id = next_id_++;
    send({{"window", window}, {"cmd", cmd}, {"args", std::move(args)}, {"id", id}});
    while (auto line = next()) {
        if (line->contains("id") && (*line)["id"] == id) return *line;
        seen.push_back(*line);
    }
    throw std::runtime_error("no answer to " + cmd + "\n" + diagnosis());
}

Harness::Json Harness::answer(const Json& line) {
    send(line);
    while (auto got = next()) {
        if (got->contains("event") || got->contains("handoff")) {
            seen.push_back(*got);
            continue;
        }
        return *got;
    }
    no_answer(line);
    return nullptr;
}

Harness::Json Harness::answer_to(const Json& line, const std::string& key) {
    send(line);
    while (auto got = next()) {
        if (got->is_object() && (got->contains(key) || got->contains("err"))) return *got;
        seen.push_back(*got);
    }
    no_answer(line);
    return nullptr;
}

// A failure of its own, while the program is still registered: the caller
// goes on with a null answer, and what it does with it (an exception, say)
// is reported after this object is gone, when the program can no longer be
// described.
void Harness::no_answer(const Json& line) {
    ADD_FAILURE() << name_ << " gave no answer to " << line.dump()
                  << (output_ended_ ? ": its output ended" : " within 60 s");
}

Harness::Json Harness::panels() {
    Json got = answer_to({{"panels", Json::object()}}, "panels");
    return got.is_object() && got.contains("panels") ? got["panels"] : Json();
}

Harness::Json Harness::wait_panel(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const Json shown = panels();
        if (shown.is_array()) {
            for (const auto& p : shown)
                if (pred(p)) return p;
        }
        if (shown.is_null() || std::chrono::steady_clock::now() >= until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

Harness::Json Harness::press(const std::string& name) { return answer_to({{"press", name}}, "pressed"); }

bool Harness::wait_line(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) {
    for (auto& l : seen)
        if (pred(l)) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto got = next(std::chrono::milliseconds(200));
        if (!got) continue;
        seen.push_back(*got);
        if (pred(*got)) return true;
    }
    return false;
}

int Harness::finish(std::chrono::milliseconds timeout) {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    // Under the sanitizers the program's end includes the leak check, which
    // stops every thread of it and reads all its memory: about a second
    // alone, but on two starved cores (the sanitizer tree's tests run at
    // nice 19 beside the others) it took the program 17 to 70 s to end after
    // its quit, eight at a time beside two busy loops, and one test command
    // run's start-up test saw no end within 20 s. It gets that time on top.
    if (under_sanitizers()) timeout += std::chrono::seconds(90);
    // Keep reading so the child never blocks on a full pipe.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            while (auto line = next(std::chrono::milliseconds(50))) seen.push_back(*line);
            if (WIFSIGNALED(status))
                std::fprintf(stderr, "harness: the program ended on signal %d (%s)\n%s", WTERMSIG(status),
                             ::strsignal(WTERMSIG(status)), diagnosis(4000).c_str());
            else if (WEXITSTATUS(status) != 0)
                std::fprintf(stderr, "harness: the program ended with status %d\n%s", WEXITSTATUS(status),
                             diagnosis(4000).c_str());
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (auto line = next(std::chrono::milliseconds(20))) seen.push_back(*line);
    }
    std::fprintf(stderr, "harness: the program did not end within %lld ms of its input's end\n%s",
                 static_cast<long long>(timeout.count()), diagnosis().c_str());
    return -2;
}

namespace {

// gdb's "thread apply all bt", one line per thread: its name, its innermost
// function and the innermost functions of this program's own code (or, for
// a thread with none, its next few), threads alike counted on one line. CI
// shows only the start and the end of a failing test's output, so this
// comes first and stays short.
std::string summarize_stacks(const std::string& gdb_output) {
    struct Thread {
        std::string id, name;
        std::vector<std::pair<std::string, bool>> frames;  // function, in our code
    };
    std::vector<Thread> threads;
    std::istringstream in(gdb_output);
    // "#3  0x… in ns::f(args) () from /lib/…" or "#0  ns::f (args) at file:line".
    static const std::regex frame_re(R"(^#\d+\s+(?:0x[0-9a-f]+ in )?([^ (]+))");
    for (std::string l; std::getline(in, l);) {
        for (size_t at; (at = l.find("(anonymous namespace)::")) != std::string::npos;) l.erase(at, 23);
        if (l.rfind("Thread ", 0) == 0) {
            Thread t;
            auto name = l.find('"');
            auto lwp = l.find("(LWP ");
            if (lwp != std::string::npos) t.id = l.substr(lwp + 5, l.find_first_of(" )", lwp + 5) - lwp - 5);
            if (name != std::string::npos) t.name = l.substr(name, l.find('"', name + 1) - name + 1);
            threads.push_back(std::move(t));
            continue;
        }
        std::smatch m;
        if (threads.empty() || !std::regex_search(l, m, frame_re)) continue;
        const std::string function = m[1];
        const bool library = l.find(" from /") != std::string::npos || function.rfind("std::", 0) == 0 ||
                             function.rfind("__", 0) == 0 || function.rfind("boost::", 0) == 0 ||
                             function.find("::") == std::string::npos;
        threads.back().frames.emplace_back(function, !library);
    }
    // Summary -> the threads that have it, in the order first seen.
    std::vector<std::pair<std::string, std::vector<const Thread*>>> groups;
    for (const auto& t : threads) {
        std::string summary = t.name + ":";
        if (!t.frames.empty()) summary += " " + t.frames.front().first;
        const bool any_ours = std::any_of(t.frames.begin() + (t.frames.empty() ? 0 : 1), t.frames.end(),
                                          [](const auto& f) { return f.second; });
        int shown = 0;
        for (size_t i = 1; i < t.frames.size() && shown < 3; ++i) {
            if (any_ours && !t.frames[i].second) continue;
            summary += " <- " + t.frames[i].first;
            ++shown;
        }
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == summary; });
        if (it == groups.end()) groups.push_back({summary, {&t}});
        else it->second.push_back(&t);
    }
    std::string out;
    for (const auto& [summary, members] : groups) {
        if (members.size() == 1) out += "thread " + members.front()->id + " " + summary + "\n";
        else out += std::to_string(members.size()) + " threads " + summary + "\n";
    }
    return out;
}

}  // namespace

std::string Harness::diagnosis(size_t log_bytes) const {
    std::string out = "---- " + name_ + "\n";
    if (pid_ > 0) {
        // Attaching stops the program until gdb has read its symbols and the
        // stacks (over 10 s for the sanitizer build on two busy cores), and
        // detached at the end. A gdb that the time limit ends while attached
        // leaves the program stopped: it is let go again here, whatever became
        // of gdb, or the test would go on against a program that no longer
        // runs. (A gdb ended that way may also leave its breakpoints in the
        // program's code: the limit stays long, and only failures call this.)
        const std::string command = "timeout 60 gdb -p " + std::to_string(pid_) +
                                    " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 2>&1";
        std::string stacks;
        bool finished = false;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) stacks.append(buffer, n);
            finished = ::pclose(pipe) == 0;
        }
        ::kill(pid_, SIGCONT);
        out += "---- the threads of the running program\n" + summarize_stacks(stacks);
        if (!finished) out += "(gdb did not finish within 60 s)\n";
    }
    {
        // The end of what the program wrote to standard error: a sanitizer's
        // report lands there.
        std::ifstream in(stderr_path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // The program's log lines are there too (the log below has them),
        // and ALSA's complaints about the test machine's missing sound card.
        static const std::regex log_line(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z]+ )");
        std::string err;
        for (std::string l; std::getline(text, l);)
            if (!std::regex_search(l, log_line) && l.rfind("ALSA lib ", 0) != 0) err += l + "\n";
        // A sanitizer's report is kept from its first line (where the bad
        // access and its stacks are), whatever comes after it.
        const auto report = err.find("==ERROR: ");
        const size_t from = report == std::string::npos ? 0 : err.rfind('\n', report) + 1;
        if (report != std::string::npos && err.size() - from > log_bytes) {
            err = err.substr(from, 3 * log_bytes) + "\u2026\n";
        } else if (err.size() > log_bytes) {
            err = "\u2026" + err.substr(err.size() - log_bytes);
        }
        if (!err.empty()) out += "---- standard error (the log's lines left out)\n" + err;
    }
    return out + log(log_bytes);
}

std::string Harness::log(size_t log_bytes) const {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != "app.log") continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string log = text.str();
        // A panic's report is kept from its first line (its message and where
        // it was raised), as a sanitizer's is in `diagnosis`.
        const auto panic = log.find("[panic] ");
        const size_t panic_from = panic == std::string::npos ? 0 : log.rfind('\n', panic) + 1;
        if (panic != std::string::npos && log.size() - panic_from > log_bytes) {
            log = "\u2026" + log.substr(panic_from, 3 * log_bytes) + "\u2026\n";
        } else if (log.size() > log_bytes) {
            log = "\u2026" + log.substr(log.size() - log_bytes);
        }
        out += "---- " + it->path().string() + "\n" + log;
    }
    return out;
}

}  // namespace testsupport
