/*
 * Forwards each call to the function installed in its slot, or answers a fixed neutral value when
 * the slot is empty, so callers need no check of their own. The slots are one process-wide object,
 * created on first use.
 */
#include "finalize/neighbours.h"

namespace finalize::neighbours {

namespace {
// Shared by the calls whose result can carry an error text.
constexpr const char* kNoSidecars = "the local sidecars are not available";
}

Slots& slots() {
    static Slots s;
    return s;
}

// Assigning a fresh record empties every slot at once, so the neutral answers apply again.
void reset() { slots() = Slots{}; }

std::expected<MlxLazy, std::string> mlx_plan(const config::AppConfig& settings) {
    // Bound by reference to avoid copying the stored function on each call.
    if (auto& f = slots().mlx_plan) return f(settings);
    return std::unexpected(std::string(kNoSidecars));
}

void mlx_spawn_roles(const MlxLazy& plan) {
    if (auto& f = slots().mlx_spawn_roles) f(plan);
}

bool mlx_answers_health(uint16_t default_port) {
    if (auto& f = slots().mlx_answers_health) return f(default_port);
    return false;
}

SidecarText mlx_transcribe(uint64_t id, uint16_t port, std::span<const float> samples,
                           const std::optional<std::string>& terms, const std::string& language) {
    if (auto& f = slots().mlx_transcribe) return f(id, port, samples, terms, language);
    return std::unexpected(std::string(kNoSidecars));
}

SidecarText mlx_cleanup(uint64_t id, const std::string& text, const std::string& level,
                        const std::optional<std::string>& instruction, const std::optional<std::string>& dictionary) {
    if (auto& f = slots().mlx_cleanup) return f(id, text, level, instruction, dictionary);
    return std::unexpected(std::string(kNoSidecars));
}

std::optional<std::string> dictionary_prompt_fragment() {
    if (auto& f = slots().dictionary_prompt_fragment) return f();
    return std::nullopt;
}

std::optional<Draft> command_run(platform::framework::AppHandle& app, uint64_t id, const std::string& instruction,
                                 const std::optional<std::string>& previous) {
    if (auto& f = slots().command_run) return f(app, id, instruction, previous);
    return std::nullopt;
}

uint16_t final_port(const MlxLazy& plan) {
    // One sidecar serves both roles when the repositories match, giving 16011; otherwise the final
    // role has its own on 16012.
    return plan.final_repo == plan.streaming_repo ? kStreamingPort : kFinalPort;
}

}  // namespace finalize::neighbours
