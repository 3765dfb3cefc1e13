// The real X11 layers under a virtual display: a double tap of Control typed
// through XTest reaches the detector; the keyboard worker pastes text
// through the real CLIPBOARD into a GTK text field; the user's earlier
// clipboard (text and an image) is back afterwards.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "clipboard.h"
#include "finalize/pipeline_clipboard.h"
#include "finalize/pipeline_typing.h"
#include "hotkey.h"
#include "hotkey_tap.h"
#include "keyboard.h"
#include "platform/key_events.h"
#include "platform/key_poster.h"
#include "platform/key_poster_linger.h"
#include "platform/keycodes.h"
#include "platform/desktop_sim.h"
#include "platform/pasteboard.h"
#include "platform/workspace.h"
#include "platform/x11_errors.h"
#include "support/backspace_cases.h"

// X11 last: its macros (Success, None) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

namespace {

using namespace std::chrono_literals;

void pump_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(2ms);
    }
}

// Waits for `f` (run on another thread) while the GTK main loop runs here.
template <class F>
auto pumping(F f) -> decltype(f()) {
    auto fut = std::async(std::launch::async, std::move(f));
    while (fut.wait_for(1ms) != std::future_status::ready)
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return fut.get();
}

template <class P>
bool pump_until(P p, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pump_for(5ms);
    }
    return true;
}

// The user's clipboard before the dictation: a text and a PNG image, owned
// by a GTK application.
struct UserClipboard {
    std::string text = "earlier text ✓";
    std::string png;
    static void get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer self) {
        auto* me = static_cast<UserClipboard*>(self);
        if (info == 0) gtk_selection_data_set_text(data, me->text.c_str(), -1);
        else gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                                    reinterpret_cast<const guchar*>(me->png.data()), gint(me->png.size()));
    }
    static void clear(GtkClipboard*, gpointer) {}
};

std::string make_png() {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 8);
    gdk_pixbuf_fill(pb, 0x3366ccff);
    gchar* buf = nullptr;
    gsize len = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
    std::string out(buf, len);
    g_free(buf);
    g_object_unref(pb);
    return out;
}

// One hotkey controller for the process, as in the program: its tap thread
// and command sender live until the end.
struct Keys {
    chan::Receiver<hotkey::HotkeyCmd> rx;
    std::optional<hotkey::HotkeyController> controller;
    std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
    Keys() {
        auto [tx, r] = chan::make<hotkey::HotkeyCmd>();
        rx = std::move(r);
        controller.emplace(std::move(tx));
        hotkey::macos::set_recording_flag(recording);
    }
};
Keys& keys() {
    static auto* k = new Keys;
    return *k;
}

std::optional<hotkey::HotkeyCmd> next_command(std::chrono::milliseconds limit) {
    return pumping([limit] {
        chan::RecvStatus st;
        return keys().rx.recv_for(limit, st);
    });
}

// A focused window that counts the presses it sees of one key (either
// case), and XTest to type at it.
struct FocusedWindow {
    explicit FocusedWindow(guint counted) : counted(gdk_keyval_to_lower(counted)) {
        win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show_all(win);
        gtk_window_present(GTK_WINDOW(win));
        g_signal_connect(win, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                             auto* me = static_cast<FocusedWindow*>(self);
                             if (gdk_keyval_to_lower(e->keyval) == me->counted) {
                                 ++me->presses;
                                 me->last_state = e->state;
                             }
                             return FALSE;
                         }),
                         this);
        x = XOpenDisplay(nullptr);
    }
    ~FocusedWindow() {
        if (x) XCloseDisplay(x);
        gtk_widget_destroy(win);
    }
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    // The window has the focus and XTest is there.
    bool ready() { return x && pump_until([&] { return gtk_window_is_active(GTK_WINDOW(win)); }); }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down ? True : False, CurrentTime);
        XFlush(x);
    }

    guint counted;
    GtkWidget* win = nullptr;
    Display* x = nullptr;
    int presses = 0;
    guint last_state = 0;  // the modifiers of the last counted press
};

// A double tap of the left Control key posted in one batch, the X server
// itself spacing the events 40, 120 and 40 ms apart: a test thread held up
// cannot stretch or squeeze them.
void post_double_tap(Display* x) {
    const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
    XTestFakeKeyEvent(x, ctrl, True, 0);
    XTestFakeKeyEvent(x, ctrl, False, 40);
    XTestFakeKeyEvent(x, ctrl, True, 120);
    XTestFakeKeyEvent(x, ctrl, False, 40);
    XFlush(x);
}

// Double taps until the tap, which may still be starting, answers one.
std::optional<hotkey::HotkeyCmd> first_double_tap(Display* x) {
    std::optional<hotkey::HotkeyCmd> got;
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {
        post_double_tap(x);
        got = next_command(2s);
    }
    return got;
}

TEST(KeysGui, TriggerKeysThroughXTestReachTheDetectorAndChordsAreSwallowed) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // A focused window that counts the presses of "c" it receives.
    FocusedWindow w(GDK_KEY_c);
    ASSERT_TRUE(w.ready());
    int& c_presses = w.presses;
    auto key = [&](KeySym sym, bool down) { w.key(sym, down); };

    keys().controller->configure({"double-control", "combo:Control+Option+C", "", "", "", ""});
    auto got = first_double_tap(w.x);
    EXPECT_EQ(got, hotkey::HotkeyCmd::Toggle);

    // ⌃⌥C: the command reaches the detector, the window never sees the "c".
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_c, true);
    key(XK_c, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    got = next_command(2s);
    EXPECT_EQ(got, hotkey::HotkeyCmd::CommandModeToggle);
    // A plain "c" still reaches it.
    key(XK_c, true);
    key(XK_c, false);
    EXPECT_TRUE(pump_until([&] { return c_presses == 1; }, 2s));
    pump_for(100ms);
    EXPECT_EQ(c_presses, 1);
}

