// The sidecar plan of a settings record, the start of one role on a thread
// of its own, and the unload of every role after the program went idle.
#include <thread>

#include <fmt/format.h>

#include "http.h"
#include "logging.h"
#include "stt/mlx.h"

namespace stt::mlx {

// Fails only when the final model has no MLX variant. A streaming model without one falls back to
// the final repo, and cleanup_repo stays unset unless cleanup is enabled.
std::expected<MlxLazy, std::string> MlxLazy::from_config(const config::AppConfig& settings) {
    auto final_repo = mlx_repo_for(settings.model);
    if (!final_repo) return std::unexpected(fmt::format("model {} has no MLX variant", settings.model));
    MlxLazy plan;
    plan.final_repo = *final_repo;
    plan.streaming_repo = mlx_repo_for(settings.streamingModel).value_or(*final_repo);
    if (settings.cleanupEnabled) plan.cleanup_repo = cleanup_repo_for(settings.cleanupModel);
    return plan;
}

// The streaming role comes first and is in every plan. When both repos are equal no final role is
// listed, so a plan whose streaming repo fell back to the final one, with no cleanup repo, gives a
// single role on kStreamingPort.
std::vector<PlanRole> MlxLazy::roles() const {
    std::vector<PlanRole> out;
    out.push_back({streaming_repo, "streaming", kStreamingPort});
    if (final_repo != streaming_repo) out.push_back({final_repo, "final", kFinalPort});
    if (cleanup_repo) out.push_back({*cleanup_repo, "cleanup", kCleanupPort});
    return out;
}

void MlxLazy::spawn_role(const std::string& repo, const std::string& role, uint16_t port) {
    {
        // The generation goes up before the launch begins, so an unload that noted the earlier
        // number counts as outdated. The old failure is erased too, or launch_failure would still
        // report it during the new attempt.
        std::lock_guard lock(registry_lock());
        ++registry().generation;
        registry().failures.erase(port);
    }
    // The strings are captured by copy because the detached thread can outlive the caller's
    // references.
    std::thread([repo, role, port] {
        auto launched = spawn_sidecar(repo, role, port);
        if (launched) return;
        logging::warn("[mlx] {} sidecar on port {} failed to launch: {}", role, port, launched.error());
        std::lock_guard lock(registry_lock());
        registry().failures[port] = fmt::format("the {} sidecar could not be launched: {}", role, launched.error());
    }).detach();
}

namespace {

// Unloads one port's sidecar of ours; false when a newer dictation cancelled
// the unload. A port with no sidecar of ours is left alone: whoever else
// listens there is not ours to unload.
bool unload_port(const http::Client& client, uint16_t port, uint64_t generation) {
    const Timings t = timings();
    for (int attempt = 0; attempt < t.unload_attempts; ++attempt) {
        auto at = endpoint(port);
        if (!at) return true;
        auto reply = ask_health(client, *at);
        if (reply && reply->status >= 200 && reply->status <= 299) {
            // Asked before the request goes out, so a cancelled unload sends nothing to the
            // server.
            if (!begin_unload(port, generation)) return false;
            http::Request unload;
            unload.url = at->url("/unload");
            unload.headers.push_back(at->auth_header());
            if (auto answered = client.send(unload); !answered)
                logging::warn("[mlx] unload port {} failed: {}", port, answered.error().with_causes());
            else
                logging::info("[mlx] unloaded sidecar on port {}", port);
            wait_out_departing(port);
            return true;
        }
        std::this_thread::sleep_for(t.unload_pause);
    }
    // Reached when no attempt got a 2xx answer: the unload is begun and waited out without an
    // /unload request.
    if (!begin_unload(port, generation)) return false;
    wait_out_departing(port);
    return true;
}

}  // namespace

void MlxLazy::unload_all() {
    uint64_t generation;
    {
        std::lock_guard lock(registry_lock());
        // Read in the caller's thread, so a spawn_role that follows this call has a higher number
        // even if the worker has not started yet.
        generation = registry().generation;
    }
    std::thread([generation] {
        for (uint16_t port : {kStreamingPort, kFinalPort, kCleanupPort}) {
            auto client = http::build_blocking_client(timings().unload_request_timeout, true, false);
            if (!client) {
                logging::warn("[mlx] unload client build failed: {}", client.error());
                continue;
            }
            if (!unload_port(*client, port, generation)) {
                logging::info("[mlx] a newer dictation wants the sidecars \u2014 unload cancelled");
                return;
            }
        }
    }).detach();
}

}  // namespace stt::mlx
