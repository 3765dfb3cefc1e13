#include <gtest/gtest.h>

#include <thread>

#include "support/harness.h"
#include "support/temp_home.h"

using testsupport::Harness;
using Json = Harness::Json;

namespace {

// The next line that is not an event.
Json answer(Harness& h) {
    for (;;) {
        auto line = h.next();
        if (!line) return Json();
        if (!line->contains("event")) return *line;
    }
}

}  // namespace

TEST(HarnessDesktop, FrontFieldReadsBackInUtf16Units) {
    testsupport::TempDir home;
    Harness h(home.path());
    h.send({{"field", Json::object()}});
    EXPECT_EQ(answer(h), Json({{"field", nullptr}}));
    h.send({{"front", {{"pid", 4242}, {"bundle", "org.example.Notes"}, {"name", "Notes"}, {"value", "héllo 😀 x"}, {"caret", 8}}}});
    h.send({{"field", Json::object()}});
    EXPECT_EQ(answer(h), Json::parse(R"({"field":{"value":"héllo 😀 x","caret":8,"selection":[8,8]}})"));
    // A caret beyond the text is clamped to its end (10 units).
    h.send({{"front", {{"pid", 4242}, {"bundle", "org.example.Notes"}, {"name", "Notes"}, {"value", "héllo 😀 x"}, {"caret", 99}}}});
    h.send({{"field", Json::object()}});
    EXPECT_EQ(answer(h)["field"]["caret"], 10);
    h.send({{"front", {{"pid", 0}}}});
    EXPECT_TRUE(answer(h).contains("err"));
    // The unreadable-field fault is taken without an answer.
    h.send({{"faults", {{"unreadable_field_ms", 50}}}});
    h.send({{"field", Json::object()}});
    EXPECT_EQ(answer(h)["field"]["value"], "héllo 😀 x");
    EXPECT_EQ(h.finish(), 0);
}
