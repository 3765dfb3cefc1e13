// File and link transcription through the real start-up: the headless
// harness, the fake platform (dictation uploads and the agent chat), the
// simulated file chooser, the real ffmpeg and yt-dlp, media made at test time
// with espeak-ng, sox and ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"
#include "stt/child.h"
#include "transcribe.h"

using testsupport::Harness;
using HJson = Harness::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class TranscribeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "espeak-ng", "sox"})
            if (!transcribe::find_tool(tool)) GTEST_SKIP() << "needs " << tool;
        testsupport::write_file(ca_file, platform.server().ca_pem());
    }

    void start(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env{{"KELVOR_TEST_PLATFORM_URL", platform.server().origin()},
                                               {"KELVOR_TEST_PLATFORM_CA", ca_file.string()},
                                               {"KELVOR_HARNESS_LAUNCHER", "record"}};
        for (auto& [k, v] : extra) env[k] = v;
        h = std::make_unique<Harness>(home.path(), env);
    }

    void sign_in() {
        HJson up = h->call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
        ASSERT_TRUE(up.contains("ok")) << up.dump();
        HJson config = h->call("main", "get_config");
        ASSERT_TRUE(config.contains("ok")) << config.dump();
        HJson c = config["ok"];
        c["openaiEndpoint"] = platform.server().origin() + "/v1//";
        HJson saved = h->call("main", "save_config", {{"config", c}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    }

    // Signed in and in on-device mode, a spoken file transcribed; the job's
    // last progress in `last`.
    void transcribe_on_device(HJson& last) {
        ASSERT_NO_FATAL_FAILURE(sign_in());
        HJson mode = call("set_mode", {{"mode", "local"}});
        ASSERT_TRUE(mode.contains("ok")) << mode.dump();
        const fs::path wav = speech("Kept here.");
        EXPECT_EQ(call("transcribe_file", {{"path", wav.string()}}), HJson({{"ok", nullptr}}));
        last = finished();
    }

    // Spoken words, made with espeak-ng.
    fs::path speech(const std::string& words) {
        const fs::path wav = media.path() / "speech.wav";
        EXPECT_TRUE(sh("espeak-ng -w '" + wav.string() + "' '" + words + "'"));
        return wav;
    }

    std::vector<HJson> progress() const {
        std::vector<HJson> out;
        for (auto& l : h->seen)
            if (l.value("event", "") == "transcribe-progress") out.push_back(l["payload"]);
        return out;
    }
    std::vector<std::string> events(const std::string& name) const {
        std::vector<std::string> out;
        for (auto& l : h->seen)
            if (l.value("event", "") == name && l["payload"].is_string()) out.push_back(l["payload"].get<std::string>());
        return out;
    }
    // Waits for the job's last progress ("done" or "error").
    HJson finished(std::chrono::milliseconds limit = 120s) {
        auto end = [](const HJson& l) {
            if (l.value("event", "") != "transcribe-progress") return false;
            const std::string stage = l["payload"].value("stage", "");
            return stage == "done" || stage == "error";
        };
        EXPECT_TRUE(h->wait_line(end, limit)) << "the job did not end";
        auto all = progress();
        return all.empty() ? HJson() : all.back();
    }

    // A command's answer without its call id.
    HJson call(const std::string& cmd, const HJson& args = HJson::object()) {
        HJson r = h->call("main", cmd, args);
        r.erase("id");
        return r;
    }

    // A command right after a job's last event may still find it winding
    // down: asked again while the answer is the busy sentence.
    HJson call_when_free(const std::string& cmd, const HJson& args) {
        HJson r;
        for (int i = 0; i < 200; ++i) {
            r = call(cmd, args);
            if (r != HJson({{"err", std::string(transcribe::kBusy)}})) break;
            std::this_thread::sleep_for(50ms);
        }
        return r;
    }
    bool wait_event(const std::string& name, std::chrono::milliseconds limit = 30s) {
        return h->wait_line([&](const HJson& l) { return l.value("event", "") == name; }, limit);
    }

    // A stand-in for an outside tool in `bin` (first on the program's PATH):
    // it records its process id in "{name}.pid" and that of a long sleep it
    // starts in "{name}.sleeper", after `prelude`, then waits for the sleep.
    fs::path stand_in(const std::string& name, const std::string& prelude) {
        fs::create_directories(bin);
        const fs::path tool = bin / name;
        const std::string at = (bin / name).string();
        // Each id file appears whole (written aside, then renamed): the test
        // reads it as soon as it exists.
        testsupport::write_file(tool, "#!/bin/sh\n" + prelude + "\nsleep 600 & echo $! > '" + at + ".sleeper.part' && mv '" +
                                          at + ".sleeper.part' '" + at + ".sleeper'\necho $$ > '" + at +
                                          ".pid.part' && mv '" + at + ".pid.part' '" + at + ".pid'\nwait\n");
        ::chmod(tool.c_str(), 0755);
        return tool;
    }
    // The two processes of a stand-in, once it has started.
    std::vector<pid_t> stand_in_pids(const std::string& name) {
        const fs::path pid = bin / (name + ".pid");
        for (int i = 0; i < 600 && !fs::exists(pid); ++i) std::this_thread::sleep_for(50ms);
        std::vector<pid_t> out;
        for (const char* what : {".pid", ".sleeper"}) {
            const fs::path f = bin / (name + what);
            if (fs::exists(f)) out.push_back(static_cast<pid_t>(std::stol(testsupport::read_file(f))));
        }
        return out;
    }
    // Whether each of them has ended (waiting, up to a bound a loaded
    // machine does not reach, for a kill to land and the process to be reaped).
    static bool all_ended(const std::vector<pid_t>& pids) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            if (std::none_of(pids.begin(), pids.end(), [](pid_t p) { return stt::child::running(p); })) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::vector<std::string> scratch_dirs() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
            if (transcribe::is_scratch_name(it->path().filename().string())) out.push_back(it->path().string());
        return out;
    }
    std::map<std::string, std::string> private_tools_and_tmp() const {
        return {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"TMPDIR", tmp.string()}};
    }
    void TearDown() override {
        // Whatever a failing test left running.
        for (const auto& name : {"ffmpeg", "yt-dlp"})
            for (const char* what : {".pid", ".sleeper"}) {
                const fs::path f = bin / (std::string(name) + what);
                if (fs::exists(f)) ::kill(static_cast<pid_t>(std::stol(testsupport::read_file(f))), SIGKILL);
            }
    }

    fs::path transcripts() const {
        return home.path() / "Library/Application Support/kelvor-voice-agent/logs/transcriptions";
    }

    testsupport::TempDir home;
    testsupport::TempDir media;
    testsupport::FakePlatform platform;
    fs::path ca_file = media.path() / "ca.pem";
    fs::path bin = media.path() / "bin";
    fs::path tmp = media.path() / "tmp";
    std::unique_ptr<Harness> h;
};

