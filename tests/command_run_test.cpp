// The voice-command dispatcher against the fake platform: which flow takes
// a command (the routing rules), and the e-mail flow's new drafts, answers,
// revisions and failures, over window fixtures handed in as captures (or
// captured from the simulated desktop).
#include <gtest/gtest.h>

#include <functional>

#include "app.h"
#include "auth.h"
#include "command.h"
#include "command/email.h"
#include "command/messaging/runtime.h"
#include "platform/accessibility.h"
#include "platform/desktop_sim.h"
#include "platform/workspace.h"
#include "support/auth_env.h"
#include "support/command_app.h"
#include "support/ax_fixture.h"
#include "support/eventually.h"
#include "support/stalled_accessibility.h"

using namespace std::chrono_literals;

namespace command_run_test {

namespace fw = platform::framework;
namespace fx = testsupport::ax_fixture;
namespace chat_runtime = command::messaging::runtime;
using testsupport::FakePlatform;
using Json = nlohmann::json;

namespace {

const std::string kGenerate = "/v1/command/email/generate";
const std::string kChatDraft = "/v1/command/messaging/draft";
const std::string kNothingHeard = "I didn\u2019t hear anything. Press your shortcut and say what the email should say.";
constexpr int32_t kPid = 5151;

testsupport::CommandApp& shared_app() { return testsupport::command_app(); }

enum class Flow { Chat, Email, Neither };

const char* flow_name(Flow f) { return f == Flow::Chat ? "chat" : f == Flow::Email ? "e-mail" : "neither"; }

}  // namespace

class CommandDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        command::reset_for_tests();
        command::email::reset_for_tests();
        chat_runtime::reset_for_tests();
        std::lock_guard lock(shared_app().mutex);
        shared_app().events.clear();
    }
    void TearDown() override {
        command::reset_for_tests();
        command::email::reset_for_tests();
        chat_runtime::reset_for_tests();
    }

    void sign_in() {
        env.seed_session("sam@example.com", true);
        auth_state = auth::AuthState::create();
        ASSERT_TRUE(auth::current_device_token());
    }

    // One command dictation over the window of `fixture` (none: no capture).
    std::optional<command::Draft> say(const std::string& instruction, const std::optional<std::string>& fixture,
                                      const std::optional<std::string>& previous = std::nullopt) {
        const uint64_t id = ++dictation;
        if (fixture) {
            fx::Fixture f = fx::load(*fixture);
            command::Capture capture;
            capture.bundle_id = f.bundle;
            capture.snapshot = std::move(f.snapshot);
            capture.pid = kPid;
            command::put_capture_for_tests(id, std::move(capture));
        }
        return command::run(shared_app().app, id, instruction, previous);
    }

    // Log lines from record `since` on that hold `needle`.
    bool logged_since(std::size_t since, const std::string& needle) const {
        const auto records = env.logs.records();
        for (std::size_t i = since; i < records.size(); ++i)
            if (records[i].message.find(needle) != std::string::npos) return true;
        return false;
    }
    // Which flow the dictation went to, from the flows' first lines after
    // record `since`.
    Flow flow(std::size_t since = 0) const {
        const bool chat = logged_since(since, fmt::format("[messaging] #{}:", dictation));
        const bool email = logged_since(since, "chars of instruction over pid");
        if (chat == email) return Flow::Neither;
        return chat ? Flow::Chat : Flow::Email;
    }

    std::vector<std::string> emitted(const std::string& name) const {
        std::lock_guard lock(shared_app().mutex);
        std::vector<std::string> out;
        for (const auto& e : shared_app().events)
            if (e.event == name) out.push_back(e.payload.get<std::string>());
        return out;
    }
    void forget_events() {
        std::lock_guard lock(shared_app().mutex);
        shared_app().events.clear();
    }

    std::optional<command::email::Session> email_session() {
        std::lock_guard lock(command::email::session_mutex());
        return command::email::session_slot();
    }

    testsupport::AuthEnv env;
    std::shared_ptr<auth::AuthState> auth_state;
    uint64_t dictation = 100;
};

