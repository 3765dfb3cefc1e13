/*
 * Checks how an application identifier becomes a cached icon answer: the file name on disk, the
 * lookup through memory, disk and the icon source, and the warning when the cache folder cannot be
 * made. A simulated source records its lookups, so the tests tell a cached answer from a new
 * render by counting. The cached state is shared by the whole process, so the icon tests reset it
 * on entry and exit, and a reset in mid-test stands for a new launch.
 */
#include <gtest/gtest.h>

#include "appicon.h"
#include "platform/app_icons.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// The members exist before the constructor body runs and outlive the destructor body, so the
// simulated source is taken out before the temporary home goes away.
struct IconEnv {
    IconEnv() {
        appicon::reset_for_tests();
        icons->add("com.apple.Safari", {'P', 'N', 'G', 1});
        icons->add("org.other", {'P', 'N', 'G', 2});
        icons->add("org.one", {'P', 'N', 'G', 3});
        platform::app_icons::set_system_for_tests(icons);
    }
    ~IconEnv() {
        platform::app_icons::set_system_for_tests(nullptr);
        appicon::reset_for_tests();
    }
    testsupport::TempHome home;
    std::shared_ptr<platform::app_icons::SimIconSource> icons = std::make_shared<platform::app_icons::SimIconSource>();
    std::vector<std::string> rendered() const { return icons->lookups(); }
    fs::path dir() const { return home.home() / "Library/Caches/com.kelvor.voice-agent/app-icons"; }
};

}  // namespace

TEST(AppIconFileName, KeepsSafeCharactersAndReplacesEachOtherCharacterOnce) {
    EXPECT_EQ(appicon::file_name("com.apple.Safari"), "com.apple.Safari.png");
    EXPECT_EQ(appicon::file_name("a b/c"), "a_b_c.png");
    // Replacement goes by character, not by UTF-8 byte: é is two bytes and the emoji four, yet
    // each gives one underscore.
    EXPECT_EQ(appicon::file_name("é😀-_."), "__-_..png");
    EXPECT_EQ(appicon::file_name("../x"), ".._x.png");
    EXPECT_EQ(appicon::file_name("a b"), appicon::file_name("a/b"));
}

TEST(AppIcon, OneRenderPerIdentifierSharedByTrimmedFormsAndKeptOnDisk) {
    IconEnv env;
    EXPECT_EQ(appicon::app_icon("   "), std::nullopt);
    EXPECT_EQ(appicon::app_icon(""), std::nullopt);
    EXPECT_TRUE(env.rendered().empty());

    auto a = appicon::app_icon("  com.apple.Safari \n");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "data:image/png;base64,UE5HAQ==");
    EXPECT_EQ(appicon::app_icon("com.apple.Safari"), a);
    EXPECT_EQ(env.rendered(), std::vector<std::string>{"com.apple.Safari"});
    EXPECT_EQ(env.icons->sizes(), std::vector<int>{32});
    EXPECT_EQ(testsupport::read_file(env.dir() / "com.apple.Safari.png"), std::string("PNG\x01", 4));

    // No icon: remembered in memory only.
    EXPECT_EQ(appicon::app_icon("com.example.none"), std::nullopt);
    EXPECT_EQ(appicon::app_icon("com.example.none"), std::nullopt);
    EXPECT_EQ(env.rendered().size(), 2u);
    EXPECT_FALSE(fs::exists(env.dir() / "com.example.none.png"));

    // A later launch reads the disk cache as it is, a zero-byte file included.
    appicon::reset_for_tests();
    testsupport::write_file(env.dir() / "empty.app.png", "");
    EXPECT_EQ(appicon::app_icon("empty.app"), "data:image/png;base64,");
    EXPECT_EQ(appicon::app_icon("com.apple.Safari"), a);
    // Still two lookups, for com.apple.Safari and com.example.none: both answers after the reset
    // came from disk.
    EXPECT_EQ(env.rendered().size(), 2u);

    // A deleted cache folder changes nothing for identifiers in memory.
    fs::remove_all(env.dir());
    EXPECT_EQ(appicon::app_icon("com.apple.Safari"), a);
    // First asked for after the folder went, so saving it has to make the folder again.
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
