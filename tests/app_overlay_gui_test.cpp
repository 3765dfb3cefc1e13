// The overlay window on a real display (ctest label "gui", under xvfb-run):
// its X11 hints, that it never takes the keyboard focus, and the real
// overlay page in its states, each saved as a PNG whose pixels outside the
// pill are transparent.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "app.h"
#include "app_overlay.h"
#include "commands.h"
#include "context.h"
#include "polish.h"
#include "popup.h"
#include "support/gtk_probe.h"
#include "support/temp_home.h"

// X11 last: its macros (None, Status, …) clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <gdk/gdkx.h>

namespace fs = std::filesystem;
namespace fw = platform::framework;
using namespace testsupport::gtk;

namespace {

struct XProps {
    std::set<std::string> states;  // _NET_WM_STATE atoms
    std::optional<bool> input;     // WM_HINTS input
    bool focused = false;          // holds the X input focus
    unsigned width = 0, height = 0;
};

XProps read_props(unsigned long xid) {
    XProps out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, xid, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &n, &after, &data) == Success &&
        data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < n; ++i)
            if (char* name = XGetAtomName(d, atoms[i])) {
                out.states.insert(name);
                XFree(name);
            }
        XFree(data);
    }
    if (XWMHints* hints = XGetWMHints(d, xid)) {
        if (hints->flags & InputHint) out.input = hints->input != 0;
        XFree(hints);
    }
    Window root;
    int x, y;
    unsigned border, depth;
    XGetGeometry(d, xid, &root, &x, &y, &out.width, &out.height, &border, &depth);
    Window focus;
    int revert;
    XGetInputFocus(d, &focus, &revert);
    out.focused = focus == xid;
    XCloseDisplay(d);
    return out;
}

// Alpha of the pixel at (x, y) of a PNG file, or -1.
int alpha_at(const fs::path& png, int x, int y) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    int alpha = -1;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x < cairo_image_surface_get_width(s) &&
        y < cairo_image_surface_get_height(s)) {
        cairo_surface_flush(s);
        const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
        alpha = (reinterpret_cast<const uint32_t*>(row)[x] >> 24) & 0xff;
    }
    cairo_surface_destroy(s);
    return alpha;
}

class OverlayGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (!GtkApp::display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
    }
};

