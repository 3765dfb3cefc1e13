/*
 * Publishes a tray icon and its menu on the session bus as a StatusNotifierItem with a dbusmenu,
 * and reports menu clicks through a callback. Each publisher owns a thread with its own GLib
 * context; that thread connects, exports the two objects, registers with the watcher and answers
 * calls. Callers hand in a whole item, which is flattened into a map of numbered nodes under a
 * mutex, and the bus handlers read that map under the same mutex. Change signals are queued to the
 * publisher's thread, so the connection is used only there. Shutdown quits the loop, tears the bus
 * side down on that thread and joins it before the shared state is freed.
 */
#include "platform/status_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "logging.h"

namespace platform::status_item {

namespace fw = platform::framework;

// Doubles underscores because dbusmenu reads a single one as the mark of an access key: "save_as"
// becomes "save__as", which a panel shows as "save_as".
std::string menu_label(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// Splits an accelerator at the plus signs and maps each modifier to its dbusmenu name, keeping the
// order. "CmdOrCtrl+Shift+K" gives Control, Shift, k. Empty parts are dropped, so an empty string
// gives no keys and "Ctrl+" gives Control alone.
std::vector<std::string> shortcut_keys(std::string_view accelerator) {
    std::vector<std::string> keys;
    size_t start = 0;
    while (start <= accelerator.size()) {
        // "+" alone as the last key ("CmdOrCtrl++") is a key, not a separator.
        size_t plus = accelerator.find('+', start);
        // In "CmdOrCtrl++" the first round ends at index 9 and the next starts at 10. The plus
        // found there is both at the start and the final character, so the search result is
        // discarded and the rest, "+", becomes the key.
        if (plus == start && plus + 1 == accelerator.size()) plus = std::string_view::npos;
        std::string_view part =
            accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        std::string p(part);
        if (p == "CmdOrCtrl" || p == "CommandOrControl" || p == "Ctrl" || p == "Control" || p == "Cmd" ||
            p == "Command")
            keys.push_back("Control");
        else if (p == "Shift")
            keys.push_back("Shift");
        else if (p == "Alt" || p == "Option")
            keys.push_back("Alt");
        else if (p == "Super" || p == "Meta")
            keys.push_back("Super");
        else if (!p.empty()) {
            // Only one-character keys are lowered, so "K" turns into "k" while names such as "F5"
            // keep their spelling.
            if (p.size() == 1) p[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
            keys.push_back(p);
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return keys;
}

// Decodes a PNG into rows of four bytes per pixel in the order alpha, red, green, blue, which is
// the network byte order that the IconPixmap property carries. Empty data, a failed decode or a
// format other than 8-bit RGB gives no pixmap. For a template image only the alpha is used, and
// the colours are replaced by ink and halo.
std::optional<Pixmap> pixmap_from_png(const std::vector<uint8_t>& png, bool is_template) {
    if (png.empty()) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    std::optional<Pixmap> out;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pb && gdk_pixbuf_get_bits_per_sample(pb) == 8 && gdk_pixbuf_get_colorspace(pb) == GDK_COLORSPACE_RGB) {
            const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
            // The stride is the byte distance between rows and may exceed width times channels
            // because of padding, so rows are addressed by stride and not by a running pointer.
            const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
            const bool alpha = gdk_pixbuf_get_has_alpha(pb);
            const guchar* px = gdk_pixbuf_read_pixels(pb);
            Pixmap p;
            p.width = w;
            p.height = h;
            p.argb.reserve(static_cast<size_t>(w) * h * 4);
            // Coordinates outside the image count as fully transparent, which lets the outline
            // loop below run past the edges without checks of its own. An image without an alpha
            // channel counts as opaque everywhere inside.
            auto alpha_at = [&](int x, int y) -> int {
                if (x < 0 || y < 0 || x >= w || y >= h) return 0;
                return alpha ? px[static_cast<ptrdiff_t>(y) * stride + x * channels + 3] : 255;
            };
            for (int y = 0; y < h; ++y) {
                const guchar* row = px + static_cast<ptrdiff_t>(y) * stride;
                for (int x = 0; x < w; ++x) {
                    const guchar* c = row + x * channels;
                    const int a = alpha_at(x, y);
                    if (!is_template) {
                        p.argb.insert(p.argb.end(), {static_cast<uint8_t>(a), c[0], c[1], c[2]});
                        continue;
                    }
                    // The shape in kTemplateInk over its outline: the
                    // strongest alpha within kOutline pixels, in kTemplateHalo.
                    int halo = 0;
                    for (int dy = -kOutline; dy <= kOutline; ++dy)
                        for (int dx = -kOutline; dx <= kOutline; ++dx)
                            if (dx * dx + dy * dy <= kOutline * kOutline + 1) halo = std::max(halo, alpha_at(x + dx, y + dy));
                    // The halo shows only through what the ink leaves uncovered. For a = 128 and
                    // halo = 255, under is 127 and total is 255. As under is at most 255 - a, the
                    // total fits a byte.
                    const int under = halo * (255 - a) / 255;
                    const int total = a + under;
                    auto mix = [&](int ink, int light) {
                        // Averages the two greys by their share of the total alpha, because the
                        // stored colour is not premultiplied. A wholly transparent pixel has a
                        // total of 0 and would divide by zero, so it is written as 0.
                        return static_cast<uint8_t>(total ? (ink * a + light * under) / total : 0);
                    };
                    p.argb.insert(p.argb.end(), {static_cast<uint8_t>(total), mix(kTemplateInk, kTemplateHalo),
                                                 mix(kTemplateInk, kTemplateHalo), mix(kTemplateInk, kTemplateHalo)});
                }
            }
            out = std::move(p);
        }
    }
    // The loader owns the decoded pixbuf, so it is released only after the pixels have been copied
    // out.
    g_object_unref(loader);
    return out;
}

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// "No watcher" is said once per process, however often the item is made.
std::atomic<bool> g_no_watcher_logged{false};
// Numbers the items made by this process, so that two publishers with the same process id still
// get different bus names, ending in -1 and -2.
std::atomic<int> g_instances{0};

// One entry of the published layout.
struct Node {
    std::string key;  // the item's string id; "#…" for separators and submenus
    fw::MenuItem item;
    std::vector<int32_t> children;
};

}  // namespace

// State shared between the callers of Publisher and its bus thread. The options and the name are
// filled in before the thread starts and stay unchanged, so they are read without the lock. The
// address of this object is handed to GLib as callback data, so it must stay put until the thread
// has been joined; moving the unique_ptr that owns it does not move the object.
struct Publisher::Impl {
    Options options;
    std::string name;

    mutable std::mutex mutex;  // everything below up to the GLib objects
    fw::StatusItem item;
    std::optional<Pixmap> pixmap;
    std::set<std::string> written_icons;  // symbolic icons in the theme path
    uint32_t revision = 1;
    std::map<std::string, int32_t> ids;  // stable across layouts
    // Starts at 1 because 0 is the menu root in dbusmenu.
    int32_t next_id = 1;
    std::map<int32_t, Node> nodes;       // the current layout; 0 is the root

    // Atomic because the bus thread writes it while callers of registered() read it without the
    // mutex.
    std::atomic<bool> registered{false};

    // The publisher's thread and its GLib objects (used on that thread only).
    std::thread thread;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* info = nullptr;
    GCancellable* cancellable = nullptr;
    guint item_registration = 0, menu_registration = 0, own_id = 0, watch_id = 0;
    // Registration needs both to be true, and the two events can arrive in either order. They are
    // plain bools because only callbacks on the publisher's thread touch them.
    bool name_owned = false, watcher_present = false;

    // ---- The layout (under `mutex`)

    int32_t id_for(const std::string& key) {
        auto [it, inserted] = ids.emplace(key, next_id);
        if (inserted) ++next_id;
        return it->second;
    }

    // Flattens one menu level into nodes and recurses into submenus, with the parent's key as the
    // path. The parent's node must exist before its children are added, since their numbers are
    // appended to it; rebuild() puts in the root first.
    void add_children(int32_t parent, const std::vector<fw::MenuItem>& items, const std::string& path) {
        for (size_t i = 0; i < items.size(); ++i) {
            const auto& m = items[i];
            std::string key;
            // Separators have no id, so their place names them. At the top level, where the path
            // is empty, a separator at index 1 gets "#sep::1".
            if (m.separator) key = "#sep:" + path + ":" + std::to_string(i);
            else if (!m.submenu.empty() || m.id.empty()) key = "#sub:" + path + ":" + m.label;
            else key = m.id;
            const int32_t id = id_for(key);
            Node node;
            node.key = key;
            node.item = m;
            // The children live in the node map as numbers, so the nested copy is dropped.
            node.item.submenu.clear();
            nodes[id] = node;
            nodes[parent].children.push_back(id);
            if (!m.submenu.empty()) add_children(id, m.submenu, key);
        }
    }

    // Writes a symbolic icon where the panel looks for it: flat in the theme
    // path and in its hicolor tree (hosts look in either). A file that
    // cannot be written leaves the name unserved (the pixmap still is).
    bool icon_written(const std::string& name, const std::string& svg) {
        // The name becomes part of a file name, so one with a slash is refused; it could lead out
        // of the theme folder.
        if (name.empty() || svg.empty() || name.find('/') != std::string::npos) return false;
        // Each name is written once per publisher. A later item with the same name reuses the
        // files on disk, whatever its SVG text.
        if (written_icons.count(name)) return true;
        const std::string base = options.icon_theme_path;
        const std::string tree = base + "/hicolor/scalable/status";
        // Creating the deeper folder also creates the base folder above it, so both targets of the
        // loop below exist afterwards.
        if (g_mkdir_with_parents(tree.c_str(), 0700) != 0) return false;
        for (const std::string& dir : {base, tree}) {
            const std::string file = dir + "/" + name + ".svg";
            GError* err = nullptr;
            if (!g_file_set_contents(file.c_str(), svg.data(), static_cast<gssize>(svg.size()), &err)) {
                logging::warn("[tray] the icon {} cannot be written: {}", file, err ? err->message : "?");
                if (err) g_error_free(err);
                return false;
            }
        }
        // Recorded only after both copies succeeded, so a failure is tried again at the next
        // rebuild.
        written_icons.insert(name);
        return true;
    }

    // Replaces everything that is published about the item. The mutex must be held once the thread
    // is running; start() calls this before that and needs no lock. Node numbers survive through
    // `ids`, although the node map itself is built anew.
    void rebuild(const fw::StatusItem& next) {
        item = next;
        // Without its files the name would point at nothing. Clearing it makes the IconName and
        // IconThemePath properties empty and leaves the pixmap as the icon.
        if (!icon_written(item.icon_name, item.icon_svg)) item.icon_name.clear();
        pixmap = pixmap_from_png(next.icon_png, next.icon_is_template);
        nodes.clear();
        nodes[0] = Node{"#root", {}, {}};
        add_children(0, next.menu, "");
        // Raised on each rebuild, even when the menu is the same, so a panel can tell that the
        // layout it holds is older. The first rebuild takes it from 1 to 2.
        ++revision;
    }

    // ---- Properties of one node (under `mutex`)

    GVariant* node_properties(int32_t id, const std::vector<std::string>& filter) const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        auto wanted = [&](const char* name) {
            if (filter.empty()) return true;
            for (const auto& f : filter)
                if (f == name) return true;
            return false;
        };
        auto it = nodes.find(id);
        if (it == nodes.end()) return g_variant_builder_end(&b);
        const Node& n = it->second;
        // The root has no item behind it; it only says that it holds a submenu.
        if (id == 0) {
            if (wanted("children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
            return g_variant_builder_end(&b);
        }
        const fw::MenuItem& m = n.item;
        if (m.separator) {
            if (wanted("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
            if (wanted("visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(m.visible));
            return g_variant_builder_end(&b);
        }
        if (wanted("label"))
            g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(m.label).c_str()));
        if (wanted("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(m.enabled));
        if (wanted("visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(m.visible));
        // An item without a checked value is not a toggle, so it gets neither key. An unticked one
        // still sends toggle-type with state 0, which lets the panel reserve a check mark.
        if (m.checked) {
            if (wanted("toggle-type")) g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
            if (wanted("toggle-state"))
                g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(*m.checked ? 1 : 0));
        }
        if (!n.children.empty() && wanted("children-display"))
            g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        if (!m.accelerator.empty() && wanted("shortcut")) {
            GVariantBuilder keys;
            // The shortcut is a list of key combinations, each a list of keys. One combination is
            // sent, so Ctrl+K becomes [["Control", "k"]].
            g_variant_builder_init(&keys, G_VARIANT_TYPE("aas"));
            g_variant_builder_open(&keys, G_VARIANT_TYPE("as"));
            for (const auto& k : shortcut_keys(m.accelerator)) g_variant_builder_add(&keys, "s", k.c_str());
            g_variant_builder_close(&keys);
            g_variant_builder_add(&b, "{sv}", "shortcut", g_variant_builder_end(&keys));
        }
        return g_variant_builder_end(&b);
    }

    // Builds the nested (id, properties, children) tree from the flat node map. A negative depth
    // takes in the whole subtree and 0 gives the node without children. A depth of 1 adds the
    // direct children, which are then built with depth 0 and have none themselves.
    GVariant* layout(int32_t id, int depth, const std::vector<std::string>& filter) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        auto it = nodes.find(id);
        if (depth != 0 && it != nodes.end())
            for (int32_t child : it->second.children)
                g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, filter));
        return g_variant_new("(i@a{sv}av)", id, node_properties(id, filter), &children);
    }

    // Returns the icon as an array of at most one (width, height, bytes) entry. An item without a
    // decoded picture gives an empty array, which still has the type the property declares.
    GVariant* pixmaps() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        if (pixmap) {
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->argb.data(), pixmap->argb.size(), 1);
            g_variant_builder_add(&b, "(ii@ay)", pixmap->width, pixmap->height, bytes);
        }
        return g_variant_builder_end(&b);
    }

    // ---- Bus side (the publisher's thread)

    void emit(const char* path, const char* iface, const char* signal, GVariant* args) {
        if (connection)
            g_dbus_connection_emit_signal(connection, nullptr, path, iface, signal, args, nullptr);
        else if (args)
            g_variant_unref(g_variant_ref_sink(args));
    }

    // Called whenever one of its two conditions becomes true, and goes on only once both hold, so
    // the order in which they arrive does not matter. A watcher that restarts triggers it again,
    // which registers the item anew.
    void try_register() {
        if (!name_owned || !watcher_present || !connection) return;
        g_dbus_connection_call(
            connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                GError* err = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
                if (reply) g_variant_unref(reply);
                // A cancelled call comes from the teardown, so it returns before `self` is used
                // and leaves no warning in the log.
                if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    g_error_free(err);
                    return;
                }
                auto* self = static_cast<Impl*>(data);
                if (err) {
                    logging::warn("[tray] the StatusNotifierWatcher refused the menu-bar item ({})", err->message);
                    g_error_free(err);
                    self->registered = false;
                    return;
                }
                self->registered = true;
                logging::info("[tray] menu-bar item registered as {}", self->name);
            },
            this);
    }
};

namespace {

using Impl = Publisher::Impl;

// Copies the strings out, because "&s" only lends pointers into the variant and the callers
// release that variant while they still use the list.
std::vector<std::string> sni_strings(GVariant* as) {
    std::vector<std::string> out;
    GVariantIter iter;
    const gchar* s = nullptr;
    g_variant_iter_init(&iter, as);
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

// A click on a node: its string id when it is a shown, enabled leaf item.
std::optional<std::string> sni_clickable(Impl& self, int32_t id) {
    std::lock_guard lock(self.mutex);
    auto it = self.nodes.find(id);
    if (it == self.nodes.end() || id == 0) return std::nullopt;
    const Node& n = it->second;
    // The panel's view may lag behind the current layout, so the state is checked again here: a
    // click on an item that has since been disabled or hidden is dropped. Keys with "#" are made
    // up by add_children() and mean nothing to the callback.
    if (n.item.separator || !n.item.enabled || !n.item.visible || !n.children.empty() || n.key.starts_with("#"))
        return std::nullopt;
    return n.key;
}

bool sni_known(Impl& self, int32_t id) {
    std::lock_guard lock(self.mutex);
    return self.nodes.count(id) > 0;
}

// Answers the calls on both exported objects, on the publisher's thread. GDBus has already checked
// the arguments against the introspection data, so the format strings below can rely on their
// types. Each branch must answer `call` exactly once, since that also releases it.
void sni_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    const std::string m = method;
    if (std::string_view(iface) == "org.kde.StatusNotifierItem") {
        // The panel shows the menu itself (ItemIsMenu); activation adds nothing.
        g_dbus_method_invocation_return_value(call, nullptr);
        return;
    }
    if (m == "GetLayout") {
        gint32 parent = 0, depth = -1;
        GVariant* names = nullptr;
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        const auto filter = sni_strings(names);
        g_variant_unref(names);
        // Held from the lookup through the reply, so that the revision and the tree belong to the
        // same rebuild.
        std::lock_guard lock(self.mutex);
        if (!self.nodes.count(parent)) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.InvalidArgs", "no such item");
            return;
        }
        g_dbus_method_invocation_return_value(call,
                                              g_variant_new("(u@(ia{sv}av))", self.revision, self.layout(parent, depth, filter)));
    } else if (m == "GetGroupProperties") {
        GVariant *ids = nullptr, *names = nullptr;
        g_variant_get(params, "(@ai@as)", &ids, &names);
        const auto filter = sni_strings(names);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        {
            std::lock_guard lock(self.mutex);
            GVariantIter iter;
            gint32 id = 0;
            g_variant_iter_init(&iter, ids);
            // Ids that have left the menu are skipped, so the reply can be shorter than the
            // request.
            while (g_variant_iter_next(&iter, "i", &id))
                if (self.nodes.count(id)) g_variant_builder_add(&b, "(i@a{sv})", id, self.node_properties(id, filter));
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        std::lock_guard lock(self.mutex);
        // Reuses the dictionary builder with a filter of one name and picks the value out of it,
        // so a single property cannot differ from what GetLayout reports.
        GVariant* props = self.node_properties(id, {name});
        // The dictionary is still floating here; sinking it makes this function its owner, so it
        // can be released after the lookup. The value found holds its own reference.
        g_variant_ref_sink(props);
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (m == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* payload = nullptr;
        guint32 stamp = 0;
        g_variant_get(params, "(i&svu)", &id, &event, &payload, &stamp);
        if (payload) g_variant_unref(payload);
        if (!sni_known(self, id)) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.InvalidArgs", "no such item");
            return;
        }
        const bool click = std::string_view(event) == "clicked";
        auto key = click ? sni_clickable(self, id) : std::nullopt;
        // The reply goes out before the callback runs, so slow work there does not keep the panel
        // waiting. sni_clickable() has also released the mutex by now, which lets the callback
        // call update() without a deadlock.
        g_dbus_method_invocation_return_value(call, nullptr);
        if (key && self.options.clicked) self.options.clicked(*key);
    } else if (m == "EventGroup") {
        GVariantIter* iter = nullptr;
        g_variant_get(params, "(a(isvu))", &iter);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        // Clicks are collected first and delivered after the reply, in the order they came.
        std::vector<std::string> clicks;
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* payload = nullptr;
        guint32 stamp = 0;
        while (g_variant_iter_next(iter, "(i&svu)", &id, &event, &payload, &stamp)) {
            // Unknown ids are reported back and the rest of the group is still handled. With
            // events for ids 3 and 99 where only 3 exists, the reply lists 99 and the event for 3
            // takes effect.
            if (!sni_known(self, id)) g_variant_builder_add(&errors, "i", id);
            else if (std::string_view(event) == "clicked")
                if (auto key = sni_clickable(self, id)) clicks.push_back(*key);
            g_variant_unref(payload);
        }
        g_variant_iter_free(iter);
        g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &errors));
        if (self.options.clicked)
            for (const auto& k : clicks) self.options.clicked(k);
    } else if (m == "AboutToShow") {
        // No refresh is needed before showing, because update() announces each change with
        // LayoutUpdated.
        g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
}

// Serves property reads on both objects, on the publisher's thread. The lock covers the icon name,
// the tooltip and the pixmap, which update() replaces from another thread.
GVariant* sni_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop, GError**,
                       gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    const std::string p = prop;
    std::lock_guard lock(self.mutex);
    if (std::string_view(iface) == "com.canonical.dbusmenu") {
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        if (p == "IconThemePath") return g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0);
        return nullptr;
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self.options.id.c_str());
    if (p == "Title") return g_variant_new_string(self.options.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return self.pixmaps();
    if (p == "IconName") return g_variant_new_string(self.item.icon_name.c_str());
    // The folder is announced only together with a name that is served from it.
    if (p == "IconThemePath")
        return g_variant_new_string(self.item.icon_name.empty() ? "" : self.options.icon_theme_path.c_str());
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             self.item.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName
    return g_variant_new_string("");
}

