/*
 * Turns the shortcut settings into a Detector and runs its state machine over modifier, key and
 * mouse events. A trigger is a double tap, a hold or a chord; further shortcuts must be chords.
 * The event methods change only the detector's own state, and the modifier and key handlers return
 * actions for the caller to carry out. HotkeyController::configure builds a new detector, gives
 * the event source the chords to swallow, stores the detector behind detector_mutex and starts the
 * listener if it is not running.
 */
#include "hotkey.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include "hotkey_tap.h"
#include "logging.h"
#include "platform/key_events.h"
#include "platform/keycodes.h"
#include "textutil.h"

namespace hotkey {

namespace {

// Settings pasted from a document may carry no-break or ideographic spaces.
std::string_view trim_left(std::string_view s) { return textutil::trim_white_space_left(s); }
std::string_view trim(std::string_view s) { return textutil::trim_white_space(s); }
// Bytes outside A to Z pass unchanged, so symbols such as "⌘" still match in modifier_word.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::optional<Modifier> modifier_word(const std::string& lower) {
    if (lower == "cmd" || lower == "command" || lower == "meta" || lower == "super" || lower == "⌘")
        return Modifier::Command;
    if (lower == "opt" || lower == "option" || lower == "alt" || lower == "⌥") return Modifier::Option;
    if (lower == "ctrl" || lower == "control" || lower == "⌃") return Modifier::Control;
    if (lower == "shift" || lower == "⇧") return Modifier::Shift;
    return std::nullopt;
}

// The part must not be empty, because its first byte is read and written below. Unlisted names
// only get an upper-case first letter: "a" becomes "A" and "f5" becomes "F5".
std::string key_name(std::string_view part) {
    const std::string lower = ascii_lower(part);
    if (lower == "up" || lower == "arrowup") return "ArrowUp";
    if (lower == "down" || lower == "arrowdown") return "ArrowDown";
    if (lower == "left" || lower == "arrowleft") return "ArrowLeft";
    if (lower == "right" || lower == "arrowright") return "ArrowRight";
    if (lower == "esc" || lower == "escape") return "Escape";
    if (lower == "del" || lower == "delete") return "Delete";
    if (lower == "backspace") return "Backspace";
    if (lower == "tab") return "Tab";
    if (lower == "space" || lower == "spacebar") return "Space";
    if (lower == "enter" || lower == "return") return "Return";
    std::string out(part);
    out[0] = ascii_upper(out[0]);  // one character or many: the first is upper-cased
    return out;
}

// Parses what follows "combo:". "shift+cmd+a" gives Command and Shift with key "A". If several
// parts are keys, the last one wins; without a key or without a modifier there is no chord.
std::optional<Trigger> parse_combo(std::string_view rest) {
    std::vector<Modifier> mods;
    std::optional<std::string> key;
    size_t start = 0;
    while (true) {
        size_t plus = rest.find('+', start);
        std::string_view raw = rest.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        std::string_view part = trim(raw);
        if (part.empty()) {
            // A blank part that contains a space means the space bar, so "cmd+ " is Command+Space.
            // A part with no characters at all, as in "cmd+", names no key.
            if (raw.find(' ') != std::string_view::npos) key = "Space";
        } else if (auto m = modifier_word(ascii_lower(part))) {
            if (std::find(mods.begin(), mods.end(), *m) == mods.end()) mods.push_back(*m);
        } else {
            key = key_name(part);
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!key || mods.empty()) return std::nullopt;
    // Sorting makes chords written in a different order equal, since Trigger::operator== compares
    // the lists element by element.
    std::sort(mods.begin(), mods.end());
    return Trigger::combo(std::move(mods), std::move(*key));
}

// Tells configure whether the listener has already been started; stop_listening clears it after a
// successful stop.
std::atomic<bool> g_started{false};

}  // namespace

std::string_view modifier_name(Modifier m) {
    switch (m) {
        case Modifier::Command: return "Command";
        case Modifier::Option: return "Option";
        case Modifier::Control: return "Control";
        case Modifier::Shift: return "Shift";
    }
    return "?";
}

// Compares only the fields its kind uses: modifiers and key for a chord, the single modifier for a
// tap or hold.
bool Trigger::operator==(const Trigger& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::Combo) return mods == o.mods && key == o.key;
    return modifier == o.modifier;
}

