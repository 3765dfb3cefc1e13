// The desktop webview application framework: windows by label showing the
// embedded pages, named commands from the pages to native code, named events
// the other way, run events (exit requests, reopen), the main-thread task
// queue, global shortcuts and the single-instance hand-off.
//
// Two implementations sit behind `AppHandle`: GTK 3 + WebKitGTK (real
// windows, used when a display is present) and headless (windows are
// records, nothing is rendered; unit tests and the test harness).
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::framework {

// Ordered: records keep the member order their writers give them.
using Json = nlohmann::ordered_json;

// ---- Windows ------------------------------------------------------------

struct WindowConfig {
    std::string label;
    std::string page = "index.html";  // an asset of the embedded table
    std::string title;
    bool title_hidden = false;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool visible = true;
    bool maximized = false;
    bool fullscreen = false;
    bool resizable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool focus = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool content_protected = false;  // hidden from screen capture
    bool zoom_hotkeys = false;
    bool accept_first_mouse = false;
    bool visible_on_all_workspaces = false;
    // When the window has stayed hidden this long, its page's process is
    // ended to give its memory back; showing the window loads the page again
    // (0: the page is kept while hidden).
    int release_hidden_page_after_ms = 0;
};

// A monitor's frame in logical points (origin top left of the primary
// screen) and its backing scale factor.
struct MonitorFrame {
    double x = 0, y = 0, width = 0, height = 0;
    double scale = 1;
};

// ---- Command calls ------------------------------------------------------

// The one-shot answer channel of a call: accepts exactly one answer. An
// answer after the first is ignored; a call dropped without an answer is
// rejected with a short text so the page's promise always settles.
class Responder {
public:
    struct Answer {
        bool ok = false;
        Json value;                                 // result or error value
        std::optional<std::vector<uint8_t>> bytes;  // raw-bytes result
    };
    using Sink = std::function<void(Answer)>;

    Responder() = default;
    explicit Responder(Sink sink);

    bool resolve(Json value);
    bool resolve_bytes(std::vector<uint8_t> bytes);
    bool reject(Json error);
    bool answered() const;
    // Rejects the call with "Command {name} not found" (unknown names).
    bool not_found(std::string_view name);

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invoke {
    std::string command;
    Json args = Json::object();
    // Set when the page sent raw bytes instead of a JSON object.
    std::optional<std::vector<uint8_t>> bytes_payload;
    std::string window;  // label of the calling window
    // Origin of the page that sent the call ("scheme://host[:port]", or
    // "null"); permissions are only granted to the application's own pages.
    std::string origin;
    Responder responder;
};

// ---- Run and window events ----------------------------------------------

enum class ActivationPolicy { Regular, Accessory, Prohibited };

// The framework's restart code: an exit request with it is never prevented.
inline constexpr int kRestartCode = 2147483647;

struct ExitRequest {
    std::optional<int> code;
    bool prevented = false;
    void prevent() { prevented = true; }
};

enum class RunEventKind { Ready, ExitRequested, Exit, Reopen };

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    ExitRequest* exit = nullptr;  // set for ExitRequested
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Blurred, Moved, Resized };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::CloseRequested;
    bool prevented = false;  // CloseRequested only
    void prevent_close() { prevented = true; }
};

// ---- The pages' content -------------------------------------------------

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// What the framework needs of the application context.
struct Context {
    std::string product_name;
    std::string identifier;
    std::vector<WindowConfig> windows;  // created at start-up
    // The icon of every window: 32 x 32 pixels of 8-bit RGBA, rows from the
    // top; empty for the system's own.
    std::vector<uint8_t> default_window_icon;
    // Serves one request of the application's own protocol.
    std::function<AssetResponse(std::string_view path, std::string_view origin)> serve;
    // Whether the page of `origin` in a window may call a command key
    // (application command or framework operation).
    std::function<bool(std::string_view window, std::string_view key, std::string_view origin)> allowed;
};

// The origin of the application's own pages, served by its own protocol.
inline constexpr std::string_view kPageOrigin = "kelvor://localhost";

// The origin ("scheme://host[:port]") of a page address; "null" when the
// address has none (about:blank, data: URLs).
std::string origin_of(std::string_view uri);

