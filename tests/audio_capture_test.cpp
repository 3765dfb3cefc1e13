// The capture thread and AudioHandle, on a scripted device with shortened
// waits.
#include "audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scripted_audio.h"
#include "support/eventually.h"

namespace audio_capture_test {

namespace {

namespace ai = platform::audio_input;
using namespace std::chrono_literals;
using audio::AudioHandle;
using testsupport::input_config;
using testsupport::LogCapture;
using testsupport::ScriptedDevice;
using testsupport::ScriptedHost;
using Level = logging::Level;

// A 5 ms tick makes the capture thread take up requests quickly; stop_wait bounds how long a stop
// waits for that thread's confirmation, and tests about slow stops pass their own.
audio::Timings fast(std::chrono::milliseconds stop_wait = 300ms) {
    audio::Timings t;
    t.tick = 5ms;
    t.stop_wait = stop_wait;
    return t;
}

using testsupport::eventually;

size_t count_containing(const std::vector<std::string>& lines, const std::string& needle) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A square wave whose RMS is `rms`.
std::vector<float> tone(size_t n, float rms) {
    std::vector<float> v(n);
    // The sign flips every 12 samples and each sample has magnitude rms, so a block of any length
    // has that RMS. The period of 24 samples is 2 kHz at 48 kHz and about 667 Hz at 16 kHz.
    for (size_t i = 0; i < n; ++i) v[i] = (i / 12) % 2 ? rms : -rms;
    return v;
}

// The length comes from left alone, so right must be at least as long.
std::vector<float> interleave_stereo(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    return out;
}

struct Rig {
    explicit Rig(ai::InputConfig format, audio::Timings timings = fast(), float gain = 1.0f)
        : device(std::make_shared<ScriptedDevice>(format)), host(std::make_shared<ScriptedHost>(device)),
          handle(AudioHandle::make(host, timings)) {
        handle.state().apply_settings(0.5f, gain, 3.0f);
        // Holds the scripted audio back until the stream counts as live, so sample counts can be
        // checked exactly. The predicate captures the shared state rather than the handle, because
        // a handle kept by the device would keep the capture thread running.
        device->deliver_when([state = handle.shared()] { return state->stream_live.load(); });
    }
    audio::SharedAudioState& st() { return handle.state(); }
    bool live() {
        return eventually([&] { return st().stream_live.load(); });
    }

