#include "platform/key_poster.h"
#include "platform/x11_errors.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <glib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/key_events.h"
#include "platform/key_poster_linger.h"
#include "platform/keycodes.h"
#include "platform/system_slot.h"
#include "platform/workspace.h"

namespace platform::key_poster {

namespace {

uint32_t keysym_to_unicode(KeySym ks) {
    if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return uint32_t(ks);
    if ((ks & 0xff000000) == 0x01000000) return uint32_t(ks & 0x00ffffff);
    return 0;
}
KeySym unicode_to_keysym(uint32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return KeySym(cp);
    if (cp == '\n') return XK_Return;
    if (cp == '\t') return XK_Tab;
    return KeySym(0x01000000 | cp);
}

// How long a spare keycode stays mapped after the last key typed on it: the
// text shows in the application within a few milliseconds of its keys.
constexpr std::chrono::milliseconds kSpareLinger{250};
std::atomic<int64_t> g_linger_for_tests{0};
std::chrono::milliseconds spare_linger() {
    const int64_t t = g_linger_for_tests.load();
    return t > 0 ? std::chrono::milliseconds(t) : kSpareLinger;
}

std::vector<uint32_t> decode_utf8(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) cp = c, len = 1;
        else if ((c >> 5) == 0x6) cp = c & 0x1f, len = 2;
        else if ((c >> 4) == 0xe) cp = c & 0x0f, len = 3;
        else cp = c & 0x07, len = 4;
        for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += len;
    }
    return out;
}

class X11Poster : public Poster, public std::enable_shared_from_this<X11Poster> {
public:
    explicit X11Poster(Display* d) : dpy_(d) {
        clearer_ = std::thread([this] { clear_when_due(); });
    }
    ~X11Poster() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        due_cv_.notify_all();
        if (clearer_.joinable()) clearer_.join();
        release_spare_keys();
        x11_errors::close_display(dpy_);
    }

    void release_spare_keys() override {
        std::lock_guard lock(mutex_);
        clear_lingering();
    }

    std::expected<std::unique_ptr<Simulator>, std::string> make_simulator() override;

    // The modifier keys the user holds are let go before the key-down (so
    // that Ctrl+V does not reach the application as Ctrl+Shift+V) and
    // pressed again after the key-up. Every release is posted even when one
    // fails, so that no key stays down.
    bool post_key(uint16_t code, bool down, uint64_t flags) override {
        std::lock_guard lock(mutex_);
        auto ev = keycodes::to_evdev(code);
        if (!ev) return false;
        const KeyCode kc = KeyCode(*ev + 8);
        auto mods = modifier_keys(flags);
        bool ok = true;
        if (down) {
            restore_held();  // a key-down whose key-up never came
            suspend_held();
            for (auto m : mods) ok = post_own_key(m, true) && ok;
            ok = post_own_key(kc, true) && ok;
            if (!ok) {
                post_own_key(kc, false);
                for (auto it = mods.rbegin(); it != mods.rend(); ++it) post_own_key(*it, false);
                restore_held();
            }
        } else {
            ok = post_own_key(kc, false) && ok;
            for (auto it = mods.rbegin(); it != mods.rend(); ++it) ok = post_own_key(*it, false) && ok;
            restore_held();
        }
        return XFlush(dpy_) != 0 && ok;
    }

    // X11 has no per-process key delivery: the keys go to the focused
    // window. A key-down meant for one process is therefore posted only while
    // that process is in front, never into another application (its
    // key-up always follows, so no key stays down).
    bool post_key_to_pid(int32_t pid, uint16_t code, bool down, uint64_t flags) override {
        if (down) {
            auto ws = workspace::system();
            auto front = ws ? ws->frontmost() : std::nullopt;
            if (!front || front->pid != pid) return false;
        }
        return post_key(code, down, flags);
    }

    std::optional<std::u16string> translate_with_command(uint16_t code, Layout layout) override {
        std::lock_guard lock(mutex_);
        auto ev = keycodes::to_evdev(code);
        if (!ev) return std::u16string();
        int group = 0;
        if (layout == Layout::Current) {
            XkbStateRec st;
            if (XkbGetState(dpy_, XkbUseCoreKbd, &st) == Success) group = st.group;
        }
        KeySym ks = XkbKeycodeToKeysym(dpy_, KeyCode(*ev + 8), group, 0);
        uint32_t cp = keysym_to_unicode(ks);
        if (!cp || cp > 0xffff) return std::u16string();
        return std::u16string(1, char16_t(cp));
    }

    // Follows keyboard layout changes (XKB group and keymap changes) on a
    // connection of its own; each change is handed to the GLib main loop, the
    // program's main thread.
    void watch_layout(std::function<void(bool on_main_thread)> changed) override {
        std::thread([changed = std::move(changed)] {
            Display* d = x11_errors::open_display();
            if (!d) return;
            int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
            if (!XkbQueryExtension(d, &opcode, &event_base, &error_base, &major, &minor)) {
                x11_errors::close_display(d);
                return;
            }
            XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                            XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
            XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
            XFlush(d);
            while (true) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.type != event_base) continue;
                auto* copy = new std::function<void(bool)>(changed);
                g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    +[](gpointer data) -> gboolean {
                        (*static_cast<std::function<void(bool)>*>(data))(true);
                        return G_SOURCE_REMOVE;
                    },
                    copy, +[](gpointer data) { delete static_cast<std::function<void(bool)>*>(data); });
            }
        }).detach();
    }

    std::expected<void, std::string> type(std::string_view utf8);
    std::expected<void, std::string> backspace() {
        std::lock_guard lock(mutex_);
        KeyCode kc = XKeysymToKeycode(dpy_, XK_BackSpace);
        if (!kc) return std::unexpected(std::string("no BackSpace key on this keyboard map"));
        suspend_held();
        post_own_key(kc, true);
        post_own_key(kc, false);
        restore_held();
        XFlush(dpy_);
        return {};
    }

