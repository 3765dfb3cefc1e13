// Meeting recorder benchmark: the work the segmenter and transcriber threads
// do besides the speech engine, over one hour of a two-track meeting (the
// microphone and the system audio): both tracks cut into speech segments by
// the energy segmenter in 50 ms capture frames, and every microphone segment
// tested for an echo of the system segments of the last 30 s.
//
// The audio: speech-like bursts (a voiced harmonic series under a syllable
// envelope, 0.8-9 s) and pauses (0.2-4 s) over a quiet noise floor, the two
// sides independent of each other (they overlap at times); a tenth of the
// mic segments repeat the system side's words (an echo). Segment texts are
// drawn from meeting sentences of 2-30 words. Reported as "realtime_%": the work's share of the
// hour it covers.
//
// Target: at most 1 % of real time. Measured on the shared build machine
// (8 cores, load average 11-15 from other builds), median of 5 repetitions:
//   -O2:    segmenter 167 ms per hour (0.0046 %), echo test 3.4 ms (0.00009 %),
//           both together 179 ms (0.005 % of real time)
//   Debug:  segmenter 650 ms (0.018 %), echo test 13.7 ms (0.0004 %),
//           both together 662 ms (0.018 %)
// The hour gives about 390 system and 420 mic segments, 59 of them echoes.
// The segmenter touches every sample once (an RMS per 20 ms frame and a copy
// into the segment); the echo test is small beside it (each mic segment
// against the few system segments of its 30 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "meeting/dedupe.h"
#include "meeting/segmenter.h"

