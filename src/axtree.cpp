#include "axtree.h"

#include <algorithm>
#include <limits>

#include "axcaret.h"
#include "logging.h"
#include "textunits.h"
#include "textutil.h"

namespace axtree {

namespace ax = platform::accessibility;

std::optional<std::vector<const Node*>> Node::focus_path() const {
    if (focused) return std::vector<const Node*>{this};
    for (const auto& c : children) {
        if (auto path = c->focus_path()) {
            path->insert(path->begin(), this);
            return path;
        }
    }
    return std::nullopt;
}

std::vector<const Node*> Node::descendants() const {
    std::vector<const Node*> out;
    std::vector<const Node*> stack{this};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        out.push_back(n);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
    }
    return out;
}

bool Node::contains(const Node* target) const {
    if (this == target) return true;
    for (const auto& c : children) {
        if (c->contains(target)) return true;
    }
    return false;
}

void Node::push_text(std::string& buffer, const Node* left_out) const {
    if (this == left_out) return;
    if (role == "AXStaticText") {
        buffer += value;
        return;
    }
    if (role == "AXLink") {
        for (const auto& c : children) c->push_text(buffer, left_out);
        return;
    }
    static const char* const kSkipped[] = {"AXMenu",        "AXMenuBar",     "AXMenuButton", "AXToolbar",
                                           "AXButton",      "AXImage",       "AXCheckBox",   "AXRadioButton",
                                           "AXPopUpButton", "AXTextArea",    "AXTextField",  "AXComboBox",
                                           "AXSearchField", "AXScrollBar"};
    for (const char* s : kSkipped) {
        if (role == s) return;
    }
    buffer += '\n';
    for (const auto& c : children) c->push_text(buffer, left_out);
    buffer += '\n';
}

std::string Node::text_excluding(const Node* left_out) const {
    std::string raw;
    push_text(raw, left_out);
    std::string out;
    bool blank_run = false;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('\n', start);
        if (end == std::string::npos) end = raw.size();
        std::string line = raw.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < raw.size()) line.pop_back();
        // Trailing white space goes (Unicode's, as a web page's no-break
        // spaces); leading white space stays.
        const std::string_view kept = textutil::trim_white_space(line);
        if (!kept.empty()) {
            line.resize(static_cast<std::size_t>(kept.data() - line.data()) + kept.size());
            out += line;
            out += '\n';
            blank_run = false;
        } else if (!blank_run) {
            out += '\n';
            blank_run = true;
        }
        start = end + 1;
    }
    return std::string(textutil::trim_white_space(out));
}

namespace {

constexpr std::string_view kObjectMark = "\xEF\xBF\xBC";  // U+FFFC
constexpr int kMaxShownDepth = 32;

bool is_field_role(const std::string& role) {
    return role == "AXTextArea" || role == "AXTextField" || role == "AXComboBox";
}

bool is_inline_role(const std::string& role) {
    return role == "AXStaticText" || role == "AXLink" || role == "AXImage";
}

// Appends `text` to `out`, a block set apart by line breaks.
void append_part(std::string& out, const std::string& text, bool block, bool& break_due) {
    if (text.empty()) return;
    if ((block || break_due) && !out.empty() && out.back() != '\n' && text.front() != '\n') out += '\n';
    out += text;
    break_due = block;
}

// The text a reader sees in a node: a field's value with each object mark
// replaced by the text of the child it stands for (its children in order),
// a container's children's text in order. Stops growing at `limit` bytes.
std::string shown_text(const Node& n, int depth, std::size_t limit) {
    if (depth >= kMaxShownDepth) return n.value;
    const bool own_value = is_field_role(n.role) || n.role == "AXStaticText";
    if (own_value && n.value.find(kObjectMark) == std::string::npos) return n.value;
    std::string out;
    bool break_due = false;
    if (!own_value) {
        for (const auto& c : n.children) {
            if (out.size() >= limit) break;
            append_part(out, shown_text(*c, depth + 1, limit - out.size()), !is_inline_role(c->role), break_due);
        }
        return out;
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < n.value.size();) {
        if (n.value.compare(i, kObjectMark.size(), kObjectMark) != 0) {
            if (break_due && n.value[i] != '\n' && !out.empty() && out.back() != '\n') out += '\n';
            break_due = false;
            out += n.value[i++];
            continue;
        }
        i += kObjectMark.size();
        if (next >= n.children.size() || out.size() >= limit) {
            out += kObjectMark;  // not whole
            continue;
        }
        const Node& c = *n.children[next++];
        append_part(out, shown_text(c, depth + 1, limit - out.size()), !is_inline_role(c.role), break_due);
    }
    return out;
}

}  // namespace

