/*
 * Reads chat text and names out of a window's node tree. The tree is walked depth first: chat_text
 * gathers the text of static and heading nodes in order and joins it with line breaks, leaving out
 * one chosen subtree such as the composer, while path_to recovers the chain of ancestors down to a
 * node. Labels are cleaned of direction marks and trimmed before they are compared with lower-case
 * words. The functions share no state and only borrow the nodes, so node pointers they return are
 * good only while the tree lives.
 */
#include "command/messaging/context.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "command/messaging/detect.h"
#include "finalize/words.h"
#include "textunits.h"
#include "textutil.h"

namespace command::messaging::context {

namespace {

// Controls and fields hold no conversation, and nothing inside them does.
constexpr std::array<std::string_view, 14> kOpaqueRoles{
    "AXMenu",     "AXImage",     "AXButton",      "AXMenuBar",    "AXToolbar",     "AXCheckBox",    "AXTextArea",
    "AXComboBox", "AXTextField", "AXScrollBar",   "AXMenuButton", "AXPopUpButton", "AXRadioButton", "AXSearchField"};

// Searched for anywhere in a lowered label, so an entry with a capital letter could not match.
constexpr std::array<std::string_view, 5> kNotComposerWords{"search", "find", "jump to", "quick switch", "go to"};

bool is_direction_mark(char32_t c) {
    return c == U'\u200E' || c == U'\u200F' || c == U'\u202A' || c == U'\u202C';
}

bool is_blank(std::string_view text) {
    return textutil::trim_white_space(text).empty();
}

// The first of title, description and placeholder that is not blank, trimmed.
std::string_view label_of(const Node& node) {
    // The result is a view into the node's own string and must not outlive the node.
    for (const std::string* field : {&node.title, &node.description, &node.placeholder}) {
        const std::string_view trimmed = textutil::trim_white_space(*field);
        if (!trimmed.empty()) return trimmed;
    }
    return {};
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view application_debug_name(apps::ChatApp app) {
    switch (app) {
    case apps::ChatApp::WhatsApp: return "WhatsApp";
    case apps::ChatApp::Teams: return "Teams";
    case apps::ChatApp::Slack: return "Slack";
    case apps::ChatApp::Messages: return "Messages";
    case apps::ChatApp::Telegram: return "Telegram";
    case apps::ChatApp::Unknown: break;
    }
    return "Unknown";
}

}  // namespace

std::string ChatContext::debug() const {
    const std::string composer_chars =
        composer ? fmt::format("Some({})", textunits::scalar_count(std::string_view(*composer))) : "None";
    return fmt::format(
        "ChatContext {{ application: {}, client: \"{}\", conversation_chars: {}, composer: {}, composer_focused: {} }}",
        application_debug_name(application), client, textunits::scalar_count(std::string_view(conversation)),
        composer_chars, composer_focused);
}

std::string clean(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const char32_t c = textutil::decode_utf8_at(text, i, len);
        if (!is_direction_mark(c)) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// Decides by role first, then by label, and leans towards yes: a text field with no label at all,
// or with one that hits none of the words below, counts as a composer.
bool is_message_box(const Node& node) {
    if (node.role != "AXTextField" && node.role != "AXTextArea") return false;
    if (node.subrole == "AXSearchField") return false;
    std::string_view label = textutil::trim_white_space(label_of(node));
    while (label.starts_with("\u200E")) label.remove_prefix(3);
    const std::string lower = finalize::words::lower(label);
    // The accepting words come before the rejecting ones, so "Type a message or search" passes
    // although it contains "search". "Search messages" does not start with "message" and falls
    // through to the rejection below.
    if (lower.empty() || lower.starts_with("message") || contains(lower, "compose") || contains(lower, "type a"))
        return true;
    for (std::string_view word : kNotComposerWords)
        if (contains(lower, word)) return false;
    return !contains(lower, "channel or user name");
}

// Visits a node before its children, so `out` follows the order of the tree. `left_out` is
// compared by address and takes its whole subtree with it; null leaves nothing out.
void push_chat_text(const Node& node, const Node* left_out, std::vector<std::string>& out) {
    if (&node == left_out) return;
    if (std::find(kOpaqueRoles.begin(), kOpaqueRoles.end(), node.role) != kOpaqueRoles.end()) return;
    const bool is_static = node.role == "AXStaticText";
    if (is_static || node.role == "AXHeading") {
        const std::string& source = is_blank(node.value) ? node.description : node.value;
        const std::string cleaned = clean(source);
        const std::string_view text = textutil::trim_white_space(cleaned);
        // Only a repeat directly after its twin is dropped: A, A, B, A becomes A, B, A. This folds
        // a heading and the static text inside it when both carry the same words, since a
        // heading's children are still visited.
        if (!text.empty() && (out.empty() || out.back() != text)) out.emplace_back(text);
        if (is_static) return;
    }
    for (const auto& child : node.children)
        if (child) push_chat_text(*child, left_out, out);
}

std::string chat_text(const Node& node, const Node* left_out) {
    std::vector<std::string> texts;
    push_chat_text(node, left_out, texts);
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) out += '\n';
        out += text;
    }
    return out;
}

// Counts Unicode scalars, not bytes, and cuts at the front, so the newest text at the end
// survives. With 60010 scalars, `drop` is 10 and the copy starts at the eleventh.
std::string keep_last_chars(std::string_view text) {
    const std::size_t count = textunits::scalar_count(text);
    if (count <= kKeptChars) return std::string(text);
    std::size_t drop = count - kKeptChars;
    std::size_t at = 0;
    // The step is at least one byte, so a reported length of 0 cannot stall the position.
    for (; drop > 0 && at < text.size(); --drop)
        at += std::max<std::size_t>(textunits::utf8_scalar_at(text, at).length, 1);
    return std::string(text.substr(at));
}

// Finds `target` by address. The list runs from the root to the target, both included, because
// each caller puts its own node in front as the recursion returns. A null target matches nothing
// and gives none.
std::optional<std::vector<const Node*>> path_to(const Node& root, const Node* target) {
    if (&root == target) return std::vector<const Node*>{&root};
    for (const auto& child : root.children) {
        if (!child) continue;
        if (auto path = path_to(*child, target)) {
            path->insert(path->begin(), &root);
            return path;
        }
    }
    return std::nullopt;
}

std::optional<std::string> conversation_name(std::string_view text, const std::vector<std::string_view>& prefixes) {
    const std::string cleaned = clean(text);
    const std::string_view trimmed = textutil::trim_white_space(cleaned);
    // ASCII lower-casing keeps byte positions, so a prefix's length cuts the
    // text itself.
    const std::string lower = detect::ascii_lower(trimmed);
    // The first matching prefix settles the result, even when no name is left after it, so a
    // longer prefix must stand before a shorter one. "Message to Ana" gives "Ana" with "message to
    // " first, but "to Ana" with "message " first.
    for (std::string_view prefix : prefixes) {
        if (!lower.starts_with(detect::ascii_lower(prefix))) continue;
        const std::string_view name = textutil::trim_white_space(trimmed.substr(prefix.size()));
        if (name.empty()) return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

}  // namespace command::messaging::context