// The routing rules after the sessions: a box in a chat app, e-mail words,
// chat words, and the final choice by the compose window.
TEST_F(CommandDispatch, RoutesEachCommandToItsFlow) {
    struct Row {
        const char* name;
        std::optional<std::string> fixture;
        std::string instruction;
        Flow want;
        std::optional<std::string> claim;  // the "[messaging] claimed: …" reason
        std::function<void()> before = {};
        std::optional<std::string> previous = std::nullopt;
    };
    const std::vector<Row> rows = {
        {"focus in slack's box", "chat_slack.json", "tell them staging is fine", Flow::Chat, "in a message box"},
        {"focus in slack's box but about e-mail", "chat_slack.json", "email Priya the release notes", Flow::Email,
         std::nullopt},
        {"a chat app named over a compose window", "mail_compose.json", "tell Ann on Slack I agree", Flow::Chat,
         "command"},
        {"ping as a word over a compose window", "mail_compose.json", "Ping Ann about lunch", Flow::Chat, "command"},
        {"dm as a word without any window", std::nullopt, "DM Priya that I'm late", Flow::Chat, "command"},
        {"words that only contain the chat words stay with the compose window", "mail_compose.json",
         "say it was pinged and dmed twice", Flow::Email, std::nullopt},
        {"a reply to the open chat while whatsapp is in front", "chat_whatsapp.json", "reply to this saying yes",
         Flow::Chat, "context"},
        {"plain words over a compose window", "mail_compose.json", "write back that Tuesday works", Flow::Email,
         std::nullopt},
        {"plain words without a compose window", std::nullopt, "tell Bo the plan", Flow::Chat, std::nullopt},
        {"silence with a compose window", "mail_compose.json", "", Flow::Email, std::nullopt},
        {"silence without a compose window", "chat_whatsapp.json", "  ", Flow::Chat, std::nullopt},
        {"a chat draft being revised, even over a compose window", "mail_compose.json", "make it shorter", Flow::Chat,
         std::nullopt,
         [] {
             chat_runtime::Session s;
             s.draft = "Running late, start without me";
             s.session_id = "c1";
             chat_runtime::keep_session(s);
         },
         "Running late,  start without me"},
        {"a chat question waiting takes any answer", "mail_compose.json", "the sales team", Flow::Chat, std::nullopt,
         [] {
             chat_runtime::Session s;
             s.session_id = "c2";
             s.awaiting_answer = true;
             chat_runtime::keep_session(s);
         }},
    };
    sign_in();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        command::email::reset_for_tests();
        chat_runtime::reset_for_tests();
        const std::size_t since = env.logs.records().size();
        if (row.before) row.before();
        (void)say(row.instruction, row.fixture, row.previous);
        EXPECT_EQ(flow_name(flow(since)), flow_name(row.want));
        if (row.claim) EXPECT_TRUE(logged_since(since, "[messaging] claimed: " + *row.claim));
        else EXPECT_FALSE(logged_since(since, "[messaging] claimed:"));
    }
    // Silence with a compose window is answered, not sent.
    EXPECT_EQ(env.platform.tool_requests(kGenerate).size(), 3u);
}

// A capture left by another dictation is not this one's window.
TEST_F(CommandDispatch, ACaptureOfAnotherDictationIsNotUsed) {
    sign_in();
    fx::Fixture f = fx::load("mail_compose.json");
    command::Capture capture;
    capture.bundle_id = f.bundle;
    capture.snapshot = std::move(f.snapshot);
    command::put_capture_for_tests(dictation + 7, std::move(capture));
    (void)say("", std::nullopt);
    // Without the compose window the silence goes to the chat flow.
    EXPECT_EQ(flow_name(flow()), flow_name(Flow::Chat));
    EXPECT_FALSE(command::take_capture(dictation + 7, 0ms));
}

