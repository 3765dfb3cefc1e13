// The selection watcher: a thread that looks at the focused field of the
// front application every 250 ms and shows the chip beside a selection that
// has stayed the same for 400 ms; the captured selection record, where the
// chip goes, and the polish shortcut's entry.
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "app.h"
#include "app_overlay.h"
#include "app_session.h"
#include "config.h"
#include "hotkey_tap.h"
#include "logging.h"
#include "polish.h"

namespace polish {

namespace live {

std::atomic<bool> POLISH_RUNNING{false};
std::atomic<bool> CHIP_HELD{false};
std::atomic<uint64_t> CHIP_GENERATION{0};

namespace {

namespace ax = platform::accessibility;
using Clock = std::chrono::steady_clock;

// A chip placement waits this long at most for the accessibility helper's
// answer about the focused element's screen.
constexpr std::chrono::milliseconds kScreenWait{100};

std::mutex g_timing_mutex;
Timing g_timing;

std::mutex g_selection_mutex;
std::optional<Selection> g_chip_selection;

// The watcher thread and the stored application handle. Never destroyed:
// a button may be pressed while the process exits.
struct Live {
    std::mutex m;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
    platform::framework::AppHandle* app = nullptr;
};
Live& live() {
    static auto* l = new Live;
    return *l;
}

Clock::time_point now() {
    std::function<Clock::time_point()> clock;
    {
        std::lock_guard lock(g_timing_mutex);
        clock = g_timing.now;
    }
    return clock ? clock() : Clock::now();
}

std::optional<int32_t> owner_of(const axcaret::Element& field) {
    auto ax_layer = ax::system();
    if (!ax_layer || !field) return std::nullopt;
    auto pid = ax_layer->pid_of(field);
    if (!pid || *pid < 1 || *pid == static_cast<int>(getpid())) return std::nullopt;
    return *pid;
}

config::AppConfig settings_of(platform::framework::AppHandle& app) {
    if (auto state = app.try_state<app::AppState>()) {
        std::lock_guard lock(state->settings_mutex);
        return state->settings;
    }
    return config::AppConfig{};
}

void run_watcher(platform::framework::AppHandle& app) {
    Watcher watcher(app);
    Live& l = live();
    std::unique_lock lock(l.m);
    while (!l.stopping) {
        // A whole tick, spurious wake-ups or not; only a stop cuts it short.
        const auto until = Clock::now() + timing().tick;
        l.wake.wait_until(lock, until, [&] { return l.stopping; });
        if (l.stopping) break;
        lock.unlock();
        watcher.tick();
        lock.lock();
    }
}

}  // namespace

Timing timing() {
    std::lock_guard lock(g_timing_mutex);
    return g_timing;
}

void set_timing_for_tests(Timing t) {
    std::lock_guard lock(g_timing_mutex);
    g_timing = std::move(t);
}

std::optional<Selection> Selection::duplicate() const {
    if (!field) return std::nullopt;
    return Selection{text, app, field, range, pid};
}

std::optional<Point> Selection::origin() const {
    if (!field) return std::nullopt;
    int64_t end = 0;
    if (__builtin_add_overflow(range.location, range.length, &end) || end < 1) return std::nullopt;
    const auto box = axcaret::macos::bounds_for_range(field, end - 1, 1);
    if (!box || box->width <= 0 || box->height <= 0) return std::nullopt;
    const auto screen = app::active_screen_frame(pid > 0 ? std::optional<int>(pid) : std::nullopt, kScreenWait);
    if (!screen) return std::nullopt;
    const axcaret::Rect frame{screen->frame.x, screen->frame.y, screen->frame.width, screen->frame.height};
    return chip_origin(*box, frame);
}

std::optional<Selection> chip_selection() {
    std::lock_guard lock(g_selection_mutex);
    if (!g_chip_selection) return std::nullopt;
    return g_chip_selection->duplicate();
}

void set_chip_selection(std::optional<Selection> s) {
    std::optional<Selection> old;  // released outside the lock
    std::lock_guard lock(g_selection_mutex);
    old = std::exchange(g_chip_selection, std::move(s));
}

std::optional<Selection> capture() {
    axcaret::Element field = axcaret::macos::save_field();
    if (!field) return std::nullopt;
    const auto pid = owner_of(field);
    if (!pid) return std::nullopt;
    auto text = axcaret::macos::selected_text(field);
    if (!text) return std::nullopt;
    const auto range = axcaret::macos::selected_range_of(field);
    if (!range || range->length < 1) return std::nullopt;
    return Selection{std::move(*text), focus::macos::running_app_string(*pid, "bundleIdentifier"), std::move(field),
                     *range, *pid};
}

void Watcher::hide() {
    // The chip goes whatever drew it last (a spinner left by a polish that
    // ended without a result included); a polish or its result keeps it.
    if (!POLISH_RUNNING.load() && !CHIP_HELD.load()) chip::hide(app_);
    set_chip_selection(std::nullopt);
    last_.reset();
    shown_ = false;
}

void Watcher::tick() {
    auto state = app_.try_state<app::AppState>();
    const bool recording = state && state->recording && state->recording->load();
    auto ax_layer = ax::system();
    if (recording || !ax_layer || !ax_layer->trusted()) {
        hide();
        return;
    }
    // A polish or its result owns the chip now.
    if (POLISH_RUNNING.load() || CHIP_HELD.load()) {
        last_.reset();
        shown_ = false;
        return;
    }
    // The focused element when it is a text field, and its owner: never
    // this program's own windows.
    axcaret::Element field = axcaret::macos::save_field();
    const auto pid = field ? owner_of(field) : std::nullopt;
    if (!pid) {
        hide();
        return;
    }
    auto text = axcaret::macos::selected_text(field);
    if (!text) {
        hide();
        return;
    }
    const auto range = axcaret::macos::selected_range_of(field);
    if (!range || range->length <= 0) {
        hide();
        return;
    }
    const bool same = last_ && last_->pid == *pid && last_->range == *range && last_->text == *text;
    if (!same) {
        chip::hide(app_);
        set_chip_selection(std::nullopt);
        last_ = Selection{std::move(*text), focus::macos::running_app_string(*pid, "bundleIdentifier"),
                          std::move(field), *range, *pid};
        first_seen_ = now();
        shown_ = false;
        return;
    }
    if (now() - first_seen_ < timing().stable) return;
    if (!qualifies(last_->text)) {
        // The same selection keeps failing until it changes.
        chip::hide(app_);
        set_chip_selection(std::nullopt);
        shown_ = false;
        return;
    }
    if (!shown_) show();
}

void Watcher::show() {
    auto copy = last_->duplicate();
    if (!copy) return;
    const auto at = copy->origin();
    if (!at) return;  // the next tick tries again
    const config::AppConfig settings = settings_of(app_);
    set_chip_selection(std::move(*copy));
    chip::show(app_, *at, tooltip("Polish", settings.polishHotkey), tooltip("Summarize", settings.summarizeHotkey));
    shown_ = true;
}

void start(platform::framework::AppHandle& app) {
    Live& l = live();
    std::lock_guard lock(l.m);
    l.app = &app;
    if (l.thread.joinable()) return;
    l.stopping = false;
    l.thread = logging::spawn_named("selection-watcher", [&app] { run_watcher(app); });
}

void stop() {
    Live& l = live();
    std::thread thread;
    platform::framework::AppHandle* app = nullptr;
    {
        std::lock_guard lock(l.m);
        l.stopping = true;
        thread = std::move(l.thread);
        app = std::exchange(l.app, nullptr);
    }
    l.wake.notify_all();
    if (thread.joinable()) thread.join();
    chip::cancel_delayed_hides();
    set_chip_selection(std::nullopt);
    if (app) chip::hide(*app);
}

platform::framework::AppHandle* app_handle() {
    Live& l = live();
    std::lock_guard lock(l.m);
    return l.app;
}

void from_shortcut(platform::framework::AppHandle& app) {
    auto selection = capture();
    if (!selection) {
        logging::info("[polish] no selection");
        return;
    }
    run(app, std::move(*selection));
}

}  // namespace live

void install() {
    app::session_hooks().polish_from_shortcut = [](platform::framework::AppHandle& app) {
        logging::spawn_named("polish-shortcut", [&app] { live::from_shortcut(app); }).detach();
    };
}

}  // namespace polish
