#include "tray.h"

#include "logging.h"

#include <atomic>

namespace tray {

namespace {
std::atomic<bool> g_quit{false};
constexpr const char* kMain = "main";
}  // namespace

bool quit_requested() { return g_quit.load(std::memory_order_acquire); }

void request_quit(platform::framework::AppHandle& app) {
    logging::info("Quit requested from tray menu");
    g_quit.store(true, std::memory_order_release);
    app.request_exit(0);
}

void present_window(platform::framework::AppHandle& app) {
    if (app.window_exists(kMain)) {
        app.unminimize_window(kMain);
        if (!app.is_fullscreen(kMain).value_or(false)) app.maximize_window(kMain);
        app.show_window(kMain);
        app.focus_window(kMain);
    }
    app.post_to_main([&app] {
        if (app.window_exists(kMain)) app.bring_to_front(kMain);
    });
}

void show_window(platform::framework::AppHandle& app) {
    present_window(app);
    app.emit("show-home", nullptr);
}

void show_settings(platform::framework::AppHandle& app) {
    present_window(app);
    app.emit("show-preferences", nullptr);
}

void show_meetings(platform::framework::AppHandle& app) {
    present_window(app);
    app.emit("show-meetings", nullptr);
}

}  // namespace tray
