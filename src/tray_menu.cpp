// The menu-bar item and its menu: built whole from the program's state on
// every change, published on the desktop's bus, and what each item does.
#include "tray.h"

#include "app.h"
#include "desktop_words.h"
#include "app_session.h"
#include "config.h"
#include "data_commands.h"
#include "hooks.h"
#include "logging.h"
#include "meeting_helper.h"
#include "mode.h"
#include "platform/status_item.h"
#include "qol_support.h"
#include "runtime.h"

#include <fmt/format.h>

#include <mutex>

namespace tray {

// Turns the program's current state into a complete list of menu items, hands it to the status
// item and acts on the id of a picked item. A rebuild runs one way: build_menu reads the state,
// set_menu swaps the list in the item's record, and the observer installed by create_tray passes
// that record to the publisher. In the other direction on_menu_event maps an id to a window, an
// optional hook or background work. The publisher and the waiting mode choice are shared between
// threads, each behind its own mutex.
void begin_quit(fw::AppHandle& app);
namespace icons {
// A false result means the state has no symbolic icon; create_tray then leaves the icon's name and
// SVG empty and the PNG stands alone.
bool symbolic(int state, std::string_view& name, std::string_view& svg);
}  // namespace icons

namespace {

// Upper limit of the Recent submenu, counted from the front of the history: with 12 stored texts
// entries 0 to 7 are listed, with 3 all three.
constexpr size_t kRecentShown = 8;

// ---- The published item --------------------------------------------------

struct TraySlot {
    std::mutex mutex;
    std::unique_ptr<platform::status_item::Publisher> publisher;
    std::string bus_address;
};
// A function-local static is built on first use, so a test can store a bus address here before
// create_tray has run.
TraySlot& tray_slot() {
    static TraySlot slot;
    return slot;
}

// ---- MODE_REQUEST ------------------------------------------------------------

struct ModeRequest {
    std::mutex mutex;
    // True from the request that starts a worker until that worker finds nothing pending. It
    // shares one lock with pending, so a choice can't slip in between the worker's last look and
    // its exit.
    bool busy = false;
    // Room for one choice only: a later pick overwrites an earlier one the worker hasn't taken
    // yet.
    std::optional<config::AppMode> pending;
};
ModeRequest MODE_REQUEST;

// A null flag counts as not recording.
bool recording_now(app::AppState& state) { return state.recording && state.recording->load(); }

// An empty hook counts as off, so the menu can be built before the hook is filled.
bool command_mode_on() {
    auto& active = app::session_hooks().command_mode_active;
    return active && active();
}

bool meeting_recording(fw::AppHandle& app) {
    auto& f = menu_neighbours().meeting_is_active;
    return f && f(app);
}

fw::MenuItem item(std::string id, std::string label, bool enabled = true, bool visible = true) {
    fw::MenuItem m = fw::MenuItem::make(std::move(id), std::move(label), enabled);
    m.visible = visible;
    return m;
}

// The tick is a copy of the state at build time; it changes with the next rebuild, not with the
// click.
fw::MenuItem check(std::string id, std::string label, bool checked, bool enabled = true) {
    fw::MenuItem m = fw::MenuItem::make(std::move(id), std::move(label), enabled);
    m.checked = checked;
    return m;
}

void toast(fw::AppHandle& app, std::string_view text) { app.emit("toast", std::string(text)); }

// Sets a new menu on the item "main", keeping icon and tooltip.
void set_menu(fw::AppHandle& app, std::vector<fw::MenuItem> menu) {
    // The record is read, changed and written back whole, so the lock spans all three steps.
    // Otherwise an icon set by another holder of this mutex between the read and the write would
    // be overwritten with the old one.
    std::lock_guard lock(status_item_mutex());
    auto current = app.status_item();
    if (!current) return;
    current->menu = std::move(menu);
    app.set_status_item(std::move(*current));
}

void build_and_set(fw::AppHandle& app) {
    // Avoids building a menu nobody would show. set_menu looks again under the lock, as the item
    // may change in between; a failed build leaves the old menu in place.
    if (!app.status_item()) return;
    if (auto menu = build_menu(app)) set_menu(app, std::move(*menu));
}

void clear_recent(fw::AppHandle& app) {
    if (auto state = app.try_state<app::AppState>()) {
        {
            std::lock_guard lock(state->history_mutex);
            state->history.clear();
        }
        {
            std::lock_guard lock(state->history_mutex);
            (void)config::save_history(state->history);
        }
    }
    // Both calls come after the history lock is released: build_menu takes history_mutex itself,
    // and locking a std::mutex twice on one thread would hang.
    notify_history_changed(app);
    build_and_set(app);
}

void toggle_auto_start(fw::AppHandle& app) {
    // The new value is the opposite of the setting read now, not of the tick in the menu, which
    // may be stale if the setting was changed elsewhere.
    const bool enabled = is_auto_start_enabled();
    if (auto done = set_auto_start(!enabled); !done) {
        logging::error("Failed to toggle auto-start: {}", done.error().message);
        toast(app, fmt::format("⚠ Couldn’t change Open at Login. {}", done.error().message));
    }
    // Runs after a failure too, so the tick goes back to what is really set.
    build_and_set(app);
}

void copy_support_info(fw::AppHandle& app) {
    // The task keeps a bare pointer, so the application handle must outlive it. The same holds for
    // the other tasks started in this file.
    auto* handle = &app;
    runtime::spawn_blocking([handle] {
        auto state = handle->try_state<app::AppState>();
        if (!state) return;
        // The report is built from a copy, so later changes to the settings don't touch it halfway
        // through.
        const config::AppConfig settings = state->settings_copy();
        const bool login_item = is_auto_start_enabled();
        const std::string report = qol::build_support_info(settings, login_item);
        if (hooks::clipboard_set_text(report)) {
            toast(*handle, "✓ Support info copied. Paste it into your message to us.");
        } else {
            logging::error("Support info copy failed: the clipboard couldn't be written");
            toast(*handle, "⚠ Couldn’t copy the support info. Try again.");
        }
    });
}

void stop_meeting(fw::AppHandle& app) {
    // The window comes up before the stop is even queued, so the user isn't left waiting for a
    // slow stop with nothing on screen.
    show_meetings(app);
    auto* handle = &app;
    runtime::spawn([handle] {
        runtime::spawn_blocking([handle] {
            // The hook is looked up when the task runs, not when the item is clicked. It returns
            // an error text, or nothing when the stop went through.
            auto& stop = menu_neighbours().meeting_stop;
            if (!stop) {
                toast(*handle, kMeetingStopUnavailable);
            } else if (auto error = stop(*handle)) {
                toast(*handle, "⚠ " + *error);
            }
            // Reached on all three paths, so the menu shows the real meeting state even when the
            // stop failed.
            refresh_menu(*handle);
        });
    });
}

void open_meeting_helper(fw::AppHandle& app) {
    auto& open = app::session_hooks().meeting_helper_open;
    if (!open) {
        toast(app, kMeetingHelperUnavailable);
        return;
    }
    if (auto error = open(app)) toast(app, "⚠ " + *error);
}

void toggle_command_mode(fw::AppHandle& app) {
    auto& set = app::session_hooks().command_set_active;
    if (!set) {
        toast(app, kCommandModeUnavailable);
        return;
    }
    set(app, !command_mode_on());
}

void write_email(fw::AppHandle& app) {
    auto& start = menu_neighbours().email_start_from_button;
    if (!start) {
        toast(app, kEmailUnavailable);
        return;
    }
    start(app);
}

// The mode-switch worker: applies the latest choice until none is left.
void mode_worker(fw::AppHandle& app) {
    // Covers an exception that leaves the loop outside the inner try, such as one from
    // refresh_menu. Without it busy would stay true and request_mode would never start another
    // worker.
    struct Guard {
        bool done = false;
        ~Guard() {
            if (done) return;
            std::lock_guard lock(MODE_REQUEST.mutex);
            MODE_REQUEST.busy = false;
            MODE_REQUEST.pending.reset();
        }
    } guard;
    for (;;) {
        std::optional<config::AppMode> next;
        {
            std::lock_guard lock(MODE_REQUEST.mutex);
            // Taking the choice and updating busy form one step under the lock. If Cloud is being
            // applied while the user picks Local and then Cloud again, the next round finds only
            // the last Cloud.
            next = MODE_REQUEST.pending;
            MODE_REQUEST.pending.reset();
            MODE_REQUEST.busy = next.has_value();
        }
        if (!next) break;
        std::expected<void, std::string> done;
        // A throwing switch becomes an ordinary error, so the loop goes on and a choice made
        // meanwhile is still applied.
        try {
            done = mode::set_mode(app, *next);
        } catch (...) {
            logging::report_panic(std::current_exception());
            done = std::unexpected(std::string("the mode switch failed unexpectedly — try again"));
        }
        if (!done) {
            // The rebuild puts the tick back on the mode that is really set before the user is
            // told of the failure.
            refresh_menu(app);
            toast(app, "⚠ " + done.error());
            show_window(app);
        }
    }
    // On this path busy was already cleared under the lock, and a new request may have started a
    // second worker since. The guard must then leave the shared state alone, or it would wipe that
    // worker's choice.
    guard.done = true;
}

}  // namespace

// Hooks for features that live elsewhere. Each may be empty, so callers test it before the call
// and show an "unavailable" toast or assume "off".
MenuNeighbours& menu_neighbours() {
    static MenuNeighbours n;
    return n;
}

// Fails only when the application state isn't registered. The list is a snapshot: values read one
// after another may come from slightly different moments, which the next rebuild evens out.
std::expected<std::vector<fw::MenuItem>, std::string> build_menu(fw::AppHandle& app) {
    auto state = app.try_state<app::AppState>();
    if (!state) return std::unexpected(std::string("the application state is missing"));

    // Each read under its own lock, released before the next.
    const bool recording = recording_now(*state);
    std::vector<std::string> recent;
    {
        std::lock_guard lock(state->history_mutex);
        // Copies the texts, so the labels and ids below can be made without holding the history
        // lock.
        recent.assign(state->history.begin(),
                      state->history.begin() + static_cast<std::ptrdiff_t>(std::min(state->history.size(), kRecentShown)));
    }
    config::AppMode mode;
    {
        std::lock_guard lock(state->settings_mutex);
        mode = state->settings.mode;
    }
    // Without an account service the user counts as signed out, which disables Cloud and shows its
    // hint.
    auth::AuthStatus account = state->auth ? state->auth->status() : auth::AuthStatus::logged_out();
    const bool meeting = meeting_recording(app);
    const bool command_mode = command_mode_on();
    const bool login_item = is_auto_start_enabled();

    std::vector<fw::MenuItem> menu;
    menu.push_back(item("status", recording ? "Listening…" : "Ready", false));
    // Start and stop are both in the list at all times and exactly one is visible, so the ids and
    // positions stay the same when recording begins or ends.
    menu.push_back(item("start_recording", "Start Dictation", true, !recording));
    menu.push_back(item("stop_recording", "Stop Dictation", true, recording));
    menu.push_back(check("command_mode", "Command Mode", command_mode));
    menu.push_back(item("write_email", "Write Email…", !recording));
    menu.push_back(item("meetings", "Meetings…", true, !meeting));
    menu.push_back(item("meeting_stop", "Stop Meeting Recording", true, meeting));
    // Where no window can be kept out of screen captures the helper never
    // opens: its entry is shown disabled, with the reason under it.
    const auto helper_unavailable = meeting_helper::unavailable(app);
    menu.push_back(item("meeting_helper", "Meeting Helper…", !helper_unavailable));
    if (helper_unavailable)
        menu.push_back(item("meeting_helper_why", fmt::format("    {}", *helper_unavailable), false));
    menu.push_back(fw::MenuItem::separator_item());
    menu.push_back(item("mode_header", "Where dictation runs", false));
    menu.push_back(check("mode_cloud", "Cloud", mode == config::AppMode::Cloud, account.signed_in));
    // The hint is hidden once the user is signed in, the same condition that enables the Cloud row
    // above.
    menu.push_back(item("mode_cloud_why", fmt::format("    {}", "Sign in to use Cloud."), false, !account.signed_in));
    menu.push_back(check("mode_local", desktop_words::say("On this Mac"), mode == config::AppMode::Local));
    menu.push_back(fw::MenuItem::separator_item());

    // The parent row only opens its submenu, so it needs no id for on_menu_event.
    fw::MenuItem recent_menu = item("", "Recent");
    if (recent.empty()) {
        recent_menu.submenu.push_back(item("hist_empty", "No dictations yet", false));
    } else {
        recent_menu.submenu.push_back(item("hist_header", "Click to copy", false));
        // The id is made from the position and the text together, and resolve_history_id turns it
        // back into the full text on a click; the label is only the shortened form.
        for (size_t i = 0; i < recent.size(); ++i)
            recent_menu.submenu.push_back(item(history_item_id(i, recent[i]), truncate(recent[i])));
        recent_menu.submenu.push_back(fw::MenuItem::separator_item());
        recent_menu.submenu.push_back(item("clear_history", "Clear Recent"));
    }
    menu.push_back(std::move(recent_menu));
    menu.push_back(fw::MenuItem::separator_item());

    menu.push_back(item("open", "Open Tovira"));
    fw::MenuItem settings = item("preferences", "Settings…");
    settings.accelerator = "CmdOrCtrl+,";
    menu.push_back(std::move(settings));
    menu.push_back(item("account", account.signed_in ? account.email : std::string("Signed out"), false));
    menu.push_back(fw::MenuItem::separator_item());
    menu.push_back(check("auto_start", "Open at Login", login_item));
    menu.push_back(fw::MenuItem::separator_item());
    menu.push_back(item("support_info", "Copy Support Info"));
    menu.push_back(fw::MenuItem::separator_item());
    menu.push_back(item("clear_data", "Delete Dictations and Recordings…"));
    menu.push_back(fw::MenuItem::separator_item());
    menu.push_back(item("version", fmt::format("Tovira {}", data::kVersion), false));
    fw::MenuItem quit = item("quit", "Quit Tovira");
    quit.accelerator = "CmdOrCtrl+Q";
    menu.push_back(std::move(quit));
    return menu;
}

void refresh_menu(fw::AppHandle& app) { build_and_set(app); }

// Order matters here: the publisher is started, then the observer is attached, and only then is
// the record set, so that first set already reaches the publisher. A missing application state is
// returned as an error, while an unusable icon ends in a panic.
std::expected<void, std::string> create_tray(fw::AppHandle& app) {
    auto menu = build_menu(app);
    if (!menu) return std::unexpected(menu.error());
    std::string_view png, tooltip;
    // The decoded pixels are thrown away; the call only proves that the built-in PNG can be read
    // before anything is published.
    if (!state_icon(Idle, png, tooltip) ||
        !platform::status_item::pixmap_from_png(std::vector<uint8_t>(png.begin(), png.end()), true))
        logging::panic("failed to load tray icon");

    fw::StatusItem status;
    status.icon_png.assign(png.begin(), png.end());
    status.icon_is_template = true;
    std::string_view icon_name, icon_svg;
    if (icons::symbolic(Idle, icon_name, icon_svg)) {
        status.icon_name = std::string(icon_name);
        status.icon_svg = std::string(icon_svg);
    }
    status.tooltip = "Tovira";
    status.menu = std::move(*menu);

    // The item on the desktop's bus follows every change of the record.
    {
        auto& slot = tray_slot();
        std::lock_guard lock(slot.mutex);
        platform::status_item::Options options;
        options.bus_address = slot.bus_address;
        auto* handle = &app;
        options.clicked = [handle](const std::string& id) { handle->pick_menu_item(id); };
        // The publisher gets the record while it is still complete; it is moved from further down.
        slot.publisher = platform::status_item::Publisher::start(std::move(options), status);
    }
    // Captures nothing and looks the slot up each time, so a change that arrives after close_tray
    // finds no publisher and does nothing.
    app.observe_status_item([](const fw::StatusItem& item) {
        auto& slot = tray_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.publisher) slot.publisher->update(item);
    });
    {
        std::lock_guard lock(status_item_mutex());
        app.set_status_item(std::move(status));
    }

