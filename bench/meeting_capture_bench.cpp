// The meeting's capture threads: their processor time during a real 10 s
// recording. A private PulseAudio server (a null sink as the speakers) plays
// a 48 kHz stereo WAV through paplay; the system-audio capture records the
// sink's monitor through libpulse, and the microphone capture records the
// server's default source (the same monitor) through the microphone host the
// program uses: the sound server's own (libpulse) when a server answers,
// else PortAudio (the scripted microphone when neither opens). A consumer
// drains the frame channel, as the segmenter does.
//
// Counted: every thread the two captures started (our two capture threads
// and the two libpulse main loops; PortAudio's and the ALSA plugin's threads
// when PortAudio is used), from /proc/self/task/*/schedstat, between the
// moment both captures run and the end of the 10 s; the consumer is left out.
//
// Target: under 2 % of one core (the "cpu_%" counter).
//
// Measured (8-core VM, load average 0.5-1.6 from other work; figures per
// thread are printed with each run), 3 runs each:
//   Release tree: cpu_% 1.35 / 1.23 / 1.13. The microphone 0.51-0.59 % (its
//   libpulse loop "pulse-input", which runs the microphone's callback,
//   0.46-0.54 %; our capture thread 0.05 %); the system audio 0.62-0.75 %
//   (capture thread 0.24-0.30 %, libpulse's loop 0.38-0.45 %).
//   Debug tree at -O0: cpu_% 1.82 / 1.72 / 2.18; the microphone's loop
//   0.74-0.93 %, the system audio's threads 0.93-1.19 %.
// Before, with the microphone on PortAudio over ALSA's pulse plugin (load
// average 11-17): cpu_% ~21 in either build, PortAudio's ALSA thread alone
// 16.3-17.0 % (it spins); asking it for high latency changed nothing.
// The null sink's monitor hands its first data to both captures at the same
// moment, ~1.7 s after the start (an idle-then-busy null sink does that; see
// the first-sound lines): the system side pads that wait with silence, so it
// counts ~200 frames where the microphone counts ~171.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "logging.h"
#include "meeting/capture.h"
#include "meeting/system_audio.h"
#include "platform/audio_input.h"
#include "platform/system_audio.h"
#include "support/private_pulse.h"
#include "support/scripted_audio.h"

namespace {

using namespace std::chrono_literals;
namespace cap = meeting::capture;
namespace psa = platform::system_audio;

constexpr auto kRecording = 10s;

// Processor time of each thread of this process (ns), with its name.
struct ThreadTime {
    std::string name;
    uint64_t ns = 0;
};
std::map<long, ThreadTime> thread_times() {
    std::map<long, ThreadTime> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const long tid = std::atol(task.path().filename().c_str());
        std::ifstream sched(task.path() / "schedstat");
        std::ifstream comm(task.path() / "comm");
        ThreadTime t;
        sched >> t.ns;
        std::getline(comm, t.name);
        out[tid] = t;
    }
    return out;
}

// A speech-like stereo signal: a few harmonics under a slow envelope.
std::vector<float> speechlike(uint32_t rate, size_t frames) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        const double v = env * (0.2 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 360 * t) +
                                0.05 * std::sin(2 * M_PI * 2400 * t));
        out[2 * i] = float(v);
        out[2 * i + 1] = float(v * 0.8);
    }
    return out;
}

