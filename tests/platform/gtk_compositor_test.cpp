// A see-through window against a real display (run under xvfb-run): it is
// see-through only while a compositing manager runs and WebKit is asked to
// composite the page (`WEBKIT_DISABLE_COMPOSITING_MODE=0`), and follows a
// compositor that starts or stops while it is shown. Drawn opaque, it is cut
// to the page's boxes: what lies beyond shows around them. The test plays
// the compositor's part GDK watches: the owner of the _NET_WM_CM_S<screen>
// selection.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/gtk_app.h"
#include "support/gtk_probe.h"
#include "support/temp_home.h"

// X11 after everything else: its macros clash with C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace gtk_compositor_test {

namespace fw = platform::framework;
using fw::GtkApp;

struct Look {
    int depth = 0;          // of the window's visual
    bool painted = false;   // app-paintable: the page's transparency shows
    bool visible = false;
    std::string opaque;     // the page's root has the class "opaque"
    bool cut = false;       // drawn opaque: the backdrop shows around the capsule, the capsule over it
    bool operator==(const Look&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Look& l) {
    return out << "depth " << l.depth << (l.painted ? ", app-paintable" : "") << (l.visible ? ", shown" : ", hidden")
               << ", opaque class " << l.opaque << (l.cut ? ", cut to the capsule" : "");
}

// The screen's pixel at (x, y), as 0xRRGGBB.
unsigned long pixel_at(Display* d, int x, int y) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
}

TEST(GtkCompositorGui, ASeeThroughWindowIsOpaqueWithoutACompositorAndFollowsOne) {
    if (!GtkApp::display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
    testsupport::TempDir data;
    ::setenv("XDG_DATA_HOME", (data.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (data.path() / "cache").c_str(), 1);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    const Atom selection = XInternAtom(d, name.c_str(), False);
    if (XGetSelectionOwner(d, selection) != None) {
        XCloseDisplay(d);
        GTEST_SKIP() << "a compositing manager runs on this display";
    }
    const ::Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // A blue backdrop under the window.
    constexpr unsigned long kBlue = 0x0000FF;
    const ::Window backdrop = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 400, 200, 0, 0, kBlue);
    XMapWindow(d, backdrop);
    XSync(d, False);
    const char* disable_before = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    const std::string disable_saved = disable_before ? disable_before : "";

    fw::Context context;
    fw::WindowConfig w;
    w.label = "pill";
    w.title = "pill";
    w.width = 300;
    w.height = 80;
    w.x = 100;
    w.y = 100;
    w.transparent = true;
    w.decorations = false;
    w.focus = false;
    context.windows = {w};
    context.serve = [](std::string_view, std::string_view) {
        fw::AssetResponse r;
        r.content_type = "text/html";
        r.headers = {{"Content-Security-Policy", "default-src 'self'"}};
        // A capsule 12 px in from the sides, 10 px from the bottom.
        r.body = "<!doctype html><html><body style=\"margin:0;height:100vh;display:flex;align-items:flex-end\">"
                 "<p style=\"margin:0 12px 10px;flex:1;height:40px;border-radius:20px;background:#fff\">pill</p>"
                 "</body></html>";
        return r;
    };
    context.allowed = [](std::string_view, std::string_view, std::string_view) { return true; };

    GtkApp app(std::move(context), {});
    auto look = [&] {
        Look l;
        auto native = testsupport::gtk::on_main(app, [&] {
            GtkWidget* widget = GTK_WIDGET(app.gtk_window("pill"));
            return std::tuple(gdk_visual_get_depth(gtk_widget_get_visual(widget)),
                              gtk_widget_get_app_paintable(widget) != FALSE, gtk_widget_get_visible(widget) != FALSE);
        });
        if (native) std::tie(l.depth, l.painted, l.visible) = *native;
        l.opaque = testsupport::gtk::evaluate(app, "pill", "String(document.documentElement.classList.contains('opaque'))")
                       .value_or("?");
        return l;
    };
    const Look opaque{24, false, true, "true", false}, see_through{32, true, true, "false", false};
    Look at_start, with_compositor, after_compositor;
    // (The environment is the test command's: set once, before any thread reads it.)
    const bool may_composite = disable_before && disable_saved == "0";
    std::thread driver;
    app.post_to_main([&] {
        driver = std::thread([&] {
            testsupport::gtk::eventually([&] {
                return testsupport::gtk::evaluate(app, "pill", "String(document.querySelector('p') !== null)")
                           .value_or("") == "true";
            });
            testsupport::gtk::eventually([&] { return (at_start = look()) == opaque; });
            // A compositor starts: see-through where WebKit may composite,
            // else still opaque and cut to the capsule...
            XSetSelectionOwner(d, selection, owner, CurrentTime);
            XSync(d, False);
            testsupport::gtk::eventually([&] { return (with_compositor = look()) == (may_composite ? see_through : opaque); });
            // ...and stops.
            XSetSelectionOwner(d, selection, None, CurrentTime);
            XSync(d, False);
            testsupport::gtk::eventually([&] { return (after_compositor = look()) == opaque; });
            app.request_exit(fw::kRestartCode);
        });
    });
    app.run();
    driver.join();
    XDestroyWindow(d, backdrop);
    XDestroyWindow(d, owner);
    XCloseDisplay(d);

    EXPECT_EQ(at_start, opaque);
    EXPECT_EQ(with_compositor, may_composite ? see_through : opaque);
    EXPECT_EQ(after_compositor, opaque);
}

}  // namespace gtk_compositor_test
