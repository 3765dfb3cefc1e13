/*
 * Runs one always-on-top window that shows either a small idle bar or, during a dictation, a
 * larger pill, and decides its screen, place and size. setup_overlay has to come first: it creates
 * the window, turns it into a panel that takes no focus and connects the events. After that
 * show_overlay brings up the pill, and rest_overlay returns to the bar or hides the window. Both
 * choose a screen frame and an anchor, store them as a placement and derive the window's rectangle
 * from it. The shared bar_at_rest flag says which of the two is current, and the page's commands
 * and the posted callbacks check it before they act.
 */
#include "app_overlay.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app.h"
#include "axcaret.h"
#include "config.h"
#include "hotkey_tap.h"
#include "logging.h"
#include "platform/accessibility.h"
#include "platform/screens.h"
#include "popup.h"
#include "textutil.h"

namespace app {

using Json = nlohmann::json;
using barplace::Frame;
using barplace::Side;

namespace {

// Sizes of the window, in points.
constexpr double kPillWidth = 440;
// The pill opens at this height; the page may ask for more through cmd_fit_overlay, up to the
// maximum below.
constexpr double kPillHeight = 80;
constexpr double kPillMaxHeight = 260;
// The bar lies flat when it is docked to no side and stands upright at the left or right edge.
constexpr double kBarLyingW = 68, kBarLyingH = 26;
constexpr double kBarStandingW = 26, kBarStandingH = 64;
// Limits for the size the page may ask for while the pointer is over the bar.
constexpr double kHoverMinW = 68, kHoverMaxW = 420;
constexpr double kHoverMinH = 52, kHoverMaxH = 420;
// Default anchors above the bottom of the visible frame.
constexpr double kBarAnchorLift = 4 + 10 + 4.5;
// This adds up to 38.5 points, so on a frame whose bottom is at 900 the pill's anchor is at 861.5.
// The bar's lift is 18.5.
constexpr double kPillAnchorLift = 24 + 10 + 4.5;
// The longest a worker thread waits for the main thread; the warning in on_main_thread_sync names
// the same two seconds.
constexpr auto kMainThreadWait = std::chrono::seconds(2);
constexpr auto kFirstRestDelay = std::chrono::milliseconds(400);

// A drag in progress. The start values stay as they were, while down and side follow what the page
// was last told, so it hears only of changes.
struct Drag {
    Anchor start_anchor;
    double start_x = 0, start_y = 0;
    bool down = true;
    Side side = Side::None;
};

// Process-wide records of the overlay, each behind its own short lock
// (never held while another is taken; the map's lock is barplace's).
struct Records {
    // True while the window belongs to the idle bar. show_overlay clears it; rest_overlay sets it,
    // or clears it when no bar is wanted.
    std::atomic<bool> bar_at_rest{false};
    std::atomic<fw::AppHandle*> handle{nullptr};  // stored once by the set-up
    // The time in Unix seconds before which no bar is wanted; zero means no snooze.
    std::atomic<uint64_t> snooze{0};
    std::atomic<bool> detached{false};

