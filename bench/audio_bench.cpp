// Capture benchmarks: the sample callback's cost per 10 ms device buffer, and
// the 16 kHz resampler's throughput beside libsoxr on the same input.
//
// Targets: the callback costs under 2% of real time at 96 kHz stereo (the
// "realtime_%" counter); the resampler keeps within 2x of libsoxr's
// throughput at comparable quality (the ratios printed at the end).
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio.h"
#include "logging.h"
#include "resample.h"

namespace {

// A speech-like signal: a few harmonics with a slow envelope, plus noise.
std::vector<float> signal(uint32_t rate, size_t frames, uint16_t channels) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> out(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        const double v = env * (0.2 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 360 * t) +
                                0.05 * std::sin(2 * M_PI * 2400 * t));
        for (uint16_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(v) + noise(rng);
    }
    return out;
}

// Puts a shared state where the capture thread and `AudioHandle::start`
// leave it for a live dictation: buffers reserved, wire copy sized and
// topped up, the stream live and recording.
void begin_dictation(audio::SharedAudioState& st, uint32_t rate) {
    for (auto* b : {&st.speech, &st.preview}) {
        auto g = b->lock();
        g->samples.clear();
        g->samples.reserve(audio::kSpeechReserve);
    }
    {
        auto r = st.recent.lock();
        r->clear();
        r->reserve(audio::kRecentReserve);
    }
    {
        auto c = st.native.lock();
        c->reset(audio::kSegmentSecs * rate, audio::kWireCopySecs * rate);
    }
    audio::top_up_native_buffer(st);
    st.stream_live = true;
    st.recording = true;
}

// The callback's cost for one 10 ms buffer of interleaved F32 frames.
void BM_Callback(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto channels = static_cast<uint16_t>(state.range(1));
    const size_t frames = rate / 100;
    const std::vector<float> input = signal(rate, frames * 100, channels);  // one second, played in a loop

    auto shared = std::make_shared<audio::SharedAudioState>();
    shared->apply_settings(0.5f, 2.0f, 3.0f);
    begin_dictation(*shared, rate);
    audio::InputHandler handler(shared, rate, channels);

    size_t buffer = 0;
    size_t played = 0;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const size_t offset = (buffer % 100) * frames * channels;
        const auto t0 = std::chrono::steady_clock::now();
        handler.on_data<float>(std::span<const float>(input.data() + offset, frames * channels));
        spent += std::chrono::steady_clock::now() - t0;
        ++buffer;
        // Every 4 s of audio, what the capture thread does between buffers:
        // the wire copy's top-up, and a new dictation before the buffers fill.
        if (++played % 400 == 0) {
            state.PauseTiming();
            if (played % 40000 == 0) begin_dictation(*shared, rate);
            else audio::top_up_native_buffer(*shared);
            state.ResumeTiming();
        }
    }
    // The callback's time over the audio's own duration, in percent.
    const double audio_secs = static_cast<double>(state.iterations()) * 0.01;
    state.counters["realtime_%"] = 100.0 * std::chrono::duration<double>(spent).count() / audio_secs;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
}
BENCHMARK(BM_Callback)->Args({48000, 2})->Args({96000, 2})->Unit(benchmark::kMicrosecond);

void BM_Resampler(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const size_t block = rate / 100;
    const std::vector<float> input = signal(rate, rate, 1);
    resample::Resampler r(rate);
    r.reserve_for_block(block);
    size_t at = 0;
    for (auto _ : state) {
        auto out = r.process(std::span<const float>(input.data() + at, block));
        benchmark::DoNotOptimize(out.data());
        at = (at + block) % input.size();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block));
}
BENCHMARK(BM_Resampler)->Arg(44100)->Arg(48000)->Arg(96000);

// libsoxr on the same input and blocks. Quality 1 is its "low" recipe
// (16-bit precision), the nearest to the 16 kHz filter here; 2 is "medium".
void BM_Soxr(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto recipe = static_cast<unsigned long>(state.range(1));
    const size_t block = rate / 100;
    const std::vector<float> input = signal(rate, rate, 1);
    std::vector<float> output(block);
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    soxr_t soxr = soxr_create(rate, 16000, 1, &error, &io, &quality, nullptr);
    if (error) {
        state.SkipWithError(error);
        return;
    }
    size_t at = 0;
    for (auto _ : state) {
        size_t used = 0, made = 0;
        soxr_process(soxr, input.data() + at, block, &used, output.data(), output.size(), &made);
        benchmark::DoNotOptimize(output.data());
        at = (at + block) % input.size();
    }
    soxr_delete(soxr);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block));
}
BENCHMARK(BM_Soxr)->Args({44100, SOXR_LQ})->Args({48000, SOXR_LQ})->Args({96000, SOXR_LQ})->Args({48000, SOXR_MQ});

// Prints, after the usual table, each resampler rate's throughput as a
// multiple of libsoxr's at the same rate.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* rate : {"44100", "48000", "96000"}) {
            const std::string ours = std::string("BM_Resampler/") + rate;
            const std::string soxr = std::string("BM_Soxr/") + rate + "/1";
            if (!rates_.count(ours) || !rates_.count(soxr)) continue;
            std::printf("resampler throughput at %s Hz: %.2fx libsoxr's low-quality recipe (%.1f vs %.1f M samples/s)\n",
                        rate, rates_[ours] / rates_[soxr], rates_[ours] / 1e6, rates_[soxr] / 1e6);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    logging::set_max_level(logging::Level::Off);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
