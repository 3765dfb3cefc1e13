#include "axtree.h"

#include <algorithm>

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
    const ax::WalkBudget budget{limits.max_nodes, limits.max_depth, limits.max_value_chars,
                                std::chrono::steady_clock::now() + limits.time_budget};
    auto walked = b->walk(window, budget, focused);
    // A walk that fails whole reads as a window that could not be read.
    const std::size_t visited = walked ? std::max<std::size_t>(walked->nodes.size(), 1) : 1;
    snap.truncated = walked && walked->truncated;
    snap.root = tree_of(walked ? std::move(*walked) : ax::WalkedTree{}, limits.max_value_chars);
    logging::info("[axtree] pid {}: {} nodes{}", pid, visited, snap.truncated ? " (truncated)" : "");
    return snap;
}

}  // namespace macos
}  // namespace axtree
