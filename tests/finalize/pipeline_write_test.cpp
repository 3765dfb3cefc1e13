#include <gtest/gtest.h>

#include "app.h"
#include "finalize/pipeline_write.h"
#include "latency.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/writer_faults.h"

using namespace std::chrono_literals;
namespace fp = finalize::pipeline;

namespace pipeline_write_test {

using namespace testsupport::writer;

// Every row: the outcome the row names, nothing reported written unless the
// field shows it, the text never lost, and the user's clipboard back unless
// the text had to stay there or the user copied something newer.
TEST(WriterFaultMatrix, EveryRowKeepsTheTextAndTheUsersClipboard) {
    for (const Row& row : writer_fault_rows()) {
        SCOPED_TRACE(row.name);
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        finalize::Contract c = d.contract();
        c.reactivated = row.app_switch;
        row.before(d, c);
        const std::string before = d.value();
        const std::size_t copies_before = occurrences(before, kText);
        d.clock->start();
        std::optional<std::string> replaced;
        const WriteOutcome got = fp::write_staged(c, kText, *d.keyboard, replaced, false);
        if (row.after) row.after(d);
        ASSERT_TRUE(d.pass_restore_window());
        const std::string after = d.value();

        EXPECT_EQ(fp::name_of(got), std::string(fp::name_of(row.want)));
        if (row.pastes >= 0) EXPECT_EQ(d.pastes_posted(), row.pastes);
        if (fp::landed(got)) EXPECT_NE(after, before) << "reported written, but the field is unchanged";
        switch (row.field) {
            case Field::TextOnce: EXPECT_EQ(occurrences(after, kText), copies_before + 1) << after; break;
            case Field::Unchanged: EXPECT_EQ(after, before); break;
            case Field::Changed: EXPECT_NE(after, before); break;
        }
        const bool in_field = occurrences(after, kText) > copies_before;
        const bool on_clipboard = fp::squash_ws(d.clipboard_text().value_or("")) == kText;
        EXPECT_TRUE(in_field || on_clipboard || got == WriteOutcome::HistoryOnly || row.field == Field::Changed)
            << "the text is lost";
        switch (row.clipboard) {
            case Clip::UserBack: EXPECT_EQ(d.keys->board->items(), d.user_items); break;
            case Clip::Text: EXPECT_TRUE(on_clipboard) << d.clipboard_text().value_or("<none>"); break;
            case Clip::OtherCopy: EXPECT_EQ(d.keys->board->items(), kOtherCopy); break;
        }
        EXPECT_FALSE(fp::pending_restore_for_tests() && row.clipboard != Clip::Text)
            << "a restore is still pending after the window";
    }
}

TEST(WriterFaultMatrix, RepostsAndLateCopiesAreLoggedAsTheyHappened) {
    using K = platform::key_poster::SimPoster::PasteFault;
    {
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        auto c = d.contract();
        d.keys->poster->set_next_paste_fault(K::Drop);
        d.clock->at(1300ms, [&d] { d.late_paste_lands(); });
        d.clock->start();
        std::optional<std::string> replaced;
        EXPECT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), WriteOutcome::Pasted);
        EXPECT_EQ(d.value(), "Dear team, the report is ready");
        EXPECT_EQ(d.pastes_posted(), 2);
        EXPECT_TRUE(logs.contains("(repost 1)"));
        EXPECT_TRUE(logs.contains("1 late ⌘V(s) pasted the passage again — removing the extra copies"));
        EXPECT_TRUE(logs.contains("a ⌘V was late, not lost: 1 extra copy(ies) landed and were removed"));
    }
    {
        // Nothing ever lands: reposts at about 1.2 s and 2.4 s, then typing.
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        auto c = d.contract();
        d.keys->poster->set_next_paste_fault(K::Drop);
        d.clock->on_tick([&d](std::chrono::milliseconds) { d.keys->poster->set_next_paste_fault(K::Drop); });
        d.clock->start();
        std::optional<std::string> replaced;
        EXPECT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), WriteOutcome::TypedFallback);
        EXPECT_EQ(d.pastes_posted(), 3);
        EXPECT_GE(d.clock->elapsed(), 3000ms);
        EXPECT_LT(d.clock->elapsed(), 3700ms);
        EXPECT_TRUE(logs.contains("[write] the field never showed the text — typing it instead"));
    }
}

