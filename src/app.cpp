#include "app.h"

#include "audio.h"
#include "auth.h"
#include "build_profile.h"
#include "commands.h"
#include "context.h"
#include "correction.h"
#include "dictsave.h"
#include "hotkey_keys.h"
#include "keyboard.h"
#include "latency.h"
#include "latency_report.h"
#include "meeting.h"
#include "meeting_helper.h"
#include "meeting/helper_listener.h"
#include "meeting/capture.h"
#include "meeting/upload_api.h"
#include "practice.h"
#include "platform/single_instance.h"
#include "config.h"
#include "logging.h"
#include "platform/gtk_app.h"
#include "platform/headless.h"
#include "platform/heap_trim.h"
#include "tray.h"
#include "models.h"
#include "stt/manager.h"
#include "stt/mlx.h"
#include "stt/whisper.h"
#include "transcribe.h"
#include "clipboard.h"
#include "hooks.h"
#include "platform/accessibility.h"
#include "platform/accessibility_status.h"
#include "qol.h"
#include "server_override.h"
#include "app_overlay.h"
#include "app_retention.h"
#include "app_setup.h"
#include "desktop_words.h"
#include "permissions.h"
#include "platform/screens.h"
#include "dictionary.h"
#include "finalize/exit_hooks.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_clipboard.h"
#include "agent.h"
#include "command.h"
#include "polish.h"
#include "refine.h"
#include "summarize.h"
#include "sync.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace app {

namespace fw = platform::framework;

