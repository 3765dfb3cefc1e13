#include "mode.h"

#include "logging.h"
#include "platform_url.h"

namespace mode {

void apply(config::AppConfig& c) {
    const bool cloud = c.mode == config::AppMode::Cloud;
    const auto backend = cloud ? config::SttBackend::OpenAiCompatible : config::SttBackend::Mlx;
    logging::debug("[mode] applying {} -> backend {}", config::mode_key(c.mode), config::backend_name(backend));
    c.sttBackend = backend;
    c.openaiEndpoint = cloud ? platform_url::base_url() + "/v1" : std::string();
    c.model = "whisper-large-v3-turbo";
    c.streamingModel = "moonshine-base-en";
    c.cleanupModel = "gemma-2-2b";
    c.cleanupEnabled = cloud;
}

}  // namespace mode
