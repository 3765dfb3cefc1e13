// The commands the dispatcher serves itself, called as a page calls them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>

#include "app_session.h"
#include "commands.h"
#include "commands_inline.h"
#include "platform/launcher.h"
#include "support/settings_env.h"
#include "tray.h"

namespace commands_inline_test {

namespace fs = std::filesystem;
namespace fw = platform::framework;
using OJson = commands::Json;
using testsupport::SettingsEnv;

namespace {

// Holds one command's reply, copied out of the responder's answer. It starts as a failure with a
// null value, and call_inline hands it back in that state when no answer comes in time.
struct InlineAnswer {
    bool ok = false;
    OJson value;
};

// Runs one command through the real dispatcher and waits for its reply, so a test can read it like
// a plain function call. A command that dispatch does not take fails the test here, whatever its
// answer.
InlineAnswer call_inline(SettingsEnv& env, const std::string& command, OJson args = OJson::object()) {
    fw::Invoke c;
    c.command = command;
    c.args = std::move(args);
    c.window = "main";
    // The dictionary's commands answer from the blocking pool.
    auto answered = std::make_shared<std::promise<fw::Responder::Answer>>();
    auto answer = answered->get_future();
    // The callback holds its own share of the promise. If an answer comes only after the wait
    // below has given up and this function has returned, it still has a live promise to write to.
    c.responder = fw::Responder([answered](fw::Responder::Answer a) { answered->set_value(std::move(a)); });
    EXPECT_TRUE(commands::dispatch(env.app, std::move(c)));
    InlineAnswer out;
    // The wait is bounded because a responder that is never called would otherwise hang the whole
    // test run. The failure names the command, as many tests come through here.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << command << " did not answer";
        return out;
    }
    const auto a = answer.get();
    out.ok = a.ok;
    out.value = a.value;
    return out;
}

// The dictionary's files as the dictionary module keeps them: a JSON array
// in dictionary.json and an object in dictionary.removed.json. Writes can
// be made to fail.
struct FileDictionary {
    // The store gets only a pointer to this mutex, so a test can try the lock itself after a
    // command and see whether it was given back.
    std::mutex lock;
    // The hooks read both flags at the moment of each write, so a test can switch them between two
    // calls without installing again.
    bool fail_save = false, fail_tombstones = false;
    // Counts attempts to write dictionary.json, refused ones included. Writes of the tombstone
    // file are not counted.
    int saves = 0;

    // Works on a copy because replace_extension changes the path in place. It also supplies the
    // dot: dictionary.json becomes dictionary.removed.json in the same folder.
    static fs::path tombstone_path(const fs::path& dictionary) {
        fs::path p = dictionary;
        return p.replace_extension("removed.json");
    }

    // Fills the shared store with the lock and the four file hooks. It leaves load, propose and
    // add alone, so a test that needs those sets them itself after this call.
    void install() {
        auto& s = commands_inline::dictionary_store();
        s.lock = &lock;
        // Parsing runs with exceptions off, so unreadable text gives a discarded value instead of
        // a throw. That is not an array, and the dictionary then counts as empty.
        s.load_from = [](const fs::path& p) {
            auto parsed = OJson::parse(testsupport::read_file(p), nullptr, false);
            return parsed.is_array() ? parsed : OJson::array();
        };
        // On a refusal the file keeps its former content, since the flag is checked before
        // anything is written.
        s.save_to = [this](const fs::path& p, const OJson& entries) -> std::expected<void, std::string> {
            ++saves;
            if (fail_save) return std::unexpected(std::string("Permission denied (os error 13)"));
            testsupport::write_file(p, entries.dump(2));
            return {};
        };
        // Takes the dictionary's path, not the tombstone file's, and derives the second from the
        // first, as the saving hook below does. Anything but a JSON object reads as no tombstones.
        s.load_tombstones_from = [](const fs::path& p) {
            commands_inline::Tombstones t;
            auto parsed = OJson::parse(testsupport::read_file(tombstone_path(p)), nullptr, false);
            if (parsed.is_object())
                for (auto& [k, v] : parsed.items()) t[k] = v.get<int64_t>();
            return t;
        };
        s.save_tombstones_to = [this](const fs::path& p,
                                      const commands_inline::Tombstones& t) -> std::expected<void, std::string> {
            if (fail_tombstones) return std::unexpected(std::string("No space left on device (os error 28)"));
            OJson j = OJson::object();
            for (auto& [k, v] : t) j[k] = v;
            testsupport::write_file(tombstone_path(p), j.dump());
            return {};
        };
    }
    // The store outlives this object while its hooks hold this object's address and its mutex, so
    // the store must be emptied before they go. Declared after the SettingsEnv in each test, the
    // dictionary is also destroyed before it.
    ~FileDictionary() { commands_inline::dictionary_store() = {}; }
};

// Each inner pair starts with a string, so the JSON library reads the braces as an object and not
// as a list of lists. Source and time are fixed, which leaves the word as the only difference
// between entries.
OJson entry(const std::string& word) {
    return OJson{{"word", word}, {"source", "manual"}, {"created_at", "2026-01-01T10:00:00+00:00"}};
}

// Reduces a dictionary to its words in stored order, so the comparisons check order as well as
// content. It expects a list of entries; the text of a failed answer would throw here.
std::vector<std::string> words(const OJson& list) {
    std::vector<std::string> out;
    for (auto& e : list) out.push_back(e["word"].get<std::string>());
    return out;
}

// Takes the place of the desktop's launcher and notes each request instead of starting a program.
// Opening and revealing go to separate lists, so a test can tell which of the two a command chose.
// The mutex is there because a command may run on another thread than the test.
class RecordingLauncher : public platform::launcher::Launcher {
public:
    std::expected<void, std::string> open(const std::string& url) override {
        std::lock_guard lock(m);
        opened.push_back(url);
        return {};
    }
    void reveal(const std::string& file) override {
        std::lock_guard lock(m);
        revealed.push_back(file);
    }
    std::mutex m;
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
};

}  // namespace

