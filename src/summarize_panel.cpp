// The summary panel: a floating card above the overlay pill with the title
// "Summary", the body text, a spinner while the platform works, and the
// buttons Copy, Replace selection and Close. Its views are built on the
// first show and kept; they are touched on the main thread only. Copy and
// Replace selection do their work on a short-lived thread of their own.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent.h"
#include "app.h"
#include "clipboard.h"
#include "correction.h"
#include "finalize/pipeline_clipboard.h"
#include "logging.h"
#include "platform/framework.h"
#include "popup.h"
#include "summarize.h"

namespace summarize::live::panel {

namespace {

using Json = nlohmann::json;

constexpr double kWidth = 400;
constexpr double kInitialHeight = 320;
constexpr double kRadius = 16;
constexpr double kBodyWidth = 368;
constexpr double kBodyFont = 15;
constexpr double kLineHeight = 18;
constexpr double kMinBody = 22;
constexpr double kMaxBody = 220;
constexpr int kMaxLines = 10;
constexpr double kButtonsRow = 40;
constexpr auto kMessageHide = std::chrono::seconds(3);

const popup::RuntimeClass& target_class() {
    static const popup::RuntimeClass c{"KelvorSummaryTarget", "NSObject", {"copy:", "replace:", "close:"}};
    return c;
}

struct Card {
    popup::View panel, effect, card, tint;
    popup::View title, body, spinner, copy, replace, close, ring;
};

// The panel: written on the main thread, read by tests under the lock.
std::mutex g_card_mutex;
std::shared_ptr<Card> g_card;

std::mutex g_app_mutex;
platform::framework::AppHandle* g_app = nullptr;

std::mutex g_timer_mutex;
Timer g_timer;

// Copy and Replace threads under way (tests wait for them).
std::mutex g_workers_mutex;
std::condition_variable g_workers_idle;
int g_workers = 0;

std::shared_ptr<Card> card() {
    std::lock_guard lock(g_card_mutex);
    return g_card;
}

Json frame(double x, double y, double w, double h) { return Json::array({x, y, w, h}); }

// Shown or hidden; set after the panel is ordered in, which shows every
// child of a window where the panel layer draws for real.
void set_shown(const popup::View& v, bool shown) {
    v->set("hidden", !shown);
    v->set("visible", shown);
}

// Lines the body takes at its width, words wrapped greedily.
int wrapped_lines(const std::string& text) {
    auto kit = platform::panels::system();
    const auto width = [&](const std::string& s) { return kit->text_width(s, kBodyFont, 0); };
    int lines = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        const std::string paragraph = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        int n = 1;
        std::string line;
        size_t i = 0;
        while (i < paragraph.size()) {
            const size_t j = paragraph.find(' ', i);
            const std::string word = paragraph.substr(i, j == std::string::npos ? std::string::npos : j - i);
            const std::string candidate = line.empty() ? word : line + " " + word;
            if (!line.empty() && width(candidate) > kBodyWidth) {
                ++n;
                line = word;
            } else {
                line = candidate;
            }
            // A word wider than the line breaks where it must.
            if (const double w = width(line); w > kBodyWidth) {
                n += static_cast<int>(std::ceil(w / kBodyWidth)) - 1;
                line.clear();
            }
            if (j == std::string::npos || lines + n > kMaxLines) break;
            i = j + 1;
        }
        lines += n;
        if (end == std::string::npos || lines > kMaxLines) break;
        start = end + 1;
    }
    return lines;
}

std::shared_ptr<Card> build() {
    auto c = std::make_shared<Card>();
    std::tie(c->panel, c->effect) = popup::hud_panel(kWidth, kInitialHeight, kRadius);
    if (!c->panel) return nullptr;
    std::tie(c->card, c->tint) = popup::glass_card(c->panel, c->effect, kWidth, kInitialHeight, kRadius);
    // Never the key window: the field the user works in keeps the keyboard.
    c->panel->set("can_become_key", false);
    c->panel->set("can_become_main", false);
    c->title = popup::label("Summary", true, 12, 0);
    c->body = popup::label("", false, kBodyFont, 0);
    c->body->set("wraps", true);
    c->body->set("line_break_mode", 0);  // by word
    c->body->set("max_lines", kMaxLines);
    c->body->set("truncates_last_visible_line", true);
    c->body->set("preferred_max_layout_width", kBodyWidth);
    c->body->set("selectable", false);
    c->spinner = platform::panels::system()->make("view");
    c->spinner->set("class", "NSProgressIndicator");
    c->spinner->set("style", "spinning");
    c->spinner->set("control_size", "small");
    c->spinner->set("displayed_when_stopped", false);
    c->spinner->set("frame", frame(0, 0, 16, 16));
    c->copy = popup::capsule([] { press_copy(); }, "Copy", true);
    c->replace = popup::capsule([] { press_replace(); }, "Replace selection", false);
    // The secondary capsule is outlined.
    c->replace->set("background", Json::array({0, 0, 0, 0}));
    c->replace->set("border_width", 1.0);
    c->replace->set("border_color", Json::array({"systemGrayColor", 0.5}));
    std::tie(c->close, c->ring) = popup::countdown_button([] { press_close(); }, "Close");
    c->close->set("text", "\u2715");  // where no symbol image is drawn
    c->ring->set("hidden", true);     // nothing counts down here
    const std::pair<const popup::View*, const char*> actions[] = {
        {&c->copy, "copy:"}, {&c->replace, "replace:"}, {&c->close, "close:"}};
    for (const auto& [b, action] : actions) {
        (*b)->set("target_class", target_class().name);
        (*b)->set("action_name", action);
        (*b)->set("refuses_first_responder", true);
    }
    for (const auto& v : {c->title, c->body, c->spinner, c->copy, c->replace, c->close}) c->panel->add_child(v);
    return c;
}

// The drawing step, on the main thread.
void draw(const View& view) {
    auto c = card();
    if (!c) {
        c = build();
        if (!c) return;
        std::lock_guard lock(g_card_mutex);
        g_card = c;
    }
    auto kit = platform::panels::system();

    std::string text;
    bool loading = false, summary = false, editable = false;
    if (std::holds_alternative<Loading>(view)) {
        text = "Summarizing\u2026";
        loading = true;
    } else if (const auto* m = std::get_if<Message>(&view)) {
        text = m->text;
    } else if (const auto* s = std::get_if<Summary>(&view)) {
        text = s->text;
        summary = true;
        editable = s->editable;
    }
    c->body->set("text", text);
    c->body->set("text_color", loading ? "secondaryLabelColor" : "labelColor");
    c->body->set("preferred_max_layout_width", kBodyWidth);
    const int lines = std::min(wrapped_lines(text), kMaxLines);
    const double h = std::clamp(lines * kLineHeight + 4, kMinBody, kMaxBody);
    const double row = summary ? kButtonsRow : 0;
    const double height = h + row + 60;

    // Laid out from the card's bottom edge upwards; our panels place views
    // from their top-left corner, so each frame is turned over here.
    const auto place = [&](const popup::View& v, double x, double y_up, double w, double vh) {
        v->set("frame", frame(x, height - (y_up + vh), w, vh));
    };
    place(c->body, 16, 12 + row, kBodyWidth, h);
    const double y_t = 12 + row + h + 4;
    const double title_w = std::ceil(kit->text_width("Summary", 12, 0));
    const double title_h = 16;
    place(c->title, 16, y_t + (32 - title_h) / 2, title_w, title_h);
    place(c->spinner, 16 + title_w + 8, y_t + 8, 16, 16);
    place(c->close, 360, y_t, 32, 32);
    const auto width_of = [](const popup::View& v) {
        const auto f = v->get("frame");
        return f.is_array() && f.size() == 4 ? f[2].get<double>() : 80.0;
    };
    const double copy_w = width_of(c->copy);
    place(c->copy, 16, 12, copy_w, popup::kButtonHeight);
    place(c->replace, 16 + copy_w + 8, 12, width_of(c->replace), popup::kButtonHeight);
    c->spinner->set("animating", loading);

    c->panel->set("accessibility_label", fmt::format("Summary: {}", text));
    for (const auto& v : {c->effect, c->card, c->tint}) v->set("frame", frame(0, 0, kWidth, height));
    popup::style_glass(c->panel, c->card, c->tint);
    popup::place_above_pill(c->panel, kWidth, height);
    popup::fade_in(c->panel);
    set_shown(c->spinner, loading);
    set_shown(c->copy, summary);
    set_shown(c->replace, summary && editable);
    c->ring->set("hidden", true);
}

// A Copy or Replace holds the application for its whole run: the quit
// waits for it, and one pressed as the application goes does nothing.
void worker(std::function<void()> body) {
    {
        std::lock_guard lock(g_workers_mutex);
        ++g_workers;
    }
    auto done = [] {
        std::lock_guard lock(g_workers_mutex);
        --g_workers;
        g_workers_idle.notify_all();
    };
    try {
        std::thread([body = std::move(body), done] {
            {
                app::AppUse use;
                if (use) body();
            }
            done();
        }).detach();
    } catch (const std::system_error& e) {
        logging::warn("[summarize] the button's work could not be started ({})", e.what());
        done();
    }
}

// After a Copy or Replace that went through: the panel goes, unless a newer
// state took it over meanwhile.
void dismiss(platform::framework::AppHandle& app, uint64_t g) {
    uint64_t expected = g;
    if (PANEL_GENERATION.compare_exchange_strong(expected, 0)) hide(app);
}

}  // namespace

