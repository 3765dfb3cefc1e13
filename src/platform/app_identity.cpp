/*
 * Maps the names a mail or chat program has on Linux to one Mac application id by scanning a fixed
 * table. Each public function goes through `lookup`, which normalises one name and returns the
 * first matching row's id as an owned string. They differ in which names they try and what a miss
 * gives.
 */
#include "platform/app_identity.h"

#include <array>

namespace platform::app_identity {

namespace {

struct Row {
    // Compared as it stands with a lower-cased key, so a capital here would keep it from ever
    // matching.
    std::string_view linux_id;  // executable, desktop-file id or WM_CLASS, lower case
    std::string_view mac_id;
};

// Mail programs and chat programs as Linux packages them (Debian, Flatpak,
// Snap and the vendors' own builds).
constexpr std::array kRows{
    Row{"thunderbird", "org.mozilla.thunderbird"},
    Row{"thunderbird-esr", "org.mozilla.thunderbird"},
    Row{"thunderbird-bin", "org.mozilla.thunderbird"},
    Row{"org.mozilla.thunderbird", "org.mozilla.thunderbird"},
    Row{"net.thunderbird.thunderbird", "org.mozilla.thunderbird"},
    Row{"prospect-mail", "com.microsoft.Outlook"},
    Row{"slack", "com.tinyspeck.slackmacgap"},
    Row{"com.slack.slack", "com.tinyspeck.slackmacgap"},
    Row{"teams", "com.microsoft.teams2"},
    Row{"teams-for-linux", "com.microsoft.teams2"},
    Row{"com.github.isaacrichardson.teams-for-linux", "com.microsoft.teams2"},
    Row{"telegram", "org.telegram.desktop"},  // the vendor's own build
    Row{"telegram-desktop", "org.telegram.desktop"},
    Row{"telegramdesktop", "org.telegram.desktop"},
    Row{"org.telegram.desktop", "org.telegram.desktop"},
    Row{"whatsapp-for-linux", "net.whatsapp.WhatsApp"},
    Row{"whatsapp-desktop-linux", "net.whatsapp.WhatsApp"},
    Row{"com.github.eneshecan.whatsappforlinux", "net.whatsapp.WhatsApp"},
    Row{"zapzap", "net.whatsapp.WhatsApp"},
    Row{"com.rtosta.zapzap", "net.whatsapp.WhatsApp"},
};

// Changes ASCII letters only, whatever the locale; bytes of UTF-8 sequences pass through
// untouched.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> lookup(std::string_view id) {
    if (id.empty()) return std::nullopt;
    std::string key = lower(id);
    if (key.size() > 8 && key.ends_with(".desktop")) key.resize(key.size() - 8);
    for (const auto& row : kRows) {
        // Mac ids carry capitals, so they are lowered for the comparison but returned as spelled:
        // "COM.MICROSOFT.OUTLOOK" gives "com.microsoft.Outlook".
        if (key == row.linux_id || key == lower(row.mac_id)) return std::string(row.mac_id);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> mac_bundle_id(std::string_view desktop_id, std::string_view window_class) {
    if (auto id = lookup(desktop_id)) return id;
    return lookup(window_class);
}

std::optional<std::string> mac_bundle_id(const Names& names) {
    // The first hit wins: with no desktop id, executable "python3" and class "ZapZap", the first
    // two miss and the class gives "net.whatsapp.WhatsApp".
    for (std::string_view id : {names.desktop_id, names.executable, names.window_class})
        if (auto mac = lookup(id)) return mac;
    return std::nullopt;
}

std::string table_id(std::string_view desktop_id, std::string_view window_class) {
    if (auto id = mac_bundle_id(desktop_id, window_class)) return *id;
    // An unknown program keeps its desktop id with case and suffix intact; the window class is
    // never returned, so an empty desktop id stays empty.
    return std::string(desktop_id);
}

}  // namespace platform::app_identity
