// Positional key codes of the ANSI keyboard (the codes key events carry and
// the key poster takes), and their Linux evdev twins (X11 keycode = evdev + 8).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::keycodes {

// Positional code -> evdev code; none for a code without a key here.
std::optional<uint16_t> to_evdev(uint16_t code);
// evdev code -> positional code; none for keys without one.
std::optional<uint16_t> from_evdev(uint16_t evdev);

// Positional codes of the modifier keys.
inline constexpr uint16_t kCommand = 55, kShift = 56, kOption = 58, kControl = 59, kRightCommand = 54,
                          kRightShift = 60, kRightOption = 61, kRightControl = 62, kEscape = 53,
                          kCapsLock = 57;

// A key's name as the trigger grammar writes it ("A", "Escape", "F5", ...),
// none for codes without one.
std::optional<std::string_view> name_of(uint16_t code);
// The positional code of a key name; modifier names "Control", "Option",
// "Command", "Shift" give the left modifier key.
std::optional<uint16_t> code_of(std::string_view name);

}  // namespace platform::keycodes
