/*
 * Runs keyboard commands one by one on a detached worker thread and gives callers bounded waits
 * for the outcome. KeyboardHandle puts a command on a channel, worker_loop takes it off, and
 * run_command picks the handler, which answers on the command's own reply channel. Typing, paste
 * and range delete also carry a gate: the worker moves it from 0 to 1 before acting, a caller that
 * gives up moves it from 0 to 2, and only one of them can succeed. Limits and Accessibility
 * operations are copied out under a mutex, and the paste key code is an atomic that layout changes
 * update.
 */
#include "keyboard.h"

#include <cctype>
#include <limits>
#include <mutex>
#include <thread>

#include "logging.h"
#include "textunits.h"

namespace keyboard {

namespace kp = platform::key_poster;
using axcaret::DeleteReadBack;
using std::chrono::milliseconds;

namespace {

// Callers and the worker both read the limits, so they are copied in and out under this lock.
std::mutex g_limits_mutex;
Limits g_limits;

std::mutex g_ax_mutex;
AxOps g_ax = default_ax_ops();

// Returns a copy, so the lock is not held during Accessibility calls and a running delete keeps
// one set of operations even if set_ax_ops swaps them meanwhile.
AxOps ax_ops() {
    std::lock_guard lock(g_ax_mutex);
    return g_ax;
}

Gate new_gate() { return std::make_shared<std::atomic<uint8_t>>(0); }

// The worker's claim on a command. It succeeds only from 0, so false means the caller withdrew
// first and the handler must do nothing.
bool take(const Gate& gate) {
    uint8_t expected = 0;
    return gate->compare_exchange_strong(expected, 1);
}
// The caller's claim after a timeout. True guarantees that the command will not run; false means
// the worker already took it and it may have had an effect.
bool withdraw(const Gate& gate) {
    uint8_t expected = 0;
    return gate->compare_exchange_strong(expected, 2);
}

// Splits UTF-8 text into chunks of at most `n` code points.
std::vector<std::string> chunks_of(const std::string& text, size_t n) {
    std::vector<std::string> out;
    std::string cur;
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so "é" takes 2 bytes. A byte
        // that fits no lead pattern counts as one code point of length 1, so the loop still moves
        // on.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // append stops at the end of the string, so a sequence cut short at the end adds just the
        // bytes that are there.
        cur.append(text, i, len);
        i += len;
        if (++count == n) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it must be cleared before it is
            // used again.
            cur.clear();
            count = 0;
        }
    }
    // The remainder becomes a shorter last chunk: 45 code points with n = 20 give 20, 20 and 5.
    // Empty text gives no chunks.
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as 1. The typing time limit grows with this number.
size_t scalar_count(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}


void run_type(WorkerState& state, TypeCmd& cmd) {
    if (!take(cmd.gate)) return;  // withdrawn: the reply channel closes unanswered
    if (cmd.text.empty()) {
        cmd.reply.send(Typed::Done);
        return;
    }
    // Typing in pieces of at most 20 code points lets the stop request and the guard be checked
    // again before each piece. What was typed before a stop stays typed.
    for (const auto& chunk : chunks_of(cmd.text, 20)) {
        // The gate was 1 after take, so a 2 here comes from type_text_exact, which stores it when
        // its wait has run out.
        if (cmd.gate->load() == 2) {
            cmd.reply.send(Typed::StopRequested);
            return;
        }
        // An unset guard counts as the wrong target here, whereas run_paste goes ahead without
        // one.
        if (!cmd.guard || !cmd.guard()) {
            cmd.reply.send(Typed::WrongTarget);
            return;
        }
        auto* sim = state.get_simulator();
        if (!sim) {
            cmd.reply.send(Typed::Failed);
            return;
        }
        if (auto r = sim->text(chunk); !r) {
            logging::error("Fast typing error: {}", r.error());
            cmd.reply.send(Typed::Failed);
            return;
        }
    }
    cmd.reply.send(Typed::Done);
}

// Posts a key-up, trying again when it did not go out: a key left down
// would repeat in the application. False when every attempt failed.
bool post_key_up(const std::function<bool()>& up, const char* what) {
    constexpr int kAttempts = 5;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (up()) return true;
        logging::warn("[keyboard] the {} key-up was not posted (attempt {} of {})", what, attempt, kAttempts);
        // The pause spaces out the attempts and blocks the worker: with the default 8 ms hold,
        // five failures take about 40 ms.
        std::this_thread::sleep_for(limits().key_hold);
    }
    logging::error("[keyboard] the {} key-up could not be posted — the key may still be down", what);
    return false;
}

