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

// Saving new trigger settings reaches the running key detector: the new
// chord is swallowed, the old one passes. Accessibility and its prompt are
// answered by the simulated desktop, not by the machine's bus.
TEST(HarnessKeys, SavedTriggersAndAccessibilityReachTheRunningProgram) {
    testsupport::TempDir home;
    Harness h(home.path());
    auto chord = [](const char* key) {
        return Json::array({Json::array({"down", "Control", 0}), Json::array({"down", "Option", 0}),
                            Json::array({"down", key, 0}), Json::array({"up", key, 0}),
                            Json::array({"up", "Option", 0}), Json::array({"up", "Control", 0})});
    };
    const Json only_third = {{"keys", {{"swallowed", {false, false, true, false, false, false}}}}};
    const Json none = {{"keys", {{"swallowed", {false, false, false, false, false, false}}}}};
    EXPECT_EQ(answer(h, {{"keys", chord("C")}}), only_third);
    EXPECT_EQ(answer(h, {{"keys", chord("K")}}), none);

    auto cfg = h.call("main", "get_config")["ok"];
    ASSERT_TRUE(cfg.is_object());
    cfg["commandModeHotkey"] = "combo:Control+Option+K";
    auto saved = h.call("main", "save_config", {{"config", cfg}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(answer(h, {{"keys", chord("K")}}), only_third);
    EXPECT_EQ(answer(h, {{"keys", chord("C")}}), none);

    EXPECT_EQ(h.call("main", "get_permissions_status")["ok"]["accessibility"], "granted");
    EXPECT_EQ(h.call("main", "request_accessibility_prompt")["ok"], true);
    EXPECT_EQ(answer(h, {{"faults", {{"accessibility", "denied"}}}}), (Json{{"faults", "set"}}));
    EXPECT_EQ(h.call("main", "get_permissions_status")["ok"]["accessibility"], "denied");
    EXPECT_EQ(h.call("main", "request_accessibility_prompt")["ok"], false);
    EXPECT_EQ(h.finish(), 0);
    const std::string log = app_log(home.path());
    EXPECT_NE(log.find("[hotkey] CommandModeToggle"), std::string::npos);
}

}  // namespace
