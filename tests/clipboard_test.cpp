/*
 * Checks how saved clipboard contents are put back and how text is set and read. Each test has its
 * own simulated pasteboard, installed as the general one before it and removed after. restore
 * tries the items first, then the image, then the text, and the tests make chosen writes fail to
 * reach each step.
 */
#include "clipboard.h"

#include <gtest/gtest.h>

namespace clipboard {
namespace {

namespace pb = platform::pasteboard;

class Clipboard : public ::testing::Test {
protected:
    void SetUp() override { pb::set_general_for_tests(board); }
    void TearDown() override { pb::set_general_for_tests(nullptr); }
    std::shared_ptr<pb::SimPasteboard> board = std::make_shared<pb::SimPasteboard>();
};

TEST_F(Clipboard, RestorePutsItemsBackWithEveryTypeInOrder) {
    const std::vector<Item> items = {{{"text/html", "<b>hi</b>"}, {"UTF8_STRING", "hi"}}, {{"image/png", "\x89PNG"}}};
    SavedClipboard saved{"hi", Image{1, 1, "\1\2\3\4"}, items};
    set_text("staged");
    const auto before = board->change_count();
    restore(saved);
    EXPECT_EQ(board->items(), items);
    EXPECT_EQ(current_text(), "hi");
    EXPECT_GT(board->change_count(), before);
}

TEST_F(Clipboard, RestoreFallsBackFromItemsToImageToText) {
    const Image img{2, 1, std::string(8, '\x7f')};
    // Fails the next item write only, so the image, second in line, gets written.
    board->fail_item_writes(1);
    restore({"text", img, {{{"UTF8_STRING", "x"}}}});
    EXPECT_EQ(board->image(), img);

    board->fail_item_writes(1);
    board->fail_image_writes(1);
    restore({"text", img, {{{"UTF8_STRING", "x"}}}});
    EXPECT_EQ(current_text(), "text");
    EXPECT_FALSE(board->image());

    restore({});  // nothing saved: one empty string
    EXPECT_EQ(current_text(), "");
}

TEST_F(Clipboard, SetTextAndCurrentText) {
    EXPECT_TRUE(set_text(""));
    EXPECT_EQ(current_text(), "");
    EXPECT_TRUE(set_text("naïve 😀"));
    EXPECT_EQ(current_text(), "naïve 😀");
    board->fail_text_writes(1);
    EXPECT_FALSE(set_text("lost"));
    // With only an image on the board the text is nullopt, which differs from the empty text
    // above.
    board->other_app_copies({{{"image/png", "png"}}});
    EXPECT_EQ(current_text(), std::nullopt);

    pb::set_general_for_tests(nullptr);  // no pasteboard on this machine's test run may exist either way
}

}  // namespace
}  // namespace clipboard