TEST(WriterFaultMatrix, UnreadableFieldWakesTheTreeOnceAndGivesUpAfterTheGrace) {
    testsupport::LogCapture logs(logging::Level::Info);
    std::optional<std::string> replaced;
    {
        Desk d;
        auto c = d.contract();
        d.desktop->add_key_hook([desktop = d.desktop.get()](const platform::desktop_sim::KeyStroke& k) {
            if (k.key == "v") desktop->fail_reads_for(60s);
        });
        d.clock->start();
        EXPECT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), WriteOutcome::PastedUnverified);
        EXPECT_TRUE(d.desktop->application_flag(kPid, "AXEnhancedUserInterface"));
        EXPECT_EQ(d.pastes_posted(), 1);
        EXPECT_GE(d.clock->elapsed(), 600ms);
        EXPECT_LT(d.clock->elapsed(), 1000ms);
        EXPECT_TRUE(logs.contains("field went unreadable — knocking the AX tree of pid 4242"));
    }

    // With no application recorded there is nothing to wake: unverifiable at once.
    Desk d2;
    auto c2 = d2.contract();
    c2.pid = 0;
    d2.desktop->add_key_hook([desktop = d2.desktop.get()](const platform::desktop_sim::KeyStroke& k) {
        if (k.key == "v") desktop->fail_reads_for(60s);
    });
    d2.clock->start();
    EXPECT_EQ(fp::write_staged(c2, kText, *d2.keyboard, replaced, false), WriteOutcome::PastedUnverified);
    EXPECT_LT(d2.clock->elapsed(), 100ms);
}

// A rich-text editor (a web mail reply, a mail program's compose window)
// keeps each line as a child block and shows its own text as one object
// mark per line, so a paste into a line leaves that text as it was. The
// writer reads the blocks' text in place of the marks and sees the paste
// land once; where the blocks cannot be read, the one ⌘V stands unverified:
// never a repost into a field that may have taken it, never typing on top.
TEST(WriterBlockEditor, PasteIntoABlockLandsOnceAndIsNeverPostedAgain) {
    namespace sim = platform::desktop_sim;
    using B = sim::ElementSpec::Blocks;
    struct Case {
        const char* name;
        B blocks;
        WriteOutcome want;
        const char* line;
    };
    for (const Case& k : {Case{"the blocks' text is read", B::Expanded, WriteOutcome::Pasted, "[write] landed after"},
                          Case{"the blocks' text cannot be read", B::Opaque, WriteOutcome::PastedUnverified,
                               "[write] the field holds objects whose text cannot be read — posting ⌘V once"}}) {
        SCOPED_TRACE(k.name);
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        sim::ElementSpec spec;
        spec.role = "AXTextArea";
        spec.value = u"";
        spec.blocks = k.blocks;
        const sim::ElementId body = d.desktop->add_element(d.desktop->add_window(kPid, "Re: Budget"), spec);
        d.desktop->set_field(body, {u"Hi Ann,\n\nOn Mon, Ann wrote:\n> the numbers?", 7, 0});
        d.desktop->focus(body);
        d.field = body;
        auto c = d.contract();
        d.clock->start();
        std::optional<std::string> replaced;
        EXPECT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), k.want);
        EXPECT_EQ(d.pastes_posted(), 1);
        EXPECT_EQ(d.value(), "Hi Ann, " + kText + "\n\nOn Mon, Ann wrote:\n> the numbers?");
        EXPECT_TRUE(logs.contains(k.line));
        EXPECT_FALSE(logs.contains("repost"));
        ASSERT_TRUE(d.pass_restore_window());
        EXPECT_EQ(d.keys->board->items(), d.user_items);
    }
}

// A web mail reply above a quoted thread: one block per line, the caret
// at the end of the reply's first line, `quoted` lines below.
platform::desktop_sim::ElementId reply_above_thread(Desk& d, std::size_t quoted) {
    namespace sim = platform::desktop_sim;
    sim::ElementSpec spec;
    spec.role = "AXTextArea";
    spec.value = u"";
    spec.blocks = sim::ElementSpec::Blocks::Expanded;
    const sim::ElementId body = d.desktop->add_element(d.desktop->add_window(kPid, "Re: Budget"), spec);
    std::u16string text = u"Hi Ann,\n\nOn Mon, Ann wrote:";
    for (std::size_t i = 0; i < quoted; ++i) text += u"\n> line " + textunits::to_utf16(std::to_string(i)) + u" of the thread";
    d.desktop->set_field(body, {std::move(text), 7, 0});
    d.desktop->focus(body);
    d.field = body;
    return body;
}

