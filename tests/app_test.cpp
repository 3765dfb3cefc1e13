/*
 * Runs the program in throwaway homes and checks what it stores, logs, shows and allows, from a
 * first start to a second launch beside a running one. The tests send JSON messages through
 * Harness; inspect() reads the output until a window's state comes back and puts the other lines
 * in h.seen, where saw_event() looks for events. An event check therefore has to follow a read. A
 * second Harness on the same home, after finish() has ended the first, shows what survives a
 * restart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "config.h"
#include "support/harness.h"
#include "support/temp_home.h"

namespace app_test {

namespace fs = std::filesystem;
using testsupport::Harness;
using OJson = nlohmann::ordered_json;

using testsupport::read_file;

namespace {

fs::path settings_of(const fs::path& home) { return home / "Library/Application Support/kelvor-voice-agent"; }

// Gives a window's state, or JSON null when the output ends first, which is why callers test
// is_object(). A line with both “window” and “event” is an event, not the answer, and is kept with
// the rest.
OJson inspect(Harness& h, const std::string& label) {
    h.send({{"inspect", label}});
    while (auto line = h.next()) {
        if (line->contains("window") && !line->contains("event")) return (*line)["window"];
        h.seen.push_back(*line);
    }
    return nullptr;
}

// Goes by the event's name alone over the lines kept so far, so one from an earlier step counts as
// well; clear h.seen first when a new one has to be proven.
bool saw_event(const Harness& h, const std::string& name) {
    for (auto& l : h.seen)
        if (l.contains("event") && l["event"] == name) return true;
    return false;
}

}  // namespace

TEST(ProgramStartUp, EmptyHomeGetsSettingsAndALogWhoseFirstLineIsTheLaunchLine) {
    testsupport::TempDir home;
    {
        Harness h(home.path());
        ASSERT_EQ(h.finish(), 0);
    }
    const fs::path settings = settings_of(home.path());
    const fs::path config_file = settings / "config.json";
    ASSERT_TRUE(fs::exists(config_file));
    struct stat st {};
    ::stat(config_file.c_str(), &st);
    // The mask drops the file-type bits of st_mode; 0600 lets the owner alone read and write the
    // settings, which can hold an API key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto j = config::OrderedJson::parse(read_file(config_file));
    EXPECT_EQ(j.begin().key(), "mode");
    EXPECT_EQ(j["configVersion"], 5);
    EXPECT_TRUE(std::regex_match(j["deviceId"].get<std::string>(), std::regex("k-[0-9a-f]{32}")));
    // An exact count: a setting added to or taken out of the file has to change this number as
    // well.
    EXPECT_EQ(j.size(), 46u);
    EXPECT_EQ(j["syncedEditedAt"], 0);  // nothing edited yet: an account's settings win

    auto log = read_file(settings / "logs/app.log");
    auto first = log.substr(0, log.find('\n'));
    EXPECT_TRUE(std::regex_match(
        first, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO  Kelvor Voice Agent launching \(pid \d+\))")))
        << first;
    EXPECT_NE(log.find("INFO  Kelvor Voice Agent started\n"), std::string::npos);
    EXPECT_NE(log.find("INFO  Quit requested from tray menu\n"), std::string::npos);
    EXPECT_NE(log.find("INFO  App exiting (user requested quit)\n"), std::string::npos);

    // A second start keeps the identifier and drops the stand-in file; the
    // log is appended to, never truncated.
    {
        Harness h(home.path());
        ASSERT_EQ(h.finish(), 0);
    }
    EXPECT_EQ(config::OrderedJson::parse(read_file(config_file))["deviceId"], j["deviceId"]);
    EXPECT_FALSE(fs::exists(settings / "device-id"));
    EXPECT_TRUE(read_file(settings / "logs/app.log").starts_with(log));
}

TEST(ProgramStartUp, LevelOffWritesNothingNotEvenTheLaunchLine) {
    testsupport::TempDir home;
    Harness h(home.path(), {{"KELVOR_LOG", "off"}});
    ASSERT_EQ(h.finish(), 0);
    // Shows that the program got as far as writing its settings; without this, an empty log could
    // also mean that it never ran.
    EXPECT_TRUE(fs::exists(settings_of(home.path()) / "config.json"));
    EXPECT_EQ(read_file(settings_of(home.path()) / "logs/app.log"), "");
}

TEST(ProgramStartUp, QuitRemovesTheChildProcessRegistry) {
    testsupport::TempDir home;
    // The home starts empty and ofstream does not create directories. The file is planted before
    // the program runs, so its absence after finish() is the program's doing.
    fs::create_directories(settings_of(home.path()));
    std::ofstream(settings_of(home.path()) / "sidecars.json") << "{}";
    Harness h(home.path());
    ASSERT_EQ(h.finish(), 0);
    EXPECT_FALSE(fs::exists(settings_of(home.path()) / "sidecars.json"));
}

TEST(WindowEvents, ClosingTheMainWindowOnlyHidesIt) {
    testsupport::TempDir home;
    Harness h(home.path());
    // First run: the main window shows itself for onboarding.
    auto before = inspect(h, "main");
    ASSERT_TRUE(before.is_object());
    EXPECT_TRUE(before["visible"]);
    EXPECT_EQ(before["policy"], "accessory");

    h.send({{"close", "main"}});
    auto after = inspect(h, "main");
    ASSERT_TRUE(after.is_object()) << "the window survives";
    EXPECT_FALSE(after["visible"]);
    EXPECT_EQ(after["policy"], "accessory");

    // Any exit request other than Quit hides and keeps running.
    h.send({{"reopen", true}});
    EXPECT_TRUE(inspect(h, "main")["visible"]);
    EXPECT_TRUE(saw_event(h, "show-home"));
    h.send({{"exit", 0}});
    EXPECT_FALSE(inspect(h, "main")["visible"]);
    // A hidden window does not tell a running program from one that is ending; an answered command
    // does.
    EXPECT_TRUE(h.call("main", "get_platform").contains("ok")) << "still running";

    // Cmd+Shift+M brings it back with the home screen.
    h.seen.clear();
    // The reopen above already left a show-home in h.seen; with the list cleared, the one found
    // below comes from the shortcut.
    h.send({{"shortcut", "CommandOrControl+Shift+M"}});
    EXPECT_TRUE(inspect(h, "main")["visible"]);
    EXPECT_TRUE(saw_event(h, "show-home"));
    EXPECT_EQ(h.finish(), 0);
}

TEST(WindowEvents, OnboardedUsersStartWithTheWindowHidden) {
    testsupport::TempDir home;
    {
        Harness h(home.path());
        auto r = h.call("main", "set_onboarding_state", {{"onboarding", {{"version", 5}, {"completed", true}}}});
        EXPECT_EQ(r["ok"], nullptr) << r.dump();
        ASSERT_EQ(h.finish(), 0);
    }
    // A new run on the same home: whether the window shows now depends on the onboarding state the
    // first run saved.
    Harness h(home.path());
    auto w = inspect(h, "main");
    ASSERT_TRUE(w.is_object());
    EXPECT_FALSE(w["visible"]);
    auto onboarding = h.call("main", "get_onboarding_state");
    EXPECT_EQ(onboarding["ok"]["completed"], true);
    EXPECT_EQ(h.finish(), 0);
}

TEST(Dispatcher, PermissionsAreCheckedBeforeTheDispatcher) {
    testsupport::TempDir home;
    Harness h(home.path());
    struct Case {
        const char* window;
        const char* cmd;
        const char* answer;  // "ok", or the exact error text
    };
    // Misspelt and wrongly cased names show that a command is matched exactly. Permission belongs
    // to window and command together: stop_recording passes from main and overlay but not from
    // helper. sync_now gets past the check and fails in the command itself, so its text is not the
    // ACL one.
    const Case cases[] = {
        {"main", "get_config", "ok"},
        {"overlay", "get_config", "Command get_config not allowed by ACL"},
        {"main", "get_confg", "Command get_confg not allowed by ACL"},
        {"main", "Get_config", "Command Get_config not allowed by ACL"},
        {"main", "stop_recording", "ok"},
        {"overlay", "stop_recording", "ok"},
        {"helper", "stop_recording", "Command stop_recording not allowed by ACL"},
        {"main", "bar_toggle", "Command bar_toggle not allowed by ACL"},
        {"helper", "helper_open", "Command helper_open not allowed by ACL"},
        {"main", "helper_open", "ok"},
        {"main", "sync_now", "Sign in to sync your settings across devices"},
        {"main", "get_platform", "ok"},
        {"main", "get_system_ram_gb", "ok"},
        {"main", "plugin:window|hide", "ok"},
        {"main", "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
        {"helper", "plugin:event|emit", "Command plugin:event|emit not allowed by ACL"},
        {"overlay", "plugin:event|emit", "ok"},
        {"main", "plugin:global-shortcut|register", "Command plugin:global-shortcut|register not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto r = h.call(c.window, c.cmd, {{"event", "overlay-done"}});
        if (std::string(c.answer) == "ok") {
            // Results differ by command, so success is checked by the key alone, while a refusal
            // must match word for word.
            EXPECT_TRUE(r.contains("ok")) << c.window << " " << c.cmd << ": " << r.dump();
        } else {
            EXPECT_EQ(r["err"], c.answer) << c.window << " " << c.cmd;
        }
    }
    // Argument errors come from the dispatcher, after the permission check.
    auto bad = h.call("main", "set_onboarding_state", OJson::object());
    EXPECT_EQ(bad["err"],
              "invalid args `onboarding` for command `set_onboarding_state`: command set_onboarding_state missing "
              "required key onboarding");
    EXPECT_EQ(h.finish(), 0);
}

TEST(Dispatcher, RecordsReachThePagesInTheirWrittenOrderWithTheKeyMasked) {
    testsupport::TempDir home;
    const fs::path settings = settings_of(home.path());
    {
        Harness h(home.path());
        ASSERT_EQ(h.finish(), 0);
    }
    auto j = config::OrderedJson::parse(read_file(settings / "config.json"));
    j["openaiApiKey"] = "sk-live-secret";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next start reads it.
    std::ofstream(settings / "config.json") << j.dump(2);

    Harness h(home.path());
    auto r = h.call("main", "get_config");
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    // The mask is eight bullets for a key of 14 characters, so it does not give away the key's
    // length.
    EXPECT_EQ(r["ok"]["openaiApiKey"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(r["ok"].begin().key(), "mode");
    EXPECT_EQ(r.dump().find("sk-live-secret"), std::string::npos);
    auto langs = h.call("main", "get_languages");
    ASSERT_TRUE(langs["ok"].is_array());
    // Compared as text, so that the order of the keys counts too.
    EXPECT_EQ(langs["ok"][0].dump(), R"({"code":"auto","name":"Auto-detect","english_only":false})");
    EXPECT_EQ(h.finish(), 0);
}

TEST(SingleInstanceLaunch, ASecondLaunchHandsOverAndWritesNothing) {
    testsupport::TempDir home;
    Harness first(home.path());
    // An answered command shows that the first instance is up before the second starts. Its window
    // is then closed, so that finding it visible at the end is the hand-over's doing.
    ASSERT_TRUE(first.call("main", "get_platform").contains("ok"));
    first.send({{"close", "main"}});
    EXPECT_FALSE(inspect(first, "main")["visible"]);

    const fs::path settings = settings_of(home.path());
    // The capture thread's warm-up line lands shortly after start-up.
    for (int i = 0; i < 2000 && read_file(settings / "logs/app.log").find("microphone's path") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // So does the overlay's first rest, 400 ms after the set-up.
    for (int i = 0; i < 2000 && read_file(settings / "logs/app.log").find("[overlay] initial paint done") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Maps path to content, so a file added, removed or changed shows up as a difference.
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (auto& e : fs::recursive_directory_iterator(settings))
            if (e.is_regular_file()) files[e.path().string()] = read_file(e.path());
        return files;
    };
    // Taken after the two waits, each of up to 2000 pauses of 10 ms, about 20 s: a late log line
    // of the first instance would otherwise look like a write by the second.
    const auto before = snapshot();
    {
        Harness second(home.path());
        EXPECT_EQ(second.finish(std::chrono::seconds(30)), 0);
    }
    EXPECT_EQ(snapshot(), before) << "the second launch changed stored data";
    // The running instance showed its window.
    auto w = inspect(first, "main");
    EXPECT_TRUE(w["visible"]);
    EXPECT_TRUE(saw_event(first, "show-home"));
    EXPECT_EQ(first.finish(), 0);
}

}  // namespace app_test
