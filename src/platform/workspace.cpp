#include "platform/workspace.h"
#include "platform/x11_errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace platform::workspace {

namespace {

std::mutex g_mutex;
std::shared_ptr<Workspace> g_workspace;
bool g_tried = false;

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The desktop entry a process was started from, as its launcher wrote it
// into the process's environment: GIO's launchers name the entry's file
// (and the pid they started: the variable is inherited by everything the
// program starts in turn, a terminal's shells among them), Flatpak and Snap
// the application. Empty when none is known or the environment is not ours
// to read.
std::string launch_desktop_id(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return {};
    std::string file, file_pid, flatpak, snap;
    std::string entry;
    // Bounded: an environment is a few kilobytes, never more than the
    // kernel's argument limit.
    for (size_t read = 0; read < (4u << 20) && std::getline(in, entry, '\0'); read += entry.size() + 1) {
        auto take = [&](std::string_view key, std::string& into) {
            if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=')
                into = entry.substr(key.size() + 1);
        };
        take("GIO_LAUNCHED_DESKTOP_FILE", file);
        take("GIO_LAUNCHED_DESKTOP_FILE_PID", file_pid);
        take("FLATPAK_ID", flatpak);
        take("SNAP_NAME", snap);
    }
    if (!file.empty() && file_pid == std::to_string(pid)) {
        std::string id = std::filesystem::path(file).filename().string();
        if (id.size() > 8 && id.ends_with(".desktop")) id.resize(id.size() - 8);
        if (!id.empty()) return id;
    }
    if (!flatpak.empty()) return flatpak;
    return snap;
}

// Name and id of a process: the executable's base name is the id; the
// name comes from its desktop entry when one is installed, else /proc.
RunningApp describe(int pid) {
    RunningApp app;
    app.pid = pid;
    app.desktop_id = launch_desktop_id(pid);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    app.bundle_id = ec ? read_line("/proc/" + std::to_string(pid) + "/comm") : exe.filename().string();
    app.name = read_line("/proc/" + std::to_string(pid) + "/comm");
    for (const char* dir : {"/usr/share/applications/", "/usr/local/share/applications/"}) {
        std::ifstream entry(std::string(dir) + app.bundle_id + ".desktop");
        std::string line;
        while (entry && std::getline(entry, line)) {
            if (line.rfind("Name=", 0) == 0) {
                app.name = line.substr(5);
                return app;
            }
        }
    }
    return app;
}

class X11Workspace final : public Workspace {
public:
    explicit X11Workspace(Display* d) : d_(d) {
        active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
        pid_ = XInternAtom(d_, "_NET_WM_PID", False);
        clients_ = XInternAtom(d_, "_NET_CLIENT_LIST", False);
    }
    ~X11Workspace() override { x11_errors::close_display(d_); }

    std::optional<RunningApp> frontmost() override {
        std::lock_guard lock(m_);
        Window w = active_window();
        const int pid = pid_up(w);
        if (pid <= 0) return std::nullopt;
        RunningApp app = describe(pid);
        app.window_class = class_up(w);
        return app;
    }

    std::vector<RunningApp> running() override {
        std::lock_guard lock(m_);
        std::vector<RunningApp> out;
        for (Window w : top_windows()) {
            const int pid = window_pid(w);
            if (pid <= 0) continue;
            bool seen = false;
            for (auto& a : out) seen = seen || a.pid == pid;
            if (!seen) out.push_back(describe(pid));
        }
        return out;
    }

    std::optional<RunningApp> app(int pid) override {
        if (pid <= 0 || !std::filesystem::exists("/proc/" + std::to_string(pid))) return std::nullopt;
        RunningApp app = describe(pid);
        std::lock_guard lock(m_);
        for (Window w : top_windows()) {
            if (window_pid(w) != pid) continue;
            app.window_class = class_up(w);
            if (!app.window_class.empty()) break;
        }
        return app;
    }

    bool activate(int pid) override {
        std::lock_guard lock(m_);
        for (Window w : top_windows()) {
            if (window_pid(w) != pid) continue;
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = active_;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = 2;  // a pager-like request: honoured at once
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
            if (!has_window_manager()) {
                // Nobody answers the request: raise and focus it ourselves.
                XRaiseWindow(d_, w);
                XSetInputFocus(d_, w, RevertToParent, CurrentTime);
            }
            XFlush(d_);
            return true;
        }
        return false;
    }

private:
    // A window manager that runs: the root names its check window and that
    // window names itself. One that ended leaves the root's properties
    // (this check's and the active window's) behind, naming gone windows
    // or, once their ids are reused, another program's.
    bool has_window_manager() {
        Atom check = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
        auto v = window_property(DefaultRootWindow(d_), check);
        if (v.empty() || v[0] == 0) return false;
        auto self = window_property(static_cast<Window>(v[0]), check);
        return !self.empty() && self[0] == v[0];
    }

