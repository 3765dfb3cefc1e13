// The running program: its one shared state `AppState`, the start-up `run`,
// and the window and run events that keep it alive in the menu bar.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <tuple>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asynclock.h"
#include "audio.h"
#include "auth.h"
#include "config.h"
#include "http.h"
#include "hotkey.h"
#include "platform/framework.h"
#include "platform/headless.h"
#include "qol.h"
#include "stt/engine.h"
#include "stt/live.h"
#include "stt/mlx.h"

namespace keyboard {
class KeyboardHandle;
}
namespace platform::accessibility {
class ElementHandle;
}
namespace meeting {
class MeetingManager;
}

namespace app {

// The global shortcut that brings the main window forward.
inline constexpr const char* kOpenWindowShortcut = "CommandOrControl+Shift+M";

// The one shared state of the running program, built once by `run` and
// registered with the framework. Each field under a lock of its own is
// guarded by exactly that mutex; callers lock only the field they need, copy
// or replace what they need, and release the lock at once.
//
// Lock order (never take them the other way round):
//   session_lock -> finalize_lock -> state_lock -> any one field lock
//   config_save_lock -> settings_mutex
// A field lock is taken last and released before its holder takes any other
// lock of this table. `config_save_lock` is held across the settings file
// write; the probe slot's lock across a capture start or stop;
// `finalize_lock` across a whole finalization; `session_lock` across a whole
// dictation.
struct AppState {
    // The current settings. Writers hold config_save_lock from copying the
    // record until the saved record is stored back here.
    std::mutex settings_mutex;
    config::AppConfig settings;

    // The account: the session, the device token and the account client.
    std::shared_ptr<auth::AuthState> auth;

    // The eager speech engine and the key of the settings it was built from
    // (kept in step by stt::manager; lock order engine_mutex -> engine_key_mutex).
    std::mutex engine_mutex;
    std::unique_ptr<stt::SttEngine> engine;
    std::mutex engine_key_mutex;
    std::optional<stt::EngineKey> engine_key;

    // The last engine build error.
    std::mutex engine_error_mutex;
    std::optional<std::string> engine_error;

    // The live-preview engine, built for `streamingModel` (lock order
    // engine_mutex -> preview_engine_mutex).
    std::mutex preview_engine_mutex;
    std::unique_ptr<stt::SttEngine> preview_engine;

    // How the last dictation was transcribed: "remote", "on-device" or
    // "fallback".
    std::mutex active_path_mutex;
    std::optional<std::string> active_path;

    // The one audio capture thread (see audio::start_capture).
    audio::AudioHandle audio_handle;

    // The platform client used to stream a dictation; empty means the
    // one-shot path only.
    std::shared_ptr<http::Client> http;

    // The recent transcriptions, newest first, at most 20.
    std::mutex history_mutex;
    std::vector<std::string> history;

    // True from the start of a dictation until it stops.
    std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);

    // Held by a dictation from its start until its audio is taken out and
    // its focus fixed; the stop moves the owned guard into finalization.
    std::shared_ptr<asynclock::Mutex> session_lock = std::make_shared<asynclock::Mutex>();

    // The settings snapshot of the current dictation.
    std::mutex session_config_mutex;
    std::optional<std::pair<uint64_t, std::shared_ptr<const config::AppConfig>>> session_config;

    // Serialises finalization bodies (writing text into the front
    // application): tried without waiting first, awaited only after the
    // session lock is given back.
    std::shared_ptr<asynclock::Mutex> writer_lock = std::make_shared<asynclock::Mutex>();

    // The live-preview text of the current dictation.
    std::mutex preview_text_mutex;
    std::string preview_text;

    // What the focused field held at dictation start.
    std::mutex selection_text_mutex;
    std::optional<std::string> selection_text;
    std::mutex anchor_text_mutex;
    std::optional<std::string> anchor_text;
    std::mutex target_bundle_id_mutex;
    std::optional<std::string> target_bundle_id;

    // The finished latency traces, newest 50.
    std::mutex traces_mutex;
    std::vector<nlohmann::json> traces;

    // Plain counters and flags.
    std::atomic<uint64_t> session_id{0};
    std::atomic<uint64_t> assistant_session{0};
    std::atomic<uint64_t> command_session{0};
    std::atomic<uint64_t> generation{0};
    std::atomic<uint64_t> finalized_session{0};
    std::atomic<uint32_t> target_pid{0};

    // The microphone-permission probe that holds the microphone open.
    std::mutex mic_probe_mutex;
    std::optional<uint64_t> mic_probe;

    // The selection position at dictation start, in UTF-16 code units.
    std::mutex selection_start_mutex;
    std::optional<uint64_t> selection_start;

