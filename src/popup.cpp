/*
 * Builds panels, buttons and countdown rings by writing named properties onto views obtained from
 * the shared panel kit, and turns window pointer events into page events. Builders return the
 * views a caller needs later, so a ring from the close button goes on to the countdown, and a card
 * and its tint go on to the styling. The fades share the kit's scheduler, keyed by panel, so a
 * newer fade cancels the hide left pending by an older one. The one piece of changeable shared
 * state is the screen hook, which has to be set before placement can show a panel.
 */
#include "popup.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/framework.h"
#include "platform/workspace.h"

namespace popup {

namespace panels = platform::panels;
using Json = nlohmann::json;

namespace {

// Guards the hook below, and is held just long enough to copy or replace it.
std::mutex g_hooks_mutex;
std::function<std::optional<Rect>(int)> g_active_screen_frame;

Json color(const Color& c) { return Json::array({c.r, c.g, c.b, c.a}); }
Json frame(double x, double y, double w, double h) { return Json::array({x, y, w, h}); }
Json white(double level, double alpha) { return color({level, level, level, alpha}); }

std::shared_ptr<panels::Kit> kit() { return panels::system(); }

// A missing or non-boolean property counts as hidden, so a panel that was never shown gets the
// full fade.
bool visible(const View& v) {
    const auto p = v->get("visible");
    return p.is_boolean() && p.get<bool>();
}

// Yields 0 when the property is unset or not an integer, so callers can do bit arithmetic on the
// result without checking.
uint64_t behavior_of(const View& panel) {
    const auto b = panel->get("collection_behavior");
    return b.is_number_integer() ? b.get<uint64_t>() : 0;
}

}  // namespace

// Function-local statics: each class is declared once, by its first user.
const RuntimeClass& overlay_panel_class() {
    static const RuntimeClass c{"KelvorOverlayPanel", "NSPanel", {"canBecomeKeyWindow", "canBecomeMainWindow"}};
    return c;
}

const RuntimeClass& first_mouse_button_class() {
    static const RuntimeClass c{"KelvorFirstMouseButton", "NSButton", {"acceptsFirstMouse:"}};
    return c;
}

const RuntimeClass& bar_watch_class() {
    static const RuntimeClass c{"KelvorBarWatch", "NSObject",
                                {"mouseEntered:", "mouseExited:", "mouseMoved:", "appActivated:"}};
    return c;
}

void make_overlay_panel(const View& panel) {
    panel->set("class", overlay_panel_class().name);
    panel->set("can_become_key", false);
    panel->set("can_become_main", false);
}

void rejoin_all_spaces(const View& panel) {
    const uint64_t b = behavior_of(panel);
    // Two writes are needed: writing back a value that already holds bit 1 would change nothing.
    // Both start from the value read above, so the other bits survive; 0x151 becomes 0x150 and
    // then 0x151 again.
    panel->set("collection_behavior", b & ~uint64_t{1});
    panel->set("collection_behavior", b | 1);
}

// Returns the panel and its effect view, the latter already attached as content. The panel is not
// shown here; that is left to placement or a fade.
std::pair<View, View> hud_panel(double w, double h, double r) {
    auto k = kit();
    View panel = k->make("panel");
    panel->set("frame", frame(0, 0, w, h));
    panel->set("style_mask", 0x80);  // non-activating
    panel->set("floating", true);
    panel->set("level", kPanelLevel);
    panel->set("becomes_key_only_if_needed", true);
    panel->set("hides_on_deactivate", false);
    panel->set("released_when_closed", false);
    panel->set("opaque", false);
    panel->set("has_shadow", true);
    panel->set("background", color({0, 0, 0, 0}));
    panel->set("collection_behavior", kCollectionBehavior);
    View effect = k->make("effect-view");
    effect->set("frame", frame(0, 0, w, h));
    effect->set("material", 13);  // HUD window
    effect->set("blending_mode", 0);
    effect->set("state", 1);
    effect->set("corner_radius", r);
    effect->set("masks_to_bounds", true);
    effect->set("autoresizing_mask", 18);
    // The mask is the smallest image that can stretch: two caps of r and one unit between them. A
    // radius of 16 gives a size of 33, and the corners keep their shape at any panel size.
    effect->set("mask_image", {{"size", 2 * r + 1}, {"corner_radius", r}, {"cap_insets", r}, {"resizing", "stretch"}});
    panel->add_child(effect);
    panel->set("content_view", "effect-view");
    return {panel, effect};
}

// The background goes in first and the tint after it, so the tint colours what lies behind. The
// background keeps the frame its maker gave it, while the card and tint take the full size.
std::pair<View, View> glass_card(const View& panel, const View& background, double w, double h, double r) {
    auto k = kit();
    View card = k->make("view");
    card->set("frame", frame(0, 0, w, h));
    card->set("corner_radius", r);
    card->set("border_width", 1.0);
    card->add_child(background);
    View tint = k->make("view");
    tint->set("frame", frame(0, 0, w, h));
    tint->set("autoresizing_mask", 18);
    tint->set("corner_radius", r);
    card->add_child(tint);
    panel->add_child(card);
    panel->set("content_view", "card");
    return {card, tint};
}

// The appearance is read once per call, so a change between light and dark needs another call. An
// appearance that is missing or not a string is treated as light.
void style_glass(const View& view, const View& card, const View& tint) {
    const auto appearance = view->get("appearance");
    const bool dark = appearance.is_string() && appearance.get<std::string>().find("Dark") != std::string::npos;
    const bool reduced = kit()->reduce_transparency();
    // With reduced transparency the tint becomes fully opaque and hides the background; otherwise
    // it covers 32 percent.
    tint->set("background", white(dark ? 0.12 : 0.98, reduced ? 1.0 : 0.32));
    card->set("border_color", dark ? white(1.0, 0.15) : white(0.0, 0.08));
}

View label(const std::string& text, bool secondary, double size, double weight) {
    View l = kit()->make("label");
    l->set("text", text);
    l->set("font", {{"size", size}, {"weight", weight}});
    l->set("text_color", secondary ? "secondaryLabelColor" : "labelColor");
    l->set("line_break_mode", 4);
    l->set("max_lines", 1);
    return l;
}

View capsule(std::function<void()> action, const std::string& title, bool primary) {
    auto k = kit();
    View b = k->make("button");
    b->set("class", first_mouse_button_class().name);
    b->set("text", title);
    b->set("accepts_first_mouse", true);
    b->set("bordered", false);
    b->set("corner_radius", 16);
    b->set("background", primary ? color(kAccent) : Json::array({"systemGrayColor", 0.2}));
    b->set("title_color", primary ? "whiteColor" : "labelColor");
    b->set("font", {{"size", 13}, {"weight", 0.23}});
    // Measured with the same size and weight as the font set above, or the title might not fit. A
    // text width of 41.3 rounds up to 42 and gives a button 74 wide, 16 of padding on each side.
    const double width = std::ceil(k->text_width(title, 13, 0.23)) + 32;
    b->set("frame", frame(0, 0, width, kButtonHeight));
    b->set_action(std::move(action));
    return b;
}

// Returns the button and its ring; the ring is what the countdown animates. The button shows just
// a symbol, so the accessibility label is its only wording.
std::pair<View, View> countdown_button(std::function<void()> action, const std::string& accessibility_label) {
    auto k = kit();
    View b = k->make("button");
    b->set("class", first_mouse_button_class().name);
    b->set("text", "");
    b->set("accepts_first_mouse", true);
    b->set("bordered", false);
    b->set("frame", frame(0, 0, 32, 32));
    b->set("image", {{"symbol", "xmark"}, {"point_size", 11}, {"weight", 0.3}});
    b->set("image_position", 1);
    b->set("content_tint", "secondaryLabelColor");
    b->set("accessibility_label", accessibility_label);
    b->set_action(std::move(action));
    // One full turn from π/2 to -3π/2, shared by the faint track and the accent ring so that they
    // coincide. Radius 13 plus half the line width reaches 14, inside the 16 available from the
    // centre.
    const Json path = {{"centre", {16, 16}}, {"radius", 13}, {"from", M_PI / 2}, {"to", -3 * M_PI / 2}, {"clockwise", true}};
    View track = k->make("shape-layer");
    track->set("frame", frame(0, 0, 32, 32));
    track->set("path", path);
    track->set("fill", color({0, 0, 0, 0}));
    track->set("line_width", 2);
    track->set("stroke", Json::array({"systemGrayColor", 0.3}));
    b->add_child(track);
    View ring = k->make("shape-layer");
    ring->set("frame", frame(0, 0, 32, 32));
    ring->set("path", path);
    ring->set("fill", color({0, 0, 0, 0}));
    ring->set("line_width", 2);
    ring->set("stroke", color(kAccent));
    ring->set("stroke_end", 1.0);
    b->add_child(ring);
    return {b, ring};
}

void run_countdown(const View& ring, double remaining, double total) {
    // Drops an earlier countdown first, so that a restart or the still ring below is not overlaid
    // by it.
    ring->set("animations", Json::array());
    // The share of time left: 3 of 12 seconds gives 0.25. A total of zero or less gives an empty
    // ring instead of a division by zero.
    const double fraction = total <= 0 ? 0.0 : std::clamp(remaining / total, 0.0, 1.0);
    // With reduced motion the ring stands still at the current share, and moves on only when this
    // is called again.
    if (kit()->reduce_motion()) {
        ring->set("stroke_end", fraction);
        return;
    }
    ring->set("animations", Json::array({{{"key", "strokeEnd"},
                                          {"from", fraction},
                                          {"to", 0.0},
                                          {"duration", remaining},
                                          {"timing", "linear"}}}));
    // The resting value under the animation: once it ends, the ring stays empty instead of jumping
    // back to full.
    ring->set("stroke_end", 0.0);
}

// Centres the panel across the screen and keeps its bottom edge 112 above the screen's bottom. On
// a screen at y 0 with height 900, a panel 100 high gets y 688. Without a screen the panel is left
// untouched and is not shown.
void place_above_pill(const View& panel, double w, double h) {
    std::function<std::optional<Rect>(int)> frame_of;
    {
        // The hook is copied and then called without the lock, so it may take its time or replace
        // itself without a deadlock.
        std::lock_guard lock(g_hooks_mutex);
        frame_of = g_active_screen_frame;
    }
    auto front = platform::workspace::system()->frontmost();
    // The hook receives 0 when no application is in front.
    std::optional<Rect> screen = frame_of ? frame_of(front ? front->pid : 0) : std::nullopt;
    if (!screen) return;
    const double x = std::round(screen->x + (screen->width - w) * 0.5);
    // Our windows are placed from the top left.
    panel->set("frame", frame(x, screen->y + screen->height - 112 - h, w, h));
    panel->set("invalidate_shadow", true);
    panel->set("order_front", true);
    panel->set("visible", true);
}

void fade_in(const View& panel) {
    auto k = kit();
    // A hide still pending from a fade-out would otherwise take the panel away just after it was
    // shown.
    k->cancel_scheduled(panel.get());
    if (visible(panel)) {
        panel->set("alpha", 1.0);
        return;
    }
    panel->set("alpha", 0.0);
    // Done while the panel is still transparent, so it appears on the workspace in view.
    rejoin_all_spaces(panel);
    panel->set("order_front", true);
    panel->set("visible", true);
    panel->set("alpha_animation", {{"to", 1.0}, {"duration", k->reduce_motion() ? 0.0 : 0.18}});
    panel->set("alpha", 1.0);
}

void fade_out(const View& panel) {
    auto k = kit();
    k->cancel_scheduled(panel.get());
    panel->set("alpha_animation", {{"to", 0.0}, {"duration", k->reduce_motion() ? 0.0 : 0.15}});
    panel->set("alpha", 0.0);
    // A weak reference keeps the pending hide from prolonging the panel's life; if the panel is
    // gone by then, nothing happens. The hide waits 150 ms to match the fade, and waits as long
    // with reduced motion, when the panel is already transparent.
    std::weak_ptr<platform::panels::View> weak = panel;
    k->schedule(panel.get(), std::chrono::milliseconds(150), [weak] {
        if (auto p = weak.lock()) p->set("visible", false);
    });
}

void set_active_screen_frame(std::function<std::optional<Rect>(int pid)> frame) {
    std::lock_guard lock(g_hooks_mutex);
    g_active_screen_frame = std::move(frame);
}


// An unset callback counts as no, so a partly filled watcher stays silent. The stored handle is
// checked before the bar's state is asked for.
bool BarWatch::live() const { return handle_stored && handle_stored() && bar_at_rest && bar_at_rest(); }

void BarWatch::mouse_entered() {
    if (live() && emit_to_overlay) emit_to_overlay("overlay-hover", true);
}

void BarWatch::mouse_exited() {
    if (live() && emit_to_overlay) emit_to_overlay("overlay-hover", false);
}

void BarWatch::mouse_moved(std::optional<std::pair<double, double>> location, double content_height) {
    if (!live() || !location || !emit_to_overlay) return;
    // Flips y to count from the top, as the page does: with a content height of 40, a pointer at
    // 10 from the bottom is sent as 30.
    emit_to_overlay("overlay-pointer", Json::array({location->first, content_height - location->second}));
}

void BarWatch::app_activated() {
    if (live() && app_activated_hook) app_activated_hook();
}

bool watch_bar(platform::framework::AppHandle& app, const std::string& label, std::shared_ptr<BarWatch> watch) {
    platform::framework::AppHandle::PointerWatch pointer;
    // Each handler holds a share of the watcher, so it stays alive as long as any of them is kept,
    // even after the caller lets go.
    pointer.entered = [watch] { watch->mouse_entered(); };
    pointer.exited = [watch] { watch->mouse_exited(); };
    pointer.moved = [watch](double x, double y, double height) { watch->mouse_moved(std::pair{x, y}, height); };
    pointer.app_activated = [watch] { watch->app_activated(); };
    return app.watch_pointer(label, std::move(pointer));
}

}  // namespace popup