std::string debug(const Trigger& t) {
    switch (t.kind) {
        case Trigger::Kind::DoubleTap: return fmt::format("DoubleTap({})", modifier_name(t.modifier));
        case Trigger::Kind::Hold: return fmt::format("Hold({})", modifier_name(t.modifier));
        case Trigger::Kind::Combo: {
            std::string mods;
            for (size_t i = 0; i < t.mods.size(); ++i) {
                if (i) mods += ", ";
                mods += modifier_name(t.mods[i]);
            }
            // Dumping the key as JSON adds the quotes and escapes special characters.
            return fmt::format("Combo {{ mods: [{}], key: {} }}", mods, nlohmann::json(t.key).dump());
        }
    }
    return "?";
}

std::string_view cmd_name(HotkeyCmd c) {
    switch (c) {
        case HotkeyCmd::Toggle: return "Toggle";
        case HotkeyCmd::Start: return "Start";
        case HotkeyCmd::Stop: return "Stop";
        case HotkeyCmd::Finish: return "Finish";
        case HotkeyCmd::AssistantToggle: return "AssistantToggle";
        case HotkeyCmd::CommandModeToggle: return "CommandModeToggle";
        case HotkeyCmd::PolishSelection: return "PolishSelection";
        case HotkeyCmd::SummarizeSelection: return "SummarizeSelection";
        case HotkeyCmd::MeetingHelperToggle: return "MeetingHelperToggle";
        case HotkeyCmd::Unavailable: return "Unavailable";
    }
    return "?";
}