TEST(InlineCommands, RecentDictationsComeFromMemoryNewestFirstUpToTheLimit) {
    SettingsEnv env;
    // With no history yet the answer is an empty list, not null or an error.
    EXPECT_EQ(call_inline(env, "get_recent_dictations", {{"limit", 8}}).value, OJson::array());
    env.state->history = {"newest", "middle", "oldest"};
    // history.json is not read: a different file on disk changes nothing.
    testsupport::write_file(env.home.data() / "history.json", R"(["from disk"])");
    struct Case {
        int limit;
        OJson expected;
    };
    const Case cases[] = {
        {0, OJson::array()},
        {2, OJson{"newest", "middle"}},
        {50, OJson{"newest", "middle", "oldest"}},
    };
    // A limit above the number of items is no error: 50 asked of three items gives all three.
    for (const auto& c : cases) {
        auto a = call_inline(env, "get_recent_dictations", {{"limit", c.limit}});
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.value, c.expected) << c.limit;
    }
    // A negative limit is refused, unlike 0, which is answered with an empty list.
    EXPECT_FALSE(call_inline(env, "get_recent_dictations", {{"limit", -1}}).ok);
}

TEST(InlineCommands, RemovingAWordTakesEveryAsciiCaseFormAndLeavesATombstone) {
    SettingsEnv env;
    FileDictionary dict;
    dict.install();
    const fs::path file = env.home.data() / "dictionary.json";
    // Five entries, of which the trimmed request "hello" matches two, "Hello" and "HELLO". The
    // other three must keep their order.
    testsupport::write_file(file, OJson{entry("Hello"), entry("Éclair"), entry("HELLO"), entry("world"), entry(" hello")}
                                      .dump());
    auto a = call_inline(env, "remove_dictionary_entry", {{"word", "  hello \n"}});
    ASSERT_TRUE(a.ok) << a.value;
    // The stored word is not trimmed: " hello" stays.
    EXPECT_EQ(words(a.value), (std::vector<std::string>{"Éclair", "world", " hello"}));
    // The answer must be what was stored, so the file is read back and compared with it.
    EXPECT_EQ(words(OJson::parse(testsupport::read_file(file))), words(a.value));
    auto tombs = OJson::parse(testsupport::read_file(env.home.data() / "dictionary.removed.json"));
    // Two entries went but only one tombstone is left, since both forms fold to the same
    // lower-case key.
    ASSERT_EQ(tombs.size(), 1u);
    ASSERT_TRUE(tombs.contains("hello"));
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The tombstone's value is the time of removal in whole seconds since the epoch. The margin of
    // a minute allows for a slow run between the command and this reading of the clock.
    EXPECT_NEAR(static_cast<double>(tombs["hello"].get<int64_t>()), static_cast<double>(now), 60.0);

    // Only ASCII letters compare without case.
    a = call_inline(env, "remove_dictionary_entry", {{"word", "éclair"}});
    EXPECT_EQ(words(a.value), (std::vector<std::string>{"Éclair", "world", " hello"}));
}

