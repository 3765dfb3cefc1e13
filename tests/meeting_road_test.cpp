// Meeting recordings through the real start-up (the headless harness): the
// scripted microphone and the simulated desktop's scripted system audio play
// espeak-ng speech in real time, two voices taking turns, and the on-device
// engine is the fake whisper.cpp server. Every sentence carries a marker tone
// of its own, which the fake server names it by, so the transcript tells
// which sentences each segment held. The microphone's track also holds a
// quieter, later copy of one system sentence: the echo of a speaker.
//
// Checked: the segments and their sides in order, the echo dropped, the
// 15-second chunk files with their names and audio, the session file in its
// exact form (owner-only, like every file and folder of the meeting), the
// store listing it; and a recording killed with SIGKILL closed by the next
// start with every complete chunk kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "meeting.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/meeting_audio.h"
#include "support/platform_env.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace meeting_road_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace ma = testsupport::meeting_audio;

// One sentence of the meeting: who says it, when, and its marker tone.
struct Line {
    const char* side;  // "mic" or "system"
    const char* text;
    double at_s;
    int tone_hz;
};

// The two sides take turns, with pauses long enough for every sentence to
// be cut on its own; the system's first sentence comes back on the
// microphone 1 s later at half the level (the echo).
const Line kLines[] = {
    {"mic", "Good morning everyone, thanks for joining the call today.", 1.0, 5000},
    {"system", "We should ship the release on Friday afternoon.", 6.0, 5250},
    {"system", "The budget numbers look fine to me.", 12.0, 5500},
    {"mic", "Great, I will send the summary notes tonight.", 17.0, 5750},
    {"system", "Let us meet again next Tuesday morning.", 22.0, 6000},
    {"mic", "Sounds good, talk to you then.", 27.0, 6250},
};
constexpr double kEchoDelayS = 1.0;
constexpr float kEchoGain = 0.5f;
// Both tracks are this long; the recording stops after it.
constexpr double kTrackS = 32.5;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A WAV chunk as written: its header agrees with its size.
std::string header_problem(const fs::path& p) {
    const std::string bytes = testsupport::read_file(p);
    if (bytes.size() < 44) return "shorter than a header";
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
               uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
    };
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8; };
    if (bytes.compare(0, 4, "RIFF") || bytes.compare(8, 4, "WAVE") || bytes.compare(12, 4, "fmt ") ||
        bytes.compare(36, 4, "data"))
        return "not a plain PCM WAV header";
    if (u32(4) != bytes.size() - 8) return "RIFF length " + std::to_string(u32(4));
    if (u32(40) != bytes.size() - 44) return "data length " + std::to_string(u32(40));
    if (u16(20) != 1 || u16(22) != 1 || u32(24) != 16000 || u16(34) != 16) return "not 16-bit mono 16 kHz PCM";
    return {};
}

class MeetingRoad : public ::testing::Test {
protected:
    fs::path support() const { return home.path() / "Library/Application Support/kelvor-voice-agent"; }
    fs::path model() const { return support() / "models" / "ggml-base.bin"; }
    fs::path meetings() const { return support() / "logs" / "meetings"; }
    fs::path app_log() const { return support() / "logs" / "app.log"; }

    void TearDown() override { testsupport::kill_processes_mentioning(model().string()); }

