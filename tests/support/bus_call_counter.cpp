/*
 * Counts the D-Bus method calls sent to one process on the accessibility bus, by member name. The
 * constructor gets that bus's address from the session bus, finds the process's connections over a
 * control connection, and turns a second connection into a monitor. A message filter on the
 * monitor tallies calls while take, on the caller's side, sends a marker, waits for the filter to
 * see it and hands over the tally. The two sides share the counts and the marker number under one
 * mutex. A failed setup step leaves its reason in error_.
 */
#include "support/bus_call_counter.h"

#include <gio/gio.h>

#include <string_view>
#include <utility>

namespace testsupport {

namespace {

// The marker calls `take` sends to find where the bus has got to.
constexpr const char* kMarkerPath = "/org/kelvor/test/marker";

std::string a11y_address(std::string& error) {
    GError* err = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!session) {
        error = std::string("no session bus: ") + (err ? err->message : "?");
        if (err) g_error_free(err);
        return {};
    }
    GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                              &err);
    // Only the reference is dropped, not the connection closed: g_bus_get_sync returns a
    // connection shared by the whole process.
    g_object_unref(session);
    if (!r) {
        error = std::string("no accessibility bus: ") + (err ? err->message : "?");
        if (err) g_error_free(err);
        return {};
    }
    const gchar* address = nullptr;
    // The & format borrows a pointer into `r`, so the text is copied before `r` is released.
    g_variant_get(r, "(&s)", &address);
    std::string out = address ? address : "";
    g_variant_unref(r);
    return out;
}

// Opens a private connection that the caller owns and must close, or returns null with `error`
// set.
GDBusConnection* connect(const std::string& address, std::string& error) {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!c) {
        error = std::string("cannot connect to the accessibility bus: ") + (err ? err->message : "?");
        if (err) g_error_free(err);
    }
    return c;
}

}  // namespace

BusCallCounter::BusCallCounter(int pid) {
    const std::string address = a11y_address(error_);
    if (address.empty()) return;
    control_ = connect(address, error_);
    if (!control_) return;
    // The application's connections: the unique names its process owns.
    GError* err = nullptr;
    GVariant* names = g_dbus_connection_call_sync(control_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!names) {
        error_ = std::string("ListNames failed: ") + (err ? err->message : "?");
        if (err) g_error_free(err);
        return;
    }
    GVariantIter* it = nullptr;
    g_variant_get(names, "(as)", &it);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(it, "&s", &name)) {
        // Unique names begin with a colon. Well-known names are skipped, as their owners appear in
        // the list under unique names anyway.
        if (name[0] != ':') continue;
        GVariant* p = g_dbus_connection_call_sync(control_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // A connection may leave the bus between the listing and this question; it is then passed
        // over, not treated as an error.
        if (!p) continue;
        guint32 owner = 0;
        g_variant_get(p, "(u)", &owner);
        g_variant_unref(p);
        if (static_cast<int>(owner) == pid) names_.insert(name);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    if (names_.empty()) {
        error_ = "process " + std::to_string(pid) + " is not on the accessibility bus";
        return;
    }
    // A second connection is needed because a monitor may no longer send messages; later pings go
    // out through control_.
    monitor_ = connect(address, error_);
    if (!monitor_) return;
    // Installed before BecomeMonitor, so that no monitored call can arrive without a filter to
    // count it.
    filter_id_ = g_dbus_connection_add_filter(
        monitor_,
        +[](GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer self) -> GDBusMessage* {
            return filter(c, m, incoming, self);
        },
        this, nullptr);
    GVariantBuilder rules;
    g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
    for (const auto& n : names_) {
        // One match rule per connection. For the name :1.42 it reads
        // type='method_call',destination=':1.42', which keeps replies and signals out.
        const std::string rule = "type='method_call',destination='" + n + "'";
        g_variant_builder_add(&rules, "s", rule.c_str());
    }
    GVariant* r = g_dbus_connection_call_sync(monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                              g_variant_new("(asu)", &rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &err);
    if (!r) {
        error_ = std::string("BecomeMonitor failed: ") + (err ? err->message : "?");
        if (err) g_error_free(err);
        return;
    }
    g_variant_unref(r);
    // A first round trip proves that the monitor works, and discards whatever was counted during
    // setup.
    bool ok = false;
    take(&ok);
    if (!ok) error_ = "the monitor never saw its marker";
}

BusCallCounter::~BusCallCounter() {
    if (monitor_) {
        if (filter_id_) g_dbus_connection_remove_filter(monitor_, filter_id_);
        g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
        g_object_unref(monitor_);
    }
    if (control_) {
        g_dbus_connection_close_sync(control_, nullptr, nullptr);
        g_object_unref(control_);
    }
}

// Runs on GDBus's worker thread, hence the lock around the shared members. Returning the message
// passes it on; returning null consumes it, and the filter must then release it itself.
GDBusMessage* BusCallCounter::filter(GDBusConnection*, GDBusMessage* m, int incoming, void* self) {
    auto* me = static_cast<BusCallCounter*>(self);
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        // Replies to the monitor's own calls go on; nothing else concerns it.
        if (incoming && g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
            g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_ERROR) {
            g_object_unref(m);
            return nullptr;
        }
        return m;
    }
    const char* dest = g_dbus_message_get_destination(m);
    const char* path = g_dbus_message_get_path(m);
    const char* member = g_dbus_message_get_member(m);
    {
        std::lock_guard l(me->m_);
        // Tested before the destination, because the marker is addressed to one of the watched
        // names and would otherwise be counted as a call.
        if (path && std::string_view(path) == kMarkerPath) {
            ++me->marker_seen_;
            me->cv_.notify_all();
        } else if (dest && me->names_.contains(dest)) {
            ++me->counts_[member ? member : "?"];
        }
    }
    g_object_unref(m);  // a monitor never answers
    return nullptr;
}

// Returns the calls counted since the last successful take and starts again from zero. On a
// timeout it returns an empty map with `ok` false but keeps the tally, so those calls show up in
// the next successful take. `ok` is what tells a failure from no calls.
std::map<std::string, uint64_t> BusCallCounter::take(bool* ok, std::chrono::milliseconds limit) {
    if (ok) *ok = false;
    if (!monitor_ || names_.empty()) return {};
    uint64_t want = 0;
    {
        std::lock_guard l(m_);
        // Numbering the markers keeps a late one from ending the wrong wait. If marker 2 timed
        // out, the next take wants 3, and the late arrival of 2 does not satisfy it. The lock is
        // released before the ping, since the filter needs it.
        want = ++marker_sent_;
    }
    // Sent after the calls to count: the bus hands the monitor the calls in
    // the order it routes them, so once the marker is seen, they were too.
    GVariant* r = g_dbus_connection_call_sync(control_, names_.begin()->c_str(), kMarkerPath,
                                              "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
                                              nullptr);
    // The reply does not matter, even an error or a timeout; only the monitor seeing the call
    // does. The ping and the wait below each have the full limit, so a take can last about twice
    // that.
    if (r) g_variant_unref(r);
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, limit, [&] { return marker_seen_ >= want; })) return {};
    if (ok) *ok = true;
    // Swapped out while the lock is held, so a call counted at this moment lands in exactly one
    // take.
    return std::exchange(counts_, {});
}

uint64_t BusCallCounter::total(const std::map<std::string, uint64_t>& counts) {
    uint64_t n = 0;
    for (const auto& [member, count] : counts) n += count;
    return n;
}

}  // namespace testsupport
