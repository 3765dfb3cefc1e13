/*
 * Supplies the helpers that the stages of finishing a dictation share: which settings apply, how
 * much speech was heard, where the text must go, and what the user sees meanwhile. Updates to the
 * pages and the tray go through one gate that compares session ids under the state lock, so a
 * dictation that has been overtaken changes nothing on screen. The overlay's backup timers are
 * detached threads sharing a count and a closed flag; at quit the flag is set, the sleepers are
 * woken and the count is awaited.
 */
#include "finalize/pipeline.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "app.h"
#include "finalize/exit_hooks.h"
#include "asynclock.h"
#include "audio.h"
#include "latency.h"
#include "qol.h"
#include "runtime.h"
#include "axcaret.h"
#include "hotkey_tap.h"
#include "logging.h"
#include "mode.h"
#include "textutil.h"
#include "tray.h"

namespace finalize::pipeline {

config::AppConfig settings_for(const std::optional<config::AppConfig>& recorded, const config::AppConfig& current) {
    if (recorded) {
        config::AppConfig out = *recorded;
        // Only the mode, the backend, the endpoint and the three model fields follow the current
        // settings; the rest of the snapshot stays as it was when recorded.
        if (out.sttBackend == config::SttBackend::OpenAiCompatible &&
            current.sttBackend != config::SttBackend::OpenAiCompatible) {
            out.mode = current.mode;
            out.sttBackend = current.sttBackend;
            out.openaiEndpoint = current.openaiEndpoint;
            out.model = current.model;
            out.streamingModel = current.streamingModel;
            out.cleanupModel = current.cleanupModel;
        }
        return out;
    }
    config::AppConfig out = current;
    if (out.sttBackend == config::SttBackend::OpenAiCompatible) {
        out.mode = config::AppMode::Local;
        mode::apply(out);
    }
    return out;
}

uint64_t speech_ms_of(std::span<const float> samples, float threshold) {
    constexpr size_t kBlock = 512;
    uint64_t speech = 0;
    for (size_t at = 0; at < samples.size(); at += kBlock) {
        // The last block may be shorter than 512 and is averaged over its own length, so a brief
        // tail is not diluted. The loop condition keeps n above zero.
        const size_t n = std::min(kBlock, samples.size() - at);
        double sum = 0;
        for (size_t i = 0; i < n; ++i) sum += double(samples[at + i]) * double(samples[at + i]);
        const double rms = std::sqrt(sum / double(n));
        if (rms > double(threshold)) speech += n;
    }
    // Samples become milliseconds at 16 kHz, rounded down: three loud full blocks are 1536
    // samples, which gives 96 ms.
    return speech * 1000 / 16000;
}

DictationKind kind_of(app::AppState& state, uint64_t id) {
    if (state.assistant_session.load() == id) return DictationKind::Assistant;
    if (state.command_session.load() == id) return DictationKind::Command;
    return DictationKind::Plain;
}

Contract capture_contract_at_stop(uint64_t id) {
    Contract c;
    c.id = id;
    uint32_t pid = 0;
    // Our own process in front counts as no application: pid stays 0, and both the wake call and
    // the bundle lookup are skipped.
    if (auto front = focus::macos::frontmost_pid(); front && *front > 0 && *front != static_cast<int32_t>(getpid()))
        pid = static_cast<uint32_t>(*front);
    c.pid = pid;
    if (pid != 0) axcaret::macos::wake_ax_tree(static_cast<int>(pid));
    c.field = axcaret::macos::save_field();
    // The field's selection, the text around its caret and the caret, from
    // one read of the field found.
    std::optional<axcaret::CaretView> view;
    if (c.field) view = axcaret::macos::read_caret_view(c.field, 8, 8);
    if (view) {
        auto selected = axcaret::selected_text_in(*view);
        // A selection of nothing but white space does not switch the write to replace mode.
        c.replace = selected && !textutil::trim_white_space(*selected).empty();
    }
    logging::info("[contract] writing where the user is at the stop: pid {}, field={}{}", pid,
                  c.field ? "saved" : "none", c.replace ? ", selection — replace mode" : "");
    if (pid != 0) c.bundle_id = focus::macos::running_app_string(static_cast<int32_t>(pid), "bundleIdentifier");
    if (view) {
        c.anchor = axcaret::anchor_in(*view, 8, 8);
        c.caret = view->selection.location;
        return c;
    }
    // Without a view, the anchor and the caret come from two separate reads, so they may describe
    // slightly different moments.
    c.anchor = axcaret::macos::read_anchor(8, 8);
    if (auto focused = axcaret::macos::focused_element()) {
        if (auto range = axcaret::macos::selected_range_of(focused)) c.caret = range->location;
    }
    return c;
}

bool if_latest(app::AppState& state, uint64_t id, const std::function<void()>& action) {
    // The lock is held while the action runs, so an action that called if_latest again would lock
    // it twice on one thread.
    std::lock_guard lock(state.state_lock);
    if (state.session_id.load() != id) return false;
    action();
    return true;
}

void clear_preview(fw::AppHandle& app, app::AppState& state, uint64_t id) {
    if_latest(state, id, [&] {
        {
            // Taken inside state_lock; code that needs both locks must keep this order. It is
            // released before the pages are told.
            std::lock_guard lock(state.preview_text_mutex);
            state.preview_text.clear();
        }
        app.emit("provisional-transcript", "");
    });
}

void show_idle(fw::AppHandle& app, app::AppState& state, uint64_t id) {
    if_latest(state, id, [&] {
        app.emit("status-changed", "idle");
        tray::set_state(app, tray::Idle);
    });
}

void show_failed(fw::AppHandle& app, app::AppState& state, uint64_t id) {
    if_latest(state, id, [&] {
        app.emit("status-changed", "error");
        tray::set_state(app, tray::Idle);
    });
}

namespace {
std::atomic<int64_t> g_backup_delay_ms{5'000};
}  // namespace

void set_overlay_backup_delay(std::chrono::milliseconds delay) { g_backup_delay_ms = delay.count(); }

namespace {
// The backup timers under way: the quit closes them (the waiting ones end,
// no new one starts) and waits for any still running, so that none reaches
// for the application once it is gone. Never destroyed: a timer may end
// after static destruction has begun.
struct OverlayTimers {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    bool closed = false;  // the quit has cancelled them
};
OverlayTimers& overlay_timers() {
    static OverlayTimers* timers = new OverlayTimers;
    return *timers;
}
}  // namespace

void hide_overlay_later(fw::AppHandle& app, uint64_t id) {
    auto state = app.try_state<app::AppState>();
    if (!state) return;
    fw::AppHandle* handle = &app;
    auto& timers = overlay_timers();
    {
        // The count rises before the thread exists, so the quit cannot see zero while a timer is
        // about to start.
        std::lock_guard lock(timers.mutex);
        if (timers.closed) return;
        ++timers.running;
    }
    std::thread([handle, state, id, &timers] {
        // Lowers the count on each way out. The wait's lock sits in an inner scope and is released
        // first; otherwise this destructor would block on a mutex its own thread holds.
        struct Done {
            OverlayTimers& t;
            ~Done() {
                std::lock_guard lock(t.mutex);
                --t.running;
                t.cv.notify_all();
            }
        } done{timers};
        {
            std::unique_lock lock(timers.mutex);
            if (timers.cv.wait_for(lock, std::chrono::milliseconds(g_backup_delay_ms.load()),
                                   [&] { return timers.closed; }))
                return;  // cancelled by the quit
        }
        std::lock_guard lock(state->state_lock);
        // A newer session or a recording in progress owns the overlay by now, so the old timer
        // leaves it alone.
        if (state->session_id.load() != id || state->recording->load()) return;
        if (auto& rest = exit_hooks::slots().rest_overlay) rest(*handle);
        logging::info("[overlay] backup timer put the overlay at rest");
    }).detach();
}

bool cancel_overlay_timers(std::chrono::milliseconds limit) {
    auto& timers = overlay_timers();
    std::unique_lock lock(timers.mutex);
    timers.closed = true;
    timers.cv.notify_all();
    // Waiting gives the mutex up, which the ending timers need in order to lower the count.
    return timers.cv.wait_for(lock, limit, [&] { return timers.running == 0; });
}

void reopen_overlay_timers_for_tests() {
    std::lock_guard lock(overlay_timers().mutex);
    overlay_timers().closed = false;
}

namespace {
std::mutex g_idle_mutex;
std::function<uint64_t()> g_idle_source;
}  // namespace

void set_typing_idle_source(std::function<uint64_t()> source) {
    std::lock_guard lock(g_idle_mutex);
    g_idle_source = std::move(source);
}

uint64_t typing_idle_ms() {
    std::function<uint64_t()> source;
    {
        std::lock_guard lock(g_idle_mutex);
        // Copied so that the source runs outside the lock: a slow one does not hold up a
        // replacement.
        source = g_idle_source;
    }
    // Without a source nobody is known to be typing.
    return source ? source() : UINT64_MAX;
}

}  // namespace finalize::pipeline

