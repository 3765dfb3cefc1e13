// Hostile and broken peers against the platform clients of the selection
// tools, the voice commands, the practice and writing proxies, the cloud
// dictation, file transcription, the meetings service and its summaries,
// the meeting helper, and learning from corrections: replies too deep, too
// broad, too long or with endless errors end in an error and bounded
// memory, and one too large to read says so; input that is not UTF-8 goes
// out replaced instead of ending a thread; controls in the service's text
// never reach what is written or kept, and its text in log lines is cut.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include "agent.h"
#include "auth.h"
#include "autolearn.h"
#include "command/email/api.h"
#include "command/messaging/api.h"
#include "command/messaging/runtime.h"
#include "correction.h"
#include "dictionary.h"
#include "meeting.h"
#include "meeting/helper.h"
#include "meeting/helper_listener.h"
#include "meeting/upload_api.h"
#include "polish.h"
#include "practice.h"
#include "refine.h"
#include "stt/openai.h"
#include "stt/stream.h"
#include "summarize.h"
#include "sync.h"
#include "textutil.h"
#include "support/command_app.h"
#include "support/command_call.h"
#include "support/sanitizers.h"
#include "support/settings_env.h"
#include "transcribe.h"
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

// An array of empty objects of at most `bytes` bytes: three bytes an object,
// several dozen each once read.
std::string broad(std::size_t bytes) {
    std::string out = "[";
    out.reserve(bytes);
    while (out.size() + 6 <= bytes) out += "{},";
    out += "{}]";
    return out;
}

// The meeting whose summary is asked for, and the platform's copy of a meeting.
constexpr const char* kMeeting = "mtg-peer001";
constexpr const char* kRemoteMeeting = "rm-1";

}  // namespace

class PeerReplies : public ::testing::Test {
protected:
    PeerReplies() : env(true) {
        token = env.stored_token();
        {
            std::lock_guard lock(env.state->settings_mutex);
            env.state->settings.mode = config::AppMode::Cloud;
            env.state->settings.sttBackend = config::SttBackend::OpenAiCompatible;
            env.state->settings.openaiEndpoint = env.platform.server().url("/v1");
        }
        // A failed summary's message hides after 3 s: here never, so that no
        // hide reaches this test's application after it is gone.
        summarize::live::panel::set_message_timer_for_tests([](std::chrono::milliseconds, std::function<void()>) {});
        // A correction report sent again waits for nothing; its words are collected.
        correction::set_report_sleeper_for_tests([](std::chrono::milliseconds) {});
        correction::set_proposal_sink([this](correction::Learned word) {
            std::lock_guard lock(learned_mutex);
            learned.push_back(std::move(word));
        });
        // A finished meeting with a transcript to summarize.
        meeting::session::MeetingSession s;
        s.id = kMeeting;
        s.title = "Weekly";
        s.startedAt = "2026-03-01T09:00:00";
        s.endedAt = "2026-03-01T10:00:00";
        s.status = meeting::session::SessionStatus::Finalized;
        s.sources.mic = true;
        s.segments.push_back({0, meeting::session::Source::Mic, 0, 3000, "We ship on Friday."});
        EXPECT_TRUE(meeting::make_private_dirs(meeting::meetings_dir()));
        EXPECT_TRUE(meeting::MeetingStore(meeting::meetings_dir()).save(s));
    }
    ~PeerReplies() override {
        EXPECT_TRUE(correction::wait_reports(60s));
        correction::set_report_sleeper_for_tests({});
        correction::set_proposal_sink({});
        meeting::helper_listener::set_suggest_timing_for_tests(std::nullopt);
        refine::reset_for_tests();
        chat::reset_for_tests();
        summarize::live::reset_for_tests();
    }

    config::AppConfig settings() const { return env.state->settings_copy(); }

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

    // One correction report: the last warning it logged, or the silence it
    // ended in; none when its answer was read.
    std::optional<std::string> correction_report() {
        const std::size_t from = env.logs.records().size();
        correction::report(payload, auth::server_url(), secret::SecretString(token));
        EXPECT_TRUE(correction::wait_reports(60s));
        const auto records = env.logs.records();
        for (std::size_t i = from; i < records.size(); ++i)
            if (records[i].level == logging::Level::Info && records[i].message.starts_with("[correction] "))
                return std::nullopt;  // the answer's decision
        auto lines = failures_since(from, "[correction] ");
        if (lines.empty()) return std::string("the answer was not read");
        return lines.back();
    }

