// The idle bar's and the pill's commands, the main page's two small session
// commands, and the audio-level meter.
#include "app_overlay.h"
#include "logging.h"

#include <algorithm>
#include <cmath>

#include "app.h"
#include "config.h"
#include "hooks.h"
#include "hotkey_tap.h"
#include "logging.h"
#include "tray.h"

namespace app {

using Json = nlohmann::json;

namespace {

constexpr uint64_t kHideSeconds = 3600;
constexpr auto kMeterInterval = std::chrono::milliseconds(50);
constexpr auto kIdleCheck = std::chrono::milliseconds(500);
constexpr size_t kMeterMinSamples = 100;
constexpr size_t kMeterWindow = 800;

// Answers an unknown action, and also a known one whose value is missing or not in its list, such
// as `tone` with "heavy".
const Json kNoOption = "That option isn’t on the bar.";

// One of the bar menu's settings actions: nothing when the setting already
// holds the value, the saved settings when it changed, or the error text.
std::expected<std::optional<config::AppConfig>, Json> apply_setting(AppState& state, const std::string& action,
                                                                     const std::optional<std::string>& value) {
    static const std::vector<std::string> tones = {"polished", "professional", "casual"};
    static const std::vector<std::string> levels = {"off", "light", "medium", "heavy"};
    // A missing value is in no list, and the branches that dereference `value` rely on that.
    auto in = [](const std::vector<std::string>& list, const std::optional<std::string>& v) {
        return v && std::find(list.begin(), list.end(), *v) != list.end();
    };

    // Held from the copy to the final store, so two settings actions can't start from the same
    // copy and lose one another's change.
    std::lock_guard save_lock(state.config_save_lock);
    config::AppConfig next = state.settings_copy();
    bool changed;
    if (action == "tone" && in(tones, value)) {
        changed = next.style != *value;
        next.style = *value;
    } else if (action == "polish" && in(levels, value)) {
        changed = next.polish != *value;
        next.polish = *value;
    } else if (action == "turn-off") {
        changed = next.showIdleBar;
        next.showIdleBar = false;
    } else {
        return std::unexpected(kNoOption);
    }
    // The empty optional is a success without a write; the caller tells it apart from saved
    // settings and skips the event.
    if (!changed) return std::optional<config::AppConfig>();
    config::note_synced_edit(state.settings_copy(), next);
    // The file is written before memory changes, so a failed write leaves the running settings as
    // they were.
    if (auto written = config::save_config(next); !written) return std::unexpected(Json(written.error().message));
    {
        std::lock_guard lock(state.settings_mutex);
        state.settings = next;
    }
    return std::optional<config::AppConfig>(std::move(next));
}

}  // namespace

OverlayNeighbours& overlay_neighbours() {
    static OverlayNeighbours n;
    return n;
}

commands::Outcome cmd_bar_menu(commands::Call& c) {
    if (c.window != kOverlay) return std::unexpected(Json("Only the bar has this menu."));
    const std::string& action = c.args.str("action");
    if (action == "home") {
        tray::show_window(c.app);
        return commands::Reply(nullptr);
    }
    if (action == "hide-hour") {
        // An absolute Unix time in seconds: a click at 10,000 sets the deadline to 13,600.
        set_snooze_deadline(overlay_timing().unix_seconds() + kHideSeconds);
        rest_overlay(c.app);
        // The spawned wait outlives this call, so it captures the application and not `c`.
        fw::AppHandle& app = c.app;
        overlay_timing().spawn([&app] {
            overlay_timing().sleep(std::chrono::seconds(kHideSeconds));
            if (!overlay_detached()) refresh_bar(app);
        });
        return commands::Reply(nullptr);
    }
    if (action == "reset-place") {
        forget_bar_place(c.app);
        return commands::Reply(nullptr);
    }
    auto outcome = apply_setting(*c.state, action, c.args.opt_str("value"));
    if (!outcome) return std::unexpected(outcome.error());
    if (const auto& saved = *outcome) {
        c.app.emit("config-changed", nullptr);
        // Tests the saved value and not the action: a tone change made while the bar is switched
        // off rests the overlay too.
        if (!saved->showIdleBar) rest_overlay(c.app);
    }
    return commands::Reply(nullptr);
}

commands::Outcome cmd_bar_toggle(commands::Call& c) {
    // A call from another window, or one made while the slot is empty, gets the same null reply
    // and does nothing.
    if (c.window == kOverlay) {
        if (auto& toggle = overlay_neighbours().toggle_recording) toggle(c.app);
    }
    return commands::Reply(nullptr);
}

commands::Outcome cmd_bar_copy_last(commands::Call& c) {
    if (c.window != kOverlay) return std::unexpected(Json("Only the bar copies this way."));
    // The newest entry is copied out under the lock, so the clipboard call runs after the lock is
    // released.
    std::optional<std::string> newest;
    {
        std::lock_guard lock(c.state->history_mutex);
        if (!c.state->history.empty()) newest = c.state->history.front();
    }
    if (!newest) return std::unexpected(Json("There is no dictation to copy."));
    if (!hooks::clipboard_set_text(*newest)) return std::unexpected(Json("Couldn’t copy it. Try again."));
    return commands::Reply(nullptr);
}

commands::Outcome cmd_bar_open_settings(commands::Call& c) {
    if (c.window == kOverlay) tray::show_settings(c.app);
    return commands::Reply(nullptr);
}

commands::Outcome cmd_get_last_dictation_app(commands::Call& c) {
    std::optional<std::string> id;
    {
        std::lock_guard lock(c.state->target_bundle_id_mutex);
        id = c.state->target_bundle_id;
    }
    // Null stands for no recorded target app. When there is one, `name` alone may be null, if the
    // lookup by process id finds nothing.
    if (!id) return commands::Reply(nullptr);
    commands::Json name = nullptr;
    if (auto text = focus::macos::running_app_string(static_cast<int32_t>(c.state->target_pid.load()),
                                                     "localizedName"))
        name = *text;
    return commands::Reply(commands::Json{{"id", *id}, {"name", name}});
}

commands::Outcome cmd_command_mode_set(commands::Call& c) {
    // Command mode fills the slot when the program starts; without it the
    // page hears of a failure instead of a success that changed nothing.
    auto& set = overlay_neighbours().set_command_mode;
    if (!set) {
        logging::error("[overlay] command_mode_set was called before command mode was installed");
        return std::unexpected(commands::Json("command_mode_set failed unexpectedly"));
    }
    set(c.app, c.args.boolean("on"));
    return commands::Reply(nullptr);
}

// ---- The audio-level meter ----------------------------------------------------

float audio_level(std::span<const float> samples) {
    // Fewer than 100 samples read as silence. Otherwise the level is the root mean square of the
    // last 800 at most: with 1,000 samples the first 200 are skipped, and a steady 0.5 gives 0.5.
    if (samples.size() < kMeterMinSamples) return 0.0f;
    const auto tail = samples.subspan(samples.size() - std::min(samples.size(), kMeterWindow));
    double sum = 0;
    for (float s : tail) sum += double(s) * double(s);
    const double rms = std::sqrt(sum / double(tail.size()));
    // NaN has to be caught before the clamp: `std::min(rms, 1.0)` would hand it through, since
    // comparisons with NaN are false.
    if (std::isnan(rms)) return 0.0f;
    return static_cast<float>(std::min(rms, 1.0));
}

void emit_audio_level(fw::AppHandle& app) {
    auto state = app.try_state<AppState>();
    if (!state) return;
    // Stays 0 without a capture and is still sent, so the page hears zero instead of nothing.
    float level = 0;
    if (const auto& shared = state->audio_handle.shared()) {
        auto recent = shared->recent.lock();
        level = audio_level(*recent);
    }
    app.emit("audio-level", level);
}

void start_audio_level_monitor(fw::AppHandle& app) {
    auto state = app.try_state<AppState>();
    if (!state) return;
    const auto recording = state->recording;
    // Keeps the calling thread until the overlay is detached. A new recording can be noticed about
    // 500 ms late, because the flag is read only between idle sleeps.
    while (!overlay_detached()) {
        if (!recording->load()) {
            overlay_timing().sleep(kIdleCheck);
            continue;
        }
        overlay_timing().sleep(kMeterInterval);
        // The overlay may be detached during the sleep; without this test one more level would be
        // sent after that.
        if (overlay_detached()) return;
        emit_audio_level(app);
    }
}

}  // namespace app