namespace {

constexpr const char* kMain = "main";
// How long after the event loop starts the heaps give back their free pages.
constexpr std::chrono::seconds kHeapTrimAfterStart{30};
constexpr const char* kNotReady = "⚠ Dictation isn’t ready. Open Settings › Advanced and check Where dictation runs.";

// The audio-level meter's thread: it reaches the application handle, so it
// must end before the handle does (joined on the exit event). A process that
// ends without that event leaves it running rather than aborting.
std::thread& level_monitor() {
    struct Slot {
        std::thread thread;
        ~Slot() {
            if (thread.joinable()) thread.detach();
        }
    };
    static Slot slot;
    return slot.thread;
}

// The engine built at start-up off the main thread: the quit waits a while
// for it, so that it does not run on while the process ends.
struct StartupBuild {
    std::thread thread;
    std::future<void> done;
    ~StartupBuild() {
        if (thread.joinable()) thread.detach();
    }
};

StartupBuild& startup_build() {
    static StartupBuild build;
    return build;
}

// The set-up callback: runs once on the main thread when the application has
// finished launching. Its steps run in a fixed order, and each leaves a line
// in the log.
void setup(fw::AppHandle& app, bool at_login) {
    auto state = app.state<AppState>();

    // Local speech servers an earlier run left behind are stopped (once per
    // process; `run` may have done it already), and the pid file names this
    // run's servers, or goes away when there are none.
    if (config::app_config_dir()) {
        stt::mlx::prime_previous_reap();
        stt::mlx::settle_pidfile();
        logging::info("[startup] speech servers of an earlier run reaped");
    }

    // Learned words wait on their card above the pill before they are saved.
    dictsave::start(app);
    logging::info("[startup] learned-word committer started");
    // A practice recording goes with the page that started it.
    practice::watch_pages(app);
    // The selection chip: a watcher looks for a stable selection in the
    // front application's field.
    polish::live::start(app);
    logging::info("[startup] selection-chip watcher started");

    // The microphone's path is warmed unless access to it is refused. The
    // sound server may take its time to answer: asked off the main thread.
    logging::spawn_named("mic-warm", [state] {
        const std::string access = permissions::mac::mic_status();
        if (access == "denied") {
            logging::info("[startup] microphone access refused — its path is not warmed");
            return;
        }
        state->audio_handle.warm();
    }).detach();
    logging::info("[startup] microphone warm-up asked for");

    // Recordings and log lines older than the retention setting go.
    retention::apply_at_setup(*state);

    // Meetings that recorded nothing go (the start-up closed those an
    // earlier run left open, so a cut-off empty recording goes too).
    if (state->meetings) meeting::sweep_at_setup(state->meetings->store());
    // The upload thread "meeting-upload"; the recorder keeps the other
    // holder of its wake handle.
    if (state->meetings) {
        auto wake = std::make_shared<meeting::upload::WakeHandle>();
        state->meetings->set_uploader(wake);
        meeting::upload::Uploader::spawn(state->meetings->store(),
                                         std::make_shared<meeting::upload::AppUploadEnv>(app), wake);
        logging::info("[startup] meeting uploads started");
    }

    // (The desktop's panel places the menu-bar item: there is no position
    // of ours to set.)
    // The menu-bar item: the one part of the set-up whose failure stops the start-up.
    if (auto created = tray::create_tray(app); !created)
        logging::panic(fmt::format("failed to create the menu-bar item: {}", created.error()));
    logging::info("[startup] menu-bar item created");

    // The settings sync: a first pass 20 s from now, then every 600 s.
    settings_sync::start_background(app);

    // The main window may go full screen.
    if (app.window_exists(kMain)) {
        if (app.is_fullscreen(kMain).has_value()) logging::info("[window] full screen allowed={}", true);
    }

    // Cmd+Shift+M brings the main window forward with its home screen.
    if (!app.register_shortcut(kOpenWindowShortcut, [&app] { tray::show_window(app); }))
        logging::error("Failed to register open-settings hotkey: {}", "the shortcut is taken");
    else
        logging::info("[startup] {} opens the main window", kOpenWindowShortcut);

    // A menu-bar application: no Dock icon and no menu bar of its own.
    app.set_activation_policy(fw::ActivationPolicy::Accessory);
    logging::info("[startup] menu-bar application (no window of its own in the taskbar)");

    // (No App Nap here: the desktop does not throttle a program in the background.)

    // The overlay window: the recording pill and the idle bar.
    setup_overlay(app);
    // A local speech server that stopped answering is restarted: the pill
    // says so while it shows the dictation being transcribed.
    stt::whisper::set_stall_notice([&app](std::string_view notice) {
        app.emit_to("overlay", "transcribing-notice", fw::Json(std::string(notice)));
    });

    // The meeting helper's state is registered with the application before
    // the event loop runs (run_event_loop), for the commands that come early.
    logging::info("[startup] meeting helper ready");

    // The trigger keys (and the ⌘V key of this keyboard layout).
    hotkey_keys::setup(*state, state->settings_copy());
    // The hotkey command thread takes the receiving end of their commands.
    {
        std::optional<chan::Receiver<hotkey::HotkeyCmd>> commands;
        {
            std::lock_guard lock(state->hotkey_controller_mutex);
            commands = std::move(state->hotkey_commands);
            state->hotkey_commands.reset();
        }
        if (commands) start_hotkey_handler(app, std::move(*commands));
    }
    logging::info("[startup] trigger keys configured");

    // The speech engine, or its model.
    const config::AppConfig settings = state->settings_copy();
    bool has_engine;
    {
        std::lock_guard slot(state->engine_mutex);
        has_engine = state->engine != nullptr;
    }
    const bool whisper = settings.sttBackend == config::SttBackend::Whisper;
    const bool model_here = whisper && models::is_downloaded(settings.model, config::models_dir());
    // A local model already on disk but no engine yet: built off the main
    // thread. The on-device preset ("mlx") gets one too where no MLX
    // interpreter exists (the reconcile tells): a whisper.cpp server kept
    // running.
    const bool build = !has_engine && (model_here || settings.sttBackend == config::SttBackend::Mlx);
    if (build) {
        std::packaged_task<void()> task([state] {
            if (auto done = stt::manager::reconcile_engine(*state); !done)
                logging::error("Engine creation failed: {}", done.error().text);
        });
        startup_build().done = task.get_future();
        startup_build().thread = std::thread(std::move(task));
        logging::info("[startup] building the speech engine");
    }
    if (has_engine) logging::info("[startup] speech engine ready");
    // What a download killed with an earlier run left behind goes before
    // any download of this run begins.
    models::remove_leftovers(config::models_dir());
    if (whisper && !has_engine && !model_here) {
        // A local model that is not on disk yet: its download starts, and
        // the engine is built once it is installed.
        app.emit("model-download-start", settings.model);
        logging::info("Auto-downloading model: {}", settings.model);
        start_model_install(app, settings.model);
    } else if (!has_engine && !build) {
        logging::warn("[startup] no speech engine — dictation is not ready");
        app.emit("toast", desktop_words::say(kNotReady));
    }

    // First run: the main window shows itself for onboarding, unless the
    // desktop started us at login (the menu-bar item opens it then).
    if (at_login) logging::info("[startup] started at login — the main window stays hidden");
    if (!at_login && !settings.onboarding.completed && app.window_exists(kMain)) {
        logging::info("[startup] first run — the main window shows");
        app.maximize_window(kMain);
        app.show_window(kMain);
        app.focus_window(kMain);
    }

    // The pill's level display while a dictation records.
    // Joined on the exit event, before the application handle it uses goes.
    level_monitor() = std::thread([&app] { start_audio_level_monitor(app); });
    logging::info("[startup] audio-level meter started");

    // The speech profile builder, for the on-device preset.
    if (settings.sttBackend == config::SttBackend::Mlx) {
        start_profile_builder(state);
        logging::info("[startup] speech profile builder started");
    }

    // An autostart entry that starts another copy starts this one instead,
    // when this is an installed copy.
    tray::repair_login_item();

    logging::info("Kelvor Voice Agent started");
}

void quit_cleanup(fw::AppHandle& app) {
    logging::info("App exiting (user requested quit)");
    auto state = app.try_state<AppState>();
    if (!state) logging::panic("the shared state is missing at quit");

    // A file or link transcription stops now: its decoder or download ends
    // with its scratch folder, its upload is dropped.
    transcribe::cancel_jobs();

    // The correction follower stops; a dictation it still follows is dropped.
    if (!correction::live::shutdown(std::chrono::seconds(1)))
        logging::warn("[correction] the follower did not stop within 1 s of the quit");

    // Words still waiting on the learned-word card are kept, in their order.
    dictsave::commit_at_quit();
    // The selection watcher stops and the chip goes.
    polish::live::stop();

    // Media a dictation paused and output it muted are put back before we go.
    qol::stop_at_quit(state->settings_copy(), state->qol);

    // A meeting that records is stopped and finalized (its last chunks and
    // segments written) while its speech engine is still there; its
    // transcriptions get a moment, and what they did not reach stays audio.
    if (state->meetings) {
        meeting::AppSink sink(app);
        (void)state->meetings->stop(sink);
    }
    // The live helper stops listening; its threads let go of the
    // application before it goes (they hold it only while in use).
    if (auto helper = meeting::helper_listener::listener_of(app)) helper->shutdown();
    // A practice answer still recording is dropped, its capture stopped.
    practice::discard_at_quit();

    // The background sync ends; a pass in flight stops its request.
    if (!settings_sync::stop_background(std::chrono::seconds(2)))
        logging::warn("[sync] the background sync did not stop within 2 s of the quit");

    // Model downloads in flight stop (their partial files go) before the
    // process ends under them.
    if (!stop_model_threads(std::chrono::seconds(2)))
        logging::warn("[models] a model thread did not stop within 2 s of the quit");

    // No whisper.cpp server starts from here on, and the running ones are
    // killed now: a request stuck on one ends at once instead of holding its
    // engine's lock until its time limit (and then starting a new server).
    stt::whisper::set_stall_notice({});
    stt::whisper::close_servers();
    // The engine built at start-up ends now that no server can start.
    if (StartupBuild& build = startup_build(); build.thread.joinable()) {
        if (build.done.wait_for(std::chrono::seconds(2)) == std::future_status::ready)
            build.thread.join();
        else
            logging::warn("[engine] the engine built at start-up was still being built 2 s after the quit — left as it is");
    }
    // A meeting transcription the stop went on without ends now (its
    // whisper.cpp server is gone, or the engine it is in is interrupted) and
    // is joined, so that the engine slot it held can be emptied; it changes
    // nothing on the way.
    if (state->meetings && !state->meetings->end_stopped(std::chrono::seconds(2)))
        logging::warn("[meeting] a meeting transcription was still running 2 s after its servers closed — left as it is");
    // Every engine slot is emptied: a local engine stops its server (the
    // eager engine's and the live preview's alike). A slot still held after
    // a second is left: its server is gone already.
    if (!stt::manager::drop_engine_within(*state, std::chrono::seconds(1)))
        logging::warn("[engine] the engine was still in use 1 s after the quit — left as it is");
    // So does the on-device engine of files and meetings.
    if (!transcribe::drop_on_device_engine(std::chrono::seconds(1)))
        logging::warn("[engine] the on-device engine was still starting 1 s after the quit — left as it is");
    {
        std::unique_ptr<stt::SttEngine> preview;
        {
            std::lock_guard lock(state->preview_engine_mutex);
            preview = std::move(state->preview_engine);
        }
        preview.reset();
    }
    {
        std::lock_guard lock(state->mlx_plan_mutex);
        state->mlx_plan.reset();
    }
    // A whisper.cpp server still loading its model for an engine build under
    // way (the start-up's, a mode switch's) is stopped too.
    stt::whisper::stop_starting_servers(std::chrono::seconds(3));

    // The role sidecars stop; the pid file keeps only the children still
    // tracked, and goes away when there are none.
    stt::mlx::prime_previous_reap();
    stt::mlx::kill_all_sidecars();
    stt::mlx::settle_pidfile();


    // The transcription job has ended by now (or its folders go without it);
    // nothing it does afterwards reaches the application.
    transcribe::finish_jobs(std::chrono::seconds(5));
}

// Second launches that arrive before the application exists are kept and
// shown once it runs.
class HandOvers {
public:
    void arrived() {
        std::lock_guard lock(mutex_);
        if (app_) app_->post_to_main([app = app_] { tray::show_window(*app); });
        else ++waiting_;
    }
    void attach(fw::AppHandle& app) {
        std::lock_guard lock(mutex_);
        app_ = &app;
        if (waiting_ > 0) app.post_to_main([&app] { tray::show_window(app); });
        waiting_ = 0;
    }
    void detach() {
        std::lock_guard lock(mutex_);
        app_ = nullptr;
    }

private:
    std::mutex mutex_;
    fw::AppHandle* app_ = nullptr;
    int waiting_ = 0;
};

struct Instance {
    std::unique_ptr<platform::single_instance::Listener> listener;
    std::optional<std::string> error;
    std::shared_ptr<HandOvers> hand_overs = std::make_shared<HandOvers>();
};

// The single-instance check, before anything touches stored data. A launch
// that finds a running instance sends it its arguments and ends having
// written nothing; otherwise this process becomes the instance that listens.
std::optional<Instance> claim_instance() {
    Instance instance;
    auto home = config::home_dir();
    if (!home) return instance;  // no settings folder, nothing to hand over to
    const auto socket = *home / "Library/Application Support" / config::kAppFolderName / "instance.sock";
    std::vector<std::string> args;  // no command line is read
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (std::filesystem::exists(socket, ec) && platform::single_instance::try_hand_over(socket, args, cwd))
        return std::nullopt;
    if (!config::app_config_dir()) return instance;
    auto claim = platform::single_instance::hand_over_or_listen(
        socket, args, cwd, [hand_overs = instance.hand_overs](std::vector<std::string>, std::string) {
            hand_overs->arrived();
        });
    if (claim.handed_over) return std::nullopt;
    instance.listener = std::move(claim.listener);
    if (!claim.error.empty()) instance.error = claim.error;
    return instance;
}

// After the event loop, before the application goes: dictation work still
// in hand (a start stuck on the microphone or the accessibility bus) must not
// reach it afterwards. When that work does not let go in time, the process
// ends here, the application still in place under it (every log line is
// already written).
void end_sessions(fw::AppHandle& app, int status) {
    const bool closed = close_sessions(app, std::chrono::seconds(3));
    // The user's clipboard that the last dictation's write still holds away
    // comes back now, not after the process is gone.
    if (!finalize::pipeline::restore_at_quit(std::chrono::seconds(1)))
        logging::warn("[write] a clipboard restore did not end within 1 s of the quit");
    // A latency report under way ends before the process does (its thread
    // would otherwise still be talking to the platform as the process ends).
    if (!latency_report::wait_idle(std::chrono::seconds(2)))
        logging::warn("[latency-report] a report was still being sent 2 s after the quit");
    if (closed) return;
    logging::warn("[quit] a dictation is still starting or finishing — ending without waiting for it");
    std::fflush(nullptr);
    std::_Exit(status);
}

int run_event_loop(fw::Context context, fw::Callbacks callbacks, std::shared_ptr<AppState> state, Instance& instance,
                   const RunOptions& options) {
    if (!options.headless) {
        if (!fw::GtkApp::display_available()) {
            logging::error("[startup] no display is available — Tovira needs a graphical session");
            return 1;
        }
        platform::screens::set_system(platform::screens::make_gdk());
        // Browsers and other toolkits show their fields to us only while the
        // desktop says an assistive tool is active.
        platform::accessibility_status::ForTheRun accessibility_on;
        // The accessibility helper starts now rather than at the first
        // dictation's focus capture.
        logging::spawn_named("ax-start", [] { platform::accessibility::system()->trusted(); }).detach();
        fw::GtkApp app(std::move(context), std::move(callbacks));
        app.manage<AppState>(state);
        app.manage(std::make_shared<meeting::helper_listener::HelperListener>());
        instance.hand_overs->attach(app);
        tray::QuitSignals quit_signals(app);
        // Start-up's passing work (settings, the pages' files, the first
        // page loads) leaves free pages inside the heaps that the allocator
        // keeps; once the program is at rest they go back to the system.
        platform::heap_trim::after_start(kHeapTrimAfterStart);
        int status = app.run();
        instance.hand_overs->detach();
        end_sessions(app, status);
        return status;
    }
    fw::HeadlessApp app(std::move(context), std::move(callbacks));
    app.manage<AppState>(state);
    app.manage(std::make_shared<meeting::helper_listener::HelperListener>());
    instance.hand_overs->attach(app);
    tray::QuitSignals quit_signals(app);
    if (options.on_headless) options.on_headless(app);
    int status = app.run();
    instance.hand_overs->detach();
    end_sessions(app, status);
    return status;
}

}  // namespace