// The tap's thread held up while the user double-taps (a busy machine): it
// reads the four key events late, in one batch, and still sees the double
// tap, from the times the X server gave them.
TEST(KeysGui, ADoubleTapReadLateIsJudgedByTheServersTimes) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    keys().controller->configure({"double-control", "", "", "", "", ""});
    ASSERT_EQ(first_double_tap(x), hotkey::HotkeyCmd::Toggle);
    for (int round = 0; round < 3; ++round) {
        {
            // The tap's callback waits for the detector: hold it while the
            // server plays the whole double tap, and 400 ms more.
            std::lock_guard hold(hotkey::detector_mutex());
            post_double_tap(x);
            XSync(x, False);
            std::this_thread::sleep_for(400ms);
        }
        EXPECT_EQ(next_command(5s), hotkey::HotkeyCmd::Toggle) << "round " << round;
        EXPECT_EQ(next_command(300ms), std::nullopt) << "round " << round;
    }
    XCloseDisplay(x);
}

// The key layer itself with a chord grabbed: however fast and in whatever
// order the keys are let go, the tap sees the grabbed key's release and
// every modifier's, so that nothing stays latched or held. (While a grab on
// the root is active the server gives its client the grab's events instead
// of raw ones: grabbed on the listening connection, these were lost.)
TEST(KeysGui, AGrabbedChordHidesNoKeyReleaseFromTheTap) {
    namespace ke = platform::key_events;
    auto source = ke::make_x11();
    ASSERT_TRUE(source);
    const uint64_t ctrl_alt = 0x40000 | 0x80000;
    const uint16_t k = *platform::keycodes::code_of("K");
    // Its own chord: another source's grab of the same key would be refused.
    source->set_swallowed({{ctrl_alt, k}});
    struct Seen {
        std::mutex m;
        std::vector<ke::Event> events;
    } seen;
    auto tap = source->create_tap(ke::Level::Hid, [&](const ke::Event& e) {
        std::lock_guard lock(seen.m);
        seen.events.push_back(e);
        return false;
    });
    ASSERT_TRUE(tap);
    std::thread runner([&] { tap->run(50ms, [] {}); });
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    auto post = [&](KeySym sym, bool down, std::chrono::milliseconds gap) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down ? True : False, CurrentTime);
        XSync(x, False);
        if (gap.count()) std::this_thread::sleep_for(gap);
    };
    std::this_thread::sleep_for(300ms);  // the grab is in place
    struct Case {
        const char* name;
        std::vector<KeySym> releases;
        std::chrono::milliseconds gap;
    } cases[] = {
        {"let go in reverse, 30 ms apart", {XK_k, XK_Alt_L, XK_Control_L}, 30ms},
        {"let go in reverse at once", {XK_k, XK_Alt_L, XK_Control_L}, 0ms},
        {"Alt first, at once", {XK_Alt_L, XK_k, XK_Control_L}, 0ms},
        {"Control and Alt first, 30 ms apart", {XK_Control_L, XK_Alt_L, XK_k}, 30ms},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(seen.m);
            seen.events.clear();
        }
        for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_k}) post(sym, true, 30ms);
        for (KeySym sym : c.releases) post(sym, false, c.gap);
        // Done when the last release is in; everything else was seen by then.
        auto released = [&] {
            std::lock_guard lock(seen.m);
            int downs = 0, ups = 0;
            uint64_t last_flags = ~0ull;
            for (const auto& e : seen.events) {
                if (e.code == k && e.type == ke::Type::KeyDown) ++downs;
                if (e.code == k && e.type == ke::Type::KeyUp) ++ups;
                if (e.type == ke::Type::FlagsChanged) last_flags = e.flags;
            }
            return std::tuple(downs, ups, last_flags);
        };
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::get<1>(released()) == 0 || std::get<2>(released()) != 0) {
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(10ms);
        }
        const auto [downs, ups, last_flags] = released();
        EXPECT_EQ(downs, 1) << c.name;
        EXPECT_EQ(ups, 1) << c.name << ": the chord key's release never reached the tap";
        EXPECT_EQ(last_flags, 0u) << c.name << ": a modifier is still held for the tap";
        std::this_thread::sleep_for(100ms);
    }
    XCloseDisplay(x);
    tap->stop();
    runner.join();
}

// Taps until the tap answers with a Toggle (it may still be starting when a
// test runs alone).
std::optional<hotkey::HotkeyCmd> double_tap_control(FocusedWindow& w) {
    std::optional<hotkey::HotkeyCmd> got;
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {
        for (int i = 0; i < 2; ++i) {
            w.key(XK_Control_L, true);
            pump_for(50ms);
            w.key(XK_Control_L, false);
            pump_for(80ms);
        }
        got = next_command(500ms);
        if (!got) pump_for(600ms);  // let a half-seen tap expire
    }
    return got;
}

uint64_t captures_requested() {
    std::lock_guard lock(hotkey::macos::capture_handshake().mutex);
    return hotkey::macos::capture_handshake().requested;
}

