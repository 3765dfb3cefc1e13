// Key events on X11: XInput2 raw key and button events on the root window,
// selected for the master devices (with every device each key would arrive
// twice). Raw events keep arriving while another client grabs the keyboard.
// Keys posted through XTest come from the "XTEST" slave devices; those this
// program noted as its own are reported with this process's id as their
// source.
//
// The chords other applications must not see are grabbed on a connection
// of their own. While a key grab on the root is active, the X server hands
// the grabbing client the grab's events in place of its raw events (XI 2.1
// and later: raw events go to every other client): grabbed on the listening
// connection, the grabbed key's release and any modifier let go before it
// would never reach the tap, leaving a chord latched and a modifier held.
#include "platform/key_events.h"
#include "platform/x11_errors.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>
#include <set>

#include "platform/keycodes.h"

namespace platform::key_events {

namespace {

uint64_t flag_of_code(uint16_t code) {
    switch (code) {
        case keycodes::kControl:
        case keycodes::kRightControl: return 0x40000;
        case keycodes::kOption:
        case keycodes::kRightOption: return 0x80000;
        case keycodes::kCommand:
        case keycodes::kRightCommand: return 0x100000;
        case keycodes::kShift:
        case keycodes::kRightShift: return 0x20000;
        default: return 0;
    }
}

uint32_t keysym_unicode(KeySym ks) {
    if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return uint32_t(ks);
    if ((ks & 0xff000000) == 0x01000000) return uint32_t(ks & 0xffffff);
    if (ks == 0xff0d) return '\r';
    if (ks == 0xff09) return '\t';
    if (ks == 0xff08) return 8;
    return 0;
}

// The chords to grab, shared between the source and its tap.
struct Grabs {
    std::mutex mutex;
    std::vector<Source::Chord> chords;
    uint64_t generation = 0;
    // Grabbed only while `active` answers true (asked on the tap thread).
    std::vector<Source::Chord> conditional;
    std::function<bool()> active;
};

// How often the tap asks a conditional grab's condition: an Escape pressed
// this soon after a recording starts still reaches the focused application.
constexpr int kConditionPollMs = 25;

class X11Tap : public Tap {
public:
    X11Tap(Display* d, Display* grabber, int opcode, Callback cb, std::shared_ptr<Grabs> grabs)
        : dpy_(d), grab_dpy_(grabber), opcode_(opcode), cb_(std::move(cb)), grabs_(std::move(grabs)) {
        int n = 0;
        if (XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n)) {
            for (int i = 0; i < n; ++i)
                if (std::strstr(info[i].name, "XTEST")) xtest_.insert(info[i].deviceid);
            XIFreeDeviceInfo(info);
        }
    }
    ~X11Tap() override {
        x11_errors::close_display(grab_dpy_);
        x11_errors::close_display(dpy_);
        if (wake_ >= 0) ::close(wake_);
    }

    void enable() override {}

