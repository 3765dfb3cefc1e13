// Showing a file selected in the file manager: a FileManager1 peer of our own
// on a private bus, and the folder opened where no file manager answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/launcher.h"
#include "support/eventually.h"
#include "support/file_manager_peer.h"
#include "support/log_capture.h"
#include "support/sni_watcher.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using platform::launcher::RevealOptions;
using platform::launcher::Shown;
using testsupport::FileManagerPeer;

// Records the folders it is asked to open; fails when told to.
class FolderOpener : public platform::launcher::Launcher {
public:
    std::expected<void, std::string> open(const std::string& url) override {
        std::lock_guard lock(m);
        opened.push_back(url);
        if (refuse) return std::unexpected(std::string("could not start /usr/bin/xdg-open: No such file or directory"));
        return {};
    }
    std::vector<std::string> folders() {
        std::lock_guard lock(m);
        return opened;
    }
    bool refuse = false;

private:
    std::mutex m;
    std::vector<std::string> opened;
};

RevealOptions on(const std::string& address, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    RevealOptions o;
    o.bus_address = address;
    o.timeout = timeout;
    return o;
}

}  // namespace

TEST(Reveal, AFileManagerOnTheBusShowsTheFileByItsUri) {
    testsupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "no dbus-daemon";
    FileManagerPeer peer(bus.address(), FileManagerPeer::Mode::Answer);
    ASSERT_TRUE(peer.ready());
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "20240101-090000-café notes#1.md";
    testsupport::write_file(file, "# notes\n");
    FolderOpener opener;

    auto shown = platform::launcher::reveal_now(file, opener, on(bus.address()));
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, Shown::Selected);
    const auto calls = peer.calls();
    ASSERT_EQ(calls.size(), 1u);
    // One URI, its spaces, "#" and non-ASCII letters escaped.
    EXPECT_EQ(calls[0].uris,
              std::vector<std::string>{"file://" + dir.path().string() + "/20240101-090000-caf%C3%A9%20notes%231.md"});
    EXPECT_EQ(calls[0].startup_id, "");
    EXPECT_TRUE(opener.folders().empty()) << "a file manager answered: no folder as well";
}

// Where no file manager answers, the file's folder opens instead.
TEST(Reveal, WithoutAFileManagerTheFolderOpens) {
    testsupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "no dbus-daemon";
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "t.md";
    testsupport::write_file(file, "x");

    struct Case {
        const char* name;
        std::string address;
        std::optional<FileManagerPeer::Mode> peer;
    };
    const Case cases[] = {
        {"nobody owns the name", bus.address(), std::nullopt},
        {"the file manager refuses the call", bus.address(), FileManagerPeer::Mode::Refuse},
        {"no session bus at all", "disabled:", std::nullopt},
        {"a bus address nobody listens at", "unix:path=" + (dir.path() / "no-bus").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FileManagerPeer> peer;
        if (c.peer) {
            peer = std::make_unique<FileManagerPeer>(c.address, *c.peer);
            ASSERT_TRUE(peer->ready());
        }
        testsupport::LogCapture cap;
        FolderOpener opener;
        auto shown = platform::launcher::reveal_now(file, opener, on(c.address));
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(*shown, Shown::Folder);
        EXPECT_EQ(opener.folders(), std::vector<std::string>{dir.path().string()});
        EXPECT_TRUE(cap.contains(logging::Level::Info, "[launcher] no file manager shows " + file.string()));
        if (peer) EXPECT_EQ(peer->calls().size(), 1u);
    }
}

TEST(Reveal, FailuresAreOneSentenceAndLogged) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "t.md";

    // No file manager, and the folder cannot be opened either.
    {
        testsupport::LogCapture cap;
        FolderOpener opener;
        opener.refuse = true;
        auto shown = platform::launcher::reveal_now(file, opener, on("disabled:"));
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), "Couldn’t show " + file.string() +
                                     ": no file manager answered, and its folder could not be opened (could not start "
                                     "/usr/bin/xdg-open: No such file or directory).");
        EXPECT_TRUE(cap.contains(logging::Level::Warn, "[launcher] could not open the folder " + dir.path().string()));
    }

    // A file manager that does not answer in time: the wait ends, and no
    // folder doubles a window it may still show.
    testsupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "no dbus-daemon";
    FileManagerPeer stalled(bus.address(), FileManagerPeer::Mode::Hold);
    ASSERT_TRUE(stalled.ready());
    testsupport::LogCapture cap;
    FolderOpener opener;
    auto asked = std::async(std::launch::async, [&] {
        return platform::launcher::reveal_now(file, opener, on(bus.address(), std::chrono::milliseconds(300)));
    });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the wait was not bounded";
    auto shown = asked.get();
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "Couldn’t show " + file.string() + " in the file manager: it did not answer within 0.3 s.");
    EXPECT_TRUE(opener.folders().empty());
    EXPECT_EQ(stalled.calls().size(), 1u);
    EXPECT_TRUE(cap.contains(logging::Level::Warn, "[launcher] the file manager did not answer within 0.3 s"));
}

// The launcher's reveal returns at once: the asking runs on a thread of its
// own, here while the file manager still holds its answer.
TEST(Reveal, TheLauncherAsksInTheBackground) {
    testsupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "no dbus-daemon";
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "t.md";
    testsupport::write_file(file, "x");
    {
        FileManagerPeer peer(bus.address(), FileManagerPeer::Mode::Hold);
        ASSERT_TRUE(peer.ready());
        auto opener = std::make_shared<FolderOpener>();
        opener->set_reveal_options(on(bus.address(), std::chrono::seconds(30)));
        opener->reveal(file.string());
        // Returned while the file manager has not answered (it may not even
        // have been asked yet).
        EXPECT_TRUE(testsupport::eventually([&] { return peer.calls().size() == 1; }));
        peer.release();
        EXPECT_TRUE(opener->folders().empty());
    }

    // No file manager: the program launcher opens the folder, its one argument.
    const fs::path args = dir.path() / "args";
    const fs::path script = dir.path() / "opener";
    testsupport::write_file(script, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + args.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    auto launcher = platform::launcher::make_program_launcher(script.string());
    launcher->set_reveal_options(on(bus.address()));
    launcher->reveal(file.string());
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::read_file(args) == "1|" + dir.path().string(); }))
        << testsupport::read_file(args);
}
