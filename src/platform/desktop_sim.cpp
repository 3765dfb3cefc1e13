/*
 * Keeps applications, windows, elements and their text in memory and answers accessibility and
 * workspace calls from them. Both sides share one State under its mutex: the accessibility backend
 * resolves a handle to an id and then to a Node, the workspace goes through Desktop, and keyboard
 * edits land in the front application's focused text. Delayed effects have no thread of their own;
 * they are queued with a due time and applied when a later call runs settle. The mutex is not
 * recursive, so code that holds it must not call public Desktop or backend methods, and hooks are
 * called after it is released.
 */
#include "platform/desktop_sim.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "platform/panels.h"
#include "textunits.h"

namespace platform::desktop_sim {

namespace ax = platform::accessibility;
using Clock = std::chrono::steady_clock;

// One window or element. After creation spec.value only tells whether there is a value at all; the
// live text is in field.value, and edits change that without touching spec. Nodes link to each
// other by id, so a link to a removed node is looked up and found missing instead of dangling.
struct Desktop::Node {
    ElementId id = 0;
    int pid = 0;
    ElementId parent = 0;  // 0: a window (its parent is the application)
    bool window = false;
    ElementSpec spec;
    FieldState field;
    std::vector<ElementId> children;
    ax::Point origin;  // a window's: where its coordinates start on the screen
    // Set by set_focused and not cleared afterwards. Desktop::focus leaves it alone, so a field
    // focused that way can still keep its caret untold.
    bool focused_through_accessibility = false;
    // Whether the accessibility side tells its caret and selection.
    bool caret_told() const { return !spec.caret_untold_until_focused || focused_through_accessibility; }
};

// What Desktop and its accessibility backends share. The methods here take no lock themselves; the
// caller holds m.
struct Desktop::State {
    std::mutex m;
    std::vector<RunningApp> apps;
    int front_pid = 0;
    // The process that comes to the front and when. There is one slot, so a newer activation
    // replaces one still waiting.
    std::optional<std::pair<int, Clock::time_point>> pending_front;
    std::chrono::milliseconds activation_delay{0};
    // A std::map keeps a Node's address valid while others are added, and it iterates in id order,
    // which is the order of creation.
    std::map<ElementId, Node> nodes;
    // Ids start at 1, which leaves 0 free to mean no element in parent links, failed additions and
    // stale handles.
    ElementId next_id = 1;
    // Focus is kept per application, so an application that comes back to the front has its
    // earlier focused element again.
    std::map<int, ElementId> focused_by_pid;
    struct Delayed {
        Clock::time_point due;
        uint64_t seq;
        std::function<void(State&)> apply;
    };
    // Kept in the order of queuing, not of due time; settle searches for the earliest each time.
    std::vector<Delayed> delayed;
    uint64_t delayed_seq = 0;
    Clock::time_point reads_fail_until{};
    AxError read_error = AxError::CannotComplete;
    // Used up oldest first, one for each set that passes its checks. A rejected set leaves the
    // queue as it was.
    std::deque<SetFault> faults;
    bool trusted = true;
    uint64_t generation = 1;  // of the accessibility side; handles carry theirs
    std::optional<ElementId> reported_focus;
    int selection_sets = 0;
    int text_sets = 0;
    std::map<int, KeyHook> hooks;
    int next_hook = 1;
    std::map<int, std::set<std::string>> app_flags;
    std::function<void(std::size_t)> shown_read_hook;

