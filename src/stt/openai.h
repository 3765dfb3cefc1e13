// The platform's one-shot dictation: the meta object that describes a
// dictation to the platform, and `OpenAiEngine`, the engine of the
// "openai-compatible" backend, which uploads a finished recording in one
// request. The engine factory builds it through `stt::openai::new_engine`
// (stt/engine.h).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "stt/engine.h"

namespace stt::openai {

// The meta object of a dictation (keys in ascending order). The speech
// profile is read from the settings folder at every call.
nlohmann::json request_meta(const std::string& language, bool cleanup_enabled, const std::string& cleanup_level,
                            const StyleContext& style);

// The user's speech profile: "profile.txt", and "speech-patterns.txt" after
// an empty line when that is not blank. Empty when the settings folder is
// unknown or nothing can be read.
std::string speech_profile();

// The multipart body of the upload and its boundary.
struct Multipart {
    std::string boundary;
    std::string body;
};
Multipart dictate_body(const nlohmann::json& meta, std::span<const float> samples);

class OpenAiEngine final : public SttEngine {
public:
    explicit OpenAiEngine(EngineConfig config);

    Result<TranscriptionResult> transcribe(std::span<const float> samples, const std::string& language,
                                           const StyleContext& style) const override;

private:
    std::string endpoint_;
    secret::SecretString bearer_;
    std::string cleanup_level_;
    bool cleanup_enabled_;
    http::Client client_;
    mutable std::mutex request_lock_;
};

// Runs `engine.transcribe` on the blocking pool and hands the result to
// `done` there: for callers on a runtime worker, which must not wait on the
// network themselves. The engine must outlive the call.
void transcribe_off_worker(std::shared_ptr<const SttEngine> engine, std::vector<float> samples, std::string language,
                           StyleContext style, std::function<void(Result<TranscriptionResult>)> done);

}  // namespace stt::openai