    std::mutex pill_mutex;
    std::optional<Placement> pill;
    std::mutex bar_mutex;
    std::optional<Placement> bar;
    std::mutex size_mutex;
    std::pair<double, double> bar_size{kBarLyingW, kBarLyingH};
    std::mutex drag_mutex;
    // Present only between the start and the end of a drag; size_bar leaves the window alone while
    // it is.
    std::optional<Drag> drag;
    std::mutex rect_mutex;
    std::optional<WindowRect> last_rect;  // the last place asked for
};

Records& records() {
    static Records r;
    return r;
}

// The real clock, threads and main-thread call. Everything timed goes through this set, so it can
// be exchanged as a whole.
OverlayTiming real_timing() {
    OverlayTiming t;
    t.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    t.spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
    t.run_on_main = [](fw::AppHandle& app, std::function<void()> task, std::chrono::milliseconds timeout) {
        return fw::on_main_thread_sync(app, std::move(task), timeout);
    };
    t.unix_seconds = [] {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        // A clock set before 1970 gives a negative count, which would turn into an enormous
        // unsigned number and end every snooze.
        return s < 0 ? uint64_t{0} : static_cast<uint64_t>(s);
    };
    return t;
}

std::mutex g_timing_mutex;
OverlayTiming& timing_slot() {
    static OverlayTiming t = real_timing();
    return t;
}

// Without the application state, as early in the start, this answers false.
bool is_recording(fw::AppHandle& app) {
    auto state = app.try_state<AppState>();
    return state && state->recording->load();
}

std::string frame_text(const Frame& f) { return fmt::format("({:.0},{:.0}) {:.0}x{:.0}", f.x, f.y, f.width, f.height); }

std::optional<Frame> monitor_frame(fw::AppHandle& app) {
    // The framework gives the monitor in logical points already.
    auto m = app.window_monitor(kOverlay);
    // A monitor without an area cannot hold an anchor, so it counts as none.
    if (!m || m->width <= 0 || m->height <= 0) return std::nullopt;
    return Frame{m->x, m->y, m->width, m->height};
}

// Every placement except the moves of a drag ends here. The rectangle is recorded before it is
// applied, and it is what was asked for, not what the window system granted; post_show_check logs
// it.
void apply_rect(fw::AppHandle& app, const WindowRect& r) {
    {
        std::lock_guard lock(records().rect_mutex);
        records().last_rect = r;
    }
    (void)app.set_size(kOverlay, r.width, r.height);
    (void)app.set_position(kOverlay, r.x, r.y);
}

std::pair<double, double> resting_size(Side side) {
    return side == Side::None ? std::pair{kBarLyingW, kBarLyingH} : std::pair{kBarStandingW, kBarStandingH};
}

std::optional<int> frontmost_pid() {
    auto pid = focus::macos::frontmost_pid();
    if (!pid) return std::nullopt;
    return static_cast<int>(*pid);
}

// The first `n` code points of a UTF-8 text.
std::string first_chars(std::string_view text, size_t n) {
    // i counts bytes and count counts characters. For "né!" and n = 2, n takes one byte and é two,
    // so i ends at 3 and the result is "né".
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        size_t len = 1;
        textutil::decode_utf8_at(text, i, len);
        // At least one byte is consumed even if the decoder reports a length of zero, so the loop
        // cannot stand still.
        i += std::max<size_t>(len, 1);
        ++count;
    }
    // A sequence cut off at the end of the text could carry i past it, hence the limit.
    return std::string(text.substr(0, std::min(i, text.size())));
}

void post_show_check(fw::AppHandle& app);
void idle_bar_order_in(fw::AppHandle& app);

using AxRect = platform::accessibility::Rect;

// The bounds of an application's focused element (else of its focused
// window) are asked of the accessibility helper on a thread of their own,
// one question at a time, the latest wish asked next. A caller waits for
// the answer at most as long as it says, then goes on with the last answer
// known for that application, or with none: a helper that stalls (up to its
// deadline) never holds the main thread or a recording's start.
struct FocusBounds {
    std::mutex m;
    std::condition_variable cv;
    // True while the asking thread runs. It keeps the number of such threads at one, however many
    // callers there are.
    bool asking = false;
    // A newer wish overwrites one not yet taken up, so questions do not pile up behind a slow
    // helper.
    std::optional<int> wanted;                                // the next question
    std::optional<std::pair<int, std::optional<AxRect>>> last;  // pid and its answer
    // Goes up with every answer, so a caller can tell one that arrived after its call from one
    // that was already there.
    uint64_t answers = 0;
};

FocusBounds& focus_bounds() {
    static auto* b = new FocusBounds;  // the asking thread may outlive statics
    return *b;
}

// May block for as long as the helper does, so it is called without the lock. The focused window
// is asked only when the focused element gives no bounds.
std::optional<AxRect> ask_focus_bounds(int pid) {
    auto ax = platform::accessibility::system();
    if (!ax) return std::nullopt;
    std::optional<AxRect> bounds;
    if (auto el = ax->application_focused_element(pid); el && *el) bounds = axcaret::macos::bounds_of(*el);
    if (!bounds)
        if (auto win = ax->application_focused_window(pid); win && *win) bounds = axcaret::macos::bounds_of(*win);
    return bounds;
}

std::optional<AxRect> focused_bounds(int pid, std::chrono::milliseconds wait) {
    FocusBounds& b = focus_bounds();
    std::unique_lock l(b.m);
    // Read before the wish is placed; only an answer beyond this number ends the wait below.
    const uint64_t seen = b.answers;
    b.wanted = pid;
    if (!b.asking) {
        b.asking = true;
        std::thread([&b] {
            std::unique_lock lock(b.m);
            while (b.wanted) {
                const int asked = *b.wanted;
                // Cleared before the question is put, so a wish placed during it survives and is
                // taken in the next round.
                b.wanted.reset();
                // Released during the helper's call, so that callers can still place a wish, time
                // out and read the last answer.
                lock.unlock();
                auto answer = ask_focus_bounds(asked);
                lock.lock();
                b.last = std::make_pair(asked, answer);
                ++b.answers;
                b.cv.notify_all();
            }
            // Set under the same lock that found no further wish. A new wish is therefore either
            // seen by the loop or finds asking false and starts a new thread.
            b.asking = false;
        }).detach();
    }
    // An answer for another application does not end the wait: with seen = 4, a fifth answer for a
    // different pid leaves the caller waiting until its time is up.
    if (wait.count() > 0)
        b.cv.wait_for(l, wait, [&] { return b.answers > seen && b.last && b.last->first == pid; });
    // After a timeout an older answer for the same application still serves. One for another
    // application is not used, since it could point to the wrong screen.
    if (b.last && b.last->first == pid) return b.last->second;
    return std::nullopt;
}

// How long a placement off the main thread waits for the helper's answer.
constexpr std::chrono::milliseconds kFocusBoundsWait{100};

// The main thread does not wait: it takes the last known answer, and the question it leaves behind
// improves a later placement.
std::chrono::milliseconds focus_bounds_wait(fw::AppHandle& app) {
    return app.on_main_thread() ? std::chrono::milliseconds{0} : kFocusBoundsWait;
}
}  // namespace

OverlayTiming& overlay_timing() { return timing_slot(); }

