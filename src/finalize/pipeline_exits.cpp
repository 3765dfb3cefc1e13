/*
 * Brings a dictation to its end once its text is written, blank, kept aside or handed to another
 * handler. Each exit clears the preview, closes the trace with its own reason and settles the
 * overlay and menu-bar state its way. Exits that log an entry close the trace first, because
 * closing it yields the latency the entry stores. The MLX plan in the application state is either
 * taken out at once by unload_now or left to a delayed thread started by common_tail. Optional
 * features are reached through hook slots, and an empty slot skips that step.
 */
#include "finalize/pipeline_exits.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "app.h"
#include "desktop_words.h"
#include "auth.h"
#include "config.h"
#include "finalize/exit_hooks.h"
#include "finalize/pipeline_clipboard.h"
#include "finalize/pipeline_typing.h"
#include "hotkey_tap.h"
#include "latency.h"
#include "logging.h"
#include "runtime.h"
#include "stt/mlx.h"
#include "textutil.h"
#include "timeutil.h"
#include "tray.h"
#include "textunits.h"

namespace finalize::pipeline {

namespace {

// Detached unload threads read this while set_idle_unload_delay may store to it, hence the atomic.
// A new value does not shorten a sleep that has already begun.
std::atomic<int64_t> g_unload_delay_ms{300'000};

constexpr const char* kToastClipboard = "⚠ Couldn’t type it here. It’s on your clipboard: press ⌘V.";
constexpr const char* kToastHistory = "⚠ Couldn’t type it here. It’s under Recent in the menu bar.";
constexpr const char* kToastUnverified =
    "⚠ Couldn’t check that it was typed here. If it’s missing, it’s under Recent in the menu bar.";
constexpr const char* kToastNoRewrite =
    "⚠ Couldn’t rewrite that by voice. What you said is under Recent in the menu bar.";
constexpr const char* kToastNoCommands =
    "⚠ Couldn’t run that voice command. What you said is under Recent in the menu bar.";

// Appends the dictation's record to the log. When it cannot be saved (a
// full disk), every failure is logged and the user is told once, at the
// first failure after the last record that was saved.
void record_dictation(fw::AppHandle& app, const dictationlog::DictationEntry& entry) {
    auto logged = dictationlog::log_dictation(entry);
    if (logged) return;
    logging::warn("[dictationlog] could not save the dictation record: {}", logged.error().error);
    if (!logged.error().first) return;
    // Recognised by comparing message texts, so this works only while log_dictation passes on the
    // bare strerror text.
    const std::string why =
        logged.error().error == std::strerror(ENOSPC) ? std::string("the disk is full") : logged.error().error;
    app.emit("toast", "⚠ Your dictation history couldn’t be saved: " + why + ".");
}

// An unknown front process counts as not ours, so the toast is shown in that case.
bool own_app_in_front() {
    auto front = focus::macos::frontmost_pid();
    return front && *front == static_cast<int32_t>(getpid());
}

std::string now_rfc3339() { return timeutil::rfc3339_local(std::chrono::system_clock::now()); }

// Keeps the recording when the settings ask for it.
std::optional<std::string> keep_recording(const Stopped& s, const std::string& ts) {
    // Callers pass the entry's own timestamp, so the audio and the record share it, and call this
    // before closing the trace so that the save is still timed on it.
    if (!s.settings.keepRecordings) return std::nullopt;
    auto span = latency::span_for(s.id, "audio_save");
    return dictationlog::save_audio(ts, s.samples);
}

void set_latency(dictationlog::DictationEntry& entry, const std::optional<nlohmann::json>& trace) {
    if (trace) entry.latency = nlohmann::ordered_json(*trace);
}

// Takes the plan out of its slot and unloads it, when `id` is current and
// nothing records.
void unload_now(app::AppState& state, uint64_t id, bool log) {
    // The plan is moved out under the lock and unloaded after it is released, so a slow unload
    // holds nobody up. The emptied slot also means that one plan is handed to the hook once,
    // whichever path gets to it first.
    std::optional<MlxLazy> plan;
    {
        std::lock_guard lock(state.mlx_plan_mutex);
        // A newer session may have put its own plan in the slot, so an older dictation must leave
        // it alone.
        if (state.session_id.load() == id && !state.recording->load()) plan = std::exchange(state.mlx_plan, std::nullopt);
    }
    if (!plan) return;
    if (log) logging::info("Blank dictation — unloading MLX lazy sidecars");
    if (auto& unload = exit_hooks::slots().mlx_unload_all) unload(*plan);
}

// Each finalization that reaches common_tail starts its own timer, and only the newest one acts.
// With the default delay, if dictation 5 ends at 0 s and 6 at 200 s, the first thread wakes at 300
// s, sees 6 instead of 5 and leaves; the second unloads at 500 s.
void start_idle_unload(fw::AppHandle& app, uint64_t value) {
    auto state = app.state<app::AppState>();
    std::thread([state, value] {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_unload_delay_ms.load()));
        // The counter moves only when a dictation ends, so one that is still recording has to be
        // checked for separately.
        if (state->mlx_dictations.load() != value || state->recording->load()) return;
        std::optional<MlxLazy> plan;
        {
            std::lock_guard lock(state->mlx_plan_mutex);
            plan = std::exchange(state->mlx_plan, std::nullopt);
        }
        if (!plan) return;
        logging::info("[mlx] idle {}s after the last dictation — unloading sidecars", g_unload_delay_ms.load() / 1000);
        if (auto& unload = exit_hooks::slots().mlx_unload_all) unload(*plan);
    }).detach();
}

// Shared by the written and the blank-transcript exits. The trace is closed and the record saved
// before this runs.
Result common_tail(fw::AppHandle& app, app::AppState& state, Stopped& s) {
    clear_preview(app, state, s.id);
    show_idle(app, state, s.id);
    // fetch_add returns the old count. Adding 1 gives the value now stored, which the timer thread
    // expects to find again; with the old count it would always leave without unloading.
    const uint64_t value = state.mlx_dictations.fetch_add(1) + 1;
    start_idle_unload(app, value);
    hide_overlay_later(app, s.id);
    return {};
}

}  // namespace