void on_window_event(fw::AppHandle& app, const std::string& window, fw::WindowEvent& event) {
    if (window != kMain || event.kind != fw::WindowEventKind::CloseRequested) return;
    event.prevent_close();
    if (app.is_fullscreen(kMain).value_or(false)) app.set_fullscreen(kMain, false);
    app.hide_window(kMain);
    app.set_activation_policy(fw::ActivationPolicy::Accessory);
}

void on_run_event(fw::AppHandle& app, fw::RunEvent& event) {
    switch (event.kind) {
        case fw::RunEventKind::ExitRequested: {
            if (tray::quit_requested()) {
                quit_cleanup(app);
                return;
            }
            if (event.exit && event.exit->code != fw::kRestartCode) event.exit->prevent();
            if (app.window_exists(kMain)) app.hide_window(kMain);
            app.set_activation_policy(fw::ActivationPolicy::Accessory);
            return;
        }
        case fw::RunEventKind::Reopen:
            logging::info("🔁 Reopen event received — showing the window");
            tray::show_window(app);
            return;
        case fw::RunEventKind::Exit:
            tray::close_tray();
            detach_overlay();
            dictsave::detach();
            if (!hotkey::stop_listening(std::chrono::seconds(1)))
                logging::warn("[hotkey] the event tap did not stop within 1 s of the quit");
            if (!finalize::pipeline::cancel_overlay_timers(std::chrono::seconds(1)))
                logging::warn("[overlay] a backup timer did not end within 1 s of the quit");
            if (level_monitor().joinable()) level_monitor().join();
            return;
        default:
            return;
    }
}