// Puts the overlay's shared records back to their first state, for one test after another in the
// same process.
void reset_overlay_for_tests() {
    timing_slot() = real_timing();
    {
        FocusBounds& b = focus_bounds();
        std::lock_guard lock(b.m);
        // Only the stored answer is dropped. The wish and the asking flag stay, because the asking
        // thread may still be running and relies on them.
        b.last.reset();
    }
    overlay_neighbours() = {};
    // setup_overlay's callback holds a reference to its application, so it must not outlive it.
    popup::set_active_screen_frame(nullptr);
    Records& r = records();
    r.bar_at_rest = false;
    r.handle = nullptr;
    r.snooze = 0;
    r.detached = false;
    {
        std::lock_guard lock(r.pill_mutex);
        r.pill.reset();
    }
    {
        std::lock_guard lock(r.bar_mutex);
        r.bar.reset();
    }
    {
        std::lock_guard lock(r.size_mutex);
        r.bar_size = {kBarLyingW, kBarLyingH};
    }
    {
        std::lock_guard lock(r.drag_mutex);
        r.drag.reset();
    }
    {
        std::lock_guard lock(r.rect_mutex);
        r.last_rect.reset();
    }
}

bool bar_at_rest() { return records().bar_at_rest.load(); }
// After this the delayed first rest started by setup_overlay does nothing when it wakes.
void detach_overlay() { records().detached = true; }
bool overlay_detached() { return records().detached.load(); }
// Returns a copy made under the lock, so the caller works with a consistent frame and anchor while
// another thread places the bar anew.
std::optional<Placement> bar_placement() {
    std::lock_guard lock(records().bar_mutex);
    return records().bar;
}
std::optional<Placement> pill_placement() {
    std::lock_guard lock(records().pill_mutex);
    return records().pill;
}
uint64_t snooze_deadline() { return records().snooze.load(); }
// Stores the time only. The bar on screen changes when refresh_bar or rest_overlay next runs.
void set_snooze_deadline(uint64_t deadline) { records().snooze.store(deadline); }

// ---- The window ---------------------------------------------------------------

fw::WindowConfig overlay_window_config() {
    fw::WindowConfig c;
    c.label = kOverlay;
    c.page = "overlay.html";
    c.width = kPillWidth;
    c.height = kPillHeight;
    c.resizable = false;
    c.decorations = false;
    c.transparent = true;
    c.shadow = false;
    c.always_on_top = true;
    c.focus = false;
    // setup_overlay switches this off for the creation and shows the window itself.
    c.visible = true;
    c.visible_on_all_workspaces = true;
    // Lets a click act at once although the window is not the active one.
    c.accept_first_mouse = true;
    return c;
}

// Turns the window into a panel that cannot become key or main. It can be repeated, and is: the
// panel attributes are applied again around each showing.
void make_overlay_nonactivating(fw::AppHandle& app) {
    if (!app.window_exists(kOverlay)) return;
    const fw::Json before = app.panel_record(kOverlay);
    // The bit is added to the style the window already has, so its other style bits remain.
    const uint64_t style = (before.is_object() ? before.value("style_mask", uint64_t{0}) : 0) | 0x80;
    fw::Json settings = {
        {"level", popup::kPanelLevel},
        {"class", popup::overlay_panel_class().name},
        {"can_become_key", false},
        {"can_become_main", false},
        {"style_mask", style},
        {"prevents_activation", true},
        {"hides_on_deactivate", false},
    };
    if (!app.make_panel(kOverlay, settings)) return;
    // Read again because the first conversion may have changed the record. The bits added below
    // include 0x1, the one the log line calls canJoinAllSpaces.
    const fw::Json mid = app.panel_record(kOverlay);
    const uint64_t behavior = (mid.is_object() ? mid.value("collection_behavior", uint64_t{0}) : 0) | 0x151;
    app.make_panel(kOverlay, {{"collection_behavior", behavior}});
    rejoin_all_spaces(app);
    // A last reading for the log, showing what the panel really kept rather than what was asked
    // for.
    const fw::Json after = app.panel_record(kOverlay);
    const uint64_t readback = after.is_object() ? after.value("collection_behavior", uint64_t{0}) : 0;
    const int level = after.is_object() ? after.value("level", 0) : 0;
    logging::info("[overlay] collectionBehavior readback={:#x} (canJoinAllSpaces={}), level={}", readback,
                  (readback & 0x1) != 0, level);
}

void rejoin_all_spaces(fw::AppHandle& app) {
    const fw::Json record = app.panel_record(kOverlay);
    const uint64_t b = record.is_object() ? record.value("collection_behavior", uint64_t{0}) : 0;
    // Leaving every workspace and joining them again puts a shown window on
    // the one in view.
    app.make_panel(kOverlay, {{"collection_behavior", b & ~uint64_t{1}}});
    // With 0x151 as the present value, the first call sends 0x150 and this one 0x151 again. The
    // other bits are untouched.
    app.make_panel(kOverlay, {{"collection_behavior", b | 1}});
}

// Switched off, the window lets the pointer through to whatever lies beneath it. The framework's
// setting has the opposite sense, hence the negation.
void set_overlay_interactive(fw::AppHandle& app, bool on) {
    if (!app.window_exists(kOverlay)) return;
    if (!app.set_ignore_cursor_events(kOverlay, !on))
        logging::warn("[overlay] cursor events: {}", "the window refused the change");
}

bool on_main_thread_sync(fw::AppHandle& app, std::function<void()> task) {
    // On the main thread the task runs directly; waiting there for the main thread would be
    // waiting for itself.
    if (app.on_main_thread()) {
        task();
        return true;
    }
    auto run = overlay_timing().run_on_main;
    if (run(app, std::move(task), kMainThreadWait)) return true;
    logging::warn("[main-thread] the main thread did not run the block within 2s");
    return false;
}