HJson stage(const std::string& s, const std::string& d) {
    HJson j = HJson::object();
    j["detail"] = d;
    j["stage"] = s;
    return j;
}

TEST_F(TranscribeProgram, AShortVideoPickedInTheChooserBecomesATranscriptWithNotes) {
    const fs::path wav = speech("Meet me at the station at nine.");
    const fs::path mp4 = media.path() / "station talk.v2.mp4";
    ASSERT_TRUE(sh("ffmpeg -y -f lavfi -i color=c=black:s=64x64:r=5 -i '" + wav.string() +
                   "' -shortest -c:v mpeg4 -c:a aac '" + mp4.string() + "'"));
    platform.script_dictation([](auto& s) { s.text = "Meet me at the station at nine."; });
    start();
    sign_in();

    // Signed in and nothing running: a cancelled chooser does nothing at all.
    ASSERT_EQ(h->answer({{"chooser", "cancel"}}), HJson({{"chooser", "set"}}));
    EXPECT_EQ(call("pick_and_transcribe_file"), HJson({{"ok", nullptr}}));
    ASSERT_EQ(h->answer({{"chooser", {{"fail", "no display to show the file chooser on"}}}}),
              HJson({{"chooser", "set"}}));
    EXPECT_EQ(call("pick_and_transcribe_file"), HJson({{"err", "no display to show the file chooser on"}}));

    ASSERT_EQ(h->answer({{"chooser", {{"pick", mp4.string()}}}}), HJson({{"chooser", "set"}}));
    EXPECT_EQ(call("pick_and_transcribe_file"), HJson({{"ok", nullptr}}));
    HJson last = finished();
    ASSERT_EQ(last.value("stage", ""), "done") << last.dump();
    const std::string path = last["detail"];

    const auto got = progress();
    ASSERT_EQ(got.size(), 4u) << HJson(got).dump();
    EXPECT_EQ(got[0], stage("decoding", "station talk.v2"));
    EXPECT_EQ(got[1], stage("transcribing", "0.0 min of audio"));
    EXPECT_EQ(got[2], stage("notes", ""));
    EXPECT_EQ(got[0].begin().key(), "detail") << "members in the order detail, stage";

    // The transcript file: its name and layout, the notes from the platform.
    EXPECT_EQ(fs::path(path).parent_path(), transcripts());
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(\d{8}-\d{6}-station-talk-v2\.md)")))
        << path;
    const std::string doc = testsupport::read_file(path);
    const std::string stamp = fs::path(path).filename().string().substr(0, 15);
    EXPECT_EQ(doc, "# station talk.v2\n\n*Transcribed " + stamp + " · 0.0 min audio*\n\n" +
                       "## Summary\nA short recording.\n## Key points\n- It was heard.\n## Action items\n- none" +
                       "\n\n---\n\n## Transcript\n\nMeet me at the station at nine.\n");
    ASSERT_TRUE(wait_event("harness-revealed"));
    EXPECT_EQ(events("toast"), std::vector<std::string>{"✓ Transcript saved: " + path});
    EXPECT_EQ(events("harness-revealed"), std::vector<std::string>{path});

    // What the platform saw: one upload of 16 kHz floats with the bearer, then
    // the notes request with the prompt and the transcript.
    const auto shots = platform.oneshots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].audio_name, "audio.pcm");
    EXPECT_EQ(shots[0].meta_type, "application/json; charset=utf-8");
    EXPECT_EQ(shots[0].meta.value("sample_rate", 0), 16000);
    EXPECT_NEAR(static_cast<double>(shots[0].audio.size()), 16000.0 * 2.2, 16000.0 * 1.2);
    ASSERT_TRUE(shots[0].authorization.has_value());
    EXPECT_TRUE(shots[0].authorization->starts_with("Bearer "));
    const auto asked = platform.agent_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].authorization, shots[0].authorization);
    EXPECT_EQ(asked[0].body["messages"][0]["role"], "system");
    EXPECT_EQ(asked[0].body["messages"][0]["content"], std::string(transcribe::NOTES_PROMPT));
    EXPECT_EQ(asked[0].body["messages"][1],
              nlohmann::json({{"content", "Meet me at the station at nine."}, {"role", "user"}}));
}

