// Which mail client is in front: desktop mail programs by their application
// id, web mail by the host (and for some services the path) of the page.
#include "command/email/client.h"

#include <array>
#include <utility>

#include "http.h"

namespace command::email::client {

namespace {

struct BundleEntry {
    std::string_view bundle_id;
    Kind kind;
};

// Compared byte for byte, case included, so an id must be written here exactly as the desktop
// reports it. Several ids may share one kind, as the three Spark entries do.
constexpr auto kBundles = std::to_array<BundleEntry>({
    {"com.apple.mail", Kind::AppleMail},
    {"com.microsoft.Outlook", Kind::Outlook},
    {"com.readdle.spark", Kind::Spark},
    {"com.readdle.SparkDesktop", Kind::Spark},
    {"com.readdle.smartemail-Mac", Kind::Spark},
    {"it.bloop.airmail2", Kind::Airmail},
    {"com.mimestream.Mimestream", Kind::Mimestream},
    {"org.mozilla.thunderbird", Kind::Thunderbird},
    {"com.superhuman.electron", Kind::Superhuman},
    {"io.canarymail.mac", Kind::Canary},
    {"com.freron.MailMate", Kind::MailMate},
});

// One web mail host. Hosts are compared whole, so a subdomain needs an entry of its own, as
// "beta.icloud.com" has beside "icloud.com".
struct HostEntry {
    std::string_view host;  // lower case, without "www."
    Kind kind;
    bool needs_mail_path;  // only with a path starting "/mail"
};

constexpr auto kHosts = std::to_array<HostEntry>({
    {"app.superhuman.com", Kind::Superhuman, false},
    {"mail.superhuman.com", Kind::Superhuman, false},
    {"mail.google.com", Kind::GmailWeb, false},
    {"outlook.live.com", Kind::OutlookWeb, true},
    {"outlook.office.com", Kind::OutlookWeb, true},
    {"outlook.office365.com", Kind::OutlookWeb, true},
    {"outlook.cloud.microsoft", Kind::OutlookWeb, true},
    {"icloud.com", Kind::IcloudWeb, true},
    {"beta.icloud.com", Kind::IcloudWeb, true},
    {"mail.yahoo.com", Kind::YahooWeb, false},
    {"mail.proton.me", Kind::ProtonWeb, false},
    {"mail.protonmail.com", Kind::ProtonWeb, false},
    {"fastmail.com", Kind::FastmailWeb, true},
    {"app.fastmail.com", Kind::FastmailWeb, false},
    {"app.hey.com", Kind::HeyWeb, false},
    {"mail.aol.com", Kind::AolWeb, false},
});

// Zoho Mail's regional hosts: this prefix followed by a domain.
constexpr std::string_view kZohoPrefix = "mail.zoho.";
constexpr std::size_t kZohoMinLength = 10;

std::string normalised_host(const std::optional<std::string>& host) {
    std::string h = host.value_or("");
    for (char& c : h)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (h.starts_with("www.")) h.erase(0, 4);
    return h;
}

// Case-sensitive, and a plain prefix test: "/mail" and "/mail/0/inbox" pass, "/calendar" and "/"
// do not.
bool is_mail_path(std::string_view path) { return path.size() >= 5 && path.starts_with("/mail"); }

}  // namespace

std::string Client::id() const {
    switch (kind) {
        case Kind::AppleMail: return "apple-mail";
        case Kind::Outlook: return "outlook";
        case Kind::Spark: return "spark";
        case Kind::Airmail: return "airmail";
        case Kind::Mimestream: return "mimestream";
        case Kind::Thunderbird: return "thunderbird";
        case Kind::Superhuman: return "superhuman";
        case Kind::Canary: return "canary";
        case Kind::MailMate: return "mailmate";
        case Kind::GmailWeb: return "gmail-web";
        case Kind::OutlookWeb: return "outlook-web";
        case Kind::IcloudWeb: return "icloud-web";
        case Kind::YahooWeb: return "yahoo-web";
        case Kind::ProtonWeb: return "proton-web";
        case Kind::FastmailWeb: return "fastmail-web";
        case Kind::ZohoWeb: return "zoho-web";
        case Kind::HeyWeb: return "hey-web";
        case Kind::AolWeb: return "aol-web";
        // Only this kind takes its id from the client's own text; the others have fixed ones.
        case Kind::Other: return other;
    }
    // Reached only when kind holds a value outside the enumeration. The switch has no default, so
    // compilers can warn when a new kind lacks its case.
    return other;
}

// The application id is tried first and wins over the page. An id not in kBundles, such as a
// browser's, falls through to the URL; without a readable URL the answer is none.
std::optional<Client> classify(const std::optional<std::string>& bundle_id, const std::optional<std::string>& url) {
    if (bundle_id) {
        for (const auto& entry : kBundles)
            if (entry.bundle_id == *bundle_id) return Client::known(entry.kind);
    }
    if (!url) return std::nullopt;
    auto parsed = http::parse_url(*url);
    if (!parsed) return std::nullopt;
    const std::string host = normalised_host(parsed->host);
    const bool mail_path = is_mail_path(parsed->path);
    for (const auto& entry : kHosts) {
        if (entry.host != host) continue;
        if (entry.needs_mail_path && !mail_path) continue;
        return Client::known(entry.kind);
    }
    // Tested after the table because the regional endings vary: "mail.zoho.eu" and "mail.zoho.com"
    // both match, with no condition on the path.
    if (host.size() >= kZohoMinLength && host.starts_with(kZohoPrefix)) return Client::known(Kind::ZohoWeb);
    return std::nullopt;
}

}  // namespace command::email::client
