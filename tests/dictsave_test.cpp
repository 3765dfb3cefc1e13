/*
 * Tests a queue that holds a newly learned dictionary word on a small card for five seconds before
 * committing it, so the user can still withdraw it. Most tests share a fixture that replaces the
 * clock, the dictionary calls, the main thread and the platform: a test proposes words, moves the
 * clock, commits or undoes, then drains the posted tasks so that the card catches up with the
 * queue. Queue state changes at once, while the card follows only after a drain, and several
 * checks depend on that gap. The later tests use the program's own services, reading the
 * dictionary back or watching events, and the last drives a real GTK window.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "commands.h"
#include "commands_inline.h"
#include "dictsave.h"
#include "finalize/exit_hooks.h"
#include "finalize/neighbours.h"
#include "platform/desktop_sim.h"
#include "platform/workspace.h"
#include "popup.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/settings_env.h"
#include "support/temp_home.h"

namespace dictsave_test {

using namespace std::chrono_literals;
using DsJson = nlohmann::json;
namespace panels = platform::panels;
constexpr auto kManual = dictionary::DictSource::Manual;

// One recorded call to the add service. The defaulted comparison lets a test compare a whole
// vector, which checks order and count together.
struct Added {
    std::string word;
    std::optional<std::string> misheard;
    dictionary::DictSource source;
    bool operator==(const Added&) const = default;
};

// One recorded call to delete_learned. The token is kept as a plain string so that records can be
// compared and listed literally.
struct Deleted {
    std::string base, token, id;
    bool operator==(const Deleted&) const = default;
};

// A queue on a clock the test moves, a main thread the test drains, the
// dictionary and the platform recorded.
struct LearnedCard : ::testing::Test {
    std::shared_ptr<panels::RecordingKit> kit = std::make_shared<panels::RecordingKit>();
    std::shared_ptr<platform::desktop_sim::Desktop> desktop = platform::desktop_sim::Desktop::create();
    // Guards what the services record and the clock offset, because the thread begun by q->start()
    // calls the services while the test reads. It is not recursive and the services lock it, so a
    // test must not call into the queue while holding it.
    std::mutex m;
    dictsave::Clock::time_point t0 = dictsave::Clock::now();
    // Time since t0. Since the clock returns exactly t0 + offset, tests can compare window starts
    // and reads for equality instead of allowing a tolerance.
    dictsave::Clock::duration offset{};
    std::vector<Added> added;
    std::vector<Deleted> deleted;
    int changed = 0;
    // What the queue is told about the application being there; when false, a proposed word is
    // saved at once instead of waiting.
    bool ready = true;
    std::vector<dictsave::Clock::duration> clock_reads;  // the clock's time at each read
    // Work meant for the main thread stays here until drain(), so a test can look at the moment
    // when a word has left the queue but its card is still up.
    std::vector<std::function<void()>> main_tasks;
    std::unique_ptr<dictsave::Queue> q;

    LearnedCard() {
        panels::set_system(kit);
        platform::workspace::set_system(desktop->workspace());
        desktop->put_front_field({77, "org.example.Editor", "Editor", ""}, u"", 0);
        popup::set_active_screen_frame([](int) -> std::optional<popup::Rect> { return popup::Rect{0, 0, 1440, 900}; });
        dictsave::Services s;
        // Succeeds every time, as an empty std::expected<void> means success; a failing save is
        // covered further down with the program's own services.
        s.add = [this](const std::string& w, const std::optional<std::string>& mh,
                       dictionary::DictSource src) -> std::expected<void, std::string> {
            std::lock_guard lock(m);
            added.push_back({w, mh, src});
            return {};
        };
        s.delete_learned = [this](const std::string& b, const secret::SecretString& t,
                                  const std::string& id) -> std::expected<void, std::string> {
            std::lock_guard lock(m);
            deleted.push_back({b, t.c_str(), id});
            return {};
        };
        s.changed = [this] {
            std::lock_guard lock(m);
            ++changed;
        };
        s.ready = [this] { return ready; };
        s.post_main = [this](std::function<void()> task) {
            std::lock_guard lock(m);
            main_tasks.push_back(std::move(task));
        };
        // Runs the task before returning, so what an undo deletes is already recorded when the
        // click or undo_seq() comes back.
        s.spawn = [](std::function<void()> task) { task(); };
        s.now = [this] {
            std::lock_guard lock(m);
            clock_reads.push_back(offset);
            return t0 + offset;
        };
        q = std::make_unique<dictsave::Queue>(std::move(s));
    }
    ~LearnedCard() override {
        // The queue goes first, before the screen frame, workspace and panel systems it was
        // running with are taken away. Its services also capture this fixture, so it must not
        // outlive the fields.
        q.reset();
        popup::set_active_screen_frame(nullptr);
        platform::workspace::set_system(nullptr);
        panels::set_system(nullptr);
    }

    // Sets the time since the start; it does not add to the current time. Moving the clock commits
    // nothing by itself: a test must then call commit_due(), or wake() when the committer thread
    // runs.
    void at(dictsave::Clock::duration since_start) {
        std::lock_guard lock(m);
        offset = since_start;
    }
    // Runs what workers posted to the main thread, in order.
    void drain() {
        // Loops until a round finds nothing, because a task may post another. Each batch is
        // swapped out under the lock and run without it; a task that posts would otherwise lock m
        // a second time and hang.
        for (;;) {
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard lock(m);
                tasks.swap(main_tasks);
            }
            if (tasks.empty()) return;
            for (auto& t : tasks) t();
        }
    }
    std::vector<std::string> words() {
        std::vector<std::string> out;
        for (auto& p : q->waiting()) out.push_back(p.word);
        return out;
    }
    std::vector<Added> saved() {
        std::lock_guard lock(m);
        return added;
    }
    int changes() {
        std::lock_guard lock(m);
        return changed;
    }
    // A word typed by the user: it has a local save and no platform copies, so a commit writes it
    // to the dictionary and an undo has nothing to delete.
    static dictsave::Save typed(std::optional<std::string> misheard = std::nullopt) {
        return dictsave::Save{{}, dictsave::LocalSave{std::move(misheard), kManual}};
    }
    // A word that came from the platform: one copy for each id and no local save set. Its commit
    // reports a change without adding to the dictionary, and its undo deletes each copy.
    static dictsave::Save learned(std::vector<std::string> ids) {
        dictsave::Save s;
        for (auto& id : ids) s.platform.push_back({id, "https://platform.test", "tok"});
        return s;
    }
    // The card's views, depth first.
    static void collect(const std::shared_ptr<panels::View>& v, std::vector<std::shared_ptr<panels::View>>& out) {
        out.push_back(v);
        for (auto& c : v->children()) collect(c, out);
    }
    // Searches the views of the current panel and gives the first match, or null when nothing
    // matches or no panel has been made. A view kept from an earlier search can outlive the card
    // it was on, which the undo tests use.
    std::shared_ptr<panels::View> find(std::function<bool(const panels::View&)> pred) {
        std::vector<std::shared_ptr<panels::View>> all;
        if (auto p = q->panel()) collect(p, all);
        for (auto& v : all)
            if (pred(*v)) return v;
        return nullptr;
    }
    std::shared_ptr<panels::View> label(const std::string& text) {
        return find([&](const panels::View& v) { return v.kind() == "label" && v.get("text") == text; });
    }
    // Matches the accessibility label rather than the visible text, since the card has two buttons
    // that withdraw the word and this label tells them apart.
    std::shared_ptr<panels::View> button(const std::string& accessibility) {
        return find([&](const panels::View& v) {
            return v.kind() == "button" && v.get("accessibility_label") == accessibility;
        });
    }
    std::shared_ptr<panels::View> ring() {
        auto close = button("Don't learn this");
        if (!close) return nullptr;
        // The countdown ring has no label of its own, so it is recognised as the child of the
        // close button that has a numeric stroke_end.
        for (auto& c : close->children())
            if (c->get("stroke_end").is_number()) return c;
        return nullptr;
    }
};

TEST_F(LearnedCard, WordsWaitInOrderAndOnlyTheFrontWindowRuns) {
    // The spaces around the word are trimmed before it is queued, as the check on words() below
    // shows.
    q->propose("  Kubernetes ", "cooper net ease", typed("cooper net ease"));
    at(1s);
    q->propose("Tallinn", std::nullopt, typed());
    drain();
    EXPECT_EQ(words(), (std::vector<std::string>{"Kubernetes", "Tallinn"}));
    EXPECT_EQ(q->shown_seq(), 1u) << "the card shows the oldest word";
    ASSERT_NE(label("Kubernetes"), nullptr);
    EXPECT_FALSE(q->waiting()[1].queued_at) << "a word behind others has no window yet";

    // The two sides of the limit: at 4.999 s the word still waits, and at exactly 5 s it is due.
    at(4999ms);
    EXPECT_FALSE(q->commit_due());
    at(5s);
    EXPECT_TRUE(q->commit_due());
    EXPECT_EQ(saved(), (std::vector<Added>{{"Kubernetes", "cooper net ease", kManual}}));
    EXPECT_EQ(changes(), 1);
    // The second word's window starts only now: a full five seconds on the card.
    ASSERT_EQ(q->waiting().size(), 1u);
    EXPECT_EQ(*q->waiting()[0].queued_at, t0 + 5s);
    drain();
    EXPECT_EQ(q->shown_seq(), 2u);
    EXPECT_NE(label("Tallinn"), nullptr);
    ASSERT_NE(ring(), nullptr);
    // The ring starts full with 5 s to run, because the card is drawn at the same moment the
    // window began.
    EXPECT_EQ(ring()->get("animations")[0]["from"], 1.0);
    EXPECT_EQ(ring()->get("animations")[0]["duration"], 5.0);

    at(9999ms);
    EXPECT_FALSE(q->commit_due()) << "6 s after its proposal, 4.999 s after it reached the front";
    at(10s);
    EXPECT_TRUE(q->commit_due());
    EXPECT_EQ(saved().size(), 2u);
    drain();
    // Sequence numbers start at 1, so 0 means that no word is shown. The panel itself stays and is
    // only faded to alpha 0.
    EXPECT_EQ(q->shown_seq(), 0u);
    EXPECT_EQ(q->panel()->get("alpha"), 0.0) << "the card fades out with the queue empty";
}

TEST_F(LearnedCard, TheSameWordTwiceWaitsOnceWithBothPlatformCopies) {
    q->propose("Kubernetes", "cooper net ease", learned({"a"}));
    at(2s);
    // Matching ignores case and outer spaces, so this joins the waiting word. Of its two ids only
    // "b" is new, which makes two copies and not three.
    q->propose(" kubernetes", "cube and eighties", learned({"b", "a"}));
    // Empty and blank words are dropped without an entry; the size check below would otherwise
    // find more than one.
    q->propose("", std::nullopt, typed());
    q->propose("   ", std::nullopt, typed());
    auto w = q->waiting();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].seq, 1u);
    EXPECT_EQ(w[0].misheard, "cooper net ease") << "the first misheard form stays";
    EXPECT_EQ(*w[0].queued_at, t0) << "its window does not start again";
    ASSERT_EQ(w[0].save.platform.size(), 2u);
    EXPECT_EQ(w[0].save.platform[1].id, "b");

    // A typed word merged in brings its local save.
    q->propose("KUBERNETES", std::nullopt, typed("koo"));
    at(5s);
    EXPECT_TRUE(q->commit_due());
    // The spelling comes from the first proposal, but the misheard form comes from the local save:
    // "koo" is stored, although the entry itself still carries "cooper net ease".
    EXPECT_EQ(saved(), (std::vector<Added>{{"Kubernetes", "koo", kManual}}));
    EXPECT_EQ(changes(), 1) << "one commit for the three proposals";
}

TEST_F(LearnedCard, UndoOnTheCardWithdrawsAPlatformWordAndDeletesItsCopies) {
    q->propose("Kubernetes", "cooper net ease", learned({"a", "b"}));
    drain();
    auto cancel = button("Cancel: don't learn this");
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    EXPECT_TRUE(q->waiting().empty());
    EXPECT_EQ(deleted, (std::vector<Deleted>{{"https://platform.test", "tok", "a"}, {"https://platform.test", "tok", "b"}}));
    // Withdrawing counts as a change too, reported once for the word and not once for each deleted
    // copy.
    EXPECT_EQ(changes(), 1);
    drain();
    EXPECT_EQ(q->shown_seq(), 0u);
    at(6s);
    EXPECT_FALSE(q->commit_due());
    EXPECT_TRUE(saved().empty()) << "an undone word never reaches the dictionary";

    // A typed word undone through the ring's button: nothing to delete.
    q->propose("Tallinn", std::nullopt, typed());
    drain();
    button("Don't learn this")->click();
    EXPECT_TRUE(q->waiting().empty());
    EXPECT_EQ(deleted.size(), 2u);
    EXPECT_EQ(changes(), 2);
    at(20s);
    // Even the commit that ignores windows finds nothing, so the undone word has left the queue
    // and is not merely hidden.
    q->commit_all();
    EXPECT_TRUE(saved().empty());
}

TEST_F(LearnedCard, UndoAfterTheCommitOrOfAnotherWordLeavesTheRestAlone) {
    q->propose("Kubernetes", std::nullopt, learned({"a"}));
    drain();
    // Taken while the card is up and pressed twice later, first after the commit and then after
    // the card has gone.
    auto cancel = button("Cancel: don't learn this");
    at(5s);
    ASSERT_TRUE(q->commit_due());
    // The card still shows word 1 until the main thread hides it: a press
    // then finds nothing to withdraw.
    EXPECT_EQ(q->shown_seq(), 1u);
    cancel->click();
    q->undo_seq(1);
    EXPECT_TRUE(deleted.empty());
    // The single change is the commit's own; neither the click nor undo_seq(1) added one or
    // deleted the platform copy.
    EXPECT_EQ(changes(), 1);
    drain();
    cancel->click();  // no card: nothing happens

    // Withdrawing the word behind the front keeps the front's window.
    at(6s);
    q->propose("Tallinn", std::nullopt, typed());
    at(7s);
    q->propose("Tartu", std::nullopt, typed());
    // Word 1 was Kubernetes, so Tallinn is 2 and Tartu 3.
    q->undo_seq(3);
    ASSERT_EQ(words(), (std::vector<std::string>{"Tallinn"}));
    EXPECT_EQ(*q->waiting()[0].queued_at, t0 + 6s);
    // Withdrawing the front starts the next one's window now.
    q->propose("Tartu", std::nullopt, typed());
    at(8s);
    q->undo_seq(2);
    ASSERT_EQ(words(), (std::vector<std::string>{"Tartu"}));
    // A withdrawn number is not used again: Tartu was 3 the first time and is 4 now, so a late
    // undo of 3 could not hit the new entry.
    EXPECT_EQ(q->waiting()[0].seq, 4u);
    // Tartu was proposed at 7 s but reached the front at 8 s, when Tallinn was withdrawn, and its
    // window counts from there.
    EXPECT_EQ(*q->waiting()[0].queued_at, t0 + 8s);
    drain();
    EXPECT_EQ(q->shown_seq(), 4u);
}

TEST_F(LearnedCard, EverythingWaitingIsCommittedInOrderAtQuit) {
    q->propose("Kubernetes", "cooper net ease", typed("cooper net ease"));
    q->propose("Tallinn", std::nullopt, typed());
    q->propose("Tovira", std::nullopt, learned({"x"}));
    at(2s);
    // At 2 s no window has passed, so commit_due() would keep all three; commit_all() does not
    // wait for them.
    q->commit_all();
    EXPECT_EQ(saved(), (std::vector<Added>{{"Kubernetes", "cooper net ease", kManual}, {"Tallinn", std::nullopt, kManual}}));
    // Three commits but two saved words: Tovira has only a platform copy, so it counts as a change
    // without a call to add.
    EXPECT_EQ(changes(), 3);
    EXPECT_TRUE(q->waiting().empty());
    EXPECT_FALSE(q->commit_due());
}

TEST_F(LearnedCard, BeforeTheApplicationExistsAWordIsKeptAtOnce) {
    ready = false;
    // The word is trimmed on this path as well, and a misheard form of only spaces becomes no
    // misheard form.
    q->propose(" Tallinn ", " ", typed());
    EXPECT_EQ(saved(), (std::vector<Added>{{"Tallinn", std::nullopt, kManual}}));
    EXPECT_TRUE(q->waiting().empty());
    drain();
    EXPECT_EQ(q->panel(), nullptr) << "no card";
}

// What is not one word on one line never waits, is never shown and never
// saved, typed or learned, before the application or after; the log says so
// on one short line, as it names a long word that is taken.
TEST_F(LearnedCard, AWordWithALineBreakOrTooLongNeverReachesTheCard) {
    testsupport::LogCapture logs;
    // Exactly at the limit, which is still accepted at the end of the test; the last case adds one
    // character and must be refused.
    const std::string longest(dictionary::kMaxWordChars, 'x');
    struct Case {
        const char* name;
        std::string word;
        std::optional<std::string> misheard;
    };
    const Case cases[] = {
        {"line feed", "Tal\nlinn", std::nullopt},
        {"carriage return", "Tal\rlinn", std::nullopt},
        {"tab", "Tal\tlinn", std::nullopt},
        {"paragraph separator", "Tal\u2029linn", std::nullopt},
        {"a misheard form with a line break", "Tallinn", "tal\nlin"},
        {"one character too many", longest + "x", std::nullopt},
    };
    for (const bool app : {true, false}) {
        ready = app;
        for (const Case& c : cases) {
            q->propose(c.word, c.misheard, typed(c.misheard));
            q->propose(c.word, c.misheard, learned({"w1"}));
        }
    }
    drain();
    EXPECT_TRUE(q->waiting().empty());
    EXPECT_EQ(q->panel(), nullptr) << "no card";
    EXPECT_TRUE(saved().empty());
    // One warning for each refusal: two application states, two kinds of save and six cases make
    // 24.
    EXPECT_EQ(logs.messages(logging::Level::Warn).size(), 2 * 2 * std::size(cases));

    ready = true;
    q->propose(longest, std::nullopt, typed());
    EXPECT_EQ(words(), std::vector<std::string>{longest});
    // Covers the refusals and whatever was logged for the accepted longest word, so the rules on
    // prefix, length and line breaks hold for both.
    for (const auto& r : logs.records()) {
        EXPECT_TRUE(r.message.starts_with("[dictionary] ")) << r.message.substr(0, 80);
        EXPECT_LT(r.message.size(), 500u) << r.message.substr(0, 80);
        EXPECT_EQ(r.message.find_first_of("\r\n\t"), std::string::npos) << r.message.substr(0, 80);
        // Looked for as a whole string, because this separator takes several bytes in UTF-8 and
        // find_first_of would match any one of them.
        EXPECT_EQ(r.message.find("\u2029"), std::string::npos) << r.message.substr(0, 80);
    }
}

TEST_F(LearnedCard, TheCardNamesTheWordAndNeverTakesTheKeyboard) {
    q->propose("Kubernetes", "cooper net ease", learned({"a"}));
    drain();
    auto panel = q->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->get("accessibility_label"), "Learned: cooper net ease becomes Kubernetes");
    EXPECT_EQ(panel->get("can_become_key"), false);
    EXPECT_EQ(panel->get("style_mask"), 0x80) << "non-activating";
    EXPECT_EQ(panel->get("visible"), true);
    ASSERT_NE(label("Learned"), nullptr);
    auto struck = label("cooper net ease");
    ASSERT_NE(struck, nullptr);
    EXPECT_EQ(struck->get("strikethrough"), true);
    EXPECT_EQ(struck->get("hidden"), false);
    // Read as x, y, width and height: index 3 is the fixed height of 48 and index 2 the width
    // compared again further down.
    const DsJson frame = panel->get("frame");
    ASSERT_TRUE(frame.is_array());
    EXPECT_EQ(frame[3], 48);
    EXPECT_LT(frame[1].get<double>() + 48, 900) << "above the pill, on the screen";
    const double with_misheard = frame[2].get<double>();

    // Two seconds into the window, a replaced card's ring starts at 3 s of 5.
    at(2s);
    q->propose("Tallinn", std::nullopt, typed());
    // Tallinn moves to the front at 2 s and its window starts then, so its ring is drawn full.
    q->undo_seq(1);
    drain();
    EXPECT_EQ(panel, q->panel()) << "the panel is made once and kept";
    EXPECT_EQ(panel->get("accessibility_label"), "Learned: Tallinn");
    EXPECT_EQ(label("cooper net ease"), nullptr);
    EXPECT_LT(panel->get("frame")[2].get<double>(), with_misheard) << "the card narrows without the misheard form";
    EXPECT_EQ(ring()->get("animations")[0]["from"], 1.0) << "its window started with the Undo";

    q->propose("Tartu", std::nullopt, typed());
    at(4s);
    // Tartu reaches the front at 4 s, so its window runs until 9 s.
    q->undo_seq(2);
    drain();
    EXPECT_DOUBLE_EQ(ring()->get("animations")[0]["from"].get<double>(), 1.0);
    at(6s);
    // Draws the same word again part of the way through: at 6 s, 2 s of its window have gone and
    // the ring gets the remaining 3 s.
    q->show(q->waiting()[0]);
    drain();
    EXPECT_DOUBLE_EQ(ring()->get("animations")[0]["duration"].get<double>(), 3.0);
}

TEST_F(LearnedCard, TheCommitterThreadCommitsWhenTheWindowHasPassed) {
    q->start();
    q->propose("Kubernetes", std::nullopt, typed());
    q->propose("Tallinn", std::nullopt, typed());
    at(4s);
    // The committer cannot notice that the test's clock has moved; wake() makes it look again.
    q->wake();
    // The committer looked at the clock at 4 s twice: once to decide, once to
    // measure its next wait (a commit would have read it inside the queue's
    // lock, where the word leaves the queue, before any second read of ours).
    const auto reads_at = [&](dictsave::Clock::duration t) {
        std::lock_guard lock(m);
        return std::count(clock_reads.begin(), clock_reads.end(), t);
    };
    // Waiting for the reads proves that the thread has looked at 4 s and decided to keep the
    // words. Checking straight away could pass merely because it had not run yet.
    ASSERT_TRUE(testsupport::eventually([&] { return reads_at(4s) >= 2; }));
    EXPECT_EQ(words(), (std::vector<std::string>{"Kubernetes", "Tallinn"})) << "nothing leaves before its 5 s";
    EXPECT_TRUE(saved().empty());
    at(5s);
    q->wake();
    ASSERT_TRUE(testsupport::eventually([&] { return saved().size() == 1; }));
    // Tallinn's window began when Kubernetes left at 5 s, so it is due at 10 s although both were
    // proposed together.
    at(10s);
    q->wake();
    ASSERT_TRUE(testsupport::eventually([&] { return saved().size() == 2; }));
    EXPECT_EQ(saved()[1].word, "Tallinn");
}

// The program's own services: a word typed on the dictionary screen reaches
// dictionary.json only when its window has passed, and the pages hear of it.
TEST(LearnedCardProgram, ATypedWordIsSavedAfterItsWindowOrAtQuit) {
    testsupport::SettingsEnv env;
    // The dictionary's slots filled for this test only, emptied again however it ends.
    struct Installed {
        Installed() { dictionary::install(); }
        ~Installed() {
            // Also drops the propose hook set below, which refers to this test's local queue. The
            // struct is declared before the queue, so this runs after the queue is gone.
            commands_inline::dictionary_store() = {};
            finalize::neighbours::reset();
            finalize::exit_hooks::reset();
            panels::set_system(nullptr);
        }
    } installed;
    std::mutex m;
    std::vector<std::string> events;
    env.app.set_event_observer([&](const std::optional<std::string>&, const std::string& event, const DsJson&) {
        std::lock_guard lock(m);
        events.push_back(event);
    });
    auto kit = std::make_shared<panels::RecordingKit>();
    panels::set_system(kit);
    auto t = dictsave::Clock::now();
    dictsave::Services s = dictsave::app_services(env.app);
    // Only the clock and the main-thread posting are replaced; saving and events stay the
    // program's own.
    s.now = [&] { return t; };
    // Posted tasks are dropped, so no card is drawn and the test sees only the queue and the
    // dictionary.
    s.post_main = [](std::function<void()>) {};
    dictsave::Queue q(std::move(s));
    // Sends words added through the command into this test's queue, whose clock the test controls.
    commands_inline::dictionary_store().propose = [&](const std::string& w, const std::optional<std::string>& mh) {
        q.propose(w, mh, dictsave::Save{{}, dictsave::LocalSave{mh, kManual}});
    };

    platform::framework::Invoke c;
    c.command = "add_dictionary_entry";
    c.args = {{"word", " Kubernetes "}, {"misheardAs", "cooper net ease"}};
    c.window = "main";
    std::promise<platform::framework::Responder::Answer> answered;
    auto answer = answered.get_future();
    c.responder = platform::framework::Responder(
        [&answered](platform::framework::Responder::Answer a) { answered.set_value(std::move(a)); });
    ASSERT_TRUE(commands::dispatch(env.app, std::move(c)));
    // Answered off the main thread (the dictionary's reads take their time).
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto got = answer.get();
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value, DsJson::array()) << "the answer does not list the waiting word yet";
    EXPECT_TRUE(dictionary::load().empty());

    t += 5s;
    ASSERT_TRUE(q.commit_due());
    auto saved = dictionary::load();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].word, "Kubernetes");
    EXPECT_EQ(saved[0].misheard_as, "cooper net ease");
    EXPECT_EQ(saved[0].source, kManual);
    {
        std::lock_guard lock(m);
        // Counted over the whole test so far, so an extra event sent when the word was merely
        // queued would fail here too.
        EXPECT_EQ(std::count(events.begin(), events.end(), "dictionary-changed"), 1);
    }

    // Quitting inside the next word's window still keeps it.
    q.propose("Tallinn", std::nullopt, dictsave::Save{{}, dictsave::LocalSave{}});
    // The clock has not moved since the proposal, so the word is still waiting and only
    // commit_all() below can bring the count to two.
    EXPECT_EQ(dictionary::load().size(), 1u);
    q.commit_all();
    EXPECT_EQ(dictionary::load().size(), 2u);
}

// A typed word that cannot be saved when its window passes is named to the
// pages, not only to the log: here the data folder is a file.
TEST(LearnedCardProgram, AWordThatCouldNotBeSavedIsNamedToThePages) {
    testsupport::SettingsEnv env;
    std::mutex m;
    std::vector<std::pair<std::string, DsJson>> events;
    env.app.set_event_observer([&](const std::optional<std::string>&, const std::string& event, const DsJson& p) {
        std::lock_guard lock(m);
        events.emplace_back(event, p);
    });
    const std::filesystem::path data = config::persistent_data_dir();
    std::filesystem::remove_all(data);
    // With a plain file where the folder should be, nothing can be created beneath that path,
    // whatever rights the test runs with.
    testsupport::write_file(data, "not a folder");
    dictsave::Services s = dictsave::app_services(env.app);
    s.post_main = [](std::function<void()>) {};
    dictsave::Queue q(std::move(s));
    q.propose("Tallinn", "tallin", dictsave::Save{{}, dictsave::LocalSave{"tallin", kManual}});
    q.commit_all();
    // Held to the end because failed points into events. It is declared after the queue, so it is
    // released before the queue is destroyed.
    std::lock_guard lock(m);
    const auto failed = std::find_if(events.begin(), events.end(),
                                     [](const auto& e) { return e.first == dictsave::kSaveFailedEvent; });
    ASSERT_NE(failed, events.end()) << "no event tells the pages the word was not saved";
    // value() gives the empty default when a key is missing, so an incomplete event fails the
    // check instead of throwing.
    EXPECT_EQ(failed->second.value("word", ""), "Tallinn");
    EXPECT_EQ(failed->second.value("misheardAs", ""), "tallin");
    EXPECT_FALSE(failed->second.value("error", "").empty());
}

// On the display: the card is a window above the others that never takes the
// keyboard, just above the pill, and its Cancel button withdraws the word.
TEST(LearnedCardGui, TheCardFloatsAbovePillWithoutFocusAndCancelWithdraws) {
    // Needs a display: without one the test fails here and is not skipped.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    panels::set_system(panels::make_gtk());
    popup::set_active_screen_frame([](int) -> std::optional<popup::Rect> { return popup::Rect{0, 0, 1280, 1024}; });
    // Runs GTK's main loop for a while, since mapping and fading the window happen there. The
    // inner loop handles what is pending without blocking, and the short sleep keeps the outer one
    // from spinning.
    auto pump = [](std::chrono::milliseconds for_how_long) {
        const auto until = std::chrono::steady_clock::now() + for_how_long;
        while (std::chrono::steady_clock::now() < until) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    std::vector<std::string> saved;
    dictsave::Services s;
    s.add = [&](const std::string& w, const std::optional<std::string>&,
                dictionary::DictSource) -> std::expected<void, std::string> {
        saved.push_back(w);
        return {};
    };
    s.ready = [] { return true; };
    s.post_main = [](std::function<void()> task) { task(); };  // this thread runs GTK
    s.spawn = [](std::function<void()> task) { task(); };
    {
        dictsave::Queue q(std::move(s));
        q.propose("Kubernetes", "cooper net ease", dictsave::Save{{}, dictsave::LocalSave{"cooper net ease", kManual}});
        pump(300ms);
        GtkWindow* window = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            auto* w = GTK_WINDOW(l->data);
            // The card is picked out from the program's windows by its utility type hint, and it
            // must be mapped, so a window that was made but not shown does not count.
            if (gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_UTILITY && gtk_widget_get_mapped(GTK_WIDGET(w)))
                window = w;
        }
        // Only the list belongs to the caller; the windows in it are not referenced, so they must
        // not be released here.
        g_list_free(all);
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(gtk_window_get_accept_focus(window));
        EXPECT_FALSE(gtk_window_has_toplevel_focus(window));
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(window, &x, &y);
        gtk_window_get_size(window, &w, &h);
        EXPECT_EQ(h, 48);
        // Here y grows downwards: the card's bottom edge is at 1024 - 112 = 912, which puts its
        // top at 864.
        EXPECT_EQ(y + h, 1024 - 112) << "just above the pill";
        // Half of the 1280 wide screen, with one pixel of slack because an odd width has no whole
        // centre.
        EXPECT_NEAR(x + w / 2.0, 640, 1) << "centred";
        // Saves a picture of the card only when the variable names a folder; the result of the
        // test does not depend on it.
        if (const char* shots = std::getenv("KELVOR_SHOTS")) {
            std::filesystem::create_directories(shots);
            if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(window)), 0, 0, w, h)) {
                gdk_pixbuf_save(shot, (std::filesystem::path(shots) / "learned-card.png").c_str(), "png", nullptr, nullptr);
                g_object_unref(shot);
            }
        }
        // The Cancel capsule, as a user clicks it.
        GtkWidget* cancel = nullptr;
        // A std::function rather than auto, so that the lambda can call itself through the
        // captured reference and go down into nested containers.
        std::function<void(GtkWidget*)> walk = [&](GtkWidget* wdg) {
            if (GTK_IS_BUTTON(wdg) && gtk_button_get_label(GTK_BUTTON(wdg)) &&
                std::string(gtk_button_get_label(GTK_BUTTON(wdg))) == "Cancel")
                cancel = wdg;
            if (GTK_IS_CONTAINER(wdg)) {
                GList* kids = gtk_container_get_children(GTK_CONTAINER(wdg));
                for (GList* k = kids; k; k = k->next) walk(GTK_WIDGET(k->data));
                g_list_free(kids);
            }
        };
        walk(GTK_WIDGET(window));
        ASSERT_NE(cancel, nullptr);
        gtk_button_clicked(GTK_BUTTON(cancel));
        // No pumping is needed first: the click runs its handler before returning, and the word
        // leaves the queue there.
        EXPECT_TRUE(q.waiting().empty());
        // Gives the card time to fade out, as the window is hidden later than the word is
        // withdrawn.
        pump(400ms);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
        q.commit_all();
        EXPECT_TRUE(saved.empty());
    }
    popup::set_active_screen_frame(nullptr);
    panels::set_system(nullptr);
}

}  // namespace dictsave_test
