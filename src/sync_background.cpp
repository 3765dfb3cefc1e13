// The background sync: one thread for the life of the program that runs a
// pass 20 s after the start and 600 s after the end of each pass while the
// user is signed in; and `sync_now`, the same pass on demand. Both tell the
// windows when a pass saved pulled settings.
#include "sync.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app.h"
#include "app_session.h"
#include "auth.h"
#include "logging.h"
#include "platform/framework.h"

namespace settings_sync {

namespace {

// The thread and its stop: the quit raises `stopping`, which ends a wait at
// once and stops a request in flight.
struct Background {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool started = false;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

Background& background() {
    static auto* b = new Background;  // outlives a thread left running at exit
    return *b;
}

bool stop_requested() {
    Background& b = background();
    std::lock_guard lock(b.mutex);
    return b.stopping;
}

// Waits `period` on the steady clock; a wake-up before its end goes back to
// waiting for what is left. False when the loop is to end.
bool sleep_unless_stopped(std::chrono::seconds period) {
    Background& b = background();
    const auto until = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(b.mutex);
    return !b.wake.wait_until(lock, until, [&b] { return b.stopping; });
}

// The application is reached only while the sessions are open.
void emit_config_changed(platform::framework::AppHandle& app) {
    app::AppUse use;
    if (!use) return;
    try {
        app.emit("config-changed", nullptr);
    } catch (const std::exception& e) {
        logging::debug("[sync] config-changed was not sent: {}", e.what());
    }
}

}  // namespace

void run_loop(const LoopEnv& env) {
    if (!env.sleep(kFirstPassDelay)) return;
    for (;;) {
        if (env.signed_in()) {
            const PassResult result = env.pass();
            if (result.settings_changed) env.emit_config_changed();
            if (result.outcome) logging::info("[sync] {}", *result.outcome);
            else logging::debug("[sync] did not complete: {}", result.outcome.error());
        }
        if (!env.sleep(kPassPeriod)) return;
    }
}

void start_background(platform::framework::AppHandle& app) {
    auto state = app.try_state<app::AppState>();
    if (!state) {
        logging::warn("[sync] could not start the background sync: {}", "the shared state is missing");
        return;
    }
    Background& b = background();
    std::lock_guard lock(b.mutex);
    if (b.started) return;

    LoopEnv env;
    env.sleep = sleep_unless_stopped;
    env.signed_in = [state] { return state->auth && state->auth->status().signed_in; };
    env.pass = [state] { return sync_pass(*state, stop_requested); };
    env.emit_config_changed = [&app] { emit_config_changed(app); };
    try {
        b.thread = logging::spawn_named("settings-sync", [env = std::move(env), ended = b.ended] {
            run_loop(env);
            ended->store(true);
        });
        b.started = true;
    } catch (const std::system_error& e) {
        logging::warn("[sync] could not start the background sync: {}", e.what());
    }
}

bool stop_background(std::chrono::milliseconds limit) {
    Background& b = background();
    std::thread thread;
    {
        std::lock_guard lock(b.mutex);
        b.stopping = true;
        thread = std::move(b.thread);
    }
    b.wake.notify_all();
    if (!thread.joinable()) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!b.ended->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (b.ended->load()) {
        thread.join();
        return true;
    }
    thread.detach();
    return false;
}

std::expected<std::string, std::string> sync_now(platform::framework::AppHandle& app) {
    PassResult result = sync_pass(app);
    if (result.settings_changed) emit_config_changed(app);
    return std::move(result.outcome);
}

}  // namespace settings_sync
