/*
 * Reads and sets the desktop's accessibility switch with blocking D-Bus property calls, each over
 * a private connection that lives for that one call. An RAII object builds on both: it reads the
 * switch first, turns it on only after a definite "off", and remembers a successful change so that
 * its destructor undoes that and nothing else.
 */
#include "platform/accessibility_status.h"

#include <gio/gio.h>

#include "logging.h"

namespace platform::accessibility_status {

namespace {

constexpr const char* kName = "org.a11y.Bus";
constexpr const char* kPath = "/org/a11y/bus";
constexpr const char* kInterface = "org.a11y.Status";

// A connection of our own to the session bus, closed after use: the shared
// one would end the program if the bus closed it.
struct Bus {
    GDBusConnection* conn = nullptr;
    Bus() {
        GError* err = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!address) {
            g_clear_error(&err);
            return;
        }
        // The two flags make this end authenticate as a client and register with the bus, which a
        // call to a bus name needs. On failure conn stays null, and callers test it before use.
        conn = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        g_free(address);
        g_clear_error(&err);
    }
    ~Bus() {
        if (!conn) return;
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
    }
};

// Keeps at least 1 ms: GDBus reads -1 as its own default timeout, so a negative duration must not
// pass through. 2000 ms stays 2000, 0 becomes 1.
int millis(std::chrono::milliseconds t) { return static_cast<int>(std::max<long long>(1, t.count())); }

}  // namespace

std::optional<bool> enabled(std::chrono::milliseconds timeout) {
    Bus bus;
    if (!bus.conn) return std::nullopt;
    GError* err = nullptr;
    // The expected type "(v)" turns a reply of another shape into an error, so the unpacking below
    // can rely on it.
    GVariant* reply = g_dbus_connection_call_sync(bus.conn, kName, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kInterface, "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, millis(timeout), nullptr, &err);
    if (!reply) {
        g_clear_error(&err);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> out;
    // A value that is not a boolean leaves the result empty, the same as no answer.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value) != FALSE;
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

bool set_enabled(bool on, std::chrono::milliseconds timeout) {
    Bus bus;
    if (!bus.conn) return false;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.conn, kName, kPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kInterface, "IsEnabled", g_variant_new_boolean(on)), nullptr, G_DBUS_CALL_FLAGS_NONE,
        millis(timeout), nullptr, &err);
    if (!reply) {
        logging::warn("[ax] the desktop's accessibility status could not be set: {}", err ? err->message : "no answer");
        g_clear_error(&err);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

ForTheRun::ForTheRun() {
    const auto now = enabled();
    if (!now) {
        logging::info("[ax] the desktop's accessibility status is not available — left as it is");
        return;
    }
    if (*now) return;
    // Stays false when the call fails, so the end of the run does not switch off a status this
    // object never switched on.
    turned_on_ = set_enabled(true);
    if (turned_on_) {
        logging::info("[ax] the desktop's accessibility status was off — turned on for this run, so that every "
                      "application shows its fields");
    }
}

ForTheRun::~ForTheRun() {
    if (!turned_on_) return;
    if (set_enabled(false)) logging::info("[ax] the desktop's accessibility status turned back off");
}

}  // namespace platform::accessibility_status
