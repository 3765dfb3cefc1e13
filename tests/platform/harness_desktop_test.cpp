#include <gtest/gtest.h>

#include <thread>

#include "support/harness.h"
#include "support/temp_home.h"

using testsupport::Harness;
using HJson = Harness::Json;

namespace {

// The next line that is not an event.
HJson answer(Harness& h) {
    for (;;) {
        auto line = h.next();
        if (!line) return HJson();
        if (!line->contains("event")) return *line;
    }
}

}  // namespace

TEST(HarnessDesktop, FrontFieldReadsBackInUtf16Units) {
    testsupport::TempDir home;
    Harness h(home.path());
    h.send({{"field", HJson::object()}});
    EXPECT_EQ(answer(h), HJson({{"field", nullptr}}));
    h.send({{"front", {{"pid", 4242}, {"bundle", "org.example.Notes"}, {"name", "Notes"}, {"value", "héllo 😀 x"}, {"caret", 8}}}});
    h.send({{"field", HJson::object()}});
    EXPECT_EQ(answer(h), HJson::parse(R"({"field":{"value":"héllo 😀 x","caret":8,"selection":[8,8]}})"));
    // A caret beyond the text is clamped to its end (10 units).
    h.send({{"front", {{"pid", 4242}, {"bundle", "org.example.Notes"}, {"name", "Notes"}, {"value", "héllo 😀 x"}, {"caret", 99}}}});
    h.send({{"field", HJson::object()}});
    EXPECT_EQ(answer(h)["field"]["caret"], 10);
    h.send({{"front", {{"pid", 0}}}});
    EXPECT_TRUE(answer(h).contains("err"));
    h.send({{"faults", {{"unreadable_field_ms", 50}}}});
    EXPECT_EQ(answer(h), HJson({{"faults", "set"}}));
    h.send({{"field", HJson::object()}});
    EXPECT_EQ(answer(h)["field"]["value"], "héllo 😀 x");
    EXPECT_EQ(h.finish(), 0);
}

// The field the front application shows is the one the keyboard worker's
// paste lands in.
TEST(HarnessDesktop, APasteLandsInTheFrontField) {
    testsupport::TempDir home;
    Harness h(home.path());
    h.send({{"front", {{"pid", 4242}, {"bundle", "org.example.Notes"}, {"name", "Notes"}, {"value", "ab"}, {"caret", 1}}}});
    h.send({{"clipboard", {{"set", "😀"}}}});
    EXPECT_EQ(answer(h), HJson({{"clipboard", "😀"}}));
    h.send({{"keyboard", {{"paste", HJson::object()}}}});
    EXPECT_TRUE(answer(h).contains("keyboard"));
    HJson field;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
        h.send({{"field", HJson::object()}});
        field = answer(h);
        if (field["field"]["value"] == "a😀b" || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(field, HJson::parse(R"({"field":{"value":"a😀b","caret":3,"selection":[3,3]}})"));
    EXPECT_EQ(h.finish(), 0);
}

// What a test prints when the program does not quit: one line per thread
// first (the hotkey tap's among them), then the log's end.
TEST(HarnessDesktop, TheDiagnosisOfARunningProgramNamesItsThreadsBeforeItsLog) {
    testsupport::TempDir home;
    Harness h(home.path());
    h.send({{"field", HJson::object()}});
    EXPECT_EQ(answer(h), HJson({{"field", nullptr}}));
    const std::string text = h.diagnosis();
    const auto threads = text.find("---- the threads of the running program\n");
    const auto log = text.find("app.log\n");
    ASSERT_NE(threads, std::string::npos) << text;
    ASSERT_NE(log, std::string::npos) << text;
    EXPECT_LT(threads, log);
    const std::string stacks = text.substr(threads, log - threads);
    EXPECT_NE(stacks.find("\"hotkey-tap\""), std::string::npos) << stacks;
    // Short lines: a thread each, not whole backtraces.
    size_t lines = 0;
    for (char c : stacks) lines += c == '\n';
    EXPECT_LT(lines, 80u) << stacks;
    EXPECT_NE(text.find("Kelvor Voice Agent started", log), std::string::npos);
    EXPECT_EQ(h.finish(), 0);
}