// Framework operation keys the pages can call through the bridge.
namespace ops {
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kEventEmit = "plugin:event|emit";
inline constexpr std::string_view kWindowShow = "plugin:window|show";
inline constexpr std::string_view kWindowHide = "plugin:window|hide";
inline constexpr std::string_view kWindowSetFocus = "plugin:window|set_focus";
inline constexpr std::string_view kWindowStartDragging = "plugin:window|start_dragging";
inline constexpr std::string_view kWindowIsVisible = "plugin:window|is_visible";
inline constexpr std::string_view kWebviewSetZoom = "plugin:webview|set_webview_zoom";
}  // namespace ops

// ---- The menu-bar item ---------------------------------------------------

struct MenuItem {
    std::string id;  // what the menu callback receives
    std::string label;
    bool enabled = true;
    bool visible = true;          // a hidden item is kept in the menu but not shown
    std::optional<bool> checked;  // a check item when set
    bool separator = false;
    std::string accelerator;      // "CmdOrCtrl+Q" style; empty for none
    std::vector<MenuItem> submenu;

    static MenuItem make(std::string id, std::string label, bool enabled = true) {
        MenuItem m;
        m.id = std::move(id);
        m.label = std::move(label);
        m.enabled = enabled;
        return m;
    }
    static MenuItem separator_item() {
        MenuItem m;
        m.separator = true;
        return m;
    }
};

// The menu-bar item: its icon (PNG bytes; a template icon follows the
// system's light or dark bar), its tooltip and its menu, replaced whole.
struct StatusItem {
    std::vector<uint8_t> icon_png;
    bool icon_is_template = false;
    // A symbolic icon (named "…-symbolic", drawn in one colour that the
    // panel recolours) and its SVG; empty: the PNG alone.
    std::string icon_name;
    std::string icon_svg;
    std::string tooltip;
    std::vector<MenuItem> menu;
};

// The enabled, shown item with this id anywhere in the menu, or nullptr.
const MenuItem* find_enabled_item(const std::vector<MenuItem>& menu, std::string_view id);

// "Command {key} not allowed by ACL".
std::string refusal_text(std::string_view key);

// The keys a global shortcut accelerator ("CommandOrControl+Shift+M") grabs
// on this desktop, named as its keyboard shows them: "Ctrl" (for Control and
// for CommandOrControl), "Shift", "Alt" (Alt, Option), "Super" (Command,
// Meta, Super), then the key, a letter upper-cased. Empty when the
// accelerator cannot be read. The X11 shortcut grabs follow the same rules.
std::vector<std::string> shortcut_keys(std::string_view accelerator);

