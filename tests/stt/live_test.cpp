/*
 * Drives live dictation against a fake platform, with audio appended by hand in place of a
 * microphone. The first group runs the whole stream: it opens a session, sends frames while audio
 * arrives, and on finish either returns the platform's result or a reason for giving up. The
 * second group drives the frame sender directly, without the streaming thread, so that pumping and
 * finishing happen at chosen moments. Work on the stream's thread is awaited by polling the
 * platform's record of requests, and sessions that end without a result are expected to be
 * released with a DELETE.
 */
#include "stt/live.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "stt/frame.h"
#include "stt/sender.h"
#include "support/fake_platform.h"
#include "support/hand_capture.h"
#include "support/log_capture.h"
#include "support/eventually.h"

namespace stt_live_test {

namespace {

using namespace std::chrono_literals;
using testsupport::FakePlatform;
using testsupport::ServerResponse;

using testsupport::HandCapture;

// The offset continues the phase: tone(800, 800) is exactly the second half of tone(1600). Pieces
// appended one after another therefore form one unbroken wave.
std::vector<float> tone(std::size_t n, std::size_t offset = 0, float amplitude = 0.4f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * double(i + offset) / 16000.0));
    return out;
}

// Uses the encoder's own conversion, so decoded audio can be compared for equality and not just
// for closeness.
std::vector<std::int16_t> pcm(const std::vector<float>& samples) {
    std::vector<std::int16_t> out;
    for (float s : samples) out.push_back(stt::frame::to_pcm16(s));
    return out;
}

using testsupport::eventually;

// Short waits and retry pauses, so that failure paths end within the test's patience. Tests that
// need a particular limit change it on the returned copy.
stt::live::Options fast() {
    stt::live::Options o;
    o.rate_wait = 2s;
    o.finish_wait = 3s;
    o.sender.base_retry = 20ms;
    o.sender.max_retry = 80ms;
    return o;
}

class LiveStreamTest : public ::testing::Test {
protected:
    // Declared first because the members below take the server's address while they are being
    // constructed.
    FakePlatform platform;
    testsupport::AsPlatform as{platform.server()};
    std::shared_ptr<const http::Client> client =
        std::make_shared<http::Client>(*http::client_for(platform.server().url("/"), 60));
    // The trailing slash is deliberate: requests must still go to /v1/dictate/..., as the routes
    // faked further down show.
    std::string endpoint = platform.server().url("/v1/");
    std::shared_ptr<HandCapture> capture = std::make_shared<HandCapture>(16000);
    nlohmann::json start_meta = {{"language", "en"}, {"beautify", false}, {"cleanup_level", "light"}};
    // sample_rate is here so that a test can see it being dropped from the finalize.
    nlohmann::json final_meta = {{"language", "en"}, {"sample_rate", 16000}, {"beautify", false}};

    // Reads start_meta and capture at the time of the call, so a test that wants other values must
    // change them first.
    stt::live::LiveStream begin(stt::live::Options o = fast()) {
        return stt::live::LiveStream::begin(client, endpoint, secret::SecretString("tok-live"), start_meta, capture, o);
    }
    // Returns a snapshot, so a later request shows only after calling it again. at() throws while
    // no session exists, which is why tests wait for open() first.
    FakePlatform::DictationSession session(std::size_t i = 0) { return platform.dictation_sessions().at(i); }
    bool open() { return !platform.dictation_sessions().empty(); }
};

