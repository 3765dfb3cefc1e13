// The menu-bar item on the desktop's session bus: a StatusNotifierItem
// (org.kde.StatusNotifierItem) whose menu is served as com.canonical.dbusmenu,
// the protocol the panels of current Linux desktops show. The publisher runs
// its own GLib main context on a thread of its own, so it works the same under
// the GTK and the headless application; the menu is replaced whole on every
// update (a new layout revision), and a click on an item reaches `clicked`
// with the item's string id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework.h"

namespace platform::status_item {

struct Options {
    std::string id = "kelvor-voice-agent";  // the item's Id
    std::string title = "Tovira";           // the item's Title
    // The bus to publish on ("unix:path=…"); empty: the session bus.
    std::string bus_address;
    // Where the symbolic icons are written for the panel to find (the
    // item's IconThemePath); empty: a folder in the user's runtime folder.
    std::string icon_theme_path;
    // A shown, enabled menu item was clicked; runs on the publisher's thread.
    std::function<void(const std::string& id)> clicked;
};

class Publisher {
public:
    // Connects to the bus, exports the item (/StatusNotifierItem) and its
    // menu (/MenuBar), takes a name of its own and registers it with the
    // StatusNotifierWatcher now and whenever a watcher appears. When no
    // watcher answers it logs that once and goes on. None when the bus itself
    // cannot be reached (logged).
    static std::unique_ptr<Publisher> start(Options options, const framework::StatusItem& item);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Replaces icon, tooltip and menu; callable from any thread.
    void update(const framework::StatusItem& item);
    // Whether a watcher accepted the item.
    bool registered() const;
    // The bus name the item is published under.
    std::string bus_name() const;

    struct Impl;

private:
    explicit Publisher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A label as dbusmenu shows it: "_" marks a mnemonic there, so a literal one
// is doubled.
std::string menu_label(std::string_view label);
// The keys of an accelerator as dbusmenu's "shortcut" names them:
// "CmdOrCtrl+," -> {"Control", ","}; "CmdOrCtrl+Q" -> {"Control", "q"}.
std::vector<std::string> shortcut_keys(std::string_view accelerator);

// An icon as the item sends it: ARGB32 pixels in network byte order.
struct Pixmap {
    int width = 0, height = 0;
    std::vector<uint8_t> argb;
};
// Decodes a PNG. A template icon (black shapes meant to be tinted by the
// system) is painted near black inside a near-white outline kOutline pixels
// wide: the shape reads on a light panel and its outline on a dark one (a
// single mid gray reads poorly on both).
constexpr int kOutline = 2;
constexpr uint8_t kTemplateInk = 0x1c, kTemplateHalo = 0xf4;
std::optional<Pixmap> pixmap_from_png(const std::vector<uint8_t>& png, bool is_template);

}  // namespace platform::status_item