// The program's own ⌘V presses Control through XTest, and a capital it types
// presses Shift: neither is a tap of the user's (no focus capture, no
// toggle), and its keys are not the user's typing. Keys another program
// sends through XTest are. Caps Lock between two taps of Control is no key
// press.
TEST(KeysGui, ModifiersThisProgramPostsAndCapsLockAreNoTaps) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    FocusedWindow w(GDK_KEY_v);
    ASSERT_TRUE(w.ready());
    keys().controller->configure({"double-control", "combo:Control+Option+C", "", "", "", ""});
    ASSERT_EQ(double_tap_control(w), hotkey::HotkeyCmd::Toggle);
    pump_for(600ms);
    while (next_command(100ms)) {
    }

    std::mutex m;
    std::vector<hotkey::macos::Keystroke> typed;
    hotkey::macos::set_keystroke_sink([&](const hotkey::macos::Keystroke& k) {
        std::lock_guard lock(m);
        typed.push_back(k);
    });
    auto typed_now = [&] {
        std::lock_guard lock(m);
        return typed;
    };
    auto poster = platform::key_poster::system();
    ASSERT_TRUE(poster);
    const uint64_t before = captures_requested();
    const uint16_t v = *platform::keycodes::code_of("V");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(poster->post_key(v, true, platform::key_poster::kCommandFlag));
        ASSERT_TRUE(poster->post_key(v, false, platform::key_poster::kCommandFlag));
        pump_for(100ms);
    }
    EXPECT_TRUE(pump_until([&] { return w.presses == 2; }, 2s));  // both reached the window
    keys().controller->configure({"double-shift", "", "", "", "", ""});
    auto typing = poster->make_simulator();
    ASSERT_TRUE(typing) << typing.error();
    ASSERT_TRUE((*typing)->text("ABC"));
    pump_for(300ms);
    EXPECT_EQ(captures_requested(), before);
    EXPECT_FALSE(next_command(200ms));
    EXPECT_TRUE(typed_now().empty());
    w.key(XK_v, true);  // another program's XTest key
    w.key(XK_v, false);
    EXPECT_TRUE(pump_until([&] { return typed_now().size() == 1; }, 2s));
    EXPECT_EQ(typed_now(), (std::vector<hotkey::macos::Keystroke>{{0, 1, {}}}));
    hotkey::macos::set_keystroke_sink(nullptr);

    keys().controller->configure({"double-control", "", "", "", "", ""});
    auto tap = [&](KeySym sym) {
        w.key(sym, true);
        pump_for(40ms);
        w.key(sym, false);
        pump_for(40ms);
    };
    tap(XK_Control_L);
    tap(XK_Caps_Lock);
    tap(XK_Control_L);
    EXPECT_EQ(next_command(1s), hotkey::HotkeyCmd::Toggle);
    tap(XK_Caps_Lock);  // unlocked again
}

// Press-to-talk on a layout that puts the Option key (Alt) on another
// modifier bit, as Alt Gr is: the recording lasts while the key is down and
// stops when it is let go, not at the hold watcher's first look.
TEST(KeysGui, PressToTalkLastsWhileTheKeyIsDownWhateverItsModifierBit) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    FocusedWindow w(GDK_KEY_v);
    ASSERT_TRUE(w.ready());
    struct AltOnMod5 {
        Display* x;
        KeyCode alt;
        bool move(int from, int to) {
            XModifierKeymap* m = XGetModifierMapping(x);
            m = XDeleteModifiermapEntry(m, alt, from);
            m = XInsertModifiermapEntry(m, alt, to);
            const int rc = XSetModifierMapping(x, m);
            XFreeModifiermap(m);
            XSync(x, False);
            return rc == MappingSuccess;
        }
        ~AltOnMod5() { move(Mod5MapIndex, Mod1MapIndex); }
    } layout{w.x, XKeysymToKeycode(w.x, XK_Alt_L)};
    ASSERT_TRUE(layout.move(Mod1MapIndex, Mod5MapIndex));

    keys().controller->configure({"hold-option", "", "", "", "", ""});
    std::optional<hotkey::HotkeyCmd> got;
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {  // the tap may still be starting
        w.key(XK_Alt_L, true);
        got = next_command(700ms);
        if (!got) {
            w.key(XK_Alt_L, false);
            pump_for(100ms);
        }
    }
    ASSERT_EQ(got, hotkey::HotkeyCmd::Start);
    EXPECT_FALSE(next_command(400ms));  // still held: eight looks of the watcher later
    w.key(XK_Alt_L, false);
    EXPECT_EQ(next_command(1s), hotkey::HotkeyCmd::Stop);
    keys().controller->configure({"double-control", "combo:Control+Option+C", "", "", "", ""});
}

