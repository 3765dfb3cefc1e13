// Stand-in for the platform one-shot engine until its module lands: the
// module that defines the real `stt::openai::new_engine` deletes this file.
#include "stt/engine.h"

namespace stt::openai {

namespace {

class PendingEngine final : public SttEngine {
public:
    Result<TranscriptionResult> transcribe(std::span<const float>, const std::string&,
                                           const StyleContext&) const override {
        return std::unexpected(Error("the platform dictation engine is not available yet"));
    }
};

}  // namespace

std::unique_ptr<SttEngine> new_engine(EngineConfig) { return std::make_unique<PendingEngine>(); }

}  // namespace stt::openai