TEST_F(TranscribeProgram, AnHourLongRecordingGoesUpInSixPartsAndAnEmptyNoteIsSkipped) {
    // Four seconds of speech and then silence, one hour in all.
    const fs::path wav = speech("The long meeting starts now.");
    const fs::path hour = media.path() / "-hour.wav";
    ASSERT_TRUE(sh("sox -D '" + wav.string() + "' -r 16000 -c 1 '" + hour.string() + "' pad 0 3600 trim 0 3600"));
    platform.script_dictation([](auto& s) {
        s.text = "Part words.";
        s.keep_oneshot_audio = false;
        s.agent_content = "  \n ";
    });
    start();
    sign_in();
    EXPECT_EQ(call("transcribe_file", {{"path", hour.string()}}), HJson({{"ok", nullptr}}));
    // One job at a time.
    EXPECT_EQ(call("transcribe_file", {{"path", hour.string()}}),
              HJson({{"err", "a transcription is already running — wait for it to finish"}}));
    HJson last = finished(300s);
    ASSERT_EQ(last.value("stage", ""), "done") << last.dump();

    std::vector<std::string> stages, details;
    for (auto& p : progress()) {
        stages.push_back(p["stage"]);
        details.push_back(p["detail"]);
    }
    const std::vector<std::string> want_stages = {"decoding", "transcribing", "transcribing", "transcribing",
                                                  "transcribing", "transcribing", "transcribing", "transcribing",
                                                  "notes", "notes-skipped", "done"};
    ASSERT_EQ(stages, want_stages) << HJson(details).dump();
    EXPECT_EQ(details[0], "-hour");
    EXPECT_EQ(details[1], "60.0 min of audio");
    // Silence everywhere after the speech: each cut at the start of its range.
    EXPECT_EQ(details[2], "part 1 of 6, 0:00\u20139:30");
    EXPECT_EQ(details[3], "part 2 of 6, 9:30\u201319:30");
    EXPECT_EQ(details[7], "part 6 of 6, 49:30\u201360:00");
    EXPECT_EQ(details[9], "the platform returned no notes");
    EXPECT_EQ(platform.oneshots().size(), 6u);

    const std::string doc = testsupport::read_file(last["detail"].get<std::string>());
    EXPECT_TRUE(doc.ends_with("min audio*\n\n## Transcript\n\nPart words.\n\nPart words.\n\nPart words.\n\nPart "
                              "words.\n\nPart words.\n\nPart words.\n"))
        << doc;
    EXPECT_TRUE(doc.starts_with("# -hour\n\n*Transcribed ")) << doc;
    EXPECT_NE(doc.find(" · 60.0 min audio*"), std::string::npos);
    EXPECT_EQ(doc.find("---"), std::string::npos);
    // The next job may start.
    EXPECT_EQ(call_when_free("transcribe_file", {{"path", (media.path() / "missing.wav").string()}}),
              HJson({{"err", "Couldn’t find that file. (No such file or directory)"}}));
}

