#include "finalize/contract.h"

#include <utility>

#include "app.h"
#include "logging.h"

namespace finalize {

StreamGuard::StreamGuard(fw::AppHandle* app, std::optional<stt::live::LiveStream> stream, uint64_t id)
    : app_(app), stream_(std::move(stream)), id_(id) {}

StreamGuard::StreamGuard(StreamGuard&& other) noexcept
    : app_(other.app_), stream_(std::move(other.stream_)), id_(other.id_) {
    other.stream_.reset();
    other.moved_ = true;
}

std::optional<stt::live::LiveStream> StreamGuard::take() {
    std::optional<stt::live::LiveStream> out = std::move(stream_);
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
    if (state->session_id.load() == id_ && !state->recording->load()) {
        if (state->audio_handle.shared()) state->audio_handle.state().release_capture(false);
    }
}

TraceGuard::~TraceGuard() {
    if (closed_) return;
    try {
        (void)close("aborted");
    } catch (...) {
    }
}

}  // namespace finalize
