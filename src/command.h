// Command mode: while it is on, the dictation trigger takes voice commands
// ("write an email to…", "message Alex on Slack…") instead of text. The
// switch, the snapshot of the front window taken while the user speaks, the
// dispatcher that turns the spoken instruction into a draft, and the two
// ways command mode talks back (a message, a question answered by voice).
//
// Set-up calls `command::install()`: the session's command-mode hooks, the
// finalization's command run and message, the menu's "Write Email…" and the
// overlay bar's switch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "axtree.h"
#include "command/email/client.h"
#include "command/messaging/context.h"
#include "finalize/neighbours.h"
#include "hotkey.h"
#include "platform/framework.h"

namespace command {

namespace fw = platform::framework;
using Draft = finalize::neighbours::Draft;

// ---- The switch ---------------------------------------------------------------

extern std::atomic<bool> ACTIVE;
bool is_active();
// Main thread. On a change: log, "command-mode-changed", menu, toast.
void set_active(fw::AppHandle& app, bool on);
// "Control-Option-C", "Control twice", "Control (hold)".
std::string shortcut_words(const hotkey::Trigger& trigger);
// The toast of the switch, for the settings' command-mode shortcut.
std::string toast_text(bool on, const std::string& command_mode_hotkey);

// ---- The window capture -------------------------------------------------------

struct Capture {
    std::optional<std::string> bundle_id;
    std::optional<axtree::WindowSnapshot> snapshot;
    int32_t pid = 0;
};

// The walk budgets of a capture.
axtree::WalkLimits capture_limits();

// Replaces the pending capture and starts its thread.
void begin_capture(uint64_t dictation_id, int32_t pid, std::optional<std::string> bundle_id);
// Takes the pending capture of `dictation_id`, waiting up to `wait` for it;
// none when the slot held another dictation's, or the capture came too late.
std::optional<Capture> take_capture(uint64_t dictation_id, std::chrono::milliseconds wait);
// Tests: `capture` is the pending capture of `id`, already arrived.
void put_capture_for_tests(uint64_t id, Capture capture);

// ---- Talking back ---------------------------------------------------------------

void message(fw::AppHandle& app, const std::string& text);
// Shows the question and listens for the answer as a new voice command.
void ask(fw::AppHandle& app, const std::string& question);

// ---- Reading the window -----------------------------------------------------------

// The application id the chat and mail tables know for this desktop's id
// (`platform::app_identity`), or the id as it is.
std::optional<std::string> table_bundle_id(const std::optional<std::string>& bundle_id);

// The chat context of a snapshot, none unless a chat app is in front.
std::optional<messaging::context::ChatContext> read_chat(const axtree::WindowSnapshot& snapshot,
                                                        const std::optional<std::string>& bundle_id);

struct ThreadMessage {
    std::string sender, timestamp, body;
    bool operator==(const ThreadMessage&) const = default;
};

struct ComposeContext {
    email::client::Client client;
    bool is_new = true;
    std::string subject;
    std::string current_body;
    std::vector<ThreadMessage> thread;
    std::string window_title;
    std::string screen_text;
};

// A compose window, a mail client without one, or nothing.
using Reading = std::variant<std::monostate, email::client::Client, ComposeContext>;
Reading read_email(const axtree::WindowSnapshot& snapshot, const std::optional<std::string>& bundle_id);

// The body of a new draft's request from a compose context (keys sorted).
nlohmann::json generate_body(const ComposeContext& compose, const std::string& instruction,
                             const std::optional<nlohmann::json>& app);

// ---- The dispatcher ---------------------------------------------------------------

// One finished voice-command dictation: a Draft for the writer, or none when
// the user was told something instead. Blocking (capture ≤ 8 s, requests).
std::optional<Draft> run(fw::AppHandle& app, uint64_t dictation_id, const std::string& instruction,
                         const std::optional<std::string>& previous);

// ---- Set-up ------------------------------------------------------------------------

void install();

// Tests: the switch off, no capture pending.
void reset_for_tests();

}  // namespace command
