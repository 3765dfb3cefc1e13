// The system side of the trigger keys: the event tap thread and its
// callback, the execution of the detector's actions, the press-to-talk hold
// timer and watcher, and the focus capture at the first press.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "axcaret.h"
#include "hotkey.h"
#include "platform/key_events.h"

namespace hotkey::macos {

Mods mods_from_flags(uint64_t flags);

// The tap's callback: true when the event is swallowed.
bool tap_callback(const platform::key_events::Event& event);
// Runs the detector's actions for an event that happened at `at` (a hold's
// timer counts from then).
bool run_actions(const Actions& actions, Instant at);
void send(HotkeyCmd cmd);
void resync_physical();
void reenable_timer_callback();
// Ends the tap thread (its tap stops, a retry wait is cut short) and waits
// up to `limit` for it; false when it did not end in time.
bool stop_tap_thread(std::chrono::milliseconds limit);
void watch_hold(Modifier m);

// The recording flag of the running program (set once at start-up).
void set_recording_flag(std::shared_ptr<std::atomic<bool>> flag);

// Stamps for the start set-up: wall-clock milliseconds (0 = none).
std::atomic<uint64_t>& trigger_time();
std::atomic<uint64_t>& first_tap_time();
std::atomic<uint64_t>& capture_duration_ms();

// The capture handshake: requests counted by the tap, served by the capture
// thread.
struct CaptureHandshake {
    std::mutex mutex;
    uint64_t requested = 0;
    uint64_t served = 0;
    std::condition_variable cv;
};
CaptureHandshake& capture_handshake();

// What the capture took: the front process id, the focused field and the
// text around the caret. Each is taken (emptied) by its reader.
using Element = axcaret::Element;
std::atomic<int32_t>& captured_pid();
std::optional<Element> take_captured_field();
std::optional<std::string> take_captured_anchor();

// What the capture needs of the desktop; unset parts give "none". By default
// the workspace and the caret helpers (`default_capture_hooks`).
struct CaptureHooks {
    std::function<std::optional<int32_t>()> frontmost_pid;
    std::function<void(int32_t pid)> wake_ax_tree;
    std::function<std::optional<Element>()> save_field;
    // The text around the caret of `field` (the one just saved), or of the
    // focused element when none was.
    std::function<std::optional<std::string>(const std::optional<Element>& field, size_t before, size_t after)>
        read_anchor;
};
void set_capture_hooks(CaptureHooks hooks);
CaptureHooks default_capture_hooks();

// A keystroke of another application for the correction follower: class
// (0 typed, 1 deletion, 2 paste, 3 other; 4 a mouse button press), printable
// count, press time.
struct Keystroke {
    uint8_t kind = 3;
    uint8_t printable = 0;
    Instant at;
    bool operator==(const Keystroke& o) const { return kind == o.kind && printable == o.printable; }
};
void set_keystroke_sink(std::function<void(const Keystroke&)> sink);
// The report a key press makes (exposed for its table of cases).
Keystroke classify_keystroke(const std::optional<std::string>& key, Mods held, const std::u16string& text, Instant at);

// Milliseconds since the tap last saw a key go down, in any application
// (keys posted by programs included); the maximum when none was seen yet.
// The typing-burst wait before a write reads it.
uint64_t ms_since_last_key_down();
void reset_last_key_down_for_tests();

// Tests: the pause between two failed tap creations (5 s).
void set_retry_delay_for_tests(std::chrono::milliseconds d);

}  // namespace hotkey::macos

namespace focus::macos {
// The front application's process id, none when there is none.
std::optional<int32_t> frontmost_pid();
// A text property ("bundleIdentifier", "localizedName") of a running
// application, none when there is no such application or property.
std::optional<std::string> running_app_string(int32_t pid, std::string_view property);
}  // namespace focus::macos