// The null entry is the property setter; the properties are all declared read-only. One table
// serves both objects, and the handlers tell them apart by the interface name.
const GDBusInterfaceVTable kSniVTable = {sni_method_call, sni_get_property, nullptr, {}};

// Runs on the publisher's thread: connects and exports. The error text when
// the bus cannot be reached.
std::optional<std::string> sni_bring_up(Impl& self) {
    GError* err = nullptr;
    // An address given in the options takes precedence; the session bus is looked up only when
    // there is none.
    std::string address = self.options.bus_address;
    if (address.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!found) {
            std::string why = err ? err->message : "no session bus";
            if (err) g_error_free(err);
            return why;
        }
        address = found;
        g_free(found);
    }
    // A private connection and not the process-wide shared one, so the teardown can close it
    // without cutting off other users of the bus. The message-bus flag makes it introduce itself
    // to the bus daemon, without which it could not own names.
    self.connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!self.connection) {
        std::string why = err ? err->message : "the bus did not answer";
        if (err) g_error_free(err);
        return why;
    }
    // Losing the bus must not end the whole process.
    g_dbus_connection_set_exit_on_close(self.connection, FALSE);
    self.info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Both objects are exported before the name is requested, so a panel that reacts to the
    // registration finds them answering. The handlers run on this thread because its context is
    // the thread default at this point.
    self.item_registration = g_dbus_connection_register_object(
        self.connection, kItemPath, g_dbus_node_info_lookup_interface(self.info, "org.kde.StatusNotifierItem"),
        &kSniVTable, &self, nullptr, nullptr);
    self.menu_registration = g_dbus_connection_register_object(
        self.connection, kMenuPath, g_dbus_node_info_lookup_interface(self.info, "com.canonical.dbusmenu"), &kSniVTable,
        &self, nullptr, nullptr);

    self.own_id = g_bus_own_name_on_connection(
        self.connection, self.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto& s = *static_cast<Impl*>(data);
            s.name_owned = true;
            s.try_register();
        },
        +[](GDBusConnection*, const gchar* name, gpointer data) {
            auto& s = *static_cast<Impl*>(data);
            // This handler also runs when the name could not be obtained in the first place; only
            // a name that was really held is reported as lost.
            if (s.name_owned) logging::warn("[tray] lost the bus name {}", name);
            s.name_owned = false;
            s.registered = false;
        },
        &self, nullptr);
    self.watch_id = g_bus_watch_name_on_connection(
        self.connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto& s = *static_cast<Impl*>(data);
            s.watcher_present = true;
            s.try_register();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto& s = *static_cast<Impl*>(data);
            s.watcher_present = false;
            s.registered = false;
            // This also runs at the start when no watcher exists. The exchange returns the old
            // value, so the first caller logs and later ones, from other publishers too, stay
            // quiet.
            if (!g_no_watcher_logged.exchange(true))
                logging::warn("[tray] no StatusNotifierWatcher answers — the menu-bar item is not shown; the window "
                              "and the shortcuts still work");
        },
        &self, nullptr);
    return std::nullopt;
}

