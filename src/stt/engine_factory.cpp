// Building the engine a settings record asks for.
#include <fmt/format.h>

#include "auth.h"
#include "config.h"
#include "models.h"
#include "pinning.h"
#include "stt/engine.h"
#include "stt/sherpa.h"
#include "stt/whisper.h"
#include "stt/whisper_local.h"

namespace stt {

namespace {

// A model id that the catalogue does not know names a file in the models
// folder only when it is a plain file name: nothing that climbs out of the
// folder or points elsewhere.
bool is_plain_file_name(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

}  // namespace

Result<std::unique_ptr<SttEngine>> create_engine(const config::AppConfig& settings) {
    switch (settings.sttBackend) {
        case config::SttBackend::Whisper: {
            const models::ModelEntry* row = models::find_model(settings.model);
            if (row && row->kind != models::ModelKind::Whisper) {
                auto engine = sherpa::SherpaEngine::create(*row, config::models_dir(), sherpa::kDictationPort);
                if (!engine) return std::unexpected(engine.error());
                return std::unique_ptr<SttEngine>(std::move(*engine));
            }
            if (!row && !is_plain_file_name(settings.model))
                return std::unexpected(Error(fmt::format("model {} is not a model file name", settings.model)));
            auto engine = whisper::WhisperEngine::create(config::models_dir() / settings.model);
            if (!engine) return std::unexpected(engine.error());
            return std::unique_ptr<SttEngine>(std::move(*engine));
        }
        case config::SttBackend::OpenAiCompatible: {
            auto made = openai::engine_config_for(settings);
            if (!made) return std::unexpected(made.error());
            return openai::new_engine(std::move(*made));
        }
        // The MLX sidecars serve their dictations through the lazy plan, never
        // through an engine object; where one is asked for, whisper.cpp
        // serves the on-device preset.
        case config::SttBackend::Mlx: return whisper::create_local_engine(settings);
    }
    return std::unexpected(Error("unknown speech backend"));
}

}  // namespace stt

namespace stt::openai {

Result<EngineConfig> engine_config_for(const config::AppConfig& settings) {
    std::string endpoint = settings.openaiEndpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    auto client = http::client_for(settings.openaiEndpoint, 60);
    if (!client) return std::unexpected(Error(client.error()));
    // The device token is for the platform alone: an endpoint elsewhere gets
    // no bearer.
    secret::SecretString bearer;
    if (pinning::is_platform(settings.openaiEndpoint))
        if (auto token = auth::current_device_token()) bearer = std::move(*token);
    return EngineConfig{std::move(endpoint), std::move(bearer), settings.cleanupLevel, settings.cleanupEnabled,
                        std::move(*client)};
}

}  // namespace stt::openai
