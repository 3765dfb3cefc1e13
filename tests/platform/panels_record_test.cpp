// What the recording panel kit tells of the program's floating panels: which
// are on the screen (after a fade-in, not after a fade-out), what a person
// sees on them, which button a name picks, and that it stays whole while
// one thread changes a panel and another reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "popup.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace panels = platform::panels;

struct RecordedPanels : ::testing::Test {
    std::shared_ptr<panels::RecordingKit> kit = std::make_shared<panels::RecordingKit>();
    RecordedPanels() { panels::set_system(kit); }
    ~RecordedPanels() override { panels::set_system(nullptr); }

    // A card as the program builds one: a glass card with a title, a hidden
    // detail, two capsules and a close button with a countdown ring.
    struct Card {
        popup::View panel, title, detail, keep, undo, close;
    };
    Card card(int& kept, int& undone) {
        Card c;
        popup::View effect, glass, tint;
        std::tie(c.panel, effect) = popup::hud_panel(280, 48, 24);
        // The background is kept by the panel and by the card it moves into.
        effect->add_child(popup::label("Behind", true, 11, 0));
        std::tie(glass, tint) = popup::glass_card(c.panel, effect, 280, 48, 24);
        c.title = popup::label("Learned", false, 13, 0.23);
        c.detail = popup::label("going → gone", true, 12, 0);
        c.detail->set("hidden", true);
        c.keep = popup::capsule([&kept] { ++kept; }, "Keep", true);
        c.undo = popup::capsule([&undone] { ++undone; }, "Cancel", false);
        c.undo->set("accessibility_label", "Cancel: don't learn this");
        popup::View ring;
        std::tie(c.close, ring) = popup::countdown_button([&undone] { ++undone; }, "Don't learn this");
        for (const auto& v : {c.title, c.detail, c.keep, c.undo, c.close}) glass->add_child(v);
        c.panel->set("accessibility_label", "Learned: gone");
        c.panel->set("frame", Json::array({580, 700, 280, 48}));
        return c;
    }
};

TEST_F(RecordedPanels, APanelIsOnTheScreenFromItsFadeInToItsFadeOut) {
    int kept = 0, undone = 0;
    Card c = card(kept, undone);
    EXPECT_TRUE(kit->shown_panels().empty());  // made, never shown
    ASSERT_EQ(kit->panels().size(), 1u);
    popup::fade_in(c.panel);
    ASSERT_EQ(kit->shown_panels().size(), 1u);
    EXPECT_EQ(kit->shown_panels()[0], c.panel);
    popup::fade_out(c.panel);
    EXPECT_TRUE(kit->shown_panels().empty());  // faded to nothing, ordered out later
    kit->advance(200ms);
    EXPECT_EQ(c.panel->get("visible"), false);
    EXPECT_TRUE(kit->shown_panels().empty());
    popup::fade_in(c.panel);  // shown again
    EXPECT_EQ(kit->shown_panels().size(), 1u);
    // A fade-out cancelled by a fade-in does not order it out later.
    popup::fade_out(c.panel);
    popup::fade_in(c.panel);
    kit->advance(200ms);
    EXPECT_EQ(kit->shown_panels().size(), 1u);
    // A panel let go of is no longer listed.
    c = Card{};
    EXPECT_TRUE(kit->panels().empty());
}

TEST_F(RecordedPanels, DescribesWhatAPersonSeesAndPicksButtonsByTitleOrLabel) {
    int kept = 0, undone = 0;
    Card c = card(kept, undone);
    popup::fade_in(c.panel);
    c.keep->set("enabled", false);
    const Json seen = panels::describe_panel(*c.panel);
    EXPECT_EQ(seen, Json::parse(R"({
        "frame": [580, 700, 280, 48],
        "accessibility_label": "Learned: gone",
        "labels": ["Behind", "Learned"],
        "buttons": [
            {"title": "Keep", "visible": true, "enabled": false},
            {"title": "Cancel", "accessibility_label": "Cancel: don't learn this", "visible": true, "enabled": true},
            {"title": "", "accessibility_label": "Don't learn this", "visible": true, "enabled": true}
        ]})")) << seen.dump(2);

    struct Case {
        const char* name;
        std::size_t found;
        bool pressable;
    } cases[] = {
        {"Cancel", 1, true},                    // by its title
        {"Cancel: don't learn this", 1, true},  // by its accessibility label
        {"Don't learn this", 1, true},          // a button with no title
        {"Keep", 1, false},                     // shows, disabled
        {"Learned", 0, false},                  // a label is no button
        {"", 1, true},                          // the untitled close button
        {"cancel", 0, false},                   // names match exactly
    };
    for (const auto& k : cases) {
        auto found = panels::shown_buttons_named(*c.panel, k.name);
        ASSERT_EQ(found.size(), k.found) << k.name;
        if (!found.empty()) EXPECT_EQ(panels::button_pressable(*c.panel, *found[0]), k.pressable) << k.name;
    }
    // A button inside a hidden view does not show, and is not pressable.
    c.undo->set("visible", false);
    EXPECT_TRUE(panels::shown_buttons_named(*c.panel, "Cancel").empty());
    EXPECT_FALSE(panels::button_pressable(*c.panel, *c.undo));
    EXPECT_EQ(panels::describe_panel(*c.panel)["buttons"][1]["visible"], false);
    // Another panel's button is not inside this one.
    int other = 0;
    auto [panel2, effect2] = popup::hud_panel(100, 40, 20);
    auto lone = popup::capsule([&other] { ++other; }, "Polish", true);
    effect2->add_child(lone);
    EXPECT_FALSE(panels::button_pressable(*c.panel, *lone));
    EXPECT_TRUE(panels::button_pressable(*panel2, *lone));
}

// The harness reads panels on its own thread while the program changes them
// on the main thread; a click may change the very button it runs on.
TEST_F(RecordedPanels, ReadingWhilePanelsChangeOnAnotherThreadStaysWhole) {
    int kept = 0, undone = 0;
    Card c = card(kept, undone);
    popup::fade_in(c.panel);
    c.undo->set_action([&c] { c.undo->set("enabled", false); });
    std::atomic<bool> stop{false};
    std::thread main([&] {
        for (int i = 0; !stop && i < 20000; ++i) {
            c.title->set("text", "Learned " + std::to_string(i));
            c.detail->set("hidden", i % 2 == 0);
            c.keep->set("enabled", i % 3 != 0);
            if (i % 500 == 0) c.panel->add_child(popup::label("more", false, 12, 0));
            if (i % 7 == 0) popup::fade_in(c.panel);
        }
    });
    for (int i = 0; i < 500; ++i) {
        for (const auto& p : kit->shown_panels()) {
            const Json seen = panels::describe_panel(*p);
            ASSERT_EQ(seen["buttons"].size(), 3u);
        }
    }
    stop = true;
    main.join();
    c.undo->click();
    EXPECT_EQ(c.undo->get("enabled"), false);
}

}  // namespace
