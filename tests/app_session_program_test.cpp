// One dictation through the real start-up: the headless harness with the
// scripted microphone, the simulated desktop's keys and the fake platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/temp_home.h"

using testsupport::Harness;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class DictationThroughTheHarness : public ::testing::Test {
protected:
    void SetUp() override {
        h = std::make_unique<Harness>(home.path(), testsupport::platform_env(platform, scratch.path(), extra_env()));
        ASSERT_EQ(send({{"finalize", "record"}}), OJson({{"finalize", "record"}}));
    }
    virtual std::map<std::string, std::string> extra_env() { return {}; }
    // Changes settings the way the settings page does.
    void save_settings(const OJson& changes) {
        OJson cfg = h->call("main", "get_config")["ok"];
        ASSERT_TRUE(cfg.is_object()) << cfg.dump();
        cfg.update(changes);
        OJson saved = h->call("main", "save_config", {{"config", cfg}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    }
    void sign_in() {
        OJson up = h->call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
        ASSERT_TRUE(up.contains("ok")) << up.dump();
    }
    // Sends a harness line and gives its answer (the first line that is not an event).
    OJson send(const OJson& line) { return h->answer(line); }
    // Reads lines until one satisfies `pred` (kept in seen either way).
    bool wait_line(const std::function<bool(const OJson&)>& pred, std::chrono::milliseconds limit = 20s) {
        return h->wait_line(pred, limit);
    }
    static std::function<bool(const OJson&)> event(const std::string& name, const OJson& payload) {
        return [=](const OJson& l) { return l.value("event", "") == name && l["payload"] == payload; };
    }
    std::vector<OJson> handoffs() {
        std::vector<OJson> out;
        for (auto& l : h->seen)
            if (l.contains("handoff")) out.push_back(l["handoff"]);
        return out;
    }
    size_t count_events(const std::string& name) {
        size_t n = 0;
        for (auto& l : h->seen) n += l.value("event", "") == name;
        return n;
    }

    testsupport::TempDir home;
    testsupport::TempDir scratch;
    testsupport::FakePlatform platform;
    std::unique_ptr<Harness> h;
};

}  // namespace

// A double tap of Control starts a dictation of spoken words; silence after
// the speech stops it by the voice-activity rule, and finalization gets the
// 16 kHz samples exactly once.
TEST_F(DictationThroughTheHarness, DoubleControlSpeechThenSilenceStopsOnce) {
    const auto wav = scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));
    sign_in();
    ASSERT_EQ(send({{"mic", {{"wav", wav.string()}}}}), OJson({{"mic", "ready"}}));
    ASSERT_EQ(send({{"keys", "double-control"}}), OJson({{"keys", "delivered"}}));
    ASSERT_TRUE(wait_line(event("recording-changed", true)));
    EXPECT_TRUE(wait_line(event("status-changed", "listening")));
    ASSERT_TRUE(wait_line([](const OJson& l) { return l.contains("handoff"); }, 30s));
    auto got = handoffs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], 1);
    // About a second and a half of speech at 16 kHz.
    EXPECT_GT(got[0]["samples"].get<int>(), 16000);
    EXPECT_LT(got[0]["samples"].get<int>(), 16000 * 10);
    EXPECT_TRUE(wait_line(event("recording-changed", false)));
    EXPECT_TRUE(wait_line(event("speaking-changed", true)));
    // The pill's meter moved while the words played: levels between 0 and 1,
    // several of them above 0; after the stop at most the meter's pass
    // already under way. (The meter follows the recording flag, which is set
    // before the set-up announces the recording, so on a busy machine levels
    // of the already running microphone may come before "recording-changed".)
    size_t levels = 0, loud = 0, after_stop = 0;
    bool stopped = false;
    for (auto& l : h->seen) {
        if (l.value("event", "") == "recording-changed") stopped = !l["payload"].get<bool>();
        if (l.value("event", "") != "audio-level") continue;
        const double level = l["payload"].get<double>();
        EXPECT_GE(level, 0.0);
        EXPECT_LE(level, 1.0);
        ++levels;
        loud += level > 0.0;
        after_stop += stopped;
    }
    EXPECT_GE(levels, 10u);
    EXPECT_GE(loud, 5u);
    EXPECT_LE(after_stop, 1u);
    // Nothing more arrives for this dictation.
    wait_line([](const OJson&) { return false; }, 500ms);
    EXPECT_EQ(handoffs().size(), 1u);
    EXPECT_EQ(count_events("recording-changed"), 2u);
    EXPECT_EQ(h->finish(), 0);
}

// Escape while recording, and the overlay's stop button: one hand-off each.
TEST_F(DictationThroughTheHarness, EscapeAndTheStopButtonStop) {
    sign_in();
    ASSERT_EQ(send({{"keys", "double-control"}}), OJson({{"keys", "delivered"}}));
    ASSERT_TRUE(wait_line(event("recording-changed", true)));
    send({{"keys", OJson::array({OJson::array({"down", "Escape", 0}), OJson::array({"up", "Escape", 20})})}});
    ASSERT_TRUE(wait_line([](const OJson& l) { return l.contains("handoff"); }));
    EXPECT_EQ(handoffs().size(), 1u);

    OJson started = h->call("main", "start_recording");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    OJson stopped = h->call("overlay", "stop_recording");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    ASSERT_TRUE(wait_line([this](const OJson&) { return handoffs().size() == 2; }));
    EXPECT_EQ(handoffs()[1]["id"], 2);
    EXPECT_EQ(h->finish(), 0);
}

