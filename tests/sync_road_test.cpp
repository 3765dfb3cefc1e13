// Two copies of the program (two HOMEs) signed in to one account of the fake
// platform keep their settings and dictionaries in step through `sync_now`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/temp_home.h"
#include "timeutil.h"

namespace sync_road_test {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string kEmail = "ann@example.com";

// One copy of the program with its own HOME.
struct Copy {
    testsupport::TempDir home, scratch;
    std::unique_ptr<testsupport::Harness> h;

    Copy(testsupport::FakePlatform& platform, bool signup) {
        h = std::make_unique<testsupport::Harness>(home.path(), testsupport::platform_env(platform, scratch.path()));
        sign_in(signup);
    }

    void sign_in(bool signup) {
        const Json in = h->call("main", "auth_login",
                                {{"email", kEmail}, {"password", "pw"}, {"signup", signup}, {"replaceDevice", nullptr}});
        EXPECT_TRUE(in.contains("ok")) << in.dump() << h->diagnosis();
    }

    // Quits, changes config.json with `edit` (when given) and starts again,
    // signed in.
    void restart(testsupport::FakePlatform& platform, const std::function<void(Json&)>& edit = {}) {
        ASSERT_EQ(h->finish(), 0) << h->diagnosis();
        if (edit) {
            Json file = Json::parse(testsupport::read_file(config_file()));
            edit(file);
            testsupport::write_file(config_file(), file.dump(2));
        }
        h = std::make_unique<testsupport::Harness>(home.path(), testsupport::platform_env(platform, scratch.path()));
        // A key store that did not outlive the program.
        if (h->call("main", "auth_status")["ok"]["state"] == "loggedOut") sign_in(false);
    }

    fs::path support() const { return home.path() / "Library/Application Support/kelvor-voice-agent"; }
    fs::path config_file() const { return support() / "config.json"; }
    fs::path dictionary_file() const { return support() / "logs" / "dictionary.json"; }

