/*
 * Carries out the page commands that change the settings. The save and onboarding handlers merge
 * what the page sent into the record held in the shared app state, write it with save_config, and
 * replace the held record only when the write worked. A full save then brings audio, shortcuts and
 * engines in line and answers with a masked copy. config_save_lock is taken before settings_mutex
 * and held from the read to the store, so two saves cannot undo each other's fields.
 */
#include "config_commands.h"

#include "app.h"
#include "hooks.h"
#include "languages.h"
#include "logging.h"
#include "mode.h"
#include "models.h"

#include <array>
#include <mutex>

namespace config {

namespace {

// The array carries no names, so position alone tells the shortcuts apart when it is compared or
// handed to hooks::configure_hotkeys. Keep the order.
std::array<std::string, 6> shortcuts(const AppConfig& c) {
    return {c.hotkey, c.commandModeHotkey, c.assistantHotkey, c.polishHotkey, c.summarizeHotkey,
            c.meetingHelperHotkey};
}

}  // namespace

// Works on its own copy, so the caller's record keeps the real key. An empty key stays empty,
// which lets a page tell "no key" from a hidden one.
OrderedJson masked_json(AppConfig record) {
    if (!record.openaiApiKey.empty()) record.openaiApiKey = std::string(kKeyMask);
    return to_json(record);
}

std::expected<OrderedJson, std::string> save_config_command(platform::framework::AppHandle& app,
                                                            AppConfig submitted) {
    auto state = app.state<app::AppState>();
    AppConfig previous;
    AppConfig saved = std::move(submitted);
    {
        std::lock_guard save_lock(state->config_save_lock);
        previous = state->settings_copy();
        // A page that left the key alone sends the mask back; without this line the bullets would
        // be saved as the key.
        if (saved.openaiApiKey == kKeyMask) saved.openaiApiKey = previous.openaiApiKey;
        saved.mode = previous.mode;
        saved.onboarding = previous.onboarding;
        mode::apply(saved);
        sync_language(saved);
        // coerce reads the backend and the model, so it follows mode::apply. note_synced_edit
        // comes last, to compare the values that will really be saved.
        saved.language = languages::coerce(saved.sttBackend, saved.model, saved.language);
        note_synced_edit(previous, saved);
        // Returning here leaves the held settings and the running program as they were.
        if (auto written = save_config(saved); !written) return std::unexpected(written.error().message);
        std::lock_guard lock(state->settings_mutex);
        state->settings = saved;
    }
    {
        std::lock_guard save_lock(state->config_save_lock);
        // The lock was free for a moment and another save may have come in, so the engine is
        // dropped only if the current settings have also left the OpenAiCompatible backend.
        const AppConfig current = state->settings_copy();
        if (previous.sttBackend == SttBackend::OpenAiCompatible && saved.sttBackend != SttBackend::OpenAiCompatible &&
            current.sttBackend != SttBackend::OpenAiCompatible)
            hooks::drop_engine(app);
        hooks::drop_preview_engine_if_current(app, current, saved);
    }
    {
        std::lock_guard save_lock(state->config_save_lock);
        const AppConfig current = state->settings_copy();
        state->audio_handle.state().apply_settings(current.vadSensitivity, current.micGain, current.vadTimeoutSecs);
        if (shortcuts(previous) != shortcuts(current) && hooks::hotkeys_registered())
            hooks::configure_hotkeys(app, shortcuts(current));
    }

    if (saved.sttBackend != SttBackend::Whisper || models::is_downloaded(saved.model, models_dir())) {
        if (auto failed = hooks::reconcile_engine(app)) {
            logging::warn("[engine] saved the config but the engine failed to build: {}", *failed);
            app.emit("toast",
                     fmt::format("⚠ Your settings are saved, but dictation couldn’t start. Quit and reopen Tovira. ({})",
                                 *failed));
        }
    } else {
        app.emit("model-download-start", saved.model);
        hooks::download_model_then_build(app, saved.model);
    }
    hooks::ensure_streaming_model(app, saved);
    hooks::refresh_bar(app);
    return masked_json(std::move(saved));
}

std::expected<void, std::string> set_onboarding_command(platform::framework::AppHandle& app,
                                                        const OnboardingState& onboarding) {
    auto state = app.state<app::AppState>();
    std::expected<void, std::string> outcome;
    {
        std::lock_guard save_lock(state->config_save_lock);
        AppConfig record = state->settings_copy();
        record.onboarding = onboarding;
        // A default-constructed outcome means success, so only the failure has to be set.
        if (auto written = save_config(record); !written) {
            outcome = std::unexpected(written.error().message);
        } else {
            std::lock_guard lock(state->settings_mutex);
            state->settings = std::move(record);
        }
    }
    hooks::refresh_bar(app);
    return outcome;
}

std::expected<void, std::string> set_mode_command(platform::framework::AppHandle& app, std::string_view text) {
    AppMode target;
    if (text == "cloud") target = AppMode::Cloud;
    else if (text == "local") target = AppMode::Local;
    else return std::unexpected(fmt::format("unknown mode: {}", text));
    return mode::set_mode(app, target);
}

}  // namespace config
