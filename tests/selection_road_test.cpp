// The selection tools of the real program through the headless harness, on
// the simulated desktop: the user selects two words in another
// application's field; the chip shows beside them once they stay selected;
// Polish writes the platform's wording over them and the user's clipboard
// comes back; Summarize shows the summary panel, whose Copy and Replace
// selection do what they say; after a dictation the clearer version is
// offered, and Use this or Keep mine each report the offer's outcome once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/temp_home.h"

namespace selection_road_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testsupport::eventually;

// A signed-in program with a front application whose field holds `text`
// at [100, 100, 300 × 24] of the screen.
struct Road {
    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
    testsupport::Harness h{home.path(), testsupport::platform_env(platform, scratch.path())};

    void sign_in() {
        Json up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
        ASSERT_TRUE(up.contains("ok")) << up.dump();
    }
    void front(const std::string& text) {
        ASSERT_EQ(h.answer({{"screens", {{0, 0, 1440, 900}}}}), Json({{"screens", 1}}));
        h.send({{"front",
                 {{"pid", 4242},
                  {"bundle", "mousepad"},
                  {"name", "Mousepad"},
                  {"value", text},
                  {"caret", 0},
                  {"frame", {100, 100, 300, 24}}}}});
    }
    std::string field_value() { return h.answer({{"field", Json::object()}})["field"].value("value", ""); }
    Json select(std::size_t from, std::size_t to) { return h.answer({{"field", {{"select", {from, to}}}}}); }
    std::string clipboard() {
        Json c = h.answer({{"clipboard", Json::object()}});
        return c["clipboard"].is_string() ? c["clipboard"].get<std::string>() : std::string();
    }
    static bool has_button(const Json& panel, const std::string& name) {
        for (const auto& b : panel.value("buttons", Json::array()))
            if ((b.value("title", "") == name || b.value("accessibility_label", "") == name) && b.value("visible", true))
                return true;
        return false;
    }
    static bool has_label(const Json& panel, const std::string& text) {
        for (const auto& l : panel.value("labels", Json::array()))
            if (l.is_string() && l.get<std::string>().find(text) != std::string::npos) return true;
        return false;
    }
    Json chip(std::chrono::milliseconds limit = 10s) {
        return h.wait_panel([](const Json& p) { return has_button(p, "Polish selection"); }, limit);
    }
    bool no_chip() {
        const Json shown = h.panels();
        if (!shown.is_array()) return false;
        for (const auto& p : shown)
            if (has_button(p, "Polish selection")) return false;
        return true;
    }
};

constexpr const char* kText = "Please make this sentence clearer";
constexpr std::size_t kFrom = 12, kTo = 25;  // "this sentence"

TEST(SelectionRoad, TheChipBesideTwoSelectedWordsPolishesThemAndGivesTheClipboardBack) {
    Road r;
    ASSERT_NO_FATAL_FAILURE(r.sign_in());
    r.platform.set_tool_answer("/v1/polish-selection", {{"changed", true}, {"text", "this clearer sentence"}});
    ASSERT_NO_FATAL_FAILURE(r.front(kText));
    ASSERT_EQ(r.h.answer({{"clipboard", {{"set", "the user's own words"}}}})["clipboard"], "the user's own words");

    // One selected word never gets the chip.
    r.select(kFrom, kFrom + 4);
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(r.no_chip()) << r.h.panels().dump();

    r.select(kFrom, kTo);
    Json chip = r.chip();
    ASSERT_TRUE(chip.is_object()) << r.h.panels().dump() << "\n" << r.h.diagnosis();
    // Right of the selection's last character (its box: x 296..304, y 104..120
    // in the simulated layout), centred on it, both buttons wide.
    EXPECT_EQ(chip["frame"], Json::array({310, 98, 56, 28})) << chip.dump();
    EXPECT_TRUE(Road::has_button(chip, "Summarize selection")) << chip.dump();

    EXPECT_EQ(r.h.press("Polish selection"), Json({{"pressed", "Polish selection"}}));
    ASSERT_TRUE(eventually([&] { return r.field_value() == "Please make this clearer sentence clearer"; }, 20s))
        << r.field_value() << "\n" << r.h.diagnosis();
    const auto sent = r.platform.tool_requests("/v1/polish-selection");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body["text"], "this sentence");
    EXPECT_EQ(sent[0].body["context"], Json({{"after", " clearer"}, {"before", "Please make "}}));
    EXPECT_EQ(sent[0].body["app"]["platform"], "macos") << sent[0].body.dump();
    ASSERT_TRUE(sent[0].authorization.has_value());
    EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's own words"; }, 10s)) << r.clipboard();
    // The check mark shows, then the chip goes.
    EXPECT_TRUE(eventually([&] { return r.no_chip(); }, 10s)) << r.h.panels().dump();
    const std::string log = r.h.log(64000);
    EXPECT_NE(log.find("[polish] replacing 13 chars with 21 chars"), std::string::npos) << log;
    EXPECT_EQ(r.h.finish(), 0);
}