    // One ask of the helper's thread, as the page's retry makes it: the
    // message of the "helper-error" it ended with, none when it delivered.
    std::optional<std::string> helper_ask() {
        namespace hl = meeting::helper_listener;
        auto shared = std::make_shared<hl::Shared>();
        shared->retry = true;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        int pauses = 0;
        // Its second pause comes after the ask: the thread ends there.
        hl::set_suggest_timing_for_tests(hl::SuggestTiming{[] { return std::chrono::steady_clock::now(); },
                                                           [&pauses, stop](std::chrono::milliseconds) {
                                                               if (++pauses > 1) stop->store(true);
                                                           }});
        const std::size_t before = env.events_named("helper-error").size();
        hl::run_suggest(env.app, shared, stop);
        hl::set_suggest_timing_for_tests(std::nullopt);
        const auto errors = env.events_named("helper-error");
        if (errors.size() == before) return std::nullopt;
        return errors.back().payload["message"].get<std::string>();
    }

    // The platform's copy of the meeting, read as the upload reads it.
    std::expected<meeting::upload::Json, std::string> remote_meeting() {
        meeting::upload::AppUploadEnv uploads(env.app);
        auto access = uploads.platform();
        auto* api = std::get_if<std::unique_ptr<meeting::upload::HttpApi>>(&access);
        if (!api) return std::unexpected(std::string("no access to the meetings service"));
        auto got = (*api)->get(kRemoteMeeting);
        if (!got) return std::unexpected(got.error().display());
        return std::move(*got);
    }

    // A command of the pages: its error, none when it answered.
    std::optional<std::string> command_error(const std::string& command, nlohmann::ordered_json args = {}) {
        if (args.is_null()) args = nlohmann::ordered_json::object();
        auto got = testsupport::call_command(env.app, command, std::move(args));
        if (got.ok) return std::nullopt;
        return got.value.is_string() ? got.value.get<std::string>() : got.value.dump();
    }

