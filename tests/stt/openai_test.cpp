/*
 * Checks one-shot dictation from both ends: the JSON meta built from a style context, and a whole
 * upload through an engine to a fake platform server. The meta tests call request_meta directly,
 * under a temporary home because the profile text is read from its settings folder. The OneShot
 * tests script or accept the server's reply, transcribe, then compare the returned result or error
 * with what the server recorded. Engines are built anew for each call, while the fake platform and
 * the home last for one test.
 */
#include "stt/openai.h"
#include "stt/timing.h"

#include <gtest/gtest.h>

#include "pinning.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

using stt::StyleContext;
using stt::openai::request_meta;
using testsupport::FakePlatform;
using testsupport::ServerResponse;

TEST(DictateMeta, KeysFollowTheContext) {
    testsupport::TempHome home;
    StyleContext natural;
    natural.style = "natural";
    // The natural style turns beautify off although the call passes true. Comparing the whole dump
    // also proves which keys are absent; the JSON library sorts object keys, so the text is
    // stable.
    EXPECT_EQ(request_meta("en", true, "light", natural).dump(),
              R"({"beautify":false,"cleanup_level":"light","language":"en","sample_rate":16000,"style":"natural"})");

    StyleContext email;
    email.style = "email";
    auto m = request_meta("de", true, "heavy", email);
    EXPECT_EQ(m["beautify"], true);
    EXPECT_EQ(m["tone"], "email");
    EXPECT_FALSE(m.contains("style_prompt"));

    StyleContext custom;
    custom.style = "custom-1";
    // The blanks around the prompt must survive, and the same text goes out twice, as style_prompt
    // and as tone_prompt.
    custom.style_prompt = " Be brief. ";
    custom.dictionary = "Kelvor";
    // Whitespace alone counts as no previous text, so neither this field nor the empty polish
    // leaves a key in the dump.
    custom.previous_text = "   ";
    custom.polish = "";
    custom.translate_to = "fr";
    custom.stt_prompt = "never sent";
    custom.session_id = 77;
    custom.app = stt::AppRef{"com.example.mail", "  Mail "};
    custom.refine = true;
    auto c = request_meta("auto", false, "off", custom);
    EXPECT_EQ(c.dump(),
              R"({"app":{"id":"com.example.mail","name":"  Mail ","platform":"macos"},"beautify":false,)"
              R"("cleanup_level":"off","dictionary":"Kelvor","language":"auto","refine":true,"sample_rate":16000,)"
              R"("style":"custom-1","style_prompt":" Be brief. ","tone_prompt":" Be brief. ","translate_to":"fr"})");

    StyleContext no_app;
    // An empty id drops the whole app object, even when there is a name.
    no_app.app = stt::AppRef{"", "Ghost"};
    EXPECT_FALSE(request_meta("en", false, "off", no_app).contains("app"));
}

TEST(DictateMeta, SpeechProfile) {
    testsupport::TempHome home;
    EXPECT_FALSE(request_meta("en", false, "off", {}).contains("profile"));

    testsupport::write_file(home.settings() / "speech-patterns.txt", "  says gonna\n");
    // The three expected profiles share one shape: trimmed profile, blank line, trimmed speech
    // patterns. Without profile.txt the first part is empty, hence the leading newlines; with
    // blank patterns the text ends after the blank line. With neither file, as above, the key is
    // left out.
    EXPECT_EQ(request_meta("en", false, "off", {})["profile"], "\n\nsays gonna");

    testsupport::write_file(home.settings() / "profile.txt", "Doctor.\n\n");
    EXPECT_EQ(request_meta("en", false, "off", {})["profile"], "Doctor.\n\nsays gonna");

    testsupport::write_file(home.settings() / "speech-patterns.txt", " \n");
    EXPECT_EQ(request_meta("en", false, "off", {})["profile"], "Doctor.\n\n");
}

class OneShot : public ::testing::Test {
protected:
    FakePlatform platform;
    // Takes the server from platform, so it must be declared after it; it is then also torn down
    // before it.
    testsupport::AsPlatform as{platform.server()};
    testsupport::TempHome home;

    // The bearer is handed over whatever the endpoint is, so keeping it from a foreign host is the
    // engine's own work, which the token test checks.
    std::unique_ptr<stt::SttEngine> engine(std::string endpoint, std::string bearer = "tok-1") {
        // A host that is not the platform gets a client trusting the test CA too.
        auto client = pinning::is_platform(endpoint)
                          ? *http::client_for(endpoint, 60)
                          : *http::ClientBuilder().add_root_certificates(platform.server().ca_pem()).build();
        stt::openai::EngineConfig c{endpoint, secret::SecretString(bearer), "medium", true, client};
        return stt::openai::new_engine(std::move(c));
    }
    // The trailing slash is deliberate input: other tests pass "/v1" without it, and both forms
    // must reach the same route.
    std::unique_ptr<stt::SttEngine> engine() { return engine(platform.server().url("/v1/")); }
};

