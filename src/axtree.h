// A bounded snapshot of the element tree of another application's focused
// window, and the queries voice commands run over it. Limits on nodes,
// depth, value length and time keep huge pages cheap.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace axtree {

struct Node {
    std::string role, subrole, title, description;
    std::string value;  // cut to the walk's max_value_chars scalar values
    std::string placeholder, dom_id;
    std::vector<std::string> dom_classes;
    std::vector<std::unique_ptr<Node>> children;
    std::optional<std::string> url;
    bool focused = false;
    bool selected = false;

    // From this node down to the first focused node (pre-order), or none.
    std::optional<std::vector<const Node*>> focus_path() const;
    // This node and every node below it, in pre-order.
    std::vector<const Node*> descendants() const;
    // The readable text of the subtree without `left_out` and its subtree.
    std::string text_excluding(const Node* left_out) const;
    // True when `target` is this node or lies in its subtree (identity).
    bool contains(const Node* target) const;
    void push_text(std::string& buffer, const Node* left_out) const;
};

struct WindowSnapshot {
    std::string title;
    std::unique_ptr<Node> root;
    bool truncated = false;
};

struct WalkLimits {
    std::size_t max_nodes = 20000;
    std::size_t max_depth = 150;
    std::size_t max_value_chars = 100000;
    std::chrono::milliseconds time_budget{4000};
};

// A rich-text editor keeps each block of its text (a line, a quote) as a
// child object and shows an object mark (U+FFFC) for it in its own text:
// every text field's value is given the text of its blocks in place of the
// marks (its children in order, blocks on lines of their own), cut to
// `max_value_chars` scalar values. A mark with no child to read stays.
void expand_object_marks(Node& root, std::size_t max_value_chars);

namespace macos {

using Element = platform::accessibility::Element;

// The node tree of a walk (the flat pre-order list rebuilt), values cut to
// `max_value_chars` scalar values; an empty node when the walk gave nothing.
std::unique_ptr<Node> tree_of(platform::accessibility::WalkedTree walked, std::size_t max_value_chars);

// The focused window of `pid` walked within `limits`; none for a pid below 1
// or when the application has no window. A window whose tree could not be
// read (the walk failed, or not even the window was read) has its title and
// no root; `truncated` when a limit cut the walk short or cut a value.
std::optional<WindowSnapshot> snapshot(int pid, const WalkLimits& limits);

}  // namespace macos
}  // namespace axtree