// A bare Escape is grabbed only while a recording runs: then it finishes
// the recording and the focused window never sees it; before and after,
// and with Shift held, it reaches the window.
TEST(KeysGui, EscapeIsTakenFromTheFocusedWindowOnlyWhileRecording) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    FocusedWindow w(GDK_KEY_Escape);
    ASSERT_TRUE(w.ready());
    int& escapes = w.presses;
    auto key = [&](KeySym sym, bool down) { w.key(sym, down); };

    keys().recording->store(false);
    keys().controller->configure({"double-control", "combo:Control+Option+C", "", "", "", ""});
    // The tap answers (it may still be starting when this test runs alone).
    std::optional<hotkey::HotkeyCmd> got;
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {
        key(XK_Control_L, true);
        key(XK_Alt_L, true);
        key(XK_c, true);
        key(XK_c, false);
        key(XK_Alt_L, false);
        key(XK_Control_L, false);
        got = next_command(500ms);
    }
    ASSERT_EQ(got, hotkey::HotkeyCmd::CommandModeToggle);
    while (next_command(300ms)) {
    }  // a late answer to an earlier attempt

    auto escape = [&](bool shift) {
        if (shift) key(XK_Shift_L, true);
        key(XK_Escape, true);
        key(XK_Escape, false);
        if (shift) key(XK_Shift_L, false);
    };
    // Not recording: the window sees it, nothing is sent.
    escape(false);
    EXPECT_TRUE(pump_until([&] { return escapes == 1; }, 2s));
    EXPECT_FALSE(next_command(100ms));

    // Recording: finished, and the window does not see it. The grab follows
    // the flag within a few polls of the tap.
    keys().recording->store(true);
    pump_for(150ms);
    escape(false);
    EXPECT_EQ(next_command(2s), hotkey::HotkeyCmd::Finish);
    pump_for(150ms);
    EXPECT_EQ(escapes, 1);
    // Shift+Escape passes through even while recording.
    escape(true);
    EXPECT_TRUE(pump_until([&] { return escapes == 2; }, 2s));
    EXPECT_FALSE(next_command(100ms));

    // The recording ended: the grab is let go.
    keys().recording->store(false);
    pump_for(150ms);
    escape(false);
    EXPECT_TRUE(pump_until([&] { return escapes == 3; }, 2s));
    EXPECT_FALSE(next_command(100ms));
}

TEST(KeysGui, WorkerPastesThroughTheClipboardAndTheUserClipboardComesBack) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto board = platform::pasteboard::general();
    ASSERT_TRUE(board);

    // The user's clipboard.
    UserClipboard user;
    user.png = make_png();
    GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
                                {const_cast<gchar*>("image/png"), 0, 1}};
    GtkClipboard* gclip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    ASSERT_TRUE(gtk_clipboard_set_with_data(gclip, targets, 3, UserClipboard::get, UserClipboard::clear, &user));
    pump_for(50ms);

    // A window with a text field, focused.
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(win), entry);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(entry);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_has_focus(entry) && gtk_window_is_active(GTK_WINDOW(win)); }));

    // Save the clipboard whole, stage the text, paste with one ⌘V.
    clipboard::SavedClipboard saved;
    saved.items = pumping([&] { return board->items(); });
    ASSERT_EQ(saved.items.size(), 1u);
    saved.text = pumping([] { return clipboard::current_text(); });
    EXPECT_EQ(saved.text, user.text);

    const std::string staged = "Hello 😀 world";
    ASSERT_TRUE(pumping([&] { return clipboard::set_text(staged); }));
    keyboard::cgevent_pid::resolve_paste_key();
    auto worker = keyboard::KeyboardHandle::create();
    auto posted = pumping([&] { return worker.paste_gated(std::nullopt); });
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_FALSE(*posted);
    EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == staged; }))
        << gtk_entry_get_text(GTK_ENTRY(entry));
    EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(entry)), 13);  // after the text, in characters

    // Typing goes through the keymap, with a spare keycode for "é" and "😀".
    ASSERT_TRUE(pumping([&] { return worker.type_text_exact(" é😀", [] { return true; }); }));
    EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == staged + " é😀"; }))
        << gtk_entry_get_text(GTK_ENTRY(entry));

    // The user's clipboard is put back and served by this program.
    pumping([&] {
        clipboard::restore(saved);
        return 0;
    });
    gchar* text = gtk_clipboard_wait_for_text(gclip);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), user.text);
    g_free(text);
    GtkSelectionData* image = gtk_clipboard_wait_for_contents(gclip, gdk_atom_intern_static_string("image/png"));
    ASSERT_NE(image, nullptr);
    gint len = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(image, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size_t(len)), user.png);
    gtk_selection_data_free(image);
    gtk_widget_destroy(win);
}

std::string selection_bytes(GtkClipboard* clip, const char* target) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clip, gdk_atom_intern(target, FALSE));
    if (!data) return "<none>";
    gint len = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &len);
    std::string out = len >= 0 ? std::string(reinterpret_cast<const char*>(bytes), size_t(len)) : "<none>";
    gtk_selection_data_free(data);
    return out;
}

