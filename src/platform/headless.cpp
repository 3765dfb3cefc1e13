/*
 * Plays the application framework in memory: a window is a record in `windows_`, and window
 * operations edit or read that record instead of touching a display. `run()` turns its calling
 * thread into the main thread and works through `queue_`; page calls, closes, menu picks,
 * shortcuts and exit requests are posted there, so their callbacks run one at a time in posting
 * order. `mutex_` guards the records, listeners, shortcuts and test settings, while `queue_mutex_`
 * guards the queue, the release timers and the stop state. The two are taken one after the other,
 * not nested, and callbacks run with neither held. Hiding a window can start a timer in
 * `release_due_`, which the same loop serves once no task is waiting.
 */
#include "platform/headless.h"

#include <algorithm>

namespace platform::framework {

// The router is built from the members `context_` and `callbacks_`, because the parameters have
// been moved from by then. Its two listener hooks keep `listeners_` (id to window and event) in
// step with each record's `listening` set.
HeadlessApp::HeadlessApp(Context context, Callbacks callbacks)
    : context_(std::move(context)), callbacks_(std::move(callbacks)), router_(*this, context_, callbacks_) {
    router_.set_listeners({
        [this](const std::string& window, const std::string& event, uint64_t id) {
            std::lock_guard lock(mutex_);
            listeners_[id] = {window, event};
            if (auto it = windows_.find(window); it != windows_.end()) it->second.listening.insert(event);
        },
        [this](const std::string& window, uint64_t id) {
            std::lock_guard lock(mutex_);
            auto it = listeners_.find(id);
            // An id is dropped only for the window that registered it; an unknown id or another
            // window's id changes nothing.
            if (it == listeners_.end() || it->second.first != window) return;
            const std::string event = it->second.second;
            listeners_.erase(it);
            // The set holds an event once however many listeners it has, so the name goes only
            // with the last of them. With ids 1 and 2 both on the same window and event, removing
            // 1 leaves the name in `listening` and removing 2 erases it.
            bool still = false;
            for (auto& [_, l] : listeners_) still |= l.first == window && l.second == event;
            if (!still)
                if (auto w = windows_.find(window); w != windows_.end()) w->second.listening.erase(event);
        },
    });
}

HeadlessApp::~HeadlessApp() = default;

void HeadlessApp::set_event_observer(EventObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Startup order is fixed: the configured windows exist before `setup` runs, and Ready follows
// `setup`. The loop then blocks until an exit is accepted and the queue is empty, sends Exit, and
// returns the accepted code, or 0 if none was stored.
int HeadlessApp::run() {
    // Recorded before anything else so that `on_main_thread()` already answers true inside `setup`
    // and the Ready handler.
    main_thread_ = std::this_thread::get_id();
    for (const auto& w : context_.windows) create_window(w);
    if (callbacks_.setup) callbacks_.setup(*this);
    if (callbacks_.run_event) {
        RunEvent ready{RunEventKind::Ready, nullptr};
        callbacks_.run_event(*this, ready);
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_mutex_);
            // There is something to do when the loop is stopping, a task is queued or a release
            // has come due. It reads shared state, so it is called only with `queue_mutex_` held.
            const auto ready = [&] {
                if (stopping_ || !queue_.empty()) return true;
                const auto now = std::chrono::steady_clock::now();
                for (const auto& [_, due] : release_due_)
                    if (due <= now) return true;
                return false;
            };
            // The condition is tested again after each wake, which covers spurious wakes as well
            // as timers that were added, moved or cancelled during the wait.
            while (!ready()) {
                if (release_due_.empty()) {
                    queue_cv_.wait(lock);
                    continue;
                }
                // The earliest due time is copied out, since the map may change while the wait has
                // the lock released. With releases due in 50 ms and 20 ms, the wait lasts at most
                // 20 ms before the next check.
                auto first = release_due_.begin()->second;
                for (const auto& [_, due] : release_due_) first = std::min(first, due);
                queue_cv_.wait_until(lock, first);
            }
            // Stopping alone does not end the loop: tasks still queued when the exit was accepted
            // run first, and so do tasks that those post.
            if (queue_.empty() && stopping_) break;
            if (!queue_.empty()) {
                task = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        // The task runs after the lock's scope has closed, so it can post more work or request an
        // exit without deadlocking. Releases get a turn only on a pass that took no task, so a
        // busy queue delays them past their due time.
        if (task) task();
        else run_due_releases();
        std::lock_guard lock(queue_mutex_);
        if (stopping_ && queue_.empty()) break;
    }
    if (callbacks_.run_event) {
        RunEvent exit{RunEventKind::Exit, nullptr};
        callbacks_.run_event(*this, exit);
    }
    return exit_code_.value_or(0);
}

// Queues a page call as if it came from window `label`. The arguments, the completion callback and
// the origin are moved into the task, which is why the lambda is `mutable`; `done` is handed to
// the responder and is not called here. Null arguments leave `call.args` at its default.
void HeadlessApp::invoke_from(const std::string& label, const std::string& command, Json args,
                              std::function<void(Responder::Answer)> done, std::string origin) {
    post_to_main([this, label, command, args = std::move(args), done = std::move(done),
                  origin = std::move(origin)]() mutable {
        Invoke call;
        call.command = command;
        call.window = label;
        call.origin = std::move(origin);
        if (args.is_object()) call.args = std::move(args);
        else if (!args.is_null()) call.args = std::move(args);
        call.responder = Responder(std::move(done));
        // Permissions go by label, so a call is routed whether or not a
        // window of that label exists right now.
        router_.route(std::move(call));
    });
}

// Closes as a user would: the handler sees CloseRequested first and can keep the window by setting
// `prevented`. Otherwise the record is erased before Destroyed is sent, so a Destroyed handler no
// longer finds the window. `close_window` itself sends no events.
void HeadlessApp::user_close(const std::string& label) {
    post_to_main([this, label] {
        WindowEvent event{WindowEventKind::CloseRequested};
        if (callbacks_.window_event) callbacks_.window_event(*this, label, event);
        if (!event.prevented) {
            close_window(label);
            WindowEvent destroyed{WindowEventKind::Destroyed};
            if (callbacks_.window_event) callbacks_.window_event(*this, label, destroyed);
        }
    });
}

void HeadlessApp::reopen() {
    post_to_main([this] {
        RunEvent event{RunEventKind::Reopen, nullptr};
        if (callbacks_.run_event) callbacks_.run_event(*this, event);
    });
}

// The check is made at once on the calling thread, so false means there is no status item or no
// enabled item with this id. True means only that the menu callback has been queued.
bool HeadlessApp::pick_menu_item(const std::string& id) {
    auto item = status_item();
    if (!item || !find_enabled_item(item->menu, id)) return false;
    post_to_main([this, id] {
        if (callbacks_.menu_event) callbacks_.menu_event(*this, id);
    });
    return true;
}

bool HeadlessApp::fire_shortcut(const std::string& accelerator) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = shortcuts_.find(accelerator);
        if (it == shortcuts_.end()) return false;
        // The handler is copied under the lock and posted after it is released, so unregistering
        // the shortcut later does not stop a press that is already queued.
        handler = it->second;
    }
    post_to_main(std::move(handler));
    return true;
}