    auto* handle = &app;
    // These events may be raised on other threads, so the rebuild is posted to the main thread
    // instead of running in the listener.
    for (const char* event : {"auth-status-changed", "recording-changed"})
        app.listen(event, [handle](const fw::Json&) {
            handle->post_to_main([handle] { refresh_menu(*handle); });
        });
    return {};
}

void close_tray() {
    // Declared outside the locked block so the publisher is destroyed after the mutex is released.
    // Its shutdown could otherwise block, or hang if a callback needed the same lock.
    std::unique_ptr<platform::status_item::Publisher> gone;
    {
        auto& slot = tray_slot();
        std::lock_guard lock(slot.mutex);
        gone = std::move(slot.publisher);
    }
}

// Has an effect only before create_tray, which reads the address once when it starts the
// publisher.
void set_bus_address_for_tests(std::string address) {
    auto& slot = tray_slot();
    std::lock_guard lock(slot.mutex);
    slot.bus_address = std::move(address);
}

bool tray_registered() {
    auto& slot = tray_slot();
    std::lock_guard lock(slot.mutex);
    return slot.publisher && slot.publisher->registered();
}

std::string tray_bus_name() {
    auto& slot = tray_slot();
    std::lock_guard lock(slot.mutex);
    return slot.publisher ? slot.publisher->bus_name() : std::string();
}

