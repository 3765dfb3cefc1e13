// The "overlay" window: the recording pill shown while a dictation runs and
// the idle bar between dictations. Its creation, the main-thread bridge, the
// two ways it becomes visible (`show_overlay`, `rest_overlay`), the idle
// bar's placement per screen, the commands of the overlay page and the
// audio-level meter that drives the pill's level display.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "barplace.h"
#include "commands.h"
#include "platform/framework.h"

namespace app {

namespace fw = platform::framework;

inline constexpr const char* kOverlay = "overlay";

// ---- Time and threads, replaceable by tests -------------------------------

struct OverlayTiming {
    // Sleeps on the calling thread (the first rest, the meter).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Runs a task on another thread of its own.
    std::function<void(std::function<void()>)> spawn;
    // Runs `task` on the main thread and waits at most `timeout` for it;
    // false when it did not finish in time or could not be posted.
    std::function<bool(fw::AppHandle&, std::function<void()>, std::chrono::milliseconds)> run_on_main;
    // Whole seconds since the Unix epoch (0 before it).
    std::function<uint64_t()> unix_seconds;
};
OverlayTiming& overlay_timing();
// The application is ending: the overlay's threads stop touching it.
void detach_overlay();
bool overlay_detached();
// Back to the real clock and threads, and every process-wide overlay record
// (flags, placements, drag, snooze, the app handle slot) cleared.
void reset_overlay_for_tests();

// ---- The window -------------------------------------------------------------

// The window's attributes: 440 × 80, undecorated, transparent, no shadow,
// above the others, not focused, on every workspace, visible (parked off
// screen right after creation).
fw::WindowConfig overlay_window_config();

// Once, from the set-up callback on the main thread: creates and prepares the
// window, attaches the bar watcher, starts the first rest and subscribes to
// "overlay-done" and "auth-status-changed".
void setup_overlay(fw::AppHandle& app);

// Turns the window into a panel that never takes focus or activation
// (idempotent; applied again at every show).
void make_overlay_nonactivating(fw::AppHandle& app);
// Makes an already shown window join the workspace in view.
void rejoin_all_spaces(fw::AppHandle& app);
// Pointer events reach the window (on) or pass through it.
void set_overlay_interactive(fw::AppHandle& app, bool on);

// Runs `task` on the main thread and waits for it, at most 2 s; false (with a
// warning) when the wait timed out or the task could not be posted. The task
// may still run later.
bool on_main_thread_sync(fw::AppHandle& app, std::function<void()> task);

// Shows the window without taking the keyboard focus from the window that
// has it.
void show_overlay_keeping_key(fw::AppHandle& app);
// The recording pill (called by the dictation's start).
void show_overlay(fw::AppHandle& app);
// The overlay at rest: the idle bar when it is wanted, else hidden.
void rest_overlay(fw::AppHandle& app);
// True exactly while the window shows the idle bar at rest.
bool bar_at_rest();

// ---- The idle bar and its placement ------------------------------------------

struct Anchor {
    double x = 0, y = 0;
    bool operator==(const Anchor&) const = default;
};
struct Placement {
    barplace::Frame frame;
    Anchor anchor;
};
struct ActiveScreen {
    barplace::Frame frame;
    double scale = 1;
};
struct WindowRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowRect&) const = default;
};

bool bar_wanted(fw::AppHandle& app);
void refresh_bar(fw::AppHandle& app);
// {"hotkey", "last", "polish", "style"} of the idle bar.
nlohmann::json bar_rest_payload(fw::AppHandle& app);

// The visible frame of the screen under the focused element of `pid` (or
// of its focused window), else the main screen's. The element's bounds are
// asked of the accessibility helper on a thread of its own, waited for at
// most `helper_wait` (none on the main thread); past that the last answer
// for `pid` stands, or the main screen.
std::optional<ActiveScreen> active_screen_frame(std::optional<int> pid,
                                                std::chrono::milliseconds helper_wait = std::chrono::milliseconds{0});
std::vector<barplace::Frame> visible_frames();
Anchor bar_anchor_on(const barplace::Frame& frame);
std::filesystem::path bar_places_path();

// Where a window of (width, height) stands around `anchor` on `frame`, kept
// on the frame when `clamp`.
WindowRect window_rect_for(const barplace::Frame& frame, Anchor anchor, double width, double height,
                           bool clamp = true);

void place_bar(fw::AppHandle& app);
void size_bar(fw::AppHandle& app, bool hover, std::optional<double> width, std::optional<double> height);
void place_overlay(fw::AppHandle& app, double height);
void emit_direction(fw::AppHandle& app, const barplace::Frame& frame, double x, double y);
nlohmann::json direction_payload(bool down, barplace::Side side);
// Another application came to the front while the bar rests: re-place it.
void bar_app_activated(fw::AppHandle& app);

std::optional<Placement> bar_placement();
std::optional<Placement> pill_placement();
// The end of "hide for an hour", in whole seconds since the Unix epoch.
uint64_t snooze_deadline();
void set_snooze_deadline(uint64_t deadline);
// Forgets the bar's place on its current screen (saving the file) and puts
// it at the default place there.
void forget_bar_place(fw::AppHandle& app);

// ---- Commands of the overlay page and the bar --------------------------------

commands::Outcome cmd_overlay_ready(commands::Call& call);
commands::Outcome cmd_fit_overlay(commands::Call& call);
commands::Outcome cmd_bar_drag(commands::Call& call);
commands::Outcome cmd_bar_menu(commands::Call& call);
commands::Outcome cmd_bar_toggle(commands::Call& call);
commands::Outcome cmd_bar_copy_last(commands::Call& call);
commands::Outcome cmd_bar_open_settings(commands::Call& call);
commands::Outcome cmd_get_last_dictation_app(commands::Call& call);
commands::Outcome cmd_command_mode_set(commands::Call& call);

// What the bar reaches of the dictation session and of command mode, which
// live elsewhere: a click on the bar starts or stops a dictation; command
// mode on or off. Empty slots do nothing.
struct OverlayNeighbours {
    std::function<void(fw::AppHandle&)> toggle_recording;
    std::function<void(fw::AppHandle&, bool on)> set_command_mode;
};
OverlayNeighbours& overlay_neighbours();

// ---- The audio-level meter ------------------------------------------------------

// The root mean square of the last (at most) 800 samples, capped at 1; 0 for
// fewer than 100 samples.
float audio_level(std::span<const float> samples);
// Emits "audio-level" with the level of the recording's newest samples.
void emit_audio_level(fw::AppHandle& app);
// The meter's thread body, for the life of the process: every 50 ms while a
// dictation records one "audio-level"; otherwise a check every 500 ms.
void start_audio_level_monitor(fw::AppHandle& app);

}  // namespace app
