/*
 * Turns a choice between Cloud and local dictation into settings and a matching engine. `apply`
 * writes a mode's preset into a config record; `set_mode` saves such a record, makes it current
 * and then moves the running engines over. The settings are saved and swapped under their locks
 * first, and the engine hooks run after those locks are released. One mutex spans the whole
 * switch, so the engine steps of two switches do not mix.
 */
#include "mode.h"

#include "app.h"
#include "desktop_words.h"
#include "auth.h"
#include "hooks.h"
#include "logging.h"

#include <mutex>

namespace mode {

void apply(config::AppConfig& c) {
    const bool cloud = c.mode == config::AppMode::Cloud;
    const auto backend = cloud ? config::SttBackend::OpenAiCompatible : config::SttBackend::Mlx;
    logging::debug("[mode] applying {} -> backend {}", config::mode_key(c.mode), config::backend_name(backend));
    c.sttBackend = backend;
    // The platform the account lives on (the built-in address, unless tests
    // moved it), so that dictation and sign-in never talk to two hosts.
    c.openaiEndpoint = cloud ? auth::server_url() + "/v1" : std::string();
    c.model = "whisper-large-v3-turbo";
    c.streamingModel = "moonshine-base-en";
    c.cleanupModel = "gemma-2-2b";
    c.cleanupEnabled = cloud;
}

std::string_view display_name(config::AppMode mode) {
    return mode == config::AppMode::Cloud ? "Cloud" : "On this Mac";
}

namespace {

// Two switches never run at once.
std::mutex g_switch;

// Applies the preset to a copy and compares the six fields that `apply` writes; a field added
// there has to be added here too. A Cloud record with cleanupEnabled turned off is not intact, so
// choosing Cloud again restores it.
bool preset_intact(const config::AppConfig& c, config::AppMode target) {
    if (c.mode != target) return false;
    config::AppConfig preset = c;
    apply(preset);
    return c.sttBackend == preset.sttBackend && c.openaiEndpoint == preset.openaiEndpoint &&
           c.model == preset.model && c.streamingModel == preset.streamingModel &&
           c.cleanupModel == preset.cleanupModel && c.cleanupEnabled == preset.cleanupEnabled;
}

}  // namespace

std::expected<void, std::string> set_mode(platform::framework::AppHandle& app, config::AppMode target) {
    std::lock_guard switch_lock(g_switch);
    auto state = app.state<app::AppState>();
    const std::string_view key = config::mode_key(target);

    config::AppConfig previous;
    config::SttBackend previous_backend;
    {
        std::unique_lock save_lock(state->config_save_lock);
        previous = state->settings_copy();
        previous_backend = previous.sttBackend;

        // A missing auth object counts as signed out.
        if (target == config::AppMode::Cloud && !(state->auth && state->auth->status().signed_in))
            return std::unexpected(std::string("Sign in to use Cloud."));

        if (preset_intact(previous, target)) {
            save_lock.unlock();
            hooks::refresh_menu(app);
            return {};
        }

        config::AppConfig next = previous;
        next.mode = target;
        apply(next);
        // Saved before it becomes current, so a failed save returns with the settings in memory
        // unchanged.
        if (auto saved = config::save_config(next); !saved) return std::unexpected(saved.error().message);
        std::lock_guard lock(state->settings_mutex);
        state->settings = std::move(next);
    }

    hooks::drop_preview_engine(app);
    {
        std::lock_guard lock(state->active_path_mutex);
        state->active_path.reset();
    }
    if (hooks::cancel_live_stream(app))
        logging::info("[mode] cancelled the in-flight stream — this dictation finishes on the {} engine", key);
    // previous_backend was read before the swap; the state itself already holds the new backend by
    // now.
    if (target == config::AppMode::Local && previous_backend != config::SttBackend::Mlx) hooks::drop_engine(app);
    // An engine failure does not undo the switch: the mode stays saved, a toast tells the user,
    // and the caller still gets success.
    if (auto failed = hooks::reconcile_engine(app)) {
        logging::warn("[mode] switched to {} but the engine failed: {}", key, *failed);
        app.emit("toast", desktop_words::say(fmt::format(
                              "⚠ Switched to {}, but dictation couldn’t start. Quit and reopen Tovira. ({})",
                              display_name(target), *failed)));
    }
    app.emit("mode-changed", std::string(key));
    hooks::refresh_menu(app);
    logging::info("[mode] switched to {}", key);
    return {};
}

}  // namespace mode