void HeadlessApp::second_instance(std::vector<std::string> args, std::string cwd) {
    post_to_main([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
        if (callbacks_.second_instance) callbacks_.second_instance(*this, std::move(args), std::move(cwd));
    });
}

std::optional<HeadlessApp::WindowRecord> HeadlessApp::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

// Fails on a label already in use, leaving the existing record as it is, or when "create" is set
// to fail. A missing position becomes 0, and a window starts focused only if it is configured both
// visible and focusing: hidden with `focus` on gives `focused` false.
bool HeadlessApp::create_window(const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    if (windows_.count(config.label) || failing("create")) return false;
    WindowRecord r;
    r.config = config;
    r.visible = config.visible;
    r.focused = config.visible && config.focus;
    r.fullscreen = config.fullscreen;
    r.x = config.x.value_or(0);
    r.y = config.y.value_or(0);
    r.width = config.width;
    r.height = config.height;
    windows_.emplace(config.label, std::move(r));
    return true;
}

bool HeadlessApp::window_exists(const std::string& label) {
    std::lock_guard lock(mutex_);
    return windows_.count(label) > 0;
}

namespace {
// Runs `f` on the record of `label` and reports whether the record exists. It takes the lock
// itself, so callers must have released `mutex_` first, and `f` must not call a method that locks
// it again.
template <class F>
bool with_window(std::mutex& m, std::map<std::string, HeadlessApp::WindowRecord>& windows, const std::string& label,
                 F f) {
    std::lock_guard lock(m);
    auto it = windows.find(label);
    if (it == windows.end()) return false;
    f(it->second);
    return true;
}
}  // namespace

