// A meeting's upload killed with SIGKILL and taken up again by the next start
// (the headless harness: the real start-up, dispatcher and upload thread,
// against the fake platform). The meeting was recorded by an earlier run:
// its session file, its spool and its chunk files are written with the
// recorder's own writers before the program starts.
//
// What "loses no chunk and sends none twice" means here. The spool counts a
// chunk as sent only once the platform answered its request with a 2xx and
// `upload.json` was saved with the chunk in `acked`; a chunk is sent by a PUT
// to its own index ("chunks/{source}/{seq}") of one remote meeting, so the
// platform keeps one chunk per index and a repeated PUT of an index
// replaces it with the same bytes. So, after the restart:
//   - every chunk of the spool reaches the platform's remote meeting;
//   - a chunk acknowledged before the kill is never sent again;
//   - the one chunk whose request was in flight at the kill (the platform
//     may have taken it, but its answer never came back) is sent once more
//     to the same index, with the same bytes, and to no other index: it is
//     the only index the platform receives twice;
//   - the remote meeting known before the kill is kept (no second create),
//     unless the kill landed in the create itself: then the program never
//     heard the platform's id, creates again with the same "client_ref"
//     (which is how the platform can tell the two apart), and the first
//     remote meeting receives nothing. A platform that dedupes "client_ref"
//     refuses that second create (409): when its refusal names the meeting,
//     the upload goes on there; when not, it starts over under the next
//     reference (".1") and the first remote meeting receives nothing;
//   - the meeting ends "done" with the platform's result in its session.
// The platform counts the requests that reach each index; the test compares
// those counts with `upload.json` as the killed program left it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "meeting.h"
#include "meeting/session.h"
#include "meeting/upload.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/temp_home.h"

namespace upload_kill_road_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace session = meeting::session;
namespace upload = meeting::upload;

constexpr const char* kMeeting = "mtg-killroad1";
constexpr const char* kEmail = "ann@example.com";
// The remote meeting the platform hands out first.
constexpr const char* kRemote = "rm-first";
// Five chunks a side: mic 0-4 and system 0-4, the last of each shorter, as a
// recording's end leaves it. Upload order: mic/0, system/0, mic/1, …
constexpr uint32_t kChunksPerSide = 5;
constexpr uint64_t kChunkMs = 15000;
constexpr uint64_t kLastMs = 4000;