TEST(SelectionRoad, SummarizeShowsThePanelWhoseCopyAndReplaceSelectionWork) {
    Road r;
    ASSERT_NO_FATAL_FAILURE(r.sign_in());
    r.platform.set_tool_answer("/v1/summarize-selection", {{"summary", "  A short summary.  "}});
    ASSERT_NO_FATAL_FAILURE(r.front(kText));
    r.select(kFrom, kTo);
    ASSERT_TRUE(r.chip().is_object()) << r.h.diagnosis();

    EXPECT_EQ(r.h.press("Summarize selection"), Json({{"pressed", "Summarize selection"}}));
    const auto summary_panel = [&] {
        return r.h.wait_panel([](const Json& p) { return Road::has_label(p, "A short summary."); }, 20s);
    };
    Json panel = summary_panel();
    ASSERT_TRUE(panel.is_object()) << r.h.panels().dump() << "\n" << r.h.diagnosis();
    EXPECT_TRUE(Road::has_button(panel, "Copy")) << panel.dump();
    EXPECT_TRUE(Road::has_button(panel, "Replace selection")) << panel.dump();
    EXPECT_TRUE(r.no_chip()) << "the chip goes when the summary is asked for";
    const auto sent = r.platform.tool_requests("/v1/summarize-selection");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body["text"], "this sentence");
    EXPECT_EQ(sent[0].body["length"], "short");

    // Copy puts the summary on the clipboard and the panel goes.
    EXPECT_EQ(r.h.press("Copy"), Json({{"pressed", "Copy"}}));
    EXPECT_TRUE(eventually([&] { return r.clipboard() == "A short summary."; }, 10s)) << r.clipboard();
    EXPECT_TRUE(eventually(
        [&] {
            const Json shown = r.h.panels();
            return shown.is_array() && std::none_of(shown.begin(), shown.end(), [](const Json& p) {
                       return Road::has_label(p, "A short summary.");
                   });
        },
        10s));

    // Again, and Replace selection writes the summary over the selection.
    // (The watcher must see the selection go for the same one to count as
    // new: it looks every 250 ms.)
    r.select(0, 0);
    std::this_thread::sleep_for(1500ms);
    r.select(kFrom, kTo);
    ASSERT_TRUE(r.chip().is_object()) << r.h.diagnosis();
    EXPECT_EQ(r.h.press("Summarize selection"), Json({{"pressed", "Summarize selection"}}));
    ASSERT_TRUE(summary_panel().is_object()) << r.h.diagnosis();
    EXPECT_EQ(r.h.press("Replace selection"), Json({{"pressed", "Replace selection"}}));
    ASSERT_TRUE(eventually([&] { return r.field_value() == "Please make A short summary. clearer"; }, 20s))
        << r.field_value() << "\n" << r.h.diagnosis();
    EXPECT_EQ(r.h.finish(), 0);
}