bool HeadlessApp::show_window(const std::string& label) {
    // The lock lives only for this `if` statement. It has to be gone before `with_window` locks
    // the same mutex; the other setters that can be made to fail use the same form.
    if (std::lock_guard lock(mutex_); failing("show")) return false;
    // Visibility is set before the timer is cancelled. If `run_due_releases` has already taken the
    // label off the timer map, it still sees the window visible and leaves the page alone; if it
    // got there earlier, the erase below undoes the release mark.
    const bool shown = with_window(mutex_, windows_, label, [](WindowRecord& w) { w.visible = true; });
    if (shown) {
        cancel_release(label);
        // A page given back loads again.
        std::lock_guard lock(mutex_);
        released_.erase(label);
    }
    return shown;
}
bool HeadlessApp::hide_window(const std::string& label) {
    const bool hidden = with_window(mutex_, windows_, label, [](WindowRecord& w) {
        w.visible = false;
        w.focused = false;
    });
    if (hidden) schedule_release(label);
    return hidden;
}

// Takes effect for windows hidden from now on; due times already set stay as they are. With no
// delay set, hiding schedules nothing.
void HeadlessApp::set_release_delay(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard lock(queue_mutex_);
    release_delay_ = delay;
}

std::optional<bool> HeadlessApp::page_released(const std::string& label) const {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return std::nullopt;
    return released_.count(label) > 0;
}

// The window's configured time only decides whether it takes part (above 0); the wait itself is
// `release_delay_`. A window configured with 60000 and a delay of 10 ms comes due 10 ms after
// hiding. A page already released is skipped, and hiding again before the time is up restarts the
// wait.
void HeadlessApp::schedule_release(const std::string& label) {
    int configured = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end() || released_.count(label)) return;
        configured = it->second.config.release_hidden_page_after_ms;
    }
    if (configured <= 0) return;
    std::lock_guard lock(queue_mutex_);
    if (!release_delay_) return;
    release_due_[label] = std::chrono::steady_clock::now() + *release_delay_;
    // Wakes the loop, which may be waiting without a limit or for a later time and has to work out
    // its deadline again.
    queue_cv_.notify_all();
}

// No wake is needed here: the loop may wake at the old time, find nothing due and go back to
// waiting.
void HeadlessApp::cancel_release(const std::string& label) {
    std::lock_guard lock(queue_mutex_);
    release_due_.erase(label);
}