    // Applies the activations and late sets that are due, oldest first.
    void settle() {
        // The clock is read once per pass, so an entry that falls due during the pass waits for
        // the next call and the loop below comes to an end.
        const auto now = Clock::now();
        if (pending_front && pending_front->second <= now) {
            front_pid = pending_front->first;
            pending_front.reset();
        }
        for (;;) {
            auto due = std::min_element(delayed.begin(), delayed.end(), [](const Delayed& a, const Delayed& b) {
                // Two entries with the same due time run in the order they were queued, which seq
                // records.
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
            if (due == delayed.end() || due->due > now) break;
            // The function is moved out and its entry erased before the call, so a function that
            // queues another entry cannot invalidate the iterator in use.
            auto apply = std::move(due->apply);
            delayed.erase(due);
            apply(*this);
        }
    }

    // Only queues the change. It takes effect in the first settle at or after the due time, so a
    // delay is a minimum rather than an exact moment.
    void later(std::chrono::milliseconds delay, std::function<void(State&)> apply) {
        delayed.push_back({Clock::now() + delay, delayed_seq++, std::move(apply)});
    }

    Node* node(ElementId id) {
        auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : &it->second;
    }

    bool running(int pid) const {
        return std::any_of(apps.begin(), apps.end(), [pid](const RunningApp& a) { return a.pid == pid; });
    }

    // An entry whose node no longer exists counts as no focus, so callers can look the returned id
    // up without a further check.
    std::optional<ElementId> focused_of(int pid) {
        auto it = focused_by_pid.find(pid);
        if (it == focused_by_pid.end() || !node(it->second)) return std::nullopt;
        return it->second;
    }

    // Climbs the parent links and returns the id itself when it already names a window. A chain
    // that ends without a window gives 0.
    ElementId window_of(ElementId id) {
        Node* n = node(id);
        while (n && !n->window) n = node(n->parent);
        return n ? n->id : 0;
    }

    // Brings the caret into the text first, because the room left for the selection depends on it.
    // With 5 units of text, caret 4 and selection length 3 become caret 4 and length 1.
    static void clamp(FieldState& f) {
        const auto len = static_cast<int64_t>(f.value.size());
        f.caret = std::clamp<int64_t>(f.caret, 0, len);
        f.selection_length = std::clamp<int64_t>(f.selection_length, 0, len - f.caret);
    }

    // Replaces the selection of `n` with `text`; the caret ends after it.
    static void replace_selection(Node& n, std::u16string_view text) {
        // Clamping comes first because replace throws when the start lies beyond the end of the
        // text. With "abcd", caret 1 and length 2, inserting "X" gives "aXd" with the caret at 2.
        clamp(n.field);
        n.field.value.replace(static_cast<std::size_t>(n.field.caret), static_cast<std::size_t>(n.field.selection_length),
                              text);
        n.field.caret += static_cast<int64_t>(text.size());
        n.field.selection_length = 0;
    }

    // The field that receives keyboard edits. Settling first lets a due activation or late set
    // count before the target is chosen, and the true focus is used here, not the misreported one.
    Node* front_text() {
        settle();
        auto id = focused_of(front_pid);
        if (!id) return nullptr;
        Node* n = node(*id);
        return n && n->spec.text && !n->window ? n : nullptr;
    }
};

// Lays the text out on a grid of fixed-width cells, one per UTF-16 unit, wrapping at the frame's
// width and at line feeds. A range that does not fit the text gives none, an empty range gives a
// box of zero width, and any other gives the union of its cells.
std::optional<Rect> text_range_box(const Rect& frame, std::u16string_view text, Range r) {
    const auto len = static_cast<int64_t>(text.size());
    // The length is compared with the space left after location, not added to it, so very large
    // values cannot overflow the sum.
    if (r.location < 0 || r.length < 0 || r.location > len || r.length > len - r.location) return std::nullopt;
    // At least one column, so a frame narrower than its insets still lays text out, one unit per
    // line.
    const auto columns = std::max<int64_t>(1, static_cast<int64_t>((frame.width - 2 * kTextInset) / kCharWidth));
    // Line and column of every unit, and of the place after the last one.
    int64_t line = 0, col = 0;
    std::optional<Rect> box;
    auto cell = [&](bool caret) {
        return Rect{frame.x + kTextInset + static_cast<double>(col) * kCharWidth,
                    frame.y + kTextInset + static_cast<double>(line) * kLineHeight, caret ? 0.0 : kCharWidth, kLineHeight};
    };
    auto add = [&](const Rect& c) { box = box ? united(*box, c) : c; };
    const int64_t end = r.location + r.length;
    for (int64_t i = 0; i <= len && i <= end; ++i) {
        // The wrap happens just before a further unit is placed. A caret after the last unit
        // therefore stays at the end of a full line instead of moving to a new one.
        if (i < len && col >= columns) {
            ++line;
            col = 0;
        }
        if (r.length == 0 && i == r.location) return cell(true);
        if (i == len || i == end) break;
        // With 10 columns and 12 plain units, the range at 8 of length 4 covers columns 8 and 9 of
        // the first line and 0 and 1 of the second, so the union runs across both lines.
        if (i >= r.location) add(cell(false));
        if (text[static_cast<std::size_t>(i)] == u'\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return box;
}

namespace {

// A handle holds no pointer to its node, just the id and the generation it was made in, so it may
// outlive the node.
class SimElement final : public ax::ElementHandle {
public:
    SimElement(ElementId id, uint64_t generation) : id(id), generation(generation) {}
    bool same_as(const ax::ElementHandle& other) const override {
        auto* o = dynamic_cast<const SimElement*>(&other);
        // The generation counts too: handles to one element from before and after a restart are
        // different elements to the caller.
        return o && o->id == id && o->generation == generation;
    }
    ElementId id;
    uint64_t generation;
};

}  // namespace

// The accessibility side of a desktop. It shares ownership of the State, not of the Desktop, so it
// keeps answering after the Desktop object is gone. Most reads go through with, which locks,
// checks the gate and resolves the handle, while the sets also consume a queued fault that decides
// what really happens.
class SimAccessibility final : public ax::Backend {
public:
    explicit SimAccessibility(std::shared_ptr<Desktop::State> s) : s_(std::move(s)) {}

    // With the state locked: a handle of the current generation.
    ax::Element handle(ElementId id) { return std::make_shared<SimElement>(id, s_->generation); }
    // With the state locked: the element a handle names, 0 for a handle of
    // another backend or from before a restart.
    ElementId id_of(const ax::Element& e) {
        // A null handle fails the cast as a foreign one does. Both give 0, which no node has, so
        // the lookup that follows reports an invalid element.
        auto* h = dynamic_cast<const SimElement*>(e.get());
        return h && h->generation == s_->generation ? h->id : 0;
    }
    // With the state locked: the focused element of `pid` as reported.
    std::optional<ElementId> reported_focus_of(int pid) {
        if (s_->reported_focus) {
            // The false report applies just to the application that owns the reported element;
            // other applications still tell their true focus.
            if (Desktop::Node* n = s_->node(*s_->reported_focus); n && n->pid == pid) return n->id;
        }
        return s_->focused_of(pid);
    }

    bool trusted() override {
        std::lock_guard lock(s_->m);
        // Answers directly, without the read gate, so the permission can be told apart from reads
        // that are failing for a time.
        return s_->trusted;
    }

    ax::Result<ax::Element> focused_element() override {
        std::lock_guard lock(s_->m);
        if (auto err = read_gate()) return std::unexpected(*err);
        // The gate has settled the state by now, so a delayed activation that is due already
        // counts in front_pid.
        auto id = reported_focus_of(s_->front_pid);
        if (!id) return std::unexpected(AxError::NoValue);
        return handle(*id);
    }
    ax::Result<ax::Element> application_focused_element(int pid) override {
        std::lock_guard lock(s_->m);
        if (auto err = read_gate()) return std::unexpected(*err);
        if (!s_->running(pid)) return std::unexpected(AxError::InvalidUIElement);
        auto id = reported_focus_of(pid);
        if (!id) return std::unexpected(AxError::NoValue);
        return handle(*id);
    }
    ax::Result<ax::Element> application_focused_window(int pid) override {
        std::lock_guard lock(s_->m);
        if (auto err = read_gate()) return std::unexpected(*err);
        if (!s_->running(pid)) return std::unexpected(AxError::InvalidUIElement);
        if (auto id = s_->focused_of(pid)) {
            // This follows the true focus even while the reported one is false.
            if (ElementId w = s_->window_of(*id)) return handle(w);
        }
        // Without a focused element the application's earliest window is taken, since the map runs
        // in id order.
        for (auto& [id, n] : s_->nodes) {
            if (n.window && n.pid == pid) return handle(id);
        }
        return std::unexpected(AxError::NoValue);
    }
    ax::Result<ax::Element> window_of(const ax::Element& e) override {
        return with(e, [&](Desktop::Node& n) -> ax::Result<ax::Element> {
            ElementId w = s_->window_of(n.id);
            if (!w) return std::unexpected(AxError::NoValue);
            return handle(w);
        });
    }
    ax::Result<int> pid_of(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<int> { return n.pid; });
    }
    ax::Result<ax::Element> parent(const ax::Element& e) override {
        return with(e, [&](Desktop::Node& n) -> ax::Result<ax::Element> {
            // A window is the top of the tree here: its parent would be the application, which has
            // no node.
            if (n.window || !s_->node(n.parent)) return std::unexpected(AxError::NoValue);
            return handle(n.parent);
        });
    }
    ax::Result<std::string> role(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<std::string> { return n.spec.role; });
    }
    ax::Result<std::string> toolkit(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<std::string> {
            if (n.spec.toolkit.empty()) return std::unexpected(AxError::AttributeUnsupported);
            return n.spec.toolkit;
        });
    }
    ax::Result<std::string> title(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<std::string> { return n.spec.title; });
    }
    // A block editor's own text: one object mark per line.
    static std::u16string own_text(const Desktop::Node& n) {
        if (n.spec.blocks == ElementSpec::Blocks::None || n.field.value.empty()) return n.field.value;
        // The text "a\nb\nc" has two line feeds and so gives three marks. An empty value gives an
        // empty string, not one mark.
        return std::u16string(std::size_t(std::ranges::count(n.field.value, u'\n')) + 1, u'\uFFFC');
    }
    ax::Result<std::u16string> value(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<std::u16string> {
            if (!n.spec.value) return std::unexpected(AxError::NoValue);
            return own_text(n);
        });
    }
    ax::Result<ax::ShownText> shown_text(const ax::Element& e, int64_t before, int64_t after) override {
        // Filled in under the lock and used after it. When the gate or the handle fails, the hook
        // stays empty and is not called.
        std::size_t blocks = 1;
        std::function<void(std::size_t)> hook;
        auto out = with(e, [&](Desktop::Node& n) -> ax::Result<ax::ShownText> {
            hook = s_->shown_read_hook;
            if (!n.spec.value) return std::unexpected(AxError::NoValue);
            if (n.spec.blocks == ElementSpec::Blocks::None) return ax::ShownText{n.field.value, true, std::nullopt};
            if (n.spec.blocks == ElementSpec::Blocks::Opaque || n.field.value.empty()) {
                // The hook is told one block per mark, so an empty block editor counts as 0.
                blocks = own_text(n).size();
                return ax::ShownText{own_text(n), false, std::nullopt};
            }
            return lines_around_caret(n, before, after, blocks);
        });
        // Called with the lock released, so that the hook can change the desktop between this read
        // and the caller's next one. The result was taken before and does not show such a change.
        if (hook) hook(blocks);
        return out;
    }
    // A block editor's lines around the caret's: those before it until
    // `before` units of theirs are taken, those after it until `after`
    // units are, each line at least one.
    static ax::ShownText lines_around_caret(Desktop::Node& n, int64_t before, int64_t after, std::size_t& blocks) {
        // The caret is used as an index below, so it must lie within the text first.
        Desktop::State::clamp(n.field);
        const std::u16string& v = n.field.value;
        // The ends leave out the line feed. A text ending in a line feed has an empty last line,
        // and an empty text has one empty line, so the list is not empty.
        std::vector<std::pair<std::size_t, std::size_t>> lines;  // [begin, end)
        for (std::size_t b = 0;;) {
            const std::size_t e = std::min(v.find(u'\n', b), v.size());
            lines.emplace_back(b, e);
            if (e == v.size()) break;
            b = e + 1;
        }
        const auto caret = static_cast<std::size_t>(n.field.caret);
        // A caret at the end of a line belongs to that line. In "ab\ncd\nef" caret 2 is on the
        // first line and caret 3 on the second.
        std::size_t at = 0;
        while (at + 1 < lines.size() && lines[at].second < caret) ++at;
        std::size_t first = at, last = at;
        // Whole lines are taken, so more units than asked for may come back. An empty line counts
        // as one unit, which keeps a run of empty lines from being free.
        for (int64_t left = before; first > 0 && left > 0; --first)
            left -= std::max<int64_t>(int64_t(lines[first - 1].second - lines[first - 1].first), 1);
        for (int64_t right = after; last + 1 < lines.size() && right > 0; ++last)
            right -= std::max<int64_t>(int64_t(lines[last + 1].second - lines[last + 1].first), 1);
        blocks = last - first + 1;
        // In "ab\ncd\nef" with caret 4, before and after both 0 give "cd" and caret 1, while both
        // 1 give all three lines and caret 4.
        ax::ShownText out{v.substr(lines[first].first, lines[last].second - lines[first].first), false, std::nullopt};
        // The caret is counted from the start of the returned text. With a selection it is left
        // out, since a single place would not describe it.
        if (n.field.selection_length == 0) out.caret = int64_t(caret - lines[first].first);
        return out;
    }
    ax::Result<std::u16string> selected_text(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<std::u16string> {
            if (!n.spec.text) return std::unexpected(AxError::AttributeUnsupported);
            // An untold caret is reported as a missing value, different from the unsupported
            // attribute of an element that holds no text.
            if (!n.caret_told()) return std::unexpected(AxError::NoValue);
            Desktop::State::clamp(n.field);
            return n.field.value.substr(static_cast<std::size_t>(n.field.caret),
                                        static_cast<std::size_t>(n.field.selection_length));
        });
    }
    ax::Result<Range> selected_text_range(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<Range> {
            if (!n.spec.text) return std::unexpected(AxError::AttributeUnsupported);
            if (!n.caret_told()) return std::unexpected(AxError::NoValue);
            Desktop::State::clamp(n.field);
            return Range{n.field.caret, n.field.selection_length};
        });
    }
    ax::Result<std::u16string> string_for_range(const ax::Element& e, Range r) override {
        return with(e, [r](Desktop::Node& n) -> ax::Result<std::u16string> {
            if (!n.spec.text) return std::unexpected(AxError::ParameterizedAttributeUnsupported);
            const auto len = static_cast<int64_t>(n.field.value.size());
            // Checked before substr, which would throw for a start past the end and silently
            // shorten a range that is too long. The subtraction avoids overflow.
            if (r.location < 0 || r.length < 0 || r.location > len || r.length > len - r.location) {
                return std::unexpected(AxError::IllegalArgument);
            }
            return n.field.value.substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length));
        });
    }
    ax::Result<bool> is_settable(const ax::Element& e, ax::Settable what) override {
        return with(e, [what](Desktop::Node& n) -> ax::Result<bool> {
            // An element without a value is not settable even when its spec says so, and selected
            // text needs a text element as well as the flag.
            return what == ax::Settable::Value ? n.spec.value.has_value() && n.spec.value_settable
                                               : n.spec.text && n.spec.selected_text_settable;
        });
    }
    ax::Result<ax::Point> position(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<ax::Point> { return ax::Point{n.spec.bounds.x, n.spec.bounds.y}; });
    }
    ax::Result<ax::Size> size(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<ax::Size> {
            return ax::Size{n.spec.bounds.width, n.spec.bounds.height};
        });
    }
    ax::Result<Rect> bounds(const ax::Element& e) override {
        return with(e, [](Desktop::Node& n) -> ax::Result<Rect> { return n.spec.bounds; });
    }
    ax::Result<Rect> bounds_for_range(const ax::Element& e, Range r) override {
        return with(e, [r](Desktop::Node& n) -> ax::Result<Rect> {
            if (!n.spec.text) return std::unexpected(AxError::ParameterizedAttributeUnsupported);
            // The range is checked before the refusal below, so a bad range is an illegal argument
            // even where screen coordinates are not given.
            auto box = text_range_box(n.spec.bounds, n.field.value, r);
            if (!box) return std::unexpected(AxError::IllegalArgument);
            if (n.spec.window_coordinates_only) return std::unexpected(AxError::CannotComplete);
            return *box;
        });
    }
    ax::Result<Rect> bounds_for_range_in_window(const ax::Element& e, Range r) override {
        return with(e, [this, r](Desktop::Node& n) -> ax::Result<Rect> {
            if (!n.spec.text) return std::unexpected(AxError::ParameterizedAttributeUnsupported);
            auto box = text_range_box(n.spec.bounds, n.field.value, r);
            if (!box) return std::unexpected(AxError::IllegalArgument);
            const Desktop::Node* w = s_->node(s_->window_of(n.id));
            if (!w) return std::unexpected(AxError::NoValue);
            // Bounds are kept in screen coordinates, so the window's origin is taken off: a box at
            // x 130 in a window starting at 100 is at 30.
            return Rect{box->x - w->origin.x, box->y - w->origin.y, box->width, box->height};
        });
    }
    ax::Result<ax::Point> window_origin(const ax::Element& e) override {
        return with(e, [this](Desktop::Node& n) -> ax::Result<ax::Point> {
            const Desktop::Node* w = s_->node(s_->window_of(n.id));
            if (!w) return std::unexpected(AxError::NoValue);
            return w->origin;
        });
    }
    ax::Result<ax::NodeAttributes> read_node(const ax::Element& e) override {
        return with(e, [this](Desktop::Node& n) -> ax::Result<ax::NodeAttributes> {
            ax::NodeAttributes a;
            a.role = n.spec.role;
            a.subrole = n.spec.subrole;
            a.title = n.spec.title;
            a.description = n.spec.description;
            if (n.spec.value) a.value = textunits::to_utf8(own_text(n));
            a.placeholder = n.spec.placeholder;
            a.dom_id = n.spec.dom_id;
            a.dom_classes = n.spec.dom_classes;
            a.url = n.spec.url;
            // The children are given as handles of the current generation, and reading them in
            // turn takes a separate call for each.
            for (ElementId c : n.children) a.children.push_back(handle(c));
            a.selected = n.spec.selected;
            return a;
        });
    }

    AxError set_selected_text_range(const ax::Element& e, Range r) override {
        std::lock_guard lock(s_->m);
        // Sets settle and check trust but skip the read gate, so they still work while reads are
        // made to fail. Settling first puts late sets that are due ahead of this one.
        s_->settle();
        if (!s_->trusted) return AxError::APIDisabled;
        Desktop::Node* n = s_->node(id_of(e));
        if (!n) return AxError::InvalidUIElement;
        if (!n->spec.text) return AxError::AttributeUnsupported;
        const auto len = static_cast<int64_t>(n->field.value.size());
        if (r.location < 0 || r.length < 0 || r.location > len || r.length > len - r.location) {
            return AxError::IllegalArgument;
        }
        // Counted once the arguments pass, whatever the fault then makes of the set, so even a set
        // that changes nothing is counted.
        ++s_->selection_sets;
        const SetFault f = take_fault();
        const ElementId id = n->id;
        // The change carries the id, not the node's address, because it may run after the
        // application has quit and its nodes are gone. In that case it does nothing.
        auto apply = [id, r](Desktop::State& s, bool partly) {
            if (Desktop::Node* x = s.node(id)) {
                x->field.caret = r.location;
                // A range set that is carried out partly moves the caret but selects nothing.
                x->field.selection_length = partly ? 0 : r.length;
                // The range was valid when it was asked for, but a delayed set may find a shorter
                // text.
                Desktop::State::clamp(x->field);
            }
        };
        run(f, [apply](Desktop::State& s) { apply(s, false); }, [apply](Desktop::State& s) { apply(s, true); });
        // The answer comes from the fault alone, so it may disagree with what happened to the
        // field.
        return f.reported;
    }

    AxError set_selected_text(const ax::Element& e, std::u16string_view text) override {
        std::lock_guard lock(s_->m);
        s_->settle();
        if (!s_->trusted) return AxError::APIDisabled;
        Desktop::Node* n = s_->node(id_of(e));
        if (!n) return AxError::InvalidUIElement;
        if (!n->spec.text || !n->spec.selected_text_settable) return AxError::AttributeUnsupported;
        ++s_->text_sets;
        const SetFault f = take_fault();
        const ElementId id = n->id;
        // Copied because the view may no longer be valid when a delayed change runs.
        std::u16string whole(text);
        // Five units split into two and three, and a single unit gives an empty half, so a partial
        // set then only deletes the selection.
        std::size_t half = whole.size() / 2;
        // Keeps a surrogate pair whole. For "a", a pair and "b" the half of 2 would end inside the
        // pair, so it becomes 3.
        if (half > 0 && half < whole.size() && textunits::is_unpaired_surrogate(whole.substr(0, half), half - 1)) ++half;
        std::u16string part = whole.substr(0, half);
        run(f,
            [id, whole](Desktop::State& s) {
                if (Desktop::Node* x = s.node(id)) Desktop::State::replace_selection(*x, whole);
            },
            [id, part](Desktop::State& s) {
                if (Desktop::Node* x = s.node(id)) Desktop::State::replace_selection(*x, part);
            });
        return f.reported;
    }

    AxError set_focused(const ax::Element& e) override {
        std::lock_guard lock(s_->m);
        // Unlike the other sets, this one fails while reads fail, and it takes no fault from the
        // queue.
        if (auto err = read_gate()) return *err;
        Desktop::Node* n = s_->node(id_of(e));
        if (!n) return AxError::InvalidUIElement;
        // Moves the focus within the element's own application and does not bring that application
        // to the front.
        s_->focused_by_pid[n->pid] = n->id;
        n->focused_through_accessibility = true;
        return AxError::Success;
    }

    void set_application_flag(int pid, std::string_view attribute, bool on) override {
        std::lock_guard lock(s_->m);
        if (on) {
            // Neither trust nor a running process is required; the flag is just recorded for
            // application_flag to tell.
            s_->app_flags[pid].insert(std::string(attribute));
        } else {
            s_->app_flags[pid].erase(std::string(attribute));
        }
    }

