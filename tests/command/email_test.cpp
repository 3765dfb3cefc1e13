// The e-mail drafting session: liveness and revisions on an injected clock,
// what one answer of the service leaves in the slot and tells the user, and
// the "Write Email…" entry's dictation.
#include "command/email.h"

#include <gtest/gtest.h>

#include "app.h"
#include "app_session.h"
#include "command/messaging/runtime.h"
#include "hooks.h"
#include "latency.h"
#include "platform/desktop_sim.h"
#include "support/auth_env.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/scripted_audio.h"

using namespace std::chrono_literals;

namespace email_session_test {

namespace email = command::email;
namespace api = command::email::api;
namespace chat = command::messaging::runtime;
using Clock = std::chrono::steady_clock;
using testsupport::eventually;

const std::string kAnswerLog = "[command] could not listen for the answer";

email::Session session_at(Clock::time_point at, std::string id = "s1", std::string draft = "Hi team, Thanks.") {
    email::Session s;
    s.session_id = std::move(id);
    s.draft = std::move(draft);
    s.at = at;
    return s;
}

std::optional<email::Session> stored() {
    std::lock_guard lock(email::session_mutex());
    return email::session_slot();
}

void put_chat(bool awaiting_answer) {
    chat::Session s;
    s.draft = "see you at 5";
    s.session_id = "c1";
    s.awaiting_answer = awaiting_answer;
    std::lock_guard lock(chat::session_mutex());
    chat::session_slot() = std::move(s);
}

bool chat_stored() {
    std::lock_guard lock(chat::session_mutex());
    return chat::session_slot().has_value();
}

TEST(EmailSessionRules, LivenessAndRevisionOnAnInjectedClock) {
    const Clock::time_point now = Clock::now();
    const auto at = [&](std::chrono::seconds ago) { return session_at(now - ago); };
    EXPECT_TRUE(email::is_live(at(1739s), now));
    EXPECT_FALSE(email::is_live(at(1740s), now));
    EXPECT_TRUE(email::is_live(session_at(now + 5s), now));  // a clock that went back counts as live

    const std::optional<std::string> field = "Hi team, Thanks.";
    EXPECT_TRUE(email::is_revision(at(1739s), field, now));
    EXPECT_FALSE(email::is_revision(at(1740s), field, now));
    EXPECT_TRUE(email::is_revision(session_at(now + 60s), field, now));

    struct Row {
        std::optional<std::string> field;
        std::string draft;
        bool revision;
    };
    const std::vector<Row> rows = {
        {"Hi  team,\nThanks.", "Hi team, Thanks.", true},
        {"\u00a0Hi\u2003team,\tThanks.\n\n", "Hi team, Thanks.", true},
        {"hi team, Thanks.", "Hi team, Thanks.", false},
        {"Hi team, Thanks", "Hi team, Thanks.", false},
        {"Hi team, Thanks. PS", "Hi team, Thanks.", false},
        {"team, Hi Thanks.", "Hi team, Thanks.", false},
        {"Hiteam, Thanks.", "Hi team, Thanks.", false},
        {std::nullopt, "Hi team, Thanks.", false},
        {"", "", false},
        {"anything", "", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(email::is_revision(session_at(now, "s1", row.draft), row.field, now), row.revision)
            << row.field.value_or("<none>") << " / " << row.draft;
}

// An application whose dictations cannot start (nobody is signed in), and
// the session slots emptied around each test.
class EmailSession : public ::testing::Test {
protected:
    void SetUp() override {
        email::reset_for_tests();
        {
            std::lock_guard lock(chat::session_mutex());
            chat::session_slot().reset();
        }
        state = std::make_shared<app::AppState>();
        state->auth = auth::AuthState::create();
        env.app.manage(state);
    }
    void TearDown() override {
        email::reset_for_tests();
        std::lock_guard lock(chat::session_mutex());
        chat::session_slot().reset();
    }

    std::vector<std::string> payloads(const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& e : env.events_named(event)) out.push_back(e.payload.get<std::string>());
        return out;
    }

    // How often the answer's dictation was tried and refused.
    std::size_t tries() const {
        std::size_t n = 0;
        for (const auto& m : env.logs.messages(logging::Level::Warn)) n += m.starts_with(kAnswerLog);
        return n;
    }

    testsupport::AuthEnv env;
    std::shared_ptr<app::AppState> state;
};

TEST_F(EmailSession, ADraftIsTrimmedKeptAndHandedBack) {
    const auto before = Clock::now();
    const api::Result reply = api::Turn{"s1", "  ", "  Hi team,\n\nThanks.  ", std::nullopt};
    const auto draft = email::finish(env.app, email::Session{}, reply, /*revision=*/false);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->text, "Hi team,\n\nThanks.");
    EXPECT_EQ(draft->subject, std::nullopt);
    EXPECT_FALSE(draft->revision);

    const auto kept = stored();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session_id, "s1");
    EXPECT_EQ(kept->draft, "Hi team,\n\nThanks.");
    EXPECT_EQ(kept->question, std::nullopt);
    EXPECT_GE(kept->at, before);
    // The field now holds the draft: the next instruction revises it.
    EXPECT_TRUE(email::is_revision(*kept, "Hi team, Thanks."));
    EXPECT_TRUE(env.events_named("command-message").empty());