    std::vector<unsigned long> window_property(Window w, Atom prop) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(d_, w, prop, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                Success &&
            data && format == 32) {
            auto* longs = reinterpret_cast<unsigned long*>(data);
            out.assign(longs, longs + n);
        }
        if (data) XFree(data);
        return out;
    }

    int window_pid(Window w) {
        auto v = window_property(w, pid_);
        return v.empty() ? 0 : static_cast<int>(v[0]);
    }

    // The pid of `w` or of the nearest ancestor or child that names one.
    int pid_up(Window w) {
        // The root names no application (its children are every application).
        for (int i = 0; i < 32 && w != None && w != PointerRoot && w != DefaultRootWindow(d_); ++i) {
            if (int pid = window_pid(w)) return pid;
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return 0;
            for (unsigned int k = 0; k < n; ++k) {
                if (int pid = window_pid(children[k])) {
                    XFree(children);
                    return pid;
                }
            }
            if (children) XFree(children);
            if (parent == root) return 0;
            w = parent;
        }
        return 0;
    }

    // The WM_CLASS class of `w` or of its nearest ancestor that has one
    // (the input focus may sit on a child of the application's window).
    std::string class_up(Window w) {
        for (int i = 0; i < 32 && w != None && w != PointerRoot; ++i) {
            XClassHint hint{};
            if (XGetClassHint(d_, w, &hint)) {
                std::string out = hint.res_class ? hint.res_class : "";
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                if (!out.empty()) return out;
            }
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return {};
            if (children) XFree(children);
            if (parent == root) return {};
            w = parent;
        }
        return {};
    }

    Window active_window() {
        if (has_window_manager()) {
            auto v = window_property(DefaultRootWindow(d_), active_);
            if (!v.empty() && v[0] != 0) return static_cast<Window>(v[0]);
        }
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d_, &focus, &revert);
        const Window root = DefaultRootWindow(d_);
        if (focus != PointerRoot && focus != root) return focus;
        // Without a window manager the focus stays on the root (or follows
        // the pointer, or went back to the root when the focused window
        // closed): the keys go to the top-level window under the pointer.
        Window pointer_root = 0, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(d_, root, &pointer_root, &child, &rx, &ry, &wx, &wy, &mask)) return None;
        return child;
    }

    std::vector<Window> top_windows() {
        std::vector<Window> out;
        for (unsigned long w : window_property(DefaultRootWindow(d_), clients_)) out.push_back(static_cast<Window>(w));
        if (!out.empty()) return out;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) {
            for (unsigned int k = 0; k < n; ++k) {
                XWindowAttributes attrs;
                if (XGetWindowAttributes(d_, children[k], &attrs) && attrs.map_state == IsViewable) {
                    out.push_back(children[k]);
                }
            }
            if (children) XFree(children);
        }
        return out;
    }

    std::mutex m_;
    Display* d_;
    Atom active_, pid_, clients_;
};

// Applications without a display: nothing runs, nothing is in front.
class NoDisplay final : public Workspace {
public:
    std::optional<RunningApp> frontmost() override { return std::nullopt; }
    std::vector<RunningApp> running() override { return {}; }
    std::optional<RunningApp> app(int) override { return std::nullopt; }
    bool activate(int) override { return false; }
};

}  // namespace

std::shared_ptr<Workspace> make_x11() {
    XInitThreads();
    Display* d = x11_errors::open_display();
    if (!d) return nullptr;
    return std::make_shared<X11Workspace>(d);
}

std::shared_ptr<Workspace> system() {
    std::lock_guard lock(g_mutex);
    if (!g_workspace && !g_tried) {
        g_tried = true;
        g_workspace = make_x11();
    }
    if (!g_workspace) g_workspace = std::make_shared<NoDisplay>();
    return g_workspace;
}

void set_system(std::shared_ptr<Workspace> workspace) {
    std::lock_guard lock(g_mutex);
    g_workspace = std::move(workspace);
    g_tried = true;
}

}  // namespace platform::workspace
