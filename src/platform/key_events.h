// System-wide key and mouse events for the trigger keys: a tap whose
// callback sees every modifier change, key press, key release and mouse
// press, and may swallow key presses. Key codes are the positional codes of
// keycodes.h; flags use 0x100000 Command, 0x80000 Option, 0x40000 Control,
// 0x20000 Shift.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::key_events {

enum class Type {
    KeyDown,
    KeyUp,
    FlagsChanged,
    LeftMouseDown,
    RightMouseDown,
    OtherMouseDown,
    TapDisabledByTimeout,
    TapDisabledByUserInput,
    Other,
};

struct Event {
    Type type = Type::Other;
    uint16_t code = 0;
    uint64_t flags = 0;
    int32_t source_pid = 0;   // the process that posted the key
    std::u16string text;      // what the key types
    // When the key went down or up, on this process's steady clock: the
    // display server's own time of the event, not the moment the tap got to
    // it, so that events read late in one batch keep their spacing. The
    // sources always set it.
    std::chrono::steady_clock::time_point at{};
};

// Turns the display server's event times (milliseconds on a 32-bit counter
// that wraps) into this process's steady clock. The offset between the two
// clocks is the smallest seen between an event's time and the moment it was
// read, so an event read late never moves the others, and no event is placed
// after the moment it was read. The counter's wraps are counted from the
// moment an event is read, so that any quiet time between two events, weeks
// included, keeps its length.
class ServerClock {
public:
    std::chrono::steady_clock::time_point map(uint32_t server_ms, std::chrono::steady_clock::time_point read_at);

private:
    bool started_ = false;
    int64_t extended_ = 0;                          // the last event's server time, without the wraps
    std::chrono::steady_clock::duration offset_{};  // steady time minus server time
};

// True: the event is swallowed.
using Callback = std::function<bool(const Event&)>;

enum class Level { Hid, Session };

class Tap {
public:
    virtual ~Tap() = default;
    virtual void enable() = 0;
    // Delivers events until the display connection goes or `stop` is
    // called; `on_timer` runs every `period`.
    virtual void run(std::chrono::milliseconds period, const std::function<void()>& on_timer) = 0;
    // Makes `run` return soon; from any thread, before or during `run`.
    virtual void stop() = 0;
};

class Source {
public:
    virtual ~Source() = default;
    // None when the tap cannot be created.
    virtual std::unique_ptr<Tap> create_tap(Level level, Callback callback) = 0;
    // The modifier flags the keyboard holds now (not from events).
    virtual uint64_t physical_flags() = 0;
    // The key presses (modifier flags, key code) that other applications
    // must not see: on X11, where a listener cannot swallow an event, they
    // are grabbed.
    struct Chord {
        uint64_t flags = 0;
        uint16_t code = 0;
        bool operator==(const Chord&) const = default;
    };
    virtual void set_swallowed(std::vector<Chord> chords) { (void)chords; }
    // Key presses swallowed only while `active` answers true (a bare Escape
    // while a recording runs). The tap asks `active` between events, on its
    // own thread, and grabs or lets go of the chords accordingly.
    virtual void set_swallowed_while(std::vector<Chord> chords, std::function<bool()> active) {
        (void)chords;
        (void)active;
    }
};

// Keys this program posts itself through XTest. The XTest device carries
// the keys of every program that uses it, so the poster notes each key (by
// X keycode and direction) just before posting it, and the tap takes the
// note when the key comes back: only a noted key counts as this program's.
// The modifiers it presses around a posted key (Control for its ⌘V, Shift
// for a capital) are part of that key's flags, not a modifier change of the
// user's. A note that nothing answered within two seconds lapses, so a
// missed event never hides a later key.
void note_own_key(unsigned x_keycode, bool down);
// True, using the note up, when a note for this key and direction is there.
bool take_own_key(unsigned x_keycode, bool down);

// XInput2 on X11 (none without a display), or the one tests installed.
std::shared_ptr<Source> system();
void set_system_for_tests(std::shared_ptr<Source> source);
std::shared_ptr<Source> make_x11();

// Events a test pushes.
class SimSource : public Source {
public:
    std::unique_ptr<Tap> create_tap(Level level, Callback callback) override;
    uint64_t physical_flags() override;

    // The next `n` tap creations fail.
    void fail_creations(int n);
    void set_physical_flags(uint64_t flags);
    // Delivers one event to the tap (waiting up to `wait` for a tap to exist);
    // the answer is whether it was swallowed, none without a tap. An event
    // without its own time gets the moment it was pushed.
    std::optional<bool> push(const Event& event, std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    int creations_tried() const;
    int enables() const;

    void set_swallowed(std::vector<Chord> chords) override;
    void set_swallowed_while(std::vector<Chord> chords, std::function<bool()> active) override;
    // The chords another application cannot see now: the fixed ones and the
    // conditional ones while their condition holds.
    std::vector<Chord> grabbed_now();

private:
    friend class SimTap;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Callback callback_;
    int fail_ = 0;
    int tried_ = 0;
    int enables_ = 0;
    uint64_t tap_id_ = 0;  // the latest tap's
    uint64_t physical_ = 0;
    std::vector<Chord> swallowed_;
    std::vector<Chord> conditional_;
    std::function<bool()> active_;
};

}  // namespace platform::key_events