private:
    // What a read must pass. It needs the lock held, and it settles first, so due changes are
    // applied even when the read is then refused.
    std::optional<AxError> read_gate() {
        s_->settle();
        if (!s_->trusted) return AxError::APIDisabled;
        if (Clock::now() < s_->reads_fail_until) return s_->read_error;
        return std::nullopt;
    }

    // The lock is held while f runs, so f may use handle and the State methods but not another
    // backend method, which would lock again. The node reference must not be kept beyond f.
    template <class F>
    auto with(const ax::Element& e, F f) -> decltype(f(std::declval<Desktop::Node&>())) {
        std::lock_guard lock(s_->m);
        if (auto err = read_gate()) return std::unexpected(*err);
        Desktop::Node* n = s_->node(id_of(e));
        if (!n) return std::unexpected(AxError::InvalidUIElement);
        return f(*n);
    }

    SetFault take_fault() {
        // With nothing queued, a default SetFault decides the outcome.
        if (s_->faults.empty()) return {};
        SetFault f = s_->faults.front();
        s_->faults.pop_front();
        return f;
    }

    // Runs with the lock held, carrying out one set as the fault's mode says. The mode has no
    // bearing on the error reported, which the callers take from the same fault.
    void run(const SetFault& f, std::function<void(Desktop::State&)> whole, std::function<void(Desktop::State&)> part) {
        switch (f.mode) {
        case SetMode::Now:
            whole(*s_);
            break;
        case SetMode::After:
            s_->later(f.delay, whole);
            break;
        // The second run acts on the field as it is by then. Text set twice is inserted twice:
        // "ab" into an empty field first gives "ab" and later "abab", if the caret has not moved.
        case SetMode::Twice:
            whole(*s_);
            s_->later(f.delay, whole);
            break;
        case SetMode::Partly:
            part(*s_);
            break;
        case SetMode::Never:
            break;
        }
    }

    std::shared_ptr<Desktop::State> s_;
};

