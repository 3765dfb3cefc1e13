// The selection chip: a small floating panel beside the end of a selection
// with the polish and summarize buttons, a spinner and a one-line message.
// Built once on the main thread and kept; every state is drawn there. The
// state requests may come from any thread: they move the flags and the
// generation counter, then post their drawing.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_session.h"
#include "logging.h"
#include "platform/framework.h"
#include "polish.h"
#include "popup.h"
#include "summarize.h"

namespace polish::live::chip {

namespace {

using Json = nlohmann::json;
using View = std::shared_ptr<platform::panels::View>;

constexpr const char* kErrorText = "Couldn't polish this";
constexpr double kLabelHeight = 16;
// Where no symbol image is drawn, the buttons still show a glyph.
constexpr const char* kPolishGlyph = "✦";
constexpr const char* kSummarizeGlyph = "≡";
constexpr const char* kDoneGlyph = "✓";
constexpr const char* kBusyGlyph = "…";

// Both buttons send their action to one target, declared once.
const popup::RuntimeClass& target_class() {
    static const popup::RuntimeClass c{"KelvorPolishChipTarget", "NSObject", {"polish:", "summarize:"}};
    return c;
}

Json frame(double x, double y, double w, double h) { return Json::array({x, y, w, h}); }

// A system symbol at 13 points, regular weight.
Json symbol(const std::string& name) { return {{"symbol", name}, {"point_size", 13}, {"weight", 0.0}}; }

std::mutex g_views_mutex;
Views g_views;  // written once, when the whole chip is built

std::mutex g_anchor_mutex;
std::optional<Point> g_anchor;

// Whether the last state asked for was one that shows the chip (shown,
// busy, done, error): a hide then has something to take away.
std::atomic<bool> g_up{false};

void set_anchor(Point p) {
    std::lock_guard lock(g_anchor_mutex);
    g_anchor = p;
}

// Posts a step to the main thread while the application is still there.
void post(platform::framework::AppHandle& app, std::function<void()> step) {
    app::AppUse use;
    if (!use) return;
    app.post_to_main(std::move(step));
}

// Shows exactly the views named, hides the others. Set before the panel is
// placed, so that a view of the last state (the error's wide message) does
// not hold a toolkit's window at its own width when the new state is
// narrower, and again after the panel was ordered in, so that a toolkit that
// shows a window with all its children does not bring the hidden ones back.
void show_only(const Views& v, std::initializer_list<const View*> shown) {
    for (const View* view : {&v.polish, &v.summarize, &v.spinner, &v.label}) {
        if (!*view) continue;
        bool on = false;
        for (const View* s : shown) on = on || s == view;
        (*view)->set("hidden", !on);
        (*view)->set("visible", on);
    }
}

void stop_spinner(const Views& v) { v.spinner->set("animating", false); }

// The delayed hides of done and error: each waits on its own time and acts
// only while nothing newer happened; a stop ends them all.
struct Hides {
    std::mutex m;
    std::condition_variable cv;
    uint64_t epoch = 0;
    int running = 0;
};
Hides& hides() {
    static auto* h = new Hides;
    return *h;
}

void hide_later(platform::framework::AppHandle& app, uint64_t generation, std::chrono::milliseconds delay) {
    Hides& h = hides();
    uint64_t epoch = 0;
    {
        std::lock_guard lock(h.m);
        epoch = h.epoch;
        ++h.running;
    }
    std::thread([&app, &h, generation, delay, epoch] {
        bool stopped = false;
        {
            std::unique_lock lock(h.m);
            stopped = h.cv.wait_for(lock, delay, [&] { return h.epoch != epoch; });
        }
        if (!stopped && CHIP_GENERATION.load() == generation) hide(app);
        {
            std::lock_guard lock(h.m);
            --h.running;
        }
        h.cv.notify_all();
    }).detach();
}

void draw_shown(Point at, const std::string& polish_tip, const std::string& summarize_tip) {
    auto p = panel();
    if (!p) return;
    const Views v = views();
    set_anchor(at);
    stop_spinner(v);
    v.polish->set("enabled", true);
    v.polish->set("image", symbol("sparkles"));
    v.polish->set("text", kPolishGlyph);
    v.polish->set("tooltip", polish_tip);
    v.summarize->set("tooltip", summarize_tip);
    show_only(v, {&v.polish, &v.summarize});
    place(p, at.x, at.y, kChipWidth);
    popup::fade_in(p);
    show_only(v, {&v.polish, &v.summarize});
}

void draw_busy(Point at) {
    auto p = panel();
    if (!p) return;
    const Views v = views();
    set_anchor(at);
    v.spinner->set("animating", true);
    v.polish->set("image", nullptr);
    v.polish->set("text", kBusyGlyph);
    v.polish->set("enabled", false);
    // The spinner sits over the (empty, disabled) polish button.
    show_only(v, {&v.spinner, &v.polish});
    place(p, at.x, at.y, kChipHeight);
    popup::fade_in(p);
    show_only(v, {&v.spinner, &v.polish});
}

void draw_result(platform::framework::AppHandle& app, uint64_t generation, bool ok) {
    auto p = panel();
    if (!p) {
        // Nothing shows the result: the watcher must not stay locked out.
        CHIP_HELD.store(false);
        return;
    }
    const Views v = views();
    stop_spinner(v);
    double width = kChipHeight;
    if (ok) {
        v.polish->set("enabled", false);
        v.polish->set("image", symbol("checkmark"));
        v.polish->set("text", kDoneGlyph);
    } else {
        auto kit = platform::panels::system();
        const double text_width = std::ceil(kit->text_width(kErrorText, 13, 0));
        v.label->set("text", kErrorText);
        v.label->set("frame", frame(10, (kChipHeight - kLabelHeight) / 2, text_width, kLabelHeight));
        width = std::max(kChipHeight, text_width + 20);
    }
    const auto show_state = [&] {
        if (ok) show_only(v, {&v.polish});
        else show_only(v, {&v.label});
    };
    show_state();
    if (auto at = chip_anchor()) {
        place(p, at->x, at->y, width);
    } else if (v.content) {
        v.content->set("frame", frame(0, 0, width, kChipHeight));
    }
    popup::fade_in(p);
    show_state();
    const Timing t = timing();
    hide_later(app, generation, ok ? t.done_hide : t.error_hide);
}

void draw_hidden() {
    Views v;
    {
        std::lock_guard lock(g_views_mutex);
        v = g_views;
    }
    if (!v.panel) return;
    // A spinner never goes on turning in a chip nobody sees.
    if (v.spinner) stop_spinner(v);
    popup::fade_out(v.panel);
}

}  // namespace

std::shared_ptr<platform::panels::View> panel() {
    std::lock_guard lock(g_views_mutex);
    if (g_views.panel) return g_views.panel;
    auto kit = platform::panels::system();
    if (!kit) return nullptr;
    auto [p, content] = popup::hud_panel(kChipHeight, kChipHeight, kChipHeight / 2);
    if (!p) return nullptr;
    // Never the key window: the field the user selected in keeps the keyboard.
    p->set("can_become_key", false);
    p->set("can_become_main", false);
    const Json tint = Json::array({popup::kAccent.r, popup::kAccent.g, popup::kAccent.b, popup::kAccent.a});
    const auto button = [&](double x, const char* symbol_name, const char* glyph, const char* tip,
                            const char* accessibility, const char* action, std::function<void()> act) {
        View b = kit->make("button");
        b->set("frame", frame(x, 0, kChipHeight, kChipHeight));
        b->set("bordered", false);
        b->set("text", glyph);
        b->set("image", symbol(symbol_name));
        b->set("image_position", 1);  // image only
        b->set("content_tint", tint);
        b->set("tooltip", tip);
        b->set("accessibility_label", accessibility);
        b->set("wants_layer", true);
        b->set("refuses_first_responder", true);
        b->set("target_class", target_class().name);
        b->set("action_name", action);
        b->set_action(std::move(act));
        return b;
    };
    Views v;
    v.panel = p;
    v.content = content;
    v.polish = button(0, "sparkles", kPolishGlyph, "Polish", "Polish selection", "polish:", [] { press_polish(); });
    v.summarize = button(kChipHeight, "text.alignleft", kSummarizeGlyph, "Summarize", "Summarize selection",
                         "summarize:", [] { press_summarize(); });
    v.spinner = kit->make("view");
    v.spinner->set("class", "NSProgressIndicator");
    v.spinner->set("frame", frame(4, 4, 20, 20));
    v.spinner->set("style", "spinning");
    v.spinner->set("control_size", "small");
    v.spinner->set("displayed_when_stopped", false);
    v.spinner->set("animating", false);
    v.spinner->set("hidden", true);
    v.label = popup::label("", false, 13, 0);
    v.label->set("hidden", true);
    // Our panels place their views by frame in the panel itself; a view is
    // moved to its frame once it has its parent.
    for (const auto& view : {v.polish, v.summarize, v.spinner, v.label}) {
        const Json placed = view->get("frame");
        p->add_child(view);
        if (placed.is_array()) view->set("frame", placed);
    }
    g_views = v;
    return p;
}

Views views() {
    std::lock_guard lock(g_views_mutex);
    return g_views;
}

void place(const std::shared_ptr<platform::panels::View>& p, double x, double y, double width) {
    if (!p) return;
    auto kit = platform::panels::system();
    const auto primary = kit ? kit->primary_screen() : std::nullopt;
    if (!primary) return;
    View content;
    {
        std::lock_guard lock(g_views_mutex);
        if (p == g_views.panel) content = g_views.content;
    }
    if (content) content->set("frame", frame(0, 0, width, kChipHeight));
    // Our windows are placed from the top left.
    p->set("frame", frame(x, y, width, kChipHeight));
    p->set("invalidate_shadow", true);
    p->set("order_front", true);
}

void show(platform::framework::AppHandle& app, Point at, std::string polish_tooltip, std::string summarize_tooltip) {
    g_up.store(true);
    CHIP_HELD.store(false);
    ++CHIP_GENERATION;
    post(app, [at, p = std::move(polish_tooltip), s = std::move(summarize_tooltip)] { draw_shown(at, p, s); });
}

void busy(platform::framework::AppHandle& app, Point at) {
    g_up.store(true);
    CHIP_HELD.store(false);
    ++CHIP_GENERATION;
    post(app, [at] { draw_busy(at); });
}

void done(platform::framework::AppHandle& app) {
    g_up.store(true);
    CHIP_HELD.store(true);
    const uint64_t g = ++CHIP_GENERATION;
    post(app, [&app, g] { draw_result(app, g, true); });
}

void error(platform::framework::AppHandle& app) {
    g_up.store(true);
    CHIP_HELD.store(true);
    const uint64_t g = ++CHIP_GENERATION;
    post(app, [&app, g] { draw_result(app, g, false); });
}

void hide(platform::framework::AppHandle& app) {
    CHIP_HELD.store(false);
    // Whatever state the chip was last in, and whoever asked for it; a chip
    // already hidden stays as it is.
    if (!g_up.exchange(false)) return;
    ++CHIP_GENERATION;
    post(app, [] { draw_hidden(); });
}

void cancel_delayed_hides() {
    Hides& h = hides();
    std::unique_lock lock(h.m);
    ++h.epoch;
    h.cv.notify_all();
    h.cv.wait(lock, [&] { return h.running == 0; });
}

void press_polish() {
    auto* app = app_handle();
    if (!app) return;
    auto selection = chip_selection();
    if (!selection) return;
    logging::spawn_named("polish", [app, s = std::move(*selection)]() mutable { run(*app, std::move(s)); }).detach();
}

void press_summarize() {
    auto* app = app_handle();
    if (!app) return;
    auto selection = chip_selection();
    if (!selection) return;
    set_chip_selection(std::nullopt);
    hide(*app);
    logging::spawn_named("summarize", [app, s = std::move(*selection)]() mutable {
        summarize::live::run(*app, for_summary(std::move(s)));
    }).detach();
}

}  // namespace polish::live::chip

namespace polish::live {

std::optional<Point> chip_anchor() {
    std::lock_guard lock(chip::g_anchor_mutex);
    return chip::g_anchor;
}

}  // namespace polish::live
