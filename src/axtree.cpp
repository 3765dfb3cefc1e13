#include "axtree.h"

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

std::unique_ptr<Node> Walker::node(const Element& element, std::size_t level) {
    ++visited;
    auto n = std::make_unique<Node>();
    auto attrs = ax::system()->read_node(element);
    if (!attrs) return n;
    n->role = attrs->role;
    n->subrole = attrs->subrole;
    n->title = attrs->title;
    n->description = attrs->description;
    if (attrs->value) n->value = textunits::truncate_scalars(*attrs->value, limits.max_value_chars);
    n->placeholder = attrs->placeholder;
    n->dom_id = attrs->dom_id;
    n->dom_classes = attrs->dom_classes;
    n->url = attrs->url;
    n->selected = attrs->selected;
    n->focused = focused && ax::same(focused, element);
    if (level < limits.max_depth) {
        for (const auto& child : attrs->children) {
            if (visited < limits.max_nodes && std::chrono::steady_clock::now() < deadline) {
                n->children.push_back(node(child, level + 1));
            } else {
                truncated = true;
                break;
            }
        }
    } else if (!attrs->children.empty()) {
        truncated = true;
    }
    return n;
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
    Walker walker{std::chrono::steady_clock::now() + limits.time_budget, limits, focused};
    snap.root = walker.node(window, 0);
    snap.truncated = walker.truncated;
    logging::info("[axtree] pid {}: {} nodes{}", pid, walker.visited, walker.truncated ? " (truncated)" : "");
    return snap;
}

}  // namespace macos
}  // namespace axtree