// The milliseconds from the first ⌘V to the landing, as the write logs them.
std::optional<int> landed_after_ms(const testsupport::LogCapture& logs) {
    for (const auto& m : logs.messages(logging::Level::Info)) {
        if (auto at = m.find("[write] landed after "); at != std::string::npos) return std::atoi(m.c_str() + at + 21);
    }
    return std::nullopt;
}

// A reply above a long quoted thread: each read of the field asks the
// application for every block it takes in (about 0.6 ms a block on a real
// desk). The read-back takes in the blocks around the caret only, as many
// above a 3 000- or 5 000-line thread as above a 10-line one, so the paste
// is confirmed as soon in each; read whole, a 3 000-line field took seconds
// a read.
TEST(WriterBlockEditor, AboveALongThreadOnlyTheBlocksAroundTheCaretAreRead) {
    std::optional<std::size_t> short_reads;
    for (const std::size_t quoted : {10u, 3000u, 5000u}) {
        SCOPED_TRACE(testing::Message() << quoted << " quoted lines");
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        reply_above_thread(d, quoted);
        std::size_t most = 0;
        d.desktop->on_shown_read([&](std::size_t blocks) {
            most = std::max(most, blocks);
            d.clock->advance(milliseconds((blocks * 6 + 9) / 10));
        });
        auto c = d.contract();
        d.clock->start();
        std::optional<std::string> replaced;
        EXPECT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), WriteOutcome::Pasted);
        d.desktop->on_shown_read(nullptr);
        EXPECT_EQ(d.pastes_posted(), 1);
        EXPECT_EQ(occurrences(d.value(), kText), 1u);
        EXPECT_LE(most, 16u) << "blocks taken in by one read";
        if (!short_reads) short_reads = most;
        EXPECT_EQ(most, *short_reads) << "the thread's length changed what is read";
        const auto after = landed_after_ms(logs);
        ASSERT_TRUE(after);
        EXPECT_LE(*after, 100);
        ASSERT_TRUE(d.pass_restore_window());
        EXPECT_EQ(d.keys->board->items(), d.user_items);
    }
}

// A ⌘V that was late, not lost, into a rich-text reply: the repost lands a
// second copy in the caret's line, and the extra copy is taken back out
// there, as in a plain field (the field's own text holds a mark per line,
// which its caret counts; the caret is placed among the lines read).
TEST(WriterBlockEditor, ALateCopyInTheCaretsLineIsTakenBackOut) {
    using K = platform::key_poster::SimPoster::PasteFault;
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d;
    reply_above_thread(d, 40);
    auto c = d.contract();
    d.keys->poster->set_next_paste_fault(K::Drop);
    d.clock->at(1300ms, [&d] { d.late_paste_lands(); });
    d.clock->start();
    std::optional<std::string> replaced;
    EXPECT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), WriteOutcome::Pasted);
    EXPECT_EQ(d.pastes_posted(), 2);
    EXPECT_TRUE(d.value().starts_with("Hi Ann, " + kText + "\n\nOn Mon, Ann wrote:\n> line 0 of")) << d.value();
    EXPECT_EQ(occurrences(d.value(), kText), 1u) << d.value();
    EXPECT_TRUE(logs.contains("a ⌘V was late, not lost: 1 extra copy(ies) landed and were removed"));
    ASSERT_TRUE(d.pass_restore_window());
    EXPECT_EQ(d.keys->board->items(), d.user_items);
}

