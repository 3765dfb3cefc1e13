// A test peer's D-Bus side: one object under a well-known name on a test's
// private bus, served on a thread of its own with its own main context.
// Method calls reach `vtable` with `user_data` on that thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace testsupport {

// A connection to the message bus at `address` (nullptr when it cannot be had).
GDBusConnection* open_bus(const std::string& address);

class BusPeer {
public:
    struct Object {
        const char* xml;   // introspection data; its first interface is served
        const char* path;  // object path
        const char* name;  // well-known name to own
        const GDBusInterfaceVTable* vtable;
        void* user_data;
    };
    // Connects, registers the object and requests the name before it returns.
    // `on_stop` runs on the peer's thread once its loop has stopped, while
    // the connection is still open.
    BusPeer(const std::string& address, Object object, std::function<void()> on_stop = {});
    // Stops the loop and joins the thread: no call reaches `user_data` after it.
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    // Whether it owns the name.
    bool ready() const;
    // Runs `fn` on the peer's thread.
    void invoke(std::function<void()> fn);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
