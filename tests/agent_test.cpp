#include "agent.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "app.h"
#include "finalize/pipeline_clipboard.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/writer_faults.h"

using namespace std::chrono_literals;
namespace fp = finalize::pipeline;

namespace agent_test {

using namespace testsupport::writer;
namespace ws = platform::workspace;

// The workspace of the desk, with a hook that runs a scripted change at the
// n-th question for the front application: each target check asks once, so
// the first call is the check before staging, the second the check after
// staging, the third the keyboard worker's gate. It can also answer a
// different front process or bundle id than the desktop shows.
class ScriptedWorkspace : public ws::Workspace {
public:
    explicit ScriptedWorkspace(std::shared_ptr<ws::Workspace> inner) : inner_(std::move(inner)) {}

    std::optional<ws::RunningApp> frontmost() override {
        std::function<void()> action;
        {
            std::lock_guard lock(m_);
            if (++calls_ == at_) action = std::move(action_);
        }
        if (action) action();
        std::lock_guard lock(m_);
        if (front_pid_) return ws::RunningApp{*front_pid_, "org.example.Editor", "Editor"};
        return inner_->frontmost();
    }
    std::vector<ws::RunningApp> running() override { return inner_->running(); }
    std::optional<ws::RunningApp> app(int pid) override {
        auto a = inner_->app(pid);
        std::lock_guard lock(m_);
        if (a && bundle_) a->bundle_id = *bundle_;
        return a;
    }
    bool activate(int pid) override { return inner_->activate(pid); }

    void at_call(int n, std::function<void()> action) {
        std::lock_guard lock(m_);
        at_ = n;
        action_ = std::move(action);
    }
    void answer_front(int pid) {
        std::lock_guard lock(m_);
        front_pid_ = pid;
    }
    void answer_bundle(std::string bundle) {
        std::lock_guard lock(m_);
        bundle_ = std::move(bundle);
    }

private:
    std::shared_ptr<ws::Workspace> inner_;
    std::mutex m_;
    int calls_ = 0;
    int at_ = 0;
    std::function<void()> action_;
    std::optional<int> front_pid_;
    std::optional<std::string> bundle_;
};

// A desk whose editor field holds "Dear team," with "team" selected, the
// keyboard in the application state and the selection as the expectation.
struct PasteDesk {
    testsupport::LogCapture logs{logging::Level::Info};
    Desk d{u"Dear team,", 5};
    std::shared_ptr<ScriptedWorkspace> workspace = std::make_shared<ScriptedWorkspace>(d.desktop->workspace());
    app::AppState state;
    agent::Target target;
    std::optional<agent::SelectionExpectation> expectation;

    PasteDesk() {
        ws::set_system(workspace);
        d.desktop->set_field(d.field, {u"Dear team,", 5, 4});
        state.keyboard = std::make_shared<const keyboard::KeyboardHandle>(*d.keyboard);
        target = {axcaret::macos::focused_element(), "org.example.Editor", kPid};
        expectation = agent::SelectionExpectation{"team", axcaret::Range{5, 4}};
    }
    bool paste() { return agent::paste_once(state, "crew", target, expectation); }
    bool user_clipboard_back() { return d.keys->board->items() == d.user_items; }
};

TEST(AgentPaste, PastesOnceOverTheSelectionAndGivesTheClipboardBackAfterTheDelay) {
    PasteDesk p;
    ASSERT_TRUE(p.paste());
    EXPECT_EQ(p.d.value(), "Dear crew,");
    EXPECT_EQ(p.d.pastes_posted(), 1);
    EXPECT_EQ(p.d.clipboard_text(), "crew") << "the restore waits for the application to read the paste";
    ASSERT_TRUE(p.d.pass_restore_window());
    EXPECT_TRUE(p.user_clipboard_back());
}

// Each way the field can stop being the one to paste into, at each of the
// three checks. A refusal before staging leaves the clipboard untouched; a
// refusal after it puts the user's clipboard back at once (not after the
// restore delay: nothing will paste the staged text). Nothing is typed.
TEST(AgentPaste, EveryRefusalAtEveryCheckNamesItsReasonAndLeavesTheUsersClipboard) {
    struct Case {
        const char* name;
        std::function<void(PasteDesk&)> change;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"focus moved to another field of the same window",
         [](PasteDesk& p) {
             auto window = p.d.desktop->add_window(kPid, "Second");
             p.d.desktop->focus(p.d.desktop->add_element(window, sim::ElementSpec{}));
         },
         "keyboard focus is not on the field"},
        {"another application in front", [](PasteDesk& p) { p.d.other_app_takes_focus(); },
         "the app is no longer in front"},
        {"the focused element belongs to a process that is not in front",
         [](PasteDesk& p) {
             p.d.other_app_takes_focus();
             p.workspace->answer_front(kPid);
         },
         "another process has keyboard focus"},
        {"the pid now runs another application", [](PasteDesk& p) { p.workspace->answer_bundle("org.example.Other"); },
         "the pid belongs to another app now"},
        {"the selection changed",
         [](PasteDesk& p) { p.d.desktop->set_field(p.d.field, {u"Dear team,", 0, 4}); }, "the selection changed"},
        {"the selected text was edited in place",
         [](PasteDesk& p) { p.d.desktop->set_field(p.d.field, {u"Dear tame,", 5, 4}); }, "the selection changed"},
        {"no range expected, but the field shows one", [](PasteDesk& p) { p.expectation->range.reset(); },
         "the selection changed"},
    };
    const char* stages[] = {"before staging", "after staging", nullptr};
    for (const Case& c : cases) {
        for (int call = 1; call <= 3; ++call) {
            SCOPED_TRACE(std::string(c.name) + ", at check " + std::to_string(call));
            PasteDesk p;
            // The expectation is copied as the paste starts: its change
            // counts from the first check on.
            const bool edits_expectation = std::string(c.name).starts_with("no range");
            if (edits_expectation && call > 1) continue;
            p.workspace->at_call(call, [&p, &c] { c.change(p); });
            if (edits_expectation) c.change(p);

            EXPECT_FALSE(p.paste());
            EXPECT_EQ(p.d.pastes_posted(), 0);
            EXPECT_EQ(p.d.value().find("crew"), std::string::npos) << "the field was written: " << p.d.value();
            const std::string line = stages[call - 1]
                                         ? fmt::format("[agent] not pasted {}: {}", stages[call - 1], c.reason)
                                         : std::string("[agent] focus moved while the ⌘V was queued — not posted");
            EXPECT_TRUE(p.logs.contains(logging::Level::Warn, line)) << line;
            EXPECT_TRUE(p.user_clipboard_back()) << "the user's clipboard is not back at once";
            EXPECT_FALSE(fp::pending_restore_for_tests());
        }
    }
}

