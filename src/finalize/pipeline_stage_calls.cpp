// The calls of the body into transcription, clean-up and the continuation
// writer, and the speech model's markup stripping.
#include <future>
#include <regex>
#include <thread>

#include "app.h"
#include "finalize/cleanup.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_stage_calls.h"
#include "finalize/pipeline_write.h"
#include "latency.h"
#include "logging.h"
#include "stt/openai.h"
#include "textutil.h"

namespace finalize::pipeline {

std::string clean_transcription(const std::string& text) { return app::clean_transcription(text); }

}  // namespace finalize::pipeline

namespace finalize::pipeline {

std::expected<stt::TranscriptionResult, std::string> transcribe_stopped(fw::AppHandle& app, Stopped& s,
                                                                        const stt::StyleContext& ctx,
                                                                        const std::optional<std::string>& terms) {
    TranscribeJob job;
    job.samples = s.samples;
    job.settings = s.settings;
    job.recorded_backend = s.recorded_backend;
    job.style = ctx;
    job.terms = terms;
    job.stream = s.stream.take();
    job.mlx = s.mlx;
    job.id = s.id;
    auto [tx, rx] = chan::make<Transcript>();
    start_transcription(app, std::move(job), std::move(tx));
    // The thread answers once; its result is waited for without a limit
    // (every route below carries its own).
    auto got = rx.recv();
    if (!got) return std::unexpected(std::string("STT worker thread died: the result channel closed"));
    return std::move(*got);
}

}  // namespace finalize::pipeline