void run_paste(WorkerState& state, PasteCmd& cmd) {
    if (!take(cmd.gate)) return;
    // Both a missing guard and an empty function let the paste through; only a guard that returns
    // false refuses it. The check comes right before the key-down, after any time spent in the
    // queue.
    if (cmd.guard && *cmd.guard && !(*cmd.guard)()) {
        cmd.reply.send(Pasted::Refused);
        return;
    }
    // Read once, so that the key-up releases the same key that went down even if the layout
    // changes in between.
    const uint16_t code = cgevent_pid::paste_key_code();
    auto& poster = state.poster;
    // A key-down that fails means that no ⌘V went out, so this is a plain failure and no key-up is
    // needed.
    if (!poster || !poster->post_key(code, true, kp::kCommandFlag)) {
        logging::error("CGEventCreateKeyboardEvent failed for paste");
        cmd.reply.send(Pasted::Failed);
        return;
    }
    std::this_thread::sleep_for(limits().key_hold);
    // The key-down went out, so the ⌘V counts as posted whatever its key-up does.
    post_key_up([&] { return poster->post_key(code, false, kp::kCommandFlag); }, "⌘V");
    cmd.reply.send(Pasted::Posted);
}

// Has no gate, so a queued backspace command cannot be withdrawn. The reply is the number of
// clicks made before the first error; a number below cmd.count tells the caller how many are still
// to do.
void run_backspace(WorkerState& state, BackspaceCmd& cmd) {
    auto* sim = state.get_simulator();
    if (!sim || cmd.count == 0) {
        cmd.reply.send(0u);
        return;
    }
    uint32_t made = 0;
    for (; made < cmd.count; ++made) {
        if (auto r = sim->click_backspace(); !r) {
            logging::error("Backspace error: {}", r.error());
            break;
        }
    }
    cmd.reply.send(made);
}

void run_backspaces_to_pid(WorkerState& state, BackspacesToPidCmd& cmd) {
    logging::info("[backspace_to_pid] pid={}, n={}", cmd.pid, cmd.count);
    uint32_t sent = 0;
    for (uint32_t i = 0; i < cmd.count; ++i) {
        if (!state.poster || !state.poster->post_key_to_pid(cmd.pid, kp::kBackspaceCode, true, 0)) {
            logging::warn("[backspace_to_pid] event creation failed after {} of {}", sent, cmd.count);
            break;
        }
        // The result is ignored on purpose of the count: the key-down was posted, so this
        // backspace counts as sent whatever its key-up does.
        post_key_up([&] { return state.poster->post_key_to_pid(cmd.pid, kp::kBackspaceCode, false, 0); }, "Backspace");
        ++sent;
        // Logs the 1st, 11th, 21st and so on, which keeps a long run from flooding the log.
        if (sent % 10 == 1) logging::info("[backspace_to_pid] sent {}/{}", sent, cmd.count);
        std::this_thread::sleep_for(limits().key_hold);
    }
    logging::info("[backspace_to_pid] done: {} of {} backspaces sent", sent, cmd.count);
    cmd.reply.send(sent);
}

