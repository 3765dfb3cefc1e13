// Our floating-panel layer: panels (non-activating windows above the
// others) and the views inside them. Every property the kit sets is kept
// in a record (`get`), so tests read exactly what was set; the GTK backend
// also applies what X11 can express: above, sticky, skip taskbar and pager,
// no focus on map, undecorated, translucent, position, size, opacity.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::panels {

using Props = nlohmann::json;

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

class View {
public:
    virtual ~View() = default;
    // "panel", "effect-view", "view", "label", "button", "shape-layer".
    virtual std::string kind() const = 0;
    virtual void set(const std::string& key, const Props& value) = 0;
    virtual Props get(const std::string& key) const = 0;  // null when never set
    virtual void add_child(const std::shared_ptr<View>& child) = 0;
    virtual std::vector<std::shared_ptr<View>> children() const = 0;
    // What a click on a button runs; `click` runs it (tests, keyboard).
    virtual void set_action(std::function<void()> action) = 0;
    virtual void click() = 0;
};

class Kit {
public:
    virtual ~Kit() = default;
    virtual std::shared_ptr<View> make(const std::string& kind) = 0;
    // Width in points of a text in the system font of that size and weight.
    virtual double text_width(const std::string& text, double size, double weight) = 0;
    // The primary screen's frame (origin top left), or none.
    virtual std::optional<Rect> primary_screen() = 0;
    virtual bool reduce_motion() = 0;
    virtual bool reduce_transparency() = 0;
    // Runs `fn` after `delay` on the main loop unless cancelled for `target`.
    virtual void schedule(const View* target, std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    virtual void cancel_scheduled(const View* target) = 0;
};

// The process-wide kit: GTK unless a test put another in.
std::shared_ptr<Kit> system();
void set_system(std::shared_ptr<Kit> kit);
std::shared_ptr<Kit> make_gtk();

// Whether a panel is on the screen: shown ("visible") and not faded out to
// nothing ("alpha" 0, as a fade-out leaves it until it is ordered out).
bool panel_shown(const View& panel);
// What a person sees of a panel: {"frame":[x,y,w,h], "accessibility_label",
// "class" (when set), "labels":[the texts of its labels that show],
// "buttons":[{"title", "accessibility_label" (when set), "visible",
// "enabled"}]}, in the order the views were added. A view shows unless it
// or a view around it inside the panel is hidden ("hidden" true or
// "visible" false); a button is enabled unless "enabled" is false.
Props describe_panel(const View& panel);
// The buttons of `panel` that show and whose title or accessibility label
// is `name`.
std::vector<std::shared_ptr<View>> shown_buttons_named(const View& panel, const std::string& name);
// Whether `button` shows and is enabled inside `panel` (false when it is not
// inside it).
bool button_pressable(const View& panel, const View& button);

// Records only, on a clock the test advances. Safe to use from several
// threads: views record under a lock of their own, and a click runs its
// action without it.
class RecordingKit final : public Kit {
public:
    std::shared_ptr<View> make(const std::string& kind) override;
    double text_width(const std::string& text, double size, double weight) override;
    std::optional<Rect> primary_screen() override { return primary; }
    bool reduce_motion() override { return motion_reduced; }
    bool reduce_transparency() override { return transparency_reduced; }
    void schedule(const View* target, std::chrono::milliseconds delay, std::function<void()> fn) override;
    void cancel_scheduled(const View* target) override;
    // Runs what falls due within `by`.
    void advance(std::chrono::milliseconds by);
    // The panels made by this kit that still exist, oldest first.
    std::vector<std::shared_ptr<View>> panels();
    // Those of them on the screen (`panel_shown`).
    std::vector<std::shared_ptr<View>> shown_panels();

    std::optional<Rect> primary = Rect{0, 0, 1440, 900};
    bool motion_reduced = false;
    bool transparency_reduced = false;

private:
    struct Job {
        const View* target;
        std::chrono::milliseconds due;
        std::function<void()> fn;
    };
    std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::vector<Job> jobs_;
    std::vector<std::weak_ptr<View>> panels_;
};

}  // namespace platform::panels
