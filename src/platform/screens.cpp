#include "platform/screens.h"

#include <mutex>

#include <gtk/gtk.h>

namespace platform::screens {

namespace {

std::mutex g_mutex;
std::shared_ptr<Screens> g_system;

class GdkScreens final : public Screens {
public:
    // Made on the thread that initialised GTK, before its main loop runs:
    // the monitors are read here once, so that a thread asking before the
    // main loop has asked (a selection's chip placed beside it) finds them.
    GdkScreens() { read(); }

    std::vector<Screen> list() override {
        refresh();
        std::lock_guard lock(mutex_);
        return screens_;
    }
    std::optional<std::size_t> main_index() override {
        refresh();
        std::lock_guard lock(mutex_);
        if (screens_.empty()) return std::nullopt;
        return 0;  // the primary monitor is listed first
    }

private:
    void refresh() {
        if (!g_main_context_is_owner(g_main_context_default())) return;
        read();
    }

    void read() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return;
        std::vector<Screen> out;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        const int n = gdk_display_get_n_monitors(display);
        if (!primary && n > 0) primary = gdk_display_get_monitor(display, 0);
        auto add = [&](GdkMonitor* m) {
            GdkRectangle r;
            gdk_monitor_get_workarea(m, &r);
            out.push_back({double(r.x), double(r.y), double(r.width), double(r.height),
                           double(gdk_monitor_get_scale_factor(m))});
        };
        if (primary) add(primary);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            if (m && m != primary) add(m);
        }
        std::lock_guard lock(mutex_);
        screens_ = std::move(out);
    }

    std::mutex mutex_;
    std::vector<Screen> screens_;
};

}  // namespace

std::shared_ptr<Screens> system() {
    std::lock_guard lock(g_mutex);
    if (!g_system) g_system = std::make_shared<FixedScreens>(std::vector<Screen>{});
    return g_system;
}

void set_system(std::shared_ptr<Screens> screens) {
    std::lock_guard lock(g_mutex);
    g_system = std::move(screens);
}

std::shared_ptr<Screens> make_gdk() { return std::make_shared<GdkScreens>(); }

}  // namespace platform::screens
