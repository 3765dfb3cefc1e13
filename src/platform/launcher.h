// System programs run as child processes: opening a URL in the user's
// browser, and running a small program to read what it prints. Programs
// are started directly (posix_spawn), never through a shell, so no part of
// a URL or an argument is ever interpreted as a command.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::launcher {

// Opens URLs in the default browser.
class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts the opener and returns without waiting for it (an opener may
    // stay until the browser it started quits); it is reaped in the
    // background and a failing exit is logged. The error says why it could
    // not be started.
    virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

// The process-wide launcher: `/usr/bin/xdg-open` on this platform.
std::shared_ptr<Launcher> system();

// Replaces the process-wide launcher (tests); nullptr goes back to the default.
void set_system_for_tests(std::shared_ptr<Launcher> launcher);

// A launcher that runs `program` (an absolute path: programs are never
// looked up on PATH) with the URL as its single argument. Its standard input and output are
// /dev/null (they must not mix with ours); standard error is kept.
std::shared_ptr<Launcher> make_program_launcher(std::string program);

// What a finished program left behind.
struct Output {
    std::optional<int> exit_status;  // none when a signal ended it
    std::string stdout_bytes;
};

// Runs `program` (an absolute path, else it is not started) with `args`,
// standard input and error on /dev/null, and collects its standard output.
// The error says why it could not be started.
std::expected<Output, std::string> run_capture(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::launcher
