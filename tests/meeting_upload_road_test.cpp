// A meeting's road to the platform through the real start-up (the headless
// harness): a signed-in user records a short meeting from the scripted
// microphone, the upload thread sends its chunks while it records and after
// the stop, ends the remote meeting, polls it, and merges the platform's
// result into the session file. The platform answers the first chunk
// requests with a burst of 503s, which the worker backs off from and retries.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "meeting.h"
#include "meeting/upload.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/meeting_audio.h"
#include "support/platform_env.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace meeting_upload_road_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace ma = testsupport::meeting_audio;

// Long enough for one full 15-second chunk and a short last one.
constexpr double kTrackS = 17.5;

class MeetingUploadRoad : public ::testing::Test {
protected:
    fs::path support() const { return home.path() / "Library/Application Support/kelvor-voice-agent"; }
    fs::path model() const { return support() / "models" / "ggml-base.bin"; }
    fs::path meetings() const { return support() / "logs" / "meetings"; }

    void TearDown() override { testsupport::kill_processes_mentioning(model().string()); }

    std::optional<Json> cloud_on_disk(const std::string& id) {
        const auto path = meetings() / (id + ".json");
        if (!fs::exists(path)) return std::nullopt;
        const Json session = Json::parse(testsupport::read_file(path), nullptr, false);
        if (!session.is_object() || !session.contains("cloud")) return std::nullopt;
        return session["cloud"];
    }

    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
};

TEST_F(MeetingUploadRoad, ChunksGoOutOnceInOrderAndTheResultLandsInTheSession) {
    // A quiet tone: something to record, nothing the recorder must transcribe well.
    std::vector<float> track(static_cast<size_t>(kTrackS * ma::kRate), 0.0f);
    ma::add_tone(track, 440.0, 0.02f);
    const fs::path mic_wav = scratch.path() / "mic.wav";
    ma::write_track(mic_wav, track);
    testsupport::write_file(model(), "");

    const Json result = {
        {"transcript", Json::array({{{"source", "mic"},
                                     {"speaker", "S1"},
                                     {"label", "Ann"},
                                     {"start_ms", 0},
                                     {"end_ms", 4000},
                                     {"text", "A tone for the record."}}})},
    };
    platform.set_meetings_result(result);
    platform.meeting_faults("chunk", {testsupport::FakePlatform::meeting_error(503, "busy"),
                                      testsupport::FakePlatform::meeting_error(503, "busy")});

    testsupport::Harness h(home.path(), testsupport::platform_env(platform, scratch.path(),
                                                                   {{"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER},
                                                                    {"KELVOR_LOG", "debug"}}));
    const Json up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    ASSERT_TRUE(h.call("main", "set_mode", {{"mode", "local"}}).contains("ok"));
    ASSERT_EQ(h.answer({{"mic", {{"wav", mic_wav.string()}}}}), Json({{"mic", "ready"}}));

    const Json started = h.call("main", "meeting_start", {{"systemAudio", false}});
    ASSERT_TRUE(started.contains("ok")) << started.dump() << h.diagnosis();
    const std::string id = started["ok"].value("id", "");
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(began + std::chrono::milliseconds(static_cast<int>(kTrackS * 1000) + 500));
    const Json stopped = h.call("main", "meeting_stop");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump() << h.diagnosis();

    // The back-off after the burst is real time (5 s, then 15 s unless the
    // stop's wake comes first): the bound is several times that. The page
    // hears of the result.
    const bool done = h.wait_line(
        [](const Json& l) {
            return l.value("event", "") == "meeting-updated" && l["payload"].contains("cloud") &&
                   l["payload"]["cloud"].value("state", "") == "done";
        },
        180s);
    ASSERT_TRUE(done) << cloud_on_disk(id).value_or(Json()).dump() << h.diagnosis();
    ASSERT_TRUE(cloud_on_disk(id).has_value());
    EXPECT_EQ(cloud_on_disk(id)->value("state", ""), "done");

    // The spool's chunks, in upload order, each reached the platform once, in that order.
    auto spool = meeting::upload::Spool::open(meeting::MeetingStore(meetings()), id);
    ASSERT_TRUE(spool.has_value());
    std::vector<std::string> listed;
    for (const auto& c : spool->chunks()) listed.push_back(meeting::upload::chunk_key(c.source, c.seq));
    ASSERT_GE(listed.size(), 2u);

    const auto remotes = platform.meetings();
    ASSERT_EQ(remotes.size(), 1u);
    const auto& remote = remotes[0];
    std::vector<std::string> received;
    for (const auto& c : remote.chunks) {
        received.push_back(c.source + "/" + std::to_string(c.seq));
        EXPECT_EQ(c.content_type, "audio/wav");
        EXPECT_EQ(c.authorization.value_or("").rfind("Bearer ", 0), 0u);
    }
    EXPECT_EQ(received, listed);
    // The burst met the first chunk twice; each 503 was retried.
    int requests = 0;
    for (const auto& [key, n] : remote.chunk_requests) requests += n;
    EXPECT_EQ(requests, static_cast<int>(listed.size()) + 2);
    EXPECT_EQ(remote.chunk_requests.at(listed.front()), 3);
    EXPECT_EQ(remote.create_body.value("client_ref", ""), id);
    EXPECT_EQ(remote.ends, 1);
    EXPECT_TRUE(remote.ended);
    EXPECT_FALSE(remote.deleted);

    // The session's cloud part: done, every chunk counted, the transcript merged.
    const Json cloud = *cloud_on_disk(id);
    EXPECT_EQ(cloud["uploaded"], listed.size());
    EXPECT_EQ(cloud["total"], listed.size());
    EXPECT_EQ(cloud["meetingId"], remote.id);
    ASSERT_TRUE(cloud.contains("transcript")) << cloud.dump();
    ASSERT_EQ(cloud["transcript"].size(), 1u);
    EXPECT_EQ(cloud["transcript"][0]["text"], "A tone for the record.");
    // The upload state is finished (after the session took the result): never taken up again.
    EXPECT_TRUE(testsupport::eventually([&] {
        auto loaded = spool->load_state();
        return loaded && loaded->finished;
    }));
    auto state = spool->load_state();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_TRUE(state->finished);
    EXPECT_TRUE(state->recordingDone);

    EXPECT_EQ(h.finish(60s), 0);
}

}  // namespace
}  // namespace meeting_upload_road_test