// Works in two steps so that the two mutexes are not held together: due labels are first taken off
// the timer map, then each window is looked at again under `mutex_`.
void HeadlessApp::run_due_releases() {
    std::vector<std::string> due;
    {
        std::lock_guard lock(queue_mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = release_due_.begin(); it != release_due_.end();) {
            if (it->second <= now) {
                due.push_back(it->first);
                // `erase` returns the next entry, so the loop advances itself only when it keeps
                // one.
                it = release_due_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& label : due) {
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            // The window may have been closed or shown since its timer was set, and then its page
            // is not released.
            if (it == windows_.end() || it->second.visible) continue;
            // The page's process ends: its listeners go with it.
            released_.insert(label);
            it->second.listening.clear();
            for (auto l = listeners_.begin(); l != listeners_.end();) {
                if (l->second.first == label) l = listeners_.erase(l);
                else ++l;
            }
        }
        // Called once the lock is released, after the page's listeners are gone from both
        // `listeners_` and the record.
        page_gone(label);
    }
}
bool HeadlessApp::focus_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    // Focus is cleared everywhere first, so at most one window holds it afterwards. A hidden
    // window can be given focus too, and its visibility does not change.
    for (auto& [_, w] : windows_) w.focused = false;
    it->second.focused = true;
    return true;
}
bool HeadlessApp::close_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    return windows_.erase(label) > 0;
}
std::optional<bool> HeadlessApp::is_visible(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.visible;
}
std::optional<bool> HeadlessApp::is_fullscreen(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.fullscreen;
}
bool HeadlessApp::set_fullscreen(const std::string& label, bool on) {
    return with_window(mutex_, windows_, label, [on](WindowRecord& w) { w.fullscreen = on; });
}
bool HeadlessApp::set_position(const std::string& label, double x, double y) {
    if (std::lock_guard lock(mutex_); failing("set_position")) return false;
    return with_window(mutex_, windows_, label, [x, y](WindowRecord& w) {
        w.x = x;
        w.y = y;
    });
}
bool HeadlessApp::set_size(const std::string& label, double width, double height) {
    if (std::lock_guard lock(mutex_); failing("set_size")) return false;
    return with_window(mutex_, windows_, label, [width, height](WindowRecord& w) {
        w.width = width;
        w.height = height;
    });
}
bool HeadlessApp::set_zoom(const std::string& label, double level) {
    return with_window(mutex_, windows_, label, [level](WindowRecord& w) { w.zoom = level; });
}

// The observer is copied under the lock and called without it, so it may call back into the app,
// even to replace itself. It gets no label for a broadcast, whereas `emit_to` passes the target's
// label without checking that such a window exists. Both run on the caller's thread and do not go
// through the queue.
void HeadlessApp::emit(const std::string& event, const Json& payload) {
    EventObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) observer(std::nullopt, event, payload);
    notify_native(event, payload);
}

void HeadlessApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
    EventObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) observer(label, event, payload);
    notify_native(event, payload);
}

bool HeadlessApp::set_ignore_cursor_events(const std::string& label, bool ignore) {
    return with_window(mutex_, windows_, label, [ignore](WindowRecord& w) { w.ignores_cursor = ignore; });
}

// Settings are merged key by key into what the panel already holds: {a: 1, b: 2} followed by {b:
// 3} gives {a: 1, b: 3}. The configuration flags are set on every call, whatever the settings say.
bool HeadlessApp::make_panel(const std::string& label, const Json& settings) {
    return with_window(mutex_, windows_, label, [&settings](WindowRecord& w) {
        if (!w.panel.is_object()) w.panel = Json::object();
        for (auto& [k, v] : settings.items()) w.panel[k] = v;
        w.config.always_on_top = true;
        w.config.visible_on_all_workspaces = true;
        w.config.skip_taskbar = true;
        w.config.focus = false;
    });
}

Json HeadlessApp::panel_record(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? Json() : it->second.panel;
}

bool HeadlessApp::order_front(const std::string& label) {
    return with_window(mutex_, windows_, label, [](WindowRecord& w) { ++w.ordered_front; });
}

std::optional<bool> HeadlessApp::on_active_workspace(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.on_active_workspace;
}

void HeadlessApp::set_on_active_workspace(const std::string& label, bool on) {
    with_window(mutex_, windows_, label, [on](WindowRecord& w) { w.on_active_workspace = on; });
}

