/*
 * Compares the key derived from the current settings with the key of the installed engine, then
 * keeps, replaces or removes that engine. A reconcile decides and builds with the engine slot
 * free, and installs engine and key together only if the generation has not moved since it began.
 * A drop does not take the reconcile lock: it raises the generation first, which makes a build
 * under way discard its result. Wherever both are held, the engine slot is locked before the key,
 * and engines are destroyed after both are released.
 */
#include "stt/manager.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "auth.h"
#include "logging.h"
#include "runtime.h"
#include "stt/whisper_local.h"

namespace stt::manager {

namespace {

// Held for a whole reconcile, build included: a second caller waits, then compares against the key
// the first one left and may find nothing to do.
std::mutex g_reconcile_lock;
std::atomic<uint64_t> g_generation{0};

std::mutex g_factory_mutex;
Factory g_factory;

Result<std::unique_ptr<SttEngine>> build(const config::AppConfig& settings) {
    Factory factory;
    {
        // The factory is copied so that the lock is free again before it runs; a build can take
        // long.
        std::lock_guard lock(g_factory_mutex);
        factory = g_factory;
    }
    if (factory) return factory(settings);
    // The "mlx" backend reaches here only where no MLX interpreter exists:
    // the factory gives whisper.cpp's engine for the on-device preset then.
    return create_engine(settings);
}

void set_last_error(app::AppState& state, std::optional<std::string> error) {
    std::lock_guard lock(state.engine_error_mutex);
    state.engine_error = std::move(error);
}

}  // namespace

std::string_view action_name(EngineAction action) {
    switch (action) {
        case EngineAction::Keep: return "Keep";
        case EngineAction::Rebuild: return "Rebuild";
        case EngineAction::LazyNoop: return "LazyNoop";
        case EngineAction::Teardown: return "Teardown";
    }
    return "?";
}

uint64_t engine_generation() { return g_generation.load(std::memory_order_acquire); }

// An empty factory makes build() fall through to create_engine again.
void set_factory_for_tests(Factory factory) {
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

std::optional<std::string> remote_refused(app::AppState& state, config::SttBackend backend, bool bearer_empty) {
    if (backend != config::SttBackend::OpenAiCompatible) return std::nullopt;
    const auth::AuthStatus status = state.auth ? state.auth->status() : auth::AuthStatus::logged_out();
    // The missing token is tested first, so its text wins even when the account reports signed in.
    if (bearer_empty) return "not signed in — sign in to use the remote pipeline";
    if (!status.signed_in) return fmt::format("{} — dictating on this Mac instead", "Sign in to use Cloud.");
    return std::nullopt;
}

std::expected<void, EngineError> reconcile_engine(platform::framework::AppHandle& app) {
    auto state = app.try_state<app::AppState>();
    if (!state) return std::unexpected(EngineError{"the application is still starting"});
    return reconcile_engine(*state);
}

std::expected<void, EngineError> reconcile_engine(app::AppState& state) {
    std::lock_guard reconcile(g_reconcile_lock);
    // Read before the settings and before the build, so that a drop at any later point shows as a
    // changed number at install time.
    const uint64_t generation = engine_generation();
    const config::AppConfig settings = state.settings_copy();

    EngineKey key = EngineKey::derive(settings);
    const auto refusal = remote_refused(state, settings.sttBackend, key.bearer.empty());
    // Without an MLX interpreter the on-device preset has an eager engine of
    // its own (whisper.cpp), kept like a local one.
    const bool mlx_eager = whisper::serves_mlx_backend(settings);

    EngineAction action;
    {
        std::lock_guard key_lock(state.engine_key_mutex);
        // With no recorded key this is false, so a first run or a run after a drop leads to
        // Rebuild.
        const bool compared_equal = state.engine_key && *state.engine_key == key;
        switch (settings.sttBackend) {
            case config::SttBackend::Mlx:
                action = !mlx_eager ? EngineAction::LazyNoop : compared_equal ? EngineAction::Keep : EngineAction::Rebuild;
                break;
            case config::SttBackend::OpenAiCompatible:
                // A refusal outranks an equal key: after a sign-out the engine goes even if the
                // settings did not change.
                action = refusal ? EngineAction::Teardown : compared_equal ? EngineAction::Keep : EngineAction::Rebuild;
                break;
            case config::SttBackend::Whisper:
            default: action = compared_equal ? EngineAction::Keep : EngineAction::Rebuild; break;
        }
    }
    logging::debug("[engine] reconcile: {} for {}", action_name(action), key.log_form());

    switch (action) {
        case EngineAction::Keep: return {};
        case EngineAction::LazyNoop:
        case EngineAction::Teardown: {
            std::unique_ptr<SttEngine> taken;
            {
                // Key and engine leave under the same slot lock, so nobody holding the slot sees a
                // key without its engine.
                std::lock_guard slot(state.engine_mutex);
                {
                    std::lock_guard key_lock(state.engine_key_mutex);
                    state.engine_key.reset();
                }
                taken = std::move(state.engine);
            }
            taken.reset();
            // Teardown is chosen only with a refusal, whose text becomes the last error; LazyNoop
            // clears the error instead.
            set_last_error(state, action == EngineAction::Teardown ? refusal : std::nullopt);
            return {};
        }
        case EngineAction::Rebuild: break;
    }

    // Built without the slot lock, so the old engine stays usable meanwhile and a drop need not
    // wait for the build.
    auto built = build(settings);
    if (built) {
        std::unique_ptr<SttEngine> fresh = std::move(*built);
        std::unique_ptr<SttEngine> old;
        {
            std::unique_lock slot(state.engine_mutex);
            // Checked under the slot lock. Example: the reconcile read 4, a drop raised it to 5
            // during the build, so the new engine is discarded and the slot stays as the drop left
            // it.
            if (engine_generation() != generation) {
                // Unlocked first so that destroying the unused engine does not hold up others
                // waiting for the slot.
                slot.unlock();
                fresh.reset();
                logging::info("[engine] the engine was dropped during this rebuild — discarded, not installed");
                return {};
            }
            old = std::move(state.engine);
            state.engine = std::move(fresh);
            std::lock_guard key_lock(state.engine_key_mutex);
            state.engine_key = std::move(key);
        }
        old.reset();
        set_last_error(state, std::nullopt);
        logging::info("[engine] rebuilt eager engine for backend {}", config::backend_name(settings.sttBackend));
        return {};
    }

    const std::string text = built.error().message;
    logging::warn("[engine] rebuild failed: {}", text);
    std::unique_ptr<SttEngine> taken;
    {
        std::unique_lock slot(state.engine_mutex);
        // A drop during the build also outranks its failure: the call reports success and leaves
        // the last error alone.
        if (engine_generation() != generation) {
            slot.unlock();
            logging::info("[engine] the engine was dropped during this failed rebuild — not recorded");
            return {};
        }
        std::lock_guard key_lock(state.engine_key_mutex);
        const auto& recorded = state.engine_key;
        // After a failed build the old engine may stay only if it serves the same backend and, for
        // the remote one, the same endpoint and bearer. A whisper key that differs in another
        // field keeps the old engine; a changed endpoint drops it, so audio cannot go to the
        // former destination. A kept engine keeps its old key too, so the next reconcile with
        // these settings tries the build again.
        bool keep = recorded && recorded->backend == key.backend &&
                    (key.backend != config::SttBackend::OpenAiCompatible ||
                     (recorded->endpoint == key.endpoint && recorded->bearer == key.bearer));
        if (!keep) {
            logging::warn("[engine] the previous engine served another destination — dropped, not kept");
            state.engine_key.reset();
            taken = std::move(state.engine);
        }
    }
    taken.reset();
    set_last_error(state, text);
    return std::unexpected(EngineError{text});
}

void reconcile_engine_async(platform::framework::AppHandle& app,
                            std::function<void(std::expected<void, std::string>)> done) {
    auto state = app.try_state<app::AppState>();
    // The state found on the calling thread is captured, and a missing one is reported through
    // `done` like other failures.
    runtime::spawn_blocking([state, done = std::move(done)] {
        std::expected<void, std::string> outcome;
        try {
            if (!state) {
                outcome = std::unexpected(std::string("the application is still starting"));
            } else if (auto built = reconcile_engine(*state); !built) {
                outcome = std::unexpected(built.error().text);
            }
        } catch (const std::exception& e) {
            outcome = std::unexpected(fmt::format("engine reconcile worker failed: {}", e.what()));
        } catch (...) {
            outcome = std::unexpected(std::string("engine reconcile worker failed: unknown failure"));
        }
        // Called outside the try block, so an exception from `done` itself is not turned into an
        // outcome.
        if (done) done(std::move(outcome));
    });
}

bool eager_serves_mlx(app::AppState& state) {
    // Both locks are held so that engine and key belong to the same install.
    std::lock_guard slot(state.engine_mutex);
    std::lock_guard key_lock(state.engine_key_mutex);
    return state.engine && state.engine_key && state.engine_key->backend == config::SttBackend::Mlx;
}

std::optional<std::string> reconcile_engine_off_worker(platform::framework::AppHandle& app) {
    if (runtime::on_worker()) {
        // On a worker, none means only that nothing is reported here: the state was missing or the
        // work was queued.
        if (!app.try_state<app::AppState>()) return std::nullopt;
        reconcile_engine_async(app, [](std::expected<void, std::string> outcome) {
            if (!outcome) logging::warn("[engine] reconcile after an account change: {}", outcome.error());
        });
        return std::nullopt;
    }
    auto done = reconcile_engine(app);
    if (!done) return done.error().text;
    return std::nullopt;
}

config::OrderedJson engine_status(app::AppState& state) {
    const config::SttBackend backend = state.settings_copy().sttBackend;
    bool ready;
    {
        std::lock_guard slot(state.engine_mutex);
        // Each lock is released before the next group is read, so the answer is not one atomic
        // snapshot.
        ready = state.engine != nullptr;
    }
    if (!ready) {
        // The on-device sidecars have no engine object: a dictation's plan stands for it.
        std::lock_guard plan(state.mlx_plan_mutex);
        ready = state.mlx_plan.has_value();
    }
    std::optional<std::string> last_error, active_path;
    {
        std::lock_guard error_lock(state.engine_error_mutex);
        last_error = state.engine_error;
        std::lock_guard path_lock(state.active_path_mutex);
        active_path = state.active_path;
    }
    config::OrderedJson out = config::OrderedJson::object();
    out["backend"] = std::string(config::backend_name(backend));
    out["ready"] = ready;
    // Absent texts are written as JSON null, so all four keys are present in the answer.
    out["lastError"] = last_error ? config::OrderedJson(*last_error) : config::OrderedJson(nullptr);
    out["activePath"] = active_path ? config::OrderedJson(*active_path) : config::OrderedJson(nullptr);
    return out;
}

void drop_engine(app::AppState& state) { (void)drop_engine_within(state, std::chrono::milliseconds::max()); }

bool drop_engine_within(app::AppState& state, std::chrono::milliseconds limit) {
    std::unique_ptr<SttEngine> taken;
    {
        // The rebuild under way is cancelled whether or not the slot is had.
        g_generation.fetch_add(1, std::memory_order_acq_rel);
        std::unique_lock slot(state.engine_mutex, std::try_to_lock);
        if (!slot.owns_lock()) {
            // The maximum stands for no limit and needs its own branch: adding it to the current
            // time would overflow.
            if (limit == std::chrono::milliseconds::max()) {
                slot.lock();
            } else {
                const auto deadline = std::chrono::steady_clock::now() + limit;
                while (!slot.try_lock()) {
                    // Tested after a failed attempt, so a zero limit still tries the lock. With 25
                    // ms the tries fall near 0, 10, 20 and 30 ms, and the last one gives up.
                    // Engine and key then stay, but the generation remains raised.
                    if (std::chrono::steady_clock::now() >= deadline) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }
        std::lock_guard key_lock(state.engine_key_mutex);
        state.engine_key.reset();
        taken = std::move(state.engine);
    }
    taken.reset();
    return true;
}

}  // namespace stt::manager
