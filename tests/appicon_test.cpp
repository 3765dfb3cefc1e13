#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "appicon.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tray.h"

namespace fs = std::filesystem;

namespace {

struct IconEnv {
    IconEnv() {
        appicon::reset_for_tests();
        appicon::set_renderer_for_tests([this](const std::string& id) -> std::optional<std::vector<uint8_t>> {
            rendered.push_back(id);
            if (id == "com.example.none") return std::nullopt;
            return std::vector<uint8_t>{'P', 'N', 'G', static_cast<uint8_t>(rendered.size())};
        });
    }
    ~IconEnv() {
        appicon::set_renderer_for_tests(nullptr);
        appicon::reset_for_tests();
    }
    testsupport::TempHome home;
    std::vector<std::string> rendered;
    fs::path dir() const { return home.home() / "Library/Caches/com.kelvor.voice-agent/app-icons"; }
};

}  // namespace

TEST(AppIconFileName, KeepsSafeCharactersAndReplacesEachOtherCharacterOnce) {
    EXPECT_EQ(appicon::file_name("com.apple.Safari"), "com.apple.Safari.png");
    EXPECT_EQ(appicon::file_name("a b/c"), "a_b_c.png");
    EXPECT_EQ(appicon::file_name("é😀-_."), "__-_..png");
    EXPECT_EQ(appicon::file_name("../x"), ".._x.png");
    EXPECT_EQ(appicon::file_name("a b"), appicon::file_name("a/b"));
}

TEST(AppIcon, OneRenderPerIdentifierSharedByTrimmedFormsAndKeptOnDisk) {
    IconEnv env;
    EXPECT_EQ(appicon::app_icon("   "), std::nullopt);
    EXPECT_EQ(appicon::app_icon(""), std::nullopt);
    EXPECT_TRUE(env.rendered.empty());

    auto a = appicon::app_icon("  com.apple.Safari \n");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "data:image/png;base64,UE5HAQ==");
    EXPECT_EQ(appicon::app_icon("com.apple.Safari"), a);
    EXPECT_EQ(env.rendered, std::vector<std::string>{"com.apple.Safari"});
    EXPECT_EQ(testsupport::read_file(env.dir() / "com.apple.Safari.png"), std::string("PNG\x01", 4));

    // No icon: remembered in memory only.
    EXPECT_EQ(appicon::app_icon("com.example.none"), std::nullopt);
    EXPECT_EQ(appicon::app_icon("com.example.none"), std::nullopt);
    EXPECT_EQ(env.rendered.size(), 2u);
    EXPECT_FALSE(fs::exists(env.dir() / "com.example.none.png"));

    // A later launch reads the disk cache as it is, a zero-byte file included.
    appicon::reset_for_tests();
    testsupport::write_file(env.dir() / "empty.app.png", "");
    EXPECT_EQ(appicon::app_icon("empty.app"), "data:image/png;base64,");
    EXPECT_EQ(appicon::app_icon("com.apple.Safari"), a);
    EXPECT_EQ(env.rendered.size(), 2u);

    // A deleted cache folder changes nothing for identifiers in memory.
    fs::remove_all(env.dir());
    EXPECT_EQ(appicon::app_icon("com.apple.Safari"), a);
    ASSERT_TRUE(appicon::app_icon("org.other"));
    EXPECT_TRUE(fs::exists(env.dir() / "org.other.png"));
}

TEST(AppIcon, AnUnwritableCacheIsWarnedAboutAndTheIconStillAnswered) {
    IconEnv env;
    testsupport::LogCapture logs;
    fs::create_directories(env.dir().parent_path());
    testsupport::write_file(env.dir(), "a file where the folder should be");
    EXPECT_TRUE(appicon::app_icon("org.one"));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[appicon] could not make the icon cache dir: "));
}

TEST(AppIconRender, ADesktopEntrysIconIsRenderedAt32Pixels) {
    testsupport::TempDir data;
    std::string_view png, tooltip;
    ASSERT_TRUE(tray::state_icon(tray::Idle, png, tooltip));
    testsupport::write_file(data.path() / "icon.png", std::string(png));
    testsupport::write_file(data.path() / "applications/org.example.Tool.desktop",
                            "[Desktop Entry]\nType=Application\nName=Tool\nExec=true\nIcon=" +
                                (data.path() / "icon.png").string() + "\n");
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string previous = old ? old : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto out = appicon::render("org.example.Tool");
    auto none = appicon::render("org.example.Missing");
    auto escape = appicon::render("../applications/org.example.Tool");
    if (old) ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");

    ASSERT_TRUE(out);
    EXPECT_FALSE(none);
    EXPECT_FALSE(escape);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, out->data(), out->size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_TRUE(pixbuf);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    g_object_unref(loader);
}
