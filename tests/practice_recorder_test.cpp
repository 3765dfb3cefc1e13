// The practice recorder: the WAV it uploads, its level loop on a clock the
// test moves, and its commands against a microphone the test feeds by hand
// and the fake platform.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "desktop_words.h"
#include "auth.h"
#include "meeting/capture.h"
#include "platform/audio_input.h"
#include "practice.h"
#include "support/auth_env.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/scripted_audio.h"
#include "support/temp_home.h"

namespace practice_recorder_test {

namespace {

namespace ai = platform::audio_input;
namespace cap = meeting::capture;
using namespace std::chrono_literals;
using testsupport::AuthEnv;
using testsupport::eventually;
using testsupport::ServerRequest;
using testsupport::ServerResponse;
using Json = nlohmann::ordered_json;

// Also the answer to an upload while a recording is still running, or when the stopped one has no
// samples.
const std::string kNothing = "Nothing recorded yet.";
const std::string kRunning = "A recording is already running.";
// As the pages read it on this desktop.
const std::string kNoMic = desktop_words::say(
    "Tovira can\u2019t hear your microphone. Check Microphone in System Settings \u203a Privacy & Security.");

// One frame by default. The tests below count it as 800 samples, which is 50 ms at 16 kHz.
std::vector<float> constant(float value, size_t n = cap::kFrameSamples) { return std::vector<float>(n, value); }

// Each byte passes through uint8_t because char may be signed. Without that, the low byte of 32767
// (FF 7F) would widen to -1 and overwrite the high byte.
int16_t le16(const std::string& bytes, size_t at) {
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}
// Goes from the highest byte down, so the bytes 80 3E 00 00 give 0x3E80 = 16000.
uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

}  // namespace

// ---- The WAV ------------------------------------------------------------------------

TEST(PracticeRecorderWav, QuantisesClampedScaledAndRoundedHalfAwayFromZero) {
    // Clamping to the range -1 to 1 comes before scaling by 32767, so the infinities land on the
    // limits. NaN has no place in that range and must become 0.
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float sample;
        int16_t expected;
    } cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {1.0f, 32767},
        {1.5f, 32767},           // clamped first
        {-1.0f, -32767},         // never -32768
        {-1.5f, -32767},
        {0.5f, 16384},           // 16383.5, away from zero
        {-0.5f, -16384},
        {0.25f, 8192},           // 8191.75
        {1.0f / 32767.0f, 1},
        {0.4f / 32767.0f, 0},
        {std::nanf(""), 0},
        {-std::nanf(""), 0},
        {inf, 32767},
        {-inf, -32767},
    };
    for (const auto& c : cases) EXPECT_EQ(practice::quantize(c.sample), c.expected) << c.sample;
}

