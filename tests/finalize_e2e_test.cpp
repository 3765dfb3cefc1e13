// Whole dictations through the real start-up, one per speech engine route:
// the headless harness with the scripted microphone (espeak-ng speech), the
// simulated desktop's front application, keys and clipboard, and fake speech
// servers (the platform, whisper.cpp, sherpa-onnx). The real finalization
// runs: transcription, the clipboard-staged write at the caret with its
// read-back, the delayed restore of the user's clipboard, the dictation log
// and the latency trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/model_files.h"
#include "support/platform_env.h"
#include "support/processes.h"
#include "support/temp_home.h"

using testsupport::Harness;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

enum class Engine { Stream, OneShot, Whisper, Sherpa };

struct Route {
    const char* name;
    Engine engine;
    const char* mode;     // "cloud" or "local"
    const char* heard;    // what the fake server answers
};

const Route kRoutes[] = {
    {"PlatformLiveStream", Engine::Stream, "cloud", "Streamed words reached the caret."},
    {"PlatformOneShot", Engine::OneShot, "cloud", "Uploaded words reached the caret."},
    {"LocalWhisperServer", Engine::Whisper, "local", "Whisper words reached the caret."},
    {"LocalSherpaServer", Engine::Sherpa, "local", "Sherpa words reached the caret."},
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// The platform's own timing report of a dictation.
const nlohmann::json kPlatformLatency = {{"asr_ms", 42}, {"total_ms", 1}};

// A 1×1 PNG: bytes that are not text, kept exactly.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class DictationEndToEnd : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        h = std::make_unique<Harness>(home.path(), testsupport::platform_env(platform, scratch.path(),
                                                                             {{"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER}}));
    }
    fs::path support_dir() const { return home.path() / "Library/Application Support/kelvor-voice-agent"; }
    fs::path models_dir() const { return support_dir() / "models"; }

    // Sends a harness line and gives its answer (the first line that is not an event).
    OJson send(const OJson& line) { return h->answer(line); }
    bool wait_line(const std::function<bool(const OJson&)>& pred, std::chrono::milliseconds limit = 30s) {
        return h->wait_line(pred, limit);
    }
    static std::function<bool(const OJson&)> event(const std::string& name) {
        return [=](const OJson& l) { return l.value("event", "") == name; };
    }
    std::vector<OJson> payloads(const std::string& name) {
        std::vector<OJson> out;
        for (auto& l : h->seen)
            if (l.value("event", "") == name) out.push_back(l["payload"]);
        return out;
    }

    // Settings select the route; the fake server of the route answers `heard`.
    void choose(const Route& r) {
        OJson up = h->call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
        ASSERT_TRUE(up.contains("ok")) << up.dump();
        OJson mode = h->call("main", "set_mode", {{"mode", r.mode}});
        ASSERT_TRUE(mode.contains("ok")) << mode.dump();
        switch (r.engine) {
            case Engine::Stream:
            case Engine::OneShot:
                platform.script_dictation([&](auto& s) {
                    s.text = r.heard;
                    s.latency = kPlatformLatency;
                });
                // Without a session from the platform the stream gives up at
                // once, and the dictation goes up in one piece.
                if (r.engine == Engine::OneShot)
                    platform.fail_always("POST", "/v1/dictate/start", testsupport::FakePlatform::server_error(503));
                break;
            case Engine::Whisper:
                testsupport::write_file(models_dir() / "ggml-base.bin", std::string("text=") + r.heard + "\n");
                break;
            case Engine::Sherpa: {
                testsupport::write_fake_preview_model(models_dir(), r.heard);
                // The live preview stays off: the route is the final
                // transcription's, which reaches this engine only as the
                // harness placed it (a preview would send its own phrases).
                OJson off = h->call("overlay", "set_live_preview", {{"enabled", false}});
                ASSERT_TRUE(off.contains("ok")) << off.dump();
                OJson ready = send({{"engine", {{"preview", {{"server", std::string(KELVOR_FAKE_SHERPA_SERVER)}}}}}});
                ASSERT_EQ(ready, OJson({{"engine", {{"preview", "ready"}}}}));
                break;
            }
        }
    }

    // What the fake server of the route saw: exactly one transcription.
    void expect_one_request_on_route(Engine engine) {
        if (engine == Engine::Whisper || engine == Engine::Sherpa) {
            // An on-device dictation never goes to the platform.
            EXPECT_TRUE(platform.oneshots().empty());
            EXPECT_TRUE(platform.dictation_sessions().empty());
        }
        switch (engine) {
            case Engine::Stream: {
                auto sessions = platform.dictation_sessions();
                ASSERT_EQ(sessions.size(), 1u);
                EXPECT_TRUE(sessions[0].finalized);
                EXPECT_TRUE(sessions[0].start_bearer.has_value());
                EXPECT_TRUE(platform.oneshots().empty());
                break;
            }
            case Engine::OneShot: {
                auto shots = platform.oneshots();
                ASSERT_EQ(shots.size(), 1u);
                EXPECT_TRUE(shots[0].authorization.has_value());
                for (auto& s : platform.dictation_sessions()) EXPECT_FALSE(s.finalized);
                break;
            }
            case Engine::Whisper: {
                std::ifstream log(models_dir() / "ggml-base.bin.log");
                std::vector<std::string> lines;
                for (std::string l; std::getline(log, l);) lines.push_back(l);
                EXPECT_EQ(lines.size(), 1u);
                break;
            }
            case Engine::Sherpa: {
                std::ifstream log(models_dir() / "sherpa-onnx-moonshine-base-en-int8" / "requests.log");
                std::vector<std::string> lines;
                for (std::string l; std::getline(log, l);) lines.push_back(l);
                EXPECT_EQ(lines.size(), 1u);
                break;
            }
        }
    }

    testsupport::TempDir home;
    testsupport::TempDir scratch;
    testsupport::FakePlatform platform;
    std::unique_ptr<Harness> h;
};

}  // namespace

