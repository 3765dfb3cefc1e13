// One dictation through the real start-up: the headless harness with the
// scripted microphone, the simulated desktop's keys and the fake platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/temp_home.h"

using testsupport::Harness;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class DictationThroughTheHarness : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::write_file(ca_file, platform.server().ca_pem());
        h = std::make_unique<Harness>(home.path(), std::map<std::string, std::string>{
                                                       {"KELVOR_TEST_PLATFORM_URL", platform.server().origin()},
                                                       {"KELVOR_TEST_PLATFORM_CA", ca_file.string()},
                                                       {"KELVOR_HARNESS_MIC", "scripted"},
                                                   });
        ASSERT_EQ(send({{"finalize", "record"}}), Json({{"finalize", "record"}}));
    }
    void sign_in() {
        Json up = h->call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
        ASSERT_TRUE(up.contains("ok")) << up.dump();
    }
    // Sends a harness line and gives its answer (the first line that is not an event).
    Json send(const Json& line) {
        h->send(line);
        while (auto got = h->next(10s)) {
            if (got->contains("event") || got->contains("handoff")) {
                h->seen.push_back(*got);
                continue;
            }
            return *got;
        }
        return nullptr;
    }
    // Reads lines until one satisfies `pred` (kept in seen either way).
    bool wait_line(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s) {
        for (auto& l : h->seen)
            if (pred(l)) return true;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto got = h->next(200ms);
            if (!got) continue;
            h->seen.push_back(*got);
            if (pred(*got)) return true;
        }
        return false;
    }
    static std::function<bool(const Json&)> event(const std::string& name, const Json& payload) {
        return [=](const Json& l) { return l.value("event", "") == name && l["payload"] == payload; };
    }
    std::vector<Json> handoffs() {
        std::vector<Json> out;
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
    std::filesystem::path ca_file = scratch.path() / "ca.pem";
    testsupport::FakePlatform platform;
    std::unique_ptr<Harness> h;
};

}  // namespace

// A double tap of Control starts a dictation of spoken words; silence after
// the speech stops it by the voice-activity rule, and finalization gets the
// 16 kHz samples exactly once.
TEST_F(DictationThroughTheHarness, DoubleControlSpeechThenSilenceStopsOnce) {
    const auto wav = scratch.path() / "speech.wav";
    const std::string cmd = "espeak-ng -s 170 -w '" + wav.string() + "' 'Please write this sentence down for me.'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    sign_in();
    ASSERT_EQ(send({{"mic", {{"wav", wav.string()}}}}), Json({{"mic", "ready"}}));
    ASSERT_EQ(send({{"keys", "double-control"}}), Json({{"keys", "delivered"}}));
    ASSERT_TRUE(wait_line(event("recording-changed", true)));
    EXPECT_TRUE(wait_line(event("status-changed", "listening")));
    ASSERT_TRUE(wait_line([](const Json& l) { return l.contains("handoff"); }, 30s));
    auto got = handoffs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], 1);
    // About a second and a half of speech at 16 kHz.
    EXPECT_GT(got[0]["samples"].get<int>(), 16000);
    EXPECT_LT(got[0]["samples"].get<int>(), 16000 * 10);
    EXPECT_TRUE(wait_line(event("recording-changed", false)));
    EXPECT_TRUE(wait_line(event("speaking-changed", true)));
    // Nothing more arrives for this dictation.
    wait_line([](const Json&) { return false; }, 500ms);
    EXPECT_EQ(handoffs().size(), 1u);
    EXPECT_EQ(count_events("recording-changed"), 2u);
    EXPECT_EQ(h->finish(), 0);
}

// Escape while recording, and the overlay's stop button: one hand-off each.
TEST_F(DictationThroughTheHarness, EscapeAndTheStopButtonStop) {
    sign_in();
    ASSERT_EQ(send({{"keys", "double-control"}}), Json({{"keys", "delivered"}}));
    ASSERT_TRUE(wait_line(event("recording-changed", true)));
    send({{"keys", Json::array({Json::array({"down", "Escape", 0}), Json::array({"up", "Escape", 20})})}});
    ASSERT_TRUE(wait_line([](const Json& l) { return l.contains("handoff"); }));
    EXPECT_EQ(handoffs().size(), 1u);

    Json started = h->call("main", "start_recording");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    Json stopped = h->call("overlay", "stop_recording");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    ASSERT_TRUE(wait_line([this](const Json&) { return handoffs().size() == 2; }));
    EXPECT_EQ(handoffs()[1]["id"], 2);
    EXPECT_EQ(h->finish(), 0);
}

TEST_F(DictationThroughTheHarness, SignedOutAndNoMicrophone) {
    Json refused = h->call("main", "start_recording");
    EXPECT_EQ(refused["err"], "Sign in to use Tovira.");

    sign_in();
    ASSERT_EQ(send({{"mic", {{"none", true}}}}), Json({{"mic", "none"}}));
    Json failed = h->call("main", "start_recording");
    const std::string message =
        "Couldn’t use the microphone. Check that one is connected, then try again. (No default input device found)";
    EXPECT_EQ(failed["err"], message);
    EXPECT_TRUE(wait_line(event("toast", "⚠ " + message)));
    EXPECT_TRUE(wait_line(event("status-changed", "error")));
    EXPECT_EQ(count_events("recording-changed"), 0u);
    EXPECT_EQ(h->finish(), 0);
}
