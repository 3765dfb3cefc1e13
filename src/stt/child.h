// Child processes of the local speech servers: started directly
// (posix_spawn, never through a shell), watched with non-blocking waits,
// killed and reaped. Also the parent walk through /proc.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stt::child {

// How a child ended, as waitpid reported it.
struct ExitStatus {
    int raw = 0;
    bool success() const;
    // "exit status: 3" or "signal: 9 (SIGKILL)".
    std::string display() const;
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
    // Standard input: inherited or the null device (a pipe is not offered).
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    // Variables added to (or replacing those of) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // The child's working folder; none: ours. A relative program path is
    // then looked up from that folder.
    std::optional<std::filesystem::path> cwd;
    // The child leads a process group of its own (its id is the group's):
    // `kill_group` then ends it with whatever it started, and a terminal's
    // signals meant for us do not reach it.
    bool own_group = false;
};

// One child process. Not thread-safe: owners keep it under their own lock.
// Destroying it closes the pipe ends but neither kills nor reaps the child.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The error text is the system's (strerror) description.
    static std::expected<Child, std::string> spawn(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const SpawnOptions& options = {});

    pid_t pid() const { return pid_; }
    const std::optional<ExitStatus>& exit_status() const { return status_; }

    // Non-blocking wait: the status when the child has exited (recorded),
    // none while it runs; the error is the system's text.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    // Blocking wait (reaps); returns the recorded status when known already.
    std::expected<ExitStatus, std::string> wait();
    // SIGKILL unless the exit is already known; failures are ignored.
    void kill();
    // SIGKILL to the child's whole process group (a child spawned with
    // `own_group`), unless the exit is already known: once the child is
    // reaped its id may name another group. Failures are ignored.
    void kill_group();
    // kill() then wait(), both failures ignored, then close the pipes.
    void stop();

    // Pipe ends (-1 when not piped or already handed over); `take_*` hands
    // the descriptor to the caller, who closes it.
    int take_stdout();
    int take_stderr();
    void close_handles();

private:
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    int out_ = -1;
    int err_ = -1;
};

// The parent process id of `pid` from /proc/<pid>/stat, or none when it
// cannot be read.
std::optional<pid_t> parent_pid(pid_t pid);
// Whether the process exists and has not ended (a zombie waiting for its
// parent's wait has ended).
bool running(pid_t pid);

// When the process started, in clock ticks since boot (/proc/<pid>/stat's
// 22nd field): with the id it names one process, even after the id is
// reused. None when it cannot be read.
std::optional<unsigned long long> start_time(pid_t pid);

// The absolute path of the running program, or none.
std::optional<std::filesystem::path> current_exe();

// The first executable regular file called `name` in the folders of a PATH
// value (`path_value`, the environment's when not given). Only absolute
// entries are searched: an empty entry means the working folder and a
// relative one a folder below it, and neither is ever searched. None for a
// name with a "/" in it or no value at all.
std::optional<std::filesystem::path> find_on_path(std::string_view name);
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::optional<std::string_view> path_value);

// The arguments a process was started with (its program first), from
// /proc/<pid>/cmdline; none when they cannot be read. A zombie has none.
std::optional<std::vector<std::string>> arguments(pid_t pid);
// The same arguments joined by single spaces.
std::optional<std::string> command_line(pid_t pid);

// Whether a process has lost the program that started it: its parent is
// init, or a process that is not a running copy of this program (on a
// desktop with a per-user service manager, or under any other subreaper,
// an orphan's parent is that manager, not 1). False while its parent is
// this process or another copy of this program; none when the process's
// record cannot be read.
std::optional<bool> adopted(pid_t pid);

}  // namespace stt::child
