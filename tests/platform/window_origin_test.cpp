// Where a toolkit's window coordinates start inside its X window: past the
// shadow it draws (_GTK_FRAME_EXTENTS) and past the border and padding of
// its own decoration, which its content size leaves around it.
#include "platform/window_origin.h"

#include <gtest/gtest.h>

namespace {

namespace wo = platform::window_origin;
using platform::accessibility::Size;

TEST(WindowOrigin, ThePlaceInsideTheXWindowWhereTheContentStarts) {
    const struct Case {
        const char* name;
        wo::XGeometry window;
        wo::Shadow shadow;
        std::optional<Size> content;
        double x, y;
    } cases[] = {
        // GTK 4 under a window manager without compositing, as measured: a
        // 700x520 X window at 290,140 around 690x510 of content.
        {"a solid decoration", {290, 140, 700, 520}, {}, Size{690, 510}, 295, 145},
        {"a shadow that is deeper below", {100, 50, 746, 582}, {23, 23, 20, 26}, Size{700, 536}, 123, 70},
        {"the shadow and a border", {0, 0, 760, 600}, {20, 20, 20, 20}, Size{710, 550}, 25, 25},
        {"content as large as the window", {10, 20, 300, 200}, {}, Size{300, 200}, 10, 20},
        {"content said larger than the window", {10, 20, 300, 200}, {}, Size{320, 240}, 10, 20},
        {"no content size", {10, 20, 300, 200}, {5, 5, 4, 6}, std::nullopt, 15, 24},
        {"an empty content size", {10, 20, 300, 200}, {}, Size{0, 0}, 10, 20},
    };
    for (const auto& c : cases) {
        const auto p = wo::origin_in(c.window, c.shadow, c.content);
        EXPECT_EQ(p.x, c.x) << c.name;
        EXPECT_EQ(p.y, c.y) << c.name;
    }
}

}  // namespace