TEST(PracticeRecorderWav, AStandardHeaderThatASoundLibraryReads) {
    // Picked so that rounding, clamping and NaN each pass through the encoder as well: 0.5 becomes
    // 16384, -1.5 becomes -32767 and NaN becomes 0.
    const std::vector<float> samples = {0.0f, 0.5f, -1.5f, std::nanf(""), 0.25f};
    const std::string wav = practice::encode_wav(samples);
    ASSERT_EQ(wav.size(), 44u + 2 * samples.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 + 10 - 8 = 46.
    EXPECT_EQ(le32(wav, 4), 36u + 10u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(le16(wav, 20), 1);  // PCM
    EXPECT_EQ(le16(wav, 22), 1);  // mono
    EXPECT_EQ(le32(wav, 24), 16000u);
    // Bytes per second: 16000 samples of 2 bytes each. The block size and the bits per sample
    // below must agree with it.
    EXPECT_EQ(le32(wav, 28), 32000u);
    EXPECT_EQ(le16(wav, 32), 2);
    EXPECT_EQ(le16(wav, 34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 40), 10u);
    const std::vector<int16_t> expected = {0, 16384, -32767, 0, 8192};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(le16(wav, 44 + 2 * i), expected[i]) << i;

    // An independent reader agrees.
    testsupport::TempDir dir;
    const auto path = dir.path() / "answer.wav";
    testsupport::write_file(path, wav);
    const auto read = testsupport::read_wav(path);
    EXPECT_EQ(read.rate, 16000u);
    EXPECT_EQ(read.channels, 1u);
    ASSERT_EQ(read.samples.size(), expected.size());
    // The reader gives floats, and multiplying by 32768 brings back the stored integers, although
    // the encoder scales by 32767. Rounding absorbs the float error.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(std::lround(read.samples[i] * 32768.0f), expected[i]) << i;

    // No samples still give a complete header.
    EXPECT_EQ(practice::encode_wav({}).size(), 44u);
}

// ---- The level loop ---------------------------------------------------------------

namespace {

// One run of the recorder loop on its own thread, with the levels it reports.
struct Loop {
    // start moves the receiver into the thread, so it can be called only once for each Loop. The
    // sender stays here, and a test can drop it to close the channel.
    std::pair<cap::FrameSender, cap::FrameReceiver> channel = cap::make_frame_channel();
    practice::Flag stop = cap::make_stop_flag();
    practice::Flag paused = cap::make_stop_flag();
    practice::SampleListRef samples = std::make_shared<practice::SampleList>();
    // Guards levels, which the recorder thread appends to while the test reads. The samples carry
    // a mutex of their own.
    std::mutex mutex;
    std::vector<float> levels;
    std::thread thread;

    // The thread keeps a pointer to this Loop, so the object must stay in place until the thread
    // is joined. The lambda is mutable because the receiver is moved on out of its capture.
    void start(practice::Now now) {
        thread = std::thread([this, now, frames = std::move(channel.second)]() mutable {
            practice::run_recorder(
                std::move(frames), stop, paused, samples,
                [this](float level) {
                    std::lock_guard lock(mutex);
                    levels.push_back(level);
                },
                now);
        });
    }
    // The flag is raised before the join, or the join could wait for a loop that has no reason to
    // end. This also covers a test that leaves early on a failed assertion; one that has already
    // joined is skipped by the joinable check.
    ~Loop() {
        stop->store(true);
        if (thread.joinable()) thread.join();
    }
    // A failed assertion here leaves only this helper, and the calling test goes on.
    void send(float value) { ASSERT_EQ(channel.first.try_send({cap::Source::Mic, constant(value)}), chan::TrySend::Sent); }
    // Tells a test that the loop has handled a frame, which it must know before it moves the clock
    // or drops the sender.
    size_t kept() {
        std::lock_guard lock(samples->mutex);
        return samples->samples.size();
    }
    // Returns a copy taken under the lock, so the caller can look at it while the thread adds
    // more.
    std::vector<float> seen() {
        std::lock_guard lock(mutex);
        return levels;
    }
};

}  // namespace

TEST(PracticeRecorderLoop, OneLevelPer100msOfTheClockWhateverTheFrameRateAndAFinalZero) {
    // Atomic because the recorder thread reads the clock while the test moves it.
    std::atomic<int64_t> now_ms{1'000'000};
    Loop loop;
    loop.start([&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); });

    loop.send(0.5f);
    // The frame must be in before the clock moves, or the first report could come without it and
    // show another level.
    ASSERT_TRUE(eventually([&] { return loop.kept() == 800; }));
    now_ms += 99;
    std::this_thread::sleep_for(250ms);  // a few waits run out meanwhile
    EXPECT_TRUE(loop.seen().empty()) << "reported before 100 ms had passed";
    // Completes exactly 100 ms, so the limit itself already counts as due.
    now_ms += 1;
    ASSERT_TRUE(eventually([&] { return loop.seen().size() == 1; }));
    EXPECT_FLOAT_EQ(loop.seen()[0], 0.5f);

    // A burst of frames within the same 100 ms reports nothing more.
    for (int i = 0; i < 20; ++i) loop.send(i % 2 ? 0.25f : -0.25f);
    // The first frame and the burst of 20 make 21 frames, or 16800 samples.
    ASSERT_TRUE(eventually([&] { return loop.kept() == 21 * 800; }));
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(loop.seen().size(), 1u);
    // More than one interval passes at once, yet it yields a single report.
    now_ms += 150;
    ASSERT_TRUE(eventually([&] { return loop.seen().size() == 2; }));
    // The last frame of the burst has i = 19, which is odd, so it holds 0.25. The even frames hold
    // -0.25 and would read the same, since the root mean square drops the sign.
    EXPECT_FLOAT_EQ(loop.seen()[1], 0.25f) << "the root mean square of the last frame";

    // The clock stands still from here on, so the closing zero does not wait for another 100 ms.
    // Joining before the comparison makes sure that the list is complete.
    loop.stop->store(true);
    loop.thread.join();
    EXPECT_EQ(loop.seen(), (std::vector<float>{0.5f, 0.25f, 0.0f}));
}

TEST(PracticeRecorderLoop, PausedFramesAreDroppedAndReadAsSilence) {
    // A clock that moves 100 ms at every look: each pass reports.
    std::atomic<int64_t> now_ms{0};
    Loop loop;
    // The addition returns the new value, so two looks at the clock are at least 100 ms apart.
    loop.start([&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms += 100)); });

    loop.send(0.5f);
    ASSERT_TRUE(eventually([&] { return !loop.seen().empty() && loop.seen().back() == 0.5f; }));
    loop.paused->store(true);
    loop.send(0.5f);
    // The zero has to arrive before the pause is lifted. Otherwise the paused frame might be read
    // only afterwards and be kept.
    ASSERT_TRUE(eventually([&] { return loop.seen().back() == 0.0f; }));
    loop.paused->store(false);
    loop.send(0.25f);
    ASSERT_TRUE(eventually([&] { return loop.seen().back() == 0.25f; }));
    {
        std::lock_guard lock(loop.samples->mutex);
        // Three frames went in and one was paused, which leaves 2 * 800 samples with 0.5 at the
        // front and 0.25 at the back.
        EXPECT_EQ(loop.samples->samples.size(), 1600u) << "the paused frame was kept";
        EXPECT_EQ(loop.samples->samples.front(), 0.5f);
        EXPECT_EQ(loop.samples->samples.back(), 0.25f);
    }
}

