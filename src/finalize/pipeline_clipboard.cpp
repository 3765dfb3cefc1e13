#include "finalize/pipeline_clipboard.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "latency.h"
#include "logging.h"
#include "platform/pasteboard.h"
#include "textunits.h"
#include "timeutil.h"

namespace finalize::pipeline {

namespace pb = platform::pasteboard;
using namespace std::chrono;

const char* name_of(WriteOutcome outcome) {
    switch (outcome) {
        case WriteOutcome::Pasted: return "Pasted";
        case WriteOutcome::PastedUnverified: return "PastedUnverified";
        case WriteOutcome::TypedFallback: return "TypedFallback";
        case WriteOutcome::ManualPaste: return "ManualPaste";
        case WriteOutcome::HistoryOnly: return "HistoryOnly";
        case WriteOutcome::NoKeyboard: return "NoKeyboard";
    }
    return "?";
}

// ---- the clock

namespace {

class RealClock : public WaitClock {
public:
    steady_clock::time_point now() override { return steady_clock::now(); }
    // Sleeps the rest after an interruption.
    void sleep_until(steady_clock::time_point t) override { std::this_thread::sleep_until(t); }
};

std::mutex g_clock_mutex;
std::shared_ptr<WaitClock> g_clock;

}  // namespace

std::shared_ptr<WaitClock> wait_clock() {
    std::lock_guard lock(g_clock_mutex);
    if (!g_clock) g_clock = std::make_shared<RealClock>();
    return g_clock;
}

void set_wait_clock_for_tests(std::shared_ptr<WaitClock> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

// ---- the pending-restore slot

namespace {

std::mutex& restore_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::optional<PendingRestore>& slot() {
    static auto* s = new std::optional<PendingRestore>;
    return *s;
}
std::atomic<uint64_t> g_token{0};
std::atomic<uint64_t> g_restores_started{0};
std::atomic<uint64_t> g_restores_finished{0};

// The quit's side of the delayed restores, under the pending-restore lock.
// Never destroyed: a delayed thread may wake while the process exits.
struct QuitState {
    bool closed = false;  // the quit has put the clipboard back
    int acting = 0;       // threads between taking the slot and their last line
    std::condition_variable idle;
};
QuitState& quit_state() {
    static auto* q = new QuitState;
    return *q;
}

bool is_empty(const clipboard::SavedClipboard& saved) {
    return !saved.text && !saved.image && saved.items.empty();
}

}  // namespace

std::optional<clipboard::SavedClipboard> snapshot_pasteboard() {
    clipboard::SavedClipboard saved;
    std::lock_guard lock(clipboard::pasteboard_lock());
    auto board = pb::general();
    if (!board) return saved;
    pb::Contents contents = board->contents();
    if (!contents.whole) return std::nullopt;
    for (auto& item : contents.items) {
        clipboard::Item kept;
        // Type identifiers are kept as text (ill-formed bytes replaced).
        for (auto& [type, bytes] : item) kept.emplace_back(textunits::to_utf8(textunits::to_utf16(type)), bytes);
        if (!kept.empty()) saved.items.push_back(std::move(kept));
    }
    // An image is an item of its own here ("image/png", …), so it is kept
    // with the items.
    saved.text = std::move(contents.text);
    return saved;
}

std::optional<uint64_t> stage_over_user_clipboard(const std::string& text) {
    std::lock_guard lock(restore_lock());
    std::optional<clipboard::SavedClipboard> read = snapshot_pasteboard();
    if (!read) {
        // Staging now would lose what could not be read: the user's
        // clipboard stays as it is.
        logging::warn("[write] the clipboard's owner did not give all of it in time — not staging over it");
        return std::nullopt;
    }
    clipboard::SavedClipboard fresh = std::move(*read);

    // A write that follows an earlier one before its restore ran finds that
    // write's text (or nothing) up: the clipboard from before the earlier
    // write is the one to give back.
    clipboard::SavedClipboard kept;
    std::optional<PendingRestore> earlier = std::exchange(slot(), std::nullopt);
    if (earlier && (fresh.text == std::optional(earlier->staged) || is_empty(fresh)))
        kept = std::move(earlier->saved);
    else
        kept = std::move(fresh);

    bool written = false;
    {
        std::lock_guard board_lock(clipboard::pasteboard_lock());
        written = clipboard::native::write({{{"public.utf8-plain-text", text},
                                             {"org.nspasteboard.TransientType", ""},
                                             {"org.nspasteboard.ConcealedType", ""}}});
    }
    if (!written) {
        clipboard::restore(kept);
        return std::nullopt;
    }
    const uint64_t token = ++g_token;
    slot() = PendingRestore{std::move(kept), text, token};
    return token;
}

void finish_staged(uint64_t dictation_id, uint64_t token) {
    if (auto trace = latency::trace_number_for(dictation_id))
        run_restore_later(true, *trace, token);
    else
        run_restore_later(false, 0, token);
    latency::event_for(dictation_id, "text_written");
}

namespace {

enum class Restore { TakenOver, Restored, UserCopied };

// With the restore lock held: the restore that `token` armed, when it is
// still the one waiting, is taken, and the user's clipboard goes back unless
// the user copied since.
Restore take_restore(uint64_t token) {
    if (!slot() || slot()->token != token) return Restore::TakenOver;
    PendingRestore content = std::move(*slot());
    slot().reset();
    if (clipboard::current_text() != std::optional(content.staged)) return Restore::UserCopied;
    clipboard::restore(content.saved);
    return Restore::Restored;
}

void log_restore(Restore what) {
    switch (what) {
        case Restore::TakenOver: logging::info("[write] a later write took over the clipboard restore"); break;
        case Restore::Restored: logging::info("[write] clipboard restored"); break;
        case Restore::UserCopied: logging::info("[write] user copied — not restored"); break;
    }
}

}  // namespace

void run_restore_later(bool record, uint64_t trace_id, uint64_t token) {
    auto clock = wait_clock();
    ++g_restores_started;
    const auto due = clock->now() + kRestoreDelay;
    std::thread([clock, due, record, trace_id, token] {
        clock->sleep_until(due);
        Restore what = Restore::TakenOver;
        {
            std::lock_guard lock(restore_lock());
            // After the quit the clipboard is back already, and the log and
            // the traces may be gone with the process.
            if (quit_state().closed) {
                ++g_restores_finished;
                return;
            }
            ++quit_state().acting;
            what = take_restore(token);
        }
        log_restore(what);
        if (what != Restore::TakenOver && record && trace_id != 0)
            latency::add_late_mark(trace_id, "clipboard_restored", timeutil::unix_ms());
        ++g_restores_finished;
        std::lock_guard lock(restore_lock());
        --quit_state().acting;
        quit_state().idle.notify_all();
    }).detach();
}

bool restore_staged_now(uint64_t token) {
    Restore what = Restore::TakenOver;
    {
        std::lock_guard lock(restore_lock());
        if (quit_state().closed) return false;
        what = take_restore(token);
    }
    log_restore(what);
    return what == Restore::Restored;
}

bool restore_at_quit(std::chrono::milliseconds limit) {
    std::unique_lock lock(restore_lock());
    quit_state().closed = true;
    if (std::optional<PendingRestore> content = std::exchange(slot(), std::nullopt)) {
        if (clipboard::current_text() == std::optional(content->staged)) {
            clipboard::restore(content->saved);
            logging::info("[write] clipboard restored (at quit)");
        } else {
            logging::info("[write] user copied — not restored");
        }
    }
    return quit_state().idle.wait_for(lock, limit, [] { return quit_state().acting == 0; });
}

void reopen_restores_for_tests() {
    std::lock_guard lock(restore_lock());
    quit_state().closed = false;
}

WriteOutcome left_on_clipboard(const std::string& text, uint64_t token) {
    bool equal = false;
    {
        std::lock_guard lock(restore_lock());
        if (auto current = clipboard::current_text()) {
            equal = *current == text;
            if (slot() && slot()->token == token) slot().reset();
        }
    }
    if (equal) {
        logging::info("[write] clipboard kept (the write was not confirmed — ⌘V recovers it)");
        return WriteOutcome::ManualPaste;
    }
    logging::warn("[write] the clipboard does not show the text — it is in history only");
    return WriteOutcome::HistoryOnly;
}

bool stage_for_manual_paste(const std::string& text) {
    bool ok = false;
    {
        std::lock_guard lock(restore_lock());
        ok = clipboard::set_text(text);
        if (ok) slot().reset();
    }
    if (ok) logging::info("[write] clipboard kept (the text is there for a manual paste)");
    return ok;
}

std::optional<PendingRestore> pending_restore_for_tests() {
    std::lock_guard lock(restore_lock());
    return slot();
}

uint64_t restores_started_for_tests() { return g_restores_started.load(); }
uint64_t restores_finished_for_tests() { return g_restores_finished.load(); }

void reset_pending_restore_for_tests() {
    std::lock_guard lock(restore_lock());
    slot().reset();
}

}  // namespace finalize::pipeline