// Deletes by selecting the range and replacing the selection with empty text, then reads the
// element back until the change shows or time runs out. Success from the write call alone is not
// taken as proof. Once the selection may have changed, each exit without a confirmed delete goes
// through undo.
DeleteReadBack run_delete(DeleteRangeCmd& cmd) {
    using Range = AxOps::Range;
    const AxOps ax = ax_ops();
    logging::info("[delete_range] start={}, length={}", cmd.start, cmd.length);
    int64_t end = 0;
    // The sign checks come first and the overflow check then fills end, which the code below
    // relies on. A start of INT64_MAX with length 1 is turned away here instead of wrapping round.
    if (cmd.start < 0 || cmd.length < 0 || __builtin_add_overflow(cmd.start, cmd.length, &end)) {
        logging::warn("[delete_range] invalid range — nothing sent");
        return DeleteReadBack::NotDeleted;
    }
    const auto& el = cmd.element;
    const Range range{cmd.start, cmd.length};
    // Must be read before the range is selected, or the user's own selection would be lost and
    // could not be put back.
    std::optional<Range> read_prior = ax.selected_range_of ? ax.selected_range_of(el) : std::nullopt;
    // With no readable selection, a caret at the end of the range stands in: start 5 and length 3
    // give {8, 0}.
    const Range prior = read_prior.value_or(Range{end, 0});
    // The full text is required: it bounds the range, gives the text expected after the delete,
    // and is handed to undo for comparison.
    auto before = ax.read_full_text ? ax.read_full_text(el) : std::nullopt;
    if (!before) {
        logging::warn("[delete_range] the document length is unreadable — range {}..{} not sent", cmd.start, end);
        return DeleteReadBack::NotDeleted;
    }
    // Both sides count UTF-16 units, so a character outside the basic plane counts as 2. This
    // check also keeps the erase further down within the string.
    if (end > int64_t(before->size())) {
        logging::warn("[delete_range] range ends past the document ({} units) — nothing sent", before->size());
        return DeleteReadBack::NotDeleted;
    }
    // When no undo operation is set, the answer depends on check_unchanged: true means the text
    // may have changed, hence Unsettled; false means it did not, hence NotDeleted.
    auto undo = [&](bool moved, bool check_unchanged) {
        if (!ax.undo_delete) return check_unchanged ? DeleteReadBack::Unsettled : DeleteReadBack::NotDeleted;
        return ax.undo_delete(el, prior, range, moved, check_unchanged, *before);
    };
    const auto set = ax.set_selected_range ? ax.set_selected_range(el, range, "range delete") : AxOps::RangeSet::Refused;
    if (set == AxOps::RangeSet::Refused) return DeleteReadBack::NotDeleted;
    // The selection may have moved but no text was written yet, so undo need not check whether the
    // document changed.
    if (set == AxOps::RangeSet::Unconfirmed) return undo(false, false);
    // A missing operation yields a code from the certain list below, so it is handled as a write
    // that never happened.
    const int32_t err = ax.set_selected_text ? ax.set_selected_text(el, u"") : -25205;
    logging::info("[delete_range] set text: err={}", err);
    if (err != 0) {
        // These codes are taken to mean that the text was not touched. After any other error the
        // write may still have gone through, so undo is asked to check the document.
        const bool certain = err == -25201 || err == -25202 || err == -25205 || err == -25208 || err == -25211;
        return undo(false, !certain);
    }
    std::u16string expected = *before;
    // For "hello world" with start 5 and length 6 this leaves "hello", which the read-back must
    // match exactly.
    expected.erase(size_t(cmd.start), size_t(cmd.length));
    const Limits lim = limits();
    // A steady clock keeps the wait right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + lim.delete_verify;
    bool moved = false;
    std::optional<std::u16string> last_range;
    while (true) {
        last_range = ax.read_range_units ? ax.read_range_units(el, range) : std::nullopt;
        const bool range_empty = last_range && last_range->empty();
        auto now_text = ax.read_full_text ? ax.read_full_text(el) : std::nullopt;
        const bool shrunk = now_text && *now_text == expected;
        // Once one read shows a selection other than the prior one, moved stays true for later
        // rounds and for undo. An unreadable selection leaves it as it was.
        if (auto sel = ax.selected_range_of ? ax.selected_range_of(el) : std::nullopt; sel && !(*sel == prior))
            moved = true;
        // A full text equal to the expected one is enough by itself. An empty range read is not:
        // it must come with a changed selection.
        if (shrunk || (range_empty && moved)) {
            logging::info("[delete_range] verified applied (range_empty={}, doc_shrunk={})", range_empty, shrunk);
            return DeleteReadBack::Deleted;
        }
        // The deadline is tested after the reads, so the element is read back at least once
        // however short the limit is.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(lim.delete_poll);
    }
    logging::info("[delete_range] not applied after 1s (read_back: {}) — restoring the selection, caller falls back to "
                  "backspace",
                  last_range ? fmt::format("{} chars", textunits::scalar_count(*last_range)) : std::string("unavailable"));
    // The write reported success but never showed, so the state is open and undo has to compare
    // the document with the text from before.
    return undo(moved, true);
}