TEST(PracticeRecorderLoop, AClosedChannelEndsTheLoopWithAFinalZero) {
    Loop loop;
    loop.start([] { return std::chrono::steady_clock::now(); });
    loop.send(0.5f);
    ASSERT_TRUE(eventually([&] { return loop.kept() == 800; }));
    loop.channel.first.reset();  // the capture thread is gone
    // Nothing has raised the stop flag, so this join returns only if the loop notices the closed
    // channel by itself.
    loop.thread.join();
    ASSERT_FALSE(loop.seen().empty());
    EXPECT_EQ(loop.seen().back(), 0.0f);
    EXPECT_FALSE(loop.stop->load()) << "the loop ended on the channel, not on the flag";
}

// ---- The commands -----------------------------------------------------------------

// A 16 kHz mono float microphone whose blocks the test hands over.
class HandMic : public ai::Device {
public:
    std::expected<std::string, std::string> name() override { return std::string("Hand microphone"); }
    // With this format a block of 800 samples reaches the recorder as one frame with its values
    // unchanged, which the level and WAV checks rely on.
    std::expected<ai::InputConfig, std::string> default_input_config() override {
        return testsupport::input_config(16000, 1);
    }
    std::expected<std::unique_ptr<ai::Stream>, std::string> build_input_stream(const ai::StreamConfig&,
                                                                             ai::SampleFormat, ai::DataCallback data,
                                                                             ai::ErrorCallback) override {
        // The caller owns the stream, and the microphone only keeps a plain pointer to it. The
        // requested config and the error callback are ignored.
        return std::unique_ptr<ai::Stream>(std::make_unique<Stream>(*this, std::move(data)));
    }
    // One block of samples to the open stream; false when none is open.
    bool feed(const std::vector<float>& block) {
        // The lock is held during the callback, so the stream cannot be destroyed in the middle of
        // a block. For the same reason the callback must not open or close a stream, as the mutex
        // is not recursive.
        std::lock_guard lock(mutex_);
        if (!stream_) return false;
        stream_->data(block.data(), block.size());
        return true;
    }
    bool open() {
        std::lock_guard lock(mutex_);
        return stream_ != nullptr;
    }

private:
    // Registers itself with the microphone for as long as it lives, so open() tells whether the
    // recorder still holds the device. It refers to the microphone, which must therefore outlive
    // it.
    struct Stream : ai::Stream {
        Stream(HandMic& mic, ai::DataCallback d) : mic(mic), data(std::move(d)) {
            std::lock_guard lock(mic.mutex_);
            mic.stream_ = this;
        }
        // Waits for a feed in progress, then makes later feeds return false.
        ~Stream() override {
            std::lock_guard lock(mic.mutex_);
            mic.stream_ = nullptr;
        }
        std::expected<void, std::string> play() override { return {}; }
        HandMic& mic;
        ai::DataCallback data;
    };
    std::mutex mutex_;
    Stream* stream_ = nullptr;
};