    // A revision with a subject; the answered question is cleared.
    email::Session asked = *kept;
    asked.question = "Which team?";
    const auto revised = email::finish(env.app, asked, api::Turn{"s2", " Budget ", "Shorter.", std::nullopt}, true);
    ASSERT_TRUE(revised);
    EXPECT_EQ(revised->subject, "Budget");
    EXPECT_TRUE(revised->revision);
    EXPECT_EQ(stored()->session_id, "s2");
    EXPECT_EQ(stored()->question, std::nullopt);
    EXPECT_EQ(stored()->draft, "Shorter.");
}

TEST_F(EmailSession, AQuestionIsAskedAndTheWaitingChatSessionDropped) {
    put_chat(/*awaiting_answer=*/true);
    const api::Result reply =
        api::Turn{"s1", std::nullopt, "", std::vector<std::string>{"Which team?", "The one from sales?"}};
    EXPECT_EQ(email::finish(env.app, email::Session{}, reply, false), std::nullopt);

    EXPECT_EQ(payloads("command-question"), (std::vector<std::string>{"Which team? The one from sales?"}));
    const auto kept = stored();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session_id, "s1");
    EXPECT_EQ(kept->question, "Which team? The one from sales?");
    EXPECT_EQ(kept->draft, "");
    EXPECT_FALSE(chat_stored());
    // The answer's dictation was tried (nobody is signed in here).
    EXPECT_TRUE(eventually([&] { return tries() == 1; }));

    // A chat session that does not wait for an answer stays.
    put_chat(/*awaiting_answer=*/false);
    email::finish(env.app, email::Session{}, api::Turn{"s3", std::nullopt, "", std::vector<std::string>{"To whom?"}},
                  false);
    EXPECT_TRUE(chat_stored());
    EXPECT_TRUE(eventually([&] { return tries() == 2; }));
}

TEST_F(EmailSession, AFailureKeepsADraftThatHasAnId) {
    // A revision answered 503: the session stays, the next instruction in
    // the same field is again a revision.
    const email::Session revised = session_at(Clock::now() - 60s);
    const auto failed = api::ApiError::failed("the platform answered 503 Service Unavailable");
    EXPECT_EQ(email::finish(env.app, revised, std::unexpected(failed), true), std::nullopt);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->session_id, "s1");
    EXPECT_TRUE(email::is_revision(*stored(), "Hi team, Thanks."));
    EXPECT_EQ(payloads("command-message"),
              (std::vector<std::string>{
                  "Couldn\u2019t write the email. Try again. (the platform answered 503 Service Unavailable)"}));
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn,
                                  "[email] platform: Failed(\"the platform answered 503 Service Unavailable\")"));
    // The user was told last, after the status went back to idle.
    const auto events = env.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().event, "command-message");
}