// The writer stages its text under the general pasteboard's type names; GTK
// applications must find it under their own targets, with the hint that keeps
// it out of clipboard histories. A Latin-1 STRING from another owner reads as
// UTF-8.
TEST(KeysGui, StagedTextIsOfferedUnderTheDesktopsTargets) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkClipboard* gclip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    ASSERT_TRUE(pumping([] {
        std::lock_guard lock(clipboard::pasteboard_lock());
        return clipboard::native::write({{{"public.utf8-plain-text", "naïve"},
                                          {"org.nspasteboard.TransientType", ""},
                                          {"org.nspasteboard.ConcealedType", ""}}});
    }));
    gchar* text = gtk_clipboard_wait_for_text(gclip);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "naïve");
    g_free(text);
    EXPECT_EQ(selection_bytes(gclip, "text/plain;charset=utf-8"), "naïve");
    EXPECT_EQ(selection_bytes(gclip, "STRING"), "na\xefve");
    EXPECT_EQ(selection_bytes(gclip, "x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(pumping([] { return clipboard::current_text(); }), "naïve");
    // Not representable in Latin-1: no STRING at all rather than mangled bytes.
    ASSERT_TRUE(pumping([] { return clipboard::set_text("✓ done"); }));
    GdkAtom* targets = nullptr;
    gint n_targets = 0;
    ASSERT_TRUE(gtk_clipboard_wait_for_targets(gclip, &targets, &n_targets));
    for (gint i = 0; i < n_targets; ++i) EXPECT_NE(targets[i], GDK_TARGET_STRING);
    g_free(targets);
    EXPECT_EQ(selection_bytes(gclip, "UTF8_STRING"), "✓ done");

    struct Latin1Owner {
        static void get(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
            gtk_selection_data_set(data, gdk_atom_intern_static_string("STRING"), 8,
                                   reinterpret_cast<const guchar*>("caf\xe9"), 4);
        }
        static void clear(GtkClipboard*, gpointer) {}
    };
    GtkTargetEntry only_string[] = {{const_cast<gchar*>("STRING"), 0, 0}};
    ASSERT_TRUE(gtk_clipboard_set_with_data(gclip, only_string, 1, Latin1Owner::get, Latin1Owner::clear, nullptr));
    pump_for(50ms);
    EXPECT_EQ(pumping([] { return clipboard::current_text(); }), "café");
    gtk_clipboard_clear(gclip);
}

// Backspaces meant for one process reach it while it is in front, and never
// another application: X11 delivers keys only to the focused window.
TEST(KeysGui, BackspacesToAProcessOnlyWhileItIsInFront) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "abcd");
    gtk_container_add(GTK_CONTAINER(win), entry);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(entry);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_has_focus(entry) && gtk_window_is_active(GTK_WINDOW(win)); }));
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);

    auto worker = keyboard::KeyboardHandle::create();
    auto backspaces_to = [&](int32_t pid, uint32_t n) {
        auto [tx, rx] = chan::make<uint32_t>();
        EXPECT_TRUE(worker.send(keyboard::BackspacesToPidCmd{pid, n, std::move(tx)}));
        return pumping([rx = std::move(rx)]() mutable { return rx.recv().value_or(999); });
    };
    EXPECT_EQ(backspaces_to(1, 2), 0u);  // another process: nothing posted
    pump_for(50ms);
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(entry))), "abcd");
    EXPECT_EQ(backspaces_to(int32_t(getpid()), 2), 2u);
    EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "ab"; }))
        << gtk_entry_get_text(GTK_ENTRY(entry));
    gtk_widget_destroy(win);
}

// A plain Xlib client asking the clipboard owner for targets.
struct XRequestor {
    Display* x = XOpenDisplay(nullptr);
    Window w = x ? XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0) : 0;
    XRequestor() {
        if (x) XSelectInput(x, w, PropertyChangeMask);
    }
    ~XRequestor() {
        if (x) XDestroyWindow(x, w), XCloseDisplay(x);
    }
    Atom atom(const char* n) { return XInternAtom(x, n, False); }

    std::optional<XEvent> next(int type, std::chrono::milliseconds limit = 3s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(x)) {
                XEvent ev;
                XNextEvent(x, &ev);
                if (ev.type == type && (type != PropertyNotify || ev.xproperty.state == PropertyNewValue)) return ev;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    // Reads and deletes a property; `type` is set to its type.
    std::string take(Atom property, Atom& type, int& format) {
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(x, w, property, 0, 0x1fffffff, True, AnyPropertyType, &type, &format, &n, &after,
                               &data) == 0 &&
            data) {
            out.assign(reinterpret_cast<char*>(data), format == 32 ? n * sizeof(long) : n);
            XFree(data);
        }
        return out;
    }
    // One conversion, followed through INCR steps.
    std::optional<std::string> convert(Atom target, Atom property) {
        XConvertSelection(x, atom("CLIPBOARD"), target, property, w, CurrentTime);
        XFlush(x);
        auto notify = next(SelectionNotify);
        if (!notify || notify->xselection.property == 0) return std::nullopt;
        Atom type = 0;
        int format = 0;
        std::string value = take(property, type, format);
        if (type != atom("INCR")) return value;
        XFlush(x);
        value.clear();
        while (true) {
            if (!next(PropertyNotify)) return std::nullopt;
            std::string part = take(property, type, format);
            XFlush(x);
            if (part.empty()) return value;
            value += part;
        }
    }
};

// A client gets a value over 64 KB in INCR steps, whole; one MULTIPLE
// request gets each target the clipboard has, and None for the others.
TEST(KeysGui, XlibClientsGetLargeValuesInStepsAndMultipleTargetsAtOnce) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    XRequestor r;
    ASSERT_NE(r.x, nullptr);
    const std::string large(300 * 1024, 'L');
    ASSERT_TRUE(pumping([&] { return clipboard::set_text(large); }));
    EXPECT_EQ(r.convert(r.atom("UTF8_STRING"), r.atom("KELVOR_TEST_LARGE")), large);

    ASSERT_TRUE(pumping([] { return clipboard::set_text("multi ✓"); }));
    const Atom first = r.atom("KELVOR_TEST_FIRST"), second = r.atom("KELVOR_TEST_SECOND");
    const Atom list = r.atom("KELVOR_TEST_PAIRS");
    long pairs[4] = {long(r.atom("UTF8_STRING")), long(first), long(r.atom("image/x-absent")), long(second)};
    XChangeProperty(r.x, r.w, list, r.atom("ATOM_PAIR"), 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs),
                    4);
    XConvertSelection(r.x, r.atom("CLIPBOARD"), r.atom("MULTIPLE"), list, r.w, CurrentTime);
    XFlush(r.x);
    auto notify = r.next(SelectionNotify);
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->xselection.property, list);
    Atom type = 0;
    int format = 0;
    const std::string answered = r.take(list, type, format);
    ASSERT_EQ(format, 32);
    ASSERT_EQ(answered.size(), 4 * sizeof(long));
    long back[4];
    std::memcpy(back, answered.data(), sizeof back);
    EXPECT_EQ(back[1], long(first));
    EXPECT_EQ(back[3], 0L);  // not on the clipboard
    EXPECT_EQ(r.take(first, type, format), "multi ✓");
}

