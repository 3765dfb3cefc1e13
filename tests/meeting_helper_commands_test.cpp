// The helper window's listener commands through the dispatcher, as its page
// calls them: the state, availability, notes, retry and copy; and the
// microphone on with a scripted voice, its words heard on the device (a
// stand-in transcriber) and suggestions from the fake platform reaching
// the page, then off.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "meeting/capture.h"
#include "meeting/helper_listener.h"
#include "meeting_helper.h"
#include "platform/system_audio.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/scripted_audio.h"
#include "support/settings_env.h"

namespace meeting_helper_commands_test {
namespace {

using namespace std::chrono_literals;
namespace hl = meeting::helper_listener;
namespace psa = platform::system_audio;
using testsupport::eventually;
using Json = nlohmann::ordered_json;

class HelperCommands : public ::testing::Test {
protected:
    explicit HelperCommands(bool signed_in = true) : env(signed_in) {}
    void SetUp() override {
        env.app.manage(listener);
        device->set_speed(1.0);
        device->set_silence_after(true);
        meeting::capture::set_host(host);
        psa::set_for_tests(system_audio);
        // Gives the same sentence whatever the samples hold, so the tests depend on a segment
        // reaching the transcriber and not on recognition. The lambda captures this, so it must be
        // removed before the fixture goes.
        hl::set_transcriber_for_tests([this](auto&, std::span<const float>) -> std::optional<std::string> {
            ++transcriptions;
            return "Let us settle the budget before Friday.";
        });
    }
    void TearDown() override {
        // The order matters: the listener's threads must have ended before the transcriber and
        // devices they may still be using are taken away.
        listener->shutdown();
        EXPECT_TRUE(listener->wait_threads_ended(20s));
        hl::set_transcriber_for_tests(std::nullopt);
        meeting::capture::set_host(nullptr);
        psa::set_for_tests(nullptr);
        meeting_helper::HELPER_COMPACT = false;
    }
    // With ok false, value holds the error text the page gets; with ok true, it holds the
    // command's result.
    testsupport::CommandAnswer call(const std::string& command, Json args = Json::object()) {
        return testsupport::call_command(env.app, command, std::move(args));
    }
    // Builds a fresh list on every call, so it can be polled while events still arrive.
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> out;
        for (auto& e : env.events_named(name)) out.push_back(e.payload);
        return out;
    }
    // Takes settings_mutex itself, so a caller must not already hold it.
    void set_mode(config::AppMode mode) {
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.mode = mode;
    }

    // Declared first and so destroyed last: the app and its state outlive the listener and devices
    // below.
    testsupport::SettingsEnv env;
    std::shared_ptr<hl::HelperListener> listener = std::make_shared<hl::HelperListener>();
    std::shared_ptr<testsupport::ScriptedDevice> device =
        std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(16000, 1));
    // Shares the device above, so a test can script the voice and count streams through device. It
    // must stay declared after it.
    std::shared_ptr<testsupport::ScriptedHost> host = std::make_shared<testsupport::ScriptedHost>(device);
    std::shared_ptr<psa::SimSystemAudio> system_audio = std::make_shared<psa::SimSystemAudio>();
    // Atomic because the test reads it while the listener may be transcribing on another thread.
    std::atomic<int> transcriptions{0};
};

class HelperCommandsSignedOut : public HelperCommands {
protected:
    // The test framework builds fixtures without arguments, so the signed-out case needs a class
    // of its own.
    HelperCommandsSignedOut() : HelperCommands(false) {}
};

