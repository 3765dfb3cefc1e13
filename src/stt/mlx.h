// The MLX sidecar's model names.
#pragma once

#include <optional>
#include <string>

namespace stt::mlx {

// The MLX repository of a catalogue speech-model id (exact match), or none.
std::optional<std::string> mlx_repo_for(const std::string& model_id);
// The language-model repository of a clean-up model id (exact match), or none.
std::optional<std::string> cleanup_repo_for(const std::string& cleanup_model_id);

}  // namespace stt::mlx