TEST_F(LiveStreamTest, FramesFlowWhileSpeakingAndTheResultComesBack) {
    platform.script_dictation([](auto& s) { s.frame_ms = 100; });
    auto stream = begin();
    ASSERT_TRUE(eventually([&] { return open(); }));

    // 1.25 s of speech arrives in 50 ms pieces, as a microphone delivers it.
    for (int i = 0; i < 25; ++i) {
        // 25 pieces of 800 samples make 20000, which is 12 frames of 1600 and a half frame left
        // over. Pieces and frames do not match in size, so the stream has to join pieces itself.
        capture->append(tone(800, i * 800));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(eventually([&] { return session().chunk_requests.size() >= 5; })) << "frames flow before the stop";

    auto outcome = stream.finish(final_meta);
    ASSERT_TRUE(outcome.finished) << outcome.reason;
    EXPECT_EQ(outcome.result.text, "hello from the platform");
    EXPECT_EQ(outcome.latency, (nlohmann::json{{"asr_ms", 42}}));

    auto s = session();
    EXPECT_TRUE(s.finalized);
    // The finalize already ends the session, so a DELETE on top of it would be one request too
    // many.
    EXPECT_EQ(s.deletes, 0) << "a finalized session is not released";
    EXPECT_TRUE(s.flac_errors.empty());
    ASSERT_EQ(s.finalize_bodies.size(), 1u);
    const auto& body = s.finalize_bodies[0];
    EXPECT_EQ(body["total"], 13);  // 12 whole frames of 1600 and a last one of 800
    EXPECT_FALSE(body["meta"].contains("sample_rate"));
    EXPECT_EQ(body["meta"]["language"], "en");
    EXPECT_EQ(s.audio(13), pcm(capture->all())) << "the platform decodes exactly what was captured";
    EXPECT_EQ(s.start_meta["sample_rate"], 16000);
    EXPECT_EQ(s.start_meta["codec"], "flac16");
    EXPECT_EQ(s.start_bearer, "Bearer tok-live");
    for (const auto& h : s.session_headers) EXPECT_EQ(h, s.id);
    EXPECT_TRUE(s.frames.at(0).speech);
}

TEST_F(LiveStreamTest, TransientFrameFailuresAreRetriedWithGrowingPauses) {
    platform.script_dictation([](auto& s) {
        s.frame_ms = 100;
        // Frame 1 is refused four times and accepted on the fifth attempt, which is the count
        // checked at the end.
        for (int i = 0; i < 4; ++i) s.frame_faults[1].push_back(FakePlatform::server_error(503));
    });
    auto stream = begin();
    ASSERT_TRUE(eventually([&] { return open(); }));
    capture->append(tone(4800));

    // Waiting for frame 1 to arrive makes sure the retries take place while the stream is running,
    // and not as part of finish.
    ASSERT_TRUE(eventually([&] { return session().frames.count(1) == 1; }));
    auto outcome = stream.finish(final_meta);
    ASSERT_TRUE(outcome.finished) << outcome.reason;
    auto s = session();
    EXPECT_EQ(std::count(s.chunk_requests.begin(), s.chunk_requests.end(), 1u), 5);
    // Three frames in the right order: the repeated attempts neither duplicate frame 1 nor shift
    // frame 2.
    EXPECT_EQ(s.audio(3), pcm(capture->all()));
}

TEST_F(LiveStreamTest, MissingFramesAtFinalizeAreBackfilled) {
    platform.script_dictation([](auto& s) {
        s.frame_ms = 100;
        // These frames are sent like the others, but the platform reports them missing at the
        // finalize. That leads to two finalizes: one answered with [1, 3] and one after those two
        // frames were sent again.
        s.lose_frames = {1, 3};
    });
    testsupport::LogCapture logs(logging::Level::Info);
    auto stream = begin();
    ASSERT_TRUE(eventually([&] { return open(); }));
    capture->append(tone(1600 * 5));
    // All five frames have been sent once before finish, so the later copies of 1 and 3 can only
    // come from the backfill.
    ASSERT_TRUE(eventually([&] { return session().chunk_requests.size() >= 5; }));

    auto outcome = stream.finish(final_meta);
    ASSERT_TRUE(outcome.finished) << outcome.reason;
    auto s = session();
    ASSERT_EQ(s.finalize_bodies.size(), 2u);
    EXPECT_EQ(s.audio(5), pcm(capture->all()));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[stream] finalize: server missing [1, 3] — backfilling"));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[stream] backfill round 1: 2 frame(s) [1, 3]"));
    EXPECT_EQ(s.deletes, 0);
}

