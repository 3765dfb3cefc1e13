// The chat-message flow against the fake platform: new messages (their
// request bodies, the local fallback), the service's questions and their
// spoken answers, revisions, and what the user is told.
#include "command/messaging/runtime.h"

#include <gtest/gtest.h>

#include "app.h"
#include "auth.h"
#include "command.h"
#include "command/email.h"
#include "hotkey_tap.h"
#include "platform/workspace.h"
#include "support/auth_env.h"
#include "support/command_app.h"

using namespace std::chrono_literals;

namespace messaging_runtime_test {

namespace runtime = command::messaging::runtime;
namespace fw = platform::framework;
using command::messaging::apps::ChatApp;
using command::messaging::context::ChatContext;
using runtime::Session;
using testsupport::FakePlatform;
using testsupport::ServerResponse;
using Json = nlohmann::json;

namespace {

// New messages are posted here. Answers and revisions go to this path followed by "/" and the
// session id.
const std::string kDraft = "/v1/command/messaging/draft";
// Shown for a new message and also while the answer to a question is being worked on; a revision
// has its own status.
const std::string kWriting = "Writing\u2026";
const std::string kRevising = "Revising\u2026";
// Told when an answer cannot be sent at all, and also when the service replies 404 to a follow-up.
const std::string kTimedOut = "That message timed out. Ask again to start over.";
const std::string kSignIn = "Sign in to Tovira to write messages.";
const std::string kCancelled = "Cancelled.";
// A capture with this pid finds its application's name through OneApp. Any other pid finds none.
constexpr int32_t kSlackPid = 4242;

// The tests share this app, so events from earlier dictations stay in its list until they are
// cleared. The list is read and cleared under the app's mutex.
testsupport::CommandApp& shared() { return testsupport::command_app(); }

// A workspace in which Slack is the one running application. It lets the flow look up a name by
// pid without depending on what really runs on the machine.
struct OneApp : platform::workspace::Workspace {
    platform::workspace::RunningApp only{kSlackPid, "com.tinyspeck.slackmacgap", "Slack", ""};
    std::optional<platform::workspace::RunningApp> frontmost() override { return only; }
    std::vector<platform::workspace::RunningApp> running() override { return {only}; }
    std::optional<platform::workspace::RunningApp> app(int pid) override {
        return pid == only.pid ? std::optional(only) : std::nullopt;
    }
    bool activate(int) override { return false; }
};

// A chat as read from a Slack window. A composer of nullopt means that no message box was found,
// which is different from a box that is empty.
ChatContext slack(std::optional<std::string> composer, std::string conversation) {
    ChatContext c;
    c.application = ChatApp::Slack;
    c.client = "slack";
    c.window_title = "design (Channel) - Acme - Slack";
    c.conversation_name = "design";
    c.conversation = std::move(conversation);
    c.composer = std::move(composer);
    return c;
}

// n counts pieces, not bytes: 250 times "é" is 250 characters in 500 bytes.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

// The sessions of the chat and e-mail flows live outside the fixture, so both are reset before and
// after each test. A test starts signed out, with no events and with OneApp as the workspace; it
// calls sign_in() itself if the service is to be reached.
class ChatFlow : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::reset_for_tests();
        command::email::reset_for_tests();
        {
            std::lock_guard lock(shared().mutex);
            shared().events.clear();
        }
        // Kept so that TearDown can put it back; otherwise later tests in the same program would
        // go on seeing OneApp.
        previous_workspace = platform::workspace::system();
        platform::workspace::set_system(std::make_shared<OneApp>());
    }
    void TearDown() override {
        platform::workspace::set_system(previous_workspace);
        runtime::reset_for_tests();
        command::email::reset_for_tests();
    }

    // The stored session has to be there before AuthState is created from it. The check makes sure
    // that a token is really available, since without one the flow does not contact the service.
    void sign_in() {
        token = env.seed_session("ann@example.com", true);
        auth_state = auth::AuthState::create();
        ASSERT_TRUE(auth::current_device_token());
    }

    // Plays one dictation under a new number. `previous` stands for the text now in the field,
    // which decides whether this can be a revision. No result means that there is nothing to
    // write; the reason is then found in the emitted events.
    std::optional<runtime::Draft> say(const std::string& spoken, const std::optional<ChatContext>& chat = std::nullopt,
                                      const command::Capture* capture = nullptr,
                                      const std::optional<std::string>& previous = std::nullopt) {
        return runtime::run(shared().app, ++dictation, spoken, capture, chat, previous);
    }

