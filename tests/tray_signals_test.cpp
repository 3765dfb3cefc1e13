#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/headless.h"
#include "tray.h"

namespace fw = platform::framework;

namespace {

// Runs a headless application with the quit signals installed; `start`
// begins the quit, `during_quit` runs inside the quit path. Exits with 0 when
// the loop ended through exactly one quit path, else 1.
[[noreturn]] void run_quit(std::function<void(fw::AppHandle&)> start, std::function<void()> during_quit) {
    int quits = 0;
    fw::Callbacks callbacks;
    callbacks.run_event = [&](fw::AppHandle&, fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::ExitRequested || !tray::quit_requested()) return;
        ++quits;
        if (during_quit) during_quit();
    };
    fw::HeadlessApp app(fw::Context{}, callbacks);
    int code = 1;
    {
        tray::QuitSignals signals(app);
        app.post_to_main([&app, start] { start(app); });
        code = app.run();
    }
    std::_Exit(code == 0 && quits == 1 ? 0 : 1);
}

void sigterm() { ::kill(::getpid(), SIGTERM); }

}  // namespace

TEST(QuitSignalsDeathTest, ASignalRunsTheQuitPathOnceAndExitsZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_quit([](fw::AppHandle&) { sigterm(); }, nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_quit([](fw::AppHandle&) { ::kill(::getpid(), SIGINT); }, nullptr), ::testing::ExitedWithCode(0),
                "");
}

TEST(QuitSignalsDeathTest, ASignalDuringTheQuitPathEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Quit from a signal, then another signal while quitting.
    EXPECT_EXIT(run_quit([](fw::AppHandle&) { sigterm(); }, sigterm), ::testing::ExitedWithCode(128 + SIGTERM), "");
    // Quit from the menu, then a signal while quitting.
    EXPECT_EXIT(run_quit([](fw::AppHandle& app) { tray::request_quit(app); }, [] { ::kill(::getpid(), SIGHUP); }),
                ::testing::ExitedWithCode(128 + SIGHUP), "");
}