TEST_F(LiveStreamTest, GoneFrameWritesTheSessionOffAndReleasesIt) {
    platform.script_dictation([](auto& s) {
        s.frame_ms = 100;
        // A 404 means the session no longer exists, so trying again is pointless, unlike with a
        // 503.
        s.every_frame = ServerResponse::text("no such session", 404);
    });
    auto stream = begin();
    ASSERT_TRUE(eventually([&] { return open(); }));
    capture->append(tone(1600));
    // The DELETE arrives before finish is called: the stream gives up by itself as soon as the
    // frame is refused.
    ASSERT_TRUE(eventually([&] { return session().deletes == 1; }));
    capture->append(tone(1600 * 2));
    // Leaves time for two more frames to go out, in case the stream were still sending. Without
    // the pause, the count of one request would prove little.
    std::this_thread::sleep_for(150ms);

    auto outcome = stream.finish(final_meta);
    ASSERT_FALSE(outcome.finished);
    EXPECT_EQ(outcome.reason, "frame 0: session gone: 404: no such session");
    auto s = session();
    EXPECT_EQ(s.deletes, 1);
    EXPECT_TRUE(s.finalize_bodies.empty());
    EXPECT_EQ(s.chunk_requests.size(), 1u) << "nothing is sent after the write-off";
}

TEST_F(LiveStreamTest, NothingDeliveredForTooLongGivesUp) {
    platform.script_dictation([](auto& s) {
        s.frame_ms = 100;
        s.every_frame = ServerResponse::text("down", 503);
    });
    auto o = fast();
    // Shortened so that steady 503 replies exhaust it quickly. The reason below reads "0s" because
    // about 0.3 s is shown in whole seconds.
    o.sender.nothing_delivered = 300ms;
    auto stream = begin(o);
    ASSERT_TRUE(eventually([&] { return open(); }));
    capture->append(tone(1600));
    ASSERT_TRUE(eventually([&] { return session().deletes == 1; }));
    auto outcome = stream.finish(final_meta);
    EXPECT_EQ(outcome.reason, "nothing delivered for 0s — too far to catch up (transient: 503: down)");
    EXPECT_GE(session().chunk_requests.size(), 2u) << "frame 0 was tried again before giving up";
}

TEST_F(LiveStreamTest, StoppedBeforeTheDeviceOpened) {
    // A rate of 0 stands for a device that has not opened. The start request carries the sample
    // rate, so nothing can be sent yet, and finish must return without any request having been
    // made.
    capture->set_rate(0);
    auto stream = begin();
    auto outcome = stream.finish(final_meta);
    EXPECT_EQ(outcome.reason, "stopped before the capture device opened");
    EXPECT_TRUE(platform.requests().empty());
}

TEST_F(LiveStreamTest, RateTooHighForFlac) {
    // Twice the 96000 Hz that the encoder accepts. The rate is checked before the session is
    // opened, so the platform sees no request.
    capture->set_rate(192000);
    auto stream = begin();
    // Gives the stream a moment to see the rate before finish is called, so that the reason
    // concerns the rate and not an early stop.
    std::this_thread::sleep_for(20ms);
    auto outcome = stream.finish(final_meta);
    EXPECT_EQ(outcome.reason, "the capture rate 192000 Hz cannot be carried as FLAC");
    EXPECT_TRUE(platform.requests().empty());
}