namespace {

constexpr size_t kRate = 16000;
constexpr size_t kFrame = 800;
constexpr double kHour = 3600.0;
// The hour is made of this many distinct seconds, repeated (one hour of two
// float tracks would take 460 MB).
constexpr size_t kPatternSeconds = 600;

struct Track {
    std::vector<float> samples;
};

// Speech-like bursts and pauses; `seed` makes the two sides differ.
Track make_track(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> burst(0.8, 9.0), pause(0.2, 4.0), pitch(90, 240);
    std::normal_distribution<float> floor(0.0f, 0.002f);
    Track t;
    t.samples.reserve(kPatternSeconds * kRate);
    bool speaking = seed % 2 == 0;
    while (t.samples.size() < kPatternSeconds * kRate) {
        const size_t n = static_cast<size_t>((speaking ? burst(rng) : pause(rng)) * kRate);
        const double f0 = pitch(rng);
        for (size_t i = 0; i < n && t.samples.size() < kPatternSeconds * kRate; ++i) {
            float v = floor(rng);
            if (speaking) {
                const double time = static_cast<double>(i) / kRate;
                const double syllable = std::max(0.0, std::sin(2 * M_PI * 4.0 * time));  // ~4 syllables/s
                const double voiced = 0.5 * std::sin(2 * M_PI * f0 * time) + 0.25 * std::sin(2 * M_PI * 2 * f0 * time) +
                                      0.12 * std::sin(2 * M_PI * 3 * f0 * time);
                v += static_cast<float>(0.15 * syllable * voiced);
            }
            t.samples.push_back(v);
        }
        speaking = !speaking;
    }
    return t;
}

const std::vector<std::string>& sentences() {
    static const std::vector<std::string> s = {
        "So the plan is to ship the release on Friday, assuming the last two blockers are fixed by Wednesday.",
        "I talked to the design team yesterday and they'd like another week for the onboarding screens.",
        "Can we go back to the budget for a second? I don't think the travel numbers include the offsite.",
        "Right, the migration script ran fine on staging, but production has about four times the rows.",
        "Let's make sure someone owns the customer follow-up, otherwise it's going to slip again.",
        "Okay, I'll write that down as an action item for Priya, due next Tuesday.",
        "My concern is that the metrics dashboard still shows last quarter's retention numbers, which makes "
        "the whole comparison misleading when we present it to the board next month.",
        "Yeah, I agree.",
        "Could you share your screen? I can't see the latest version of the roadmap from here.",
        "We measured the latency again after the cache change and the ninety-fifth percentile dropped from "
        "eight hundred to about three hundred milliseconds.",
        "Um, one more thing: the contract renewal with the hosting provider is due at the end of the month.",
        "I think we should split the work between the two squads and review progress in the Thursday sync.",
    };
    return s;
}

struct Hour {
    Track mic = make_track(2);
    Track system = make_track(3);
};
const Hour& hour() {
    static const Hour h;
    return h;
}

struct Work {
    bool segment = true;
    bool echo = true;
};

// Runs the hour through both segmenters in capture frames, interleaved as
// the frame channel delivers them; the echo test per mic segment.
struct HourCount {
    size_t system_segments = 0;
    size_t mic_segments = 0;
    size_t echoes = 0;
};

HourCount run_hour(const Work& work) {
    const auto& h = hour();
    meeting::segmenter::Segmenter mic, system;
    std::vector<meeting::dedupe::SystemSegment> recent;
    std::mt19937 rng(11);
    HourCount count;
    const auto& texts = sentences();
    const size_t frames = static_cast<size_t>(kHour) * kRate / kFrame;
    const size_t pattern_frames = h.mic.samples.size() / kFrame;

    auto on_system = [&](const meeting::segmenter::Segment& s) {
        ++count.system_segments;
        recent.push_back({texts[rng() % texts.size()], s.end_ms});
        const uint64_t oldest = s.end_ms > 30000 ? s.end_ms - 30000 : 0;
        std::erase_if(recent, [&](const auto& r) { return r.end_ms < oldest; });
    };
    auto on_mic = [&](const meeting::segmenter::Segment& s) {
        // A tenth of the mic segments are the far end heard again.
        const std::string& text =
            (rng() % 10 == 0 && !recent.empty()) ? recent.back().text : texts[rng() % texts.size()];
        ++count.mic_segments;
        if (meeting::dedupe::is_echoed_mic_segment(text, s.end_ms, recent)) ++count.echoes;
    };

    for (size_t f = 0; f < frames; ++f) {
        const size_t at = (f % pattern_frames) * kFrame;
        std::span<const float> m(h.mic.samples.data() + at, kFrame), y(h.system.samples.data() + at, kFrame);
        if (work.segment) {
            if (auto s = system.push(y); s && work.echo) on_system(*s);
            if (auto s = mic.push(m); s && work.echo) on_mic(*s);
        }
    }
    return count;
}

// The echo test alone, over the segments one hour gives.
size_t run_echo_only() {
    const auto& texts = sentences();
    std::mt19937 rng(5);
    std::vector<meeting::dedupe::SystemSegment> recent;
    size_t kept = 0;
    uint64_t clock = 0;
    // About 300 segments per side in an hour of turn-taking.
    for (int i = 0; i < 300; ++i) {
        clock += 6000;
        recent.push_back({texts[rng() % texts.size()], clock});
        std::erase_if(recent, [&](const auto& r) { return r.end_ms + 30000 < clock; });
        const std::string& text = rng() % 10 == 0 ? recent.back().text : texts[rng() % texts.size()];
        if (!meeting::dedupe::is_echoed_mic_segment(text, clock + 500, recent)) ++kept;
    }
    return kept;
}

void report(benchmark::State& state, double seconds_per_iteration) {
    state.counters["realtime_%"] = 100.0 * seconds_per_iteration / kHour;
}

void BM_MeetingSegmenterHour(benchmark::State& state) {
    hour();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run_hour({true, false}).mic_segments);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MeetingSegmenterHour)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeetingEchoTestHour(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run_echo_only());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MeetingEchoTestHour)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeetingSegmenterAndEchoHour(benchmark::State& state) {
    hour();
    double total = 0;
    HourCount count;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        count = run_hour({true, true});
        benchmark::DoNotOptimize(count.echoes);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["system_segments"] = static_cast<double>(count.system_segments);
    state.counters["mic_segments"] = static_cast<double>(count.mic_segments);
    state.counters["echoes_dropped"] = static_cast<double>(count.echoes);
    report(state, total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MeetingSegmenterAndEchoHour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
