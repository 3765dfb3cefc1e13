// The simulated desktop that tests script: running applications, the one in
// front (activation can take a while), each application's windows and
// elements (identity, owner, role, UTF-16 value, caret, selection), text
// inserted or deleted at the caret by simulated keystrokes, and fault
// switches for the accessibility side. It serves the accessibility and
// workspace layers (`accessibility()`, `workspace()`).
//
// Key posting from another layer goes through `insert_text`,
// `delete_backward`, `delete_forward` and `key`; hooks see every keystroke.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "platform/workspace.h"

namespace platform::desktop_sim {

using ElementId = uint64_t;
using accessibility::AxError;
using accessibility::Range;
using accessibility::Rect;
using workspace::RunningApp;

// What a test puts into a window.
struct ElementSpec {
    std::string role = "AXTextField";
    std::string subrole, title, description, placeholder, dom_id;
    std::vector<std::string> dom_classes;
    std::optional<std::string> url;
    bool selected = false;
    std::optional<std::u16string> value;  // none: the element has no value
    bool text = true;                     // has a caret and a selection
    bool value_settable = true;
    bool selected_text_settable = true;
    Rect bounds{100, 100, 300, 24};
    std::string toolkit;  // its application's toolkit ("GTK", ...); empty: not told
    // A rich-text editor that keeps each line of its text as a child block:
    // its own text (the value and a walk's value) is one U+FFFC per line,
    // while keystrokes edit the lines. `shown_text` gives the lines around
    // the caret's, joined by line breaks, with the caret placed in them
    // (`Expanded`), or the whole field's marks (`Opaque`: the blocks' text
    // cannot be read).
    enum class Blocks { None, Expanded, Opaque };
    Blocks blocks = Blocks::None;
    // Gives the boxes of its text only in its window's coordinates (from
    // the window's origin, `Desktop::set_window_origin`) and refuses screen
    // coordinates, as GTK 4 does; `bounds` stays its place on the screen.
    bool window_coordinates_only = false;
    // Holds the keyboard but tells no caret or selection (NoValue), as
    // Firefox does for a field that took the focus before it joined the
    // accessibility bus, until the accessibility side focuses it
    // (`set_focused`).
    bool caret_untold_until_focused = false;
};

// How the simulated desktop lays a field's text out, so that a test can
// tell where a character stands on the screen: from the top left of the
// field's frame, inset by `kTextInset`, every UTF-16 unit takes a box
// `kCharWidth` wide and `kLineHeight` tall, as many to a line as the frame's
// width holds (at least one); a "\n" takes its box and ends its line.
inline constexpr double kTextInset = 4;
inline constexpr double kCharWidth = 8;
inline constexpr double kLineHeight = 16;

// The screen box of `r` of `text` laid out in `frame`: the smallest box
// around the boxes of its units (several lines: around all of them). An
// empty range is the caret's box, zero wide, before the unit at its location
// (after the last one at the end). None when `r` lies outside the text.
std::optional<Rect> text_range_box(const Rect& frame, std::u16string_view text, Range r);

// The text state of one element, in UTF-16 units.
struct FieldState {
    std::u16string value;
    int64_t caret = 0;             // location of the selection
    int64_t selection_length = 0;  // 0: a plain caret
    bool operator==(const FieldState&) const = default;
};

// How the next accessibility set (selection or selected text) behaves.
enum class SetMode {
    Now,     // applies at once
    After,   // applies after `delay`
    Twice,   // applies at once and once more after `delay`
    Partly,  // text: only the first half lands; selection: only the location
    Never,   // never applies
};
struct SetFault {
    SetMode mode = SetMode::Now;
    std::chrono::milliseconds delay{0};
    AxError reported = AxError::Success;  // what the set call answers
};

struct KeyStroke {
    std::string key;          // "v", "BackSpace", "Control", …
    bool down = true;
    uint32_t modifiers = 0;   // the poster's own flag bits
    std::u16string text;      // characters the key types, if any
    int source_pid = 0;
};
using KeyHook = std::function<void(const KeyStroke&)>;

class Desktop : public std::enable_shared_from_this<Desktop> {
public:
    static std::shared_ptr<Desktop> create();

