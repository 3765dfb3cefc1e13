// The menu-bar item's icon as panels show it: readable on light and dark
// panels in every state, and a symbolic icon the panel can recolour.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/status_item.h"
#include "support/eventually.h"
#include "support/sni_watcher.h"
#include "support/temp_home.h"
#include "tray.h"

namespace tray::icons {
bool symbolic(int state, std::string_view& name, std::string_view& svg);
}  // namespace tray::icons

namespace tray_icon_test {

namespace fw = platform::framework;

double luminance(double c8) {
    const double c = c8 / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
// The contrast ratio of two grays (0..255).
double contrast(double a, double b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How much of the shape is outlined by a pixel of at least `ratio` against
// the panel gray `panel`: the share of the template's opaque pixels that have
// such a pixel of the drawn icon within kOutline + 1 pixels.
double outlined_share(const platform::status_item::Pixmap& icon, const std::vector<uint8_t>& template_alpha,
                      double panel, double ratio) {
    const int w = icon.width, h = icon.height;
    std::vector<bool> strong(static_cast<size_t>(w) * h);
    for (int i = 0; i < w * h; ++i) {
        const double a = icon.argb[i * 4] / 255.0;
        // A gray icon: the red channel stands for all three.
        const double shown = icon.argb[i * 4 + 1] * a + panel * (1 - a);
        strong[i] = contrast(shown, panel) >= ratio;
    }
    const int reach = platform::status_item::kOutline + 1;
    size_t shape = 0, outlined = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (template_alpha[y * w + x] < 128) continue;
            ++shape;
            bool found = false;
            for (int dy = -reach; dy <= reach && !found; ++dy)
                for (int dx = -reach; dx <= reach && !found; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    found = xx >= 0 && yy >= 0 && xx < w && yy < h && strong[yy * w + xx];
                }
            if (found) ++outlined;
        }
    return shape ? double(outlined) / double(shape) : 0.0;
}

TEST(TrayIconLook, EveryStateReadsOnLightAndDarkPanels) {
    // Light and dark panels of common desktop themes.
    const double panels[] = {0xf6, 0xe8, 0x30, 0x1e, 0x00};
    for (int state : {tray::Idle, tray::Listening, tray::Writing}) {
        SCOPED_TRACE("state " + std::to_string(state));
        std::string_view png, tooltip;
        ASSERT_TRUE(tray::state_icon(state, png, tooltip));
        const std::vector<uint8_t> bytes(png.begin(), png.end());
        auto icon = platform::status_item::pixmap_from_png(bytes, true);
        auto plain = platform::status_item::pixmap_from_png(bytes, false);
        ASSERT_TRUE(icon && plain);
        ASSERT_EQ(icon->argb.size(), plain->argb.size());
        std::vector<uint8_t> alpha;
        for (size_t i = 0; i < plain->argb.size(); i += 4) alpha.push_back(plain->argb[i]);
        // The dimmed "writing" mark is a graphic at reduced strength: 3:1,
        // the floor for icons; the others as text, 4.5:1.
        const double ratio = state == tray::Writing ? 3.0 : 4.5;
        for (double panel : panels) {
            SCOPED_TRACE("panel gray " + std::to_string(int(panel)));
            EXPECT_GE(outlined_share(*icon, alpha, panel, ratio), 0.95);
        }
    }
}

// On the bus: the pixmap, and a symbolic icon name whose SVG is in the theme
// path the item names, for each state.
TEST(TrayIconLook, TheItemNamesASymbolicIconItShipsForEachState) {
    testsupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    testsupport::SniWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ready());
    testsupport::TempDir themes;
    platform::status_item::Options options;
    options.bus_address = bus.address();
    options.icon_theme_path = (themes.path() / "icons").string();
    fw::StatusItem item;
    std::string_view png, tooltip;
    ASSERT_TRUE(tray::state_icon(tray::Idle, png, tooltip));
    item.icon_png.assign(png.begin(), png.end());
    item.icon_is_template = true;
    item.icon_name = "tovira-idle-symbolic";
    item.icon_svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    auto publisher = platform::status_item::Publisher::start(options, item);
    ASSERT_TRUE(publisher);
    auto service = watcher.wait_for_item();
    ASSERT_TRUE(service);
    testsupport::PanelClient panel(bus.address(), *service);
    EXPECT_EQ(panel.string_property("IconName"), "tovira-idle-symbolic");
    EXPECT_EQ(panel.string_property("IconThemePath"), options.icon_theme_path);
    for (const auto& file : {themes.path() / "icons" / "tovira-idle-symbolic.svg",
                             themes.path() / "icons/hicolor/scalable/status/tovira-idle-symbolic.svg"})
        EXPECT_EQ(testsupport::read_file(file), item.icon_svg) << file;
    auto pixmap = panel.icon();
    ASSERT_TRUE(pixmap);
    EXPECT_EQ(pixmap->width, 44);

    // A name whose file cannot be written is not sent (the panel would find
    // nothing); the pixmap still is.
    item.icon_name = "../escape-symbolic";
    publisher->update(item);
    EXPECT_TRUE(testsupport::eventually([&] { return panel.string_property("IconName") == ""; }));
    EXPECT_FALSE(std::filesystem::exists(themes.path() / "escape-symbolic.svg"));
    EXPECT_TRUE(panel.icon());
}


// Each state's symbolic icon is an SVG the panel's toolkit can draw, with the
// mark in it, and the three differ.
TEST(TrayIconLook, TheSymbolicIconsDrawTheMark) {
    std::vector<std::vector<uint8_t>> drawn;
    for (int state : {tray::Idle, tray::Listening, tray::Writing}) {
        SCOPED_TRACE("state " + std::to_string(state));
        std::string_view name, svg;
        ASSERT_TRUE(tray::icons::symbolic(state, name, svg));
        EXPECT_TRUE(name.ends_with("-symbolic"));
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
        ASSERT_TRUE(loader);
        gdk_pixbuf_loader_set_size(loader, 32, 32);
        const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr) &&
                        gdk_pixbuf_loader_close(loader, nullptr);
        GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        EXPECT_TRUE(pb) << svg;
        if (pb) {
            ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
            const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb), stride = gdk_pixbuf_get_rowstride(pb);
            const guchar* px = gdk_pixbuf_read_pixels(pb);
            std::vector<uint8_t> alpha;
            size_t solid = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    alpha.push_back(px[y * stride + x * 4 + 3]);
                    if (alpha.back() > 100) ++solid;
                }
            // The ring and the bars cover a good part of the square, not all.
            EXPECT_GT(solid, size_t(w * h / 6));
            EXPECT_LT(solid, size_t(w * h * 2 / 3));
            drawn.push_back(std::move(alpha));
        }
        g_object_unref(loader);
    }
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_NE(drawn[0], drawn[1]);
    EXPECT_NE(drawn[0], drawn[2]);
}

}  // namespace tray_icon_test