// After a dictation: the clearer version is offered; Use this replaces the
// dictated text; the next offer is kept with Keep mine. Each offer's
// outcome reaches the platform once.
TEST(SelectionRoad, TheClearerVersionAfterADictationIsUsedOrKeptAndReportedOnce) {
    Road r;
    const auto wav = r.scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));
    ASSERT_NO_FATAL_FAILURE(r.sign_in());
    r.platform.script_dictation([](auto& s) { s.text = "so we go there tomorrow maybe"; });
    r.platform.set_tool_answer("/v1/refine", {{"changed", true},
                                              {"text", "We may go there tomorrow."},
                                              {"refine_id", "rf-1"},
                                              {"reason", "clearer"}});
    r.h.send({{"front", {{"pid", 4242}, {"bundle", "mousepad"}, {"name", "Mousepad"}, {"value", ""}, {"caret", 0}}}});
    ASSERT_EQ(r.h.answer({{"mic", {{"wav", wav.string()}}}}), Json({{"mic", "ready"}}));
    ASSERT_EQ(r.h.answer({{"keys", "double-control"}}), Json({{"keys", "delivered"}}));

    const auto offer = [&] {
        return r.h.wait_panel([](const Json& p) { return Road::has_label(p, "We may go there tomorrow."); }, 40s);
    };
    Json panel = offer();
    ASSERT_TRUE(panel.is_object()) << r.h.panels().dump() << "\n" << r.h.diagnosis();
    EXPECT_TRUE(Road::has_button(panel, "Use this")) << panel.dump();
    const auto refine = r.platform.tool_requests("/v1/refine");
    ASSERT_EQ(refine.size(), 1u);
    EXPECT_NE(refine[0].body.value("text", "").find("tomorrow"), std::string::npos) << refine[0].body.dump();

    EXPECT_EQ(r.h.press("Use this"), Json({{"pressed", "Use this"}}));
    ASSERT_TRUE(eventually([&] { return r.field_value().find("We may go there tomorrow.") != std::string::npos; }, 20s))
        << r.field_value() << "\n" << r.h.diagnosis();
    const std::string outcome_path = "/v1/refine/rf-1/outcome";
    ASSERT_TRUE(eventually([&] { return r.platform.tool_requests(outcome_path).size() == 1; }, 20s)) << r.h.diagnosis();
    EXPECT_EQ(r.platform.tool_requests(outcome_path)[0].body["outcome"], "used");

    // A second dictation, its offer kept with Keep mine.
    r.platform.set_tool_answer("/v1/refine", {{"changed", true}, {"text", "We may go there tomorrow."}, {"refine_id", "rf-2"}});
    ASSERT_EQ(r.h.answer({{"mic", {{"wav", wav.string()}}}}), Json({{"mic", "ready"}}));
    ASSERT_EQ(r.h.answer({{"keys", "double-control"}}), Json({{"keys", "delivered"}}));
    ASSERT_TRUE(eventually([&] { return r.platform.tool_requests("/v1/refine").size() == 2; }, 40s)) << r.h.diagnosis();
    ASSERT_TRUE(offer().is_object()) << r.h.diagnosis();
    const std::string before = r.field_value();
    EXPECT_EQ(r.h.press("Keep mine"), Json({{"pressed", "Keep mine"}}));
    const std::string second = "/v1/refine/rf-2/outcome";
    ASSERT_TRUE(eventually([&] { return r.platform.tool_requests(second).size() == 1; }, 20s)) << r.h.diagnosis();
    EXPECT_EQ(r.platform.tool_requests(second)[0].body["outcome"], "dismissed");
    EXPECT_EQ(r.field_value(), before);
    // Nothing is reported twice.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(r.platform.tool_requests(outcome_path).size(), 1u);
    EXPECT_EQ(r.platform.tool_requests(second).size(), 1u);
    EXPECT_EQ(r.h.finish(), 0);
}

}  // namespace
}  // namespace selection_road_test