// Holds no lock and no state of its own. It owns a share of the Desktop, which therefore lives at
// least as long as the workspace.
class SimWorkspace final : public workspace::Workspace {
public:
    explicit SimWorkspace(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}
    std::optional<RunningApp> frontmost() override { return d_->front(); }
    std::vector<RunningApp> running() override { return d_->running(); }
    std::optional<RunningApp> app(int pid) override {
        for (auto& a : d_->running()) {
            if (a.pid == pid) return a;
        }
        return std::nullopt;
    }
    bool activate(int pid) override { return d_->activate(pid); }

private:
    std::shared_ptr<Desktop> d_;
};

Desktop::Desktop() : state_(std::make_shared<State>()) {}

// Creation goes through a shared_ptr because workspace calls shared_from_this, which needs one
// that already owns the object.
std::shared_ptr<Desktop> Desktop::create() { return std::shared_ptr<Desktop>(new Desktop()); }

// A process id appears once in the list: launching it again replaces its entry in place. The
// application does not come to the front by this.
void Desktop::launch(const RunningApp& app) {
    std::lock_guard lock(state_->m);
    auto& apps = state_->apps;
    auto it = std::find_if(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.pid == app.pid; });
    if (it != apps.end()) {
        *it = app;
    } else {
        apps.push_back(app);
    }
}

