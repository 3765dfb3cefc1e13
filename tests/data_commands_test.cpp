/*
 * Pins the data commands to exact JSON text, error sentences and byte counts, so a changed key
 * order or wording fails here. Tests that need files, history or a clipboard build their own
 * SettingsEnv, fill it, call a command and read the effect back from the same environment. Opening
 * the data folder is checked in two halves: starting a program with real paths, and handing the
 * folder to a recording launcher installed in place of the system's.
 */
#include <gtest/gtest.h>

#include "build_profile.h"
#include "data_commands.h"
#include "platform/launcher.h"
#include "platform_url.h"
#include "support/settings_env.h"

namespace fs = std::filesystem;
using testsupport::SettingsEnv;

TEST(AppInfo, KeysInTheirOrderWithBuiltInValues) {
    // A development build (a Debug tree, as the test trees are) is not a production build.
    const std::string prod = build_profile::development() ? "false" : "true";
    EXPECT_EQ(data::app_info().dump(),
              R"({"isProd":)" + prod + R"(,"version":"1.0.0","platform":"linux","platformUrl":")" + platform_url::base_url() +
                  R"(","buildProfile":"release","maxRecordingSecs":600,)"
                  R"("links":{"help":null,"feedback":null,"releases":null,"privacy":null},)"
                  // The window's shortcut as this desktop grabs it: Control, not Command.
                  R"("keys":{"openWindow":["Ctrl","Shift","M"]}})");
}

TEST(DataUsage, AnEmptyDataFolderCountsNothingAndGetsAnAudioFolder) {
    SettingsEnv env;
    const auto j = data::data_usage();
    // The expected path goes through a JSON dump too, so quotes or backslashes in it are escaped
    // alike on both sides.
    EXPECT_EQ(j.dump(), R"({"dataDir":)" + data::OrderedJson(env.home.data().string()).dump() +
                            R"(,"dictations":0,"dictationLogBytes":0,"audioFiles":0,"audioBytes":0})");
    EXPECT_TRUE(fs::is_directory(env.home.data() / "audio"));
}

TEST(DataUsage, OnlyLowerCaseWavRecordingsCountAndLinksAreNotFollowed) {
    SettingsEnv env;
    const fs::path audio = env.home.data() / "audio";
    testsupport::write_file(audio / "a.wav", std::string(100, 'x'));
    testsupport::write_file(audio / "b.wav", std::string(20, 'x'));
    // Each file that must stay out has its own size, so a wrong total hints at which one slipped
    // in: 1000 here, 1 for the text file, 2 for the bare extension.
    testsupport::write_file(audio / "take.WAV", std::string(1000, 'x'));
    testsupport::write_file(audio / "notes.txt", "x");
    testsupport::write_file(audio / ".wav", "xx");
    testsupport::write_file(env.home.home() / "big", std::string(5000, 'x'));
    fs::create_symlink(env.home.home() / "big", audio / "link.wav");
    fs::create_symlink(audio / "missing", audio / "dangling.wav");
    testsupport::write_file(env.home.data() / "dictation.jsonl", "{\"a\":1}\n\n{\"a\":2}\n");

    const auto j = data::data_usage();
    EXPECT_EQ(j["dictations"], 2);
    // Two records of 8 bytes with their line feeds and a blank line of 1 byte: 8 + 1 + 8 = 17. The
    // blank line adds bytes but no dictation.
    EXPECT_EQ(j["dictationLogBytes"], 17);
    EXPECT_EQ(j["audioFiles"], 4);  // a, b, link, dangling
    // Links are counted with their own size, not their target's.
    const uint64_t links = (env.home.home() / "big").string().size() + (audio / "missing").string().size();
    // 120 is a.wav and b.wav, 100 + 20. A symbolic link's own size is the length of the path
    // stored in it, so the target's 5000 bytes stay out and the dangling link still adds its
    // share.
    EXPECT_EQ(j["audioBytes"], 120 + links);
}

TEST(CopyRecentDictation, CopiesOnlyExactRecentTextsAndReportsAFailedCopy) {
    SettingsEnv env;
    env.state->history = {"Hello there", "second"};
    // Near misses: other case, a trailing space, a mere prefix, and no text at all.
    for (const char* other : {"hello there", "Hello there ", "Hello", ""}) {
        auto r = data::copy_recent_dictation(env.app, other);
        ASSERT_FALSE(r) << other;
        EXPECT_EQ(r.error(), "That dictation is gone from Recent.");
    }
    EXPECT_TRUE(env.clipboard.empty());
    ASSERT_TRUE(data::copy_recent_dictation(env.app, "second"));
    EXPECT_EQ(env.clipboard, "second");

    // The text asked for next is in the history, so the error must come from the copy, not the
    // lookup.
    env.clipboard_works = false;
    auto r = data::copy_recent_dictation(env.app, "Hello there");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Couldn’t copy it. Try again.");
}

TEST(OpenDataFolder, AProgramThatCannotStartGivesTheSystemsMessage) {
    auto r = data::spawn_detached("/nonexistent/opener", {"x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(data::spawn_detached("/bin/true", {"x"}));
    // System programs are named by absolute path, never found on PATH.
    EXPECT_EQ(data::spawn_detached("true", {"x"}).error(), "true is not an absolute path");
}

namespace {

// Records what it was asked to open; `refuse` makes it fail instead.
class RecordingOpener final : public platform::launcher::Launcher {
public:
    std::expected<void, std::string> open(const std::string& url) override {
        if (refuse) return std::unexpected(std::string("the opener is missing"));
        opened.push_back(url);
        return {};
    }
    std::vector<std::string> opened;
    bool refuse = false;
};

}  // namespace

TEST(OpenDataFolder, TheFolderOpensThroughTheSystemsOpenerAndItsFailureIsTheAnswer) {
    SettingsEnv env;
    auto opener = std::make_shared<RecordingOpener>();
    platform::launcher::set_system_for_tests(opener);
    ASSERT_TRUE(data::open_data_folder());
    EXPECT_EQ(opener->opened, std::vector<std::string>{env.home.data().string()});
    opener->refuse = true;
    auto r = data::open_data_folder();
    // Taken out before the ASSERT below, which leaves the test when it fails and would keep this
    // opener installed for later tests.
    platform::launcher::set_system_for_tests(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the opener is missing");
}