    // The keyboard worker's sender (keyboard.h); empty when running without
    // one. Callers copy the handle under the lock and release it at once.
    std::mutex keyboard_mutex;
    std::shared_ptr<const keyboard::KeyboardHandle> keyboard;

    // The trigger-key controller (configured at set-up and after every
    // settings save) and the receiving end of its commands until the hotkey
    // command thread takes it.
    std::mutex hotkey_controller_mutex;
    std::optional<hotkey::HotkeyController> hotkey_controller;
    std::optional<chan::Receiver<hotkey::HotkeyCmd>> hotkey_commands;

    std::mutex config_save_lock;
    std::mutex state_lock;
    std::mutex finalize_lock;

    // The stream of the Cloud dictation in flight: put here by the
    // dictation's start (replacing, and so abandoning, an older one), taken
    // out by its finalization or by `cancel_live_stream`.
    std::mutex live_stream_mutex;
    std::optional<stt::live::LiveStream> live_stream;

    // Drops the in-flight stream, if there is one; its thread then releases
    // the platform session on its own. Never fails.
    bool cancel_live_stream();  // true when a stream was in flight

    // ---- Dictation session (app_session.h)
    // Media pause and output mute across dictations.
    std::shared_ptr<qol::QolState> qol = std::make_shared<qol::QolState>();
    // The dictation's contract: the focused text field saved at the start
    // (null: none) and its selected range then (UTF-16 units).
    // (An axcaret::Element and the range's location and length.)
    std::mutex saved_field_mutex;
    std::shared_ptr<const platform::accessibility::ElementHandle> saved_field;
    std::mutex selected_range_mutex;
    std::optional<std::pair<int64_t, int64_t>> selected_range;
    // Raised at every "mlx" dictation start (and by finalization).
    std::atomic<uint64_t> mlx_dictations{0};
    // The local sidecar plan of the dictation.
    std::mutex mlx_plan_mutex;
    std::optional<stt::mlx::MlxLazy> mlx_plan;

    // ---- Meetings (meeting.h): the recorder, with the meetings store; made
    // at start-up before the windows.
    std::shared_ptr<meeting::MeetingManager> meetings;

    // A copy of the current settings.
    config::AppConfig settings_copy() {
        std::lock_guard lock(settings_mutex);
        return settings;
    }
};

// Runs the start-up in its fixed order and then the event loop. Returns the
// process exit status.
int run();

// How `run_with` runs the application: the test harness runs the real
// start-up with the headless framework and drives it through the hook.
struct RunOptions {
    bool headless = false;
    // Called on the main thread once the headless application exists, before
    // its event loop runs.
    std::function<void(platform::framework::HeadlessApp&)> on_headless;
    // The microphone's host; none: the system's.
    std::shared_ptr<platform::audio_input::Host> audio_host;
    // Started by the desktop's autostart entry: no window shows at start-up,
    // not even the first run's, so the application the user is in keeps the
    // keyboard focus.
    bool at_login = false;
};
int run_with(const RunOptions& options);

// ---- The local sidecars' speech and clean-up calls (app_sidecar.cpp) ------
//
// Each call blocks its thread: it first waits (at most 180 s) until the
// role's sidecar answers its health check, then sends one request.

// Transcribes 16 kHz samples on the sidecar of the role whose default port is
// given; the dictionary goes in "X-Dictionary" (also when empty), the
// language in "X-Language" unless it is empty or "auto".
std::expected<std::string, std::string> mlx_lazy_transcribe_port_dict(uint64_t session, uint16_t port,
                                                                      std::span<const float> samples,
                                                                      const std::optional<std::string>& dictionary,
                                                                      const std::string& language);
// Cleans a text up on the clean-up sidecar; an answer without text gives the
// input back.
std::expected<std::string, std::string> mlx_lazy_cleanup(uint64_t session, const std::string& text,
                                                         const std::string& level,
                                                         const std::optional<std::string>& instruction,
                                                         const std::optional<std::string>& dictionary);
// Asks the clean-up sidecar to read the user's profile again; failures are
// ignored.
void reload_cleanup_profile();
// The speech models' markup stripped: what follows "<asr_text>", without
// "</asr_text>", "<|…|>" tokens (an unterminated one ends the text) and a
// leading "language …" prefix, with white space collapsed.
std::string clean_transcription(std::string_view text);
// A header value as the sidecar script reads it: every byte outside visible
// ASCII, and "%" itself, percent-encoded.
std::string sidecar_header_value(std::string_view value);
// Samples as the "/transcribe" body: each its 4 little-endian bytes.
std::string sidecar_body(std::span<const float> samples);

// The waits of the calls; tests shorten them.
struct SidecarWaits {
    std::chrono::milliseconds readiness{180000};
    std::chrono::milliseconds poll{150};
    std::chrono::milliseconds request{60000};
};
void set_sidecar_waits_for_tests(const SidecarWaits& waits);

