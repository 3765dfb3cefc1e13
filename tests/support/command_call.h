// Calls one command of the program's command table on a headless
// application, as a page does, and waits for its answer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands.h"
#include "platform/framework.h"
#include "platform/headless.h"

namespace testsupport {

struct CommandAnswer {
    bool ok = false;
    nlohmann::ordered_json value;
};

// The answer, or a failure of the calling test when none comes in `limit`.
inline CommandAnswer call_command(platform::framework::HeadlessApp& app, const std::string& command,
                                  nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answered = promise->get_future();
    platform::framework::Invoke invoke;
    invoke.command = command;
    invoke.args = std::move(args);
    invoke.window = "main";
    invoke.responder = platform::framework::Responder(
        [promise](platform::framework::Responder::Answer a) { promise->set_value({a.ok, std::move(a.value)}); });
    EXPECT_TRUE(commands::dispatch(app, std::move(invoke)));
    if (answered.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << command << " did not answer";
        return {};
    }
    return answered.get();
}

}  // namespace testsupport