// ---- The application handle ---------------------------------------------

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Windows. Operations on a label that does not exist return false.
    virtual bool create_window(const WindowConfig& config) = 0;
    virtual bool window_exists(const std::string& label) = 0;
    virtual bool show_window(const std::string& label) = 0;
    virtual bool hide_window(const std::string& label) = 0;
    virtual bool focus_window(const std::string& label) = 0;
    virtual bool close_window(const std::string& label) = 0;
    virtual std::optional<bool> is_visible(const std::string& label) = 0;
    virtual std::optional<bool> is_fullscreen(const std::string& label) = 0;
    virtual bool set_fullscreen(const std::string& label, bool on) = 0;
    virtual bool set_position(const std::string& label, double x, double y) = 0;
    virtual bool set_size(const std::string& label, double width, double height) = 0;
    virtual bool maximize_window(const std::string& label) { return window_exists(label); }
    virtual bool unminimize_window(const std::string& label) { return window_exists(label); }
    // Raises the window above other applications' windows.
    virtual bool bring_to_front(const std::string& label) { return focus_window(label); }
    // Moves the window with the pointer (a page's drag area); zoom of a page.
    virtual bool start_dragging(const std::string& label) { return window_exists(label); }
    virtual bool set_zoom(const std::string& label, double level) {
        (void)level;
        return window_exists(label);
    }

    // Events to every window's page, or to one window's page.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;

    // The main thread's task queue.
    virtual bool on_main_thread() const = 0;
    virtual void post_to_main(std::function<void()> task) = 0;

    // Asks the event loop to exit with `code`; the run-event callback may
    // prevent it.
    virtual void request_exit(int code) = 0;
    virtual void set_activation_policy(ActivationPolicy policy) = 0;
    virtual ActivationPolicy activation_policy() const = 0;

    // Global shortcuts ("CommandOrControl+Shift+M" style accelerators).
    virtual bool register_shortcut(const std::string& accelerator, std::function<void()> handler) = 0;
    virtual bool unregister_shortcut(const std::string& accelerator) = 0;
    virtual std::vector<std::string> registered_shortcuts() const = 0;

    // ---- Floating panels (the overlay window). Every request is also kept
    // in the window's panel record, so what the platform cannot express is
    // still visible to tests and logs.
    // Pointer events pass through the window (ignore) or reach it.
    virtual bool set_ignore_cursor_events(const std::string& label, bool ignore) {
        (void)ignore;
        return window_exists(label);
    }
    // Makes the window a floating panel that never takes focus: above the
    // others, on every workspace, out of the taskbar and pager. `settings`
    // (level, class, style and collection bits, …) are merged into the record.
    virtual bool make_panel(const std::string& label, const Json& settings) {
        (void)settings;
        return window_exists(label);
    }
    // The panel record of a window (null when none or no such window).
    virtual Json panel_record(const std::string& label) {
        (void)label;
        return nullptr;
    }
    // Raises the window above the others without focusing it.
    virtual bool order_front(const std::string& label) { return window_exists(label); }
    // Whether the window shows on the workspace in view.
    virtual std::optional<bool> on_active_workspace(const std::string& label) {
        return window_exists(label) ? std::optional<bool>(true) : std::nullopt;
    }
    // The monitor the window is on.
    virtual std::optional<MonitorFrame> window_monitor(const std::string& label) {
        (void)label;
        return std::nullopt;
    }
    // The window's inner size in physical pixels; setting it the same way.
    virtual std::optional<std::pair<double, double>> inner_size_physical(const std::string& label) {
        (void)label;
        return std::nullopt;
    }
    virtual bool set_size_physical(const std::string& label, double width, double height) {
        (void)width, (void)height;
        return window_exists(label);
    }
    // This application's window that has the keyboard focus, if any.
    virtual std::optional<std::string> focused_window() { return std::nullopt; }

    // ---- Geometry of an ordinary window (the meeting helper). Logical
    // points unless the name says physical; `window_monitor` gives the full
    // frame of the window's monitor, `primary_monitor` that of the primary
    // one (not their work areas).
    // The window's backing scale factor.
    virtual std::optional<double> scale_factor(const std::string& label) {
        return window_exists(label) ? std::optional<double>(1.0) : std::nullopt;
    }
    // The window's outer position (the top left of its frame) in physical
    // pixels.
    virtual std::optional<std::pair<double, double>> outer_position_physical(const std::string& label) {
        (void)label;
        return std::nullopt;
    }
    virtual std::optional<MonitorFrame> primary_monitor() { return std::nullopt; }
    // The smallest and largest inner size the user may give the window;
    // none lifts that limit.
    using Size = std::pair<double, double>;
    virtual bool set_size_limits(const std::string& label, std::optional<Size> min, std::optional<Size> max) {
        (void)min, (void)max;
        return window_exists(label);
    }
    // Whether the user may resize the window (its owner still may).
    virtual bool set_resizable(const std::string& label, bool on) {
        (void)on;
        return window_exists(label);
    }
    // Keeps the window out of screen captures and screen sharing as far as
    // the desktop can: content not shared, a status-window level, on every
    // workspace, kept when another application is in front; then reads the
    // sharing type back (0: not shared, the window is left out of captures;
    // 1: readable by other programs). None when the window or its native
    // window cannot be had. Nothing is shown or hidden.
    virtual std::optional<int> exclude_from_capture(const std::string& label) {
        return window_exists(label) ? std::optional<int>(1) : std::nullopt;
    }
    // Whether this desktop can keep a window out of screen captures at all
    // (where it cannot, `exclude_from_capture` always reads back 1).
    virtual bool can_exclude_from_capture() const { return true; }
    // Pointer entry, exit and moves over a window's content (x from the
    // left, y from the bottom, with the content's height), and every change
    // of the application in front. One watch per window; false when the
    // window does not exist.
    struct PointerWatch {
        std::function<void()> entered;
        std::function<void()> exited;
        std::function<void(double x, double y_from_bottom, double content_height)> moved;
        std::function<void()> app_activated;
    };
    virtual bool watch_pointer(const std::string& label, PointerWatch watch) {
        (void)watch;
        return window_exists(label);
    }

    // Native listeners of named events: called on the emitting thread after
    // the pages got the event (an event emitted by a page included). Never
    // removed; the id is for logs.
    using NativeListener = std::function<void(const Json& payload)>;
    uint64_t listen(const std::string& event, NativeListener listener) {
        std::lock_guard lock(state_mutex_);
        native_listeners_.emplace_back(event, std::move(listener));
        return native_listeners_.size();
    }

    // Called on the main thread when a window's page is gone with what it
    // held: its process was ended while the window stayed hidden, it
    // crashed, or the window loaded a new document over it. What the page
    // started natively and would have ended itself is let go then. Never
    // removed.
    void observe_page_gone(std::function<void(const std::string& label)> observer) {
        std::lock_guard lock(state_mutex_);
        page_observers_.push_back(std::move(observer));
    }

    // The menu-bar item. Setting it creates it on first use and replaces
    // icon, tooltip and menu whole afterwards.
    void set_status_item(StatusItem item) {
        std::vector<std::function<void(const StatusItem&)>> observers;
        {
            std::lock_guard lock(state_mutex_);
            status_item_ = item;
            observers = status_observers_;
        }
        status_item_changed(item);
        for (auto& fn : observers) fn(item);
    }
    // Called after every change of the menu-bar item, on the changing
    // thread (a publisher of the item on the desktop's bus). Never removed.
    void observe_status_item(std::function<void(const StatusItem&)> observer) {
        std::lock_guard lock(state_mutex_);
        status_observers_.push_back(std::move(observer));
    }
    std::optional<StatusItem> status_item() const {
        std::lock_guard lock(state_mutex_);
        return status_item_;
    }
    // A click on an enabled menu item (by a person or a test): the menu
    // callback runs on the main thread. False for an unknown or disabled id.
    virtual bool pick_menu_item(const std::string& id) = 0;

    // Managed state: one value per type, registered once.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted) throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    template <class T>
    std::shared_ptr<T> state() const {
        auto s = try_state<T>();
        if (!s) throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
        return s;
    }

