// File transcription's own cost on a one-hour recording: decoding it to
// 16 kHz samples (ffmpeg into the scratch folder, read back and checked) and
// planning its chunks (one RMS value per 0.1 s, six cuts), beside ffmpeg
// alone decoding the same file to /dev/null. The ratio printed at the end is
// what the program adds to the decoder's own work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "logging.h"
#include "platform/launcher.h"
#include "transcribe.h"

namespace fs = std::filesystem;

namespace {

// A one-hour 22.05 kHz mono WAV: a tone that fades in and out every
// minute, so the planner's quiet-window search has work to do.
const fs::path& hour_file() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "kelvor-bench-hour.wav";
        if (!fs::exists(p)) {
            const std::string cmd = "sox -n -r 22050 -c 1 '" + p.string() +
                                    "' synth 3600 sine 300 tremolo 0.0167 100 >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sox failed to make %s\n", p.c_str());
        }
        return p;
    }();
    return path;
}

double g_ffmpeg_s = 0, g_program_s = 0;

void BM_FfmpegAlone(benchmark::State& state) {
    const auto ffmpeg = transcribe::find_tool("ffmpeg");
    if (!ffmpeg) return state.SkipWithError("no ffmpeg");
    hour_file();  // made once, outside the timing
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto run = platform::launcher::run_capture(ffmpeg->string(), {"-y", "-i", hour_file().string(), "-ac", "1",
                                                                      "-ar", "16000", "-f", "f32le", "/dev/null"});
        if (!run || run->exit_status != 0) return state.SkipWithError("ffmpeg failed");
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (g_ffmpeg_s == 0 || s < g_ffmpeg_s) g_ffmpeg_s = s;
    }
}
BENCHMARK(BM_FfmpegAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DecodeAndPlanHour(benchmark::State& state) {
    logging::set_max_level(logging::Level::Off);
    hour_file();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto samples = transcribe::decode_file(hour_file());
        if (!samples) return state.SkipWithError(samples.error().c_str());
        const auto t1 = std::chrono::steady_clock::now();
        const auto levels = transcribe::window_levels(*samples);
        auto cuts = transcribe::plan_cuts(samples->size(), levels);
        benchmark::DoNotOptimize(cuts);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (g_program_s == 0 || s < g_program_s) g_program_s = s;
        state.counters["cuts"] = static_cast<double>(cuts.size());
        state.counters["decode_s"] = std::chrono::duration<double>(t1 - t0).count();
        state.counters["plan_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    }
}
BENCHMARK(BM_DecodeAndPlanHour)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct Ratio {
    ~Ratio() {
        if (g_ffmpeg_s > 0 && g_program_s > 0)
            std::printf("best of each: decode+plan of one hour %.2f s, ffmpeg alone %.2f s, ratio %.2f\n", g_program_s,
                        g_ffmpeg_s, g_program_s / g_ffmpeg_s);
    }
} g_ratio;

}  // namespace
