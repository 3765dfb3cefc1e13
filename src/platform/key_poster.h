// Posting keys to other applications. Key codes are the positional codes of
// the ANSI keyboard (the same codes the key events carry, see key_events.h);
// each implementation maps them to its own keys. Modifier flags use the same
// bits as key events: 0x100000 Command, 0x80000 Option, 0x40000 Control,
// 0x20000 Shift. On X11 the Command flag is posted as Control, the key that
// pastes there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::key_poster {

inline constexpr uint64_t kCommandFlag = 0x100000;
inline constexpr uint16_t kBackspaceCode = 51;

// Types text and clicks Backspace into whatever has the keyboard focus.
class Simulator {
public:
    virtual ~Simulator() = default;
    // Types the whole text (one text event where possible, else a key click
    // per character).
    virtual std::expected<void, std::string> text(std::string_view utf8) = 0;
    virtual std::expected<void, std::string> click_backspace() = 0;
};

enum class Layout { Current, AsciiCapable };

class Poster {
public:
    virtual ~Poster() = default;
    // A keyboard simulator, or why none can be made.
    virtual std::expected<std::unique_ptr<Simulator>, std::string> make_simulator() = 0;
    // Posts one key event to the focused application; false when the event
    // cannot be created. The application sees exactly `flags`: modifier keys
    // the user holds are let go before a key-down and pressed again after
    // its key-up.
    virtual bool post_key(uint16_t code, bool down, uint64_t flags) = 0;
    // Posts one key event to the process with that id.
    virtual bool post_key_to_pid(int32_t pid, uint16_t code, bool down, uint64_t flags) = 0;
    // What `code` types with Command held on the layout (UTF-16), none when
    // the layout has no data.
    virtual std::optional<std::u16string> translate_with_command(uint16_t code, Layout layout) = 0;
    // Calls `changed` whenever the keyboard layout changes (on the main
    // thread where the platform delivers it there).
    virtual void watch_layout(std::function<void(bool on_main_thread)> changed) { (void)changed; }
    // Gives back the spare keys that typing put characters on (they are
    // given back by themselves shortly after their last use).
    virtual void release_spare_keys() {}
};

// The process-wide poster: XTest on X11 (none without a display), or the one
// tests installed.
std::shared_ptr<Poster> system();
void set_system_for_tests(std::shared_ptr<Poster> poster);

// The X11 poster, or none when no display can be opened.
std::shared_ptr<Poster> make_x11();

}  // namespace platform::key_poster
