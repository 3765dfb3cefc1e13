// Trigger keys: the grammar of trigger and chord settings, the key detector
// that turns modifier changes, key presses and mouse presses into hotkey
// commands, and the controller that (re)configures it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chan.h"
#include "platform/key_events.h"

namespace hotkey {

using Instant = std::chrono::steady_clock::time_point;

// Sort order of a chord's modifiers.
enum class Modifier : uint8_t { Command = 0, Option = 1, Control = 2, Shift = 3 };

// A set of modifiers as a bit mask (bit = 1 << Modifier).
struct Mods {
    uint8_t bits = 0;
    static Mods of(std::initializer_list<Modifier> ms) {
        Mods m;
        for (auto x : ms) m.bits |= uint8_t(1u << uint8_t(x));
        return m;
    }
    bool has(Modifier m) const { return bits & (1u << uint8_t(m)); }
    bool empty() const { return bits == 0; }
    bool only(Modifier m) const { return bits == (1u << uint8_t(m)); }
    Mods operator&(Mods o) const { return Mods{uint8_t(bits & o.bits)}; }
    Mods minus(Mods o) const { return Mods{uint8_t(bits & ~o.bits)}; }
    bool operator==(const Mods&) const = default;
};

std::string_view modifier_name(Modifier m);

struct Trigger {
    enum class Kind : uint8_t { DoubleTap, Hold, Combo } kind = Kind::DoubleTap;
    Modifier modifier = Modifier::Control;  // DoubleTap and Hold
    std::vector<Modifier> mods;             // Combo: sorted, unique, non-empty
    std::string key;                        // Combo: non-empty

    static Trigger double_tap(Modifier m) { return {Kind::DoubleTap, m, {}, {}}; }
    static Trigger hold(Modifier m) { return {Kind::Hold, m, {}, {}}; }
    static Trigger combo(std::vector<Modifier> mods, std::string key) {
        return {Kind::Combo, Modifier::Control, std::move(mods), std::move(key)};
    }
    bool operator==(const Trigger& o) const;
};

// "DoubleTap(Control)", "Hold(Option)", `Combo { mods: [Option, Control], key: "C" }`.
std::string debug(const Trigger& t);

enum class HotkeyCmd : uint8_t {
    Toggle,
    Start,
    Stop,
    Finish,
    AssistantToggle,
    CommandModeToggle,
    PolishSelection,
    SummarizeSelection,
    MeetingHelperToggle,
    Unavailable,
};
std::string_view cmd_name(HotkeyCmd c);

struct Action {
    enum class Kind : uint8_t { Send, RequestCapture, HoldTimer, Swallow } kind;
    HotkeyCmd cmd = HotkeyCmd::Toggle;     // Send
    Modifier modifier = Modifier::Control;  // HoldTimer
    uint32_t delay_ms = 0;                  // HoldTimer

    static Action send(HotkeyCmd c) { return {Kind::Send, c, Modifier::Control, 0}; }
    static Action request_capture() { return {Kind::RequestCapture}; }
    static Action hold_timer(Modifier m, uint32_t ms) { return {Kind::HoldTimer, HotkeyCmd::Toggle, m, ms}; }
    static Action swallow() { return {Kind::Swallow}; }
    bool operator==(const Action&) const = default;
};
using Actions = std::vector<Action>;

// Never fails: an unusable id gives DoubleTap(Control) (with a warn line).
Trigger parse_trigger(std::string_view spec);

// Whole milliseconds from `earlier` to `later`; 0 when the clock went back.
uint64_t elapsed_ms(Instant earlier, Instant later);

struct Binding {
    Mods mods;
    std::string key;
    HotkeyCmd cmd;
};

class Detector {
public:
    Detector() = default;
    explicit Detector(Trigger trigger) : trigger(std::move(trigger)) {}

    // Adds one chord binding (see the rules in hotkey.cpp).
    Detector with_shortcut(const std::optional<Trigger>& shortcut, HotkeyCmd cmd) &&;

    Actions on_modifiers(Mods now_held, Instant now);
    // `key`: the key's name, none for a key code without one.
    Actions on_key_press(const std::optional<std::string>& key, Mods held);
    void on_key_release();
    void on_mouse_press();
    // True when the hold started a recording (the caller then sends Start).
    bool on_hold_expiry(Modifier m);

    std::vector<Binding> shortcuts;
    Trigger trigger = Trigger::double_tap(Modifier::Control);
    std::optional<Instant> last_press;
    std::optional<Instant> pending;
    Mods held;
    bool down = false;
    bool started = false;
    bool combo_latched = false;
    bool chord_latched = false;
};

// The process-wide detector slot: empty until the first configuration.
std::mutex& detector_mutex();
std::optional<Detector>& detector_slot();  // guarded by detector_mutex()

// The six trigger settings in the order `configure` takes them.
struct TriggerSettings {
    std::string trigger, command_mode, assistant, polish, summarize, meeting_helper;
};

// Builds the detector the settings describe (steps 1-4 of a configuration).
Detector build_detector(const TriggerSettings& s);

// The chord presses the detector swallows, for the key layer.
std::vector<platform::key_events::Source::Chord> swallowed_chords(const Detector& d);

using CmdSender = chan::Sender<HotkeyCmd>;

class HotkeyController {
public:
    explicit HotkeyController(CmdSender sender) : sender_(std::move(sender)) {}
    // Rebuilds the detector; the first call in the process starts the event
    // tap thread.
    void configure(const TriggerSettings& s);
    void start_once();

private:
    CmdSender sender_;
};

// Tests: empty the detector slot.
void reset_for_tests();

// At quit: the event tap thread ends before the process does (its callback
// reads state that static destruction takes away). Waits up to `limit`;
// false when the thread did not end in time. A later `configure` starts a
// new thread.
bool stop_listening(std::chrono::milliseconds limit);

}  // namespace hotkey
