// The built-in catalogue of on-device speech models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace models {

enum class ModelKind : uint8_t { Whisper = 0, NemoTransducer = 1, Qwen3Asr = 2, Moonshine = 3 };

// "whisper", "parakeet", "qwen3", "moonshine".
const char* family_name(ModelKind kind);

struct ModelEntry {
    std::string id;
    std::string label;
    std::string size_label;
    std::string languages_label;
    std::vector<std::string> language_codes;
    std::string source;
    std::string local_name;
    std::optional<std::string> sha256;
    uint32_t ram_mb = 0;
    uint32_t peak_ram_mb = 0;
    ModelKind kind = ModelKind::Whisper;
};

// The 17 rows, in presentation order.
const std::vector<ModelEntry>& catalogue();
const ModelEntry* find_model(const std::string& id);
bool is_downloaded(const std::string& id, const std::filesystem::path& models_dir);

}  // namespace models
