// The on-device preset on a machine that cannot run the MLX sidecars: the
// eager engine is a whisper.cpp server on a downloaded ggml model, kept
// running between dictations.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "config.h"
#include "stt/engine.h"
#include "stt/whisper.h"

namespace stt::whisper {

// The whisper.cpp model files of the models folder, in the order they are
// tried: the selected model when it is a downloaded whisper.cpp file, then
// every "ggml-*.bin" of the folder by name.
std::vector<std::filesystem::path> local_models(const config::AppConfig& settings,
                                                const std::filesystem::path& models_dir);

// The selected model's whisper.cpp file when it is downloaded, else none.
std::optional<std::filesystem::path> selected_model_file(const config::AppConfig& settings,
                                                         const std::filesystem::path& models_dir);

// The whisper.cpp engines are shared by model file: the dictation's kept
// engine and the file and meeting transcriptions use one server per model.
// `running_engine` gives the engine some holder keeps running on that model,
// or none; `shared_engine` that one, or a new engine (the program found as
// `WhisperEngine::create` finds it) that others then share while anybody
// holds it.
std::shared_ptr<WhisperEngine> running_engine(const std::filesystem::path& model);
Result<std::shared_ptr<WhisperEngine>> shared_engine(const std::filesystem::path& model);
// Tests: the time limits of the engines `shared_engine` starts (none: the
// defaults).
void set_engine_timings_for_tests(std::optional<Timings> timings);

// Whether this machine can run the MLX sidecars (a python3 that imports
// mlx_audio, and the sidecar script): the launcher's answer, asked once per
// process and remembered.
bool mlx_python_available();
// The answer when it is known already (never waits for the probe).
std::optional<bool> mlx_python_known();
// Tests: the answer to give instead; none asks the machine again.
void set_mlx_python_for_tests(std::optional<bool> available);

// Whether these settings' speech is served by the whisper.cpp engine: the
// "mlx" backend where no MLX interpreter exists and a whisper.cpp model is
// in the models folder. (Without one the backend stays as lazy as with the
// sidecars: nothing to build, nothing to warn about at a mode switch.)
bool serves_mlx_backend(const config::AppConfig& settings);

// The engine for the "mlx" backend without an MLX interpreter: the shared
// engine on the first of `local_models` whose server starts.
// Error: "no whisper.cpp model is downloaded" when there is none, else the
// last start's error.
Result<std::unique_ptr<SttEngine>> create_local_engine(const config::AppConfig& settings);

}  // namespace stt::whisper