// Showing the window can move the keyboard focus to it. Another window of this application that
// had the focus before gets it back in the same main-thread block.
void show_overlay_keeping_key(fw::AppHandle& app) {
    const bool ran = app::on_main_thread_sync(app, [&app] {
        const auto key = app.focused_window();
        app.show_window(kOverlay);
        if (key && *key != kOverlay) app.focus_window(*key);
    });
    // When the main thread did not answer in time, the window is shown from here without handing
    // the focus back: a visible overlay matters more.
    if (!ran) app.show_window(kOverlay);
}

// Brings the window up as the pill. The order is conversion, placement, showing, then a check
// posted to the main thread.
void show_overlay(fw::AppHandle& app) {
    Records& r = records();
    // Cleared first, so an idle_bar_order_in still waiting on the main thread gives up and the
    // page's requests for the bar's size are no longer followed.
    r.bar_at_rest = false;
    const bool exists = app.window_exists(kOverlay);
    const bool visible = exists && app.is_visible(kOverlay).value_or(false);
    logging::info("[overlay] show_overlay called (overlay window exists={}, already visible={})", exists, visible);
    set_overlay_interactive(app, true);
    const bool converted = app::on_main_thread_sync(app, [&app] {
        if (app.window_exists(kOverlay)) make_overlay_nonactivating(app);
    });
    if (!converted)
        logging::warn("[overlay] collection behavior NOT confirmed before order-in — the post-show block applies it again");

    if (exists) {
        std::optional<int> pid;
        // The application recorded as the target decides the screen; the frontmost one is asked
        // only when no positive pid is recorded.
        if (auto state = app.try_state<AppState>(); state && state->target_pid.load() > 0)
            pid = static_cast<int>(state->target_pid.load());
        else
            pid = frontmost_pid();
        std::optional<Frame> frame;
        if (auto screen = active_screen_frame(pid, focus_bounds_wait(app))) {
            frame = screen->frame;
            logging::info("[overlay] active_screen_frame={}", frame_text(*frame));
        } else {
            // With no screen list to go by, the monitor the window is on now serves instead.
            frame = monitor_frame(app);
        }
        if (frame) {
            // If the bar is wanted, the pill opens at the bar's anchor and seems to grow out of
            // it. Otherwise it goes to the bottom centre: a 1440 by 900 frame at the origin gives
            // (720, 861.5).
            const Anchor anchor = bar_wanted(app)
                                      ? bar_anchor_on(*frame)
                                      : Anchor{frame->x + frame->width / 2, frame->y + frame->height - kPillAnchorLift};
            {
                // Stored before place_overlay, which reads it, and kept for later height changes
                // asked for by the page.
                std::lock_guard lock(r.pill_mutex);
                r.pill = Placement{*frame, anchor};
            }
            emit_direction(app, *frame, anchor.x, anchor.y);
            logging::info("[overlay] positioning on active screen {} anchor ({:.1},{:.1})", frame_text(*frame),
                          anchor.x, anchor.y);
            place_overlay(app, kPillHeight);
        }
        show_overlay_keeping_key(app);
        logging::info("[overlay] show() done, is_visible={}", app.is_visible(kOverlay).value_or(false));
        if (auto size = app.inner_size_physical(kOverlay)) app.set_size_physical(kOverlay, size->first, size->second);
    }
    // Posted rather than called, so it runs after the window work already waiting on the main
    // thread.
    app.post_to_main([&app] { post_show_check(app); });
}

namespace {

// Applies the panel attributes and the front order once more after the showing, then logs whether
// the window reached the workspace in view. This also covers a conversion that timed out in
// show_overlay.
void post_show_check(fw::AppHandle& app) {
    if (!app.window_exists(kOverlay)) return;
    make_overlay_nonactivating(app);
    app.order_front(kOverlay);
    const bool visible = app.is_visible(kOverlay).value_or(false);
    const bool on_active = app.on_active_workspace(kOverlay).value_or(false);
    WindowRect rect;
    {
        std::lock_guard lock(records().rect_mutex);
        rect = records().last_rect.value_or(WindowRect{});
    }
    if (on_active) {
        logging::info("[overlay] on the active Space (ns_visible={}, is_visible={}) frame=({:.0},{:.0}) {:.0}x{:.0}",
                      visible, visible, rect.x, rect.y, rect.width, rect.height);
    } else {
        const fw::Json record = app.panel_record(kOverlay);
        const std::string cls = record.is_object() ? record.value("class", std::string("none")) : "none";
        logging::error(
            "[overlay] shown but NOT on the active Space (ns_visible={}) real frame=({:.0},{:.0}) {:.0}x{:.0} "
            "class={} parent={} — the user cannot see the overlay",
            visible, rect.x, rect.y, rect.width, rect.height, cls, "none");
    }
}

void idle_bar_order_in(fw::AppHandle& app) {
    // A dictation may have started since this was posted.
    if (!records().bar_at_rest.load() || !app.window_exists(kOverlay)) return;
    // Converted before it is shown, so the bar comes up without activating the application.
    make_overlay_nonactivating(app);
    show_overlay_keeping_key(app);
    app.order_front(kOverlay);
    logging::info("[overlay] idle bar up (on the active Space={})", app.on_active_workspace(kOverlay).value_or(false));
}

}  // namespace

