// The model commands, the download threads that report to the pages, and
// the preparation of the models the settings need.
#include "app.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "hooks.h"
#include "logging.h"
#include "models.h"
#include "stt/manager.h"
#include "stt/whisper_local.h"

namespace app {

namespace fw = platform::framework;
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// Emits while the application is still there; after the quit closed the
// sessions a late download thread says nothing.
void emit(fw::AppHandle& app, const std::string& event, const OJson& payload) {
    // The use is held through the emit as well as the test, so both happen under the same AppUse.
    AppUse use;
    if (use) app.emit(event, payload);
}

// The returned callback holds the application by reference and is called on the thread that
// downloads, so the application has to outlive the download. Both counts are passed on as they
// come; a page that divides by the total must handle zero itself.
models::Progress progress_events(fw::AppHandle& app) {
    return [&app](uint64_t downloaded, uint64_t total) {
        OJson payload = OJson::object();
        payload["downloaded"] = downloaded;
        payload["total"] = total;
        emit(app, "model-download-progress", payload);
    };
}

// The model threads still running, and whether the quit asked them to stop.
std::mutex g_threads_mutex;
// Notified after every decrement of g_threads; stop_model_threads is the one that waits on it.
std::condition_variable g_threads_done;
// Guarded by g_threads_mutex. It counts threads from just before their creation until their body
// has ended and been destroyed.
int g_threads = 0;
// Set by stop_model_threads and not cleared again. The sidecar polling loop reads it; downloads
// are stopped through models::cancel_downloads instead.
std::atomic<bool> g_stopping{false};

// Starts `body` on a detached thread; false when no thread could be made.
bool detach(const char* name, std::function<void()> body) {
    {
        // The count goes up before the thread exists. Counted from inside the thread, a quit
        // arriving in between would see zero and return while the thread was still starting.
        std::lock_guard lock(g_threads_mutex);
        ++g_threads;
    }
    // Used both by a thread that has finished and by a start that failed. The lock is released
    // before the notification, so the woken waiter can take the mutex at once.
    auto ended = [] {
        {
            std::lock_guard lock(g_threads_mutex);
            --g_threads;
        }
        g_threads_done.notify_all();
    };
    try {
        // The thread keeps the bare name pointer, so callers must pass a string that lives as long
        // as the process, such as the literals used here. The lambda is mutable because it empties
        // its own copy of the body.
        std::thread([name, body = std::move(body), ended]() mutable {
            logging::set_thread_name(name);
            try {
                // An exception that left the thread function would end the whole process, and it
                // would also skip the call that lowers the count.
                body();
            } catch (...) {
                logging::report_panic(std::current_exception());
            }
            body = nullptr;  // what it holds goes before the thread counts as ended
            ended();
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        // The thread never ran, so nobody else will lower the count. Left raised, it would make
        // stop_model_threads wait out its whole limit.
        ended();
        logging::error("[models] could not start the {} thread: {}", name, e.what());
        return false;
    }
}

}  // namespace

// ---- Commands -----------------------------------------------------------------------

OJson models_table() {
    // Rows keep the catalogue's order, and the ordered JSON type keeps the keys in the order they
    // are set below.
    OJson rows = OJson::array();
    for (const auto& entry : models::catalogue()) {
        OJson row = OJson::object();
        row["id"] = entry.id;
        row["label"] = entry.label;
        row["size_label"] = entry.size_label;
        row["languages"] = entry.languages_label;
        row["family"] = models::family_name(entry.kind);
        // Says that a matching MLX repo is known for this model, not that it has been downloaded.
        row["has_mlx"] = stt::mlx::mlx_repo_for(entry.id).has_value();
        rows.push_back(std::move(row));
    }
    return rows;
}

// Takes no model name, so it is not aimed at one download. The page hears of the end later, from
// the download's own thread, once models::download returns its error.
void cancel_download() {
    models::cancel_downloads();
    logging::info("Download generation bumped — in-flight downloads will abort");
}

// ---- Download threads ---------------------------------------------------------------

namespace {

// Runs one download and reports how it ended; `installed` gives the
// closing event's failure text, or none for the completion `done`.
void download_and_report(fw::AppHandle& app, const std::string& model, const fs::path& models_dir,
                         const std::string& failed_prefix, const std::string& done,
                         const std::function<std::optional<std::string>()>& installed) {
    auto result = models::download(model, models_dir, progress_events(app));
    // NotStarted means another thread is already fetching this model. That thread reports the end,
    // so staying silent here keeps the page from getting two closing events.
    if (result && *result == models::DownloadResult::NotStarted) return;
    if (!result) {
        // A cancellation is told from a failure only by this word in the error text. If
        // models::download words it differently, the page gets a failure event instead.
        if (result.error().find("cancelled") != std::string::npos) {
            emit(app, "model-download-cancelled", "Download cancelled");
        } else {
            // A download that never reached its host says so in words; every
            // other failure keeps its own text, details and all.
            const std::string& error = result.error();
            // With the prefix "Download failed: ", an error "disk full" is shown as "Download
            // failed: disk full". Only the exact text "start download" is exchanged for a worded
            // reason.
            emit(app, "model-download-failed",
                 failed_prefix + (error == "start download" ? models::failure_reason(error) : error));
        }
        return;
    }
    // Asked only after a successful download. Any text it returns turns the closing event into a
    // failure, although the model file has arrived.
    if (auto failure = installed()) {
        emit(app, "model-download-failed", *failure);
    } else {
        emit(app, "model-download-complete", done);
    }
}

}  // namespace

// Blocks the calling thread for the whole download and then builds the engine on it, so
// start_model_install runs it on its own thread.
void run_model_install(fw::AppHandle& app, const std::string& model, const fs::path& models_dir) {
    download_and_report(app, model, models_dir, "Download failed: ", "✓ Model ready — ready to transcribe",
                        [&app]() -> std::optional<std::string> {
                            // After the quit no engine is built. Returning no failure leads to the
                            // completion event, which emit then drops because it makes the same
                            // test.
                            AppUse use;
                            if (!use) return std::nullopt;
                            if (auto built = stt::manager::reconcile_engine(app); !built)
                                return "Engine creation failed: " + built.error().text;
                            return std::nullopt;
                        });
}

// Builds no engine afterwards: the check passed in never finds a failure, so a finished download
// is reported as complete straight away.
void run_streaming_model_download(fw::AppHandle& app, const std::string& model, const fs::path& models_dir) {
    download_and_report(app, model, models_dir, "Streaming model download failed: ", "✓ Streaming model ready",
                        [] { return std::optional<std::string>(); });
}

void start_model_install(fw::AppHandle& app, const std::string& model) {
    // The folder is looked up on the caller's thread and copied into the lambda, together with the
    // model name, because both arguments may be gone by the time the thread runs.
    const fs::path dir = config::models_dir();
    detach("model-install", [&app, model, dir] { run_model_install(app, model, dir); });
}

// Fetches the streaming model in the background when the settings need one that is not there yet.
// Each early return is a case with nothing to fetch here, and none of them tells the page
// anything.
void ensure_streaming_model(fw::AppHandle& app, const config::AppConfig& settings) {
    if (!settings.streaming) return;
    // One model in both roles is one file, so there is no second download to start.
    if (settings.streamingModel == settings.model) return;
    const models::ModelEntry* entry = models::find_model(settings.streamingModel);
    // A name the catalogue does not know cannot be fetched, and Whisper models are left out here.
    if (!entry || entry->kind == models::ModelKind::Whisper) return;
    const fs::path dir = config::models_dir();
    if (models::is_downloaded(settings.streamingModel, dir)) return;
    // Sent before the thread is started, so the page hears of the start before any progress.
    emit(app, "model-download-start", settings.streamingModel);
    const std::string model = settings.streamingModel;
    detach("model-streaming", [&app, model, dir] { run_streaming_model_download(app, model, dir); });
}

// Returns true when no model thread is left, false when some still run after the limit. The flag
// is set first, so a sidecar poll that is just finishing its round already sees it.
bool stop_model_threads(std::chrono::milliseconds limit) {
    g_stopping.store(true);
    std::unique_lock lock(g_threads_mutex);
    if (g_threads == 0) return true;
    logging::info("[models] stopping {} model download or preparation thread(s) before the exit", g_threads);
    // The mutex is let go during the cancellation because each ending thread needs it to lower the
    // count.
    lock.unlock();
    models::cancel_downloads();
    lock.lock();
    // The predicate is tested before the first wait, so a thread that ended while the mutex was
    // free is not missed.
    return g_threads_done.wait_for(lock, limit, [] { return g_threads == 0; });
}

// Code that reaches the model downloads through the hook slots gets these two functions only once
// this has run.
void install_model_hooks() {
    auto& slots = hooks::slots();
    slots.download_model_then_build = start_model_install;
    slots.ensure_streaming_model = ensure_streaming_model;
}

// ---- Readiness ----------------------------------------------------------------------

OJson ModelsStatus::to_json() const {
    OJson out = OJson::object();
    out["ready"] = ready;
    OJson list = OJson::array();
    for (const auto& item : items) {
        OJson row = OJson::object();
        row["id"] = item.id;
        row["role"] = item.role;
        row["cached"] = item.cached;
        list.push_back(std::move(row));
    }
    out["items"] = std::move(list);
    return out;
}

// For "org/name" it looks in hub/models--org--name/snapshots under the cache root. The name is
// split at its first slash; one without a slash counts as not cached.
bool hub_cache_has(const std::string& repo) {
    const auto slash = repo.find('/');
    if (slash == std::string::npos) return false;
    fs::path root;
    // HF_HOME wins when it is set. Otherwise the cache is sought under HOME, and without a usable
    // HOME under a path relative to the working directory.
    if (const char* hf_home = std::getenv("HF_HOME")) {
        root = hf_home;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        root = fs::path(home) / ".cache/huggingface";
    } else {
        root = ".cache/huggingface";
    }
    const fs::path snapshots = root / "hub" /
                               fmt::format("models--{}--{}", repo.substr(0, slash), repo.substr(slash + 1)) /
                               "snapshots";
    std::error_code ec;
    // With the error code, a missing or unreadable folder gives false instead of an exception. One
    // entry of any kind is enough for true; what the snapshot holds is not examined.
    fs::directory_iterator it(snapshots, ec);
    return !ec && it != fs::directory_iterator();
}

// Must be asked before on_device_whisper_model is acted on: until the interpreter check has ended,
// its absence is not yet an established fact. No text means the settings can be worked with now.
std::optional<std::string> on_device_check_pending(const config::AppConfig& settings) {
    if (settings.sttBackend != config::SttBackend::Mlx || stt::whisper::mlx_python_known()) return std::nullopt;
    return std::string("Tovira is still checking this computer for the on-device models \u2014 try again in a moment");
}

// Names the whisper.cpp file that stands in when the settings ask for MLX but no suitable Python
// is available. None means MLX can be used or another backend is selected.
std::optional<std::string> on_device_whisper_model(const config::AppConfig& settings) {
    if (settings.sttBackend != config::SttBackend::Mlx || stt::whisper::mlx_python_available()) return std::nullopt;
    // A whisper.cpp model already in the folder serves as it is.
    for (const auto& file : stt::whisper::local_models(settings, config::models_dir()))
        if (models::find_model(file.filename().string())) return file.filename().string();
    // Else the whisper.cpp form of the selected model, or
    // the small all-language model when it has none.
    std::string_view name = settings.model;
    if (name.starts_with("whisper-")) name.remove_prefix(8);  // "whisper-large-v3-turbo" → "ggml-large-v3-turbo.bin"
    // A name without the prefix is used whole, so "base" would become "ggml-base.bin". The result
    // is only a guess until the catalogue confirms it.
    const std::string counterpart = "ggml-" + std::string(name) + ".bin";
    if (const auto* row = models::find_model(counterpart); row && row->kind == models::ModelKind::Whisper)
        return counterpart;
    return std::string("ggml-base.bin");
}

// Lists the models the settings need with the role of each and whether it is on disk. It only
// looks and starts no download.
ModelsStatus models_status_for(const config::AppConfig& settings) {
    ModelsStatus status;
    if (auto whisper_model = on_device_whisper_model(settings)) {
        status.items.push_back({*whisper_model, "final", models::is_downloaded(*whisper_model, config::models_dir())});
        status.ready = status.items.front().cached;
        return status;
    }
    switch (settings.sttBackend) {
        // No on-device model is needed, so the list stays empty and ready keeps its initial value.
        case config::SttBackend::OpenAiCompatible: break;
        case config::SttBackend::Mlx: {
            // Models without an MLX repo are skipped, and a repo is listed once under its first
            // role. If the final and streaming models share a repo, only the "final" row remains.
            auto add = [&](std::optional<std::string> repo, const char* role) {
                if (!repo) return;
                for (const auto& item : status.items)
                    if (item.id == *repo) return;
                status.items.push_back({*repo, role, hub_cache_has(*repo)});
            };
            add(stt::mlx::mlx_repo_for(settings.model), "final");
            if (settings.streaming) add(stt::mlx::mlx_repo_for(settings.streamingModel), "streaming");
            if (settings.cleanupEnabled) add(stt::mlx::cleanup_repo_for(settings.cleanupModel), "cleanup");
            break;
        }
        case config::SttBackend::Whisper: {
            const fs::path dir = config::models_dir();
            status.items.push_back({settings.model, "final", models::is_downloaded(settings.model, dir)});
            if (settings.streaming && settings.streamingModel != settings.model)
                status.items.push_back(
                    {settings.streamingModel, "streaming", models::is_downloaded(settings.streamingModel, dir)});
            break;
        }
    }
    // One item that is not cached makes the whole status not ready: true and false give false.
    for (const auto& item : status.items) status.ready = status.ready && item.cached;
    return status;
}

namespace {

// What a running preparation is for, so that a second request can be compared with it. The names
// compare in order: the same names listed differently count as another target.
struct PrepareTarget {
    config::SttBackend backend;
    std::vector<std::string> names;
    bool operator==(const PrepareTarget&) const = default;
};

std::mutex g_prepare_mutex;
// Filled while a preparation is running and empty otherwise; guarded by g_prepare_mutex.
std::optional<PrepareTarget> g_prepare_target;

// Guards the two durations below, which tests may change while a preparation thread is reading
// them.
std::mutex g_model_timing_mutex;
// The longest the sidecars may take to load, ten minutes, measured from the start of the polling.
std::chrono::milliseconds g_prepare_deadline{std::chrono::seconds(600)};
std::chrono::milliseconds g_prepare_poll{std::chrono::seconds(1)};

// Empties the preparation slot when the preparation ends.
class PrepareClaim {
public:
    PrepareClaim() = default;
    // A copy would empty the slot a second time when it went, possibly after another preparation
    // had filled it.
    PrepareClaim(const PrepareClaim&) = delete;
    PrepareClaim& operator=(const PrepareClaim&) = delete;
    // Empties the slot without looking whose target it holds, so a claim may be made only by the
    // caller that has just filled it.
    ~PrepareClaim() {
        std::lock_guard lock(g_prepare_mutex);
        g_prepare_target.reset();
    }
};

// The detail key is left out altogether when there is no detail, rather than sent as null.
void emit_status(fw::AppHandle& app, const std::string& id, const std::string& role, const std::string& stage,
                 const std::optional<std::string>& detail = std::nullopt) {
    OJson payload = OJson::object();
    payload["id"] = id;
    payload["role"] = role;
    payload["stage"] = stage;
    if (detail) payload["detail"] = *detail;
    emit(app, "model-prepare-status", payload);
}

// The role also serves as the id, because the sidecar polling keeps only role and port and no
// longer knows the repo.
void emit_role_failed(fw::AppHandle& app, const std::string& role, const std::string& detail) {
    OJson payload = OJson::object();
    payload["id"] = role;
    payload["role"] = role;
    payload["stage"] = "failed";
    payload["detail"] = detail;
    emit(app, "model-prepare-status", payload);
}

// Runs on the preparation thread. It reports through the prepare status event instead of the
// closing download events, so a cancelled download arrives here as a failed preparation.
void run_prepare_download(fw::AppHandle& app, const std::string& model, const fs::path& dir,
                          std::shared_ptr<PrepareClaim> claim) {
    emit(app, "model-download-start", model);
    auto result = models::download(model, dir, progress_events(app));
    // This is also true for NotStarted, which is why that case is settled separately below.
    bool ready = result.has_value();
    std::optional<std::string> detail;
    if (result && *result == models::DownloadResult::NotStarted) {
        // Another thread is fetching this model: it is ready only once that
        // download has really installed it.
        models::wait_for_download(model);
        ready = models::is_downloaded(model, dir);
        if (!ready) detail = "the other download of this model did not finish";
    }
    if (!result) {
        logging::warn("[prepare] download of {} failed: {}", model, result.error());
        detail = models::failure_reason(result.error());
    }
    // The preparation is over before its end is reported: a page that asks
    // again on that report is not told one is still running.
    claim.reset();
    emit_status(app, model, "final", ready ? "ready" : "failed", ready ? std::nullopt : detail);
}

// Asks once and does not wait for readiness; the repetition is in run_prepare_sidecars.
bool poll_until_ready(const http::Client& client, uint16_t port) {
    // A sidecar answers only its own launch's token: without an endpoint of
    // ours on the port there is nothing of ours to ask.
    return stt::mlx::answers_health(client, port);
}

// Starts a sidecar for each role, then asks all of them in rounds until they answer, the deadline
// passes or the quit begins. Each role gets its own event as it settles, and a closing event for
// "all" sums them up.
void run_prepare_sidecars(fw::AppHandle& app, const stt::mlx::MlxLazy& plan, std::shared_ptr<PrepareClaim> claim) {
    const auto& nb = prepare_neighbours();
    std::vector<std::pair<std::string, uint16_t>> pending;
    // The roles function is called without a test because prepare_models has already refused to
    // start when it is missing.
    for (const auto& [repo, role, port] : nb.roles(plan)) {
        if (nb.spawn_role) nb.spawn_role(repo, role, port);
        pending.emplace_back(role, port);
    }
    std::chrono::milliseconds limit, poll;
    {
        // The durations are copied out, so the lock is not held through a wait that can last
        // minutes.
        std::lock_guard lock(g_model_timing_mutex);
        limit = g_prepare_deadline;
        poll = g_prepare_poll;
    }
    bool failed = false;
    auto client = http::build_blocking_client(std::chrono::seconds(2), true, false);
    if (!client) {
        logging::error("[prepare] no HTTP client for the health checks: {}", client.error());
        for (const auto& [role, port] : pending) emit_role_failed(app, role, "could not check the on-device model");
        pending.clear();
        failed = true;
    } else {
        // The steady clock keeps the deadline right when the computer's time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = pending.begin(); it != pending.end();) {
                if (poll_until_ready(*client, it->second)) {
                    emit_status(app, it->first, it->first, "ready");
                    // Erasing gives the next element, so the iterator moves by itself only when
                    // nothing was erased.
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            if (pending.empty()) break;
            // Tested after a full round, so every role is asked at least once even with a zero
            // deadline, and a role that gets ready in the last round still counts.
            if (std::chrono::steady_clock::now() >= deadline || g_stopping.load()) break;
            std::this_thread::sleep_for(poll);
        }
        for (const auto& [role, port] : pending)
            emit_role_failed(app, role, "the on-device model did not finish loading");
        failed = !pending.empty();
    }
    claim.reset();
    emit_status(app, "all", "all", failed ? "failed" : "ready");
}

}  // namespace

// One shared set for the process, returned by reference so it can be filled in from outside. Its
// functions may be empty, and the callers here test for that.
PrepareNeighbours& prepare_neighbours() {
    static PrepareNeighbours neighbours;
    return neighbours;
}

void set_prepare_timing_for_tests(std::chrono::milliseconds deadline, std::chrono::milliseconds poll) {
    std::lock_guard lock(g_model_timing_mutex);
    g_prepare_deadline = deadline;
    g_prepare_poll = poll;
}

// Tells whether the slot is filled, which lasts until the final holder of the claim lets go.
bool prepare_models_running_for_tests() {
    std::lock_guard lock(g_prepare_mutex);
    return g_prepare_target.has_value();
}

bool model_threads_running_for_tests() {
    std::lock_guard lock(g_threads_mutex);
    return g_threads > 0;
}

// Success means the preparation has started, is already running for the same target, or had
// nothing left to do. It does not mean the models are ready; that comes later through the events.
std::expected<void, std::string> prepare_models(fw::AppHandle& app) {
    auto state = app.try_state<AppState>();
    if (!state) return std::unexpected(std::string("the application is still starting"));
    // The work goes on from this copy, so settings changed meanwhile do not alter a preparation
    // under way.
    const config::AppConfig settings = state->settings_copy();
    if (settings.sttBackend == config::SttBackend::OpenAiCompatible)
        return std::unexpected(std::string("nothing to prepare: the Cloud engine uses no on-device model"));
    if (auto pending = on_device_check_pending(settings)) return std::unexpected(*pending);

    const ModelsStatus status = models_status_for(settings);
    PrepareTarget target{settings.sttBackend, {}};
    // The Whisper preparation fetches only the final model, so a missing streaming model in the
    // status does not belong to the target.
    if (settings.sttBackend == config::SttBackend::Whisper) {
        target.names.push_back(settings.model);
    } else {
        for (const auto& item : status.items) target.names.push_back(item.id);
    }
    {
        std::lock_guard lock(g_prepare_mutex);
        // Testing and filling happen under one lock, so two simultaneous requests cannot both find
        // the slot empty. The same target is a success, another one is refused.
        if (g_prepare_target) {
            if (*g_prepare_target == target) return {};
            return std::unexpected(std::string("a model prepare is already running for another model"));
        }
        g_prepare_target = target;
    }
    // Made right after the slot is filled, so each return below gives the slot back. It is shared
    // because the thread body is stored in a std::function, which needs copyable captures.
    auto claim = std::make_shared<PrepareClaim>();

    if (settings.sttBackend == config::SttBackend::Whisper) {
        const fs::path dir = config::models_dir();
        if (models::is_downloaded(settings.model, dir)) {
            claim.reset();
            emit_status(app, settings.model, "final", "ready");
            return {};
        }
        const std::string model = settings.model;
        if (!detach("model-prepare", [&app, model, dir, claim]() mutable {
                run_prepare_download(app, model, dir, std::move(claim));
            }))
            return std::unexpected(std::string("the model preparation could not start"));
        return {};
    }

    if (auto whisper_model = on_device_whisper_model(settings)) {
        // No interpreter runs the sidecars here: the on-device preset is
        // served by whisper.cpp, on its model, kept running once built.
        const fs::path dir = config::models_dir();
        const std::string model = *whisper_model;
        if (!detach("model-prepare", [&app, model, dir, claim]() mutable {
                if (models::is_downloaded(model, dir)) {
                    claim.reset();
                    emit_status(app, model, "final", "ready");
                } else {
                    run_prepare_download(app, model, dir, std::move(claim));
                }
                // The download returns no result, so the file itself is checked again before the
                // engine is built.
                if (models::is_downloaded(model, dir))
                    stt::manager::reconcile_engine_async(app, [](std::expected<void, std::string> built) {
                        if (!built) logging::warn("[prepare] the on-device engine did not start: {}", built.error());
                    });
            }))
            return std::unexpected(std::string("the model preparation could not start"));
        return {};
    }

    const auto& nb = prepare_neighbours();
    if (!nb.plan || !nb.roles)
        return std::unexpected(std::string("on-device MLX models are not available on this computer"));
    auto plan = nb.plan(settings);
    if (!plan) return std::unexpected(plan.error());
    // Sent before the thread starts, so they come ahead of its reports. These events carry the
    // repo as id, the later ones the role, which makes the role the field common to both.
    for (const auto& item : status.items)
        emit_status(app, item.id, item.role, item.cached ? "loading" : "downloading");
    if (!detach("model-prepare", [&app, plan = *plan, claim]() mutable {
            run_prepare_sidecars(app, plan, std::move(claim));
        }))
        return std::unexpected(std::string("the model preparation could not start"));
    return {};
}

}  // namespace app
