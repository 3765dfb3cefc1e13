// One headless application for the voice-command tests, kept for the whole
// process: a question starts listening for its answer on a thread that may
// outlive the test. Its state says a dictation is running already, so that
// such a start ends at once. Every emitted event is recorded.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "platform/headless.h"
#include "support/auth_env.h"

namespace testsupport {

struct CommandApp {
    platform::framework::HeadlessApp app{platform::framework::Context{}, platform::framework::Callbacks{}};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::mutex mutex;
    std::vector<Emitted> events;
};

inline CommandApp& command_app() {
    static CommandApp* s = [] {
        auto* made = new CommandApp;
        made->state->recording->store(true);
        made->app.manage(made->state);
        made->app.set_event_observer(
            [made](const std::optional<std::string>&, const std::string& event, const nlohmann::ordered_json& payload) {
                std::lock_guard lock(made->mutex);
                made->events.push_back({event, payload});
            });
        return made;
    }();
    return *s;
}

}  // namespace testsupport