// Ends the pill: the window becomes the bar if one is wanted and is hidden otherwise. During a
// recording it does nothing, so late callers cannot take the pill away.
void rest_overlay(fw::AppHandle& app) {
    if (is_recording(app)) return;
    const bool wanted = bar_wanted(app);
    if (!app.window_exists(kOverlay)) return;
    Records& r = records();
    if (wanted) {
        // Set before the posted block below, which gives up when it finds the flag false.
        r.bar_at_rest = true;
        place_bar(app);
        set_overlay_interactive(app, true);
        // The payload is built as one JSON type and sent as the framework's own; writing it out
        // and parsing it again converts between them.
        app.emit_to(kOverlay, "overlay-idle", fw::Json::parse(bar_rest_payload(app).dump()));
        app.post_to_main([&app] { idle_bar_order_in(app); });
    } else {
        r.bar_at_rest = false;
        // The window also stops taking the pointer, so it cannot catch clicks while it is away.
        set_overlay_interactive(app, false);
        app.hide_window(kOverlay);
    }
}

// Creates the window and connects it to the rest of the application; to be called before anything
// shows the overlay. The callbacks keep a reference to the application, which must outlive them.
void setup_overlay(fw::AppHandle& app) {
    // Built unmapped and shown right after the panel conversion: X11 window
    // managers read the above/sticky/skip/no-focus hints when a window is
    // first mapped, so they must be in place by then.
    fw::WindowConfig config = overlay_window_config();
    config.visible = false;
    if (!app.create_window(config)) {
        logging::error("Failed to create overlay window: {}", "the window could not be built");
        return;
    }
    make_overlay_nonactivating(app);

    // The bar watcher: pointer and front-application changes become page
    // events while the bar rests.
    fw::AppHandle* expected = nullptr;
    // Only the first set-up stores its handle; a later one leaves it as it is. The watcher's
    // callbacks read it and do nothing while it is null.
    records().handle.compare_exchange_strong(expected, &app);
    auto watch = std::make_shared<popup::BarWatch>();
    watch->handle_stored = [] { return records().handle.load() != nullptr; };
    watch->bar_at_rest = [] { return bar_at_rest(); };
    watch->emit_to_overlay = [](const std::string& event, const Json& payload) {
        if (auto* handle = records().handle.load()) handle->emit_to(kOverlay, event, fw::Json::parse(payload.dump()));
    };
    watch->app_activated_hook = [] {
        if (auto* handle = records().handle.load()) bar_app_activated(*handle);
    };
    popup::watch_bar(app, kOverlay, std::move(watch));
    // Panels placed above the pill stand on the screen the bar would use.
    popup::set_active_screen_frame([&app](int pid) -> std::optional<popup::Rect> {
        // A pid of zero or less means no particular application, and the main screen is then used.
        auto screen = active_screen_frame(pid > 0 ? std::optional<int>(pid) : std::nullopt, focus_bounds_wait(app));
        if (!screen) return std::nullopt;
        return popup::Rect{screen->frame.x, screen->frame.y, screen->frame.width, screen->frame.height};
    });

    // Parked off screen until the bar or the pill places it.
    (void)app.set_position(kOverlay, -2000, -2000);
    app.show_window(kOverlay);

    // Waits on another thread so the set-up can return. The conditions are tested after the delay,
    // because a dictation may have begun or the overlay been detached meanwhile.
    overlay_timing().spawn([&app] {
        overlay_timing().sleep(kFirstRestDelay);
        if (overlay_detached() || is_recording(app)) return;
        rest_overlay(app);
        logging::info("[overlay] initial paint done — at rest until the first dictation");
    });

    app.listen("overlay-done", [&app](const fw::Json&) {
        // The page may report the end of one dictation when the next has already begun; the new
        // one keeps its pill.
        if (is_recording(app)) return;
        rest_overlay(app);
        logging::info("[overlay] at rest (overlay-done)");
    });
    // Signing in or out decides whether a bar is wanted at all.
    app.listen("auth-status-changed", [&app](const fw::Json&) { refresh_bar(app); });
}

// ---- The idle bar ---------------------------------------------------------------

bool bar_wanted(fw::AppHandle& app) {
    // The bar needs the application state, the setting, a completed onboarding, a signed-in user
    // and no running snooze. One missing condition is enough for false.
    auto state = app.try_state<AppState>();
    if (!state) return false;
    const config::AppConfig settings = state->settings_copy();
    if (!settings.showIdleBar || !settings.onboarding.completed) return false;
    if (!state->auth || !state->auth->status().signed_in) return false;
    // With a deadline of 1000 the bar is unwanted at second 999 and wanted again at 1000. A
    // deadline of zero passes at any time.
    return overlay_timing().unix_seconds() >= records().snooze.load();
}

// Brings the window in line after a condition of bar_wanted has changed, without disturbing a pill
// on screen.
void refresh_bar(fw::AppHandle& app) {
    if (!bar_at_rest()) {
        // Visible but not at rest means the pill is up, and it is left alone.
        if (app.window_exists(kOverlay) && app.is_visible(kOverlay).value_or(false)) return;
        if (bar_wanted(app)) rest_overlay(app);
        return;
    }
    if (bar_wanted(app)) return;
    // The bar is showing but no longer wanted; rest_overlay makes the same test and hides it.
    rest_overlay(app);
}

