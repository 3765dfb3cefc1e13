// The user dictionary's files: their exact form, the lenient reader, adding
// and removing under the lock, tombstones, and what reaches the engines.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include "commands_inline.h"
#include "continuation.h"
#include "dictionary.h"
#include "finalize/exit_hooks.h"
#include "finalize/neighbours.h"
#include "hooks.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace dictionary_test {

namespace fs = std::filesystem;
using dictionary::DictEntry;
using dictionary::DictSource;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Keeps the order of the entries, so comparing the result checks the sorting as well as the words.
std::vector<std::string> words_of(const std::vector<DictEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.word);
    return out;
}

// The fixed default time keeps entries built in memory independent of the clock.
DictEntry entry(std::string word, std::string created = "2026-01-01T10:00:00+01:00") {
    DictEntry e;
    e.word = std::move(word);
    e.created_at = std::move(created);
    return e;
}

// Matches the start of the name only, since what follows "unreadable-" differs from file to file.
// The folder must exist, or the iterator throws; the order of the result is not defined.
std::vector<fs::path> set_aside_files(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> out;
    for (const auto& f : fs::directory_iterator(dir))
        if (f.path().filename().string().rfind(name + ".unreadable-", 0) == 0) out.push_back(f.path());
    return out;
}

// The dispatcher's dictionary slots filled by the module, emptied again.
struct Installed {
    // Needed by tests that go through remove_entry or the entry count, which reach the module
    // through these slots.
    Installed() { dictionary::install(); }
    // The slots are global to the process, so what is left in them would leak into the next test.
    // Declare this after the temporary home, so that the slots are emptied before the folder goes.
    ~Installed() {
        commands_inline::dictionary_store() = {};
        finalize::neighbours::reset();
        finalize::exit_hooks::reset();
        hooks::slots().dictionary_entry_count = nullptr;
    }
};

}  // namespace

TEST(DictionaryFile, ReadsAndWritesTheSameBytes) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "dictionary.json";
    // Non-ASCII stays as it is, quotes and controls are escaped.
    const std::string text = R"([
  {
    "word": "Kubernetes",
    "misheard_as": "cooper net ease",
    "source": "learned",
    "created_at": "2026-03-04T10:15:30.123456+01:00"
  },
  {
    "word": "Zoë \"Q\"\tTallinn",
    "source": "manual",
    "created_at": "2026-03-04T10:15:31+01:00"
  }
])";
    write_file(file, text);
    auto entries = dictionary::load_from(file);
    // Asserted because the entries are read by index below.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].misheard_as, "cooper net ease");
    EXPECT_EQ(entries[0].source, DictSource::Learned);
    EXPECT_EQ(entries[1].word, "Zoë \"Q\"\tTallinn");
    EXPECT_FALSE(entries[1].misheard_as);

    // Neither folder above the copy exists, so saving has to create both.
    const fs::path copy = dir.path() / "nested" / "deeper" / "dictionary.json";
    ASSERT_TRUE(dictionary::save_to(copy, entries));
    // Equality of the bytes fixes the layout: two spaces of indent, the order of the keys, no
    // misheard_as key when there is none, and no line feed at the end.
    EXPECT_EQ(read_file(copy), text);

    ASSERT_TRUE(dictionary::save_to(copy, {}));
    // A list with nothing in it takes two characters, with no line break inside.
    EXPECT_EQ(read_file(copy), "[]");
}

