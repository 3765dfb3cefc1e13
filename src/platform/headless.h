// The headless implementation of the application framework: windows are
// records, nothing is rendered, and a test or the harness plays the pages.
#pragma once

#include "platform/framework.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace platform::framework {

class HeadlessApp final : public AppHandle {
public:
    struct WindowRecord {
        WindowConfig config;
        bool visible = false;
        bool focused = false;
        bool fullscreen = false;
        double x = 0, y = 0, width = 0, height = 0;
        double zoom = 1.0;
        std::set<std::string> listening;  // events the page listens to
        // Floating-panel requests: the merged settings, whether pointer
        // events pass through, how often it was ordered to the front.
        Json panel = nullptr;
        bool ignores_cursor = false;
        int ordered_front = 0;
        bool on_active_workspace = true;
        // The capture exclusion as last applied (sharing_type, level,
        // collection_behavior, hides_on_deactivate) and how often it was.
        Json capture = nullptr;
        int exclusions = 0;
    };
    using EventObserver =
        std::function<void(const std::optional<std::string>& window, const std::string& event, const Json& payload)>;

    HeadlessApp(Context context, Callbacks callbacks);
    ~HeadlessApp() override;

    // Every emitted event, as sent (window none for "to all windows").
    void set_event_observer(EventObserver observer);

    // Runs the event loop on the calling thread (which becomes the main
    // thread) until an exit goes through; returns the exit code.
    int run();

    // Sends a call as the page of window `label` would; the answer arrives
    // through `done` (on whichever thread answers).
    // The page is one of the application's own unless `origin` says otherwise.
    void invoke_from(const std::string& label, const std::string& command, Json args,
                     std::function<void(Responder::Answer)> done, std::string origin = std::string(kPageOrigin));
    // The user closes a window; the reopen event; a global shortcut fires.
    void user_close(const std::string& label);
    void reopen();
    bool pick_menu_item(const std::string& id) override;
    bool fire_shortcut(const std::string& accelerator);
    // A second launch handed over.
    void second_instance(std::vector<std::string> args, std::string cwd);

    std::optional<WindowRecord> window(const std::string& label) const;
    // The monitor every window is on (none: no monitor known).
    void set_monitor(std::optional<MonitorFrame> monitor);
    // The primary monitor (none: no monitor known); until set, the monitor
    // every window is on.
    void set_primary_monitor(std::optional<MonitorFrame> monitor);
    // The sharing type a window's capture exclusion reads back: 0 (the
    // default) confirms it, anything else refuses; none plays a window
    // without a native window.
    void set_capture_readback(std::optional<int> value);
    // Makes a window operation fail (false or none) for every window until
    // cleared: "scale_factor", "outer_position", "inner_size", "set_size",
    // "set_position", "set_size_limits", "set_resizable", "show", "create".
    void set_failing(const std::string& operation, bool failing);
    // Plays the giving back of hidden pages: a window configured with
    // `release_hidden_page_after_ms` that stays hidden for `delay` has its
    // page given back (its listeners go, the page observers are told). None
    // (the default): pages are kept, as the tests' pages are never reloaded.
    void set_release_delay(std::optional<std::chrono::milliseconds> delay);
    // Whether a window's page was given back while hidden (it loads again
    // when the window shows).
    std::optional<bool> page_released(const std::string& label) const;
    // Whether a window shows on the workspace in view (default true).
    void set_on_active_workspace(const std::string& label, bool on);
    // Plays the pointer over a window and a change of the front application
    // to the window's pointer watch (nothing when none is installed).
    enum class Pointer { Entered, Exited, Moved, AppActivated };
    void pointer(const std::string& label, Pointer what, double x = 0, double y_from_bottom = 0);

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

private:
    void handle_exit_request(int code);
    // Hidden windows' pages: the release is due at a time (queue_mutex_),
    // run by the main loop; a window shown again loads its page again.
    void schedule_release(const std::string& label);
    void cancel_release(const std::string& label);
    void run_due_releases();

    Context context_;
    Callbacks callbacks_;
    Router router_;

    mutable std::mutex mutex_;  // windows, shortcuts, policy, observer
    std::map<std::string, WindowRecord> windows_;
    std::map<std::string, std::function<void()>> shortcuts_;
    std::map<uint64_t, std::pair<std::string, std::string>> listeners_;  // id -> (window, event)
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    EventObserver observer_;
    std::optional<MonitorFrame> monitor_ = MonitorFrame{0, 0, 1440, 900, 1};
    std::map<std::string, PointerWatch> pointer_watches_;
    std::optional<std::optional<MonitorFrame>> primary_;  // unset: monitor_
    std::optional<int> capture_readback_ = 0;
    std::set<std::string> failing_;
    bool failing(const std::string& operation) const { return failing_.count(operation) > 0; }  // mutex_ held

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::optional<int> exit_code_;
    std::map<std::string, std::chrono::steady_clock::time_point> release_due_;  // queue_mutex_
    std::optional<std::chrono::milliseconds> release_delay_;                     // queue_mutex_
    std::set<std::string> released_;                                             // mutex_
    std::thread::id main_thread_;
};

}  // namespace platform::framework
