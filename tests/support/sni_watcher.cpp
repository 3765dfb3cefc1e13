/*
 * Gives tests a private D-Bus session with a fake tray watcher on it and a client that reads a
 * tray item as a panel would. PrivateBus starts the daemon and publishes its address once a
 * connection succeeds; SniWatcher and PanelClient each connect to the address they are given. An
 * item registers with the watcher, the test picks up its name through wait_for_item(), and a
 * PanelClient built with that name reads its properties and menu. Registrations arrive through a
 * bus callback and are shared with the test under the mutex in Impl. The client's calls are
 * synchronous and report failure as an empty result or false.
 */
#include "support/sni_watcher.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/bus_peer.h"

extern char** environ;

namespace testsupport {

// ---- The private bus --------------------------------------------------------

PrivateBus::PrivateBus() {
    // mkdtemp replaces the X characters in place, so the template must be a writable string. If it
    // fails, dir_ stays empty and no daemon is started.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvor-bus-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    const std::string socket = dir_ + "/bus";
    const std::string config = dir_ + "/bus.conf";
    {
        // The inner block closes the stream, and so flushes the configuration to disk, before the
        // daemon is started to read it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    const std::string arg = "--config-file=" + config;
    // With --nofork the daemon keeps the process id that posix_spawn reports, which is the one the
    // destructor signals and waits for.
    const char* argv[] = {"/usr/bin/dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Its notices (a root daemon cannot raise its file limit) are noise here.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) return;
    // Ready once the socket answers.
    for (int i = 0; i < 1000; ++i) {
        // The socket file can exist before the daemon accepts connections, so a trial connection
        // decides. There are up to 1000 rounds with 10 ms pauses, about 10 seconds plus the time
        // spent connecting; if none succeeds, address_ is left unset.
        if (std::filesystem::exists(socket)) {
            GDBusConnection* c = open_bus("unix:path=" + socket);
            if (c) {
                g_dbus_connection_close_sync(c, nullptr, nullptr);
                g_object_unref(c);
                address_ = "unix:path=" + socket;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits for the daemon to end before deleting the folder that holds its socket and configuration;
// the wait also reaps the child so that no zombie remains. A failed delete is ignored rather than
// thrown from the destructor.
PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// ---- The watcher -------------------------------------------------------------

namespace {

// The handlers below depend on these signatures: watcher_call unpacks a single string, and
// watcher_property answers two properties by name and treats the remaining one as the item list. A
// change here needs a matching change there.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

// State shared by the bus callbacks, which receive it as a raw pointer, and the test's own calls.
// The mutex guards items.
struct SniWatcher::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> items;
    // Last: it goes first, so no call reaches the rest after it.
    std::unique_ptr<BusPeer> peer;
};

namespace {

// Records an item and announces it with a signal before replying to the caller. A sender ":1.7"
// passing "/StatusNotifierItem" is stored as ":1.7", while a passed bus name is stored as it
// stands. Registering a host changes nothing and just gets the empty reply. Repeated registrations
// are kept as separate entries.
void watcher_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<SniWatcher::Impl*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        // "&s" borrows the string from params, so it must not be freed and is copied into name
        // before being kept.
        g_variant_get(params, "(&s)", &service);
        // A path alone stands for the caller's own connection.
        std::string name = service[0] == '/' ? std::string(sender) : std::string(service);
        {
            std::lock_guard lock(self->mutex);
            self->items.push_back(name);
        }
        // Sent after the lock is released, so the mutex is not held during bus work. The null
        // destination broadcasts the signal to all listeners.
        g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
    }
    // Neither method has output arguments, hence the null result. This call also consumes the
    // invocation, so it must happen exactly once for each request.
    g_dbus_method_invocation_return_value(call, nullptr);
}

// Always claims that a host is present, so an item that checks for one sees a panel. A name other
// than the two tested falls through to the list of items, which is copied under the lock.
GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                           gpointer data) {
    auto* self = static_cast<SniWatcher::Impl*>(data);
    const std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& i : self->items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kWatcherVTable = {watcher_call, watcher_property, nullptr, {}};

}  // namespace

// Impl has to exist before the peer is made, because the peer is handed its raw address as
// callback data. That is why the peer is filled in here and not in the initialiser list.
SniWatcher::SniWatcher(const std::string& address) : impl_(std::make_unique<Impl>()) {
    impl_->peer = std::make_unique<BusPeer>(
        address, BusPeer::Object{kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                 &kWatcherVTable, impl_.get()});
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
SniWatcher::~SniWatcher() = default;

bool SniWatcher::ready() const { return impl_->peer->ready(); }

std::vector<std::string> SniWatcher::items() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->items;
}

// Polls every 2 ms and returns the newest registration. Entries are not removed, so one made
// before the call is returned at once, and a second call can return the same name. A limit of zero
// gives nullopt without looking at the list.
std::optional<std::string> SniWatcher::wait_for_item(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(impl_->mutex);
            if (!impl_->items.empty()) return impl_->items.back();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

// ---- The panel's reader --------------------------------------------------------

PanelClient::PanelClient(const std::string& address, std::string service)
    : connection_(open_bus(address)), service_(std::move(service)) {}

// The connection may be null when the bus could not be opened; the methods check for that too, so
// such a client simply reads nothing.
PanelClient::~PanelClient() {
    if (auto* c = static_cast<GDBusConnection*>(connection_)) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }
}

namespace {

// Returns the property's value unwrapped from its variant, or null without a connection, on a bus
// error or after 5 seconds. The caller owns the result and must unref it; "v" hands out a
// reference of its own, so the reply can be released first.
GVariant* read_property(GDBusConnection* c, const std::string& service, const char* path, const char* iface,
                       const std::string& name) {
    if (!c) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, service.c_str(), path, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", iface, name.c_str()), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
}

// Starts from defaults because a menu may leave out properties that have their default value: an
// entry without "type" is "standard". Other absent keys keep MenuEntry's own initial values, and
// unknown keys are skipped.
MenuEntry entry_from_props(int id, GVariant* props) {
    MenuEntry e;
    e.id = id;
    e.type = "standard";
    GVariantIter iter;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, props);
    // The key is borrowed but each value is a new reference, released at the end of the loop body.
    // Leaving an iteration early would leak it.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        const std::string k = key;
        if (k == "type") e.type = g_variant_get_string(value, nullptr);
        else if (k == "label") e.label = g_variant_get_string(value, nullptr);
        else if (k == "enabled") e.enabled = g_variant_get_boolean(value);
        else if (k == "visible") e.visible = g_variant_get_boolean(value);
        else if (k == "toggle-type") e.toggle_type = g_variant_get_string(value, nullptr);
        else if (k == "toggle-state") e.toggle_state = g_variant_get_int32(value);
        else if (k == "shortcut") {
            // A shortcut is a list of key combinations, each a list of key names: [["Control",
            // "q"]] becomes one inner vector with two strings.
            GVariantIter outer;
            GVariant* inner = nullptr;
            g_variant_iter_init(&outer, value);
            while ((inner = g_variant_iter_next_value(&outer))) {
                std::vector<std::string> keys;
                GVariantIter in;
                const gchar* s = nullptr;
                g_variant_iter_init(&in, inner);
                while (g_variant_iter_next(&in, "&s", &s)) keys.emplace_back(s);
                e.shortcut.push_back(keys);
                g_variant_unref(inner);
            }
        }
        g_variant_unref(value);
    }
    return e;
}

// Converts a node and, by recursion, its whole subtree, keeping the order of the children. The "@"
// formats return props and children as owned variants, so both are released at the end.
MenuEntry entry_from_layout(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    MenuEntry e = entry_from_props(id, props);
    GVariantIter iter;
    GVariant* child = nullptr;
    g_variant_iter_init(&iter, children);
    // Children arrive boxed as variants; "v" unwraps one to the (ia{sv}av) node that the recursive
    // call expects.
    while (g_variant_iter_next(&iter, "v", &child)) {
        e.children.push_back(entry_from_layout(child));
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return e;
}

}  // namespace

// Tells an unreadable property, nullopt, from one of another type, which gives an empty string.
// Object paths are accepted as well because menu_path() reads "Menu" through here.
std::optional<std::string> PanelClient::string_property(const std::string& name) {
    GVariant* v = read_property(static_cast<GDBusConnection*>(connection_), service_, "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", name);
    if (!v) return std::nullopt;
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    return out;
}

// The named property must be a boolean, since the value is read without a type check.
std::optional<bool> PanelClient::bool_property(const std::string& name) {
    GVariant* v = read_property(static_cast<GDBusConnection*>(connection_), service_, "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", name);
    if (!v) return std::nullopt;
    bool out = g_variant_get_boolean(v);
    g_variant_unref(v);
    return out;
}

std::optional<std::string> PanelClient::menu_path() { return string_property("Menu"); }

std::optional<std::string> PanelClient::tooltip() {
    GVariant* v = read_property(static_cast<GDBusConnection*>(connection_), service_, "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", "ToolTip");
    if (!v) return std::nullopt;
    const gchar* title = nullptr;
    // ToolTip is a structure of icon name, icon pixmaps, title and text, so index 2 is the title.
    // The borrowed pointer is copied into a string before v is released.
    g_variant_get_child(v, 2, "&s", &title);
    std::string out = title ? title : "";
    g_variant_unref(v);
    return out;
}

// Takes the first pixmap if several sizes are offered. An empty list gives nullopt, just like a
// failed read.
std::optional<PanelClient::Icon> PanelClient::icon() {
    GVariant* v = read_property(static_cast<GDBusConnection*>(connection_), service_, "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", "IconPixmap");
    if (!v) return std::nullopt;
    std::optional<Icon> out;
    if (g_variant_n_children(v) > 0) {
        GVariant* first = g_variant_get_child_value(v, 0);
        Icon icon;
        GVariant* bytes = nullptr;
        g_variant_get(first, "(ii@ay)", &icon.width, &icon.height, &bytes);
        gsize n = 0;
        // The pointer refers to memory owned by bytes, so the pixels are copied before that
        // variant is released. The element size is 1 because the array holds single bytes.
        const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
        icon.argb.assign(data, data + n);
        g_variant_unref(bytes);
        g_variant_unref(first);
        out = std::move(icon);
    }
    g_variant_unref(v);
    return out;
}

// Asks for the path of the menu first, so each call makes two round trips. The revision is written
// only on success, and callers who do not need it may pass null.
std::optional<MenuEntry> PanelClient::layout(unsigned* revision) {
    auto path = menu_path();
    auto* c = static_cast<GDBusConnection*>(connection_);
    if (!path || !c) return std::nullopt;
    // Parent 0 is the root, depth -1 asks for all levels, and the null builder makes an empty name
    // list, which requests every property.
    GVariant* r = g_dbus_connection_call_sync(c, service_.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(iias)", 0, -1, nullptr), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return std::nullopt;
    guint32 rev = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
    MenuEntry out = entry_from_layout(root);
    g_variant_unref(root);
    g_variant_unref(r);
    if (revision) *revision = rev;
    return out;
}

// Reads one entry without walking the tree, so its children stay empty. An empty reply list gives
// nullopt, and the id is taken from the reply rather than from the argument.
std::optional<MenuEntry> PanelClient::properties(int id) {
    auto path = menu_path();
    auto* c = static_cast<GDBusConnection*>(connection_);
    if (!path || !c) return std::nullopt;
    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&ids, "i", id);
    // g_variant_new consumes the builder, so ids needs no clearing afterwards.
    GVariant* r = g_dbus_connection_call_sync(c, service_.c_str(), path->c_str(), "com.canonical.dbusmenu",
                                              "GetGroupProperties", g_variant_new("(aias)", &ids, nullptr),
                                              G_VARIANT_TYPE("(a(ia{sv}))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                              nullptr);
    if (!r) return std::nullopt;
    std::optional<MenuEntry> out;
    GVariant* list = g_variant_get_child_value(r, 0);
    if (g_variant_n_children(list) > 0) {
        GVariant* first = g_variant_get_child_value(list, 0);
        gint32 got = 0;
        GVariant* props = nullptr;
        g_variant_get(first, "(i@a{sv})", &got, &props);
        out = entry_from_props(got, props);
        g_variant_unref(props);
        g_variant_unref(first);
    }
    g_variant_unref(list);
    g_variant_unref(r);
    return out;
}

// True means that the item answered the event call without an error, not that the click had its
// effect; a test must check that separately.
bool PanelClient::click(int id) {
    auto path = menu_path();
    auto* c = static_cast<GDBusConnection*>(connection_);
    if (!path || !c) return false;
    GVariant* r = g_dbus_connection_call_sync(c, service_.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

// Searches depth first, testing an entry before its children, so the first of several equal labels
// in menu order wins. The pointer leads into root and is valid only while that tree lives
// unchanged; do not pass a temporary and keep the result.
const MenuEntry* PanelClient::find(const MenuEntry& root, const std::string& label) {
    if (root.label == label) return &root;
    for (const auto& c : root.children)
        if (const MenuEntry* f = find(c, label)) return f;
    return nullptr;
}

}  // namespace testsupport