bool AppState::cancel_live_stream() {
    std::lock_guard lock(live_stream_mutex);
    if (!live_stream) return false;
    logging::info("[stream] cancelled the in-flight stream — the session ended");
    live_stream.reset();
    return true;
}

void install_neighbours() {
    // The local role sidecars serve the dictations, their finalization and
    // the idle unload through the session's and finalization's slots.
    install_sidecar_hooks();
    // The account's neighbours: a session that ends drops the stream in
    // flight; a change of account reconciles the engine.
    auth::Neighbours neighbours;
    neighbours.cancel_live_stream = [](fw::AppHandle& app) {
        if (auto s = app.try_state<AppState>()) s->cancel_live_stream();
    };
    neighbours.reconcile_engine = stt::manager::reconcile_engine_off_worker;
    // A meeting held back by the account is tried again at once.
    neighbours.wake_uploader = [](fw::AppHandle& app) {
        if (auto manager = meeting::manager_of(app)) manager->wake_uploader();
    };
    auth::set_neighbours(std::move(neighbours));
    // The speech engines time their platform requests into the dictation's
    // latency trace, with the platform's own report of the dictation.
    latency::install_engine_hooks();

    // What the settings, mode and support commands need of their neighbours:
    // the speech engine, the stream in flight and the clipboard.
    auto& slots = hooks::slots();
    slots.drop_engine = [](fw::AppHandle& app) {
        if (auto s = app.try_state<AppState>()) stt::manager::drop_engine(*s);
    };
    slots.reconcile_engine = stt::manager::reconcile_engine_off_worker;
    slots.cancel_live_stream = [](fw::AppHandle& app) {
        auto s = app.try_state<AppState>();
        return s && s->cancel_live_stream();
    };
    slots.clipboard_set_text = [](std::string_view text) { return clipboard::set_text(std::string(text)); };
    slots.configure_hotkeys = [](fw::AppHandle& app, const std::array<std::string, 6>& keys) {
        if (auto s = app.try_state<AppState>()) hotkey_keys::reconfigure(*s, keys);
    };
    // The desktop's accessibility layer answers for trust; there is nothing
    // to prompt for on this desktop, so the prompt gives the state now.
    slots.accessibility_trusted = [] {
        auto ax = platform::accessibility::system();
        return ax && ax->trusted();
    };
    slots.accessibility_prompt = slots.accessibility_trusted;
    slots.media_is_playing = [] { return qol::media::is_playing(); };
    // The session shows and rests the overlay; the bar's click starts or
    // stops a dictation.
    session_hooks().show_overlay = [](fw::AppHandle& app) { show_overlay(app); };
    session_hooks().rest_overlay = [](fw::AppHandle& app) { rest_overlay(app); };
    overlay_neighbours().toggle_recording = [](fw::AppHandle& app) { toggle_recording(app); };
    slots.refresh_bar = refresh_bar;
    slots.refresh_menu = tray::refresh_menu;
    slots.idle_bar_payload = [](fw::AppHandle& app) -> std::optional<nlohmann::json> {
        if (!bar_at_rest()) return std::nullopt;
        return bar_rest_payload(app);
    };
    // The live preview: each dictation start builds its engine and starts its
    // loop; the settings commands drop the engine when it no longer fits.
    install_live_preview();
    slots.finalize_dictation = finalize::pipeline::finalize_dictation;
    // Model downloads started by a settings save.
    install_model_hooks();
    // The user dictionary: its edit commands and the words each dictation
    // hands to the speech engine and the clean-up.
    dictionary::install();
    finalize::exit_hooks::slots().rest_overlay = [](fw::AppHandle& app) { rest_overlay(app); };
    // The correction follower: each landed dictation is followed in its
    // field, and the keys typed into other applications reach it.
    correction::install();
    // The selection tools: the polish and summarize shortcuts, and the
    // clearer version offered after a dictation.
    polish::install();
    summarize::install();
    refine::install();
    // Voice commands: command mode, the window capture, the drafts of
    // e-mails and chat messages, "Write Email…"; and the assistant that
    // rewrites a selection by voice.
    command::install();
    agent::install();
    // Meetings: the menu-bar item's "Stop Meeting Recording".
    meeting::install();
    // The meeting helper window: its hotkey and its menu-bar item.
    meeting_helper::install();
}