// A chunk the platform refuses ends the job, but the part before it is
// saved, with the line that says where it stops, and the failure says where.
TEST_F(TranscribeProgram, APartRefusedHalfwayKeepsWhatWasTranscribedBeforeIt) {
    const fs::path wav = speech("The first part is kept.");
    const fs::path eleven = media.path() / "eleven minutes.wav";
    ASSERT_TRUE(sh("sox -D '" + wav.string() + "' -r 16000 -c 1 '" + eleven.string() + "' pad 0 660 trim 0 660"));
    platform.script_dictation([](auto& s) {
        s.text = "The first part is kept.";
        s.keep_oneshot_audio = false;
    });
    // The first upload is answered; every later one is refused.
    platform.before("POST", "/v1/dictate", [this](const testsupport::ServerRequest&) {
        platform.fail_always("POST", "/v1/dictate", testsupport::FakePlatform::server_error(400));
    });
    start();
    sign_in();
    EXPECT_EQ(call("transcribe_file", {{"path", eleven.string()}}), HJson({{"ok", nullptr}}));
    HJson last = finished(300s);
    ASSERT_EQ(last.value("stage", ""), "error") << last.dump();
    const std::string failure = "chunk 2/2 failed: Tovira couldn’t transcribe it (400 Bad Request). Try again in a minute.";
    const std::string lead = failure + " What was transcribed up to 9:30 is saved in ";
    const std::string why = last.value("detail", "");
    ASSERT_TRUE(why.starts_with(lead)) << why;
    const fs::path saved = why.substr(lead.size());
    EXPECT_EQ(saved.parent_path(), transcripts());
    EXPECT_TRUE(saved.filename().string().ends_with("-eleven-minutes.md")) << saved;
    const std::string doc = testsupport::read_file(saved);
    EXPECT_TRUE(doc.starts_with("# eleven minutes\n\n*Transcribed ")) << doc;
    EXPECT_TRUE(doc.ends_with(" · 11.0 min audio*\n\n## Transcript\n\nThe first part is kept.\n\n*The transcript stops "
                              "here, at 9:30 of 11:00 — " +
                              failure + "*\n"))
        << doc;
    ASSERT_TRUE(wait_event("toast"));
    EXPECT_EQ(events("toast"), std::vector<std::string>{"⚠ Couldn’t transcribe that file. " + why});
    // A refusal is not tried again, and no notes are made of half a file.
    EXPECT_EQ(platform.server().request_count("/v1/dictate"), 2u);
    EXPECT_TRUE(platform.agent_requests().empty());
}

