// The meeting microphone capture: conversion, down-mix, resampling and
// framing of the device's blocks, the non-blocking frame send, stream
// errors, the start's failures and its time limit.
#include "meeting/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_input.h"
#include "resample.h"
#include "support/eventually.h"
#include "support/scripted_audio.h"

namespace meeting_capture_test {

namespace {

namespace ai = platform::audio_input;
namespace cap = meeting::capture;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::input_config;
using testsupport::ScriptedDevice;
using testsupport::OneDeviceHost;
using testsupport::ScriptedHost;

// A device whose stream the test drives by hand: every block is handed to
// the data callback on the test's own thread, so what reaches the frame
// channel can be checked right after each block.
class ManualDevice : public ai::Device {
public:
    explicit ManualDevice(ai::InputConfig config) : config_(config) {}

    std::expected<std::string, std::string> name() override { return std::string("Manual input"); }
    std::expected<ai::InputConfig, std::string> default_input_config() override { return config_; }
    std::expected<std::unique_ptr<ai::Stream>, std::string> build_input_stream(const ai::StreamConfig&,
                                                                             ai::SampleFormat, ai::DataCallback data,
                                                                             ai::ErrorCallback error) override {
        // The caller owns the stream, while the device keeps a raw pointer that the Stream
        // constructor registers. The requested configuration and sample format are ignored, so a
        // test has to feed blocks whose element type matches the format in `config_`.
        return std::unique_ptr<ai::Stream>(std::make_unique<Stream>(*this, std::move(data), std::move(error)));
    }

    // Hands one block to the stream; false when no stream is open.
    template <class T>
    bool feed(const std::vector<T>& block) {
        // The lock is held for the whole callback. ~Stream takes the same mutex, so the stream
        // cannot disappear while a block is being processed. The callback must therefore not
        // destroy the stream itself, because the mutex is not recursive.
        std::lock_guard lock(mutex_);
        if (!stream_) return false;
        // The second argument counts single values across all channels, not bytes and not sample
        // groups: 480 stereo pairs are passed as 960.
        stream_->data(block.data(), block.size());
        return true;
    }
    // Runs the error callback on the test's thread under the same lock as feed, so its effects can
    // be checked as soon as this returns.
    bool report_error(const std::string& description) {
        std::lock_guard lock(mutex_);
        if (!stream_) return false;
        stream_->error(description);
        return true;
    }
    // True from the Stream constructor until its destructor, whether or not play was called. Tests
    // use it to see that a capture has let go of the device.
    bool open() {
        std::lock_guard lock(mutex_);
        return stream_ != nullptr;
    }

private:
    // Registers itself with the device on construction and unregisters on destruction. The device
    // has room for one pointer, so one stream may be open at a time, and the device must outlive
    // it because `device` is a reference.
    struct Stream : ai::Stream {
        Stream(ManualDevice& device, ai::DataCallback d, ai::ErrorCallback e)
            : device(device), data(std::move(d)), error(std::move(e)) {
            // The callbacks are already moved into their members when the body runs, so a feed
            // that sees the pointer also sees usable callbacks.
            std::lock_guard lock(device.mutex_);
            device.stream_ = this;
        }
        ~Stream() override {
            // Waits for a feed that is still inside the callback. Members are destroyed after this
            // body, so `data` and `error` are still alive during that wait, and later feeds find a
            // null pointer and return false.
            std::lock_guard lock(device.mutex_);
            device.stream_ = nullptr;
        }
        // Succeeds without starting a thread: samples arrive when the test calls feed and at no
        // other time.
        std::expected<void, std::string> play() override { return {}; }
        ManualDevice& device;
        ai::DataCallback data;
        ai::ErrorCallback error;
    };

