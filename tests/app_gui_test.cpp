// The program's own pages on a real display (ctest label "gui", under
// xvfb-run): the embedded main page reaches the command dispatcher through the
// bridge under its content security policy, and a second launch of the real
// program hands over to the running one.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "app.h"
#include "commands.h"
#include "context.h"
#include "support/processes.h"
#include "support/gtk_probe.h"
#include "support/temp_home.h"
#include "support/x11_windows.h"

namespace fs = std::filesystem;
namespace fw = platform::framework;
using namespace testsupport::gtk;

namespace {

class ProgramGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (!GtkApp::display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
    }
};

// Counts the viewable windows titled `title` on the display.
int viewable_windows(const char* title) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return -1;
    const int found = testsupport::viewable_titled(d, title);
    XCloseDisplay(d);
    return found;
}

pid_t launch(const fs::path& home, const char* argument = nullptr) {
    testsupport::ChildEnvironment environment({{"HOME", home.string()}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    char* const argv[] = {const_cast<char*>(KELVOR_PROGRAM), const_cast<char*>(argument), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(KELVOR_PROGRAM, argv, environment.envp());
        ::_exit(127);
    }
    return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

}  // namespace

TEST_F(ProgramGui, TheMainPageReachesTheDispatcherThroughTheBridge) {
    testsupport::TempHome home;
    ::setenv("XDG_DATA_HOME", (home.home() / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.home() / "xdg-cache").c_str(), 1);

    auto state = std::make_shared<app::AppState>();
    state->settings = config::load_config();
    // The page asks for the account status first, as start-up would have it.
    state->auth = auth::AuthState::create();
    auto shared_context = std::make_shared<const context::Context>(context::inner());
    fw::Context ctx = context::framework_context(shared_context);
    auto main_window = ctx.windows.at(0);
    ASSERT_EQ(main_window.label, "main");
    EXPECT_FALSE(main_window.visible) << "the main window starts hidden";

    std::vector<std::string> policies;
    std::mutex policies_mutex;
    auto serve = ctx.serve;
    ctx.serve = [&, serve](std::string_view path, std::string_view origin) {
        auto r = serve(path, origin);
        for (auto& [k, v] : r.headers)
            if (k == "Content-Security-Policy") {
                std::lock_guard lock(policies_mutex);
                policies.push_back(v);
            }
        return r;
    };

    fw::Callbacks callbacks;
    callbacks.invoke = commands::dispatch;
    callbacks.run_event = app::on_run_event;
    callbacks.window_event = app::on_window_event;
    GtkApp gtk(std::move(ctx), callbacks);
    gtk.manage<app::AppState>(state);

    std::string status;
    std::optional<Snapshot> shot;
    std::thread driver([&] {
        eventually([&] { return gtk.window_exists("main"); });
        gtk.show_window("main");
        // A fresh user: once the account status and the settings have come
        // back through the bridge, the page leaves its splash for sign-in.
        eventually([&] {
            auto s = evaluate(gtk, "main", "(document.querySelector('h1')||{}).textContent || 'none'");
            return s && *s != "none";
        });
        status = evaluate(gtk, "main", "document.querySelector('h1').textContent").value_or("");
        // The first paint of a freshly shown window may still be on its way.
        for (int attempt = 0; attempt < 50 && !shot; ++attempt) {
            shot = snapshot(gtk, "main", (fs::current_path() / "main_page.png").string(), /*quiet=*/true);
            if (!shot) std::this_thread::sleep_for(100ms);
        }
        // An exit request with the restart code is never prevented.
        gtk.request_exit(fw::kRestartCode);
    });
    gtk.run();
    driver.join();

    EXPECT_EQ(status, "Sign in to Tovira");
    ASSERT_FALSE(policies.empty());
    EXPECT_NE(policies.front().find("script-src 'self' 'sha256-"), std::string::npos) << policies.front();
    EXPECT_NE(policies.front().find("frame-ancestors 'none'"), std::string::npos);
    ASSERT_TRUE(shot);
    EXPECT_GT(shot->width, 0);
}

TEST_F(ProgramGui, ASecondLaunchExitsAtOnceAndTheFirstShowsItsWindow) {
    testsupport::TempHome home;
    // Onboarding done: the main window starts hidden.
    const fs::path settings = home.settings();
    {
        auto c = config::load_config();
        c.onboarding.completed = true;
        ASSERT_TRUE(config::save_config(c));
    }
    const int before = viewable_windows("Tovira");
    pid_t first = launch(home.home());
    ASSERT_TRUE(eventually([&] {
        return testsupport::read_file(settings / "logs/app.log").find("Kelvor Voice Agent started") != std::string::npos;
    })) << testsupport::read_file(settings / "logs/app.log");
    EXPECT_EQ(viewable_windows("Tovira"), before);
    const std::string log_before = testsupport::read_file(settings / "logs/app.log");

    pid_t second = launch(home.home());
    auto status = wait_exit(second, 30s);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(eventually([&] { return viewable_windows("Tovira") == before + 1; }))
        << "the running instance did not show its main window";
    // The second launch wrote nothing: not even a launch line. (The first
    // instance's own threads may still be logging; they are not the second's.)
    const std::string log_after = testsupport::read_file(settings / "logs/app.log");
    EXPECT_TRUE(log_after.starts_with(log_before));
    EXPECT_EQ(log_after.find("(pid " + std::to_string(second) + ")"), std::string::npos) << log_after;
    size_t launches = 0;
    for (size_t at = 0; (at = log_after.find("Kelvor Voice Agent launching", at)) != std::string::npos; ++at) ++launches;
    EXPECT_EQ(launches, 1u) << log_after;

    ::kill(first, SIGTERM);
    EXPECT_TRUE(wait_exit(first, 10s));
}

// Started at login by the autostart entry, even on the first run (whose
// set-up window shows when the user starts the program), no window shows and
// the keyboard focus stays with the application the user is in.
TEST_F(ProgramGui, AStartAtLoginShowsNoWindowAndLeavesTheFocusAlone) {
    testsupport::TempHome home;
    const fs::path settings = home.settings();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    // The user's application: a window of its own holding the focus.
    Window user = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
    XStoreName(d, user, "The user's editor");
    XMapWindow(d, user);
    XSync(d, False);
    ASSERT_TRUE(eventually([&] {
        XWindowAttributes a;
        return XGetWindowAttributes(d, user, &a) && a.map_state == IsViewable;
    }));
    XSetInputFocus(d, user, RevertToParent, CurrentTime);
    XSync(d, False);
    const int before = viewable_windows("Tovira");

    pid_t pid = launch(home.home(), "--at-login");
    ASSERT_TRUE(eventually([&] {
        return testsupport::read_file(settings / "logs/app.log").find("Kelvor Voice Agent started") != std::string::npos;
    }, 60s)) << testsupport::read_file(settings / "logs/app.log");
    // A window would map within moments of the set-up: give it a while.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(viewable_windows("Tovira"), before);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    EXPECT_EQ(focus, user) << "the keyboard focus moved to window " << focus;

    ::kill(pid, SIGTERM);
    EXPECT_TRUE(wait_exit(pid, 10s));
    XDestroyWindow(d, user);
    XCloseDisplay(d);
}

TEST_F(ProgramGui, SigtermRunsTheQuitPathOnceAndLeavesNothingHalfWritten) {
    testsupport::TempHome home;
    const fs::path settings = home.settings();
    pid_t pid = launch(home.home());
    ASSERT_TRUE(eventually([&] {
        return testsupport::read_file(settings / "logs/app.log").find("Kelvor Voice Agent started") != std::string::npos;
    })) << testsupport::read_file(settings / "logs/app.log");
    ASSERT_TRUE(fs::exists(settings / "instance.sock"));
    // The settings the first run wrote just before the signal.
    const std::string written = testsupport::read_file(settings / "config.json");

    ::kill(pid, SIGTERM);
    auto status = wait_exit(pid, 10s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0);

    const std::string log = testsupport::read_file(settings / "logs/app.log");
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Quit requested by the system (SIGTERM)"), 1u) << log;
    EXPECT_EQ(count("App exiting (user requested quit)"), 1u) << log;
    EXPECT_FALSE(fs::exists(settings / "instance.sock"));
    EXPECT_EQ(testsupport::read_file(settings / "config.json"), written);
    EXPECT_TRUE(config::read_record(config::Json::parse(written)));
    for (const auto& e : fs::recursive_directory_iterator(home.home()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}