void run_delete_range(DeleteRangeCmd& cmd) {
    if (!take(cmd.gate)) {
        cmd.element.reset();
        return;
    }
    DeleteReadBack result = run_delete(cmd);
    // The element reference is dropped before the reply goes out, so the command no longer holds
    // it when the caller wakes up.
    cmd.element.reset();
    cmd.reply.send(result);
}

// Handles commands until recv yields nothing more, then gives back the spare keys. The poster is
// shared, while the simulator belongs to this loop's state and is made on first need.
void worker_loop(chan::Receiver<KeyCommand> rx, std::shared_ptr<kp::Poster> poster) {
    WorkerState state{std::move(poster), nullptr};
    while (auto cmd = rx.recv()) {
        // An exception ends one command, not the worker. The command is destroyed with its reply
        // sender as the stack unwinds, so a waiting caller sees a closed channel instead of
        // sitting out its full limit.
        try {
            run_command(state, std::move(*cmd));
        } catch (...) {
            logging::report_panic(std::current_exception());
            logging::error("[keyboard] a keyboard command panicked (the [panic] lines above name it) — the worker "
                           "carries on");
        }
    }
    // The worker is done with the keyboard: characters it put on spare keys
    // leave the keymap now.
    if (state.poster) state.poster->release_spare_keys();
}

}  // namespace

AxOps default_ax_ops() {
    namespace m = axcaret::macos;
    AxOps o;
    o.selected_range_of = [](const AxElement& e) { return m::selected_range_of(e); };
    o.read_full_text = [](const AxElement& e) { return m::read_full_units(e); };
    o.read_range_units = [](const AxElement& e, AxOps::Range r) { return m::read_range_units(e, r.location, r.length); };
    o.set_selected_range = [](const AxElement& e, AxOps::Range r, const char* label) {
        return m::set_selected_range(e, r.location, r.length, label);
    };
    o.set_selected_text = [](const AxElement& e, const std::u16string& text) {
        auto backend = platform::accessibility::system();
        // Without a backend the failure is reported as an error code, which run_delete handles
        // like any other failed write.
        if (!backend) return int32_t(platform::accessibility::AxError::APIDisabled);
        return int32_t(backend->set_selected_text(e, text));
    };
    o.undo_delete = [](const AxElement& e, AxOps::Range prior, AxOps::Range range, bool moved, bool check,
                       const std::u16string& before) {
        return m::undo_delete(e, prior, range, moved, check, std::optional<axcaret::Units>(before));
    };
    return o;
}

// Takes effect from the next range delete, because a running one works on its own copy.
void set_ax_ops(AxOps ops) {
    std::lock_guard lock(g_ax_mutex);
    g_ax = std::move(ops);
}

void set_limits_for_tests(const Limits& l) {
    std::lock_guard lock(g_limits_mutex);
    g_limits = l;
}
// Gives a copy, so a wait that has begun keeps the values it started with.
Limits limits() {
    std::lock_guard lock(g_limits_mutex);
    return g_limits;
}