// Undoes sni_bring_up() on the same thread, and also runs after a failed start, hence the check on
// each handle. The registration call is cancelled first so that it cannot outlast the connection,
// and the flush sends what is still queued before the connection closes.
void sni_tear_down(Impl& self) {
    g_cancellable_cancel(self.cancellable);
    if (self.watch_id) g_bus_unwatch_name(self.watch_id);
    if (self.own_id) g_bus_unown_name(self.own_id);
    if (self.connection) {
        if (self.item_registration) g_dbus_connection_unregister_object(self.connection, self.item_registration);
        if (self.menu_registration) g_dbus_connection_unregister_object(self.connection, self.menu_registration);
        g_dbus_connection_flush_sync(self.connection, nullptr, nullptr);
        g_dbus_connection_close_sync(self.connection, nullptr, nullptr);
    }
    // Let cancelled calls and unregistrations finish while `self` still lives.
    while (g_main_context_iteration(self.context, FALSE)) {
    }
    if (self.connection) g_object_unref(self.connection);
    self.connection = nullptr;
    if (self.info) g_dbus_node_info_unref(self.info);
    self.info = nullptr;
}

}  // namespace

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Prepares all shared state, starts the thread and waits until the bus side is up or has failed.
// Success means connected and exported; the registration with the watcher follows later and shows
// in registered(). When the bus cannot be reached the result is null and everything made here has
// been released.
std::unique_ptr<Publisher> Publisher::start(Options options, const fw::StatusItem& item) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (impl->options.icon_theme_path.empty())
        impl->options.icon_theme_path = std::string(g_get_user_runtime_dir()) + "/kelvor-voice-agent/icons";
    // The process id and the running number make the name unique on the bus, in the form the
    // StatusNotifierItem convention uses.
    impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_instances);
    impl->rebuild(item);
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    impl->cancellable = g_cancellable_new();

    std::promise<std::optional<std::string>> up;
    auto result = up.get_future();
    Impl* self = impl.get();
    impl->thread = std::thread([self, &up] {
        // Makes this context the default for the thread, so GDBus delivers its callbacks here. It
        // also acquires the context, so an invoke from another thread is queued for this one and
        // does not run in the caller.
        g_main_context_push_thread_default(self->context);
        auto failed = sni_bring_up(*self);
        const bool ok = !failed;
        // Wakes start(), which waits for the outcome. The promise lives on that function's stack,
        // so the thread does not touch it again after this.
        up.set_value(std::move(failed));
        if (ok) g_main_loop_run(self->loop);
        sni_tear_down(*self);
        g_main_context_pop_thread_default(self->context);
    });
    if (auto failed = result.get()) {
        // The thread still runs its teardown after reporting the failure, so it is joined before
        // the loop, the context and `impl` go away.
        impl->thread.join();
        logging::warn("[tray] the menu-bar item cannot reach the session bus ({}) — it is not shown; the window and the "
                      "shortcuts still work",
                      *failed);
        g_main_loop_unref(impl->loop);
        g_main_context_unref(impl->context);
        g_object_unref(impl->cancellable);
        return nullptr;
    }
    return std::unique_ptr<Publisher>(new Publisher(std::move(impl)));
}