TEST_F(EmailSession, AnExpiredDraftOrAFreshSessionIsNotKept) {
    // 404 on a revision: the session the dispatcher took out stays gone.
    const api::ApiError expired{api::ApiError::Kind::SessionExpired, {}};
    EXPECT_EQ(email::finish(env.app, session_at(Clock::now()), std::unexpected(expired), true), std::nullopt);
    EXPECT_FALSE(stored());

    // A first request that failed has no id: whatever the slot held stays.
    email::keep_session(session_at(Clock::now(), "older", "Older draft."));
    const api::ApiError limited{api::ApiError::Kind::Limited, {}};
    EXPECT_EQ(email::finish(env.app, email::Session{}, std::unexpected(limited), false), std::nullopt);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->session_id, "older");

    EXPECT_EQ(payloads("command-message"),
              (std::vector<std::string>{"That draft timed out. Ask again to start over.",
                                        "Too many requests just now. Wait a minute, then ask again."}));
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[email] platform: SessionExpired"));
}

TEST_F(EmailSession, TheButtonLeavesItsMarkerWhenListeningCannotStart) {
    email::BUTTON_SESSION.store(7);
    email::start_from_button(env.app);
    ASSERT_TRUE(eventually([&] {
        return env.logs.contains(logging::Level::Error, "[email] could not start listening: Sign in to use Tovira.");
    }));
    EXPECT_EQ(email::BUTTON_SESSION.load(), 7u);
    EXPECT_FALSE(state->recording->load());
}

// A signed-in application with a scripted microphone: the button's
// dictation starts and its id becomes the marker.
class EmailButton : public ::testing::Test {
protected:
    void SetUp() override {
        email::reset_for_tests();
        platform::desktop_sim::install();
        latency::reset_for_tests();
        app::set_session_clock(clock);
        hooks::slots().finalize_dictation = [this](platform::framework::AppHandle&, asynclock::OwnedGuard guard,
                                                   uint64_t) -> std::optional<std::string> {
            (void)state->audio_handle.stop();
            guard.release();
            return std::nullopt;
        };
        env.seed_session("ann@example.com", true);
        state = std::make_shared<app::AppState>();
        state->auth = auth::AuthState::create();
        state->settings.soundsEnabled = false;
        state->settings.mediaAutoPause = false;
        state->settings.muteSystemAudio = false;
        device = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(16000, 1));
        host = std::make_shared<testsupport::ScriptedHost>(device);
        audio::Timings t;
        t.tick = 5ms;
        t.stop_wait = 1000ms;
        state->audio_handle = audio::AudioHandle::make(host, t);
        env.app.manage(state);
    }
    void TearDown() override {
        if (state->recording->load()) (void)app::stop_recording_wait(env.app);
        EXPECT_TRUE(eventually([&] { return !state->session_lock->is_locked(); }));
        clock->discard_pending();
        hooks::reset();
        app::session_hooks() = {};
        app::set_session_clock(nullptr);
        latency::reset_for_tests();
        email::reset_for_tests();
    }

    testsupport::AuthEnv env;
    std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
    std::shared_ptr<app::AppState> state;
    std::shared_ptr<testsupport::ScriptedDevice> device;
    std::shared_ptr<testsupport::ScriptedHost> host;
};

TEST_F(EmailButton, TheStartedCommandDictationBecomesTheMarker) {
    email::start_from_button(env.app);  // returns at once
    ASSERT_TRUE(eventually([&] { return email::BUTTON_SESSION.load() != 0; }));
    EXPECT_EQ(email::BUTTON_SESSION.load(), state->command_session.load());
    EXPECT_EQ(email::BUTTON_SESSION.load(), state->session_id.load());
    EXPECT_TRUE(state->recording->load());
    EXPECT_TRUE(env.logs.messages(logging::Level::Error).empty());
}

}  // namespace email_session_test