private:
    // Every key goes out noted, so that the key tap tells it from the keys
    // of the user and of other programs.
    bool post_own_key(KeyCode kc, bool down) {
        key_events::note_own_key(kc, down);
        return XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime) != 0;
    }

    // The modifier keys held down now (Caps Lock, Num Lock and the other
    // locking keys aside: pressing one again would change its lock).
    std::vector<KeyCode> held_modifiers() {
        char keys[32] = {};
        XQueryKeymap(dpy_, keys);
        std::vector<KeyCode> out;
        XModifierKeymap* map = XGetModifierMapping(dpy_);
        if (!map) return out;
        for (int row = 0; row < 8; ++row) {
            if (row == LockMapIndex) continue;
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode kc = map->modifiermap[row * map->max_keypermod + i];
                if (!kc || !(keys[kc / 8] & (1 << (kc % 8)))) continue;
                const KeySym ks = XkbKeycodeToKeysym(dpy_, kc, 0, 0);
                if (ks == XK_Caps_Lock || ks == XK_Shift_Lock || ks == XK_Num_Lock || ks == XK_Scroll_Lock) continue;
                if (std::find(out.begin(), out.end(), kc) == out.end()) out.push_back(kc);
            }
        }
        XFreeModifiermap(map);
        return out;
    }
    // Lets go of the modifiers the user holds, to press them again later.
    void suspend_held() {
        suspended_ = held_modifiers();
        for (KeyCode kc : suspended_) post_own_key(kc, false);
    }
    void restore_held() {
        for (KeyCode kc : suspended_) post_own_key(kc, true);
        suspended_.clear();
    }

    std::vector<KeyCode> modifier_keys(uint64_t flags) {
        std::vector<KeyCode> out;
        auto add = [&](KeySym ks) {
            if (KeyCode kc = XKeysymToKeycode(dpy_, ks)) out.push_back(kc);
        };
        // Command pastes with Control on X11.
        if (flags & (0x100000 | 0x40000)) add(XK_Control_L);
        if (flags & 0x80000) add(XK_Alt_L);
        if (flags & 0x20000) add(XK_Shift_L);
        return out;
    }

    // Spare keycodes stay mapped a little after their last use: an
    // application reads the keymap when it handles the keys, and a busy one
    // handles them later. Then they are cleared, all in one keymap change
    // (each change costs every other client a re-read).
    void clear_lingering() {
        if (lingering_.empty()) return;
        set_symbols({}, lingering_);
        XSync(dpy_, False);
        lingering_.clear();
    }

    // Puts `ks` on each keycode of `put` and nothing on each of `clear`: one
    // mapping change for each run of consecutive keycodes (the spare ones
    // are taken from the top down, so that is usually one change); keys
    // outside the runs are not written.
    void set_symbols(const std::vector<std::pair<KeyCode, KeySym>>& put, const std::vector<KeyCode>& clear) {
        std::map<int, KeySym> want;
        for (KeyCode kc : clear) want[kc] = NoSymbol;
        for (auto& [kc, ks] : put) want[kc] = ks;
        for (auto it = want.begin(); it != want.end();) {
            auto run_end = std::next(it);
            while (run_end != want.end() && run_end->first == std::prev(run_end)->first + 1) ++run_end;
            const int first = it->first;
            const int count = int(std::distance(it, run_end));
            constexpr int per = 2;  // the unshifted and the shifted level
            std::vector<KeySym> syms;
            for (; it != run_end; ++it) syms.insert(syms.end(), per, it->second);
            XChangeKeyboardMapping(dpy_, first, per, syms.data(), count);
        }
    }

    // The clearing thread: clears the spare keycodes once they have been
    // unused for `spare_linger()`.
    void clear_when_due() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (lingering_.empty()) {
                due_cv_.wait(lock);
                continue;
            }
            const auto due = lingering_since_ + spare_linger();
            if (std::chrono::steady_clock::now() >= due) {
                clear_lingering();
                continue;
            }
            due_cv_.wait_until(lock, due);
        }
    }

    Display* dpy_;
    std::mutex mutex_;
    std::condition_variable due_cv_;
    bool stopping_ = false;
    std::thread clearer_;
    std::vector<KeyCode> lingering_;
    std::chrono::steady_clock::time_point lingering_since_{};  // the last use
    std::vector<KeyCode> suspended_;
};