// A window that is still being read 8 s after the command ended is not
// waited for any longer: the command goes on without it.
TEST_F(CommandDispatch, ACaptureLaterThanEightSecondsIsNotWaitedFor) {
    sign_in();
    auto desk = platform::desktop_sim::Desktop::create();
    auto stalled = std::make_shared<testsupport::StalledAccessibility>(desk->accessibility());
    platform::accessibility::set_system(stalled);
    fx::show(*desk, "mail_compose.json", kPid);

    const uint64_t id = ++dictation;
    command::begin_capture(id, kPid, "thunderbird");
    const auto started = std::chrono::steady_clock::now();
    (void)command::run(shared_app().app, id, "", std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - started;
    // The capture thread ends (its send finding no one) before the desktop goes.
    stalled->let_through();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return env.logs.contains(fmt::format("[command] window captured for #{} in", id)); }));
    platform::accessibility::set_system(nullptr);

    EXPECT_GE(waited, 7900ms);
    EXPECT_GT(stalled->calls(), 0);
    // Without the compose window the silence goes to the chat flow.
    EXPECT_EQ(flow_name(flow()), flow_name(Flow::Chat));
    EXPECT_TRUE(env.platform.tool_requests(kGenerate).empty());
}

// "Write Email…" then silence: a draft from the window captured on the
// desktop, with the application's name; the marker is used once.
TEST_F(CommandDispatch, TheEmailButtonDraftsFromTheCapturedWindowEvenInSilence) {
    sign_in();
    auto desk = platform::desktop_sim::Desktop::create();
    platform::accessibility::set_system(desk->accessibility());
    auto previous_workspace = platform::workspace::system();
    platform::workspace::set_system(desk->workspace());
    fx::show(*desk, "mail_compose.json", kPid);

    env.platform.set_tool_answer(kGenerate, {{"session_id", "s1"},
                                             {"subject", " Re: Budget "},
                                             {"body", "  Hi Ann,\n\nTuesday works.\n  "},
                                             {"question", nullptr}});
    const uint64_t id = ++dictation;
    command::email::BUTTON_SESSION.store(id);
    command::begin_capture(id, kPid, "thunderbird");
    const auto draft = command::run(shared_app().app, id, "", std::nullopt);

    platform::workspace::set_system(previous_workspace);
    platform::accessibility::set_system(nullptr);

    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->text, "Hi Ann,\n\nTuesday works.");
    EXPECT_EQ(draft->subject, "Re: Budget");
    EXPECT_FALSE(draft->revision);
    EXPECT_EQ(command::email::BUTTON_SESSION.load(), 0u);
    EXPECT_EQ(emitted("command-status"), (std::vector<std::string>{"Reading the window\u2026", "Writing\u2026"}));

    const auto sent = env.platform.tool_requests(kGenerate);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.dump(),
              R"({"app":{"id":"thunderbird","name":"Thunderbird","platform":"macos"},)"
              R"("current_body":"Hi Ann,\n\nSounds good, let's go through it on Tuesday.\n\nSam",)"
              R"("email_threads":[{"body":"Can we review the budget this week?\nThe Q3 numbers are in.\n\nAnn",)"
              R"("sender":"Ann Lee <ann@example.com>","timestamp":"Mon, Jan 5, 2026 at 10:30 AM"}],)"
              R"("instruction":"","is_new_email":false,"subject":"Re: Budget"})");
    EXPECT_TRUE(env.logs.contains(fmt::format("[email] 0 chars of instruction over pid {} (thunderbird)", kPid)));
    EXPECT_TRUE(env.logs.contains(
        "[email] compose: client=thunderbird new=false subject=10 chars, draft=58 chars, thread=1 msgs, "
        "screen=0 chars"));
    auto session = email_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->session_id, "s1");
    EXPECT_EQ(session->draft, "Hi Ann,\n\nTuesday works.");
}