// What the page needs to draw the bar. Without the application state it gets the default settings
// and null for the last text.
Json bar_rest_payload(fw::AppHandle& app) {
    Json payload = Json::object();
    auto state = app.try_state<AppState>();
    config::AppConfig settings;
    Json last = nullptr;
    if (state) {
        settings = state->settings_copy();
        std::optional<std::string> newest;
        {
            std::lock_guard lock(state->history_mutex);
            // The newest text is copied under the lock and shortened after it, so the history is
            // not held up by the text work.
            if (!state->history.empty()) newest = state->history.front();
        }
        // White space is normalised before the cut, so the 200 characters are counted on the
        // normalised text.
        if (newest) last = first_chars(axcaret::normalize_ws(*newest), 200);
    }
    payload["hotkey"] = settings.hotkey;
    payload["last"] = last;
    payload["polish"] = settings.polish;
    payload["style"] = settings.style;
    return payload;
}

std::vector<Frame> visible_frames() {
    std::vector<Frame> out;
    for (const auto& s : platform::screens::system()->list()) out.push_back({s.x, s.y, s.width, s.height});
    return out;
}

namespace {
bool contains(const Frame& f, double x, double y) {
    // The right and bottom edges are excluded. With screens at 0 to 1440 and 1440 to 2880, a point
    // at x = 1440 lies on the second alone.
    return x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height;
}

}  // namespace

// Chooses the screen holding the centre of the application's focused element or window, else the
// main screen. None is returned only when no screens are listed. The wait limits how long the
// accessibility helper may delay the answer.
std::optional<ActiveScreen> active_screen_frame(std::optional<int> pid, std::chrono::milliseconds helper_wait) {
    auto screens_layer = platform::screens::system();
    const auto screens = screens_layer->list();
    if (screens.empty()) return std::nullopt;
    for (size_t i = 0; i < screens.size(); ++i) {
        const auto& s = screens[i];
        logging::info("[overlay] screen {}: ({:.0},{:.0}) {:.0}x{:.0}{}", i, s.x, s.y, s.width, s.height,
                      i == 0 ? " — its top edge defines the y flip" : "");
    }
    std::optional<size_t> chosen;
    if (pid && *pid > 0) {
        const std::optional<AxRect> bounds = focused_bounds(*pid, helper_wait);
        if (bounds) {
            // Accessibility measures from the top left too: no flip here.
            const double cx = bounds->x + bounds->width / 2, cy = bounds->y + bounds->height / 2;
            // The first screen that contains the centre is taken. A centre between or outside the
            // screens leaves the choice to the fallback.
            for (size_t i = 0; i < screens.size() && !chosen; ++i)
                if (contains(Frame{screens[i].x, screens[i].y, screens[i].width, screens[i].height}, cx, cy))
                    chosen = i;
        }
    }
    const bool by_element = chosen.has_value();
    if (!chosen) chosen = screens_layer->main_index().value_or(0);
    // The main index comes from a separate call and may not fit the list read earlier, so one out
    // of range becomes the first screen.
    if (*chosen >= screens.size()) chosen = 0;
    logging::info("[overlay] active screen by {} ({} displays)", by_element ? "focused-element" : "mainScreen(fallback)",
                  screens.size());
    const auto& s = screens[*chosen];
    return ActiveScreen{Frame{s.x, s.y, s.width, s.height}, s.scale};
}

// Gives the remembered place of the bar on this screen, or the bottom centre if there is none.
Anchor bar_anchor_on(const Frame& frame) {
    std::optional<std::pair<double, double>> offset;
    {
        std::lock_guard lock(barplace::mutex());
        auto& places = barplace::places();
        // The saved places are read from disk on first need and then kept in memory, under the
        // lock that every user of them takes.
        if (!places) places = barplace::load(bar_places_path());
        if (auto it = places->find(barplace::screen_key(frame)); it != places->end()) offset = it->second;
    }
    if (offset && std::isfinite(offset->first) && std::isfinite(offset->second)) {
        // Saved places count from the frame's corner: an offset of 100 on a frame starting at x =
        // 1440 gives 1540, before the clamp brings an unsuitable value back in.
        auto [x, y] = barplace::clamp_anchor(frame, frame.x + offset->first, frame.y + offset->second);
        return {x, y};
    }
    // A 1440 by 900 frame at the origin gives (720, 881.5).
    return {frame.x + frame.width / 2, frame.y + frame.height - kBarAnchorLift};
}

std::filesystem::path bar_places_path() { return config::config_path().replace_filename("bar_positions.json"); }

// Turns an anchor and a size into the window's rectangle. The edge nearest the dock stays fixed,
// so a larger window grows away from it, towards the inside of the screen.
WindowRect window_rect_for(const Frame& f, Anchor a, double w, double h, bool clamp) {
    const barplace::Dock d = barplace::dock(f, a.x, a.y);
    double x, y;
    switch (d.side) {
        case Side::None:
            // With anchor (720, 881.5) in the lower part, the bar of 68 by 26 goes to (686, 870)
            // and the pill of 440 by 80 to (500, 816). Both end at y = 896.
            x = a.x - w / 2;
            y = d.upper ? a.y - 14.5 : a.y + 14.5 - h;
            break;
        case Side::Left:
            // 32 is half the standing bar's height of 64, so at that height both formulas centre
            // it on the anchor. A taller window extends down from the upper part and up from the
            // lower.
            x = a.x - 14.5;
            y = d.upper ? a.y - 32 : a.y + 32 - h;
            break;
        case Side::Right:
        default:
            x = a.x + 14.5 - w;
            y = d.upper ? a.y - 32 : a.y + 32 - h;
            break;
    }
    if (clamp) {
        // The lower limit is applied last, so a window larger than the frame starts at its left or
        // top edge.
        x = std::max(std::min(x, f.x + f.width - w), f.x);
        y = std::max(std::min(y, f.y + f.height - h), f.y);
    }
    return {x, y, w, h};
}

