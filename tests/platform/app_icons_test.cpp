/*
 * Checks two icon sources that answer an application id with PNG bytes, or with nothing when the
 * id has no icon. The GTK-backed source gets a temporary data folder holding one desktop entry and
 * its icon, and its output is decoded again to check the real pixel size and the alpha channel.
 * The simulated source is checked for its fixed answers and its log of the questions asked.
 */
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>

#include "platform/app_icons.h"
#include "support/temp_home.h"
#include "tray.h"

namespace platform_app_icons_test {

namespace {

namespace ai = platform::app_icons;

// Points XDG_DATA_HOME at a folder for the test's lifetime.
struct DataHome {
    explicit DataHome(const std::filesystem::path& dir) {
        // The value is copied before setenv, which may invalidate the pointer getenv returned. An
        // unset variable leaves previous empty, so the destructor unsets it again.
        if (const char* old = std::getenv("XDG_DATA_HOME")) previous = old;
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    ~DataHome() {
        if (previous) ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    std::optional<std::string> previous;
};

}  // namespace

TEST(AppIconsGtk, ADesktopEntrysIconIsDrawnAtTheAskedSizeWithAlpha) {
    testsupport::TempDir data;
    std::string_view png, tooltip;
    ASSERT_TRUE(tray::state_icon(tray::Idle, png, tooltip));
    testsupport::write_file(data.path() / "icon.png", std::string(png));
    testsupport::write_file(data.path() / "applications/org.example.Tool.desktop",
                            "[Desktop Entry]\nType=Application\nName=Tool\nExec=true\nIcon=" +
                                (data.path() / "icon.png").string() + "\n");
    auto source = ai::make_gtk();
    std::optional<std::vector<uint8_t>> out, big, none, escape;
    {
        DataHome home(data.path());
        out = source->png("org.example.Tool", 32);
        big = source->png("org.example.Tool", 48);
        none = source->png("org.example.Missing", 32);
        // From the applications folder this path leads back to the entry that does exist, so the
        // empty answer cannot be put down to an absent file.
        escape = source->png("../applications/org.example.Tool", 32);
    }
    EXPECT_FALSE(none);
    EXPECT_FALSE(escape);
    for (auto [bytes, size] : {std::pair{&out, 32}, std::pair{&big, 48}}) {
        ASSERT_TRUE(*bytes);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader, (*bytes)->data(), (*bytes)->size(), nullptr));
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        ASSERT_TRUE(pixbuf);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), size);
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
        // The loader owns the pixbuf, so it is released only after the last read.
        g_object_unref(loader);
    }
}

TEST(AppIconsSim, AnswersFromItsTableAndRecordsEveryQuestion) {
    ai::SimIconSource sim;
    sim.add("org.a", {1, 2, 3});
    EXPECT_EQ(sim.png("org.a", 32), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(sim.png("org.b", 16), std::nullopt);
    // The unanswered org.b is logged too, and the two lists run in step: org.b goes with size 16.
    EXPECT_EQ(sim.lookups(), (std::vector<std::string>{"org.a", "org.b"}));
    EXPECT_EQ(sim.sizes(), (std::vector<int>{32, 16}));
}

}  // namespace platform_app_icons_test