void HeadlessApp::set_monitor(std::optional<MonitorFrame> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
}

// All windows share the one monitor given to `set_monitor`. An empty result therefore means either
// an unknown label or that no monitor is set.
std::optional<MonitorFrame> HeadlessApp::window_monitor(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return std::nullopt;
    return monitor_;
}

std::optional<std::pair<double, double>> HeadlessApp::inner_size_physical(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || failing("inner_size")) return std::nullopt;
    // Records hold logical sizes, and the physical size is derived from the monitor's scale, or 1
    // without a monitor: a width of 800 at scale 2 reads back as 1600.
    const double scale = monitor_ ? monitor_->scale : 1;
    return std::pair{it->second.width * scale, it->second.height * scale};
}

bool HeadlessApp::set_size_physical(const std::string& label, double width, double height) {
    // The scale is read in a lambda so that the lock is released before `set_size` takes it. At
    // scale 2 a physical width of 1600 is stored as 800. Setting "set_size" to fail makes this
    // fail too.
    const double scale = [&] {
        std::lock_guard lock(mutex_);
        return monitor_ ? monitor_->scale : 1;
    }();
    return set_size(label, width / scale, height / scale);
}

void HeadlessApp::set_primary_monitor(std::optional<MonitorFrame> monitor) {
    std::lock_guard lock(mutex_);
    primary_ = monitor;
}

void HeadlessApp::set_capture_readback(std::optional<int> value) {
    std::lock_guard lock(mutex_);
    capture_readback_ = value;
}

// Operations are matched by the exact name given to `failing()`, such as "show" or
// "outer_position". The mark stays until it is cleared with `fail` false, and a marked setter
// returns false without changing the record.
void HeadlessApp::set_failing(const std::string& operation, bool fail) {
    std::lock_guard lock(mutex_);
    if (fail) failing_.insert(operation);
    else failing_.erase(operation);
}

std::optional<double> HeadlessApp::scale_factor(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label) || failing("scale_factor")) return std::nullopt;
    return monitor_ ? monitor_->scale : 1;
}

std::optional<std::pair<double, double>> HeadlessApp::outer_position_physical(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || failing("outer_position")) return std::nullopt;
    const double scale = monitor_ ? monitor_->scale : 1;
    return std::pair{it->second.x * scale, it->second.y * scale};
}

std::optional<MonitorFrame> HeadlessApp::primary_monitor() {
    std::lock_guard lock(mutex_);
    // Without a primary monitor of its own, the desktop reports the windows' monitor, which may
    // itself be unset.
    return primary_ ? *primary_ : monitor_;
}

bool HeadlessApp::set_size_limits(const std::string& label, std::optional<Size> min, std::optional<Size> max) {
    if (std::lock_guard lock(mutex_); failing("set_size_limits")) return false;
    // Both limits are replaced on each call: leaving out `min` or `max` clears that pair instead
    // of keeping the earlier values. The current size is not adjusted to fit them.
    return with_window(mutex_, windows_, label, [&](WindowRecord& w) {
        w.config.min_width = min ? std::optional<double>(min->first) : std::nullopt;
        w.config.min_height = min ? std::optional<double>(min->second) : std::nullopt;
        w.config.max_width = max ? std::optional<double>(max->first) : std::nullopt;
        w.config.max_height = max ? std::optional<double>(max->second) : std::nullopt;
    });
}

bool HeadlessApp::set_resizable(const std::string& label, bool on) {
    if (std::lock_guard lock(mutex_); failing("set_resizable")) return false;
    return with_window(mutex_, windows_, label, [on](WindowRecord& w) { w.config.resizable = on; });
}

// A desktop that cannot keep windows out of captures is played by a read-back
// that refuses.
bool HeadlessApp::can_exclude_from_capture() const {
    std::lock_guard lock(mutex_);
    // With no read-back set the answer is still true, although `exclude_from_capture` then returns
    // nothing; only a nonzero read-back says no.
    return !capture_readback_ || *capture_readback_ == 0;
}

