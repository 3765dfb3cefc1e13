// Voice commands and the assistant in the real program, through the
// headless harness on the simulated desktop: a mail client's reply window
// and a chat app's message box built from the window-tree fixtures, spoken
// instructions (espeak-ng into the scripted microphone, the fake platform's
// transcript), the platform's drafting services and agent chat, and what
// lands in the focused field.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/temp_home.h"

namespace command_road_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testsupport::eventually;
namespace fs = std::filesystem;

// New drafts are posted to this path itself, while follow-ups go to it plus "/" and the session
// id. The tests count requests by path, so a revision is never mistaken for a second new draft.
constexpr const char* kGenerate = "/v1/command/email/generate";
constexpr const char* kChatDraft = "/v1/command/messaging/draft";

// The path starts at the source directory, so the working directory does not matter. If the file
// cannot be opened, parse throws and the test fails there instead of going on with an empty
// window.
Json fixture(const std::string& name) {
    std::ifstream in(fs::path(KELVOR_SOURCE_DIR) / "tests/fixtures/command" / name);
    return Json::parse(in);
}

// The member order matters: h is built from home, platform and scratch, and wav from scratch, so
// those must be declared first. Destruction runs in reverse, so the harness goes before the
// platform and the directories it was given.
struct Road {
    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
    testsupport::Harness h{home.path(), testsupport::platform_env(platform, scratch.path())};
    fs::path wav = scratch.path() / "speech.wav";

    // Run this first: it also makes the recording that the later microphone steps play. An ASSERT
    // here only leaves this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    void sign_in() {
        ASSERT_TRUE(testsupport::speak(wav));
        Json up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
        ASSERT_TRUE(up.contains("ok")) << up.dump();
    }
    void command_mode() {
        ASSERT_TRUE(h.call("main", "command_mode_set", {{"on", true}}).contains("ok"));
        ASSERT_EQ(h.call("main", "command_mode_status")["ok"], true);
    }
    void window(const std::string& name, int pid) {
        Json line = {{"window", fixture(name)}, {"pid", pid}};
        const Json got = h.answer_to(line, "window");
        ASSERT_TRUE(got.contains("window") && got["window"].contains("elements")) << got.dump();
    }
    // The user speaks after a double tap of Control; the platform hears `heard`.
    void speak_command(const std::string& heard) {
        // The transcript is set before the keys are pressed, because they start the dictation that
        // will ask for it. The words come from this script and not from the audio, so one
        // recording serves different commands.
        platform.script_dictation([&](auto& s) { s.text = heard; });
        ASSERT_EQ(h.answer({{"mic", {{"wav", wav.string()}}}}), Json({{"mic", "ready"}}));
        ASSERT_EQ(h.answer({{"keys", "double-control"}}), Json({{"keys", "delivered"}}));
    }
    // Asks with no pid, which reads the field of the application in front. The "<no field>" result
    // keeps a missing field apart from an empty one, which a plain "" would hide.
    std::string field_value() {
        const Json f = h.answer_to({{"field", Json::object()}}, "field");
        return f["field"].is_object() ? f["field"].value("value", "") : std::string("<no field>");
    }
    // Reads by pid, so the field of an application that is no longer in front can still be
    // checked.
    std::string field_of(int pid) {
        const Json f = h.answer_to({{"field", {{"pid", pid}}}}, "field");
        return f["field"].is_object() ? f["field"].value("value", "") : std::string("<no field>");
    }
    // Waits for an event with this payload.
    bool event(const std::string& name, const Json& payload, std::chrono::milliseconds limit = 60s) {
        // The contains test must come before the lookup, since a const JSON object may not be
        // indexed by a missing key. It also means that a nullptr payload matches only an event
        // that carries an explicit null, not one without a payload.
        return h.wait_line(
            [&](const Json& l) { return l.value("event", "") == name && l.contains("payload") && l["payload"] == payload; },
            limit);
    }
    // Looks through the lines gathered so far and does not wait. Call it after waiting for
    // something that comes later, as draft_reply does with the subject message.
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> out;
        for (const auto& l : h.seen)
            if (l.value("event", "") == name) out.push_back(l["payload"]);
        return out;
    }
    // Searches the whole home directory, so the tests do not depend on where the file is kept.
    // Each line is parsed as one record, and no file gives an empty list, not an error.
    std::vector<Json> dictation_records() {
        std::vector<Json> out;
        for (const auto& e : fs::recursive_directory_iterator(home.path()))
            if (e.path().filename() == "dictation.jsonl") {
                std::ifstream in(e.path());
                for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
            }
        return out;
    }
};

