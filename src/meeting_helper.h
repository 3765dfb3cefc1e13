// The meeting helper: its small always-on-top window (open, close, the
// compact tab, kept out of screen capture) and the commands its page calls.
// The listening half behind it is meeting::helper_listener.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/framework.h"

namespace commands {
struct Call;
struct Reply;
}  // namespace commands

namespace meeting_helper {

namespace fw = platform::framework;

// The window's label and page.
inline constexpr const char* kLabel = "helper";
inline constexpr const char* kPage = "helper.html";

// True while the window has its compact form; changed only by set_compact
// (an atomic swap), reported to the page by helper_state.
inline std::atomic<bool> HELPER_COMPACT{false};

// --- The window (meeting_helper.cpp) ---------------------------------------

// Creates the window or shows it again; the error sentence, or none.
std::optional<std::string> open(fw::AppHandle& app);
// Stops the listener and hides the window; cannot fail.
void close(fw::AppHandle& app);
// Switches between the compact tab and the normal form; the error, or none.
std::optional<std::string> set_compact(fw::AppHandle& app, bool compact);
// Applies the capture exclusion to the window and reads it back: true only
// when the window is confirmed left out of screen captures.
bool exclude_from_capture(fw::AppHandle& app, const std::string& label);
// Why the helper cannot open on this desktop at all (its windows cannot be
// kept out of screen captures): the sentence an open would be refused with;
// none where it can. The menu entry, the Meetings link and the shortcut row
// are shown disabled with it.
std::optional<std::string> unavailable(fw::AppHandle& app);
// Fills the session's meeting-helper hooks (hotkey, menu-bar item).
void install();
// Back to the state at start: normal form, no saved frame (tests).
void reset_for_tests();

using CommandResult = std::expected<commands::Reply, nlohmann::ordered_json>;

CommandResult cmd_open(commands::Call& call);
CommandResult cmd_close(commands::Call& call);
CommandResult cmd_compact(commands::Call& call);

// --- The listener's commands (meeting_helper_commands.cpp) ------------------

CommandResult cmd_mic(commands::Call& call);
CommandResult cmd_notes(commands::Call& call);
CommandResult cmd_state(commands::Call& call);
CommandResult cmd_copy(commands::Call& call);
CommandResult cmd_retry(commands::Call& call);
CommandResult cmd_availability(commands::Call& call);

}  // namespace meeting_helper