bool is_terminal_window(std::string_view window_class) {
    std::string c;
    // tolower is undefined for negative values, so the char goes through unsigned char first.
    for (char ch : window_class) c += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c.empty()) return false;
    // Most name themselves so (Gnome-terminal, Xfce4-terminal, QTerminal,
    // Lxterminal, Mate-terminal, io.elementary.terminal, …).
    if (c.find("terminal") != std::string::npos) return true;
    // These are compared as whole names, because short ones such as "st" or "foot" would also be
    // found inside unrelated classes like "studio". Entries must be lower case to match the
    // lowered class.
    static constexpr std::string_view kTerminals[] = {
        "xterm",  "uxterm", "urxvt",     "rxvt",     "st",      "st-256color", "konsole", "yakuake",
        "kitty",  "alacritty", "tilix",  "terminator", "terminology", "sakura", "guake", "tilda",
        "foot",   "footclient", "wezterm", "org.wezfurlong.wezterm", "kgx", "org.gnome.console",
        "eterm",  "aterm",  "roxterm",   "termite",  "cool-retro-term", "com.mitchellh.ghostty", "ghostty"};
    for (auto t : kTerminals)
        if (c == t) return true;
    return false;
}

std::string for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one break
        if (ch == '\n' || ch == '\r' || ch == '\t' || ch == '\v' || ch == '\f') {
            // In "a\r\nb" the CR was skipped above and the LF lands here, so the result is "a b"
            // with a single space.
            out += ' ';
        } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
            out += ' ';
            // Both separators take three bytes in UTF-8; the loop's own step skips the third.
            i += 2;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string compact_duration(milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // Padding to three digits keeps the leading zeros: 1050 ms gives "050", trimmed to "05", hence
    // "1.05s".
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}s", ms / 1000, frac);
}

// The pointer stays owned by the state. A failure is not remembered, so the next command that
// needs the simulator tries to make it again.
kp::Simulator* WorkerState::get_simulator() {
    if (simulator) return simulator.get();
    if (!poster) {
        logging::error("[keyboard] cannot create the keyboard simulator: {}", "no keyboard to post to");
        return nullptr;
    }
    auto made = poster->make_simulator();
    if (!made) {
        logging::error("[keyboard] cannot create the keyboard simulator: {}", made.error());
        return nullptr;
    }
    simulator = std::move(*made);
    return simulator.get();
}

// Takes the command by value, so its reply sender is gone once the handler is done. A handler that
// returned without answering thereby closes the channel for its caller.
void run_command(WorkerState& state, KeyCommand cmd) {
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, TypeCmd>) run_type(state, c);
            else if constexpr (std::is_same_v<T, PasteCmd>) run_paste(state, c);
            else if constexpr (std::is_same_v<T, BackspaceCmd>) run_backspace(state, c);
            else if constexpr (std::is_same_v<T, BackspacesToPidCmd>) run_backspaces_to_pid(state, c);
            else run_delete_range(c);
        },
        cmd);
}

KeyboardHandle KeyboardHandle::create() { return create(kp::system()); }

KeyboardHandle KeyboardHandle::create(std::shared_ptr<kp::Poster> poster) {
    auto [tx, rx] = chan::make<KeyCommand>();
    // The detached thread owns the receiver and the poster, so it does not depend on the lifetime
    // of the handle, which keeps only the sender.
    std::thread(
        [rx = std::move(rx), poster = std::move(poster)]() mutable {
            logging::run_guarded("keyboard", [&] { worker_loop(std::move(rx), std::move(poster)); });
        })
        .detach();
    KeyboardHandle h;
    h.sender_ = std::move(tx);
    return h;
}

std::expected<void, std::string> KeyboardHandle::send(KeyCommand cmd) const {
    if (!sender_.send(std::move(cmd))) return std::unexpected(std::string("the keyboard worker has stopped"));
    return {};
}