// Must match the path parts that upload() passes, joined after /v1/practice/.
const std::string kUploadPath = "/v1/practice/speech/sessions/s1/audio";

// Calls the commands by name through the app and observes them from three sides: the answers, the
// practice-level events and the requests that reach the fake platform.
class PracticeRecorderCommands : public ::testing::Test {
protected:
    void SetUp() override {
        env.app.manage(std::make_shared<app::AppState>());
        cap::set_host(std::make_shared<testsupport::OneDeviceHost>(mic));
    }
    void TearDown() override {
        // Comes before the host is reset, so a recording left by a test that ended early lets go
        // of its microphone first. With nothing held it does no harm.
        call("practice_record_discard");
        cap::set_host(nullptr);
    }

    // Separate from SetUp because one test needs an upload while signed out. The token is kept to
    // compare with the bearer that is sent, and the auth state is held until the test ends.
    void sign_in() {
        token = env.seed_session("ann@example.com", true);
        auth_state = auth::AuthState::create();
    }
    testsupport::CommandAnswer call(const std::string& command, Json args = Json::object()) {
        return testsupport::call_command(env.app, command, std::move(args));
    }
    // The value of a call that must succeed.
    Json ok(const std::string& command, Json args = Json::object()) {
        auto answer = call(command, std::move(args));
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }
    // The sentence of a call that must fail.
    std::string refused(const std::string& command, Json args = Json::object()) {
        auto answer = call(command, std::move(args));
        EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.value.dump();
        // An answer that is not a string is dumped as JSON, so a failed comparison shows what came
        // back.
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }
    std::vector<double> levels() {
        std::vector<double> out;
        for (const auto& e : env.events_named("practice-level")) out.push_back(e.payload.get<double>());
        return out;
    }
    // Feeds one frame of `value` and waits until the recorder reported
    // `level` for it (levels reported one after the other must differ).
    void feed_seen(float value, std::optional<float> level = std::nullopt) {
        // The level of a constant frame is its absolute value, so -0.25 is awaited as 0.25. A
        // paused frame needs the level given, as it reads as 0.
        const double expected = level.value_or(std::abs(value));
        ASSERT_TRUE(mic->feed(constant(value)));
        // Only the newest level is compared. After 0.5, a frame of -0.5 would pass at once on the
        // level of the frame before it, without having been handled.
        ASSERT_TRUE(eventually([&] {
            auto l = levels();
            return !l.empty() && std::abs(l.back() - expected) < 1e-6;
        })) << "the level " << expected << " of " << value << " never came";
    }
    // The arguments of an upload to kUploadPath with these header pairs.
    static Json upload(const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        // An array of pairs keeps the order and allows a name twice, which an object could not.
        Json pairs = Json::array();
        for (const auto& [name, value] : headers) pairs.push_back(Json::array({name, value}));
        return Json{{"path", {"speech", "sessions", "s1", "audio"}}, {"headers", std::move(pairs)}};
    }
    std::vector<ServerRequest> uploads() {
        std::vector<ServerRequest> out;
        for (auto& r : env.platform.requests())
            if (r.path == kUploadPath) out.push_back(r);
        return out;
    }