    // The payloads of one event, in order.
    std::vector<std::string> emitted(const std::string& name) const {
        std::lock_guard lock(shared().mutex);
        std::vector<std::string> out;
        // The name has to match exactly, and the payload must be a JSON string, because get would
        // throw for another type.
        for (const auto& e : shared().events)
            if (e.event == name) out.push_back(e.payload.get<std::string>());
        return out;
    }
    // What the user is told in a sentence. Status lines and questions travel as other events, so
    // an empty list here does not mean that nothing was emitted.
    std::vector<std::string> shown() const { return emitted("command-message"); }

    // Puts a session straight into the slot, so that a test can begin in the middle of a
    // conversation without playing the dictations before it.
    static void store(Session s) {
        std::lock_guard lock(runtime::session_mutex());
        runtime::session_slot() = std::move(s);
    }
    // Returns a copy, so the mutex is free again by the time the test looks at the session or
    // plays the next dictation.
    static std::optional<Session> stored() {
        std::lock_guard lock(runtime::session_mutex());
        return runtime::session_slot();
    }
    // A session whose question is still open and which has no draft yet. `age` moves its time into
    // the past, which stands in for waiting.
    static Session awaiting(std::optional<std::string> id, std::chrono::steady_clock::duration age = 0s) {
        Session s;
        s.session_id = std::move(id);
        s.awaiting_answer = true;
        s.at = std::chrono::steady_clock::now() - age;
        return s;
    }
    // A session with a finished message, which can be revised as long as it is live and has an id.
    // Passing nullopt as the id takes that away.
    static Session drafted(std::string draft, std::optional<std::string> id = "s1",
                           std::chrono::steady_clock::duration age = 0s) {
        Session s;
        s.draft = std::move(draft);
        s.session_id = std::move(id);
        s.at = std::chrono::steady_clock::now() - age;
        return s;
    }
    // Has the platform name session `id` once, which opens its follow-up path.
    std::string open_follow_up(const std::string& id, Json answer) {
        env.platform.set_tool_answer(kDraft, {{"session_id", id}, {"draft", "opened"}});
        // A real request, so sign_in() has to come first to fill `token`. It is recorded under
        // kDraft like any other, which is why tests that count requests there compare with the
        // number before.
        EXPECT_TRUE(command::messaging::api::post(env.platform.server().url(kDraft), token, Json::object()));
        const std::string path = kDraft + "/" + id;
        env.platform.set_tool_answer(path, std::move(answer));
        return path;
    }
    // The oldest request comes first, so back() is the latest.
    std::vector<Json> bodies(const std::string& path) const {
        std::vector<Json> out;
        for (const auto& r : env.platform.tool_requests(path)) out.push_back(r.body);
        return out;
    }

    // Members are destroyed in reverse order, so this environment with its fake platform outlives
    // the AuthState declared below it.
    testsupport::AuthEnv env;
    std::string token;
    std::shared_ptr<auth::AuthState> auth_state;
    std::shared_ptr<platform::workspace::Workspace> previous_workspace;
    uint64_t dictation = 0;
};

