// The background sync loop on a scripted clock, and `sync_now` as the page
// calls it.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "auth.h"
#include "config.h"
#include "support/auth_env.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "sync.h"

namespace sync_background_test {

using testsupport::AuthEnv;
using testsupport::FakePlatform;
using testsupport::ServerResponse;
using Json = nlohmann::ordered_json;
using std::chrono::seconds;

namespace {

const std::string kEmail = "bo@example.com";

// A loop environment that records what happens: each sleep is one step of
// the script (true goes on), each pass answers the next scripted result.
struct Script {
    // One shared list for sleeps, passes and events, so a test checks their order as well as their
    // number. Questions to signed_in are not logged: a signed-out wake-up shows only as two sleeps
    // in a row.
    std::vector<std::string> log;
    std::deque<bool> signed_in;
    // `pass` takes the front without looking whether there is one, so a test must queue a result
    // for each signed-in wake-up it scripts.
    std::deque<settings_sync::PassResult> results;
    // Counts the sleeps that answer true. The loop then makes one more, which is logged and ends
    // it, so 3 gives four "sleep" entries.
    std::size_t sleeps_left = 0;

    // The callbacks hold `this`, so the Script must outlive the loop that runs on them.
    settings_sync::LoopEnv env() {
        settings_sync::LoopEnv e;
        e.sleep = [this](seconds s) {
            log.push_back("sleep " + std::to_string(s.count()));
            if (sleeps_left == 0) return false;
            --sleeps_left;
            return true;
        };
        e.signed_in = [this] {
            // An exhausted queue reads as signed out, so wake-ups beyond the script run no pass.
            const bool in = signed_in.empty() ? false : signed_in.front();
            if (!signed_in.empty()) signed_in.pop_front();
            return in;
        };
        e.pass = [this] {
            log.push_back("pass");
            auto r = std::move(results.front());
            results.pop_front();
            return r;
        };
        e.emit_config_changed = [this] { log.push_back("config-changed"); };
        return e;
    }
};

}  // namespace

TEST(SyncBackgroundLoop, SignedOutItOnlyWakesEvery600Seconds) {
    testsupport::LogCapture logs;
    Script script;
    script.sleeps_left = 3;
    script.signed_in = {false, false, false};
    settings_sync::run_loop(script.env());
    EXPECT_EQ(script.log, (std::vector<std::string>{"sleep 20", "sleep 600", "sleep 600", "sleep 600"}));
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("[sync]"), std::string::npos) << r.message;
}

// Trace: after 20 s signed in, a pass without changes; after 600 s signed out, no pass; after 600
// s signed in, the second pass, whose true flag brings "config-changed" although its outcome is an
// error; the fourth sleep ends the loop.
TEST(SyncBackgroundLoop, PassesAfter20sThenEvery600sAndTellsOfChangedSettings) {
    testsupport::LogCapture logs;
    Script script;
    script.sleeps_left = 3;
    script.signed_in = {true, false, true};
    script.results.push_back({std::string("pushed local config"), false});
    // Settings applied, then the push failed: the windows still hear of it.
    script.results.push_back(
        {std::unexpected(std::string("pulled newer remote config, but the push failed: platform unreachable")), true});
    settings_sync::run_loop(script.env());
    EXPECT_EQ(script.log, (std::vector<std::string>{"sleep 20", "pass", "sleep 600", "sleep 600", "pass",
                                                    "config-changed", "sleep 600"}));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[sync] pushed local config"));
    EXPECT_TRUE(logs.contains(logging::Level::Debug,
                              "[sync] did not complete: pulled newer remote config, but the push failed"));
    // A pass that fails is logged at Debug, so being offline puts no warnings in the log.
    EXPECT_TRUE(logs.messages(logging::Level::Warn).empty());
}

TEST(SyncBackgroundLoop, TheQuitEndsTheFirstWait) {
    Script script;
    script.sleeps_left = 0;
    settings_sync::run_loop(script.env());
    EXPECT_EQ(script.log, std::vector<std::string>{"sleep 20"});
}

namespace {

struct App {
    AuthEnv env;
    // The same object is handed to `manage`, so a test sees through `state` what a command
    // changed.
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    App(bool signed_in) {
        if (signed_in) env.seed_session(kEmail, true);
        state->auth = auth::AuthState::create();
        state->settings = config::AppConfig::make_default_for_ram(16ull << 30);
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(config::save_config(state->settings));
        env.app.manage<app::AppState>(state);
    }
};

}  // namespace

TEST(SyncNowCommand, SignedOutIsRefusedWithTheSentence) {
    App a(false);
    const auto answer = testsupport::call_command(a.env.app, "sync_now");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Sign in to sync your settings across devices");
    // The refusal comes before any request reaches the platform.
    EXPECT_EQ(a.env.platform.count("/v1/sync"), 0u);
}

TEST(SyncNowCommand, TellsTheWindowsWhenItSavedPulledSettings) {
    App a(true);
    // The remote time is far beyond the present in seconds, so this document counts as newer than
    // the local settings.
    a.env.platform.set_sync_doc(kEmail, R"({"updated_at":99999999999,"updated_by":"phone","default_style":"casual"})");
    const auto answer = testsupport::call_command(a.env.app, "sync_now");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, "pulled newer remote config \u00b7 pushed");
    EXPECT_EQ(a.state->settings_copy().style, "casual");
    // Told before the answer, so that the page that asked edits the new
    // settings, never the ones it had.
    EXPECT_EQ(a.env.events_named("config-changed").size(), 1u);

    // A pass that saves nothing tells nothing.
    const auto again = testsupport::call_command(a.env.app, "sync_now");
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value, "pushed local config");
    // The count runs over the whole test: still 1 means that the second pass added no event.
    EXPECT_EQ(a.env.events_named("config-changed").size(), 1u);
}

TEST(SyncNowCommand, WaitsForAPassUnderWayAndAnswersWithItsOwn) {
    App a(true);
    // The running pass pulls a document whose push is refused; the command's
    // own pass pushes fine afterwards.
    a.env.platform.set_sync_doc(kEmail, R"({"updated_at":1,"updated_by":"phone"})");
    // The first GET answers 404 only after 400 ms, which holds that pass open while the command
    // starts. The pass then goes on to its push, which gets the 500.
    a.env.platform.fail_next("GET", "/v1/sync",
                             FakePlatform::slow(std::chrono::milliseconds(400), ServerResponse::json("", 404)));
    a.env.platform.fail_next("PUT", "/v1/sync", FakePlatform::server_error(500));
    // launch::async gives the pass its own thread at once; a deferred one would not start before
    // get(). Should an ASSERT return early, the future's destructor still waits for the pass
    // before `a` goes.
    auto running = std::async(std::launch::async, [&] { return settings_sync::sync_pass(*a.state); });
    // The running pass must have made its request first, or the command could use up the two
    // scripted failures itself.
    ASSERT_TRUE(testsupport::eventually([&] { return a.env.platform.count("/v1/sync") >= 1; }));
    const auto answer = testsupport::call_command(a.env.app, "sync_now");
    const auto first = running.get();
    ASSERT_FALSE(first.outcome);
    EXPECT_EQ(first.outcome.error(), "sync push failed: HTTP 500 Internal Server Error");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, "pushed local config");
    // Two pushes were tried, and only the accepted one is listed.
    EXPECT_EQ(a.env.platform.sync_puts(kEmail).size(), 1u);
}

}  // namespace sync_background_test