// The spaces around the subject and body are there to be trimmed: the tests expect "Re: Budget"
// and kDraftText. The id s-1 becomes the last part of the revision path.
const Json kReplyDraft = {{"session_id", "s-1"},
                          {"subject", "  Re: Budget  "},
                          {"body", "  Hi Tom,\n\nYes, the budget will be with you on Friday.\n\nAnn  "}};
const std::string kDraftText = "Hi Tom,\n\nYes, the budget will be with you on Friday.\n\nAnn";
// This is the whole body of the mail fixture before anything is drafted. It opens with the blank
// line, so the field after drafting is exactly kDraftText + kQuote.
const std::string kQuote = "\n\nOn Mon, Jan 5, 2026 at 10:30 AM Tom Baker wrote:\n> Can you send the budget by Friday?";

// A reply drafted by voice over the compose window: the request carries
// what the window shows, the draft lands above the quote, the subject is
// told.
void draft_reply(Road& r) {
    ASSERT_NO_FATAL_FAILURE(r.sign_in());
    ASSERT_NO_FATAL_FAILURE(r.command_mode());
    // The answer and the window must both be in place before the command is spoken, because the
    // request is built from the window and sent without further steps from the test.
    r.platform.set_tool_answer(kGenerate, kReplyDraft);
    ASSERT_NO_FATAL_FAILURE(r.window("road_mail_reply.json", 4343));
    ASSERT_NO_FATAL_FAILURE(r.speak_command("Tell Tom the budget comes on Friday."));

    // The field is read once after this message, without polling, so the test also requires the
    // draft to be in the body before the subject is told.
    ASSERT_TRUE(r.event("command-message", "Subject: Re: Budget")) << r.h.diagnosis();
    ASSERT_EQ(r.field_value(), kDraftText + kQuote) << "the draft at the caret, above the quote";
    const auto sent = r.platform.tool_requests(kGenerate);
    ASSERT_EQ(sent.size(), 1u);
    const auto& body = sent[0].body;
    EXPECT_EQ(body["instruction"], "Tell Tom the budget comes on Friday.");
    EXPECT_EQ(body["subject"], "Re: Budget");
    EXPECT_EQ(body["is_new_email"], false);
    // The body holds only the quoted message at this point, and a quote does not count as text the
    // user has written.
    EXPECT_EQ(body["current_body"], "");
    // The quote is taken apart: "On Mon, Jan 5, 2026 at 10:30 AM Tom Baker wrote:" gives the
    // timestamp and the sender, and the line below it loses its "> " to become the body.
    EXPECT_EQ(body["email_threads"], nlohmann::json::array({{{"body", "Can you send the budget by Friday?"},
                                                              {"sender", "Tom Baker"},
                                                              {"timestamp", "Mon, Jan 5, 2026 at 10:30 AM"}}}))
        << body.dump();
    EXPECT_TRUE(body.contains("app")) << body.dump();
    ASSERT_TRUE(sent[0].authorization.has_value());
    const auto statuses = r.events("command-status");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), Json("Writing…")), statuses.end());
}

