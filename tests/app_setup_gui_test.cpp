// The real program's start on a virtual display with a real Secret Service
// (ctest entry AppSetupGui: support/with-keyring.sh around xvfb-run): every
// step of the set-up leaves its line in the log in order, the workers it
// starts run, and the program ends cleanly both on SIGTERM and from the
// menu's Quit, leaving no process, socket or temporary file behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "meeting.h"
#include "platform/gtk_app.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/sni_watcher.h"
#include "support/temp_home.h"
#include "tray.h"

namespace {

namespace fs = std::filesystem;
namespace ms = meeting::session;
using namespace std::chrono_literals;

// Runs the built program as a child process in a throwaway home. The helpers share pid_ and
// children_ and need one order: seed() before launch(), since the set-up acts on what it finds at
// start; expect_workers_running() before the quit, since it fills children_; then wait_exit(), and
// expect_nothing_left() last.
class AppSetupGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::framework::GtkApp::display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus || std::string_view(bus).starts_with("disabled:"))
            GTEST_SKIP() << "no session bus (run under tests/support/with-keyring.sh)";
        bus_ = bus;
        // launch() passes this directory as TMPDIR, and expect_nothing_left() iterates over it,
        // which throws if it does not exist.
        fs::create_directories(tmp());
        fs::create_directories(home.home() / ".config/autostart");
    }
    void TearDown() override {
        // waitpid with WNOHANG gives 0 while the program still runs, so the kill is for a test
        // that stopped early. wait_exit() sets pid_ to -1 after reaping, and waitpid(-1) would
        // mean whichever child comes first, hence the check.
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (pid_t p : children_) ::kill(p, SIGKILL);
    }

    fs::path tmp() const { return home.home() / "tmp"; }
    fs::path log_file() const { return home.data() / "app.log"; }
    std::string log() const { return testsupport::read_file(log_file()); }

    // A second-run state worth a set-up: a log line and a recording older
    // than the 30-day retention, a meeting that recorded nothing, and a login
    // item that starts another copy; onboarding not completed.
    void seed() {
        auto c = config::load_config();
        c.historyRetentionDays = 30;
        c.onboarding.completed = false;
        ASSERT_TRUE(config::save_config(c));
        // The first line is dated 2020, far past the 30 days set above; the second is not JSON and
        // has no date. One has to go and one has to stay, which expect_every_step_in_order()
        // checks in both the log and the file.
        testsupport::write_file(config::persistent_data_dir() / "dictation.jsonl",
                                "{\"ts\":\"2020-01-01T00:00:00Z\",\"text\":\"old\"}\nkept\n");
        fs::create_directories(meeting::meetings_dir());
        meeting::MeetingStore store(meeting::meetings_dir());
        ms::MeetingSession empty;
        empty.id = "mtg-empty";
        empty.title = "Meeting";
        empty.startedAt = "2026-01-01T10:00:00";
        empty.status = ms::SessionStatus::Finalized;
        ASSERT_TRUE(store.save(empty));
        testsupport::write_file(home.home() / ".config/autostart" / (std::string(tray::kBundleId) + ".desktop"),
                                "[Desktop Entry]\nExec=/elsewhere/kelvor-voice-agent\n");
    }

    // Starts the program and returns once “started”, the last of the expected steps, is in the
    // log, so that callers can check the whole sequence at once.
    void launch() {
        // Built before the fork, so that the child has nothing to do but execve and _exit: after a
        // fork in a process with threads, allocating memory in the child can deadlock.
        testsupport::ChildEnvironment env({{"HOME", home.home().string()},
                                           {"XDG_CONFIG_HOME", (home.home() / ".config").string()},
                                           {"XDG_DATA_HOME", (home.home() / ".local/share").string()},
                                           {"XDG_CACHE_HOME", (home.home() / ".cache").string()},
                                           {"TMPDIR", tmp().string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus_}});
        char* const argv[] = {const_cast<char*>(KELVOR_PROGRAM), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execve(KELVOR_PROGRAM, argv, env.envp());
            ::_exit(127);
        }
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(testsupport::eventually([&] { return log().find("Kelvor Voice Agent started") != std::string::npos; },
                                            90s))
            << log();
    }

    // Polls every 20 ms and gives the exit code, or 128 plus the signal number if a signal ended
    // the program: SIGKILL, 9, reads as 137. When the limit passes it gives nullopt and leaves
    // pid_ set, so that TearDown() can still kill the program.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // The names of the program's threads.
    std::set<std::string> threads() const {
        std::set<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid_) / "task", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::string name = testsupport::read_file(it->path() / "comm");
            // comm ends with a newline that would spoil the comparison by name. The kernel cuts
            // names to 15 characters; “meeting-upload” has 14 and “settings-sync” 13, so both
            // appear whole.
            if (!name.empty() && name.back() == '\n') name.pop_back();
            names.insert(name);
        }
        return names;
    }

    // Every process descending from the program, now.
    std::vector<pid_t> descendants() const {
        std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid)
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = testsupport::read_file(it->path() / "stat");
            // The command name stands in parentheses and may itself hold spaces and “)”, so the
            // fields are read from after the last one: “42 (a) b) S 7” gives state S and parent 7.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
            parents.emplace_back(std::atoi(name.c_str()), ppid);
        }
        // A breadth-first walk: found grows while the loop goes over it, by index because
        // push_back may move the elements. With program 10 and pairs (11,10) and (12,11) it
        // becomes 10, 11, 12, and the program itself is then taken off. A process whose parent has
        // already exited has been given another parent and is not reached.
        std::vector<pid_t> found{pid_};
        for (size_t i = 0; i < found.size(); ++i)
            for (auto [p, pp] : parents)
                if (pp == found[i]) found.push_back(p);
        found.erase(found.begin());
        return found;
    }

    static bool alive(pid_t p) {
        // A zombie, state Z, has ended and merely waits to be reaped, so it counts as gone. The
        // state letter stands two characters after the closing parenthesis.
        const std::string stat = testsupport::read_file(fs::path("/proc") / std::to_string(p) / "stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    }

    // What the quit must leave: no process of the program's, no socket,
    // pid file or temporary file.
    void expect_nothing_left() {
        // Helper processes may end a little after the program, hence the wait. Their pids were
        // noted before the quit: once the program is gone, the parent links that descendants()
        // follows are gone too.
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                for (pid_t p : children_)
                    if (alive(p)) return false;
                return true;
            },
            15s))
            << "a child process of the program is still running";
        EXPECT_FALSE(fs::exists(home.settings() / "instance.sock"));
        EXPECT_FALSE(fs::exists(home.settings() / "sidecars.json"));
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(tmp())) left.push_back(e.path().string());
        EXPECT_TRUE(left.empty()) << left.front();
        for (const auto& e : fs::recursive_directory_iterator(home.home())) {
            const std::string name = e.path().filename().string();
            EXPECT_FALSE(name.ends_with(".tmp") || name.find(".tmp.") != std::string::npos || e.is_socket())
                << e.path();
        }
    }

    // Every set-up step's line, in the order the steps run.
    void expect_every_step_in_order() {
        const std::string text = log();
        const char* const steps[] = {
            "Kelvor Voice Agent launching",
            "[startup] speech servers of an earlier run reaped",
            "[startup] learned-word committer started",
            "[startup] selection-chip watcher started",
            "[startup] microphone warm-up asked for",
            "[data] retention 30d: removed 0 recordings, 1 log lines",
            "[meeting] removed 1 meeting(s) that recorded nothing",
            "[startup] meeting uploads started",
            "[startup] menu-bar item created",
            "[window] full screen allowed=true",
            "[startup] CommandOrControl+Shift+M opens the main window",
            "[startup] menu-bar application",
            "[overlay] ",
            "[startup] meeting helper ready",
            "[startup] trigger keys configured",
            "[startup] speech engine ready",
            "[startup] first run — the main window shows",
            "[startup] audio-level meter started",
            "[autostart] not running from an installed .app",
            "INFO  Kelvor Voice Agent started",
        };
        // Each search starts just past the start of the previous match, so a line logged only
        // before its turn fails the test, while unrelated lines in between do no harm. “[overlay]
        // ” is a bare prefix and matches the first overlay line after the menu-bar application
        // step. The counts in the retention and meeting lines follow from what seed() stored.
        size_t at = 0;
        for (const char* step : steps) {
            const size_t found = text.find(step, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << text;
            at = found + 1;
        }
        EXPECT_EQ(text.find("Failed to register open-settings hotkey"), std::string::npos) << text;
        EXPECT_EQ(text.find("[auth] could not read the device token"), std::string::npos) << text;
        EXPECT_EQ(testsupport::read_file(config::persistent_data_dir() / "dictation.jsonl"), "kept\n");
    }

    // The workers the set-up starts run, and the processes the program
    // started by now are noted.
    void expect_workers_running() {
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                const auto names = threads();
                return names.contains("meeting-upload") && names.contains("settings-sync");
            },
            20s))
            << "threads: " << [&] {
                   std::string all;
                   for (const auto& n : threads()) all += n + " ";
                   return all;
               }();
        // The web views' processes come up with the windows.
        testsupport::eventually([&] { return !descendants().empty(); }, 20s);
        // The wait above ends at the first descendant; this pause gives others time to start, so
        // that the snapshot can hold them too.
        std::this_thread::sleep_for(1s);
        children_ = descendants();
        // The web views' processes at least.
        std::string names;
        for (pid_t p : children_) names += testsupport::command_line_of(p) + "\n";
        // With an empty list expect_nothing_left() would pass without having looked at a single
        // process.
        EXPECT_FALSE(children_.empty());
        RecordProperty("children", names);
    }

    testsupport::TempHome home;
    std::string bus_;
    // Stays -1 while there is no program to wait for: before launch() and after wait_exit() has
    // reaped it.
    pid_t pid_ = -1;
    std::vector<pid_t> children_;
};

