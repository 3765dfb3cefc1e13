// What guards and measures the keys the writers post into another
// application (the focus rule, the key gate, backspace runs and the count of
// keystrokes that delete a text), the return to the application the user had
// moved to, and the active transcription path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "finalize/contract.h"
#include "keyboard.h"

namespace app {
struct AppState;
}

namespace finalize::pipeline {

// Where keyboard focus is instead of the dictation's application.
struct Elsewhere {
    enum class Kind : uint8_t { App, Unknown };
    Kind kind = Kind::Unknown;
    int32_t pid = 0;  // for App

    static Elsewhere app(int32_t pid) { return {Kind::App, pid}; }
    static Elsewhere unknown() { return {Kind::Unknown, 0}; }
    bool operator==(const Elsewhere&) const = default;
};
// "pid 42", or "an unknown app (no app reads as frontmost)".
std::string describe(const Elsewhere& where);

// None when keys for `pid` may be posted now. Reads the frontmost
// application and the owner of the focused element afresh each time; a pid
// of 0 is never gated.
std::optional<Elsewhere> focus_elsewhere(uint32_t pid);

// The process of the focused element, when there is one.
std::optional<int32_t> focused_pid();
// The rule itself, on the two reads: the frontmost application's pid and
// the pid owning the focused element (each none when it cannot be told).
std::optional<Elsewhere> focus_rule(uint32_t pid, std::optional<int32_t> frontmost, std::optional<int32_t> focused);

// The same rule as a guard for the keyboard worker, which calls it right
// before each ⌘V and each chunk of typed text.
keyboard::Guard keys_gate(uint32_t pid);

enum class SendResult : uint8_t { Sent, FocusElsewhere, NotConfirmed };

// Posts `count` Backspace presses to `pid`'s application (to whichever has
// focus for pid 0) and waits for the worker to confirm them, at most
// 3000 + 15 × count ms. `label` names the purpose in log lines.
SendResult send_backspaces(const keyboard::KeyboardHandle& keyboard, uint32_t pid, uint32_t count,
                           std::string_view label);

// How many Backspace presses delete `text`: its extended grapheme clusters.
std::size_t keystrokes_for(std::string_view text);
// The same for `text` at the end of `field`, counted the way the field's
// toolkit deletes when its rule is known (GTK takes one character a press
// in most scripts); the grapheme clusters otherwise.
std::size_t keystrokes_for(std::string_view text, const axcaret::Element& field);

// After a landed write: brings the application the user had moved to back
// to the front, when the write's application is still in front.
void return_to_away(const Contract& contract);

// Records the transcription path ("remote", "on-device", "fallback") while
// `dictation_id` is the current dictation.
void set_active_path(app::AppState& state, uint64_t dictation_id, std::string_view path);
void set_active_path(platform::framework::AppHandle& app, uint64_t dictation_id, std::string_view path);

}  // namespace finalize::pipeline
