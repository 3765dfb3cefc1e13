// The segmenter thread of a meeting recording: every frame of both sources
// goes into that source's chunk recorder (15 s WAV chunks for the upload) and
// its speech segmenter (jobs for the transcriber thread). Nothing here waits
// on the transcriber: a slow engine costs transcript, never audio.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "logging.h"
#include "meeting/runner.h"
#include "meeting/segmenter.h"

namespace meeting::runner {

namespace {

constexpr auto kFrameWait = std::chrono::milliseconds(200);
constexpr auto kPartialEvery = std::chrono::milliseconds(2500);
// After the stop: how long the captures' last frames are waited for, and how
// long the frames still in the channel are read at most.
constexpr auto kLastFrameWait = std::chrono::milliseconds(200);
constexpr auto kDrainLimit = std::chrono::seconds(10);

size_t index_of(Source source) { return source == Source::Mic ? 0 : 1; }

struct PartialMark {
    std::chrono::steady_clock::time_point at;
    uint64_t frames = 0;
};

// The system's reason in a writer's failure ("write PATH: No space left on
// device"): the text after the last ": ".
std::string reason_of(const std::string& failure) {
    const auto at = failure.rfind(": ");
    return at == std::string::npos ? failure : failure.substr(at + 2);
}

// A chunk that could not be written: counted and said in the live session,
// and the page told at once.
void count_lost(SegmenterInputs& in, const upload::PendingChunk& chunk, const std::string& failure) {
    MeetingStatus status;
    {
        std::lock_guard session_lock(in.session->mutex);
        auto& live = *in.session;
        live.lost_chunks += 1;
        live.lost_ms[index_of(chunk.source)] += chunk.end_ms - chunk.start_ms;
        live.value.error = lost_audio_error(std::max(live.lost_ms[0], live.lost_ms[1]), reason_of(failure));
        std::lock_guard health_lock(in.health->mutex);
        status = status_of(live.value, *in.health, true);
    }
    in.sink->emit_status(status);
}

// Writes a batch of chunks into the spool, then wakes the upload thread.
void write_chunks(SegmenterInputs& in, const std::vector<upload::PendingChunk>& batch) {
    if (batch.empty()) return;
    const std::string route = in.sink->audio_route();
    for (const auto& chunk : batch) {
        auto written = upload::write_chunk(in.spool.dir(), upload::chunk_file_name(chunk, route), chunk.samples);
        if (!written) {
            logging::warn("[meeting] could not save audio chunk {}/{}: {}", session::source_name(chunk.source),
                          chunk.seq, written.error());
            count_lost(in, chunk, written.error());
        }
    }
    if (in.wake) in.wake->wake();
}

Job job_of(segmenter::Segment segment, Source source) {
    return Job{std::move(segment.samples), segment.start_ms, segment.end_ms, false, source};
}

}  // namespace

void run_segmenter(SegmenterInputs in) {
    // The transcriber learns that no more jobs come, however this ends.
    struct CloseJobs {
        JobQueue& jobs;
        ~CloseJobs() { jobs.close(); }
    } close_jobs{*in.jobs};
    std::array<upload::ChunkRecorder, 2> recorders{upload::ChunkRecorder(Source::Mic),
                                                   upload::ChunkRecorder(Source::System)};
    std::array<segmenter::Segmenter, 2> segmenters{};
    std::array<std::optional<PartialMark>, 2> partials{};
    auto stopped = [&] { return in.stop && in.stop->load(std::memory_order_acquire); };

    // One frame into its chunks and its segments; a look at the segment in
    // progress now and then while the recording runs.
    auto take = [&](const capture::Frame& frame, bool with_partials) {
        const size_t i = index_of(frame.source);
        write_chunks(in, recorders[i].push(frame.samples));

        auto& seg = segmenters[i];
        for (auto segment = seg.push(frame.samples); segment;
             segment = seg.waiting() > 0 ? seg.push({}) : std::nullopt)
            in.jobs->push(job_of(std::move(*segment), frame.source));

        if (!with_partials || seg.buffer.empty() || seg.speech_ms < seg.min_speech_ms) return;
        const auto now = in.now();
        auto& mark = partials[i];
        const bool due = !mark || (now >= mark->at && now - mark->at >= kPartialEvery);
        if (due && (!mark || mark->frames != seg.frames)) {
            mark = PartialMark{now, seg.frames};
            in.jobs->offer(Job{seg.buffer, seg.segment_start_ms, seg.clock_ms, true, frame.source});
        }
    };

    for (;;) {
        chan::RecvStatus status = chan::RecvStatus::Timeout;
        auto frame = in.frames.recv_for(kFrameWait, status);
        if (!frame) {
            if (status == chan::RecvStatus::Closed || stopped()) break;
            continue;
        }
        take(*frame, true);
        if (stopped()) break;
    }

    // The frames the captures sent before they stopped belong to the
    // meeting: read until the channel is closed or quiet.
    const auto drain_until = std::chrono::steady_clock::now() + kDrainLimit;
    while (std::chrono::steady_clock::now() < drain_until) {
        chan::RecvStatus status = chan::RecvStatus::Timeout;
        auto frame = in.frames.recv_for(kLastFrameWait, status);
        if (!frame) break;
        take(*frame, false);
    }

    std::vector<upload::PendingChunk> last;
    for (auto& recorder : recorders)
        if (auto chunk = recorder.finish()) last.push_back(std::move(*chunk));
    write_chunks(in, last);

    for (size_t i = 0; i < segmenters.size(); ++i) {
        const Source source = i == 0 ? Source::Mic : Source::System;
        while (auto segment = segmenters[i].flush())
            if (!segment->samples.empty()) in.jobs->push(job_of(std::move(*segment), source));
    }
    in.jobs->close();  // before the status: the transcriber may finish meanwhile

    MeetingStatus status;
    {
        std::lock_guard session_lock(in.session->mutex);
        std::lock_guard health_lock(in.health->mutex);
        status = status_of(in.session->value, *in.health, true);
    }
    in.sink->emit_status(status);
}

}  // namespace meeting::runner
