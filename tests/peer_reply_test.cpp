// Hostile and broken peers against the platform clients of the selection
// tools, the voice commands and the practice and writing proxies: replies
// too deep, too long or with endless errors end in an error and bounded
// memory; input that is not UTF-8 goes out replaced instead of ending a
// thread; controls in the service's text never reach what is written.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "agent.h"
#include "auth.h"
#include "command/email/api.h"
#include "command/messaging/api.h"
#include "command/messaging/runtime.h"
#include "polish.h"
#include "practice.h"
#include "refine.h"
#include "summarize.h"
#include "support/auth_env.h"
#include "support/command_app.h"
#include "support/sanitizers.h"
#include "writing.h"

using namespace std::chrono_literals;

namespace peer_reply_test {

using testsupport::ServerRequest;
using testsupport::ServerResponse;
using Json = nlohmann::json;
namespace email_api = command::email::api;
namespace chat_api = command::messaging::api;
namespace chat = command::messaging::runtime;

namespace {

const std::string kChatDraft = "/v1/command/messaging/draft";
const std::string kEmailDraft = "/v1/command/email/generate";

// The most the process's peak resident memory may grow over a whole table
// whose replies add up to gigabytes: several times the largest client cap.
// Under AddressSanitizer freed memory waits in its quarantine (256 MB by
// default) before it is used again, so that much more may stay resident.
long peak_growth_kib() { return 160 * 1024 + (testsupport::under_sanitizers() ? 256 * 1024 : 0); }

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

class PeerReplies : public ::testing::Test {
protected:
    PeerReplies() {
        token = env.seed_session("ann@example.com", true);
        auth_state = auth::AuthState::create();
        // A failed summary's message hides after 3 s: here never, so that no
        // hide reaches this test's application after it is gone.
        summarize::live::panel::set_message_timer_for_tests([](std::chrono::milliseconds, std::function<void()>) {});
    }
    ~PeerReplies() override {
        refine::reset_for_tests();
        chat::reset_for_tests();
        summarize::live::reset_for_tests();
    }

    // The warnings and errors of `prefix` logged since `from` records.
    std::vector<std::string> failures_since(std::size_t from, const std::string& prefix) const {
        std::vector<std::string> out;
        const auto records = env.logs.records();
        for (std::size_t i = from; i < records.size(); ++i)
            if ((records[i].level == logging::Level::Warn || records[i].level == logging::Level::Error) &&
                records[i].message.starts_with(prefix))
                out.push_back(records[i].message);
        return out;
    }
    // Runs a client whose failure shows only in the log; its last failure line.
    std::optional<std::string> logged_failure(const std::string& prefix, const std::function<void()>& ask) {
        const std::size_t from = env.logs.records().size();
        ask();
        auto lines = failures_since(from, prefix);
        if (lines.empty()) return std::nullopt;
        return lines.back();
    }