    ai::InputConfig config_;
    // Guards `stream_`, which may be set and cleared on a capture's thread while the test's thread
    // feeds or asks open.
    std::mutex mutex_;
    Stream* stream_ = nullptr;
};

// Fails by exception instead of by an error value, so that a start can be tested whose thread ends
// before it has given any answer.
class ThrowingHost : public ai::Host {
public:
    std::shared_ptr<ai::Device> default_input_device() override { throw std::runtime_error("the host broke"); }
};

// Takes what is queued at this moment and stops at the first empty read without waiting. To prove
// that nothing more arrives, call it after the capture has stopped.
std::vector<cap::Frame> drain(cap::FrameReceiver& receiver) {
    std::vector<cap::Frame> frames;
    while (auto f = receiver.try_recv()) frames.push_back(std::move(*f));
    return frames;
}

// Collects up to `n` frames and returns fewer when the limit passes, so callers must check the
// size. The short 10 ms waits let the loop look at the deadline regularly. `status` is not
// examined, so a closed channel does not end the loop early.
std::vector<cap::Frame> wait_frames(cap::FrameReceiver& receiver, size_t n, std::chrono::milliseconds limit = 20s) {
    std::vector<cap::Frame> frames;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (frames.size() < n && std::chrono::steady_clock::now() < end) {
        chan::RecvStatus status;
        if (auto f = receiver.recv_for(10ms, status)) frames.push_back(std::move(*f));
    }
    return frames;
}

// One recording's shared pieces.
struct Recording {
    // The recording keeps its own sender next to the one given to a capture, so the channel stays
    // open after a capture ends. A test that wants to see the channel close has to move this
    // sender away.
    std::pair<cap::FrameSender, cap::FrameReceiver> channel = cap::make_frame_channel();
    cap::HealthRef health = std::make_shared<cap::Health>();
    // Shared by all captures of one recording: raising it ends each of them, which is why several
    // tests check that a failed microphone start leaves it down.
    cap::StopFlag stop = cap::make_stop_flag();

    cap::FrameReceiver& frames() { return channel.second; }
    std::expected<cap::SystemAudioCapture, std::string> start_mic() {
        return cap::start_mic(channel.first, health, stop);
    }
    // Reads under the health mutex because a device callback may be counting on another thread.
    uint64_t dropped() {
        std::lock_guard lock(health->mutex);
        return health->dropped_frames;
    }
    std::optional<std::string> mic_error() {
        std::lock_guard lock(health->mutex);
        return health->mic_error;
    }
};

class MeetingMicCapture : public ::testing::Test {
protected:
    // The host and the start limit are set globally, not per recording. Resetting them here also
    // covers a test that left early through a failed ASSERT, so the next test does not inherit its
    // device or its limit.
    void TearDown() override {
        cap::set_host(nullptr);
        cap::set_start_timeout_for_tests(std::nullopt);
    }

