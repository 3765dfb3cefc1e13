/*
 * Drives the keyboard worker through KeyboardHandle against a simulated key poster and checks
 * three things: the result handed back, the text that landed in a fake field, and the lines
 * logged. Commands queue to a worker on another thread, so a test that needs the worker to have
 * moved on sends a BackspaceCmd of zero and waits for its answer before it looks at the outcome.
 * Timeouts are provoked by shortening the limits and slowing the simulated typing. Limits,
 * accessibility operations and the remembered paste key are shared by the whole process, so tests
 * that change them put them back.
 */
#include "keyboard.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/key_poster_sim.h"
#include "support/log_capture.h"

namespace keyboard {
namespace {

namespace kp = platform::key_poster;
using std::chrono::milliseconds;
using axcaret::DeleteReadBack;

// A text field the simulated keys land in.
struct Field : kp::SimTarget {
    // The worker writes the value while the test's thread polls it, as a delayed paste can land
    // after the call that posted it has returned.
    std::mutex m;
    std::string value;
    std::string clipboard = "CLIP";
    void type_text(const std::string& t) override {
        std::lock_guard l(m);
        value += t;
    }
    void paste() override {
        std::lock_guard l(m);
        value += clipboard;
    }
    void backspace() override {
        std::lock_guard l(m);
        // An empty field swallows the key without effect. One byte goes per key, so the tests that
        // count backspaces fill the field with plain ASCII.
        if (!value.empty()) value.pop_back();
    }
    // The backspace tests address their keys to this same process id.
    int32_t focused_pid() override { return 77; }
    std::string get() {
        std::lock_guard l(m);
        return value;
    }
};

class KeyboardWorker : public ::testing::Test {
protected:
    // The target is attached before the worker is created, so even the first key has a field to
    // land in. The default limits are set first, and tests shorten them later while the worker is
    // already running.
    void SetUp() override {
        set_limits_for_tests(Limits{});
        poster->set_target(field);
        handle = KeyboardHandle::create(poster);
        cgevent_pid::reset_for_tests();
    }
    // Without this, a limit of a few milliseconds set by one test would carry over into the next
    // one.
    void TearDown() override { set_limits_for_tests(Limits{}); }

    // Gives the text posts in the order they were logged, one entry per chunk, leaving key presses
    // out.
    std::vector<std::string> typed_chunks() {
        std::vector<std::string> out;
        for (auto& k : poster->log())
            if (k.kind == kp::SimKeystroke::Kind::Text) out.push_back(k.text);
        return out;
    }