// A field whose every read takes long: what a read shows is the field as it
// stood when the read began. One that began before the ⌘V landed never
// counts as the field left untouched, however late it returns; and after a
// repost, one that began before a late copy landed never ends the wait for
// it.
TEST(WriterSlowReads, AReadSpeaksForTheTimeItBegan) {
    using K = platform::key_poster::SimPoster::PasteFault;
    namespace sim = platform::desktop_sim;
    struct Case {
        const char* name;
        std::size_t quoted;  // a reply above a thread; 0: a plain field
        milliseconds per_read;
        milliseconds lands;  // the first ⌘V lands this long after its post
        int pastes;
    } cases[] = {
        {"a plain field, the ⌘V lands during the first read", 0, 1500ms, 20ms, 1},
        {"a reply above a thread, the ⌘V lands during the first read", 3000, 1500ms, 20ms, 1},
        {"the ⌘V lands while a read after the repost runs", 0, 1500ms, 5000ms, 2},
        {"the ⌘V lands in a reply while a read after the repost runs", 3000, 1500ms, 5000ms, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d(u"Dear team,");
        if (k.quoted > 0) reply_above_thread(d, k.quoted);
        const std::string before = d.value();
        d.desktop->on_shown_read([&](std::size_t) { d.clock->advance(k.per_read); });
        d.keys->poster->set_next_paste_fault(K::Drop);
        bool scheduled = false;
        d.clock->on_tick([&](milliseconds now) {
            if (scheduled || d.pastes_posted() == 0) return;
            scheduled = true;
            // The first tick after the post: the poll's sleep before the first read.
            d.clock->at(now - 30ms + k.lands, [&d] { d.late_paste_lands(); });
        });
        auto c = d.contract();
        d.clock->start();
        std::optional<std::string> replaced;
        EXPECT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), WriteOutcome::Pasted);
        d.desktop->on_shown_read(nullptr);
        d.clock->on_tick(nullptr);
        d.clock->advance(10s);  // nothing more lands
        EXPECT_EQ(d.pastes_posted(), k.pastes);
        EXPECT_EQ(occurrences(d.value(), kText), 1u) << d.value();
        EXPECT_EQ(fp::squash_ws(d.value()).size(), fp::squash_ws(before).size() + kText.size() + 1) << d.value();
        EXPECT_FALSE(logs.contains("extra copy(ies) of the passage are in the document"));
        EXPECT_FALSE(logs.contains("typing it instead"));
    }
}

// The accessibility helper is started again in the middle of a write (it
// stalled or ended): the saved field's handle answers "invalid element"
// while the field itself goes on changing. The writer looks the field up
// again through the new helper before judging, and when it cannot read the
// field back it leaves the one ⌘V unverified: never a repost, never typing.
TEST(WriterHelperRestart, FieldIsFoundAgainOrTheOnePasteStandsUnverified) {
    using K = platform::key_poster::SimPoster::PasteFault;
    namespace sim = platform::desktop_sim;
    enum class When { BeforeTheWrite, AtTheFirstPaste };
    enum class Paste { Lands, LandsLate, Lost };
    struct Case {
        const char* name;
        When when;
        // The new helper names a focused container of the application
        // instead of the field (a walk that stops at a focused ancestor).
        bool names_container;
        Paste paste;
        WriteOutcome want;
    } cases[] = {
        {"before the write, found again", When::BeforeTheWrite, false, Paste::Lands, WriteOutcome::Pasted},
        {"at the paste, found again", When::AtTheFirstPaste, false, Paste::Lands, WriteOutcome::Pasted},
        {"at the paste, found again, the paste lands late", When::AtTheFirstPaste, false, Paste::LandsLate,
         WriteOutcome::Pasted},
        {"at the paste, found again, the paste is lost", When::AtTheFirstPaste, false, Paste::Lost,
         WriteOutcome::PastedUnverified},
        {"before the write, a container named instead", When::BeforeTheWrite, true, Paste::Lands,
         WriteOutcome::PastedUnverified},
        {"at the paste, a container named instead", When::AtTheFirstPaste, true, Paste::Lands,
         WriteOutcome::PastedUnverified},
        {"at the paste, a container named instead, the paste lands late", When::AtTheFirstPaste, true,
         Paste::LandsLate, WriteOutcome::PastedUnverified},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        const auto window = d.desktop->add_window(kPid, "notes.txt");
        sim::ElementSpec spec;
        spec.role = "AXGroup";
        spec.value = u"notes.txt — Editor";
        spec.value_settable = false;
        spec.selected_text_settable = false;
        const auto container = d.desktop->add_element(window, spec);
        d.desktop->set_field(container, {u"notes.txt — Editor", 18, 0});
        auto c = d.contract();
        auto restart = [&d, &k, container] {
            d.desktop->restart_accessibility();
            if (k.names_container) d.desktop->misreport_focus(container);
        };
        if (k.when == When::BeforeTheWrite) restart();
        if (k.paste != Paste::Lands) {
            d.keys->poster->set_next_paste_fault(K::Drop);
            d.clock->on_tick([&d](std::chrono::milliseconds) { d.keys->poster->set_next_paste_fault(K::Drop); });
        }
        d.clock->start();
        // Right after the first ⌘V, before the first read-back.
        if (k.when == When::AtTheFirstPaste) d.clock->at(1ms, restart);
        // A late ⌘V. The field found again is read for some 2 s after the ⌘V
        // and sees it land. With only a container to read, the ⌘V stands at
        // the first read and the user's clipboard comes back 600 ms later:
        // the late ⌘V lands in between, while the staged text is still up.
        const auto late = k.names_container ? 400ms : 1800ms;
        if (k.paste == Paste::LandsLate) d.clock->at(late, [&d] { d.late_paste_lands(); });
        std::optional<std::string> replaced;
        EXPECT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), k.want);
        EXPECT_LT(d.clock->elapsed(), 4s);
        if (k.paste == Paste::LandsLate)
            EXPECT_EQ(d.clock->elapsed() < late, k.names_container)
                << "the field found again is read until the late ⌘V lands; a container is not read for it";
        d.clock->advance(2s);  // a late ⌘V has landed by now
        EXPECT_EQ(d.pastes_posted(), 1) << "posted again";
        EXPECT_EQ(occurrences(d.value(), kText), k.paste == Paste::Lost ? 0u : 1u) << d.value();
        EXPECT_EQ(d.keys->board->items(), d.user_items) << "the user's clipboard is not back";
        EXPECT_FALSE(logs.contains("typing it instead"));
        EXPECT_EQ(d.desktop->field(container)->value, u"notes.txt — Editor");
    }
}