TEST(DictionaryFile, TheReaderIsLenientOnlyWhereItMayBe) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "dictionary.json";
    // Appended to several cases to give them a time, so that those without it test the time the
    // reader fills in.
    const std::string at = R"("created_at":"2026-01-01T00:00:00+00:00")";
    struct Case {
        std::string text;
        std::vector<std::string> words;  // empty: the whole file reads as empty
        std::optional<std::string> misheard = std::nullopt;
        DictSource source = DictSource::Manual;
    };
    // An entry may be an object or an array of word, misheard form, source and time, where missing
    // items at the end take defaults. Unknown keys are skipped, and a source may also be an object
    // with one null member. A known key given twice is refused even with the same value, as are
    // text after the list, a fifth item and a null time, though a null misheard form is fine. One
    // bad entry empties the whole result: "ok" in the first refused case is lost along with its
    // neighbour.
    const Case cases[] = {
        {R"([{"word":"a","misheard_as":null,"source":"manual",)" + at + "}]", {"a"}},
        {R"([{"word":"a","source":{"learned":null},)" + at + "}]", {"a"}, std::nullopt, DictSource::Learned},
        {R"([{"word":"a","extra":[1,{"x":2}],"misheard_as":"ay",)" + at + "}]", {"a"}, "ay"},
        {R"([["Tallinn"]])", {"Tallinn"}},
        {R"([["a", "ay", "learned", "2026-01-01T00:00:00Z"]])", {"a"}, "ay", DictSource::Learned},
        {R"([["a", null, "learned"]])", {"a"}, std::nullopt, DictSource::Learned},
        {"[{\"word\":\"a\"}]  \n", {"a"}},
        // Everything else makes the whole file empty.
        {R"([{"word":"ok"},{"word":"a","source":"auto"}])", {}},
        {R"([{"word":"a","word":"b"}])", {}},
        {R"([{"word":"a","source":"manual","source":"manual"}])", {}},
        {R"([{"misheard_as":"x"}])", {}},
        {R"([["a", null, "manual", "2026-01-01T00:00:00Z", "more"]])", {}},
        {R"([[]])", {}},
        {R"([{"word":3}])", {}},
        {R"([{"word":"a"}] x)", {}},
        {R"({"word":"a"})", {}},
        {R"([{"word":"a","created_at":null}])", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        auto got = dictionary::load_from(file);
        EXPECT_EQ(words_of(got), c.words) << c.text;
        // Nothing more to check where no entry is expected; the second test keeps got[0] from
        // being read when a case has already failed.
        if (c.words.empty() || got.empty()) continue;
        EXPECT_EQ(got[0].misheard_as, c.misheard) << c.text;
        EXPECT_EQ(got[0].source, c.source) << c.text;
        // A missing creation time is now, in the local RFC 3339 form.
        EXPECT_TRUE(continuation::parse_rfc3339(got[0].created_at)) << c.text << " " << got[0].created_at;
        // Only for cases that give no time themselves, either under its key or as an array item
        // ending in 00Z. The filled-in time must carry a numeric offset and not the letter Z.
        if (c.text.find("00Z") == std::string::npos && c.text.find("created_at") == std::string::npos)
            EXPECT_EQ(got[0].created_at.find('Z'), std::string::npos) << c.text;
    }
    // A missing file is simply an empty dictionary.
    EXPECT_TRUE(dictionary::load_from(dir.path() / "missing.json").empty());
}

TEST(DictionaryAdd, ReplacesTheSameWordInAnyAsciiCaseAndSortsByLowercase) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "dictionary.json";
    // Added out of order and in mixed case, so the order found in the file is the work of add_to.
    for (const char* w : {"cherry", "Banana", "apple", "Kubernetes", "STRASSE", "Ärger", "äpfel", "Zebra"})
        ASSERT_TRUE(dictionary::add_to(file, w, std::nullopt, DictSource::Learned));
    // Unicode lowercase, compared byte by byte: "äpfel" before "ärger".
    EXPECT_EQ(words_of(dictionary::load_from(file)),
              (std::vector<std::string>{"apple", "Banana", "cherry", "Kubernetes", "STRASSE", "Zebra", "äpfel", "Ärger"}));

    // Trimmed and folded, this is the same word as "Kubernetes". The entry is replaced as a whole,
    // so its spelling, misheard form and source all become the new ones.
    auto added = dictionary::add_to(file, "  kubernetes \n", "cooper net ease", DictSource::Manual);
    ASSERT_TRUE(added);
    // Only ASCII letters fold: Straße is a word of its own.
    added = dictionary::add_to(file, "Straße", "   ", DictSource::Manual);
    ASSERT_TRUE(added);
    added = dictionary::add_to(file, "apple", "  an apple ", DictSource::Manual);
    ASSERT_TRUE(added);
    const auto stored = dictionary::load_from(file);
    // The list returned is the one now in the file, so callers need not load it again.
    EXPECT_EQ(*added, stored);
    // Sorting folds more letters than matching does. "strasse" comes before "straße" because "s"
    // is 0x73 and "ß" starts with 0xC3, and for the same reason both words with "ä" follow
    // "Zebra".
    EXPECT_EQ(words_of(stored), (std::vector<std::string>{"apple", "Banana", "cherry", "kubernetes", "STRASSE",
                                                          "Straße", "Zebra", "äpfel", "Ärger"}));
    // A misheard form is kept with its spaces, unlike the word, but one made only of spaces counts
    // as none, as entry 5 shows.
    EXPECT_EQ(stored[0].misheard_as, "  an apple ");
    EXPECT_EQ(stored[3].misheard_as, "cooper net ease");
    EXPECT_EQ(stored[3].source, DictSource::Manual);
    EXPECT_FALSE(stored[5].misheard_as);

    // A blank word writes nothing.
    const std::string before = read_file(file);
    // A blank word is no error: the call succeeds and returns the list as it stands.
    auto blank = dictionary::add_to(file, " \t ", "x", DictSource::Manual);
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, stored);
    EXPECT_EQ(read_file(file), before);
}