    // The answer without its call id.
    Json sync() {
        Json answer = h->call("main", "sync_now");
        answer.erase("id");
        return answer;
    }
    Json config() { return h->call("main", "get_config")["ok"]; }
    void set(const std::string& key, const Json& value) {
        Json c = config();
        c[key] = value;
        const Json saved = h->call("main", "save_config", {{"config", c}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    }
    void set_style(const std::string& style) { set("style", style); }
    std::vector<std::string> words() {
        std::vector<std::string> out;
        const Json list = h->call("main", "get_dictionary")["ok"];
        for (const auto& e : list) out.push_back(e["word"]);
        return out;
    }
};

// The platform keeps whole seconds: the next edit must fall in a later one.
void next_second() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// Two copies signed in to one account, each synced once in a second after
// the one they signed in.
struct Road {
    testsupport::FakePlatform platform;
    Copy a{platform, true};
    Copy b{platform, false};

    Road() {
        next_second();
        EXPECT_EQ(a.sync(), Json({{"ok", "pushed local config"}}));
        EXPECT_TRUE(b.sync().contains("ok"));
    }
    void finish() {
        EXPECT_EQ(a.h->finish(), 0) << a.h->diagnosis();
        EXPECT_EQ(b.h->finish(), 0) << b.h->diagnosis();
    }
};

// The style in the platform's document.
std::string platform_style(testsupport::FakePlatform& platform) {
    return Json::parse(platform.sync_doc(kEmail).value_or("{}")).value("default_style", "");
}

}  // namespace

TEST(SyncRoad, TwoCopiesOfOneAccountStayInStep) {
    testsupport::FakePlatform platform;
    Copy a(platform, true);
    Copy b(platform, false);
    next_second();

    // A setting and a word made on A reach B.
    a.set_style("casual");
    ASSERT_TRUE(a.h->call("main", "restore_dictionary_entry", {{"word", "Tallinn"}, {"misheardAs", nullptr}})
                    .contains("ok"));
    EXPECT_EQ(a.sync(), Json({{"ok", "pushed local config"}}));
    EXPECT_EQ(b.sync(), Json({{"ok", "pulled newer remote config, +1 dictionary terms \u00b7 pushed"}}));
    EXPECT_EQ(b.config()["style"], "casual");
    EXPECT_EQ(b.words(), std::vector<std::string>{"Tallinn"});

    // A deletion on B travels as a tombstone and removes A's word.
    next_second();
    ASSERT_TRUE(b.h->call("main", "remove_dictionary_entry", {{"word", "tallinn"}}).contains("ok"));
    EXPECT_EQ(b.sync(), Json({{"ok", "pushed local config"}}));
    const Json doc = Json::parse(platform.sync_doc(kEmail).value_or("{}"));
    ASSERT_TRUE(doc.contains("dictionary_removed")) << doc.dump();
    EXPECT_TRUE(doc["dictionary_removed"].contains("tallinn"));
    EXPECT_EQ(a.sync(), Json({{"ok", "-1 dictionary terms \u00b7 pushed"}}));
    EXPECT_TRUE(a.words().empty());

    // Conflicting edits: the settings of the later push win, unless this
    // copy saved its own after that push.
    next_second();
    a.set_style("professional");
    EXPECT_EQ(a.sync(), Json({{"ok", "pushed local config"}}));
    next_second();
    b.set_style("polished");
    EXPECT_EQ(b.sync(), Json({{"ok", "pushed local config"}}));
    EXPECT_EQ(b.config()["style"], "polished");
    EXPECT_EQ(a.sync(), Json({{"ok", "pulled newer remote config \u00b7 pushed"}}));
    EXPECT_EQ(a.config()["style"], "polished");
    // A's pass wrote config.json after B's push and gave B's settings back
    // with their time: B's next pass changes nothing.
    EXPECT_EQ(b.sync(), Json({{"ok", "pushed local config"}}));

    // A document one byte over 4 MiB is refused and touches nothing here.
    const std::string config_before = testsupport::read_file(a.config_file());
    const std::string dictionary_before = testsupport::read_file(a.dictionary_file());
    const std::size_t puts_before = platform.sync_puts(kEmail).size();
    std::string big = Json{{"updated_at", 99'999'999'999}, {"updated_by", "phone"}, {"language", "de"},
                           {"dictionary", "Riga"}, {"dictionary_removed", Json::object()}}
                          .dump();
    big.resize(4 * 1024 * 1024 + 1, ' ');
    platform.set_sync_doc(kEmail, big);
    EXPECT_EQ(a.sync(), Json({{"err", "sync pull failed: the synced settings are over 4 MB"}}));
    EXPECT_EQ(testsupport::read_file(a.config_file()), config_before);
    EXPECT_EQ(testsupport::read_file(a.dictionary_file()), dictionary_before);
    EXPECT_EQ(a.config()["language"], "en");
    EXPECT_EQ(platform.sync_puts(kEmail).size(), puts_before);

    EXPECT_EQ(a.h->finish(), 0) << a.h->diagnosis();
    EXPECT_EQ(b.h->finish(), 0) << b.h->diagnosis();
}

// A copy that changed nothing pushes the settings it pulled with their own
// time: the other copy's later edit is not outdated by it and reaches it.
TEST(SyncRoad, AnEditSurvivesAPassOfACopyThatChangedNothing) {
    Road road;
    auto& [platform, a, b] = road;

    struct Round {
        Copy& editor;
        Copy& other;
        std::string style;
    };
    for (Round round : {Round{a, b, "casual"}, Round{b, a, "professional"}}) {
        SCOPED_TRACE(round.style);
        next_second();
        round.editor.set_style(round.style);
        next_second();
        EXPECT_EQ(round.other.sync(), Json({{"ok", "pushed local config"}}));
        EXPECT_EQ(round.editor.sync(), Json({{"ok", "pushed local config"}}));
        EXPECT_EQ(round.editor.config()["style"], round.style);
        EXPECT_EQ(round.other.sync(), Json({{"ok", "pulled newer remote config \u00b7 pushed"}}));
        EXPECT_EQ(round.other.config()["style"], round.style);
        const Json doc = Json::parse(platform.sync_doc(kEmail).value_or("{}"));
        EXPECT_EQ(doc["default_style"], round.style);
    }

    road.finish();
}

// Which copy's settings win is decided by when the synced settings were last
// edited: not by saves of other settings, nor by when a pass ran.
TEST(SyncRoad, TheLaterEditOfTheSyncedSettingsWins) {
    Road road;
    auto& [platform, a, b] = road;

    // A edits and syncs; B then saves only a setting that does not travel.
    {
        SCOPED_TRACE("a save of another setting");
        next_second();
        a.set_style("casual");
        ASSERT_EQ(a.sync(), Json({{"ok", "pushed local config"}}));
        next_second();
        b.set("soundVolume", 0.8);
        EXPECT_EQ(b.sync(), Json({{"ok", "pulled newer remote config \u00b7 pushed"}}));
        EXPECT_EQ(b.config()["style"], "casual");
        EXPECT_EQ(b.config()["soundVolume"], 0.8);
        EXPECT_EQ(a.sync(), Json({{"ok", "pushed local config"}}));
        EXPECT_EQ(a.config()["style"], "casual");
        EXPECT_EQ(Json::parse(platform.sync_doc(kEmail).value_or("{}"))["default_style"], "casual");
    }

    // A edits, B edits a second later, and A's pass comes first: B's edit is
    // the later one and reaches A.
    {
        SCOPED_TRACE("two edits, the earlier one synced first");
        next_second();
        a.set_style("professional");
        next_second();
        b.set_style("polished");
        next_second();
        EXPECT_EQ(a.sync(), Json({{"ok", "pushed local config"}}));
        EXPECT_EQ(b.sync(), Json({{"ok", "pushed local config"}}));
        EXPECT_EQ(b.config()["style"], "polished");
        EXPECT_EQ(a.sync(), Json({{"ok", "pulled newer remote config \u00b7 pushed"}}));
        EXPECT_EQ(a.config()["style"], "polished");
        EXPECT_EQ(b.sync(), Json({{"ok", "pushed local config"}}));
        EXPECT_EQ(b.config()["style"], "polished");
        EXPECT_EQ(Json::parse(platform.sync_doc(kEmail).value_or("{}"))["default_style"], "polished");
    }

    // Restarted, neither copy counts its settings as newly edited.
    {
        SCOPED_TRACE("after a restart");
        const std::string config_before = testsupport::read_file(b.config_file());
        b.restart(platform);
        EXPECT_EQ(testsupport::read_file(b.config_file()), config_before);
        next_second();
        a.set_style("casual");
        ASSERT_EQ(a.sync(), Json({{"ok", "pushed local config"}}));
        EXPECT_EQ(b.sync(), Json({{"ok", "pulled newer remote config \u00b7 pushed"}}));
        EXPECT_EQ(b.config()["style"], "casual");
    }

    road.finish();
}

// A copy whose style was saved while its clock ran two hours ahead, and
// which started again once the clock was set right: its time comes back to
// that start, and another copy's edit made after it reaches both and stays.
TEST(SyncRoad, ACopyEditedWhileItsClockWasAheadLosesToALaterEdit) {
    Road road;
    auto& [platform, a, b] = road;

    next_second();
    b.set_style("professional");
    const int64_t quit_at = timeutil::unix_secs();
    b.restart(platform, [&](Json& c) { c["syncedEditedAt"] = quit_at + 7200; });
    const int64_t back = b.config()["syncedEditedAt"];
    EXPECT_GE(back, quit_at);
    EXPECT_LE(back, timeutil::unix_secs());
    EXPECT_EQ(Json::parse(testsupport::read_file(b.config_file()))["syncedEditedAt"], back);
    EXPECT_EQ(b.sync(), Json({{"ok", "pushed local config"}}));
    EXPECT_EQ(Json::parse(platform.sync_doc(kEmail).value_or("{}"))["updated_at"], back);

    next_second();
    a.set_style("casual");
    EXPECT_EQ(a.sync(), Json({{"ok", "pushed local config"}}));
    EXPECT_EQ(b.sync(), Json({{"ok", "pulled newer remote config \u00b7 pushed"}}));
    EXPECT_EQ(b.config()["style"], "casual");
    EXPECT_EQ(a.sync(), Json({{"ok", "pushed local config"}}));
    EXPECT_EQ(a.config()["style"], "casual");
    EXPECT_EQ(platform_style(platform), "casual");

    road.finish();
}

// Two copies whose styles were saved in the same second: after each has
// synced once, both hold the same style and the platform's document no longer
// changes hands.
TEST(SyncRoad, EditsInTheSameSecondOnTwoCopiesEndAlike) {
    Road road;
    auto& [platform, a, b] = road;

    next_second();
    a.set_style("casual");
    b.set_style("professional");
    const Json edited_at = a.config()["syncedEditedAt"];
    // The second edit may have fallen in the next second: it is given the first one's.
    b.restart(platform, [&](Json& c) { c["syncedEditedAt"] = edited_at; });
    ASSERT_EQ(b.config()["syncedEditedAt"], edited_at);

    std::vector<std::string> held;  // the platform's style after each pass
    for (int round = 0; round < 3; ++round)
        for (Copy* copy : {&a, &b}) {
            const Json answer = copy->sync();
            ASSERT_TRUE(answer.contains("ok")) << answer.dump();
            held.push_back(platform_style(platform));
        }
    const std::string style = a.config()["style"];
    EXPECT_EQ(b.config()["style"], style);
    EXPECT_EQ(held.front(), "casual");
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(held[i], style) << "after pass " << i + 1;
    EXPECT_EQ(a.config()["syncedEditedAt"], edited_at);
    EXPECT_EQ(b.config()["syncedEditedAt"], edited_at);

    road.finish();
}

}  // namespace sync_road_test
