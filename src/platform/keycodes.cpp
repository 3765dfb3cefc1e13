/*
 * Translates key codes to evdev codes and key names, and back, by scanning one constant table from
 * the front. The lookups share no mutable state, so they can be called from several threads and in
 * no set order. A miss is an empty optional, since 0 is a real code (the A key).
 */
#include "platform/keycodes.h"

#include <array>
#include <utility>

namespace platform::keycodes {

namespace {

struct Key {
    uint16_t code;
    uint16_t evdev;
    std::string_view name;  // empty: no name
};

// Codes and evdev values each occur once, so to_evdev and from_evdev undo each other. A new row
// must keep this, because the first match wins. Codes 54 to 62, the modifiers and Caps Lock, carry
// no name.
constexpr Key kKeys[] = {
    {0, 30, "A"},   {1, 31, "S"},   {2, 32, "D"},   {3, 33, "F"},   {4, 35, "H"},   {5, 34, "G"},
    {6, 44, "Z"},   {7, 45, "X"},   {8, 46, "C"},   {9, 47, "V"},   {11, 48, "B"},  {12, 16, "Q"},
    {13, 17, "W"},  {14, 18, "E"},  {15, 19, "R"},  {16, 21, "Y"},  {17, 20, "T"},  {18, 2, "1"},
    {19, 3, "2"},   {20, 4, "3"},   {21, 5, "4"},   {22, 7, "6"},   {23, 6, "5"},   {24, 13, "="},
    {25, 10, "9"},  {26, 8, "7"},   {27, 12, "-"},  {28, 9, "8"},   {29, 11, "0"},  {30, 27, "]"},
    {31, 24, "O"},  {32, 22, "U"},  {33, 26, "["},  {34, 23, "I"},  {35, 25, "P"},  {36, 28, "Return"},
    {37, 38, "L"},  {38, 36, "J"},  {39, 40, "'"},  {40, 37, "K"},  {41, 39, ";"},  {42, 43, "\\"},
    {43, 51, ","},  {44, 53, "/"},  {45, 49, "N"},  {46, 50, "M"},  {47, 52, "."},  {48, 15, "Tab"},
    {49, 57, "Space"}, {50, 41, "`"}, {51, 14, "Backspace"}, {53, 1, "Escape"},
    {54, 126, ""},  {55, 125, ""},  {56, 42, ""},   {57, 58, ""},   {58, 56, ""},   {59, 29, ""},
    {60, 54, ""},   {61, 100, ""},  {62, 97, ""},
    {96, 63, "F5"}, {97, 64, "F6"}, {98, 65, "F7"}, {99, 61, "F3"}, {100, 66, "F8"}, {101, 67, "F9"},
    {103, 87, "F11"}, {109, 68, "F10"}, {111, 88, "F12"}, {117, 111, "Delete"}, {118, 62, "F4"},
    {120, 60, "F2"}, {122, 59, "F1"}, {123, 105, "ArrowLeft"}, {124, 106, "ArrowRight"},
    {125, 108, "ArrowDown"}, {126, 103, "ArrowUp"},
};

}  // namespace

std::optional<uint16_t> to_evdev(uint16_t code) {
    for (const auto& k : kKeys)
        if (k.code == code) return k.evdev;
    return std::nullopt;
}

std::optional<uint16_t> from_evdev(uint16_t evdev) {
    for (const auto& k : kKeys)
        if (k.evdev == evdev) return k.code;
    return std::nullopt;
}

// The view points into a string literal, so it stays valid. A nameless row counts as a miss: 59
// gives none, although code_of("Control") gives 59.
std::optional<std::string_view> name_of(uint16_t code) {
    for (const auto& k : kKeys)
        if (k.code == code && !k.name.empty()) return k.name;
    return std::nullopt;
}

std::optional<uint16_t> code_of(std::string_view name) {
    if (name == "Control") return kControl;
    if (name == "Option") return kOption;
    if (name == "Command") return kCommand;
    if (name == "Shift") return kShift;
    for (const auto& k : kKeys)
        if (k.name == name) return k.code;
    // A lowercase letter is retried as its capital: "a" becomes "A" and gives 0. The capital fails
    // this test, so the recursion stops there.
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
        const char up[2] = {char(name[0] - 'a' + 'A'), 0};
        return code_of(std::string_view(up, 1));
    }
    return std::nullopt;
}

}  // namespace platform::keycodes
