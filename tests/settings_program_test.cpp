// The settings, data, permission and support commands through the headless
// harness, which runs the program's real start-up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config.h"
#include "support/harness.h"
#include "support/temp_home.h"

namespace settings_program_test {

namespace fs = std::filesystem;
using testsupport::Harness;
using OJson = nlohmann::ordered_json;

namespace {

// What the tests check on disk hangs off this folder: config.json sits directly in it, and the
// data folder is its logs subfolder.
fs::path settings_of(const fs::path& home) { return home / "Library/Application Support/kelvor-voice-agent"; }

// Eight U+2022 bullets, compared as a whole string. The key saved below has 17 characters, so a
// mask that followed the key's length would not match.
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Searches only the lines already collected in h.seen, in order, and reads nothing from the
// program. A caller waiting for a line still to come has to fetch it with next() and append it to
// h.seen before asking again. The result holds copies, so it stays valid when h.seen grows.
std::vector<OJson> lines_with(const Harness& h, const std::string& key) {
    std::vector<OJson> out;
    for (auto& l : h.seen)
        if (l.contains(key)) out.push_back(l);
    return out;
}

}  // namespace

TEST(SettingsProgram, ModeSwitchAndRefusalAndInformationObjectsInKeyOrder) {
    testsupport::TempDir home;
    Harness h(home.path());
    // This reply is not examined, but the call uses up id 1, which is why the next reply is
    // expected to carry id 2.
    auto refused = h.call("main", "set_mode", {{"mode", "cloud"}});
    // A fresh install starts in Cloud; switching to On this Mac is allowed
    // signed out, the way back is not.
    auto local = h.call("main", "set_mode", {{"mode", "local"}});
    // Comparing the dumped text fixes the order of the keys as well as their values: "ok" comes
    // before "id".
    EXPECT_EQ(local.dump(), R"({"ok":null,"id":2})") << local.dump();
    refused = h.call("main", "set_mode", {{"mode", "cloud"}});
    EXPECT_EQ(refused["err"], "Sign in to use Cloud.");
    // Mode names are case-sensitive: "local" was accepted above, "Local" is unknown.
    auto unknown = h.call("main", "set_mode", {{"mode", "Local"}});
    EXPECT_EQ(unknown["err"], "unknown mode: Local");
    // Each mode-changed event overwrites the flag, so the last one decides. An event for "cloud"
    // sent by the refused switch would turn it back to false.
    bool changed = false;
    for (auto& e : lines_with(h, "event"))
        if (e["event"] == "mode-changed") changed = e["payload"] == "local";
    EXPECT_TRUE(changed);

    auto info = h.call("main", "get_app_info");
    // OJson keeps keys in the order they arrived, so this comparison catches a moved key as well
    // as a missing or extra one. The plain nlohmann::json would sort them by name and hide the
    // order.
    std::vector<std::string> keys;
    for (auto it = info["ok"].begin(); it != info["ok"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"isProd", "version", "platform", "platformUrl", "buildProfile",
                                              "maxRecordingSecs", "links", "keys"}));
    EXPECT_EQ(info["ok"]["keys"]["openWindow"], OJson::array({"Ctrl", "Shift", "M"}));
    auto usage = h.call("main", "get_data_usage");
    keys.clear();
    for (auto it = usage["ok"].begin(); it != usage["ok"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"dataDir", "dictations", "dictationLogBytes", "audioFiles",
                                              "audioBytes"}));
    EXPECT_EQ(usage["ok"]["dataDir"], (settings_of(home.path()) / "logs").string());

    EXPECT_EQ(h.call("main", "copy_recent_dictation", {{"text", "never said"}})["err"],
              "That dictation is gone from Recent.");
    auto perms = h.call("main", "get_permissions_status");
    // Has to stop the test here if there is no object, since key() on an iterator of any other
    // JSON kind throws.
    ASSERT_TRUE(perms["ok"].is_object()) << perms.dump();
    EXPECT_EQ(perms["ok"].begin().key(), "microphone");
    EXPECT_EQ(h.call("main", "open_system_settings", {{"pane", "Microphone"}})["err"],
              "unknown settings pane \"Microphone\"");
    EXPECT_EQ(h.finish(), 0);
    // Read only after finish(), so the file holds what the run finally left. The test set the mode
    // alone; the "mlx" backend is stored without being asked for.
    auto file = OJson::parse(testsupport::read_file(settings_of(home.path()) / "config.json"));
    EXPECT_EQ(file["mode"], "local");
    EXPECT_EQ(file["sttBackend"], "mlx");
}

