// The mail client in front: a desktop mail program by its application id,
// or web mail by the host (and path) of the page a browser shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace command::email::client {

// The known clients, in this order, then a client named by its own id text.
enum class Kind {
    AppleMail,
    Outlook,
    Spark,
    Airmail,
    Mimestream,
    Thunderbird,
    Superhuman,
    Canary,
    MailMate,
    GmailWeb,
    OutlookWeb,
    IcloudWeb,
    YahooWeb,
    ProtonWeb,
    FastmailWeb,
    ZohoWeb,
    HeyWeb,
    AolWeb,
    Other,
};

struct Client {
    Kind kind = Kind::Other;
    std::string other;  // the id of an `Other` client (may be empty)

    // "apple-mail", "gmail-web", … ; an `Other` client's own text.
    std::string id() const;
    static Client known(Kind kind) { return Client{kind, {}}; }
    static Client named(std::string id) { return Client{Kind::Other, std::move(id)}; }
    bool operator==(const Client&) const = default;
};

// The client of an application id (exact, case-sensitive) or, failing that,
// of a page URL (host lower-cased, leading "www." removed; some hosts only
// with a path starting "/mail"); none when neither is known. Never `Other`.
std::optional<Client> classify(const std::optional<std::string>& bundle_id, const std::optional<std::string>& url);

}  // namespace command::email::client