void Desktop::quit(int pid) {
    std::lock_guard lock(state_->m);
    auto& s = *state_;
    std::erase_if(s.apps, [pid](const RunningApp& a) { return a.pid == pid; });
    // With the nodes gone, old handles to them become invalid elements, and changes still queued
    // for them find nothing to change.
    std::erase_if(s.nodes, [pid](const auto& kv) { return kv.second.pid == pid; });
    s.focused_by_pid.erase(pid);
    // No other application takes its place; there is none in front until one is activated.
    if (s.front_pid == pid) s.front_pid = 0;
    if (s.pending_front && s.pending_front->first == pid) s.pending_front.reset();
}

std::vector<RunningApp> Desktop::running() {
    std::lock_guard lock(state_->m);
    return state_->apps;
}

std::optional<RunningApp> Desktop::front() {
    std::lock_guard lock(state_->m);
    // A delayed activation shows up here on the first call after its time, as no timer applies it.
    state_->settle();
    for (auto& a : state_->apps) {
        if (a.pid == state_->front_pid) return a;
    }
    return std::nullopt;
}

bool Desktop::activate(int pid) {
    std::lock_guard lock(state_->m);
    auto& s = *state_;
    // True means that the activation was accepted. With a delay the former application stays in
    // front until the time has passed.
    if (!s.running(pid)) return false;
    if (s.activation_delay.count() <= 0) {
        s.front_pid = pid;
        // An immediate activation cancels a waiting one, which would otherwise take the front away
        // again later.
        s.pending_front.reset();
    } else {
        s.pending_front = std::make_pair(pid, Clock::now() + s.activation_delay);
    }
    return true;
}

