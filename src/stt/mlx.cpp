/*
 * Translates catalogue model ids into the repository names given to the sidecars, by searching one
 * constant table for speech models and another for clean-up models.
 */
#include "stt/mlx.h"

#include <string_view>
#include <utility>

namespace stt::mlx {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// The three "moonshine-voice:" names are resolved by the sidecar script itself.
constexpr Row kSpeechRepos[] = {
    {"ggml-tiny.bin", "mlx-community/whisper-tiny"},
    {"ggml-base.bin", "mlx-community/whisper-base"},
    {"ggml-small.bin", "mlx-community/whisper-small"},
    {"whisper-large-v3-turbo", "mlx-community/whisper-large-v3-turbo"},
    {"qwen3-asr-0.6B", "mlx-community/Qwen3-ASR-0.6B-4bit"},
    {"qwen3-asr-1.7B", "mlx-community/Qwen3-ASR-1.7B-4bit"},
    {"moonshine-tiny-en", "UsefulSensors/moonshine-tiny"},
    {"moonshine-base-en", "UsefulSensors/moonshine-base"},
    {"nemotron-asr-0.6b", "mlx-community/nemotron-3.5-asr-streaming-0.6b"},
    {"parakeet-rnnt-1.1b", "mlx-community/parakeet-rnnt-1.1b"},
    {"parakeet-tdt-0.6b-v3", "mlx-community/parakeet-tdt-0.6b-v3"},
    {"moonshine-streaming-tiny-en", "moonshine-voice:tiny-streaming"},
    {"moonshine-streaming-small-en", "moonshine-voice:small-streaming"},
    {"moonshine-streaming-medium-en", "moonshine-voice:medium-streaming"},
};

// Kept apart from the speech table so that an id of one kind is not accepted as the other:
// "qwen3-0.6b" resolves only through cleanup_repo_for.
constexpr Row kCleanupRepos[] = {
    {"gemma-4-e4b", "mlx-community/gemma-4-e4b-it-4bit"},
    {"gemma-3-270m", "mlx-community/gemma-3-270m-it-4bit"},
    {"gemma-2-2b", "mlx-community/gemma-2-2b-it-4bit"},
    {"qwen3-0.6b", "mlx-community/Qwen3-0.6B-4bit"},
    {"qwen3.5-0.8b", "mlx-community/Qwen3.5-0.8B-MLX-8bit"},
    {"qwen3.5-4b", "mlx-community/Qwen3.5-4B-MLX-4bit"},
    {"smollm2-360m", "mlx-community/SmolLM2-360M-Instruct-6bit"},
    {"smollm3-3b", "mlx-community/SmolLM3-3B-4bit"},
    {"lfm2.5-230m", "LiquidAI/LFM2.5-230M-MLX-4bit"},
    {"lfm2.5-350m", "LiquidAI/LFM2.5-350M-MLX-4bit"},
};

// Scans the table from the top, its length deduced from the array, so a new row needs no count
// changed; with duplicate ids the first row would win. The comparison is case-sensitive:
// "qwen3-asr-0.6B" is found, "qwen3-asr-0.6b" is not.
template <size_t N>
std::optional<std::string> lookup(const Row (&table)[N], const std::string& id) {
    for (const auto& [key, repo] : table)
        if (key == id) return std::string(repo);
    // An unknown id gives none rather than a default repository, leaving the choice to the caller.
    return std::nullopt;
}

}  // namespace

// The result is not always a repository path: "moonshine-streaming-tiny-en" gives
// "moonshine-voice:tiny-streaming".
std::optional<std::string> mlx_repo_for(const std::string& model_id) { return lookup(kSpeechRepos, model_id); }

std::optional<std::string> cleanup_repo_for(const std::string& cleanup_model_id) {
    return lookup(kCleanupRepos, cleanup_model_id);
}

}  // namespace stt::mlx