// Stops the loop from inside its own thread, and then waits for the teardown there. Signals queued
// by update() hold a plain pointer to the Impl, so the join has to come before the members are
// released. A `clicked` callback must not destroy the publisher, since the thread would then have
// to join itself.
Publisher::~Publisher() {
    g_main_context_invoke(
        impl_->context,
        +[](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    if (impl_->thread.joinable()) impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    g_object_unref(impl_->cancellable);
}

// Takes over a new state and announces it. The data is swapped under the mutex on the calling
// thread, while the signals are sent from the publisher's thread. A call from within `clicked` is
// already on that thread, so there the signals go out at once.
void Publisher::update(const fw::StatusItem& item) {
    bool icon_changed, tooltip_changed;
    uint32_t revision;
    {
        std::lock_guard lock(impl_->mutex);
        // Compared before rebuild(), which overwrites the old item.
        icon_changed = impl_->item.icon_png != item.icon_png || impl_->item.icon_is_template != item.icon_is_template ||
                       impl_->item.icon_name != item.icon_name;
        tooltip_changed = impl_->item.tooltip != item.tooltip;
        impl_->rebuild(item);
        // Copied while locked, so the signal carries the revision of this update even if another
        // one follows before it is sent.
        revision = impl_->revision;
    }
    // Carries the arguments to the other thread. It is freed by the destroy callback and not by
    // the handler, so it is released even if the handler does not get to run.
    struct Signals {
        Impl* self;
        bool icon, tooltip;
        uint32_t revision;
    };
    g_main_context_invoke_full(
        impl_->context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<Signals*>(data);
            if (s->icon) s->self->emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
            if (s->tooltip) s->self->emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
            // Sent on every update, as the menu is not compared. Parent 0 tells the panel to fetch
            // the whole tree again.
            s->self->emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", s->revision, 0));
            return G_SOURCE_REMOVE;
        },
        new Signals{impl_.get(), icon_changed, tooltip_changed, revision},
        +[](gpointer data) { delete static_cast<Signals*>(data); });
}

// Can turn false again later, when the watcher goes away or the bus name is lost.
bool Publisher::registered() const { return impl_->registered.load(); }

std::string Publisher::bus_name() const { return impl_->name; }

}  // namespace platform::status_item
