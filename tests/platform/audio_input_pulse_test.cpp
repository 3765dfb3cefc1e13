// The audio input layer on a real PulseAudio server of the test's own: its
// default source is the device, with the source's own format; a pipe source
// fed by the test is heard sample for sample; the server's or the source's
// end reaches the error callback; and meeting recordings use this host when
// a server answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meeting/capture.h"
#include "platform/audio_input.h"
#include "support/eventually.h"
#include "support/private_pulse.h"
#include "support/scoped_env.h"

namespace audio_input_pulse_test {

namespace {

namespace ai = platform::audio_input;
namespace cap = meeting::capture;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::PrivatePulse;

// What a stream's callbacks saw.
struct Heard {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<std::string> errors;
    std::atomic<size_t> blocks{0};

    ai::DataCallback data() {
        return [this](const void* p, size_t n) {
            const auto* f = static_cast<const float*>(p);
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), f, f + n);
            blocks.fetch_add(1);
        };
    }
    ai::ErrorCallback error() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            errors.push_back(text);
        };
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    std::vector<std::string> error_texts() {
        std::lock_guard lock(mutex);
        return errors;
    }
};

std::shared_ptr<ai::Device> default_device(const std::string& server) {
    auto host = ai::pulse_host(server);
    if (!host) return nullptr;
    return host->default_input_device();
}

}  // namespace

class AudioInputPulse : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivatePulse::program()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup.sh installs it)";
        pulse = std::make_unique<PrivatePulse>();
        ASSERT_TRUE(pulse->ok()) << pulse->why();
    }
    void TearDown() override {
        if (fifo >= 0) ::close(fifo);
    }

    // A pipe source "desk" the test writes signed 16-bit samples into, made
    // the server's default source.
    void add_pipe_source(uint32_t rate, int channels) {
        const auto path = pulse->dir() / "desk.fifo";
        ASSERT_EQ(pulse->run({"pactl", "load-module", "module-pipe-source", "source_name=desk",
                              "file=" + path.string(), "format=s16le", "rate=" + std::to_string(rate),
                              "channels=" + std::to_string(channels), "source_properties=device.description=DeskMic"}),
                  0)
            << pulse->log();
        ASSERT_EQ(pulse->run({"pactl", "set-default-source", "desk"}), 0);
        // The module holds the pipe open itself: opening it to write does
        // not wait for a reader.
        fifo = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
    }

    void write_samples(const std::vector<int16_t>& samples) {
        const auto* bytes = reinterpret_cast<const char*>(samples.data());
        size_t left = samples.size() * sizeof(int16_t);
        while (left > 0) {
            const ssize_t n = ::write(fifo, bytes, left);
            ASSERT_GT(n, 0);
            bytes += n;
            left -= size_t(n);
        }
    }

    std::unique_ptr<PrivatePulse> pulse;
    int fifo = -1;
};

TEST_F(AudioInputPulse, TheDefaultSourceIsTheDeviceInItsOwnRateAndChannelsAsFloat) {
    // The server's own default source: the monitor of its 48 kHz stereo
    // null sink.
    auto monitor = default_device(pulse->server());
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->default_input_config(), (ai::InputConfig{48000, 2, ai::SampleFormat::F32, std::nullopt}));
    EXPECT_FALSE(monitor->name().value_or("").empty());

    // Another default source: its format and description, not the sink's.
    add_pipe_source(22050, 1);
    auto desk = default_device(pulse->server());
    ASSERT_TRUE(desk);
    EXPECT_EQ(desk->default_input_config(), (ai::InputConfig{22050, 1, ai::SampleFormat::F32, std::nullopt}));
    EXPECT_EQ(desk->name(), "DeskMic");

    // Formats the server cannot record in are refused when building.
    auto refused = desk->build_input_stream({22050, 1}, ai::SampleFormat::F64, [](const void*, size_t) {},
                                            [](const std::string&) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the sound server cannot deliver F64 samples");
}

TEST_F(AudioInputPulse, NoServerNoHostAndAServerGoneNoDevice) {
    EXPECT_FALSE(ai::pulse_host("unix:" + (pulse->dir() / "nobody-here").string()));

    auto host = ai::pulse_host(pulse->server());
    ASSERT_TRUE(host);
    pulse->kill_server();
    EXPECT_FALSE(host->default_input_device());
}

TEST_F(AudioInputPulse, APlayingStreamHearsTheSourceSampleForSampleAndNothingOnceDestroyed) {
    add_pipe_source(16000, 2);
    auto device = default_device(pulse->server());
    ASSERT_TRUE(device);
    Heard heard;
    auto stream = device->build_input_stream({16000, 2}, ai::SampleFormat::F32, heard.data(), heard.error());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());

    // A second of two different ramps, left and right, written in 20 ms
    // pieces as a sound card would.
    std::vector<int16_t> written;
    for (int i = 0; i < 16000; ++i) {
        written.push_back(int16_t((i * 7) % 60000 - 30000));
        written.push_back(int16_t(-((i * 13) % 50000) + 20000));
    }
    for (size_t at = 0; at < written.size(); at += 640) {
        write_samples({written.begin() + long(at), written.begin() + long(std::min(at + 640, written.size()))});
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] { return heard.size() >= written.size(); }, 20s)) << heard.size();
    {
        std::lock_guard lock(heard.mutex);
        ASSERT_EQ(heard.samples.size(), written.size());
        for (size_t i = 0; i < written.size(); ++i)
            ASSERT_EQ(heard.samples[i], float(written[i]) / 32768.0f) << "sample " << i;
        // Fragments of tens of milliseconds, not one call per few samples.
        EXPECT_LT(heard.blocks.load(), 200u);
    }

    stream->reset();
    const size_t before = heard.size();
    write_samples(std::vector<int16_t>(3200, 1000));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(heard.size(), before);
    EXPECT_TRUE(heard.error_texts().empty());
}