TEST_F(ChatFlow, SessionsLiveFor1740SecondsAndRevisionsMatchWordForWord) {
    const auto now = std::chrono::steady_clock::now();
    Session s;
    s.at = now - 1739s;
    EXPECT_TRUE(runtime::is_live(s, now));
    // The limit itself is already too old: 1739 s is live, 1740 s is not.
    s.at = now - 1740s;
    EXPECT_FALSE(runtime::is_live(s, now));
    s.at = now + 5s;  // a clock that went back
    EXPECT_TRUE(runtime::is_live(s, now));

    struct Case {
        const char* name;
        Session session;
        std::optional<std::string> field;
        bool revision;
    };
    // Words are compared, not raw text, so a no-break space, tabs and line breaks merely separate
    // them. An empty draft does not match even an empty field, and without a session id there is
    // no path to send the revision to.
    const Case cases[] = {
        {"other spacing and line breaks", drafted("See you at 5, ok?"), "  See\u00a0you\n\nat 5,\tok? ", true},
        {"one letter's case", drafted("See you at 5"), "see you at 5", false},
        {"a word more", drafted("See you at 5"), "See you at 5 then", false},
        {"no field", drafted("See you at 5"), std::nullopt, false},
        {"no draft", drafted(""), "", false},
        {"no session id", drafted("See you at 5", std::nullopt), "See you at 5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.session);
        // is_revision() reads the shared slot and is called with the mutex held. store() locks the
        // same mutex, so it has to be finished by now.
        std::lock_guard lock(runtime::session_mutex());
        EXPECT_EQ(runtime::is_revision(c.field), c.revision);
    }
}

// A question, its answer, then a spoken revision of the message written.
TEST_F(ChatFlow, QuestionAnswerAndRevisionFollowTheServiceSession) {
    sign_in();
    // An e-mail question waiting, which a chat question replaces.
    {
        std::lock_guard lock(command::email::session_mutex());
        command::email::session_slot() = command::email::Session{"e1", "", "Which thread?"};
    }
    // A question arrives as a list of texts. They are joined with a space, which gives "Which
    // Anna?" below.
    env.platform.set_tool_answer(kDraft, {{"session_id", "s1"}, {"question", {"Which", "Anna?"}}});
    // No draft comes back for a question, so nothing is written into the user's field.
    EXPECT_FALSE(say("tell Anna on WhatsApp that I'm running late"));
    EXPECT_EQ(emitted("command-status"), std::vector<std::string>{kWriting});
    EXPECT_EQ(emitted("command-question"), std::vector<std::string>{"Which Anna?"});
    auto s = stored();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->awaiting_answer);
    EXPECT_EQ(s->session_id, "s1");
    {
        std::lock_guard lock(command::email::session_mutex());
        EXPECT_FALSE(command::email::session_slot());
    }

    const std::string follow = kDraft + "/s1";
    // The service puts its draft in quotes here; the text handed back has lost them.
    env.platform.set_tool_answer(follow, {{"session_id", "s1"}, {"draft", "\"Sure, see you at 5\""}});
    auto draft = say("  Anna Smith ");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->text, "Sure, see you at 5");
    EXPECT_FALSE(draft->subject);
    EXPECT_FALSE(draft->revision);
    // The answer is trimmed and sent with the session id alone. The first instruction is not
    // repeated, because the service keeps the conversation under that id.
    EXPECT_EQ(bodies(follow), std::vector<Json>{Json({{"session_id", "s1"}, {"user_response", "Anna Smith"}})});
    s = stored();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->awaiting_answer);
    EXPECT_EQ(s->draft, "Sure, see you at 5");

    env.platform.set_tool_answer(follow, {{"session_id", "s1"}, {"draft", "See you at 5"}});
    // The field has other spacing than the stored draft but the same words, so the dictation is
    // taken as a request to change that message.
    draft = say("make it shorter", std::nullopt, nullptr, "Sure,  see you\nat 5");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->text, "See you at 5");
    EXPECT_TRUE(draft->revision);
    EXPECT_EQ(bodies(follow).back(), (Json{{"session_id", "s1"}, {"user_response", "make it shorter"}}));
    EXPECT_EQ(emitted("command-status"), (std::vector<std::string>{kWriting, kWriting, kRevising}));
    // Only the first of the three dictations started a new message; the answer and the revision
    // both went to the follow-up path.
    EXPECT_EQ(env.platform.tool_requests(kDraft).size(), 1u);
    EXPECT_TRUE(shown().empty());
}

TEST_F(ChatFlow, AnEmailSessionWithoutAQuestionSurvivesAChatQuestion) {
    sign_in();
    {
        std::lock_guard lock(command::email::session_mutex());
        // This session has a draft and no question. A chat question displaces an e-mail session
        // only while that one is waiting for an answer.
        command::email::session_slot() = command::email::Session{"e1", "Dear Ann", std::nullopt};
    }
    env.platform.set_tool_answer(kDraft, {{"session_id", "s1"}, {"question", {"Which Anna?"}}});
    EXPECT_FALSE(say("tell Anna on WhatsApp that I'm running late"));
    std::lock_guard lock(command::email::session_mutex());
    ASSERT_TRUE(command::email::session_slot());
    EXPECT_EQ(command::email::session_slot()->draft, "Dear Ann");
}