void show(platform::framework::AppHandle& app, uint64_t generation, View view) {
    {
        std::lock_guard lock(g_app_mutex);
        g_app = &app;
    }
    PANEL_GENERATION = generation;
    // A summary that arrives as the application goes is not drawn.
    app::AppUse use;
    if (!use) return;
    app.post_to_main([view = std::move(view)] { draw(view); });
}

void message(platform::framework::AppHandle& app, uint64_t generation, std::string text) {
    show(app, generation, Message{std::move(text)});
    Timer timer;
    {
        std::lock_guard lock(g_timer_mutex);
        timer = g_timer;
    }
    // The handle of the panel's latest show: the same application, read
    // again when the time is up.
    auto hide_if_current = [generation] {
        if (PANEL_GENERATION.load() != generation) return;
        if (auto* app = panel_app()) hide(*app);
    };
    if (timer) {
        timer(std::chrono::duration_cast<std::chrono::milliseconds>(kMessageHide), std::move(hide_if_current));
        return;
    }
    try {
        std::thread([hide_if_current] {
            std::this_thread::sleep_for(kMessageHide);
            hide_if_current();
        }).detach();
    } catch (const std::system_error& e) {
        logging::warn("[summarize] the message's hide could not be started ({})", e.what());
    }
}

void summary(platform::framework::AppHandle& app, uint64_t generation, std::string text, bool editable) {
    show(app, generation, Summary{std::move(text), editable});
}