void Desktop::set_activation_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->m);
    // Counts for activations from now on; one already waiting keeps its due time.
    state_->activation_delay = delay;
}

// The process id is taken as given, without checking that it runs. The parent stays 0, which marks
// the top of the tree.
ElementId Desktop::add_window(int pid, std::string title) {
    std::lock_guard lock(state_->m);
    Node n;
    n.id = state_->next_id++;
    n.pid = pid;
    n.window = true;
    n.spec.role = "AXWindow";
    n.spec.title = std::move(title);
    n.spec.text = false;
    n.spec.value.reset();
    const ElementId id = n.id;
    state_->nodes.emplace(id, std::move(n));
    return id;
}

ElementId Desktop::add_element(ElementId parent, const ElementSpec& spec) {
    std::lock_guard lock(state_->m);
    Node* p = state_->node(parent);
    // An unknown parent gives 0 and adds nothing.
    if (!p) return 0;
    Node n;
    n.id = state_->next_id++;
    n.pid = p->pid;
    n.parent = parent;
    n.spec = spec;
    // The live text starts as a copy of the spec's value. Without one the element has no value to
    // tell, whatever its field holds later.
    if (spec.value) n.field.value = *spec.value;
    const ElementId id = n.id;
    p->children.push_back(id);
    state_->nodes.emplace(id, std::move(n));
    return id;
}