void set_idle_unload_delay(std::chrono::milliseconds delay) { g_unload_delay_ms = delay.count(); }

// The timestamp is taken at this call, so it marks the finalization rather than the start of the
// recording. An unknown application is stored as an empty string.
dictationlog::DictationEntry base_record(const Stopped& s) {
    dictationlog::DictationEntry e;
    e.ts = now_rfc3339();
    e.backend = std::string(config::backend_name(s.settings.sttBackend));
    e.model = s.settings.model;
    e.app = s.contract.bundle_id.value_or("");
    return e;
}

// Publishes the text to the pages and the recent list before trying the clipboard, so it can be
// found even when staging fails. Whether staging worked then picks the wording of both the pill
// and the toast.
void keep_unwritten(fw::AppHandle& app, app::AppState& state, uint64_t id, const std::string& text) {
    app.emit("transcript", text);
    tray::on_new_transcription(app, text);
    const bool own = own_app_in_front();
    const bool on_clipboard = stage_for_manual_paste(text);
    // The pill says where the text is even when this program's own window
    // is in front (it would otherwise claim the text was pasted); the toast
    // is left out there, since the main window shows the text.
    if_latest(state, id, [&] { app.emit("dictation-unwritten", on_clipboard ? "clipboard" : "history"); });
    if (!own) app.emit("toast", desktop_words::say(on_clipboard ? kToastClipboard : kToastHistory));
    clear_preview(app, state, id);
    show_idle(app, state, id);
}

// Nothing was transcribed on this path, so the record carries only the base fields and the
// latency: no text, audio or duration.
Result exit_early_blank(fw::AppHandle& app, app::AppState& state, Stopped& s) {
    clear_preview(app, state, s.id);
    // The remembered field is dropped through if_latest, as it may by now belong to a newer
    // dictation.
    if_latest(state, s.id, [&] {
        std::lock_guard lock(state.saved_field_mutex);
        state.saved_field.reset();
    });
    show_idle(app, state, s.id);
    unload_now(state, s.id, true);
    auto trace = s.trace.close("blank");
    hide_overlay_later(app, s.id);
    auto entry = base_record(s);
    set_latency(entry, trace);
    record_dictation(app, entry);
    return {};
}

