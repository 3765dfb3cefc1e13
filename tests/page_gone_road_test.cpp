// What a page started natively does not outlive the page: the main
// window's page is given back a while after the window hides, and a
// practice recording it left running is discarded with it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>

#include "support/harness.h"
#include "support/temp_home.h"

namespace page_gone_road_test {

using testsupport::Harness;
using PJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

int mic_streams_open(Harness& h) {
    const PJson got = h.answer_to({{"mic", {{"open", true}}}}, "mic");
    return got.is_object() && got["mic"].is_object() ? got["mic"].value("open", -1) : -1;
}

// Whether the main window's page was given back (the harness's record of
// the window; event lines, which name a window too, are kept aside).
bool main_page_released(Harness& h) {
    h.send({{"inspect", "main"}});
    while (auto got = h.next()) {
        if (got->is_object() && got->contains("window") && !got->contains("event"))
            return (*got)["window"].is_object() && (*got)["window"].value("released", false);
        h.seen.push_back(*got);
    }
    return false;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

TEST(PageGoneRoad, APracticeRecordingEndsWhenTheHiddenMainPageIsGivenBack) {
    testsupport::TempDir home;
    Harness h(home.path(), {{"KELVOR_HARNESS_MIC", "scripted"}, {"KELVOR_HARNESS_RELEASE_MS", "300"}});
    ASSERT_TRUE(h.call("main", "get_config").contains("ok")) << h.diagnosis();
    const int at_rest = mic_streams_open(h);
    ASSERT_GE(at_rest, 0) << h.diagnosis();

    PJson started = h.call("main", "practice_record_start");
    ASSERT_TRUE(started.contains("ok")) << started.dump() << h.diagnosis();
    ASSERT_TRUE(eventually([&] { return mic_streams_open(h) == at_rest + 1; }, 10s)) << h.diagnosis();

    // The user closes the window without stopping: it hides, and its page
    // is given back after the delay without running any of its own code.
    h.send({{"close", "main"}});
    ASSERT_TRUE(eventually([&] { return main_page_released(h); }, 20s)) << h.diagnosis();
    EXPECT_TRUE(eventually([&] { return mic_streams_open(h) == at_rest; }, 10s))
        << "the microphone is still captured after the page went\n"
        << h.diagnosis();

    // The page that loads again can record at once.
    h.send({{"reopen", true}});
    started = h.call("main", "practice_record_start");
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_TRUE(h.call("main", "practice_record_discard").contains("ok"));
    EXPECT_EQ(h.finish(), 0) << h.diagnosis();
}

}  // namespace page_gone_road_test