// Control characters and the length are two separate faults, and the length is counted in
// characters, not bytes.
TEST(DictionaryWords, OneWordOnOneLineOfAtMost2000Characters) {
    using dictionary::WordFault;
    struct Case {
        const char* name;
        std::string text;
        std::optional<WordFault> fault;
    };
    const std::string longest(dictionary::kMaxWordChars, 'x');
    std::string accents;
    // Each of these takes two bytes in UTF-8, so a limit counted in bytes would refuse the text at
    // half its allowed length.
    for (std::size_t i = 0; i < dictionary::kMaxWordChars; ++i) accents += "\u00e9";
    // The right-to-left mark U+200F is allowed because names in such scripts may need it, while
    // the override U+202E counts as a control. The NUL case passes its length of 8, or the string
    // would end after "Tal". In the last case both faults apply and the control is the one
    // returned, so the order of the two checks matters.
    const Case cases[] = {
        {"a name", "Kubernetes", std::nullopt},
        {"spaces, letters of any script, emoji and the direction marks",
         "Stra\u00dfe \u05e9\u05dc\u05d5\u05dd\u200f \U0001F642", std::nullopt},
        {"2000 characters of 4000 bytes", accents, std::nullopt},
        {"2000 characters", longest, std::nullopt},
        {"line feed", "Tal\nlinn", WordFault::Control},
        {"carriage return", "Tal\rlinn", WordFault::Control},
        {"tab", "Tal\tlinn", WordFault::Control},
        {"line separator", "Tal\u2028linn", WordFault::Control},
        {"paragraph separator", "Tal\u2029linn", WordFault::Control},
        {"next line", "Tal\u0085linn", WordFault::Control},
        {"NUL", std::string("Tal\0linn", 8), WordFault::Control},
        {"escape", "Tal\x1b[2Jlinn", WordFault::Control},
        {"direction override", "Tal\u202Elinn", WordFault::Control},
        {"bytes that are not UTF-8", "Tal\xFFlinn", WordFault::Control},
        {"2001 characters", longest + "x", WordFault::TooLong},
        {"too long and a line break: the control counts", longest + "\n", WordFault::Control},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dictionary::word_fault(c.text), c.fault);
    }
}