TEST(CommandRoad, AnEmailReplyIsDraftedIntoTheComposeBody) {
    Road r;
    ASSERT_NO_FATAL_FAILURE(draft_reply(r));
    EXPECT_EQ(r.h.finish(), 0);
}

// Speaking again while the body still holds the draft revises it in the
// same session, and the revised draft takes the old one's place.
TEST(CommandRoad, SpeakingAgainOverTheDraftRevisesItInTheSameSession) {
    Road r;
    ASSERT_NO_FATAL_FAILURE(draft_reply(r));
    // Gives "/v1/command/email/generate/s-1", with the id that the first draft's answer carried.
    const std::string follow = std::string(kGenerate) + "/s-1";
    r.platform.set_tool_answer(follow, {{"session_id", "s-1"},
                                        {"subject", "Re: Budget"},
                                        {"body", "Hi Tom,\n\nBudget on Friday.\n\nAnn"}});
    ASSERT_NO_FATAL_FAILURE(r.speak_command("Make it shorter."));
    ASSERT_TRUE(eventually([&] { return r.platform.tool_requests(follow).size() == 1; }, 60s)) << r.h.diagnosis();
    const auto revised = r.platform.tool_requests(follow)[0].body;
    // The comparison is of the whole body: a revision sends only the session and the new words,
    // with no window contents or current text.
    EXPECT_EQ(revised, nlohmann::json({{"session_id", "s-1"}, {"user_response", "Make it shorter."}}));
    // Polled because the text changes some time after the request is seen. The quote must still
    // follow, so only the old draft may be replaced.
    EXPECT_TRUE(eventually([&] { return r.field_value() == "Hi Tom,\n\nBudget on Friday.\n\nAnn" + kQuote; }, 30s))
        << r.field_value() << "\n" << r.h.diagnosis();
    EXPECT_EQ(r.platform.tool_requests(kGenerate).size(), 1u) << "no second new draft";
    const auto statuses = r.events("command-status");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), Json("Revising…")), statuses.end());
    EXPECT_EQ(r.h.finish(), 0);
}

TEST(CommandRoad, AServerWithoutEmailDraftingSaysSoAndLeavesTheBody) {
    Road r;
    ASSERT_NO_FATAL_FAILURE(r.sign_in());
    ASSERT_NO_FATAL_FAILURE(r.command_mode());
    r.platform.fail_always("POST", kGenerate, testsupport::FakePlatform::server_error(404));
    ASSERT_NO_FATAL_FAILURE(r.window("road_mail_reply.json", 4343));
    ASSERT_NO_FATAL_FAILURE(r.speak_command("Tell Tom the budget comes on Friday."));

    ASSERT_TRUE(r.event("command-message", "Couldn’t write the email. Try again. (this server doesn't write emails yet)"))
        << r.h.diagnosis();
    // Still the fixture's starting body, so nothing was typed before the failure was known.
    EXPECT_EQ(r.field_value(), kQuote);
    EXPECT_EQ(r.h.finish(), 0);
}

TEST(CommandRoad, AChatReplyLandsInTheFocusedMessageBox) {
    Road r;
    ASSERT_NO_FATAL_FAILURE(r.sign_in());
    ASSERT_NO_FATAL_FAILURE(r.command_mode());
    // The draft arrives wrapped in its own quotation marks, and the text expected in the box has
    // none.
    r.platform.set_tool_answer(kChatDraft, {{"session_id", "c-1"}, {"draft", "\"Yes, see you at three!\""}});
    ASSERT_NO_FATAL_FAILURE(r.window("road_chat_slack.json", 4545));
    ASSERT_NO_FATAL_FAILURE(r.speak_command("Reply that I will be there."));

    ASSERT_TRUE(eventually([&] { return r.field_value() == "Yes, see you at three!"; }, 60s))
        << r.field_value() << "\n" << r.h.diagnosis();
    const auto sent = r.platform.tool_requests(kChatDraft);
    ASSERT_EQ(sent.size(), 1u);
    const auto& body = sent[0].body;
    EXPECT_EQ(body.value("instruction", ""), "Reply that I will be there.") << body.dump();
    // The instruction names no chat app, so the provider, like the conversation text checked
    // below, has to come from the window.
    EXPECT_EQ(body.value("provider", ""), "slack") << body.dump();
    EXPECT_FALSE(body.contains("current_body")) << "the box shows only its placeholder: " << body.dump();
    EXPECT_NE(body["raw_context"].value("text", "").find("Are we still on for the demo"), std::string::npos)
        << body.dump();
    EXPECT_TRUE(r.platform.tool_requests(kGenerate).empty()) << "a chat box is not an e-mail";
    EXPECT_EQ(r.h.finish(), 0);
}

