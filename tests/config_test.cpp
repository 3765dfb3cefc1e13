/*
 * Checks what happens to settings between the disk and the running program: load_config reads
 * config.json, migrates and normalises it, and writes back what changed, while save_config writes
 * a record out and first sets aside a file that could not be read. The device id may live in a
 * file of its own for a while, and the speech-service key moves between config.json and the key
 * store. Process-wide state, namely the unusable flag, the memory override and the system key
 * store, carries over from one call to the next, so the fixtures set it before each test. Loading
 * is mostly repeated to show that a second start settles.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <regex>

#include "config.h"
#include "platform/keystore.h"
#include "platform_url.h"
#include "support/fake_keystore.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using config::AppConfig;
using config::Json;
using logging::Level;
using testsupport::LogCapture;
using testsupport::TempHome;

using testsupport::read_file;
using testsupport::write_file;

namespace {

// A valid file of the given schema, with changes applied on top.
std::string file_of(uint32_t version, const Json& changes = Json::object()) {
    Json j = Json::parse(R"({
        "mode": "cloud", "language": "en", "languages": ["en"], "model": "whisper-large-v3-turbo",
        "sttBackend": "openai-compatible", "openaiEndpoint": "https://platform.tovira.example/v1",
        "openaiApiKey": "", "openaiModel": "whisper-1", "hotkey": "double-control", "vadSensitivity": 0.5,
        "deviceId": "k-0123456789abcdef0123456789abcdef", "style": "polished"
    })");
    // The version is set before the changes are applied, so a change may still replace it. Changes
    // can only add or overwrite keys, not remove them.
    j["configVersion"] = version;
    for (auto& [k, v] : changes.items()) j[k] = v;
    return j.dump(2);
}

// The test framework builds a new fixture for each test, so home_ is fresh and already in place
// when SetUp runs. Loads and saves take no path, and the helpers look under the same home.
class ConfigLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag outlives a single load and makes the next save set the old file aside. Left
        // over from an earlier test, it would add a copy where none is expected.
        config::reset_unusable_flag_for_tests();
        // A fixed 16 GiB keeps the default model, and with it the loaded records, independent of
        // the machine that runs the tests.
        config::set_total_ram_for_tests(16ull << 30);
    }
    void TearDown() override { config::set_total_ram_for_tests(std::nullopt); }
    fs::path config_file() const { return home_.settings() / "config.json"; }
    fs::path device_file() const { return home_.settings() / "device-id"; }
    // Reads the disk on every call, so it shows the state after the latest load or save and not a
    // remembered one.
    Json saved() const { return Json::parse(read_file(config_file())); }

    TempHome home_;
};

}  // namespace

TEST_F(ConfigLoad, FirstStartWritesDefaultsAndDeviceIdThenSecondStartDropsTheStandIn) {
    LogCapture cap;
    // With no file present, a load is also a save: the checks below find config.json and device-id
    // on disk although save_config was not called here.
    AppConfig c = config::load_config();
    EXPECT_EQ(c.mode, config::AppMode::Cloud);
    EXPECT_EQ(c.style, "polished");
    EXPECT_EQ(c.sttBackend, config::SttBackend::OpenAiCompatible);
    EXPECT_EQ(c.cleanupModel, "gemma-2-2b");  // the Cloud preset
    EXPECT_TRUE(std::regex_match(c.deviceId, std::regex("k-[0-9a-f]{32}")));
    ASSERT_TRUE(fs::exists(config_file()));
    ASSERT_TRUE(fs::exists(device_file()));
    // For now both files hold the same identifier. The separate file goes only once a later start
    // has read the identifier back from config.json.
    EXPECT_EQ(read_file(device_file()), c.deviceId);
    struct stat st {};
    ::stat(config_file().c_str(), &st);
    // Only the owner may read or write the file, which can hold the speech-service key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(saved()["configVersion"], 5);
    EXPECT_EQ(saved()["deviceId"], c.deviceId);
    EXPECT_TRUE(cap.messages(Level::Warn).empty());

    AppConfig again = config::load_config();
    EXPECT_EQ(again.deviceId, c.deviceId);
    EXPECT_FALSE(fs::exists(device_file()));
}

// The time of the last edit of the settings that travel between devices:
// none edited on a fresh start; a file kept before the time was, or with a
// time ahead of the clock, reads as edited at its start, and keeps that time
// from then on.
TEST_F(ConfigLoad, TheTimeOfTheLastSyncedEditIsKeptWithTheSettings) {
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    EXPECT_EQ(config::load_config().syncedEditedAt, 0);
    EXPECT_EQ(saved()["syncedEditedAt"], 0);

    struct Case {
        const char* name;
        Json value;  // null: no such key
        int64_t expected;  // -1: the time of the start
    };
    const Case cases[] = {
        {"kept", 1'700'000'000, 1'700'000'000},
        {"missing", nullptr, -1},
        {"not a number", "yesterday", -1},
        {"negative", -5, -1},
        {"ahead of the clock", now() + 7200, -1},
        {"the greatest time", std::numeric_limits<int64_t>::max(), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The braces give an object and not an array, because the JSON library reads a list of
        // pairs that start with a string as members. A null case leaves the key out altogether,
        // which is what "missing" stands for.
        write_file(config_file(), file_of(5, c.value.is_null() ? Json::object() : Json{{"syncedEditedAt", c.value}}));
        const AppConfig first = config::load_config();
        EXPECT_EQ(first.style, "polished");  // the rest of the file is read
        // Where the time of the start is expected, the clock may have moved on since the load, so
        // five seconds either way are allowed.
        if (c.expected >= 0) EXPECT_EQ(first.syncedEditedAt, c.expected);
        else EXPECT_LE(std::abs(first.syncedEditedAt - now()), 5);
        EXPECT_EQ(saved()["syncedEditedAt"], first.syncedEditedAt);
        // The second load must return the time that the first one wrote. If each start stamped the
        // file anew, the settings would seem freshly edited without any edit.
        EXPECT_EQ(config::load_config().syncedEditedAt, first.syncedEditedAt);
    }
}

TEST(ConfigSyncedEdit, OnlyAChangeOfASyncedSettingMovesTheTime) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    struct Case {
        const char* name;
        int64_t before;
        std::function<void(AppConfig&)> edit;
        int64_t expected;  // -1: now
    };
    // A setting that is not synced keeps the time of the record before the edit, here 1000. A
    // synced one takes the current time, whether it is a plain value, a list or a map. The
    // greatest int64_t is included because adding a second to it would overflow, which is
    // undefined for signed integers.
    const Case cases[] = {
        {"sound volume", 1000, [](AppConfig& c) { c.soundVolume = 0.9f; }, 1000},
        {"live preview and the bar", 1000, [](AppConfig& c) {
             c.streaming = !c.streaming;
             c.showIdleBar = !c.showIdleBar;
         }, 1000},
        {"style", 1000, [](AppConfig& c) { c.style = "casual"; }, -1},
        {"polish", 1000, [](AppConfig& c) { c.polish = "heavy"; }, -1},
        {"language", 1000, [](AppConfig& c) { c.language = "de"; }, -1},
        {"a custom style", 1000, [](AppConfig& c) { c.customStyles.push_back({"s", "Mine", "Be brief"}); }, -1},
        {"a style per app", 1000, [](AppConfig& c) { c.stylePerApp["com.mail"] = "email"; }, -1},
        // Saved while this clock was ahead: any save brings the time back to
        // now, and an edit comes no later than the second after.
        {"a style after a time ahead of this clock", now + 100, [](AppConfig& c) { c.style = "casual"; }, -1},
        {"sound volume after a time ahead of this clock", now + 100, [](AppConfig& c) { c.soundVolume = 0.9f; }, -1},
        {"a style after the greatest time", std::numeric_limits<int64_t>::max(),
         [](AppConfig& c) { c.style = "casual"; }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig before = AppConfig::make_default_for_ram(16ull << 30);
        before.syncedEditedAt = c.before;
        // Both records start equal, so the edit is the only difference that note_synced_edit can
        // find, apart from the time itself.
        AppConfig after = before;
        after.syncedEditedAt = 42;  // what a page sent back is not taken
        c.edit(after);
        config::note_synced_edit(before, after);
        // The planted 42 must be gone in each case: 1000 can only have come from before, and a
        // current time only from the clock.
        if (c.expected >= 0) EXPECT_EQ(after.syncedEditedAt, c.expected);
        else EXPECT_LE(std::abs(after.syncedEditedAt - now), 5);
    }
}

// These files fail at different stages: the bytes are not UTF-8, the text is not JSON, or the JSON
// does not fit the record. All of them end in the same fallback, and only the warning tells them
// apart.
TEST_F(ConfigLoad, UnusableFilesFallBackToOnDeviceDefaultsAndAreKeptOnSave) {
    struct Case {
        std::string content;
        std::string warning;
    };
    const Case cases[] = {
        {"[]", "[config] config.json did not parse (invalid type: sequence, expected struct AppConfig) — using "
               "on-device defaults"},
        {"\"text\"", "[config] config.json did not parse ("},
        {"{not json", "[config] config.json is not valid JSON ("},
        {std::string("{\"a\":\"\xff\"}"), "[config] config.json could not be read (stream did not contain valid UTF-8)"},
        {R"({"language": 3})", "[config] config.json did not parse ("},
    };
    for (const auto& c : cases) {
        TempHome home;
        // SetUp ran once for the whole test, so the flag left by the previous case has to be
        // cleared by hand.
        config::reset_unusable_flag_for_tests();
        const fs::path file = home.settings() / "config.json";
        write_file(file, c.content);
        LogCapture cap;
        AppConfig loaded = config::load_config();
        EXPECT_TRUE(cap.contains(Level::Warn, c.warning)) << c.content;
        // The fallback is Local with an empty endpoint, unlike a first start, which gives Cloud. A
        // damaged file must not switch someone who had chosen on-device work to a remote service.
        EXPECT_EQ(loaded.mode, config::AppMode::Local);
        EXPECT_EQ(loaded.sttBackend, config::SttBackend::Mlx);
        EXPECT_TRUE(loaded.openaiEndpoint.empty());
        EXPECT_FALSE(loaded.cleanupEnabled);
        EXPECT_EQ(read_file(file), c.content) << "the unusable file is left as it was";
        // The identifier lives beside it meanwhile.
        EXPECT_EQ(read_file(home.settings() / "device-id"), loaded.deviceId);
        EXPECT_TRUE(cap.contains(Level::Warn, "config.json is unreadable — left as it is; the device id is kept beside it"));
        // config.json cannot take the identifier while it is left alone, so without the file
        // beside it each start would make up a new one.
        EXPECT_EQ(config::load_config().deviceId, loaded.deviceId) << "the same identifier on every start";

        // The first save keeps a copy, the second keeps nothing more.
        ASSERT_TRUE(config::save_config(loaded));
        std::vector<std::string> kept;
        // The copy's name contains the time of the save, so it is found by its prefix. The pattern
        // below then checks the date and time digits.
        for (auto& e : fs::directory_iterator(home.settings()))
            if (e.path().filename().string().starts_with("config.json.unreadable-")) kept.push_back(e.path().filename());
        ASSERT_EQ(kept.size(), 1u) << c.content;
        EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(config\.json\.unreadable-\d{8}-\d{6})")));
        EXPECT_EQ(read_file(home.settings() / kept[0]), c.content);
        EXPECT_TRUE(cap.contains(Level::Warn, "[config] the unreadable config.json is kept as " + kept[0] +
                                                  "; saving these settings over it"));
        // The first save replaced the bad file and cleared the state that asks for a copy. A
        // second copy here would hold good settings under an unreadable name.
        ASSERT_TRUE(config::save_config(loaded));
        size_t count = 0;
        for (auto& e : fs::directory_iterator(home.settings()))
            if (e.path().filename().string().starts_with("config.json.unreadable-")) ++count;
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(config::load_config().mode, config::AppMode::Local);
    }
}

TEST_F(ConfigLoad, SalvagesTheDeviceIdOfARecordThatDoesNotRead) {
    // This text is valid JSON and only language has the wrong type. The identifier can therefore
    // be taken from the parsed object although the record as a whole is refused, and no separate
    // device-id file is needed.
    write_file(config_file(), R"({"deviceId": "k-ffffffffffffffffffffffffffffffff", "language": 1})");
    AppConfig c = config::load_config();
    EXPECT_EQ(c.deviceId, "k-ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(c.mode, config::AppMode::Local);
    EXPECT_FALSE(fs::exists(device_file()));
}

TEST_F(ConfigLoad, SaveFailsWhenNoNameIsFreeToKeepTheUnreadableFile) {
    write_file(config_file(), "[]");
    AppConfig c = config::load_config();
    // Occupy every name the copy could take, for the stamps of this second
    // and the next few.
    auto now = std::chrono::system_clock::now();
    // Each second has 100 possible names, the bare stamp and the suffixes -1 to -99, so five
    // seconds take 500 files. The spare seconds cover the time that passes before the save.
    for (int s = 0; s < 5; ++s) {
        std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        std::tm tm{};
        // The stamp has to be in local time, as in the real names; in another zone the occupied
        // names would not be the ones that the save tries.
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        write_file(home_.settings() / fmt::format("config.json.unreadable-{}", stamp), "x");
        for (int n = 1; n < 100; ++n)
            write_file(home_.settings() / fmt::format("config.json.unreadable-{}-{}", stamp, n), "x");
    }
    // The save fails as a whole rather than overwrite the only copy of the unreadable settings.
    auto r = config::save_config(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "config.json could not be read, and a copy of it could not be kept (no free name to keep it under)");
    EXPECT_EQ(read_file(config_file()), "[]");
    // The flag stays set after the refused save, because the old content has still not been kept
    // anywhere else.
    EXPECT_TRUE(config::unusable_flag_for_tests());
}

TEST_F(ConfigLoad, ModeNormalisationAndDescriptions) {
    struct Case {
        Json mode;
        uint32_t version;
        config::AppMode expect;
        std::string warning;  // empty: no warning
        std::string written_mode;
    };
    // Surrounding white space, including U+00A0, U+3000 and U+2028, and letter case are forgiven
    // without a warning. Anything else gives Local and a warning that tells the kind and size of
    // the value but not its text. The size counts characters, not bytes: "é" takes two bytes in
    // UTF-8 and is reported as 1. An unknown mode is overwritten at schema 5 but written back
    // unchanged from schema 6 or 7, where it may have a meaning.
    const Case cases[] = {
        {" Cloud ", 5, config::AppMode::Cloud, "", "\"cloud\""},
        {"\u00A0Local\u3000\u2028", 5, config::AppMode::Local, "", "\"local\""},
        {"LOCAL", 5, config::AppMode::Local, "", "\"local\""},
        {"hybrid", 5, config::AppMode::Local, "unrecognised mode (a 6-character string)", "\"local\""},
        {"hybrid", 7, config::AppMode::Local, "unrecognised mode (a 6-character string)", "\"hybrid\""},
        {nullptr, 5, config::AppMode::Local, "unrecognised mode (null)", "\"local\""},
        {true, 5, config::AppMode::Local, "unrecognised mode (a boolean)", "\"local\""},
        {2, 5, config::AppMode::Local, "unrecognised mode (a number)", "\"local\""},
        {"", 5, config::AppMode::Local, "unrecognised mode (a 0-character string)", "\"local\""},
        {"é", 5, config::AppMode::Local, "unrecognised mode (a 1-character string)", "\"local\""},
        {Json::array({1, 2}), 5, config::AppMode::Local, "unrecognised mode (an array of 2)", "\"local\""},
        {Json::object(), 6, config::AppMode::Local, "unrecognised mode (an object of 0 keys)", "{}"},
    };
    for (const auto& c : cases) {
        TempHome home;
        write_file(home.settings() / "config.json", file_of(c.version, {{"mode", c.mode}}));
        LogCapture cap;
        AppConfig loaded = config::load_config();
        EXPECT_EQ(loaded.mode, c.expect) << c.mode.dump();
        if (c.warning.empty()) {
            EXPECT_TRUE(cap.messages(Level::Warn).empty()) << c.mode.dump();
        } else {
            EXPECT_TRUE(cap.contains(Level::Warn, "[config] " + c.warning +
                                                      " — deriving it from the backend instead"))
                << c.mode.dump();
        }
        // The Local preset follows the derived mode.
        if (c.expect == config::AppMode::Local) {
            // file_of names the openai-compatible backend, so finding Mlx shows that the preset
            // was applied after the mode had been settled.
            EXPECT_EQ(loaded.sttBackend, config::SttBackend::Mlx);
        }
        ASSERT_TRUE(config::save_config(loaded));
        auto text = read_file(home.settings() / "config.json");
        EXPECT_TRUE(text.starts_with("{\n  \"mode\": " + c.written_mode + ",\n")) << text.substr(0, 40);
        if (c.version > 5) {
            EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("[config] config.json is from a newer build (schema {} > 5)",
                                                              c.version)));
            // The higher version number is kept along with the unknown values; lowering it to 5
            // would make the next load treat them as leftovers and drop them.
            EXPECT_EQ(Json::parse(text)["configVersion"], c.version);
        }
    }
}

TEST_F(ConfigLoad, NumbersBeyondTheDoubleRangeAndDeepNestingMakeTheFileUnreadable) {
    // 70000 levels could exhaust the stack of a parser that recurses once per level, so the limit
    // has to apply during parsing, not to the finished value.
    const std::string deep = std::string(70000, '[') + std::string(70000, ']');
    // 1e400 is beyond the largest double, about 1.8e308, and fails as JSON whichever key holds it.
    // In the nesting case the text before the first bracket is 14 characters long, so the brackets
    // start at column 15 and the 128th is at column 142. The outer object is level 1, which makes
    // that bracket level 129, the first one too deep.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"micGain": 1e400})", "number overflow parsing '1e400'"},
        {R"({"language": "en", "configVersion": -1e400})", "number overflow parsing '-1e400'"},
        {R"({"historyRetentionDays": 1e999})", "number overflow parsing '1e999'"},
        {"{\"futureKey\": " + deep + "}", "nesting deeper than 128 levels at line 1, column 142"},
    };
    for (const auto& [content, cause] : cases) {
        TempHome home;
        config::reset_unusable_flag_for_tests();
        const fs::path file = home.settings() / "config.json";
        write_file(file, content);
        LogCapture cap;
        AppConfig loaded = config::load_config();
        EXPECT_TRUE(cap.contains(Level::Warn, "[config] config.json is not valid JSON (" + cause +
                                                  ") — using on-device defaults"))
            << cause << "\n" << (cap.messages(Level::Warn).empty() ? "" : cap.messages(Level::Warn).front());
        EXPECT_EQ(loaded.mode, config::AppMode::Local);
        EXPECT_EQ(loaded.sttBackend, config::SttBackend::Mlx);
        EXPECT_EQ(read_file(file), content) << "left as it was";
        // The set flag is what obliges the next save to keep a copy of this file.
        EXPECT_TRUE(config::unusable_flag_for_tests());
    }
}

TEST_F(ConfigLoad, FloatBeyondTheFloatRangeKeepsTheOtherSettings) {
    // 1e39 fits a double but not a float. The text therefore parses, unlike 1e400 above, and only
    // this one value is limited to the largest float while hotkey is read as usual.
    write_file(config_file(), file_of(5, {{"vadSensitivity", 1e39}, {"hotkey", "hold-option"}}));
    LogCapture cap;
    AppConfig c = config::load_config();
    EXPECT_TRUE(cap.messages(Level::Warn).empty());
    EXPECT_EQ(c.hotkey, "hold-option");
    EXPECT_EQ(c.vadSensitivity, std::numeric_limits<float>::max());
    ASSERT_TRUE(config::save_config(c));
    // An infinity would have been written as null here, and null does not read as a number on the
    // next start.
    EXPECT_TRUE(saved()["vadSensitivity"].is_number_float());
    EXPECT_EQ(config::load_config().vadSensitivity, std::numeric_limits<float>::max());
}

TEST_F(ConfigLoad, DeepUnknownValuesOfANewerBuildDoNotGrowTheFile) {
    // 120 levels, or 121 with the outer object, stay under the limit of 128, so the value is
    // carried along instead of making the file unreadable.
    const std::string deep = std::string(120, '[') + "1" + std::string(120, ']');
    const std::string original = file_of(7, {{"futureList", Json::parse(deep)}});
    write_file(config_file(), original);
    AppConfig c = config::load_config();
    ASSERT_EQ(c.extra.size(), 1u);
    const std::string first = read_file(config_file());  // rewritten by the load (Local preset, same id)
    ASSERT_TRUE(config::save_config(c));
    const std::string second = read_file(config_file());
    // The nested value stands on one line after its key. Spread over lines it would need more than
    // 29,000 spaces of indentation.
    EXPECT_NE(second.find("\"futureList\": " + deep), std::string::npos);
    EXPECT_LT(second.size(), original.size() + 1024);
    ASSERT_TRUE(config::save_config(config::load_config()));
    // Loading and saving must reach a fixed point; otherwise each start could change or enlarge a
    // file that nobody edited.
    EXPECT_EQ(read_file(config_file()), second) << "a further load and save changes nothing";
    (void)first;
}

TEST_F(ConfigLoad, UnknownKeysSurviveOnlyFromNewerSchemas) {
    write_file(config_file(), file_of(5, {{"futureKey", 1}}));
    AppConfig five = config::load_config();
    // At schema 5 this build knows all valid keys, so an unknown one is dropped on load and
    // disappears from disk with the next save.
    EXPECT_TRUE(five.extra.empty());
    ASSERT_TRUE(config::save_config(five));
    EXPECT_FALSE(saved().contains("futureKey"));

    LogCapture cap;
    write_file(config_file(), file_of(6, {{"futureKey", 1}, {"other", {{"b", 1}, {"a", 2}}}}));
    AppConfig six = config::load_config();
    EXPECT_EQ(six.extra.size(), 2u);
    EXPECT_TRUE(cap.contains(Level::Warn, "[config] config.json is from a newer build (schema 6 > 5) — keeping the 2 "
                                          "settings this build does not know"));
    ASSERT_TRUE(config::save_config(six));
    EXPECT_EQ(saved()["futureKey"], 1);
    // The carried keys come after the known ones, and their members are sorted, so a is written
    // before b although b was given first.
    EXPECT_NE(read_file(config_file()).find("\"other\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}"), std::string::npos);
}

TEST_F(ConfigLoad, VersionMigrations) {
    struct Case {
        uint32_t version;
        Json changes;
        std::function<void(const AppConfig&)> check;
    };
    // Each migration applies only below a certain version, and the pairs of cases show both sides
    // of it. A vadTimeoutSecs of 6 becomes 3 at version 0 and stays at version 1; double-command
    // becomes double-control at version 2 and stays at version 3, because from then on it is the
    // user's own choice. An empty summarizeHotkey gets its default at version 4 unless another
    // action already has that combination, and at version 5 empty means switched off. The cases at
    // version 5 cover rules that run on every load.
    const Case cases[] = {
        {3, {{"style", "email"}}, [](auto& c) { EXPECT_EQ(c.style, "professional"); EXPECT_EQ(c.polish, "medium"); }},
        {4, {{"style", "email"}, {"polish", "light"}}, [](auto& c) { EXPECT_EQ(c.style, "email"); EXPECT_EQ(c.polish, "light"); }},
        {3, {{"style", "natural"}}, [](auto& c) { EXPECT_EQ(c.style, "polished"); EXPECT_EQ(c.polish, "off"); }},
        {3, {{"style", "mine"}}, [](auto& c) { EXPECT_EQ(c.style, "mine"); EXPECT_EQ(c.polish, "medium"); }},
        {0, {{"vadTimeoutSecs", 6}}, [](auto& c) { EXPECT_EQ(c.vadTimeoutSecs, 3.0f); }},
        {1, {{"vadTimeoutSecs", 6}}, [](auto& c) { EXPECT_EQ(c.vadTimeoutSecs, 6.0f); }},
        {2, {{"hotkey", "double-command"}}, [](auto& c) { EXPECT_EQ(c.hotkey, "double-control"); }},
        {3, {{"hotkey", "double-command"}}, [](auto& c) { EXPECT_EQ(c.hotkey, "double-command"); }},
        {1, {{"language", "auto"}, {"languages", {"de", "fr"}}, {"onboarding", {{"completed", true}}}},
         [](auto& c) {
             // A language of "auto" outweighs the old list, so de and fr are removed. A completed
             // onboarding from this version also counts as toured.
             EXPECT_TRUE(c.languages.empty());
             EXPECT_EQ(c.language, "auto");
             EXPECT_TRUE(c.onboarding.toured);
         }},
        {1, {{"language", "de"}, {"languages", {"fr"}}}, [](auto& c) {
             // Where the single language and the list disagree in a file this old, the single
             // language wins and the list is rebuilt from it.
             EXPECT_EQ(c.languages, std::vector<std::string>{"de"});
             EXPECT_EQ(c.language, "de");
         }},
        {4, {{"summarizeHotkey", ""}, {"polishHotkey", "combo:Control+Option+S"}},
         [](auto& c) { EXPECT_EQ(c.summarizeHotkey, ""); }},
        {4, {{"summarizeHotkey", ""}}, [](auto& c) { EXPECT_EQ(c.summarizeHotkey, "combo:Control+Option+S"); }},
        {5, {{"summarizeHotkey", ""}}, [](auto& c) { EXPECT_EQ(c.summarizeHotkey, ""); }},
        {5, {{"assistantEnabled", false}}, [](auto& c) { EXPECT_EQ(c.assistantHotkey, ""); }},
        {5, {{"style", ""}, {"cleanupLevel", "heavy"}}, [](auto& c) { EXPECT_EQ(c.style, "heavy"); }},
        {5, {{"style", ""}, {"cleanupLevel", "odd"}}, [](auto& c) { EXPECT_EQ(c.style, "polished"); }},
        {5, {{"openaiEndpoint", " https://203.0.113.10:443/v1/ "}, {"authServer", "https://203.0.113.10"}},
         [](auto& c) {
             // The Cloud preset then sets the endpoint anyway; the legacy
             // address of authServer is rewritten.
             EXPECT_EQ(c.openaiEndpoint, platform_url::base_url() + "/v1");
             EXPECT_EQ(c.authServer, platform_url::base_url());
         }},
        {5, {{"languages", {"de", "fr"}}, {"translateTo", "es"}}, [](auto& c) {
             // Two selected languages turn language into "auto". Translation to es is cleared
             // because es is not one of the two; the next case keeps fr, which is.
             EXPECT_EQ(c.language, "auto");
             EXPECT_EQ(c.translateTo, "");
         }},
        {5, {{"languages", {"de", "fr"}}, {"translateTo", "fr"}}, [](auto& c) { EXPECT_EQ(c.translateTo, "fr"); }},
        {5, {{"customStyles", Json::parse(R"([["1","a","p"],["2","b","p"],["3","c","p"],["4","d","p"],["5","e","p"],["6","f","p"],["7","g","p"]])")}},
         [](auto& c) {
             // Seven styles are cut to the first five, so the entries at the end are the ones
             // lost.
             ASSERT_EQ(c.customStyles.size(), 5u);
             EXPECT_EQ(c.customStyles.back().id, "5");
         }},
        {5, {{"mode", "local"}, {"language", "de"}, {"languages", {"de"}}}, [](auto& c) {
             // Local runs the MLX Whisper model, which takes German.
             EXPECT_EQ(c.language, "de");
         }},
        {0, Json::object(), [](auto& c) { EXPECT_EQ(c.configVersion, 5u); }},
    };
    for (const auto& c : cases) {
        TempHome home;
        write_file(home.settings() / "config.json", file_of(c.version, c.changes));
        // The checks run inside lambdas, where a failure would show only the line in the table.
        // The trace adds the changes and the version.
        SCOPED_TRACE(c.changes.dump() + " v" + std::to_string(c.version));
        c.check(config::load_config());
    }
}

TEST_F(ConfigLoad, SavesWriteVersionFiveOrHigherAndThePrettyForm) {
    AppConfig c = AppConfig::make_default_for_ram(16ull << 30);
    // The written version is the larger of the record's own and 5: 2 is raised, while 9 is kept so
    // that a newer file is not marked as older than it is.
    c.configVersion = 2;
    ASSERT_TRUE(config::save_config(c));
    EXPECT_EQ(saved()["configVersion"], 5);
    c.configVersion = 9;
    ASSERT_TRUE(config::save_config(c));
    EXPECT_EQ(saved()["configVersion"], 9);
    const std::string text = read_file(config_file());
    // Lists with elements take a line per element, while empty lists and maps stay on the line of
    // their key. The text ends at the closing brace, without a newline.
    EXPECT_TRUE(text.starts_with("{\n  \"mode\": \"cloud\",\n  \"language\": \"en\",\n  \"languages\": [\n    \"en\"\n  ],\n"));
    EXPECT_NE(text.find("\"customStyles\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\"stylePerApp\": {},\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n}"));
}

TEST_F(ConfigLoad, DeviceIdFileMustHoldAnExactIdentifier) {
    // An identifier in upper case, or followed by more text, is not taken:
    // creation finds the file present, reads it four times and replaces it.
    const std::string bad[] = {"k-0123456789ABCDEF0123456789ABCDEF", "k-0123456789abcdef0123456789abcdef\nextra"};
    for (const auto& content : bad) {
        TempHome home;
        // The empty deviceId forces the load to turn to the device-id file; with a valid one in
        // the record, that file would not be needed.
        write_file(home.settings() / "config.json", file_of(5, {{"deviceId", ""}}));
        ::chmod((home.settings() / "config.json").c_str(), 0600);
        write_file(home.settings() / "device-id", content);
        AppConfig c = config::load_config();
        EXPECT_TRUE(std::regex_match(c.deviceId, std::regex("k-[0-9a-f]{32}")));
        EXPECT_NE(c.deviceId, content);
        // The record could be written back, so config.json got the new id.
        EXPECT_EQ(Json::parse(read_file(home.settings() / "config.json"))["deviceId"], c.deviceId);
    }
    // With surrounding white space the identifier is accepted.
    testsupport::TempDir dir;
    // Trimming touches only the ends. The rejected text above had a line break followed by more
    // characters, which trimming cannot remove.
    write_file(dir.path() / "device-id", "  k-0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(config::read_sidecar_id(dir.path() / "device-id"), "k-0123456789abcdef0123456789abcdef");
}

TEST(ConfigSyncLanguage, FollowsTheSelectedLanguages) {
    struct Case {
        std::vector<std::string> languages;
        std::string translate;
        std::string language;
        std::string translate_after;
    };
    // One language is used directly, while none or several give "auto". A translation target
    // survives only with several languages, and only if it is "en" or one of those selected. The
    // comparison is exact, so "FR" does not match "fr" and is cleared.
    const Case cases[] = {
        {{"de"}, "", "de", ""},
        {{}, "fr", "auto", ""},
        {{"de", "fr"}, "en", "auto", "en"},
        {{"de", "fr"}, "FR", "auto", ""},
        {{"de", "fr"}, "fr", "auto", "fr"},
    };
    for (const auto& c : cases) {
        AppConfig a = AppConfig::make_default_for_ram(0);
        a.languages = c.languages;
        a.translateTo = c.translate;
        config::sync_language(a);
        EXPECT_EQ(a.language, c.language);
        EXPECT_EQ(a.translateTo, c.translate_after);
    }
}

// ---- The speech-service key lives in the key store ----------------------

class ConfigApiKey : public ConfigLoad {
protected:
    void SetUp() override {
        // The base SetUp has to be called by name, as this override hides it; without it the flag
        // and the memory size would carry over from other tests.
        ConfigLoad::SetUp();
        store_ = std::make_shared<testsupport::FakeKeyStore>();
        // The fake must be in place before the first load, because load_config already consults
        // the store. The test keeps its own pointer to the same object, so it can cause failures
        // and look at items later.
        platform::keystore::set_system_for_tests(store_);
    }
    // Uses the store's get, so a planted read failure and a missing key both come back as nullopt.
    // Tests that must see past such a failure use item instead.
    std::optional<std::string> stored() {
        auto v = store_->get(config::kKeyStoreService, config::kApiKeyAccount);
        return v ? std::optional<std::string>(*v) : std::nullopt;
    }
    std::shared_ptr<testsupport::FakeKeyStore> store_;
};

TEST_F(ConfigApiKey, KeyInTheFileMovesIntoAPersistentStore) {
    write_file(config_file(), file_of(5, {{"openaiApiKey", "sk-secret"}}));
    AppConfig c = config::load_config();
    EXPECT_EQ(c.openaiApiKey, "sk-secret");  // the running program still has it
    EXPECT_EQ(stored(), "sk-secret");
    const std::string text = read_file(config_file());
    // The whole text is searched, not just the one key, so a copy left under another name would
    // also be found.
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    // The key is emptied and not removed: openaiApiKey is a required field, and a file without it
    // would no longer read.
    EXPECT_EQ(saved()["openaiApiKey"], "");

    // The next start takes it from the store.
    EXPECT_EQ(config::load_config().openaiApiKey, "sk-secret");
}

TEST_F(ConfigApiKey, KeyStaysInTheFileUntilAPersistentStoreTakesIt) {
    // A store that is not persistent would lose the key when it goes away, so the key may not
    // leave the file on its account. The store accepting the key is not enough.
    store_->persistent_value = false;
    write_file(config_file(), file_of(5, {{"openaiApiKey", "sk-secret"}}));
    AppConfig c = config::load_config();
    EXPECT_EQ(c.openaiApiKey, "sk-secret");
    EXPECT_EQ(saved()["openaiApiKey"], "sk-secret");
    ASSERT_TRUE(config::save_config(c));
    EXPECT_EQ(saved()["openaiApiKey"], "sk-secret");

    // A store that refuses the key: the key stays in the file too.
    store_->persistent_value = true;
    // Now the store is persistent but refuses the write. The file may be emptied only after the
    // store has taken the key; in the other order a refusal would lose it.
    store_->fail_set = platform::keystore::Error{platform::keystore::ErrorKind::Other, "locked"};
    LogCapture cap;
    ASSERT_TRUE(config::save_config(c));
    EXPECT_EQ(saved()["openaiApiKey"], "sk-secret");
    EXPECT_TRUE(cap.contains(Level::Warn, "it stays in config.json"));
    // The warning must not repeat the key, since logs are kept and passed on in other ways than
    // the settings.
    for (auto& m : cap.messages(Level::Warn)) EXPECT_EQ(m.find("sk-secret"), std::string::npos);

    store_->fail_set.reset();
    // An ordinary save tries the move again, so the key reaches the store as soon as the refusal
    // ends, without a restart.
    ASSERT_TRUE(config::save_config(c));
    EXPECT_EQ(saved()["openaiApiKey"], "");
    EXPECT_EQ(stored(), "sk-secret");
}

TEST_F(ConfigApiKey, AKeyTheStoreCouldNotReadIsNeverTreatedAsCleared) {
    store_->put(config::kKeyStoreService, config::kApiKeyAccount, "sk-kept");
    // From here on reads of the store fail although the item is there, so the loaded record has an
    // empty key that does not mean "no key".
    store_->fail_get = testsupport::FakeKeyStore::locked();
    write_file(config_file(), file_of(5));
    LogCapture cap;
    AppConfig c = config::load_config();
    EXPECT_EQ(c.openaiApiKey, "");
    EXPECT_TRUE(cap.contains(Level::Warn, "could not read the speech service key from the key store"));

    // Saving other settings leaves the unread key where it is.
    c.hotkey = "hold-option";
    // The record looks just like one whose key was cleared by hand. Only the knowledge that the
    // read had failed keeps this save from removing the stored key.
    ASSERT_TRUE(config::save_config(c));
    EXPECT_EQ(store_->remove_calls, 0);
    // item looks at the fake's content directly and works while get still fails, which is why
    // stored() is not used here.
    EXPECT_EQ(store_->item(config::kKeyStoreService, config::kApiKeyAccount), "sk-kept");
    EXPECT_EQ(saved()["hotkey"], "hold-option");

    // Once readable again, the key is back.
    store_->fail_get.reset();
    AppConfig again = config::load_config();
    EXPECT_EQ(again.openaiApiKey, "sk-kept");
}

TEST_F(ConfigApiKey, AfterAnUnreadableStartANewKeyAndItsClearingReachTheStore) {
    store_->put(config::kKeyStoreService, config::kApiKeyAccount, "sk-old");
    store_->fail_get = testsupport::FakeKeyStore::locked();
    write_file(config_file(), file_of(5));
    AppConfig c = config::load_config();
    // The store can be read again, but the record in memory still has the empty key from the
    // failed start.
    store_->fail_get.reset();

    c.openaiApiKey = "sk-new";
    ASSERT_TRUE(config::save_config(c));
    EXPECT_EQ(store_->item(config::kKeyStoreService, config::kApiKeyAccount), "sk-new");
    // The same empty string now means something else: the save of sk-new made the key known, so
    // emptying it is a real change and removes the item. Without that distinction a key could not
    // be cleared after a failed start.
    c.openaiApiKey.clear();
    ASSERT_TRUE(config::save_config(c));
    EXPECT_FALSE(store_->has(config::kKeyStoreService, config::kApiKeyAccount)) << "the user cleared a known key";
}

TEST_F(ConfigApiKey, ClearingTheKeyRemovesItFromTheStore) {
    write_file(config_file(), file_of(5, {{"openaiApiKey", "sk-secret"}}));
    // This load moves the key into the store, so there is an item to remove. An empty key on the
    // next load shows that neither place still holds it.
    AppConfig c = config::load_config();
    c.openaiApiKey.clear();
    ASSERT_TRUE(config::save_config(c));
    EXPECT_FALSE(stored());
    EXPECT_EQ(config::load_config().openaiApiKey, "");
}
