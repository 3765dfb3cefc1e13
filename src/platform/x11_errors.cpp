/*
 * Keeps a list of the X connections opened here and installs one process-wide Xlib error handler
 * that looks the failing connection up in it. An error on a listed connection is logged and
 * swallowed; the rest are passed on to the handler found at installation. One mutex guards both
 * the list and that saved handler, because an error can surface on whichever thread is using its
 * connection.
 */
#include "platform/x11_errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "logging.h"

#include <X11/Xlib.h>

namespace platform::x11_errors {

namespace {

// Never destroyed: a connection's thread may still meet an error while the
// process exits.
struct Registry {
    std::mutex mutex;
    std::vector<Display*> ours;
    XErrorHandler previous = nullptr;
};
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

int on_error(Display* display, XErrorEvent* error) {
    XErrorHandler previous;
    {
        std::lock_guard lock(registry().mutex);
        auto& ours = registry().ours;
        if (std::find(ours.begin(), ours.end(), display) != ours.end()) {
            logging::debug("[x11] request {}.{} failed with error {} (resource 0x{:x})", int(error->request_code),
                           int(error->minor_code), int(error->error_code), error->resourceid);
            return 0;
        }
        previous = registry().previous;
    }
    // Called after the lock is released: the mutex is not recursive, so an earlier handler that
    // opened or closed a connection through here would otherwise deadlock.
    return previous ? previous(display, error) : 0;
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XErrorHandler previous = XSetErrorHandler(&on_error);
        std::lock_guard lock(registry().mutex);
        registry().previous = previous;
    });
}

}  // namespace

Display* open_display() {
    // The handler goes in before the first connection exists, so none of ours is ever without it.
    install_once();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    std::lock_guard lock(registry().mutex);
    registry().ours.push_back(display);
    return display;
}

void close_display(Display* display) {
    if (!display) return;
    {
        std::lock_guard lock(registry().mutex);
        auto& ours = registry().ours;
        ours.erase(std::remove(ours.begin(), ours.end(), display), ours.end());
    }
    XCloseDisplay(display);
}

}  // namespace platform::x11_errors
