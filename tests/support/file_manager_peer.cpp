/*
 * Plays the file manager on a test's bus: it records the ShowItems calls and answers them
 * according to the mode given at construction. Calls arrive on the peer's thread in
 * file_manager_call, which copies the arguments and stores them under Impl's mutex, the same mutex
 * calls() takes on the test's side. In Hold mode the unanswered invocations pile up in Impl until
 * release() has answer_held run through the peer.
 */
#include "support/file_manager_peer.h"

#include <gio/gio.h>

#include <mutex>
#include <string_view>

#include "support/bus_peer.h"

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
    // Set before the peer exists and left alone afterwards.
    Mode mode = Mode::Answer;
    mutable std::mutex mutex;
    std::vector<Call> calls;
    // Invocations still owed an answer. Answering one gives up its reference, so each may be
    // answered only once.
    std::vector<GDBusMethodInvocation*> held;
    // Last: it goes first, so no call reaches the rest after it.
    std::unique_ptr<BusPeer> peer;

    // On the peer's thread.
    void answer_held() {
        // Swapping the list out under the lock means an invocation can't be taken twice, and the
        // answers go out with the mutex free.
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
    // ShowFolders gets its empty answer at once in every mode and is not recorded.
    if (std::string_view(method) != "ShowItems") {
        g_dbus_method_invocation_return_value(call, nullptr);
        return;
    }
    FileManagerPeer::Call got;
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    // "&s" only borrows each string from the parameters, so the URIs are copied here, before an
    // answer gives up the invocation.
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) got.uris.emplace_back(uri);
    g_variant_iter_free(uris);
    got.startup_id = startup;
    // Recorded before it is answered, so a client that has its reply will find the call in
    // calls().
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
    impl_->mode = mode;
    // The callbacks hold this raw pointer; it stays valid because Impl lives on the heap until the
    // peer inside it is gone.
    Impl* self = impl_.get();
    impl_->peer = std::make_unique<BusPeer>(
        address,
        BusPeer::Object{kFileManagerXml, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                        &kFileManagerVTable, self},
        [self] { self->answer_held(); });
}

FileManagerPeer::~FileManagerPeer() = default;

bool FileManagerPeer::ready() const { return impl_->peer->ready(); }

std::vector<FileManagerPeer::Call> FileManagerPeer::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

void FileManagerPeer::release() {
    Impl* self = impl_.get();
    impl_->peer->invoke([self] { self->answer_held(); });
}

}  // namespace testsupport
