/*
 * Works out where the content of another program's window starts on the X screen. `find` picks the
 * window by process and title, reads its place, size and shadow, and leaves the arithmetic to
 * `origin_in`, which needs no display. The lookups share one connection and one error flag, which
 * `find` clears first and tests last. Neither has a lock, so calls must not overlap.
 */
#include "platform/window_origin.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <vector>

namespace platform::window_origin {

namespace ax = platform::accessibility;

// For example, a window at x 100, 1000 wide, with shadows of 20 left and right and content 940
// wide, leaves 20 spare, so the content starts at 100 + 20 + 10 = 130.
ax::Point origin_in(const XGeometry& window, const Shadow& shadow, std::optional<ax::Size> content) {
    double x = window.x + shadow.left;
    double y = window.y + shadow.top;
    if (content && content->width > 0 && content->height > 0) {
        const double spare_x = window.width - shadow.left - shadow.right - content->width;
        const double spare_y = window.height - shadow.top - shadow.bottom - content->height;
        // Content larger than the room inside the shadow moves nothing; the origin never goes back
        // into the shadow.
        if (spare_x > 0) x += spare_x / 2;
        if (spare_y > 0) y += spare_y / 2;
    }
    return ax::Point{x, y};
}

namespace {

// The most top-level windows looked at.
constexpr unsigned long kMaxWindows = 4096;

// The process's one connection. An X error (Xlib's own handler would end
// the process) is noted in `g_failed`, and the lookup it happened in
// answers none.
struct Connection {
    Display* display = nullptr;
    bool tried = false;
};
bool g_failed = false;

int on_error(Display*, XErrorEvent*) {
    g_failed = true;
    return 0;
}

Display* display() {
    static Connection c;
    if (!c.tried) {
        // Set before the attempt, so a display that can't be opened isn't tried again.
        c.tried = true;
        // Xlib has one handler for the whole process, so this also takes the errors of other
        // connections.
        XSetErrorHandler(&on_error);
        c.display = XOpenDisplay(nullptr);
    }
    return c.display;
}

// A property of up to `max` 32-bit items (as longs, as Xlib gives them).
std::vector<unsigned long> cardinals(Display* d, Window w, Atom property, Atom type, unsigned long max) {
    std::vector<unsigned long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, static_cast<long>(max), False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data && actual == type && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + std::min(n, max));
    }
    // Xlib may allocate even when the type doesn't match, so this is freed on each path.
    if (data) XFree(data);
    return out;
}

std::string title_of(Display* d, Window w, Atom net_name, Atom utf8) {
    std::string out;
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 4096 reads up to 16384 bytes; a longer title comes back
    // cut.
    if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &actual, &format, &n, &after, &data) == Success &&
        data && actual == utf8 && format == 8) {
        out.assign(reinterpret_cast<const char*>(data), n);
    }
    if (data) XFree(data);
    if (!out.empty()) return out;
    char* name = nullptr;
    // Windows without a UTF-8 title fall back to the older WM_NAME.
    if (XFetchName(d, w, &name) && name) out = name;
    if (name) XFree(name);
    return out;
}

// The top-level client windows: the window manager's list, else the
// root's children (no window manager).
std::vector<Window> clients(Display* d, Window root) {
    const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    std::vector<Window> out;
    for (unsigned long w : cardinals(d, root, list, XA_WINDOW, kMaxWindows)) out.push_back(static_cast<Window>(w));
    if (!out.empty()) return out;
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &root_back, &parent, &children, &n) && children) {
        out.assign(children, children + std::min<unsigned long>(n, kMaxWindows));
    }
    if (children) XFree(children);
    return out;
}

}  // namespace

std::optional<ax::Point> find(int pid, const std::string& title, std::optional<ax::Size> content) {
    if (pid <= 0) return std::nullopt;
    Display* d = display();
    if (!d) return std::nullopt;
    // Forgets errors from before this lookup.
    g_failed = false;
    const Window root = DefaultRootWindow(d);
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom extents = XInternAtom(d, "_GTK_FRAME_EXTENTS", False);
    std::optional<Window> named, only;
    int shown = 0;
    for (Window w : clients(d, root)) {
        const auto owner = cardinals(d, w, pid_atom, XA_CARDINAL, 1);
        if (owner.empty() || owner[0] != static_cast<unsigned long>(pid)) continue;
        XWindowAttributes a{};
        // Hidden windows don't count, so they can't spoil the choice of the only shown one.
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) continue;
        ++shown;
        only = w;
        if (!named && !title.empty() && title_of(d, w, net_name, utf8) == title) named = w;
    }
    // The first title match wins. Without one, a single shown window is taken, but two are
    // ambiguous and give none.
    const std::optional<Window> window = named ? named : shown == 1 ? only : std::nullopt;
    if (!window) return std::nullopt;
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    // The attributes' own x and y are relative to the parent, which may be a window manager's
    // frame, so the corner is translated to the root.
    if (!XGetWindowAttributes(d, *window, &a) || !XTranslateCoordinates(d, *window, root, 0, 0, &x, &y, &child)) {
        return std::nullopt;
    }
    Shadow shadow;
    // Without all four values the shadow stays zero.
    if (const auto e = cardinals(d, *window, extents, XA_CARDINAL, 4); e.size() == 4) {
        shadow = Shadow{static_cast<double>(e[0]), static_cast<double>(e[1]), static_cast<double>(e[2]),
                        static_cast<double>(e[3])};
    }
    // Waits for the server to handle all requests, so that their errors have reached `g_failed`
    // before it is read.
    XSync(d, False);
    if (g_failed) return std::nullopt;
    return origin_in(XGeometry{static_cast<double>(x), static_cast<double>(y), static_cast<double>(a.width),
                               static_cast<double>(a.height)},
                     shadow, content);
}

}  // namespace platform::window_origin