    void stop() override {
        stopped_.store(true);
        if (wake_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
    }

    void run(std::chrono::milliseconds period, const std::function<void()>& on_timer) override {
        const int fd = ConnectionNumber(dpy_);
        const int grab_fd = ConnectionNumber(grab_dpy_);
        auto next_timer = std::chrono::steady_clock::now() + period;
        while (!stopped_.load()) {
            apply_grabs();
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            // The grabbed chords' own key events: the raw ones above tell
            // the tap already.
            while (XPending(grab_dpy_)) {
                XEvent ev;
                XNextEvent(grab_dpy_, &ev);
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_timer) {
                on_timer();
                next_timer = now + period;
            }
            pollfd p[3] = {{fd, POLLIN, 0}, {grab_fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(next_timer - now).count());
            // New grabs are picked up within 100 ms, a conditional grab's
            // condition is asked every 25 ms.
            wait = std::clamp(wait, 0, has_conditional_ ? kConditionPollMs : 100);
            if (::poll(p, wake_ >= 0 ? 3 : 2, wait) < 0 && errno != EINTR) return;
            if ((p[0].revents | p[1].revents) & (POLLHUP | POLLERR)) return;
        }
    }

private:
    // Grabs each chord with every combination of Caps Lock and Num Lock, so
    // that the focused application never sees the press. The fixed chords
    // are grabbed again when they change; the conditional ones are grabbed
    // while their condition holds and let go as soon as it stops.
    void apply_grabs() {
        std::vector<Source::Chord> chords, conditional;
        std::function<bool()> active;
        bool changed = false;
        {
            std::lock_guard lock(grabs_->mutex);
            if (grabs_->generation != applied_) {
                applied_ = grabs_->generation;
                changed = true;
            }
            chords = grabs_->chords;
            conditional = grabs_->conditional;
            active = grabs_->active;
        }
        has_conditional_ = !conditional.empty() && active;
        const bool want_conditional = has_conditional_ && active();
        if (!changed && want_conditional == conditional_on_) return;
        const Window root = DefaultRootWindow(grab_dpy_);
        ungrab(root, cond_grabbed_);
        if (changed) {
            ungrab(root, grabbed_);
            for (const auto& c : chords) grab(root, c, grabbed_);
        }
        if (want_conditional) {
            for (const auto& c : conditional) {
                // A chord that is grabbed for good stays grabbed.
                if (std::find(chords.begin(), chords.end(), c) == chords.end()) grab(root, c, cond_grabbed_);
            }
        }
        conditional_on_ = want_conditional;
        XFlush(grab_dpy_);
    }

    static constexpr unsigned kLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

    void grab(Window root, const Source::Chord& c, std::vector<std::pair<int, unsigned>>& into) {
        auto ev = keycodes::to_evdev(c.code);
        if (!ev) return;
        unsigned mods = 0;
        if (c.flags & 0x40000) mods |= ControlMask;
        if (c.flags & 0x80000) mods |= Mod1Mask;
        if (c.flags & 0x100000) mods |= Mod4Mask;
        if (c.flags & 0x20000) mods |= ShiftMask;
        const int kc = *ev + 8;
        for (unsigned l : kLocks) XGrabKey(grab_dpy_, kc, mods | l, root, False, GrabModeAsync, GrabModeAsync);
        into.push_back({kc, mods});
    }

    void ungrab(Window root, std::vector<std::pair<int, unsigned>>& grabbed) {
        for (auto& [kc, mods] : grabbed)
            for (unsigned l : kLocks) XUngrabKey(grab_dpy_, kc, mods | l, root);
        grabbed.clear();
    }

    void handle(XEvent& ev) {
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode_) return;
        if (!XGetEventData(dpy_, &ev.xcookie)) return;
        const auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        Event out;
        out.at = server_clock_.map(uint32_t(raw->time), std::chrono::steady_clock::now());
        switch (ev.xcookie.evtype) {
            case XI_RawKeyPress:
            case XI_RawKeyRelease: {
                const bool down = ev.xcookie.evtype == XI_RawKeyPress;
                const int kc = raw->detail;
                const bool own = xtest_.count(raw->sourceid) && take_own_key(unsigned(kc), down);
                out.source_pid = own ? int32_t(::getpid()) : 0;
                auto code = keycodes::from_evdev(uint16_t(kc - 8));
                out.code = code.value_or(uint16_t(200 + kc));  // keys without a position get no name
                if (code && flag_of_code(*code) != 0) {
                    // A modifier this program pressed around a key it posts
                    // is part of that key's flags, not a change of the user's.
                    auto& set = own ? own_held_ : held_;
                    if (down) set.insert(kc);
                    else set.erase(kc);
                    if (!own) {
                        out.type = Type::FlagsChanged;
                        out.flags = flags(held_);
                    }
                } else if (code == keycodes::kCapsLock) {
                    // Caps Lock is no modifier of the trigger keys, and no key
                    // press either: a change of the flags that holds no modifier.
                    out.type = Type::FlagsChanged;
                    out.flags = flags(held_);
                } else {
                    out.type = down ? Type::KeyDown : Type::KeyUp;
                    out.flags = flags(held_) | flags(own_held_);
                    if (down) {
                        const int level = (out.flags & 0x20000) ? 1 : 0;
                        if (uint32_t cp = keysym_unicode(XkbKeycodeToKeysym(dpy_, KeyCode(kc), 0, level));
                            cp && cp <= 0xffff)
                            out.text = std::u16string(1, char16_t(cp));
                    }
                }
                break;
            }
            case XI_RawButtonPress:
                out.type = raw->detail == 1 ? Type::LeftMouseDown
                           : raw->detail == 3 ? Type::RightMouseDown
                           : raw->detail >= 4 && raw->detail <= 7 ? Type::Other  // wheel
                                                                  : Type::OtherMouseDown;
                out.flags = flags(held_);
                break;
            default: break;
        }
        XFreeEventData(dpy_, &ev.xcookie);
        if (out.type != Type::Other) cb_(out);
    }

    static uint64_t flags(const std::set<int>& held) {
        uint64_t f = 0;
        for (int kc : held)
            if (auto code = keycodes::from_evdev(uint16_t(kc - 8))) f |= flag_of_code(*code);
        return f;
    }

    Display* dpy_;
    Display* grab_dpy_;  // holds the grabs: see the top of this file
    int opcode_;
    Callback cb_;
    std::set<int> xtest_;
    // Written by `stop` to end the poll at once.
    int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stopped_{false};
    ServerClock server_clock_;
    std::set<int> held_;      // the user's modifier keys
    std::set<int> own_held_;  // the ones this program pressed
    std::shared_ptr<Grabs> grabs_;
    uint64_t applied_ = 0;
    std::vector<std::pair<int, unsigned>> grabbed_;
    std::vector<std::pair<int, unsigned>> cond_grabbed_;
    bool has_conditional_ = false;
    bool conditional_on_ = false;
};

class X11Source : public Source {
public:
    ~X11Source() override {
        if (dpy_) x11_errors::close_display(dpy_);
    }