void expand_object_marks(Node& root, std::size_t max_value_chars) {
    std::vector<Node*> stack{&root};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        if (is_field_role(n->role) && n->value.find(kObjectMark) != std::string::npos) {
            // Bytes bound the work; the scalar cut below is the walk's own.
            n->value = textunits::truncate_scalars(shown_text(*n, 0, 4 * max_value_chars + 4), max_value_chars);
        }
        for (auto& c : n->children) stack.push_back(c.get());
    }
}

namespace macos {

std::unique_ptr<Node> tree_of(ax::WalkedTree walked, std::size_t max_value_chars) {
    auto root = std::make_unique<Node>();
    // The nodes still open, by level: a node hangs under the last one a
    // level up (a level skipped in a malformed list counts as the deepest
    // one open).
    std::vector<Node*> open;
    for (auto& flat : walked.nodes) {
        Node* n = root.get();
        if (!open.empty()) {
            if (flat.depth == 0) break;  // a second root: the list is over
            const std::size_t up = std::min(flat.depth, open.size());
            open.resize(up);
            open.back()->children.push_back(std::make_unique<Node>());
            n = open.back()->children.back().get();
        }
        auto& a = flat.attributes;
        n->role = std::move(a.role);
        n->subrole = std::move(a.subrole);
        n->title = std::move(a.title);
        n->description = std::move(a.description);
        if (a.value) n->value = textunits::truncate_scalars(*a.value, max_value_chars);
        n->placeholder = std::move(a.placeholder);
        n->dom_id = std::move(a.dom_id);
        n->dom_classes = std::move(a.dom_classes);
        n->url = std::move(a.url);
        n->selected = a.selected;
        n->focused = flat.focused;
        open.push_back(n);
    }
    expand_object_marks(*root, max_value_chars);
    return root;
}

std::optional<WindowSnapshot> snapshot(int pid, const WalkLimits& limits) {
    if (pid < 1) return std::nullopt;
    axcaret::macos::wake_ax_tree(pid);
    auto b = ax::system();
    Element focused;
    Element window;
    if (auto f = b->application_focused_element(pid)) {
        focused = *f;
        if (auto w = b->window_of(focused)) window = *w;
    }
    if (!window) {
        if (auto w = b->application_focused_window(pid)) window = *w;
    }
    if (!window) return std::nullopt;
    WindowSnapshot snap;
    snap.title = b->title(window).value_or("");
    // The walk keeps one scalar value more of each value than the snapshot
    // does, so that a value over the limit is known to be cut.
    const std::size_t walk_chars =
        limits.max_value_chars == std::numeric_limits<std::size_t>::max() ? limits.max_value_chars
                                                                           : limits.max_value_chars + 1;
    const ax::WalkBudget budget{limits.max_nodes, limits.max_depth, walk_chars,
                                std::chrono::steady_clock::now() + limits.time_budget};
    auto walked = b->walk(window, budget, focused);
    // A walk that fails whole, or reads not even the window itself, leaves
    // the window without a tree: a window that could not be read.
    const bool nothing_read =
        !walked || walked->nodes.empty() ||
        (walked->nodes.size() == 1 && walked->nodes.front().attributes.role.empty() &&
         walked->nodes.front().attributes.title.empty() && !walked->nodes.front().attributes.value);
    if (nothing_read) {
        if (!walked) logging::info("[axtree] pid {}: the walk failed (error {})", pid, static_cast<int>(walked.error()));
        else logging::info("[axtree] pid {}: the window could not be read", pid);
        return snap;
    }
    bool cut = false;
    for (const auto& flat : walked->nodes)
        if (flat.attributes.value && textunits::scalar_count(std::string_view(*flat.attributes.value)) > limits.max_value_chars)
            cut = true;
    const std::size_t visited = walked->nodes.size();
    snap.truncated = walked->truncated || cut;
    snap.root = tree_of(std::move(*walked), limits.max_value_chars);
    logging::info("[axtree] pid {}: {} nodes{}", pid, visited, snap.truncated ? " (truncated)" : "");
    return snap;
}

}  // namespace macos
}  // namespace axtree