    std::unique_ptr<testsupport::Harness> start_program() {
        return std::make_unique<testsupport::Harness>(
            home.path(), testsupport::platform_env(platform, scratch.path(),
                                                   {{"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER},
                                                    {"KELVOR_HARNESS_SYSTEM_AUDIO", "scripted"},
                                                    {"KELVOR_LOG", "debug"}}));
    }

    // The fake server names each sentence by its tone.
    void write_model() {
        std::string switches;
        for (const auto& l : kLines) switches += "tone" + std::to_string(l.tone_hz) + "=" + l.text + "\n";
        testsupport::write_file(model(), switches);
    }

    // On-device transcription on the fake server, ready.
    void on_device(testsupport::Harness& h) {
        Json mode = h.call("main", "set_mode", {{"mode", "local"}});
        ASSERT_TRUE(mode.contains("ok")) << mode.dump();
        Json status;
        for (int i = 0; i < 600; ++i) {
            status = h.call("main", "get_engine_status");
            if (status["ok"].value("ready", false)) break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(status["ok"]["ready"], true) << status.dump() << h.diagnosis();
    }

    // The two tracks as WAV files: the microphone's and the system's.
    void write_tracks(const fs::path& mic, const fs::path& system) {
        std::vector<float> mic_track(static_cast<size_t>(kTrackS * ma::kRate)), system_track = mic_track;
        for (const auto& l : kLines) {
            const bool on_mic = std::string(l.side) == "mic";
            std::vector<float> clip = ma::speech(l.text, scratch.path(), on_mic ? "en-us" : "en-gb+f3");
            ASSERT_FALSE(clip.empty()) << "espeak-ng or sox made nothing of: " << l.text;
            ma::add_tone(clip, l.tone_hz);
            clips[l.text] = clip;
            ma::mix_at(on_mic ? mic_track : system_track, clip, l.at_s);
            if (std::string(l.text) == kLines[1].text) ma::mix_at(mic_track, clip, l.at_s + kEchoDelayS, kEchoGain);
        }
        ASSERT_LE(mic_track.size(), static_cast<size_t>(kTrackS * ma::kRate)) << "a sentence runs past the track";
        ASSERT_LE(system_track.size(), static_cast<size_t>(kTrackS * ma::kRate)) << "a sentence runs past the track";
        ma::write_track(mic, mic_track);
        ma::write_track(system, system_track);
    }

    std::vector<Json> events(testsupport::Harness& h, const std::string& name) {
        std::vector<Json> out;
        for (const auto& l : h.seen)
            if (l.value("event", "") == name) out.push_back(l["payload"]);
        return out;
    }
    // Reads the program's lines into `seen` until `done` holds (asked at
    // least every 200 ms, whether lines come or not); false after `limit`.
    static bool poll(testsupport::Harness& h, const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            if (auto line = h.next(200ms)) h.seen.push_back(*line);
        }
        return true;
    }
    size_t finals(testsupport::Harness& h) {
        size_t n = 0;
        for (const auto& e : events(h, "meeting-segment"))
            if (e.value("kind", "") == "final") ++n;
        return n;
    }

    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
    std::map<std::string, std::vector<float>> clips;
};

TEST_F(MeetingRoad, TwoSidesAreTranscribedInTurnTheEchoDroppedAndTheMeetingStored) {
    const fs::path mic_wav = scratch.path() / "mic.wav", system_wav = scratch.path() / "system.wav";
    ASSERT_NO_FATAL_FAILURE(write_tracks(mic_wav, system_wav));
    write_model();
    auto h = start_program();
    ASSERT_NO_FATAL_FAILURE(on_device(*h));
    ASSERT_EQ(h->answer({{"mic", {{"wav", mic_wav.string()}}}}), Json({{"mic", "ready"}}));
    const Json route = h->answer({{"system_audio", {{"route", "headphones"}}}});
    ASSERT_TRUE(route.contains("system_audio")) << route.dump();
    ASSERT_EQ(h->answer({{"system_audio", {{"wav", system_wav.string()}}}}), Json({{"system_audio", "ready"}}));

    const Json started = h->call("main", "meeting_start", {{"systemAudio", true}});
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(started.contains("ok")) << started.dump() << h->diagnosis();
    const Json& status = started["ok"];
    const std::string id = status.value("id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("mtg-[0-9a-f]{32}"))) << id;
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["sources"], Json({{"mic", true}, {"system", true}})) << status.dump();
    EXPECT_EQ(status["segmentCount"], 0);
    EXPECT_EQ(status["error"], nullptr);
    // While it records, the status says so.
    const Json live = h->call("main", "meeting_status");
    EXPECT_EQ(live["ok"].value("active", false), true) << live.dump();
    EXPECT_EQ(live["ok"].value("id", ""), id);

    // Every sentence but the echo is kept: six finals, the last one after
    // the last sentence; then the tracks play out and the recording stops.
    const size_t kept = std::size(kLines);
    ASSERT_TRUE(poll(*h, [&] { return finals(*h) >= kept; }, 120s))
        << finals(*h) << " final segments\n"
        << h->diagnosis();
    std::this_thread::sleep_until(began + std::chrono::milliseconds(static_cast<int>(kTrackS * 1000)));
    // The one server on the model file served every segment.
    EXPECT_EQ(testsupport::processes_mentioning(model().string()).size(), 1u);
    const Json stopped = h->call("main", "meeting_stop");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump() << h->diagnosis();
    const Json session = stopped["ok"];

    // The segments: in the order spoken, each on its side, numbered across
    // both sides; the echo of the system's first sentence is not among them.
    ASSERT_EQ(session["segments"].size(), kept) << session["segments"].dump(1);
    uint64_t last_end[2] = {0, 0};
    for (size_t i = 0; i < kept; ++i) {
        const Json& s = session["segments"][i];
        SCOPED_TRACE(s.dump());
        std::vector<std::string> keys;
        for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"seq", "source", "startMs", "endMs", "text"}));
        EXPECT_EQ(s["seq"], i);
        EXPECT_EQ(s["source"], kLines[i].side);
        EXPECT_EQ(s["text"], kLines[i].text);
        // On the side's own clock, which counts the samples it was given: a
        // segment is cut once 600 ms of silence follow its sentence (within
        // a 20 ms frame). The microphone hands over the track exactly, so
        // its clock is exact: no sample lost at a cut, none counted twice.
        // The system side may be later: what is played late is made up for
        // with silence, which stays on its clock.
        const uint64_t end = s["endMs"];
        const double said_end_ms =
            (kLines[i].at_s + static_cast<double>(clips[kLines[i].text].size()) / ma::kRate) * 1000;
        EXPECT_LT(s["startMs"].get<uint64_t>(), end);
        EXPECT_GE(static_cast<double>(end), said_end_ms + 590);
        EXPECT_LE(static_cast<double>(end), said_end_ms + (std::string(kLines[i].side) == "mic" ? 650 : 3000));
        uint64_t& before = last_end[std::string(kLines[i].side) == "mic" ? 0 : 1];
        EXPECT_GE(s["startMs"].get<uint64_t>(), before);
        before = end;
    }
    // The page saw the same finals, in the same order, and partial looks
    // without numbers; the fake server heard the echo on the microphone.
    std::vector<Json> finals_seen;
    for (const auto& e : events(*h, "meeting-segment")) {
        EXPECT_EQ(e.value("id", ""), id);
        if (e.value("kind", "") == "final") {
            finals_seen.push_back({{"seq", e["seq"]},
                                   {"source", e["source"]},
                                   {"startMs", e["startMs"]},
                                   {"endMs", e["endMs"]},
                                   {"text", e["text"]}});
        } else {
            EXPECT_EQ(e.value("kind", ""), "partial") << e.dump();
            EXPECT_EQ(e["seq"], nullptr) << e.dump();
        }
    }
    EXPECT_EQ(Json(finals_seen), session["segments"]);
    const std::string heard = testsupport::read_file(fs::path(model().string() + ".log"));
    size_t echo_heard = 0;
    for (size_t p = 0; (p = heard.find(std::string("heard=") + kLines[1].text + "\n", p)) != std::string::npos; ++p)
        ++echo_heard;
    EXPECT_GE(echo_heard, 2u) << "the echo was never transcribed, so its drop proves nothing\n" << heard;
    const std::string log = testsupport::read_file(app_log());
    size_t echoes = 0;
    for (size_t p = 0; (p = log.find("[meeting] dropped an echoed mic chunk", p)) != std::string::npos; ++p) ++echoes;
    EXPECT_EQ(echoes, 1u) << "the echo is dropped as an echo, once";

    // The chunk files: 15 s each, two full ones and the rest per side, the
    // route in the name, each side's audio in its own track.
    const fs::path audio = meetings() / (id + ".audio");
    const auto chunks = ma::chunk_files(audio);
    for (const char* side : {"mic", "system"}) {
        SCOPED_TRACE(side);
        std::vector<ma::ChunkFile> mine;
        for (const auto& c : chunks)
            if (c.source == side) mine.push_back(c);
        ASSERT_EQ(mine.size(), 3u);
        for (uint32_t seq = 0; seq < 3; ++seq) {
            const auto& c = mine[seq];
            EXPECT_EQ(c.seq, seq);
            EXPECT_EQ(c.route, "headphones");
            EXPECT_EQ(c.start_ms, seq * 15000u);
            EXPECT_EQ(header_problem(c.path), "") << c.path;
            if (seq < 2) {
                EXPECT_EQ(c.end_ms, (seq + 1) * 15000u);
                EXPECT_EQ(fs::file_size(c.path), 44u + 2 * 240000u);
                EXPECT_EQ(c.path.filename().string(), fmt::format("{}-{:05}-{:09}-{:09}-headphones.wav", side, seq,
                                                                  seq * 15000, (seq + 1) * 15000));
            } else {
                EXPECT_GT(c.end_ms, 30100u);
                EXPECT_LT(c.end_ms, 60000u);
                const uint64_t samples = (fs::file_size(c.path) - 44) / 2;
                EXPECT_NEAR(static_cast<double>(samples), static_cast<double>(c.end_ms - c.start_ms) * 16, 16.0);
            }
            EXPECT_EQ(mode_of(c.path), 0600u) << c.path;
        }
        // The side's first sentence is in its track where it was played.
        const Line& first = std::string(side) == "mic" ? kLines[0] : kLines[1];
        const auto found = ma::find_clip(ma::track_of(audio, side), clips[first.text]);
        EXPECT_GT(found.correlation, 0.95) << first.text;
        const double at_s = static_cast<double>(found.offset) / ma::kRate;
        EXPECT_GE(at_s, first.at_s - 0.02) << first.text;
        EXPECT_LE(at_s, first.at_s + (std::string(side) == "mic" ? 0.02 : 1.5)) << first.text;
    }
    for (const auto& e : fs::directory_iterator(audio))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path() << " left behind";

    // The session file: the finalized meeting, exactly in its file form.
    const fs::path file = meetings() / (id + ".json");
    const std::string text = testsupport::read_file(file);
    const Json on_disk = Json::parse(text);
    EXPECT_EQ(text, on_disk.dump(2)) << "not two-space indented JSON without a final newline";
    // Since the hand-over the upload worker may have written its own state
    // into the cloud part: the harness is signed out.
    const std::string handed_over = fmt::format(R"({{"state":"uploading","uploaded":0,"total":{}}})", chunks.size());
    const std::string held_back = fmt::format(R"({{"state":"signedOut","uploaded":0,"total":{}}})", chunks.size());
    // The stop's answer may already show the worker's state too.
    EXPECT_TRUE(session["cloud"].dump() == handed_over || session["cloud"].dump() == held_back)
        << session["cloud"].dump();
    Json without_cloud = on_disk;
    without_cloud["cloud"] = session["cloud"];
    EXPECT_EQ(without_cloud, session) << "the file and meeting_stop's answer differ";
    std::vector<std::string> keys;
    for (auto it = on_disk.begin(); it != on_disk.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "startedAt", "endedAt", "status", "sources", "segments",
                                              "droppedFrames", "cloud"}));
    EXPECT_EQ(on_disk["id"], id);
    EXPECT_TRUE(
        std::regex_match(on_disk.value("title", ""), std::regex("Meeting \u2014 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d")))
        << on_disk["title"];
    const std::regex iso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d");
    EXPECT_TRUE(std::regex_match(on_disk.value("startedAt", ""), iso)) << on_disk["startedAt"];
    ASSERT_TRUE(on_disk["endedAt"].is_string()) << on_disk["endedAt"];
    EXPECT_TRUE(std::regex_match(on_disk["endedAt"].get<std::string>(), iso)) << on_disk["endedAt"];
    EXPECT_GE(on_disk["endedAt"].get<std::string>(), on_disk["startedAt"].get<std::string>());
    EXPECT_EQ(on_disk["status"], "finalized");
    EXPECT_EQ(on_disk["sources"].dump(), R"({"mic":true,"system":true})");
    EXPECT_EQ(on_disk["droppedFrames"], 0);
    EXPECT_TRUE(on_disk["cloud"].dump() == handed_over || on_disk["cloud"].dump() == held_back) << on_disk["cloud"];
    // The program's own reader reads it back to the same bytes.
    auto parsed = meeting::session::parse(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(meeting::session::to_file_json(*parsed), text);

    // Owner-only, as every state file of the program.
    EXPECT_EQ(mode_of(meetings()), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(audio), 0700u);
    EXPECT_EQ(mode_of(audio / "upload.json"), 0600u);

    // The page was told: finalized with the same session, last status inactive.
    const auto finalized = events(*h, "meeting-finalized");
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(finalized[0], session);
    const auto statuses = events(*h, "meeting-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().value("active", false), true);
    EXPECT_EQ(statuses.back().value("active", true), false);
    EXPECT_EQ(statuses.back()["segmentCount"], kept);

    // Nothing records now, and the store lists the meeting.
    const Json idle = h->call("main", "meeting_status");
    EXPECT_TRUE(idle.contains("ok") && idle["ok"].is_null()) << idle.dump();
    const auto rows = meeting::MeetingStore(meetings()).list();
    ASSERT_EQ(rows.size(), 1u);
    const bool held = rows[0].cloudState == meeting::session::CloudState::SignedOut;
    EXPECT_EQ(meeting::row_json(rows[0]).dump(),
              fmt::format(R"({{"id":"{}","title":{},"startedAt":"{}","endedAt":"{}","status":"finalized",)"
                          R"("segmentCount":{},"mic":true,"system":true,"hasSummary":false,"cloudState":"{}"}})",
                          id, on_disk["title"].dump(), on_disk["startedAt"].get<std::string>(),
                          on_disk["endedAt"].get<std::string>(), kept, held ? "signedOut" : "uploading"));
    EXPECT_EQ(h->finish(60s), 0);
}

// SIGKILL in the middle of a recording: the next start closes the meeting
// (status finalized, an end time), keeps what it had transcribed and every
// chunk that was complete, and no chunk file is a half-written one.
TEST_F(MeetingRoad, ARecordingKilledMidwayIsClosedAtTheNextStartWithEveryCompleteChunk) {
    const fs::path mic_wav = scratch.path() / "mic.wav", system_wav = scratch.path() / "system.wav";
    std::vector<float> mic_track(40 * ma::kRate), system_track = mic_track;
    auto said = ma::speech(kLines[0].text, scratch.path(), "en-us");
    auto heard = ma::speech(kLines[1].text, scratch.path(), "en-gb+f3");
    ASSERT_FALSE(said.empty() || heard.empty());
    ma::add_tone(said, kLines[0].tone_hz);
    ma::add_tone(heard, kLines[1].tone_hz);
    ma::mix_at(mic_track, said, 1.0);
    ma::mix_at(system_track, heard, 6.0);
    ma::write_track(mic_wav, mic_track);
    ma::write_track(system_wav, system_track);
    write_model();

    std::string id;
    std::map<fs::path, uintmax_t> complete;
    Json before;
    {
        auto h = start_program();
        ASSERT_NO_FATAL_FAILURE(on_device(*h));
        ASSERT_EQ(h->answer({{"mic", {{"wav", mic_wav.string()}}}}), Json({{"mic", "ready"}}));
        ASSERT_EQ(h->answer({{"system_audio", {{"wav", system_wav.string()}}}}), Json({{"system_audio", "ready"}}));
        const Json started = h->call("main", "meeting_start", {{"systemAudio", true}});
        ASSERT_TRUE(started.contains("ok")) << started.dump() << h->diagnosis();
        id = started["ok"].value("id", "");
        const fs::path audio = meetings() / (id + ".audio");
        // Both sentences transcribed, and the first chunk of each side written.
        ASSERT_TRUE(poll(
            *h,
            [&] {
                size_t mic = 0, system = 0;
                for (const auto& c : ma::chunk_files(audio)) (c.source == "mic" ? mic : system)++;
                return finals(*h) >= 2 && mic >= 1 && system >= 1;
            },
            90s))
            << finals(*h) << " final segments\n"
            << h->diagnosis();
        std::this_thread::sleep_for(1s);
        for (const auto& c : ma::chunk_files(audio)) complete[c.path] = fs::file_size(c.path);
        before = Json::parse(testsupport::read_file(meetings() / (id + ".json")));
        ASSERT_EQ(before["status"], "running");
        h->kill_now();
    }
    ASSERT_EQ(before["segments"].size(), 2u) << before.dump(1);

    auto h = start_program();
    const std::string closed = "[meeting] closed " + id + ", left recording by a previous run";
    ASSERT_TRUE(testsupport::eventually(
        [&] { return testsupport::read_file(app_log()).find(closed) != std::string::npos; }, 60s))
        << h->diagnosis();
    // The start-up's sweep of empty meetings has run by the time the
    // program answers; this one holds something and stays.
    const Json idle = h->call("main", "meeting_status");
    EXPECT_TRUE(idle.contains("ok") && idle["ok"].is_null()) << idle.dump();

    const fs::path file = meetings() / (id + ".json");
    ASSERT_TRUE(fs::exists(file));
    const Json after = Json::parse(testsupport::read_file(file));
    EXPECT_EQ(after["status"], "finalized");
    ASSERT_TRUE(after["endedAt"].is_string()) << after.dump(1);
    EXPECT_GE(after["endedAt"].get<std::string>(), after["startedAt"].get<std::string>());
    EXPECT_EQ(after["segments"], before["segments"]);
    EXPECT_EQ(after["sources"], before["sources"]);
    EXPECT_EQ(after["id"], id);

    // Every chunk complete before the kill is there as it was; whatever else
    // has a chunk's name is a whole WAV file too (a chunk being written is
    // only ever a ".tmp" file).
    for (const auto& [path, size] : complete) {
        ASSERT_TRUE(fs::exists(path)) << path << " was lost";
        EXPECT_EQ(fs::file_size(path), size) << path;
    }
    for (const auto& c : ma::chunk_files(meetings() / (id + ".audio"))) {
        EXPECT_EQ(header_problem(c.path), "") << c.path;
        const uint64_t samples = (fs::file_size(c.path) - 44) / 2;
        EXPECT_NEAR(static_cast<double>(samples), static_cast<double>(c.end_ms - c.start_ms) * 16, 16.0) << c.path;
    }
    const auto rows = meeting::MeetingStore(meetings()).list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].status, meeting::session::SessionStatus::Finalized);
    EXPECT_EQ(rows[0].segmentCount, 2u);
    // A stop now finds nothing to stop: the meeting was closed, not left running.
    const Json stop = h->call("main", "meeting_stop");
    EXPECT_EQ(stop.value("err", ""), "no meeting is recording") << stop.dump();
    EXPECT_EQ(h->finish(60s), 0);
}

