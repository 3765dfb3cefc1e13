/*
 * Turns a downloaded ggml model into a running whisper.cpp engine and shares that engine between
 * callers. Creation goes from the candidate list through the shared map, which is asked for a live
 * engine before a server is started, and the result is wrapped in a handle that shares ownership.
 * The map keeps weak pointers only, so a server lives as long as somebody holds its engine. One
 * mutex guards the map and the test time limits, a second the test answer about Python.
 */
#include "stt/whisper_local.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "logging.h"
#include "models.h"
#include "stt/mlx.h"
#include "stt/whisper.h"

namespace stt::whisper {

namespace fs = std::filesystem;

namespace {

std::mutex g_python_mutex;
std::optional<bool> g_python_for_tests;

std::mutex g_shared_mutex;
// Keyed by the path as written; an expired entry counts as no engine.
std::map<fs::path, std::weak_ptr<WhisperEngine>> g_shared;
std::optional<Timings> g_timings_for_tests;

// The dictation's handle on a shared engine.
class KeptWhisper final : public SttEngine {
public:
    explicit KeptWhisper(std::shared_ptr<WhisperEngine> engine) : engine_(std::move(engine)) {}
    Result<TranscriptionResult> transcribe(std::span<const float> samples, const std::string& language,
                                           const StyleContext& style) const override {
        return engine_->transcribe(samples, language, style);
    }

private:
    std::shared_ptr<WhisperEngine> engine_;
};

// The error_code form makes a missing or unreadable path plain false instead of an exception.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<fs::path> selected_model_file(const config::AppConfig& settings, const fs::path& models_dir) {
    if (const auto* row = models::find_model(settings.model);
        row && row->kind == models::ModelKind::Whisper && models::is_downloaded(settings.model, models_dir) &&
        is_file(models_dir / row->local_name))
        return models_dir / row->local_name;
    return std::nullopt;
}

std::shared_ptr<WhisperEngine> running_engine(const fs::path& model) {
    std::lock_guard lock(g_shared_mutex);
    auto it = g_shared.find(model);
    // lock() gives null once the last holder has let go, so an expired entry reads like a missing
    // one.
    return it == g_shared.end() ? nullptr : it->second.lock();
}

Result<std::shared_ptr<WhisperEngine>> shared_engine(const fs::path& model) {
    // running_engine takes g_shared_mutex itself, so it must be called without that mutex held.
    if (auto running = running_engine(model)) return running;
    auto server = find_server(SearchPlaces::system());
    if (!server) return std::unexpected(server.error());
    Timings timings;
    {
        std::lock_guard lock(g_shared_mutex);
        timings = g_timings_for_tests.value_or(Timings{});
    }
    // Started outside the lock: a model takes a while to load.
    auto made = WhisperEngine::create_with(*server, model, timings);
    if (!made) return std::unexpected(made.error());
    // Declared before the lock below, so it is destroyed after the unlock: when another start won,
    // stopping this server does not hold up other callers.
    std::shared_ptr<WhisperEngine> fresh = std::move(*made);
    std::lock_guard lock(g_shared_mutex);
    // Another caller's start for the same model that finished first wins;
    // this one's server goes with `fresh`.
    if (auto first = g_shared[model].lock()) return first;
    // Also removes the empty entry that the lookup above created for this model; the next line
    // adds it again.
    for (auto it = g_shared.begin(); it != g_shared.end();) it = it->second.expired() ? g_shared.erase(it) : std::next(it);
    g_shared[model] = fresh;
    return fresh;
}

void set_engine_timings_for_tests(std::optional<Timings> timings) {
    std::lock_guard lock(g_shared_mutex);
    g_timings_for_tests = timings;
}

std::vector<fs::path> local_models(const config::AppConfig& settings, const fs::path& models_dir) {
    std::vector<fs::path> out;
    if (auto selected = selected_model_file(settings, models_dir)) out.push_back(std::move(*selected));

    std::vector<fs::path> found;
    std::error_code ec;
    // A missing folder gives no files, and an error midway ends the scan with what was found so
    // far.
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("ggml-") && name.ends_with(".bin") && is_file(it->path())) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    // With ggml-small.bin selected and ggml-base.bin beside it, the order is small, base; small is
    // not listed twice.
    for (auto& path : found)
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    return out;
}

bool mlx_python_available() {
    {
        std::lock_guard lock(g_python_mutex);
        if (g_python_for_tests) return *g_python_for_tests;
    }
    // The sidecar launcher's own answer (an interpreter that imports
    // mlx_audio, and the script beside the program), asked once per process.
    return stt::mlx::sidecars_available();
}

std::optional<bool> mlx_python_known() {
    // A held mutex counts as "not known yet", so the caller never waits here.
    std::unique_lock lock(g_python_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (g_python_for_tests) return g_python_for_tests;
    return stt::mlx::sidecars_available_known();
}

void set_mlx_python_for_tests(std::optional<bool> available) {
    std::lock_guard lock(g_python_mutex);
    g_python_for_tests = available;
}

bool serves_mlx_backend(const config::AppConfig& settings) {
    // The order matters: other backends never trigger the Python probe, and the folder is read
    // only when the sidecars are unavailable.
    return settings.sttBackend == config::SttBackend::Mlx && !mlx_python_available() &&
           !local_models(settings, config::models_dir()).empty();
}

Result<std::unique_ptr<SttEngine>> create_local_engine(const config::AppConfig& settings) {
    const auto candidates = local_models(settings, config::models_dir());
    if (candidates.empty()) return std::unexpected(Error("no whisper.cpp model is downloaded"));
    std::optional<Error> last;
    for (const auto& model : candidates) {
        auto engine = shared_engine(model);
        if (engine) return std::unique_ptr<SttEngine>(std::make_unique<KeptWhisper>(std::move(*engine)));
        logging::warn("[engine] whisper-server did not start on {}: {}", model.filename().string(),
                      engine.error().full());
        last = engine.error();
    }
    // The candidates are not empty, so reaching this point means at least one start failed and set
    // `last`.
    return std::unexpected(*last);
}

}  // namespace stt::whisper
