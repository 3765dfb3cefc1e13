// Transcription with fallbacks, the guarded clean-up of a dictation and the
// voice-command thread: part of the finalization pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chan.h"
#include "config.h"
#include "finalize/cleanup.h"
#include "finalize/contract.h"
#include "finalize/neighbours.h"
#include "platform/framework.h"
#include "stt/engine.h"
#include "stt/live.h"
#include "styles.h"

namespace finalize::pipeline {

// The transcription thread's one result: the text (with the platform's
// plain text and refine key when it gave them), or the failure text.
using Transcript = std::expected<stt::TranscriptionResult, std::string>;

// What the transcription thread takes from the stopped dictation.
struct TranscribeJob {
    std::vector<float> samples;           // 16 kHz mono
    config::AppConfig settings;           // the settings the dictation finishes with
    // The backend the dictation was recorded with; none: the one of `settings`.
    std::optional<config::SttBackend> recorded_backend;
    stt::StyleContext style;
    std::optional<std::string> terms;     // dictionary terms for the speech sidecar
    std::optional<stt::live::LiveStream> stream;
    std::optional<MlxLazy> mlx;
    uint64_t id = 0;
};

// Starts the transcription thread; it sends exactly one Transcript on `done`
// (a thread that dies drops the sender without sending).
void start_transcription(fw::AppHandle& app, TranscribeJob job, chan::Sender<Transcript> done);

// The thread's body: MLX route, stream route or batch route, then the
// on-device chain when the cloud route fails. Blocking.
Transcript transcribe_with_fallbacks(fw::AppHandle& app, TranscribeJob job);

// The preview engine slot the last tier of the on-device chain may use.
struct PreviewSlot {
    std::mutex& mutex;
    std::unique_ptr<stt::SttEngine>& engine;
};

// The on-device chain: whisper.cpp models, the MLX sidecar, the live-preview
// engine; when nothing answers, the audio is kept (when the settings say so)
// and the failure text names it. Blocking.
Transcript local_fallback(const config::AppConfig& settings, uint64_t id, std::span<const float> samples,
                          const std::string& language, const stt::StyleContext& style,
                          const std::optional<std::string>& terms, PreviewSlot preview);

// The voice-command thread: drafts with `neighbours::command_run` and sends
// the optional Draft on `done` (dropped when nobody waits any more).
void start_command(fw::AppHandle& app, uint64_t id, std::string instruction, std::optional<std::string> previous,
                   chan::Sender<std::optional<neighbours::Draft>> done);

// The clean-up model of a dictation: the clean-up sidecar for an MLX
// dictation with a clean-up model, else the installed engine's clean-up
// (under the engine slot lock for the whole call).
cleanup::ModelCall cleanup_model(fw::AppHandle& app, uint64_t id, config::SttBackend backend,
                                 const std::optional<MlxLazy>& mlx, const styles::StyleSpec& style);

// The guarded clean-up of an ordinary dictation: at most 20 s.
cleanup::CleanupOutcome run_cleanup(fw::AppHandle& app, uint64_t id, config::SttBackend backend,
                                    const std::optional<MlxLazy>& mlx, const std::string& text,
                                    const styles::StyleSpec& style);

// Tests: how the on-device chain starts a whisper.cpp server on a model
// file, and how long the MLX retry waits; empty / none restores the real ones.
using WhisperFactory = std::function<stt::Result<std::unique_ptr<stt::SttEngine>>(const std::filesystem::path&)>;
void set_whisper_factory_for_tests(WhisperFactory factory);
void set_mlx_retry_window_for_tests(std::optional<std::chrono::milliseconds> window);

}  // namespace finalize::pipeline