    // --- applications ---
    void launch(const RunningApp& app);
    void quit(int pid);
    std::vector<RunningApp> running();
    std::optional<RunningApp> front();
    // Brings `pid` to the front after the activation delay; false when it
    // is not running.
    bool activate(int pid);
    void set_activation_delay(std::chrono::milliseconds delay);

    // --- windows and elements ---
    ElementId add_window(int pid, std::string title);
    ElementId add_element(ElementId parent, const ElementSpec& spec);
    // Makes `id` the focused element of its application (its window becomes
    // the application's focused window).
    void focus(ElementId id);
    // The focused element of the front application.
    std::optional<ElementId> focused();
    std::optional<ElementId> focused_of(int pid);
    std::optional<int> owner(ElementId id);
    // Moves or resizes an element (its text is laid out in the new frame).
    void set_bounds(ElementId id, const Rect& frame);
    // Where the coordinates of window `window` start on the screen (the
    // origin of the boxes its elements give in window coordinates; 0,0
    // until set).
    void set_window_origin(ElementId window, accessibility::Point origin);

    // Launches (or reuses) `app`, gives it a window with one text field that
    // holds `value` with the caret at `caret` (clamped), focuses the field and
    // brings the application to the front at once.
    ElementId put_front_field(const RunningApp& app, std::u16string value, int64_t caret);

    std::optional<FieldState> field(ElementId id);
    void set_field(ElementId id, const FieldState& state);

    // --- keystrokes into the focused element of the front application ---
    // Replaces the selection (or inserts at the caret); the caret ends after
    // the text. False when nothing text-like has focus.
    bool insert_text(std::u16string_view text);
    bool insert_text_utf8(std::string_view text);
    // One BackSpace / Delete: removes the selection, else one code point
    // before / after the caret (a surrogate pair goes whole).
    bool delete_backward();
    bool delete_forward();
    // Hands a keystroke to the hooks (the desktop itself does nothing more).
    void key(const KeyStroke& stroke);
    int add_key_hook(KeyHook hook);
    void remove_key_hook(int id);

    // --- accessibility faults ---
    // Every accessibility read answers `error` for the next `duration`.
    void fail_reads_for(std::chrono::milliseconds duration, AxError error = AxError::CannotComplete);
    // Queues the behaviour of one coming set; sets without a queued fault
    // apply at once and answer success.
    void push_set_fault(const SetFault& fault);
    // No accessibility at all ("not granted").
    void set_trusted(bool trusted);
    // The accessibility side starts afresh, as a helper process that was
    // stopped and started again: every element handed out before answers
    // "invalid element" from now on; new queries hand out working ones.
    void restart_accessibility();
    // The accessibility side names `id` as the focused element of its
    // application (and of the desktop while that application is in front)
    // while keystrokes still go to the really focused element, as a walk
    // that stops at a focused container does; none: tells the truth again.
    void misreport_focus(std::optional<ElementId> id);
    // Called after each read of a field's shown text, outside the desktop's
    // lock, with the number of blocks the read took in (1 for a field
    // without blocks), as an application answers slower the more objects it
    // is asked about: a test moves its clock on there. The read gives the
    // field as it stood when the read began.
    void on_shown_read(std::function<void(std::size_t blocks)> hook);
    // Counts of sets the accessibility side received (tests).
    int selection_sets();
    int text_sets();
    // Whether the accessibility side set a flag on an application (waking).
    bool application_flag(int pid, std::string_view attribute);

    std::shared_ptr<accessibility::Backend> accessibility();
    std::shared_ptr<workspace::Workspace> workspace();

    struct Node;
    struct State;

private:
    Desktop();
    friend class SimAccessibility;
    friend class SimWorkspace;
    std::shared_ptr<State> state_;
};

// The process-wide simulated desktop (the headless harness): made on the
// first call; every call puts it in as the process-wide accessibility and
// workspace layers.
std::shared_ptr<Desktop> install();
// The installed desktop, or null when none was installed.
std::shared_ptr<Desktop> installed();

}  // namespace platform::desktop_sim
