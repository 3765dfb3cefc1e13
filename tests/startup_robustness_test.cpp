// The real start-up (the headless harness with a fresh HOME) against damaged
// files of its own, and the harness against lines it cannot use.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"
#include "support/temp_home.h"

namespace startup_robustness_test {

namespace fs = std::filesystem;
using testsupport::Harness;

namespace {

// The settings folder below a given home. Each case plants its file here, so the relative paths in
// the table are resolved against this folder.
fs::path settings_of(const fs::path& home) { return home / "Library/Application Support/kelvor-voice-agent"; }

// Balanced brackets, so nested(3) is "[[[]]]". The text is well-formed JSON whatever the depth,
// which leaves depth as the only difficulty for a parser.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(HarnessInput, LinesItCannotUseAreAnsweredWithAnErrorAndReadingGoesOn) {
    testsupport::TempDir home;
    Harness h(home.path());
    // Four of these lines are well-formed JSON within number range, but too deep or with a value
    // of the wrong type. 1e400 follows the grammar and yet exceeds the largest double, about
    // 1.8e308.
    const std::string lines[] = {
        "{\"cmd\":\"get_config\",\"args\":" + nested(50000) + "}",
        "{\"quit\":[1]}",
        "{\"close\":2}",
        "{\"window\":7,\"cmd\":\"get_config\"}",
        "{\"cmd\":\"get_config\",\"args\":{\"a\":1e400}}",
    };
    // One harness takes all the lines in turn, so an answer to the second line also shows that the
    // first did not end the reading.
    for (const auto& line : lines) {
        h.send_raw(line);
        // Events may arrive ahead of the answer, so the loop below skips them. If the output ends
        // meanwhile, answer is empty and the second assertion fails instead of dereferencing it.
        auto answer = h.next();
        ASSERT_TRUE(answer) << line.substr(0, 40);
        while (answer && answer->contains("event")) answer = h.next();
        ASSERT_TRUE(answer && answer->contains("err")) << line.substr(0, 40);
        EXPECT_TRUE((*answer)["err"].get<std::string>().starts_with("the harness could not read this line: "))
            << (*answer)["err"];
    }
    auto config = h.call("main", "get_config");
    EXPECT_TRUE(config.contains("ok"));
    EXPECT_EQ(h.finish(), 0);
}

TEST(DamagedFiles, StartUpSurvivesEachAndKeepsTheFile) {
    struct Case {
        const char* name;
        fs::path file;  // below the settings folder
        std::string content;
        // A damaged config.json gives "local". The other cases have no config.json at all and give
        // "cloud", so the mode also tells a damaged config from an absent one.
        const char* mode;  // the mode get_config answers
    };
    // The length is explicit because the first byte is NUL: built from the bare literal, the
    // string would be empty.
    const std::string binary("\x00\x9f\xff\x01{[\"\x80", 9);
    const Case cases[] = {
        {"config truncated", "config.json", R"({"mode": "cloud", "language": "e)", "local"},
        {"config binary", "config.json", binary, "local"},
        {"config huge number", "config.json", R"({"micGain": 1e400})", "local"},
        {"config deep", "config.json", "{\"x\":" + nested(70000) + "}", "local"},
        {"config wrong types", "config.json", R"({"language": ["en"], "hotkey": 3})", "local"},
        {"config deep array top", "config.json", nested(200000), "local"},
        {"history truncated", "logs/history.json", R"(["one", "tw)", "cloud"},
        {"history binary", "logs/history.json", binary, "cloud"},
        {"history deep", "logs/history.json", nested(100000), "cloud"},
        {"history huge number", "logs/history.json", "[1e400]", "cloud"},
        {"history wrong types", "logs/history.json", R"({"a": ["b"]})", "cloud"},
        {"dictation log binary", "logs/dictation.jsonl", binary + "\n" + nested(100000) + "\n", "cloud"},
        {"auth deep", "auth.json", "{\"email\":" + nested(100000) + "}", "cloud"},
        {"auth binary", "auth.json", binary, "cloud"},
        {"device id binary", "device-id", binary, "cloud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        const fs::path file = settings_of(home.path()) / c.file;
        // The file has to be in place before the harness is constructed, because start-up is what
        // reads it.
        testsupport::write_file(file, c.content);
        Harness h(home.path());
        auto config = h.call("main", "get_config");
        ASSERT_TRUE(config.contains("ok")) << config.dump();
        EXPECT_EQ(config["ok"]["mode"], c.mode);
        // The harness is finished before the file is read back, so a write during shutdown would
        // show up as well.
        EXPECT_EQ(h.finish(), 0);
        if (c.file != "device-id") EXPECT_EQ(testsupport::read_file(file), c.content) << "the damaged file is kept";
    }
}

}  // namespace startup_robustness_test
