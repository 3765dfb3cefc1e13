// The engine manager: keeps the one eager speech engine of AppState in step
// with the settings and the account. The "mlx" backend has no eager engine
// (its sidecars start lazily) except where no MLX interpreter exists: there
// a whisper.cpp engine on a downloaded model serves it, kept like the local
// engines. Reconciles run one at a time (the
// reconcile lock); a drop raises the engine generation under the engine-slot
// lock, so it wins over any rebuild that began before it. Engines are
// destroyed only after every lock is released.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app.h"
#include "config.h"
#include "platform/framework.h"
#include "stt/engine.h"

namespace stt::manager {

enum class EngineAction { Keep, Rebuild, LazyNoop, Teardown };
std::string_view action_name(EngineAction action);

// The failure of a reconcile: the failed rebuild's message alone.
struct EngineError {
    std::string text;
    const std::string& message() const { return text; }
};

// Why the remote backend may not be used now, or none. Only
// "openai-compatible" can be refused: without a device token, or while
// signed out.
std::optional<std::string> remote_refused(app::AppState& state, config::SttBackend backend, bool bearer_empty);

// Keeps, rebuilds or drops the eager engine. Blocks for as long as an engine
// build takes: run it on a worker thread or the blocking pool.
std::expected<void, EngineError> reconcile_engine(app::AppState& state);
std::expected<void, EngineError> reconcile_engine(platform::framework::AppHandle& app);

// Whether the installed eager engine serves the "mlx" backend: the
// whisper.cpp engine that stands in where no MLX interpreter exists.
// Dictations of that backend go to it instead of the sidecars.
bool eager_serves_mlx(app::AppState& state);

// Drops the eager engine at once and cancels any rebuild under way; the last
// error is left as it is.
void drop_engine(app::AppState& state);
// The same at quit, waiting at most `limit` for the engine slot (a
// dictation's request holds it); false when the slot stayed busy, and the
// engine is then left in it.
bool drop_engine_within(app::AppState& state, std::chrono::milliseconds limit);

// reconcile_engine on the blocking pool, never on the caller's thread;
// `done` then runs there with the outcome: the engine error's text, or
// "engine reconcile worker failed: …" when the work itself threw.
void reconcile_engine_async(platform::framework::AppHandle& app,
                            std::function<void(std::expected<void, std::string>)> done);

// reconcile_engine run where blocking is allowed: on a task worker it is
// handed to the blocking pool and not awaited (its failure is logged); on
// any other thread it runs in place and its failure text is returned.
std::optional<std::string> reconcile_engine_off_worker(platform::framework::AppHandle& app);

// The engine-status answer: {"backend", "ready", "lastError", "activePath"}.
config::OrderedJson engine_status(app::AppState& state);

// The current engine generation (raised by every drop).
uint64_t engine_generation();

// Replaces stt::create_engine for the manager (tests); nullptr restores it.
using Factory = std::function<Result<std::unique_ptr<SttEngine>>(const config::AppConfig&)>;
void set_factory_for_tests(Factory factory);

}  // namespace stt::manager
