/*
 * Forwards calls to functions that other subsystems install in one process-wide set of slots. Each
 * wrapper tests its slot and calls the function in place, or falls back to a neutral result when
 * the slot is empty. Since slots are read without a lock, installing or resetting them must not
 * overlap with calls.
 */
#include "hooks.h"

#include "logging.h"

namespace hooks {

Slots& slots() {
    // Built on first use, so an installer may run before other static objects are ready.
    static Slots s;
    return s;
}

// Assigning a fresh Slots empties each function but keeps the object, so references from slots()
// stay valid.
void reset() { slots() = Slots{}; }

void drop_engine(fw::AppHandle& app) {
    if (auto& f = slots().drop_engine) f(app);
}
std::optional<std::string> reconcile_engine(fw::AppHandle& app) {
    if (auto& f = slots().reconcile_engine) return f(app);
    // Here no value means no error text, so an empty slot reads as success.
    return std::nullopt;
}
void drop_preview_engine(fw::AppHandle& app) {
    if (auto& f = slots().drop_preview_engine) f(app);
}
void drop_preview_engine_if_current(fw::AppHandle& app, const config::AppConfig& current,
                                    const config::AppConfig& saved) {
    if (auto& f = slots().drop_preview_engine_if_current) f(app, current, saved);
}
bool cancel_live_stream(fw::AppHandle& app) {
    if (auto& f = slots().cancel_live_stream) return f(app);
    return false;
}
void download_model_then_build(fw::AppHandle& app, const std::string& model) {
    if (auto& f = slots().download_model_then_build) f(app, model);
}
void ensure_streaming_model(fw::AppHandle& app, const config::AppConfig& saved) {
    if (auto& f = slots().ensure_streaming_model) f(app, saved);
}
void refresh_bar(fw::AppHandle& app) {
    if (auto& f = slots().refresh_bar) f(app);
}
void refresh_menu(fw::AppHandle& app) {
    if (auto& f = slots().refresh_menu) f(app);
}
std::optional<nlohmann::json> idle_bar_payload(fw::AppHandle& app) {
    if (auto& f = slots().idle_bar_payload) return f(app);
    return std::nullopt;
}
// Lets a caller tell a missing controller from a configure call that had nothing to report.
bool hotkeys_registered() { return static_cast<bool>(slots().configure_hotkeys); }
void configure_hotkeys(fw::AppHandle& app, const std::array<std::string, 6>& keys) {
    if (auto& f = slots().configure_hotkeys) f(app, keys);
}
bool clipboard_set_text(std::string_view text) {
    if (auto& f = slots().clipboard_set_text) return f(text);
    return false;
}
bool accessibility_trusted() {
    if (auto& f = slots().accessibility_trusted) return f();
    return false;
}
bool accessibility_prompt() {
    if (auto& f = slots().accessibility_prompt) return f();
    // With no prompt installed, the answer is the current trust state, which is itself false when
    // that slot is empty too.
    return accessibility_trusted();
}
bool media_is_playing() {
    if (auto& f = slots().media_is_playing) return f();
    return false;
}
uint64_t dictionary_entry_count() {
    if (auto& f = slots().dictionary_entry_count) return f();
    return 0;
}

std::optional<std::string> finalize_dictation(fw::AppHandle& app, asynclock::OwnedGuard session_guard,
                                              uint64_t session_id) {
    // The guard can only be moved, which hands the session lock to the installed function; that
    // function then decides when to release it.
    if (auto& f = slots().finalize_dictation) return f(app, std::move(session_guard), session_id);
    // The guard is a by-value parameter, so it is destroyed when this call ends and the session
    // does not stay locked. The caller gets no error text, and this log line is the only trace.
    logging::info("[finalize] no finalization installed — dictation {} is dropped", session_id);
    return std::nullopt;
}

}  // namespace hooks
