/*
 * Decides whether keys meant for one application may be posted now, posts runs of Backspace and
 * waits for their confirmation, and records which route transcribed a dictation. The focus rule is
 * a pure function fed by two fresh desktop reads, and both the backspace run and the guard given
 * to the keyboard worker go through it. Keystroke counts for a deletion come from the field's
 * toolkit when it has a rule, else from grapheme clusters.
 */
#include "finalize/pipeline_typing.h"

#include <fmt/format.h>

#include "app.h"
#include "axcaret.h"
#include "hotkey_tap.h"
#include "logging.h"
#include "platform/accessibility.h"
#include "platform/backspace.h"
#include "platform/workspace.h"
#include "textunits.h"

namespace finalize::pipeline {

using namespace std::chrono;

std::string describe(const Elsewhere& where) {
    if (where.kind == Elsewhere::Kind::App) return fmt::format("pid {}", where.pid);
    return "an unknown app (no app reads as frontmost)";
}

// The pid of the application that owns the desktop-wide focused element,
// when it can be told.
std::optional<int32_t> focused_pid() {
    // Each failed step, and a pid of zero or less, gives none, which the focus rule reads as
    // "cannot be told" and not as a mismatch.
    axcaret::Element e = axcaret::macos::focused_element();
    if (!e) return std::nullopt;
    auto backend = platform::accessibility::system();
    if (!backend) return std::nullopt;
    auto pid = backend->pid_of(e);
    if (!pid || *pid <= 0) return std::nullopt;
    return int32_t(*pid);
}

// The frontmost application is judged first, and the focused element can then only veto it. For
// pid 42: front 42 and focus 77 gives App 77, front 42 with no focus read passes, front 7 gives
// App 7 even when focus is 42. With no front, focus 42 passes, and with neither read the answer is
// Unknown, so keys are held back.
std::optional<Elsewhere> focus_rule(uint32_t pid, std::optional<int32_t> front, std::optional<int32_t> focused) {
    if (pid == 0) return std::nullopt;
    const auto want = int32_t(pid);
    if (front) {
        if (*front != want) return Elsewhere::app(*front);
        if (focused && *focused != want) return Elsewhere::app(*focused);
        return std::nullopt;
    }
    if (focused) return *focused == want ? std::nullopt : std::optional(Elsewhere::app(*focused));
    return Elsewhere::unknown();
}

std::optional<Elsewhere> focus_elsewhere(uint32_t pid) {
    if (pid == 0) return std::nullopt;
    return focus_rule(pid, focus::macos::frontmost_pid(), focused_pid());
}

keyboard::Guard keys_gate(uint32_t pid) {
    // The reads happen when the worker calls the guard, not when it is built, so a focus change
    // while the command was queued is still seen.
    return [pid] {
        if (pid == 0) return true;
        auto where = focus_elsewhere(pid);
        if (!where) return true;
        logging::warn("[write] keys would go to {}, not the contract pid {} — stopped at the post", describe(*where), pid);
        return false;
    };
}

SendResult send_backspaces(const keyboard::KeyboardHandle& keyboard, uint32_t pid, uint32_t count,
                           std::string_view label) {
    auto [tx, rx] = chan::make<uint32_t>();
    const bool to_pid = pid != 0;
    if (to_pid) {
        // Checked once, before queueing, and ahead of the zero count: a run of 0 presses still
        // reports FocusElsewhere when focus has moved.
        if (auto where = focus_elsewhere(pid)) {
            logging::warn("[continuation] {}: keys would go to {}, not {} — not backspacing", label, describe(*where), pid);
            return SendResult::FocusElsewhere;
        }
    }
    if (count == 0) return SendResult::Sent;

    std::string error;
    auto queued = to_pid ? keyboard.send(keyboard::BackspacesToPidCmd{int32_t(pid), count, std::move(tx)})
                         : keyboard.send(keyboard::BackspaceCmd{count, std::move(tx)});
    if (!queued) {
        error = queued.error();
    } else {
        // The wait grows with the run: 40 presses allow 3000 + 600 = 3600 ms. The count is widened
        // to 64 bits first so the product cannot wrap.
        const milliseconds limit{3000 + 15 * int64_t(count)};
        chan::RecvStatus status;
        auto reply = rx.recv_for(limit, status);
        // Only an acknowledgement of the exact count is success. A smaller number means part of
        // the text may already be gone.
        if (reply && *reply == count) return SendResult::Sent;
        if (reply) {
            logging::warn("[keyboard] only {} of {} backspaces were sent", *reply, count);
            error = fmt::format("only {} of {} backspaces were sent", *reply, count);
        } else if (status == chan::RecvStatus::Closed) {
            logging::error("[keyboard] the worker dropped the {} without acking — how much was posted is unknown",
                           "backspace");
            error = fmt::format("the keyboard worker did not report a {} result", "backspace");
        } else {
            const std::string d = keyboard::compact_duration(limit);
            if (to_pid)
                logging::warn("[keyboard] backspace_to_pid ack timed out after {}", d);
            else
                logging::warn("[keyboard] backspace ack timed out after {}", d);
            error = fmt::format("the backspace run was not confirmed within {}", d);
        }
    }
    logging::warn("[continuation] {}: the backspace run was not fully sent — {}", label, error);
    // Covers a refused queue, a partial run, a closed channel and a timeout alike, so the caller
    // must not assume that the field is unchanged.
    return SendResult::NotConfirmed;
}

// Counts what a reader sees as one character: "e" followed by a combining accent is two code
// points but one press.
std::size_t keystrokes_for(std::string_view text) {
    if (text.empty()) return 0;
    return textunits::grapheme_count(textunits::to_utf16(text));
}

std::size_t keystrokes_for(std::string_view text, const axcaret::Element& field) {
    if (text.empty()) return 0;
    // Each lookup may come back empty (no field, no backend, no known toolkit, no rule for it),
    // and each such case drops to the cluster count.
    if (field)
        if (auto backend = platform::accessibility::system())
            if (auto kit = backend->toolkit(field))
                if (auto presses = platform::backspace::presses_for(*kit, text)) return *presses;
    return keystrokes_for(text);
}

void return_to_away(const Contract& contract) {
    if (!contract.away) return;
    auto front = focus::macos::frontmost_pid();
    // If another application is already in front, the user has moved again, and pulling them back
    // would take focus from their choice.
    if (!front || *front != int32_t(contract.pid)) return;
    const auto away = int32_t(*contract.away);
    auto ws = platform::workspace::system();
    if (ws && ws->app(away) && ws->activate(away)) {
        logging::info("[contract] wrote into pid {}, back to pid {} where the user was", contract.pid, away);
        return;
    }
    logging::warn("[contract] could not return to pid {} after the write", away);
}

void set_active_path(app::AppState& state, uint64_t dictation_id, std::string_view path) {
    // The state lock is taken before the path's own lock, and this order must hold everywhere. The
    // id check keeps a late thread of an earlier dictation from overwriting the current one's
    // path.
    std::lock_guard state_lock(state.state_lock);
    if (state.session_id.load() != dictation_id) return;
    std::lock_guard lock(state.active_path_mutex);
    state.active_path = std::string(path);
}

}  // namespace finalize::pipeline

namespace finalize::pipeline {

// Does nothing when the application state no longer exists.
void set_active_path(platform::framework::AppHandle& app, uint64_t dictation_id, std::string_view path) {
    if (auto state = app.try_state<app::AppState>()) set_active_path(*state, dictation_id, path);
}

}  // namespace finalize::pipeline
