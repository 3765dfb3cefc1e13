// The keyboard worker: every keystroke the program sends to other
// applications (typing, the ⌘V of a staged paste, backspaces, the deletion
// of a text range through Accessibility) runs on one worker thread, one
// command at a time. Callers queue a command and wait, with a bound, for its
// one reply; a gate shared with the worker decides who wins when a caller
// gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "axcaret.h"
#include "chan.h"
#include "platform/key_poster.h"

namespace keyboard {

enum class Typed : uint8_t { Done, Failed, WrongTarget, StopRequested };
enum class Pasted : uint8_t { Posted, Failed, Refused };

// 0 queued, 1 taken by the worker, 2 withdrawn (or, for typing, stop requested).
using Gate = std::shared_ptr<std::atomic<uint8_t>>;
using Guard = std::function<bool()>;

// An Accessibility element reference; the command keeps it alive until the
// worker is done with it.
using AxElement = axcaret::Element;

struct TypeCmd {
    std::string text;
    Guard guard;
    Gate gate;
    chan::Sender<Typed> reply;
};
struct PasteCmd {
    std::optional<Guard> guard;
    Gate gate;
    chan::Sender<Pasted> reply;
};
struct BackspaceCmd {
    uint32_t count = 0;
    chan::Sender<uint32_t> reply;
};
struct BackspacesToPidCmd {
    int32_t pid = 0;
    uint32_t count = 0;
    chan::Sender<uint32_t> reply;
};
struct DeleteRangeCmd {
    AxElement element;
    int64_t start = 0;
    int64_t length = 0;
    Gate gate;
    chan::Sender<axcaret::DeleteReadBack> reply;
};
using KeyCommand = std::variant<TypeCmd, PasteCmd, BackspaceCmd, BackspacesToPidCmd, DeleteRangeCmd>;

// What the range delete needs of Accessibility: the caret helpers by
// default (`default_ax_ops`); tests put in their own. Unset operations count
// as "cannot be read" / "refused".
struct AxOps {
    using RangeSet = axcaret::RangeSet;
    using Range = axcaret::Range;
    std::function<std::optional<Range>(const AxElement&)> selected_range_of;
    std::function<std::optional<std::u16string>(const AxElement&)> read_full_text;
    std::function<std::optional<std::u16string>(const AxElement&, Range)> read_range_units;
    std::function<RangeSet(const AxElement&, Range, const char* label)> set_selected_range;
    // Sets the selected text; gives the Accessibility error code (0 = success).
    std::function<int32_t(const AxElement&, const std::u16string&)> set_selected_text;
    std::function<axcaret::DeleteReadBack(const AxElement&, Range prior, Range range, bool moved,
                                          bool check_unchanged, const std::u16string& before)>
        undo_delete;
};
// Installs the Accessibility operations the range delete uses.
void set_ax_ops(AxOps ops);
AxOps default_ax_ops();

// The bounded waits of the handle. Tests shorten them.
struct Limits {
    std::chrono::milliseconds paste{30000};
    std::chrono::milliseconds type_base{10000};
    std::chrono::milliseconds type_per_char{5};
    std::chrono::milliseconds delete_queue{1800};
    std::chrono::milliseconds delete_run{8000};
    std::chrono::milliseconds delete_verify{1000};
    std::chrono::milliseconds delete_poll{50};
    std::chrono::milliseconds key_hold{8};
};
void set_limits_for_tests(const Limits& limits);
Limits limits();

// "30s", "1.8s", "10.25s".
std::string compact_duration(std::chrono::milliseconds d);

// Whether a window of this WM_CLASS class is a terminal. A terminal never
// gets a Ctrl+V: the shell in it reads that as a key of its own (bash:
// quoted-insert, so the next key the user types goes in literally).
bool is_terminal_window(std::string_view window_class);
// Text as it is typed into a terminal: every line break and tab becomes a
// space, so that typing never runs a command or completes a word.
std::string for_terminal(std::string_view text);

class KeyboardHandle {
public:
    // Starts the worker thread with the process-wide key poster.
    static KeyboardHandle create();
    // Starts the worker thread with this poster (tests).
    static KeyboardHandle create(std::shared_ptr<platform::key_poster::Poster> poster);

    // Queues a command; the only error is "the keyboard worker has stopped".
    std::expected<void, std::string> send(KeyCommand cmd) const;
    // False when the ⌘V was posted, true when the guard refused it.
    std::expected<bool, std::string> paste_gated(std::optional<Guard> guard) const;
    std::expected<void, std::string> type_text_exact(const std::string& text, Guard guard) const;
    std::expected<axcaret::DeleteReadBack, std::string> delete_range(std::optional<AxElement> element, int64_t start,
                                                                     int64_t length) const;

private:
    chan::Sender<KeyCommand> sender_;
};

// The worker's state: the keyboard simulator, made on first need.
struct WorkerState {
    std::shared_ptr<platform::key_poster::Poster> poster;
    std::unique_ptr<platform::key_poster::Simulator> simulator;
    platform::key_poster::Simulator* get_simulator();
};

// The worker's handling of one command.
void run_command(WorkerState& state, KeyCommand cmd);

namespace cgevent_pid {
// The key code that types "v" with Command held; 9 (ANSI V) until resolved.
uint16_t paste_key_code();
// Resolves the paste key now and follows layout changes from now on.
void resolve_paste_key();
void refresh_paste_key();
// Layout change notification; `on_main_thread` tells where it was delivered.
void input_source_changed(bool on_main_thread);
// Tests: put the initial value back.
void reset_for_tests();
}  // namespace cgevent_pid

}  // namespace keyboard
