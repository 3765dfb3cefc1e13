/*
 * Checks the steps around a paste that depend on who has keyboard focus, run against a simulated
 * desktop, keyboard poster and clipboard. The focus rule is tested first as a pure function of
 * three pids, then through the live desktop, where it gates the keyboard worker and the backspace
 * runs. The typing fallback is reached by dropping each ⌘V until the write stops reposting. Later
 * tests cover handing focus back after a write and labelling the active path. A Desk holds the
 * shared state, so the order of faults, focus changes and calls within a test decides its outcome.
 */
#include <gtest/gtest.h>

#include "app.h"
#include "platform/headless.h"
#include "finalize/pipeline_typing.h"
#include "support/log_capture.h"
#include "support/writer_faults.h"

using namespace std::chrono_literals;
namespace fp = finalize::pipeline;
using fp::Elsewhere;
using fp::SendResult;

namespace pipeline_typing_test {

using namespace testsupport::writer;

// Another app in front blocks even when the focused element belongs to the target: pid 5 with
// front 9 and focus 5 gives app(9). With the target in front, or nothing in front, a known focus
// owner decides, so front 5 and focus 8 gives app(8). An unknown owner passes only while the
// target is in front.
TEST(FocusRule, FrontmostAndFocusedOwnerDecide) {
    using O = std::optional<int32_t>;
    struct Case {
        const char* name;
        uint32_t pid;
        O front, focused;
        std::optional<Elsewhere> want;
    } cases[] = {
        {"pid 0 is never gated", 0, 9, 8, std::nullopt},
        {"in front and focused", 5, 5, 5, std::nullopt},
        {"in front, focused owner unknown", 5, 5, std::nullopt, std::nullopt},
        {"another app in front", 5, 9, 5, Elsewhere::app(9)},
        {"in front, a floating panel of another process has focus", 5, 5, 8, Elsewhere::app(8)},
        {"nothing frontmost, focus in the app", 5, std::nullopt, 5, std::nullopt},
        {"nothing frontmost, focus elsewhere", 5, std::nullopt, 8, Elsewhere::app(8)},
        {"nothing can be told", 5, std::nullopt, std::nullopt, Elsewhere::unknown()},
    };
    for (const auto& k : cases) EXPECT_EQ(fp::focus_rule(k.pid, k.front, k.focused), k.want) << k.name;
    EXPECT_EQ(fp::describe(Elsewhere::app(42)), "pid 42");
    EXPECT_EQ(fp::describe(Elsewhere::unknown()), "an unknown app (no app reads as frontmost)");
}

TEST(FocusRule, ReadsTheDesktopAfreshAndGatesTheWorker) {
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d;
    EXPECT_EQ(fp::focus_elsewhere(kPid), std::nullopt);
    // The gate is made once and called on both sides of the focus change, so it has to read the
    // desktop at each call; an answer kept from its creation would still be true below.
    auto gate = fp::keys_gate(kPid);
    EXPECT_TRUE(gate());
    d.other_app_takes_focus();
    EXPECT_EQ(fp::focus_elsewhere(kPid), Elsewhere::app(kOtherPid));
    EXPECT_FALSE(gate());
    EXPECT_TRUE(logs.contains("[write] keys would go to pid 5151, not the contract pid 4242 — stopped at the post"));
    // The other app still has focus here, yet pid 0 passes, since it names no application to
    // compare with.
    EXPECT_TRUE(fp::keys_gate(0)());
    EXPECT_EQ(fp::focus_elsewhere(0), std::nullopt);

    // No application in front and no focused element: blocked.
    d.desktop->quit(kOtherPid);
    d.desktop->quit(kPid);
    // With neither a front app nor a focus owner to read, the answer is unknown rather than
    // nullopt, so keys are held back when the desktop can't tell.
    EXPECT_EQ(fp::focus_elsewhere(kPid), Elsewhere::unknown());
}

// The count is of grapheme clusters, not code points or bytes. The family emoji is five code
// points but one backspace, and नमस्ते is six code points but three; counting higher would delete
// text that stood before the passage.
TEST(Keystrokes, OneBackspacePerUserPerceivedCharacter) {
    struct Case {
        const char* text;
        std::size_t want;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},
        {"a\r\nb", 3},
        {"e\u0301", 1},                  // combining acute
        {"\U0001F44D\U0001F3FD", 1},     // thumbs up, skin tone
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // family (joiners)
        {"\U0001F1EB\U0001F1F7", 1},     // flag
        {"\u0915\u094D\u0937", 1},       // Devanagari conjunct (15.1 rule)
        {"\u0928\u092E\u0938\u094D\u0924\u0947", 3},  // नमस्ते: na, ma, ste
    };
    for (const auto& k : cases) EXPECT_EQ(fp::keystrokes_for(k.text), k.want) << k.text;
}

