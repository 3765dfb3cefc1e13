// Command permissions by window: the application's permission set (one allow-
// and one deny- permission per application command), the permission lists of
// the three windows, and the table resolved from them that the framework
// checks every call against.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "context.h"

namespace context {

namespace {

namespace ops = platform::framework::ops;
using Names = std::span<const std::string_view>;

// Every application command, sorted.
constexpr std::array<std::string_view, 103> kCommands = {
    "add_dictionary_entry", "add_instruction", "app_icon", "auth_deactivate_device", "auth_delete_account",
    "auth_forgot_password", "auth_login", "auth_login_google", "auth_login_google_cancel", "auth_logout",
    "auth_me", "auth_resend_verification", "auth_status", "bar_copy_last", "bar_drag", "bar_menu",
    "bar_open_settings", "bar_toggle", "cancel_download", "clear_history_and_recordings", "command_mode_set",
    "command_mode_status", "copy_recent_dictation", "copy_support_info", "delete_instruction",
    "edit_instruction", "fit_overlay", "get_app_info", "get_cloud_status", "get_config", "get_data_usage",
    "get_dictation_log_path", "get_dictionary", "get_dictionary_notice", "get_engine_status", "get_languages",
    "get_last_dictation_app",
    "get_latency_traces", "get_launch_at_login", "get_learned_dictionary", "get_live_preview", "get_models",
    "get_models_status", "get_onboarding_state", "get_permissions_status", "get_platform",
    "get_recent_dictations", "get_speech_buffer", "get_system_ram_gb", "helper_availability", "helper_close",
    "helper_compact", "helper_copy", "helper_mic", "helper_notes", "helper_open", "helper_retry",
    "helper_state", "list_instructions", "meeting_capabilities", "meeting_delete", "meeting_get",
    "meeting_list", "meeting_open_folder", "meeting_start", "meeting_status", "meeting_stop",
    "meeting_summarize", "open_data_folder", "open_dictation_log", "open_system_settings",
    "open_transcriptions_folder", "open_url", "overlay_ready", "pick_and_transcribe_file", "practice_call",
    "practice_listening_audio", "practice_record_discard", "practice_record_pause", "practice_record_start",
    "practice_record_stop", "practice_record_upload", "prepare_models", "remove_dictionary_entry",
    "remove_learned_entry", "request_accessibility_prompt", "request_microphone_access",
    "restore_dictionary_entry", "save_config", "set_launch_at_login", "set_live_preview", "set_mode",
    "set_onboarding_state", "start_recording", "stop_recording", "sync_now", "transcribe_file",
    "transcribe_url", "voiceprint_consent", "voiceprint_reset", "voiceprint_set_consent", "voiceprint_status",
    "writing_call",
};

// The main window: every application command except the overlay's and the
// helper's own (stop_recording belongs to both main and overlay). Some are
// granted though no page calls them yet (the instruction commands,
// get_dictation_log_path, get_speech_buffer, open_transcriptions_folder and
// the file and URL transcriptions).
constexpr std::array<std::string_view, 86> kMainCommands = {
    "add_dictionary_entry", "add_instruction", "app_icon", "auth_deactivate_device", "auth_delete_account",
    "auth_forgot_password", "auth_login", "auth_login_google", "auth_login_google_cancel", "auth_logout",
    "auth_me", "auth_resend_verification", "auth_status", "cancel_download", "clear_history_and_recordings",
    "command_mode_set", "command_mode_status", "copy_recent_dictation", "copy_support_info",
    "delete_instruction", "edit_instruction", "get_app_info", "get_cloud_status", "get_config",
    "get_data_usage", "get_dictation_log_path", "get_dictionary", "get_dictionary_notice", "get_engine_status",
    "get_languages", "get_last_dictation_app", "get_latency_traces", "get_launch_at_login", "get_learned_dictionary",
    "get_models", "get_models_status", "get_onboarding_state", "get_permissions_status", "get_platform",
    "get_recent_dictations", "get_speech_buffer", "get_system_ram_gb", "helper_open", "list_instructions",
    "meeting_capabilities", "meeting_delete", "meeting_get", "meeting_list", "meeting_open_folder",
    "meeting_start", "meeting_status", "meeting_stop", "meeting_summarize", "open_data_folder",
    "open_dictation_log", "open_system_settings", "open_transcriptions_folder", "open_url",
    "pick_and_transcribe_file", "practice_call", "practice_listening_audio", "practice_record_discard",
    "practice_record_pause", "practice_record_start", "practice_record_stop", "practice_record_upload",
    "prepare_models", "remove_dictionary_entry", "remove_learned_entry", "request_accessibility_prompt",
    "request_microphone_access", "restore_dictionary_entry", "save_config", "set_launch_at_login", "set_mode",
    "set_onboarding_state", "start_recording", "stop_recording", "sync_now", "transcribe_file",
    "transcribe_url", "voiceprint_consent", "voiceprint_reset", "voiceprint_set_consent", "voiceprint_status",
    "writing_call",
};

constexpr std::array<std::string_view, 10> kOverlayCommands = {
    "bar_copy_last", "bar_drag",         "bar_menu",     "bar_open_settings", "bar_toggle",
    "fit_overlay",   "get_live_preview", "overlay_ready", "set_live_preview", "stop_recording",
};

constexpr std::array<std::string_view, 8> kHelperCommands = {
    "helper_availability", "helper_close", "helper_compact", "helper_copy",
    "helper_mic",          "helper_notes", "helper_retry",   "helper_state",
};

// Framework operations of the main window.
//
// Main gets the default set of each of the framework's nine areas (app,
// event, image, menu, path, resources, tray, webview, window). Our framework
// implements only the operations of platform::framework::ops, so the default
// sets are written as the implemented operations they contain (the event
// operations and the window's is-visible query); the other operations of
// those sets do not exist here, and listing keys nobody serves would only
// widen the table. On top come the operations granted by name: the window's
// hide, show, set focus, start dragging and is visible, the webview's set
// zoom (the zoom hotkeys call it) and the event operations (also in the
// default set, which changes nothing).
constexpr std::array<std::string_view, 4> kDefaultSetOperations = {
    ops::kEventListen,
    ops::kEventUnlisten,
    ops::kEventEmit,
    ops::kWindowIsVisible,
};
constexpr std::array<std::string_view, 9> kMainNamedOperations = {
    ops::kWindowHide,     ops::kWindowShow,    ops::kWindowSetFocus, ops::kWindowStartDragging,
    ops::kWindowIsVisible, ops::kWebviewSetZoom, ops::kEventEmit,     ops::kEventListen,
    ops::kEventUnlisten,
};
constexpr std::array<std::string_view, 3> kOverlayOperations = {
    ops::kEventEmit,
    ops::kEventListen,
    ops::kEventUnlisten,
};
// The helper listens but never emits; its drag area moves its window.
constexpr std::array<std::string_view, 3> kHelperOperations = {
    ops::kEventListen,
    ops::kEventUnlisten,
    ops::kWindowStartDragging,
};
// Nothing grants the global-shortcut facility: shortcuts are registered by
// native code only.

struct WindowPermissions {
    std::string_view label;
    Names commands;  // granted through their allow- permissions
    std::vector<Names> operations;
};

std::vector<WindowPermissions> window_permissions() {
    return {
        {"main", kMainCommands, {kDefaultSetOperations, kMainNamedOperations}},
        {"overlay", kOverlayCommands, {kOverlayOperations}},
        {"helper", kHelperCommands, {kHelperOperations}},
    };
}

std::string permission_suffix(std::string_view command) {
    std::string s(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

void grant(Acl& acl, std::string_view key, std::string_view window) {
    auto& grants = acl.resolved[std::string(key)];
    for (const auto& g : grants)
        if (std::find(g.windows.begin(), g.windows.end(), window) != g.windows.end()) return;
    grants.push_back(CommandGrant{{std::string(window)}, ExecutionContext::Local});
}

const Acl& program_acl() {
    static const Acl acl = build_acl();
    return acl;
}

}  // namespace

std::span<const std::string_view> application_commands() { return kCommands; }

Acl build_acl() {
    Acl acl;
    acl.permissions.reserve(kCommands.size() * 2);
    for (auto command : kCommands) {
        std::string suffix = permission_suffix(command);
        acl.permissions.push_back({"allow-" + suffix, {std::string(command)}, {}});
        acl.permissions.push_back({"deny-" + suffix, {}, {std::string(command)}});
    }

    for (const auto& window : window_permissions()) {
        for (auto command : window.commands) {
            // Each command reaches a window only through its allow- permission.
            std::string id = "allow-" + permission_suffix(command);
            auto perm = std::find_if(acl.permissions.begin(), acl.permissions.end(),
                                     [&](const CommandPermission& p) { return p.identifier == id; });
            if (perm == acl.permissions.end()) throw std::logic_error("no permission " + id);
            for (const auto& allowed_command : perm->allow) grant(acl, allowed_command, window.label);
        }
        for (auto set : window.operations)
            for (auto key : set) grant(acl, key, window.label);
    }
    return acl;
}

bool allowed(const Acl& acl, std::string_view window, std::string_view key, std::string_view origin) {
    auto it = acl.resolved.find(key);
    if (it == acl.resolved.end()) return false;
    const bool own_page = origin == platform::framework::kPageOrigin;
    return std::any_of(it->second.begin(), it->second.end(), [&](const CommandGrant& g) {
        return g.context == ExecutionContext::Local && own_page &&
               std::find(g.windows.begin(), g.windows.end(), window) != g.windows.end();
    });
}

bool allowed(const Acl& acl, std::string_view window, std::string_view key) {
    return allowed(acl, window, key, platform::framework::kPageOrigin);
}

bool allowed(std::string_view window, std::string_view key, std::string_view origin) {
    return allowed(program_acl(), window, key, origin);
}

bool allowed(std::string_view window, std::string_view key) { return allowed(program_acl(), window, key); }

}  // namespace context
