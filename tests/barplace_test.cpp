/*
 * Checks where the bar docks, how its anchor is kept on a screen, and how its places are keyed,
 * saved and loaded. Remembered places live in one shared map behind barplace::mutex, so the tests
 * that fill it take the lock and reset the map before and after.
 */
#include <gtest/gtest.h>

#include "barplace.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using barplace::Dock;
using barplace::Frame;
using barplace::Side;

TEST(BarPlace, DockAndClampTable) {
    // Lying, the anchor stays at least 34 from the left and right edges and 14.5 from the top and
    // bottom: (1200, 900) becomes (1000 - 34, 800 - 14.5). Standing, x is set 14.5 from its side
    // and y is kept in these rows. On the 50-wide screen the two x bounds cross, 134 against 116,
    // and the left one wins.
    const Frame screen{0, 0, 1000, 800};
    struct Case {
        const char* name;
        Frame frame;
        double x, y;
        Dock dock;
        std::pair<double, double> clamped;
    } cases[] = {
        {"centre: lying in the upper half, unmoved", screen, 500, 400, {true, Side::None}, {500, 400}},
        {"left fifth, middle band: standing at the left", screen, 50, 400, {true, Side::Left}, {14.5, 400}},
        {"left fifth, top band: lying", screen, 50, 100, {true, Side::None}, {50, 100}},
        {"right fifth, lower middle", screen, 990, 500, {false, Side::Right}, {985.5, 500}},
        {"beyond the bottom-right corner", screen, 1200, 900, {false, Side::None}, {966, 785.5}},
        {"above the top edge", screen, 500, -50, {true, Side::None}, {500, 14.5}},
        {"standing keeps its height", screen, 50, 630, {false, Side::Left}, {14.5, 630}},
        {"narrow screen keeps the left edge", {100, 0, 50, 800}, 120, 100, {true, Side::None}, {134, 100}},
        {"offset screen", {1000, 200, 1000, 800}, 1050, 600, {true, Side::Left}, {1014.5, 600}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(barplace::dock(c.frame, c.x, c.y), c.dock) << c.name;
        EXPECT_EQ(barplace::clamp_anchor(c.frame, c.x, c.y), c.clamped) << c.name;
    }
}

TEST(BarPlace, ScreenKeysRoundTiesToEven) {
    EXPECT_EQ(barplace::screen_key({0, 0, 1512, 982}), "0,0,1512,982");
    // 0.5 goes down to 0 and 1.5 up to 2; -0.4 has to print as 0, without a minus sign.
    EXPECT_EQ(barplace::screen_key({0.5, 1.5, 1511.6, -0.4}), "0,2,1512,0");
    EXPECT_EQ(barplace::screen_key({-1280, 0, 1280, 1024}), "-1280,0,1280,1024");
}

TEST(BarPlace, RememberSaveAndLoad) {
    testsupport::TempDir dir;
    const auto path = dir.path() / "bar_positions.json";
    std::lock_guard lock(barplace::mutex());
    barplace::places().reset();
    barplace::remember({0, 0, 1512, 982}, 756, 938.5);
    barplace::remember({1512.2, 0, 1920, 1080}, 1600, 40);
    // Both 1512.2 and 1512.25 round to 1512. The stored place is relative to the exact origin, not
    // the rounded one: 1700 - 1512.25 = 187.75.
    barplace::remember({1512.25, 0, 1920, 1080}, 1700, 50);  // same key: replaced
    barplace::save(path);
    EXPECT_EQ(testsupport::read_file(path), R"({"0,0,1512,982":[756.0,938.5],"1512,0,1920,1080":[187.75,50.0]})");
    EXPECT_EQ(barplace::load(path), *barplace::places());
    barplace::places().reset();
}

TEST(BarPlace, DamagedFilesLoadAsEmpty) {
    testsupport::TempDir dir;
    const auto path = dir.path() / "bar_positions.json";
    // A file that doesn't exist loads as empty too.
    EXPECT_TRUE(barplace::load(path).empty());
    for (const char* text : {R"({"0,0,1,1":[1,2,3]})", R"({"0,0,1,1":[1,"2"]})", R"([1,2])", R"({"a":[1,2]} x)",
                             "{\"\xff\":[1,2]}", ""}) {
        testsupport::write_file(path, text);
        EXPECT_TRUE(barplace::load(path).empty()) << text;
    }
    testsupport::write_file(path, R"({"0,0,1,1":[1,-2.5]})");
    EXPECT_EQ(barplace::load(path).at("0,0,1,1"), (std::pair<double, double>{1, -2.5}));
}

TEST(BarPlace, AFailedSaveIsLoggedAndKeepsTheMap) {
    testsupport::TempDir dir;
    testsupport::LogCapture logs;
    std::lock_guard lock(barplace::mutex());
    barplace::places().reset();
    barplace::remember({0, 0, 100, 100}, 10, 10);
    // The folder isn't created: save logs a warning and returns, and the place stays in memory.
    barplace::save(dir.path() / "missing-folder" / "bar_positions.json");
    ASSERT_FALSE(logs.messages(logging::Level::Warn).empty());
    EXPECT_EQ(logs.messages(logging::Level::Warn).back().rfind("[bar] could not save its place: ", 0), 0u);
    EXPECT_EQ(barplace::places()->size(), 1u);
    barplace::places().reset();
}