TEST(WriterSpacing, SpacesFromTheCharactersBesideTheCaret) {
    struct Case {
        const char* name;
        std::u16string value;
        int64_t caret;
        std::string text;
        std::string want;
        fp::Spacing spacing = fp::Spacing::BothSides;
    } cases[] = {
        {"between two letters", u"ab", 1, "x", "a x b"},
        {"empty field", u"", 0, "x", "x"},
        {"text begins with a line break", u"ab", 2, "\nx", "ab\nx"},
        {"space already after the caret", u"a b", 1, "x", "a x b"},
        {"no-break space counts as white space", u"a\u00a0", 2, "x", "a\u00a0x"},
        {"text ends with white space", u"ab", 1, "x ", "a x b"},
        // Handed-back text goes back right where it stood; its end is
        // still spaced from what follows the caret.
        {"front left as given", u"week", 4, ". We met", "week. We met", fp::Spacing::AfterOnly},
        {"front left as given, end spaced", u"weekend", 4, ". We met", "week. We met end", fp::Spacing::AfterOnly},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Desk d(k.value, k.caret);
        auto c = d.contract();
        std::optional<std::string> replaced;
        EXPECT_EQ(fp::write_staged(c, k.text, *d.keyboard, replaced, false, k.spacing), WriteOutcome::Pasted);
        EXPECT_EQ(d.value(), k.want);
        EXPECT_FALSE(replaced);
    }
}

// A terminal in front never gets a Ctrl+V (bash reads it as quoted-insert):
// the text is typed there, its line breaks as spaces so that nothing runs,
// and the user's clipboard is not touched. Other windows still get a paste.
TEST(WriterTerminal, TerminalsAreTypedIntoAndNeverGetThePasteKey) {
    struct Case {
        const char* window_class;
        bool terminal;
    } cases[] = {{"XTerm", true}, {"Gnome-terminal", true}, {"URxvt", true}, {"kitty", true},
                 {"Mousepad", false}, {"", false}, {"firefox-esr", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.window_class);
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d(u"$ ");
        d.desktop->launch({kPid, "org.example.Editor", "Editor", k.window_class});
        auto c = d.contract();
        std::optional<std::string> replaced;
        const auto got = fp::write_staged(c, "git status\nrm -r x\r\ndone", *d.keyboard, replaced, false);
        if (k.terminal) {
            EXPECT_EQ(got, WriteOutcome::TypedFallback);
            EXPECT_EQ(d.pastes_posted(), 0);
            EXPECT_EQ(d.value(), "$ git status rm -r x done");
            EXPECT_EQ(d.clipboard_text(), "user's own note");
            EXPECT_TRUE(logs.contains("is a terminal"));
        } else {
            EXPECT_EQ(got, WriteOutcome::Pasted);
            EXPECT_EQ(d.pastes_posted(), 1);
            EXPECT_EQ(d.value(), "$ git status\nrm -r x\r\ndone");
        }
    }
}

