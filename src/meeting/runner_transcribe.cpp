// The transcriber thread of a meeting recording: each job to text on this
// machine; partial jobs only update the page, final ones become segments of
// the live session (microphone echoes of the other party and repeats
// dropped), saved and announced.
#include <utility>
#include <vector>

#include "app.h"
#include "logging.h"
#include "meeting.h"
#include "meeting/dedupe.h"
#include "meeting/runner.h"
#include "platform/framework.h"
#include "stt/engine.h"
#include "stt/whisper_local.h"
#include "textutil.h"
#include "transcribe.h"

namespace meeting::runner {

namespace {

// System segments older than this before the newest are no echo source.
constexpr uint64_t kRecentWindowMs = 30000;

}  // namespace

void run_transcriber(JobQueueRef jobs, const MeetingStore& store, std::shared_ptr<MeetingSink> sink,
                     SessionRef session, capture::HealthRef health) {
    // However this ends, the segmenter's jobs are no longer taken.
    struct AbandonJobs {
        JobQueue& jobs;
        ~AbandonJobs() { jobs.abandon(); }
    } abandon_jobs{*jobs};

    std::vector<dedupe::SystemSegment> recent;
    // The meeting's id while the recording is open; none once the stop has
    // closed it (nothing is added, saved or told after that).
    auto open_id = [&]() -> std::optional<std::string> {
        std::lock_guard lock(session->mutex);
        if (session->closed) return std::nullopt;
        return session->value.id;
    };
    auto clear_partial = [&](Source source) {
        if (auto id = open_id()) sink->emit_segment(*id, source, true, 0, 0, "", std::nullopt);
    };

    while (auto job = jobs->pop()) {
        if (!open_id()) break;
        auto text = sink->transcribe(job->samples);
        const auto id = open_id();
        if (!id) break;  // the stop went on without this job: it stays audio
        if (!text) {
            if (job->partial) clear_partial(job->source);
            continue;
        }
        if (job->partial) {
            sink->emit_segment(*id, job->source, true, job->start_ms, job->end_ms, *text, std::nullopt);
            continue;
        }
        if (job->source == Source::System) {
            recent.push_back({*text, job->end_ms});
            const uint64_t oldest = job->end_ms > kRecentWindowMs ? job->end_ms - kRecentWindowMs : 0;
            std::erase_if(recent, [&](const dedupe::SystemSegment& s) { return s.end_ms < oldest; });
        } else if (dedupe::is_echoed_mic_segment(*text, job->end_ms, recent)) {
            logging::debug("[meeting] dropped an echoed mic chunk");
            clear_partial(Source::Mic);
            continue;
        }

        const std::string trimmed(textutil::trim_white_space(*text));
        bool appended = false;
        uint64_t seq = 0;
        {
            std::lock_guard lock(session->mutex);
            if (session->closed) break;
            auto& segments = session->value.segments;
            const bool repeat = !segments.empty() && segments.back().source == job->source &&
                                session::normalise(segments.back().text) == session::normalise(trimmed);
            if (!trimmed.empty() && !repeat) {
                seq = segments.empty() ? 0 : segments.back().seq + 1;
                segments.push_back({seq, job->source, job->start_ms, job->end_ms, trimmed});
                appended = true;
            }
        }
        if (appended) {
            // The file as the session stands now (segments an earlier failed
            // save kept in memory included); never once the stop closed it.
            std::lock_guard saving(session->save_mutex);
            std::optional<session::MeetingSession> copy;
            {
                std::lock_guard lock(session->mutex);
                if (!session->closed) copy = session->value;
            }
            if (!copy) break;
            if (auto saved = store.save(*copy); !saved)
                logging::warn("[meeting] could not save the session: {}", saved.error());
            sink->emit_segment(*id, job->source, false, job->start_ms, job->end_ms, trimmed, seq);
        }
        clear_partial(job->source);

        MeetingStatus status;
        {
            std::lock_guard session_lock(session->mutex);
            if (session->closed) break;
            std::lock_guard health_lock(health->mutex);
            status = status_of(session->value, *health, true);
        }
        sink->emit_status(status);
    }
}

void TranscriptionStop::request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    // The engine stays while its transcription holds the slot, which it
    // lets go only after leaving here.
    if (engine_) engine_->interrupt();
}

bool TranscriptionStop::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

bool TranscriptionStop::enter(const stt::SttEngine& engine) {
    std::lock_guard lock(mutex_);
    if (requested_) return false;
    engine_ = &engine;
    return true;
}

void TranscriptionStop::leave() {
    std::lock_guard lock(mutex_);
    engine_ = nullptr;
}

std::optional<std::string> transcribe_chunk(platform::framework::AppHandle& app, std::span<const float> samples,
                                            TranscriptionStop* stop) {
    if (samples.size() < 1600) return std::nullopt;
    if (stop && stop->requested()) return std::nullopt;
    auto state = app.state<app::AppState>();
    const config::AppConfig settings = state->settings_copy();

    auto finish = [](std::string_view text) -> std::optional<std::string> {
        auto trimmed = textutil::trim_white_space(text);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    };

    if (settings.sttBackend == config::SttBackend::Whisper) {
        std::lock_guard lock(state->engine_mutex);
        if (state->engine) {
            if (stop && !stop->enter(*state->engine)) return std::nullopt;
            struct Leave {
                TranscriptionStop* stop;
                ~Leave() {
                    if (stop) stop->leave();
                }
            } leave{stop};
            auto result = state->engine->transcribe(samples, settings.language, stt::StyleContext{});
            if (stop && stop->requested()) return std::nullopt;
            if (!result) {
                logging::warn("[meeting] chunk transcription failed: {}", result.error().full());
                return std::nullopt;
            }
            return finish(result->text);
        }
    }

    // The local sidecar where this machine can run it; otherwise its
    // failure is what the user is told when no on-device model exists either.
    std::string last_error =
        "The speech model isn’t installed on this Mac. Download it in Settings › Advanced › Where dictation runs.";
    if (stt::whisper::mlx_python_available()) {
        auto text = transcribe::mlx_sidecar_transcribe(settings, samples);
        if (text) return finish(app::clean_transcription(*text));
        last_error = text.error();
    }

    // The program's kept on-device whisper engine (one server for files,
    // meetings and the live helper).
    auto text = transcribe::transcribe_pcm_on_device(settings, samples, last_error);
    if (!text) {
        logging::warn("[meeting] chunk transcription failed: {}", text.error());
        return std::nullopt;
    }
    return finish(*text);
}

}  // namespace meeting::runner
