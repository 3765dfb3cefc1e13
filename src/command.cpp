/*
 * Switches command mode on and off, captures the window a command is spoken over, and sends
 * replies to the user. A capture runs on its own thread and comes back through a channel whose
 * receiving end waits in a single pending slot: begin_capture fills the slot, take_capture empties
 * it and waits for the result. The mode flag is an atomic that set_active changes, announcing real
 * changes only. install hands these functions to other modules as hooks, so it has to run before
 * those modules can reach them.
 */
#include "command.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "agent.h"
#include "app.h"
#include "app_overlay.h"
#include "app_session.h"
#include "chan.h"
#include "command/email.h"
#include "desktop_words.h"
#include "finalize/exit_hooks.h"
#include "logging.h"
#include "platform/app_identity.h"
#include "platform/workspace.h"
#include "textunits.h"
#include "textutil.h"
#include "tray.h"

namespace command {

using namespace std::chrono_literals;

std::atomic<bool> ACTIVE{false};

bool is_active() { return ACTIVE.load(); }

// ---- The switch -------------------------------------------------------------------

namespace {

// The modifiers in the order they are spoken: Control, Option, Shift, Command.
int spoken_rank(hotkey::Modifier m) {
    switch (m) {
        case hotkey::Modifier::Control: return 0;
        case hotkey::Modifier::Option: return 1;
        case hotkey::Modifier::Shift: return 2;
        case hotkey::Modifier::Command: return 3;
    }
    return 4;
}

std::string modifier_word(hotkey::Modifier m) { return desktop_words::say_key(hotkey::modifier_name(m)); }

// The first character upper-cased, the rest as it is.
std::string capitalised(const std::string& text) {
    if (text.empty()) return text;
    std::size_t len = 0;
    const char32_t first = textutil::decode_utf8_at(text, 0, len);
    std::string out;
    // Upper-casing works on a whole string because one character can become several, as "ß"
    // becomes "SS"; len counts the bytes of the original character, so the rest is copied from the
    // right place.
    icu::UnicodeString(static_cast<UChar32>(first)).toUpper().toUTF8String(out);
    return out + text.substr(len);
}

}  // namespace

std::string shortcut_words(const hotkey::Trigger& trigger) {
    switch (trigger.kind) {
        case hotkey::Trigger::Kind::DoubleTap: return fmt::format("{} twice", modifier_word(trigger.modifier));
        case hotkey::Trigger::Kind::Hold: return fmt::format("{} (hold)", modifier_word(trigger.modifier));
        case hotkey::Trigger::Kind::Combo: break;
    }
    // Sorted as a copy, since the trigger is const. Mods given as Shift, Control with the key "K"
    // come out as Control's word, Shift's word and "K", joined by hyphens.
    std::vector<hotkey::Modifier> mods = trigger.mods;
    std::stable_sort(mods.begin(), mods.end(),
                     [](hotkey::Modifier a, hotkey::Modifier b) { return spoken_rank(a) < spoken_rank(b); });
    std::string out;
    for (auto m : mods) {
        out += modifier_word(m);
        out += '-';
    }
    out += trigger.key == "Escape" ? std::string("Esc") : trigger.key;
    return out;
}

// The way back is named by its shortcut, or by the menu bar when no shortcut is set. It opens a
// sentence in the toast, hence the capital.
std::string toast_text(bool on, const std::string& command_mode_hotkey) {
    if (!on) return "Command mode is off. Your shortcut dictates again.";
    const std::string way_back =
        command_mode_hotkey.empty()
            ? std::string("turn it off in the menu bar")
            : fmt::format("press {}", shortcut_words(hotkey::parse_trigger(command_mode_hotkey)));
    return fmt::format(
        "Command mode is on. Say \u201cwrite an email to\u2026\u201d or \u201cmessage Alex on Slack\u2026\u201d. {} to go "
        "back to dictation.",
        capitalised(way_back));
}

void set_active(fw::AppHandle& app, bool on) {
    // exchange returns the old value, so of several callers setting the same state only the one
    // that changed it goes on; repeated calls show no second toast.
    if (ACTIVE.exchange(on) == on) return;
    logging::info("[command] mode {}", on ? "on" : "off");
    (void)app.emit("command-mode-changed", on);
    tray::refresh_menu(app);
    std::string hotkey;
    if (on) {
        // Without the app state the shortcut stays empty, and the toast points to the menu bar
        // instead.
        if (auto state = app.try_state<app::AppState>()) hotkey = state->settings_copy().commandModeHotkey;
    }
    (void)app.emit("toast", toast_text(on, hotkey));
}

// ---- The window capture -------------------------------------------------------

namespace {

// A capture under way or finished but not yet collected, tied to the dictation it was started for.
struct Pending {
    uint64_t id = 0;
    chan::Receiver<Capture> receiver;
};

// Guards the slot only; it is not held while a capture runs or is waited for.
std::mutex g_pending_mutex;
std::optional<Pending> g_pending;

// The program the command is spoken over, as the readers know it: an id
// that names a known mail or chat program as it is, else the program's
// table id from the desktop entry it was started from or its window's class
// (a Python program, a vendor's build), else the id as it came.
std::optional<std::string> known_program(int32_t pid, std::optional<std::string> bundle_id) {
    // A recognised id is returned at once, which saves the workspace lookup. Every later failure
    // falls back to the id as it came, possibly none.
    if (bundle_id && platform::app_identity::mac_bundle_id(*bundle_id)) return bundle_id;
    if (pid < 1) return bundle_id;
    auto workspace = platform::workspace::system();
    auto app = workspace ? workspace->app(pid) : std::nullopt;
    if (!app) return bundle_id;
    if (auto id = platform::app_identity::mac_bundle_id(
            {app->bundle_id, app->desktop_id, app->window_class}))
        return id;
    return bundle_id;
}

// Runs detached and owns its arguments. A capture is sent even when no window was found, so the
// waiting side gets the program and pid without waiting for its time-out.
void capture_thread(chan::Sender<Capture> sender, uint64_t id, int32_t pid, std::optional<std::string> bundle_id) {
    const auto started = std::chrono::steady_clock::now();
    Capture capture;
    capture.bundle_id = known_program(pid, std::move(bundle_id));
    capture.pid = pid;
    capture.snapshot = axtree::macos::snapshot(pid, capture_limits());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // "ok" only for a tree read whole; a tree some limit cut short, and a
    // window whose tree could not be read at all, say so.
    const char* outcome = !capture.snapshot             ? "no window"
                          : !capture.snapshot->root     ? "not read"
                          : capture.snapshot->truncated ? "ok, truncated"
                                                        : "ok";
    logging::info("[command] window captured for #{} in {} ms ({})", id, ms.count(), outcome);
    // A newer capture, or a dispatcher that stopped waiting, dropped the
    // receiving end: this one is simply not wanted any more.
    (void)sender.send(std::move(capture));
}

}  // namespace

axtree::WalkLimits capture_limits() {
    axtree::WalkLimits limits;
    limits.max_nodes = 20000;
    limits.max_depth = 150;
    limits.max_value_chars = 100000;
    limits.time_budget = 4000ms;
    return limits;
}

// Starts a capture and returns without waiting for it. At most one is pending: a new one replaces
// the old, whose thread still finishes its walk but then finds its channel closed.
void begin_capture(uint64_t dictation_id, int32_t pid, std::optional<std::string> bundle_id) {
    auto [sender, receiver] = chan::make<Capture>();
    {
        std::lock_guard lock(g_pending_mutex);
        g_pending.reset();
        g_pending = Pending{dictation_id, std::move(receiver)};
    }
    // Started after the lock is released. The sender moves into the thread, so the channel closes
    // when that thread ends.
    std::thread(capture_thread, std::move(sender), dictation_id, pid, std::move(bundle_id)).detach();
}

// Empties the slot even when the id does not match: with 7 pending, asking for 8 returns none and
// 7 can no longer be collected. A second call for the same id also returns none.
std::optional<Capture> take_capture(uint64_t dictation_id, std::chrono::milliseconds wait) {
    std::optional<Pending> pending;
    {
        std::lock_guard lock(g_pending_mutex);
        pending = std::exchange(g_pending, std::nullopt);
    }
    if (!pending || pending->id != dictation_id) return std::nullopt;
    chan::RecvStatus status{};
    // Waits outside the lock, so begin_capture is not held up meanwhile. A time-out and a closed
    // channel both give none, and returning drops the receiver, so a late capture is discarded.
    return pending->receiver.recv_for(wait, status);
}

void put_capture_for_tests(uint64_t id, Capture capture) {
    // The channel is unbounded, so this send does not block, and the queued value can still be
    // received after the sender is gone.
    auto [sender, receiver] = chan::make<Capture>();
    (void)sender.send(std::move(capture));
    std::lock_guard lock(g_pending_mutex);
    g_pending.reset();
    g_pending = Pending{id, std::move(receiver)};
}

// ---- Talking back ---------------------------------------------------------------

void message(fw::AppHandle& app, const std::string& text) {
    // Logs the length only, keeping the text itself out of the log.
    logging::info("[command] \u2192 user: {} chars", textunits::scalar_count(std::string_view(text)));
    (void)app.emit("status-changed", "idle");
    (void)app.emit("command-message", text);
}

void ask(fw::AppHandle& app, const std::string& question) {
    logging::info("[command] \u2192 user (question): {} chars", textunits::scalar_count(std::string_view(question)));
    (void)app.emit("status-changed", "idle");
    (void)app.emit("command-question", question);
    // The detached thread keeps this bare pointer, so the handle must outlive it.
    fw::AppHandle* handle = &app;
    // The answer is the next voice command: its start waits for the session
    // lock of the dictation being finished now.
    std::thread([handle] {
        // Held until the thread's work ends; when it tests false, no dictation is started.
        app::AppUse use;
        if (!use) return;
        auto started = app::start_dictation_wait(*handle, app::DictationKind::Command);
        if (!started) logging::warn("[command] could not listen for the answer: {}", started.error());
    }).detach();
}

// ---- Set-up ------------------------------------------------------------------------

void install() {
    // Fills the slots through which the session, overlay, tray and finalize code call in here; the
    // lambdas capture nothing and get the app handle as an argument where they need it.
    auto& hooks = app::session_hooks();
    hooks.command_mode_active = [] { return is_active(); };
    hooks.command_set_active = [](fw::AppHandle& app, bool on) { set_active(app, on); };
    hooks.command_begin_capture = [](uint64_t session, uint32_t pid, std::optional<std::string> bundle_id) {
        // A pid above the int32_t range turns negative here, which the capture treats as no
        // process: the program lookup is skipped and the snapshot is none.
        begin_capture(session, static_cast<int32_t>(pid), std::move(bundle_id));
    };
    app::overlay_neighbours().set_command_mode = [](fw::AppHandle& app, bool on) { set_active(app, on); };
    tray::menu_neighbours().email_start_from_button = [](fw::AppHandle& app) { email::start_from_button(app); };
    finalize::neighbours::slots().command_run = [](fw::AppHandle& app, uint64_t id, const std::string& instruction,
                                                   const std::optional<std::string>& previous) {
        return run(app, id, instruction, previous);
    };
    finalize::exit_hooks::slots().command_message = [](fw::AppHandle& app, const std::string& text) {
        message(app, text);
    };
}

// Clears the flag directly, not through set_active, so no event or toast is sent; dropping the
// receiver also closes a pending capture's channel.
void reset_for_tests() {
    ACTIVE.store(false);
    std::lock_guard lock(g_pending_mutex);
    g_pending.reset();
}

}  // namespace command
