/*
 * Holds the clean-up that runs when a dictation's guards are dropped, and the check that brings
 * the target application to the front before the final write. The guards hand over their duty when
 * moved, so only the last owner acts.
 */
#include "finalize/contract.h"

#include <chrono>
#include <thread>
#include <utility>

#include "finalize/pipeline.h"
#include "hotkey_tap.h"
#include "platform/workspace.h"

#include "app.h"
#include "logging.h"

namespace finalize {

StreamGuard::StreamGuard(fw::AppHandle* app, std::optional<stt::live::LiveStream> stream, uint64_t id)
    : app_(app), stream_(std::move(stream)), id_(id) {}

// A moved-from optional still counts as engaged, so it is reset by hand; moved_ then keeps the old
// guard's destructor from releasing the capture.
StreamGuard::StreamGuard(StreamGuard&& other) noexcept
    : app_(other.app_), stream_(std::move(other.stream_)), id_(other.id_) {
    other.stream_.reset();
    other.moved_ = true;
}

std::optional<stt::live::LiveStream> StreamGuard::take() {
    std::optional<stt::live::LiveStream> out = std::move(stream_);
    // Makes has_stream false; the destructor then skips the stream but still considers the capture
    // buffer.
    stream_.reset();
    return out;
}

}  // namespace finalize

namespace finalize {

StreamGuard::~StreamGuard() {
    if (moved_) return;
    if (stream_) {
        logging::info("[stream] dictation ended without finalizing — releasing the session");
        stream_.reset();
    }
    if (!app_) return;
    auto state = app_->try_state<app::AppState>();
    if (!state) return;
    // A newer session or a running recording still needs the buffer, so it is released only when
    // neither exists.
    if (state->session_id.load() == id_ && !state->recording->load()) {
        if (state->audio_handle.shared()) state->audio_handle.state().release_capture(false);
    }
}

TraceGuard::~TraceGuard() {
    // The catch-all below matters because an exception escaping a destructor terminates the
    // process.
    if (closed_) return;
    try {
        (void)close("aborted");
    } catch (...) {
    }
}

}  // namespace finalize

namespace finalize::contract {

Ensure ensure(uint32_t pid) {
    // With no known target there is nothing to bring forward, so the write may go ahead.
    if (pid == 0) return Ensure::Front;
    if (focus::macos::frontmost_pid() == static_cast<int32_t>(pid)) return Ensure::Front;
    axcaret::macos::wake_ax_tree(static_cast<int>(pid));
    // The result is ignored: the loop below judges success by which application is really in
    // front.
    if (auto ws = platform::workspace::system()) (void)ws->activate(static_cast<int>(pid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    for (;;) {
        // Looked at before the deadline, so a switch during the last 50 ms sleep still counts.
        if (focus::macos::frontmost_pid() == static_cast<int32_t>(pid)) {
            logging::info("[contract] reactivated trigger app (pid {}) before final write", pid);
            return Ensure::Reactivated;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            logging::warn(
                "[contract] could not reactivate trigger app (pid {}) — NOT writing the final text. Provisional "
                "stays; the transcript is in history.",
                pid);
            return Ensure::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace finalize::contract
