// The headless harness's panel lines against the real program: what shows,
// and a press that names no button, or no button at all, is an error that
// leaves the program running.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/temp_home.h"

using testsupport::Harness;
using HJson = Harness::Json;

TEST(HarnessPanels, NothingShowsAtStartAndAPressNeedsAButtonThatShows) {
    testsupport::TempDir home;
    Harness h(home.path());
    EXPECT_EQ(h.panels(), HJson::array());
    struct Case {
        HJson line;
        const char* error_part;
    } cases[] = {
        {{{"press", "Cancel"}}, "no button \"Cancel\" shows"},
        {{{"press", ""}}, "press takes"},
        {{{"press", 3}}, "press takes"},
    };
    for (const auto& c : cases) {
        const HJson got = h.answer_to(c.line, "pressed");
        ASSERT_TRUE(got.contains("err")) << c.line.dump() << " → " << got.dump();
        EXPECT_NE(got["err"].get<std::string>().find(c.error_part), std::string::npos) << got.dump();
    }
    // Still answering.
    EXPECT_EQ(h.answer({{"field", HJson::object()}}), HJson({{"field", nullptr}}));
    EXPECT_EQ(h.finish(), 0);
}

// A field put anywhere on the screen: the program's accessibility layer
// finds its text where the simulated desktop lays it out.
TEST(HarnessPanels, TheFrontFieldTakesTheFrameItIsGiven) {
    testsupport::TempDir home;
    Harness h(home.path());
    h.send({{"front", {{"pid", 4242}, {"bundle", "org.example.Notes"}, {"name", "Notes"}, {"value", "ab"}, {"caret", 1},
                       {"frame", {10, 20, 200, 30}}}}});
    EXPECT_EQ(h.answer({{"field", HJson::object()}}), HJson::parse(R"({"field":{"value":"ab","caret":1,"selection":[1,1]}})"));
    // "ab" laid out from the frame's top left, inset by 4: b is the second 8-wide box.
    EXPECT_EQ(h.answer({{"field", {{"box", {1, 2}}}}})["field"]["box"], HJson::array({22.0, 24.0, 8.0, 16.0}));
    EXPECT_EQ(h.answer({{"field", {{"box", {1, 5}}}}})["field"]["box"], HJson());
    const HJson bad = h.answer({{"front", {{"pid", 4242}, {"frame", {10, 20, 0, 30}}}}});
    ASSERT_TRUE(bad.contains("err")) << bad.dump();
    // A selection beyond the text reads back as clamped.
    EXPECT_EQ(h.answer({{"field", {{"select", {1, 9}}}}}),
              HJson::parse(R"({"field":{"value":"ab","caret":1,"selection":[1,2]}})"));
    EXPECT_EQ(h.finish(), 0);
}
