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
#include <cstdint>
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

}  // namespace summarize::live

namespace polish::live {
// The selection with its context and its application's name, for the summary.
summarize::live::Picked for_summary(Selection selection);
}  // namespace polish::live
