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

std::string clean_transcription(const std::string& text) {
    std::string s = text;
    if (auto at = s.find("<asr_text>"); at != std::string::npos) s = s.substr(at + std::string("<asr_text>").size());
    for (std::string::size_type at; (at = s.find("</asr_text>")) != std::string::npos;) s.erase(at, 11);
    for (std::string::size_type at = 0; (at = s.find("<|", at)) != std::string::npos;) {
        auto end = s.find("|>", at + 2);
        if (end == std::string::npos) break;
        s.erase(at, end + 2 - at);
    }
    // A leading "language …" line.
    {
        auto lead = s.find_first_not_of(" \t\r\n");
        if (lead != std::string::npos && s.size() - lead >= 9) {
            std::string head = s.substr(lead, 9);
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (head == "language ") {
                auto nl = s.find('\n', lead);
                s = nl == std::string::npos ? std::string() : s.substr(nl + 1);
            }
        }
    }
    // Squeeze white space.
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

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