// The file's own add refuses such a word, or misheard form, and writes
// nothing; words an older build stored with line breaks still read and are
// kept by the next add, so the user can see and remove them.
TEST(DictionaryWords, AnAddRefusesThemAndTheFileKeepsOlderOnes) {
    testsupport::TempDir dir;
    testsupport::LogCapture logs;
    const fs::path file = dir.path() / "dictionary.json";
    // In the raw string \n and \t are JSON escapes, so the loaded word holds a real line feed and
    // the misheard form a real tab.
    write_file(file, R"([{"word": "New\nYork", "misheard_as": "new\tyork", "source": "learned",)"
                     R"( "created_at": "2026-01-01T10:00:00+01:00"}])");
    const std::string before = read_file(file);
    struct Case {
        const char* name;
        std::string word;
        std::optional<std::string> misheard;
        std::string error;
    };
    // Trimming removes the outer spaces of the first word but not the line feed inside it. The
    // misheard form is checked as given, so a line feed at its very end is refused, although the
    // same ending on a word is trimmed away and accepted further down.
    const Case cases[] = {
        {"a line break inside", " Tal\nlinn ", std::nullopt,
         "A dictionary word can\u2019t hold a line break, a tab or another control character."},
        {"a tab in the misheard form", "Tallinn", "tal\tlin",
         "The misheard form can\u2019t hold a line break, a tab or another control character."},
        {"a misheard form ending in a line break", "Tallinn", "tallin\n",
         "The misheard form can\u2019t hold a line break, a tab or another control character."},
        {"200 000 characters", std::string(200'000, 'x'), std::nullopt,
         "A dictionary word can have at most 2000 characters."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto added = dictionary::add_to(file, c.word, c.misheard, DictSource::Manual);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), c.error);
        // Compared after every case, so a refusal that still rewrites the file is pinned to its
        // cause.
        EXPECT_EQ(read_file(file), before);
    }
    const auto warnings = logs.messages(logging::Level::Warn);
    // One warning for each refusal, none left out and none doubled.
    ASSERT_EQ(warnings.size(), std::size(cases));
    for (const auto& w : warnings) {
        // Even the word of 200 000 characters leaves a short warning, so the log never receives
        // the whole text. Line breaks and tabs must not appear raw either, which keeps each
        // warning on one line.
        EXPECT_LT(w.size(), 500u) << w.substr(0, 80);
        EXPECT_EQ(w.find_first_of("\r\n\t"), std::string::npos) << w.substr(0, 80);
    }

    // Surrounding white space is trimmed as ever; the older word stays.
    ASSERT_TRUE(dictionary::add_to(file, "Tallinn\n", " tallin ", DictSource::Manual));
    const auto stored = dictionary::load_from(file);
    // The add rewrites the file with the old entry in it. The rules for words are applied to what
    // is added, not to what is already stored.
    EXPECT_EQ(words_of(stored), (std::vector<std::string>{"New\nYork", "Tallinn"}));
    EXPECT_EQ(stored[0].misheard_as, "new\tyork");
    EXPECT_EQ(stored[1].misheard_as, " tallin ");
}

TEST(DictionaryTombstones, RemovalMarksTheKeyAndAddingClearsIt) {
    testsupport::TempHome home;
    Installed installed;
    const fs::path file = dictionary::default_path();
    ASSERT_TRUE(dictionary::add("Foo Bar", std::nullopt, DictSource::Manual));
    ASSERT_TRUE(dictionary::add("kept", std::nullopt, DictSource::Manual));

    // The last argument is the time of the removal in seconds. The word is trimmed and lowercased
    // to make the key, so "  Foo Bar\n" is recorded as "foo bar".
    auto left = commands_inline::remove_entry(file, "  Foo Bar\n", 1234);
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(read_file(dictionary::tombstone_path(file)), R"({"foo bar":1234})");
    EXPECT_EQ(words_of(dictionary::load()), std::vector<std::string>{"kept"});
    EXPECT_EQ(hooks::dictionary_entry_count(), 1u) << "the support text counts the entries";
    EXPECT_EQ(dictionary::tombstone_path(file).filename(), "dictionary.removed.json");

    // Removing what is not there writes nothing.
    const auto stamp = fs::last_write_time(file);
    ASSERT_TRUE(commands_inline::remove_entry(file, "absent", 2000));
    EXPECT_EQ(fs::last_write_time(file), stamp);
    // No mark is left for "absent": a word that was never there gets no tombstone.
    EXPECT_EQ(dictionary::load_tombstones(), (dictionary::Tombstones{{"foo bar", 1234}}));

    // Another spelling of the removed word, to show that the mark is looked up by its lowercase
    // key.
    ASSERT_TRUE(dictionary::add("FOO bar", std::nullopt, DictSource::Manual));
    EXPECT_TRUE(dictionary::load_tombstones().empty());
    // The file stays and holds an empty map; it is not deleted with its last mark.
    EXPECT_EQ(read_file(dictionary::tombstone_path(file)), "{}");
}

