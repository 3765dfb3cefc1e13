/*
 * Installs a status item on a HeadlessApp, picks menu entries by id and checks which picks are
 * accepted and which ids arrive at the menu callback. Picks come from a second thread while run()
 * holds the main one, and the pick of quit ends the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/headless.h"

namespace fw = platform::framework;

namespace {

// Holds the kinds of entry a pick has to tell apart: plain, disabled, separator, a submenu's
// parent and its children.
fw::StatusItem menu_bar_item() {
    fw::StatusItem item;
    item.tooltip = "Tovira";
    item.icon_is_template = true;
    auto mode = fw::MenuItem::make("mode", "Mode");
    mode.submenu = {fw::MenuItem::make("mode-cloud", "Cloud"), fw::MenuItem::make("mode-local", "On this Mac")};
    mode.submenu[0].checked = true;
    item.menu = {fw::MenuItem::make("open", "Open Tovira"), fw::MenuItem::make("pause", "Pause", /*enabled=*/false),
                 fw::MenuItem::separator_item(), mode, fw::MenuItem::make("quit", "Quit")};
    return item;
}

}  // namespace

TEST(HeadlessStatusItem, MenuItemsReachTheMenuCallbackOnTheMainThread) {
    std::vector<std::string> picked;
    std::atomic<bool> on_main{true};
    fw::Callbacks callbacks;
    fw::HeadlessApp* self = nullptr;
    callbacks.menu_event = [&](fw::AppHandle& app, const std::string& id) {
        // Once one callback has run off the main thread the flag stays false, whatever later
        // callbacks do.
        on_main = on_main && app.on_main_thread();
        picked.push_back(id);
        if (id == "quit") app.request_exit(0);
    };
    fw::HeadlessApp app(fw::Context{}, callbacks);
    self = &app;
    EXPECT_FALSE(app.status_item());
    EXPECT_FALSE(app.pick_menu_item("open")) << "no menu-bar item yet";
    app.set_status_item(menu_bar_item());
    ASSERT_TRUE(app.status_item());
    EXPECT_EQ(app.status_item()->tooltip, "Tovira");

    std::thread driver([&] {
        EXPECT_TRUE(self->pick_menu_item("open"));
        EXPECT_FALSE(self->pick_menu_item("pause")) << "disabled";
        EXPECT_FALSE(self->pick_menu_item("mode")) << "a submenu is not an item";
        EXPECT_FALSE(self->pick_menu_item("nope"));
        EXPECT_FALSE(self->pick_menu_item("")) << "a separator is not an item";
        EXPECT_TRUE(self->pick_menu_item("mode-local"));
        EXPECT_TRUE(self->pick_menu_item("quit"));
    });
    // The driver's last pick is quit, whose callback requests exit with 0, the value expected
    // here. Without that pick run() would have nothing in this test to end it.
    EXPECT_EQ(app.run(), 0);
    driver.join();
    EXPECT_EQ(picked, (std::vector<std::string>{"open", "mode-local", "quit"}));
    EXPECT_TRUE(on_main);
}

TEST(HeadlessStatusItem, ReplacingTheItemReplacesItsMenuWhole) {
    fw::HeadlessApp app(fw::Context{}, fw::Callbacks{});
    app.set_status_item(menu_bar_item());
    fw::StatusItem smaller;
    smaller.menu = {fw::MenuItem::make("quit", "Quit")};
    app.set_status_item(smaller);
    // "open" existed only in the first menu, so a merge of the two would still find it.
    EXPECT_FALSE(app.pick_menu_item("open"));
    EXPECT_TRUE(app.pick_menu_item("quit"));
    EXPECT_EQ(app.status_item()->menu.size(), 1u);
}
