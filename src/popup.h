// The small kit our floating panels are built from: a HUD panel, a glass
// card, labels, capsule buttons, a close button with a countdown ring,
// placement above the pill and fades; plus the overlay's bar watcher.
// Everything runs on the main thread, over the panel layer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/panels.h"

namespace platform::framework {
class AppHandle;
}

namespace popup {

using View = std::shared_ptr<platform::panels::View>;
using Rect = platform::panels::Rect;

struct Color {
    double r = 0, g = 0, b = 0, a = 1;
};
inline constexpr Color kAccent{10 / 255.0, 122 / 255.0, 130 / 255.0, 1.0};
inline constexpr int kPanelLevel = 1000;
inline constexpr unsigned kCollectionBehavior = 0x151;
inline constexpr double kButtonHeight = 32;

// The classes our panels and their buttons are made of, each declared once
// per process on first use: its name, what it derives from and the methods it
// overrides or adds, in order. Views record the class they were made as.
struct RuntimeClass {
    std::string name;
    std::string superclass;
    std::vector<std::string> methods;
};
// "KelvorOverlayPanel": never key, never main.
const RuntimeClass& overlay_panel_class();
// "KelvorFirstMouseButton": a click on a panel of an inactive application
// acts at once.
const RuntimeClass& first_mouse_button_class();
// "KelvorBarWatch": the overlay's pointer and activation watcher.
const RuntimeClass& bar_watch_class();

// Marks a window as the overlay panel: it never becomes key or main.
void make_overlay_panel(const View& panel);

std::pair<View, View> hud_panel(double width, double height, double radius);
std::pair<View, View> glass_card(const View& panel, const View& background, double width, double height,
                                 double radius);
// Dark when the view's appearance name holds "Dark".
void style_glass(const View& view, const View& card, const View& tint);
View label(const std::string& text, bool secondary, double size, double weight);
// `action` runs on a click; the button takes the first click of an
// inactive application.
View capsule(std::function<void()> action, const std::string& title, bool primary);
std::pair<View, View> countdown_button(std::function<void()> action, const std::string& accessibility_label);
void run_countdown(const View& ring, double remaining, double total);
void place_above_pill(const View& panel, double width, double height);
void fade_in(const View& panel);
void fade_out(const View& panel);

// The screen under the front application (origin top left of the primary
// screen); the idle bar's placement provides it. Unset: none.
void set_active_screen_frame(std::function<std::optional<Rect>(int pid)> frame);
// Leaves every workspace and joins them all again, so that a panel already
// shown comes onto the one in view.
void rejoin_all_spaces(const View& panel);

// The overlay's bar watcher: pointer and activation events of the overlay
// window, turned into page events while the bar is at rest.
struct BarWatch {
    std::function<bool()> handle_stored;  // the set-up stored the app handle
    std::function<bool()> bar_at_rest;
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit_to_overlay;
    std::function<void()> app_activated_hook;  // re-places the bar

    void mouse_entered();
    void mouse_exited();
    // Pointer at (x, y) in the window, y measured from the bottom.
    void mouse_moved(std::optional<std::pair<double, double>> location, double content_height);
    void app_activated();

private:
    bool live() const;
};

// Installs the watcher on the window `label` (the overlay): pointer entry,
// exit and moves over its content, and every change of the application in
// front. Once, after the window exists and the set-up stored the app handle;
// the watcher lives as long as the window. False when there is no such window.
bool watch_bar(platform::framework::AppHandle& app, const std::string& label, std::shared_ptr<BarWatch> watch);

}  // namespace popup
