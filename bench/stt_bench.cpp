// Streamed-dictation benchmarks: FLAC encoding of one second of 16 kHz
// speech beside the `flac` command-line encoder on the same samples (size
// ratio and time), and the frame sender's own work per frame (encoding and
// the speech flag) as a share of the frame's duration.
//
// Target: encoding a frame costs under 1% of its duration (the
// "cost_%_of_audio" counter).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "stt/frame.h"
#include "stt/sender.h"

namespace {

// Voiced speech stand-in: a 120 Hz glottal pulse train through two formant
// resonances, a syllable envelope, and breath noise.
std::vector<float> speech(std::uint32_t rate, std::size_t n) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    std::vector<float> out(n);
    double f1 = 0, f1v = 0, f2 = 0, f2v = 0;
    const double w1 = 2 * M_PI * 700.0 / rate, w2 = 2 * M_PI * 1200.0 / rate;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double pulse = std::fmod(t * 120.0, 1.0) < 0.05 ? 1.0 : 0.0;
        f1v = 0.97 * f1v - w1 * f1 + pulse;
        f1 += w1 * f1v;
        f2v = 0.95 * f2v - w2 * f2 + pulse;
        f2 += w2 * f2v;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
        out[i] = static_cast<float>(std::clamp(0.02 * envelope * (f1 + 0.5 * f2), -0.9, 0.9)) + noise(rng);
    }
    return out;
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float s : samples) {
        const std::int16_t v = stt::frame::to_pcm16(s);
        out.write(reinterpret_cast<const char*>(&v), 2);
    }
}

void BM_FlacEncodeOneSecond(benchmark::State& state) {
    const auto samples = speech(16000, 16000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto flac = stt::frame::encode_frame(samples, 16000);
        bytes = flac->size();
        benchmark::DoNotOptimize(flac);
    }
    state.counters["bytes"] = double(bytes);
    state.counters["ratio_to_pcm16"] = double(bytes) / (samples.size() * 2.0);
}
BENCHMARK(BM_FlacEncodeOneSecond)->Unit(benchmark::kMicrosecond);

// The same second through `flac -5` (Debian's encoder, standard settings);
// the counter "ours_over_cli" is our stream's size over the CLI's.
void BM_FlacCli(benchmark::State& state) {
    const auto samples = speech(16000, 16000);
    const auto dir = std::filesystem::temp_directory_path() / ("kelvor-flac-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    write_wav(dir / "in.wav", samples, 16000);
    const std::string command = "flac --silent --force -5 -o '" + (dir / "out.flac").string() + "' '" +
                                (dir / "in.wav").string() + "' >/dev/null 2>&1";
    bool ok = true;
    for (auto _ : state) ok = ok && std::system(command.c_str()) == 0;
    if (!ok) {
        state.SkipWithError("the flac command failed (is Debian's flac package installed?)");
    } else {
        const double cli = double(std::filesystem::file_size(dir / "out.flac"));
        const double ours = double(stt::frame::encode_frame(samples, 16000)->size());
        state.counters["cli_bytes"] = cli;
        state.counters["ours_bytes"] = ours;
        state.counters["ours_over_cli"] = ours / cli;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FlacCli)->Unit(benchmark::kMillisecond)->Iterations(20);

// The sender's own work on one frame: FLAC encoding and the speech flag.
// Arguments: frame length in ms, device rate.
void BM_FrameCost(benchmark::State& state) {
    const auto ms = static_cast<std::uint32_t>(state.range(0));
    const auto rate = static_cast<std::uint32_t>(state.range(1));
    const auto samples = speech(rate, std::size_t{rate} * ms / 1000);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto flac = stt::frame::encode_frame(samples, rate);
        bool flag = stt::sender::has_speech(samples, rate, 0.016f, 2.0f);
        benchmark::DoNotOptimize(flac);
        benchmark::DoNotOptimize(flag);
    }
    const double per_frame = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                             double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cost_%_of_audio"] = per_frame * 100.0 / (ms / 1000.0);
}
BENCHMARK(BM_FrameCost)->Args({100, 16000})->Args({1000, 16000})->Args({1000, 48000})->Unit(benchmark::kMicrosecond);

}  // namespace
