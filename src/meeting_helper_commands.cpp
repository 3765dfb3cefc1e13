// The helper window's commands that reach its listener: the microphone on
// and off (on the blocking pool), the session and notes, the state, copying
// a suggestion, asking again, and whether suggestions can be had.
#include <fmt/format.h>

#include <exception>

#include "commands.h"
#include "hooks.h"
#include "meeting/helper_listener.h"
#include "meeting_helper.h"

namespace meeting_helper {

namespace hl = meeting::helper_listener;
using commands::Json;
using commands::Reply;

namespace {

// The listener registered at start-up; a missing one is a programming error.
std::shared_ptr<hl::HelperListener> listener(commands::Call& call) {
    auto found = hl::listener_of(call.app);
    if (!found) throw std::logic_error("the meeting helper's listener is not registered");
    return found;
}

}  // namespace

CommandResult cmd_mic(commands::Call& call) {
    const bool on = call.args.boolean("on");
    try {
        auto l = listener(call);
        if (!on) return Reply(l->stop(call.app).to_json());
        auto started = l->start(call.args.str("sessionId"), call.args.str("notes"), call.app);
        if (!started) return std::unexpected(Json(started.error()));
        return Reply(started->to_json());
    } catch (const std::exception& e) {
        return std::unexpected(Json(std::string(e.what())));
    }
}

CommandResult cmd_notes(commands::Call& call) {
    listener(call)->set_session(call.args.str("sessionId"), call.args.str("notes"));
    return Reply(nullptr);
}

CommandResult cmd_state(commands::Call& call) {
    const auto state = listener(call)->mic_state();
    return Reply(Json{{"listening", state.listening},
                      {"systemAudio", state.system_audio},
                      {"compact", HELPER_COMPACT.load(std::memory_order_acquire)}});
}

CommandResult cmd_copy(commands::Call& call) {
    if (!hooks::clipboard_set_text(call.args.str("text")))
        return std::unexpected(Json("Couldn\u2019t copy it. Try again."));
    return Reply(nullptr);
}

CommandResult cmd_retry(commands::Call& call) {
    listener(call)->shared()->retry.store(true, std::memory_order_release);
    return Reply(nullptr);
}

CommandResult cmd_availability(commands::Call& call) {
    const auto reason = hl::availability(call.app);
    return Reply(Json{{"suggestions", !reason}, {"reason", reason ? Json(*reason) : Json(nullptr)}});
}

}  // namespace meeting_helper
