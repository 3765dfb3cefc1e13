// The system-audio capture of a meeting on the scripted layer: conversion to
// 16 kHz frames, the silence that keeps the stream in step with the clock,
// the permission while it is undecided, refused formats and start failures,
// and the stop flag it shares with the microphone.
#include "meeting/system_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <pulse/def.h>

#include "platform/system_audio.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scripted_audio.h"

namespace meeting_system_audio_test {

namespace {

namespace cap = meeting::capture;
namespace imp = meeting::system_audio::imp;
namespace psa = platform::system_audio;
using namespace std::chrono_literals;
using testsupport::eventually;

// A clock the test moves by hand, counting how often the capture read it.
class HandClock {
public:
    std::chrono::steady_clock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
    void advance(std::chrono::nanoseconds by) { offset_.fetch_add(by.count()); }
    std::function<std::chrono::steady_clock::time_point()> function() {
        return [this] {
            reads_.fetch_add(1);
            return now();
        };
    }
    uint64_t reads() const { return reads_.load(); }

private:
    const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::atomic<int64_t> offset_{0};
    std::atomic<uint64_t> reads_{0};
};

std::vector<float> noise(size_t n, uint32_t seed) {
    std::vector<float> out(n);
    for (auto& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = float(int32_t(seed >> 8) % 20000) / 32768.0f;
    }
    return out;
}

std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.push_back(name);
    }
    return out;
}

class MeetingSystemAudio : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_shared<psa::SimSystemAudio>();
        psa::set_for_tests(sim);
    }
    void TearDown() override {
        imp::set_clock_for_tests(nullptr);
        imp::set_start_timeout_for_tests(std::nullopt);
        cap::set_host(nullptr);
        psa::set_for_tests(nullptr);
    }

    std::expected<cap::SystemAudioCapture, std::string> start() { return imp::start(channel.first, health, stop); }

    void use_hand_clock() { imp::set_clock_for_tests(clock.function()); }

    // Frames received so far (waiting up to `limit` for at least `n`).
    std::vector<cap::Frame>& frames(size_t n = 0, std::chrono::milliseconds limit = 20s) {
        eventually(
            [&] {
                while (auto f = channel.second.try_recv()) received.push_back(std::move(*f));
                return received.size() >= n;
            },
            limit);
        return received;
    }
    std::vector<float> samples(size_t n_frames) {
        std::vector<float> out;
        for (const auto& f : frames(n_frames)) out.insert(out.end(), f.samples.begin(), f.samples.end());
        return out;
    }
    // Moves the hand clock on by `by` in steps of 100 ms, each seen by a turn
    // of the capture loop (a step of 150 ms or more would read as the loop
    // held up), however late the loop runs: a read counted after a step saw
    // it, and so did the rest of that turn. With `until`, stops early once
    // that many frames came.
    void walk(std::chrono::milliseconds by, size_t until = SIZE_MAX) {
        for (auto walked = 0ms; walked < by; walked += 100ms) {
            clock.advance(100ms);
            const auto before = clock.reads();
            ASSERT_TRUE(eventually([&] { return clock.reads() > before; })) << "the capture loop stopped turning";
            if (until != SIZE_MAX && frames().size() >= until) return;
        }
    }
    // The samples the stream would hold now, by the hand clock.
    size_t elapsed_samples() const {
        return size_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count()) * 16;
    }

    std::optional<std::string> system_error() {
        std::lock_guard lock(health->mutex);
        return health->system_error;
    }

    std::shared_ptr<psa::SimSystemAudio> sim;
    std::pair<cap::FrameSender, cap::FrameReceiver> channel = cap::make_frame_channel();
    cap::HealthRef health = std::make_shared<cap::Health>();
    cap::StopFlag stop = cap::make_stop_flag();
    HandClock clock;
    const std::chrono::steady_clock::time_point started = clock.now();
    std::vector<cap::Frame> received;
};

}  // namespace

TEST_F(MeetingSystemAudio, SixteenKilohertzMonoPassesUnchangedInSystemFramesOnItsOwnThread) {
    use_hand_clock();  // held still: no silence is added
    const auto script = noise(8000, 7);
    sim->play(script, 16000, 1);
    sim->set_silence_after(false);
    testsupport::LogCapture logs(logging::Level::Info);

    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    const auto got = samples(10);
    ASSERT_EQ(got.size(), 8000u);
    EXPECT_EQ(got, script);
    for (const auto& f : frames()) {
        EXPECT_EQ(f.source, cap::Source::System);
        EXPECT_EQ(f.samples.size(), cap::kFrameSamples);
    }
    // The thread's name is cut to the 15 bytes the system keeps.
    const auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "kelvor-meeting-"), names.end());

    handle->stop();
    EXPECT_EQ(sim->captures_open(), 0);
    const auto lines = logs.messages(logging::Level::Info);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[meeting] system audio tap started (16000 Hz)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[meeting] system audio tap stopped"), lines.end());
    EXPECT_FALSE(system_error());
}

