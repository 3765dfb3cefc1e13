/*
 * Exercises starting the program at login: which paths may be started, the text written for them,
 * and switching, inspecting and repairing the entry on disk. The path and text tests mostly call
 * pure functions with literal tables, while the tests that write an entry build a LoginEnv first,
 * so the real home and configuration stay untouched. The exact text of the desktop entry is pinned
 * once by its own test; the disk tests then compare the file with what desktop_entry_text returns.
 * Disk tests also count log records, because doing nothing has to be silent.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tray.h"

namespace fs = std::filesystem;

namespace {

struct LoginEnv {
    // The variable is cleared because it would otherwise win over the temporary home when the
    // entry's path is worked out.
    LoginEnv() {
        // Copied into a string at once, since the pointer from getenv need not survive the
        // unsetenv that follows.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) previous = old;
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // Puts back only a value that existed before; a test that sets the variable itself also unsets
    // it at its end.
    ~LoginEnv() {
        if (previous) ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
    }
    // Empty optional means the variable was not set, which differs from set to an empty string.
    std::optional<std::string> previous;
    testsupport::TempHome home;
    testsupport::LogCapture logs;
    // Where the entry belongs while XDG_CONFIG_HOME is unset or unusable.
    fs::path entry() const { return home.home() / ".config/autostart/com.kelvor.voice-agent.desktop"; }
};

}  // namespace

TEST(LoginItemPaths, TransientPlacesAreComparedByWholeComponents) {
    struct Case {
        const char* path;
        bool transient;
    };
    // "/tmp" itself counts, yet "/tmpfiles" does not, although it begins with the same characters.
    // The fixed roots match only at the start of the path, so "/opt/tovira/tmp" passes, whereas an
    // AppTranslocation component counts at any depth.
    const Case cases[] = {
        {"/Volumes/Tovira/Tovira.app", true},   {"/tmp/x/Tovira.app", true},
        {"/tmp", true},                         {"/private/tmp/a", true},
        {"/var/folders/xy/T.app", true},        {"/private/var/folders/a", true},
        {"/Applications/Tovira.app", false},    {"/tmpfiles/Tovira.app", false},
        {"/Volumesx/a", false},                 {"/Users/a/AppTranslocation/b/T.app", true},
        {"/Users/a/AppTranslocationX/T.app", false}, {"/opt/tovira/tmp/T.app", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::transient_location(c.path), c.transient) << c.path;
}

TEST(LoginItemPaths, TheBundleIsTheAppFolderAroundContentsMacOS) {
    struct Case {
        const char* exe;
        const char* bundle;  // nullptr: none
    };
    // The names around the program are matched with their case, so ".APP", "macos" and "contents"
    // all yield nothing. A correct layout in a transient place yields nothing too. The last two
    // paths are too short to have the needed parents and must still end in an empty result.
    const Case cases[] = {
        {"/Applications/Tovira.app/Contents/MacOS/tovira", "/Applications/Tovira.app"},
        {"/Applications/Tovira.APP/Contents/MacOS/tovira", nullptr},
        {"/Applications/Tovira.app/Contents/macos/tovira", nullptr},
        {"/Applications/Tovira.app/contents/MacOS/tovira", nullptr},
        {"/Volumes/Tovira/Tovira.app/Contents/MacOS/tovira", nullptr},
        {"/private/var/folders/x/Tovira.app/Contents/MacOS/tovira", nullptr},
        {"/u/AppTranslocation/1/Tovira.app/Contents/MacOS/tovira", nullptr},
        {"/usr/bin/kelvor-voice-agent", nullptr},
        {"MacOS/tovira", nullptr},
        {"tovira", nullptr},
    };
    for (const auto& c : cases) {
        auto b = tray::bundle_to_launch(c.exe);
        // A null pointer cannot be made into a path, so the rows without a bundle compare with
        // nullopt instead.
        if (c.bundle) EXPECT_EQ(b, fs::path(c.bundle)) << c.exe;
        else EXPECT_EQ(b, std::nullopt) << c.exe;
    }
}

TEST(LoginItemText, ThePropertyListOpensTheEscapedBundleOnce) {
    // Quotes stay as they are, which is valid in element text. An ampersand is escaped even when
    // it already begins an entity: "&amp;" becomes "&amp;amp;", so reading it back gives the
    // original characters.
    EXPECT_EQ(tray::xml_escape("a&b<c>d\"e'&amp;"), "a&amp;b&lt;c&gt;d\"e'&amp;amp;");
    const std::string text = tray::plist_text("/Applications/R&D <x>.app");
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "    <key>Label</key>\n    <string>com.kelvor.voice-agent</string>\n"
              "    <key>ProgramArguments</key>\n    <array>\n"
              "        <string>/usr/bin/open</string>\n        <string>-a</string>\n"
              "        <string>/Applications/R&amp;D &lt;x&gt;.app</string>\n"
              "    </array>\n    <key>RunAtLoad</key>\n    <true/>\n    <key>KeepAlive</key>\n    <false/>\n"
              "</dict>\n</plist>\n");
}

TEST(LoginItemText, TheDesktopEntryQuotesThePathAsOneArgument) {
    EXPECT_EQ(tray::desktop_entry_text("/opt/tovira/kelvor-voice-agent"),
              "[Desktop Entry]\nType=Application\nName=Tovira\nExec=\"/opt/tovira/kelvor-voice-agent\" --at-login\n"
              "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    // Each special character needs two layers: quoting inside Exec puts a backslash before it,
    // then the key file's string escaping doubles every backslash. In the file a quote is
    // therefore preceded by two backslashes, and one backslash becomes four. A percent sign is
    // doubled because Exec treats it as the start of a field code.
    auto odd = tray::desktop_entry_text("/opt/a \"b\" $c `d` \\e 100%/x");
    ASSERT_TRUE(odd);
    EXPECT_NE(odd->find("Exec=\"/opt/a \\\\\"b\\\\\" \\\\$c \\\\`d\\\\` \\\\\\\\e 100%%/x\" --at-login\n"), std::string::npos) << *odd;
    // A line break would end the Exec line and let the rest of the path act as a second key, so no
    // text is produced at all.
    EXPECT_EQ(tray::desktop_entry_text("/opt/a\nExec=/bin/evil"), std::nullopt);
}

TEST(LoginItem, EnabledInspectedAndDisabledTwice) {
    LoginEnv env;
    const fs::path exe = "/opt/tovira/kelvor-voice-agent";
    // The second round shows that disabling leaves nothing behind that would change the next
    // enabling.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(tray::is_auto_start_enabled());
        ASSERT_TRUE(tray::set_auto_start_for(true, exe));  // creates the autostart folder
        EXPECT_TRUE(tray::is_auto_start_enabled());
        EXPECT_EQ(tray::launch_agent_path(), env.entry());
        EXPECT_EQ(testsupport::read_file(env.entry()), *tray::desktop_entry_text(exe));
        EXPECT_TRUE(env.logs.contains(logging::Level::Info, "Auto-start enabled: " + env.entry().string()));
        ASSERT_TRUE(tray::set_auto_start_for(false, exe));
        EXPECT_FALSE(tray::is_auto_start_enabled());
        const size_t lines = env.logs.records().size();
        ASSERT_TRUE(tray::set_auto_start_for(false, exe));  // nothing there: success, no log line
        EXPECT_EQ(env.logs.records().size(), lines);
    }
}

TEST(LoginItem, CopiesInTransientPlacesAndUnknownExecutablesAreRefused) {
    LoginEnv env;
    for (const char* exe : {"/tmp/build/kelvor-voice-agent", "/Volumes/Tovira/Tovira.app/Contents/MacOS/tovira",
                            "/private/var/folders/x/kelvor-voice-agent"}) {
        // Enabling refuses only transient places here; the previous test enables a path outside a
        // bin folder, which the repair at start-up would not accept.
        auto r = tray::set_auto_start_for(true, fs::path(exe));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(),
                  std::string("launch at login needs the app installed (out of a temporary folder), not run from ") + exe);
    }
    // The refusal comes before any directory is made, so not even the autostart folder appears.
    EXPECT_FALSE(fs::exists(env.entry().parent_path()));

    auto unknown = tray::set_auto_start_for(true, std::nullopt, "No such file or directory");
    ASSERT_FALSE(unknown);
    // The message holds the summary alone; full() appends the cause after a colon.
    EXPECT_EQ(unknown.error().message, "Could not determine app executable path");
    EXPECT_EQ(unknown.error().full(), "Could not determine app executable path: No such file or directory");
}

TEST(LoginItem, AFolderAtTheItemPathCountsAsEnabledAndCannotBeRemoved) {
    LoginEnv env;
    // Makes a directory where the entry file belongs: the enabled check looks for existence, not
    // for a regular file.
    fs::create_directories(env.entry());
    EXPECT_TRUE(tray::is_auto_start_enabled());
    // Disabling needs no executable path, so the missing one is not the error reported; the failed
    // removal is.
    auto r = tray::set_auto_start_for(false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Is a directory");
}

TEST(LoginItem, XdgConfigHomeIsHonouredWhenAbsolute) {
    LoginEnv env;
    ::setenv("XDG_CONFIG_HOME", (env.home.home() / "cfg").c_str(), 1);
    EXPECT_EQ(tray::launch_agent_path(), env.home.home() / "cfg/autostart/com.kelvor.voice-agent.desktop");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    // A relative value is ignored and the path falls back to .config in the home folder.
    EXPECT_EQ(tray::launch_agent_path(), env.entry());
    ::unsetenv("XDG_CONFIG_HOME");
}

// A program replaced while it runs (a package upgrade) reads as "<path>
// (deleted)": the entry names the new file at <path>, never the marker; with
// nothing there it names nothing.
TEST(LoginItemPaths, AReplacedProgramIsStartedFromItsPath) {
    testsupport::TempHome home;
    const fs::path bin = home.home() / "prefix/bin";
    const fs::path exe = bin / "kelvor-voice-agent";
    testsupport::write_file(exe, "new");
    const fs::path replaced = exe.string() + " (deleted)";
    EXPECT_EQ(tray::running_program_path(exe), exe);
    EXPECT_EQ(tray::running_program_path(replaced), exe);
    // Stripping the marker gives "gone", which does not exist, so there is no path to start.
    EXPECT_EQ(tray::running_program_path(bin / "gone (deleted)"), std::nullopt);
    // A file whose name really ends so is that file.
    testsupport::write_file(replaced, "odd");
    // Both files exist now, and the literal name wins: the marker is stripped only if nothing
    // exists under the full name.
    EXPECT_EQ(tray::running_program_path(replaced), replaced);
}

TEST(LoginItemPaths, AnInstalledCopyIsAProgramInABinFolderOutsideTransientPlaces) {
    struct Case {
        const char* exe;
        bool installed;
    };
    // The folder directly around the program must be named exactly "bin", so "sbin" fails, and the
    // path must be absolute. A bin folder under /tmp is still transient.
    const Case cases[] = {
        {"/usr/bin/kelvor-voice-agent", true},        {"/opt/tovira/bin/kelvor-voice-agent", true},
        {"/home/ann/.local/bin/kelvor-voice-agent", true}, {"/work/tree/build/kelvor-voice-agent", false},
        {"/tmp/prefix/bin/kelvor-voice-agent", false}, {"bin/kelvor-voice-agent", false},
        {"/opt/tovira/sbin/kelvor-voice-agent", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::installed_copy(c.exe), c.installed) << c.exe;
}

// At start-up an installed copy takes over an entry that starts another copy
// (a build tree the user tried first, an older entry without the hidden
// start); a copy that is not installed never rewrites the entry.
TEST(LoginItem, AnInstalledCopyRepairsAnEntryThatStartsAnotherCopy) {
    LoginEnv env;
    const fs::path installed = "/opt/tovira/bin/kelvor-voice-agent";
    const fs::path tree = "/work/tree/build/kelvor-voice-agent";

    tray::repair_login_item_for(installed);  // no entry: none is made
    EXPECT_FALSE(tray::is_auto_start_enabled());
    EXPECT_TRUE(env.logs.records().empty());

    // This entry names the right program but lacks --at-login, so a check of the program path
    // alone would wrongly leave it.
    const std::string older = "[Desktop Entry]\nType=Application\nName=Tovira\nExec=\"" + installed.string() + "\"\n";
    for (const std::string& before : {*tray::desktop_entry_text(tree), older}) {
        testsupport::write_file(env.entry(), before);
        // The build tree's copy leaves it alone.
        tray::repair_login_item_for(tree);
        EXPECT_EQ(testsupport::read_file(env.entry()), before);
        EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[autostart] not running from an installed .app (" +
                                                                tree.string() + ") — leaving the login item alone"));
        tray::repair_login_item_for(installed);
        EXPECT_EQ(testsupport::read_file(env.entry()), *tray::desktop_entry_text(installed));
        EXPECT_TRUE(env.logs.contains(logging::Level::Warn,
                                      "[autostart] the login item does not point at this app — repairing it to " +
                                          installed.string()));
        EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[autostart] login item repaired"));
        // Now it starts this copy: nothing more is done.
        const size_t lines = env.logs.records().size();
        // The entry now equals the text for this copy, so the unchanged record count shows that no
        // further repair was attempted.
        tray::repair_login_item_for(installed);
        EXPECT_EQ(env.logs.records().size(), lines);
    }

    // A repair that cannot write leaves what is there.
    fs::remove(env.entry());
    // A directory at the entry's path makes the write fail whatever user runs the test, which
    // removing write permission would not do for root.
    fs::create_directories(env.entry());
    tray::repair_login_item_for(installed);
    EXPECT_TRUE(fs::is_directory(env.entry()));
    // The expected text stops before the cause, whose wording is left open.
    EXPECT_TRUE(env.logs.contains(logging::Level::Error, "[autostart] could not repair the login item: "));
}
