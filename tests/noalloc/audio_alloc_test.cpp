// Proof that the audio callback allocates nothing during a dictation. This
// program replaces the global allocator with one that counts the
// allocations made on threads that asked to be watched; the scripted
// microphone's stream thread (the callback's thread) asks before its first
// buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio.h"
#include "support/scripted_audio.h"

// This allocator hands out malloc memory from operator new and takes it back
// with free in operator delete, which GCC takes for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool t_watched = false;
std::atomic<long> g_watched_allocations{0};

void* allocate(std::size_t n) {
    if (t_watched) g_watched_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
    if (t_watched) g_watched_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    return std::aligned_alloc(a, (n + a - 1) / a * a);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = allocate_aligned(n, a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = allocate_aligned(n, a)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace ai = platform::audio_input;
using namespace std::chrono_literals;

// Speech-like bursts (1.2 s of a voiced tone) separated by pauses longer
// than the hangover, so the detector starts and ends several times.
std::vector<float> bursts(uint32_t rate, uint16_t channels, double seconds) {
    std::vector<float> out(static_cast<size_t>(rate * seconds) * channels);
    for (size_t i = 0; i < out.size() / channels; ++i) {
        const double t = static_cast<double>(i) / rate;
        const bool voiced = std::fmod(t, 4.5) < 1.2;
        const double v = voiced ? 0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1800 * t) : 0.001;
        for (uint16_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(v);
    }
    return out;
}

TEST(AudioCallback, AllocatesNothingDuringADictation) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        ai::SampleFormat format;
        size_t buffer_frames;
    };
    const Case cases[] = {
        {48000, 2, ai::SampleFormat::F32, 480},
        {44100, 1, ai::SampleFormat::I16, 1024},
        {16000, 1, ai::SampleFormat::U16, 4096},  // buffers of several blocks, no resampling
        {96000, 2, ai::SampleFormat::F32, 96000 * 2},  // more than a second per buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        audio::clear_format_cache();
        auto device = std::make_shared<testsupport::ScriptedDevice>(ai::InputConfig{c.rate, c.channels, c.format, {}});
        auto host = std::make_shared<testsupport::ScriptedHost>(device);
        audio::Timings timings;
        timings.tick = 5ms;
        auto handle = audio::AudioHandle::make(host, timings);
        handle.state().apply_settings(0.5f, 2.0f, 3.0f);
        // 22 s of audio at 20 times real time: several 5-second wire-copy
        // segments, each taken from the spares that the thread tops up
        // (faster still, a machine busy with other tests can starve that
        // thread for longer than a real device ever would).
        const auto signal = bursts(c.rate, c.channels, 22.0);
        device->play(signal);
        device->set_buffer_frames(c.buffer_frames);
        device->set_speed(20.0);
        device->deliver_when([st = handle.shared()] { return st->stream_live.load(); });
        device->on_stream_thread([] { t_watched = true; });
        g_watched_allocations = 0;

        ASSERT_TRUE(handle.start());
        ASSERT_TRUE(device->wait_played(60s));
        const auto speech = handle.stop();

        EXPECT_EQ(g_watched_allocations.load(), 0) << "the callback's thread allocated";
        EXPECT_GE(handle.state().speech_starts.load(), 4u);
        EXPECT_GE(handle.state().speech_ends.load(), 3u);
        EXPECT_FALSE(speech.empty());
        // Every frame reached the wire copy: the spares kept up.
        EXPECT_EQ(handle.capture().native_len(), signal.size() / c.channels);
    }
}

}  // namespace