TEST(Backspaces, RunToThePidIsConfirmed) {
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d(u"Dear team, abc");
    EXPECT_EQ(fp::send_backspaces(*d.keyboard, kPid, 3, "test"), SendResult::Sent);
    EXPECT_EQ(d.value(), "Dear team, ");
    // pid 0: to whichever application has focus.
    EXPECT_EQ(fp::send_backspaces(*d.keyboard, 0, 1, "test"), SendResult::Sent);
    EXPECT_EQ(d.value(), "Dear team,");
    // Nothing to send.
    const auto keys = d.keys->poster->log().size();
    EXPECT_EQ(fp::send_backspaces(*d.keyboard, kPid, 0, "test"), SendResult::Sent);
    // An unchanged poster log shows that a run of 0 succeeds without posting a key.
    EXPECT_EQ(d.keys->poster->log().size(), keys);
}

TEST(Backspaces, FocusElsewhereOrUnconfirmedRunsAreReported) {
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d(u"Dear team, abc");
    d.other_app_takes_focus();
    // Even a run of 0 reports the focus.
    EXPECT_EQ(fp::send_backspaces(*d.keyboard, kPid, 0, "removing a late ⌘V's copy"), SendResult::FocusElsewhere);
    EXPECT_EQ(fp::send_backspaces(*d.keyboard, kPid, 3, "removing a late ⌘V's copy"), SendResult::FocusElsewhere);
    EXPECT_TRUE(logs.contains("[continuation] removing a late ⌘V's copy: keys would go to pid 5151, not 4242"));
    EXPECT_EQ(d.value(), "Dear team, abc");

    // Focus has to return first, or the run would end as FocusElsewhere before reaching the post
    // failure set next.
    d.desktop->activate(kPid);
    d.keys->poster->set_post_failure(true);
    EXPECT_EQ(fp::send_backspaces(*d.keyboard, kPid, 3, "label"), SendResult::NotConfirmed);
    EXPECT_TRUE(logs.contains("[keyboard] only 0 of 3 backspaces were sent"));
    EXPECT_TRUE(logs.contains("[continuation] label: the backspace run was not fully sent — only 0 of 3"));

    // A stopped worker.
    keyboard::KeyboardHandle stopped;
    // A stopped worker gives the same NotConfirmed as a failed post, so only the log tells the two
    // apart.
    EXPECT_EQ(fp::send_backspaces(stopped, kPid, 2, "label"), SendResult::NotConfirmed);
    EXPECT_TRUE(logs.contains("the keyboard worker has stopped"));
}

TEST(TypingFallback, TypesEmojiAndCombiningTextExactly) {
    using K = platform::key_poster::SimPoster::PasteFault;
    // Holds é both precomposed and as e plus a combining accent, so typing that normalised the
    // text would fail the exact comparison.
    const std::string text = "caf\u00e9 e\u0301 \U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467 "
                             "\u0915\u094D\u0937 done";
    Desk d;
    auto c = d.contract();
    d.keys->poster->set_next_paste_fault(K::Drop);
    // The fault covers only the next paste, so it is armed again on each tick; otherwise a repost
    // would land and the write would end as Pasted, not typed.
    d.clock->on_tick([&d](std::chrono::milliseconds) { d.keys->poster->set_next_paste_fault(K::Drop); });
    std::optional<std::string> replaced;
    EXPECT_EQ(fp::write_staged(c, text, *d.keyboard, replaced, false), fp::WriteOutcome::TypedFallback);
    EXPECT_EQ(d.value(), "Dear team, " + text);
    // The user's clipboard comes back some time after the write returns, so the window must pass
    // before the board is compared.
    ASSERT_TRUE(d.pass_restore_window());
    EXPECT_EQ(d.keys->board->items(), d.user_items);
}

