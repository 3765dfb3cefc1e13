#include "agent.h"

#include <memory>
#include <utility>

#include "app.h"
#include "finalize/pipeline_clipboard.h"
#include "hotkey_tap.h"
#include "keyboard.h"
#include "logging.h"
#include "platform/accessibility.h"

namespace agent {

std::optional<std::string_view> check_target(const Target& target,
                                             const std::optional<SelectionExpectation>& expectation) {
    const std::optional<int32_t> front = focus::macos::frontmost_pid();

    // Another process holds the keyboard focus when the focused element
    // names a process of its own that is not the front application.
    bool other_has_focus = false;
    if (auto focused = axcaret::macos::focused_element()) {
        if (auto backend = platform::accessibility::system()) {
            if (auto p = backend->pid_of(focused); p && *p > 0) other_has_focus = !front || *p != *front;
        }
    }
    const bool field_focused = axcaret::macos::element_has_focus(target.field).value_or(false);

    if (target.pid == 0) return "no target field";
    if (!front || *front != target.pid) return "the app is no longer in front";
    if (other_has_focus) return "another process has keyboard focus";
    if (!field_focused) return "keyboard focus is not on the field";
    if (target.bundle_id) {
        auto bundle = focus::macos::running_app_string(*front, "bundleIdentifier");
        if (!bundle || *bundle != *target.bundle_id) return "the pid belongs to another app now";
    }

    if (!expectation) return std::nullopt;
    auto selected = axcaret::macos::read_selected_text(target.field);
    if (!selected || *selected != expectation->text) return "the selection changed";
    std::optional<axcaret::Range> range;
    if (target.field) range = axcaret::macos::selected_range_of(target.field);
    if (expectation->range) {
        if (!range || range->location != expectation->range->location || range->length != expectation->range->length)
            return "the selection changed";
    } else if (range) {
        return "the selection changed";
    }
    return std::nullopt;
}

namespace {

bool checked(const char* stage, const Target& target, const std::optional<SelectionExpectation>& expectation) {
    if (auto reason = check_target(target, expectation)) {
        logging::warn("[agent] not pasted {}: {}", stage, *reason);
        return false;
    }
    return true;
}

// Errors of the keyboard worker after which the ⌘V may still arrive: the
// staged text must then stay where a late ⌘V finds it.
bool may_have_posted(const std::string& error) {
    return error.find("may have been posted") != std::string::npos ||
           error.find("did not report") != std::string::npos;
}

// A paste that went no further: the user's clipboard comes back now, not
// left under a text that nothing will paste.
void give_clipboard_back(uint64_t token) { finalize::pipeline::restore_staged_now(token); }

}  // namespace

bool paste_once(app::AppState& state, const std::string& text, const Target& target,
                const std::optional<SelectionExpectation>& expectation) {
    if (!target.field) return false;
    if (!checked("before staging", target, expectation)) return false;

    std::shared_ptr<const keyboard::KeyboardHandle> keyboard;
    {
        std::lock_guard lock(state.keyboard_mutex);
        keyboard = state.keyboard;
    }
    if (!keyboard) {
        logging::warn("[agent] not pasted: no keyboard");
        return false;
    }

    const std::optional<uint64_t> token = finalize::pipeline::stage_over_user_clipboard(text);
    if (!token) {
        logging::warn("[agent] not pasted: the clipboard could not be staged");
        return false;
    }

    if (!checked("after staging", target, expectation)) {
        give_clipboard_back(*token);
        return false;
    }

    // The worker asks again right before it posts: the user may have moved
    // between the queueing and the ⌘V.
    keyboard::Guard gate = [target, expectation] { return !check_target(target, expectation).has_value(); };
    auto outcome = keyboard->paste_gated(std::move(gate));
    if (!outcome) {
        logging::warn("[agent] {}", outcome.error());
        if (!may_have_posted(outcome.error())) give_clipboard_back(*token);
        return false;
    }
    if (*outcome) {
        logging::warn("[agent] focus moved while the ⌘V was queued — not posted");
        give_clipboard_back(*token);
        return false;
    }
    finalize::pipeline::run_restore_later(false, 0, *token);
    return true;
}

}  // namespace agent