// ---- a slow on-device engine ---------------------------------------------------

// A track that "speaks" in bursts: 1.3 s of a tone, then 0.7 s of quiet, from
// `offset_s` on; each burst is a segment of its own for the transcriber.
std::vector<float> bursts(double length_s, double offset_s) {
    std::vector<float> track(static_cast<size_t>(length_s * ma::kRate), 0.0f);
    for (double at = offset_s; at + 1.3 <= length_s; at += 2.0) {
        std::vector<float> burst(static_cast<size_t>(1.3 * ma::kRate), 0.0f);
        ma::add_tone(burst, 440, 0.1f);
        ma::mix_at(track, burst, at);
    }
    return track;
}

// The length a side's chunk files hold, in ms; fails the test when they
// are not numbered 0, 1, 2, … back to back in time.
uint64_t chunked_ms(const fs::path& audio, const std::string& side) {
    uint64_t next_start = 0;
    uint32_t next_seq = 0;
    for (const auto& c : ma::chunk_files(audio)) {
        if (c.source != side) continue;
        EXPECT_EQ(c.seq, next_seq) << c.path;
        EXPECT_EQ(c.start_ms, next_start) << c.path;
        EXPECT_EQ(header_problem(c.path), "") << c.path;
        next_seq = c.seq + 1;
        next_start = c.end_ms;
    }
    return next_start;
}