// Another program owning the clipboard that answers each request for data
// only after `delay` (the list of targets at once), one request at a time,
// on a connection and a thread of its own.
struct SlowOwner {
    using Targets = std::vector<std::pair<std::string, std::string>>;
    SlowOwner(Targets offered, std::chrono::milliseconds delay) : offered(std::move(offered)), delay(delay) {
        x = XOpenDisplay(nullptr);
        if (!x) return;
        w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
        clipboard = XInternAtom(x, "CLIPBOARD", False);
        XSetSelectionOwner(x, clipboard, w, CurrentTime);
        XSync(x, False);
        thread = std::thread([this] { serve(); });
    }
    ~SlowOwner() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (x) XDestroyWindow(x, w), XCloseDisplay(x);
    }
    // Whether it still owns the clipboard (asked on a connection of its own).
    bool owns() {
        Display* d = XOpenDisplay(nullptr);
        const bool yes = d && XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) == w;
        if (d) XCloseDisplay(d);
        return yes && !lost;
    }

    void serve() {
        const int fd = ConnectionNumber(x);
        while (!stop) {
            while (XPending(x)) {
                XEvent ev;
                XNextEvent(x, &ev);
                if (ev.type == SelectionClear) lost = true;
                if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }
    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom property = req.property == None ? req.target : req.property;
        char* target_name = XGetAtomName(x, req.target);
        const std::string target = target_name ? target_name : "";
        if (target_name) XFree(target_name);
        if (target == "TARGETS") {
            std::vector<long> atoms{long(req.target)};
            for (auto& [t, _] : offered) atoms.push_back(long(XInternAtom(x, t.c_str(), False)));
            XChangeProperty(x, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
            reply.property = property;
        } else {
            for (auto& [t, bytes] : offered) {
                if (t != target) continue;
                const auto end = std::chrono::steady_clock::now() + delay;
                while (std::chrono::steady_clock::now() < end)
                    if (stop) return;
                    else std::this_thread::sleep_for(5ms);
                XChangeProperty(x, req.requestor, property, req.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
                reply.property = property;
            }
        }
        XSendEvent(x, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(x);
    }

    Targets offered;
    std::chrono::milliseconds delay;
    Display* x = nullptr;
    Window w = 0;
    Atom clipboard = 0;
    std::thread thread;
    std::atomic<bool> stop{false}, lost{false};
};

// An owner slower than one second a target: each answer is kept under its
// own target, and the user's clipboard comes back whole after the staging.
TEST(KeysGui, ASlowOwnersClipboardIsSavedUnderItsOwnTargetsAndComesBackWhole) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    namespace fp = finalize::pipeline;
    const SlowOwner::Targets offered{{"UTF8_STRING", "slow text ✓"}, {"text/html", "<b>slow</b> text"}};
    SlowOwner owner(offered, 1200ms);
    ASSERT_NE(owner.x, nullptr);
    fp::reset_pending_restore_for_tests();
    auto token = pumping([] { return fp::stage_over_user_clipboard("dictated text"); });
    ASSERT_TRUE(token);
    auto pending = fp::pending_restore_for_tests();
    ASSERT_TRUE(pending);
    fp::reset_pending_restore_for_tests();
    EXPECT_EQ(pending->saved.items, std::vector<clipboard::Item>{clipboard::Item(offered.begin(), offered.end())});
    EXPECT_EQ(pending->saved.text, "slow text ✓");
    EXPECT_FALSE(owner.owns());

    pumping([&] {
        clipboard::restore(pending->saved);
        return 0;
    });
    XRequestor r;
    ASSERT_NE(r.x, nullptr);
    EXPECT_EQ(r.convert(r.atom("UTF8_STRING"), r.atom("KELVOR_TEST_SLOW")), "slow text ✓");
    EXPECT_EQ(r.convert(r.atom("text/html"), r.atom("KELVOR_TEST_SLOW")), "<b>slow</b> text");
}

// An owner too slow to be read whole within the bound: the staging leaves
// the user's clipboard alone (the writer types instead), within a bound.
TEST(KeysGui, AClipboardTooSlowToReadWholeIsNeverStagedOver) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    namespace fp = finalize::pipeline;
    struct Case {
        int targets;
        std::chrono::milliseconds delay;
    } cases[] = {{6, 1500ms}, {16, 900ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets);
        SlowOwner::Targets offered{{"UTF8_STRING", "the user's text"}};
        for (int i = 1; i < c.targets; ++i) offered.push_back({"application/x-kelvor-" + std::to_string(i), "data"});
        SlowOwner owner(offered, c.delay);
        ASSERT_NE(owner.x, nullptr);
        fp::reset_pending_restore_for_tests();
        const auto start = std::chrono::steady_clock::now();
        auto token = pumping([] { return fp::stage_over_user_clipboard("dictated text"); });
        EXPECT_FALSE(token);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_FALSE(fp::pending_restore_for_tests());
        EXPECT_TRUE(owner.owns());
    }
}

// Ctrl+V reaches the application with Control alone while the user holds
// Shift; Shift is held again afterwards, and no key of the paste stays down.
TEST(KeysGui, PasteKeyClearsTheModifiersTheUserHolds) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    FocusedWindow w(GDK_KEY_v);
    ASSERT_TRUE(w.ready());
    keyboard::cgevent_pid::resolve_paste_key();
    auto worker = keyboard::KeyboardHandle::create();
    auto down = [&](KeySym sym) {
        char keys[32] = {};
        XQueryKeymap(w.x, keys);
        const KeyCode kc = XKeysymToKeycode(w.x, sym);
        return (keys[kc / 8] & (1 << (kc % 8))) != 0;
    };
    w.key(XK_Shift_L, true);
    pump_for(50ms);
    auto posted = pumping([&] { return worker.paste_gated(std::nullopt); });
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_TRUE(pump_until([&] { return w.presses == 1; }, 2s));
    EXPECT_TRUE(w.last_state & GDK_CONTROL_MASK);
    EXPECT_FALSE(w.last_state & GDK_SHIFT_MASK) << "Ctrl+Shift+V reached the application";
    pump_for(50ms);
    EXPECT_TRUE(down(XK_Shift_L));
    EXPECT_FALSE(down(XK_Control_L));
    EXPECT_FALSE(down(XK_v));
    w.key(XK_Shift_L, false);
    pump_for(50ms);
    EXPECT_FALSE(down(XK_Shift_L));
}

