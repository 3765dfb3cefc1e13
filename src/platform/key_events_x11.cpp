// Key events on X11: XInput2 raw key and button events on the root window,
// selected for the master devices (with every device each key would arrive
// twice). Raw events keep arriving while another client grabs the keyboard.
// Keys posted through XTest come from the "XTEST" slave devices: those are
// reported with this process's id as their source.
#include "platform/key_events.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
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

class X11Tap : public Tap {
public:
    X11Tap(Display* d, int opcode, Callback cb) : dpy_(d), opcode_(opcode), cb_(std::move(cb)) {
        int n = 0;
        if (XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n)) {
            for (int i = 0; i < n; ++i)
                if (std::strstr(info[i].name, "XTEST")) xtest_.insert(info[i].deviceid);
            XIFreeDeviceInfo(info);
        }
    }
    ~X11Tap() override { XCloseDisplay(dpy_); }

    void enable() override {}

    void run(std::chrono::milliseconds period, const std::function<void()>& on_timer) override {
        const int fd = ConnectionNumber(dpy_);
        auto next_timer = std::chrono::steady_clock::now() + period;
        while (true) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_timer) {
                on_timer();
                next_timer = now + period;
            }
            pollfd p{fd, POLLIN, 0};
            const int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(next_timer - now).count());
            if (::poll(&p, 1, wait < 0 ? 0 : wait) < 0 && errno != EINTR) return;
            if (p.revents & (POLLHUP | POLLERR)) return;
        }
    }

private:
    void handle(XEvent& ev) {
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode_) return;
        if (!XGetEventData(dpy_, &ev.xcookie)) return;
        const auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        Event out;
        out.source_pid = xtest_.count(raw->sourceid) ? int32_t(::getpid()) : 0;
        switch (ev.xcookie.evtype) {
            case XI_RawKeyPress:
            case XI_RawKeyRelease: {
                const bool down = ev.xcookie.evtype == XI_RawKeyPress;
                const int kc = raw->detail;
                auto code = keycodes::from_evdev(uint16_t(kc - 8));
                out.code = code.value_or(uint16_t(200 + kc));  // keys without a position get no name
                if (uint64_t f = code ? flag_of_code(*code) : 0) {
                    if (down) held_.insert(kc);
                    else held_.erase(kc);
                    out.type = Type::FlagsChanged;
                    out.flags = flags();
                } else {
                    out.type = down ? Type::KeyDown : Type::KeyUp;
                    out.flags = flags();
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
                out.flags = flags();
                break;
            default: break;
        }
        XFreeEventData(dpy_, &ev.xcookie);
        if (out.type != Type::Other) cb_(out);
    }

    uint64_t flags() const {
        uint64_t f = 0;
        for (int kc : held_)
            if (auto code = keycodes::from_evdev(uint16_t(kc - 8))) f |= flag_of_code(*code);
        return f;
    }

    Display* dpy_;
    int opcode_;
    Callback cb_;
    std::set<int> xtest_;
    std::set<int> held_;
};

class X11Source : public Source {
public:
    std::unique_ptr<Tap> create_tap(Level, Callback callback) override {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return nullptr;
        int opcode = 0, ev = 0, err = 0;
        int major = 2, minor = 2;
        if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success) {
            XCloseDisplay(d);
            return nullptr;
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        XSync(d, False);
        return std::make_unique<X11Tap>(d, opcode, std::move(callback));
    }

    uint64_t physical_flags() override {
        std::lock_guard lock(mutex_);
        if (!dpy_) dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return 0;
        XkbStateRec st;
        if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return 0;
        uint64_t f = 0;
        if (st.mods & ControlMask) f |= 0x40000;
        if (st.mods & Mod1Mask) f |= 0x80000;
        if (st.mods & Mod4Mask) f |= 0x100000;
        if (st.mods & ShiftMask) f |= 0x20000;
        return f;
    }

private:
    std::mutex mutex_;
    Display* dpy_ = nullptr;
};

}  // namespace

std::shared_ptr<Source> make_x11() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    XCloseDisplay(d);
    return std::make_shared<X11Source>();
}

}  // namespace platform::key_events