TEST_F(LiveStreamTest, StartFailures) {
    // Only the beginning of the reason is compared, because the JSON parser's own wording follows
    // the last bracket. The id "a/b" is refused since it would add a segment to the request path.
    struct Case {
        ServerResponse reply;
        std::string reason_prefix;
    } cases[] = {
        {ServerResponse::text("nope", 403), "/start failed: 403: nope"},
        {ServerResponse::json("{\"session_id\":\"a/b\"}"), "/start failed: start returned no usable session_id: {\"session_id\":\"a/b\"}"},
        {ServerResponse::json("<html>"), "/start failed: start returned non-JSON ("},
    };
    for (const Case& c : cases) {
        platform.fail_next("POST", "/v1/dictate/start", c.reply);
        auto stream = begin();
        auto outcome = stream.finish(final_meta);
        EXPECT_TRUE(outcome.reason.starts_with(c.reason_prefix)) << outcome.reason;
    }
    // No failure is scripted for this round, so the refusal must come from the stream's own check
    // of the metadata.
    start_meta = nlohmann::json::array();
    auto stream = begin();
    EXPECT_EQ(stream.finish(final_meta).reason, "/start failed: /start meta must be a JSON object");
}

TEST_F(LiveStreamTest, FrameLengthFromTheStartReply) {
    // Values outside 100 to 10000 ms are moved to the nearer limit with a warning: 50 becomes 100
    // and 20000 becomes 10000. Zero and non-numbers count as no answer and give the default of
    // 1000 without a warning.
    struct Case {
        nlohmann::json asked;
        int used;
        bool warned;
    } cases[] = {{50, 100, true}, {0, 1000, false}, {"abc", 1000, false}, {20000, 10000, true}, {250, 250, false}};
    for (const Case& c : cases) {
        platform.script_dictation([&](auto& s) { s.frame_ms = c.asked; });
        // A new capture for each case, made before the stream begins, so that a line logged for
        // one case cannot satisfy the next.
        testsupport::LogCapture logs(logging::Level::Info);
        auto stream = begin();
        ASSERT_TRUE(eventually([&] { return logs.contains(logging::Level::Info, "open (frame_ms="); }));
        EXPECT_TRUE(logs.contains(logging::Level::Info, fmt::format("open (frame_ms={}, 16000 Hz, hold=unreported)", c.used)))
            << c.asked;
        EXPECT_EQ(logs.contains(logging::Level::Warn, "[stream] server asked for"), c.warned) << c.asked;
    }
}

// The id becomes part of a URL. Dots are allowed inside it, but "." and ".." alone are refused
// because they have a meaning of their own as path segments. The length limit is 128, and a JSON
// value that is not a string is refused as well.
TEST(LiveSessionId, Checks) {
    using stt::live::usable_session_id;
    EXPECT_TRUE(usable_session_id("Ab-9_x.y"));
    EXPECT_TRUE(usable_session_id(std::string(128, 'a')));
    EXPECT_FALSE(usable_session_id(std::string(129, 'a')));
    EXPECT_FALSE(usable_session_id(""));
    EXPECT_FALSE(usable_session_id("."));
    EXPECT_FALSE(usable_session_id(".."));
    EXPECT_FALSE(usable_session_id("a/b"));
    EXPECT_FALSE(usable_session_id("a b"));
    EXPECT_FALSE(usable_session_id("\xC3\xA9"));
    EXPECT_FALSE(usable_session_id(7));
}

TEST_F(LiveStreamTest, DroppedHandleReleasesTheSessionWithoutAnOutcome) {
    platform.script_dictation([](auto& s) { s.frame_ms = 100; });
    {
        // The block destroys the stream without a finish. The session must still be released, and
        // nothing may be finalized.
        auto stream = begin();
        ASSERT_TRUE(eventually([&] { return open(); }));
        capture->append(tone(3200));
        ASSERT_TRUE(eventually([&] { return session().chunk_requests.size() >= 2; }));
    }
    ASSERT_TRUE(eventually([&] { return session().deletes == 1; }));
    EXPECT_TRUE(session().finalize_bodies.empty());
}

