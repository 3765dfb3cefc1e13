// An account environment (AuthEnv) with the shared state registered on its
// headless application, settings loaded from the temporary HOME, and the
// neighbour slots replaced by recording fakes.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"
#include "hooks.h"
#include "support/auth_env.h"

namespace testsupport {

// Builds the application state for settings tests and fills the global hook slots with lambdas
// that log a name instead of doing real work. A test sets the public fields to steer what the
// fakes answer, runs the code under test, then asks calls() or count() what was triggered and in
// which order. The lambdas capture this object, so it must outlive every use of the slots and stay
// at its address. One mutex guards the log and the writes to hotkeys and clipboard, yet tests read
// those two fields directly, so read them once no fake can still be running.
class SettingsEnv : public AuthEnv {
public:
    explicit SettingsEnv(bool signed_in = false) {
        config::reset_unusable_flag_for_tests();
        if (signed_in) seed_session("ana@example.com", true);
        state->settings = config::load_config();
        state->auth = auth::AuthState::create();
        app.manage<app::AppState>(state);

        hooks::reset();
        auto& s = hooks::slots();
        s.drop_engine = [this](hooks::fw::AppHandle&) { record("drop_engine"); };
        s.reconcile_engine = [this](hooks::fw::AppHandle&) -> std::optional<std::string> {
            record("reconcile_engine");
            return engine_error;
        };
        s.drop_preview_engine = [this](hooks::fw::AppHandle&) { record("drop_preview_engine"); };
        s.drop_preview_engine_if_current = [this](hooks::fw::AppHandle&, const config::AppConfig&,
                                                  const config::AppConfig&) { record("drop_preview_if_current"); };
        // exchange() makes a live stream cancellable once: after live_stream is set to true, the
        // first call returns true and the next returns false.
        s.cancel_live_stream = [this](hooks::fw::AppHandle&) {
            record("cancel_live_stream");
            return live_stream.exchange(false);
        };
        s.download_model_then_build = [this](hooks::fw::AppHandle&, const std::string& m) {
            record("download:" + m);
        };
        s.ensure_streaming_model = [this](hooks::fw::AppHandle&, const config::AppConfig&) {
            record("ensure_streaming_model");
        };
        s.refresh_bar = [this](hooks::fw::AppHandle&) { record("refresh_bar"); };
        s.refresh_menu = [this](hooks::fw::AppHandle&) { record("refresh_menu"); };
        // Locks directly rather than through record(): the keys and the log entry go in together,
        // and record() would lock the same non-recursive mutex again.
        s.configure_hotkeys = [this](hooks::fw::AppHandle&, const std::array<std::string, 6>& keys) {
            std::lock_guard lock(calls_mutex_);
            hotkeys.push_back(keys);
            calls_.push_back("configure_hotkeys");
        };
        // The attempt is logged before clipboard_works is checked, so a refused copy still counts
        // while clipboard keeps its old text.
        s.clipboard_set_text = [this](std::string_view text) {
            std::lock_guard lock(calls_mutex_);
            calls_.push_back("clipboard");
            if (!clipboard_works) return false;
            clipboard = std::string(text);
            return true;
        };
        s.accessibility_trusted = [this] { return ax_trusted; };
    }
    // The slots hold lambdas pointing at this object, so they are emptied before its members go.
    ~SettingsEnv() { hooks::reset(); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(calls_mutex_);
        return calls_;
    }
    // Matches the whole entry: a download of "m1" counts under "download:m1", not "download".
    int count(const std::string& name) const {
        int n = 0;
        for (auto& c : calls())
            if (c == name) ++n;
        return n;
    }
    void clear_calls() {
        std::lock_guard lock(calls_mutex_);
        calls_.clear();
        hotkeys.clear();
    }

    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::optional<std::string> engine_error;
    std::atomic<bool> live_stream{false};
    std::vector<std::array<std::string, 6>> hotkeys;
    bool clipboard_works = true;
    std::string clipboard;
    bool ax_trusted = false;

private:
    void record(std::string name) {
        std::lock_guard lock(calls_mutex_);
        calls_.push_back(std::move(name));
    }
    mutable std::mutex calls_mutex_;
    std::vector<std::string> calls_;
};

}  // namespace testsupport