// The session's sidecar start: builds the plan of the settings, keeps it for
// the dictation and starts every role in the background.
void mlx_spawn_sidecars(platform::framework::AppHandle& app, uint64_t session, const config::AppConfig& settings);
// Fills the finalization's, the exit's and the session's sidecar slots.
void install_sidecar_hooks();

// The window-event and run-event callbacks.
void on_window_event(platform::framework::AppHandle& app, const std::string& window,
                     platform::framework::WindowEvent& event);
void on_run_event(platform::framework::AppHandle& app, platform::framework::RunEvent& event);

// ---- The live preview (app_preview.cpp) ------------------------------------
//
// While a dictation records, each phrase is transcribed once the speaker
// pauses and the growing text goes to the pages as "provisional-transcript".
// The preview engine (a sherpa-onnx server for `streamingModel` on its own
// port) outlives dictations; the loop and its one step in flight belong to
// one dictation.

inline constexpr std::chrono::milliseconds kPreviewTick{100};
inline constexpr int64_t kPreviewPauseMs = 500;     // quiet since the last loud audio
inline constexpr size_t kShortestPreviewPhrase = 4800;  // 0.3 s at 16 kHz

// The session hook of a dictation start: the engine builder on a thread of
// its own and the preview loop on the session clock. Returns at once.
void start_live_preview(platform::framework::AppHandle& app, uint64_t session_id);
// Builds (or keeps, or drops) the preview engine for the current settings.
// Blocks while a server starts; two builders never overlap.
void build_preview_engine(AppState& state);
// The preview loop of one dictation: a tick every 100 ms until the
// dictation stops or a newer one starts. Returns at once.
void interim_streaming_loop(platform::framework::AppHandle& app, uint64_t session_id);
// Transcribes one phrase (blocking; the preview step) and appends its text.
// `done` is set true at the end, whatever happened.
void preview_step(platform::framework::AppHandle* app, const std::shared_ptr<AppState>& state, std::vector<float> samples,
                  uint64_t session_id, const std::shared_ptr<std::atomic<bool>>& done);
// Appends a phrase to the preview text of a dictation that still records and
// sends the whole text to every window.
void append_overlay_preview(platform::framework::AppHandle& app, AppState& state, uint64_t session_id, const std::string& phrase);
// Empties the preview engine slot when the two records agree on `streaming`
// and `streamingModel`; the engine stops outside the slot's lock.
void drop_preview_engine_if_current(AppState& state, const config::AppConfig& current,
                                    const config::AppConfig& saved);
// Empties the preview engine slot.
void drop_preview_engine(AppState& state);
// The `streaming` setting.
bool get_live_preview(AppState& state);
// Saves `streaming` = `enabled` (nothing when it already is), drops the
// preview engine, makes sure the streaming model is there and tells the
// pages. Blocking: on the blocking pool. The error is the save's text.
std::expected<void, std::string> set_live_preview(platform::framework::AppHandle& app, bool enabled);
// Start-up: installs the session hook and the settings neighbours' slots.
void install_live_preview();

// Tests and the harness: the sherpa-onnx program the builder starts (none:
// the one shipped beside the program) and the port it listens on.
struct PreviewServer {
    std::filesystem::path program;
    uint16_t port = 16007;
};
void set_preview_server_for_tests(std::optional<PreviewServer> server);

// ---- The speech profile builder (app_profile.cpp) ----------------------------
//
// A thread started by the set-up keeps `profile.txt` (from the dictation log,
// at most once a day) and the speech-pattern files (from the confusion
// evidence) up to date with the local sidecar script. The script writes into
// scratch files beside them; only a run that ends well and leaves readable
// output replaces a file, atomically, so a failed or damaged run leaves the
// previous files as they were.

// What the builder uses of the local sidecars. Empty slots: no interpreter,
// no script (nothing runs), no reload.
struct ProfileNeighbours {
    std::function<std::optional<std::filesystem::path>()> find_python;
    std::function<std::optional<std::filesystem::path>()> find_sidecar_script;
    std::function<void()> reload_cleanup_profile;
};
ProfileNeighbours& profile_neighbours();

inline constexpr const char* kDefaultProfileRepo = "mlx-community/gemma-4-e4b-it-4bit";

// The builder's files.
struct ProfileFiles {
    std::filesystem::path profile;        // profile.txt
    std::filesystem::path stamp;          // profile.last: its time is the last success
    std::filesystem::path evidence;       // confusion-evidence.jsonl (never written here)
    std::filesystem::path patterns;       // speech-patterns.txt
    std::filesystem::path confusions;     // confusions.json
    std::filesystem::path dictation_log;  // dictation.jsonl in the data folder
};
// The files in the settings folder (the current folder when it cannot be
// had) and the data folder; the folders are created.
ProfileFiles profile_files();