protected:
    // Runs the native listeners of `event` (implementations call it from
    // emit and emit_to).
    void notify_native(const std::string& event, const Json& payload) {
        std::vector<NativeListener> matching;
        {
            std::lock_guard lock(state_mutex_);
            for (auto& [name, fn] : native_listeners_)
                if (name == event) matching.push_back(fn);
        }
        for (auto& fn : matching) fn(payload);
    }
    // Tells the page observers that the page of `label` is gone (main thread).
    void page_gone(const std::string& label) {
        std::vector<std::function<void(const std::string&)>> observers;
        {
            std::lock_guard lock(state_mutex_);
            observers = page_observers_;
        }
        for (auto& fn : observers) fn(label);
    }
    // The implementation shows the new menu-bar item (called on any thread).
    virtual void status_item_changed(const StatusItem& item) { (void)item; }

private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::optional<StatusItem> status_item_;
    std::vector<std::function<void(const StatusItem&)>> status_observers_;
    std::vector<std::pair<std::string, NativeListener>> native_listeners_;
    std::vector<std::function<void(const std::string&)>> page_observers_;
};

// Runs `task` on the main thread (directly when already there) and waits at
// most `timeout` for it. Returns false when it did not finish in time.
bool on_main_thread_sync(AppHandle& app, std::function<void()> task,
                         std::chrono::milliseconds timeout = std::chrono::seconds(2));

// ---- Building and running -------------------------------------------------

struct Callbacks {
    std::function<void(AppHandle&)> setup;
    std::function<void(AppHandle&, const std::string& window, WindowEvent&)> window_event;
    std::function<void(AppHandle&, RunEvent&)> run_event;
    // The command dispatcher: true when it took the call.
    std::function<bool(AppHandle&, Invoke&&)> invoke;
    // A second launch handed over its arguments and working directory.
    std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)> second_instance;
    // A menu-bar menu item was chosen.
    std::function<void(AppHandle&, const std::string& id)> menu_event;
};

// Routes one call from a page: the permission check, the framework's own
// operations, then the dispatcher. Shared by both implementations.
class Router {
public:
    Router(AppHandle& app, const Context& context, const Callbacks& callbacks);
    // `listen`/`unlisten` bookkeeping is delegated to the implementation.
    struct Listeners {
        std::function<void(const std::string& window, const std::string& event, uint64_t id)> listen;
        std::function<void(const std::string& window, uint64_t id)> unlisten;
    };
    void set_listeners(Listeners listeners) { listeners_ = std::move(listeners); }
    void route(Invoke&& call);

private:
    AppHandle& app_;
    const Context& context_;
    const Callbacks& callbacks_;
    Listeners listeners_;
};

}  // namespace platform::framework