void hide(platform::framework::AppHandle& app) {
    // The message's timer may run out after the application went.
    app::AppUse use;
    if (!use) return;
    app.post_to_main([] {
        if (auto c = card()) popup::fade_out(c->panel);
    });
}

std::shared_ptr<platform::panels::View> view() {
    auto c = card();
    return c ? c->panel : nullptr;
}

std::optional<Parts> parts() {
    auto c = card();
    if (!c) return std::nullopt;
    return Parts{c->panel, c->body, c->title, c->spinner, c->copy, c->replace, c->close};
}

void set_message_timer_for_tests(Timer timer) {
    std::lock_guard lock(g_timer_mutex);
    g_timer = std::move(timer);
}

void press_copy() {
    const uint64_t g = PANEL_GENERATION.load();
    if (g == 0) return;
    worker([g] {
        auto shown = take_shown(g);
        if (!shown) return;
        auto& app = *shown->app;
        // A refused write may have emptied the pasteboard already: the
        // user's own clipboard is put back then.
        const auto saved = finalize::pipeline::snapshot_pasteboard();
        if (clipboard::set_text(shown->summary)) {
            dismiss(app, g);
            return;
        }
        if (saved) clipboard::restore(*saved);
        logging::warn("[summarize] the clipboard refused the summary");
        message(app, g, "Couldn\u2019t copy the summary.");
    });
}

void press_replace() {
    const uint64_t g = PANEL_GENERATION.load();
    if (g == 0) return;
    worker([g] {
        auto shown = take_shown(g);
        if (!shown) return;
        auto& app = *shown->app;
        correction::forget();
        bool pasted = false;
        if (auto state = app.try_state<app::AppState>()) {
            const Picked& p = shown->picked;
            agent::Target target{p.field, p.app, p.pid};
            agent::SelectionExpectation expectation{p.text, p.range};
            pasted = agent::paste_once(*state, shown->summary, target, expectation);
        }
        if (pasted) {
            dismiss(app, g);
            return;
        }
        logging::warn("[summarize] the replacement paste was refused");
        message(app, g, "Couldn\u2019t replace the selection.");
    });
}

void press_close() {
    auto* app = panel_app();
    if (!app) return;
    ++SUMMARY_GENERATION;  // a summary still on its way is dropped
    clear_shown();
    PANEL_GENERATION = 0;
    hide(*app);
}

}  // namespace summarize::live::panel

namespace summarize::live {

platform::framework::AppHandle* panel_app() {
    std::lock_guard lock(panel::g_app_mutex);
    return panel::g_app;
}

void reset_for_tests() {
    (void)wait_idle_for_tests(std::chrono::seconds(10));
    {
        std::lock_guard lock(panel::g_card_mutex);
        panel::g_card.reset();
    }
    {
        std::lock_guard lock(panel::g_app_mutex);
        panel::g_app = nullptr;
    }
    clear_shown();
    SUMMARY_RUNNING = false;
    PANEL_GENERATION = 0;
    panel::set_message_timer_for_tests(nullptr);
}

bool wait_idle_for_tests(std::chrono::milliseconds limit) {
    std::unique_lock lock(panel::g_workers_mutex);
    return panel::g_workers_idle.wait_for(lock, limit, [] { return panel::g_workers == 0; });
}

}  // namespace summarize::live