// Returns at once. At most one worker runs at a time, so two switches never overlap; the last
// choice wins.
void request_mode(fw::AppHandle& app, config::AppMode mode) {
    bool was_busy;
    {
        std::lock_guard lock(MODE_REQUEST.mutex);
        MODE_REQUEST.pending = mode;
        was_busy = MODE_REQUEST.busy;
        MODE_REQUEST.busy = true;
    }
    // The running worker will see the choice stored above, because it clears busy only when it
    // finds pending empty under the same lock.
    if (was_busy) return;
    auto* handle = &app;
    runtime::spawn_blocking([handle] { mode_worker(*handle); });
}

// The ids must match those given in build_menu. An unknown id falls through all branches and is
// ignored.
void on_menu_event(fw::AppHandle& app, const std::string& id) {
    if (id == "open") {
        show_window(app);
    } else if (id == "preferences") {
        show_settings(app);
    } else if (id == "meetings") {
        show_meetings(app);
    } else if (id == "meeting_stop") {
        stop_meeting(app);
    } else if (id == "meeting_helper") {
        open_meeting_helper(app);
    } else if (id == "start_recording") {
        auto* handle = &app;
        runtime::spawn([handle] { app::start_recording_internal(*handle, [](app::SessionResult) {}); });
    } else if (id == "stop_recording") {
        auto* handle = &app;
        runtime::spawn([handle] { app::stop_recording_internal(*handle, [](app::SessionResult) {}); });
    } else if (id == "command_mode") {
        toggle_command_mode(app);
    } else if (id == "write_email") {
        write_email(app);
    } else if (id == "mode_cloud") {
        request_mode(app, config::AppMode::Cloud);
    } else if (id == "mode_local") {
        request_mode(app, config::AppMode::Local);
    } else if (id == "support_info") {
        copy_support_info(app);
    } else if (id == "auto_start") {
        toggle_auto_start(app);
    } else if (id == "clear_history") {
        clear_recent(app);
    } else if (id == "clear_data") {
        // The settings page is shown first and then told to begin; nothing is deleted by the click
        // itself.
        show_settings(app);
        app.emit("tray-clear-data", nullptr);
    } else if (id == "quit") {
        request_quit(app);
    } else if (id.size() >= 5 && id.starts_with("hist_")) {
        auto text = resolve_history_id(app, id);
        // The entry may have gone from the history since the menu was built; the click then does
        // nothing.
        if (!text) return;
        if (!copy_to_clipboard(*text)) toast(app, "⚠ Couldn’t copy that dictation. Try again.");
    }
}

void reset_menu_for_tests() {
    std::lock_guard lock(MODE_REQUEST.mutex);
    MODE_REQUEST.busy = false;
    MODE_REQUEST.pending.reset();
}

}  // namespace tray
