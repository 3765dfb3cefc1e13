// Our workspace layer: the running applications, the one in front and
// bringing one to the front. The X11 backend reads EWMH (_NET_ACTIVE_WINDOW,
// _NET_WM_PID) and /proc; the simulated desktop has its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::workspace {

struct RunningApp {
    int pid = 0;
    std::string bundle_id;  // on Linux the executable's name
    std::string name;
    // The class of its window (WM_CLASS, e.g. "XTerm"): by `frontmost` the
    // window in front, by `app` one of the process's top-level windows;
    // empty where unknown.
    std::string window_class;
    // The id of the desktop entry the program was started from
    // ("com.rtosta.zapzap", without ".desktop"), as its launcher left it in
    // the process's environment (a desktop launcher's own entry, a Flatpak's
    // or a Snap's name); empty where unknown.
    std::string desktop_id;
    bool operator==(const RunningApp&) const = default;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::optional<RunningApp> frontmost() = 0;
    virtual std::vector<RunningApp> running() = 0;
    virtual std::optional<RunningApp> app(int pid) = 0;
    // Asks for `pid` to come to the front; false when it is not running or
    // the request could not be sent. The change may land later.
    virtual bool activate(int pid) = 0;
};

std::shared_ptr<Workspace> system();
void set_system(std::shared_ptr<Workspace> workspace);

// The X11 backend (EWMH), none when no display can be opened.
std::shared_ptr<Workspace> make_x11();

}  // namespace platform::workspace