    std::shared_ptr<ScriptedDevice> device;
    std::shared_ptr<ScriptedHost> host;
    AudioHandle handle;
};

class AudioCaptureTest : public ::testing::Test {
protected:
    // The kept input format is shared by all handles in the process, so one left by an earlier
    // test would change which opens read the device.
    void SetUp() override { audio::clear_format_cache(); }
};

TEST_F(AudioCaptureTest, DictationKeepsTheSpeechAt16kHzAndTheDeviceRateCopy) {
    LogCapture logs(Level::Info);
    // 48 kHz stereo: 0.5 s quiet, 1 s tone, 4 s quiet; the channels differ.
    const auto left = join({std::vector<float>(24000, 0.0f), tone(48000, 0.2f), std::vector<float>(192000, 0.0f)});
    auto right = left;
    // With right at half of left, the mono mix is 0.75 of left, so the 0.2 tone becomes 0.15;
    // taking one channel or summing both would fail the sample checks below.
    for (auto& x : right) x *= 0.5f;
    Rig rig(input_config(48000, 2));
    rig.device->play(interleave_stereo(left, right));

    auto started = rig.handle.start();
    ASSERT_TRUE(started) << started.error();
    // Taken after the start, because a view belongs to one generation and a start begins a new
    // one.
    const audio::Capture view = rig.handle.capture();
    ASSERT_TRUE(rig.device->wait_played());
    ASSERT_TRUE(eventually([&] { return rig.st().speech_ends.load() == 1; }));
    const std::vector<float> speech = rig.handle.stop();

    // The wire copy holds every frame at the device rate, mixed to mono.
    EXPECT_EQ(view.device_rate(), 48000u);
    ASSERT_EQ(view.native_len(), left.size());
    const auto wire = view.read_native(0, left.size());
    ASSERT_TRUE(wire);
    for (size_t i = 0; i < left.size(); ++i) ASSERT_EQ((*wire)[i], (left[i] + right[i]) / 2.0f) << i;
    // A range that ends before it begins gives an empty result, not a missing one, and a range
    // past the end is cut to the 10 frames there are.
    EXPECT_EQ(*view.read_native(100, 50), std::vector<float>{});
    EXPECT_EQ(view.read_native(left.size() - 10, left.size() + 100)->size(), 10u);

    // The speech is the mono signal at 16 kHz from the pre-roll before the
    // tone's first block to the quiet block that ended it.
    std::vector<float> mono(left.size());
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = (left[i] + right[i]) / 2.0f;
    // One pass over the whole signal must give the same samples as the capture's callback-sized
    // pieces, since the search below compares for equality.
    resample::Resampler r(48000);
    const auto out = r.process(mono);
    const std::vector<float> reference(out.begin(), out.end());
    // Exactly a stretch of it: 300 ms of pre-roll, then a block that starts
    // within one callback's worth (160 samples) of the tone's onset at 8 000.
    ASSERT_GT(speech.size(), 4800u + 16000u);
    std::optional<size_t> at;
    // The tone starts at 24000 / 48000 = 0.5 s, sample 8000 at 16 kHz; less the 4800 of pre-roll
    // that is 3200, so offsets 3000 to 3399 are tried.
    for (size_t o = 8000 - 4800 - 200; o < 8000 - 4800 + 200 && !at; ++o)
        if (std::equal(speech.begin(), speech.begin() + 4800 + 16000, reference.begin() + static_cast<long>(o)))
            at = o;
    ASSERT_TRUE(at) << "the speech is not a stretch of the 16 kHz signal";
    // Together these two put the offset between 3041 and 3200: the kept block does not start after
    // the onset, and starts less than 160 samples before it.
    EXPECT_LE(*at + 4800, 8000u);
    EXPECT_GT(*at + 4800 + 160, 8000u);
    // 300 ms + 1 s + 3 s is 68800 samples; the last second of the quiet is not kept. The tolerance
    // of 1000 is 62.5 ms, for block edges.
    EXPECT_NEAR(static_cast<double>(speech.size()), 4800 + 16000 + 48000, 1000);

    EXPECT_TRUE(logs.contains(Level::Info, "Audio stream started"));
    // The capture thread reports speech changes on its next tick.
    EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, "VAD: speech started"); }));
    EXPECT_TRUE(eventually(
        [&] { return logs.contains(Level::Info, "VAD: speech ended (3000ms of silence, thr=0.0160)"); }));
    EXPECT_TRUE(logs.contains(Level::Info, "ms after the start was asked for"));
    EXPECT_TRUE(logs.contains(Level::Info, fmt::format("Audio capture stopped, {} samples ({:.1f}s)", speech.size(),
                                                       speech.size() / 16000.0)));
    // Stop leaves the wire copy for the live stream and finalization.
    EXPECT_EQ(view.native_len(), left.size());
    EXPECT_FALSE(rig.st().stream_live.load());
    EXPECT_EQ(rig.device->streams_open(), 0);
}

TEST_F(AudioCaptureTest, SecondStartWhileRecordingChangesNothing) {
    Rig rig(input_config(16000, 1));
    ASSERT_TRUE(rig.handle.start());
    ASSERT_TRUE(rig.live());
    const uint64_t generation = rig.st().generation.load();
    // The repeated start reports success, yet the unchanged generation and the single built stream
    // show that the running capture was left alone.
    EXPECT_TRUE(rig.handle.start());
    EXPECT_EQ(rig.st().generation.load(), generation);
    rig.handle.stop();
    EXPECT_EQ(rig.device->streams_built(), 1);
}

