// The meeting helper's window: built once and then shown and hidden, kept
// out of screen captures (never shown unless the desktop confirms it), and
// switched between its normal form and a compact tab docked to the nearer
// side of its screen.
#include "meeting_helper.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "app_overlay.h"
#include "app_session.h"
#include "commands.h"
#include "desktop_words.h"
#include "logging.h"
#include "meeting/helper_listener.h"

namespace meeting_helper {

namespace {

using Json = fw::Json;

constexpr const char* kNotHiddenOpen = "The meeting helper couldn’t hide itself from screen sharing, so it didn’t open.";
constexpr const char* kNotHiddenResize =
    "The meeting helper couldn’t hide itself from screen sharing, so it didn’t resize.";
constexpr const char* kCouldNotOpen = "The meeting helper couldn’t open.";
constexpr const char* kNotOpen = "The meeting helper isn’t open.";
constexpr const char* kNoScreen = "The meeting helper couldn’t find its screen.";

constexpr double kWidth = 360, kHeight = 520;
constexpr double kMinWidth = 300, kMinHeight = 360;
constexpr double kMaxWidth = 520, kMaxHeight = 860;
constexpr double kTabWidth = 260, kTabHeight = 64;
constexpr double kRightInset = 24, kTopInset = 48;
constexpr auto kReadbackWait = std::chrono::seconds(2);

// The normal frame to restore when the window leaves its compact form, in
// logical points: outer position and inner size.
struct HelperFrame {
    double x = 0, y = 0, width = 0, height = 0;
};

std::mutex SAVED_FRAME_MUTEX;
std::optional<HelperFrame> SAVED_FRAME;

// One switch at a time: the flag, the saved frame and the window's form
// change together, so two opposite switches cannot leave the flag naming
// one form while the window has the other.
std::mutex& switch_mutex() {
    static std::mutex m;
    return m;
}

fw::WindowConfig helper_config() {
    fw::WindowConfig c;
    c.label = kLabel;
    c.page = kPage;
    c.title = "Meeting helper";
    c.width = kWidth;
    c.height = kHeight;
    c.min_width = kMinWidth;
    c.min_height = kMinHeight;
    c.max_width = kMaxWidth;
    c.max_height = kMaxHeight;
    c.resizable = true;
    c.visible = false;
    c.focus = false;
    c.decorations = false;
    c.always_on_top = true;
    c.visible_on_all_workspaces = true;
    c.skip_taskbar = true;
    c.content_protected = true;
    return c;
}

std::string window_error(std::string_view what) { return fmt::format("the helper window could not {}", what); }

// The one-value channel the main thread hands the read-back over.
struct Readback {
    std::mutex mutex;
    std::condition_variable cv;
    bool arrived = false;
    std::optional<int> value;
};

void emit_availability(fw::AppHandle& app) {
    const auto reason = meeting::helper_listener::availability(app);
    app.emit("helper-availability",
             Json{{"suggestions", !reason.has_value()}, {"reason", reason ? Json(*reason) : Json(nullptr)}});
}

// Leaves the compact form's sizing for the normal one's (best effort: used
// when a switch to the tab stopped before the window became one).
void restore_normal_sizing(fw::AppHandle& app) {
    app.set_size_limits(kLabel, fw::AppHandle::Size{kMinWidth, kMinHeight}, fw::AppHandle::Size{kMaxWidth, kMaxHeight});
    app.set_resizable(kLabel, true);
}

// The tab: docked to the nearer side of the screen, its y kept inside it.
// The error text, or none; the flag follows the window's size.
std::optional<std::string> to_compact(fw::AppHandle& app, const HelperFrame& frame, const fw::MonitorFrame& screen) {
    {
        std::lock_guard lock(SAVED_FRAME_MUTEX);
        SAVED_FRAME = frame;
    }
    if (!app.set_resizable(kLabel, false) || !app.set_size_limits(kLabel, std::nullopt, std::nullopt)) {
        HELPER_COMPACT.store(false);
        restore_normal_sizing(app);
        return window_error("leave its normal sizing");
    }
    if (!app.set_size(kLabel, kTabWidth, kTabHeight)) {
        // Still the normal window.
        HELPER_COMPACT.store(false);
        restore_normal_sizing(app);
        return window_error("be resized");
    }
    const bool left_half = frame.x + frame.width / 2 < screen.x + screen.width / 2;
    const double x = left_half ? screen.x : screen.x + screen.width - kTabWidth;
    const double y = std::max(screen.y, std::min(frame.y, screen.y + screen.height - kTabHeight));
    if (!app.set_position(kLabel, x, y)) return window_error("be moved");
    return std::nullopt;
}

// The normal form again, at the frame saved when it became the tab.
std::optional<std::string> to_normal(fw::AppHandle& app) {
    std::optional<HelperFrame> saved;
    {
        std::lock_guard lock(SAVED_FRAME_MUTEX);
        saved = std::exchange(SAVED_FRAME, std::nullopt);
    }
    const double width = saved ? saved->width : kWidth;
    const double height = saved ? saved->height : kHeight;
    if (!app.set_size(kLabel, width, height)) {
        // Still the tab: it keeps its flag and the frame to return to.
        HELPER_COMPACT.store(true);
        std::lock_guard lock(SAVED_FRAME_MUTEX);
        if (!SAVED_FRAME) SAVED_FRAME = saved;
        return window_error("be resized");
    }
    if (saved && !app.set_position(kLabel, saved->x, saved->y)) return window_error("be moved");
    if (!app.set_size_limits(kLabel, fw::AppHandle::Size{kMinWidth, kMinHeight},
                             fw::AppHandle::Size{kMaxWidth, kMaxHeight}))
        return window_error("take its size limits");
    if (!app.set_resizable(kLabel, true)) return window_error("be made resizable");
    return std::nullopt;
}

}  // namespace

bool exclude_from_capture(fw::AppHandle& app, const std::string& label) {
    auto channel = std::make_shared<Readback>();
    const bool ran = app::on_main_thread_sync(app, [&app, label, channel] {
        const auto value = app.exclude_from_capture(label);
        std::lock_guard lock(channel->mutex);
        channel->arrived = true;
        channel->value = value;
        channel->cv.notify_all();
    });
    if (!ran) return false;
    std::optional<int> value;
    {
        std::unique_lock lock(channel->mutex);
        if (!channel->cv.wait_for(lock, kReadbackWait, [&] { return channel->arrived; })) return false;
        value = channel->value;
    }
    // No native window to apply it to.
    if (!value) return false;
    logging::info("[helper] sharingType readback={}", *value);
    return *value == 0;
}

std::optional<std::string> unavailable(fw::AppHandle& app) {
    if (app.can_exclude_from_capture()) return std::nullopt;
    return desktop_words::say(kNotHiddenOpen);
}

std::optional<std::string> open(fw::AppHandle& app) {
    if (app.window_exists(kLabel)) {
        if (!exclude_from_capture(app, kLabel)) return std::string(kNotHiddenOpen);
    } else {
        if (!app.create_window(helper_config()))
            return fmt::format("could not open the meeting helper: {}", "the window could not be created");
        // 24 points in from the right edge of the primary screen, 48 below
        // its top (its full frame); unchecked.
        if (auto primary = app.primary_monitor())
            app.set_position(kLabel, primary->x + primary->width - kRightInset - kWidth, primary->y + kTopInset);
        if (!exclude_from_capture(app, kLabel)) {
            logging::error("[helper] could not hide the helper from screen capture; not opening it");
            app.close_window(kLabel);
            return std::string(kNotHiddenOpen);
        }
    }
    // Shown without taking the focus, in the form it has.
    auto shown = std::make_shared<std::atomic<bool>>(false);
    const bool ran = app::on_main_thread_sync(app, [&app, shown] {
        if (!app.show_window(kLabel)) return;
        app.order_front(kLabel);
        shown->store(true);
    });
    if (!ran || !shown->load()) return std::string(kCouldNotOpen);
    emit_availability(app);
    return std::nullopt;
}

void close(fw::AppHandle& app) {
    if (auto listener = meeting::helper_listener::listener_of(app)) listener->stop(app);
    if (app.window_exists(kLabel)) app.hide_window(kLabel);
}

std::optional<std::string> set_compact(fw::AppHandle& app, bool compact) {
    std::lock_guard serial(switch_mutex());
    if (!app.window_exists(kLabel)) return std::string(kNotOpen);
    const auto scale = app.scale_factor(kLabel);
    if (!scale || *scale <= 0) return window_error("tell its scale factor");
    const auto outer = app.outer_position_physical(kLabel);
    if (!outer) return window_error("tell its position");
    const auto inner = app.inner_size_physical(kLabel);
    if (!inner) return window_error("tell its size");
    const HelperFrame frame{outer->first / *scale, outer->second / *scale, inner->first / *scale,
                            inner->second / *scale};
    const auto screen = app.window_monitor(kLabel);
    if (!screen) return std::string(kNoScreen);

    const bool was = HELPER_COMPACT.exchange(compact);
    if (was != compact) {
        if (auto failed = compact ? to_compact(app, frame, *screen) : to_normal(app)) {
            // The page follows the form the window now has.
            const bool now = HELPER_COMPACT.load();
            if (now != was) app.emit("helper-compact", now);
            logging::warn("[helper] the switch to the {} form stopped: {}", compact ? "compact" : "normal", *failed);
            return failed;
        }
    }
    app.emit("helper-compact", compact);
    if (!exclude_from_capture(app, kLabel)) {
        // Never left on screen unprotected in its new form.
        logging::error("[helper] could not hide the helper from screen capture after the switch; hiding it");
        app.hide_window(kLabel);
        return std::string(kNotHiddenResize);
    }
    return std::nullopt;
}

void reset_for_tests() {
    std::lock_guard serial(switch_mutex());
    HELPER_COMPACT.store(false);
    std::lock_guard lock(SAVED_FRAME_MUTEX);
    SAVED_FRAME.reset();
}

void install() {
    auto& hooks = app::session_hooks();
    hooks.meeting_helper_open = [](fw::AppHandle& app) { return open(app); };
    hooks.meeting_helper_close = [](fw::AppHandle& app) { close(app); };
}

CommandResult cmd_open(commands::Call& call) {
    if (auto error = open(call.app)) return std::unexpected(nlohmann::ordered_json(*error));
    return commands::Reply(nullptr);
}

CommandResult cmd_close(commands::Call& call) {
    try {
        close(call.app);
    } catch (const std::exception& e) {
        logging::warn("[helper] close: {}", e.what());
    } catch (...) {
        logging::warn("[helper] close failed unexpectedly");
    }
    return commands::Reply(nullptr);
}

CommandResult cmd_compact(commands::Call& call) {
    if (auto error = set_compact(call.app, call.args.boolean("compact")))
        return std::unexpected(nlohmann::ordered_json(*error));
    return commands::Reply(nullptr);
}

}  // namespace meeting_helper