TEST_F(AppSetupGui, EveryStepRunsInOrderAndSigtermLeavesNothing) {
    seed();
    launch();
    expect_workers_running();
    expect_every_step_in_order();

    ::kill(pid_, SIGTERM);
    const auto status = wait_exit(30s);
    ASSERT_TRUE(status) << "the program did not end\n" << log();
    // Zero shows that the program handled the signal and left through its own exit path; killed by
    // SIGTERM, 15, it would read 143.
    EXPECT_EQ(*status, 0) << log();
    const std::string text = log();
    EXPECT_NE(text.find("Quit requested by the system (SIGTERM)"), std::string::npos) << text;
    EXPECT_NE(text.find("App exiting (user requested quit)"), std::string::npos) << text;
    expect_nothing_left();
}

TEST_F(AppSetupGui, TheMenusQuitEndsTheProgramAndLeavesNothing) {
    // Created before launch(), so that a watcher is already on the bus when the program creates
    // its menu-bar item during the set-up.
    testsupport::SniWatcher watcher(bus_);
    ASSERT_TRUE(watcher.ready());
    seed();
    launch();
    expect_workers_running();
    expect_every_step_in_order();

    auto service = watcher.wait_for_item(60s);
    ASSERT_TRUE(service) << "the menu-bar item never registered\n" << log();
    testsupport::PanelClient panel(bus_, *service);
    std::optional<testsupport::MenuEntry> menu;
    // The menu may not be readable as soon as the item registers, so the layout is asked for until
    // it comes. The lambda stores it in menu, which the lookup below searches.
    ASSERT_TRUE(testsupport::eventually([&] { return (menu = panel.layout()).has_value(); }, 20s));
    const auto* quit = testsupport::PanelClient::find(*menu, "Quit Tovira");
    ASSERT_TRUE(quit);
    ASSERT_TRUE(panel.click(quit->id));

    const auto status = wait_exit(30s);
    ASSERT_TRUE(status) << "the program did not end\n" << log();
    EXPECT_EQ(*status, 0) << log();
    const std::string text = log();
    EXPECT_NE(text.find("Quit requested from tray menu"), std::string::npos) << text;
    EXPECT_NE(text.find("App exiting (user requested quit)"), std::string::npos) << text;
    expect_nothing_left();
}

}  // namespace