void BM_MeetingCaptureCpu(benchmark::State& state) {
    testsupport::PrivatePulse pulse(48000, 2);
    if (!pulse.ok()) {
        state.SkipWithError(pulse.why().c_str());
        return;
    }
    // The microphone (the program's default host finds the server through
    // PULSE_SERVER, as would ALSA's pulse plugin under PortAudio) and the
    // system audio both use this server.
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    psa::set_for_tests(psa::make_pulse(pulse.server()));
    const auto wav = pulse.dir() / "played.wav";
    testsupport::write_wav(wav, {48000, 2, speechlike(48000, 48000 * 14)});

    for (auto _ : state) {
        const pid_t player = pulse.spawn({"paplay", "--device=speakers", wav.string()});
        std::this_thread::sleep_for(300ms);

        auto [tx, rx] = cap::make_frame_channel();
        auto health = std::make_shared<cap::Health>();
        auto stop = cap::make_stop_flag();
        std::atomic<long> consumer_tid{0};
        std::atomic<bool> done{false};
        std::map<cap::Source, size_t> frames;
        // When each source's first sound arrived (the system side pads with
        // silence until the monitor's first data).
        std::map<cap::Source, std::chrono::steady_clock::time_point> first_sound;
        std::thread consumer([&] {
            consumer_tid = ::syscall(SYS_gettid);
            while (!done) {
                chan::RecvStatus status;
                auto f = rx.recv_for(50ms, status);
                if (!f) continue;
                ++frames[f->source];
                if (!first_sound.contains(f->source) &&
                    std::ranges::any_of(f->samples, [](float v) { return std::abs(v) > 0.01f; }))
                    first_sound[f->source] = std::chrono::steady_clock::now();
            }
        });
        while (consumer_tid == 0) std::this_thread::sleep_for(1ms);

        // The microphone host the program uses: the sound server's default
        // source when a server answers, else PortAudio.
        std::string mic_kind = cap::host() == platform::audio_input::system_host() ? "PortAudio" : "sound server";
        const auto before = thread_times();
        const auto started = std::chrono::steady_clock::now();
        auto mic = cap::start_mic(tx, health, stop);
        if (!mic) {
            std::fprintf(stderr, "the %s microphone did not open (%s): the scripted one instead\n", mic_kind.c_str(),
                         mic.error().c_str());
            auto device = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(48000, 2));
            device->set_speed(1.0);
            device->set_silence_after(true);
            cap::set_host(std::make_shared<testsupport::ScriptedHost>(device));
            mic = cap::start_mic(tx, health, stop);
            mic_kind = "scripted";
        }
        auto system = meeting::system_audio::imp::start(tx, health, stop);
        if (!mic || !system) {
            done = true;
            consumer.join();
            state.SkipWithError(!mic ? mic.error().c_str() : system.error().c_str());
            return;
        }
        std::this_thread::sleep_for(200ms);
        const auto from = thread_times();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kRecording);
        const auto to = thread_times();
        const double wall_ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count());
        mic->stop();
        system->stop();
        done = true;
        consumer.join();
        pulse.wait(player);

        double total = 0;
        std::printf("microphone: %s\n", mic_kind.c_str());
        for (const auto& [source, at] : first_sound)
            std::printf("  first %s sound %lld ms after the start\n", source == cap::Source::Mic ? "mic" : "system",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count()));
        for (const auto& [tid, t] : to) {
            if (before.contains(tid) || tid == consumer_tid) continue;
            const uint64_t start = from.contains(tid) ? from.at(tid).ns : 0;
            const double share = double(t.ns - start) / wall_ns * 100;
            total += share;
            std::printf("  thread %ld %-16s %6.3f %%\n", tid, t.name.c_str(), share);
        }
        state.counters["cpu_%"] = total;
        state.counters["mic_frames"] = double(frames[cap::Source::Mic]);
        state.counters["system_frames"] = double(frames[cap::Source::System]);
        std::lock_guard lock(health->mutex);
        state.counters["dropped"] = double(health->dropped_frames);
        if (health->system_error) std::printf("system audio: %s\n", health->system_error->c_str());
        if (health->mic_error) std::printf("microphone: %s\n", health->mic_error->c_str());
    }
    cap::set_host(nullptr);
    psa::set_for_tests(nullptr);
    ::unsetenv("PULSE_SERVER");
}

}  // namespace

BENCHMARK(BM_MeetingCaptureCpu)->Iterations(1)->Unit(benchmark::kSecond);
