#include <gtest/gtest.h>

#include "command/messaging/apps.h"

namespace messaging_apps_test {

using command::messaging::apps::ChatApp;
namespace apps = command::messaging::apps;

TEST(MessagingApps, LogAndProviderNames) {
    struct Case {
        ChatApp app;
        std::string_view log, provider;
    };
    // The platform drafts only as three providers; the rest are drafted as WhatsApp.
    for (const Case& c : {Case{ChatApp::WhatsApp, "whatsapp", "whatsapp"}, Case{ChatApp::Teams, "teams", "teams"},
                          Case{ChatApp::Slack, "slack", "slack"}, Case{ChatApp::Messages, "messages", "whatsapp"},
                          Case{ChatApp::Telegram, "telegram", "whatsapp"},
                          Case{ChatApp::Unknown, "unknown", "whatsapp"}}) {
        EXPECT_EQ(apps::log_name(c.app), c.log);
        EXPECT_EQ(apps::provider_name(c.app), c.provider);
    }
}

TEST(MessagingApps, BundleIdentifiersIgnoreAsciiCaseOnly) {
    struct Case {
        std::optional<std::string> id;
        std::optional<ChatApp> app;
    };
    const Case cases[] = {
        {"com.tinyspeck.slackmacgap", ChatApp::Slack},
        {"com.microsoft.teams", ChatApp::Teams},
        {"com.microsoft.teams2", ChatApp::Teams},
        {"com.apple.MobileSMS", ChatApp::Messages},
        {"COM.APPLE.MOBILESMS", ChatApp::Messages},
        {"ru.keepcoder.Telegram", ChatApp::Telegram},
        {"org.telegram.desktop", ChatApp::Telegram},
        {"net.whatsapp.WhatsApp", ChatApp::WhatsApp},
        {"desktop.whatsapp", ChatApp::WhatsApp},
        // Near misses are not chat applications.
        {"com.microsoft.teams3", std::nullopt},
        {"com.apple.MobileSMS ", std::nullopt},
        {"slack", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.value_or("<none>"));
        EXPECT_EQ(apps::of_bundle(c.id), c.app);
        EXPECT_EQ(apps::is_app_bundle(c.id), c.app.has_value());
    }
}

TEST(MessagingApps, HostOfAUrl) {
    struct Case {
        std::string_view url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"https://app.slack.com/client/T01/C02", "app.slack.com"},
        {"https://user:secret@Web.WhatsApp.COM:443/", "web.whatsapp.com"},
        {"https://teams.microsoft.com?tenant=1", "teams.microsoft.com"},
        {"https://web.telegram.org#/im?p=1", "web.telegram.org"},
        {"https://a@b@teams.live.com/x@y", "teams.live.com"},
        {"app.slack.com/client", std::nullopt},
        {"https:///path", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(apps::url_host(c.url), c.host);
    }
}

TEST(MessagingApps, WebHostsMatchThemselvesAndTheirSubdomains) {
    struct Case {
        std::string_view host;
        std::optional<ChatApp> app;
    };
    const Case cases[] = {
        {"app.slack.com", ChatApp::Slack},
        {"eu.app.slack.com", ChatApp::Slack},
        {"web.whatsapp.com", ChatApp::WhatsApp},
        {"teams.microsoft.com", ChatApp::Teams},
        {"teams.live.com", ChatApp::Teams},
        {"teams.cloud.microsoft", ChatApp::Teams},
        {"web.telegram.org", ChatApp::Telegram},
        {"WEB.TELEGRAM.ORG", ChatApp::Telegram},
        // Only a whole label in front counts, and the host must end there.
        {"evilapp.slack.com", std::nullopt},
        {"app.slack.com.example.org", std::nullopt},
        {"slack.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(apps::of_host(c.host), c.app);
    }
}

}  // namespace messaging_apps_test