    // Installs the device as the host's default, so it has to be called before start_mic. The test
    // and the host share ownership, which lets the test go on feeding and inspecting it.
    std::shared_ptr<ManualDevice> manual(ai::InputConfig config) {
        auto device = std::make_shared<ManualDevice>(config);
        cap::set_host(std::make_shared<OneDeviceHost>(device));
        return device;
    }
    // Like manual, but with a device that plays a prepared script by itself, so tests have to wait
    // for results instead of checking them right after a feed.
    std::shared_ptr<ScriptedDevice> scripted(ai::InputConfig config) {
        auto device = std::make_shared<ScriptedDevice>(config);
        cap::set_host(std::make_shared<ScriptedHost>(device));
        return device;
    }
};

// The cast does not clamp, so the values must lie within the range of `T`. The cases respect this,
// for example 65535 for uint16_t and -32768 for int16_t.
template <class T>
std::vector<T> as(const std::vector<double>& raw) {
    std::vector<T> out;
    for (double v : raw) out.push_back(static_cast<T>(v));
    return out;
}

// Feeds `raw` (values in the device's own format), then zeros of that format
// until a frame is complete; returns the frame.
std::optional<cap::Frame> first_frame(ManualDevice& device, ai::SampleFormat format, uint16_t channels,
                                      const std::vector<double>& raw, Recording& rec) {
    // A device reporting 0 channels is treated as mono. Without the minimum of 1 the padding would
    // be empty and no frame would ever be completed.
    const size_t width = std::max<size_t>(channels, 1);
    // One whole mono frame of silence: 800 values for mono, 1600 for stereo. Whatever the length
    // of `raw`, the frame therefore fills up. Silence in U16 is 32768, since (32768 - 32768) /
    // 32768 is 0; a plain 0 would be read as -1.
    const std::vector<double> pad(cap::kFrameSamples * width, format == ai::SampleFormat::U16 ? 32768.0 : 0.0);
    switch (format) {
        case ai::SampleFormat::F32:
            device.feed(as<float>(raw));
            device.feed(as<float>(pad));
            break;
        case ai::SampleFormat::I16:
            device.feed(as<int16_t>(raw));
            device.feed(as<int16_t>(pad));
            break;
        case ai::SampleFormat::U16:
            device.feed(as<uint16_t>(raw));
            device.feed(as<uint16_t>(pad));
            break;
        default: return std::nullopt;
    }
    // The feeds ran the callback on this thread, so a completed frame is already queued and no
    // wait is needed. Samples beyond the first frame stay pending in the capture.
    return rec.frames().try_recv();
}

TEST_F(MeetingMicCapture, ConvertsAndDownMixesEachSampleTypeAt16kHz) {
    struct Case {
        const char* what;
        ai::SampleFormat format;
        uint16_t channels;
        std::vector<double> raw;
        std::vector<float> mono;
    };
    // The divisor is the channel count even when the last group is incomplete: of 7 stereo values
    // the last stands alone and gives 0.8 / 2 = 0.4. With three channels, (0.3 + 0.6 + 0.9) / 3 =
    // 0.6. Dividing 16-bit values by 32768 maps the lowest to exactly -1 and the highest to just
    // under 1.
    const std::vector<Case> cases = {
        {"float mono is taken as it is", ai::SampleFormat::F32, 1, {0.25, -0.5, 1.0}, {0.25f, -0.5f, 1.0f}},
        {"float stereo: the pair's mean", ai::SampleFormat::F32, 2, {0.5, 0.25, -1.0, 1.0}, {0.375f, 0.0f}},
        {"three channels", ai::SampleFormat::F32, 3, {0.3, 0.6, 0.9, -0.3, -0.3, 0.0}, {0.6f, -0.2f}},
        {"7 samples on 2 channels: the last group is halved", ai::SampleFormat::F32, 2,
         {0.1, 0.3, 0.2, 0.2, 0.5, 0.1, 0.8}, {0.2f, 0.2f, 0.3f, 0.4f}},
        {"a device reporting 0 channels is read as mono", ai::SampleFormat::F32, 0, {0.5, -0.25}, {0.5f, -0.25f}},
        {"signed 16-bit: s / 32768", ai::SampleFormat::I16, 1, {-32768, 16384, 32767, 0},
         {-1.0f, 0.5f, 32767.0f / 32768.0f, 0.0f}},
        {"signed 16-bit stereo", ai::SampleFormat::I16, 2, {-32768, 0, 16384, 16384}, {-0.5f, 0.5f}},
        {"unsigned 16-bit: (s - 32768) / 32768", ai::SampleFormat::U16, 1, {32768, 0, 49152, 65535},
         {0.0f, -1.0f, 0.5f, 32767.0f / 32768.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = manual(input_config(16000, c.channels, c.format));
        Recording rec;
        auto handle = rec.start_mic();
        ASSERT_TRUE(handle) << handle.error();
        const auto frame = first_frame(*device, c.format, c.channels, c.raw, rec);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->source, cap::Source::Mic);
        ASSERT_EQ(frame->samples.size(), cap::kFrameSamples);
        for (size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(frame->samples[i], c.mono[i]) << "sample " << i;
        // The samples right after the case's own must be exact zeros from the padding. An extra
        // output sample or a wrong midpoint for unsigned input would show up here.
        for (size_t i = c.mono.size(); i < c.mono.size() + 4; ++i) EXPECT_EQ(frame->samples[i], 0.0f);
        handle->stop();
        // stop has to return with the stream already released, so this is checked directly and
        // without waiting.
        EXPECT_FALSE(device->open());
    }
}

TEST_F(MeetingMicCapture, StereoAt48kHzIsMixedResampledAndSentOnlyInWholeFrames) {
    auto device = manual(input_config(48000, 2));
    Recording rec;
    auto handle = rec.start_mic();
    ASSERT_TRUE(handle) << handle.error();

    // What the capture must send: the mean of the pair, through a resampler
    // of its own, cut into frames of 800 in order.
    resample::Resampler reference(48000);
    std::vector<float> expected;
    std::vector<cap::Frame> got;
    // Runs on across the blocks, so the signal has no jump at a block border and state lost
    // between two callbacks would change the result.
    size_t t = 0;
    // 25 blocks of 480 pairs are 12000 pairs, a quarter of a second at 48 kHz and about 4000
    // samples at 16 kHz.
    for (int block = 0; block < 25; ++block) {
        std::vector<float> stereo, mono;
        for (int i = 0; i < 480; ++i, ++t) {
            // The two channels differ in level and frequency, so taking one of them instead of the
            // mean would not match.
            const float left = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>(t)));
            const float right = 0.25f * static_cast<float>(std::cos(0.003 * static_cast<double>(t)));
            stereo.push_back(left);
            stereo.push_back(right);
            mono.push_back((left + right) / 2.0f);
        }
        // The reference receives the same blocks in the same sizes as the capture, so both
        // resamplers go through the same states and their outputs can be compared sample by
        // sample.
        const auto out = reference.process(mono);
        expected.insert(expected.end(), out.begin(), out.end());
        ASSERT_TRUE(device->feed(stereo));
        for (auto& f : drain(rec.frames())) got.push_back(std::move(f));
        // The integer division counts complete frames: 1500 samples so far mean one frame, and the
        // other 700 must still be pending. Checking after each block catches a frame sent too
        // early as well as one sent late.
        ASSERT_EQ(got.size(), expected.size() / cap::kFrameSamples) << "after block " << block;
    }
    // 4000 samples would make five frames, less whatever the resampler still holds back. Requiring
    // four also keeps the comparison below from passing on an empty list.
    ASSERT_GE(got.size(), 4u);
    for (size_t f = 0; f < got.size(); ++f) {
        ASSERT_EQ(got[f].samples.size(), cap::kFrameSamples);
        for (size_t i = 0; i < cap::kFrameSamples; ++i)
            ASSERT_FLOAT_EQ(got[f].samples[i], expected[f * cap::kFrameSamples + i]) << "frame " << f << " at " << i;
    }
}

TEST_F(MeetingMicCapture, A16kHzMonoDeviceReachesTheFramesUnchangedAndItsTailIsDropped) {
    auto device = scripted(input_config(16000, 1));
    std::vector<float> script(5 * cap::kFrameSamples + 300);
    // The ramp repeats after 1000 samples, not after 800, so the five frames begin at ramp
    // positions 0, 800, 600, 400 and 200. Swapped or repeated frames therefore cannot compare
    // equal.
    for (size_t i = 0; i < script.size(); ++i) script[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
    device->play(script);
    // 333 does not divide 800, so frames have to be assembled across buffers: the third buffer
    // brings the total to 999, completing one frame and carrying 199 samples over.
    device->set_buffer_frames(333);
    Recording rec;
    auto handle = rec.start_mic();
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(device->wait_played());
    auto frames = wait_frames(rec.frames(), 5);
    handle->stop();
    EXPECT_EQ(device->streams_open(), 0);
    // Reads once more after the stop, so that a sixth, partly filled frame sent while stopping
    // would be noticed.
    for (auto& f : drain(rec.frames())) frames.push_back(std::move(f));
    ASSERT_EQ(frames.size(), 5u) << "the last 300 samples never make a frame";
    for (size_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ(frames[f].source, cap::Source::Mic);
        // Compared for exact equality: at 16 kHz mono neither mixing nor resampling may alter a
        // value.
        EXPECT_EQ(frames[f].samples, std::vector<float>(script.begin() + static_cast<std::ptrdiff_t>(f * 800),
                                                        script.begin() + static_cast<std::ptrdiff_t>(f * 800 + 800)));
    }
}

TEST_F(MeetingMicCapture, AFullChannelDropsAndCountsAndAGoneReceiverCountsNothing) {
    auto device = manual(input_config(16000, 1));
    Recording rec;
    auto handle = rec.start_mic();
    ASSERT_TRUE(handle) << handle.error();
    // Exactly one frame long, so each feed makes one send and the counts below can be read as
    // numbers of blocks.
    const std::vector<float> block(cap::kFrameSamples, 0.1f);
    // Nobody reads: the channel fills at 1200 and every later frame is
    // counted; the callback never waits (this thread would hang).
    for (size_t i = 0; i < cap::kFrameSlots + 50; ++i) ASSERT_TRUE(device->feed(block));
    EXPECT_EQ(rec.dropped(), 50u);

    auto queued = drain(rec.frames());
    EXPECT_EQ(queued.size(), cap::kFrameSlots);
    // A full channel must not end the capture: once the queue is empty, the next block goes
    // through as usual.
    ASSERT_TRUE(device->feed(block));
    EXPECT_EQ(drain(rec.frames()).size(), 1u) << "room again once the consumer read";

    // From here a send fails because the channel is closed, not because it is full. The stream
    // itself stays open, so feed still returns true.
    rec.frames().close();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(device->feed(block));
    EXPECT_EQ(rec.dropped(), 50u) << "frames for a gone receiver are not counted";
}

TEST_F(MeetingMicCapture, TrySendFrameSortsSentFullAndClosed) {
    // With room for a single frame, the second send already meets a full channel.
    auto [tx, rx] = chan::make_bounded<cap::Frame>(1);
    cap::Health health;
    cap::try_send_frame(tx, health, cap::Source::System, std::vector<float>(800, 0.5f));
    cap::try_send_frame(tx, health, cap::Source::Mic, std::vector<float>(800, 0.25f));
    EXPECT_EQ(health.dropped_frames, 1u);
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    // On a full channel the new frame is discarded and the queued one stays, so the System frame
    // is the one that comes out.
    EXPECT_EQ(first->source, cap::Source::System);
    EXPECT_EQ(first->samples[0], 0.5f);
    rx.close();
    cap::try_send_frame(tx, health, cap::Source::Mic, std::vector<float>(800, 0.0f));
    EXPECT_EQ(health.dropped_frames, 1u);
}

TEST_F(MeetingMicCapture, ARaisedStopFlagSilencesTheCallbackAtOnce) {
    auto device = manual(input_config(16000, 1));
    Recording rec;
    auto handle = rec.start_mic();
    ASSERT_TRUE(handle) << handle.error();
    // 500 samples are too few for a frame. Together with the 800 fed below they would make one if
    // the callback ignored the flag.
    device->feed(std::vector<float>(500, 0.2f));
    rec.stop->store(true);
    // Whether or not the thread has released the stream yet, nothing more
    // leaves: not the 500 pending samples, not a new block.
    device->feed(std::vector<float>(cap::kFrameSamples, 0.2f));
    EXPECT_TRUE(drain(rec.frames()).empty());
    EXPECT_TRUE(eventually([&] { return !device->open(); })) << "the thread releases the stream";
    // The capture's thread may already have ended by itself here; stop must still return normally.
    handle->stop();
    EXPECT_TRUE(drain(rec.frames()).empty());
}

TEST_F(MeetingMicCapture, StoppingTheHandleEndsEveryCaptureOnTheFlagAndASecondStopReturns) {
    auto device = manual(input_config(44100, 2, ai::SampleFormat::I16));
    Recording rec;
    auto handle = rec.start_mic();
    ASSERT_TRUE(handle) << handle.error();
    std::atomic<bool> other_ended{false};
    // Stands in for a second capture on the same flag. It writes to the local `other_ended`, so it
    // has to be joined before the test ends. The checks that follow are EXPECT and not ASSERT
    // because an early return would destroy a joinable thread and terminate the program.
    std::thread other([stop = rec.stop, &other_ended] {
        while (!stop->load()) std::this_thread::sleep_for(1ms);
        other_ended = true;
    });
    EXPECT_TRUE(device->open());
    handle->stop();
    EXPECT_FALSE(device->open()) << "the stream is released before stop returns";
    EXPECT_TRUE(eventually([&] { return other_ended.load(); }));
    handle->stop();
    other.join();
}

TEST_F(MeetingMicCapture, StreamErrorsKeepTheLatestTextAndTheCaptureRunning) {
    auto device = manual(input_config(16000, 1));
    Recording rec;
    auto handle = rec.start_mic();
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_FALSE(rec.mic_error());
    ASSERT_TRUE(device->report_error("The device was unplugged"));
    EXPECT_EQ(rec.mic_error(), "microphone error: The device was unplugged");
    ASSERT_TRUE(device->report_error("stream overflow"));
    EXPECT_EQ(rec.mic_error(), "microphone error: stream overflow");
    // Leaves the capture's thread time to react, so that a release caused by the error would be
    // visible in the next check.
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(device->open()) << "an error does not release the stream";
    EXPECT_FALSE(rec.stop->load());
    handle->stop();
    EXPECT_FALSE(device->open());
}

TEST_F(MeetingMicCapture, ADeviceLostWhileRecordingSetsTheErrorAndFramesStop) {
    auto device = scripted(input_config(16000, 1));
    device->play(std::vector<float>(10 * cap::kFrameSamples, 0.1f));
    // Buffers of exactly one frame make the three buffers delivered before the error equal to
    // three frames.
    device->set_buffer_frames(cap::kFrameSamples);
    device->error_after(3, "device disconnected");
    Recording rec;
    auto handle = rec.start_mic();
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(eventually([&] { return rec.mic_error().has_value(); }));
    EXPECT_EQ(rec.mic_error(), "microphone error: device disconnected");
    EXPECT_EQ(wait_frames(rec.frames(), 3).size(), 3u);
    EXPECT_EQ(device->streams_open(), 1);
    handle->stop();
    // With the capture stopped, an empty queue shows that the three frames already read were all
    // it sent, although the script holds ten.
    EXPECT_TRUE(drain(rec.frames()).empty());
    EXPECT_EQ(device->streams_open(), 0);
}

TEST_F(MeetingMicCapture, FailedStartsGiveTheirTextAndLeaveNothingRunning) {
    struct Case {
        const char* what;
        std::function<void(ScriptedDevice&)> script;
        std::string error;
    };
    // Each text names the step that failed, followed by the device's own message where there is
    // one. 384001 Hz lies just above the highest accepted rate; the accepted bounds have a test of
    // their own.
    const std::vector<Case> cases = {
        {"configuration unreadable", [](ScriptedDevice& d) { d.fail_config("Device unavailable"); },
         "microphone unavailable: Device unavailable"},
        {"rate 0", [](ScriptedDevice& d) { d.set_config(input_config(0, 1)); },
         "microphone reports an unusable rate (0 Hz)"},
        {"rate above 384 kHz", [](ScriptedDevice& d) { d.set_config(input_config(384001, 2)); },
         "microphone reports an unusable rate (384001 Hz)"},
        {"signed 32-bit", [](ScriptedDevice& d) { d.set_config(input_config(48000, 2, ai::SampleFormat::I32)); },
         "unsupported microphone sample format: I32"},
        {"unsigned 8-bit", [](ScriptedDevice& d) { d.set_config(input_config(8000, 1, ai::SampleFormat::U8)); },
         "unsupported microphone sample format: U8"},
        {"64-bit float", [](ScriptedDevice& d) { d.set_config(input_config(48000, 1, ai::SampleFormat::F64)); },
         "unsupported microphone sample format: F64"},
        {"stream cannot be built", [](ScriptedDevice& d) { d.fail_build("Invalid device"); },
         "could not open the microphone: Invalid device"},
        {"the library throws while building", [](ScriptedDevice& d) { d.throw_on_build("host error"); },
         "could not open the microphone: host error"},
        {"stream cannot be started", [](ScriptedDevice& d) { d.fail_play("Stream refused to start"); },
         "could not start the microphone: Stream refused to start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a usable configuration, so the case's script is the one thing that can make
        // the start fail.
        auto device = scripted(input_config(48000, 1));
        c.script(*device);
        Recording rec;
        // The sender is moved, not copied, so the recording keeps none. The Closed check below
        // depends on this: a sender left here would make the wait time out instead.
        auto started = cap::start_mic(std::move(rec.channel.first), rec.health, rec.stop);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_EQ(device->streams_open(), 0);
        EXPECT_FALSE(rec.stop->load()) << "a failed start leaves the recording's flag alone";
        chan::RecvStatus status;
        EXPECT_FALSE(rec.frames().recv_for(1ms, status));
        EXPECT_EQ(status, chan::RecvStatus::Closed) << "no sender of the failed capture is left";
    }
}

TEST_F(MeetingMicCapture, NoDefaultDeviceIsNoMicrophone) {
    cap::set_host(std::make_shared<ScriptedHost>(nullptr));
    Recording rec;
    auto started = rec.start_mic();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no microphone was found");
}

TEST_F(MeetingMicCapture, TheRateBoundsAndAnUnreadableNameStillStart) {
    // Both bounds are included in the accepted range, and neither extreme may stop the resampler
    // from being set up.
    for (uint32_t rate : {1u, 384000u}) {
        SCOPED_TRACE(rate);
        auto device = scripted(input_config(rate, 1, ai::SampleFormat::U16));
        // The device's name cannot be read, which must not turn a working microphone into a failed
        // start.
        device->set_name(std::nullopt);
        Recording rec;
        auto handle = rec.start_mic();
        ASSERT_TRUE(handle) << handle.error();
        EXPECT_EQ(device->streams_open(), 1);
        handle->stop();
        EXPECT_EQ(device->streams_open(), 0);
    }
}

TEST_F(MeetingMicCapture, ATimedOutStartReleasesTheLateMicrophoneButNotTheRecording) {
    cap::set_start_timeout_for_tests(100ms);
    auto device = scripted(input_config(48000, 1));
    device->play(std::vector<float>(48000, 0.3f));
    device->set_silence_after(true);
    // Shared with the device: the abandoned thread may outlive a failing test.
    auto may_open = std::make_shared<std::atomic<bool>>(false);
    // Holds the build back until the flag is raised, so start_mic reaches its 100 ms limit while
    // the device is still opening.
    device->build_when([may_open] { return may_open->load(); });

    Recording rec;
    // The recording's system-audio capture on the same flag, health and
    // channel, which goes on without the microphone.
    std::atomic<uint64_t> system_frames{0};
    // `system_frames` is declared before this capture because its thread refers to it. The sender,
    // health and flag are copied into the thread, which shares them with the microphone's start.
    cap::SystemAudioCapture system(
        rec.stop, std::thread([sender = rec.channel.first, health = rec.health, stop = rec.stop, &system_frames] {
            while (!stop->load(std::memory_order_acquire)) {
                cap::try_send_frame(sender, *health, cap::Source::System, std::vector<float>(800, 0.0f));
                system_frames.fetch_add(1);
                std::this_thread::sleep_for(5ms);
            }
        }));

    auto started = rec.start_mic();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the microphone did not start in time");
    EXPECT_EQ(device->streams_built(), 0) << "the device is still opening";
    EXPECT_FALSE(rec.stop->load()) << "the time-out must not end the system-audio capture";

    may_open->store(true);
    // Waits for the build first: no stream is open before it either, so the next check alone would
    // pass before the late microphone had appeared.
    ASSERT_TRUE(eventually([&] { return device->streams_built() == 1; }));
    EXPECT_TRUE(eventually([&] { return device->streams_open() == 0; })) << "the late microphone is released";
    // The script has samples ready, so a stream that had been played could have delivered buffers
    // before its release.
    EXPECT_EQ(device->buffers_delivered(), 0u) << "it was never started";
    EXPECT_FALSE(rec.stop->load());

    // Takes the count after the microphone is gone, so the growth that follows must come from
    // sends made since then.
    const uint64_t seen = system_frames.load();
    EXPECT_TRUE(eventually([&] { return system_frames.load() > seen + 5; })) << "system audio keeps recording";
    system.stop();
    for (const auto& f : drain(rec.frames())) EXPECT_EQ(f.source, cap::Source::System);
}

TEST_F(MeetingMicCapture, AThreadThatEndsWithoutAnswerIsNotWaitedForUntilTheLimit) {
    // The limit is far above the 30 s bound checked below, so returning earlier shows that the
    // start noticed the thread's end instead of waiting out the time. The error text is the same
    // in both situations and cannot tell them apart.
    cap::set_start_timeout_for_tests(60s);
    cap::set_host(std::make_shared<ThrowingHost>());
    Recording rec;
    const auto t0 = std::chrono::steady_clock::now();
    auto started = rec.start_mic();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the microphone did not start in time");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_FALSE(rec.stop->load());
}

}  // namespace

}  // namespace meeting_capture_test
