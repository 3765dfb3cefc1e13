// The segmenter thread of a meeting recording: every frame of both sources
// goes into that source's chunk recorder (15 s WAV chunks for the upload) and
// its speech segmenter (jobs for the transcriber thread).
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "logging.h"
#include "meeting/runner.h"
#include "meeting/segmenter.h"

namespace meeting::runner {

namespace {

constexpr auto kFrameWait = std::chrono::milliseconds(200);
constexpr auto kPartialEvery = std::chrono::milliseconds(2500);

size_t index_of(Source source) { return source == Source::Mic ? 0 : 1; }

struct PartialMark {
    std::chrono::steady_clock::time_point at;
    uint64_t frames = 0;
};

// Writes a batch of chunks into the spool, then wakes the upload thread.
void write_chunks(SegmenterInputs& in, const std::vector<upload::PendingChunk>& batch) {
    if (batch.empty()) return;
    const std::string route = in.sink->audio_route();
    for (const auto& chunk : batch) {
        auto written = upload::write_chunk(in.spool.dir(), upload::chunk_file_name(chunk, route), chunk.samples);
        if (!written)
            logging::warn("[meeting] could not save audio chunk {}/{}: {}", session::source_name(chunk.source),
                          chunk.seq, written.error());
    }
    if (in.wake) in.wake->wake();
}

Job job_of(segmenter::Segment segment, Source source) {
    return Job{std::move(segment.samples), segment.start_ms, segment.end_ms, false, source};
}

}  // namespace

void run_segmenter(SegmenterInputs in) {
    std::array<upload::ChunkRecorder, 2> recorders{upload::ChunkRecorder(Source::Mic),
                                                   upload::ChunkRecorder(Source::System)};
    std::array<segmenter::Segmenter, 2> segmenters{};
    std::array<std::optional<PartialMark>, 2> partials{};
    auto stopped = [&] { return in.stop && in.stop->load(std::memory_order_acquire); };

    for (;;) {
        chan::RecvStatus status = chan::RecvStatus::Timeout;
        auto frame = in.frames.recv_for(kFrameWait, status);
        if (!frame) {
            if (status == chan::RecvStatus::Closed || stopped()) break;
            continue;
        }
        const size_t i = index_of(frame->source);

        write_chunks(in, recorders[i].push(frame->samples));

        auto& seg = segmenters[i];
        bool transcriber_gone = false;
        for (auto segment = seg.push(frame->samples); segment;
             segment = seg.waiting() > 0 ? seg.push({}) : std::nullopt) {
            if (!in.jobs.send(job_of(std::move(*segment), frame->source))) {
                transcriber_gone = true;
                break;
            }
        }
        if (transcriber_gone) break;

        if (!seg.buffer.empty() && seg.speech_ms >= seg.min_speech_ms) {
            const auto now = in.now();
            auto& mark = partials[i];
            const bool due = !mark || (now >= mark->at && now - mark->at >= kPartialEvery);
            if (due && (!mark || mark->frames != seg.frames)) {
                mark = PartialMark{now, seg.frames};
                in.jobs.try_send(Job{seg.buffer, seg.segment_start_ms, seg.clock_ms, true, frame->source});
            }
        }

        if (stopped()) break;
    }

    std::vector<upload::PendingChunk> last;
    for (auto& recorder : recorders)
        if (auto chunk = recorder.finish()) last.push_back(std::move(*chunk));
    write_chunks(in, last);

    for (size_t i = 0; i < segmenters.size(); ++i) {
        const Source source = i == 0 ? Source::Mic : Source::System;
        while (auto segment = segmenters[i].flush())
            if (!segment->samples.empty()) in.jobs.send(job_of(std::move(*segment), source));
    }

    MeetingStatus status;
    {
        std::lock_guard session_lock(in.session->mutex);
        std::lock_guard health_lock(in.health->mutex);
        status = status_of(in.session->value, *in.health, true);
    }
    in.sink->emit_status(status);
}

}  // namespace meeting::runner
