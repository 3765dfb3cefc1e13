// The e-mail drafting session: the one live draft conversation with the
// platform (revisable for 29 minutes after its last answer), how one answer
// of the service becomes a draft, a question or a message, and the
// "Write Email…" menu entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "command/email/api.h"
#include "finalize/neighbours.h"
#include "platform/framework.h"

namespace command::email {

namespace fw = platform::framework;
using Draft = finalize::neighbours::Draft;

// A session stays live this long after its last answer.
inline constexpr std::chrono::seconds kSessionLife{1740};

struct Session {
    std::string session_id;               // empty before the first answer
    std::string draft;                    // the last body handed to the writer
    std::optional<std::string> question;  // asked, not answered yet
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// The process-wide slot; hold `session_mutex()` for a few copies only.
std::mutex& session_mutex();
std::optional<Session>& session_slot();

// True while less than 1740 s passed since `at` (an `at` later than `now`
// counts as live).
bool is_live(const Session& session, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Stores `session`, dropping the one there.
void keep_session(Session session);

// With the slot's lock held, the stored session: live, a draft and a field
// text whose white-space-separated words equal the draft's one for one.
bool is_revision(const Session& session, const std::optional<std::string>& field_text,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// One answer of the service: a question is asked (none back), a body is the
// Draft; an error is logged, shown, and keeps a session that has an id
// unless the draft expired. A session whose id can name no draft path ("",
// ".", "..") is never kept: its question is not asked (the error is shown
// instead), its draft is handed back without a session to revise.
std::optional<Draft> finish(fw::AppHandle& app, Session session, const api::Result& result, bool revision);

// The "Write Email…" marker: the id of the voice-command dictation the menu
// entry started (0: none).
extern std::atomic<uint64_t> BUTTON_SESSION;

// Starts a voice-command dictation and marks it as the button's; returns at
// once.
void start_from_button(fw::AppHandle& app);

// Tests: empties the slot and the marker.
void reset_for_tests();

}  // namespace command::email