constexpr const char* kText = "Please make this sentence clearer";
// "Please make " takes 12 characters, so the selection starts at index 12. "this sentence" adds
// 13, which makes 25 the index just past its end.
constexpr int kFrom = 12, kTo = 25;  // "this sentence"
constexpr const char* kInstruction = "Make it sound friendlier.";

// The assistant's shortcut (Control-Shift-E by default): pressed once, the
// speech, then silence ends the dictation.
void press_assistant(Road& r) {
    // The keys are released in the reverse of the order they were pressed, so both modifiers are
    // held for the whole press of E.
    const Json got = r.h.answer({{"keys",
                                  {{"down", "Control", 0},
                                   {"down", "Shift", 20},
                                   {"down", "E", 20},
                                   {"up", "E", 60},
                                   {"up", "Shift", 20},
                                   {"up", "Control", 20}}}});
    ASSERT_TRUE(got.contains("keys")) << got.dump();
}

void editor_with_selection(Road& r) {
    // This line is sent without waiting for an answer. The selection read back next shows that the
    // editor is in place before the test goes on.
    r.h.send({{"front",
               {{"pid", 4242}, {"bundle", "mousepad"}, {"name", "Mousepad"}, {"value", kText}, {"caret", 0}}}});
    const Json sel = r.h.answer_to({{"field", {{"select", {kFrom, kTo}}}}}, "field");
    ASSERT_EQ(sel["field"]["selection"], Json::array({kFrom, kTo})) << sel.dump();
}

TEST(CommandRoad, TheAssistantRewritesTheSelectionAndKeepsARecord) {
    Road r;
    ASSERT_NO_FATAL_FAILURE(r.sign_in());
    ASSERT_NO_FATAL_FAILURE(editor_with_selection(r));
    r.platform.script_dictation([](auto& s) {
        s.text = kInstruction;
        // The padding must be trimmed before the text is put in, or the sentence would gain extra
        // spaces and a line break around the new words.
        s.agent_content = "  this lovely sentence \n";
    });
    ASSERT_EQ(r.h.answer({{"mic", {{"wav", r.wav.string()}}}}), Json({{"mic", "ready"}}));
    ASSERT_NO_FATAL_FAILURE(press_assistant(r));

    ASSERT_TRUE(eventually([&] { return r.field_value() == "Please make this lovely sentence clearer"; }, 60s))
        << r.field_value() << "\n" << r.h.diagnosis();
    const auto sent = r.platform.agent_requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto& messages = sent[0].body["messages"];
    ASSERT_EQ(messages.size(), 2u) << sent[0].body.dump();
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_TRUE(messages[0]["content"].get<std::string>().starts_with(
        "You rewrite text the user has selected. Be direct.\n\nSELECTION EDITING MODE:\n"));
    // The content is a string holding JSON and is compared as text, so key order and spacing
    // count. kInstruction can be spliced in as it is because it has nothing that needs escaping.
    EXPECT_EQ(messages[1]["content"],
              std::string(R"({"selectedText":"this sentence","spokenInstruction":")") + kInstruction + "\"}");
    EXPECT_FALSE(sent[0].body.contains("model")) << "no assistant model set";
    ASSERT_TRUE(r.event("assistant-done", nullptr));

    // Waits until an assistant record is on disk. Without this the loop below could find none and
    // pass without checking anything.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& rec : r.dictation_records())
                if (rec.value("backend", "") == "assistant") return true;
            return false;
        },
        20s));
    for (const auto& rec : r.dictation_records()) {
        if (rec.value("backend", "") != "assistant") continue;
        EXPECT_EQ(rec["style"], "selection-edit");
        EXPECT_EQ(rec["raw"], kInstruction);
        EXPECT_EQ(rec["llm_cleaned"], "this lovely sentence");
        // What reached the field, here the same as the trimmed answer. The clipboard test expects
        // it empty while llm_cleaned still holds the answer.
        EXPECT_EQ(rec["typed"], "this lovely sentence");
        EXPECT_EQ(rec["app"], "mousepad");
    }
    EXPECT_EQ(r.h.finish(), 0);
}