TEST(TypingFallback, NotTypedIntoAnotherApp) {
    using K = platform::key_poster::SimPoster::PasteFault;
    testsupport::LogCapture logs(logging::Level::Info);
    Desk d;
    auto c = d.contract();
    d.keys->poster->set_next_paste_fault(K::Drop);
    sim::ElementId other = 0;
    d.clock->on_tick([&](std::chrono::milliseconds t) {
        d.keys->poster->set_next_paste_fault(K::Drop);
        // By 2500 ms the reposts, at about 1.2 s and 2.4 s, are over and typing has not begun, so
        // only the focus check before typing can stop the text. The zero id makes the switch
        // happen once.
        if (t >= 2500ms && !other) other = d.other_app_takes_focus();
    });
    std::optional<std::string> replaced;
    EXPECT_EQ(fp::write_staged(c, kText, *d.keyboard, replaced, false), fp::WriteOutcome::ManualPaste);
    EXPECT_EQ(d.value(), "Dear team,");
    EXPECT_EQ(d.desktop->field(other)->value, u"");
    EXPECT_TRUE(logs.contains("keyboard focus is now in pid 5151 — not typing it into another app"));
}

TEST(FocusReturn, BackToWhereTheUserWas) {
    {
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        auto c = d.contract();
        c.away = kOtherPid;
        fp::return_to_away(c);
        EXPECT_EQ(d.desktop->front()->pid, kOtherPid);
        EXPECT_TRUE(logs.contains("[contract] wrote into pid 4242, back to pid 5151 where the user was"));
    }
    {
        // The user already went back by themselves: nothing is activated.
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        auto c = d.contract();
        // 9999 is neither of the desk's apps, so trying to activate it should log a failure like
        // the one for the quit app below; no [contract] line means the return was not tried.
        c.away = 9999;
        d.other_app_takes_focus();
        fp::return_to_away(c);
        EXPECT_EQ(d.desktop->front()->pid, kOtherPid);
        EXPECT_FALSE(logs.contains("[contract]"));
    }
    {
        // The away application has quit.
        testsupport::LogCapture logs(logging::Level::Info);
        Desk d;
        auto c = d.contract();
        c.away = kOtherPid;
        d.desktop->quit(kOtherPid);
        fp::return_to_away(c);
        EXPECT_EQ(d.desktop->front()->pid, kPid);
        EXPECT_TRUE(logs.contains("[contract] could not return to pid 5151 after the write"));
    }
    {
        // No away application: nothing at all.
        Desk d;
        auto c = d.contract();
        fp::return_to_away(c);
        EXPECT_EQ(d.desktop->front()->pid, kPid);
    }
}

TEST(ActivePath, OnlyForTheCurrentDictation) {
    platform::framework::HeadlessApp app(platform::framework::Context{}, platform::framework::Callbacks{});
    auto state = std::make_shared<app::AppState>();
    app.manage<app::AppState>(state);
    state->session_id = 5;
    fp::set_active_path(app, 5, "remote");
    EXPECT_EQ(state->active_path, "remote");
    // Session 4 is not the current 5, so a late report from another dictation leaves the label at
    // "remote".
    fp::set_active_path(*state, 4, "fallback");
    EXPECT_EQ(state->active_path, "remote");
    fp::set_active_path(app, 5, std::string("on-device"));
    EXPECT_EQ(state->active_path, "on-device");
}

}  // namespace pipeline_typing_test