// Down is true for an anchor in the upper part of the screen, where the window opens downwards. No
// side is sent as null.
Json direction_payload(bool down, Side side) {
    Json side_value = nullptr;
    if (side == Side::Left) side_value = "left";
    if (side == Side::Right) side_value = "right";
    return Json{{"down", down}, {"side", side_value}};
}

void emit_direction(fw::AppHandle& app, const Frame& frame, double x, double y) {
    // The same docking rule that window_rect_for applies, so the page draws in the direction in
    // which the window grows.
    const barplace::Dock d = barplace::dock(frame, x, y);
    app.emit_to(kOverlay, "overlay-direction", fw::Json::parse(direction_payload(d.upper, d.side).dump()));
}

// Does nothing until show_overlay has stored a placement. The height is used as given, so callers
// must keep it within the pill's limits.
void place_overlay(fw::AppHandle& app, double height) {
    auto pill = pill_placement();
    if (!pill) return;
    apply_rect(app, window_rect_for(pill->frame, pill->anchor, kPillWidth, height));
}

void size_bar(fw::AppHandle& app, bool hover, std::optional<double> width, std::optional<double> height) {
    Records& r = records();
    {
        std::lock_guard lock(r.drag_mutex);
        // During a drag cmd_bar_drag sets size and position itself; a hover report from the page
        // would pull the bar back to its old place.
        if (r.drag) return;
    }
    auto bar = bar_placement();
    if (!bar) return;
    double w, h;
    if (hover) {
        // A missing or non-finite width becomes the largest, 420, while a missing height below
        // becomes the smallest, 52. A given width of 500 is cut to 420.
        w = width && std::isfinite(*width) ? std::clamp(*width, kHoverMinW, kHoverMaxW) : kHoverMaxW;
        h = height && std::isfinite(*height) ? std::clamp(*height, kHoverMinH, kHoverMaxH) : kHoverMinH;
    } else {
        std::tie(w, h) = resting_size(barplace::dock(bar->frame, bar->anchor.x, bar->anchor.y).side);
    }
    {
        std::lock_guard lock(r.size_mutex);
        r.bar_size = {w, h};
    }
    apply_rect(app, window_rect_for(bar->frame, bar->anchor, w, h));
}

// Chooses the screen afresh from the frontmost application, so the bar can move to another
// display. Without a frame the earlier placement stays and only the size is applied again.
void place_bar(fw::AppHandle& app) {
    std::optional<Frame> frame;
    if (auto screen = active_screen_frame(frontmost_pid(), focus_bounds_wait(app))) frame = screen->frame;
    else frame = monitor_frame(app);
    if (frame) {
        const Anchor anchor = bar_anchor_on(*frame);
        {
            std::lock_guard lock(records().bar_mutex);
            records().bar = Placement{*frame, anchor};
        }
        emit_direction(app, *frame, anchor.x, anchor.y);
    }
    size_bar(app, false, std::nullopt, std::nullopt);
}

void bar_app_activated(fw::AppHandle& app) {
    if (!bar_at_rest()) return;
    // Run on another thread because a placement there may wait for the accessibility helper, which
    // the main thread does not do.
    overlay_timing().spawn([&app] {
        if (app.window_exists(kOverlay)) place_bar(app);
    });
}

// ---- Page commands of placement ---------------------------------------------------

commands::Outcome cmd_overlay_ready(commands::Call& c) {
    if (c.window != kOverlay) return commands::Reply(nullptr);
    const bool recording = is_recording(c.app);
    // A page that has just loaded may have missed the events sent before it could listen, so it is
    // told the present state again.
    if (recording) c.app.emit_to(kOverlay, "recording-changed", true);
    else if (bar_at_rest()) rest_overlay(c.app);
    logging::info("[overlay] page ready (recording={})", recording);
    return commands::Reply(nullptr);
}

// The page reports the size it needs and whether it is drawing the bar. That is followed only if
// it agrees with bar_at_rest; a page still drawing the bar while the pill is current is ignored.
commands::Outcome cmd_fit_overlay(commands::Call& c) {
    if (c.window != kOverlay) return commands::Reply(nullptr);
    const double height = c.args.number("height");
    const bool idle = c.args.boolean("idle");
    const bool hover = c.args.boolean("hover");
    const std::optional<double> width = c.args.opt_number("width");
    const bool resting = bar_at_rest();
    if (resting && idle) {
        size_bar(c.app, hover, width, height);
    } else if (!resting && !idle) {
        // A height of 300 becomes 260, one of 50 becomes 80, and a non-finite one becomes 80.
        place_overlay(c.app, std::isfinite(height) ? std::clamp(height, kPillHeight, kPillMaxHeight) : kPillHeight);
    } else if (resting && !idle) {
        logging::info("[overlay] the page is not showing the bar — sending it again");
        rest_overlay(c.app);
    }
    return commands::Reply(nullptr);
}