class MeetingRoadSlowEngine : public MeetingRoad {
protected:
    // Both sides speak in bursts, the system's a second after the
    // microphone's: a segment a second for an engine that takes 20 s over
    // each one (its queue is full after about 17 s).
    void SetUp() override {
        ma::write_track(mic_wav, bursts(kLength, 0.5));
        ma::write_track(system_wav, bursts(kLength, 1.5));
        testsupport::write_file(model(), "infer_ms=20000\n");
    }
    // A recording under way on the slow engine, with transcriptions waiting.
    std::string start_recording(testsupport::Harness& h) {
        on_device(h);
        EXPECT_EQ(h.answer({{"mic", {{"wav", mic_wav.string()}}}}), Json({{"mic", "ready"}}));
        EXPECT_EQ(h.answer({{"system_audio", {{"wav", system_wav.string()}}}}), Json({{"system_audio", "ready"}}));
        const Json started = h.call("main", "meeting_start", {{"systemAudio", true}});
        EXPECT_TRUE(started.contains("ok")) << started.dump() << h.diagnosis();
        return started["ok"].value("id", "");
    }

    static constexpr double kLength = 40.0;
    const fs::path mic_wav = scratch.path() / "mic.wav", system_wav = scratch.path() / "system.wav";
};

// The engine falls behind at once; the audio for the upload never waits on
// it: every frame is in the chunk files, none is dropped, and the stop
// answers without waiting for the transcriptions (what they did not reach
// stays audio).
TEST_F(MeetingRoadSlowEngine, EveryFrameReachesTheChunksAndTheStopAnswersAtOnce) {
    auto h = start_program();
    const std::string id = start_recording(*h);
    ASSERT_FALSE(id.empty());
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(began + 28s);

    const auto asked = std::chrono::steady_clock::now();
    const Json stopped = h->call("main", "meeting_stop");
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump() << h->diagnosis();
    // Several times what the stop takes (a 2 s grace for the transcriptions,
    // then the files); a stop that waits for the engine takes minutes.
    EXPECT_LT(answered - asked, 20s) << "the stop waited for the transcriptions";
    EXPECT_EQ(stopped["ok"]["status"], "finalized");
    EXPECT_EQ(stopped["ok"]["droppedFrames"], 0);

    // Each side's chunks hold the whole recording: from before the start's
    // answer until after the stop was asked for.
    const fs::path audio = meetings() / (id + ".audio");
    const auto recorded_ms = std::chrono::duration_cast<std::chrono::milliseconds>(asked - began).count();
    for (const char* side : {"mic", "system"}) {
        SCOPED_TRACE(side);
        EXPECT_GE(static_cast<int64_t>(chunked_ms(audio, side)), recorded_ms - 500);
    }
    for (const auto& e : fs::directory_iterator(audio))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path() << " left behind";
    EXPECT_EQ(h->finish(60s), 0);
    const std::string log = testsupport::read_file(app_log());
    EXPECT_NE(log.find("[meeting] stopped without transcribing"), std::string::npos) << "the engine kept up after all";
}

// The quit of a program whose meeting waits on a slow engine ends the
// meeting at once: the quit does not wait for the transcriptions, and the
// meeting is finalized with all its audio.
TEST_F(MeetingRoadSlowEngine, AQuitEndsTheMeetingWithoutWaitingForTheTranscriptions) {
    auto h = start_program();
    const std::string id = start_recording(*h);
    ASSERT_FALSE(id.empty());
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(began + 12s);

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(h->finish(90s), 0);
    // A quit that waits for the waiting transcriptions takes minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 45s);

    const Json on_disk = Json::parse(testsupport::read_file(meetings() / (id + ".json")));
    EXPECT_EQ(on_disk["status"], "finalized");
    const auto recorded_ms = std::chrono::duration_cast<std::chrono::milliseconds>(asked - began).count();
    for (const char* side : {"mic", "system"}) {
        SCOPED_TRACE(side);
        EXPECT_GE(static_cast<int64_t>(chunked_ms(meetings() / (id + ".audio"), side)), recorded_ms - 500);
    }
    EXPECT_TRUE(testsupport::processes_mentioning(model().string()).empty()) << "the engine's server outlived the quit";
}

}  // namespace
}  // namespace meeting_road_test