// Unlike the early blank exit, the engine did run here, so the recording is kept if wanted, and
// both the raw and the corrected transcript are recorded.
Result exit_blank_transcript(fw::AppHandle& app, app::AppState& state, Stopped& s, const std::string& style_id,
                             const std::string& raw, const std::string& corrected) {
    auto entry = base_record(s);
    entry.audioFile = keep_recording(s, entry.ts);
    auto trace = s.trace.close("blank-transcript");
    // The buffer holds 16 samples per millisecond: 48,000 samples are 3,000 ms.
    entry.duration_ms = s.samples.size() / 16;
    entry.cleanup_enabled = s.settings.cleanupEnabled;
    entry.style = style_id;
    entry.streaming_preview = s.preview;
    entry.raw = raw;
    entry.corrected = corrected;
    set_latency(entry, trace);
    record_dictation(app, entry);
    return common_tail(app, state, s);
}

// Writes no dictation record and touches neither the MLX plan nor the idle counter; the text lives
// on through keep_unwritten alone.
Result exit_not_written(fw::AppHandle& app, app::AppState& state, Stopped& s, const std::string& reason,
                        const std::string& text) {
    keep_unwritten(app, state, s.id, text);
    (void)s.trace.close(reason);
    hide_overlay_later(app, s.id);
    return {};
}

// The command and assistant exits: the pill is the handler's from here (it
// shows its own status and answers); the menu-bar item stops saying the
// program is writing.
Result exit_command(fw::AppHandle& app, app::AppState& state, Stopped& s) {
    clear_preview(app, state, s.id);
    // Only the tray is set here. Calling show_idle or hide_overlay_later as the other exits do
    // would interfere with the pill the handler now owns.
    if_latest(state, s.id, [&] { tray::set_state(app, tray::Idle); });
    unload_now(state, s.id, false);
    (void)s.trace.close("command");
    return {};
}

Result exit_assistant(fw::AppHandle& app, app::AppState& state, Stopped& s) {
    clear_preview(app, state, s.id);
    if_latest(state, s.id, [&] { tray::set_state(app, tray::Idle); });
    unload_now(state, s.id, false);
    (void)s.trace.close("assistant");
    return {};
}

Result exit_unhandled(fw::AppHandle& app, app::AppState& state, Stopped& s, const std::string& reason,
                      const std::string& text) {
    // Any kind other than Assistant is reported as a voice command.
    const bool rewrite = s.kind == DictationKind::Assistant;
    logging::warn("[finalize] nothing in this build handles {} dictations yet — {}",
                  rewrite ? "rewrite" : "voice-command",
                  text.empty() ? "nothing was heard" : "its transcript is kept in history");
    // With nothing heard there is no text to point to, so the user gets no message and only the
    // display is put to rest.
    if (!text.empty()) {
        app.emit("transcript", text);
        tray::on_new_transcription(app, text);
        if_latest(state, s.id, [&] { app.emit("dictation-unwritten", "history"); });
        app.emit("toast", desktop_words::say(rewrite ? kToastNoRewrite : kToastNoCommands));
    }
    clear_preview(app, state, s.id);
    show_idle(app, state, s.id);
    unload_now(state, s.id, false);
    (void)s.trace.close(reason);
    hide_overlay_later(app, s.id);
    return {};
}

