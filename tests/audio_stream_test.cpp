// The input stream and its data handler, opened directly on a scripted
// device (no capture thread).
#include "audio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/log_capture.h"
#include "support/scripted_audio.h"

namespace {

namespace ai = platform::audio_input;
using audio::SharedAudioState;
using testsupport::input_config;
using testsupport::LogCapture;
using testsupport::ScriptedDevice;
using Level = logging::Level;

// A state ready for audio: buffers reserved, the stream live and recording.
std::shared_ptr<SharedAudioState> live_state(float gain = 1.0f) {
    auto st = std::make_shared<SharedAudioState>();
    // The timeout of 3 s becomes a hangover of 48 000 samples at 16 kHz; the gain is clamped to
    // 0.5 to 8, so the gains used in these tests pass through unchanged.
    st->apply_settings(0.5f, gain, 3.0f);
    // Room is reserved up front so that appends up to that size don't reallocate while the
    // buffer's lock is held.
    for (auto* b : {&st->speech, &st->preview}) b->lock()->samples.reserve(audio::kSpeechReserve);
    st->recent.lock()->reserve(audio::kRecentReserve);
    // Both flags must be set before audio arrives: the handler drops a buffer if either is false.
    st->stream_live = true;
    st->recording = true;
    return st;
}

// Reads the total and copies the samples under one lock, so the range always matches what is
// stored even while a device thread is still pushing.
std::vector<float> wire_copy(SharedAudioState& st) {
    auto c = st.native.lock();
    std::vector<float> out;
    c->copy_range(0, c->total, out);
    return out;
}

// Lays the values out as the bytes a device would deliver, in the machine's own byte order. The
// caller names T, which fixes the width: four int16_t values give 8 bytes.
template <class T>
std::vector<unsigned char> raw(std::initializer_list<T> values) {
    std::vector<unsigned char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// The format cache outlives a single test, so it is emptied before each one; otherwise a format
// read in an earlier test could answer for a device here.
class AudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override { audio::clear_format_cache(); }
};

// Integers are scaled to the range from -1 up to just below 1, then each frame is averaged. The
// I16 frame 1000, -1000 gives 0; U16 is centred on 32768 first, so 0 gives -1 and 65535 gives
// 32767 / 32768.
TEST_F(AudioStreamTest, SampleTypesAreConvertedAndMixedToMono) {
    struct Case {
        const char* what;
        ai::InputConfig format;
        std::vector<unsigned char> bytes;
        std::vector<float> mono;
    };
    const Case cases[] = {
        {"stereo I16", input_config(16000, 2, ai::SampleFormat::I16), raw<int16_t>({1000, -1000, 32767, 32767}),
         {0.0f, 32767.0f / 32768.0f}},
        {"mono U16", input_config(16000, 1, ai::SampleFormat::U16), raw<uint16_t>({0, 32768, 65535}),
         {-1.0f, 0.0f, 32767.0f / 32768.0f}},
        {"stereo F32", input_config(16000, 2), raw<float>({0.5f, 0.25f, -1.0f, 1.0f}), {0.375f, 0.0f}},
        {"three channels", input_config(16000, 3), raw<float>({0.3f, 0.3f, 0.3f}), {0.3f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = live_state();
        auto device = std::make_shared<ScriptedDevice>(c.format);
        device->play_raw(c.bytes);
        auto stream = audio::open_stream(*device, c.format, st);
        ASSERT_TRUE(stream) << stream.error();
        // Buffers are delivered on the device's own thread, so the results are read only after the
        // whole script has been played.
        ASSERT_TRUE(device->wait_played());
        const auto wire = wire_copy(*st);
        ASSERT_EQ(wire.size(), c.mono.size());
        for (size_t i = 0; i < wire.size(); ++i) EXPECT_NEAR(wire[i], c.mono[i], 1e-7f) << i;
        // At 16 kHz the same samples reach the detector's tail unchanged.
        EXPECT_EQ(*st->recent.lock(), wire);
        EXPECT_EQ(st->device_rate.load(), 16000u);
    }
}

// The last frame has only one of its two samples. It yields 0.8 / 2 = 0.4, not 0.8, so a missing
// channel counts as silence.
TEST_F(AudioStreamTest, FrameCutShortIsStillDividedByTheFullChannelCount) {
    auto st = live_state();
    // Called without open_stream, the handler needs its wire copy prepared by hand: reset plans
    // segments of 100 samples up to a cap of 1000, and the top-up then supplies the spares.
    // Without spares the pushed samples would be dropped.
    st->native.lock()->reset(100, 1000);
    audio::top_up_native_buffer(*st);
    audio::InputHandler handler(st, 16000, 2);
    const std::vector<float> buffer = {0.5f, 0.5f, 0.8f};
    handler.on_data<float>(buffer);
    EXPECT_EQ(wire_copy(*st), (std::vector<float>{0.5f, 0.4f}));
}

TEST_F(AudioStreamTest, GainIsLimitedSoThePeakStaysBelowFullScale) {
    struct Case {
        float gain;
        float peak_in;
        float peak_out;
    };
    // 2 × 0.6 would clip: the gain drops to 0.95 / 0.6. A near-silent
    // buffer gets the whole gain; a gain of 1 or less changes nothing.
    const Case cases[] = {{2.0f, 0.6f, 0.95f}, {2.0f, 0.00005f, 0.0001f}, {0.5f, 0.6f, 0.6f}, {3.0f, 0.2f, 0.6f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gain << " " << c.peak_in);
        auto st = live_state(c.gain);
        st->native.lock()->reset(16000, 16000);
        audio::top_up_native_buffer(*st);
        audio::InputHandler handler(st, 16000, 1);
        std::vector<float> buffer(160, 0.0f);
        buffer[10] = c.peak_in;
        // A second, smaller sample of opposite sign shows that one factor scales the whole buffer:
        // with gain 2 and a peak of 0.6, -0.3 becomes -0.475 rather than being doubled to -0.6.
        buffer[20] = -c.peak_in / 2;
        handler.on_data<float>(buffer);
        auto recent = st->recent.lock();
        // At 16 kHz nothing is resampled, so 160 samples in give 160 out and the indexes 10 and 20
        // still match.
        ASSERT_EQ(recent->size(), 160u);
        EXPECT_NEAR((*recent)[10], c.peak_out, 1e-6f);
        EXPECT_NEAR((*recent)[20], -c.peak_out / 2, 1e-6f);
        // The wire copy keeps the device's own level.
        EXPECT_EQ(wire_copy(*st)[10], c.peak_in);
    }
}

TEST_F(AudioStreamTest, NothingIsProcessedUnlessLiveAndRecording) {
    // Each flag is turned off alone, so neither is enough by itself. The stream still opens and
    // plays its script to the end; the empty buffers therefore come from the handler's check, not
    // from a lack of audio.
    for (const auto& [live, recording] : {std::pair{true, false}, std::pair{false, true}}) {
        SCOPED_TRACE(testing::Message() << live << recording);
        auto st = live_state();
        st->stream_live = live;
        st->recording = recording;
        auto device = std::make_shared<ScriptedDevice>(input_config(48000, 1));
        device->play(std::vector<float>(4800, 0.5f));
        auto stream = audio::open_stream(*device, input_config(48000, 1), st);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(device->wait_played());
        EXPECT_EQ(st->native.lock()->total, 0u);
        EXPECT_TRUE(st->recent.lock()->empty());
        EXPECT_EQ(st->first_audio_ms.load(), 0u);
    }
}

// The format is checked before open_stream touches the device or the shared state: no stream is
// built, and the wire copy's target stays 0. The rate limit is separate from the check for zero
// and has its own message.
TEST_F(AudioStreamTest, UnusableFormatsFailBeforeAnythingIsBuilt) {
    struct Case {
        ai::InputConfig format;
        std::string error;
    };
    const Case cases[] = {
        {input_config(48000, 0), "the input device reported an unusable format: 48000Hz, 0 channels"},
        {input_config(0, 2), "the input device reported an unusable format: 0Hz, 2 channels"},
        {input_config(500000, 1), "the input device reported an unusable rate: 500000Hz (above 384000Hz)"},
        {input_config(48000, 1, ai::SampleFormat::I32), "Unsupported sample format: I32"},
        {input_config(48000, 1, ai::SampleFormat::F64), "Unsupported sample format: F64"},
        {input_config(48000, 1, ai::SampleFormat::U8), "Unsupported sample format: U8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto st = live_state();
        auto device = std::make_shared<ScriptedDevice>(c.format);
        auto stream = audio::open_stream(*device, c.format, st);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), c.error);
        EXPECT_EQ(device->streams_built(), 0);
        EXPECT_EQ(st->native.lock()->target, 0u);  // the wire copy stays unsized
    }
}

TEST_F(AudioStreamTest, OpeningSizesTheWireCopyAndLogsTheFormat) {
    LogCapture logs;
    auto st = live_state();
    auto device = std::make_shared<ScriptedDevice>(input_config(44100, 2, ai::SampleFormat::I16));
    auto stream = audio::open_stream(*device, input_config(44100, 2, ai::SampleFormat::I16), st);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(logs.contains(Level::Info, "Input device: 44100Hz, 2 channels, I16"));
    auto c = st->native.lock();
    // A segment holds five seconds at the device's rate, here 220 500 samples. The target counts
    // segments, so 122 of them cover 610 s whatever the rate; only two are allocated on opening,
    // and later top-ups add the rest.
    EXPECT_EQ(c->segment_len, 5u * 44100u);
    EXPECT_EQ(c->target, 122u);
    EXPECT_EQ(c->spares.size(), 2u);
    EXPECT_EQ(st->device_rate.load(), 44100u);
}

// Failing to build and failing to start end in the same state. The wire copy is sized before the
// build, so its target is already 122, but the device rate is published only on success. A stream
// that was built and then refused to play is closed again.
TEST_F(AudioStreamTest, BuildOrStartFailureReturnsTheLibrarysText) {
    for (bool at_play : {false, true}) {
        SCOPED_TRACE(at_play);
        auto st = live_state();
        auto device = std::make_shared<ScriptedDevice>(input_config(48000, 1));
        if (at_play) device->fail_play("device busy");
        else device->fail_build("no such stream");
        auto stream = audio::open_stream(*device, input_config(48000, 1), st);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), at_play ? "device busy" : "no such stream");
        EXPECT_EQ(st->device_rate.load(), 0u);
        EXPECT_EQ(st->native.lock()->target, 122u);  // sized and empty
        EXPECT_EQ(device->streams_open(), 0);
    }
}

