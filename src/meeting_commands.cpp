// The recording commands of the main window: meeting_start, meeting_stop and
// meeting_status. The slow work (captures opening, threads joined, files
// written) runs on the blocking pool, where the dispatcher runs these two.
#include <fmt/format.h>

#include <exception>

#include "commands.h"
#include "hooks.h"
#include "meeting.h"

namespace meeting {

using commands::Json;
using commands::Outcome;
using commands::Reply;

Outcome cmd_start(commands::Call& c) {
    const bool system_audio = c.args.boolean("systemAudio");
    std::expected<runner::MeetingStatus, std::string> begun;
    try {
        auto manager = c.state->meetings;
        if (!manager) throw std::runtime_error("the meeting recorder is not ready");
        begun = manager->begin(c.app, system_audio);
    } catch (const std::exception& e) {
        return std::unexpected(Json(fmt::format("could not start the meeting: {}", e.what())));
    } catch (...) {
        return std::unexpected(Json(std::string("could not start the meeting: the start failed unexpectedly")));
    }
    // The menu's "Stop Meeting Recording" follows the new state.
    hooks::refresh_menu(c.app);
    if (!begun) return std::unexpected(Json(begun.error()));
    return Reply(runner::status_json(*begun));
}

Outcome cmd_stop(commands::Call& c) {
    auto stopped = stop_blocking(c.app);
    hooks::refresh_menu(c.app);
    if (!stopped) return std::unexpected(Json(stopped.error()));
    return Reply(Json::parse(session::to_compact_json(*stopped)));
}

Outcome cmd_status(commands::Call& c) {
    auto manager = c.state->meetings;
    if (!manager) return Reply(nullptr);
    auto status = manager->status();
    if (!status) return Reply(nullptr);
    return Reply(runner::status_json(*status));
}

}  // namespace meeting
