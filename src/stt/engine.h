// The speech-engine interface: every place that turns recorded speech into
// text goes through `stt::SttEngine`, whatever recognises the speech (the
// platform's dictation service, the local whisper.cpp or sherpa-onnx servers,
// the MLX sidecar). Also the per-request context (`StyleContext`), the
// foreground application reference (`AppRef`) and the engine error value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "http.h"
#include "secret.h"

namespace stt {

// An engine failure: one message and, where there is one, the chain of its
// underlying causes (outermost first after the message).
struct Error {
    std::string message;
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::string cause) : message(std::move(msg)), causes{std::move(cause)} {}

    // `msg` wrapping `inner`: inner's message and causes become the causes.
    static Error wrap(std::string msg, const Error& inner);

    // The message and every cause joined by ": ".
    std::string full() const;
};

template <class T>
using Result = std::expected<T, Error>;

// What an engine gives for one recording.
struct TranscriptionResult {
    std::string text;
    // The platform's text before its clean-up (when asked for); local engines
    // leave it empty.
    std::optional<std::string> plain;
    // A handle for a later refine request; local engines leave it empty.
    std::optional<std::string> refine_key;

    bool operator==(const TranscriptionResult&) const = default;
};

// The application in front for a dictation.
struct AppRef {
    std::string id;                   // bundle identifier
    std::optional<std::string> name;  // localized name

    // No value for an empty id; otherwise {"id","name"?,"platform":"macos"}
    // with keys in ascending order. The name is added when it is not blank,
    // exactly as stored.
    std::optional<nlohmann::json> to_json() const;

    bool operator==(const AppRef&) const = default;
};

// The per-request context handed to `SttEngine::transcribe`. The default has
// no session id, an empty style, every optional empty and `refine` false.
struct StyleContext {
    std::optional<uint64_t> session_id;
    std::string style;
    std::optional<std::string> style_prompt;
    std::optional<std::string> dictionary;
    std::optional<std::string> stt_prompt;
    std::optional<std::string> previous_text;
    std::optional<std::string> translate_to;
    std::optional<std::string> polish;
    std::optional<AppRef> app;
    bool refine = false;

    bool operator==(const StyleContext&) const = default;
};

// One speech engine. Owned through std::unique_ptr<SttEngine>; both
// operations are const and may be entered from several threads at once, so an
// implementation guards its mutable state (a child process, a port) with a
// mutex of its own. Destroying an engine releases what it owns.
class SttEngine {
public:
    virtual ~SttEngine() = default;

    // Samples: 16 kHz mono floats, nominally -1..1. Language as configured
    // ("auto" asks the engine to detect it). Blocks: may wait on the network
    // or on a server start, so callers run it where blocking is allowed.
    virtual Result<TranscriptionResult> transcribe(std::span<const float> samples, const std::string& language,
                                                   const StyleContext& style) const = 0;

    // The default returns the text unchanged, whatever the level.
    virtual std::string cleanup(const std::string& text, const std::string& level) const;

    // The quit: a transcription under way on this engine fails now instead
    // of at its time limit (its server is stopped; the next transcription
    // starts it again). May be called from any thread; the default does
    // nothing, for an engine whose requests end with the servers the quit
    // closes anyway.
    virtual void interrupt() const {}
};

// ---- Building engines ------------------------------------------------------

// The identity of the engine a settings record asks for. Equal when all six
// fields are equal, byte for byte, whatever the backend.
struct EngineKey {
    config::SttBackend backend = config::SttBackend::Whisper;
    std::string endpoint;  // openaiEndpoint exactly as stored
    secret::SecretString bearer;  // the device token, empty when there is none
    std::string model;
    bool cleanup_enabled = false;
    std::string cleanup_level;

    // The key of a settings record, reading the device token now.
    static EngineKey derive(const config::AppConfig& settings);

    // EngineKey { backend: Whisper, endpoint: "…", bearer: "<set>", model:
    // "…", cleanup_enabled: true, cleanup_level: "…" }; never the token.
    std::string log_form() const;

    bool operator==(const EngineKey&) const = default;
};

// A new engine for a settings record ("whisper": the whisper.cpp or
// sherpa-onnx server by the model's kind; "openai-compatible": the platform
// engine; "mlx": the MLX sidecar engine). Blocks while a local server starts.
Result<std::unique_ptr<SttEngine>> create_engine(const config::AppConfig& settings);

}  // namespace stt

namespace stt::openai {

// What the platform one-shot engine is made of: the endpoint without trailing
// "/", the bearer (empty: no "Authorization" header), the clean-up level and
// switch, and the blocking client made for the endpoint (60 s).
struct EngineConfig {
    std::string endpoint;
    secret::SecretString bearer;
    std::string cleanup_level;
    bool cleanup_enabled = false;
    http::Client client;
};

// What the factory makes the platform engine of for a settings record: the
// endpoint without trailing "/", the device token only when the endpoint is
// the platform's own, the clean-up settings, a 60 s client for the endpoint
// as stored (its build error is the error text).
Result<EngineConfig> engine_config_for(const config::AppConfig& settings);

// Builds the platform one-shot engine; nothing is sent while building.
// Defined by the platform engine's module (stt/openai.cpp).
std::unique_ptr<SttEngine> new_engine(EngineConfig config);

}  // namespace stt::openai
