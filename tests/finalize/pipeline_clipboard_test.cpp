/*
 * Runs the clipboard half of a write against a fake desk, whose pasteboard and clock the tests
 * control. Staging puts the text on the pasteboard, parks the user's items in a pending slot and
 * returns a token; finish_staged then starts a restore that wakes after the delay and acts if the
 * slot still holds its token. Quitting, giving up or staging for a manual paste settles the slot
 * earlier, so the late thread finds nothing of its own to do. The slot is reached through free
 * functions and not through the desk, so a test that changes the quit state has to set it back.
 */
#include <gtest/gtest.h>

#include "finalize/pipeline_clipboard.h"
#include "support/log_capture.h"
#include "support/writer_faults.h"

using namespace std::chrono_literals;
namespace fp = finalize::pipeline;

namespace pipeline_clipboard_test {

using namespace testsupport::writer;

namespace {

// Counts matching records instead of asking whether one exists, so that a line logged twice, or by
// both the quit and the delayed thread, fails the test.
std::size_t count_logged(const testsupport::LogCapture& logs, const std::string& part) {
    std::size_t n = 0;
    for (auto& r : logs.records())
        if (r.message.find(part) != std::string::npos) ++n;
    return n;
}

// An item without any text entry: the restore must notice this copy although there is no text to
// compare with the staged one.
const std::vector<pb::Item> kImageOnly = {{{"image/png", std::string("\x89PNG\r\n\x1a\n", 8)}}};

}  // namespace

TEST(ClipboardStaging, StagedItemIsMarkedAndTheUsersClipboardWaits) {
    Desk d;
    auto token = fp::stage_over_user_clipboard("hello");
    ASSERT_TRUE(token);
    // Clipboard history tools that follow the nspasteboard convention skip items with these two
    // types. Their values are empty because the presence of the type is the signal.
    const std::vector<pb::Item> staged = {
        {{"public.utf8-plain-text", "hello"}, {"org.nspasteboard.TransientType", ""}, {"org.nspasteboard.ConcealedType", ""}}};
    EXPECT_EQ(d.keys->board->items(), staged);
    auto pending = fp::pending_restore_for_tests();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->token, *token);
    EXPECT_EQ(pending->staged, "hello");
    EXPECT_EQ(pending->saved.items, d.user_items);
    EXPECT_EQ(pending->saved.text, "user's own note");

    // Staging again while the first restore is still pending gives a larger token, which is how a
    // delayed restore tells its own write from a later one.
    auto second = fp::stage_over_user_clipboard("again");
    ASSERT_TRUE(second);
    EXPECT_GT(*second, *token);
}

TEST(ClipboardStaging, RefusedWritePutsTheUsersClipboardBackAtOnce) {
    Desk d;
    // Neither finish_staged nor a clock step follows: the user's items must be back, and the slot
    // empty, by the time the refused call returns.
    d.keys->board->fail_item_writes(1);
    EXPECT_FALSE(fp::stage_over_user_clipboard("hello"));
    EXPECT_EQ(d.keys->board->items(), d.user_items);
    EXPECT_FALSE(fp::pending_restore_for_tests());
}

// A clipboard whose owner stops answering part way is never staged over:
// what could not be read would be lost at the restore.
TEST(ClipboardStaging, PartlyReadClipboardIsLeftAlone) {
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d;
    // Equal items alone would not reveal a clear followed by a rewrite of the same content; an
    // unchanged count shows that the pasteboard was not written at all.
    const int64_t changes = d.keys->board->change_count();
    d.keys->board->fail_whole_reads(1);
    EXPECT_FALSE(fp::stage_over_user_clipboard("hello"));
    EXPECT_EQ(d.keys->board->items(), d.user_items);
    EXPECT_EQ(d.keys->board->change_count(), changes);
    EXPECT_FALSE(fp::pending_restore_for_tests());
    EXPECT_TRUE(logs.contains("[write] the clipboard's owner did not give all of it in time — not staging over it"));
    EXPECT_TRUE(fp::stage_over_user_clipboard("hello"));  // read whole again
}

