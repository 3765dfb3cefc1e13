// The records one stopped dictation carries through its finalization: the
// write target fixed at the stop (`Contract`), everything the body needs
// (`Stopped`) and the guards whose drop leaves the system tidy on every way
// out (`StreamGuard`, `TraceGuard`, `IdleOnFailure`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_session.h"
#include "axcaret.h"
#include "config.h"
#include "platform/framework.h"
#include "stt/live.h"
#include "stt/mlx.h"

namespace finalize {

namespace fw = platform::framework;

// What a dictation is (the session's kind), decided once at its stop.
using DictationKind = app::DictationKind;

using MlxLazy = stt::mlx::MlxLazy;

// The write target of one dictation.
struct Contract {
    // The focused text field when the contract was captured; null when the
    // application exposes no usable one. Released with the contract.
    axcaret::Element field;
    // The field's caret (UTF-16 units) when captured.
    std::optional<int64_t> caret;
    std::optional<std::string> bundle_id;
    // The field's text from 8 units before the caret to 8 after it.
    std::optional<std::string> anchor;
    // The application in front when the write began, when it was not the
    // contract application (filled by the write stages).
    std::optional<uint32_t> away;
    uint64_t id = 0;
    // The contract application; 0 when unknown.
    uint32_t pid = 0;
    // A non-blank selection existed when captured: the write replaces it.
    bool replace = false;
    // The application had to be brought back to the front before the write.
    bool reactivated = false;
};

// The dictation's live cloud stream while it is still usable. Dropping it
// ends an unused stream and gives the capture buffer back when no newer
// dictation records.
class StreamGuard {
public:
    StreamGuard(fw::AppHandle* app, std::optional<stt::live::LiveStream> stream, uint64_t id);
    StreamGuard(StreamGuard&& other) noexcept;
    StreamGuard& operator=(StreamGuard&&) = delete;
    StreamGuard(const StreamGuard&) = delete;
    ~StreamGuard();

    // Takes the stream out (the transcription stage does).
    std::optional<stt::live::LiveStream> take();
    bool has_stream() const { return stream_.has_value(); }
    uint64_t id() const { return id_; }

private:
    fw::AppHandle* app_;
    std::optional<stt::live::LiveStream> stream_;
    uint64_t id_;
    bool moved_ = false;
};

// The dictation's latency trace, closed exactly once: by `close`, or with
// "aborted" when dropped open.
class TraceGuard {
public:
    TraceGuard(fw::AppHandle* app, uint64_t id) : app_(app), id_(id) {}
    TraceGuard(TraceGuard&& other) noexcept
        : app_(other.app_), id_(other.id_), closed_(other.closed_), backend_(std::move(other.backend_)) {
        other.closed_ = true;
    }
    TraceGuard& operator=(TraceGuard&&) = delete;
    TraceGuard(const TraceGuard&) = delete;
    ~TraceGuard();

    // Finishes the trace with `reason` as its status, stores and emits it;
    // the trace as JSON, or none when there was no trace for this id.
    std::optional<nlohmann::json> close(const std::string& reason);
    bool closed() const { return closed_; }
    uint64_t id() const { return id_; }
    // The backend of the settings that really finish this dictation; the
    // trace is labelled with it. Unset, the label comes from the session's
    // snapshot or the current settings.
    void set_backend(config::SttBackend backend) { backend_ = backend; }

private:
    fw::AppHandle* app_;
    uint64_t id_;
    bool closed_ = false;
    std::optional<config::SttBackend> backend_;
};

// Shows the failure on the overlay and brings the menu-bar item back to rest
// when dropped armed (a body that failed).
class IdleOnFailure {
public:
    IdleOnFailure(fw::AppHandle* app, uint64_t id) : app_(app), id_(id) {}
    IdleOnFailure(const IdleOnFailure&) = delete;
    IdleOnFailure& operator=(const IdleOnFailure&) = delete;
    ~IdleOnFailure();
    void disarm() { armed_ = false; }

private:
    fw::AppHandle* app_;
    uint64_t id_;
    bool armed_ = true;
};

// Everything the finalization body needs, built once at the stop.
struct Stopped {
    Contract contract;
    StreamGuard stream;
    TraceGuard trace;
    std::vector<float> samples;  // 16 kHz mono
    std::string preview;         // the live-preview text; empty when none
    config::AppConfig settings;  // the effective settings that finish it
    std::optional<MlxLazy> mlx;
    uint64_t id = 0;
    uint64_t speech_ms = 0;
    DictationKind kind = DictationKind::Plain;
    // The backend the dictation was recorded with (the current one at the
    // stop when nothing was recorded): `settings` may have left Cloud since.
    config::SttBackend recorded_backend = config::SttBackend::Whisper;
};

}  // namespace finalize