TEST_F(ChatFlow, CancelPhrasesEndTheSessionOthersAreAnswers) {
    sign_in();
    struct Case {
        const char* answer;
        bool cancels;
    };
    // The whole answer has to be a cancel phrase, whatever its letter case or closing punctuation.
    // Courtesy words go from the end only: "Forget it, thanks please" comes down to "forget it",
    // while "please cancel" stays as it is and is sent as an answer.
    const Case cases[] = {
        {"No thanks.", true},            // before the courtesy words go
        {"cancel it please", true},      // after
        {"Forget it, thanks please", true},
        {"NEVER MIND!", true},
        {"छोड़ दो", true},
        {"रहने दो!", true},
        {"रहने दो।", false},            // the danda is Devanagari: kept
        {"don't send", true},
        {"don\u2019t send", false},      // the curly apostrophe is no apostrophe
        {"please cancel", false},
        {"Anna Smith", false},
    };
    const std::string follow = open_follow_up("s1", {{"session_id", "s1"}, {"draft", "Running late"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        {
            std::lock_guard lock(shared().mutex);
            shared().events.clear();
        }
        // Taken before the dictation so that a cancelled row can show that no request was added.
        const std::size_t before = bodies(follow).size();
        // Set up again for each row, because a cancel empties the slot and an answer turns the
        // question into a finished message.
        store(awaiting("s1"));
        const auto draft = say(c.answer);
        if (c.cancels) {
            EXPECT_FALSE(draft);
            EXPECT_EQ(shown(), std::vector<std::string>{kCancelled});
            EXPECT_FALSE(stored());
            EXPECT_EQ(bodies(follow).size(), before);
        } else {
            ASSERT_TRUE(draft);
            EXPECT_EQ(draft->text, "Running late");
            EXPECT_TRUE(shown().empty());
            ASSERT_EQ(bodies(follow).size(), before + 1);
            // An answer is sent as it was spoken, punctuation included; the simplified form serves
            // only to recognise a cancel.
            EXPECT_EQ(bodies(follow).back()["user_response"], c.answer);
        }
    }
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[messaging] cancelled by the answer"));
}

TEST_F(ChatFlow, AnEmptyAnswerKeepsTheQuestionAndRenewsIt) {
    sign_in();
    // 600 s is well below the limit of 1740 s, so the question is still open when the silence
    // arrives.
    const auto old = std::chrono::steady_clock::now() - 600s;
    Session s = awaiting("s1");
    s.at = old;
    store(s);
    EXPECT_FALSE(say(" \n "));
    EXPECT_EQ(shown(), std::vector<std::string>{"I didn\u2019t catch that. Press your shortcut and answer again."});
    const auto kept = stored();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->awaiting_answer);
    // The new time gives the user the full period again from this attempt on.
    EXPECT_GT(kept->at, old);
    EXPECT_TRUE(env.platform.requests().empty());
}

TEST_F(ChatFlow, AnAnswerThatCannotBeSentTimesOut) {
    struct Case {
        const char* name;
        bool signed_in;
        std::optional<std::string> id;
    };
    // The order matters: the first row signs in and the second signs out again. Each lacks one of
    // the two things a follow-up needs, a session id and a token.
    const Case cases[] = {{"no session id", true, std::nullopt}, {"signed out", false, "s1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signed_in && !auth_state) sign_in();
        if (!c.signed_in) {
            // With the published token cleared and the AuthState dropped, there is no token left,
            // although the session has an id.
            auth::reset_published_token_slot_for_tests();
            auth_state.reset();
        }
        {
            std::lock_guard lock(shared().mutex);
            shared().events.clear();
        }
        store(awaiting(c.id));
        EXPECT_FALSE(say("Anna Smith"));
        EXPECT_EQ(shown(), std::vector<std::string>{kTimedOut});
        EXPECT_FALSE(stored());
    }
    // Both rows end before anything is sent, so the time-out sentence here does not come from the
    // service.
    EXPECT_TRUE(env.platform.requests().empty());
}

// A question left unanswered for 1740 s is forgotten: what is said next is
// a new message.
TEST_F(ChatFlow, AStaleQuestionIsDroppedAndTheDictationIsNew) {
    sign_in();
    store(awaiting("s1", 1740s));
    env.platform.set_tool_answer(kDraft, {{"session_id", "s2"}, {"draft", "On my way"}});
    const auto draft = say("tell Anna on WhatsApp that I'm on my way");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->text, "On my way");
    // The words went out as a new message and not as the answer to "s1", and the new session takes
    // over the slot.
    EXPECT_EQ(env.platform.tool_requests(kDraft).size(), 1u);
    EXPECT_EQ(stored()->session_id, "s2");
}

TEST_F(ChatFlow, OnlyALiveRevisableSessionIsRevised) {
    sign_in();
    struct Case {
        const char* name;
        Session session;
        std::optional<std::string> previous;
        std::string spoken;
        bool revised;
    };
    // The rows that do not qualify are not refused: the same words are sent as a new message, and
    // the old draft plays no part.
    const Case cases[] = {
        {"same words", drafted("See you at 5"), "See  you\nat 5", "make it warmer", true},
        {"one letter's case", drafted("See you at 5"), "see you at 5", "make it warmer", false},
        {"stale", drafted("See you at 5", "s1", 1740s), "See you at 5", "make it warmer", false},
        {"no session id", drafted("See you at 5", std::nullopt), "See you at 5", "make it warmer", false},
    };
    const std::string follow = open_follow_up("s1", {{"session_id", "s1"}, {"draft", "Revised"}});
    // This has to follow open_follow_up(), which leaves an answer of its own on kDraft.
    env.platform.set_tool_answer(kDraft, {{"session_id", "s9"}, {"draft", "Fresh"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(shared().mutex);
            shared().events.clear();
        }
        const std::size_t revisions = bodies(follow).size();
        const std::size_t news = bodies(kDraft).size();
        store(c.session);
        const auto draft = say(c.spoken, std::nullopt, nullptr, c.previous);
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->revision, c.revised);
        EXPECT_EQ(draft->text, c.revised ? "Revised" : "Fresh");
        EXPECT_EQ(emitted("command-status"), std::vector<std::string>{c.revised ? kRevising : kWriting});
        // Every dictation makes one request, to the follow-up path or to kDraft, so exactly one of
        // the two counts goes up.
        EXPECT_EQ(bodies(follow).size(), revisions + (c.revised ? 1 : 0));
        EXPECT_EQ(bodies(kDraft).size(), news + (c.revised ? 0 : 1));
    }
}

// Saying nothing while the composer still holds the message revises
// nothing: the user is asked to speak, and the message stays revisable.
TEST_F(ChatFlow, SilenceIsNoRevision) {
    sign_in();
    store(drafted("See you at 5"));
    EXPECT_FALSE(say("  ", std::nullopt, nullptr, "See you at 5"));
    EXPECT_EQ(shown(),
              std::vector<std::string>{"I didn\u2019t hear anything. Press your shortcut and say the message."});
    // Silence is noticed before anything is sent, even though the user is signed in and the field
    // matches the draft.
    EXPECT_TRUE(env.platform.requests().empty());
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->draft, "See you at 5");
}