TEST_F(LiveStreamTest, StalledStartIsAbandonedAndTheSessionReleasedLater) {
    // The reply takes 600 ms while finish waits only 150 ms. finish, called after about 50 ms,
    // therefore gives up at about 200 ms, long before the session id is known.
    platform.fail_next("POST", "/v1/dictate/start", ServerResponse::slow(600ms, ServerResponse::json(
                                                                                  "{\"session_id\":\"late-1\"}")));
    bool deleted = false;
    platform.server().route("DELETE", "/v1/dictate/late-1", [&](const auto&) {
        deleted = true;
        return ServerResponse::json("{}");
    });
    testsupport::LogCapture logs(logging::Level::Info);
    auto o = fast();
    o.finish_wait = 150ms;
    auto stream = begin(o);
    // Lets the start request get under way, so that finish meets a stalled request and not a
    // stream that has yet to begin.
    std::this_thread::sleep_for(50ms);
    auto outcome = stream.finish(final_meta);
    EXPECT_EQ(outcome.reason, "the streaming thread was stalled on a request for over 150ms when the dictation ended");
    // The late reply does open a session. The streaming thread has to release it although nobody
    // is waiting for an outcome any more.
    ASSERT_TRUE(eventually([&] { return deleted; }));
    EXPECT_TRUE(logs.contains(logging::Level::Info,
                              "[stream] finalize was abandoned while a request stalled — releasing the session"));
}

TEST_F(LiveStreamTest, CaptureTakenByTheNextDictation) {
    platform.script_dictation([](auto& s) { s.frame_ms = 100; });
    auto stream = begin();
    ASSERT_TRUE(eventually([&] { return open(); }));
    capture->append(tone(1600));
    ASSERT_TRUE(eventually([&] { return session().chunk_requests.size() >= 1; }));
    // Stands for the next dictation taking over the buffer. Audio read from now on would belong to
    // another recording, so finish must fail and not send it.
    capture->replace();
    auto outcome = stream.finish(final_meta);
    EXPECT_EQ(outcome.reason, "the capture buffer was reset by the next dictation");
    ASSERT_TRUE(eventually([&] { return session().deletes == 1; }));
}

// ---- The sender on its own, against a session opened by hand -----------------------

class SenderTest : public LiveStreamTest {
protected:
    // Opens the session with a bare request and fills in the fields that the stream would
    // otherwise derive from the reply. Frame length and inline limit come from the arguments, so a
    // test sets them without scripting the platform's answer.
    std::shared_ptr<stt::stream::DictateSession> open_session(std::uint32_t finalize_frames, std::uint32_t frame_ms) {
        auto reply = client->send([&] {
            http::Request r;
            r.method = "POST";
            r.url = platform.server().url("/v1/dictate/start");
            r.body = "{}";
            return r;
        }());
        auto s = std::make_shared<stt::stream::DictateSession>();
        s->base_url = platform.server().url("/v1/dictate");
        s->session_id = nlohmann::json::parse(reply->body)["session_id"];
        s->client = client;
        s->finalize_frames = finalize_frames;
        s->frame_ms = frame_ms;
        return s;
    }
    // Same retry pauses as fast(), with the other limits left at their defaults.
    stt::sender::Timings timings() {
        stt::sender::Timings t;
        t.base_retry = 20ms;
        t.max_retry = 80ms;
        return t;
    }
};

TEST_F(SenderTest, FrameLengthAndOwedLimit) {
    // Length is rate * ms / 1000, with 16 samples as the least: 100 Hz for 100 ms would be 10 and
    // becomes 16. The owed limit amounts to 30 s of audio, 30000 / ms, and so depends on the frame
    // duration and not on the raised length.
    struct Case {
        std::uint32_t ms, rate;
        std::uint64_t len;
        std::uint32_t owed;
    } cases[] = {{1000, 48000, 48000, 30}, {100, 8000, 800, 300}, {100, 16000, 1600, 300}, {100, 100, 16, 300}};
    auto s = open_session(0, 100);
    for (const Case& c : cases) {
        // One session serves all the cases, so the length must follow from the constructor's
        // arguments and not from the session's frame_ms of 100.
        stt::sender::FrameSender sender(s, nullptr, c.ms, c.rate, capture, timings());
        EXPECT_EQ(sender.frame_len(), c.len);
        EXPECT_EQ(sender.owed_limit(), c.owed);
    }
}