// A marker older than the dictation is stale: cleared, not used; a newer one
// stays for its own dictation.
TEST_F(CommandDispatch, AStaleButtonMarkerIsOnlyCleared) {
    sign_in();
    command::email::BUTTON_SESSION.store(dictation);  // the previous dictation's
    EXPECT_FALSE(say("", "mail_compose.json"));
    EXPECT_EQ(command::email::BUTTON_SESSION.load(), 0u);
    EXPECT_EQ(emitted("command-message"), std::vector<std::string>{kNothingHeard});
    EXPECT_TRUE(env.platform.tool_requests(kGenerate).empty());

    const uint64_t later = dictation + 5;
    command::email::BUTTON_SESSION.store(later);
    (void)say("", "mail_compose.json");
    EXPECT_EQ(command::email::BUTTON_SESSION.load(), later);
    EXPECT_TRUE(env.platform.tool_requests(kGenerate).empty());
}

// A draft, then the same words before the caret and a new instruction: a
// revision on the draft's session.
TEST_F(CommandDispatch, TheLastDraftBeforeTheCaretIsRevised) {
    sign_in();
    env.platform.set_tool_answer(kGenerate, {{"session_id", "s1"}, {"body", "Hi team, Thanks."}});
    const auto first = say("email the team thanks", std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->revision);
    EXPECT_EQ(first->subject, std::nullopt);

    forget_events();
    env.platform.set_tool_answer(kGenerate + "/s1", {{"session_id", "s1"}, {"body", "Hi team,\nthanks a lot!"}});
    const auto second = say("  make it warmer ", "chat_whatsapp.json", "Hi  team,\nThanks.");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->revision);
    EXPECT_EQ(second->text, "Hi team,\nthanks a lot!");
    EXPECT_EQ(emitted("command-status"), (std::vector<std::string>{"Reading the window\u2026", "Revising\u2026"}));
    const auto follow_ups = env.platform.tool_requests(kGenerate + "/s1");
    ASSERT_EQ(follow_ups.size(), 1u);
    EXPECT_EQ(follow_ups[0].body, (Json{{"session_id", "s1"}, {"user_response", "make it warmer"}}));
    EXPECT_EQ(env.platform.tool_requests(kGenerate).size(), 1u);

    // Other words before the caret: not a revision; a new draft.
    (void)say("email Bo about lunch", std::nullopt, "Something else entirely");
    EXPECT_EQ(env.platform.tool_requests(kGenerate).size(), 2u);
    EXPECT_EQ(env.platform.tool_requests(kGenerate + "/s1").size(), 1u);
}

// The platform asks; silence is told to answer; the answer goes back on
// the session.
TEST_F(CommandDispatch, AQuestionIsAnsweredByTheNextCommand) {
    sign_in();
    env.platform.set_tool_answer(kGenerate, {{"session_id", "s2"}, {"question", {"Which team?", "Sales?"}}});
    EXPECT_FALSE(say("email the team about Friday", std::nullopt));
    EXPECT_EQ(emitted("command-question"), std::vector<std::string>{"Which team? Sales?"});

    EXPECT_FALSE(say("", "chat_slack.json"));
    EXPECT_EQ(emitted("command-message"),
              std::vector<std::string>{"I didn\u2019t catch that. Which team? Sales? Press your shortcut to answer."});
    ASSERT_TRUE(email_session());
    EXPECT_EQ(email_session()->question, "Which team? Sales?");

    env.platform.set_tool_answer(kGenerate + "/s2", {{"session_id", "s2"}, {"body", "Dear sales team"}});
    forget_events();
    // Even in a chat app's box, the answer goes to the e-mail question.
    const auto draft = say("the sales team", "chat_slack.json");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->text, "Dear sales team");
    EXPECT_FALSE(draft->revision);
    EXPECT_EQ(emitted("command-status"), (std::vector<std::string>{"Reading the window\u2026", "Writing\u2026"}));
    const auto answers = env.platform.tool_requests(kGenerate + "/s2");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body["user_response"], "the sales team");
    EXPECT_EQ(email_session()->question, std::nullopt);
}

// A question left for 1740 s is forgotten: the command is a fresh one and
// the e-mail flow drops the old session.
TEST_F(CommandDispatch, AStaleQuestionIsIgnoredAndDropped) {
    sign_in();
    command::email::Session old;
    old.session_id = "s9";
    old.question = "Which Ann?";
    old.at = std::chrono::steady_clock::now() - command::email::kSessionLife - 1s;
    command::email::keep_session(old);

    EXPECT_FALSE(say("email Ann the plan", std::nullopt));
    EXPECT_EQ(env.platform.tool_requests(kGenerate).size(), 1u);
    EXPECT_TRUE(env.platform.tool_requests(kGenerate + "/s9").empty());
    EXPECT_FALSE(email_session());  // the platform's empty answer kept nothing
}

