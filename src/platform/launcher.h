// System programs run as child processes: opening a URL in the user's
// browser, and running a small program to read what it prints. Programs
// are started directly (posix_spawn), never through a shell, so no part of
// a URL or an argument is ever interpreted as a command. Also showing a file
// selected in the desktop's file manager (org.freedesktop.FileManager1 on
// the session bus, else its folder through the opener).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::launcher {

// How a file manager is asked to show a file.
struct RevealOptions {
    // The bus to ask; empty: the session bus.
    std::string bus_address;
    // The longest wait for the bus and the file manager's answer together.
    std::chrono::milliseconds timeout{std::chrono::seconds(5)};
    // The startup notification id handed to the file manager (may be empty).
    std::string startup_id;
};

// How a file was shown.
enum class Shown {
    Selected,  // a file manager answered and shows it selected
    Folder,    // no file manager answered: its folder was opened
};

class Launcher;

// Shows `file` selected in the desktop's file manager: ShowItems of
// org.freedesktop.FileManager1 with the file's file:// URI. Where no file
// manager answers (no bus, nobody owns the name, the call is refused) the
// file's folder is opened with `folder_opener` instead. Blocks for at most
// about `options.timeout`: call it where waiting is allowed. A file manager
// that does not answer in time is not doubled by the folder (it may still
// show the file); that, like a folder that cannot be opened, is an error
// sentence for the user.
std::expected<Shown, std::string> reveal_now(const std::filesystem::path& file, Launcher& folder_opener,
                                             const RevealOptions& options = {});

// Opens URLs in the default browser.
class Launcher : public std::enable_shared_from_this<Launcher> {
public:
    virtual ~Launcher() = default;
    // Starts the opener and returns without waiting for it (an opener may
    // stay until the browser it started quits); it is reaped in the
    // background and a failing exit is logged. The error says why it could
    // not be started.
    virtual std::expected<void, std::string> open(const std::string& url) = 0;

    // Shows `file` selected in the file manager and returns at once:
    // `reveal_now` runs on a thread of its own (with this launcher opening
    // the folder where no file manager answers) and its failure is logged.
    virtual void reveal(const std::string& file);

    // Where and how `reveal` asks (tests point it at a bus of their own).
    void set_reveal_options(RevealOptions options);

private:
    RevealOptions reveal_options() const;
    mutable std::mutex reveal_mutex_;
    RevealOptions reveal_options_;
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
