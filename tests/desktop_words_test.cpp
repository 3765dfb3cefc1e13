// The words that name the desktop: the table read on the native side, and
// the sentences that reach a page through the command dispatcher.
#include <gtest/gtest.h>

#include <future>

#include <mutex>

#include "commands.h"
#include "commands_inline.h"
#include "data_commands.h"
#include "desktop_words.h"
#include "support/settings_env.h"

namespace desktop_words_test {

namespace fw = platform::framework;
using WordsOJson = commands::Json;

namespace {

struct Answer {
    bool ok = false;
    WordsOJson value;
};

Answer call_main(testsupport::SettingsEnv& env, const std::string& command, WordsOJson args = WordsOJson::object()) {
    fw::Invoke c;
    c.command = command;
    c.args = std::move(args);
    c.window = "main";
    // Some commands answer from the runtime's threads.
    auto answered = std::make_shared<std::promise<fw::Responder::Answer>>();
    auto answer = answered->get_future();
    c.responder = fw::Responder([answered](fw::Responder::Answer a) { answered->set_value(std::move(a)); });
    EXPECT_TRUE(commands::dispatch(env.app, std::move(c)));
    Answer out;
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << command << " did not answer";
        return out;
    }
    const auto a = answer.get();
    out.ok = a.ok;
    out.value = a.value;
    return out;
}

}  // namespace

TEST(DesktopWords, SentencesReadWithThisDesktopsWords) {
    struct Case {
        std::string mac, here;
    };
    const Case cases[] = {
        {"Couldn’t save your sign-in on this Mac. Try again.", "Couldn’t save your sign-in on this computer. Try again."},
        {"On this Mac", "On this computer"},
        {"⚠ Couldn’t type it here. It’s on your clipboard: press ⌘V.",
         "⚠ Couldn’t type it here. It’s on your clipboard: press Ctrl+V."},
        {"⚠ Couldn’t type it here. It’s under Recent in the menu bar.",
         "⚠ Couldn’t type it here. It’s under Recent in the panel."},
        {"⚠ Your shortcut won’t work until you turn on Accessibility for Tovira in System Settings › Privacy & Security.",
         "⚠ Your shortcut won’t work until you turn on Accessibility for Tovira in your desktop’s settings."},
        {"This Mac and your Mac, this Mac again", "This computer and your computer, this computer again"},
        // Words that only look alike, and the voice command mode's name, stay.
        {"Macintosh HD, Command mode, Option", "Macintosh HD, Command mode, Option"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_words::say(c.mac), c.here) << c.mac;
}

TEST(DesktopWords, PayloadsKeepEverythingButTheirSentence) {
    using desktop_words::say_payload;
    EXPECT_EQ(say_payload(WordsOJson("stays on this Mac")), WordsOJson("stays on this computer"));
    // An account error keeps its kind and figures; only its sentence changes.
    const auto error = say_payload(
        WordsOJson{{"kind", "keychain"}, {"message", "Couldn’t save it on this Mac."}, {"status", 500}});
    EXPECT_EQ(error.dump(), R"({"kind":"keychain","message":"Couldn’t save it on this computer.","status":500})");
    EXPECT_EQ(say_payload(WordsOJson{{"text", "this Mac"}}).dump(), R"({"text":"this Mac"})");
    EXPECT_EQ(say_payload(WordsOJson(nullptr)), WordsOJson(nullptr));
    EXPECT_EQ(say_payload(nlohmann::json("the menu bar")), nlohmann::json("the panel"));
}

TEST(DesktopWords, KeysSoundsAndPlatformsByTheirWordsHere) {
    const std::pair<std::string, std::string> keys[] = {
        {"Command", "Super"}, {"Option", "Alt"}, {"Control", "Ctrl"}, {"Return", "Enter"}, {"F5", "F5"}};
    for (const auto& [mac, here] : keys) EXPECT_EQ(desktop_words::say_key(mac), here) << mac;
    // A sound is named by the desktop sound it plays; an unknown one as stored.
    EXPECT_EQ(desktop_words::say_sound("Tink"), "Message");
    EXPECT_EQ(desktop_words::say_sound("Frog"), "Warning");
    EXPECT_EQ(desktop_words::say_sound("Custom"), "Custom");
    EXPECT_EQ(desktop_words::say_platform("linux"), "Linux");
    EXPECT_EQ(desktop_words::say_platform(" MacOS"), "Mac");
    EXPECT_EQ(desktop_words::say_platform("plan9"), "plan9");
}

// What the pages learn of the desktop, and an error sentence on its way to a
// page, both through the dispatcher as a page calls it.
TEST(DesktopWords, PagesLearnLinuxAndErrorSentencesReachThemWithItsWords) {
    testsupport::SettingsEnv env;
    EXPECT_EQ(call_main(env, "get_platform").value, "linux");
    EXPECT_EQ(call_main(env, "get_app_info").value.value("platform", ""), "linux");
    EXPECT_EQ(data::app_info()["platform"], "linux");

    std::mutex lock;
    auto& store = commands_inline::dictionary_store();
    store.lock = &lock;
    store.load_from = [](const std::filesystem::path&) {
        return WordsOJson::array({WordsOJson{{"word", "one"}, {"source", "manual"}}});
    };
    store.save_to = [](const std::filesystem::path&, const WordsOJson&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("No room left on this Mac"));
    };
    store.load_tombstones_from = [](const std::filesystem::path&) { return commands_inline::Tombstones{}; };
    store.save_tombstones_to = [](const std::filesystem::path&,
                                  const commands_inline::Tombstones&) -> std::expected<void, std::string> { return {}; };
    const auto failed = call_main(env, "remove_dictionary_entry", {{"word", "one"}});
    commands_inline::dictionary_store() = {};
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "No room left on this computer");
}

}  // namespace desktop_words_test