TEST_F(AudioCaptureTest, StopWithoutStartIsConfirmedAtOnce) {
    LogCapture logs(Level::Info);
    // A stop that waited for a confirmation would take the whole minute.
    Rig rig(input_config(16000, 1), fast(60s));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.handle.stop().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_TRUE(logs.contains(Level::Info, "Audio capture stopped, 0 samples (0.0s)"));
    EXPECT_FALSE(logs.contains(Level::Warn, "did not confirm"));
}

TEST_F(AudioCaptureTest, EmptyStopSaysWhyNothingWasKept) {
    struct Case {
        const char* what;
        std::vector<float> signal;
        std::string line;
    };
    const Case cases[] = {
        {"silence", std::vector<float>(16000, 0.0f),
         "[audio] nothing was kept: the loudest frame was rms 0.0000, the speech threshold 0.0160 — the microphone "
         "delivered silence"},
        {"quiet sound", tone(16000, 0.005f),
         "[audio] nothing was kept: the loudest frame was rms 0.0050, the speech threshold 0.0160 — sound came in, but "
         "too quiet to count as speech"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs(Level::Info);
        Rig rig(input_config(16000, 1));
        rig.device->play(c.signal);
        ASSERT_TRUE(rig.handle.start());
        ASSERT_TRUE(rig.device->wait_played());
        EXPECT_TRUE(rig.handle.stop().empty());
        EXPECT_EQ(count_containing(logs.messages(Level::Info), c.line), 1u);
    }
}

// Pins the limits: 0.00009 is still silence while 0.0001 is sound, and a peak equal to the
// threshold is too quiet, so only a peak above it is called speech that was too short.
TEST_F(AudioCaptureTest, EmptyStopReasonFollowsThePeakAgainstTheThreshold) {
    struct Case {
        float peak, threshold;
        std::string_view reason;
    };
    const Case cases[] = {
        {0.0f, 0.016f, "the microphone delivered silence"},
        {0.00009f, 0.016f, "the microphone delivered silence"},
        {0.0001f, 0.016f, "sound came in, but too quiet to count as speech"},
        {0.016f, 0.016f, "sound came in, but too quiet to count as speech"},
        {0.0161f, 0.016f, "speech crossed the threshold but was too short to keep"},
    };
    for (const Case& c : cases) EXPECT_EQ(audio::empty_stop_reason(c.peak, c.threshold), c.reason) << c.peak;
}

// Counted from the first start, the stop gives up at about 2 s and the second start at about 4 s.
// An open of 3 s ends between the two, so that start succeeds; one of 6 s is still running, so it
// fails.
TEST_F(AudioCaptureTest, SlowStopIsCarriedToTheNextStart) {
    struct Case {
        std::chrono::milliseconds open_delay;
        bool next_start_succeeds;
    };
    // The stop gives up after 2 s; the next start waits 2 s more for the
    // late confirmation, which comes when the thread finishes opening (a
    // second either side of the open, for a loaded machine).
    for (const Case c : {Case{3000ms, true}, Case{6000ms, false}}) {
        SCOPED_TRACE(c.open_delay.count());
        LogCapture logs(Level::Info);
        Rig rig(input_config(16000, 1), fast(2000ms));
        rig.device->set_build_delay(c.open_delay);
        ASSERT_TRUE(rig.handle.start());
        EXPECT_TRUE(rig.handle.stop().empty());
        EXPECT_EQ(count_containing(logs.messages(Level::Warn),
                                   "[audio] the audio thread did not confirm the stop within 2s — the next start "
                                   "waits for it"),
                  1u);
        EXPECT_FALSE(rig.st().stream_live.load());

        const uint64_t generation = rig.st().generation.load();
        rig.device->set_build_delay(0ms);
        auto second = rig.handle.start();
        if (c.next_start_succeeds) {
            ASSERT_TRUE(second) << second.error();
            EXPECT_EQ(rig.st().generation.load(), generation + 1);
            EXPECT_TRUE(rig.live());
            rig.handle.stop();
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error(), "the microphone is still busy stopping the last recording");
            EXPECT_EQ(rig.st().generation.load(), generation);  // nothing was reset
            EXPECT_FALSE(rig.st().recording.load());
            // Once the thread is free again, starts work.
            ASSERT_TRUE(eventually([&] { return rig.handle.start().has_value(); }));
            rig.handle.stop();
        }
    }
}