TEST(AgentPaste, WhatIsRefusedBeforeAnyCheckOrAtTheClipboard) {
    {
        SCOPED_TRACE("no field element: nothing at all");
        PasteDesk p;
        p.target.field = nullptr;
        EXPECT_FALSE(p.paste());
        EXPECT_TRUE(p.logs.messages(logging::Level::Warn).empty());
    }
    {
        SCOPED_TRACE("no process id");
        PasteDesk p;
        p.target.pid = 0;
        EXPECT_FALSE(p.paste());
        EXPECT_TRUE(p.logs.contains(logging::Level::Warn, "[agent] not pasted before staging: no target field"));
    }
    {
        SCOPED_TRACE("no keyboard worker");
        PasteDesk p;
        p.state.keyboard.reset();
        EXPECT_FALSE(p.paste());
        EXPECT_TRUE(p.logs.contains(logging::Level::Warn, "[agent] not pasted: no keyboard"));
        EXPECT_TRUE(p.user_clipboard_back());
    }
    {
        SCOPED_TRACE("the clipboard's owner does not give all of it: never staged over");
        PasteDesk p;
        const int64_t changes = p.d.keys->board->change_count();
        p.d.keys->board->fail_whole_reads(1);
        EXPECT_FALSE(p.paste());
        EXPECT_TRUE(p.logs.contains(logging::Level::Warn, "[agent] not pasted: the clipboard could not be staged"));
        EXPECT_EQ(p.d.keys->board->change_count(), changes);
        EXPECT_TRUE(p.user_clipboard_back());
        EXPECT_EQ(p.d.pastes_posted(), 0);
    }
    {
        SCOPED_TRACE("the clipboard refuses the text");
        PasteDesk p;
        p.d.keys->board->fail_item_writes(1);
        EXPECT_FALSE(p.paste());
        EXPECT_TRUE(p.logs.contains(logging::Level::Warn, "[agent] not pasted: the clipboard could not be staged"));
        EXPECT_TRUE(p.user_clipboard_back());
        EXPECT_EQ(p.d.pastes_posted(), 0);
    }
}

TEST(AgentPaste, AKeyboardThatCannotPostGivesTheClipboardBack) {
    PasteDesk p;
    p.d.keys->poster->set_post_failure(true);
    EXPECT_FALSE(p.paste());
    EXPECT_TRUE(p.logs.contains(logging::Level::Warn, "[agent] the ⌘V could not be posted"));
    EXPECT_TRUE(p.user_clipboard_back());
    EXPECT_EQ(p.d.value(), "Dear team,");
}

// The worker answers too late to know whether the ⌘V went out: the staged
// text stays on the clipboard, so that a ⌘V that still arrives pastes the
// text and not the user's older clipboard.
TEST(AgentPaste, AnUnconfirmedPasteLeavesTheTextWhereALateKeyFindsIt) {
    PasteDesk p;
    keyboard::Limits limits = keyboard::limits();
    limits.paste = 1s;
    keyboard::set_limits_for_tests(limits);
    // The gate holds the worker until the caller has given up waiting.
    p.workspace->at_call(3, [&p] {
        testsupport::eventually([&p] { return p.logs.contains(logging::Level::Warn, "[agent] the ⌘V was not"); });
    });
    EXPECT_FALSE(p.paste());
    EXPECT_TRUE(p.logs.contains(logging::Level::Warn, "[agent] the ⌘V was not confirmed as posted"));
    ASSERT_TRUE(testsupport::eventually([&] { return p.d.pastes_posted() == 1; }));
    ASSERT_TRUE(testsupport::eventually([&] { return p.d.value() == "Dear crew,"; })) << p.d.value();
}

// Something the user copied while the paste was being refused is theirs:
// the refusal does not put the older clipboard over it.
TEST(AgentPaste, ACopyMadeDuringTheRefusedPasteStays) {
    PasteDesk p;
    p.workspace->at_call(2, [&p] {
        p.d.keys->board->other_app_copies(kOtherCopy);
        p.d.other_app_takes_focus();
    });
    EXPECT_FALSE(p.paste());
    EXPECT_EQ(p.d.keys->board->items(), kOtherCopy);
}

TEST(AgentPaste, ATargetWithoutBundleIdSkipsTheBundleTest) {
    PasteDesk p;
    p.workspace->answer_bundle("org.example.Other");
    p.target.bundle_id.reset();
    EXPECT_TRUE(p.paste());
    EXPECT_EQ(p.d.value(), "Dear crew,");
}

}  // namespace agent_test
