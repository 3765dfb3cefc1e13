// The headless harness's panel lines against the real program: what shows,
// and a press that names no button, or no button at all, is an error that
// leaves the program running.
#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/platform_env.h"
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

// The learned-word card of the real program, seen and pressed through the
// harness: a dictation lands in the front field, the user types over one of
// its words, the platform answers with a learned word, and the card shows it
// with its Cancel and close buttons; a press on Cancel withdraws the word
// and the card goes.
TEST(HarnessPanels, TheLearnedWordCardShowsAndItsCancelIsPressed) {
    using namespace std::chrono_literals;
    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
    const auto wav = scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));
    Harness h(home.path(), testsupport::platform_env(platform, scratch.path()));
    HJson up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    platform.script_dictation([](auto& s) { s.text = "their going home"; });
    platform.set_correction_answer(
        {{"decision", "learned"},
         {"reason", "a word"},
         {"learned", {{{"active", true}, {"id", "w1"}, {"word", "gone"}, {"misheard_as", "going"}}}}});
    h.send({{"front", {{"pid", 4242}, {"bundle", "mousepad"}, {"name", "Mousepad"}, {"value", ""}, {"caret", 0}}}});
    ASSERT_EQ(h.answer({{"mic", {{"wav", wav.string()}}}}), HJson({{"mic", "ready"}}));
    ASSERT_EQ(h.answer({{"keys", "double-control"}}), HJson({{"keys", "delivered"}}));
    ASSERT_TRUE(h.wait_line([](const HJson& l) { return l.value("event", "") == "transcript"; }, 40s)) << h.diagnosis();
    // The user corrects once the follower has the dictation.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return h.log(64000).find("[correction] following the dictation") != std::string::npos; }, 20s))
        << h.diagnosis();
    HJson field = h.answer({{"field", HJson::object()}});
    ASSERT_TRUE(field.contains("field") && field["field"].is_object() && field["field"]["value"].is_string())
        << field.dump();
    const std::string written = field["field"]["value"];
    const auto at = written.find("going");
    ASSERT_NE(at, std::string::npos) << field.dump();
    h.answer({{"field", {{"select", {at, at + 5}}}}});
    ASSERT_EQ(h.answer({{"keys", {{"type", "gone"}}}}), HJson({{"keys", "typed"}}));

    const HJson card = h.wait_panel(
        [](const HJson& p) { return p.value("accessibility_label", HJson()) == "Learned: going becomes gone"; }, 30s);
    ASSERT_TRUE(card.is_object()) << h.diagnosis();
    EXPECT_EQ(card["labels"], HJson::array({"Learned", "going", "→", "gone"})) << card.dump();
    ASSERT_EQ(card["buttons"].size(), 2u) << card.dump();
    EXPECT_EQ(card["buttons"][0]["title"], "Cancel");
    EXPECT_EQ(card["buttons"][0]["accessibility_label"], "Cancel: don't learn this");
    EXPECT_EQ(card["buttons"][1]["accessibility_label"], "Don't learn this");
    EXPECT_EQ(card["frame"][3], 48);

    EXPECT_EQ(h.press("Cancel: don't learn this"), HJson({{"pressed", "Cancel: don't learn this"}}));
    HJson left;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         (left = h.panels()) != HJson::array() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(left, HJson::array()) << "the card is still shown";
    // Nothing to press any more.
    EXPECT_TRUE(h.press("Cancel").contains("err"));
    const std::string log = h.log(64000);
    EXPECT_NE(log.find("[dictionary] \"gone\" undone — not saved"), std::string::npos) << log;
    EXPECT_EQ(log.find("[dictionary] kept the learned \"gone\""), std::string::npos) << log;
    EXPECT_EQ(h.finish(), 0);
}