// Takes `done` by value and consumes parts of `s`: the field may be moved into the tracker and the
// trace is closed midway. The order of the numbered steps therefore matters.
Result follow_ups(fw::AppHandle& app, app::AppState& state, Stopped& s, Finished done) {
    const bool did_land = landed(done.outcome);
    // 1. Focus back to where the user was.
    if (did_land) return_to_away(s.contract);
    // 2.-3. Correction tracking and the refine offer.
    axcaret::Element refine_field = s.contract.field;
    auto token = auth::current_device_token();
    // Tracking needs a device token, landed text and a known field. The field is moved into the
    // hook, which is why refine_field was copied from it beforehand.
    if (token && did_land && s.contract.field) {
        if (auto& track = exit_hooks::slots().correction_track)
            track(s.settings.autoLearnEnabled, std::move(s.contract.field), done.written, s.settings.language,
                  s.contract.bundle_id, auth::server_url(), *token);
    }
    // The refine offer is for plain new text only: a confirmed paste that replaced nothing,
    // continued nothing and is no draft, in a style other than "natural". It also needs a bearer
    // and a body from the request hook.
    if (done.outcome == WriteOutcome::Pasted && !done.replaced && !done.continuation && !done.draft &&
        done.style_id != "natural" && refine_field) {
        if (auto bearer = auth::bearer_for_platform(s.settings.openaiApiKey)) {
            std::optional<nlohmann::json> body;
            if (auto& make = exit_hooks::slots().refine_request_body)
                body = make(done.written, done.plain.value_or(done.raw), done.context, s.settings.language,
                            "d" + std::to_string(s.id), done.refine_key);
            if (body) {
                if (auto& offer = exit_hooks::slots().refine_offer)
                    offer(app, auth::server_url(), *bearer, *body, done.written, refine_field, s.contract.pid,
                          s.contract.bundle_id);
            }
        }
    }
    // 4. The pages and the recent list.
    app.emit("transcript", done.written);
    tray::on_new_transcription(app, done.written);
    // 5.-6. The recording and the trace.
    auto entry = base_record(s);
    // Must come before the trace is closed, as the save is a span of that trace.
    entry.audioFile = keep_recording(s, entry.ts);
    auto trace = s.trace.close("ok");
    // 7. The record.
    if (!did_land)
        logging::warn(
            "[finalize] nothing landed in the document — not recording it as typed, so the next dictation does not "
            "try to continue from text that is not there");
    entry.duration_ms = s.samples.size() / 16;
    // The engine name is resolved in order: the whisper model if one serves this preset, then the
    // repository of the chosen MLX model, then the plain model name. Other backends record the
    // model name directly.
    if (s.settings.sttBackend == config::SttBackend::Mlx) {
        // Where the model sidecars cannot run, whisper.cpp serves the
        // on-device preset: the record names the model that did the work.
        if (auto whisper_model = app::on_device_whisper_model(s.settings))
            entry.stt_engine = *whisper_model;
        else
            entry.stt_engine = stt::mlx::mlx_repo_for(s.settings.model).value_or(s.settings.model);
    } else {
        entry.stt_engine = s.settings.model;
    }
    entry.cleanup_enabled = s.settings.cleanupEnabled;
    entry.cleanup_model = s.settings.cleanupEnabled ? s.settings.cleanupModel : "";
    entry.style = done.style_id;
    entry.continuation = done.continuation;
    entry.replaced = done.replaced;
    entry.streaming_preview = s.preview;
    // The plain form is preferred where there is one; the engine's own transcript stands in
    // otherwise.
    entry.raw = done.plain.value_or(done.raw);
    entry.corrected = done.corrected;
    entry.llm_cleaned = done.llm_cleaned;
    // Left empty when nothing landed, so the record does not claim text that is absent from the
    // document. The attempted text still reached the pages and the recent list above.
    entry.typed = did_land ? done.written : "";
    set_latency(entry, trace);
    record_dictation(app, entry);
    // 8. Tell the user where an unwritten text is: the pill always, a toast
    // unless this program's own window is in front.
    const bool own = own_app_in_front();
    // The front application is looked up after the focus return above, so it reflects where the
    // user is now. Outcomes not named in this chain need no message.
    if (done.outcome == WriteOutcome::ManualPaste) {
        if_latest(state, s.id, [&] { app.emit("dictation-unwritten", "clipboard"); });
        if (!own) app.emit("toast", desktop_words::say(kToastClipboard));
    } else if (done.outcome == WriteOutcome::HistoryOnly || done.outcome == WriteOutcome::NoKeyboard) {
        if_latest(state, s.id, [&] { app.emit("dictation-unwritten", "history"); });
        if (!own) app.emit("toast", desktop_words::say(kToastHistory));
    } else if (done.outcome == WriteOutcome::PastedUnverified) {
        // The paste was posted but nothing showed it arrive: the pill must
        // not claim it was pasted. The user's clipboard came back; the text
        // is kept under Recent.
        if_latest(state, s.id, [&] { app.emit("dictation-unwritten", "unverified"); });
        if (!own) app.emit("toast", desktop_words::say(kToastUnverified));
    }
    // 9. A draft's subject.
    if (did_land && done.draft && done.draft_subject) {
        if (auto& message = exit_hooks::slots().command_message) message(app, "Subject: " + *done.draft_subject);
    }
    return common_tail(app, state, s);
}

}  // namespace finalize::pipeline
