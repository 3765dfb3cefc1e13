// The chat applications voice commands draft for: their names, the
// provider the platform drafts as, their application ids and web hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace command::messaging::apps {

enum class ChatApp { WhatsApp, Teams, Slack, Messages, Telegram, Unknown };

// "whatsapp", "teams", "slack", "messages", "telegram", "unknown".
std::string_view log_name(ChatApp app);
// "teams" for Teams, "slack" for Slack, "whatsapp" for the others.
std::string_view provider_name(ChatApp app);

// The chat application of an application id (ASCII case ignored); none.
std::optional<ChatApp> of_bundle(const std::optional<std::string>& bundle_id);
bool is_app_bundle(const std::optional<std::string>& bundle_id);

// The host of a URL as the chat table compares it: after "://" up to the
// first "/", "?" or "#", after the last "@", before the first ":", lower
// case; none without "://".
std::optional<std::string> url_host(std::string_view url);
// The chat application whose web host `host` is or ends with ("." + it).
std::optional<ChatApp> of_host(std::string_view host);

}  // namespace command::messaging::apps
