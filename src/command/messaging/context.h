// Reading a chat window from its snapshot: which field is the composer,
// which text is the conversation, and the record of what was read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "axtree.h"
#include "command/messaging/apps.h"

namespace command::messaging::context {

using axtree::Node;

struct ChatContext {
    apps::ChatApp application = apps::ChatApp::Unknown;
    std::string client;  // "slack", or "slack-web" for the web client in a browser
    std::string window_title;
    std::string conversation_name;
    std::string conversation;
    std::optional<std::string> composer;  // none: no composer found
    bool composer_focused = false;

    // ChatContext { application: Slack, client: "slack", conversation_chars: N,
    // composer: Some(N) | None, composer_focused: b } (no texts).
    std::string debug() const;
};

// The four invisible direction marks removed.
std::string clean(std::string_view text);

bool is_message_box(const Node& node);
void push_chat_text(const Node& node, const Node* left_out, std::vector<std::string>& out);
std::string chat_text(const Node& node, const Node* left_out);
inline constexpr std::size_t kKeptChars = 60000;
std::string keep_last_chars(std::string_view text);
std::optional<std::vector<const Node*>> path_to(const Node& root, const Node* target);
// The name after the first prefix (of `prefixes`, in order) the cleaned,
// trimmed, lower-cased text starts with; none when none matches or nothing
// is left.
std::optional<std::string> conversation_name(std::string_view text, const std::vector<std::string_view>& prefixes);

}  // namespace command::messaging::context
