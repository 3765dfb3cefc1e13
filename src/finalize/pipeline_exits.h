// The ways a finalization ends: the follow-ups of a write and the blank,
// not-written, command and assistant exits, each leaving the overlay, the
// records and the trace in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dictationlog.h"
#include "finalize/contract.h"
#include "finalize/exit_hooks.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_clipboard.h"
#include "stt/engine.h"

namespace finalize::pipeline {

// What a write leaves for its follow-ups.
struct Finished {
    std::string written;  // the text that was written (or tried)
    WriteOutcome outcome = WriteOutcome::HistoryOnly;
    std::optional<std::string> replaced;
    bool continuation = false;
    std::optional<std::string> llm_cleaned;
    std::string raw;  // the transcript as the engine gave it
    std::optional<std::string> plain;
    std::optional<std::string> refine_key;
    std::string corrected;  // the transcript without the model's tags
    std::string style_id;
    stt::StyleContext context;
    bool draft = false;
    std::optional<std::string> draft_subject;
};

// The follow-ups of a write: focus return, correction tracking, the refine
// offer, "transcript" and history, the record and the trace, the user told
// when nothing landed; then the common tail.
Result follow_ups(fw::AppHandle& app, app::AppState& state, Stopped& stopped, Finished done);

Result exit_early_blank(fw::AppHandle& app, app::AppState& state, Stopped& stopped);
Result exit_blank_transcript(fw::AppHandle& app, app::AppState& state, Stopped& stopped, const std::string& style_id,
                             const std::string& raw, const std::string& corrected);
Result exit_not_written(fw::AppHandle& app, app::AppState& state, Stopped& stopped, const std::string& reason,
                        const std::string& text);
Result exit_command(fw::AppHandle& app, app::AppState& state, Stopped& stopped);
Result exit_assistant(fw::AppHandle& app, app::AppState& state, Stopped& stopped);
// A command or assistant dictation whose handler is not installed: the
// transcript (`text`, empty when nothing was heard) goes to the pages and the
// recent history, the user is told where it is, and the overlay and the
// menu-bar item rest as after a write. The trace closes with `reason`.
Result exit_unhandled(fw::AppHandle& app, app::AppState& state, Stopped& stopped, const std::string& reason,
                      const std::string& text);

// The record's fields that every exit shares.
dictationlog::DictationEntry base_record(const Stopped& stopped);

// The idle unload: 300 s after the last written or blank-transcript
// finalization, when no later dictation moved the counter. Tests shorten it.
void set_idle_unload_delay(std::chrono::milliseconds delay);

}  // namespace finalize::pipeline