int run() { return run_with(RunOptions{}); }

int run_with(const RunOptions& options) {
    // A second launch hands over to the running instance before it touches
    // anything: no log line, no settings, no meeting recovery.
    auto instance = claim_instance();
    if (!instance) return 0;

    // 1. The log is open before anything else runs.
    logging::install_file_logger();
    logging::info("Kelvor Voice Agent launching (pid {})", ::getpid());
    // 2-3. Panic and exception logging, before any other thread exists.
    logging::install_panic_logger();
    logging::install_objc_exception_logger();

    if (instance->error) logging::warn("[startup] a second launch cannot reach this instance ({})", *instance->error);

    // A development build (a Debug tree) talks to the test platform the desk
    // tests name in the environment. This one `if` is the whole gate: a
    // release build never reads those variables, and the device token goes
    // only to the platform it knows.
    if (build_profile::development()) {
        const server_override::Applied taken = server_override::apply_from_environment();
        if (taken.url) logging::info("[platform] development build: using the platform at {}", *taken.url);
        if (taken.error) logging::warn("[platform] {}", *taken.error);
    }

    // 4. Settings.
    config::AppConfig settings = config::load_config();

    // 6. The account: the device token and the session cache, reconciled.
    std::shared_ptr<auth::AuthState> account = auth::AuthState::create();

    // Every local speech server is recorded in the sidecar registry and its
    // pid file from the moment it is spawned, so that the next run can stop
    // the servers a crash leaves behind; that reap runs before this run
    // starts a server of its own.
    stt::whisper::set_child_registry(
        {[](const std::string& name, pid_t pid) { stt::mlx::track_child(name, static_cast<uint32_t>(pid)); },
         [](const std::string& name, pid_t pid) { stt::mlx::untrack_child(name, static_cast<uint32_t>(pid)); }});
    stt::mlx::prime_previous_reap();
    // So are the decoders and downloads of a run that died, with the scratch
    // folders they wrote into.
    transcribe::sweep_scratch_dirs();

    // 7. The speech engine: built now unless the MLX sidecars serve lazily.
    std::unique_ptr<stt::SttEngine> engine;
    std::optional<stt::EngineKey> engine_key;
    if (settings.sttBackend != config::SttBackend::Mlx) {
        if (auto built = stt::create_engine(settings)) {
            engine = std::move(*built);
            engine_key = stt::EngineKey::derive(settings);
        } else {
            logging::error("Failed to create STT engine on startup: {}", built.error().message);
        }
    }

    // 8. The audio capture thread, with the voice-activity settings applied.
    //    (The set-up warms the microphone's path, unless access is refused.)
    audio::AudioHandle audio_handle = options.audio_host ? audio::start_capture(settings, false, options.audio_host)
                                                         : audio::start_capture(settings, false);

    // 9. Recent history.
    std::vector<std::string> history = config::load_history();

    // 10. The platform client for streaming dictations.
    std::shared_ptr<http::Client> platform_client;
    if (auto client = http::client_for(auth::server_url(), 60)) {
        platform_client = std::make_shared<http::Client>(std::move(*client));
    } else {
        logging::warn("streaming client unavailable ({}) — batch path only", client.error());
    }

    // 11. The keyboard worker.
    keyboard::KeyboardHandle keyboard_handle = keyboard::KeyboardHandle::create();

    // 12. Meetings left open by an earlier run: the folder exists from now on
    //     (owner-only), and what an earlier run left recording is finalized.
    (void)meeting::make_private_dirs(meeting::meetings_dir());
    meeting::MeetingStore meeting_store(meeting::meetings_dir());
    meeting::recover_at_startup(meeting_store);
    // A recording's microphone is the application's (the scripted one in
    // the harness).
    if (options.audio_host) meeting::capture::set_host(options.audio_host);

    // 13. The shared state.
    auto state = std::make_shared<AppState>();
    state->settings = std::move(settings);
    state->history = std::move(history);
    state->http = std::move(platform_client);
    state->auth = std::move(account);
    state->engine = std::move(engine);
    state->engine_key = std::move(engine_key);
    state->audio_handle = std::move(audio_handle);
    state->keyboard = std::make_shared<const keyboard::KeyboardHandle>(std::move(keyboard_handle));
    state->meetings = std::make_shared<meeting::MeetingManager>(std::move(meeting_store));

    // Every subsystem's slots in its neighbours are filled.
    install_neighbours();

    // 14. Callbacks.
    fw::Callbacks callbacks;
    callbacks.setup = [at_login = options.at_login](fw::AppHandle& app) { setup(app, at_login); };
    callbacks.window_event = on_window_event;
    callbacks.run_event = on_run_event;
    callbacks.invoke = commands::dispatch;
    callbacks.menu_event = tray::on_menu_event;
    callbacks.second_instance = [](fw::AppHandle& app, std::vector<std::string>, std::string) {
        tray::show_window(app);
    };

    // 15. The application context, made on its own thread.
    fw::Context context = context::framework_context(std::make_shared<const context::Context>(context::inner()));

    // 16-17. The application and its event loop.
    return run_event_loop(std::move(context), std::move(callbacks), state, *instance, options);
}

}  // namespace app
