/*
 * Exercises popup panels, buttons, the countdown ring, fades, glass styling, placement and the
 * bar's pointer events without a real window system. Popup functions act on a recording kit that
 * keeps each property as JSON, and the tests read those properties back. Delayed work runs when a
 * test advances the kit's clock, so timing is checked to the millisecond. The kit and the active
 * screen callback are global, which is why the fixture sets and clears them around each test.
 * BarWatch needs neither and gets its state through callbacks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/desktop_sim.h"
#include "popup.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace panels = platform::panels;

namespace {

// The kit must be installed before a test makes its first panel. The screen callback is cleared on
// both sides because a test may install a lambda that refers to its own locals.
struct Popup : ::testing::Test {
    std::shared_ptr<panels::RecordingKit> kit = std::make_shared<panels::RecordingKit>();
    Popup() {
        panels::set_system(kit);
        popup::set_active_screen_frame(nullptr);
    }
    ~Popup() override {
        panels::set_system(nullptr);
        popup::set_active_screen_frame(nullptr);
    }
};

}  // namespace

TEST_F(Popup, HudPanelIsANonActivatingFloatingPanel) {
    auto [panel, effect] = popup::hud_panel(320, 120, 14);
    EXPECT_EQ(panel->get("level"), 1000);
    EXPECT_EQ(panel->get("collection_behavior"), 0x151);
    EXPECT_EQ(panel->get("style_mask"), 0x80);
    EXPECT_EQ(panel->get("hides_on_deactivate"), false);
    EXPECT_EQ(panel->get("frame"), Json::array({0, 0, 320, 120}));
    EXPECT_EQ(effect->get("material"), 13);
    // The mask follows from the third argument: 2 * 14 + 1 = 29.
    EXPECT_EQ(effect->get("mask_image")["size"], 29);
    ASSERT_EQ(panel->children().size(), 1u);
    EXPECT_EQ(panel->children()[0], effect);
}

TEST_F(Popup, CapsulesAreSizedByTheirTitleAndTakeTheFirstClick) {
    int clicks = 0;
    auto keep = popup::capsule([&] { ++clicks; }, "Keep mine", false);
    // The title is measured with the same kit that sizes the button, rounded up, then widened by
    // 32. A text width of 60.2 would give 61 + 32 = 93.
    const double width = std::ceil(kit->text_width("Keep mine", 13, 0.23)) + 32;
    EXPECT_EQ(keep->get("frame"), Json::array({0, 0, width, 32}));
    EXPECT_EQ(keep->get("accepts_first_mouse"), true);
    EXPECT_EQ(keep->get("class"), "KelvorFirstMouseButton");
    EXPECT_EQ(keep->get("title_color"), "labelColor");
    keep->click();
    EXPECT_EQ(clicks, 1);
    auto use = popup::capsule(nullptr, "Use it", true);
    EXPECT_EQ(use->get("background"), Json::array({10 / 255.0, 122 / 255.0, 130 / 255.0, 1.0}));
    EXPECT_EQ(use->get("title_color"), "whiteColor");
    use->click();  // no action: nothing happens
}

// The ring starts at remaining / total and runs to 0 over the remaining time: 3 of 8 gives 0.375.
// The share is capped, so 12 of 8 starts at 1, and a total of 0 starts at 0. With reduced motion
// the ring is set to the share and not animated.
TEST_F(Popup, CountdownRingTable) {
    struct Case {
        double remaining, total;
        bool reduced;
        double stroke_end;
        // Empty when no animation may be added.
        std::optional<double> from;
    } cases[] = {
        {3, 8, false, 0.0, 0.375},
        {8, 8, false, 0.0, 1.0},
        {3, 0, false, 0.0, 0.0},
        {12, 8, false, 0.0, 1.0},
        {3, 8, true, 0.375, std::nullopt},
    };
    for (auto c : cases) {
        kit->motion_reduced = c.reduced;
        // A new ring for each case, so animations of an earlier case are not counted.
        auto [button, ring] = popup::countdown_button(nullptr, "Dismiss");
        EXPECT_EQ(ring->get("stroke_end"), 1.0);
        popup::run_countdown(ring, c.remaining, c.total);
        EXPECT_EQ(ring->get("stroke_end"), c.stroke_end);
        const Json anims = ring->get("animations");
        if (c.from) {
            ASSERT_EQ(anims.size(), 1u);
            EXPECT_EQ(anims[0]["from"], *c.from);
            EXPECT_EQ(anims[0]["duration"], c.remaining);
            EXPECT_EQ(anims[0]["timing"], "linear");
        } else {
            EXPECT_TRUE(anims.empty());
        }
    }
}

TEST_F(Popup, FadesAndTheirPendingOrderOut) {
    auto [panel, effect] = popup::hud_panel(100, 40, 8);
    // Drops the lowest bit of 0x151, so the check below proves that fade_in sets the behavior
    // again.
    panel->set("collection_behavior", 0x150);
    popup::fade_in(panel);
    EXPECT_EQ(panel->get("visible"), true);
    EXPECT_EQ(panel->get("collection_behavior"), 0x151) << "shown on every workspace again";
    EXPECT_EQ(panel->get("alpha_animation")["duration"], 0.18);
    popup::fade_out(panel);
    kit->advance(100ms);
    popup::fade_in(panel);  // within 0.15 s: the order-out is cancelled
    // Far beyond the 150 ms, so an order-out that was still pending would have hidden the panel by
    // now.
    kit->advance(500ms);
    EXPECT_EQ(panel->get("visible"), true);
    EXPECT_EQ(panel->get("alpha"), 1.0);
    popup::fade_out(panel);
    // 149 ms and then 1 ms pin the order-out to exactly 150 ms after the fade began.
    kit->advance(149ms);
    EXPECT_EQ(panel->get("visible"), true);
    kit->advance(1ms);
    EXPECT_EQ(panel->get("visible"), false);
    kit->motion_reduced = true;
    popup::fade_in(panel);
    EXPECT_EQ(panel->get("alpha_animation")["duration"], 0.0);
}

TEST_F(Popup, GlassStyleFollowsAppearanceAndTransparency) {
    auto [panel, effect] = popup::hud_panel(100, 40, 8);
    auto [card, tint] = popup::glass_card(panel, effect, 100, 40, 8);
    auto view = kit->make("view");
    view->set("appearance", "NSAppearanceNameDarkAqua");
    kit->transparency_reduced = true;
    popup::style_glass(view, card, tint);
    // Reduced transparency makes the tint opaque; the light pass below keeps it at 0.32.
    EXPECT_EQ(tint->get("background"), Json::array({0.12, 0.12, 0.12, 1.0}));
    EXPECT_EQ(card->get("border_color"), Json::array({1.0, 1.0, 1.0, 0.15}));
    view->set("appearance", "NSAppearanceNameAqua");
    kit->transparency_reduced = false;
    popup::style_glass(view, card, tint);
    EXPECT_EQ(tint->get("background"), Json::array({0.98, 0.98, 0.98, 0.32}));
    EXPECT_EQ(card->get("border_color"), Json::array({0.0, 0.0, 0.0, 0.08}));
}

TEST_F(Popup, PlacedCentredAbovePillOnTheActiveScreen) {
    auto desktop = platform::desktop_sim::Desktop::create();
    platform::workspace::set_system(desktop->workspace());
    // Process 77 owns the front field, and the screen callback must be asked about that process.
    desktop->put_front_field({77, "org.example.Editor", "Editor"}, u"", 0);
    auto [panel, effect] = popup::hud_panel(300, 80, 8);
    const Json before = panel->get("frame");
    popup::place_above_pill(panel, 300, 80);
    EXPECT_EQ(panel->get("frame"), before) << "no active screen known: nothing moves";
    int asked = 0;
    popup::set_active_screen_frame([&](int pid) -> std::optional<popup::Rect> {
        asked = pid;
        return popup::Rect{1440, 0, 1920, 1080};
    });
    popup::place_above_pill(panel, 300, 80);
    EXPECT_EQ(asked, 77);
    // Centred across the screen: 1440 + (1920 - 300) / 2 = 2250. The vertical place is 1080 - 112
    // - 80 = 888.
    EXPECT_EQ(panel->get("frame"), Json::array({2250, 1080 - 112 - 80, 300, 80}));
    EXPECT_EQ(panel->get("visible"), true);
    // The fixture does not reset the workspace system, so the test does it before its desktop goes
    // away.
    platform::workspace::set_system(nullptr);
}

TEST(BarWatch, EmitsOnlyWhileTheBarRestsAndTheHandleIsStored) {
    bool stored = false, at_rest = true;
    int activations = 0;
    std::vector<std::pair<std::string, Json>> emitted;
    popup::BarWatch watch{[&] { return stored; }, [&] { return at_rest; },
                          [&](const std::string& e, const Json& p) { emitted.emplace_back(e, p); },
                          [&] { ++activations; }};
    // At rest but with no handle stored yet, so nothing is emitted.
    watch.mouse_entered();
    stored = true;
    at_rest = false;  // recording: the bar is a pill
    watch.mouse_moved(std::make_pair(10.0, 5.0), 40);
    watch.app_activated();
    at_rest = true;
    watch.mouse_entered();
    watch.mouse_moved(std::make_pair(10.0, 5.0), 40);
    // A move without a position emits nothing, which leaves three events in all.
    watch.mouse_moved(std::nullopt, 40);
    watch.mouse_exited();
    watch.app_activated();
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[0], std::make_pair(std::string("overlay-hover"), Json(true)));
    // The vertical position is flipped within the height of 40: 40 - 5 = 35.
    EXPECT_EQ(emitted[1], std::make_pair(std::string("overlay-pointer"), Json::array({10.0, 35.0})));
    EXPECT_EQ(emitted[2], std::make_pair(std::string("overlay-hover"), Json(false)));
    EXPECT_EQ(activations, 1);
}