    std::unique_ptr<Tap> create_tap(Level, Callback callback) override {
        Display* d = x11_errors::open_display();
        if (!d) return nullptr;
        int opcode = 0, ev = 0, err = 0;
        int major = 2, minor = 2;
        if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success) {
            x11_errors::close_display(d);
            return nullptr;
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        XSync(d, False);
        Display* grabber = x11_errors::open_display();
        if (!grabber) {
            x11_errors::close_display(d);
            return nullptr;
        }
        return std::make_unique<X11Tap>(d, grabber, opcode, std::move(callback), grabs_);
    }

    void set_swallowed(std::vector<Chord> chords) override {
        std::lock_guard lock(grabs_->mutex);
        grabs_->chords = std::move(chords);
        ++grabs_->generation;
    }

    void set_swallowed_while(std::vector<Chord> chords, std::function<bool()> active) override {
        std::lock_guard lock(grabs_->mutex);
        grabs_->conditional = std::move(chords);
        grabs_->active = std::move(active);
    }

    uint64_t physical_flags() override {
        std::lock_guard lock(mutex_);
        if (!dpy_) dpy_ = x11_errors::open_display();
        if (!dpy_) return 0;
        // The modifier keys that are down, named by their position as the
        // tap names them: which modifier bit a layout gives a key (Alt Gr,
        // the right Option key, sits on Mod5 in most European layouts) does
        // not matter.
        char down[32] = {};
        if (!XQueryKeymap(dpy_, down)) return 0;
        uint64_t f = 0;
        for (int kc = 8; kc < 256; ++kc)
            if (down[kc / 8] & (1 << (kc % 8)))
                if (auto code = keycodes::from_evdev(uint16_t(kc - 8))) f |= flag_of_code(*code);
        return f;
    }

private:
    std::mutex mutex_;
    Display* dpy_ = nullptr;
    std::shared_ptr<Grabs> grabs_ = std::make_shared<Grabs>();
};

}  // namespace

std::shared_ptr<Source> make_x11() {
    Display* d = x11_errors::open_display();
    if (!d) return nullptr;
    x11_errors::close_display(d);
    return std::make_shared<X11Source>();
}

}  // namespace platform::key_events
