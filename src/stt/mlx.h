// The MLX sidecar's model names.
#pragma once

#include <optional>
#include <string>

namespace stt::mlx {

// The local sidecar plan of one dictation (streaming, final and optional
// clean-up repositories); a copy travels with the stopped dictation.
struct MlxLazy {
    std::string streaming_repo;
    std::string final_repo;
    std::optional<std::string> cleanup_repo;
    bool operator==(const MlxLazy&) const = default;
};

// The MLX repository of a catalogue speech-model id (exact match), or none.
std::optional<std::string> mlx_repo_for(const std::string& model_id);
// The language-model repository of a clean-up model id (exact match), or none.
std::optional<std::string> cleanup_repo_for(const std::string& cleanup_model_id);

}  // namespace stt::mlx
