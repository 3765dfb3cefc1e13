// The running program on the simulated desktop, driven through the harness:
// trigger keys reach the event tap, chords are swallowed, the keyboard worker
// posts to the simulated clipboard's field.
#include <gtest/gtest.h>

#include <thread>

#include "support/harness.h"
#include "support/temp_home.h"

namespace {

using testsupport::Harness;
using Json = Harness::Json;

Json answer(Harness& h, const Json& line) {
    h.send(line);
    while (auto out = h.next()) {
        if (out->contains("event")) continue;
        return *out;
    }
    return nullptr;
}

std::string app_log(const std::filesystem::path& home) {
    return testsupport::read_file(home / "Library/Application Support/kelvor-voice-agent/logs/app.log");
}

TEST(HarnessKeys, ClipboardKeysAndKeyboardWorker) {
    testsupport::TempDir home;
    {
        Harness h(home.path());
        EXPECT_EQ(answer(h, {{"clipboard", {{"set", "naïve 😀"}}}}), (Json{{"clipboard", "naïve 😀"}}));
        EXPECT_EQ(answer(h, {{"clipboard", Json::object()}}), (Json{{"clipboard", "naïve 😀"}}));
        EXPECT_EQ(answer(h, {{"keys", "double-control"}}), (Json{{"keys", "delivered"}}));
        // The default command-mode chord ⌃⌥C is swallowed; its release passes.
        Json chord = Json::array({Json::array({"down", "Control", 0}), Json::array({"down", "Option", 0}),
                                  Json::array({"down", "C", 0}), Json::array({"up", "C", 0}),
                                  Json::array({"up", "Option", 0}), Json::array({"up", "Control", 0})});
        EXPECT_EQ(answer(h, {{"keys", chord}}),
                  (Json{{"keys", {{"swallowed", {false, false, true, false, false, false}}}}}));
        EXPECT_TRUE(answer(h, {{"keys", Json::array({Json::array({"down", "Hyper", 0})})}}).contains("err"));
        EXPECT_EQ(answer(h, {{"faults", {{"paste", "drop"}}}}), (Json{{"faults", "set"}}));
        EXPECT_EQ(answer(h, {{"keyboard", {{"paste", Json::object()}}}}), (Json{{"keyboard", {{"posted", true}}}}));
        EXPECT_EQ(h.finish(), 0);
    }
    const std::string log = app_log(home.path());
    EXPECT_NE(log.find("[hotkey] Toggle"), std::string::npos);
    EXPECT_NE(log.find("[hotkey] CommandModeToggle"), std::string::npos);
    EXPECT_NE(log.find("Contract captured at first tap"), std::string::npos);
}

}  // namespace