TEST_F(AudioStreamTest, StreamErrorStopsTheCapture) {
    LogCapture logs;
    auto st = live_state();
    // Set by hand so that the check at the end sees the error clear it, along with the live and
    // recording flags.
    st->speaking = true;
    auto device = std::make_shared<ScriptedDevice>(input_config(48000, 1));
    // One second of audio, or 100 buffers of 480 samples. The error comes after the third, so
    // exactly 1440 samples may reach the wire copy.
    device->play(std::vector<float>(48000, 0.1f));
    device->error_after(3, "the device was unplugged");
    auto stream = audio::open_stream(*device, input_config(48000, 1), st);
    ASSERT_TRUE(stream);
    // Three delivered buffers don't yet mean that the error has been handled. Destroying the
    // stream waits for the device's thread, and only then are the log and the flags settled.
    ASSERT_TRUE(device->wait_buffers(3));
    (*stream).reset();  // joins the device's thread
    EXPECT_TRUE(logs.contains(Level::Error, "Audio stream error: the device was unplugged"));
    EXPECT_FALSE(st->stream_live.load());
    EXPECT_FALSE(st->recording.load());
    EXPECT_FALSE(st->speaking.load());
    EXPECT_EQ(st->native.lock()->total, 3u * 480u);
}

TEST_F(AudioStreamTest, FormatCacheIsKeptPerDeviceName) {
    auto device = std::make_shared<ScriptedDevice>(input_config(48000, 2));
    auto first = audio::input_format(*device);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->kept);
    auto second = audio::input_format(*device);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->kept);
    EXPECT_EQ(second->format, input_config(48000, 2));
    // Two requests but one read of the device: the second answer came from the cache.
    EXPECT_EQ(device->config_reads(), 1);

    // Another device, a device without a name, and an emptied cache all read afresh.
    auto other = std::make_shared<ScriptedDevice>(input_config(16000, 1));
    EXPECT_FALSE(audio::input_format(*other)->kept);
    // The first nameless request shows that the entry stored under the old name is not used; the
    // second shows that a result without a name is not stored either.
    other->set_name(std::nullopt);
    EXPECT_FALSE(audio::input_format(*other)->kept);
    EXPECT_FALSE(audio::input_format(*other)->kept);
    audio::clear_format_cache();
    EXPECT_FALSE(audio::input_format(*device)->kept);

    device->fail_config("the device vanished");
    // The request just above filled the cache again, so it must be emptied once more; otherwise
    // the kept format would be returned and the failing read never reached.
    audio::clear_format_cache();
    auto failed = audio::input_format(*device);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the device vanished");
}

}  // namespace
