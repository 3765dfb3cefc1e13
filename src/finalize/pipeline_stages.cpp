// The stages of one finalization body, in their fixed order.
#include <chrono>
#include <future>
#include <thread>

#include "app.h"
#include "chan.h"
#include "auth.h"
#include "axcaret.h"
#include "continuation.h"
#include "finalize/cleanup.h"
#include "finalize/exit_hooks.h"
#include "finalize/neighbours.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_clipboard.h"
#include "finalize/pipeline_continuation.h"
#include "finalize/pipeline_exits.h"
#include "finalize/pipeline_stage_calls.h"
#include "finalize/pipeline_write.h"
#include "finalize/silence.h"
#include "hotkey_tap.h"
#include "languages.h"
#include "latency.h"
#include "logging.h"
#include "platform/accessibility.h"
#include "stt/manager.h"
#include "styles.h"
#include "tray.h"
#include "textunits.h"

namespace finalize::pipeline {

namespace {

// Held in milliseconds as an atomic so that set_command_wait can change it from another thread
// while a body reads it.
std::atomic<int64_t> g_command_wait_ms{60'000};
std::chrono::milliseconds command_wait() { return std::chrono::milliseconds(g_command_wait_ms.load()); }


// Notes which application the user was in when it is not the contract's own. The first value found
// stays, because a later call returns at once when c.away is set. It has to run before
// contract::ensure: once the target has been brought to the front, the frontmost pid no longer
// tells where the user was. A contract pid of 0 means there is no target to compare with.
void fill_away(Contract& c) {
    if (c.pid == 0 || c.away) return;
    auto front = focus::macos::frontmost_pid();
    if (front && *front != 0 && static_cast<uint32_t>(*front) != c.pid) c.away = static_cast<uint32_t>(*front);
}

// The idle guard: waits (at most 500 ms) for a typing burst to end.
void idle_guard() {
    // A pause of 300 ms or more counts as idle, so a user who is not typing costs no delay.
    // Otherwise the state is polled up to ten times, 50 ms apart. The guard only delays the write
    // and has no way to cancel it.
    if (typing_idle_ms() > 299) return;
    for (int sleeps = 1; sleeps <= 10; ++sleeps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (typing_idle_ms() > 299) {
            logging::info("[write] idle guard waited {}ms for a typing burst to end", 50 * sleeps);
            return;
        }
    }
    logging::warn("[write] idle guard: user still typing after {}ms — pasting anyway", 500);
}

// Late field capture for an application whose tree needed waking.
void late_field_capture(Contract& c) {
    // The wake request comes first, and the tree is then polled, since the field may take a while
    // to appear. The caller runs this after contract::ensure, so the contract application should
    // already be in front.
    axcaret::macos::wake_ax_tree(static_cast<int>(c.pid));
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(600);
    for (;;) {
        if (auto field = axcaret::macos::save_field()) {
            // save_field takes no pid, so the owner of the keyboard focus is checked before the
            // field is accepted. Without this test a field of another application could become the
            // write target.
            if (focused_pid() == static_cast<int32_t>(c.pid)) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                logging::info("[contract] late field capture after {}ms (pid {}) — the AX tree needed waking",
                              ms.count(), c.pid);
                c.field = std::move(field);
                return;
            }
        }
        // The deadline is tested after an attempt, so at least one capture is tried, and the last
        // one may fall slightly past 600 ms.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    logging::warn(
        "[contract] pid {} exposes no writable text field even after waking its AX tree — this write will be posted "
        "without being verifiable",
        c.pid);
}

// The command-mode thread: drafts for the instruction; waited for at most
// 60 s (a late draft is dropped). The error is why no answer came.
std::expected<std::optional<neighbours::Draft>, std::string> run_command(fw::AppHandle& app, uint64_t id,
                                                                        const std::string& instruction,
                                                                        std::optional<std::string> previous) {
    // The channel carries an optional, which keeps three results apart: no message at all becomes
    // the error, an empty optional means the thread answered without a draft, and a value is the
    // draft.
    auto [tx, rx] = chan::make<std::optional<neighbours::Draft>>();
    start_command(app, id, instruction, std::move(previous), std::move(tx));
    chan::RecvStatus status{};
    auto got = rx.recv_for(command_wait(), status);
    if (!got) return std::unexpected(std::string(status == chan::RecvStatus::Timeout ? "timed out" : "the thread ended without an answer"));
    return std::move(*got);
}

// Re-anchors focus and caret before the write; false when the write target
// is lost.
bool reanchor(Contract& c) {
    // Called before ensure for the same reason as in the foreground stage; it changes nothing if
    // that stage already recorded an application.
    fill_away(c);
    switch (contract::ensure(c.pid)) {
        case contract::Ensure::Failed: return false;
        case contract::Ensure::Reactivated: c.reactivated = true; break;
        case contract::Ensure::Front: break;
    }
    // A refused focus request is not fatal here. The pid loop below decides whether the keyboard
    // focus is in the right application.
    if (c.field) {
        if (axcaret::macos::set_focused(c.field))
            logging::info("[reanchor] contract field refocused (AXFocused)");
        else
            logging::warn("[reanchor] AXFocused refused on the contract field — pasting on app-level focus");
    }
    if (c.pid != 0) {
        // Polls until the focus belongs to the contract's pid. The counter adds up the 25 ms
        // sleeps rather than reading a clock, so 1200 is reached after 48 sleeps and the real time
        // is somewhat longer.
        for (int64_t elapsed = 0;; elapsed += 25) {
            auto pid = focused_pid();
            if (pid && *pid == static_cast<int32_t>(c.pid)) {
                if (elapsed > 0) logging::info("[reanchor] keyboard focus reached pid {} after {}ms", c.pid, elapsed);
                break;
            }
            // Another process is known to hold the focus. It gets until 1200 ms to give it up;
            // after that the write is refused, because the text would land in the wrong
            // application.
            if (pid && *pid >= 1) {
                if (elapsed > 1199) {
                    logging::warn(
                        "[reanchor] keyboard focus is in pid {}, not {}, after {}ms — NOT pasting into another app; "
                        "the text is kept on the clipboard",
                        *pid, c.pid, elapsed);
                    return false;
                }
            } else {
                // No usable pid was reported, which proves neither success nor failure. If the
                // application was in front all along there is nothing to wait for; if it was just
                // brought back, the focus gets up to 1200 ms to show up, and then the write goes
                // ahead.
                if (!c.reactivated) break;
                if (elapsed >= 1200) {
                    logging::warn(
                        "[reanchor] AX reported no focused element for {}ms after bringing pid {} back — cannot tell "
                        "where focus is; pasting anyway",
                        elapsed, c.pid);
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    // The caret comes last, once the focus has settled. Without a contract field, the element that
    // has the focus now is used instead, and if there is none the caret is left where it is.
    if (c.caret) {
        auto target = c.field ? c.field : axcaret::macos::focused_element();
        if (target) axcaret::macos::restore_caret_on(target, *c.caret, c.anchor);
    }
    return true;
}

}  // namespace

// Takes effect from the next command on; a wait already running keeps the limit it started with.
void set_command_wait(std::chrono::milliseconds wait) { g_command_wait_ms = wait.count(); }

// Runs one stopped dictation from audio to written text. The order matters: the target application
// is brought forward before clean-up, and focus and caret are set again just before the write,
// since the user may have moved on while clean-up ran. A failed transcription is returned as an
// error directly, while the other early ends go through the exit_ helpers.
Result finalize_body(fw::AppHandle& app, Stopped s) {
    auto state_ptr = app.state<app::AppState>();
    auto& state = *state_ptr;
    // Held until the body returns, including the waits for transcription and drafting, so two
    // dictations cannot write at the same time.
    std::lock_guard body_lock(state.finalize_lock);

    if_latest(state, s.id, [&] {
        app.emit("status-changed", "transcribing");
        tray::set_state(app, tray::Writing);
    });

    // Early blank: no audio, or too little speech to transcribe.
    if (s.samples.empty()) return exit_early_blank(app, state, s);
    // Dividing by 16 turns samples into milliseconds, which means 16 samples per millisecond:
    // 32000 samples are logged as 2000 ms.
    if (s.speech_ms < 200) {
        logging::info("[finalize] {} ms of speech in {} ms of audio — blank, not transcribed", s.speech_ms,
                      s.samples.size() / 16);
        return exit_early_blank(app, state, s);
    }

    (void)stt::manager::reconcile_engine(state);

    // Style and dictionary.
    std::string style_id;
    styles::StyleSpec style;
    std::optional<std::string> terms;
    std::vector<std::string> words;
    {
        auto span = latency::span_for(s.id, "style_resolve");
        // With polish off the chosen style is ignored and "natural" is used. The id is then read
        // back from the resolved spec, so that the later comparisons and the finished record name
        // the style really in use.
        style_id = s.settings.polish == "off" ? "natural" : s.settings.style;
        style = styles::resolve(style_id, s.settings.customStyles);
        style_id = style.id;
        if (auto& load = exit_hooks::slots().dictionary_words) words = load();
        // Joins the dictionary words into one comma-separated hint for the speech model. The limit
        // of 40 counts entries before blank ones are skipped, so 3 blanks among the first 40 leave
        // 37 terms. If nothing is left, terms stays unset rather than becoming an empty string.
        if (languages::english_or_auto(s.settings.language)) {
            std::string joined;
            size_t n = 0;
            for (const auto& w : words) {
                if (n++ >= 40) break;
                std::string squeezed = axcaret::normalize_ws(w);
                if (squeezed.empty()) continue;
                if (!joined.empty()) joined += ", ";
                joined += squeezed;
            }
            if (!joined.empty()) terms = joined;
        }
    }

    // Continuation of the previous dictation (the detection times itself
    // as the span "continuation_detect").
    std::optional<continuation::PreviousDictation> previous =
        continuation::detect(s.contract, s.kind, style, s.settings);

    // The request's style context.
    stt::StyleContext ctx;
    ctx.session_id = s.id;
    ctx.style = style_id;
    if (style.custom) {
        for (const auto& c : s.settings.customStyles)
            if (c.id == style_id) ctx.style_prompt = c.prompt;
    }
    ctx.polish = s.settings.polish;
    if (!s.settings.translateTo.empty()) ctx.translate_to = s.settings.translateTo;
    ctx.dictionary = neighbours::dictionary_prompt_fragment();
    ctx.stt_prompt = terms;
    // The earlier text is passed along for plain dictation only; a command gets it through
    // run_command instead.
    if (s.kind == DictationKind::Plain && previous) ctx.previous_text = continuation::cap_prev(previous->text);
    {
        stt::AppRef ref;
        ref.id = s.contract.bundle_id.value_or("");
        if (s.contract.pid != 0)
            ref.name = focus::macos::running_app_string(static_cast<int32_t>(s.contract.pid), "localizedName");
        ctx.app = ref;
    }
    // Refinement is asked for only when a device token exists and the style is not "natural".
    ctx.refine = auth::current_device_token().has_value() && style_id != "natural";
    logging::info("[style] resolved \"{}\" ({}){} for bundle {}", style_id, style.label, style.custom ? " [custom]" : "",
                  s.contract.bundle_id ? "Some(\"" + *s.contract.bundle_id + "\")" : std::string("None"));

    // Transcription.
    stt::TranscriptionResult result;
    {
        auto span = latency::span_for(s.id, "stt");
        auto got = transcribe_stopped(app, s, ctx, terms);
        if (!got) return std::unexpected(got.error());
        result = std::move(*got);
    }
    { StreamGuard spent = std::move(s.stream); }
    // From here on t is the working text, while result.text keeps the model's output as it came,
    // for the blank exit and the finished record.
    std::string t = clean_transcription(result.text);

    // Blank tests.
    bool blank = false;
    // A known filler phrase is dropped only when the speech was short: at 1200 ms it counts as
    // blank, at 1201 ms the same words are kept. The bracketed silence markers are matched exactly
    // and at any length.
    if (t.empty()) {
        blank = true;
    } else if (s.speech_ms <= 1200 && silence::is_filler(t)) {
        logging::info("[finalize] {} from {} ms of speech is a known hallucination — dropped", t, s.speech_ms);
        blank = true;
    } else if (t == "[BLANK_AUDIO]" || t == "[silence]" || t == "[ Silence ]" || t == "[BLANK]") {
        blank = true;
    }

    // Routing by kind.
    std::optional<neighbours::Draft> draft;
    // A command is drafted even when its transcription is blank, with an empty instruction. An
    // assistant dictation goes to the agent if text is selected and becomes a command if not; a
    // blank one skips both and ends at the blank exit further down.
    bool to_command = s.kind == DictationKind::Command;
    if (s.kind == DictationKind::Assistant && !blank) {
        std::optional<std::string> selected;
        if (s.contract.field) selected = axcaret::macos::selected_text(s.contract.field);
        if (selected) {
            logging::info("[agent] selection edit: {} chars of command ({} chars selected)", textunits::scalar_count(t), textunits::scalar_count(*selected));
            auto& agent = exit_hooks::slots().agent_run;
            if (!agent) return exit_unhandled(app, state, s, "assistant", t);
            fw::AppHandle* handle = &app;
            // The thread is detached and outlives this body, so it owns copies of the text,
            // selection, bundle id and callback. The field is moved into it, so s.contract.field
            // must not be relied on after this point. Only the application handle is passed as a
            // pointer.
            std::thread([handle, agent, t, sel = *selected, pid = s.contract.pid,
                         field = std::move(s.contract.field), bundle = s.contract.bundle_id] {
                // The answer comes long after this body: a quit meanwhile
                // must not take the application away under it.
                app::AppUse use;
                if (!use) return;
                agent(*handle, t, sel, pid, field, bundle);
            }).detach();
            return exit_assistant(app, state, s);
        }
        to_command = true;
    }
    if (to_command) {
        if (!neighbours::slots().command_run) return exit_unhandled(app, state, s, "command", blank ? std::string() : t);
        auto waited = run_command(app, s.id, blank ? std::string() : t,
                                  previous ? std::optional<std::string>(previous->text) : std::nullopt);
        // An error means no answer came in time or the thread ended, and the user is told so. An
        // answer without a draft leaves through the same exit but without the message.
        if (!waited) {
            logging::warn("[command] drafting did not finish: {}", waited.error());
            if (auto& message = exit_hooks::slots().command_message) message(app, "Couldn’t finish that draft. Try again.");
            return exit_command(app, state, s);
        }
        if (!*waited) return exit_command(app, state, s);
        draft = std::move(**waited);
        logging::info("[command] draft of {} chars{}", textunits::scalar_count(draft->text), draft->revision ? " (a revision)" : "");
        t = draft->text;
        // A fresh draft stands on its own, so the previous dictation is forgotten and cannot be
        // replaced. A revision keeps it, because the revised text is to take its place.
        if (!draft->revision) previous.reset();
        // The draft is what gets written now, so a blank instruction no longer ends the body.
        blank = false;
    }

    // Bring the contract application to the front.
    std::string to_write = t;
    {
        auto span = latency::span_for(s.id, "foreground");
        // Blank text is not going to be written, so no application is brought forward for it.
        if (!blank) {
            fill_away(s.contract);
            switch (contract::ensure(s.contract.pid)) {
                case contract::Ensure::Failed: {
                    logging::warn("[finalize] could not foreground the contract app — not written");
                    // With a previous dictation in play, result.plain is the new dictation by
                    // itself, so it is preferred as the text to keep.
                    const std::string kept = (previous && result.plain) ? *result.plain : t;
                    // Ended by hand so that the work of the exit is not counted in this span.
                    span.end();
                    return exit_not_written(app, state, s, "foreground-failed", kept);
                }
                case contract::Ensure::Reactivated: s.contract.reactivated = true; break;
                case contract::Ensure::Front: break;
            }
            // Has to follow ensure, because the capture accepts a field only while the contract
            // application holds the keyboard focus.
            if (!s.contract.field && s.contract.pid != 0) late_field_capture(s.contract);
        }
    }

    // Guarded clean-up.
    bool as_continuation = false;
    std::optional<std::string> merged;
    std::optional<std::string> llm_cleaned;
    // Drafts skip clean-up, as do the OpenAI-compatible backend and styles without a prompt.
    const bool cleanup = !blank && !draft && s.settings.cleanupEnabled &&
                         s.settings.sttBackend != config::SttBackend::OpenAiCompatible && style.prompt.has_value();
    if (cleanup) {
        if_latest(state, s.id, [&] { app.emit("status-changed", "beautifying"); });
        cleanup::CleanupOutcome outcome;
        {
            auto span = latency::span_for(s.id, "cleanup");
            outcome = previous ? run_cleanup_continued(app, s.id, s.settings.sttBackend, s.mlx, t, style, *previous)
                               : run_cleanup(app, s.id, s.settings.sttBackend, s.mlx, t, style);
        }
        show_idle(app, state, s.id);
        if (outcome.cleaned) {
            logging::info("[cleanup] accepted ({} → {} chars)", textunits::scalar_count(t), textunits::scalar_count(outcome.text));
            to_write = outcome.text;
            llm_cleaned = outcome.text;
            // With a previous dictation, clean-up was given both passages, so its result is the
            // merged text that replaces the old one.
            if (previous) {
                as_continuation = true;
                merged = outcome.text;
            }
        } else {
            if (!outcome.reason.empty())
                logging::info("[cleanup] kept offline text ({}, {} chars)", outcome.reason, textunits::scalar_count(t));
            // Clean-up was not accepted, so to_write stays t. Clearing previous also keeps the
            // block below from turning this into a continuation.
            previous.reset();
        }
    }

    // Other continuation writes.
    std::string alone = result.plain.value_or(t);
    // Covers continuations that clean-up did not already settle. A revised draft is itself the
    // whole new passage, so it serves both as the merged text and as the fallback. Otherwise
    // result.plain must exist, since it provides the text to fall back on; without it the text is
    // written as an ordinary dictation.
    if (!blank && !as_continuation && previous) {
        if (draft && draft->revision) {
            as_continuation = true;
            merged = draft->text;
            llm_cleaned = draft->text;
            alone = t;
        } else if (result.plain) {
            as_continuation = true;
            merged = to_write;
            llm_cleaned = to_write;
        }
    }

    if (blank) {
        logging::info("Final transcription blank — nothing written");
        return exit_blank_transcript(app, state, s, style_id, result.text, t);
    }

    // The wait comes before re-anchoring, so that the user's last keystrokes do not move the caret
    // after it has been restored.
    if (s.contract.field) {
        auto span = latency::span_for(s.id, "idle_wait");
        idle_guard();
    }

    {
        auto span = latency::span_for(s.id, "reanchor");
        if (!reanchor(s.contract)) {
            span.end();
            logging::warn("[finalize] could not re-anchor the write target — not written");
            // For a continuation the text without the earlier passage is kept, as that passage was
            // written by the previous dictation.
            return exit_not_written(app, state, s, "reanchor-failed", as_continuation ? alone : to_write);
        }
    }

    if (auto& forget = exit_hooks::slots().correction_forget) forget();

    Finished done;
    std::optional<std::string> replaced;
    if (as_continuation) {
        // Each branch that sets as_continuation also sets merged and requires previous, so both
        // can be dereferenced here. A new branch must keep to this.
        const auto cw = write_continuation(state, s.contract, *previous, *merged, alone, draft && draft->revision);
        const bool wrote_merged = cw.merged;
        const WriteOutcome outcome = cw.outcome;
        done.outcome = outcome;
        // The fallback was written, so the record is brought in line with it: the text alone, no
        // continuation and no cleaned version.
        if (!wrote_merged) {
            logging::warn("[continuation] span could not be verified — writing the new dictation alone");
            done.written = alone;
            as_continuation = false;
            llm_cleaned.reset();
        } else {
            done.written = *merged;
            if (outcome == WriteOutcome::PastedUnverified)
                logging::warn(
                    "[continuation] the merged passage was pasted, but the replace of the previous dictation was NOT "
                    "confirmed");
        }
    } else {
        done.outcome = write_final(state, s.contract, to_write, replaced);
        done.written = to_write;
    }
    logging::info("[finalize] wrote {} chars via {}{}", textunits::scalar_count(done.written), name_of(done.outcome),
                  replaced ? fmt::format(" (replaced {} chars)", textunits::scalar_count(*replaced)) : std::string());

    // Moved only now, because the log line above still reads it.
    done.replaced = std::move(replaced);
    done.continuation = as_continuation;
    done.llm_cleaned = llm_cleaned;
    done.raw = result.text;
    done.plain = result.plain;
    done.refine_key = result.refine_key;
    // For a command this is the draft's text, not the spoken instruction; raw still holds the
    // latter as transcribed.
    done.corrected = t;
    done.style_id = style_id;
    done.context = ctx;
    done.draft = draft.has_value();
    if (draft) done.draft_subject = draft->subject;
    return follow_ups(app, state, s, std::move(done));
}

}  // namespace finalize::pipeline