// The keycodes that held characters missing from the keymap are empty again
// shortly after the typing, and at once when the typing side lets go.
TEST(KeysGui, SpareKeycodesAreClearedAfterTyping) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(win), entry);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(entry);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_has_focus(entry) && gtk_window_is_active(GTK_WINDOW(win)); }));
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    // Whether any keycode carries the character (read from the server).
    auto mapped = [&](uint32_t cp) {
        int lo = 0, hi = 0, per = 0;
        XDisplayKeycodes(x, &lo, &hi);
        KeySym* map = XGetKeyboardMapping(x, KeyCode(lo), hi - lo + 1, &per);
        bool found = false;
        for (int i = 0; map && i < (hi - lo + 1) * per; ++i)
            if (map[i] == KeySym(0x01000000 | cp)) found = true;
        if (map) XFree(map);
        return found;
    };
    auto worker = keyboard::KeyboardHandle::create();
    ASSERT_TRUE(pumping([&] { return worker.type_text_exact("ŧ", [] { return true; }); }));
    EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "ŧ"; }));
    EXPECT_TRUE(pump_until([&] { return !mapped(0x167); }, 3s)) << "ŧ is still on a spare keycode";

    // Kept long enough to look: given back at once when asked (as when the
    // worker ends).
    platform::key_poster::set_spare_linger_for_tests(60s);
    ASSERT_TRUE(pumping([&] { return worker.type_text_exact("ŋ", [] { return true; }); }));
    EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "ŧŋ"; }));
    EXPECT_TRUE(mapped(0x14b));
    platform::key_poster::system()->release_spare_keys();
    EXPECT_FALSE(mapped(0x14b));
    platform::key_poster::set_spare_linger_for_tests(0ms);
    XCloseDisplay(x);
    gtk_widget_destroy(win);
}

// The presses the writers count for a text at the end of a GTK field delete
// exactly that text in a real GtkEntry, in every script: one press fewer
// would leave a fragment, one more would take the "x" before it.
TEST(KeysGui, BackspaceCountsDeleteExactlyTheTextInAGtkEntry) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    namespace sim = platform::desktop_sim;
    auto desk = sim::Desktop::create();
    desk->put_front_field({4242, "org.example.Editor", "Editor"}, u"", 0);
    sim::ElementSpec spec;
    spec.value = u"";
    spec.toolkit = "GTK";
    desk->focus(desk->add_element(desk->add_window(4242, "Editor"), spec));
    auto old = platform::accessibility::system();
    platform::accessibility::set_system(desk->accessibility());
    auto field = desk->accessibility()->focused_element();
    ASSERT_TRUE(field);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(win), entry);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(entry);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_has_focus(entry) && gtk_window_is_active(GTK_WINDOW(win)); }));
    auto worker = keyboard::KeyboardHandle::create();
    for (const auto& c : testsupport::kBackspaceCases) {
        SCOPED_TRACE(c.script);
        gtk_entry_set_text(GTK_ENTRY(entry), (std::string("x") + c.text).c_str());
        gtk_editable_set_position(GTK_EDITABLE(entry), -1);
        pump_for(20ms);
        const auto presses = uint32_t(finalize::pipeline::keystrokes_for(c.text, *field));
        auto [tx, rx] = chan::make<uint32_t>();
        ASSERT_TRUE(worker.send(keyboard::BackspaceCmd{presses, std::move(tx)}));
        EXPECT_EQ(pumping([rx = std::move(rx)]() mutable { return rx.recv().value_or(0); }), presses);
        pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "x"; }, 2s);
        pump_for(50ms);
        EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(entry))), "x") << presses << " presses";
    }
    gtk_widget_destroy(win);
    platform::accessibility::set_system(old);
}

}  // namespace

