// The command dispatcher: the one entry point of the pages' named commands.
// It matches the name against the command table, decodes the arguments in
// table order, and runs the handler on the main thread or as a task on the
// asynchronous runtime.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "config.h"
#include "platform/framework.h"

namespace commands {

using Json = nlohmann::ordered_json;

enum class Runs { Main, Runtime, RuntimeAndPool };

enum class ArgType {
    String,
    Boolean,
    Number,       // 64-bit float
    Integer,      // unsigned, pointer-sized
    StringArray,
    PairArray,    // [[name, value], ...]
    Value,        // any JSON, unchanged
    Config,       // a whole AppConfig
    Onboarding,   // an OnboardingState
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;  // "or null": a missing key and null read as absent
};

// The decoded arguments of one call.
class Args {
public:
    bool has(std::string_view key) const;
    const std::string& str(std::string_view key) const;
    std::optional<std::string> opt_str(std::string_view key) const;
    bool boolean(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    uint64_t integer(std::string_view key) const;
    const Json& value(std::string_view key) const;
    const config::AppConfig& config() const { return *config_; }
    const config::OnboardingState& onboarding() const { return *onboarding_; }

private:
    friend std::expected<Args, std::string> decode_args(std::string_view, std::span<const ArgSpec>,
                                                        const platform::framework::Invoke&);
    std::map<std::string, Json, std::less<>> values_;
    std::optional<config::AppConfig> config_;
    std::optional<config::OnboardingState> onboarding_;
};

// What a handler answers: a JSON result, raw bytes, or an error value (a
// sentence as a JSON string; the account commands answer an object).
struct Reply {
    Json value;
    std::optional<std::vector<uint8_t>> bytes;
    Reply(Json v = nullptr) : value(std::move(v)) {}
    static Reply raw(std::vector<uint8_t> b) {
        Reply r;
        r.bytes = std::move(b);
        return r;
    }
};
using Outcome = std::expected<Reply, Json>;

struct Call {
    platform::framework::AppHandle& app;
    std::shared_ptr<app::AppState> state;
    std::string window;
    Args args;
};

using Handler = Outcome (*)(Call&);

struct Command {
    std::string_view name;
    Runs runs;
    std::vector<ArgSpec> args;
    Handler handler;  // nullptr: its feature is not part of this build yet
    // The handler waits on the network (a blocking request): the runtime
    // task hands it to `runtime::await_network`, which runs it on the
    // blocking pool and answers from there, so no runtime worker waits.
    bool network = false;
};

// The whole table, 102 commands.
const std::vector<Command>& table();

// Finds a command by its exact name without allocating.
const Command* find(std::string_view name);

// Decodes the arguments of a call in table order; the error is the
// invalid-argument text.
std::expected<Args, std::string> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                                             const platform::framework::Invoke& call);

// The dispatcher installed as the framework's command handler: false when
// the name is unknown (the call is released unanswered).
bool dispatch(platform::framework::AppHandle& app, platform::framework::Invoke&& call);

}  // namespace commands