// Does not fail: an empty setting means a double Control tap, and an unknown id or malformed chord
// logs a warning and gives the same. The fixed ids are matched with their exact case.
Trigger parse_trigger(std::string_view spec) {
    const std::string_view id = trim(spec);
    if (id.empty() || id == "double-control") return Trigger::double_tap(Modifier::Control);
    if (id == "double-option") return Trigger::double_tap(Modifier::Option);
    if (id == "double-command") return Trigger::double_tap(Modifier::Command);
    if (id == "double-shift") return Trigger::double_tap(Modifier::Shift);
    if (id == "hold-option") return Trigger::hold(Modifier::Option);
    if (id == "hold-command") return Trigger::hold(Modifier::Command);
    if (id == "hold-control") return Trigger::hold(Modifier::Control);
    // Only the left side is trimmed here, because a trailing space may be the chord's key, as in
    // "combo:cmd+ ".
    const std::string_view left = trim_left(spec);
    if (left.size() > 5 && left.starts_with("combo:"))
        if (auto t = parse_combo(left.substr(6))) return *t;
    // The replace handler keeps the dump from throwing when the setting is not valid UTF-8.
    logging::warn("[hotkey] unknown hotkey id {} — using ⌃⌃",
                  nlohmann::json(std::string(id)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return Trigger::double_tap(Modifier::Control);
}

// Gives 0 when the times are out of order, so the subtraction cannot wrap to a huge unsigned
// value. Fractions are cut off: 30.9 ms counts as 30.
uint64_t elapsed_ms(Instant earlier, Instant later) {
    if (later <= earlier) return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count());
}

// Consumes the detector and returns it, so calls can be chained on a temporary. A shortcut that is
// refused leaves the detector as it was and costs only a warning.
Detector Detector::with_shortcut(const std::optional<Trigger>& shortcut, HotkeyCmd cmd) && {
    if (!shortcut) return std::move(*this);
    if (*shortcut == trigger) {
        logging::warn("[hotkey] the {} shortcut is the dictation shortcut — it has no shortcut", cmd_name(cmd));
        return std::move(*this);
    }
    if (shortcut->kind != Trigger::Kind::Combo) {
        logging::warn("[hotkey] {} shortcut {} is not a chord — ignored", cmd_name(cmd), debug(*shortcut));
        return std::move(*this);
    }
    Mods mods;
    // Each modifier takes the bit at its enum value, which turns the list into the set that key
    // events are compared with.
    for (auto m : shortcut->mods) mods.bits |= uint8_t(1u << uint8_t(m));
    // The first shortcut to claim a chord keeps it, so the order of the calls in build_detector
    // sets the priority.
    for (const auto& b : shortcuts) {
        if (b.mods == mods && b.key == shortcut->key) {
            logging::warn("[hotkey] the {} shortcut is already taken — it has no shortcut", cmd_name(cmd));
            return std::move(*this);
        }
    }
    shortcuts.push_back({mods, shortcut->key, cmd});
    return std::move(*this);
}

// Compares the new modifier set with the held one to find what was pressed and released. For a
// double tap, a press at 0 ms, a release at 80, a press at 200 and a release at 280 send Toggle:
// the presses are 200 ms apart and the second lasts 80 ms.
Actions Detector::on_modifiers(Mods now_held, Instant now) {
    const Mods pressed = now_held.minus(held);
    const Mods released = held.minus(now_held);
    // A chord is over once its modifiers change: the latch that keeps a held
    // chord key's repeats from firing again is not left waiting for that
    // key's own release, which a key grabbed for the chord may never report.
    if (!pressed.empty() || !released.empty()) {
        combo_latched = false;
        chord_latched = false;
    }
    Actions actions;
    const Modifier m = trigger.modifier;
    if (trigger.kind == Trigger::Kind::DoubleTap) {
        // The modifier must be pressed while no other is down, so it does not count as a tap when
        // it joins a larger combination.
        if (pressed.has(m) && now_held.only(m)) {
            if (last_press) {
                const uint64_t ms = elapsed_ms(*last_press, now);
                // A gap outside 31 to 499 ms is not a second tap; that press becomes a new first
                // press below.
                if (ms >= 31 && ms <= 499) {
                    last_press.reset();
                    pending = now;
                    // This early return must store the held set too, or the next event would be
                    // compared with an outdated one and the release could be missed.
                    held = now_held;
                    return actions;
                }
            }
            last_press = now;
            actions.push_back(Action::request_capture());
        } else if (!pressed.empty()) {
            // A press that adds another modifier ends the gesture, so the following release does
            // not toggle.
            last_press.reset();
            pending.reset();
            down = false;
        }
        if (released.has(m)) {
            auto p = pending;
            pending.reset();
            // The second press must also be short. Toggle is sent on its release, which leaves
            // time for another key to cancel it.
            if (p && elapsed_ms(*p, now) < 400) actions.push_back(Action::send(HotkeyCmd::Toggle));
            // A first press held for 400 ms or more is no tap. After a press at 0 and a release at
            // 420, a press at 450 starts over, although the gap alone would fit.
            if (last_press && elapsed_ms(*last_press, now) >= 400) last_press.reset();
            down = false;
            if (started) {
                started = false;
                actions.push_back(Action::send(HotkeyCmd::Stop));
            }
        }
    } else if (trigger.kind == Trigger::Kind::Hold) {
        if (pressed.has(m) && now_held.only(m)) {
            down = true;
            // Capture is requested at once, but the hold counts only if on_hold_expiry accepts it
            // when the 250 ms timer ends.
            actions.push_back(Action::request_capture());
            actions.push_back(Action::hold_timer(m, 250));
        } else if (!pressed.empty()) {
            // Another modifier cancels a hold still waiting for its timer. One that has started
            // goes on until its own modifier is released.
            down = false;
        }
        if (released.has(m)) {
            down = false;
            // Stop is sent only if the hold really started, so a short press sends no command.
            if (started) {
                started = false;
                actions.push_back(Action::send(HotkeyCmd::Stop));
            }
        }
    }
    held = now_held;
    return actions;
}

// A press of a key, even one without a name, breaks a tap or hold in progress, so Control+C is not
// taken for a tap. A chord needs exactly its modifiers: Command+Shift+A does not fire Command+A.
Actions Detector::on_key_press(const std::optional<std::string>& key, Mods now_held) {
    last_press.reset();
    pending.reset();
    down = false;
    if (!key) return {};
    for (const auto& b : shortcuts) {
        if (b.key == *key && b.mods == now_held) {
            // A held key repeats its press. The first one sends the command; the repeats are still
            // swallowed so that they do not reach the focused application.
            if (!chord_latched) {
                chord_latched = true;
                return {Action::send(b.cmd), Action::swallow()};
            }
            return {Action::swallow()};
        }
    }
    // The trigger chord comes after the shortcuts and has a latch of its own.
    if (trigger.kind == Trigger::Kind::Combo && trigger.key == *key) {
        Mods mods;
        for (auto m : trigger.mods) mods.bits |= uint8_t(1u << uint8_t(m));
        if (mods == now_held) {
            if (!combo_latched) {
                combo_latched = true;
                return {Action::send(HotkeyCmd::Toggle), Action::swallow()};
            }
            return {Action::swallow()};
        }
    }
    return {};
}

void Detector::on_key_release() {
    combo_latched = false;
    chord_latched = false;
}

// A modifier held for a click, as in a Command-click, is neither a first tap nor the start of a
// hold. A hold that has already started is not affected.
void Detector::on_mouse_press() {
    last_press.reset();
    down = false;
}

// True means the hold takes effect: the modifier is still down, alone and undisturbed. Setting
// started is what makes its release in on_modifiers send Stop.
bool Detector::on_hold_expiry(Modifier m) {
    if (down && held.only(m) && !started) {
        started = true;
        down = false;
        last_press.reset();
        return true;
    }
    down = false;
    return false;
}

// Allocated once and not freed, so a thread still running at exit does not meet a destroyed mutex.
std::mutex& detector_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Hold detector_mutex while using the slot, since configure replaces its content. It is empty
// until the first configure.
std::optional<Detector>& detector_slot() {
    static auto* d = new std::optional<Detector>;
    return *d;
}

namespace {
// The prefix test comes first because parse_trigger would turn an empty setting into a double
// Control tap. The kind test then drops a malformed chord, which comes back as that same fallback.
std::optional<Trigger> chord_of(const std::string& spec) {
    if (!trim_left(spec).starts_with("combo:")) return std::nullopt;
    Trigger t = parse_trigger(spec);
    if (t.kind != Trigger::Kind::Combo) return std::nullopt;
    return t;
}
std::string debug_opt(const std::optional<Trigger>& t) { return t ? "Some(" + debug(*t) + ")" : "None"; }
}  // namespace

Detector build_detector(const TriggerSettings& s) {
    Trigger trigger = parse_trigger(s.trigger);
    auto command_mode = chord_of(s.command_mode);
    auto assistant = chord_of(s.assistant);
    auto polish = chord_of(s.polish);
    auto summarize = chord_of(s.summarize);
    auto meeting = chord_of(s.meeting_helper);
    logging::info("[hotkey] trigger {} (command mode: {}, assistant: {}, polish: {}, summarize: {}, meeting helper: {})",
                  debug(trigger), debug_opt(command_mode), debug_opt(assistant), debug_opt(polish),
                  debug_opt(summarize), debug_opt(meeting));
    // Earlier entries win a shared chord: if command mode and polish have the same one, polish
    // gets none.
    return Detector(trigger)
        .with_shortcut(command_mode, HotkeyCmd::CommandModeToggle)
        .with_shortcut(assistant, HotkeyCmd::AssistantToggle)
        .with_shortcut(polish, HotkeyCmd::PolishSelection)
        .with_shortcut(summarize, HotkeyCmd::SummarizeSelection)
        .with_shortcut(meeting, HotkeyCmd::MeetingHelperToggle);
}

namespace {
// Converts the detector's own bits into the event flag bits of macOS; Command with Shift gives
// 0x120000.
uint64_t flags_of(Mods m) {
    uint64_t f = 0;
    if (m.has(Modifier::Command)) f |= 0x100000;
    if (m.has(Modifier::Option)) f |= 0x80000;
    if (m.has(Modifier::Control)) f |= 0x40000;
    if (m.has(Modifier::Shift)) f |= 0x20000;
    return f;
}
}  // namespace

// Lists the chords the event source should keep from other applications. A key without a key code
// is left out, and a tap or hold trigger adds nothing, because it is made of modifiers alone.
std::vector<platform::key_events::Source::Chord> swallowed_chords(const Detector& d) {
    std::vector<platform::key_events::Source::Chord> out;
    for (const auto& b : d.shortcuts)
        if (auto code = platform::keycodes::code_of(b.key)) out.push_back({flags_of(b.mods), *code});
    if (d.trigger.kind == Trigger::Kind::Combo) {
        Mods m;
        for (auto x : d.trigger.mods) m.bits |= uint8_t(1u << uint8_t(x));
        if (auto code = platform::keycodes::code_of(d.trigger.key)) out.push_back({flags_of(m), *code});
    }
    return out;
}

void HotkeyController::configure(const TriggerSettings& s) {
    Detector d = build_detector(s);
    // The list must be taken before the detector is moved into its slot. Without an event source
    // this step is skipped.
    if (auto source = platform::key_events::system()) source->set_swallowed(swallowed_chords(d));
    {
        std::lock_guard lock(detector_mutex());
        detector_slot() = std::move(d);
    }
    // The exchange lets just one caller start the listener, even if two configure at once. The
    // detector is already stored by then, so the listener finds it from its first event.
    if (!g_started.exchange(true)) {
        start_once();
        logging::info("Hotkey controller started");
    }
}

// On failure the started flag stays set, so a later configure does not start a second listener
// beside one that may still be running. After a successful stop, the next configure starts it
// again.
bool stop_listening(std::chrono::milliseconds limit) {
    if (!macos::stop_tap_thread(limit)) return false;
    g_started.store(false);
    return true;
}

// Empties only the detector slot; the listener and its started flag are left as they are.
void reset_for_tests() {
    std::lock_guard lock(detector_mutex());
    detector_slot().reset();
}

}  // namespace hotkey
