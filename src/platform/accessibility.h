// Our accessibility layer: the focused element of the desktop, its owner,
// role, text, caret and selection, and the element tree of a window.
// Positions and lengths are UTF-16 code units everywhere; a backend whose
// bus counts otherwise (AT-SPI counts code points) converts in one place.
// Two backends: AT-SPI on the Linux desktop and the simulated desktop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "textunits.h"

namespace platform::accessibility {

// Error numbers of the accessibility interface the callers are written
// against; the real backend maps its bus errors onto them.
enum class AxError : int32_t {
    Success = 0,
    Failure = -25200,
    IllegalArgument = -25201,
    InvalidUIElement = -25202,
    CannotComplete = -25204,
    AttributeUnsupported = -25205,
    NotImplemented = -25208,
    APIDisabled = -25211,
    NoValue = -25212,
    ParameterizedAttributeUnsupported = -25213,
};

template <class T>
using Result = std::expected<T, AxError>;

struct Range {
    int64_t location = 0;
    int64_t length = 0;
    bool operator==(const Range&) const = default;
};

struct Point {
    double x = 0, y = 0;
};
struct Size {
    double width = 0, height = 0;
};
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};
// The smallest rectangle that holds both.
inline Rect united(const Rect& a, const Rect& b) {
    const double left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    return {left, top, std::max(a.x + a.width, b.x + b.width) - left, std::max(a.y + a.height, b.y + b.height) - top};
}

// One element of another application. Shared ownership is the reference
// count; identity is `same_as`, never the pointer.
class ElementHandle {
public:
    virtual ~ElementHandle() = default;
    virtual bool same_as(const ElementHandle& other) const = 0;
};
using Element = std::shared_ptr<const ElementHandle>;

// True when both are present and name the same element.
bool same(const Element& a, const Element& b);

// The attributes of one element of a tree walk, read in one round trip.
// Absent or wrongly typed attributes are empty / none.
struct NodeAttributes {
    std::string role, subrole, title, description;
    std::optional<std::string> value;  // UTF-8, whole
    std::string placeholder, dom_id;
    std::vector<std::string> dom_classes;
    std::optional<std::string> url;
    std::vector<Element> children;
    bool selected = false;
};

// The limits of one tree walk. The root is level 0 and always read.
struct WalkBudget {
    std::size_t max_nodes = 20000;         // most elements read
    std::size_t max_depth = 150;           // deepest level whose children are still read
    std::size_t max_value_chars = 100000;  // scalar values kept of each value
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// One element of a walked tree: its attributes (children left empty; the
// value already cut to the walk's limit), its level below the walk's root,
// and whether it is the focused element the walk was given.
struct FlatNode {
    NodeAttributes attributes;
    std::size_t depth = 0;
    bool focused = false;
};

// A walked tree in pre-order, the root first: a node's parent is the
// nearest node before it one level up.
struct WalkedTree {
    std::vector<FlatNode> nodes;
    bool truncated = false;  // a limit cut the walk short
};

enum class Settable { Value, SelectedText };

// A field's text as a reader sees it (`Backend::shown_text`). A field that
// holds no object marks gives its own text, whole (`own`): its offsets are
// the field's, and its caret is read apart. A rich-text editor keeps each
// block (a line, a quote, a link) as an object and one U+FFFC mark for it in
// its own text: it gives the blocks around its caret with each mark replaced
// by its object's text, and the caret placed in that text when nothing is
// selected. A mark that could not be read stays.
struct ShownText {
    std::u16string text;
    bool own = true;
    std::optional<int64_t> caret;  // UTF-16 units into `text`; none: own, unknown, or text selected
};

// A text field read at once: its text, its selection (or caret) in UTF-16
// units of that text, and, when asked, whether it holds the desktop's focus.
struct FieldState {
    std::u16string value;
    std::optional<Range> selection;  // none: the field gives no selection
    std::optional<bool> focused;     // none: not asked, or cannot be told
};

class Backend {
public:
    virtual ~Backend() = default;

    // False when the desktop gives us no accessibility (no bus, refused).
    virtual bool trusted() = 0;

    // The desktop-wide focused element.
    virtual Result<Element> focused_element() = 0;
    // An application's focused element and focused window.
    virtual Result<Element> application_focused_element(int pid) = 0;
    virtual Result<Element> application_focused_window(int pid) = 0;
    // The window an element lies in.
    virtual Result<Element> window_of(const Element& e) = 0;
    virtual Result<int> pid_of(const Element& e) = 0;
    // The element's parent inside its application; none above a window.
    virtual Result<Element> parent(const Element& e) {
        (void)e;
        return std::unexpected(AxError::AttributeUnsupported);
    }