TEST_F(CommandDispatch, FailuresAreToldAsSentences) {
    sign_in();
    // A 404 to a new draft: this server has no e-mail drafting.
    env.platform.fail_always("POST", kGenerate, FakePlatform::server_error(404));
    EXPECT_FALSE(say("email Ann the plan", "mail_compose.json"));
    EXPECT_EQ(emitted("command-message"),
              std::vector<std::string>{
                  "Couldn\u2019t write the email. Try again. (this server doesn't write emails yet)"});

    // A 404 to a revision: the draft timed out, the session is gone.
    env.platform.clear_faults();
    env.platform.set_tool_answer(kGenerate, {{"session_id", "s3"}, {"body", "Hello Ann"}});
    ASSERT_TRUE(say("email Ann hello", std::nullopt));
    env.platform.fail_always("POST", kGenerate + "/s3", FakePlatform::server_error(404));
    forget_events();
    EXPECT_FALSE(say("add a greeting", std::nullopt, "Hello Ann"));
    EXPECT_EQ(emitted("command-message"), std::vector<std::string>{"That draft timed out. Ask again to start over."});
    EXPECT_FALSE(email_session());
}

// A draft id that can name no draft path ("", ".", "..") can never be
// answered or revised: its question is not asked, a session holding one
// ends at the next command, and the command after that goes where its words
// send it (a chat message here), not to the e-mail question.
TEST_F(CommandDispatch, ADraftIdThatNamesNoPathEndsTheSession) {
    sign_in();
    const std::string kNoId = "Couldn\u2019t write the email. Try again. (the platform gave no usable draft id)";
    for (const std::string id : {"", ".", ".."}) {
        SCOPED_TRACE("id \"" + id + "\"");
        forget_events();
        env.platform.set_tool_answer(kGenerate, {{"session_id", id}, {"question", {"Which team?"}}});
        EXPECT_FALSE(say("email the team about Friday", std::nullopt));
        EXPECT_TRUE(emitted("command-question").empty());
        EXPECT_EQ(emitted("command-message"), std::vector<std::string>{kNoId});
        EXPECT_FALSE(email_session());

        // A draft with such an id is written, with nothing kept to revise.
        env.platform.set_tool_answer(kGenerate, {{"session_id", id}, {"body", "Hello team"}});
        const auto draft = say("email the team hello", std::nullopt);
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->text, "Hello team");
        EXPECT_FALSE(email_session());

        // A pending question under such an id (kept by an older run of the
        // rules): the next command ends it.
        command::email::Session stuck;
        stuck.session_id = id;
        stuck.question = "Which team?";
        command::email::keep_session(stuck);
        forget_events();
        const std::size_t since = env.logs.records().size();
        EXPECT_FALSE(say("the sales team", std::nullopt));
        EXPECT_EQ(flow(since), Flow::Email);
        EXPECT_EQ(emitted("command-message"), std::vector<std::string>{kNoId});
        EXPECT_FALSE(email_session());
        const std::size_t next = env.logs.records().size();
        say("message Bob on Slack see you at noon", std::nullopt);
        EXPECT_EQ(flow(next), Flow::Chat) << "the command was still taken for the e-mail question";
    }
    EXPECT_TRUE(env.platform.tool_requests(kGenerate + "/").empty());
}

TEST_F(CommandDispatch, SignedOutNothingIsSent) {
    EXPECT_FALSE(say("email Ann the plan", "mail_compose.json"));
    EXPECT_EQ(emitted("command-message"), std::vector<std::string>{"Sign in to Tovira to write emails."});
    EXPECT_TRUE(env.platform.requests().empty());
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[email] platform: SignedOut"));
}

}  // namespace command_run_test