namespace {

// The new anchor of a drag at pointer (x, y) and the frame it lies on.
std::pair<Anchor, Frame> drag_target(const Drag& d, const Placement& bar, double x, double y) {
    // Only the pointer's movement counts: an anchor at (720, 880) and a pointer going from (700,
    // 870) to (650, 800) give (670, 810).
    const Anchor anchor{d.start_anchor.x + (x - d.start_x), d.start_anchor.y + (y - d.start_y)};
    // Stays in use when the anchor is over no screen, as in a gap between displays.
    Frame frame = bar.frame;
    for (const Frame& f : visible_frames())
        if (contains(f, anchor.x, anchor.y)) {
            frame = f;
            break;
        }
    return {anchor, frame};
}

}  // namespace

// The page sends one start, then moves, then an end. Moves change the window alone; the bar's
// placement and the saved place change only at the end.
commands::Outcome cmd_bar_drag(commands::Call& c) {
    if (c.window != kOverlay || !bar_at_rest()) return commands::Reply(nullptr);
    auto bar = bar_placement();
    if (!bar) return commands::Reply(nullptr);
    Records& r = records();
    const std::string& phase = c.args.str("phase");
    const double x = c.args.number("x"), y = c.args.number("y");
    if (phase == "start") {
        const barplace::Dock d = barplace::dock(bar->frame, bar->anchor.x, bar->anchor.y);
        // A bar enlarged by the pointer shrinks to its resting size before it is moved.
        const auto [w, h] = resting_size(d.side);
        (void)c.app.set_size(kOverlay, w, h);
        {
            std::lock_guard lock(r.size_mutex);
            r.bar_size = {w, h};
        }
        std::lock_guard lock(r.drag_mutex);
        r.drag = Drag{bar->anchor, x, y, d.upper, d.side};
    } else if (phase == "move") {
        std::optional<Drag> drag;
        {
            std::lock_guard lock(r.drag_mutex);
            drag = r.drag;
        }
        // A move without a start, or one that arrives after the end, has no starting point to
        // measure from.
        if (!drag) return commands::Reply(nullptr);
        const auto [anchor, frame] = drag_target(*drag, *bar, x, y);
        const barplace::Dock d = barplace::dock(frame, anchor.x, anchor.y);
        auto [w, h] = resting_size(drag->side);
        // The page is told and the window resized only when the direction or side differs from the
        // last one reported, not at every move.
        if (d.upper != drag->down || d.side != drag->side) {
            {
                std::lock_guard lock(r.drag_mutex);
                // Tested again because the lock was released in between and the drag may have
                // ended since.
                if (r.drag) {
                    r.drag->down = d.upper;
                    r.drag->side = d.side;
                }
            }
            c.app.emit_to(kOverlay, "overlay-direction", fw::Json::parse(direction_payload(d.upper, d.side).dump()));
            std::tie(w, h) = resting_size(d.side);
            (void)c.app.set_size(kOverlay, w, h);
        }
        // Not clamped, so the bar follows the pointer across the edge between two screens; the end
        // of the drag brings it back inside.
        const WindowRect rect = window_rect_for(frame, anchor, w, h, /*clamp=*/false);
        {
            std::lock_guard lock(r.rect_mutex);
            r.last_rect = rect;
        }
        (void)c.app.set_position(kOverlay, rect.x, rect.y);
    } else if (phase == "end") {
        std::optional<Drag> drag;
        {
            // Taken and cleared in one step, so a second end finds nothing. The clearing must also
            // precede size_bar below, which refuses to act during a drag.
            std::lock_guard lock(r.drag_mutex);
            drag = r.drag;
            r.drag.reset();
        }
        if (!drag) return commands::Reply(nullptr);
        const auto [anchor, frame] = drag_target(*drag, *bar, x, y);
        const auto [cx, cy] = barplace::clamp_anchor(frame, anchor.x, anchor.y);
        {
            // Held until the file is written, so no other change can come between the new place
            // and its saving. Loading first keeps the places of the other screens.
            std::lock_guard lock(barplace::mutex());
            auto& places = barplace::places();
            if (!places) places = barplace::load(bar_places_path());
            barplace::remember(frame, cx, cy);
            barplace::save(bar_places_path());
        }
        {
            std::lock_guard lock(r.bar_mutex);
            // Stored before size_bar, which reads the placement to put the window at its final
            // spot.
            r.bar = Placement{frame, Anchor{cx, cy}};
        }
        emit_direction(c.app, frame, cx, cy);
        size_bar(c.app, false, std::nullopt, std::nullopt);
    }
    return commands::Reply(nullptr);
}

// Drops the saved place for the screen the bar is on and puts the bar back. Places saved for other
// screens are kept.
void forget_bar_place(fw::AppHandle& app) {
    auto bar = bar_placement();
    if (!bar) return;
    {
        std::lock_guard lock(barplace::mutex());
        auto& places = barplace::places();
        if (!places) places = barplace::load(bar_places_path());
        places->erase(barplace::screen_key(bar->frame));
        barplace::save(bar_places_path());
    }
    // The screen is chosen anew here. If it is the same one, its place is now gone from the map
    // and the bar returns to the bottom centre.
    if (app.window_exists(kOverlay)) place_bar(app);
}

}  // namespace app
