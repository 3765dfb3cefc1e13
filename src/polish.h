// Polish of a selection, and the selection chip. A watcher looks at the
// focused field of the front application every 250 ms; a selection of at
// least two words that stays the same for 400 ms gets a small chip beside
// its end with two buttons: Polish (the platform rewrites the passage, which
// is pasted over the selection) and Summarize (summarize.h). The chip's
// states: shown, busy, done, error, hidden.
//
// Set-up calls `polish::install()` (the polish shortcut) and
// `polish::live::start(app)` (the watcher); quit calls `polish::live::stop()`.
//
// Files: polish.cpp (texts, tooltips, the request), polish_live.cpp (the
// watcher, capture, placement), polish_chip.cpp (the chip panel and its
// states), polish_summary.cpp (`for_summary`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "axcaret.h"
#include "platform/panels.h"

namespace platform::framework {
class AppHandle;
}
namespace config {
struct AppConfig;
}

namespace polish {

inline constexpr std::size_t kContextChars = 1000;

// The last 1000 characters (Unicode scalar values) of `text`; all of it
// when shorter.
std::string last_chars(std::string_view text);
// The first 1000 characters of `text`.
std::string first_chars(std::string_view text);

// A key name of a shortcut as its key-cap glyph ("Control" → "⌃", "p" → "P").
std::string keycap(std::string_view key);
// "Polish (⌃⌥P)" for "combo:Control+Option+P"; the label alone otherwise.
std::string tooltip(std::string_view label, std::string_view shortcut);

// The body of a polish request: "polish" from the setting, reduced to
// "light", "heavy" or "medium".
std::string polish_level(std::string_view setting);

// The `prompt` of the first custom style whose id is the chosen `style`; ""
// when none has it.
std::string tone_prompt(const config::AppConfig& settings);

// Sets the polish shortcut's entry of the session hooks: a press starts a
// thread running `live::from_shortcut`. Once, at set-up.
void install();

namespace live {

inline constexpr double kChipHeight = 28;
inline constexpr double kChipWidth = 56;  // both buttons
inline constexpr auto kTick = std::chrono::milliseconds{250};
inline constexpr auto kStable = std::chrono::milliseconds{400};
inline constexpr std::size_t kMaxChars = 8000;

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// One captured selection in another application's text field.
struct Selection {
    std::string text;                // as the field reports it
    std::optional<std::string> app;  // bundle identifier (the desktop's application id)
    axcaret::Element field;          // may be null
    axcaret::Range range;            // UTF-16 units
    int32_t pid = 0;

    // Where the chip's top-left corner goes (global, origin top left).
    std::optional<Point> origin() const;
    // An independent copy; none when the field is null.
    std::optional<Selection> duplicate() const;
};

// Whether a stable selection gets the chip: not blank, at most 8000
// characters, at least two words.
bool qualifies(std::string_view text);

// Where the chip goes for the last character's box on a screen (both in
// global top-left coordinates).
Point chip_origin(const axcaret::Rect& last_char, const axcaret::Rect& screen);

// The text before and after a range given in UTF-16 units; none when the
// range is negative, does not fit or cuts a character in two.
std::optional<std::pair<std::string, std::string>> around_range(std::string_view text, int64_t location,
                                                                int64_t length);

// The request body of a polish (keys in alphabetical order); `before` and
// `after` are the field's whole text around the selection, cut here.
nlohmann::json request_body(const Selection& selection, const config::AppConfig& settings,
                            std::string_view before, std::string_view after,
                            std::optional<std::string> app_name);

// The watcher's and the chip's times; tests shorten them and may put in a
// clock of their own for the stability test.
struct Timing {
    std::chrono::milliseconds tick = kTick;
    std::chrono::milliseconds stable = kStable;
    std::chrono::milliseconds done_hide{1000};
    std::chrono::milliseconds error_hide{2000};
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};
Timing timing();
// Tests: empty puts the real times back.
void set_timing_for_tests(Timing t);

// The watcher's look at the focused field, one tick at a time. Its state
// (the last selection, when it was first seen, whether it has the chip up)
// is its own; the watcher thread owns one.
class Watcher {
public:
    explicit Watcher(platform::framework::AppHandle& app) : app_(app) {}
    void tick();

private:
    void hide();
    void show();

    platform::framework::AppHandle& app_;
    std::optional<Selection> last_;
    std::chrono::steady_clock::time_point first_seen_{};
    bool shown_ = false;
};

// Stores the handle and starts the watcher thread (once).
void start(platform::framework::AppHandle& app);
// Stops the watcher (tests and quit); the chip is hidden.
void stop();
// The handle `start` stored.
platform::framework::AppHandle* app_handle();
// The focused field's selection, read once (no stability test).
std::optional<Selection> capture();
// One polish, start to end, on the calling thread (never the main thread).
void run(platform::framework::AppHandle& app, Selection selection);
// The polish shortcut's thread body.
void from_shortcut(platform::framework::AppHandle& app);

// Process-wide state of the chip.
extern std::atomic<bool> POLISH_RUNNING;
extern std::atomic<bool> CHIP_HELD;
extern std::atomic<uint64_t> CHIP_GENERATION;

// The selection the chip's buttons act on.
std::optional<Selection> chip_selection();
void set_chip_selection(std::optional<Selection> s);
// The chip's last top-left point (set by the shown and busy states).
std::optional<Point> chip_anchor();

namespace chip {

// The chip panel, built on the main thread on first use; null when no
// panel can be made.
std::shared_ptr<platform::panels::View> panel();
// Places the chip's top-left at (x, y) (global, top left) with `width`.
void place(const std::shared_ptr<platform::panels::View>& panel, double x, double y, double width);

// States; each changes the flags and the counter on the calling thread,
// posts its main-thread step and returns at once. Done and error hide the
// chip 1 s / 2 s later unless something newer happened.
void show(platform::framework::AppHandle& app, Point at, std::string polish_tooltip, std::string summarize_tooltip);
void busy(platform::framework::AppHandle& app, Point at);
void done(platform::framework::AppHandle& app);
void error(platform::framework::AppHandle& app);
void hide(platform::framework::AppHandle& app);
// The delayed hides still waiting end without hiding anything (stop).
void cancel_delayed_hides();

// The chip's views (null before the panel was built): for tests.
struct Views {
    std::shared_ptr<platform::panels::View> panel, content, polish, summarize, spinner, label;
};
Views views();

// The button actions ("polish:" and "summarize:").
void press_polish();
void press_summarize();

}  // namespace chip

}  // namespace live

}  // namespace polish