// An error on one of our own connections (a window gone between two
// requests about it, as browsers open and close windows) fails that request
// only, where Xlib's own handler would end the program.
TEST(KeysGui, AnErrorOnOurOwnConnectionFailsTheRequestOnly) {
    Display* d = platform::x11_errors::open_display();
    ASSERT_NE(d, nullptr);
    const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(d, gone);
    XSync(d, False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    EXPECT_NE(XGetWindowProperty(d, gone, XA_WM_NAME, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data),
              Success);
    XWindowAttributes attributes;
    EXPECT_EQ(XGetWindowAttributes(d, gone, &attributes), 0);
    // The connection still serves.
    EXPECT_NE(XInternAtom(d, "_NET_WM_PID", False), 0u);
    platform::x11_errors::close_display(d);
}

// Without a window manager nobody sets the active window, and the input
// focus stays on the root (or follows the pointer, or fell back to the root
// when the focused window closed): keys go to the window under the pointer,
// and that window's application is the one in front. The root itself names
// no application, whatever its first child is.
// What the X11 workspace tells of a running program besides its
// executable: the desktop entry its launcher left in its environment (GIO's
// only for the very process it started), and its top-level window's class.
TEST(KeysGui, TheWorkspaceNamesAProgramsDesktopEntryAndWindowClass) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    const Window root = DefaultRootWindow(d);
    // A program asleep under `env`; `shell` sets GIO's pid to its own.
    auto start = [](std::vector<std::string> env, const std::string& shell) {
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string script = shell + "exec /bin/sleep 30";
        const pid_t pid = fork();
        if (pid == 0) {
            execle("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr), envp.data());
            _exit(127);
        }
        return pid;
    };
    auto stop = [](pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    };
    auto window_of = [&](long pid, const char* res_class) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        const Window w = XCreateWindow(d, root, 0, 0, 20, 20, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect, &a);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XClassHint hint{const_cast<char*>("telegram-desktop"), const_cast<char*>(res_class)};
        XSetClassHint(d, w, &hint);
        XMapWindow(d, w);
        XSync(d, False);
        return w;
    };
    const std::string file = "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/com.rtosta.zapzap.desktop";
    struct Case {
        const char* name;
        pid_t pid;
        std::string desktop_id, window_class;
    } cases[] = {
        {"started by a desktop launcher", start({file}, "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; "),
         "com.rtosta.zapzap", ""},
        {"a child of what the launcher started", start({file, "GIO_LAUNCHED_DESKTOP_FILE_PID=1"}, ""), "", ""},
        {"a Flatpak", start({"FLATPAK_ID=com.slack.Slack"}, ""), "com.slack.Slack", ""},
        {"a window of its own", start({}, ""), "", "TelegramDesktop"},
    };
    const Window w = window_of(long(cases[3].pid), "TelegramDesktop");
    auto workspace = platform::workspace::make_x11();
    ASSERT_TRUE(workspace);
    // The shell has become sleep (same pid) once its command line says so:
    // an exec shows the new executable a moment before its arguments and
    // environment, and read in between, the environment is empty.
    auto became_sleep = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return line == std::string("/bin/sleep\0" "30\0", 14);
    };
    for (const auto& c : cases) {
        std::optional<platform::workspace::RunningApp> app;
        for (int i = 0; i < 200; ++i) {
            if (became_sleep(c.pid)) {
                app = workspace->app(c.pid);
                if (app && app->bundle_id == "sleep") break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(app) << c.name;
        EXPECT_EQ(app->bundle_id, "sleep") << c.name;
        EXPECT_EQ(app->desktop_id, c.desktop_id) << c.name;
        EXPECT_EQ(app->window_class, c.window_class) << c.name;
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    for (const auto& c : cases) stop(c.pid);
}

TEST(KeysGui, WithoutAWindowManagerTheWindowUnderThePointerIsInFront) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    const Window root = DefaultRootWindow(d);
    XDeleteProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
    auto window_of = [&](int x, long pid) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        const Window w = XCreateWindow(d, root, x, 100, 200, 200, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect, &a);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XMapWindow(d, w);
        return w;
    };
    const Window parent_window = window_of(100, long(getppid())), own_window = window_of(400, long(getpid()));
    XSync(d, False);
    auto workspace = platform::workspace::make_x11();
    ASSERT_TRUE(workspace);
    struct Case {
        Window focus;
        int x, y;
        std::optional<int> front;
    };
    for (const Case& c : {Case{PointerRoot, 500, 200, int(getpid())}, Case{PointerRoot, 200, 200, int(getppid())},
                          Case{root, 500, 200, int(getpid())}, Case{root, 900, 700, std::nullopt},
                          Case{PointerRoot, 900, 700, std::nullopt}, Case{parent_window, 500, 200, int(getppid())}}) {
        SCOPED_TRACE("focus " + std::to_string(c.focus) + ", pointer at " + std::to_string(c.x) + "," +
                     std::to_string(c.y));
        XSetInputFocus(d, c.focus, RevertToPointerRoot, CurrentTime);
        XWarpPointer(d, None, root, 0, 0, 0, 0, c.x, c.y);
        XSync(d, False);
        const auto front = workspace->frontmost();
        EXPECT_EQ(front ? std::optional<int>(front->pid) : std::nullopt, c.front);
    }
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XDestroyWindow(d, parent_window);
    XDestroyWindow(d, own_window);
    XCloseDisplay(d);
}