TEST(DictionaryTombstones, AnEntryGoesWhenCreatedBeforeItsRemoval) {
    std::vector<DictEntry> entries = {
        entry("Foo", "1970-01-01T00:16:39+00:00"),    // 999
        entry("foo", "1970-01-01T01:16:40+01:00"),    // 1000, another offset
        entry("FOO", "1970-01-01T00:16:40.9+00:00"),  // 1000.9: fractions dropped
        entry("foo", "not a date"),
        entry("other", "not a date"),
    };
    // An entry goes when its time in whole seconds is below the removal's. 999 is below 1000 and
    // goes; 1000 is not, and 1000.9 counts as 1000, so both stay. The "foo" without a readable
    // date goes as if it were older, while "other" has no tombstone and stays in spite of the same
    // bad date.
    auto dropped = dictionary::apply_tombstones_to(entries, {{"foo", 1000}});
    EXPECT_EQ(dropped, (std::vector<std::string>{"Foo", "foo"}));
    // The "foo" left here is the second entry, created at 1000; the one removed is the fourth. The
    // order of the rest does not change.
    EXPECT_EQ(words_of(entries), (std::vector<std::string>{"foo", "FOO", "other"}));

    // The tombstone file: integers only, else an empty map.
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "dictionary.json";
    // Negative numbers and ones beyond 32 bits are fine. One bad value voids the whole map, so the
    // good "a" in the second case is lost too. 18446744073709551615 is an integer but does not fit
    // a signed 64-bit one.
    const struct {
        const char* text;
        dictionary::Tombstones expected;
    } cases[] = {
        {R"({"a":-5,"b c":9000000000})", {{"a", -5}, {"b c", 9000000000}}},
        {R"({"a":1,"b":1.5})", {}},
        {R"({"a":"1"})", {}},
        {R"({"a":18446744073709551615})", {}},
        {R"([1])", {}},
    };
    for (const auto& c : cases) {
        write_file(dictionary::tombstone_path(file), c.text);
        EXPECT_EQ(dictionary::load_tombstones_from(file), c.expected) << c.text;
    }
}

TEST(DictionaryFaults, AFileThatCannotBeReadIsMovedAsideBeforeAnythingIsWritten) {
    testsupport::TempHome home;
    testsupport::LogCapture logs;
    Installed installed;
    const fs::path file = dictionary::default_path();
    const fs::path dir = file.parent_path();
    // One entry the reader refuses makes the whole file unreadable.
    const std::string words = R"([{"word":"Tallinn"},{"word":"Kelvor","source":"auto"}])";
    // The second entry's source is unknown to the reader, so Tallinn is not read either, and only
    // the file kept aside still has it.
    write_file(file, words);
    // Reading alone leaves it where it is.
    EXPECT_TRUE(dictionary::load().empty());
    EXPECT_TRUE(set_aside_files(dir, "dictionary.json").empty());

    auto added = dictionary::add("new", std::nullopt, DictSource::Manual);
    ASSERT_TRUE(added) << added.error();
    // The new file starts from an empty list; nothing is rescued from the unreadable one.
    EXPECT_EQ(words_of(dictionary::load()), std::vector<std::string>{"new"});
    auto aside = set_aside_files(dir, "dictionary.json");
    ASSERT_EQ(aside.size(), 1u);
    // Moved with its bytes unchanged, so the user can repair it by hand.
    EXPECT_EQ(read_file(aside[0]), words);
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "dictionary.json cannot be read")) << "a warning says so";

    // The tombstone file likewise, before a removal rewrites it.
    write_file(dictionary::tombstone_path(file), R"({"old":1.5})");
    ASSERT_TRUE(commands_inline::remove_entry(file, "new", 77));
    aside = set_aside_files(dir, "dictionary.removed.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), R"({"old":1.5})");
    // Only the new mark is here: the unreadable one stays in the file kept aside and is not
    // carried over.
    EXPECT_EQ(read_file(dictionary::tombstone_path(file)), R"({"new":77})");

    // A second unreadable file in the same second gets a name of its own.
    write_file(file, "[oops");
    ASSERT_TRUE(dictionary::add("again", std::nullopt, DictSource::Manual));
    write_file(file, "[oops 2");
    ASSERT_TRUE(dictionary::add("again", std::nullopt, DictSource::Manual));
    // One from the first part of the test and two from here. A name that repeated would overwrite
    // an earlier file and leave fewer.
    EXPECT_EQ(set_aside_files(dir, "dictionary.json").size(), 3u);
}