TEST(InlineCommands, RemovingAnAbsentWordWritesNothing) {
    SettingsEnv env;
    FileDictionary dict;
    dict.install();
    testsupport::write_file(env.home.data() / "dictionary.json", OJson{entry("kept")}.dump());
    auto a = call_inline(env, "remove_dictionary_entry", {{"word", "missing"}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(words(a.value), std::vector<std::string>{"kept"});
    // An unchanged answer alone would not show this: rewriting the same list would leave the same
    // words. The counter shows that no save was even tried.
    EXPECT_EQ(dict.saves, 0);
    EXPECT_FALSE(fs::exists(env.home.data() / "dictionary.removed.json"));
    // No file at all reads as empty.
    fs::remove(env.home.data() / "dictionary.json");
    EXPECT_EQ(call_inline(env, "remove_dictionary_entry", {{"word", "x"}}).value, OJson::array());
}

TEST(InlineCommands, FailedDictionaryWritesAnswerTheirTextAndGiveTheLockBack) {
    SettingsEnv env;
    FileDictionary dict;
    dict.install();
    const fs::path file = env.home.data() / "dictionary.json";
    testsupport::write_file(file, OJson{entry("one"), entry("two")}.dump());

    // The dictionary is written before the tombstones, and the two halves of this test fail one
    // write each. With the first write refused, the command stops and no tombstone file appears.
    dict.fail_save = true;
    auto a = call_inline(env, "remove_dictionary_entry", {{"word", "one"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(env.home.data() / "dictionary.removed.json"));
    // A command that returned early with the mutex still held would make this fail. The unlock
    // right after matters too, because the next removal needs the same mutex.
    ASSERT_TRUE(dict.lock.try_lock());
    dict.lock.unlock();

    dict.fail_save = false;
    dict.fail_tombstones = true;
    // The same word can be removed again because the refused save left "one" in the file. This
    // time the dictionary is written and only the tombstones fail.
    a = call_inline(env, "remove_dictionary_entry", {{"word", "one"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "No space left on device (os error 28)");
    // The word is gone from the dictionary but has no tombstone.
    EXPECT_EQ(words(OJson::parse(testsupport::read_file(file))), std::vector<std::string>{"two"});
    EXPECT_FALSE(fs::exists(env.home.data() / "dictionary.removed.json"));
    ASSERT_TRUE(dict.lock.try_lock());
    dict.lock.unlock();
}

TEST(InlineCommands, TermKeysJoinWhiteSpaceSeparatedPartsInAsciiLowerCase) {
    // The no-break space counts as white space, and together with the plain space after it makes
    // one separator. White space at either end adds nothing.
    EXPECT_EQ(commands_inline::term_key("  New\u00a0 York\tCity "), "new york city");
    // The two bytes are the UTF-8 form of the capital É, which stays as it is. The literal is
    // split in two because the c of "clair" is a hex digit and would be read as part of the
    // escape.
    EXPECT_EQ(commands_inline::term_key("ÉCLAIR"), "\xc3\x89" "clair");
    EXPECT_EQ(commands_inline::term_key(""), "");
}

TEST(InlineCommands, DictionaryEditsWithoutTheDictionaryFailInWords) {
    SettingsEnv env;
    // Leaves every hook unset, the state before a dictionary is installed. Each command must still
    // answer, with its own name in the text.
    commands_inline::dictionary_store() = {};
    for (const char* command : {"add_dictionary_entry", "remove_dictionary_entry", "restore_dictionary_entry"}) {
        auto a = call_inline(env, command, {{"word", "x"}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, std::string(command) + " failed unexpectedly");
    }
}

TEST(InlineCommands, AddAndRestoreGoThroughTheDictionary) {
    SettingsEnv env;
    FileDictionary dict;
    dict.install();
    std::vector<std::pair<std::string, std::optional<std::string>>> proposed, added;
    auto& s = commands_inline::dictionary_store();
    // Returns a word that no call below asks for, so an answer holding "stored" can only have come
    // from this hook.
    s.load = [] { return OJson{entry("stored")}; };
    s.propose = [&](const std::string& w, const std::optional<std::string>& m) { proposed.emplace_back(w, m); };
    s.add = [&](const std::string& w, const std::optional<std::string>& m) -> std::expected<OJson, std::string> {
        // Recorded before the refusal, so the failed restore of "bad" is counted as well: two
        // calls, one of them refused.
        added.emplace_back(w, m);
        if (w == "bad") return std::unexpected(std::string("Read-only file system (os error 30)"));
        return OJson{entry(w)};
    };
    // A null misheard form reaches the hook as an empty optional, not as an empty string; the
    // check on the first proposal below relies on that.
    auto a = call_inline(env, "add_dictionary_entry", {{"word", "Tovira"}, {"misheardAs", nullptr}});
    ASSERT_TRUE(a.ok);
    // The word waits behind its Undo card: the answer is the dictionary as stored.
    EXPECT_EQ(words(a.value), std::vector<std::string>{"stored"});
    a = call_inline(env, "restore_dictionary_entry", {{"word", "Kelvor"}, {"misheardAs", "kelver"}});
    EXPECT_EQ(words(a.value), std::vector<std::string>{"Kelvor"});
    // Here the misheard form is left out altogether, and the command still gets as far as the
    // hook, whose error text comes back unchanged.
    a = call_inline(env, "restore_dictionary_entry", {{"word", "bad"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Read-only file system (os error 30)");
    ASSERT_EQ(proposed.size(), 1u);
    EXPECT_EQ(proposed[0].first, "Tovira");
    EXPECT_FALSE(proposed[0].second);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].second, std::optional<std::string>("kelver"));

    // What the card would not take is refused at once, in words; a misheard
    // form is judged trimmed, as the card keeps it.
    const std::string control = "can\u2019t hold a line break, a tab or another control character.";
    a = call_inline(env, "add_dictionary_entry", {{"word", "Tal\nlinn"}, {"misheardAs", nullptr}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "A dictionary word " + control);
    a = call_inline(env, "add_dictionary_entry", {{"word", "Tallinn"}, {"misheardAs", "tal\tlin"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "The misheard form " + control);
    // Only the refusal is checked for an overlong word, not its wording.
    a = call_inline(env, "add_dictionary_entry", {{"word", std::string(2001, 'x')}, {"misheardAs", nullptr}});
    EXPECT_FALSE(a.ok);
    // The line break sits at the end and is trimmed away before the check, whereas the tab inside
    // "tal\tlin" above is not. The count of two proposals then shows that none of the three
    // refused words reached the hook.
    a = call_inline(env, "add_dictionary_entry", {{"word", "Tallinn"}, {"misheardAs", " tallin\n"}});
    EXPECT_TRUE(a.ok);
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_EQ(proposed[1].first, "Tallinn");
}

TEST(InlineCommands, ClearingHistoryAndRecordingsByScope) {
    struct Case {
        std::string scope;
        bool ok;
        std::string answer;
        bool recordings_left, history_left;
    };
    const Case cases[] = {
        {"recordings", true, "Deleted 2 recordings.", false, true},
        {"history", true, "Deleted 3 dictations.", true, false},
        {"all", true, "Deleted 2 recordings and 3 dictations.", false, false},
        {"All", false, R"(unknown scope "All" (recordings | history | all))", true, true},
        {"", false, R"(unknown scope "" (recordings | history | all))", true, true},
        {"a\"b\\c\n", false, R"(unknown scope "a\"b\\c\n" (recordings | history | all))", true, true},
    };
    // Each case gets a fresh environment, since a scope that clears something would leave nothing
    // for the next one to count.
    for (const auto& c : cases) {
        SettingsEnv env;
        const fs::path data = env.home.data();
        testsupport::write_file(data / "audio" / "1.wav", "x");
        testsupport::write_file(data / "audio" / "2.wav", "x");
        // Four lines, one of them blank, count as three dictations. The list in memory holds two,
        // so the "3" in the answer shows that the log was counted and not the list.
        testsupport::write_file(data / "dictation.jsonl", "{\"a\":1}\n\n{\"a\":2}\n{\"a\":3}\n");
        testsupport::write_file(data / "history.json", R"(["one","two"])");
        env.state->history = {"one", "two"};
        // Forgets the calls made during the setup, so the menu count below belongs to the command
        // alone.
        env.clear_calls();

        auto a = call_inline(env, "clear_history_and_recordings", {{"scope", c.scope}});
        EXPECT_EQ(a.ok, c.ok) << c.scope;
        // Scopes match exactly, case included. A refused scope is quoted back with its quotes,
        // backslashes and line breaks escaped, which keeps the message on one line.
        EXPECT_EQ(a.value, c.answer) << c.scope;
        EXPECT_EQ(fs::exists(data / "audio" / "1.wav"), c.recordings_left) << c.scope;
        EXPECT_EQ(env.state->history.size(), c.history_left ? 2u : 0u) << c.scope;
        EXPECT_EQ(testsupport::read_file(data / "dictation.jsonl").empty(), !c.history_left) << c.scope;
        // A cleared history.json must still parse, as an empty list, while the cleared log is a
        // file with no bytes at all.
        EXPECT_EQ(OJson::parse(testsupport::read_file(data / "history.json")).size(), c.history_left ? 2u : 0u);
        // Only a cleared history changes the menu and tells the pages.
        EXPECT_EQ(env.count("refresh_menu"), c.history_left ? 0 : 1) << c.scope;
        EXPECT_EQ(env.events_named("history-changed").size(), c.history_left ? 0u : 1u) << c.scope;
        if (c.ok && !c.history_left) {
            EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[data] cleared 2 history items, 3 log entries"));
        }
    }
}

TEST(InlineCommands, ClearingAnEmptyHistoryCountsNothingAndAFailedWriteStops) {
    SettingsEnv env;
    auto a = call_inline(env, "clear_history_and_recordings", {{"scope", "history"}});
    EXPECT_EQ(a.value, "Deleted 0 dictations.");
    // Clearing makes the log if there was none: an empty file stands there afterwards.
    EXPECT_TRUE(fs::exists(env.home.data() / "dictation.jsonl"));

    // history.json cannot be written (a folder stands in its place): the
    // recordings of "all" are gone, the log and the list in memory stay.
    SettingsEnv broken;
    const fs::path data = broken.home.data();
    testsupport::write_file(data / "audio" / "1.wav", "x");
    testsupport::write_file(data / "dictation.jsonl", "{\"a\":1}\n");
    // The folder has a child, so it can neither be written as a file nor be removed as an empty
    // folder.
    fs::create_directories(data / "history.json" / "inside");
    broken.state->history = {"kept"};
    broken.clear_calls();
    a = call_inline(broken, "clear_history_and_recordings", {{"scope", "all"}});
    EXPECT_FALSE(a.ok);
    // Shows the order of the work for "all": the recordings go first, and what was already deleted
    // is not brought back when the history fails.
    EXPECT_FALSE(fs::exists(data / "audio" / "1.wav"));
    EXPECT_EQ(testsupport::read_file(data / "dictation.jsonl"), "{\"a\":1}\n");
    EXPECT_EQ(broken.state->history, std::vector<std::string>{"kept"});
    EXPECT_EQ(broken.count("refresh_menu"), 0);
}

// Something other than a file at the log's place (a pipe nobody writes to,
// a folder) is neither waited on nor touched: each command answers as for an
// empty log, at once. A command that does wait on the pipe is let go after a
// bound (the pipe opened from both ends), so the test fails instead of hanging.
TEST(InlineCommands, APipeOrFolderAtTheDictationLogIsNeitherWaitedOnNorTouched) {
    struct Case {
        std::string command;
        OJson args;
        std::string answer;
    };
    const Case cases[] = {
        {"get_latency_traces", OJson::object(), "[]"},
        {"get_data_usage", OJson::object(), "0 dictations, 0 bytes"},
        {"clear_history_and_recordings", {{"scope", "history"}}, "\"Deleted 0 dictations.\""},
    };
    for (const bool pipe : {true, false}) {
        for (const auto& c : cases) {
            const std::string what = c.command + (pipe ? " on a pipe" : " on a folder");
            SettingsEnv env;
            const fs::path log = env.home.data() / "dictation.jsonl";
            // Neither mkfifo nor the log's own path makes missing parent folders, so the data
            // folder must exist first.
            fs::create_directories(log.parent_path());
            if (pipe) ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
            else fs::create_directories(log / "inside");

            // The command runs on a second thread so that this one stays free to watch the clock
            // and release the pipe.
            auto answered = std::async(std::launch::async, [&] { return call_inline(env, c.command, c.args); });
            bool waited = false;
            // Ten seconds is well under the thirty that call_inline waits, so a stuck command is
            // released before that wait gives up too.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (answered.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (std::chrono::steady_clock::now() < deadline) continue;
                waited = true;
                // On Linux, opening a pipe for both reading and writing does not block and gives a
                // waiting reader its missing writer; closing it then lets that reader see the end
                // of the file. The loop repeats this in case the command opens the pipe again. On
                // a folder the open fails and nothing is closed.
                const int end = ::open(log.c_str(), O_RDWR | O_NONBLOCK);
                if (end >= 0) ::close(end);
            }
            EXPECT_FALSE(waited) << what << " waited on the pipe";
            const InlineAnswer a = answered.get();
            EXPECT_TRUE(a.ok) << what;
            // The answer is compared as JSON text, which is why the expected sentence of the
            // clearing command carries its own quotes.
            std::string got = a.value.dump();
            // The usage answer is reduced to the two fields that depend on the log. A missing
            // field shows as -1, which cannot pass for the expected 0.
            if (c.command == "get_data_usage")
                got = fmt::format("{} dictations, {} bytes", a.value.value("dictations", -1),
                                  a.value.value("dictationLogBytes", -1));
            EXPECT_EQ(got, c.answer) << what;

            struct stat st {};
            // Looks at the entry itself without opening it, so the check cannot block on the pipe,
            // and a link put in its place would not pass.
            ASSERT_EQ(::lstat(log.c_str(), &st), 0) << what;
            EXPECT_TRUE(pipe ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)) << what << " replaced it";
            if (!pipe) EXPECT_TRUE(fs::is_directory(log / "inside")) << what;
        }
    }
}

TEST(InlineCommands, TheDictationLogIsMadeOnOpenAndShownInTheFileManager) {
    SettingsEnv env;
    auto launcher = std::make_shared<RecordingLauncher>();
    platform::launcher::set_system_for_tests(launcher);
    const fs::path log = env.home.data() / "dictation.jsonl";

    auto path = call_inline(env, "get_dictation_log_path");
    ASSERT_TRUE(path.ok);
    EXPECT_EQ(path.value, log.string());
    // Asking for the path only reports it; the file first appears when the log is opened below.
    EXPECT_FALSE(fs::exists(log));

    auto opened = call_inline(env, "open_dictation_log");
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(opened.value, log.string());
    EXPECT_TRUE(fs::exists(log));
    // The log is shown in its folder, not opened in a program, so the list of opened items must
    // stay empty.
    EXPECT_EQ(launcher->revealed, std::vector<std::string>{log.string()});
    EXPECT_TRUE(launcher->opened.empty());

    // A log that cannot be made answers the system's text.
    fs::remove(log);
    // Without write permission on the folder no new file can be made in it. The permission is put
    // back right after the call, before any check, so the folder is usable again whatever the
    // outcome.
    fs::permissions(env.home.data(), fs::perms::owner_write, fs::perm_options::remove);
    auto refused = call_inline(env, "open_dictation_log");
    fs::permissions(env.home.data(), fs::perms::owner_write, fs::perm_options::add);
    // Root is not held back by permission bits and can still make the file, so the refusal is
    // expected of other users only.
    if (::geteuid() != 0) {
        EXPECT_FALSE(refused.ok);
        // The first letter is left out so that the match does not depend on its case.
        EXPECT_NE(refused.value.get<std::string>().find("ermission denied"), std::string::npos) << refused.value;
    }
}

TEST(InlineCommands, TheTranscriptionsFolderIsMadeAndOpened) {
    SettingsEnv env;
    auto launcher = std::make_shared<RecordingLauncher>();
    platform::launcher::set_system_for_tests(launcher);
    auto a = call_inline(env, "open_transcriptions_folder");
    ASSERT_TRUE(a.ok);
    // This command answers null on success, unlike open_dictation_log, which answers the path.
    EXPECT_TRUE(a.value.is_null());
    const fs::path dir = env.home.data() / "transcriptions";
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(launcher->opened, std::vector<std::string>{dir.string()});
}

TEST(InlineCommands, CommandModeStatusReadsTheFlag) {
    SettingsEnv env;
    // With no hook set, the status must read as false and not fail.
    app::session_hooks() = {};
    EXPECT_EQ(call_inline(env, "command_mode_status").value, false);
    bool on = true;
    app::session_hooks().command_mode_active = [&] { return on; };
    EXPECT_EQ(call_inline(env, "command_mode_status").value, true);
    // The hook refers to a local variable of this test, so it must be cleared before the test
    // returns.
    app::session_hooks() = {};
}

}  // namespace commands_inline_test