TEST_F(MeetingSystemAudio, FortyEightKilohertzStereoIsMixedDownAndResampled) {
    use_hand_clock();
    // One second of 440 Hz, the right channel at half the left's level: the
    // mean of the two is 0.75 of the left.
    std::vector<float> stereo;
    for (int i = 0; i < 48000; ++i) {
        const float v = 0.8f * float(std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
        stereo.push_back(v);
        stereo.push_back(v / 2);
    }
    sim->play(stereo, 48000, 2);
    sim->set_silence_after(false);

    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    // About 16 000 samples come out (less the filter's delay), never 48 000.
    const auto got = samples(19);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(frames().size(), 20u);

    // The middle half second: a 440 Hz sine at 16 kHz with 0.75 × 0.8 peak.
    double energy = 0;
    int crossings = 0;
    for (size_t i = 4000; i < 12000; ++i) {
        energy += double(got[i]) * got[i];
        if ((got[i - 1] < 0) != (got[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(std::sqrt(energy / 8000), 0.6 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(crossings, 440, 4);  // two a period, half a second
}

TEST_F(MeetingSystemAudio, SilenceKeepsPaceWithTheClockWhenNothingArrives) {
    use_hand_clock();
    sim->set_silence_after(false);  // the output delivers nothing at all

    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    // Up to 200 ms behind, the stream is not behind.
    clock.advance(150ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(frames().empty());
    // Behind from 250 ms on, but not for half a second yet: what is missing
    // may still come.
    walk(500ms);
    EXPECT_TRUE(frames().empty());
    // Behind for half a second while the loop turned: the whole shortfall is
    // filled, and from then on as it falls behind, never ahead of the clock.
    walk(3s, 13);
    ASSERT_GE(frames().size(), 13u);
    walk(2s);
    EXPECT_GE(frames().size(), 30u);
    EXPECT_LE(frames().size() * 800, elapsed_samples());
    for (const auto& f : frames())
        for (float v : f.samples) ASSERT_EQ(v, 0.0f);
}

// A held-up program is handed what the sound server kept for it late: it
// takes its place in the stream, with no silence before it.
TEST_F(MeetingSystemAudio, AudioHandedOverLateIsNotPushedBackBehindSilence) {
    use_hand_clock();
    const auto script = noise(8000, 5);
    sim->play(script, 16000, 1);
    sim->set_silence_after(false);

    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    // The loop was held up 600 ms: by its own clock the half second of audio
    // comes that late.
    clock.advance(600ms);
    ASSERT_EQ(samples(10), script);
    // Nothing after it: then the stream is behind, and filled.
    walk(3s, 11);
    EXPECT_GE(frames().size(), 11u);
}

TEST_F(MeetingSystemAudio, ALongStallIsNotFilledAndTheStreamStaysThatFarBehind) {
    use_hand_clock();
    const auto script = noise(8000, 3);
    sim->play(script, 16000, 1);
    sim->set_silence_after(false);

    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_EQ(samples(10), script);
    // The computer slept 10 s: 160 000 samples short, more than the 5 s that
    // would be filled once the half second's wait for late audio is over.
    clock.advance(10500ms);
    walk(700ms);
    EXPECT_EQ(frames().size(), 10u);
    // From then on only what falls behind anew is filled.
    walk(3s, 11);
    walk(500ms);
    EXPECT_GT(frames().size(), 10u);
    EXPECT_LE(frames().size() * 800, elapsed_samples() - 160'000);
}

TEST_F(MeetingSystemAudio, FormatsTheProgramCannotConvertAreRefusedBeforeAnyFrame) {
    struct Case {
        psa::Format format;
        bool refused;
    };
    const Case cases[] = {
        {{0, 1, true}, true},
        {{384001, 2, true}, true},
        {{384000.6, 2, true}, true},  // rounds above the resampler's bound
        {{std::nan(""), 1, true}, true},
        {{48000, 2, false}, true},  // not 32-bit float
        {{384000, 1, true}, false},
        {{44100, 2, true}, false},
    };
    int started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format.sample_rate << " Hz float " << c.format.float32);
        auto channel_here = cap::make_frame_channel();
        auto health_here = std::make_shared<cap::Health>();
        sim->set_format(c.format);
        auto handle = imp::start(channel_here.first, health_here, cap::make_stop_flag());
        if (c.refused) {
            ASSERT_FALSE(handle);
            EXPECT_EQ(handle.error(), "system audio arrived in a format Tovira cannot read");
            EXPECT_FALSE(channel_here.second.try_recv());
            std::lock_guard lock(health_here->mutex);
            EXPECT_EQ(health_here->system_error, handle.error());
        } else {
            ASSERT_TRUE(handle) << handle.error();
            ++started;
        }
        handle = std::unexpected(std::string());  // stops a running one
        EXPECT_EQ(sim->captures_open(), 0);
        EXPECT_EQ(sim->captures_started(), started);
    }
}

TEST_F(MeetingSystemAudio, StartFailuresAreTheCallersAndTheHealthsText) {
    struct Case {
        std::function<void(psa::SimSystemAudio&)> script;
        std::string text;
        bool in_health;
    };
    const Case cases[] = {
        {[](auto& s) { s.set_supported(false); },
         "recording the other people needs a PulseAudio or PipeWire sound server", false},
        {[](auto& s) { s.fail_open(psa::OpenError{psa::OpenError::Stage::Unsupported, "no monitor"}); },
         "recording the other people needs a PulseAudio or PipeWire sound server", true},
        {[](auto& s) { s.fail_open(psa::OpenError{psa::OpenError::Stage::Open, "Connection refused"}); },
         "could not open system audio (sound server error: Connection refused)", true},
        {[](auto& s) { s.fail_open(psa::OpenError{psa::OpenError::Stage::Format, "Timeout"}); },
         "could not read the system audio format (Timeout)", true},
        {[](auto& s) { s.fail_start("No such entity"); },
         "could not start system audio (sound server error: No such entity)", true},
        {[](auto& s) { s.set_access(psa::Access::Denied); }, imp::needs_permission_text(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto layer = std::make_shared<psa::SimSystemAudio>();
        psa::set_for_tests(layer);
        c.script(*layer);
        auto health_here = std::make_shared<cap::Health>();
        auto handle = imp::start(channel.first, health_here, stop);
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error(), c.text);
        EXPECT_EQ(layer->captures_open(), 0);
        std::lock_guard lock(health_here->mutex);
        EXPECT_EQ(health_here->system_error, c.in_health ? std::optional(c.text) : std::nullopt);
    }
    EXPECT_FALSE(stop->load());
}

TEST_F(MeetingSystemAudio, ALateAnswerStillGivesTheHandleAndALaterFailureOnlyReachesTheHealth) {
    imp::set_start_timeout_for_tests(100ms);
    sim->set_open_delay(500ms);
    testsupport::LogCapture logs(logging::Level::Info);
    {
        auto handle = start();
        ASSERT_TRUE(handle) << handle.error();
        const auto lines = logs.messages(logging::Level::Info);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[meeting] system audio is waiting for the permission answer"),
                  lines.end());
        // The capture goes on in the background.
        EXPECT_FALSE(frames(3).empty());
    }
    EXPECT_EQ(sim->captures_open(), 0);

    sim->fail_open(psa::OpenError{psa::OpenError::Stage::Open, "Connection refused"});
    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(eventually([&] { return system_error().has_value(); }));
    EXPECT_EQ(*system_error(), "could not open system audio (sound server error: Connection refused)");
}

TEST_F(MeetingSystemAudio, ThePermissionTextNamesThisDesktopsPlace) {
    const auto text = imp::needs_permission_text();
    EXPECT_EQ(text,
              "needs-permission: allow Tovira in your sound server’s access rules (PulseAudio or PipeWire), then start "
              "a new recording");
}

TEST_F(MeetingSystemAudio, AnUndecidedPermissionKeepsRecordingAndIsNoLongerAskedOnceGranted) {
    use_hand_clock();
    sim->set_access_after(1h, psa::Access::Granted);  // undecided for the test's length
    sim->set_silence_after(false);                     // frames come from the clock alone
    testsupport::LogCapture logs(logging::Level::Info);

    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(sim->access_requests(), 1);
    const int at_start = sim->access_checks();
    // Asked again at each whole second of the clock, and still recording.
    walk(1s);
    ASSERT_TRUE(eventually([&] { return sim->access_checks() == at_start + 1; }));
    EXPECT_GE(frames().size(), 1u);

    sim->set_access(psa::Access::Granted);
    walk(1s);
    ASSERT_TRUE(eventually([&] { return sim->access_checks() == at_start + 2; }));
    const auto lines = logs.messages(logging::Level::Info);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[meeting] system audio permission answered: granted=true"),
              lines.end());
    EXPECT_GE(frames().size(), 20u);

    // Granted: a later refusal is not looked for any more.
    sim->set_access(psa::Access::Denied);
    walk(3s, 60);
    ASSERT_GE(frames().size(), 60u);
    EXPECT_EQ(sim->access_checks(), at_start + 2);
    EXPECT_FALSE(system_error());
    EXPECT_EQ(sim->captures_open(), 1);
}

TEST_F(MeetingSystemAudio, ADenialWhileWaitingEndsThisCaptureButNotTheMicrophone) {
    use_hand_clock();
    sim->set_access_after(1h, psa::Access::Granted);
    sim->set_silence_after(false);
    auto mic = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(16000, 1));
    mic->set_speed(1.0);
    mic->set_silence_after(true);
    cap::set_host(std::make_shared<testsupport::ScriptedHost>(mic));
    auto mic_handle = cap::start_mic(channel.first, health, stop);
    ASSERT_TRUE(mic_handle) << mic_handle.error();

    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    sim->set_access(psa::Access::Denied);
    // Asked only once a whole second has passed since the last time.
    clock.advance(999ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(system_error());
    EXPECT_EQ(sim->captures_open(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return system_error().has_value(); }));
    EXPECT_EQ(*system_error(), imp::needs_permission_text());
    ASSERT_TRUE(eventually([&] { return sim->captures_open() == 0; }));

    // The microphone goes on.
    EXPECT_FALSE(stop->load());
    const auto mic_frames = [&] {
        size_t n = 0;
        for (const auto& f : frames()) n += f.source == cap::Source::Mic;
        return n;
    };
    const size_t before = mic_frames();
    ASSERT_TRUE(eventually([&] { return mic_frames() >= before + 5; }));
    handle->stop();  // the thread already ended: returns at once
    EXPECT_TRUE(stop->load());
}

TEST_F(MeetingSystemAudio, AServerThatGoesAwayIsReportedNotRecordedOnAsSilence) {
    use_hand_clock();
    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_FALSE(frames(2).empty());

    sim->lose("Connection terminated");
    ASSERT_TRUE(eventually([&] { return system_error().has_value(); }));
    EXPECT_EQ(*system_error(), "system audio stopped (sound server error: Connection terminated)");
    ASSERT_TRUE(eventually([&] { return sim->captures_open() == 0; }));
    const size_t before = frames().size();
    clock.advance(2s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frames().size(), before);
    EXPECT_FALSE(stop->load());
}

TEST_F(MeetingSystemAudio, StoppingTheMicrophonesHandleEndsThisCaptureToo) {
    auto mic = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(48000, 2));
    mic->set_speed(1.0);
    mic->set_silence_after(true);
    cap::set_host(std::make_shared<testsupport::ScriptedHost>(mic));
    auto mic_handle = cap::start_mic(channel.first, health, stop);
    ASSERT_TRUE(mic_handle) << mic_handle.error();
    testsupport::LogCapture logs(logging::Level::Info);
    auto handle = start();
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(eventually([&] {
        for (const auto& f : frames())
            if (f.source == cap::Source::System) return true;
        return false;
    }));

    mic_handle->stop();
    ASSERT_TRUE(eventually([&] {
        const auto lines = logs.messages(logging::Level::Info);
        return std::find(lines.begin(), lines.end(), "[meeting] system audio tap stopped") != lines.end();
    }));
    EXPECT_EQ(sim->captures_open(), 0);
}

TEST_F(MeetingSystemAudio, TheOutputRouteIsTheLayersOrItsPortsAndBus) {
    sim->set_route("headphones");
    EXPECT_EQ(meeting::system_audio::output_route(), "headphones");

    struct Case {
        std::optional<uint32_t> port;
        std::string bus, route;
    };
    const Case cases[] = {
        {PA_DEVICE_PORT_TYPE_HEADPHONES, "pci", "headphones"},
        {PA_DEVICE_PORT_TYPE_HEADSET, "usb", "headphones"},
        {PA_DEVICE_PORT_TYPE_SPEAKER, "pci", "built_in_speaker"},
        {PA_DEVICE_PORT_TYPE_HDMI, "pci", "built_in_speaker"},
        {PA_DEVICE_PORT_TYPE_BLUETOOTH, "", "bluetooth"},
        {PA_DEVICE_PORT_TYPE_HEADPHONES, "bluetooth", "bluetooth"},
        {std::nullopt, "bluetooth", "bluetooth"},
        {PA_DEVICE_PORT_TYPE_LINE, "pci", "unknown"},
        {PA_DEVICE_PORT_TYPE_USB, "usb", "unknown"},
        {PA_DEVICE_PORT_TYPE_UNKNOWN, "", "unknown"},
        {std::nullopt, "", "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(psa::route_for(c.port, c.bus), c.route) << (c.port ? int(*c.port) : -1) << " " << c.bus;
}

}  // namespace meeting_system_audio_test