TEST_F(TranscribeProgram, SignedOutCommandsAreRefusedAndOnDeviceModeFailsTheJobWithoutUploading) {
    start();
    for (auto [cmd, args] : std::vector<std::pair<std::string, HJson>>{
             {"transcribe_file", {{"path", "/tmp"}}},
             {"transcribe_url", {{"url", "https://example.com/a.mp3"}}},
             {"pick_and_transcribe_file", HJson::object()}}) {
        EXPECT_EQ(call(cmd, args), HJson({{"err", "Sign in to use Tovira."}})) << cmd;
    }
    EXPECT_TRUE(progress().empty());
    // Each refusal tells the pages why the window came forward.
    std::size_t asked = 0;
    for (auto& l : h->seen) {
        if (l.value("event", "") != "sign-in-required") continue;
        EXPECT_EQ(l["payload"], HJson({{"state", "loggedOut"}}));
        ++asked;
    }
    EXPECT_EQ(asked, 3u);

    HJson last;
    ASSERT_NO_FATAL_FAILURE(transcribe_on_device(last));
    EXPECT_EQ(last.value("stage", ""), "error");
    const std::string why = last.value("detail", "");
    // On-device mode picks the local speech sidecar, which is not running here.
    EXPECT_EQ(why,
              "Couldn’t transcribe it on this computer. (The speech model isn’t installed on this computer. Download it in "
              "Settings › Advanced › Where dictation runs.)");
    ASSERT_TRUE(wait_event("toast"));
    EXPECT_EQ(events("toast"), std::vector<std::string>{"⚠ Couldn’t transcribe that file. " + why});
    EXPECT_TRUE(platform.oneshots().empty());
    EXPECT_FALSE(fs::exists(transcripts()) && !fs::is_empty(transcripts()));
}

// Where no interpreter runs the model sidecars (as here), on-device mode
// transcribes files with whisper.cpp on the downloaded model, on this
// computer: the real server shipped beside the program, a model the test
// makes, nothing uploaded.
TEST_F(TranscribeProgram, OnDeviceModeTranscribesWithTheLocalWhisperModel) {
    testsupport::write_tiny_whisper_model(
        home.path() / "Library/Application Support/kelvor-voice-agent/models/ggml-tiny.bin",
        {" Kept", " on", " this", " computer."});
    start({{"WHISPER_CPP_PATH", ""}});
    HJson last;
    ASSERT_NO_FATAL_FAILURE(transcribe_on_device(last));
    ASSERT_EQ(last.value("stage", ""), "done") << last.dump();
    EXPECT_TRUE(platform.oneshots().empty());
    std::string text;
    for (const auto& entry : fs::directory_iterator(transcripts()))
        if (entry.path().extension() == ".md") text = testsupport::read_file(entry.path());
    EXPECT_NE(text.find("Kept on this computer."), std::string::npos) << text;
}