// A format read once is kept for later opens. The first start uses the one the warm read; after
// the device changes, the second start has the kept format refused, reads the new one and opens in
// the same start.
TEST_F(AudioCaptureTest, KeptFormatThatNoLongerOpensIsReadAgainOnce) {
    LogCapture logs(Level::Info);
    Rig rig(input_config(48000, 1));
    rig.handle.warm();
    ASSERT_TRUE(eventually([&] { return logs.contains(Level::Info, "the microphone's path is warm"); }));
    EXPECT_TRUE(logs.contains(Level::Info, "— nothing is recording"));
    // The warm opened the device once and closed it unstarted.
    EXPECT_EQ(rig.device->streams_built(), 1);
    EXPECT_EQ(rig.device->streams_open(), 0);

    ASSERT_TRUE(rig.handle.start());
    ASSERT_TRUE(rig.live());
    rig.handle.stop();
    EXPECT_EQ(count_containing(logs.messages(Level::Info), ", kept, build+play"), 1u);

    // The device now runs at another rate: the kept format fails once.
    rig.device->set_config(input_config(44100, 1));
    ASSERT_TRUE(rig.handle.start());
    ASSERT_TRUE(rig.live());
    rig.handle.stop();
    EXPECT_EQ(count_containing(logs.messages(Level::Warn),
                               "[audio] the kept input format did not open (the device does not support 48000Hz, 1 "
                               "channels, F32) — reading it again"),
              1u);
    EXPECT_EQ(count_containing(logs.messages(Level::Info), "[audio] stream up in"), 1u);
    EXPECT_EQ(count_containing(logs.messages(Level::Info), "Audio stream started"), 2u);
    EXPECT_EQ(rig.device->streams_built(), 3);  // the warm's and the two starts'
}

