// Staging a finished text over the user's clipboard and giving the user's
// clipboard back: the whole pasteboard is saved, the text goes up marked
// transient and concealed, and 600 ms after a delivered write a detached
// thread puts the saved clipboard back unless the user copied meanwhile or a
// later write took over. A write that was not delivered gives the restore up
// and leaves the text on the clipboard for the user's own ⌘V.
//
// Also the clock every wait of the writers goes through, so that tests can
// run the writers on virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clipboard.h"

namespace finalize::pipeline {

// The result of every write, in this order; the first three are landed.
enum class WriteOutcome : uint8_t {
    Pasted = 0,
    PastedUnverified = 1,
    TypedFallback = 2,
    ManualPaste = 3,
    HistoryOnly = 4,
    NoKeyboard = 5,
};
const char* name_of(WriteOutcome outcome);
inline bool landed(WriteOutcome outcome) { return uint8_t(outcome) < 3; }


// Time for the writers' polls and the delayed restore. The real clock by
// default; tests put in a virtual one.
class WaitClock {
public:
    virtual ~WaitClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_until(std::chrono::steady_clock::time_point t) = 0;
    void sleep_for(std::chrono::milliseconds d) { sleep_until(now() + d); }
};
std::shared_ptr<WaitClock> wait_clock();
// Null puts the real clock back.
void set_wait_clock_for_tests(std::shared_ptr<WaitClock> clock);

// The user's clipboard waiting to be put back while a staged text is up.
struct PendingRestore {
    clipboard::SavedClipboard saved;
    std::string staged;
    uint64_t token = 0;
};

// How long the user's clipboard stays away after a delivered write.
inline constexpr std::chrono::milliseconds kRestoreDelay{600};

// Saves the user's clipboard whole (every item and type, the text, and the
// image only when no item was kept); none when it could not be read whole
// (its owner did not answer every request in time).
std::optional<clipboard::SavedClipboard> snapshot_pasteboard();

// Saves the user's clipboard and puts `text` on it; the restore token, or
// none when the pasteboard write failed (the user's clipboard is then back)
// or the user's clipboard could not be saved whole (it is then left alone,
// never staged over: the caller types instead).
std::optional<uint64_t> stage_over_user_clipboard(const std::string& text);

// Arms the delayed restore of a delivered write and records its
// "text_written" mark.
void finish_staged(uint64_t dictation_id, uint64_t token);

// Starts the delayed restore on a detached thread; `record` asks for the late
// "clipboard_restored" event on trace `trace_id`.
void run_restore_later(bool record, uint64_t trace_id, uint64_t token);

// Puts the user's clipboard back at once for a staged text whose paste was
// refused before any ⌘V went out; true when it was put back, false when a
// later write took the restore over or the user copied meanwhile.
bool restore_staged_now(uint64_t token);

// At quit, once no dictation writes any more: the clipboard a delivered
// write is still holding away is put back now rather than after the delay
// (the delayed threads then do nothing), and a restore under way is waited
// for up to `limit`; false when it did not end in time.
bool restore_at_quit(std::chrono::milliseconds limit);
// Tests run many applications in one process: restores run again later.
void reopen_restores_for_tests();

// Gives up the pending restore of a write that was not delivered:
// `ManualPaste` when the clipboard shows the text, else `HistoryOnly`.
WriteOutcome left_on_clipboard(const std::string& text, uint64_t token);

// Puts `text` (unchanged) on the clipboard for a manual paste, giving up any
// pending restore; whether the write succeeded.
bool stage_for_manual_paste(const std::string& text);

// Tests: what the pending-restore slot holds, the number of delayed restores
// started and finished, and an empty slot.
std::optional<PendingRestore> pending_restore_for_tests();
uint64_t restores_started_for_tests();
uint64_t restores_finished_for_tests();
void reset_pending_restore_for_tests();

}  // namespace finalize::pipeline