void Desktop::focus(ElementId id) {
    std::lock_guard lock(state_->m);
    // Changes which element has the focus in its own application, leaving the front application
    // and the accessibility focus mark as they are.
    if (Node* n = state_->node(id)) state_->focused_by_pid[n->pid] = id;
}

std::optional<ElementId> Desktop::focused() {
    std::lock_guard lock(state_->m);
    state_->settle();
    return state_->focused_of(state_->front_pid);
}

std::optional<ElementId> Desktop::focused_of(int pid) {
    std::lock_guard lock(state_->m);
    return state_->focused_of(pid);
}

std::optional<int> Desktop::owner(ElementId id) {
    std::lock_guard lock(state_->m);
    Node* n = state_->node(id);
    if (!n) return std::nullopt;
    return n->pid;
}

void Desktop::set_bounds(ElementId id, const Rect& frame) {
    std::lock_guard lock(state_->m);
    // Replaces the frame in screen coordinates. Child elements have frames of their own and do not
    // move along.
    if (Node* n = state_->node(id)) n->spec.bounds = frame;
}

void Desktop::set_window_origin(ElementId window, accessibility::Point origin) {
    std::lock_guard lock(state_->m);
    // Ignored for anything but a window. Moving the origin changes coordinates told relative to
    // the window, not the frames kept for the screen.
    if (Node* n = state_->node(window); n && n->window) n->origin = origin;
}

ElementId Desktop::put_front_field(const RunningApp& app, std::u16string value, int64_t caret) {
    // These calls lock one by one, so the lock is taken only after them; holding it from the start
    // would deadlock. Each call adds a new window, even for an application already launched.
    launch(app);
    const ElementId window = add_window(app.pid, app.name);
    ElementSpec spec;
    spec.role = "AXTextField";
    spec.value = value;
    const ElementId field_id = add_element(window, spec);
    set_field(field_id, FieldState{std::move(value), caret, 0});
    focus(field_id);
    std::lock_guard lock(state_->m);
    // Set directly, passing over any activation delay, so the field can take keystrokes at once.
    state_->front_pid = app.pid;
    state_->pending_front.reset();
    return field_id;
}

std::optional<FieldState> Desktop::field(ElementId id) {
    std::lock_guard lock(state_->m);
    state_->settle();
    Node* n = state_->node(id);
    if (!n) return std::nullopt;
    // Settled and clamped before copying, so the caller gets a caret and selection that fit the
    // text.
    State::clamp(n->field);
    return n->field;
}

void Desktop::set_field(ElementId id, const FieldState& st) {
    std::lock_guard lock(state_->m);
    if (Node* n = state_->node(id)) {
        // Replaces text, caret and selection together. Late sets still in the queue are not
        // dropped and act on the new contents when due.
        n->field = st;
        State::clamp(n->field);
    }
}

bool Desktop::insert_text(std::u16string_view text) {
    std::lock_guard lock(state_->m);
    Node* n = state_->front_text();
    if (!n) return false;
    // Works below the accessibility side: neither trust, the settable flags nor queued faults
    // affect typed text.
    State::replace_selection(*n, text);
    return true;
}

bool Desktop::insert_text_utf8(std::string_view text) { return insert_text(textunits::to_utf16(text)); }

bool Desktop::delete_backward() {
    std::lock_guard lock(state_->m);
    Node* n = state_->front_text();
    if (!n) return false;
    auto& f = n->field;
    State::clamp(f);
    if (f.selection_length == 0) {
        // At the start of the text the press is accepted but has nothing to delete. False is kept
        // for the case without a focused text field.
        if (f.caret == 0) return true;
        int64_t from = f.caret - 1;
        // A low surrogate after a high one is half of a character, so both go. For "a" and a pair
        // with the caret at 3, from becomes 1 and two units are deleted.
        if (from > 0 && f.value[static_cast<std::size_t>(from)] >= 0xDC00 && f.value[static_cast<std::size_t>(from)] <= 0xDFFF &&
            f.value[static_cast<std::size_t>(from - 1)] >= 0xD800 && f.value[static_cast<std::size_t>(from - 1)] <= 0xDBFF) {
            --from;
        }
        f.selection_length = f.caret - from;
        // The units to delete are made the selection, so the replacement below serves both this
        // case and text that was already selected.
        f.caret = from;
    }
    State::replace_selection(*n, u"");
    return true;
}