    AuthEnv env;
    std::shared_ptr<HandMic> mic = std::make_shared<HandMic>();
    std::string token;
    std::shared_ptr<auth::AuthState> auth_state;
};

TEST_F(PracticeRecorderCommands, OneRecordingAtATimeWhosePausesLeaveNoGap) {
    EXPECT_EQ(refused("practice_record_stop"), kNothing);
    EXPECT_TRUE(ok("practice_record_pause", {{"paused", true}}).is_null()) << "pausing nothing is no error";
    EXPECT_TRUE(ok("practice_record_start").is_null());
    ASSERT_TRUE(mic->open());
    EXPECT_EQ(refused("practice_record_start"), kRunning);
    feed_seen(0.5f);  // the first start still records

    EXPECT_EQ(refused("practice_record_upload", upload()), kNothing) << "still recording";
    ok("practice_record_pause", {{"paused", true}});
    feed_seen(0.75f, 0.0f);  // a paused frame reads as silence and is not kept
    ok("practice_record_pause", {{"paused", false}});
    feed_seen(0.25f);

    // Two kept frames make 1600 / 16000 = 0.1 s. The paused frame would have raised it to 0.15.
    EXPECT_DOUBLE_EQ(ok("practice_record_stop").get<double>(), 0.1);
    EXPECT_DOUBLE_EQ(ok("practice_record_stop").get<double>(), 0.1) << "a second stop answers the same";
    EXPECT_FALSE(mic->open()) << "the microphone was let go";
    // The zero from the pause cannot satisfy this, because 0.25 was reported after it.
    ASSERT_TRUE(eventually([&] { return !levels().empty() && levels().back() == 0.0; }));

    // A new start drops the held recording.
    EXPECT_TRUE(ok("practice_record_start").is_null());
    // An empty recording is still a held one, so stop answers 0 here and refuses only after the
    // discard.
    EXPECT_DOUBLE_EQ(ok("practice_record_stop").get<double>(), 0.0);
    EXPECT_TRUE(ok("practice_record_discard").is_null());
    EXPECT_EQ(refused("practice_record_stop"), kNothing);
    EXPECT_TRUE(ok("practice_record_discard").is_null()) << "discarding nothing is no error";

    // The quit lets go of a recording still capturing.
    ok("practice_record_start");
    ASSERT_TRUE(mic->open());
    practice::discard_at_quit();
    // Checked without waiting: the microphone must be closed by the time the quit call returns.
    EXPECT_FALSE(mic->open());
    EXPECT_EQ(refused("practice_record_stop"), kNothing);
}

TEST_F(PracticeRecorderCommands, LevelsComeAtMostEvery100msAndEndWithZero) {
    // Taken before the start command, so the measured time covers the whole recording and a slow
    // machine only loosens the limit below.
    const auto began = std::chrono::steady_clock::now();
    ok("practice_record_start");
    // Frames far faster than real time.
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(mic->feed(constant(i % 2 ? 0.5f : -0.5f)));
    std::this_thread::sleep_for(600ms);
    ok("practice_record_stop");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Read straight after the stop without waiting, so the final zero has to be out before the
    // stop command returns.
    const auto l = levels();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), 0.0) << "a final 0";
    // One level for each full 100 ms plus two to spare, one of them for the final zero. A run of
    // 650 ms may have 6 + 2 = 8.
    EXPECT_LE(l.size(), size_t(elapsed.count() / 100 + 2)) << "levels within " << elapsed.count() << " ms";
    // The frames alternate between 0.5 and -0.5, both of which read as 0.5. A 0 can come from a
    // report made before the first frame.
    for (size_t i = 0; i + 1 < l.size(); ++i) EXPECT_TRUE(l[i] == 0.5 || l[i] == 0.0) << l[i];
}

