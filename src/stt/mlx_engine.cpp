// The engine of the "mlx" backend: the plan's role sidecars, started when the
// engine is built, with the speech and clean-up calls behind the engine
// interface. The dictation itself does not use it (it keeps the lazy plan);
// callers that want one engine object for a settings record do.
#include <fmt/format.h>

#include "app.h"
#include "stt/mlx.h"

namespace stt::mlx {

namespace {

class MlxEngine final : public SttEngine {
public:
    explicit MlxEngine(MlxLazy plan) : plan_(std::move(plan)) {}

    Result<TranscriptionResult> transcribe(std::span<const float> samples, const std::string& language,
                                           const StyleContext& style) const override {
        const uint16_t port = plan_.final_repo == plan_.streaming_repo ? kStreamingPort : kFinalPort;
        auto text = app::mlx_lazy_transcribe_port_dict(style.session_id.value_or(0), port, samples, style.dictionary,
                                                       language);
        if (!text) return std::unexpected(Error(text.error()));
        return TranscriptionResult{app::clean_transcription(*text), std::nullopt, std::nullopt};
    }

    std::string cleanup(const std::string& text, const std::string& level) const override {
        if (!plan_.cleanup_repo) return text;
        auto cleaned = app::mlx_lazy_cleanup(0, text, level, std::nullopt, std::nullopt);
        return cleaned ? *cleaned : text;
    }

private:
    MlxLazy plan_;
};

}  // namespace

Result<std::unique_ptr<SttEngine>> create_engine(const config::AppConfig& settings) {
    auto plan = MlxLazy::from_config(settings);
    if (!plan) return std::unexpected(Error(plan.error()));
    for (const auto& role : plan->roles()) {
        auto started = spawn_sidecar(std::string(role.repo), std::string(role.role), role.port);
        if (!started) return std::unexpected(Error(fmt::format("the {} sidecar could not be launched", role.role),
                                                   started.error()));
    }
    return std::unique_ptr<SttEngine>(std::make_unique<MlxEngine>(std::move(*plan)));
}

}  // namespace stt::mlx
