// The guarded one-shot paste of the selection tools: a text goes over the
// field that held a selection exactly once, and only while that field still
// has the keyboard focus in the front application and still shows the same
// selection. Checked before staging the clipboard, after staging, and again
// by the keyboard worker right before the ⌘V is posted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "axcaret.h"
#include "platform/framework.h"

namespace app {
struct AppState;
}

namespace agent {

// The field to write into.
struct Target {
    axcaret::Element field;                // null: none
    std::optional<std::string> bundle_id;  // the application that owned the field
    int32_t pid = 0;                       // 0: unknown
};

// What the field must still show: its selected text and its selection range
// (UTF-16 units; none when the field gave none).
struct SelectionExpectation {
    std::string text;
    std::optional<axcaret::Range> range;
};

// The target check: none when the paste may go on, else the reason ("no
// target field", "the app is no longer in front", "another process has
// keyboard focus", "keyboard focus is not on the field", "the pid belongs to
// another app now", "the selection changed"). Logs nothing.
std::optional<std::string_view> check_target(const Target& target,
                                             const std::optional<SelectionExpectation>& expectation);

// Pastes `text` once over the target; true when the ⌘V was posted. Blocks
// on the keyboard worker: never call it on the main thread. A refusal after
// the clipboard was staged puts the user's clipboard back at once; only when
// the worker cannot tell whether the ⌘V went out does the text stay there,
// for the ⌘V that may still arrive. A posted ⌘V gives the user's clipboard
// back after the writers' restore delay.
bool paste_once(app::AppState& state, const std::string& text, const Target& target,
                const std::optional<SelectionExpectation>& expectation);

// ---- The assistant: rewriting the selection by voice -------------------------

// The system message of the rewrite request.
extern const char* const ASSISTANT_PROMPT;

// The request body: the prompt, the user message (compact JSON of
// {"selectedText", "spokenInstruction"}) and "model" when the setting is
// not blank (sent as it stands).
nlohmann::json request_body(const std::string& instruction, const std::string& selected, const std::string& model);

// Asks the platform's agent for the rewritten selection and pastes it over
// the selection once (else it goes to the clipboard), with the overlay's
// events and a dictation record. Blocking: finalization runs it on a thread
// of its own.
void run(platform::framework::AppHandle& app, std::string instruction, std::string selected, Target target);

// Set-up: the finalization's assistant hook.
void install();

}  // namespace agent