std::optional<int> HeadlessApp::exclude_from_capture(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || !capture_readback_) return std::nullopt;
    WindowRecord& w = it->second;
    // Bits recorded earlier are kept and the new ones are added with OR, so repeating the call
    // does not change them: 0 becomes 0x151 and stays 0x151, while 0x2 would become 0x153.
    const uint64_t behavior = w.capture.is_object() ? w.capture.value("collection_behavior", uint64_t{0}) : 0;
    w.capture = {
        {"sharing_type", *capture_readback_},
        {"level", 25},
        {"collection_behavior", behavior | 0x151},
        {"hides_on_deactivate", false},
    };
    // Counts only the calls that reached the record; an unknown label or an unset read-back
    // returns before this.
    ++w.exclusions;
    return capture_readback_;
}

bool HeadlessApp::watch_pointer(const std::string& label, PointerWatch watch) {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return false;
    // A window has one watch, and a later call replaces it.
    pointer_watches_[label] = std::move(watch);
    return true;
}

// Calls the watch directly on the calling thread instead of queueing it. The watch is copied first
// so that its handlers run without the lock and may replace the watch themselves. A label without
// a watch is ignored, as is an event whose handler is empty.
void HeadlessApp::pointer(const std::string& label, Pointer what, double x, double y_from_bottom) {
    PointerWatch watch;
    double height = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = pointer_watches_.find(label);
        if (it == pointer_watches_.end()) return;
        watch = it->second;
        // The height stays 0 if the window's record is gone; it is passed along only with Moved.
        if (auto w = windows_.find(label); w != windows_.end()) height = w->second.height;
    }
    switch (what) {
        case Pointer::Entered:
            if (watch.entered) watch.entered();
            break;
        case Pointer::Exited:
            if (watch.exited) watch.exited();
            break;
        case Pointer::Moved:
            if (watch.moved) watch.moved(x, y_from_bottom, height);
            break;
        case Pointer::AppActivated:
            if (watch.app_activated) watch.app_activated();
            break;
    }
}

std::optional<std::string> HeadlessApp::focused_window() {
    std::lock_guard lock(mutex_);
    for (auto& [label, w] : windows_)
        if (w.focused) return label;
    return std::nullopt;
}

bool HeadlessApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessApp::post_to_main(std::function<void()> task) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(task));
    }
    queue_cv_.notify_one();
}

// The request is queued even when made on the main thread, so work posted earlier finishes before
// the exit handler is asked.
void HeadlessApp::request_exit(int code) {
    post_to_main([this, code] { handle_exit_request(code); });
}

void HeadlessApp::handle_exit_request(int code) {
    ExitRequest request{code};
    if (callbacks_.run_event) {
        RunEvent event{RunEventKind::ExitRequested, &request};
        callbacks_.run_event(*this, event);
    }
    // The handler can refuse an ordinary exit, and the loop then carries on, but a restart goes
    // through regardless.
    if (request.prevented && code != kRestartCode) return;
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    // Requests still queued are handled while the loop drains, so the last accepted code wins:
    // codes 3 and 4 queued together, neither prevented, make `run()` return 4.
    exit_code_ = code;
    queue_cv_.notify_all();
}

void HeadlessApp::set_activation_policy(ActivationPolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
}

ActivationPolicy HeadlessApp::activation_policy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

bool HeadlessApp::register_shortcut(const std::string& accelerator, std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // The first registration wins: a second one for the same accelerator returns false and leaves
    // the existing handler in place.
    return shortcuts_.emplace(accelerator, std::move(handler)).second;
}

bool HeadlessApp::unregister_shortcut(const std::string& accelerator) {
    std::lock_guard lock(mutex_);
    return shortcuts_.erase(accelerator) > 0;
}

std::vector<std::string> HeadlessApp::registered_shortcuts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [k, _] : shortcuts_) out.push_back(k);
    return out;
}

}  // namespace platform::framework
