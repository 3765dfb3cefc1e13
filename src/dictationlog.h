// The dictation log (`dictation.jsonl`, one JSON record per line) and the
// recordings kept beside it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace dictationlog {

struct DictationEntry {
    std::string ts;
    uint64_t duration_ms = 0;
    std::string backend;
    std::string model;
    std::string stt_engine;
    bool cleanup_enabled = false;
    std::string cleanup_model;
    std::string style;
    std::string app;
    bool continuation = false;
    std::optional<std::string> replaced;
    std::string streaming_preview;
    std::string raw;
    std::string corrected;
    std::optional<std::string> llm_cleaned;
    std::string typed;
    std::optional<std::string> audioFile;
    std::optional<nlohmann::ordered_json> latency;
};

// The record's line: the compact JSON object in field order, then "\n".
std::string to_line(const DictationEntry& entry);

// Why a record could not be appended (the system's text), and whether it
// is the first failure since the start or since a record last went in: a
// caller tells the user once, not on every dictation of a full disk.
struct LogFailure {
    std::string error;
    bool first = true;
};

// Appends one record to dictation.jsonl in the data folder. Nothing is
// logged here and the dictation never fails for it: the caller decides
// what to tell. A record that could not be written whole is taken back,
// so that the log keeps only whole lines.
std::expected<void, LogFailure> log_dictation(const DictationEntry& entry);

std::filesystem::path log_path();
std::filesystem::path audio_dir();

// "2025-03-04T10:20:30.123+01:00" -> "2025-03-04T10-20-30.123+01-00.wav".
std::string audio_file_name(const std::string& ts);

// Keeps a 16 kHz recording as 16-bit mono WAV named after `ts`; returns the
// file name, or none for an empty recording or a failed write.
std::optional<std::string> save_audio(const std::string& ts, std::span<const float> samples);

// The sample conversion of kept recordings: clamp to -1..1, times 32767,
// truncated toward zero.
int16_t to_pcm16(float sample);

}  // namespace dictationlog