TEST_F(SenderTest, LastFramesTravelInsideTheFinalize) {
    auto s = open_session(4, 100);
    stt::sender::FrameSender sender(s, nullptr, 100, 16000, capture, timings());
    // The 20 samples left over reach FLAC's smallest block of 16, so they count as a third frame.
    // Three frames fit within the limit of four inline frames, and no separate chunk request is
    // needed.
    capture->append(tone(1600 * 2 + 20));  // two whole frames and 20 samples
    // value() throws if the finish failed, which ends the test here.
    sender.finish(final_meta).value();

    auto seen = session();
    EXPECT_TRUE(seen.chunk_requests.empty()) << "the finalize is the only request";
    ASSERT_EQ(seen.finalize_bodies.size(), 1u);
    const auto& body = seen.finalize_bodies[0];
    EXPECT_EQ(body["total"], 3);
    ASSERT_EQ(body["frames"].size(), 3u);
    EXPECT_EQ(body["frames"][2]["seq"], 2);
    EXPECT_EQ(seen.audio(3), pcm(capture->all()));
    EXPECT_TRUE(seen.frames.at(2).inline_frame);
}

TEST_F(SenderTest, ShortTailBelowFlacFloorIsNotSent) {
    auto s = open_session(0, 100);
    stt::sender::FrameSender sender(s, nullptr, 100, 16000, capture, timings());
    // Ten samples are too few for a FLAC block of 16. They are dropped and not padded, so the
    // total is 1.
    capture->append(tone(1600 + 10));
    ASSERT_TRUE(sender.finish(final_meta));
    auto seen = session();
    EXPECT_EQ(seen.finalize_bodies[0]["total"], 1);
    EXPECT_EQ(seen.chunk_requests, (std::vector<std::uint32_t>{0}));
}

TEST_F(SenderTest, UnusableMissingListsWriteOff) {
    // Each list gives nothing to resend: frame 12 does not exist among three frames, the second
    // list is empty and the third is absent. The sender has to stop, because another finalize
    // would get the same answer.
    for (const std::string body : {"{\"missing\":[12]}", "{\"missing\":[]}", "{}"}) {
        auto s = open_session(0, 100);
        platform.script_dictation([&](auto& sc) { sc.finalize_faults = {ServerResponse::json(body, 409)}; });
        stt::sender::FrameSender sender(s, nullptr, 100, 16000, capture, timings());
        // The capture is shared by all rounds. Appending each time would make it grow to 6 and
        // then 9 frames, so only the first round fills it.
        if (capture->native_len() == 0) capture->append(tone(1600 * 3));
        auto r = sender.finish(final_meta);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "finalize: 409 from finalize with no usable `missing` list: " + body);
    }
}

TEST_F(SenderTest, ThreeBackfillRoundsAtMost) {
    auto s = open_session(0, 100);
    platform.script_dictation([&](auto& sc) {
        // One more refusal than the sender may use up, so that a fourth finalize would be recorded
        // as a request and not succeed by chance.
        for (int i = 0; i < 4; ++i) sc.finalize_faults.push_back(ServerResponse::json("{\"missing\":[0]}", 409));
    });
    stt::sender::FrameSender sender(s, nullptr, 100, 16000, capture, timings());
    capture->append(tone(1600 * 2));
    auto r = sender.finish(final_meta);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "server still reported frames missing after 3 backfill rounds");
    auto seen = session();
    EXPECT_EQ(seen.finalize_bodies.size(), 3u) << "no fourth finalize";
    // One ordinary send and three backfills. The third refusal still leads to a resend, but no
    // finalize follows it.
    EXPECT_EQ(std::count(seen.chunk_requests.begin(), seen.chunk_requests.end(), 0u), 4);
    // The failed finish is followed by an explicit release. The DELETE is complete when the call
    // returns, so it is checked without waiting.
    sender.release();
    EXPECT_EQ(session().deletes, 1);
}

