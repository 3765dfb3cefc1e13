// The desktop implementation of the application framework: GTK 3 windows,
// each showing its page in a WebKitGTK web view.
//
// Pages load from the application's own scheme, kelvor://localhost/<page>,
// answered by `Context::serve` (status, content type and every header, so the
// page policy reaches the web view). A user script injected at document start
// defines `window.__KELVOR_INTERNALS__`:
//   invoke(cmd, args) -> Promise   resolves with the command's JSON result (or
//                                  an ArrayBuffer for a raw-bytes result) and
//                                  rejects with the error value untouched;
//   transformCallback(fn, once) -> id
// Events reach a page by calling the callback registered through
// "plugin:event|listen" with {event, id, payload}.
//
// Every GTK and WebKit call happens on the thread that called `run()`; the
// handle's methods may be called from any thread (window operations from
// another thread wait for the main thread, events and exits are queued).
//
// Global shortcuts are grabbed on the X11 root window (XGrabKey); on other
// displays they are only recorded. Content protection has no X11 equivalent
// and is recorded only; the capture exclusion reads back "not excluded".
#pragma once

#include "platform/framework.h"

#include <atomic>
#include <map>
#include <thread>

struct _GtkWindow;
struct _WebKitWebView;

namespace platform::framework {

class GtkApp final : public AppHandle {
public:
    // The scheme of the pages and the origin they load from.
    static constexpr std::string_view kScheme = "kelvor";
    static constexpr std::string_view kOrigin = kPageOrigin;

    GtkApp(Context context, Callbacks callbacks);
    ~GtkApp() override;
    GtkApp(const GtkApp&) = delete;
    GtkApp& operator=(const GtkApp&) = delete;

    // Whether GTK can open a display (initialises GTK on the calling thread
    // when it can). Call it on the thread that will call `run()`.
    static bool display_available();

    // Runs on the calling thread (which becomes the main thread): creates the
    // context's windows, runs `setup`, emits Ready, runs the GTK main loop
    // until an exit goes through, emits Exit and returns the exit code.
    // Returns kNoDisplay, doing nothing else, when GTK cannot open a display.
    static constexpr int kNoDisplay = -1;
    int run();

    // A second launch handed over (the single-instance listener calls this
    // from its own thread); the reopen event.
    void second_instance(std::vector<std::string> args, std::string cwd);
    void reopen();
    bool pick_menu_item(const std::string& id) override;

    // The native objects of a window, for the main thread only (tests and
    // platform code that needs more than the handle offers); null when the
    // label does not exist.
    _GtkWindow* gtk_window(const std::string& label);
    _WebKitWebView* web_view(const std::string& label);
    // Whether the window's hidden page was released (its process ended until
    // the window shows again); none when the label does not exist. Any thread.
    std::optional<bool> page_released(const std::string& label);

    // AppHandle
    bool create_window(const WindowConfig& config) override;
    bool window_exists(const std::string& label) override;
    bool show_window(const std::string& label) override;
    bool hide_window(const std::string& label) override;
    bool focus_window(const std::string& label) override;
    bool close_window(const std::string& label) override;
    std::optional<bool> is_visible(const std::string& label) override;
    std::optional<bool> is_fullscreen(const std::string& label) override;
    bool set_fullscreen(const std::string& label, bool on) override;
    bool set_position(const std::string& label, double x, double y) override;
    bool set_size(const std::string& label, double width, double height) override;
    bool maximize_window(const std::string& label) override;
    bool unminimize_window(const std::string& label) override;
    bool bring_to_front(const std::string& label) override;
    bool start_dragging(const std::string& label) override;
    bool set_zoom(const std::string& label, double level) override;
    bool set_ignore_cursor_events(const std::string& label, bool ignore) override;
    bool make_panel(const std::string& label, const Json& settings) override;
    Json panel_record(const std::string& label) override;
    bool order_front(const std::string& label) override;
    std::optional<bool> on_active_workspace(const std::string& label) override;
    std::optional<MonitorFrame> window_monitor(const std::string& label) override;
    std::optional<std::pair<double, double>> inner_size_physical(const std::string& label) override;
    bool set_size_physical(const std::string& label, double width, double height) override;
    std::optional<std::string> focused_window() override;
    std::optional<double> scale_factor(const std::string& label) override;
    std::optional<std::pair<double, double>> outer_position_physical(const std::string& label) override;
    std::optional<MonitorFrame> primary_monitor() override;
    bool set_size_limits(const std::string& label, std::optional<Size> min, std::optional<Size> max) override;
    bool set_resizable(const std::string& label, bool on) override;
    bool can_exclude_from_capture() const override;
    std::optional<int> exclude_from_capture(const std::string& label) override;
    bool watch_pointer(const std::string& label, PointerWatch watch) override;
    void emit(const std::string& event, const Json& payload) override;
    void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
    bool on_main_thread() const override;
    void post_to_main(std::function<void()> task) override;
    void request_exit(int code) override;
    void set_activation_policy(ActivationPolicy policy) override;
    ActivationPolicy activation_policy() const override;
    bool register_shortcut(const std::string& accelerator, std::function<void()> handler) override;
    bool unregister_shortcut(const std::string& accelerator) override;
    std::vector<std::string> registered_shortcuts() const override;

    struct Window;     // one GtkWindow + WebKitWebView
    struct Shortcuts;  // the X11 key grabs
    struct TaskQueue;  // post_to_main's queue, shared with the idle source

private:
    template <class R, class F>
    R on_main(R fallback, F&& f);
    Window* find(const std::string& label);
    bool build_window(const WindowConfig& config);
    void destroy_all_windows();
    void deliver(const std::optional<std::string>& label, const std::string& event, const Json& payload);
    void run_callbacks(Window* w, const Json& ids, const std::string& event, const Json& payload);
    void handle_exit_request(int code);
    void apply_taskbar_policy();
    void window_event(const std::string& label, WindowEventKind kind, bool* prevented = nullptr);
    void drain_tasks();

    // Signal and WebKit callbacks.
    friend struct GtkAppCallbacks;

    Context context_;
    Callbacks callbacks_;
    Router router_;

    // Main thread only.
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::vector<WindowConfig> pending_windows_;  // created before run()
    void* web_context_ = nullptr;                // WebKitWebContext*
    void* loop_ = nullptr;                       // GMainLoop*
    std::optional<int> exit_code_;
    std::unique_ptr<Shortcuts> grabs_;

    mutable std::mutex mutex_;  // policy, shortcut handlers, pending windows
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    std::map<std::string, std::function<void()>> shortcuts_;

    std::shared_ptr<TaskQueue> tasks_;
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> main_thread_{};
};

}  // namespace platform::framework