TEST_F(PracticeRecorderCommands, AMicrophoneThatDoesNotStartLeavesNothing) {
    // Replaces the host from SetUp with one that has no device to open.
    cap::set_host(std::make_shared<testsupport::OneDeviceHost>(nullptr));
    EXPECT_EQ(refused("practice_record_start"), kNoMic);
    EXPECT_EQ(refused("practice_record_stop"), kNothing);
    // Not even the closing zero may be sent, since no recording ever began.
    EXPECT_TRUE(env.events_named("practice-level").empty());
}

TEST_F(PracticeRecorderCommands, UploadSendsTheWavWithTheBearerAndThePagesHeadersThenForgetsIt) {
    sign_in();
    env.platform.server().route("POST", kUploadPath, [](const ServerRequest&) {
        return ServerResponse::json(R"({"id":"s1","scoring":"pending"})", 201);
    });
    ok("practice_record_start");
    // Two different levels, so feed_seen can tell the frames apart and the uploaded bytes show
    // their order.
    feed_seen(0.5f);
    feed_seen(-0.25f);
    ASSERT_DOUBLE_EQ(ok("practice_record_stop").get<double>(), 0.1);

    const Json reply = ok("practice_record_upload", upload({{"X-Duration-S", "0.1"}, {"X-Lang", "en"}, {"X-Lang", "de"}}));
    EXPECT_EQ(reply, Json::parse(R"({"id":"s1","scoring":"pending"})"));
    const auto sent = uploads();
    // Guards the access to the first element and shows that the upload was sent once.
    ASSERT_EQ(sent.size(), 1u);
    const ServerRequest& r = sent[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r.header("Content-Type"), "audio/wav");
    EXPECT_EQ(r.header("X-Duration-S"), "0.1");
    // The page's headers come after the program's own, in the page's order,
    // a repeated name appended rather than replaced.
    std::vector<std::string> order;
    // Other headers are left out of the comparison. Values are kept only for the X- names, as the
    // bearer and the content type are checked above.
    for (const auto& [name, value] : r.headers)
        if (name == "Authorization" || name == "Content-Type" || name.starts_with("X-"))
            order.push_back(name + "=" + (name.starts_with("X-") ? value : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"Authorization=", "Content-Type=", "X-Duration-S=0.1", "X-Lang=en",
                                               "X-Lang=de"}));
    ASSERT_EQ(r.body.size(), 44u + 2 * 1600);
    EXPECT_EQ(r.body.substr(0, 4), "RIFF");
    // The four samples are the first and last of each frame, so a lost, swapped or shifted frame
    // would show at index 799 or 800. The value -0.25 * 32767 = -8191.75 rounds to -8192.
    EXPECT_EQ(le16(r.body, 44), 16384);
    EXPECT_EQ(le16(r.body, 44 + 2 * 799), 16384);
    EXPECT_EQ(le16(r.body, 44 + 2 * 800), -8192);
    EXPECT_EQ(le16(r.body, 44 + 2 * 1599), -8192);

    // Uploaded: nothing is held any more.
    EXPECT_EQ(refused("practice_record_stop"), kNothing);
    EXPECT_EQ(refused("practice_record_upload", upload()), kNothing);
}