TEST_F(HelperCommands, TheSmallCommandsAnswerAtOnce) {
    // ordered_json compares objects in key order, so these expectations fix the order of the
    // fields as well as their values.
    EXPECT_EQ(call("helper_state").value, Json({{"listening", false}, {"systemAudio", false}, {"compact", false}}));
    meeting_helper::HELPER_COMPACT = true;
    EXPECT_EQ(call("helper_state").value["compact"], true);

    EXPECT_EQ(call("helper_availability").value, Json({{"suggestions", true}, {"reason", nullptr}}));
    // The account is still signed in here; Local mode alone is enough to turn suggestions off.
    set_mode(config::AppMode::Local);
    EXPECT_EQ(call("helper_availability").value,
              Json({{"suggestions", false}, {"reason", "Suggestions need Cloud and a signed-in account."}}));

    auto noted = call("helper_notes", {{"sessionId", "hs-9"}, {"notes", "Agenda"}});
    EXPECT_TRUE(noted.ok);
    EXPECT_EQ(noted.value, nullptr);
    EXPECT_EQ(listener->shared()->session_id, "hs-9");
    EXPECT_EQ(listener->shared()->notes, "Agenda");

    // A retry is only a flag, also while idle.
    EXPECT_TRUE(call("helper_retry").ok);
    EXPECT_TRUE(listener->shared()->retry.load());

    // Off while idle still tells the page and clears the transcript.
    listener->shared()->lines.push_back({"stale", 1.0, false});
    auto off = call("helper_mic", {{"on", false}, {"sessionId", "hs-9"}, {"notes", ""}});
    EXPECT_EQ(off.value, Json({{"listening", false}, {"systemAudio", false}}));
    // Comparing the whole list also shows that the state, notes and retry calls above sent no such
    // event.
    EXPECT_EQ(events("helper-listening"),
              std::vector<Json>{Json({{"listening", false}, {"systemAudio", false}, {"error", nullptr}})});
    EXPECT_TRUE(listener->shared()->lines.empty());
    // The retry requested above is dropped by "off" and does not carry over into a later session.
    EXPECT_FALSE(listener->shared()->retry.load());
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[helper] mic off"));

    EXPECT_TRUE(call("helper_copy", {{"text", "Who owns the budget?"}}).ok);
    EXPECT_EQ(env.clipboard, "Who owns the budget?");
    env.clipboard_works = false;
    auto refused = call("helper_copy", {{"text", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Couldn’t copy it. Try again.");
}

TEST_F(HelperCommandsSignedOut, TheMicrophoneStaysOffWithoutAnAccount) {
    EXPECT_EQ(call("helper_availability").value,
              Json({{"suggestions", false}, {"reason", "Suggestions need Cloud and a signed-in account."}}));
    auto refused = call("helper_mic", {{"on", true}, {"sessionId", "hs-1"}, {"notes", ""}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Suggestions need Cloud and a signed-in account.");
    // The refusal comes before any effect: no stream is built, no event is sent and the session id
    // is not stored.
    EXPECT_EQ(device->streams_built(), 0);
    EXPECT_TRUE(events("helper-listening").empty());
    EXPECT_EQ(listener->shared()->session_id, "");
}

TEST_F(HelperCommands, WordsHeardBecomeSuggestionsOnThePageAndOffStopsListening) {
    // Two seconds of voice, then silence: one segment.
    std::vector<float> voice(16000 * 2, 0.0f);
    for (size_t i = 0; i < voice.size(); ++i)
        voice[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 300 * i / 16000.0));
    // Adds one second of silence to the 32000 voiced samples, making 48000. The silence is what
    // ends the segment.
    voice.resize(voice.size() + 16000, 0.0f);
    device->play(voice);
    // Without system audio the microphone still starts, and the transcript can be expected to hold
    // one line, from "me".
    system_audio->set_access(psa::Access::Denied);
    env.platform.set_helper_suggest_reply(
        200, R"({"suggestions":[{"id":"a","kind":"ask","text":"Who signs off the budget?"}],"topic":"Budget"})");

    auto on = call("helper_mic", {{"on", true}, {"sessionId", "hs-1"}, {"notes", "Q3 numbers"}});
    ASSERT_TRUE(on.ok) << on.value.dump();
    EXPECT_EQ(on.value, Json({{"listening", true}, {"systemAudio", false}}));
    EXPECT_EQ(call("helper_state").value, Json({{"listening", true}, {"systemAudio", false}, {"compact", false}}));
    EXPECT_EQ(events("helper-listening"),
              std::vector<Json>{Json({{"listening", true}, {"systemAudio", false}, {"error", nullptr}})});

    // Capture, transcription and the request run in the background, so the test polls. In the
    // failure message, a count of 0 means no segment reached the transcriber; a higher one points
    // to a later step.
    ASSERT_TRUE(eventually([&] { return !events("helper-suggestions").empty(); }, 30s))
        << "no suggestions; transcriptions: " << transcriptions.load();
    EXPECT_EQ(events("helper-suggestions").front(),
              Json({{"suggestions",
                     Json::array({{{"id", "a"}, {"kind", "ask"}, {"text", "Who signs off the budget?"}}})},
                    {"topic", "Budget"}}));
    const auto sent = env.platform.helper_suggest_requests().front().json;
    EXPECT_EQ(sent["session_id"], "hs-1");
    EXPECT_EQ(sent["notes"], "Q3 numbers");
    ASSERT_EQ(sent["transcript"].size(), 1u) << sent.dump();
    EXPECT_EQ(sent["transcript"][0]["speaker"], "me");
    EXPECT_EQ(sent["transcript"][0]["text"], "Let us settle the budget before Friday.");
    // The texts alone are kept here, without id or kind.
    EXPECT_EQ(listener->shared()->previous, std::vector<std::string>{"Who signs off the budget?"});

    auto off = call("helper_mic", {{"on", false}, {"sessionId", "hs-1"}, {"notes", ""}});
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(off.value, Json({{"listening", false}, {"systemAudio", false}}));
    EXPECT_EQ(events("helper-listening").back(),
              Json({{"listening", false}, {"systemAudio", false}, {"error", nullptr}}));
    // Checked before waiting for the threads: the stream is already closed when "off" answers.
    EXPECT_EQ(device->streams_open(), 0);
    // Waiting first means no late transcription can add a line after the check that the transcript
    // is empty.
    EXPECT_TRUE(listener->wait_threads_ended(20s));
    EXPECT_TRUE(listener->shared()->lines.empty());
    // The notes given with "off" are not applied; the session's are kept.
    EXPECT_EQ(listener->shared()->notes, "Q3 numbers");
}

}  // namespace
}  // namespace meeting_helper_commands_test