// A link: the real yt-dlp fetches a media file from a loopback HTTP server.
TEST_F(TranscribeProgram, ALinkIsDownloadedWithYtDlpAndTranscribed) {
    if (!transcribe::find_tool("yt-dlp")) GTEST_SKIP() << "needs yt-dlp";
    const fs::path wav = speech("Downloaded words.");
    const fs::path m4a = media.path() / "clip.m4a";
    ASSERT_TRUE(sh("ffmpeg -y -i '" + wav.string() + "' -c:a aac '" + m4a.string() + "'"));
    const std::string bytes = testsupport::read_file(m4a);
    testsupport::TestServer web(testsupport::TestServer::Scheme::Http);
    for (const char* method : {"GET", "HEAD"})
        web.route(method, "/media/clip.m4a", [bytes](const testsupport::ServerRequest&) {
            testsupport::ServerResponse r;
            r.headers = {{"Content-Type", "audio/mp4"}};
            r.body = bytes;
            return r;
        });
    platform.script_dictation([](auto& s) { s.text = "Downloaded words."; });
    start();
    sign_in();
    const std::string link = web.url("/media/clip.m4a");
    EXPECT_EQ(call("transcribe_url", {{"url", "  " + link + "  "}}), HJson({{"ok", nullptr}}));
    HJson last = finished(180s);
    ASSERT_EQ(last.value("stage", ""), "done") << last.dump() << HJson(progress()).dump();
    const auto got = progress();
    EXPECT_EQ(got[0], stage("downloading", link));
    EXPECT_EQ(got[1], stage("decoding", link));
    EXPECT_GE(web.request_count("/media/clip.m4a"), 1u);
    const std::string name = fs::path(last["detail"].get<std::string>()).filename().string();
    EXPECT_TRUE(name.ends_with("-http---localhost-" + std::to_string(web.port()) + "-media-clip-m4a.md")) << name;
    EXPECT_NE(testsupport::read_file(last["detail"].get<std::string>()).find("## Transcript\n\nDownloaded words.\n"),
              std::string::npos);
}

// A link's user name, password and query (which may hold tokens) stay out
// of the transcript's name and heading. A stand-in yt-dlp "downloads" a
// spoken file.
TEST_F(TranscribeProgram, ALinksCredentialsStayOutOfTheTranscript) {
    const fs::path bin = media.path() / "bin";
    const fs::path wav = speech("Private link words.");
    fs::create_directories(bin);
    fs::copy_file(wav, bin / "clip.wav");
    const fs::path tool = bin / "yt-dlp";
    testsupport::write_file(tool,
                            "#!/bin/sh\n"
                            "out=$(printf '%s' \"$4\" | sed 's/%(ext)s/wav/')\n"
                            "cp \"$(dirname \"$0\")/clip.wav\" \"$out\"\n");
    ::chmod(tool.c_str(), 0755);
    platform.script_dictation([](auto& s) { s.text = "Private link words."; });
    start({{"PATH", bin.string() + ":/usr/bin:/bin"}});
    sign_in();
    const std::string link = "https://ann:hunter2@video.example/talks/clip.mp4?token=s3cr3t&exp=9#t=10";
    EXPECT_EQ(call("transcribe_url", {{"url", link}}), HJson({{"ok", nullptr}}));
    HJson last = finished();
    ASSERT_EQ(last.value("stage", ""), "done") << last.dump() << HJson(progress()).dump();
    const fs::path saved = last["detail"].get<std::string>();
    EXPECT_TRUE(std::regex_match(saved.filename().string(),
                                 std::regex(R"(\d{8}-\d{6}-https---video-example-talks-clip-mp4\.md)")))
        << saved;
    const std::string doc = testsupport::read_file(saved);
    EXPECT_TRUE(doc.starts_with("# https://video.example/talks/clip.mp4\n\n")) << doc;
    for (const auto& p : progress())
        if (p.value("stage", "") == "decoding") EXPECT_EQ(p.value("detail", ""), "https://video.example/talks/clip.mp4");
    for (const char* secret : {"hunter2", "s3cr3t", "ann"}) {
        EXPECT_EQ(saved.string().find(secret), std::string::npos) << secret;
        EXPECT_EQ(doc.find(secret), std::string::npos) << secret;
    }
}

