// The running program on the simulated desktop, driven through the harness:
// trigger keys reach the event tap, chords are swallowed, the keyboard worker
// posts to the simulated clipboard's field.
#include <gtest/gtest.h>

#include <thread>

#include "support/harness.h"
#include "support/temp_home.h"

namespace {

using testsupport::Harness;
using HJson = Harness::Json;

// Sends one line and returns the first output that has no "event" key. Events printed before the
// reply are dropped here, so a later read cannot find them.
HJson answer(Harness& h, const HJson& line) {
    h.send(line);
    while (auto out = h.next()) {
        if (out->contains("event")) continue;
        return *out;
    }
    // Output ended without a reply. Null equals none of the expected objects, so the caller's
    // comparison fails.
    return nullptr;
}

std::string app_log(const std::filesystem::path& home) {
    return testsupport::read_file(home / "Library/Application Support/kelvor-voice-agent/logs/app.log");
}

TEST(HarnessKeys, ClipboardKeysAndKeyboardWorker) {
    // Declared before the harness, so the directory outlives the program using it.
    testsupport::TempDir home;
    {
        Harness h(home.path());
        EXPECT_EQ(answer(h, {{"clipboard", {{"set", "naïve 😀"}}}}), (HJson{{"clipboard", "naïve 😀"}}));
        // An empty object sets nothing and reads the clipboard back, so the text from the line
        // above must return unchanged, accent and emoji included.
        EXPECT_EQ(answer(h, {{"clipboard", HJson::object()}}), (HJson{{"clipboard", "naïve 😀"}}));
        EXPECT_EQ(answer(h, {{"keys", "double-control"}}), (HJson{{"keys", "delivered"}}));
        // The default command-mode chord ⌃⌥C is swallowed; its release passes.
        HJson chord = HJson::array({HJson::array({"down", "Control", 0}), HJson::array({"down", "Option", 0}),
                                  HJson::array({"down", "C", 0}), HJson::array({"up", "C", 0}),
                                  HJson::array({"up", "Option", 0}), HJson::array({"up", "Control", 0})});
        // One flag per event, in the order sent: index 2 is the press of C, the only true. The
        // modifiers around it still pass through.
        EXPECT_EQ(answer(h, {{"keys", chord}}),
                  (HJson{{"keys", {{"swallowed", {false, false, true, false, false, false}}}}}));
        // An unknown key name must give an error reply.
        EXPECT_TRUE(answer(h, {{"keys", HJson::array({HJson::array({"down", "Hyper", 0})})}}).contains("err"));
        EXPECT_EQ(answer(h, {{"faults", {{"paste", "drop"}}}}), (HJson{{"faults", "set"}}));
        // The paste fault is already set, yet the reply is still posted: it tells of the posting,
        // not of text arriving.
        EXPECT_EQ(answer(h, {{"keyboard", {{"paste", HJson::object()}}}}), (HJson{{"keyboard", {{"posted", true}}}}));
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
    // Same six events for any key, so the key's press stays at index 2 and both expected answers
    // below fit every chord.
    auto chord = [](const char* key) {
        return HJson::array({HJson::array({"down", "Control", 0}), HJson::array({"down", "Option", 0}),
                            HJson::array({"down", key, 0}), HJson::array({"up", key, 0}),
                            HJson::array({"up", "Option", 0}), HJson::array({"up", "Control", 0})});
    };
    const HJson only_third = {{"keys", {{"swallowed", {false, false, true, false, false, false}}}}};
    const HJson none = {{"keys", {{"swallowed", {false, false, false, false, false, false}}}}};
    // The state before the save: C swallowed, K passed. The two checks after the save expect the
    // reverse.
    EXPECT_EQ(answer(h, {{"keys", chord("C")}}), only_third);
    EXPECT_EQ(answer(h, {{"keys", chord("K")}}), none);

    auto cfg = h.call("main", "get_config")["ok"];
    ASSERT_TRUE(cfg.is_object());
    // Only this field changes; the rest of the configuration goes back as it was read.
    cfg["commandModeHotkey"] = "combo:Control+Option+K";
    auto saved = h.call("main", "save_config", {{"config", cfg}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    // Sent with no wait after the save's reply, so the new chord must already be in force by then.
    EXPECT_EQ(answer(h, {{"keys", chord("K")}}), only_third);
    EXPECT_EQ(answer(h, {{"keys", chord("C")}}), none);

    EXPECT_EQ(h.call("main", "get_permissions_status")["ok"]["accessibility"], "granted");
    EXPECT_EQ(h.call("main", "request_accessibility_prompt")["ok"], true);
    // From here both the status and the prompt's result must turn, in the same running program.
    EXPECT_EQ(answer(h, {{"faults", {{"accessibility", "denied"}}}}), (HJson{{"faults", "set"}}));
    EXPECT_EQ(h.call("main", "get_permissions_status")["ok"]["accessibility"], "denied");
    EXPECT_EQ(h.call("main", "request_accessibility_prompt")["ok"], false);
    EXPECT_EQ(h.finish(), 0);
    // Read after finish, once the program has ended.
    const std::string log = app_log(home.path());
    EXPECT_NE(log.find("[hotkey] CommandModeToggle"), std::string::npos);
}

}  // namespace