TEST(ClipboardRestore, PutsTheUsersClipboardBackAfterTheDelayOnly) {
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d;
    auto token = fp::stage_over_user_clipboard("hello");
    ASSERT_TRUE(token);
    fp::finish_staged(7, *token);
    // One millisecond short of the delay, so a restore that fires early still finds the staged
    // text gone and fails here.
    d.clock->advance(599ms);
    EXPECT_EQ(d.clipboard_text(), "hello") << "restored before the 600 ms passed";
    ASSERT_TRUE(d.pass_restore_window());
    EXPECT_EQ(d.keys->board->items(), d.user_items);
    EXPECT_EQ(count_logged(logs, "[write] clipboard restored"), 1u);
    EXPECT_FALSE(fp::pending_restore_for_tests());
}

TEST(ClipboardRestore, WhatTheUserCopiedMeanwhileStays) {
    // One round per kind of copy. In both, the pasteboard no longer shows the staged text when the
    // restore wakes, so the copy stays and the saved items are dropped.
    for (const auto& copy : {kOtherCopy, kImageOnly}) {
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        auto token = fp::stage_over_user_clipboard("hello");
        fp::finish_staged(7, *token);
        d.keys->board->other_app_copies(copy);
        ASSERT_TRUE(d.pass_restore_window());
        EXPECT_EQ(d.keys->board->items(), copy);
        EXPECT_EQ(count_logged(logs, "[write] user copied — not restored"), 1u);
    }
}

TEST(ClipboardRestore, SecondWriteCarriesTheFirstSnapshotOver) {
    // The second staging sees the first write's text, or nothing at all:
    // the clipboard from before the first write is what comes back.
    for (bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "pasteboard empty at the second staging" : "first text still up");
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        auto first = fp::stage_over_user_clipboard("one");
        fp::finish_staged(1, *first);
        d.clock->advance(300ms);
        // An empty pasteboard must not be taken for a new user copy; otherwise the second snapshot
        // would be empty and the user's items would be lost.
        if (cleared) d.keys->board->other_app_copies({});
        auto second = fp::stage_over_user_clipboard("two");
        ASSERT_TRUE(second);
        EXPECT_EQ(fp::pending_restore_for_tests()->saved.items, d.user_items);
        fp::finish_staged(2, *second);
        // Read before the clock moves, so that a restore finishing during the advance is still
        // counted by the wait for one more.
        const auto finished = fp::restores_finished_for_tests();
        // The clock now stands at 300 + 400 = 700 ms. The first restore was due at 600 ms and the
        // second is due at 300 + 600 = 900 ms, so just the first one wakes.
        d.clock->advance(400ms);  // the first restore wakes and finds another token
        ASSERT_TRUE(d.wait_restores_finished(finished + 1));
        EXPECT_EQ(count_logged(logs, "a later write took over the clipboard restore"), 1u);
        EXPECT_EQ(d.clipboard_text(), "two");
        ASSERT_TRUE(d.pass_restore_window());
        EXPECT_EQ(d.keys->board->items(), d.user_items);
    }
}

TEST(ClipboardRestore, SecondWriteAfterTheUserCopiedKeepsTheNewCopy) {
    Desk d;
    auto first = fp::stage_over_user_clipboard("one");
    fp::finish_staged(1, *first);
    // The pasteboard now holds neither the first text nor nothing, so the second staging takes a
    // fresh snapshot of this copy instead of carrying the older one over.
    d.keys->board->other_app_copies(kOtherCopy);
    auto second = fp::stage_over_user_clipboard("two");
    fp::finish_staged(2, *second);
    ASSERT_TRUE(d.pass_restore_window());
    EXPECT_EQ(d.keys->board->items(), kOtherCopy);
}

