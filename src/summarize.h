// Summary of a selection: the platform's summary of a selected passage in a
// floating panel above the overlay pill ("Summary", the text, Copy, Replace
// selection, Close), from the chip's Summarize button or the summarize
// shortcut. One summary runs at a time; generations let Close void an
// answer still on its way and keep a message's timer off a newer panel.
//
// Files: summarize.cpp (the run, the request, the outcomes),
// summarize_panel.cpp (the panel, its views and its buttons).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "axcaret.h"
#include "polish.h"

namespace platform::framework {
class AppHandle;
}

namespace summarize::live {

inline constexpr std::size_t kMaxChars = 60000;

// A selection prepared for the summary.
struct Picked {
    bool editable = false;            // it came with its field: Replace selection works
    axcaret::Element field;           // null in the read-only fallback
    std::optional<std::string> app;   // bundle identifier (application id)
    std::optional<std::string> name;  // the application's name
    int32_t pid = 0;
    axcaret::Range range;  // UTF-16 units; empty in the fallback
    std::string text;
    std::string before, after;  // the field's whole text around the selection
};

// The summary on display, kept for the panel's Copy and Replace selection.
struct Shown {
    Picked picked;
    std::string summary;
    platform::framework::AppHandle* app = nullptr;
    uint64_t generation = 0;  // the panel generation it was shown under
};

enum class Outcome { Summary, NothingSelected, TooShort, TooLong, Offline, Failed };
// "summary", "nothing_selected", ...
std::string_view outcome_name(Outcome o);
// The sentence the panel shows (none for a summary).
std::optional<std::string_view> outcome_sentence(Outcome o);

// The request body (keys in alphabetical order).
nlohmann::ordered_json request_body(const Picked& picked, const std::string& language);

namespace panel {
struct Loading {};
struct Message {
    std::string text;
};
struct Summary {
    std::string text;
    bool editable = false;
};
using View = std::variant<Loading, Message, Summary>;

// Stores the handle, sets the panel generation and posts the drawing.
void show(platform::framework::AppHandle& app, uint64_t generation, View view);
// A message that hides itself after 3 s unless a newer state was shown.
void message(platform::framework::AppHandle& app, uint64_t generation, std::string text);
void summary(platform::framework::AppHandle& app, uint64_t generation, std::string text, bool editable);
// The panel view, null before the first show (tests).
std::shared_ptr<platform::panels::View> view();
// The panel's parts, for tests; none before the first show.
struct Parts {
    std::shared_ptr<platform::panels::View> panel, body, title, spinner, copy, replace, close;
};
std::optional<Parts> parts();
// Hides the panel (posted to the main thread).
void hide(platform::framework::AppHandle& app);

// How a message's delayed hide is scheduled: by default a detached thread
// that sleeps `delay` (3 s) and then runs `fn`. Tests put in their own;
// nullptr puts the default back.
using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;
void set_message_timer_for_tests(Timer timer);

// The buttons ("copy:", "replace:", "close:").
void press_copy();
void press_replace();
void press_close();
}  // namespace panel

// Logs the outcome and shows its sentence (nothing more for a summary).
void finish(platform::framework::AppHandle& app, uint64_t generation, Outcome outcome);
// One summary, start to end, on the calling worker thread.
void run(platform::framework::AppHandle& app, Picked picked);
// The summarize shortcut's thread body.
void from_shortcut(platform::framework::AppHandle& app);

extern std::atomic<bool> SUMMARY_RUNNING;
extern std::atomic<uint64_t> SUMMARY_GENERATION;
extern std::atomic<uint64_t> PANEL_GENERATION;

// A copy of the summary on display, if any.
std::optional<Shown> shown_summary();
// Stores / takes the summary on display (the run, the buttons).
void store_shown(Shown shown);
// Takes it out only when it was shown under `generation`.
std::optional<Shown> take_shown(uint64_t generation);
void clear_shown();

// The application handle of the last show.
platform::framework::AppHandle* panel_app();

// Tests: forgets every slot and the panel (call with no main loop running),
// and waits for the buttons' threads.
void reset_for_tests();
// Waits until no Copy / Replace thread runs; false after `limit`.
bool wait_idle_for_tests(std::chrono::milliseconds limit);

}  // namespace summarize::live

namespace summarize {
// Start-up: the summarize shortcut runs `live::from_shortcut` on a thread of
// its own.
void install();
}  // namespace summarize

namespace polish::live {
// The selection with its context and its application's name, for the summary.
summarize::live::Picked for_summary(Selection selection);
}  // namespace polish::live
