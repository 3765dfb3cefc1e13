// The real X11 layers under a virtual display: a double tap of Control typed
// through XTest reaches the detector; the keyboard worker pastes text
// through the real CLIPBOARD into a GTK text field; the user's earlier
// clipboard (text and an image) is back afterwards.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "clipboard.h"
#include "hotkey.h"
#include "keyboard.h"
#include "platform/key_events.h"
#include "platform/key_poster.h"
#include "platform/pasteboard.h"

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

TEST(KeysGui, DoubleTapOfControlThroughXTestReachesTheDetector) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto [tx, rx] = chan::make<hotkey::HotkeyCmd>();
    hotkey::HotkeyController controller(std::move(tx));
    controller.configure({"double-control", "", "", "", "", ""});
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
    // The tap may still be starting: tap until it answers, at most a few times.
    std::optional<hotkey::HotkeyCmd> got;
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {
        for (int i = 0; i < 2; ++i) {
            XTestFakeKeyEvent(x, ctrl, True, CurrentTime);
            XFlush(x);
            std::this_thread::sleep_for(50ms);
            XTestFakeKeyEvent(x, ctrl, False, CurrentTime);
            XFlush(x);
            std::this_thread::sleep_for(80ms);
        }
        chan::RecvStatus st;
        got = rx.recv_for(500ms, st);
        std::this_thread::sleep_for(600ms);  // let a half-seen tap expire
    }
    XCloseDisplay(x);
    EXPECT_EQ(got, hotkey::HotkeyCmd::Toggle);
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

}  // namespace