// A stand-in yt-dlp for the failures: it fails, downloads nothing, or takes
// its time while a second link is refused.
TEST_F(TranscribeProgram, LinkFailuresCarryTheirSentences) {
    const fs::path bin = media.path() / "bin";
    const fs::path tool = bin / "yt-dlp";
    testsupport::write_file(tool,
                            "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                            "case \"$5\" in --no-playlist) ;; *) exit 9;; esac\n"
                            "mode=$(cat \"$(dirname \"$0\")/mode\")\n"
                            "[ \"$mode\" = fail ] && exit 1\n"
                            "[ \"$mode\" = full ] && echo 'ERROR: unable to write data: [Errno 28] No space left on "
                            "device' >&2 && exit 1\n"
                            "[ \"$mode\" = slow ] && sleep 2\n"
                            "exit 0\n");
    ::chmod(tool.c_str(), 0755);
    start({{"PATH", bin.string() + ":/usr/bin:/bin"}});
    sign_in();

    testsupport::write_file(bin / "mode", "fail");
    EXPECT_EQ(call("transcribe_url", {{"url", "https://video.example/watch?v=1"}}), HJson({{"ok", nullptr}}));
    HJson last = finished();
    EXPECT_EQ(last, stage("error", "Couldn’t download that video. Check the link, then try again."));
    const std::string args = testsupport::read_file(bin / "args");
    ASSERT_TRUE(wait_event("toast"));
    EXPECT_TRUE(std::regex_match(args, std::regex("-f\nbestaudio/best\n-o\n/.*/kelvor-[0-9a-f]{32}/audio\\.%\\(ext\\)s\n"
                                                  "--no-playlist\n--\nhttps://video.example/watch\\?v=1\n")))
        << args;

    h->seen.clear();
    testsupport::write_file(bin / "mode", "slow");
    EXPECT_EQ(call_when_free("transcribe_url", {{"url", "https://video.example/2"}}), HJson({{"ok", nullptr}}));
    EXPECT_EQ(call("transcribe_url", {{"url", "https://video.example/3"}}),
              HJson({{"err", "a transcription is already running — wait for it to finish"}}));
    EXPECT_EQ(call("transcribe_url", {{"url", "ftp://video.example/3"}}),
              HJson({{"err", "Only web links (https://) can be transcribed."}}));
    last = finished();
    EXPECT_EQ(last, stage("error", "The video downloaded, but it had no sound to transcribe."));
    ASSERT_TRUE(wait_event("toast"));
    EXPECT_EQ(events("toast"),
              std::vector<std::string>{"⚠ Couldn’t transcribe that file. The video downloaded, but it had no sound to "
                                       "transcribe."});

    // A download that fills the temporary folder says so, not that the link
    // is wrong; a megabyte pasted as a link is refused before anything runs.
    h->seen.clear();
    testsupport::write_file(bin / "mode", "full");
    EXPECT_EQ(call_when_free("transcribe_url", {{"url", "https://video.example/4"}}), HJson({{"ok", nullptr}}));
    EXPECT_EQ(finished(), stage("error", "There isn’t enough free space in the temporary folder (" +
                                             transcribe::temp_root().string() +
                                             ") to download this video. Free some space, then try again."));
    fs::remove(bin / "args");
    const std::string huge = "https://video.example/" + std::string(1 << 20, 'v');
    EXPECT_EQ(call_when_free("transcribe_url", {{"url", huge}}),
              HJson({{"err", "That link is too long to download: 1048598 characters, where at most 32768 can be "
                             "handed to yt-dlp. Paste the address of the video’s page."}}));
    EXPECT_FALSE(fs::exists(bin / "args")) << "yt-dlp was not run";
}