TEST(DictionaryFaults, ConcurrentWritersLoseNothing) {
    testsupport::TempHome home;
    Installed installed;
    const fs::path file = dictionary::default_path();
    // Added before the threads start, so that the removals have something to find.
    ASSERT_TRUE(dictionary::add("doomed", std::nullopt, DictSource::Manual));
    constexpr int kThreads = 6, kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(dictionary::add(fmt::format("w{}-{}", t, i), std::nullopt, DictSource::Learned));
        });
    threads.emplace_back([&] {
        // The first removal takes the word out and the other fourteen find nothing, yet each has
        // to succeed.
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(commands_inline::remove_entry(file, "doomed", 1));
    });
    for (auto& th : threads) th.join();
    const auto entries = dictionary::load();
    // 6 × 15 = 90 words. Each add reads the file, changes the list and writes it back, so without
    // one lock around the three steps a writer could save over another's word.
    EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.word == "doomed"; }), 0);
    // Adding other words must not clear this mark, nor may the repeated removals add to it.
    EXPECT_EQ(dictionary::load_tombstones(), (dictionary::Tombstones{{"doomed", 1}}));
}

TEST(DictionaryFirstLoad, SweepsOnlyAStaleTemporaryFileOnce) {
    testsupport::TempHome home;
    const fs::path file = dictionary::default_path();
    const fs::path tmp = fs::path(file).concat(".tmp");
    // Sets the file's time back by so many seconds, since the sweep goes by age. 30 seconds is
    // young and 120 is stale, so the limit lies between the two.
    auto age = [&](int seconds) {
        const time_t when = ::time(nullptr) - seconds;
        struct utimbuf times{when, when};
        ASSERT_EQ(::utime(tmp.c_str(), &times), 0);
    };
    // The first load counts once per process and an earlier test may have used it up, so it is
    // armed again here.
    dictionary::reset_first_load_for_tests();
    write_file(tmp, "young");
    age(30);
    (void)dictionary::load();
    // A young file may belong to a save still under way in another process, and taking it away
    // would break that save.
    EXPECT_TRUE(fs::exists(tmp));
    age(120);
    (void)dictionary::load();
    EXPECT_TRUE(fs::exists(tmp)) << "only the first load sweeps";
    // The file is as old as it was for the load before; only the armed flag differs, so the flag
    // decides.
    dictionary::reset_first_load_for_tests();
    (void)dictionary::load();
    EXPECT_FALSE(fs::exists(tmp));
}

TEST(DictionaryPrompt, TheSentenceAndTheEngineWords) {
    // No entries give no sentence at all, so nothing needs to be added to a prompt.
    EXPECT_FALSE(dictionary::prompt_fragment({}));
    std::vector<DictEntry> two = {entry("Kubernetes"), entry("Tallinn")};
    // White space of every kind is reduced to single spaces and trimmed at the ends, so a line
    // break in a stored form cannot split the sentence.
    two[0].misheard_as = " cooper \n net  ease";
    EXPECT_EQ(*dictionary::prompt_fragment(two),
              "The user's dictionary \u2014 prefer these exact spellings/terms when they appear or are misheard: "
              "Kubernetes (written as spoken: \"cooper net ease\"), Tallinn");

    // 61 entries: the first 60 are named, each cut to 40 characters (not bytes).
    std::vector<DictEntry> many;
    std::string long_word;
    for (int i = 0; i < 45; ++i) long_word += "é";
    many.push_back(entry(long_word));
    // Together with the long word these make 61 entries, so w59 is the sixtieth and w60 the first
    // one left out.
    for (int i = 1; i < 61; ++i) many.push_back(entry(fmt::format("w{}", i)));
    const std::string sentence = *dictionary::prompt_fragment(many);
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "é";
    // The colon before and the comma after hold the word to exactly 40 characters; a cut at 40
    // bytes would leave only 20 of them.
    EXPECT_NE(sentence.find(": " + forty + ", w1,"), std::string::npos) << sentence;
    EXPECT_NE(sentence.find(", w59"), std::string::npos);
    EXPECT_EQ(sentence.find("w60"), std::string::npos);

    // The engine's words: from the first 40 entries, blanks dropped.
    std::vector<DictEntry> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back(entry(fmt::format(" word  {} ", i)));
    // The fifth entry is blank and lies within the first 40.
    fifty[4].word = " \t ";
    auto terms = dictionary::stt_terms(fifty);
    // The limit is applied before blanks are dropped: 40 entries less one blank give 39 terms. The
    // last is therefore "word 39", and "word 40" does not move up to fill the gap.
    ASSERT_EQ(terms.size(), 39u);
    EXPECT_EQ(terms.front(), "word 0");
    EXPECT_EQ(terms.back(), "word 39");
}

}  // namespace dictionary_test