// A double tap of Control, speech, silence: the transcript is at the caret of
// the front application's field, the user's clipboard (a text and an image)
// comes back byte for byte, and the dictation is logged, shown and traced.
TEST_P(DictationEndToEnd, SpeechLandsAtTheCaretAndTheClipboardComesBack) {
    const Route& r = GetParam();
    const auto wav = scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));
    ASSERT_NO_FATAL_FAILURE(choose(r));

    // The user's own clipboard: a text item and an image item.
    const OJson user_items = OJson::array(
        {OJson::array({{{"type", "text/plain;charset=utf-8"}, {"base64", "bXkgb3duIGNsaXBwaW5n"}}}),  // "my own clipping"
         OJson::array({{{"type", "image/png"}, {"base64", kPngBase64}}})});
    OJson copied = send({{"clipboard",
                         {{"set_items", OJson::array({{{"type", "text/plain;charset=utf-8"}, {"text", "my own clipping"}},
                                                     {{"type", "image/png"}, {"base64", kPngBase64}}})}}}});
    ASSERT_EQ(copied, OJson({{"clipboard", {{"items", user_items}}}}));

    // A front application whose field holds text, the caret after "Dear team,".
    h->send({{"front", {{"pid", 4242}, {"bundle", "com.example.notes"}, {"name", "Notes"},
                        {"value", "Dear team, thanks"}, {"caret", 10}}}});
    ASSERT_EQ(send({{"mic", {{"wav", wav.string()}}}}), OJson({{"mic", "ready"}}));
    ASSERT_EQ(send({{"keys", "double-control"}}), OJson({{"keys", "delivered"}}));

    ASSERT_TRUE(wait_line(event("transcript"), 40s));
    const std::string heard = r.heard;
    EXPECT_EQ(payloads("transcript"), std::vector<OJson>{OJson(heard)});

    // At the caret, with a space before it (the comma) and none after it
    // (the field has one there already); the caret after the text.
    const std::string written = "Dear team, " + heard + " thanks";
    OJson field = send({{"field", OJson::object()}});
    EXPECT_EQ(field["field"]["value"], written) << field.dump();
    EXPECT_EQ(field["field"]["caret"], 11 + static_cast<int>(heard.size())) << field.dump();

    // 600 ms after the write the user's clipboard is back, both items exact.
    // (Asked until then, up to a bound a loaded machine does not reach.)
    OJson items;
    for (const auto until = std::chrono::steady_clock::now() + 20s;;) {
        items = send({{"clipboard", {{"items", true}}}});
        if (items == OJson({{"clipboard", {{"items", user_items}}}}) || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(items, OJson({{"clipboard", {{"items", user_items}}}}));

    // The latency trace closed "ok", and reached the pages.
    ASSERT_TRUE(wait_line(event("latency-trace")));
    OJson traces = h->call("main", "get_latency_traces");
    ASSERT_TRUE(traces.contains("ok")) << traces.dump();
    ASSERT_EQ(traces["ok"].size(), 1u) << traces.dump();
    EXPECT_EQ(traces["ok"][0]["status"], "ok");
    EXPECT_TRUE(traces["ok"][0]["events"].contains("text_written")) << traces.dump();
    EXPECT_EQ(payloads("latency-trace").size(), 1u);

    // A Cloud dictation's trace holds the engine's timed steps, the
    // platform's report and the network time they give.
    const OJson& trace = traces["ok"][0];
    std::vector<std::string> spans;
    for (const auto& s : trace["spans"]) spans.push_back(s["name"]);
    auto has = [&](const char* name) { return std::find(spans.begin(), spans.end(), name) != spans.end(); };
    if (r.engine == Engine::Stream || r.engine == Engine::OneShot) {
        for (const char* name : {r.engine == Engine::Stream ? "stream_flush" : "remote_encode", "remote_request",
                                 "remote_body"})
            EXPECT_TRUE(has(name)) << name << " in " << trace.dump();
        EXPECT_EQ(trace["remote"], OJson::parse(kPlatformLatency.dump())) << trace.dump();
        EXPECT_GE(trace["network_ms"].get<int64_t>(), 0) << trace.dump();
    } else {
        EXPECT_FALSE(has("remote_request")) << trace.dump();
        EXPECT_FALSE(trace.contains("remote")) << trace.dump();
        EXPECT_EQ(trace["network_ms"], -1) << trace.dump();
    }

    // One record in dictation.jsonl: what was heard and what was written.
    std::ifstream log(support_dir() / "logs" / "dictation.jsonl");
    std::vector<OJson> records;
    for (std::string l; std::getline(log, l);) records.push_back(OJson::parse(l));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["raw"], heard);
    EXPECT_EQ(records[0]["typed"], heard);
    EXPECT_EQ(records[0]["app"], "com.example.notes");
    EXPECT_EQ(records[0]["latency"]["status"], "ok");

    expect_one_request_on_route(r.engine);
    EXPECT_EQ(h->finish(), 0);
    // The quit stopped every speech server it started, the live preview's too.
    EXPECT_EQ(testsupport::processes_mentioning(home.path().string()), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(EveryEngineRoute, DictationEndToEnd, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// The harness's typed clipboard items: several types in one item come back
// byte for byte, and a malformed line is refused without touching the
// clipboard.
TEST(HarnessClipboardItems, CopiesExactItemsAndRefusesMalformedOnes) {
    testsupport::TempDir home;
    Harness h(home.path());
    auto answer = [&](const OJson& line) {
        h.send(line);
        while (auto got = h.next())
            if (!got->contains("event")) return *got;
        return OJson(nullptr);
    };
    const OJson item = OJson::array({{{"type", "UTF8_STRING"}, {"base64", "aMOpbGxv"}},  // "héllo"
                                   {{"type", "image/png"}, {"base64", "AP8A/w=="}}});
    const OJson held = {{"clipboard", {{"items", OJson::array({item})}}}};
    ASSERT_EQ(answer({{"clipboard", {{"set_items", OJson::array({item})}}}}), held);
    EXPECT_EQ(answer({{"clipboard", OJson::object()}}), OJson({{"clipboard", "héllo"}}));

    const OJson bad[] = {
        {{"clipboard", {{"set_items", "not a list"}}}},
        {{"clipboard", {{"set_items", OJson::array({{{"base64", "AA=="}}})}}}},
        {{"clipboard", {{"set_items", OJson::array({{{"type", "image/png"}, {"base64", "%%%"}}})}}}},
        {{"clipboard", {{"set_items", OJson::array({{{"type", "image/png"}, {"base64", "AAA"}}})}}}},
        {{"clipboard", {{"set_items", OJson::array({{{"type", "text/plain"}, {"text", 7}}})}}}},
        {{"clipboard", {{"set_items", OJson::array({OJson::array({item[0], 5})})}}}},
    };
    for (const auto& line : bad) {
        OJson got = answer(line);
        EXPECT_TRUE(got.contains("err")) << line.dump() << " -> " << got.dump();
        EXPECT_EQ(answer({{"clipboard", {{"items", true}}}}), held) << line.dump();
    }
    EXPECT_EQ(h.finish(), 0);
}
