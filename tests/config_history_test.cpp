/*
 * Checks how the history list is kept as a JSON array of strings in history.json: the exact bytes
 * a save writes, what a load returns, and what a load does with content it cannot use. Each test
 * builds a TempHome before it calls config, then compares the file itself as well as the loaded
 * list, so an error that writer and reader share would still show.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "config.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testsupport::TempHome;

using testsupport::read_file;
using testsupport::write_file;

TEST(History, WrittenFormAndRoundTrip) {
    TempHome home;
    ASSERT_TRUE(config::save_history({}));
    EXPECT_EQ(read_file(home.data() / "history.json"), "[]");
    EXPECT_TRUE(config::load_history().empty());

    // The first and last entries are equal and the second has outer spaces, so a save or load that
    // dropped duplicates or trimmed entries would fail here.
    const std::vector<std::string> list = {"newest — ünïcode", "  spaced  ", "with \"quotes\"\nand a line", "newest — ünïcode"};
    ASSERT_TRUE(config::save_history(list));
    EXPECT_EQ(read_file(home.data() / "history.json"),
              "[\n  \"newest — ünïcode\",\n  \"  spaced  \",\n  \"with \\\"quotes\\\"\\nand a line\",\n  \"newest — ünïcode\"\n]");
    EXPECT_EQ(config::load_history(), list);
    struct stat st {};
    ::stat((home.data() / "history.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(History, TextThatIsNotUtf8IsSavedWithReplacementCharacters) {
    TempHome home;
    // \xC3 starts a two-byte UTF-8 sequence that has no second byte here. That one byte becomes
    // U+FFFD, and the next entry is unaffected.
    ASSERT_TRUE(config::save_history({"Gr\xC3", "whole"}));
    EXPECT_EQ(config::load_history(), (std::vector<std::string>{"Gr\uFFFD", "whole"}));
}

TEST(History, MalformedFilesLoadEmptyAndStayUntouched) {
    // One bad element empties the whole result: ["a", 2] does not load as just "a".
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"[1]", {}},
        {"[\"a\", 2]", {}},
        {"{\"a\": \"b\"}", {}},
        {"[\"a\"] [\"b\"]", {}},
        {"[\"a\"] x", {}},
        {"\"a\"", {}},
        {"", {}},
        {"[" + std::string(100000, '[') + std::string(100000, ']') + "]", {}},
        {"[\"a\", 1e400]", {}},
        {" \n\t[\"a\", \"b\"]\r\n ", {"a", "b"}},
    };
    for (const auto& [content, expected] : cases) {
        TempHome home;
        write_file(home.data() / "history.json", content);
        EXPECT_EQ(config::load_history(), expected) << content;
        EXPECT_EQ(read_file(home.data() / "history.json"), content);
    }
}

TEST(History, FileOfAnEarlierBuildMovesIntoTheDataFolder) {
    TempHome home;
    write_file(home.settings() / "history.json", "[\"old\"]");
    EXPECT_EQ(config::load_history(), std::vector<std::string>{"old"});
    EXPECT_FALSE(fs::exists(home.settings() / "history.json"));
    EXPECT_TRUE(fs::exists(home.data() / "history.json"));
}
