#include "support/file_manager_peer.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <string_view>
#include <thread>

namespace testsupport {

namespace {

constexpr const char* kFileManagerXml = R"xml(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg name="URIs" type="as" direction="in"/>
      <arg name="StartupId" type="s" direction="in"/>
    </method>
    <method name="ShowFolders">
      <arg name="URIs" type="as" direction="in"/>
      <arg name="StartupId" type="s" direction="in"/>
    </method>
  </interface>
</node>)xml";

}  // namespace

struct FileManagerPeer::Impl {
    std::string address;
    Mode mode = Mode::Answer;
    mutable std::mutex mutex;
    std::vector<Call> calls;
    std::vector<GDBusMethodInvocation*> held;
    bool ready = false;
    std::thread thread;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;

    // On the peer's thread.
    void answer_held() {
        std::vector<GDBusMethodInvocation*> answer;
        {
            std::lock_guard lock(mutex);
            answer.swap(held);
        }
        for (auto* call : answer) g_dbus_method_invocation_return_value(call, nullptr);
    }
};

namespace {

void file_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FileManagerPeer::Impl*>(data);
    if (std::string_view(method) != "ShowItems") {
        g_dbus_method_invocation_return_value(call, nullptr);
        return;
    }
    FileManagerPeer::Call got;
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) got.uris.emplace_back(uri);
    g_variant_iter_free(uris);
    got.startup_id = startup;
    std::lock_guard lock(self->mutex);
    self->calls.push_back(std::move(got));
    switch (self->mode) {
        case FileManagerPeer::Mode::Answer:
            g_dbus_method_invocation_return_value(call, nullptr);
            break;
        case FileManagerPeer::Mode::Hold:
            self->held.push_back(call);
            break;
        case FileManagerPeer::Mode::Refuse:
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "cannot show it");
            break;
    }
}

const GDBusInterfaceVTable kFileManagerVTable = {file_manager_call, nullptr, nullptr, {}};

}  // namespace

FileManagerPeer::FileManagerPeer(const std::string& address, Mode mode) : impl_(std::make_unique<Impl>()) {
    impl_->address = address;
    impl_->mode = mode;
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    std::promise<void> up;
    auto started = up.get_future();
    Impl* self = impl_.get();
    impl_->thread = std::thread([self, &up] {
        g_main_context_push_thread_default(self->context);
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            self->address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
        guint reg = 0;
        if (conn) {
            reg = g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                    &kFileManagerVTable, self, nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                guint32 code = 0;
                g_variant_get(r, "(u)", &code);
                g_variant_unref(r);
                std::lock_guard lock(self->mutex);
                self->ready = code == 1;
            }
        }
        up.set_value();
        g_main_loop_run(self->loop);
        self->answer_held();
        if (conn) {
            if (reg) g_dbus_connection_unregister_object(conn, reg);
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            while (g_main_context_iteration(self->context, FALSE)) {
            }
            g_object_unref(conn);
        }
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(self->context);
    });
    started.wait();
}

FileManagerPeer::~FileManagerPeer() {
    g_main_context_invoke(
        impl_->context,
        +[](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

bool FileManagerPeer::ready() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ready;
}

std::vector<FileManagerPeer::Call> FileManagerPeer::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

void FileManagerPeer::release() {
    g_main_context_invoke(
        impl_->context,
        +[](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->answer_held();
            return G_SOURCE_REMOVE;
        },
        impl_.get());
}

}  // namespace testsupport