TEST_F(OneShot, UploadsMetaAndSamples) {
    testsupport::LogCapture logs(logging::Level::Info);
    std::vector<float> samples(48000);
    // A ramp from -0.5 to 0.49 that repeats every 100 samples, so dropped, shifted or reordered
    // samples show up in the exact comparison below.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 100) / 100.0f - 0.5f;
    StyleContext style;
    style.style = "polished";
    auto result = engine()->transcribe(samples, "en", style);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->text, "hello from the platform");

    auto shots = platform.oneshots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].audio, samples);
    EXPECT_EQ(shots[0].audio_name, "audio.pcm");
    EXPECT_EQ(shots[0].audio_type, "application/octet-stream");
    EXPECT_EQ(shots[0].meta_type, "application/json; charset=utf-8");
    EXPECT_EQ(shots[0].meta["beautify"], true);
    EXPECT_EQ(shots[0].meta["cleanup_level"], "medium");
    EXPECT_EQ(shots[0].authorization, "Bearer tok-1");
    EXPECT_EQ(shots[0].user_agent, "Kelvor-Voice-Agent/0.1");
    // The duration is derived from the count: 48000 samples at 16000 per second are 3.0 s.
    EXPECT_TRUE(logs.contains(logging::Level::Info,
                              "(48000 samples, 3.0s, lang=en, beautify=true, level=medium, style=polished)"));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[api] response status: 200 OK"));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[api] final: 23 chars"));
}

// An empty recording is not short-cut on the client: the request still goes out with an empty
// audio part and complete meta.
TEST_F(OneShot, ZeroSamplesStillSend) {
    testsupport::LogCapture logs(logging::Level::Info);
    ASSERT_TRUE(engine()->transcribe({}, "en", {}));
    auto shots = platform.oneshots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_TRUE(shots[0].audio.empty());
    EXPECT_EQ(shots[0].meta["sample_rate"], 16000);
    EXPECT_TRUE(logs.contains(logging::Level::Info, "(0 samples, 0.0s,"));
}

TEST_F(OneShot, TheTokenStaysWithThePlatform) {
    // An empty token must give no Authorization header at all, not a bare "Bearer ".
    ASSERT_TRUE(engine(platform.server().url("/v1"), "")->transcribe({}, "en", {}));
    // Same server, another host name: an endpoint that is not the platform.
    ASSERT_TRUE(engine(platform.server().ip_url("/v1"), "tok-secret")->transcribe({}, "en", {}));
    auto shots = platform.oneshots();
    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(shots[0].authorization, std::nullopt);
    EXPECT_EQ(shots[1].authorization, std::nullopt);
}

TEST_F(OneShot, Failures) {
    struct Case {
        ServerResponse reply;
        std::string message;
    } cases[] = {
        {ServerResponse::json(R"({"error":"unauthorized"})", 401),
         R"(STT API error (401 Unauthorized): {"error":"unauthorized"})"},
        {ServerResponse::text(std::string(300, 'e'), 502), "STT API error (502 Bad Gateway): " + std::string(200, 'e') + "…"},
        {ServerResponse::json(R"({"type":"final"})"), "the result has no `text`"},
        {ServerResponse::json("{\"text\":\"\xFF\"}"), "response body is not valid UTF-8"},
        {ServerResponse::json(std::string(4194305, ' ')), "response body larger than 4194304 bytes"},
    };
    // Each case replaces the scripted reply and uses a new engine. A bad status is reported with
    // at most 200 characters of the body, so 300 of them end in an ellipsis; a good status can
    // still fail on missing text, broken UTF-8, or a body one byte over 4 MiB (4194304 + 1).
    for (const Case& c : cases) {
        platform.script_dictation([&](auto& s) { s.oneshot_reply = c.reply; });
        testsupport::LogCapture logs;
        auto result = engine()->transcribe(std::vector<float>(160, 0.1f), "en", {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    }
    // Nobody listens on this port, so the request gets no status. The message names just the path,
    // and the transport's reason is kept in causes.
    auto dead = engine("https://localhost:" + std::to_string(testsupport::dead_port()) + "/v1")->transcribe({}, "en", {});
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().message, "Failed to send request to /v1/dictate");
    EXPECT_FALSE(dead.error().causes.empty());
}

// The same reply is read twice. The plain text is passed on just when the request carried
// previous_text, while refine_key comes through both times.
TEST_F(OneShot, PlainOnlyForAContinuation) {
    platform.script_dictation([](auto& s) {
        s.oneshot_reply = ServerResponse::json(R"({"type":"beautified","text":"Hi there.","plain":"hi there","refine_key":"rk"})");
    });
    StyleContext first;
    auto a = engine()->transcribe({}, "en", first);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->plain);
    EXPECT_EQ(a->refine_key, "rk");

    StyleContext next;
    next.previous_text = "Earlier words.";
    auto b = engine()->transcribe({}, "en", next);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->plain, "hi there");
    EXPECT_EQ(platform.oneshots().back().meta["previous_text"], "Earlier words.");
}

TEST_F(OneShot, LatencyGoesToTheDictationsTrace) {
    std::vector<std::pair<std::uint64_t, nlohmann::json>> merged;
    std::vector<std::string> spans;
    stt::timing::Hooks hooks;
    hooks.merge_remote = [&](std::uint64_t id, const nlohmann::json& j) { merged.emplace_back(id, j); };
    hooks.record_span = [&](std::optional<std::uint64_t>, std::string_view name, auto, auto) { spans.emplace_back(name); };
    stt::timing::set_hooks(hooks);
    platform.script_dictation([](auto& s) { s.oneshot_reply = ServerResponse::json(R"({"text":"x","latency":{"asr_ms":9}})"); });
    StyleContext style;
    style.session_id = 5;
    ASSERT_TRUE(engine()->transcribe({}, "en", style));
    // No session_id, so this call must add neither a merge nor a span: the counts below belong to
    // the first call alone.
    ASSERT_TRUE(engine()->transcribe({}, "en", {}));
    stt::timing::set_hooks({});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].first, 5u);
    // The order is part of the check: encoding, then the request, then reading the body.
    EXPECT_EQ(spans, (std::vector<std::string>{"remote_encode", "remote_request", "remote_body"}));
}

}  // namespace