// An error does not always mean that nothing was posted. Only a successful withdrawal proves that
// for a timeout; otherwise the caller must assume that the application may still read the
// clipboard.
std::expected<bool, std::string> KeyboardHandle::paste_gated(std::optional<Guard> guard) const {
    auto gate = new_gate();
    auto [tx, rx] = chan::make<Pasted>();
    if (auto r = send(PasteCmd{std::move(guard), gate, std::move(tx)}); !r) return std::unexpected(r.error());
    const auto limit = limits().paste;
    chan::RecvStatus status;
    auto reply = rx.recv_for(limit, status);
    if (reply) {
        switch (*reply) {
            case Pasted::Posted: return false;
            case Pasted::Refused: return true;
            case Pasted::Failed: return std::unexpected(std::string("the ⌘V could not be posted"));
        }
    }
    if (status == chan::RecvStatus::Closed) {
        logging::error("[keyboard] the worker dropped the ⌘V without acking — how much was posted is unknown");
        return std::unexpected(std::string("the keyboard worker did not report a ⌘V result"));
    }
    const std::string d = compact_duration(limit);
    // The gate settles the race between the timeout and the worker: winning it here means
    // run_paste will fail its take and return without a keystroke.
    if (withdraw(gate)) {
        logging::warn("[keyboard] ⌘V still queued after {} — withdrawn, never posted", d);
        return std::unexpected(fmt::format("the ⌘V was still queued after {} — withdrawn, not posted", d));
    }
    logging::warn("[keyboard] paste ack timed out — the ⌘V may have been posted");
    return std::unexpected(std::string(
        "the ⌘V was not confirmed as posted — it may have been posted, so the clipboard must NOT be restored"));
}

std::expected<void, std::string> KeyboardHandle::type_text_exact(const std::string& text, Guard guard) const {
    if (text.empty()) return {};
    auto gate = new_gate();
    auto [tx, rx] = chan::make<Typed>();
    if (auto r = send(TypeCmd{text, std::move(guard), gate, std::move(tx)}); !r) return std::unexpected(r.error());
    const Limits lim = limits();
    // The limit grows with the text: 200 code points give 10000 + 5 × 200 = 11000 ms with the
    // defaults. It also covers the time spent waiting in the queue.
    const milliseconds limit = lim.type_base + lim.type_per_char * int64_t(scalar_count(text));
    chan::RecvStatus status;
    auto reply = rx.recv_for(limit, status);
    if (reply) {
        switch (*reply) {
            case Typed::Done: return {};
            case Typed::Failed: return std::unexpected(std::string("the text could not be typed (part of it may have been)"));
            case Typed::WrongTarget:
                return std::unexpected(std::string(
                    "typing stopped: the keys would have gone to another app (part of it may have been typed)"));
            case Typed::StopRequested: return std::unexpected(std::string("typing was stopped partway"));
        }
    }
    if (status == chan::RecvStatus::Closed) {
        logging::error("[keyboard] the worker dropped the typing without acking — how much was typed is unknown");
        return std::unexpected(std::string("the keyboard worker stopped before the typing was confirmed"));
    }
    const std::string d = compact_duration(limit);
    if (withdraw(gate)) {
        logging::warn("[keyboard] typing still queued after {} — withdrawn, nothing typed", d);
        return std::unexpected(fmt::format("the typing was still queued after {} — withdrawn, nothing was typed", d));
    }
    // The worker holds the gate at 1, so this plain store turns it into a stop request that
    // run_type sees before its next chunk. The caller does not wait for that, so a chunk in
    // progress may still come out.
    gate->store(2);
    logging::warn("[keyboard] typing not confirmed within {} — stopped partway", d);
    return std::unexpected(
        fmt::format("the typing was not confirmed within {} and was stopped; part of it may have been typed", d));
}

