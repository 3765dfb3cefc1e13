// The body's calls into transcription, clean-up and the continuation writer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "continuation.h"
#include "finalize/cleanup.h"
#include "finalize/contract.h"
#include "finalize/pipeline_clipboard.h"
#include "stt/engine.h"
#include "styles.h"
#include "finalize/pipeline_transcribe.h"

namespace app {
struct AppState;
}

namespace finalize::pipeline {

// The speech model's markup stripped: what follows "<asr_text>", without
// "</asr_text>", "<|…|>" tokens and a leading "language …" line, white
// space squeezed.
std::string clean_transcription(const std::string& text);

std::expected<stt::TranscriptionResult, std::string> transcribe_stopped(fw::AppHandle& app, Stopped& s,
                                                                        const stt::StyleContext& ctx,
                                                                        const std::optional<std::string>& terms);

}  // namespace finalize::pipeline
