// The program as `cmake --install` lays it out under a prefix, started from
// there on a display: it shows its window, starts the accessibility helper
// and the whisper.cpp server from its companions' folder (nothing of the
// build tree is beside it), takes over an autostart entry that started the
// build tree, and the menu launcher starts it by its path.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/harness.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"
#include "support/x11_windows.h"
#include "tray.h"

namespace install_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using IJson = testsupport::Harness::Json;

// Runs `argv` with its output in `log`; its exit status, or -1 when it did
// not end within `limit` (it is killed then).
int run_to_end(const std::vector<std::string>& argv, const fs::path& log, std::chrono::milliseconds limit) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}


// Live processes whose program file is `exe`.
std::vector<pid_t> running_program(const fs::path& exe) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(it->path() / "exe", link_ec) == exe) found.push_back(std::atoi(name.c_str()));
    }
    return found;
}

// A fresh folder inside `parent`, removed with everything in it.
class FolderIn {
public:
    explicit FolderIn(const fs::path& parent) {
        std::string name = (parent / "installed-XXXXXX").string();
        if (::mkdtemp(name.data())) path_ = name;
    }
    ~FolderIn() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    FolderIn(const FolderIn&) = delete;
    FolderIn& operator=(const FolderIn&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(InstalledProgramGui, StartsFromThePrefixWithItsWindowHelperAndSpeechServer) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) GTEST_SKIP() << "no display (run under xvfb-run)";

    // The install, from the build tree that holds this test's program, into
    // a prefix in that tree: a copy under /tmp would count as a passing one,
    // which Open at Login leaves alone.
    testsupport::TempDir home, scratch;
    const fs::path build = fs::path(KELVOR_PROGRAM).parent_path();
    FolderIn prefix(build / "tests");
    ASSERT_FALSE(prefix.path().empty());
    const fs::path install_log = scratch.path() / "install.out";
    ASSERT_EQ(run_to_end({"cmake", "--install", build.string(), "--prefix", prefix.path().string()}, install_log, 120s), 0)
        << testsupport::read_file(install_log);
    const fs::path program = prefix.path() / "bin/kelvor-voice-agent";
    const fs::path companions = prefix.path() / "lib/kelvor-voice-agent";
    for (const fs::path& p : {program, companions / "kelvor-accessibility", companions / "whisper-server"})
        EXPECT_EQ(::access(p.c_str(), X_OK), 0) << p;
    EXPECT_TRUE(fs::is_regular_file(companions / "mlx_stt_server.py"));
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / "share/icons/hicolor/32x32/apps/com.kelvor.voice-agent.png"));
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / "share/icons/hicolor/scalable/apps/com.kelvor.voice-agent.svg"));
    // Only the program is in bin: nothing there is found "beside" it.
    std::vector<std::string> in_bin;
    for (const auto& e : fs::directory_iterator(prefix.path() / "bin")) in_bin.push_back(e.path().filename().string());
    EXPECT_EQ(in_bin, std::vector<std::string>{"kelvor-voice-agent"});
    // The menu launcher starts the installed program by its path, with its icon.
    const std::string launcher =
        testsupport::read_file(prefix.path() / "share/applications/com.kelvor.voice-agent.desktop");
    EXPECT_NE(launcher.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << launcher;
    EXPECT_NE(launcher.find("\nIcon=com.kelvor.voice-agent\n"), std::string::npos) << launcher;
    EXPECT_TRUE(launcher.starts_with("[Desktop Entry]\n")) << launcher;

    // A user who chose on-device dictation and has a model: the start-up
    // starts the speech server.
    {
        testsupport::Harness h(home.path(), {{"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER}});
        IJson saved = h.call("main", "set_mode", {{"mode", "local"}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        ASSERT_EQ(h.finish(60s), 0);
    }
    const fs::path support = home.path() / "Library/Application Support/kelvor-voice-agent";
    const fs::path model = support / "models/ggml-base.bin";
    testsupport::write_tiny_whisper_model(model, {" Installed."});

    // Open at Login was turned on while the user tried the build tree: the
    // installed copy takes the entry over, to start itself hidden.
    const bool passing_place = tray::transient_location(prefix.path());
    const fs::path entry = home.path() / ".config/autostart/com.kelvor.voice-agent.desktop";
    testsupport::write_file(entry, *tray::desktop_entry_text(KELVOR_PROGRAM));

    const int windows_before = testsupport::viewable_titled(display, "Tovira");
    // Nothing points the program at its companions.
    testsupport::ChildEnvironment environment({{"HOME", home.path().string()},
                                               {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                               {"WHISPER_CPP_PATH", std::nullopt},
                                               {"KELVOR_ACCESSIBILITY_HELPER", std::nullopt},
                                               {"XDG_CONFIG_HOME", std::nullopt},
                                               {"KELVOR_LOG", "debug"}});
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const fs::path out = scratch.path() / "program.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // Started from a folder that holds nothing of it.
        if (::chdir(scratch.path().c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv, environment.envp());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const fs::path app_log = support / "logs/app.log";
    auto log = [&] { return testsupport::read_file(app_log); };

    // Its window: a first run shows the set-up.
    EXPECT_TRUE(wait_for([&] { return testsupport::viewable_titled(display, "Tovira") > windows_before; }, 60s))
        << log() << testsupport::read_file(out);
    // Its helper answered (whether or not an accessibility bus does).
    EXPECT_TRUE(wait_for([&] {
        const std::string l = log();
        return l.find("[ax] accessibility helper") != std::string::npos ||
               l.find("[ax] no accessibility bus answers") != std::string::npos;
    }, 60s)) << log();
    EXPECT_EQ(log().find("is missing"), std::string::npos) << log();
    // Its speech server: the installed one, on the user's model.
    const fs::path server = companions / "whisper-server";
    EXPECT_TRUE(wait_for([&] { return !running_program(server).empty(); }, 60s)) << log();
    EXPECT_TRUE(wait_for([&] {
        return log().find("Found bundled whisper-server at \"" + server.string() + "\"") != std::string::npos;
    }, 10s)) << log();
    for (pid_t s : running_program(server))
        EXPECT_NE(testsupport::command_line_of(s).find(model.string()), std::string::npos);

    EXPECT_TRUE(wait_for([&] { return log().find("Kelvor Voice Agent started") != std::string::npos; }, 60s)) << log();
    if (!passing_place) {
        EXPECT_EQ(testsupport::read_file(entry), *tray::desktop_entry_text(program)) << log();
        EXPECT_NE(testsupport::read_file(entry).find(" --at-login\n"), std::string::npos);
    }

    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the installed program did not end at SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
    EXPECT_TRUE(wait_for([&] { return running_program(server).empty(); }, 10s));
    testsupport::kill_processes_mentioning(model.string());
    XCloseDisplay(display);
}

}  // namespace install_gui_test