std::expected<DeleteReadBack, std::string> KeyboardHandle::delete_range(std::optional<AxElement> element,
                                                                        int64_t start, int64_t length) const {
    // Nothing to delete counts as done, even without an element.
    if (length == 0) return DeleteReadBack::Deleted;
    if (length < 0) {
        logging::warn("[keyboard] delete_range of a negative length ({}) — nothing sent", length);
        return DeleteReadBack::NotDeleted;
    }
    if (!element || !*element) return DeleteReadBack::NotDeleted;
    auto gate = new_gate();
    auto [tx, rx] = chan::make<DeleteReadBack>();
    if (auto r = send(DeleteRangeCmd{*element, start, length, gate, std::move(tx)}); !r)
        return std::unexpected(r.error());
    const Limits lim = limits();
    chan::RecvStatus status;
    // The wait has two stages. This one covers the queue; if the worker has taken the command by
    // its end, a second wait covers the run, so the defaults add up to at most 1.8 s + 8 s = 9.8
    // s.
    if (auto reply = rx.recv_for(lim.delete_queue, status)) return *reply;
    // The channel closed without an answer, possibly after the text was written, so neither
    // Deleted nor NotDeleted can be claimed.
    if (status == chan::RecvStatus::Closed) return DeleteReadBack::Unsettled;
    if (withdraw(gate)) {
        logging::warn("[keyboard] delete_range still queued after {} — withdrawn, assuming failure",
                      compact_duration(lim.delete_queue));
        return DeleteReadBack::NotDeleted;
    }
    // The withdrawal failed, so the worker is at work on the element and leaving now would lose
    // the real result.
    if (auto reply = rx.recv_for(lim.delete_run, status)) return *reply;
    if (status == chan::RecvStatus::Timeout)
        logging::error("[keyboard] delete_range still running {} after its queue wait — treating it as unsettled",
                       compact_duration(lim.delete_run));
    return DeleteReadBack::Unsettled;
}

namespace cgevent_pid {

namespace {
// Read on the worker during a paste and written wherever the layout is refreshed, hence atomic.
std::atomic<uint16_t> g_paste_key{9};
std::once_flag g_subscribed;

// Tries key codes 0 to 127 in order and returns the lowest that gives exactly "v" with Command
// held. Codes without a translation are skipped.
std::optional<uint16_t> find_v(kp::Poster& poster, kp::Layout layout) {
    bool any_data = false;
    for (uint16_t code = 0; code < 128; ++code) {
        auto t = poster.translate_with_command(code, layout);
        if (!t) continue;
        any_data = true;
        if (*t == u"v") return code;
    }
    (void)any_data;
    return std::nullopt;
}
}  // namespace

uint16_t paste_key_code() { return g_paste_key.load(); }

void refresh_paste_key() {
    auto poster = kp::system();
    std::optional<uint16_t> code;
    if (poster) {
        code = find_v(*poster, kp::Layout::Current);
        // A layout for a non-Latin script may have no key that gives "v", so the ASCII-capable
        // layout is tried next.
        if (!code) code = find_v(*poster, kp::Layout::AsciiCapable);
    }
    if (!code) {
        logging::warn("[keyboard] no keycode types 'v' on this layout — falling back to kVK_ANSI_V");
        code = 9;
    }
    // The exchange stores the new code and returns the old one in one step, so the log line
    // appears only when the key really changed.
    if (g_paste_key.exchange(*code) != *code)
        logging::info("[keyboard] ⌘V is keycode {} on this keyboard layout (US-ANSI would be 9)", *code);
}

void input_source_changed(bool on_main_thread) {
    // Off the main thread the layout is not queried; the last known key code stays in use.
    if (!on_main_thread) {
        logging::warn("[keyboard] input source change delivered off the main thread — ⌘V key not refreshed");
        return;
    }
    refresh_paste_key();
}

void resolve_paste_key() {
    refresh_paste_key();
    // Repeated calls refresh the key each time but register the layout watcher just once.
    std::call_once(g_subscribed, [] {
        if (auto poster = kp::system()) poster->watch_layout(input_source_changed);
    });
}

void reset_for_tests() { g_paste_key = 9; }

}  // namespace cgevent_pid

}  // namespace keyboard