TEST(WriterReplace, ReplacesTheSelectionAndHandsItBack) {
    {
        // "see the end now" with "the end" selected, replaced by "the": no
        // more "the" than before, but the exact splice shows it landed.
        Desk d(u"see the end now", 4);
        d.desktop->set_field(d.field, {u"see the end now", 4, 7});
        auto c = d.contract();
        std::optional<std::string> replaced = "older";
        EXPECT_EQ(fp::write_staged(c, "the", *d.keyboard, replaced, false), WriteOutcome::Pasted);
        EXPECT_EQ(d.value(), "see the now");
        EXPECT_EQ(replaced, "the end");
        EXPECT_EQ(d.pastes_posted(), 1);
    }
    {
        // A selection of spaces only: insert with spacing, `replaced` kept.
        Desk d(u"a   b", 1);
        d.desktop->set_field(d.field, {u"a   b", 1, 3});
        auto c = d.contract();
        std::optional<std::string> replaced = "kept";
        EXPECT_EQ(fp::write_staged(c, "x", *d.keyboard, replaced, false), WriteOutcome::Pasted);
        EXPECT_EQ(d.value(), "a xb");
        EXPECT_EQ(replaced, "kept");
    }
}

TEST(WriterReplace, SelectionGoneWhileUntouchedIsNeitherRepostedNorTyped) {
    using K = platform::key_poster::SimPoster::PasteFault;
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d(u"see the end now", 4);
    d.desktop->set_field(d.field, {u"see the end now", 4, 7});
    auto c = d.contract();
    d.keys->poster->set_next_paste_fault(K::Drop);
    d.clock->at(100ms, [&d] { d.desktop->set_field(d.field, {u"see the end now", 4, 0}); });
    d.clock->start();
    std::optional<std::string> replaced;
    EXPECT_EQ(fp::write_staged(c, "the", *d.keyboard, replaced, false), WriteOutcome::ManualPaste);
    EXPECT_EQ(d.value(), "see the end now");
    EXPECT_EQ(d.pastes_posted(), 1);
    EXPECT_EQ(d.clipboard_text(), "the");
    EXPECT_TRUE(logs.contains("the selection this ⌘V was to replace is gone and the field is unchanged"));
}

TEST(WriterContinuation, UnverifiablePasteOverDeletedTextStaysOnTheClipboard) {
    Desk d;
    auto c = d.contract();
    d.desktop->add_key_hook([desktop = d.desktop.get()](const platform::desktop_sim::KeyStroke& k) {
        if (k.key == "v") desktop->fail_reads_for(60s);
    });
    EXPECT_EQ(fp::paste_delivered(c, kText, *d.keyboard), WriteOutcome::ManualPaste);
    EXPECT_FALSE(fp::pending_restore_for_tests());
    ASSERT_TRUE(d.pass_restore_window());
    EXPECT_EQ(fp::squash_ws(d.clipboard_text().value_or("")), kText);
}

TEST(WriterGoogleDocs, HostComparedWholeAfterParsing) {
    struct Case {
        const char* url;
        bool docs;
    } cases[] = {
        {"https://docs.google.com/document/d/1abc/edit", true},
        {"https://DOCS.Google.com/document/d/1abc/edit", true},
        {"http://docs.google.com:443/x", true},
        {"https://docs.google.com.evil.example/document", false},
        {"https://evil.example/docs.google.com/document", false},
        {"https://evil.example/?next=https://docs.google.com/", false},
        {"https://mydocs.google.com/", false},
        {"https://sheets.google.com/", false},
        {"docs.google.com", false},
        {"not a url at all", false},
        {"", false},
    };
    for (const auto& k : cases) EXPECT_EQ(fp::is_google_docs_url(k.url), k.docs) << k.url;
}