TEST_F(AudioInputPulse, TheEndOfTheServerOrOfTheSourceReachesTheErrorCallback) {
    struct Case {
        const char* what;
        std::function<void(PrivatePulse&)> end;
        std::string expected_start;
    };
    const Case cases[] = {
        {"the source is suspended", [](PrivatePulse& p) { p.run({"pactl", "suspend-source", "desk", "1"}); },
         "the sound server suspended the input device"},
        {"the source goes away", [](PrivatePulse& p) { p.run({"pactl", "unload-module", "module-pipe-source"}); },
         "the sound server ended the input stream ("},
        {"the server ends", [](PrivatePulse& p) { p.kill_server(); }, "the sound server closed the connection ("},
    };
    add_pipe_source(16000, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = default_device(pulse->server());
        ASSERT_TRUE(device);
        Heard heard;
        auto stream = device->build_input_stream({16000, 1}, ai::SampleFormat::F32, heard.data(), heard.error());
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE((*stream)->play());
        EXPECT_TRUE(heard.error_texts().empty());

        c.end(*pulse);
        ASSERT_TRUE(eventually([&] { return !heard.error_texts().empty(); }));
        const auto errors = heard.error_texts();
        EXPECT_TRUE(errors.front().starts_with(c.expected_start)) << errors.front();
        stream->reset();
        pulse->run({"pactl", "suspend-source", "desk", "0"});
    }
}

TEST_F(AudioInputPulse, MeetingRecordingsUseTheServersDefaultSourceWhenAServerAnswers) {
    add_pipe_source(16000, 1);
    ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    cap::set_host(nullptr);
    auto device = cap::host()->default_input_device();
    ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "DeskMic");

    // A recording through it: what the source hears arrives as mic frames.
    cap::set_host(ai::pulse_host(pulse->server()));
    auto [tx, rx] = cap::make_frame_channel();
    auto health = std::make_shared<cap::Health>();
    auto handle = cap::start_mic(tx, health, cap::make_stop_flag());
    cap::set_host(nullptr);
    ASSERT_TRUE(handle) << handle.error();
    std::vector<int16_t> tone;
    for (int i = 0; i < 4000; ++i) tone.push_back(int16_t(i % 2 ? 8192 : -8192));
    for (int i = 0; i < 4; ++i) {
        write_samples(tone);
        std::this_thread::sleep_for(100ms);
    }
    std::vector<float> frames;
    ASSERT_TRUE(eventually([&] {
        while (auto f = rx.try_recv()) {
            EXPECT_EQ(f->source, cap::Source::Mic);
            frames.insert(frames.end(), f->samples.begin(), f->samples.end());
        }
        return frames.size() >= 16000;
    }));
    handle->stop();
    EXPECT_EQ(frames.size(), 16000u);
    // 16 kHz mono: the source's samples, unchanged.
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i], i % 2 ? 0.25f : -0.25f) << "sample " << i;
    std::lock_guard lock(health->mutex);
    EXPECT_FALSE(health->mic_error);
}

// The system's microphone is the sound server's default source whenever a
// server answers; with none, on a machine without capture hardware, there
// is no microphone and the audio library (whose ALSA scan opens JACK's
// shared database) is never started.
TEST_F(AudioInputPulse, TheSystemMicrophoneIsTheServersDefaultSourceAndNoneWithoutServerOrHardware) {
    add_pipe_source(16000, 1);
    {
        testsupport::ScopedEnv env("PULSE_SERVER", pulse->server());
        auto device = ai::system_host()->default_input_device();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->name(), "DeskMic");
        EXPECT_EQ(device->default_input_config(), (ai::InputConfig{16000, 1, ai::SampleFormat::F32, std::nullopt}));
    }
    if (std::filesystem::exists("/dev/snd")) GTEST_SKIP() << "this machine has sound hardware";
    testsupport::ScopedEnv env("PULSE_SERVER", "unix:" + (pulse->dir() / "nobody-here").string());
    const auto jack_db = std::filesystem::path("/dev/shm") / ("jack_db-" + std::to_string(::getuid()));
    const bool jack_db_before = std::filesystem::exists(jack_db);
    EXPECT_FALSE(ai::system_host()->default_input_device());
    if (!jack_db_before) EXPECT_FALSE(std::filesystem::exists(jack_db));
}

}  // namespace audio_input_pulse_test