// The quit stops a job at any step: the decoder it waits for ends (with what
// it started) and the scratch folder goes; the job says it was stopped.
TEST_F(TranscribeProgram, AQuitWhileAFileDecodesEndsTheDecoderAndItsScratchFolder) {
    fs::create_directories(tmp);
    stand_in("ffmpeg", "for last; do :; done\nhead -c 4000 /dev/zero > \"$last\"");
    testsupport::write_file(media.path() / "talk.wav", "sound");
    start(private_tools_and_tmp());
    sign_in();
    EXPECT_EQ(call("transcribe_file", {{"path", (media.path() / "talk.wav").string()}}), HJson({{"ok", nullptr}}));
    const auto decoder = stand_in_pids("ffmpeg");
    ASSERT_EQ(decoder.size(), 2u);
    EXPECT_EQ(scratch_dirs().size(), 1u);

    EXPECT_EQ(h->finish(), 0);
    EXPECT_TRUE(all_ended(decoder)) << "the decoder outlived the program";
    EXPECT_EQ(scratch_dirs(), std::vector<std::string>{});
    const auto got = progress();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), stage("error", std::string(transcribe::kQuitStopped)));
}

// A quit while the audio is being uploaded drops the upload and says so.
TEST_F(TranscribeProgram, AQuitDuringTheUploadStopsItAndSaysSo) {
    fs::create_directories(tmp);
    const fs::path wav = speech("Held at the door.");
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    platform.before("POST", "/v1/dictate", [arrived, release](const testsupport::ServerRequest&) {
        *arrived = true;
        for (int i = 0; i < 1200 && !*release; ++i) std::this_thread::sleep_for(50ms);
    });
    start({{"TMPDIR", tmp.string()}});
    sign_in();
    EXPECT_EQ(call("transcribe_file", {{"path", wav.string()}}), HJson({{"ok", nullptr}}));
    for (int i = 0; i < 1200 && !*arrived; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(*arrived);

    EXPECT_EQ(h->finish(), 0);
    *release = true;
    const auto got = progress();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), stage("error", std::string(transcribe::kQuitStopped)));
    EXPECT_EQ(events("toast"), std::vector<std::string>{"⚠ Couldn’t transcribe that file. " +
                                                        std::string(transcribe::kQuitStopped)});
    EXPECT_EQ(scratch_dirs(), std::vector<std::string>{});
}

// A run killed outright cannot stop its download; the next start does, and
// removes the folder it was writing into.
TEST_F(TranscribeProgram, TheNextStartEndsTheDownloadOfAKilledRunAndRemovesItsFolder) {
    fs::create_directories(tmp);
    stand_in("yt-dlp", "touch \"$(dirname \"$4\")/audio.mp4.part\"");
    start(private_tools_and_tmp());
    sign_in();
    EXPECT_EQ(call("transcribe_url", {{"url", "https://video.example/live"}}), HJson({{"ok", nullptr}}));
    const auto download = stand_in_pids("yt-dlp");
    ASSERT_EQ(download.size(), 2u);
    const auto dirs = scratch_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(fs::exists(fs::path(dirs[0]) / "audio.mp4.part"));

    h->kill_now();
    EXPECT_TRUE(stt::child::running(download[0])) << "a killed run's download goes on until the next start";
    start(private_tools_and_tmp());
    EXPECT_TRUE(call("get_config").contains("ok"));
    EXPECT_TRUE(all_ended(download));
    EXPECT_EQ(scratch_dirs(), std::vector<std::string>{});
}

}  // namespace
