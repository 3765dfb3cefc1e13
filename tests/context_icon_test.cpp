/*
 * Checks the built-in window icon at three points: its bytes against the PNG in the source tree,
 * its passage into the framework's context, and the look of the picture. The first two build a
 * fresh context, while the last reads the constant directly. A small helper picks single pixels
 * out of the raw bytes for it.
 */
#include "context_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "context.h"

namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

Rgba pixel(const std::vector<uint8_t>& bytes, size_t x, size_t y) {
    // Rows follow each other without padding, four bytes to a pixel: (16, 2) starts at (2 * 32 +
    // 16) * 4 = 320. Nothing checks the range, so x and y must stay below 32.
    const uint8_t* p = bytes.data() + (y * 32 + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(DefaultWindowIcon, IsTheCheckedInPngDecodedTo32By32Rgba) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file((std::string(KELVOR_SOURCE_DIR) + "/icons/32x32.png").c_str(), &error);
    ASSERT_NE(loaded, nullptr) << (error ? error->message : "");
    // Returns a new pixbuf with an alpha channel, so the loaded one can be released straight away.
    // FALSE means that no colour is made transparent.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    ASSERT_EQ(gdk_pixbuf_get_width(rgba), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(rgba), 32);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(rgba), 4);
    std::vector<uint8_t> decoded;
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* data = gdk_pixbuf_read_pixels(rgba);
    // A row in the pixbuf may be padded beyond its 128 bytes of pixels, so rows are copied one by
    // one, giving 32 * 128 = 4096 bytes.
    for (int y = 0; y < 32; ++y) decoded.insert(decoded.end(), data + y * stride, data + y * stride + 32 * 4);
    g_object_unref(rgba);

    const auto built = context::detail::build().default_window_icon;
    ASSERT_TRUE(built);
    ASSERT_EQ(built->size(), 4096u);
    EXPECT_EQ(*built, decoded);
    EXPECT_TRUE(std::equal(context::kDefaultWindowIcon.begin(), context::kDefaultWindowIcon.end(), built->begin()));
}

TEST(DefaultWindowIcon, ReachesTheFramework) {
    auto built = std::make_shared<const context::Context>(context::detail::build());
    EXPECT_EQ(context::framework_context(built).default_window_icon, *built->default_window_icon);
}

TEST(DefaultWindowIcon, ShowsABlackMarkOnWhite) {
    const std::vector<uint8_t> icon(context::kDefaultWindowIcon.begin(), context::kDefaultWindowIcon.end());
    size_t black = 0;
    for (size_t y = 0; y < 32; ++y) {
        for (size_t x = 0; x < 32; ++x) {
            const Rgba p = pixel(icon, x, y);
            EXPECT_EQ(p.a, 255);
            EXPECT_TRUE(p.r == p.g && p.g == p.b) << x << "," << y;  // shades of grey only
            // The comparison adds 0 or 1. Red can speak for all three channels because the line
            // above requires them equal.
            black += p.r < 64;
        }
    }
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(pixel(icon, x, y).r, 255);
    EXPECT_LT(pixel(icon, 16, 16).r, 64);  // the middle bar
    EXPECT_LT(pixel(icon, 16, 2).r, 64);   // the ring
    EXPECT_GT(black, 100u);
    // Half of the 1024 pixels, so the dark mark must cover less than the light ground.
    EXPECT_LT(black, 512u);
}