    std::shared_ptr<kp::SimPoster> poster = std::make_shared<kp::SimPoster>();
    std::shared_ptr<Field> field = std::make_shared<Field>();
    KeyboardHandle handle;
};

TEST_F(KeyboardWorker, TypesInChunksOfTwentyScalarsAskingTheGuardBeforeEach) {
    const std::string text = std::string(19, 'a') + "😀" + std::string(25, 'b');  // 45 scalars
    int asked = 0;
    // The comma expression counts the call and then lets the chunk through. 45 scalars make chunks
    // of 20, 20 and 5, hence three questions.
    ASSERT_TRUE(handle.type_text_exact(text, [&] { return ++asked, true; }));
    EXPECT_EQ(asked, 3);
    auto chunks = typed_chunks();
    ASSERT_EQ(chunks.size(), 3u);
    // The emoji is four bytes but one scalar, so this chunk is 23 bytes long and still holds 20
    // scalars. Cutting by bytes would split it.
    EXPECT_EQ(chunks[0], std::string(19, 'a') + "😀");
    EXPECT_EQ(chunks[2], std::string(5, 'b'));
    EXPECT_EQ(field->get(), text);
    // The guard would refuse, yet the call succeeds: with no chunk to type, its refusal has no
    // bearing.
    EXPECT_TRUE(handle.type_text_exact("", [] { return false; }));  // nothing queued
}

TEST_F(KeyboardWorker, TypingOutcomesAndTheirTexts) {
    int asked = 0;
    // The guard agrees for the first chunk and refuses the second, so exactly 20 of the 45
    // characters arrive. What was already typed is not taken back.
    auto r = handle.type_text_exact(std::string(45, 'x'), [&] { return ++asked == 1; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "typing stopped: the keys would have gone to another app (part of it may have been typed)");
    EXPECT_EQ(field->get(), std::string(20, 'x'));

    poster->fail_text_after_chunks(1);
    testsupport::LogCapture log;
    // 30 characters are two chunks; the first is accepted and the second refused by the sink, not
    // by the guard, which gives a different error text.
    r = handle.type_text_exact(std::string(30, 'y'), [] { return true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the text could not be typed (part of it may have been)");
    EXPECT_TRUE(log.contains(logging::Level::Error, "Fast typing error: the key sink refused the text"));

    poster->fail_text_after_chunks(-1);
    poster->set_simulator_error("no permission");
    auto other = KeyboardHandle::create(poster);  // a fresh worker has no simulator yet
    r = other.type_text_exact("z", [] { return true; });
    EXPECT_EQ(r.error(), "the text could not be typed (part of it may have been)");
    EXPECT_TRUE(log.contains(logging::Level::Error, "[keyboard] cannot create the keyboard simulator: no permission"));
    auto n = chan::make<uint32_t>();
    // Without a simulator the command still gets an answer, a count of 0 out of 3, so a caller
    // waiting on the channel is not left hanging.
    ASSERT_TRUE(other.send(BackspaceCmd{3, std::move(n.first)}));
    EXPECT_EQ(n.second.recv(), 0u);
}

TEST_F(KeyboardWorker, TypingThatTimesOutWhileRunningGetsAStopRequest) {
    Limits l;
    // The wait is the base plus a share per character; with that share at zero it is 100 ms for
    // all 60 characters, against 600 ms for the first chunk alone.
    l.type_base = milliseconds(100);
    l.type_per_char = milliseconds(0);
    set_limits_for_tests(l);
    poster->set_text_delay_ms(600);  // the first chunk outlasts the wait by far
    testsupport::LogCapture log;
    auto r = handle.type_text_exact(std::string(60, 'q'), [] { return true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the typing was not confirmed within 0.1s and was stopped; part of it may have been typed");
    // The worker's next command runs only after it stopped the typing.
    poster->set_text_delay_ms(0);
    auto [tx, rx] = chan::make<uint32_t>();
    // Commands run in the order they were queued, so the answer to this empty backspace proves
    // that the typing before it is over. Counting chunks earlier could miss a late second one.
    ASSERT_TRUE(handle.send(BackspaceCmd{0, std::move(tx)}));
    EXPECT_EQ(rx.recv(), 0u);
    EXPECT_EQ(typed_chunks().size(), 1u);  // stopped before the second chunk
}

TEST_F(KeyboardWorker, PasteQueuedBehindLongTypingIsWithdrawnAndNeverPosted) {
    Limits l;
    l.paste = milliseconds(100);
    set_limits_for_tests(l);
    poster->set_text_delay_ms(300);
    auto typed = chan::make<Typed>();
    // The command is sent directly because type_text_exact would block until the typing was
    // confirmed. This way the worker is busy for 300 ms while the test queues a paste that waits
    // only 100 ms.
    ASSERT_TRUE(handle.send(TypeCmd{"slow", [] { return true; }, std::make_shared<std::atomic<uint8_t>>(0),
                                    std::move(typed.first)}));
    testsupport::LogCapture log;
    auto r = handle.paste_gated(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the ⌘V was still queued after 0.1s — withdrawn, not posted");
    // Withdrawing the paste leaves the command ahead of it alone: the typing still runs to its
    // end.
    EXPECT_EQ(typed.second.recv(), Typed::Done);
    auto [tx, rx] = chan::make<uint32_t>();  // the worker has passed the withdrawn ⌘V
    ASSERT_TRUE(handle.send(BackspaceCmd{0, std::move(tx)}));
    EXPECT_EQ(rx.recv(), 0u);
    EXPECT_EQ(poster->pastes_delivered(), 0);
    EXPECT_EQ(field->get(), "slow");
}

TEST_F(KeyboardWorker, PasteOutcomes) {
    // The result has three outcomes: false means the keys were posted, true means the guard held
    // them back, and an error means that posting failed. An error compares unequal to both, so
    // these checks also rule it out.
    EXPECT_EQ(handle.paste_gated(std::nullopt), false);
    EXPECT_EQ(field->get(), "CLIP");
    EXPECT_EQ(handle.paste_gated(Guard([] { return false; })), true);
    EXPECT_EQ(field->get(), "CLIP");
    poster->set_post_failure(true);
    auto r = handle.paste_gated(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the ⌘V could not be posted");
    poster->set_post_failure(false);
    // The ⌘V is posted with Command only, key down then up.
    auto log = poster->log();
    ASSERT_GE(log.size(), 2u);
    // The first two log entries belong to the first paste, as the log is in posting order and the
    // guarded paste posted nothing.
    EXPECT_EQ(log[0].code, 9);
    EXPECT_TRUE(log[0].down);
    EXPECT_FALSE(log[1].down);
    EXPECT_EQ(log[0].flags, kp::kCommandFlag);
}

TEST_F(KeyboardWorker, PasteFaultsOfTheKeySink) {
    poster->set_next_paste_fault(kp::SimPoster::PasteFault::Drop);
    // A result of false promises only that the keys went out, not that the text arrived. A caller
    // that needs to know must read the field.
    EXPECT_EQ(handle.paste_gated(std::nullopt), false);  // posted, but lost on the way
    EXPECT_EQ(field->get(), "");
    poster->set_next_paste_fault(kp::SimPoster::PasteFault::Duplicate);
    EXPECT_EQ(handle.paste_gated(std::nullopt), false);
    EXPECT_EQ(field->get(), "CLIPCLIP");
    poster->set_next_paste_fault(kp::SimPoster::PasteFault::Delay, 500);
    EXPECT_EQ(handle.paste_gated(std::nullopt), false);
    EXPECT_EQ(field->get(), "CLIPCLIP");
    // The poll gives the delayed paste up to five seconds, 500 rounds of 10 ms, and ends as soon
    // as the third copy is there.
    for (int i = 0; i < 500 && field->get() != "CLIPCLIPCLIP"; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(field->get(), "CLIPCLIPCLIP");
}

// A key-up that does not go out is posted again: a key left down would
// repeat in the application. The ⌘V still counts as posted.
TEST_F(KeyboardWorker, FailedKeyUpsArePostedAgainSoNoKeyStaysDown) {
    testsupport::LogCapture logs;
    // Counts presses and releases of one key over the whole log, returned as downs first and ups
    // second. Refused key-ups do not appear in it, so equal numbers mean that each press got its
    // release.
    auto ups = [&](uint16_t code) {
        int downs = 0, up = 0;
        for (auto& k : poster->log())
            if (k.kind == kp::SimKeystroke::Kind::Key && k.code == code) (k.down ? downs : up)++;
        return std::pair(downs, up);
    };
    poster->fail_key_ups(2);
    EXPECT_EQ(handle.paste_gated(std::nullopt), false);
    // Two refusals and a third attempt that goes out leave one press and one release. The press is
    // not repeated, which would have pasted twice.
    EXPECT_EQ(ups(9), std::pair(1, 1));
    EXPECT_EQ(field->get(), "CLIP");
    EXPECT_TRUE(logs.contains("[keyboard] the ⌘V key-up was not posted (attempt 2 of 5)"));

    field->value = "abc";
    poster->fail_key_ups(1);
    auto [tx, rx] = chan::make<uint32_t>();
    // Two backspaces turn "abc" into "a". The one refused key-up is made good without a further
    // press, so the retry deletes nothing extra.
    ASSERT_TRUE(handle.send(BackspacesToPidCmd{77, 2, std::move(tx)}));
    EXPECT_EQ(rx.recv(), 2u);
    EXPECT_EQ(ups(kp::kBackspaceCode), std::pair(2, 2));
    EXPECT_EQ(field->get(), "a");
}

// Characters typed on spare keys leave the keymap when the worker ends.
TEST(KeyboardWorkerEnd, GivesTheSpareKeysBack) {
    // Counts the releases instead of performing them. The counter is atomic because the test's
    // thread polls it while the worker may be raising it.
    struct Counting : kp::SimPoster {
        std::atomic<int> released{0};
        void release_spare_keys() override { ++released; }
    };
    auto poster = std::make_shared<Counting>();
    {
        // The inner scope destroys the only handle, which is what ends the worker. While the
        // handle lives, the spare keys must stay mapped.
        auto handle = KeyboardHandle::create(poster);
        ASSERT_TRUE(handle.type_text_exact("é", [] { return true; }));
        EXPECT_EQ(poster->released.load(), 0);
    }
    // The release may come after the handle's destructor has returned, so it is waited for rather
    // than checked at once.
    for (int i = 0; i < 500 && poster->released.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(poster->released.load(), 1);
}

TEST_F(KeyboardWorker, BackspacesToAProcessLogProgressEveryTen) {
    Limits l;
    // No hold time between key down and key up keeps 25 backspaces quick.
    l.key_hold = milliseconds(0);
    set_limits_for_tests(l);
    field->value = std::string(30, 'k');
    testsupport::LogCapture log;
    auto [tx, rx] = chan::make<uint32_t>();
    ASSERT_TRUE(handle.send(BackspacesToPidCmd{77, 25, std::move(tx)}));
    EXPECT_EQ(rx.recv(), 25u);
    EXPECT_EQ(field->get(), std::string(5, 'k'));
    std::vector<std::string> progress;
    for (auto& m : log.messages(logging::Level::Info))
        if (m.starts_with("[backspace_to_pid]")) progress.push_back(m);
    // Progress is logged for the first key of each ten, here 1, 11 and 21, and the closing line
    // carries the final count even though 25 is not on that step.
    EXPECT_EQ(progress, (std::vector<std::string>{"[backspace_to_pid] pid=77, n=25", "[backspace_to_pid] sent 1/25",
                                                  "[backspace_to_pid] sent 11/25", "[backspace_to_pid] sent 21/25",
                                                  "[backspace_to_pid] done: 25 of 25 backspaces sent"}));
}

TEST_F(KeyboardWorker, AThrowingGuardIsLoggedAndTheWorkerCarriesOn) {
    testsupport::LogCapture log;
    // The return type is spelled out because a lambda that only throws would be deduced as void
    // and could not serve as a guard. The exception drops the command with no answer sent, and the
    // caller sees that as a worker that stopped.
    auto r = handle.type_text_exact("boom", [] () -> bool { throw std::runtime_error("guard broke"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the keyboard worker stopped before the typing was confirmed");
    EXPECT_TRUE(handle.type_text_exact("ok", [] { return true; }));  // the same worker still types
    EXPECT_TRUE(log.contains(logging::Level::Error, "[keyboard] a keyboard command panicked"));
    EXPECT_EQ(field->get(), "ok");
}

struct Handle : platform::accessibility::ElementHandle {
    // Identity is the address, so two handles from separate calls to element() differ even though
    // they carry no data.
    bool same_as(const ElementHandle& o) const override { return this == &o; }
};
AxElement element() { return std::make_shared<Handle>(); }

// A field for the range delete: text in UTF-16 units, a selection, and a
// deletion that lands now, never, or with an error.
struct AxField {
    std::mutex m;
    std::u16string text = u"hello world";
    // The caret starts behind the 11 units of the text, with nothing selected.
    AxOps::Range sel{11, 0};
    // Apply deletes and reports success, Ignore reports success but leaves the text alone, and
    // ErrorButApplies deletes and still reports the chosen error.
    enum class Mode { Apply, Ignore, ErrorButApplies } mode = Mode::Apply;
    int32_t error = 0;
    bool undo_called = false;
    bool undo_check = false;
    // The operations capture this object, so it must outlive their installation; tests restore the
    // default operations before it goes out of scope.
    AxOps ops() {
        AxOps o;
        o.selected_range_of = [this](const AxElement&) { std::lock_guard l(m); return std::optional(sel); };
        o.read_full_text = [this](const AxElement&) { std::lock_guard l(m); return std::optional(text); };
        o.read_range_units = [this](const AxElement&, AxOps::Range r) {
            std::lock_guard l(m);
            // A range reaching past the end yields just what is there: location 6 with length 6 on
            // 11 units gives the five of "world".
            if (size_t(r.location + r.length) > text.size()) return std::optional(text.substr(size_t(r.location)));
            return std::optional(text.substr(size_t(r.location), size_t(r.length)));
        };
        o.set_selected_range = [this](const AxElement&, AxOps::Range r, const char*) {
            std::lock_guard l(m);
            sel = r;
            return AxOps::RangeSet::Applied;
        };
        o.set_selected_text = [this](const AxElement&, const std::u16string& t) {
            std::lock_guard l(m);
            if (mode != Mode::Ignore) {
                text.replace(size_t(sel.location), size_t(sel.length), t);
                // The selection collapses to a caret at its start, which is where an empty
                // replacement leaves it.
                sel = {sel.location, 0};
            }
            return mode == Mode::ErrorButApplies ? error : 0;
        };
        o.undo_delete = [this](const AxElement&, AxOps::Range, AxOps::Range, bool, bool check,
                               const std::u16string&) {
            undo_called = true;
            undo_check = check;
            // Nothing is restored here. The answer only mirrors the check flag, so the verdict of
            // delete_range shows which kind of undo it asked for.
            return check ? DeleteReadBack::Unsettled : DeleteReadBack::NotDeleted;
        };
        return o;
    }
};

TEST_F(KeyboardWorker, RangeDelete) {
    AxField ax;
    set_ax_ops(ax.ops());
    auto el = element();
    // Deleting nothing counts as done even without an element, while a negative length or a
    // missing element with something to delete does not.
    EXPECT_EQ(handle.delete_range(std::nullopt, 0, 0), DeleteReadBack::Deleted);
    EXPECT_EQ(handle.delete_range(std::nullopt, 0, -1), DeleteReadBack::NotDeleted);
    EXPECT_EQ(handle.delete_range(std::nullopt, 0, 3), DeleteReadBack::NotDeleted);
    // 6 + 6 is 12, beyond the 11 units, so the whole request is turned down instead of being
    // shortened to the five that exist.
    EXPECT_EQ(handle.delete_range(el, 6, 6), DeleteReadBack::NotDeleted);  // past the end
    EXPECT_EQ(ax.text, u"hello world");
    EXPECT_EQ(handle.delete_range(el, 5, 6), DeleteReadBack::Deleted);
    EXPECT_EQ(ax.text, u"hello");

    // Certain failures undo without the unchanged check; others with it.
    ax.mode = AxField::Mode::ErrorButApplies;
    ax.error = -25205;
    // The fake removes a letter in spite of the error, and its undo puts none back. After this
    // call and the next one "hello" has become "llo", which is the text the later checks start
    // from.
    EXPECT_EQ(handle.delete_range(el, 0, 1), DeleteReadBack::NotDeleted);
    EXPECT_FALSE(ax.undo_check);
    ax.error = -25204;
    EXPECT_EQ(handle.delete_range(el, 0, 1), DeleteReadBack::Unsettled);
    EXPECT_TRUE(ax.undo_check);

    // A field that never applies: verified for the whole window, then undone.
    Limits l;
    l.delete_verify = milliseconds(120);
    l.delete_poll = milliseconds(10);
    set_limits_for_tests(l);
    ax.mode = AxField::Mode::Ignore;
    ax.undo_called = false;
    testsupport::LogCapture log;
    // The range covers "ll", still present when the window closes, hence the 2 characters in the
    // log. Success reported by the field is not enough; the text itself is read back.
    EXPECT_EQ(handle.delete_range(el, 0, 2), DeleteReadBack::Unsettled);
    EXPECT_TRUE(ax.undo_called);
    EXPECT_TRUE(log.contains(logging::Level::Info, "[delete_range] not applied after 1s (read_back: 2 chars)"));
    // The emoji takes two UTF-16 units, so the range 0 to 2 covers it alone.
    ax.text = u"😀 hi";  // the read-back counts characters, not UTF-16 units
    EXPECT_EQ(handle.delete_range(el, 0, 2), DeleteReadBack::Unsettled);
    EXPECT_TRUE(log.contains(logging::Level::Info, "[delete_range] not applied after 1s (read_back: 1 chars)"));
    set_ax_ops(default_ax_ops());
}

TEST_F(KeyboardWorker, DeleteQueuedTooLongIsWithdrawn) {
    Limits l;
    l.delete_queue = milliseconds(50);
    set_limits_for_tests(l);
    AxField ax;
    set_ax_ops(ax.ops());
    poster->set_text_delay_ms(250);
    auto typed = chan::make<Typed>();
    // Keeps the worker busy for 250 ms, five times as long as the delete is willing to queue.
    ASSERT_TRUE(handle.send(TypeCmd{"t", [] { return true; }, std::make_shared<std::atomic<uint8_t>>(0),
                                    std::move(typed.first)}));
    testsupport::LogCapture log;
    // The answer is a definite NotDeleted, not Unsettled: a delete withdrawn from the queue never
    // touched the field.
    EXPECT_EQ(handle.delete_range(element(), 0, 5), DeleteReadBack::NotDeleted);
    EXPECT_EQ(typed.second.recv(), Typed::Done);
    auto [tx, rx] = chan::make<uint32_t>();
    // The text is compared only after the worker has gone past the withdrawn delete; before that,
    // an unchanged field would prove nothing.
    ASSERT_TRUE(handle.send(BackspaceCmd{0, std::move(tx)}));
    EXPECT_EQ(rx.recv(), 0u);
    EXPECT_EQ(ax.text, u"hello world");
    EXPECT_TRUE(log.contains(logging::Level::Warn,
                             "[keyboard] delete_range still queued after 0.05s — withdrawn, assuming failure"));
    set_ax_ops(default_ax_ops());
}

TEST(KeyboardDuration, CompactForms) {
    // Trailing zeros and an unneeded decimal point are dropped, while 10250 ms keeps both of its
    // decimals. The timeout messages show their limits in this form.
    EXPECT_EQ(compact_duration(milliseconds(30000)), "30s");
    EXPECT_EQ(compact_duration(milliseconds(1800)), "1.8s");
    EXPECT_EQ(compact_duration(milliseconds(10250)), "10.25s");
    EXPECT_EQ(compact_duration(milliseconds(8000)), "8s");
}

TEST(KeyboardPasteKey, FollowsTheLayoutAndFallsBackToAnsiV) {
    auto poster = std::make_shared<kp::SimPoster>();
    // Layout lookups go through this poster from here on, and the remembered key is cleared next
    // so that none from an earlier test is left.
    kp::set_system_for_tests(poster);
    cgevent_pid::reset_for_tests();
    testsupport::LogCapture log;
    // Dvorak-like: "v" with Command sits on the ANSI "." key (47).
    poster->set_layout(kp::Layout::Current, {{9, u"k"}, {47, u"v"}});
    cgevent_pid::refresh_paste_key();
    // The key is found by the character it types, so 47 wins although 9 is present too, typing
    // "k".
    EXPECT_EQ(cgevent_pid::paste_key_code(), 47);
    EXPECT_TRUE(log.contains(logging::Level::Info, "[keyboard] ⌘V is keycode 47 on this keyboard layout"));
    // No layout data: the ASCII-capable layout decides.
    poster->set_layout(kp::Layout::Current, {});
    poster->set_layout(kp::Layout::AsciiCapable, {{9, u"v"}});
    cgevent_pid::refresh_paste_key();
    EXPECT_EQ(cgevent_pid::paste_key_code(), 9);
    // Neither has one.
    poster->set_layout(kp::Layout::AsciiCapable, {{9, u"x"}});
    cgevent_pid::refresh_paste_key();
    EXPECT_EQ(cgevent_pid::paste_key_code(), 9);
    // Code 9 was also the previous result, so only this warning shows that the fallback was taken.
    EXPECT_TRUE(log.contains(logging::Level::Warn,
                             "[keyboard] no keycode types 'v' on this layout — falling back to kVK_ANSI_V"));
    // Passing false marks the call as coming from outside the main thread, where the change is
    // logged and the key is left as it was.
    cgevent_pid::input_source_changed(false);
    EXPECT_TRUE(log.contains(logging::Level::Warn, "off the main thread — ⌘V key not refreshed"));
    // Detaches the local poster so that later tests do not look up layouts in it.
    kp::set_system_for_tests(nullptr);
}

}  // namespace
}  // namespace keyboard