class X11Simulator : public Simulator {
public:
    explicit X11Simulator(std::shared_ptr<X11Poster> p) : p_(std::move(p)) {}
    std::expected<void, std::string> text(std::string_view utf8) override { return p_->type(utf8); }
    std::expected<void, std::string> click_backspace() override { return p_->backspace(); }

private:
    std::shared_ptr<X11Poster> p_;
};

std::expected<std::unique_ptr<Simulator>, std::string> X11Poster::make_simulator() {
    return std::make_unique<X11Simulator>(shared_from_this());
}

// Types each character by its keysym; characters the keymap lacks are put on
// spare keycodes together (one mapping change), typed, and the spare
// keycodes are cleared again once the application had time to read them
// (`spare_linger()` after their last use, or when the worker ends).
std::expected<void, std::string> X11Poster::type(std::string_view utf8) {
    std::lock_guard lock(mutex_);
    const auto cps = decode_utf8(utf8);
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(dpy_, &min_kc, &max_kc);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy_, KeyCode(min_kc), max_kc - min_kc + 1, &per);
    if (!map) return std::unexpected(std::string("the keyboard map cannot be read"));
    auto sym_at = [&](int kc, int level) { return level < per ? map[(kc - min_kc) * per + level] : NoSymbol; };
    struct Stroke {
        KeyCode kc;
        bool shift;
    };
    std::vector<Stroke> strokes;
    std::vector<std::pair<KeyCode, KeySym>> remapped;
    std::vector<int> spare;
    for (int kc = max_kc; kc >= min_kc; --kc) {
        bool empty = true;
        for (int l = 0; l < per; ++l)
            if (sym_at(kc, l) != NoSymbol) empty = false;
        if (empty) spare.push_back(kc);
    }
    for (uint32_t cp : cps) {
        const KeySym ks = unicode_to_keysym(cp);
        std::optional<Stroke> found;
        for (int kc = min_kc; kc <= max_kc && !found; ++kc) {
            if (sym_at(kc, 0) == ks) found = Stroke{KeyCode(kc), false};
            else if (sym_at(kc, 1) == ks) found = Stroke{KeyCode(kc), true};
        }
        if (!found)
            for (auto& [kc, s] : remapped)
                if (s == ks) found = Stroke{kc, false};
        if (!found) {
            if (spare.empty()) {
                XFree(map);
                return std::unexpected(std::string("no spare keycode left for a character the keymap lacks"));
            }
            KeyCode kc = KeyCode(spare.front());  // from the top down
            spare.erase(spare.begin());
            remapped.push_back({kc, ks});
            found = Stroke{kc, false};
        }
        strokes.push_back(*found);
    }
    XFree(map);
    if (!remapped.empty()) {
        set_symbols(remapped, {});
        XSync(dpy_, False);
    }
    const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
    suspend_held();
    for (const auto& s : strokes) {
        if (s.shift && shift) post_own_key(shift, true);
        post_own_key(s.kc, true);
        post_own_key(s.kc, false);
        if (s.shift && shift) post_own_key(shift, false);
    }
    restore_held();
    XSync(dpy_, False);
    // Every spare keycode still mapped counts as used now: a text typed on
    // one of them may still be on its way.
    bool uses_spare = !remapped.empty();
    for (const auto& s : strokes)
        if (std::find(lingering_.begin(), lingering_.end(), s.kc) != lingering_.end()) uses_spare = true;
    for (auto& [kc, ks] : remapped) lingering_.push_back(kc);
    if (uses_spare) {
        lingering_since_ = std::chrono::steady_clock::now();
        due_cv_.notify_all();
    }
    return {};
}

}  // namespace

std::shared_ptr<Poster> make_x11() {
    int ev = 0, err = 0, major = 0, minor = 0;
    Display* d = x11_errors::open_display();
    if (!d) return nullptr;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
        x11_errors::close_display(d);
        return nullptr;
    }
    auto poster = std::make_shared<X11Poster>(d);
    // The keymap belongs to the desktop session, which outlives this
    // program: the spare keys are given back when the program ends too.
    static auto* live = new std::vector<std::weak_ptr<X11Poster>>;
    static std::mutex live_mutex;
    std::lock_guard lock(live_mutex);
    if (live->empty()) {
        static constexpr void (*release_all)() = [] {
            std::lock_guard lock(live_mutex);
            for (auto& weak : *live)
                if (auto p = weak.lock()) p->release_spare_keys();
        };
        // The program itself ends by quick_exit (process_end.h).
        std::atexit(release_all);
        std::at_quick_exit(release_all);
    }
    live->push_back(poster);
    return poster;
}

void set_spare_linger_for_tests(std::chrono::milliseconds linger) { g_linger_for_tests = linger.count(); }

namespace {
constinit SystemSlot<Poster, make_x11> g_system;
}  // namespace

std::shared_ptr<Poster> system() { return g_system.get(); }

void set_system_for_tests(std::shared_ptr<Poster> poster) { g_system.set_for_tests(std::move(poster)); }

}  // namespace platform::key_poster