    testsupport::SettingsEnv env;
    std::string token;
    correction::Payload payload{"id-1", "teh", "the", "the cat", "en", std::nullopt, "document", "keystroke_overlap",
                                0, 3};
    std::mutex learned_mutex;
    std::vector<correction::Learned> learned;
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
        {"dictation", "POST", "/v1/dictate",
         [&]() -> std::optional<std::string> {
             auto made = stt::openai::engine_config_for(settings());
             if (!made) return made.error().message;
             auto result = stt::openai::new_engine(std::move(*made))->transcribe(std::vector<float>(160, 0.1f), "en", {});
             if (result) return std::nullopt;
             return result.error().message;
         }},
        {"file transcription", "POST", "/v1/dictate",
         [&]() -> std::optional<std::string> {
             auto text = transcribe::transcribe_pcm(env.app, settings(), std::vector<float>(1600, 0.1f));
             if (text) return std::nullopt;
             return text.error();
         }},
        {"a file's notes", "POST", "/v1/agent",
         [&]() -> std::optional<std::string> {
             auto notes = transcribe::generate_notes(env.app, settings(), "We ship on Friday.");
             if (notes) return std::nullopt;
             return notes.error();
         }},
        {"meeting summary", "POST", "/v1/agent", [&] { return command_error("meeting_summarize", {{"id", kMeeting}}); }},
        {"meeting result", "GET", std::string("/v1/meetings/") + kRemoteMeeting,
         [&]() -> std::optional<std::string> {
             auto got = remote_meeting();
             if (got) return std::nullopt;
             return got.error();
         }},
        {"voice profile", "GET", "/v1/voiceprint", [&] { return command_error("voiceprint_status"); }},
        {"meeting helper", "POST", "/v1/meetings/helper/suggest", [&] { return helper_ask(); }},
        {"correction report", "POST", "/v1/corrections", [&] { return correction_report(); }},
        {"learned words", "GET", "/v1/dictionary",
         [&]() -> std::optional<std::string> {
             auto words = autolearn::get_learned_dictionary();
             if (words) return std::nullopt;
             return words.error();
         }},
        {"instructions", "GET", "/v1/instructions",
         [&]() -> std::optional<std::string> {
             auto list = autolearn::list_instructions();
             if (list) return std::nullopt;
             return list.error();
         }},
    };

    const std::string deep = nested(200'000);
    const std::string long_code = R"({"error":")" + std::string(60'000, 'e') + R"("})";
    // As broad as the largest body any client takes (4 MiB): each refuses
    // it by its cap or by the count of its elements. (Past its cap, a
    // client refuses any body, as the 100 MB one shows.)
    const std::string broad_4 = broad(4u << 20);
    struct Reply {
        const char* name;
        std::function<ServerResponse(std::shared_ptr<std::atomic<std::size_t>>)> make;
        bool counted;    // the server counts what it wrote: the client must hang up early
        bool too_large;  // past every client's cap: the error says so, not that the connection failed
    };
    const Reply replies[] = {
        {"200 000 levels deep", [&](auto) { return ServerResponse::json(deep); }, false, false},
        {"4 MiB of empty objects", [&](auto) { return ServerResponse::json(broad_4); }, false, false},
        {"a body of 100 MB",
         [](auto written) { return ServerResponse::huge(R"({"text":")", 100u << 20, 200, written); }, true, true},
        {"an error of 10 MB", [](auto) { return ServerResponse::huge(R"({"error":")", 10u << 20, 500); }, false,
         false},
        {"an error code of 60 kB", [&](auto) { return ServerResponse::json(long_code, 400); }, false, false},
    };

    // The clients whose error the user reads as it is: past every cap, one
    // sentence for all of them. (The others log it, or say it in their own
    // sentence.)
    const std::set<std::string> reads_answer_too_large = {
        "practice",      "writing",      "file transcription", "a file's notes", "meeting summary",
        "meeting result", "voice profile", "meeting helper",    "learned words",  "instructions"};
    using ::testing::AnyOf;
    using ::testing::HasSubstr;
    using ::testing::Not;
    const long peak_before = peak_kib();
    for (const Client& client : clients) {
        for (const Reply& reply : replies) {
            SCOPED_TRACE(std::string(client.name) + ", " + reply.name);
            auto written = std::make_shared<std::atomic<std::size_t>>(0);
            env.platform.server().route(client.method, client.path,
                                        [&reply, written](const ServerRequest&) { return reply.make(written); });
            const auto error = client.ask();
            if (!error) {
                ADD_FAILURE() << "the reply was taken";
                continue;
            }
            EXPECT_LT(error->size(), 1000u) << *error;
            if (reply.counted) EXPECT_LT(written->load(), std::size_t{50} << 20) << "the body was read to its end";
            if (reply.too_large) {
                EXPECT_THAT(*error, Not(AnyOf(HasSubstr("connection"), HasSubstr("reach"), HasSubstr("Offline"))));
                if (reads_answer_too_large.contains(client.name))
                    EXPECT_THAT(*error, HasSubstr("Tovira\u2019s answer was too large to read."));
                else
                    EXPECT_THAT(*error, AnyOf(HasSubstr("too large"), HasSubstr("larger than")));
            }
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

// The readers that watch every value of a reply (for keys given twice)
// refuse one broader than any answer of theirs before reading it: watched,
// an array's elements are looked through each time one of them ends, and a
// reply of `[{},{},…]` within their caps would take minutes.
TEST_F(PeerReplies, BroadRepliesAreRefusedByTheReadersThatWatchEveryValue) {
    Json many_parts = Json::array();
    for (int i = 0; i < 3000; ++i) many_parts.push_back("a");
    Json many_suggestions = Json::array();
    for (int i = 0; i < 1000; ++i) many_suggestions.push_back({{"id", "s"}, {"kind", "say"}, {"text", "a"}});

    const auto suggestions =
        meeting::helper::parse_response(Json{{"suggestions", many_suggestions}, {"topic", ""}}.dump());
    EXPECT_FALSE(suggestions);
    if (!suggestions)
        EXPECT_TRUE(suggestions.error().starts_with("more than 2000 elements at line 1, column ")) << suggestions.error();

    EXPECT_FALSE(email_api::parse_turn(Json{{"session_id", "e1"}, {"body", ""}, {"question", many_parts}}.dump()));

    env.platform.set_tool_answer(kChatDraft, {{"session_id", "s1"}, {"question", many_parts}});
    EXPECT_FALSE(chat_api::turn(chat_api::post(env.platform.server().url(kChatDraft), token, Json::object())));

    // A question of a few parts is read.
    env.platform.set_tool_answer(kChatDraft, {{"session_id", "s1"}, {"question", {"Which", "Anna?"}}});
    EXPECT_TRUE(chat_api::turn(chat_api::post(env.platform.server().url(kChatDraft), token, Json::object())));
}

// What the platform writes reaches the user's field, the pages and the files
// the program keeps without a control or direction override. (A learned word
// with one is not taken at all: see the next test.)
TEST_F(PeerReplies, PlatformTextIsWrittenAndKeptWithoutControls) {
    const std::string hostile = std::string("Hi") + '\0' + " Ann\x1b[2J\b\b,\r\nsee \u202Eyou\u2066";
    const std::string clean = "Hi Ann[2J,\nsee you";
    const std::string email = "ana@example.com";
    const auto answer = [&](const char* method, const std::string& path, const Json& body) {
        env.platform.server().route(method, path,
                                    [text = body.dump()](const ServerRequest&) { return ServerResponse::json(text); });
    };
    const auto agent_answers = [&] {
        env.platform.script_dictation([&](auto& s) { s.agent_content = hostile; });
    };
    struct Case {
        const char* name;
        // Runs the client against a reply that carries `hostile`; each text
        // it wrote, kept or showed of it.
        std::function<std::vector<std::string>()> run;
    };
    const Case cases[] = {
        {"dictation",
         [&]() -> std::vector<std::string> {
             answer("POST", "/v1/dictate", {{"type", "final"}, {"text", hostile}});
             auto made = stt::openai::engine_config_for(settings());
             if (!made) return {made.error().message};
             auto result = stt::openai::new_engine(std::move(*made))->transcribe(std::vector<float>(160, 0.1f), "en", {});
             if (!result) return {result.error().message};
             return {result->text};
         }},
        {"streamed dictation's result",
         [&]() -> std::vector<std::string> {
             auto reply = stt::stream::parse_dictate_body(
                 Json{{"type", "beautified"}, {"text", hostile}, {"plain", hostile}}.dump(), true);
             if (!reply) return {reply.error()};
             return {reply->result.text, reply->result.plain.value_or("")};
         }},
        {"file transcription",
         [&]() -> std::vector<std::string> {
             answer("POST", "/v1/dictate", {{"type", "final"}, {"text", hostile}});
             auto text = transcribe::transcribe_pcm(env.app, settings(), std::vector<float>(1600, 0.1f));
             return {text ? *text : text.error()};
         }},
        {"a file's notes",
         [&]() -> std::vector<std::string> {
             agent_answers();
             auto notes = transcribe::generate_notes(env.app, settings(), "We ship on Friday.");
             return {notes ? *notes : notes.error()};
         }},
        {"meeting summary",
         [&]() -> std::vector<std::string> {
             agent_answers();
             if (auto error = command_error("meeting_summarize", {{"id", kMeeting}})) return {*error};
             auto kept = meeting::MeetingStore(meeting::meetings_dir()).load(kMeeting);
             if (!kept) return {kept.error()};
             return {kept->summary.value_or("")};
         }},
        {"meeting result",
         [&]() -> std::vector<std::string> {
             answer("GET", std::string("/v1/meetings/") + kRemoteMeeting,
                    {{"status", "done"},
                     {"transcript", {{{"source", "mic"}, {"speaker", "S1"}, {"text", hostile}}}},
                     {"notes",
                      {{"summary", hostile}, {"key_points", {hostile}}, {"action_items", {hostile, {{"task", hostile}}}}}},
                     {"notes_error", hostile}});
             auto got = remote_meeting();
             if (!got) return {got.error()};
             meeting::session::CloudMeeting record;
             meeting::upload::fill_result(record, *got);
             if (record.transcript.empty() || !record.notes || record.notes->keyPoints.empty() ||
                 record.notes->actionItems.size() < 2)
                 return {"the result was not read"};
             return {record.transcript[0].text, record.notes->summary, record.notes->keyPoints[0],
                     record.notes->actionItems[0].task, record.notes->actionItems[1].task,
                     record.notesError.value_or("")};
         }},
        {"meeting helper",
         [&]() -> std::vector<std::string> {
             answer("POST", "/v1/meetings/helper/suggest",
                    {{"suggestions", {{{"id", "s1"}, {"kind", "say"}, {"text", hostile}}}}, {"topic", hostile}});
             if (auto error = helper_ask()) return {*error};
             const auto delivered = env.events_named("helper-suggestions");
             if (delivered.empty()) return {"nothing delivered"};
             const auto& payload = delivered.back().payload;
             return {payload["suggestions"][0]["text"].get<std::string>(), payload["topic"].get<std::string>()};
         }},
        {"instructions",
         [&]() -> std::vector<std::string> {
             env.platform.add_instruction(email, hostile);
             auto list = autolearn::list_instructions();
             if (!list) return {list.error()};
             if ((*list)["instructions"].empty()) return {"no instruction listed"};
             return {(*list)["instructions"][0]["text"].get<std::string>()};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& text : c.run()) EXPECT_EQ(text, clean);
    }
}

// A learned word is one word on one line: one the platform sends with a line
// break, a tab, another control or more characters than a correction's side
// may have, as the word or as its misheard form, reaches neither the
// learned-word card, nor the page's list of learned words, nor
// dictionary.json; it is said in the log, on one short line.
TEST_F(PeerReplies, LearnedWordsThatAreNotOneWordOnOneLineAreNotTaken) {
    const std::string email = "ana@example.com";
    const std::pair<const char*, std::string> words[] = {
        {"line feed", "Tal\nlinn"},
        {"carriage return", "Tal\rlinn"},
        {"tab", "Tal\tlinn"},
        {"line separator", "Tal\u2028linn"},
        {"NUL, escape and direction override", std::string("Ta\0ll", 5) + "\x1b[2J\u202Einn"},
        {"200 000 characters", std::string(200'000, 'x')},
    };
    int ids = 0;
    const auto learned_answer = [&](const Json& item) {
        Json with_id = item;
        with_id["active"] = true;
        with_id["id"] = "w" + std::to_string(++ids);
        env.platform.set_correction_answer({{"decision", "learned"}, {"reason", "a name"}, {"learned", {with_id}}});
        EXPECT_EQ(correction_report(), std::nullopt);
        std::lock_guard lock(learned_mutex);
        std::vector<std::string> out;
        for (const auto& l : learned) out.push_back(l.word + " / " + l.misheard_as.value_or(""));
        learned.clear();
        return out;
    };
    const auto listed = [&]() -> std::vector<std::string> {
        auto list = autolearn::get_learned_dictionary();
        if (!list) return {list.error()};
        std::vector<std::string> out;
        for (const auto& e : *list) out.push_back(e["word"].get<std::string>());
        return out;
    };
    struct Case {
        const char* name;
        // Hands `word` to the program as the platform would; what reached the
        // card, the list or the file.
        std::function<std::vector<std::string>(const std::string& word)> take;
    };
    const Case cases[] = {
        {"correction answer, the word",
         [&](const std::string& word) { return learned_answer({{"word", word}, {"misheard_as", "tallin"}}); }},
        {"correction answer, the misheard form",
         [&](const std::string& word) { return learned_answer({{"word", "Tallinn"}, {"misheard_as", word}}); }},
        {"correction answer, a style rule",
         [&](const std::string& word) { return learned_answer({{"kind", "style"}, {"rule", word}}); }},
        {"the learned words' list, the word",
         [&](const std::string& word) {
             env.platform.add_learned(email, {"w" + std::to_string(++ids), word, std::nullopt, 2});
             return listed();
         }},
        {"the learned words' list, the misheard form",
         [&](const std::string& word) {
             env.platform.add_learned(email, {"w" + std::to_string(++ids), "Tallinn", word, 2});
             return listed();
         }},
        {"the settings sync's dictionary",
         [&](const std::string& word) -> std::vector<std::string> {
             env.platform.set_sync_doc(email,
                                       Json{{"updated_at", 10}, {"updated_by", "phone"}, {"dictionary", word}}.dump());
             if (auto pass = settings_sync::sync_pass(*env.state); !pass.outcome) return {pass.outcome.error()};
             std::vector<std::string> out;
             for (const auto& e : dictionary::load()) out.push_back(e.word);
             return out;
         }},
    };
    for (const Case& c : cases) {
        for (const auto& [what, word] : words) {
            SCOPED_TRACE(std::string(c.name) + ", " + what);
            const std::size_t from = env.logs.records().size();
            const std::vector<std::string> reached = c.take(word);
            EXPECT_TRUE(reached.empty()) << reached.size() << " reached it, the first: "
                                         << textutil::excerpt(reached.front(), 80);
            bool said = false;
            const auto records = env.logs.records();
            for (std::size_t i = from; i < records.size(); ++i) {
                const std::string& line = records[i].message;
                said = said || (records[i].level == logging::Level::Warn &&
                                (line.starts_with("[dictionary] ") || line.starts_with("[sync] ")));
                EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
                EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos) << line.substr(0, 200);
                EXPECT_EQ(line.find("\u2028"), std::string::npos) << line.substr(0, 200);
            }
            EXPECT_TRUE(said) << "the word was left out without a word in the log";
        }
    }
}

// The platform's text in a log line or an error is one short line: a
// reason, an error body, a message, however long the platform made it.
TEST_F(PeerReplies, PlatformTextInLogsAndErrorsIsOneShortLine) {
    const std::string tale = "first line\r\nsecond \u202E" + std::string(100'000, 'x');
    struct Case {
        const char* name;
        const char* prefix;  // of the log lines it writes
        // Runs the client against a reply that carries `tale`; the errors it
        // ended with, if any.
        std::function<std::vector<std::string>()> run;
    };
    const Case cases[] = {
        {"correction reason", "[correction] ",
         [&]() -> std::vector<std::string> {
             env.platform.set_correction_answer({{"decision", tale}, {"reason", tale}, {"learned", Json::array()}});
             (void)correction_report();
             return {};
         }},
        {"file transcription's refusal", "[transcribe] ",
         [&]() -> std::vector<std::string> {
             env.platform.server().route("POST", "/v1/dictate",
                                         [&](const ServerRequest&) { return ServerResponse::text(tale, 502); });
             auto text = transcribe::transcribe_pcm(env.app, settings(), std::vector<float>(1600, 0.1f));
             if (text) return {"the refusal was taken"};
             return {text.error()};
         }},
        {"meeting summary that does not parse", "[meeting",
         [&]() -> std::vector<std::string> {
             env.platform.server().route("POST", "/v1/agent",
                                         [](const ServerRequest&) {
                                             // A string never closed: the reader's message quotes what it read.
                                             return ServerResponse::json("\"" + std::string(100'000, 'x'));
                                         });
             auto error = command_error("meeting_summarize", {{"id", kMeeting}});
             return {error.value_or("the answer was taken")};
         }},
        {"sign-in refusal", "[auth] ",
         [&]() -> std::vector<std::string> {
             const auto refusal = auth::AuthError::from_response(
                 500, Json{{"error", tale}, {"message", tale}}.dump());
             return {refusal.text(), refusal.code.value_or("")};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = env.logs.records().size();
        std::vector<std::string> lines = c.run();
        const auto records = env.logs.records();
        for (std::size_t i = from; i < records.size(); ++i)
            if (records[i].message.starts_with(c.prefix)) lines.push_back(records[i].message);
        for (const std::string& line : lines) {
            EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 200);
            EXPECT_EQ(line.find("\u202E"), std::string::npos) << line.substr(0, 200);
        }
    }
}

}  // namespace peer_reply_test