    virtual Result<std::string> role(const Element& e) = 0;
    // The toolkit of the element's application, as it names itself ("GTK",
    // "Qt", "WebKitGTK", ...).
    virtual Result<std::string> toolkit(const Element& e) {
        (void)e;
        return std::unexpected(AxError::AttributeUnsupported);
    }
    virtual Result<std::string> title(const Element& e) = 0;
    virtual Result<std::u16string> value(const Element& e) = 0;
    // The text a reader sees in the element (`ShownText`): its value, or
    // where the value holds object marks (the U+FFFC a rich-text editor or a
    // page keeps for a child block, link or image), the blocks around the
    // caret with each mark replaced by its object's text: from the block
    // that holds the caret, the blocks before it until `before` units of
    // theirs are read and the blocks after it until `after` units are, each
    // block whole as long as it fits. How far the text reaches thus depends
    // on the blocks beside the caret's, never on what is typed or pasted in
    // it, and not on how long the field is. Where the caret cannot be told,
    // the whole field, within a bound.
    virtual Result<ShownText> shown_text(const Element& e, int64_t before, int64_t after) {
        (void)before;
        (void)after;
        auto v = value(e);
        if (!v) return std::unexpected(v.error());
        return ShownText{std::move(*v), true, std::nullopt};
    }
    virtual Result<std::u16string> selected_text(const Element& e) = 0;
    virtual Result<Range> selected_text_range(const Element& e) = 0;
    virtual Result<std::u16string> string_for_range(const Element& e, Range r) = 0;
    virtual Result<bool> is_settable(const Element& e, Settable what) = 0;
    virtual Result<Point> position(const Element& e) = 0;
    virtual Result<Size> size(const Element& e) = 0;
    virtual Result<Rect> bounds(const Element& e) = 0;
    virtual Result<NodeAttributes> read_node(const Element& e) = 0;
    // The tree below `root` within `budget`, `focused` (when given) marked.
    // The result is that of `walk_node_by_node`; a backend whose every
    // read is a round trip gets it faster on its own.
    virtual Result<WalkedTree> walk(const Element& root, const WalkBudget& budget, const Element& focused) {
        return walk_node_by_node(root, budget, focused);
    }
    // The walk with one `read_node` per element, depth first: before each
    // child, while fewer than `max_nodes` elements were read and the
    // deadline has not passed, the child is read; otherwise the walk is
    // truncated and the node's remaining children are left out. A node on
    // level `max_depth` keeps no children (truncated when it has any). An
    // element that cannot be read is a node without attributes or children.
    WalkedTree walk_node_by_node(const Element& root, const WalkBudget& budget, const Element& focused) {
        WalkedTree out;
        read_subtree(root, 0, budget, focused, out);
        return out;
    }
    // The screen box of a range of the element's text (UTF-16 units;
    // global, origin top left of the primary screen).
    virtual Result<Rect> bounds_for_range(const Element& e, Range r) {
        (void)e;
        (void)r;
        return std::unexpected(AxError::ParameterizedAttributeUnsupported);
    }
    // The same box in the coordinates of the element's window (origin at
    // the top left of the window's content), as toolkits give it that do
    // not know where their windows are on the screen and refuse screen
    // coordinates (GTK 4). `window_origin` places it on the screen.
    virtual Result<Rect> bounds_for_range_in_window(const Element& e, Range r) {
        (void)e;
        (void)r;
        return std::unexpected(AxError::ParameterizedAttributeUnsupported);
    }
    // Where the origin of the coordinates of the element's window lies on
    // the screen.
    virtual Result<Point> window_origin(const Element& e) {
        (void)e;
        return std::unexpected(AxError::AttributeUnsupported);
    }

    virtual AxError set_selected_text_range(const Element& e, Range r) = 0;
    // Replaces the selection (or inserts at the caret) with `text`.
    virtual AxError set_selected_text(const Element& e, std::u16string_view text) = 0;
    // Sets a boolean attribute of the application element of `pid`
    // (the "wake the tree" flags); no result.
    virtual void set_application_flag(int pid, std::string_view attribute, bool on) = 0;
    // Whether `e` holds the desktop's focus: by default the desktop's
    // focused element, looked up and compared.
    virtual Result<bool> has_focus(const Element& e) {
        auto f = focused_element();
        if (!f) return std::unexpected(f.error());
        return e && *f && e->same_as(**f);
    }
    // The field's text and selection (and focus, when `with_focus`) in one
    // step: the text must be readable, the rest may be missing.
    virtual Result<FieldState> field_state(const Element& e, bool with_focus) {
        auto v = value(e);
        if (!v) return std::unexpected(v.error());
        FieldState s{std::move(*v), std::nullopt, std::nullopt};
        if (auto r = selected_text_range(e)) s.selection = *r;
        if (with_focus) {
            if (auto f = has_focus(e)) s.focused = *f;
        }
        return s;
    }
    // Gives the element keyboard focus within its application ("AXFocused").
    virtual AxError set_focused(const Element& e) {
        (void)e;
        return AxError::AttributeUnsupported;
    }

private:
    void read_subtree(const Element& e, std::size_t depth, const WalkBudget& budget, const Element& focused,
                      WalkedTree& out) {
        out.nodes.push_back(FlatNode{{}, depth, false});
        const std::size_t at = out.nodes.size() - 1;
        auto attrs = read_node(e);
        if (!attrs) return;
        std::vector<Element> children = std::move(attrs->children);
        attrs->children.clear();
        if (attrs->value) *attrs->value = textunits::truncate_scalars(*attrs->value, budget.max_value_chars);
        out.nodes[at].attributes = std::move(*attrs);
        out.nodes[at].focused = focused && e && focused->same_as(*e);
        if (depth >= budget.max_depth) {
            if (!children.empty()) out.truncated = true;
            return;
        }
        for (const auto& child : children) {
            if (out.nodes.size() >= budget.max_nodes || std::chrono::steady_clock::now() >= budget.deadline) {
                out.truncated = true;
                return;
            }
            read_subtree(child, depth + 1, budget, focused, out);
        }
    }
};

// The process-wide backend: AT-SPI unless a test put another one in.
std::shared_ptr<Backend> system();
void set_system(std::shared_ptr<Backend> backend);

// The AT-SPI backend (connects lazily; untrusted when no bus answers).
std::shared_ptr<Backend> make_atspi();

}  // namespace platform::accessibility