TEST_F(ChatFlow, SignedOutWritesTheWordingFoundLocallyOrAsksToSignIn) {
    // "That" separates the wording from the rest, so there is a text to write without the service.
    auto draft = say("tell Anna on WhatsApp that I'm running late");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->text, "I'm running late");
    EXPECT_FALSE(draft->revision);
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(emitted("command-status").empty());
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->draft, "I'm running late");
    // Without a session id this message cannot be revised later; asking for a change would start a
    // new one.
    EXPECT_FALSE(stored()->session_id);
    EXPECT_TRUE(env.logs.contains(logging::Level::Info,
                                  "[messaging] intent: workflow=message app=whatsapp target=person content=16 chars"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "chars over no chat app"));

    // This instruction names a person but no wording, so there is nothing to fall back on and the
    // user is asked to sign in.
    EXPECT_FALSE(say("tell Anna on WhatsApp"));
    EXPECT_EQ(shown(), std::vector<std::string>{kSignIn});
    EXPECT_TRUE(env.platform.requests().empty());
}

// What a failed first request or follow-up shows, and whether the session
// stays revisable.
TEST_F(ChatFlow, FailuresShowTheirSentenceUnlessAFallbackIsWritten) {
    sign_in();
    struct Case {
        const char* name;
        std::string spoken;
        std::optional<Session> session;  // a revisable message first
        ServerResponse reply;
        std::optional<std::string> draft;  // the fallback written
        std::optional<std::string> sentence;
        bool kept;  // the session is in the slot afterwards
    };
    // When a new message fails, the wording found in the instruction is written without a word
    // about the failure; a sentence is shown only if there is none. A revision has no such
    // fallback. After a 500 its old draft stays and can be tried again, but a 404 means that the
    // service no longer knows the session, so it is dropped. The same 404 on a new message says
    // that the service offers no drafting.
    const Case cases[] = {
        {"404 without wording", "tell Anna on WhatsApp", std::nullopt, ServerResponse::json("{}", 404), std::nullopt,
         "Couldn\u2019t write the message: this server doesn't write messages yet. Try again.", false},
        {"500 with wording", "tell Anna on WhatsApp that I'm late", std::nullopt, FakePlatform::server_error(500),
         "I'm late", std::nullopt, true},
        {"429 without wording", "tell Anna on WhatsApp", std::nullopt, ServerResponse::json("{}", 429), std::nullopt,
         "Too many requests just now. Wait a minute, then ask again.", false},
        {"401 without wording", "tell Anna on WhatsApp", std::nullopt, ServerResponse::json("{}", 401), std::nullopt,
         kSignIn, false},
        {"revision 500", "make it warmer", drafted("See you at 5"), FakePlatform::server_error(500), std::nullopt,
         "Couldn\u2019t write the message: the platform answered 500. Try again.", true},
        {"revision 404", "make it warmer", drafted("See you at 5"), ServerResponse::json("{}", 404), std::nullopt,
         kTimedOut, false},
    };
    // Opened before the loop, while no fault is set, since the request that names the session has
    // to succeed.
    const std::string follow = open_follow_up("s1", {{"session_id", "s1"}, {"draft", "unused"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::reset_for_tests();
        // A fault set with fail_always() stays until it is cleared, so it would carry over into
        // the next row.
        env.platform.clear_faults();
        {
            std::lock_guard lock(shared().mutex);
            shared().events.clear();
        }
        if (c.session) store(*c.session);
        env.platform.fail_always("POST", c.session ? follow : kDraft, c.reply);
        // The field text is passed in each row but has an effect only where a session was stored;
        // elsewhere the slot is empty and the dictation is a new message.
        const auto draft = say(c.spoken, std::nullopt, nullptr, "See you at 5");
        EXPECT_EQ(draft ? std::optional(draft->text) : std::nullopt, c.draft);
        EXPECT_EQ(shown(), c.sentence ? std::vector<std::string>{*c.sentence} : std::vector<std::string>{});
        EXPECT_EQ(stored().has_value(), c.kept);
        if (c.session && c.kept) EXPECT_EQ(stored()->draft, "See you at 5");
    }
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[messaging] platform: Failed("));
}

TEST_F(ChatFlow, ADraftWinsOverAQuestion) {
    sign_in();
    // One answer can hold both a draft and a question. The draft is used and the question is not
    // shown.
    env.platform.set_tool_answer(kDraft, {{"session_id", "s1"}, {"draft", "Running late"}, {"question", {"Who?"}}});
    const auto draft = say("text mom on my way");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->text, "Running late");
    EXPECT_TRUE(emitted("command-question").empty());
    // The session counts as finished, so the next dictation is not mistaken for an answer.
    EXPECT_FALSE(stored()->awaiting_answer);
}

// The first request's body: the parsed instruction, and the window's text
// only when it shows the application the message is for.
TEST_F(ChatFlow, TheDraftBodyCarriesTheWindowOnlyForItsOwnApp) {
    sign_in();
    env.platform.set_tool_answer(kDraft, {{"session_id", "s1"}, {"draft", "ok"}});
    command::Capture capture;
    capture.bundle_id = "com.tinyspeck.slackmacgap";
    capture.pid = kSlackPid;
    command::Capture nameless;
    nameless.bundle_id = capture.bundle_id;
    nameless.pid = kSlackPid + 1;  // no such running app: no name
    // The id comes from the capture, but the name comes from the workspace by way of the pid. If
    // that lookup finds nothing, the name is left out of the body.
    const Json slack_app = {{"id", "com.tinyspeck.slackmacgap"}, {"name", "Slack"}, {"platform", "macos"}};
    ChatContext unknown = slack("draft", "Ann: hi");
    unknown.application = ChatApp::Unknown;
    // The words before the repeated letter take 27 characters, so 3973 letters remain when the
    // instruction is cut to 4000. The count is in characters; in bytes the text would end much
    // earlier.
    const std::string long_instruction = "tell Anna on WhatsApp that " + repeat("\u00e9", 4100);
    ChatContext long_name = slack(std::nullopt, "");
    long_name.conversation_name = repeat("\u00e9", 250);

    struct Case {
        const char* name;
        std::string spoken;
        std::optional<ChatContext> chat;
        const command::Capture* capture;
        Json expected;
    };
    // The provider is the app named in the words, else that of the window, else WhatsApp. Composer
    // text, conversation and app are sent only if the window belongs to that provider, and empty
    // ones are left out rather than sent blank. The app also needs a capture, so the channel row
    // has a conversation but no app. An open chat takes its label from the window, and a channel's
    // label gets a "#" in front.
    const Case cases[] = {
        {"no window", "tell Anna on WhatsApp that I'm running late", std::nullopt, &capture,
         {{"provider", "whatsapp"},
          {"workflow", "message"},
          {"tone", "neutral"},
          {"target", {{"kind", "person"}, {"label", "Anna"}}},
          {"instruction", "tell Anna on WhatsApp that I'm running late"}}},
        {"open Slack chat with a composer", "reply saying sounds good", slack("  half a thought \n", "Ann: lunch?"),
         &capture,
         {{"provider", "slack"},
          {"workflow", "reply_open"},
          {"tone", "neutral"},
          {"target", {{"kind", "open_chat"}, {"label", "design"}}},
          {"instruction", "reply saying sounds good"},
          {"current_body", "half a thought"},
          {"raw_context",
           {{"client", "slack"}, {"window_title", "design (Channel) - Acme - Slack"}, {"text", "Ann: lunch?"}}},
          {"app", slack_app}}},
        {"empty composer, blank conversation, no app name", "reply saying sounds good", slack("", " \n "), &nameless,
         {{"provider", "slack"},
          {"workflow", "reply_open"},
          {"tone", "neutral"},
          {"target", {{"kind", "open_chat"}, {"label", "design"}}},
          {"instruction", "reply saying sounds good"},
          {"app", {{"id", "com.tinyspeck.slackmacgap"}, {"platform", "macos"}}}}},
        {"another app named", "send on WhatsApp that I'm on my way", slack("draft", "Ann: hi"), &capture,
         {{"provider", "whatsapp"},
          {"workflow", "message"},
          {"tone", "neutral"},
          {"target", {{"kind", "open_chat"}, {"label", "design"}}},
          {"instruction", "send on WhatsApp that I'm on my way"}}},
        {"an unknown app's window is none", "reply saying sounds good", unknown, &capture,
         {{"provider", "whatsapp"},
          {"workflow", "message"},
          {"tone", "neutral"},
          {"target", {{"kind", "open_chat"}, {"label", ""}}},
          {"instruction", "reply saying sounds good"}}},
        {"a channel, formally, without a capture", "post in the design channel formally that the build is green",
         slack(std::nullopt, "Ann: status?"), nullptr,
         {{"provider", "slack"},
          {"workflow", "channel_post"},
          {"tone", "professional"},
          {"target", {{"kind", "channel"}, {"label", "#design"}}},
          {"instruction", "post in the design channel formally that the build is green"},
          {"raw_context",
           {{"client", "slack"}, {"window_title", "design (Channel) - Acme - Slack"}, {"text", "Ann: status?"}}}}},
        {"long texts are cut", long_instruction, long_name, nullptr,
         {{"provider", "whatsapp"},
          {"workflow", "message"},
          {"tone", "neutral"},
          {"target", {{"kind", "person"}, {"label", "Anna"}}},
          {"instruction", "tell Anna on WhatsApp that " + repeat("\u00e9", 3973)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = bodies(kDraft).size();
        // Each round leaves a live session behind, but no field text is passed, so the next
        // dictation is still a new message and goes to kDraft.
        ASSERT_TRUE(say(c.spoken, c.chat, c.capture));
        const auto sent = bodies(kDraft);
        ASSERT_EQ(sent.size(), before + 1);
        // The whole body is compared, so a field that should have been left out fails the test
        // just as a missing one does.
        EXPECT_EQ(sent.back(), c.expected) << sent.back().dump(1);
    }

    // An open chat's name is cut to 200 characters.
    ASSERT_TRUE(say("reply saying ok", long_name, nullptr));
    EXPECT_EQ(bodies(kDraft).back()["target"]["label"], repeat("\u00e9", 200));
}

}  // namespace messaging_runtime_test