// The user went to another application while the platform was answering:
// the selection stays, the answer is on the clipboard and in the overlay.
TEST(CommandRoad, TheAssistantsAnswerGoesToTheClipboardWhenTheFieldIsGone) {
    Road r;
    ASSERT_NO_FATAL_FAILURE(r.sign_in());
    ASSERT_NO_FATAL_FAILURE(editor_with_selection(r));
    r.platform.script_dictation([](auto& s) {
        s.text = kInstruction;
        s.agent_content = "this lovely sentence";
    });
    // Two signals fix the order: arrived says the request has reached the platform, and moved lets
    // its answer go. The handler's wait has a limit, so it cannot block forever if moved is never
    // set.
    std::promise<void> arrived, moved;
    auto moved_f = moved.get_future();
    r.platform.before("POST", "/v1/agent", [&](const auto&) {
        arrived.set_value();
        (void)moved_f.wait_for(30s);
    });
    ASSERT_EQ(r.h.answer({{"mic", {{"wav", r.wav.string()}}}}), Json({{"mic", "ready"}}));
    ASSERT_NO_FATAL_FAILURE(press_assistant(r));

    // Switching applications before this point could change what the assistant reads as the
    // selection. Once the request has arrived, the selection has already been taken from the
    // editor.
    ASSERT_EQ(arrived.get_future().wait_for(60s), std::future_status::ready) << r.h.diagnosis();
    r.h.send({{"front", {{"pid", 5151}, {"bundle", "org.example.Chat"}, {"name", "Chat"}, {"value", ""}}}});
    // Reading the empty field confirms the switch has happened before the answer is released.
    ASSERT_EQ(r.field_value(), "") << "the other application is in front";
    moved.set_value();

    ASSERT_TRUE(r.event("toast", "✓ The new text is on your clipboard.")) << r.h.diagnosis();
    ASSERT_TRUE(r.event("assistant-answer", "this lovely sentence"));
    const Json clip = r.h.answer_to({{"clipboard", Json::object()}}, "clipboard");
    EXPECT_EQ(clip["clipboard"], "this lovely sentence");
    // Asked by the editor's pid, because field_value() would now read the other application.
    EXPECT_EQ(r.field_of(4242), kText) << "the selection was left as it is";
    ASSERT_TRUE(r.event("assistant-done", nullptr));
    // The flag makes the test fail when there is no assistant record, which the loop alone would
    // let pass. The records are read once, so they must be written by the time assistant-done is
    // told.
    bool recorded = false;
    for (const auto& rec : r.dictation_records()) {
        if (rec.value("backend", "") != "assistant") continue;
        recorded = true;
        EXPECT_EQ(rec["typed"], "");
        EXPECT_EQ(rec["llm_cleaned"], "this lovely sentence");
    }
    EXPECT_TRUE(recorded);
    EXPECT_EQ(r.h.finish(), 0);
}

}  // namespace
}  // namespace command_road_test