TEST_F(OverlayGui, ThePanelFloatsWithoutFocusAndShowsThePagesStates) {
    testsupport::TempHome home;
    ::setenv("XDG_DATA_HOME", (home.home() / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.home() / "xdg-cache").c_str(), 1);
    app::reset_overlay_for_tests();

    auto state = std::make_shared<app::AppState>();
    state->settings = config::load_config();
    state->auth = auth::AuthState::create();  // signed out: no idle bar
    auto shared_context = std::make_shared<const context::Context>(context::inner());
    fw::Context ctx = context::framework_context(shared_context);

    fw::Callbacks callbacks;
    callbacks.invoke = commands::dispatch;
    callbacks.setup = [](fw::AppHandle& app) { app::setup_overlay(app); };
    GtkApp gtk(std::move(ctx), callbacks);
    gtk.manage<app::AppState>(state);

    XProps props;
    bool focused_after_show = true;
    std::optional<bool> visible_after_rest, visible_after_show;
    fw::Json panel;
    std::map<std::string, std::string> states;
    std::map<std::string, int> corner_alpha, centre_alpha;
    std::optional<bool> composited;
    std::string opaque_class;
    auto drive = [&] {
        if (!eventually([&] { return gtk.window_exists("overlay"); })) return ADD_FAILURE() << "no overlay window";
        // The page is up once its script found its elements.
        if (!eventually([&] {
                auto s = evaluate(gtk, "overlay", "document.getElementById('pill') ? 'yes' : 'no'");
                return s && *s == "yes";
            }))
            return ADD_FAILURE() << "the overlay page did not load";
        // The first rest (400 ms) hides the window: the bar is not wanted.
        eventually([&] { return !gtk.is_visible("overlay").value_or(true); }, 5s);
        visible_after_rest = gtk.is_visible("overlay");

        state->recording->store(true);
        app::show_overlay(gtk);
        visible_after_show = gtk.is_visible("overlay");
        const auto xid = on_main(gtk, [&] {
            return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gtk.gtk_window("overlay"))));
        });
        if (!xid) return ADD_FAILURE() << "no X window";
        composited = on_main(gtk, [] { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; });
        opaque_class = evaluate(gtk, "overlay", "String(document.documentElement.classList.contains('opaque'))")
                           .value_or("");
        std::this_thread::sleep_for(200ms);
        props = read_props(*xid);
        focused_after_show = props.focused;
        panel = gtk.panel_record("overlay");

        auto shoot = [&](const std::string& name, const std::string& want_state) {
            eventually([&] {
                auto s = evaluate(gtk, "overlay", "document.getElementById('pill').dataset.state");
                return s && *s == want_state;
            }, 5s);
            states[name] = evaluate(gtk, "overlay", "document.getElementById('pill').dataset.state").value_or("");
            std::this_thread::sleep_for(400ms);  // the rise animation
            const fs::path png = fs::current_path() / ("overlay_" + name + ".png");
            std::optional<Snapshot> shot;
            // The first paint after the window is mapped may still be on its
            // way: the pill (not the idle bar) must show in the centre.
            const bool drawn_centre = name != "idle";
            for (int attempt = 0; attempt < 50; ++attempt) {
                shot = snapshot(gtk, "overlay", png.string(), /*quiet=*/true);
                if (shot && (!drawn_centre || ((shot->centre >> 24) & 0xff) > 0)) break;
                std::this_thread::sleep_for(100ms);
            }
            corner_alpha[name] = alpha_at(png, 1, 1);
            centre_alpha[name] = shot ? static_cast<int>((shot->centre >> 24) & 0xff) : -1;
        };
        gtk.emit("recording-changed", true);
        gtk.emit("status-changed", "listening");
        gtk.emit("audio-level", 0.6);
        shoot("listening", "waiting");
        gtk.emit("status-changed", "transcribing");
        shoot("transcribing", "transcribing");
        gtk.emit("transcript", "Hello from the overlay test.");
        gtk.emit("status-changed", "idle");
        shoot("done", "done");
        gtk.emit("status-changed", "error");
        shoot("error", "error");
        gtk.emit("overlay-idle", {{"last", "The last thing I said"}, {"hotkey", "double-control"}, {"polish", "medium"},
                                  {"style", "polished"}});
        shoot("idle", "idle");
    };
    std::thread driver([&] {
        drive();
        state->recording->store(false);
        gtk.request_exit(fw::kRestartCode);
    });
    gtk.run();
    driver.join();
    app::detach_overlay();

    EXPECT_EQ(visible_after_rest, false);
    EXPECT_EQ(visible_after_show, true);
    EXPECT_FALSE(focused_after_show) << "the overlay took the keyboard focus";
    EXPECT_EQ(props.input, false) << "WM_HINTS must refuse input focus";
    EXPECT_EQ(props.width, 440u);
    EXPECT_EQ(props.height, 80u);
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                          "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_TRUE(props.states.count(s)) << s;
    EXPECT_EQ(panel["level"], 1000);
    EXPECT_EQ(panel["class"], "KelvorOverlayPanel");
    EXPECT_EQ(panel["ignores_cursor"], false);
    // See-through where a compositor blends the window; without one (Xvfb)
    // the page is told so and paints the whole window, so that no earlier
    // frame shows through.
    ASSERT_TRUE(composited);
    EXPECT_EQ(opaque_class, *composited ? "false" : "true");
    for (const char* name : {"listening", "transcribing", "done", "error", "idle"}) {
        EXPECT_FALSE(states[name].empty()) << name;
        if (*composited)
            EXPECT_EQ(corner_alpha[name], 0) << name << ": the window around the pill must be clear";
        else
            EXPECT_EQ(corner_alpha[name], 255) << name << ": without a compositor the window is painted whole";
    }
    for (const char* name : {"listening", "transcribing", "done", "error"})
        EXPECT_GT(centre_alpha[name], 0) << name << ": the pill is drawn";
}