    testsupport::AuthEnv env;
    std::string token;
    std::shared_ptr<auth::AuthState> auth_state;
};

// Every client × every hostile reply: an error each time, short enough to
// log or show, the 100 MB body never read to its end, and the process's peak
// memory bounded.
TEST_F(PeerReplies, DeepLongAndEndlessRepliesEndInAnErrorWithBoundedMemory) {
    struct Client {
        const char* name;
        const char* method;
        std::string path;
        // Asks once; the error the client ends with, none when it took the reply.
        std::function<std::optional<std::string>()> ask;
    };
    const std::vector<Client> clients = {
        {"polish", "POST", "/v1/polish-selection",
         [&] {
             return logged_failure("[polish] ", [&] {
                 polish::live::run(env.app, polish::live::Selection{"two words", std::nullopt, {}, {0, 9}, 0});
             });
         }},
        {"summary", "POST", "/v1/summarize-selection",
         [&] {
             return logged_failure("[summarize] ", [&] {
                 summarize::live::Picked picked;
                 picked.text = "two words to summarize";
                 summarize::live::run(env.app, std::move(picked));
             });
         }},
        {"clearer version", "POST", "/v1/refine",
         [&] {
             return logged_failure("[refine] ", [&] {
                 refine::offer(env.app, auth::server_url(), secret::SecretString(token),
                               Json{{"text", "see you tomorrow"}}, "see you tomorrow", agent::Target{});
                 EXPECT_TRUE(refine::wait_idle_for_tests(60s));
             });
         }},
        {"assistant", "POST", "/v1/agent",
         [&] {
             return logged_failure("[agent] ", [&] { agent::run(env.app, "shorter", "two words", agent::Target{}); });
         }},
        {"chat drafts", "POST", kChatDraft,
         [&]() -> std::optional<std::string> {
             auto turn = chat_api::turn(chat_api::post(env.platform.server().url(kChatDraft), token, Json::object()));
             if (turn) return std::nullopt;
             return turn.error().user_message();
         }},
        {"e-mail drafts", "POST", kEmailDraft,
         [&]() -> std::optional<std::string> {
             auto turn = email_api::post(env.platform.server().url(kEmailDraft), token, Json::object());
             if (turn) return std::nullopt;
             return turn.error().user_message();
         }},
        {"practice", "GET", "/v1/practice/lessons",
         [&]() -> std::optional<std::string> {
             auto answer = practice::call("GET", {"lessons"}, std::nullopt, nullptr);
             if (answer) return std::nullopt;
             return answer.error();
         }},
        {"writing", "GET", "/v1/thoughts",
         [&]() -> std::optional<std::string> {
             auto answer = writing::call("GET", {"thoughts"}, nullptr);
             if (answer) return std::nullopt;
             return answer.error();
         }},
    };

    const std::string deep = nested(200'000);
    const std::string long_code = R"({"error":")" + std::string(60'000, 'e') + R"("})";
    struct Reply {
        const char* name;
        std::function<ServerResponse(std::shared_ptr<std::atomic<std::size_t>>)> make;
        bool counted;  // the server counts what it wrote: the client must hang up early
    };
    const Reply replies[] = {
        {"200 000 levels deep", [&](auto) { return ServerResponse::json(deep); }, false},
        {"a body of 100 MB",
         [](auto written) { return ServerResponse::huge(R"({"text":")", 100u << 20, 200, written); }, true},
        {"an error of 10 MB", [](auto) { return ServerResponse::huge(R"({"error":")", 10u << 20, 500); }, false},
        {"an error code of 60 kB", [&](auto) { return ServerResponse::json(long_code, 400); }, false},
    };

    const long peak_before = peak_kib();
    for (const Client& client : clients) {
        for (const Reply& reply : replies) {
            SCOPED_TRACE(std::string(client.name) + ", " + reply.name);
            auto written = std::make_shared<std::atomic<std::size_t>>(0);
            env.platform.server().route(client.method, client.path,
                                        [&reply, written](const ServerRequest&) { return reply.make(written); });
            const auto error = client.ask();
            ASSERT_TRUE(error) << "the reply was taken";
            EXPECT_LT(error->size(), 1000u) << *error;
            if (reply.counted) EXPECT_LT(written->load(), std::size_t{50} << 20) << "the body was read to its end";
        }
    }
    EXPECT_LT(peak_kib() - peak_before, peak_growth_kib());
}

// A selection, a spoken instruction or a chat window's text that is not
// UTF-8 goes to the service with U+FFFD in its place: the assistant's thread
// ends as it should, and a chat question waiting for its answer keeps going.
TEST_F(PeerReplies, TextThatIsNotUtf8GoesOutReplacedAndNothingIsLost) {
    const std::string bad = "caf\xC3 \xFF!";
    const std::string replaced = "caf\uFFFD \uFFFD!";
    struct Case {
        const char* name;
        // Runs the client with `bad` somewhere in its request; the text the
        // service received in its place.
        std::function<std::string()> run;
    };
    const Case cases[] = {
        {"assistant",
         [&] {
             // A blank answer: nothing to paste, the rewrite ends with its toast.
             env.platform.script_dictation([](auto& s) { s.agent_content = " "; });
             agent::run(env.app, "translate " + bad, bad, agent::Target{});
             EXPECT_FALSE(env.events_named("assistant-done").empty()) << "the rewrite ended";
             const auto sent = env.platform.agent_requests();
             if (sent.empty()) return std::string();
             const Json user = Json::parse(sent.back().body["messages"][1]["content"].get<std::string>());
             EXPECT_EQ(user["spokenInstruction"], "translate " + replaced);
             return user["selectedText"].get<std::string>();
         }},
        {"chat drafts",
         [&] {
             auto& app = testsupport::command_app().app;
             // The service asked a question; the spoken answer is not UTF-8.
             env.platform.set_tool_answer(kChatDraft, {{"session_id", "s1"}, {"question", {"Which Anna?"}}});
             EXPECT_FALSE(chat::run(app, 1, "tell Anna hi", nullptr, std::nullopt, std::nullopt));
             env.platform.set_tool_answer(kChatDraft + "/s1", {{"session_id", "s1"}, {"draft", "Hi Anna"}});
             const auto draft = chat::run(app, 2, bad, nullptr, std::nullopt, std::nullopt);
             EXPECT_TRUE(draft && draft->text == "Hi Anna") << "the session went on";
             {
                 std::lock_guard lock(chat::session_mutex());
                 const auto& kept = chat::session_slot();
                 EXPECT_TRUE(kept && kept->session_id == "s1" && kept->draft == "Hi Anna");
             }
             const auto sent = env.platform.tool_requests(kChatDraft + "/s1");
             return sent.empty() ? std::string() : sent.back().body["user_response"].get<std::string>();
         }},
        {"e-mail drafts",
         [&] {
             env.platform.set_tool_answer(kEmailDraft, {{"session_id", "e1"}, {"body", "Dear Ann"}});
             const auto turn =
                 email_api::post(env.platform.server().url(kEmailDraft), token, Json{{"instruction", bad}});
             EXPECT_TRUE(turn) << turn.error().debug();
             const auto sent = env.platform.tool_requests(kEmailDraft);
             return sent.empty() ? std::string() : sent.back().body["instruction"].get<std::string>();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string received;
        EXPECT_NO_THROW(received = c.run());
        EXPECT_EQ(received, replaced);
    }
}

// The drafts and questions of the voice commands lose every control and
// bidirectional override before they reach the composer or the overlay.
TEST_F(PeerReplies, DraftsAndQuestionsComeWithoutControls) {
    const std::string hostile = std::string("Hi") + '\0' + " Ann\x1b[2J\b\b,\r\nsee \u202Eyou\u2066";
    const std::string clean = "Hi Ann[2J,\nsee you";

    const auto mail = email_api::parse_turn(
        Json{{"session_id", "e1"}, {"subject", hostile}, {"body", hostile}, {"question", {hostile}}}.dump());
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->body, clean);
    EXPECT_EQ(mail->subject, clean);
    EXPECT_EQ(mail->question, std::vector<std::string>{clean});

    env.platform.set_tool_answer(kChatDraft, {{"session_id", "s1"}, {"draft", hostile}});
    const auto message = chat_api::turn(chat_api::post(env.platform.server().url(kChatDraft), token, Json::object()));
    ASSERT_TRUE(message) << message.error().debug();
    EXPECT_EQ(message->draft, clean);
    env.platform.set_tool_answer(kChatDraft, {{"session_id", "s1"}, {"question", {hostile}}});
    const auto asked = chat_api::turn(chat_api::post(env.platform.server().url(kChatDraft), token, Json::object()));
    ASSERT_TRUE(asked && asked->question);
    EXPECT_EQ(*asked->question, std::vector<std::string>{clean});
}

}  // namespace peer_reply_test
