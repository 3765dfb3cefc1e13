/*
 * Recognises a chat application from a desktop application id or from a web host, and gives the
 * names it is logged and drafted under. An id must match a table row in full, apart from ASCII
 * case. A web address takes two steps: url_host cuts the host out, and of_host looks it up,
 * accepting subdomains too. Both lookups return nullopt when nothing matches, never `Unknown`. The
 * tables are constant and nothing else is shared, so calls may come in any order.
 */
#include "command/messaging/apps.h"

#include <array>
#include <utility>

namespace command::messaging::apps {

namespace {

// The count must equal the number of rows. A larger one would add an empty id, which matches an
// empty application id and yields the enum's first value, WhatsApp.
constexpr std::array<std::pair<std::string_view, ChatApp>, 8> kBundles{{
    {"com.tinyspeck.slackmacgap", ChatApp::Slack},
    {"com.microsoft.teams", ChatApp::Teams},
    {"com.microsoft.teams2", ChatApp::Teams},
    {"com.apple.MobileSMS", ChatApp::Messages},
    {"ru.keepcoder.Telegram", ChatApp::Telegram},
    {"org.telegram.desktop", ChatApp::Telegram},
    {"net.whatsapp.WhatsApp", ChatApp::WhatsApp},
    {"desktop.WhatsApp", ChatApp::WhatsApp},
}};

// The web clients; Messages has none.
constexpr std::array<std::pair<std::string_view, ChatApp>, 6> kWebHosts{{
    {"web.whatsapp.com", ChatApp::WhatsApp},
    {"teams.microsoft.com", ChatApp::Teams},
    {"teams.live.com", ChatApp::Teams},
    {"teams.cloud.microsoft", ChatApp::Teams},
    {"app.slack.com", ChatApp::Slack},
    {"web.telegram.org", ChatApp::Telegram},
}};

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Equal sizes also keep b[i] in range in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

}  // namespace

std::string_view log_name(ChatApp app) {
    switch (app) {
    case ChatApp::WhatsApp: return "whatsapp";
    case ChatApp::Teams: return "teams";
    case ChatApp::Slack: return "slack";
    case ChatApp::Messages: return "messages";
    case ChatApp::Telegram: return "telegram";
    case ChatApp::Unknown: break;
    }
    return "unknown";
}

std::string_view provider_name(ChatApp app) {
    switch (app) {
    case ChatApp::Teams: return "teams";
    case ChatApp::Slack: return "slack";
    // A value newly added to ChatApp lands here without notice, unlike in log_name, where the
    // switch has no default.
    default: return "whatsapp";
    }
}

std::optional<ChatApp> of_bundle(const std::optional<std::string>& bundle_id) {
    if (!bundle_id) return std::nullopt;
    for (const auto& [id, app] : kBundles)
        if (equal_ignoring_ascii_case(*bundle_id, id)) return app;
    return std::nullopt;
}

bool is_app_bundle(const std::optional<std::string>& bundle_id) {
    return of_bundle(bundle_id).has_value();
}

std::optional<std::string> url_host(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty()) return std::nullopt;
    std::string host(rest);
    for (char& c : host) c = lower_ascii(c);
    return host;
}

std::optional<ChatApp> of_host(std::string_view host) {
    std::string lowered(host);
    for (char& c : lowered) c = lower_ascii(c);
    const std::string_view h = lowered;
    for (const auto& [web, app] : kWebHosts) {
        if (h == web) return app;
        // The dot keeps look-alike endings out: "x.app.slack.com" matches "app.slack.com", but
        // "myapp.slack.com" has a "y" at that place. The size test comes first so that the index
        // cannot wrap below zero.
        if (h.size() > web.size() && h.ends_with(web) && h[h.size() - web.size() - 1] == '.') return app;
    }
    return std::nullopt;
}

}  // namespace command::messaging::apps
