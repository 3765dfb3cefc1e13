// The mail client in front, from the application id or the page's address.
#include "command/email/client.h"

#include <gtest/gtest.h>

namespace email_client_test {

using command::email::client::classify;
using command::email::client::Client;
using command::email::client::Kind;

// One application or page in front. Either input may be missing, and id is what the client must
// report.
struct Case {
    const char* name;
    std::optional<std::string> bundle_id;
    std::optional<std::string> url;
    std::optional<std::string> id;  // none: not a mail client
};

// classify looks at the application id first and turns to the page when that id is missing or
// unknown. So a known mail program wins over an open web mail page, while a browser's id, which
// matches no mail client, lets its page decide.
TEST(EmailClient, ClassifiesByApplicationIdThenByPage) {
    const std::vector<Case> cases = {
        // Application ids: exact and case-sensitive; they win over the page.
        {"apple mail", "com.apple.mail", std::nullopt, "apple-mail"},
        {"apple mail wrong case", "com.apple.Mail", std::nullopt, std::nullopt},
        {"spark wins over the page", "com.readdle.SparkDesktop", "https://mail.google.com/mail/u/0", "spark"},
        {"spark older id", "com.readdle.smartemail-Mac", std::nullopt, "spark"},
        {"outlook desktop", "com.microsoft.Outlook", std::nullopt, "outlook"},
        {"mailmate", "com.freron.MailMate", std::nullopt, "mailmate"},
        {"superhuman desktop", "com.superhuman.electron", std::nullopt, "superhuman"},
        {"id with spaces is not trimmed", " com.apple.mail", std::nullopt, std::nullopt},
        {"unknown app falls back to the page", "org.mozilla.firefox", "https://mail.yahoo.com/d/folders/1",
         "yahoo-web"},
        // Pages: "www." removed (repeatedly), host compared in lower case.
        {"gmail upper case www", std::nullopt, "https://WWW.Mail.Google.COM/mail/u/0/#inbox?compose=new",
         "gmail-web"},
        {"gmail doubled www", std::nullopt, "https://www.www.mail.google.com/", "gmail-web"},
        {"gmail any path", std::nullopt, "https://mail.google.com/", "gmail-web"},
        {"google but not mail", std::nullopt, "https://www.google.com/mail", std::nullopt},
        // Hosts that need a path starting "/mail".
        {"outlook calendar", std::nullopt, "https://outlook.office.com/calendar/view/week", std::nullopt},
        {"outlook mail", std::nullopt, "https://outlook.office.com/mail/inbox", "outlook-web"},
        {"outlook consumer", std::nullopt, "https://outlook.live.com/mail/0/", "outlook-web"},
        {"outlook 365", std::nullopt, "https://outlook.office365.com/mail/", "outlook-web"},
        {"outlook cloud", std::nullopt, "https://outlook.cloud.microsoft/mail/", "outlook-web"},
        {"outlook root", std::nullopt, "https://outlook.live.com/", std::nullopt},
        {"outlook mailbox path", std::nullopt, "https://outlook.live.com/mailbox", "outlook-web"},
        {"outlook mail0 path", std::nullopt, "https://outlook.live.com/mail0", "outlook-web"},
        {"outlook short path", std::nullopt, "https://outlook.live.com/mai", std::nullopt},
        {"icloud www mail", std::nullopt, "https://www.icloud.com/mail/", "icloud-web"},
        {"icloud beta mail", std::nullopt, "https://beta.icloud.com/mail", "icloud-web"},
        {"icloud photos", std::nullopt, "https://www.icloud.com/photos/", std::nullopt},
        {"fastmail main mail", std::nullopt, "https://www.fastmail.com/mail/Inbox", "fastmail-web"},
        {"fastmail main root", std::nullopt, "https://www.fastmail.com/", std::nullopt},
        {"fastmail app any path", std::nullopt, "https://app.fastmail.com/", "fastmail-web"},
        // Hosts with any path.
        {"proton current", std::nullopt, "https://mail.proton.me/u/0/inbox", "proton-web"},
        {"proton earlier", std::nullopt, "https://mail.protonmail.com/inbox", "proton-web"},
        {"hey", std::nullopt, "https://app.hey.com/imbox", "hey-web"},
        {"aol", std::nullopt, "https://mail.aol.com/webmail-std/en-us/suite", "aol-web"},
        {"superhuman mail host", std::nullopt, "https://mail.superhuman.com/", "superhuman"},
        {"superhuman app host", std::nullopt, "https://app.superhuman.com/inbox", "superhuman"},
        // Zoho: its host name, a dot and a regional domain.
        {"zoho eu", std::nullopt, "https://mail.zoho.eu/zm/", "zoho-web"},
        {"zoho com", std::nullopt, "https://mail.zoho.com/", "zoho-web"},
        {"zoho without dot", std::nullopt, "https://mail.zoho/", std::nullopt},
        {"zoho other subdomain", std::nullopt, "https://crm.zoho.com/", std::nullopt},
        // Nothing to go on.
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
        {"relative url", std::nullopt, "/mail/u/0", std::nullopt},
        {"blank page", std::nullopt, "about:blank", std::nullopt},
        {"not a url", std::nullopt, "mail.google.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = classify(c.bundle_id, c.url);
        // Stops the test when one side has a client and the other hasn't, because *c.id below
        // needs a value. The id joins the message only if there is one to print.
        ASSERT_EQ(got.has_value(), c.id.has_value()) << c.name << (got ? " gave " + got->id() : "");
        if (got) {
            EXPECT_EQ(got->id(), *c.id) << c.name;
            // A match must also carry a kind of its own, so the right id under Kind::Other would
            // still fail.
            EXPECT_NE(got->kind, Kind::Other) << c.name;
        }
    }
}

TEST(EmailClient, IdsFollowTheDeclarationOrder) {
    // The position is the enum value: 0 is apple-mail, 9 is gmail-web, where the ids ending in
    // "-web" begin, and 17 is aol-web. A kind added in the middle shifts those after it, so this
    // list has to change in step with the enum.
    const std::vector<std::string> ids = {"apple-mail",  "outlook",     "spark",      "airmail",      "mimestream",
                                          "thunderbird", "superhuman",  "canary",     "mailmate",     "gmail-web",
                                          "outlook-web", "icloud-web",  "yahoo-web",  "proton-web",   "fastmail-web",
                                          "zoho-web",    "hey-web",     "aol-web"};
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(Client::known(static_cast<Kind>(i)).id(), ids[i]) << i;
    // A client made by name reports that name unchanged, even when it is empty.
    EXPECT_EQ(Client::named("web:mail.example.org").id(), "web:mail.example.org");
    EXPECT_EQ(Client::named("").id(), "");
}

}  // namespace email_client_test