TEST_F(SenderTest, FinalizeIsNeverRepeatedAfterATransientError) {
    auto s = open_session(0, 100);
    // The same 503 that makes a frame be sent again ends a finalize at once, and the request count
    // stays at one.
    platform.script_dictation([&](auto& sc) { sc.finalize_faults = {ServerResponse::text("later", 503)}; });
    stt::sender::FrameSender sender(s, nullptr, 100, 16000, capture, timings());
    capture->append(tone(1600));
    auto r = sender.finish(final_meta);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "finalize: transient: 503: later");
    EXPECT_EQ(session().finalize_bodies.size(), 1u);
}

TEST_F(SenderTest, StalledDrainIsWrittenOff) {
    auto s = open_session(0, 100);
    platform.script_dictation([&](auto& sc) { sc.frame_delay = 2s; });
    auto t = timings();
    // Far shorter than the 2 s that each frame takes here, so the drain before the finalize runs
    // out of patience while the first request is still open.
    t.idle = 200ms;
    stt::sender::FrameSender sender(s, nullptr, 100, 16000, capture, t);
    capture->append(tone(1600 * 2));
    // Starts the sending, so that finish finds a request already under way. No finalize may follow
    // as long as frames are undelivered.
    sender.pump();
    auto r = sender.finish(final_meta);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "0 frame(s) still owed at finalize, nothing delivered for 0s");
    EXPECT_TRUE(session().finalize_bodies.empty());
}

TEST_F(SenderTest, TooManyFramesOwedWritesOff) {
    auto s = open_session(0, 1000);
    platform.script_dictation([](auto& sc) { sc.every_frame = ServerResponse::text("down", 503); });
    stt::sender::FrameSender sender(s, nullptr, 1000, 16000, capture, timings());
    // At 1000 ms and 16000 Hz a frame has 16000 samples. The failing platform accepts none of
    // them, so the backlog passes the limit at once.
    capture->append(std::vector<float>(16000 * 32, 0.1f));  // 32 whole frames, limit 30
    sender.pump();
    ASSERT_TRUE(eventually([&] {
        // No streaming thread is running in this test, so the sender moves on only when it is
        // pumped.
        sender.pump();
        return sender.write_off().has_value();
    }));
    EXPECT_EQ(*sender.write_off(), "31 frames behind — too far to catch up (transient: 503: down)");
}

TEST(SenderBody, FinalizeBodyKeys) {
    // sample_rate is removed from the metadata, and without inline frames the key "frames" is left
    // out entirely.
    auto body = stt::sender::finalize_body({{"sample_rate", 16000}, {"language", "de"}}, 4, std::nullopt);
    EXPECT_EQ(body.dump(), R"({"meta":{"language":"de"},"total":4})");
    // An empty array is not the same as no array: "frames" is then present and empty. Metadata
    // that is not an object passes through unchanged.
    auto with = stt::sender::finalize_body("odd", 0, nlohmann::ordered_json::array());
    EXPECT_EQ(with.dump(), R"({"frames":[],"meta":"odd","total":0})");
    // Four bytes leave a remainder of one and take two padding signs; two bytes take one.
    EXPECT_EQ(stt::sender::base64({'a', 'b', 'c', 'd'}), "YWJjZA==");
    EXPECT_EQ(stt::sender::base64({'a', 'b'}), "YWI=");
}

}  // namespace

}  // namespace stt_live_test
