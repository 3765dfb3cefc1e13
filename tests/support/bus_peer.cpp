/*
 * Owns one D-Bus object on a thread with its own main context. The constructor starts the thread
 * and waits until run has tried to connect, register the object and take the name; run then sits
 * in its main loop, where calls from the bus are dispatched. Other threads reach it by posting
 * sources to the context, which is how invoke runs functions and how the destructor stops the
 * loop. The destructor joins the thread before it frees the loop and the context, since run uses
 * both.
 */
#include "support/bus_peer.h"

#include <atomic>
#include <future>
#include <thread>

namespace testsupport {

GDBusConnection* open_bus(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

struct BusPeer::Impl {
    std::string address;
    Object object{};
    std::function<void()> on_stop;
    std::atomic<bool> ready{false};
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // On the peer's thread.
    void run(std::promise<void>& up) {
        // Must come before the registration: GDBus delivers an object's method calls on the
        // context that was the thread's default when it was registered.
        g_main_context_push_thread_default(context);
        GDBusConnection* conn = open_bus(address);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(object.xml, nullptr);
        guint reg = 0;
        if (conn && info) {
            reg = g_dbus_connection_register_object(conn, object.path, info->interfaces[0], object.vtable,
                                                    object.user_data, nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", object.name, 4u),  // do not queue
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                guint32 code = 0;
                g_variant_get(r, "(u)", &code);
                g_variant_unref(r);
                ready = code == 1;  // the primary owner
            }
        }
        // Reached on failure too, so the constructor does not hang; ready then stays false. After
        // this line up must not be touched, because it lives on the constructor's stack.
        up.set_value();
        g_main_loop_run(loop);
        if (on_stop) on_stop();
        if (conn) {
            if (reg) g_dbus_connection_unregister_object(conn, reg);
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_object_unref(conn);
        }
        if (info) g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(context);
    }
};

BusPeer::BusPeer(const std::string& address, Object object, std::function<void()> on_stop)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = address;
    impl_->object = object;
    impl_->on_stop = std::move(on_stop);
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    std::promise<void> up;
    auto started = up.get_future();
    impl_->thread = std::thread([self = impl_.get(), &up] { self->run(up); });
    started.wait();
}

BusPeer::~BusPeer() {
    // Posted as a source so that it runs inside the loop; a direct quit before g_main_loop_run had
    // begun would be lost.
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

bool BusPeer::ready() const { return impl_->ready; }

void BusPeer::invoke(std::function<void()> fn) {
    // The heap copy keeps fn alive until the source is destroyed, whichever thread runs it.
    g_main_context_invoke_full(
        impl_->context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace testsupport