// Whether the process has ended (a zombie or gone).
bool dead(pid_t pid) {
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// Where the kill lands.
struct KillPoint {
    const char* name;
    // The request inside whose handling the program is killed: it has
    // reached the platform, which then takes it, but no answer reaches the
    // program. Empty method: no request is chosen; every meeting reply is
    // slow and the kill comes once some chunks are acknowledged.
    const char* method;
    const char* path;
    // How the platform takes a create whose "client_ref" it already holds.
    testsupport::FakePlatform::ClientRefs refs = testsupport::FakePlatform::ClientRefs::Kept;
};

class MeetingUploadKill : public ::testing::TestWithParam<KillPoint> {
protected:
    fs::path support() const { return home.path() / "Library/Application Support/kelvor-voice-agent"; }
    fs::path meetings() const { return support() / "logs" / "meetings"; }
    meeting::MeetingStore store() const { return meeting::MeetingStore(meetings()); }
    upload::Spool spool() const { return *upload::Spool::open(store(), kMeeting); }

    // A finished recording whose upload never began: the session file
    // (finalized), the first upload state and the chunk files. The chunks
    // in upload order.
    std::vector<std::string> seed_meeting() {
        session::MeetingSession s;
        s.id = kMeeting;
        s.title = "Quarterly planning";
        s.startedAt = "2026-03-02T09:00:00";
        s.endedAt = "2026-03-02T09:01:04";
        s.status = session::SessionStatus::Finalized;
        s.sources.mic = true;
        s.sources.system = true;
        fs::create_directories(meetings());
        const auto saved = store().save(s);
        EXPECT_TRUE(saved) << saved.error();

        const auto sp = spool();
        fs::create_directories(sp.dir());
        upload::UploadState first;
        first.title = s.title;
        first.startedAt = s.startedAt;
        first.language = "en";
        first.client = {"macos", "1.0.0", "coreaudio_tap", true};
        const auto state_saved = sp.save_state(first);
        EXPECT_TRUE(state_saved) << state_saved.error();

        for (auto source : {upload::Source::Mic, upload::Source::System}) {
            for (uint32_t seq = 0; seq < kChunksPerSide; ++seq) {
                upload::PendingChunk chunk;
                chunk.source = source;
                chunk.seq = seq;
                chunk.start_ms = seq * kChunkMs;
                chunk.end_ms = chunk.start_ms + (seq + 1 == kChunksPerSide ? kLastMs : kChunkMs);
                // A tone of its own per chunk: no two chunk files alike.
                const double hz = 300.0 + 40.0 * seq + (source == upload::Source::System ? 20.0 : 0.0);
                chunk.samples.resize(static_cast<size_t>((chunk.end_ms - chunk.start_ms) * 16));
                for (size_t i = 0; i < chunk.samples.size(); ++i)
                    chunk.samples[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
                const auto name = upload::chunk_file_name(chunk, "headphones");
                const auto written = upload::write_chunk(sp.dir(), name, chunk.samples);
                EXPECT_TRUE(written) << written.error();
                sizes[upload::chunk_key(source, seq)] = fs::file_size(sp.dir() / name);
            }
        }
        std::vector<std::string> keys;
        for (const auto& c : sp.chunks()) keys.push_back(upload::chunk_key(c.source, c.seq));
        return keys;
    }

    std::unique_ptr<testsupport::Harness> start_program() {
        return std::make_unique<testsupport::Harness>(
            home.path(), testsupport::platform_env(platform, scratch.path(), {{"KELVOR_LOG", "debug"}}));
    }

    // The device token lives in memory in the harness: every start signs
    // in. Then the meeting list is asked for, as the Meetings screen does,
    // which wakes the upload thread out of its wait on the signed-out gate.
    // Its answer is not waited for: the kill may come first. The sign-in
    // itself wakes the upload thread too, so a kill inside the upload's
    // first request (`killed`) may also come before the sign-in's answer.
    void sign_in(testsupport::Harness& h, bool signup, const std::atomic<bool>* killed = nullptr) {
        constexpr int kSignIn = 999;
        h.send({{"window", "main"},
                {"cmd", "auth_login"},
                {"args", {{"email", kEmail}, {"password", "pw"}, {"signup", signup}}},
                {"id", kSignIn}});
        auto answer = [&]() -> std::optional<Json> {
            for (const auto& l : h.seen)
                if (l.contains("id") && l["id"] == kSignIn) return l;
            return std::nullopt;
        };
        ASSERT_TRUE(poll(h, [&] { return answer() || (killed && killed->load()); }, 60s))
            << "no answer to the sign-in\n"
            << h.diagnosis();
        if (!answer()) return;  // the kill came first
        ASSERT_TRUE(answer()->contains("ok")) << answer()->dump() << h.diagnosis();
        h.send({{"window", "main"}, {"cmd", "meeting_list"}, {"args", Json::object()}, {"id", 1000}});
    }

    // Reads the program's lines (so that it never blocks on a full pipe)
    // until `done` holds, asked at least every 200 ms; false after `limit`.
    static bool poll(testsupport::Harness& h, const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            if (auto line = h.next(200ms)) h.seen.push_back(*line);
        }
        return true;
    }

    std::optional<upload::UploadState> state_on_disk() const {
        auto state = spool().load_state();
        if (!state) return std::nullopt;
        return *state;
    }

    std::optional<Json> cloud_on_disk() const {
        const auto path = meetings() / (std::string(kMeeting) + ".json");
        const Json s = Json::parse(testsupport::read_file(path), nullptr, false);
        if (!s.is_object() || !s.contains("cloud")) return std::nullopt;
        return s["cloud"];
    }

    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
    std::map<std::string, uintmax_t> sizes;  // chunk key -> file size
};

TEST_P(MeetingUploadKill, NoChunkIsLostAndOnlyTheOneInFlightIsSentAgain) {
    const KillPoint kill = GetParam();
    const bool scripted = kill.method[0] != '\0';
    const std::vector<std::string> keys = seed_meeting();
    ASSERT_EQ(keys.size(), 2 * kChunksPerSide);
    ASSERT_EQ(keys[0], "mic/0");
    ASSERT_EQ(keys[1], "system/0");

    const Json result = {
        {"transcript", Json::array({{{"source", "mic"},
                                     {"speaker", "S1"},
                                     {"label", "Ann"},
                                     {"start_ms", 0},
                                     {"end_ms", 5000},
                                     {"text", "Let us plan the quarter."}}})},
        {"notes", {{"summary", "The quarter was planned."}}},
    };
    platform.set_meetings_result(result);
    platform.next_meeting_id(kRemote);
    platform.set_client_refs(kill.refs);
    using Refs = testsupport::FakePlatform::ClientRefs;
    const bool in_create = std::string(kill.path) == "/v1/meetings";

    // ---- The first run: killed inside the chosen request, or once some
    // chunks are acknowledged while every reply is slow.
    upload::UploadState at_kill;
    {
        auto h = start_program();
        auto killed = std::make_shared<std::atomic<bool>>(false);
        if (scripted) {
            const pid_t pid = h->pid();
            platform.before(kill.method, kill.path, [pid, killed](const testsupport::ServerRequest&) {
                ::kill(pid, SIGKILL);
                // Not a line of the program runs after this: the platform
                // takes the request, the answer goes nowhere.
                testsupport::eventually([&] { return dead(pid); }, 30s);
                *killed = true;
            });
        } else {
            platform.set_meeting_delay(400ms);
        }
        ASSERT_NO_FATAL_FAILURE(sign_in(*h, true, scripted ? killed.get() : nullptr));
        if (scripted) {
            ASSERT_TRUE(poll(*h, [&] { return killed->load(); }, 120s))
                << "the program never sent " << kill.method << " " << kill.path << "\n"
                << h->diagnosis();
        } else {
            ASSERT_TRUE(poll(
                *h,
                [&] {
                    const auto state = state_on_disk();
                    return state && state->acked.size() >= 3;
                },
                120s))
                << h->diagnosis();
        }
        h->kill_now();
        const auto state = state_on_disk();
        ASSERT_TRUE(state.has_value()) << "upload.json unreadable after the kill";
        at_kill = *state;
    }
    platform.set_meeting_delay(0ms);

    // The platform took the request the kill interrupted.
    const std::string name = kill.name;
    auto remote_first = [&] { return platform.meeting(kRemote).value_or(testsupport::FakePlatform::RemoteMeeting{}); };
    if (in_create) {
        EXPECT_TRUE(testsupport::eventually([&] { return platform.meeting(kRemote).has_value(); }, 30s));
        EXPECT_FALSE(at_kill.remoteId.has_value());
        EXPECT_TRUE(at_kill.acked.empty());
    } else {
        EXPECT_EQ(at_kill.remoteId.value_or(""), kRemote);
    }
    if (name == "InTheFifthChunk") {
        EXPECT_TRUE(testsupport::eventually([&] { return remote_first().chunk_requests.contains("mic/2"); }, 30s));
        // The four chunks before it were acknowledged, and nothing else.
        EXPECT_EQ(at_kill.acked, std::set<std::string>(keys.begin(), keys.begin() + 4));
    }
    if (name == "InTheEnd") {
        EXPECT_TRUE(testsupport::eventually([&] { return remote_first().ended; }, 30s));
        EXPECT_EQ(at_kill.acked, std::set<std::string>(keys.begin(), keys.end()));
        EXPECT_FALSE(at_kill.endSent);
    }
    if (!scripted) EXPECT_LT(at_kill.acked.size(), keys.size()) << "the kill came after the upload";
    EXPECT_FALSE(at_kill.finished);

    // ---- The restart on the same home folder.
    auto h = start_program();
    ASSERT_NO_FATAL_FAILURE(sign_in(*h, false));
    ASSERT_TRUE(poll(
        *h,
        [&] {
            // The result is kept in the session first, then the upload is marked finished.
            const auto cloud = cloud_on_disk();
            const auto state = state_on_disk();
            return cloud && cloud->value("state", "") == "done" && state && state->finished;
        },
        120s))
        << cloud_on_disk().value_or(Json()).dump() << h->diagnosis();

    const auto remotes = platform.meetings();
    ASSERT_FALSE(remotes.empty());
    const auto& remote = remotes.back();
    if (in_create && kill.refs != Refs::Named) {
        // The first remote meeting was never heard of; the second has everything, under the same
        // reference, or under the next one where the platform refused the same one twice.
        ASSERT_EQ(remotes.size(), 2u);
        EXPECT_EQ(remotes[0].id, kRemote);
        EXPECT_TRUE(remotes[0].chunk_requests.empty());
        EXPECT_FALSE(remotes[0].ended);
        EXPECT_EQ(remotes[0].create_body.value("client_ref", ""), kMeeting);
        EXPECT_EQ(remotes[1].create_body.value("client_ref", ""),
                  kill.refs == Refs::Kept ? std::string(kMeeting) : std::string(kMeeting) + ".1");
    } else {
        ASSERT_EQ(remotes.size(), 1u) << "the remote meeting was created again";
        EXPECT_EQ(remote.id, kRemote);
    }

    // Every chunk reached the remote meeting, each index with its own bytes,
    // first arrivals in upload order.
    std::vector<std::string> first_arrivals;
    for (const auto& c : remote.chunks) {
        const std::string key = c.source + "/" + std::to_string(c.seq);
        EXPECT_EQ(c.bytes, sizes[key]) << key;
        if (std::ranges::find(first_arrivals, key) == first_arrivals.end()) first_arrivals.push_back(key);
    }
    EXPECT_EQ(first_arrivals, keys);

    // What was acknowledged before the kill went out once; only an index
    // left unacknowledged can have been sent twice, at most one of them, and
    // exactly the one the kill interrupted when it was a chunk.
    std::set<std::string> twice;
    for (const auto& key : keys) {
        const auto it = remote.chunk_requests.find(key);
        const int n = it == remote.chunk_requests.end() ? 0 : it->second;
        if (at_kill.acked.contains(key)) {
            EXPECT_EQ(n, 1) << key << " was acknowledged before the kill";
        } else {
            EXPECT_TRUE(n == 1 || n == 2) << key << " reached the platform " << n << " times";
        }
        if (n == 2) twice.insert(key);
    }
    for (const auto& [key, n] : remote.chunk_requests) EXPECT_TRUE(sizes.contains(key)) << "unknown index " << key;
    if (name == "InTheFifthChunk") {
        EXPECT_EQ(twice, std::set<std::string>{"mic/2"});
    } else if (scripted) {
        EXPECT_TRUE(twice.empty()) << *twice.begin();
    } else {
        EXPECT_LE(twice.size(), 1u);
    }

    // The end reached the platform once, or twice when its answer was lost.
    EXPECT_TRUE(remote.ended);
    if (name == "InTheEnd") {
        EXPECT_EQ(remote.ends, 2);
    } else if (scripted) {
        EXPECT_EQ(remote.ends, 1);
    } else {
        EXPECT_GE(remote.ends, 1);
        EXPECT_LE(remote.ends, 2);
    }
    EXPECT_FALSE(remote.deleted);

    // The session holds the result, every chunk counted.
    const Json cloud = *cloud_on_disk();
    EXPECT_EQ(cloud["uploaded"], keys.size());
    EXPECT_EQ(cloud["total"], keys.size());
    EXPECT_EQ(cloud["meetingId"], remote.id);
    ASSERT_EQ(cloud["transcript"].size(), 1u) << cloud.dump();
    EXPECT_EQ(cloud["transcript"][0]["text"], "Let us plan the quarter.");
    EXPECT_EQ(cloud["notes"]["summary"], "The quarter was planned.");
    const auto final_state = state_on_disk();
    ASSERT_TRUE(final_state.has_value());
    EXPECT_TRUE(final_state->finished);
    EXPECT_TRUE(final_state->recordingDone);
    EXPECT_EQ(final_state->acked, std::set<std::string>(keys.begin(), keys.end()));
    EXPECT_TRUE(final_state->rejected.empty());

    EXPECT_EQ(h->finish(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Road, MeetingUploadKill,
    ::testing::Values(KillPoint{"InTheCreate", "POST", "/v1/meetings"},
                      // The platform refuses the create again with 409 "duplicate_client_ref".
                      KillPoint{"InTheCreateOnADedupingPlatform", "POST", "/v1/meetings",
                                testsupport::FakePlatform::ClientRefs::Refused},
                      // The same, its refusal naming the meeting it holds.
                      KillPoint{"InTheCreateNamedByADedupingPlatform", "POST", "/v1/meetings",
                                testsupport::FakePlatform::ClientRefs::Named},
                      // mic/0, system/0, mic/1, system/1 are acknowledged; mic/2 is in flight.
                      KillPoint{"InTheFifthChunk", "PUT", "/v1/meetings/rm-first/chunks/mic/2"},
                      KillPoint{"InTheEnd", "POST", "/v1/meetings/rm-first/end"},
                      KillPoint{"WhileChunksGoOutSlowly", "", ""}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upload_kill_road_test
