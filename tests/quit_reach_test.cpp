// Work that outlives the quit never reaches the application after it is
// gone: the summary panel's message timer and its Copy and Replace, the
// clearer-version offer's watch, the learned-word card's services and the
// meeting upload thread's environment. Each case opens its window, quits as
// the program does (the sessions close, then the application is destroyed)
// and lets the window end. The application lives in storage of the test's
// own that is overwritten once it is destroyed: any later call through it
// crashes at once, with or without the sanitizers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

#include "app.h"
#include "app_session.h"
#include "auth.h"
#include "dictsave.h"
#include "hooks.h"
#include "meeting/session.h"
#include "meeting/upload_api.h"
#include "platform/headless.h"
#include "refine.h"
#include "summarize.h"
#include "support/auth_env.h"
#include "support/eventually.h"

namespace quit_reach_test {

using namespace std::chrono_literals;
namespace fw = platform::framework;
namespace live = summarize::live;
using QJson = nlohmann::json;

class GoneApp {
public:
    GoneApp() { app_ = new (storage_) fw::HeadlessApp(fw::Context{}, fw::Callbacks{}); }
    GoneApp(const GoneApp&) = delete;
    GoneApp& operator=(const GoneApp&) = delete;
    fw::HeadlessApp& app() { return *app_; }
    // The program's quit after its event loop: the sessions close (waiting
    // for the uses in hand), then the application goes.
    void quit() {
        if (!app::close_sessions(*app_, 10s)) std::_Exit(3);
        app_->~HeadlessApp();
        std::memset(storage_, 0xA5, sizeof storage_);
    }

private:
    alignas(fw::HeadlessApp) unsigned char storage_[sizeof(fw::HeadlessApp)];
    fw::HeadlessApp* app_ = nullptr;
};

// The summary panel shows a message; its 3 s hide comes after the quit.
[[noreturn]] void summary_message_timer() {
    std::function<void()> hide_later;
    live::panel::set_message_timer_for_tests(
        [&](std::chrono::milliseconds, std::function<void()> fn) { hide_later = std::move(fn); });
    GoneApp g;
    live::panel::message(g.app(), 7, "Couldn\u2019t summarize this.");
    if (!hide_later) std::_Exit(2);
    g.quit();
    hide_later();
    std::_Exit(0);
}

// A summary is on the panel; Copy and Replace are pressed after the quit
// (a click that reached the panel as the program went).
[[noreturn]] void summary_buttons() {
    hooks::slots().clipboard_set_text = [](std::string_view) { return true; };
    GoneApp g;
    g.quit();
    for (auto press : {&live::panel::press_copy, &live::panel::press_replace}) {
        live::store_shown(live::Shown{live::Picked{}, "The plan is ready.", &g.app(), 9});
        live::PANEL_GENERATION = 9;
        press();
        if (!live::wait_idle_for_tests(10s)) std::_Exit(2);
    }
    std::_Exit(0);
}

// A clearer version is offered; its showing ends after the quit.
[[noreturn]] void refine_watch() {
    testsupport::AuthEnv env;
    const std::string token = env.seed_session("a@example.com");
    refine::set_timing_for_tests({300ms, 10ms});
    env.platform.set_tool_answer("/v1/refine", {{"changed", true}, {"text", "See you tomorrow!"}, {"refine_id", "r1"}});
    stt::StyleContext style;
    style.style = "casual";
    auto body = refine::request_body("see you tomorrow", "see you tomorrow", style, "en", "d-1", std::nullopt);
    if (!body) std::_Exit(2);
    GoneApp g;
    const uint64_t before = refine::REFINE_GENERATION.load();
    refine::offer(g.app(), auth::server_url(), secret::SecretString(token), *body, "see you tomorrow", agent::Target{});
    if (!testsupport::eventually([&] { return refine::REFINE_GENERATION.load() != before; })) std::_Exit(2);
    g.quit();
    if (!refine::wait_idle_for_tests(20s)) std::_Exit(4);
    std::_Exit(0);
}

// The learned-word card's services, used by its committer, an Undo and a
// platform deletion after the quit.
[[noreturn]] void learned_word_card() {
    GoneApp g;
    dictsave::Services s = dictsave::app_services(g.app());
    g.quit();
    if (s.ready && s.ready()) std::_Exit(2);  // later words are kept at once
    s.post_main([] {});
    s.changed();
    s.failed(dictsave::Pending{"Tallinn", std::nullopt, {}, std::nullopt, 1}, "the disk is full");
    std::_Exit(0);
}

// The meeting upload thread's environment after the quit.
[[noreturn]] void meeting_upload_env() {
    GoneApp g;
    meeting::upload::AppUploadEnv env(g.app());
    g.quit();
    (void)env.api();
    if (!env.is_live("m-1")) std::_Exit(2);  // nothing is changed on a meeting's behalf
    env.publish(meeting::session::MeetingSession{});
    std::_Exit(0);
}

TEST(QuitReach, NoWindowReachesTheApplicationAfterItIsGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(summary_message_timer(), ::testing::ExitedWithCode(0), "") << "the summary's message timer";
    EXPECT_EXIT(summary_buttons(), ::testing::ExitedWithCode(0), "") << "the summary's Copy and Replace";
    EXPECT_EXIT(refine_watch(), ::testing::ExitedWithCode(0), "") << "the clearer version's watch";
    EXPECT_EXIT(learned_word_card(), ::testing::ExitedWithCode(0), "") << "the learned-word card's services";
    EXPECT_EXIT(meeting_upload_env(), ::testing::ExitedWithCode(0), "") << "the meeting upload thread";
}

}  // namespace quit_reach_test