// The panel kit on the display: a HUD panel with a glass card, a label and a
// capsule floats above the others on every workspace without taking focus,
// the card holds the effect view in its place, and a fade-out hides it.
TEST_F(OverlayGui, KitPanelsFloatWithoutFocusAndFadeOut) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    platform::panels::set_system(platform::panels::make_gtk());
    auto pump = [](std::chrono::milliseconds for_how_long) {
        const auto until = std::chrono::steady_clock::now() + for_how_long;
        while (std::chrono::steady_clock::now() < until) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    auto find_panel = []() -> GtkWindow* {
        GtkWindow* found = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            auto* w = GTK_WINDOW(l->data);
            if (gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_UTILITY && !gtk_window_get_accept_focus(w))
                found = w;
        }
        g_list_free(all);
        return found;
    };
    {
        auto [panel, effect] = popup::hud_panel(240, 60, 12);
        auto [card, tint] = popup::glass_card(panel, effect, 240, 60, 12);
        card->add_child(popup::label("A clearer version", true, 13, 0));
        card->add_child(popup::capsule(nullptr, "Keep mine", true));
        popup::fade_in(panel);
        pump(300ms);
        GtkWindow* window = find_panel();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(window)));
        // The window's one layout holds the card alone: the effect view moved into it.
        GtkWidget* layout = gtk_bin_get_child(GTK_BIN(window));
        GList* kids = gtk_container_get_children(GTK_CONTAINER(layout));
        EXPECT_EQ(g_list_length(kids), 1u);
        g_list_free(kids);
        const XProps props = read_props(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
        EXPECT_FALSE(props.focused);
        EXPECT_EQ(props.input, false);
        for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR"})
            EXPECT_TRUE(props.states.count(s)) << s;
        // The desktop's dark preference makes the glass dark.
        GtkSettings* settings = gtk_settings_get_default();
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
        popup::style_glass(card, card, tint);
        EXPECT_EQ(tint->get("background"), fw::Json::array({0.12, 0.12, 0.12, 0.32}));
        g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
        popup::fade_out(panel);
        pump(400ms);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    }
    platform::panels::set_system(nullptr);
}

// The selection chip as the desktop draws it: each state's window is as
// wide as that state, whatever the state before it showed (the error's
// message is wider than the buttons, the spinner and the check mark
// narrower).
TEST_F(OverlayGui, TheChipIsDrawnAtEachStatesOwnWidth) {
    namespace chip = polish::live::chip;
    testsupport::TempHome home;
    ::setenv("XDG_DATA_HOME", (home.home() / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.home() / "xdg-cache").c_str(), 1);
    platform::panels::set_system(platform::panels::make_gtk());
    fw::Context ctx;
    ctx.serve = [](std::string_view, std::string_view) { return fw::AssetResponse{}; };
    ctx.allowed = [](std::string_view, std::string_view, std::string_view) { return true; };
    GtkApp gtk(std::move(ctx), {});

    // The width of the chip's window as GDK has it from X.
    auto width_now = [&]() -> int {
        return on_main(gtk, [] {
                   int w = -1;
                   GList* all = gtk_window_list_toplevels();
                   for (GList* l = all; l; l = l->next) {
                       auto* win = GTK_WINDOW(l->data);
                       GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win));
                       if (gtk_window_get_type_hint(win) == GDK_WINDOW_TYPE_HINT_UTILITY && g &&
                           gtk_widget_get_visible(GTK_WIDGET(win)))
                           w = gdk_window_get_width(g);
                   }
                   g_list_free(all);
                   return w;
               })
            .value_or(-1);
    };
    struct Step {
        const char* state;
        std::function<void()> go;
        int width;  // 0: wider than the buttons
    };
    const polish::live::Point at{200, 200};
    std::vector<std::pair<std::string, int>> seen;
    std::thread driver([&] {
        const Step steps[] = {
            {"shown", [&] { chip::show(gtk, at, "Polish", "Summarize"); }, 56},
            {"busy", [&] { chip::busy(gtk, at); }, 28},
            {"error", [&] { chip::error(gtk); }, 0},
            {"shown after the error", [&] { chip::show(gtk, at, "Polish", "Summarize"); }, 56},
            {"busy again", [&] { chip::busy(gtk, at); }, 28},
            {"done", [&] { chip::done(gtk); }, 28},
            {"shown after the check mark", [&] { chip::show(gtk, at, "Polish", "Summarize"); }, 56},
        };
        for (const auto& step : steps) {
            step.go();
            int w = -1;
            eventually([&] {
                w = width_now();
                return step.width ? w == step.width : w > 56;
            }, 3s);
            seen.emplace_back(step.state, w);
        }
        chip::hide(gtk);
        chip::cancel_delayed_hides();
        gtk.request_exit(fw::kRestartCode);
    });
    gtk.run();
    driver.join();
    platform::panels::set_system(nullptr);

    const std::vector<std::pair<std::string, int>> want_shape{{"shown", 56}, {"busy", 28}, {"error", 0},
                                                              {"shown after the error", 56}, {"busy again", 28},
                                                              {"done", 28}, {"shown after the check mark", 56}};
    ASSERT_EQ(seen.size(), want_shape.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        if (want_shape[i].second) EXPECT_EQ(seen[i].second, want_shape[i].second) << seen[i].first;
        else EXPECT_GT(seen[i].second, 56) << seen[i].first << ": the message fits";
    }
}

}  // namespace