bool Desktop::delete_forward() {
    std::lock_guard lock(state_->m);
    Node* n = state_->front_text();
    if (!n) return false;
    auto& f = n->field;
    State::clamp(f);
    if (f.selection_length == 0) {
        const auto len = static_cast<int64_t>(f.value.size());
        if (f.caret >= len) return true;
        const std::size_t c = static_cast<std::size_t>(f.caret);
        // The caret sits before the character, so a pair starts here with its high half and both
        // units are taken. The caret itself does not move.
        const bool pair = c + 1 < f.value.size() && f.value[c] >= 0xD800 && f.value[c] <= 0xDBFF &&
                          f.value[c + 1] >= 0xDC00 && f.value[c + 1] <= 0xDFFF;
        f.selection_length = pair ? 2 : 1;
    }
    State::replace_selection(*n, u"");
    return true;
}

// Tells the hooks of a stroke and edits nothing. They are copied under the lock and called without
// it, so a hook may use the desktop or remove itself; one removed during delivery may still be
// called for this stroke.
void Desktop::key(const KeyStroke& stroke) {
    std::vector<KeyHook> hooks;
    {
        std::lock_guard lock(state_->m);
        for (auto& [id, h] : state_->hooks) hooks.push_back(h);
    }
    for (auto& h : hooks) h(stroke);
}

int Desktop::add_key_hook(KeyHook hook) {
    std::lock_guard lock(state_->m);
    // Ids go up and are not used again, and hooks are called in id order, which is the order they
    // were added.
    const int id = state_->next_hook++;
    state_->hooks.emplace(id, std::move(hook));
    return id;
}

void Desktop::remove_key_hook(int id) {
    std::lock_guard lock(state_->m);
    state_->hooks.erase(id);
}

void Desktop::fail_reads_for(std::chrono::milliseconds duration, AxError error) {
    std::lock_guard lock(state_->m);
    // A later call replaces the earlier end and error, so a duration of zero ends the failure at
    // once.
    state_->reads_fail_until = Clock::now() + duration;
    state_->read_error = error;
}

void Desktop::push_set_fault(const SetFault& fault) {
    std::lock_guard lock(state_->m);
    state_->faults.push_back(fault);
}

void Desktop::set_trusted(bool trusted) {
    std::lock_guard lock(state_->m);
    state_->trusted = trusted;
}

void Desktop::restart_accessibility() {
    std::lock_guard lock(state_->m);
    // Old handles stop resolving, while the elements, their ids and their text stay. Callers get
    // working handles by asking for the elements again.
    ++state_->generation;
}

void Desktop::misreport_focus(std::optional<ElementId> id) {
    std::lock_guard lock(state_->m);
    // Without an id the true focus is reported again. Keystrokes go to the true one in either
    // case.
    state_->reported_focus = id;
}

void Desktop::on_shown_read(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(state_->m);
    state_->shown_read_hook = std::move(hook);
}

int Desktop::selection_sets() {
    std::lock_guard lock(state_->m);
    return state_->selection_sets;
}

int Desktop::text_sets() {
    std::lock_guard lock(state_->m);
    return state_->text_sets;
}

bool Desktop::application_flag(int pid, std::string_view attribute) {
    std::lock_guard lock(state_->m);
    auto it = state_->app_flags.find(pid);
    return it != state_->app_flags.end() && it->second.contains(std::string(attribute));
}

// Each call makes a new backend over the same state, so a handle from one also resolves in
// another.
std::shared_ptr<accessibility::Backend> Desktop::accessibility() { return std::make_shared<SimAccessibility>(state_); }

std::shared_ptr<workspace::Workspace> Desktop::workspace() { return std::make_shared<SimWorkspace>(shared_from_this()); }

namespace {
std::mutex g_installed_mutex;
// Empty until install first runs, and kept from then on. The mutex above guards it and the two
// layers held inside install.
std::shared_ptr<Desktop> g_installed;
}  // namespace

std::shared_ptr<Desktop> install() {
    std::lock_guard lock(g_installed_mutex);
    // The same two layers every time: a layer in use on another thread
    // must never be replaced by a new one of the same desktop.
    static std::shared_ptr<accessibility::Backend> access;
    // Filled together with the desktop on the first call and reused by later ones, under the same
    // lock.
    static std::shared_ptr<workspace::Workspace> work;
    if (!g_installed) {
        g_installed = Desktop::create();
        access = g_installed->accessibility();
        work = g_installed->workspace();
        // Floating panels are recorded only: there is no display to show them on.
        panels::set_system(std::make_shared<panels::RecordingKit>());
    }
    // Every call puts them (back) in: whoever swapped the layers in between
    // may have left others there.
    accessibility::set_system(access);
    workspace::set_system(work);
    // The desktop is the same on each call, so applications, text and queued faults from earlier
    // use are still in it.
    return g_installed;
}

std::shared_ptr<Desktop> installed() {
    std::lock_guard lock(g_installed_mutex);
    return g_installed;
}

}  // namespace platform::desktop_sim
