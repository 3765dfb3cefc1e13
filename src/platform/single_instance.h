// The single-instance hand-off. The running instance listens on a Unix domain
// socket in the settings folder; a second launch connects, sends its argument
// list and working directory as one JSON line ({"args":[...],"cwd":"..."}),
// waits for the "ok" line and exits. A launch that hands over writes nothing.
//
// Binding the socket decides who is the instance. A socket file left behind
// by a process that died is replaced, under an advisory lock on the folder so
// that two starters can never both replace it and end up with two listeners.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::single_instance {

// Receives a second launch's arguments and working directory, on the
// listener's own thread (moving it to the main thread is the caller's job).
using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

// Sends `args` and `cwd` to the instance listening on `socket`. True when it
// answered that it took them; false when nobody listens (no file, a stale
// file, a refused or silent connection).
bool try_hand_over(const std::filesystem::path& socket, const std::vector<std::string>& args, const std::string& cwd,
                   std::chrono::milliseconds timeout = std::chrono::seconds(3));

class Listener {
public:
    enum class Failure { None, Busy, Error };

    // Binds `socket` (owner-only) and accepts hand-overs on a thread of its
    // own. Returns nullptr with `Busy` when a live instance holds the socket,
    // with `Error` (and a text) when the socket cannot be made. A connection
    // that sends nothing is dropped after `read_limit`.
    static std::unique_ptr<Listener> start(const std::filesystem::path& socket, Callback callback,
                                           Failure* failure = nullptr, std::string* error = nullptr,
                                           std::chrono::milliseconds read_limit = std::chrono::seconds(2));

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Stops accepting, joins the thread and removes the socket file (when it
    // is still ours). Called by the destructor; safe to call twice.
    void stop();
    const std::filesystem::path& path() const { return path_; }

private:
    Listener(std::filesystem::path path, int fd, int wake_fd, Callback callback, std::chrono::milliseconds read_limit);
    void serve();
    void handle(int connection);

    std::filesystem::path path_;
    int fd_ = -1;
    int wake_fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    Callback callback_;
    std::chrono::milliseconds read_limit_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
};

// What a launch should do: exit (its arguments went to the running instance)
// or keep the listener and run. Settles races between simultaneous launches:
// whoever loses the bind hands over to the winner.
struct Claim {
    bool handed_over = false;
    std::unique_ptr<Listener> listener;  // set when this process is the instance
    std::string error;                   // neither: the socket could not be made
};
Claim hand_over_or_listen(const std::filesystem::path& socket, const std::vector<std::string>& args,
                          const std::string& cwd, Callback callback);

}  // namespace platform::single_instance
