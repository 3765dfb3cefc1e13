/*
 * Checks two lookups that turn a model id into an optional repository name, one for speech models
 * and one for cleanup models, against pairs written out in full. The speech lookup is also run
 * over the whole model catalogue, so a new row without a mapping fails here.
 */
#include "stt/mlx.h"

#include <gtest/gtest.h>

#include "models.h"

namespace {

using stt::mlx::cleanup_repo_for;
using stt::mlx::mlx_repo_for;

TEST(MlxRepos, SpeechModelsMapToTheirRepositories) {
    // The last value has a colon and no owner/name slash, so callers can't assume that form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ggml-tiny.bin", "mlx-community/whisper-tiny"},
        {"whisper-large-v3-turbo", "mlx-community/whisper-large-v3-turbo"},
        {"qwen3-asr-0.6B", "mlx-community/Qwen3-ASR-0.6B-4bit"},
        {"moonshine-base-en", "UsefulSensors/moonshine-base"},
        {"nemotron-asr-0.6b", "mlx-community/nemotron-3.5-asr-streaming-0.6b"},
        {"parakeet-tdt-0.6b-v3", "mlx-community/parakeet-tdt-0.6b-v3"},
        {"moonshine-streaming-medium-en", "moonshine-voice:medium-streaming"},
    };
    for (const auto& [id, repo] : cases) EXPECT_EQ(mlx_repo_for(id), repo) << id;
}

TEST(MlxRepos, CatalogueRowsWithoutAnMlxVariant) {
    // Only the three largest ggml files have no MLX counterpart.
    std::vector<std::string> missing;
    for (const auto& row : models::catalogue())
        if (!mlx_repo_for(row.id)) missing.push_back(row.id);
    // Vectors compare in order, so moving these rows within the catalogue fails too.
    EXPECT_EQ(missing, (std::vector<std::string>{"ggml-medium.bin", "ggml-large-v3-turbo.bin", "ggml-large-v3.bin"}));
}

TEST(MlxRepos, LookupsAreExactAndCaseSensitive) {
    // Ids differ by one detail: "qwen3-asr-0.6b" misses only the capital B, while "gemma-2-2b" is
    // known to the cleanup lookup alone.
    for (const char* id : {"GGML-TINY.BIN", "qwen3-asr-0.6b", "ggml-tiny", " ggml-tiny.bin", "", "gemma-2-2b"})
        EXPECT_EQ(mlx_repo_for(id), std::nullopt) << id;
    // "lfm2.5" is a prefix of two known ids and must still find nothing.
    for (const char* id : {"Gemma-2-2b", "qwen3-0.6B", "ggml-tiny.bin", "lfm2.5", ""})
        EXPECT_EQ(cleanup_repo_for(id), std::nullopt) << id;
}

TEST(MlxRepos, CleanupModelsMapToTheirRepositories) {
    // The bit suffix varies (4bit, 6bit, 8bit), so a repository can't be derived from its id.
    const std::vector<std::pair<std::string, std::string>> cases = {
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
    for (const auto& [id, repo] : cases) EXPECT_EQ(cleanup_repo_for(id), repo) << id;
}

}  // namespace