TEST(SettingsProgram, SupportInfoReachesTheClipboardWithoutTheKey) {
    testsupport::TempDir home;
    {
        // A first complete run creates config.json, and it has ended before the file is edited, so
        // the two cannot overwrite each other.
        Harness h(home.path());
        ASSERT_EQ(h.finish(), 0);
    }
    auto j = OJson::parse(testsupport::read_file(settings_of(home.path()) / "config.json"));
    j["openaiApiKey"] = "sk-harness-secret";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the second run starts.
    std::ofstream(settings_of(home.path()) / "config.json") << j.dump(2);

    Harness h(home.path());
    auto r = h.call("main", "copy_support_info");
    EXPECT_EQ(r["ok"], "✓ Support info copied — paste it anywhere") << r.dump();
    auto copies = lines_with(h, "clipboard");
    // The clipboard line may come before or after the command's reply, so the lines already seen
    // are tried first and more are read only if none matches. The loop also ends when next() has
    // nothing to give, and the size check below then fails.
    while (copies.empty()) {
        auto line = h.next();
        if (!line) break;
        h.seen.push_back(*line);
        copies = lines_with(h, "clipboard");
    }
    ASSERT_EQ(copies.size(), 1u);
    const std::string report = copies[0]["clipboard"];
    EXPECT_NE(report.find("key: set (redacted)"), std::string::npos) << report;
    EXPECT_EQ(report.find("sk-harness-secret"), std::string::npos);
    EXPECT_EQ(h.finish(), 0);
}

TEST(SettingsProgram, LoginItemFromTheProgramInATemporaryFolderIsRefused) {
    testsupport::TempDir home;
    // Whatever the program keeps under XDG_CONFIG_HOME lands in the temporary home, not in the
    // settings of the user running the tests.
    Harness h(home.path(), {{"XDG_CONFIG_HOME", (home.path() / ".config").string()}});
    EXPECT_EQ(h.call("main", "get_launch_at_login")["ok"], false);
    auto r = h.call("main", "set_launch_at_login", {{"enable", true}});
    const std::string exe = fs::canonical(KELVOR_HEADLESS).string();
    // The expected result depends on where the build lies: a program under /tmp/ is refused and
    // the setting stays off, while one elsewhere can be switched on and off again.
    if (exe.starts_with("/tmp/")) {
        EXPECT_EQ(r["err"], "launch at login needs the app installed (out of a temporary folder), not run from " + exe);
        EXPECT_EQ(h.call("main", "get_launch_at_login")["ok"], false);
    } else {
        EXPECT_EQ(r["ok"], nullptr) << r.dump();
        EXPECT_EQ(h.call("main", "get_launch_at_login")["ok"], true);
        EXPECT_EQ(h.call("main", "set_launch_at_login", {{"enable", false}})["ok"], nullptr);
        EXPECT_EQ(h.call("main", "get_launch_at_login")["ok"], false);
    }
    EXPECT_EQ(h.finish(), 0);
}

// Needs a real Secret Service (tests/support/with-keyring.sh): the key moves
// into it and never reaches config.json.
TEST(SettingsProgramRealSecretService, SaveConfigKeepsTheKeyBehindTheMask) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without a session bus the test fails instead of being skipped, and it stops before the null
    // pointer would be used as a string below.
    ASSERT_TRUE(bus && *bus);
    testsupport::TempDir home;
    // The real key store, not the harness's in-memory one.
    Harness h(home.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"KELVOR_TEST_KEYSTORE", ""}});
    // The whole configuration is fetched, changed in one field and sent back, as save_config is
    // given a full object here.
    auto cfg = h.call("main", "get_config")["ok"];
    ASSERT_TRUE(cfg.is_object());
    cfg["openaiApiKey"] = "sk-in-the-keyring";
    auto saved = h.call("main", "save_config", {{"config", cfg}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(saved["ok"]["openaiApiKey"], kMask);
    const fs::path file = settings_of(home.path()) / "config.json";
    EXPECT_EQ(testsupport::read_file(file).find("sk-in-the-keyring"), std::string::npos);

    // Sending the mask back keeps the stored key; the page never sees it.
    cfg = saved["ok"];
    cfg["hotkey"] = "hold-option";
    saved = h.call("main", "save_config", {{"config", cfg}});
    EXPECT_EQ(saved["ok"]["openaiApiKey"], kMask);
    EXPECT_EQ(saved["ok"]["hotkey"], "hold-option");
    EXPECT_EQ(h.call("main", "get_config")["ok"]["openaiApiKey"], kMask);
    EXPECT_EQ(h.finish(), 0);
    // Checked again after the exit, so that a write made while quitting is covered too.
    EXPECT_EQ(testsupport::read_file(file).find("sk-in-the-keyring"), std::string::npos);

    // The next run reads the key back from the key store.
    Harness again(home.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"KELVOR_TEST_KEYSTORE", ""}});
    // The file was just shown not to contain the key, so a mask in this new process means the key
    // was found elsewhere.
    EXPECT_EQ(again.call("main", "get_config")["ok"]["openaiApiKey"], kMask);
    EXPECT_EQ(again.finish(), 0);
}

}  // namespace settings_program_test