TEST_F(DictationThroughTheHarness, SignedOutAndNoMicrophone) {
    OJson refused = h->call("main", "start_recording");
    EXPECT_EQ(refused["err"], "Sign in to use Tovira.");

    sign_in();
    ASSERT_EQ(send({{"mic", {{"none", true}}}}), OJson({{"mic", "none"}}));
    OJson failed = h->call("main", "start_recording");
    const std::string message =
        "Couldn’t use the microphone. Check that one is connected, then try again. (No default input device found)";
    EXPECT_EQ(failed["err"], message);
    EXPECT_TRUE(wait_line(event("toast", "⚠ " + message)));
    EXPECT_TRUE(wait_line(event("status-changed", "error")));
    EXPECT_EQ(count_events("recording-changed"), 0u);
    EXPECT_EQ(h->finish(), 0);
}

// The press-to-talk trigger released soon after the hold started a dictation:
// the dictation starts completely and is stopped exactly once.
TEST_F(DictationThroughTheHarness, HoldTriggerQuickReleaseStopsOnce) {
    sign_in();
    // Only the release can end this dictation: no silence rule.
    save_settings({{"hotkey", "hold-option"}, {"silenceAutoStop", false}});
    // A double tap of Control no longer starts anything.
    ASSERT_EQ(send({{"keys", "double-control"}}), OJson({{"keys", "delivered"}}));
    // The hold starts after 250 ms (a timer on the real clock); the key comes
    // up 350 ms later, soon enough to meet the start still under way on a
    // slow machine and late enough for the timer on a loaded one.
    OJson hold = OJson::array({OJson::array({"down", "Option", 0}), OJson::array({"up", "Option", 600})});
    ASSERT_TRUE(send({{"keys", hold}}).contains("keys"));
    ASSERT_TRUE(wait_line(event("recording-changed", true)));
    ASSERT_TRUE(wait_line([](const OJson& l) { return l.contains("handoff"); }));
    EXPECT_TRUE(wait_line(event("recording-changed", false)));
    wait_line([](const OJson&) { return false; }, 600ms);
    auto got = handoffs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], 1);
    EXPECT_EQ(count_events("recording-changed"), 2u);
    // Started before it stopped.
    size_t started = 0, stopped = 0;
    for (size_t i = 0; i < h->seen.size(); ++i) {
        if (event("recording-changed", true)(h->seen[i])) started = i;
        if (event("recording-changed", false)(h->seen[i])) stopped = i;
    }
    EXPECT_LT(started, stopped);
    EXPECT_EQ(h->finish(), 0);
}

namespace {

// The same program with the dictation's timers on a clock the test moves.
class DictationThroughTheHarnessOnAHandClock : public DictationThroughTheHarness {
protected:
    std::map<std::string, std::string> extra_env() override { return {{"KELVOR_HARNESS_CLOCK", "manual"}}; }
    OJson advance(int64_t ms) { return send({{"clock", {{"advance_ms", ms}}}}); }
};

}  // namespace

// With the silence auto-stop off only the length cap ends a recording: not
// within 599 whole seconds, once 600 have passed; one hand-off.
TEST_F(DictationThroughTheHarnessOnAHandClock, LengthCapStopsOnce) {
    sign_in();
    save_settings({{"silenceAutoStop", false}});
    OJson started = h->call("main", "start_recording");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(wait_line(event("recording-changed", true)));

    EXPECT_EQ(advance(599'000), OJson({{"clock", {{"now_ms", 599'000}}}}));
    wait_line([](const OJson&) { return false; }, 300ms);
    EXPECT_TRUE(handoffs().empty());
    EXPECT_EQ(count_events("recording-changed"), 1u);
    // The voice-activity task ticked all along: every 200 ms after the first 500 ms.
    EXPECT_GE(count_events("speaking-changed"), 2990u);

    EXPECT_EQ(advance(1'200), OJson({{"clock", {{"now_ms", 600'200}}}}));
    ASSERT_TRUE(wait_line([](const OJson& l) { return l.contains("handoff"); }));
    EXPECT_TRUE(wait_line(event("recording-changed", false)));
    advance(5'000);
    wait_line([](const OJson&) { return false; }, 300ms);
    EXPECT_EQ(handoffs().size(), 1u);
    EXPECT_EQ(handoffs()[0]["id"], 1);
    EXPECT_EQ(count_events("recording-changed"), 2u);
    EXPECT_EQ(h->finish(), 0);
}

TEST_F(DictationThroughTheHarnessOnAHandClock, ClockLinesAreChecked) {
    for (const OJson& bad : {OJson{{"advance_ms", -1}}, OJson{{"advance_ms", "5"}}, OJson{{"advance_ms", 1.5}},
                            OJson::object(), OJson(3)})
        EXPECT_TRUE(send({{"clock", bad}}).contains("err")) << bad.dump();
    EXPECT_EQ(advance(0), OJson({{"clock", {{"now_ms", 0}}}}));
    EXPECT_EQ(advance(250), OJson({{"clock", {{"now_ms", 250}}}}));
    EXPECT_EQ(h->finish(), 0);
}

// Without the variable the clock is the system's and cannot be moved.
TEST_F(DictationThroughTheHarness, TheClockStaysTheSystemsUnlessAskedFor) {
    EXPECT_TRUE(send({{"clock", {{"advance_ms", 10}}}}).contains("err"));
    EXPECT_EQ(h->finish(), 0);
}
