// What the transcription and clean-up steps reach of subsystems built
// elsewhere: the local MLX sidecars (their plan, start, transcription and
// clean-up), the dictionary's prompt fragment and the voice-command drafter.
// Each slot is empty until its owner installs a function at start-up; an
// empty slot does nothing and answers the neutral value named beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "finalize/contract.h"
#include "platform/framework.h"

namespace finalize::neighbours {

// What voice-command mode hands back for a command dictation.
struct Draft {
    std::string text;
    std::optional<std::string> subject;
    bool revision = false;  // it revises the previous draft
};

// A sidecar answer: the text, or the error text.
using SidecarText = std::expected<std::string, std::string>;

struct Slots {
    // ---- Local MLX sidecars
    // The sidecar plan of a settings record, or the error text when the
    // selected model has no MLX variant. Empty: "the local sidecars are not
    // available".
    std::function<std::expected<MlxLazy, std::string>(const config::AppConfig&)> mlx_plan;
    // Starts every sidecar of the plan that does not run yet; returns at once.
    // Empty: nothing.
    std::function<void(const MlxLazy&)> mlx_spawn_roles;
    // Whether the sidecar of ours for a default port answers its health
    // check. Empty: false.
    std::function<bool(uint16_t)> mlx_answers_health;
    // Transcribes on a sidecar (dictation id, port, samples, terms,
    // language). Empty: the error "the local sidecars are not available".
    std::function<SidecarText(uint64_t, uint16_t, std::span<const float>, const std::optional<std::string>&,
                              const std::string&)>
        mlx_transcribe;
    // Cleans up on the clean-up sidecar (dictation id, text, level word,
    // instruction, dictionary fragment). Empty: the error "the local
    // sidecars are not available".
    std::function<SidecarText(uint64_t, const std::string&, const std::string&, const std::optional<std::string>&,
                              const std::optional<std::string>&)>
        mlx_cleanup;

    // ---- Dictionary: the prompt fragment of the user's entries. Empty: none.
    std::function<std::optional<std::string>()> dictionary_prompt_fragment;

    // ---- Voice commands: drafts a message for the application in front
    // (app, dictation id, spoken instruction, previous text). Empty: none.
    std::function<std::optional<Draft>(platform::framework::AppHandle&, uint64_t, const std::string&,
                                       const std::optional<std::string>&)>
        command_run;
};

// The process-wide slots; install at start-up or in tests, read without a lock.
Slots& slots();
void reset();

// Calls through the slots with their neutral values.
std::expected<MlxLazy, std::string> mlx_plan(const config::AppConfig& settings);
void mlx_spawn_roles(const MlxLazy& plan);
bool mlx_answers_health(uint16_t default_port);
SidecarText mlx_transcribe(uint64_t id, uint16_t port, std::span<const float> samples,
                           const std::optional<std::string>& terms, const std::string& language);
SidecarText mlx_cleanup(uint64_t id, const std::string& text, const std::string& level,
                        const std::optional<std::string>& instruction, const std::optional<std::string>& dictionary);
std::optional<std::string> dictionary_prompt_fragment();
std::optional<Draft> command_run(platform::framework::AppHandle& app, uint64_t id, const std::string& instruction,
                                 const std::optional<std::string>& previous);

// Default ports of the sidecar roles.
inline constexpr uint16_t kStreamingPort = 16011;
inline constexpr uint16_t kFinalPort = 16012;
inline constexpr uint16_t kCleanupPort = 16013;

// The port of the plan's final role: the streaming sidecar serves both when
// the repositories are the same.
uint16_t final_port(const MlxLazy& plan);

}  // namespace finalize::neighbours