// Whether the profile run is due at `now`: no stamp, an unreadable one, one
// from the future or one at least 24 h old.
bool profile_due(const std::filesystem::path& stamp, std::chrono::system_clock::time_point now);
// The wait after a check: 3600 s without failures, else
// min(3600 × 2^min(n, 3), 21 600) s.
std::chrono::seconds profile_wait(uint32_t failures);

// One check of the builder thread: the runs that are due, and the wait
// before the next check (60 s while a dictation records). `failures` is the
// count of profile runs that failed in a row.
std::chrono::seconds profile_check(AppState& state, uint32_t& failures,
                                   std::chrono::system_clock::time_point now);
// The set-up step: starts the builder thread (it ends when the state goes).
void start_profile_builder(const std::shared_ptr<AppState>& state);
// ---- Models and readiness (app_models.cpp) --------------------------------------

// get_models: one row per catalogue model, in catalogue order.
nlohmann::ordered_json models_table();
// cancel_download: every download in flight stops at its next read.
void cancel_download();
// Fetches the live-preview model on a thread of its own when live preview
// is on, uses a sherpa-onnx model other than the main one, and that model is
// missing; returns at once.
void ensure_streaming_model(platform::framework::AppHandle& app, const config::AppConfig& settings);
// Starts the install thread of a model: download, then the engine rebuilt.
// The caller has emitted "model-download-start".
void start_model_install(platform::framework::AppHandle& app, const std::string& model);
// Thread bodies: the download of the main model and of the preview model,
// each reporting through the model download events.
void run_model_install(platform::framework::AppHandle& app, const std::string& model,
                       const std::filesystem::path& models_dir);
void run_streaming_model_download(platform::framework::AppHandle& app, const std::string& model,
                                  const std::filesystem::path& models_dir);

// One model the settings need, and whether it is on this computer.
struct ModelItem {
    std::string id;    // a catalogue id, or a model repository (owner/name) for the MLX sidecars
    std::string role;  // "final", "streaming" or "cleanup"
    bool cached = false;
};
struct ModelsStatus {
    bool ready = true;  // every item cached
    std::vector<ModelItem> items;
    nlohmann::ordered_json to_json() const;
};
// The whisper.cpp model that serves the on-device preset where no
// interpreter can run the sidecars: one already downloaded, else the
// whisper.cpp form of the selected model, else "ggml-base.bin". None for
// other backends or where the sidecars run.
std::optional<std::string> on_device_whisper_model(const config::AppConfig& settings);
// The sentence the main thread's model commands answer while it is not yet
// known whether an interpreter can run the sidecars (the on-device preset
// only): they never wait for that check, which starts an interpreter per
// candidate. None once the answer is known, and for the other backends.
std::optional<std::string> on_device_check_pending(const config::AppConfig& settings);
ModelsStatus models_status_for(const config::AppConfig& settings);
// Whether the model hub's cache holds a snapshot of a repository.
bool hub_cache_has(const std::string& repo);

// prepare_models: makes the models of the settings ready in the background,
// reporting through "model-prepare-status"; the error is one sentence.
std::expected<void, std::string> prepare_models(platform::framework::AppHandle& app);

// What the preparation uses of the on-device sidecars: the plan of the
// settings, its roles as (repository, role, default port), and the start of
// one role's sidecar in the background. Empty slots: no sidecar plan exists.
struct PrepareNeighbours {
    std::function<std::expected<stt::mlx::MlxLazy, std::string>(const config::AppConfig&)> plan;
    std::function<std::vector<std::tuple<std::string, std::string, uint16_t>>(const stt::mlx::MlxLazy&)> roles;
    std::function<void(const std::string& repo, const std::string& role, uint16_t port)> spawn_role;
};
PrepareNeighbours& prepare_neighbours();
// Tests: how long a preparation waits for the sidecars, and between polls.
void set_prepare_timing_for_tests(std::chrono::milliseconds deadline, std::chrono::milliseconds poll);
// Tests: whether a preparation holds the slot.
bool prepare_models_running_for_tests();
// Tests: whether a model download or preparation thread still runs (a
// preparation gives its slot up before its last report).
bool model_threads_running_for_tests();

// Fills the speech-engine slots of hooks.h that start model downloads.
void install_model_hooks();
// At quit: stops the model downloads and preparations in flight and waits
// up to `limit` for their threads to end; false when some did not.
bool stop_model_threads(std::chrono::milliseconds limit);

}  // namespace app

// The dictation session: start, stops and the hotkey command thread.
#include "app_session.h"
