/*
 * Starts child processes with `posix_spawn`, tracks their exit and reads facts about other
 * processes from /proc. `Child` owns the pid and the read ends of the output pipes; the first
 * successful wait stores the status, and from then on waits answer from it and the kill calls do
 * nothing. The free functions share two readers: one loads a whole /proc file, the other picks
 * fields out of its stat line. They return none, or false, when the process has gone.
 */
#include "stt/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace stt::child {

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::display() const {
    if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        int sig = WTERMSIG(raw);
        // Gives the name without its prefix, or null for an unknown number: signal 9 is shown as
        // "signal: 9 (SIGKILL)".
        const char* abbrev = sigabbrev_np(sig);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognised wait status: {}", raw);
}

// The source is left with no pid and no descriptors, so just one object can reap the child or
// close its pipes.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Releases the old pipe ends only; the process this object held before is neither killed
        // nor waited for.
        close_handles();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
    }
    return *this;
}

// Does not kill or reap: a child that should end with its owner needs `stop` first.
Child::~Child() { close_handles(); }

namespace {

std::string sys_error(int errnum) { return std::strerror(errnum); }

// Closes whatever ends it still holds on every return path of `spawn`. An end that is handed on
// must be set to -1 first.
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<Child, std::string> Child::spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args, const SpawnOptions& options) {
    Pipe out, err;
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray write end
    // there would keep the reader from seeing end of file.
    if (options.out == Stdio::Pipe && ::pipe2(out.fds, O_CLOEXEC) != 0) return std::unexpected(sys_error(errno));
    if (options.err == Stdio::Pipe && ::pipe2(err.fds, O_CLOEXEC) != 0) return std::unexpected(sys_error(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.in == Stdio::Null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Any other kind adds no action, so the child inherits our stream.
    auto wire = [&](Stdio how, Pipe& pipe, int target) {
        if (how == Stdio::Null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        // The duplicate does not carry close-on-exec, so it survives into the new program.
        if (how == Stdio::Pipe) posix_spawn_file_actions_adddup2(&actions, pipe.fds[1], target);
    };
    wire(options.out, out, STDOUT_FILENO);
    wire(options.err, err, STDERR_FILENO);
    // File actions run before the exec, so a relative program path is resolved from this
    // directory.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    // The environment: ours with the added variables.
    std::map<std::string, std::string> added(options.env.begin(), options.env.end());
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        // Our own entry is dropped so that the name appears once, with the added value.
        if (added.contains(std::string(name))) continue;
        env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : added) env_strings.push_back(name + "=" + value);
    // Pointers are taken only once the strings are all in place: growing the vector would move
    // them and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string program_text = program.string();
    std::vector<std::string> argv_strings;
    argv_strings.push_back(program_text);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // An exec resets caught signals by itself, but ignored signals and the blocked mask would
    // carry over.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_group) {
        // Group 0 means a new group whose id is the child's own pid, which is what `kill_group`
        // addresses.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // `posix_spawn` returns the error number instead of setting errno.
    if (rc != 0) return std::unexpected(sys_error(rc));

    Child child;
    child.pid_ = pid;
    // Takes the read end out of the guard; the write end closes on return, so end of file arrives
    // once the child side has closed its copies.
    if (options.out == Stdio::Pipe) child.out_ = std::exchange(out.fds[0], -1);
    if (options.err == Stdio::Pipe) child.err_ = std::exchange(err.fds[0], -1);
    return child;
}

// An empty optional means the child is still running. The status is kept because the kernel hands
// it out only once.
std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    if (status_) return status_;
    // `waitpid` with -1 or 0 would reap some other child of this process.
    if (pid_ <= 0) return std::unexpected(sys_error(ECHILD));
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(sys_error(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = ExitStatus{raw};
    return status_;
}

// Blocks until the child ends. Piped output must be drained meanwhile, since a child stuck writing
// to a full pipe never exits.
std::expected<ExitStatus, std::string> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return std::unexpected(sys_error(ECHILD));
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(sys_error(errno));
    status_ = ExitStatus{raw};
    return *status_;
}

void Child::kill() {
    // Once reaped, the pid may be given to an unrelated process; until then the kernel keeps it
    // reserved.
    if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

// Needs a child spawned with `own_group`. Call it before the child is reaped: afterwards it sends
// nothing, even if other members of the group still run.
void Child::kill_group() {
    if (!status_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

// The kill comes first so that the wait, which has no time limit, can finish.
void Child::stop() {
    kill();
    (void)wait();
    close_handles();
}

// The caller now owns the descriptor and must close it; a second call returns -1.
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

void Child::close_handles() {
    if (out_ >= 0) ::close(std::exchange(out_, -1));
    if (err_ >= 0) ::close(std::exchange(err_, -1));
}

namespace {

// The whole of a small /proc file; none when it cannot be opened or read (a
// process may end between the open and the read).
std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    // Files in /proc report no useful size, so read until end of file.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// The state letter, parent id and start time of /proc/<pid>/stat.
struct StatFields {
    std::string state;
    pid_t ppid = -1;
    unsigned long long start = 0;
};

// Searches for the last parenthesis: "7 (a) b) S 1" leaves " S 1", so the state is S and the
// parent 1.
std::optional<StatFields> read_stat(pid_t pid) {
    auto read = read_proc_file(pid, "stat");
    if (!read) return std::nullopt;
    const std::string& stat = *read;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    StatFields fields;
    long ppid = -1;
    if (!(rest >> fields.state >> ppid)) return std::nullopt;
    fields.ppid = static_cast<pid_t>(ppid);
    // Fields 5 to 21 lie between the parent id and the start time.
    std::string skipped;
    // Skips 17 fields to reach field 22. If the line ends early, the start time stays 0, which
    // `start_time` reports as none.
    for (int i = 5; i <= 21; ++i)
        if (!(rest >> skipped)) return fields;
    rest >> fields.start;
    return fields;
}

}  // namespace

std::optional<pid_t> parent_pid(pid_t pid) {
    auto fields = read_stat(pid);
    if (!fields) return std::nullopt;
    return fields->ppid;
}

// Signal 0 only checks that the pid exists and may be signalled, so a process we may not signal
// counts as not running. A zombie still passes that check, hence the look at its state.
bool running(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    auto fields = read_stat(pid);
    return fields && fields->state != "Z" && fields->state != "X";
}

// Clock ticks since boot. Together with the pid it tells a process from a later one that was given
// the same number.
std::optional<unsigned long long> start_time(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto fields = read_stat(pid);
    if (!fields || fields->start == 0) return std::nullopt;
    return fields->start;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const char* value = std::getenv("PATH");
    return find_on_path(name, value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name, std::optional<std::string_view> path_value) {
    if (name.empty() || name.find('/') != std::string_view::npos || !path_value) return std::nullopt;
    std::string_view rest = *path_value;
    while (true) {
        const auto colon = rest.find(':');
        const std::filesystem::path dir(rest.substr(0, colon));
        // Empty and relative entries are skipped, so the current directory is not searched
        // implicitly: ":/usr/bin" looks only in /usr/bin.
        if (dir.is_absolute()) {
            std::filesystem::path candidate = dir / name;
            std::error_code ec;
            // Directories can carry the execute bit too, so `access` alone would accept them.
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// Linux appends " (deleted)" to the link's text once the running file has been unlinked, so the
// path may not exist.
std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

// Each argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b", with no extra entry at the
// end. Zombies and kernel threads have an empty file and give none.
std::optional<std::vector<std::string>> arguments(pid_t pid) {
    auto read = read_proc_file(pid, "cmdline");
    if (!read || read->empty()) return std::nullopt;
    const std::string& raw = *read;
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Joins without quoting, so an argument containing spaces can't be told from several.
std::optional<std::string> command_line(pid_t pid) {
    auto args = arguments(pid);
    if (!args) return std::nullopt;
    std::string line;
    for (const auto& arg : *args) {
        if (!line.empty()) line += ' ';
        line += arg;
    }
    return line;
}

// True when the parent is neither this process nor another running copy of this program. Testing
// for pid 1 alone is not enough, as a subreaper with another pid may take over orphans.
std::optional<bool> adopted(pid_t pid) {
    auto parent = parent_pid(pid);
    if (!parent) return std::nullopt;
    if (*parent == ::getpid()) return false;
    if (*parent <= 1) return true;
    // Another copy of this program: the same executable file.
    struct stat ours {}, theirs {};
    if (::stat("/proc/self/exe", &ours) != 0) return true;
    // A parent whose executable can't be examined counts as a stranger.
    if (::stat(("/proc/" + std::to_string(*parent) + "/exe").c_str(), &theirs) != 0) return true;
    // Device and inode together identify the file, whatever path it was started by.
    return !(ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino);
}

}  // namespace stt::child
