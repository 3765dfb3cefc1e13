// The desktop side of the menu-bar item, for tests: a private D-Bus session
// bus (a dbus-daemon of the test's own), a small StatusNotifierWatcher on it
// that records the items registered with it, and a panel's reader of an
// item's properties and its com.canonical.dbusmenu menu, which also clicks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A dbus-daemon on a socket in a folder of its own; stopped when it goes.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // "unix:path=…"; empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    int pid_ = -1;
    std::string dir_;
    std::string address_;
};

// One menu entry as a panel reads it.
struct MenuEntry {
    int id = 0;
    std::string type;  // "standard" or "separator"
    std::string label;
    bool enabled = true;
    bool visible = true;
    std::string toggle_type;  // "checkmark" or ""
    int toggle_state = -1;    // 1 on, 0 off
    std::vector<std::vector<std::string>> shortcut;
    std::vector<MenuEntry> children;
};

class SniWatcher {
public:
    // Owns org.kde.StatusNotifierWatcher on the bus at `address`.
    explicit SniWatcher(const std::string& address);
    ~SniWatcher();
    SniWatcher(const SniWatcher&) = delete;
    SniWatcher& operator=(const SniWatcher&) = delete;

    bool ready() const;
    // The services registered so far, in order.
    std::vector<std::string> items() const;
    // Waits until an item registered; its service name.
    std::optional<std::string> wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A panel's view of one registered item (its own connection, blocking calls).
class PanelClient {
public:
    PanelClient(const std::string& address, std::string service);
    ~PanelClient();
    PanelClient(const PanelClient&) = delete;
    PanelClient& operator=(const PanelClient&) = delete;

    // org.kde.StatusNotifierItem properties.
    std::optional<std::string> string_property(const std::string& name);
    std::optional<bool> bool_property(const std::string& name);
    std::optional<std::string> menu_path();
    // The tooltip's title text.
    std::optional<std::string> tooltip();
    // The first icon pixmap: width, height and the ARGB bytes.
    struct Icon {
        int width = 0, height = 0;
        std::vector<unsigned char> argb;
    };
    std::optional<Icon> icon();

    // The whole menu (GetLayout from the root, every level) and its revision.
    std::optional<MenuEntry> layout(unsigned* revision = nullptr);
    // Event(id, "clicked"); false when the call failed.
    bool click(int id);
    // The entry whose label is `label` (depth first); none when absent.
    static const MenuEntry* find(const MenuEntry& root, const std::string& label);
    // The dbusmenu properties of one item (GetGroupProperties).
    std::optional<MenuEntry> properties(int id);

private:
    void* connection_ = nullptr;  // GDBusConnection*
    std::string service_;
};

}  // namespace testsupport
