#include "stt/whisper_local.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "logging.h"
#include "models.h"
#include "stt/child.h"
#include "stt/whisper.h"

namespace stt::whisper {

namespace fs = std::filesystem;

namespace {

std::mutex g_python_mutex;
std::optional<bool> g_python_known;     // the machine's answer, once asked
std::optional<bool> g_python_for_tests;

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The interpreters that could run the MLX sidecar. Candidates relative to the
// working folder are left out: a program started from another folder must
// not pick up whatever lies there.
std::vector<fs::path> python_candidates() {
    std::vector<fs::path> out;
    if (auto exe = child::current_exe(); exe && exe->has_parent_path())
        out.push_back(exe->parent_path() / "../Resources/python-runtime/bin/python3");
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty() && is_file(fs::path(dir) / "python3")) {
                out.push_back(fs::path(dir) / "python3");
                break;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (const char* home = std::getenv("HOME"); home && *home) out.push_back(fs::path(home) / ".pyenv/shims/python3");
    out.emplace_back("/opt/homebrew/bin/python3");
    out.emplace_back("/usr/bin/python3");
    return out;
}

bool probe_python() {
    for (const auto& candidate : python_candidates()) {
        if (!is_file(candidate)) continue;
        auto started = child::Child::spawn(candidate, {"-c", "import mlx_audio"});
        if (!started) continue;
        auto status = started->wait();
        if (status && status->success()) {
            logging::info("Found MLX-capable python3 at \"{}\"", candidate.string());
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<fs::path> local_models(const config::AppConfig& settings, const fs::path& models_dir) {
    std::vector<fs::path> out;
    if (const auto* row = models::find_model(settings.model);
        row && row->kind == models::ModelKind::Whisper && models::is_downloaded(settings.model, models_dir) &&
        is_file(models_dir / row->local_name))
        out.push_back(models_dir / row->local_name);

    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("ggml-") && name.ends_with(".bin") && is_file(it->path())) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    for (auto& path : found)
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    return out;
}

bool mlx_python_available() {
    std::lock_guard lock(g_python_mutex);
    if (g_python_for_tests) return *g_python_for_tests;
    if (!g_python_known) {
        g_python_known = probe_python();
        if (!*g_python_known)
            logging::info("[engine] no python3 here can run the MLX sidecars — on-device speech runs on whisper.cpp");
    }
    return *g_python_known;
}

std::optional<bool> mlx_python_known() {
    std::unique_lock lock(g_python_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;  // being probed
    return g_python_for_tests ? g_python_for_tests : g_python_known;
}

void set_mlx_python_for_tests(std::optional<bool> available) {
    std::lock_guard lock(g_python_mutex);
    g_python_for_tests = available;
}

bool serves_mlx_backend(const config::AppConfig& settings) {
    return settings.sttBackend == config::SttBackend::Mlx && !mlx_python_available() &&
           !local_models(settings, config::models_dir()).empty();
}

Result<std::unique_ptr<SttEngine>> create_local_engine(const config::AppConfig& settings) {
    const auto candidates = local_models(settings, config::models_dir());
    if (candidates.empty()) return std::unexpected(Error("no whisper.cpp model is downloaded"));
    auto server = find_server(SearchPlaces::system());
    if (!server) return std::unexpected(server.error());
    std::optional<Error> last;
    for (const auto& model : candidates) {
        auto engine = WhisperEngine::create_with(*server, model);
        if (engine) return std::unique_ptr<SttEngine>(std::move(*engine));
        logging::warn("[engine] whisper-server did not start on {}: {}", model.filename().string(),
                      engine.error().full());
        last = engine.error();
    }
    return std::unexpected(*last);
}

}  // namespace stt::whisper