TEST_F(PracticeRecorderCommands, AFailedUploadKeepsTheRecordingForAnotherTry) {
    ok("practice_record_start");
    feed_seen(0.5f);
    ok("practice_record_stop");

    // Signed out, then signed in for the rest.
    EXPECT_EQ(refused("practice_record_upload", upload()), "Sign in to Tovira first.");
    sign_in();
    // Holds one reply for each request a case expects. The handler takes the front one without
    // checking, so the reply has to be queued before the upload is called.
    std::deque<ServerResponse> replies;
    std::mutex replies_mutex;
    env.platform.server().route("POST", kUploadPath, [&](const ServerRequest&) {
        std::lock_guard lock(replies_mutex);
        auto reply = replies.front();
        replies.pop_front();
        return reply;
    });
    // Cases without a reply must be refused before anything is sent. One bad header refuses the
    // whole upload, even next to a good one such as X-Fine. The prefix is case-sensitive, and a
    // bare X- passes. Of the answers, 204 is refused although it is a success code, and so is a
    // 200 whose body is not JSON.
    const struct {
        std::string what;
        Json args;
        std::optional<ServerResponse> reply;  // none: nothing may be sent
        // The full sentence, or a marker starting with an exclamation mark when part of the
        // wording varies. !unreachable compares only the beginning, and !json looks for the
        // position that the parser reports.
        std::string expected;
    } cases[] = {
        {"a lower-case x", upload({{"X-Fine", "1"}, {"x-lang", "en"}}), std::nullopt,
         "practice upload may not set the x-lang header"},
        {"a header of its own", upload({{"Authorization", "Bearer other"}}), std::nullopt,
         "practice upload may not set the Authorization header"},
        {"an empty name", upload({{"", "v"}}), std::nullopt, "practice upload may not set the  header"},
        {"no path", Json{{"path", Json::array()}, {"headers", Json::array()}}, std::nullopt,
         "not a practice API path: no resource"},
        {"a line break in a value", upload({{"X-Lang", "en\r\nX-Admin: 1"}}), std::nullopt, "!unreachable"},
        {"a space in a name", upload({{"X-My Lang", "en"}}), std::nullopt, "!unreachable"},
        {"204 is not an accepted upload", upload({{"X-", "bare prefix passes"}}), ServerResponse::text("", 204),
         "Couldn\u2019t reach Tovira (204 No Content). Try again."},
        {"the platform's own code", upload(), ServerResponse::json(R"({"error":"too_short"})", 400),
         "That recording is too short. Speak for at least a second."},
        {"no code", upload(), ServerResponse::text("oops", 503),
         "Couldn\u2019t reach Tovira (503 Service Unavailable). Try again."},
        {"an answer that is not JSON", upload(), ServerResponse::text("accepted", 200), "!json"},
    };
    // uploads() grows over the whole loop, so the expected number is carried from case to case and
    // ends at 4.
    size_t expected_sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lock is released before the upload is called. Holding it longer would block the
        // handler, which needs the same mutex to answer.
        if (c.reply) {
            std::lock_guard lock(replies_mutex);
            replies.push_back(*c.reply);
        }
        // Each pass uploads the same recording, so a failure that dropped it would make the next
        // case answer that nothing is recorded.
        const std::string sentence = refused("practice_record_upload", c.args);
        if (c.expected == "!unreachable") {
            EXPECT_TRUE(sentence.starts_with("Couldn\u2019t reach Tovira. Check your internet connection. ("))
                << sentence;
        } else if (c.expected == "!json") {
            EXPECT_NE(sentence.find("line 1, column"), std::string::npos) << sentence;
        } else {
            EXPECT_EQ(sentence, c.expected);
        }
        if (c.reply) ++expected_sent;
        EXPECT_EQ(uploads().size(), expected_sent) << "what was sent";
    }
    // The line break in the X-Lang value must not have turned into a header of its own in any
    // request that arrived.
    for (const auto& r : uploads()) EXPECT_FALSE(r.header("X-Admin")) << "a header was smuggled in";

    // Still held: the next try goes through. An accepted upload without a
    // body is accepted.
    {
        std::lock_guard lock(replies_mutex);
        replies.push_back(ServerResponse::text("", 202));
    }
    // An empty body answers null with 202, while the 204 above counted as a failure. Only this
    // accepted upload lets go of the recording.
    EXPECT_TRUE(ok("practice_record_upload", upload()).is_null());
    EXPECT_EQ(refused("practice_record_stop"), kNothing);
}

TEST_F(PracticeRecorderCommands, ARecordingWithoutSamplesCannotBeUploaded) {
    // Signed in first, so the refusal below comes from the missing samples and not from the
    // missing session.
    sign_in();
    ok("practice_record_start");
    EXPECT_DOUBLE_EQ(ok("practice_record_stop").get<double>(), 0.0);
    // The stop above succeeded, so a recording is held, but without samples it is treated as none
    // and no request is made.
    EXPECT_EQ(refused("practice_record_upload", upload()), kNothing);
    EXPECT_TRUE(uploads().empty());
}

}  // namespace practice_recorder_test