TEST(WriterGoogleDocs, EditorGetsOneUnverifiedPaste) {
    using K = platform::key_poster::SimPoster::PasteFault;
    namespace sim = platform::desktop_sim;
    for (const char* url : {"https://docs.google.com/document/d/1abc/edit", "https://docs.google.com.example/d"}) {
        SCOPED_TRACE(url);
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        const auto window = d.desktop->add_window(kPid, "Doc");
        sim::ElementSpec area;
        area.role = "AXWebArea";
        area.text = false;
        area.url = url;
        const auto web = d.desktop->add_element(window, area);
        sim::ElementSpec text;
        text.role = "AXTextArea";
        text.value = u"Title";
        const auto field = d.desktop->add_element(web, text);
        d.desktop->set_field(field, {u"Title", 5, 0});
        d.desktop->focus(field);
        auto c = d.contract();
        // The editor never shows the paste; it is dropped here, which a
        // verifying write would repost and then type.
        d.keys->poster->set_next_paste_fault(K::Drop);
        d.clock->on_tick([&d](std::chrono::milliseconds) { d.keys->poster->set_next_paste_fault(K::Drop); });
        std::optional<std::string> replaced;
        const auto got = fp::write_staged(c, kText, *d.keyboard, replaced, false);
        const bool docs = std::string(url).find(".example") == std::string::npos;
        if (docs) {
            EXPECT_EQ(got, WriteOutcome::PastedUnverified);
            EXPECT_EQ(d.pastes_posted(), 1);
            EXPECT_TRUE(logs.contains("(Google Docs) — posting ⌘V once, unverified"));
        } else {
            EXPECT_EQ(got, WriteOutcome::TypedFallback);
            EXPECT_EQ(d.pastes_posted(), 3);
        }
    }
}

TEST(WriterFinal, WithoutKeyboardTheUnspacedTextWaitsOnTheClipboard) {
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d(u"ab", 1);
    app::AppState state;
    auto c = d.contract();
    const auto started = fp::restores_started_for_tests();
    std::optional<std::string> replaced;
    EXPECT_EQ(fp::write_final(state, c, "x", replaced), WriteOutcome::ManualPaste);
    EXPECT_EQ(d.clipboard_text(), "x");
    EXPECT_EQ(d.value(), "ab");
    EXPECT_EQ(fp::restores_started_for_tests(), started);
    EXPECT_TRUE(logs.contains("No keyboard handle — cannot paste at the caret"));

    // And when even the clipboard refuses: history only.
    d.keys->board->fail_text_writes(1);
    EXPECT_EQ(fp::write_final(state, c, "y", replaced), WriteOutcome::HistoryOnly);

    // With the worker in the slot the write goes through it.
    state.keyboard = std::make_shared<const keyboard::KeyboardHandle>(*d.keyboard);
    EXPECT_EQ(fp::write_final(state, c, "x", replaced), WriteOutcome::Pasted);
    EXPECT_EQ(d.value(), "a x b");
}

TEST(WriterSquash, SquashAndCount) {
    EXPECT_EQ(fp::squash_ws("  a \t\n b\u00a0\u2003c  "), "a b c");
    EXPECT_EQ(fp::squash_ws(" \n "), "");
    EXPECT_EQ(fp::count_squashed("aaaa", "aa"), 2u);
    EXPECT_EQ(fp::count_squashed("the cat the", "the"), 2u);
    EXPECT_EQ(fp::count_squashed("abc", ""), 0u);
    EXPECT_EQ(fp::count_squashed("", "a"), 0u);
}

TEST(WriterTrace, MarksTheWriteAndTheLateRestoreOnTheDictationsTrace) {
    testsupport::TempHome home;
    latency::reset_for_tests();
    Desk d;
    auto c = d.contract();
    latency::begin(c.id);
    std::optional<std::string> replaced;
    ASSERT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), WriteOutcome::Pasted);
    auto trace = latency::finish_for(c.id, "ok", "test");
    ASSERT_TRUE(trace);
    EXPECT_TRUE(trace->events.contains("text_written"));
    std::vector<std::string> spans;
    for (auto& s : trace->spans) spans.push_back(s.name);
    EXPECT_EQ(spans, (std::vector<std::string>{"caret_check", "clipboard_set", "verify"}));

    // The restore comes after the trace closed: a late mark on that trace.
    app::AppState state;
    latency::keep_finished(state, trace->to_json());
    ASSERT_TRUE(d.pass_restore_window());
    auto traces = latency::latency_traces(state);
    ASSERT_FALSE(traces.empty());
    EXPECT_TRUE(traces[0]["events"].contains("clipboard_restored")) << traces[0].dump();
    latency::reset_for_tests();
}

}  // namespace pipeline_write_test
