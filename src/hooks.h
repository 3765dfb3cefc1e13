// Slots where the settings, mode, permission and support code reaches
// subsystems that are built elsewhere: speech engines, the idle bar, the
// menu-bar menu, the trigger keys, the clipboard, Accessibility, media and the
// dictionary. Each slot is empty until its owner installs a function at
// start-up; an empty slot does nothing and answers the neutral value named
// beside it. Tests install fakes and put the slots back with `reset`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "asynclock.h"
#include "config.h"
#include "platform/framework.h"

namespace hooks {

namespace fw = platform::framework;

struct Slots {
    // ---- Speech engines
    // Drops the eager speech engine.
    std::function<void(fw::AppHandle&)> drop_engine;
    // Brings the engine in line with the stored settings; the error text when
    // it cannot be built. Empty slot: success.
    std::function<std::optional<std::string>(fw::AppHandle&)> reconcile_engine;
    // Empties the live-preview engine slot.
    std::function<void(fw::AppHandle&)> drop_preview_engine;
    // Drops the live-preview engine when the current record no longer uses it.
    std::function<void(fw::AppHandle&, const config::AppConfig& current, const config::AppConfig& saved)>
        drop_preview_engine_if_current;
    // Takes the in-flight cloud stream out of its slot and drops it (which
    // cancels it); true when there was one. Empty slot: false.
    std::function<bool(fw::AppHandle&)> cancel_live_stream;
    // Downloads a model for the settings and then builds the engine, on a
    // thread of its own.
    std::function<void(fw::AppHandle&, const std::string& model)> download_model_then_build;
    // Makes sure the live-preview model of the record is present.
    std::function<void(fw::AppHandle&, const config::AppConfig& saved)> ensure_streaming_model;

    // ---- Idle bar and menu-bar menu
    std::function<void(fw::AppHandle&)> refresh_bar;
    std::function<void(fw::AppHandle&)> refresh_menu;
    // Whether the idle bar is up; its rest payload when it is.
    std::function<std::optional<nlohmann::json>(fw::AppHandle&)> idle_bar_payload;

    // ---- Trigger keys: trigger, command mode, assistant, polish,
    // summarize, meeting helper. Empty slot: no controller registered.
    std::function<void(fw::AppHandle&, const std::array<std::string, 6>&)> configure_hotkeys;

    // ---- Desktop services
    // Puts text on the clipboard; true when it now holds it. Empty: false.
    std::function<bool(std::string_view)> clipboard_set_text;
    // Whether the program may use the accessibility interfaces. Empty: false.
    std::function<bool()> accessibility_trusted;
    // Asks the desktop to let the program use them; the trust state now.
    std::function<bool()> accessibility_prompt;
    // Whether some player is playing now. Empty: false.
    std::function<bool()> media_is_playing;

    // ---- Dictionary: the number of entries. Empty: 0.
    std::function<uint64_t()> dictionary_entry_count;

    // ---- Finalization of a stopped dictation: stops the audio, takes the
    // samples, gives the session lock back and turns the recording into
    // text; the error text to show, or none.
    // Runs on the blocking pool. Empty slot: logs and drops the guard.
    std::function<std::optional<std::string>(fw::AppHandle&, asynclock::OwnedGuard session_guard,
                                              uint64_t session_id)>
        finalize_dictation;
};

// The process-wide slots. Install at start-up (before the event loop) or in
// tests; they are read without a lock.
Slots& slots();
void reset();

// Calls through the slots with their neutral values.
void drop_engine(fw::AppHandle& app);
std::optional<std::string> reconcile_engine(fw::AppHandle& app);
void drop_preview_engine(fw::AppHandle& app);
void drop_preview_engine_if_current(fw::AppHandle& app, const config::AppConfig& current,
                                    const config::AppConfig& saved);
bool cancel_live_stream(fw::AppHandle& app);
void download_model_then_build(fw::AppHandle& app, const std::string& model);
void ensure_streaming_model(fw::AppHandle& app, const config::AppConfig& saved);
void refresh_bar(fw::AppHandle& app);
void refresh_menu(fw::AppHandle& app);
std::optional<nlohmann::json> idle_bar_payload(fw::AppHandle& app);
bool hotkeys_registered();
void configure_hotkeys(fw::AppHandle& app, const std::array<std::string, 6>& keys);
bool clipboard_set_text(std::string_view text);
bool accessibility_trusted();
bool accessibility_prompt();
bool media_is_playing();
uint64_t dictionary_entry_count();
std::optional<std::string> finalize_dictation(fw::AppHandle& app, asynclock::OwnedGuard session_guard,
                                              uint64_t session_id);

}  // namespace hooks
