// The clearer-version panel: made on the first offer and kept, changed on
// the main thread only; its buttons start the threads of refine.cpp.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "logging.h"
#include "refine.h"

namespace refine {

namespace panel {

namespace {

using Json = nlohmann::json;

constexpr double kWidth = 400;
constexpr double kHeight = 240;
constexpr double kRadius = 16;
constexpr double kTextWidth = 368;
constexpr double kTextSize = 15;
constexpr double kLineHeight = 18;

struct Views {
    popup::View panel, effect, card, tint;
    popup::View title, text, use, keep, ring;
};

// Main thread only, except `current`, which tests read.
std::mutex g_views_mutex;
std::shared_ptr<Views> g_views;

Json frame(double x, double y, double w, double h) { return Json::array({x, y, w, h}); }

std::shared_ptr<Views> make_views() {
    auto v = std::make_shared<Views>();
    std::tie(v->panel, v->effect) = popup::hud_panel(kWidth, kHeight, kRadius);
    if (!v->panel) return nullptr;
    std::tie(v->card, v->tint) = popup::glass_card(v->panel, v->effect, kWidth, kHeight, kRadius);
    // Never the key window: the field the dictation went into keeps the keyboard.
    v->panel->set("can_become_key", false);
    v->panel->set("can_become_main", false);

    v->title = popup::label("A clearer version", true, 12, 0);

    // The suggestion: read-only, plain, scrolling when long.
    v->text = popup::label("", false, kTextSize, 0);
    v->text->set("scrollable", true);
    v->text->set("draws_background", false);
    v->text->set("bordered", false);
    v->text->set("vertical_scroller", "overlay-autohide");
    v->text->set("editable", false);
    v->text->set("selectable", false);
    v->text->set("rich_text", false);
    v->text->set("text_inset", 0);
    v->text->set("line_fragment_padding", 0);
    v->text->set("wraps", true);
    v->text->set("text_color", "labelColor");

    v->use = popup::capsule([] { press_use_this(); }, "Use this", true);
    const auto& use_class = class_with_method("KelvorRefineUseTarget", "use_this:");
    v->use->set("target_class", use_class.name);
    v->use->set("action_name", use_class.methods.front());
    v->use->set("refuses_first_responder", true);

    std::tie(v->keep, v->ring) = popup::countdown_button([] { press_keep_mine(); }, "Keep mine");
    // Where no symbol image is drawn, the close button still shows its cross.
    v->keep->set("text", "✕");
    v->keep->set("tooltip", "Keep mine");
    const auto& keep_class = class_with_method("KelvorRefineKeepTarget", "keep_mine:");
    v->keep->set("target_class", keep_class.name);
    v->keep->set("action_name", keep_class.methods.front());

    for (const auto& child : {v->title, v->text, v->use, v->keep}) v->panel->add_child(child);
    return v;
}

// The suggestion's laid-out height: its wrapped lines at the text size.
double text_height(const std::string& text) {
    auto kit = platform::panels::system();
    double lines = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const double w = kit ? kit->text_width(line, kTextSize, 0) : 0;
        lines += std::max(1.0, std::ceil(w / kTextWidth));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines * kLineHeight;
}

}  // namespace

const popup::RuntimeClass& class_with_method(const std::string& name, const std::string& selector) {
    // Declared once per name for the life of the process; map nodes never
    // move, so the references handed out stay good.
    static auto* m = new std::mutex;
    static auto* classes = new std::map<std::string, popup::RuntimeClass>;
    std::lock_guard lock(*m);
    auto [it, inserted] = classes->try_emplace(name, popup::RuntimeClass{name, "NSObject", {selector}});
    return it->second;
}

void show(const std::string& suggestion, uint64_t g, std::chrono::milliseconds shown_for) {
    std::shared_ptr<Views> v;
    {
        std::lock_guard lock(g_views_mutex);
        if (!g_views) g_views = make_views();
        v = g_views;
    }
    if (!v) {
        logging::warn("[refine] the panel could not be made");
        return;
    }
    REFINE_PANEL_GENERATION = g;

    v->text->set("text", suggestion);
    const double h = std::min(std::ceil(std::max(text_height(suggestion), 22.0)), 132.0);
    v->text->set("frame", frame(16, 56, kTextWidth, h));
    v->text->set("scroll_to", 0);

    // y counts upwards from the card's bottom edge.
    const double row = 56 + h + 4;
    auto kit = platform::panels::system();
    const double title_w = std::ceil(kit ? kit->text_width("A clearer version", 12, 0) : 120);
    v->title->set("frame", frame(14, row + (popup::kButtonHeight - 16) / 2, title_w, 16));
    v->keep->set("frame", frame(360, row, 32, 32));
    v->ring->set("frame", frame(0, 0, 32, 32));
    const Json use_frame = v->use->get("frame");
    const double use_w = use_frame.is_array() ? use_frame[2].get<double>() : 80;
    v->use->set("frame", frame(16, 16, use_w, popup::kButtonHeight));

    const double height = h + 108;
    for (const auto& view : {v->effect, v->card, v->tint}) view->set("frame", frame(0, 0, kWidth, height));
    v->panel->set("accessibility_label", fmt::format("A clearer version: {}", suggestion));
    popup::style_glass(v->panel, v->card, v->tint);
    popup::place_above_pill(v->panel, kWidth, height);
    popup::fade_in(v->panel);
    const double seconds = std::chrono::duration<double>(shown_for).count();
    popup::run_countdown(v->ring, seconds, seconds);
}

void hide(uint64_t g) {
    // A newer offer's suggestion stays up.
    if (REFINE_PANEL_GENERATION.load() != g) return;
    std::shared_ptr<Views> v;
    {
        std::lock_guard lock(g_views_mutex);
        v = g_views;
    }
    if (v) popup::fade_out(v->panel);
}

}  // namespace panel

std::shared_ptr<platform::panels::View> panel_view() {
    std::lock_guard lock(panel::g_views_mutex);
    return panel::g_views ? panel::g_views->panel : nullptr;
}

}  // namespace refine