// A quit within the delay puts the user's clipboard back at once (unless
// the user copied meanwhile); the delayed thread then leaves everything
// alone: the process it would log into is going.
TEST(ClipboardRestore, AQuitWithinTheDelayPutsTheUsersClipboardBackAtOnce) {
    for (bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "the user copied after the write" : "the staged text still up");
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        auto token = fp::stage_over_user_clipboard("hello");
        ASSERT_TRUE(token);
        fp::finish_staged(7, *token);
        if (copied) d.keys->board->other_app_copies(kOtherCopy);
        // The result is true in both rounds: leaving a newer user copy in place counts as settled,
        // just as putting the old items back does.
        EXPECT_TRUE(fp::restore_at_quit(5s));
        EXPECT_EQ(d.keys->board->items(), copied ? kOtherCopy : d.user_items);
        EXPECT_EQ(count_logged(logs, "[write] clipboard restored (at quit)"), copied ? 0u : 1u);
        EXPECT_FALSE(fp::pending_restore_for_tests());

        // A fresh copy after the quit acts as a probe: if the delayed thread still wrote the saved
        // items, this image would be gone.
        d.keys->board->other_app_copies(kImageOnly);
        ASSERT_TRUE(d.pass_restore_window());  // the delayed thread wakes
        EXPECT_EQ(d.keys->board->items(), kImageOnly);
        // The count covers the whole round. With the staged text still up, the quit's own line is
        // already the one, so the delayed thread must add none.
        EXPECT_EQ(count_logged(logs, "[write]"), 1u);
        // The quit state outlives this round's desk; without reopening, restores would stay shut
        // for the next round and for later tests.
        fp::reopen_restores_for_tests();
    }
}

// The outcome comes from comparing the pasteboard with the given text: ManualPaste while it still
// shows there, HistoryOnly once something else does. The token decides separately whether the
// pending restore is dropped.
TEST(ClipboardGiveUp, LeftOnClipboardReportsWhatTheClipboardShows) {
    {
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        auto token = fp::stage_over_user_clipboard("hello");
        EXPECT_EQ(fp::left_on_clipboard("hello", *token), WriteOutcome::ManualPaste);
        EXPECT_FALSE(fp::pending_restore_for_tests());
        EXPECT_EQ(count_logged(logs, "clipboard kept (the write was not confirmed — ⌘V recovers it)"), 1u);
    }
    {
        Desk d;
        auto token = fp::stage_over_user_clipboard("hello");
        d.keys->board->other_app_copies(kOtherCopy);
        EXPECT_EQ(fp::left_on_clipboard("hello", *token), WriteOutcome::HistoryOnly);
        EXPECT_FALSE(fp::pending_restore_for_tests());
    }
    {
        // Another write's restore is not given up by this one.
        Desk d;
        auto token = fp::stage_over_user_clipboard("hello");
        // A token that does not match the slot leaves the restore pending, yet the outcome is
        // still ManualPaste because the text is on the pasteboard.
        EXPECT_EQ(fp::left_on_clipboard("hello", *token + 100), WriteOutcome::ManualPaste);
        EXPECT_TRUE(fp::pending_restore_for_tests());
    }
}

TEST(ClipboardGiveUp, ManualPasteStagingGivesUpAnyPendingRestore) {
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d;
    auto token = fp::stage_over_user_clipboard("hello");
    fp::finish_staged(1, *token);
    EXPECT_TRUE(fp::stage_for_manual_paste("manual text"));
    EXPECT_FALSE(fp::pending_restore_for_tests());
    EXPECT_EQ(d.clipboard_text(), "manual text");
    // The delayed thread of the first write still wakes. It finds its token gone from the slot and
    // logs the takeover line, although no later restore is pending.
    ASSERT_TRUE(d.pass_restore_window());
    EXPECT_EQ(d.clipboard_text(), "manual text");
    EXPECT_EQ(count_logged(logs, "a later write took over the clipboard restore"), 1u);

    // A refused write changes nothing in the slot.
    auto again = fp::stage_over_user_clipboard("x");
    // Staging for a manual paste writes plain text, so the fault is set on text writes, not on the
    // item writes that staging over the user's clipboard uses.
    d.keys->board->fail_text_writes(1);
    EXPECT_FALSE(fp::stage_for_manual_paste("y"));
    EXPECT_EQ(fp::pending_restore_for_tests()->token, *again);
}

}  // namespace pipeline_clipboard_test
