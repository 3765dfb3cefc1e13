#include "models.h"

#include <system_error>

namespace models {

namespace {

const std::string kReleaseBase = "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/";
const std::string kWhisperFileBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

std::vector<std::string> codes_english() { return {"en"}; }

std::vector<std::string> codes_parakeet() {
    return {"en", "de", "fr", "es", "it", "pt", "nl", "pl", "ru", "uk", "sv", "da", "fi",
            "no", "cs", "sk", "sl", "hr", "bg", "ro", "hu", "el", "et", "lv", "lt"};
}

std::vector<std::string> codes_qwen3() {
    return {"zh", "en", "yue", "ar", "de", "fr", "es", "pt", "id", "it", "ko", "ru", "th", "vi", "ja",
            "tr", "hi", "ms", "nl", "sv", "da", "fi", "pl", "cs", "fil", "fa", "el", "hu", "mk", "ro"};
}

ModelEntry row(std::string id, std::string label, std::string size_label, std::string languages_label,
               std::vector<std::string> codes, std::string source, std::string local_name,
               std::optional<std::string> sha256, uint32_t ram_mb, uint32_t peak_ram_mb, ModelKind kind) {
    return ModelEntry{std::move(id),     std::move(label),      std::move(size_label),
                      std::move(languages_label), std::move(codes), std::move(source),
                      std::move(local_name), std::move(sha256), ram_mb, peak_ram_mb, kind};
}

std::vector<ModelEntry> build_catalogue() {
    const std::string english = "English";
    const std::string european = "English + 24 European";
    const std::string qwen_langs = "30 languages + Chinese dialects";
    const std::string whisper_langs = "99 languages";
    using K = ModelKind;

    std::vector<ModelEntry> rows;
    rows.reserve(17);
    rows.push_back(row("moonshine-tiny-en", "Moonshine Tiny", "103 MB", english, codes_english(),
                       kReleaseBase + "sherpa-onnx-moonshine-tiny-en-int8.tar.bz2",
                       "sherpa-onnx-moonshine-tiny-en-int8", std::nullopt, 103, 150, K::Moonshine));
    rows.push_back(row("moonshine-base-en", "Moonshine Base", "239 MB", english, codes_english(),
                       kReleaseBase + "sherpa-onnx-moonshine-base-en-int8.tar.bz2",
                       "sherpa-onnx-moonshine-base-en-int8", std::nullopt, 239, 285, K::Moonshine));
    rows.push_back(row("moonshine-streaming-tiny-en", "Moonshine Tiny Streaming", "40 MB", english,
                       codes_english(), "moonshine-voice:tiny-streaming", "moonshine-streaming-tiny-en",
                       std::nullopt, 40, 80, K::Moonshine));
    rows.push_back(row("moonshine-streaming-small-en", "Moonshine Small Streaming", "140 MB", english,
                       codes_english(), "moonshine-voice:small-streaming", "moonshine-streaming-small-en",
                       std::nullopt, 140, 200, K::Moonshine));
    rows.push_back(row("moonshine-streaming-medium-en", "Moonshine Medium Streaming", "290 MB", english,
                       codes_english(), "moonshine-voice:medium-streaming", "moonshine-streaming-medium-en",
                       std::nullopt, 290, 400, K::Moonshine));
    rows.push_back(row("parakeet-tdt-0.6b-v3", "Parakeet 0.6B v3", "460 MB", european, codes_parakeet(),
                       kReleaseBase + "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
                       "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", std::nullopt, 465, 631, K::NemoTransducer));
    rows.push_back(row("parakeet-rnnt-1.1b", "Parakeet RNNT 1.1B (MLX)", "~4.3 GB", european, codes_parakeet(),
                       "hf:mlx-community/parakeet-rnnt-1.1b", "parakeet-rnnt-1.1b", std::nullopt, 4300, 4500,
                       K::NemoTransducer));
    rows.push_back(row("nemotron-asr-0.6b", "Nemotron ASR 0.6B (MLX)", "~1.1 GB", european, codes_parakeet(),
                       "hf:mlx-community/nemotron-3.5-asr-streaming-0.6b", "nemotron-asr-0.6b", std::nullopt,
                       1100, 1200, K::NemoTransducer));
    rows.push_back(row("qwen3-asr-0.6B", "Qwen3 ASR 0.6B", "838 MB", qwen_langs, codes_qwen3(),
                       kReleaseBase + "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2",
                       "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25", std::nullopt, 838, 937, K::Qwen3Asr));
    rows.push_back(row("qwen3-asr-1.7B", "Qwen3 ASR 1.7B", "2.3 GB", qwen_langs, codes_qwen3(),
                       "hf:csukuangfj/sherpa-onnx-qwen3-asr-1.7B-int8", "sherpa-onnx-qwen3-asr-1.7B-int8",
                       std::nullopt, 2292, 2300, K::Qwen3Asr));
    rows.push_back(row("ggml-tiny.bin", "Whisper Tiny", "39 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-tiny.bin", "ggml-tiny.bin",
                       "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", 75, 125, K::Whisper));
    rows.push_back(row("ggml-base.bin", "Whisper Base", "74 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-base.bin", "ggml-base.bin",
                       "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 142, 210, K::Whisper));
    rows.push_back(row("ggml-small.bin", "Whisper Small", "244 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-small.bin", "ggml-small.bin",
                       "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 466, 730, K::Whisper));
    rows.push_back(row("whisper-large-v3-turbo", "Whisper Large v3 Turbo (MLX)", "~1.6 GB", whisper_langs, {},
                       "hf:mlx-community/whisper-large-v3-turbo", "whisper-large-v3-turbo", std::nullopt, 1600,
                       1800, K::Whisper));
    rows.push_back(row("ggml-medium.bin", "Whisper Medium", "769 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-medium.bin", "ggml-medium.bin",
                       "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208", 1500, 2100,
                       K::Whisper));
    rows.push_back(row("ggml-large-v3-turbo.bin", "Whisper Turbo", "809 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin",
                       "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
                       1600, 1600, K::Whisper));
    rows.push_back(row("ggml-large-v3.bin", "Whisper Large v3", "1.5 GB", whisper_langs, {},
                       kWhisperFileBase + "ggml-large-v3.bin", "ggml-large-v3.bin",
                       "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2", 2900, 3100,
                       K::Whisper));
    return rows;
}

// Anything that cannot be examined (permissions, a broken parent) counts as absent.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    bool present = std::filesystem::exists(path, ec);
    return !ec && present;
}

}  // namespace

const char* family_name(ModelKind kind) {
    switch (kind) {
        case ModelKind::Whisper: return "whisper";
        case ModelKind::NemoTransducer: return "parakeet";
        case ModelKind::Qwen3Asr: return "qwen3";
        case ModelKind::Moonshine: return "moonshine";
    }
    return "whisper";
}

const std::vector<ModelEntry>& catalogue() {
    static const std::vector<ModelEntry> rows = build_catalogue();
    return rows;
}

const ModelEntry* find_model(const std::string& id) {
    for (const auto& entry : catalogue())
        if (entry.id == id) return &entry;
    return nullptr;
}

bool is_downloaded(const std::string& id, const std::filesystem::path& models_dir) {
    const ModelEntry* entry = find_model(id);
    if (!entry) return path_exists(models_dir / id);
    switch (entry->kind) {
        case ModelKind::Whisper: return path_exists(models_dir / entry->local_name);
        case ModelKind::Moonshine: return path_exists(models_dir / entry->local_name / "encode.int8.onnx");
        case ModelKind::NemoTransducer:
        case ModelKind::Qwen3Asr: return path_exists(models_dir / entry->local_name / "encoder.int8.onnx");
    }
    return false;
}

}  // namespace models