// The failures come up on the capture thread, so start has already returned success. The error
// shows as a log line and as recording going false, and the thread, even after an exception, must
// survive to serve the next start.
TEST_F(AudioCaptureTest, OpenFailuresAreLoggedAndTheThreadGoesOn) {
    struct Case {
        const char* what;
        bool no_device;
        std::optional<std::string> build_error, throw_text;
        std::string line;
    };
    const Case cases[] = {
        {"no device", true, {}, {}, "Failed to start audio stream: No default input device found"},
        {"build fails", false, "device busy", {}, "Failed to start audio stream: device busy"},
        {"exception", false, {}, "boom", "Audio thread panic: boom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs(Level::Info);
        Rig rig(input_config(16000, 1));
        if (c.no_device) rig.host->set_device(nullptr);
        rig.device->fail_build(c.build_error);
        rig.device->throw_on_build(c.throw_text);
        ASSERT_TRUE(rig.handle.start());  // the open happens on the thread
        ASSERT_TRUE(eventually([&] { return logs.contains(Level::Error, c.line); }));
        EXPECT_FALSE(rig.st().recording.load());
        EXPECT_FALSE(rig.st().stream_live.load());
        rig.handle.stop();

        // The same thread opens the stream once the device behaves.
        rig.host->set_device(rig.device);
        rig.device->fail_build(std::nullopt);
        rig.device->throw_on_build(std::nullopt);
        ASSERT_TRUE(rig.handle.start());
        EXPECT_TRUE(rig.live());
        rig.handle.stop();
    }
}

TEST_F(AudioCaptureTest, WarmWithoutADeviceWarnsAndWarmDuringARecordingDoesNothing) {
    LogCapture logs(Level::Info);
    Rig rig(input_config(16000, 1));
    rig.host->set_device(nullptr);
    rig.handle.warm();
    ASSERT_TRUE(eventually([&] {
        return logs.contains(Level::Warn, "[audio] could not warm the microphone's path: No default input device found");
    }));

    rig.host->set_device(rig.device);
    ASSERT_TRUE(rig.handle.start());
    ASSERT_TRUE(rig.live());
    // Read once the stream is live, so the start's own reads are not mistaken for the warm's.
    const int reads = rig.device->config_reads();
    rig.handle.warm();
    // Ten ticks of 5 ms, time for the thread to take up a warm if it were going to act on it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.device->config_reads(), reads);
    rig.handle.stop();
}

// The error ends the recording without a stop, but the samples taken before it stay for the stop
// to return. The tone is loud from its first sample, so there is no quiet to cut and all 4800 are
// kept, 0.3 s.
TEST_F(AudioCaptureTest, StreamErrorEndsTheRecordingAndStopStillReturns) {
    LogCapture logs(Level::Info);
    Rig rig(input_config(16000, 1));
    rig.device->play(tone(16000, 0.2f));
    rig.device->error_after(10, "the device was unplugged");
    ASSERT_TRUE(rig.handle.start());
    ASSERT_TRUE(eventually([&] { return logs.contains(Level::Error, "Audio stream error: the device was unplugged"); }));
    EXPECT_FALSE(rig.st().recording.load());
    const auto speech = rig.handle.stop();
    EXPECT_EQ(speech.size(), 4800u);  // ten buffers of 480
    EXPECT_EQ(rig.device->streams_open(), 0);
}

// Releasing moves the generation on as a start does, which is what turns the earlier view stale;
// capacities of zero show that the memory was given back, not just cleared.
TEST_F(AudioCaptureTest, ReleaseFreesTheBuffersOnceNobodyNeedsThem) {
    Rig rig(input_config(16000, 1));
    rig.device->play(tone(8000, 0.2f));
    ASSERT_TRUE(rig.handle.start());
    const audio::Capture view = rig.handle.capture();
    ASSERT_TRUE(rig.device->wait_played());
    rig.handle.stop();
    ASSERT_EQ(view.native_len(), 8000u);

    const uint64_t generation = rig.st().generation.load();
    rig.st().release_capture(false);
    EXPECT_EQ(rig.st().generation.load(), generation + 1);
    EXPECT_EQ(rig.st().speech.lock()->samples.capacity(), 0u);
    EXPECT_EQ(rig.st().preview.lock()->samples.capacity(), 0u);
    EXPECT_EQ(rig.st().native.lock()->target, 0u);
    EXPECT_EQ(rig.st().device_rate.load(), 0u);
    // The view of the released capture reads nothing, and says so.
    EXPECT_EQ(view.native_len(), 0u);
    EXPECT_EQ(view.device_rate(), 0u);
    EXPECT_FALSE(view.read_native(0, 100));
    // Even an empty range is refused here: no value means the capture is gone, while an empty
    // vector means there was nothing in that range.
    EXPECT_FALSE(view.read_native(0, 0));
}

TEST_F(AudioCaptureTest, ReleaseWaitsForARunningStopAndSkipsANewerDictation) {
    Rig rig(input_config(16000, 1));
    ASSERT_TRUE(rig.handle.start());
    ASSERT_TRUE(rig.live());
    rig.handle.stop();

    // Asked while a start or stop holds the lock: deferred to the thread.
    uint64_t generation = rig.st().generation.load();
    {
        std::lock_guard busy(rig.st().start_stop);
        // This thread holds start_stop, so a release that waited for the lock would hang here. It
        // must only set release_pending and return, leaving the work to the capture thread.
        rig.st().release_capture(false);
        EXPECT_TRUE(rig.st().release_pending.load());
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(rig.st().generation.load(), generation);
    }
    ASSERT_TRUE(eventually([&] { return !rig.st().release_pending.load(); }));
    EXPECT_EQ(rig.st().generation.load(), generation + 1);

    // Asked when a newer dictation records: nothing happens.
    ASSERT_TRUE(rig.handle.start());
    generation = rig.st().generation.load();
    // Dropping the buffers now would lose the running dictation, so the generation and the speech
    // reserve must stay as they are.
    rig.st().release_capture(false);
    EXPECT_EQ(rig.st().generation.load(), generation);
    EXPECT_GE(rig.st().speech.lock()->samples.capacity(), audio::kSpeechReserve);
    rig.handle.stop();
}

TEST_F(AudioCaptureTest, ReleaseWaitsForAnUnconfirmedStop) {
    Rig rig(input_config(16000, 1), fast(100ms));
    // The open takes four times the 100 ms stop wait, so the stop returns while the thread is
    // still inside the open.
    rig.device->set_build_delay(400ms);
    ASSERT_TRUE(rig.handle.start());
    rig.handle.stop();  // gives up after 100 ms
    const uint64_t generation = rig.st().generation.load();
    // Deferred although nobody holds the lock: the unconfirmed stop means the thread has not yet
    // let go of the capture.
    rig.st().release_capture(false);
    EXPECT_TRUE(rig.st().release_pending.load());
    EXPECT_EQ(rig.st().generation.load(), generation);
    // The thread answers the stop after the slow open and then runs the release.
    ASSERT_TRUE(eventually([&] { return rig.st().generation.load() == generation + 1; }));
    EXPECT_FALSE(rig.st().release_pending.load());
}

// A view carries the generation it was taken in. It stays readable after its own stop, and the
// next start ends that, so a late reader does not get another dictation's samples.
TEST_F(AudioCaptureTest, ViewOfAnEarlierDictationSeesNothing) {
    Rig rig(input_config(16000, 1));
    rig.device->play(tone(1600, 0.2f));
    ASSERT_TRUE(rig.handle.start());
    const audio::Capture first = rig.handle.capture();
    ASSERT_TRUE(rig.device->wait_played());
    rig.handle.stop();
    EXPECT_EQ(first.native_len(), 1600u);
    ASSERT_TRUE(rig.handle.start());
    EXPECT_EQ(first.native_len(), 0u);
    EXPECT_FALSE(first.read_native(0, 10));
    EXPECT_FLOAT_EQ(first.levels().first, 0.016f);
    EXPECT_EQ(first.levels().second, 1.0f);
    rig.handle.stop();
}

TEST_F(AudioCaptureTest, HandleWithoutAThreadRefusesToStart) {
    AudioHandle handle;
    // A default-made handle has state but no thread. The samples are put in so that the refused
    // start has something to release; the zero capacity below shows that it did.
    handle.state().speech.lock()->samples = {0.5f, 0.25f};
    auto started = handle.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the audio thread is not running");
    EXPECT_FALSE(handle.state().recording.load());
    EXPECT_EQ(handle.state().speech.lock()->samples.capacity(), 0u);  // released
    EXPECT_TRUE(handle.stop().empty());
}

// No stop is called: the last handle going must be enough to end the thread and close its stream.
// The device is held outside the block so that it can still be asked afterwards.
TEST_F(AudioCaptureTest, ThreadClosesTheStreamWhenTheLastHandleGoes) {
    std::shared_ptr<ScriptedDevice> device;
    {
        Rig rig(input_config(16000, 1));
        device = rig.device;
        rig.device->set_silence_after(true);
        rig.device->set_speed(1.0);
        ASSERT_TRUE(rig.handle.start());
        ASSERT_TRUE(rig.live());
        EXPECT_EQ(device->streams_open(), 1);
        AudioHandle copy = rig.handle;  // copies keep the thread
    }
    EXPECT_TRUE(eventually([&] { return device->streams_open() == 0; }));
}

}  // namespace

}  // namespace audio_capture_test
