// Reading a voice command's window: the chat context and the e-mail compose
// context from window-tree fixtures (the stored windows of
// tests/fixtures/command and small trees for the corner cases).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command.h"
#include "platform/accessibility.h"
#include "platform/desktop_sim.h"
#include "support/ax_fixture.h"

namespace command_read_test {

namespace fx = testsupport::ax_fixture;
using command::ComposeContext;
using command::ThreadMessage;
using command::messaging::apps::ChatApp;

// What read_chat should give for a window, filled by position in the table rows, so a new field in
// the middle shifts the values after it. An empty optional around the whole struct in Case means
// that the window must not be read as a chat at all.
struct ChatWant {
    ChatApp app;
    std::string client;
    std::string title;
    std::string name;
    // Compared as an optional, so an empty string and no value are different results: the
    // placeholder row expects "", a box that was found and holds no text of the user's.
    std::optional<std::string> composer;
    bool focused = false;
    // Left unset, the conversation text is not compared; set to "", it must be empty.
    std::optional<std::string> conversation;  // exact when given
    // Substrings that must not occur in the conversation, such as the heading of a sidebar next to
    // the chat.
    std::vector<std::string> conversation_lacks;
};

// What read_email should give. The kind in `is` decides which of the other fields the test looks
// at: none for Nothing, the client id for Client, and the full set for Compose.
struct MailWant {
    // Nothing is the default, so the bare {} that ends a chat row still checks something: the same
    // window must not be read as an e-mail.
    enum class Is { Nothing, Client, Compose } is = Is::Nothing;
    std::string client;
    bool is_new = false;
    std::string subject, current_body;
    // Compared as a whole vector, so an empty list demands that no quote was parsed out of the
    // body.
    std::vector<ThreadMessage> thread;
    std::optional<std::string> screen;  // exact when given
};

// One window with the expected result of both readers. The name goes into the failure trace, which
// is the way to tell rows apart.
struct Case {
    const char* name;
    std::string fixture;  // a file of tests/fixtures/command, or the tree itself
    std::optional<ChatWant> chat;
    MailWant mail;
};

// Tells a file name from a tree by the .json ending alone. Tree text ends with a closing brace, so
// the two can't be confused; a tree that is malformed makes the parse throw and fails the test.
fx::Fixture fixture_of(const std::string& source) {
    if (source.ends_with(".json")) return fx::load(source);
    return fx::parse(nlohmann::json::parse(source));
}

// A small compose window of a desktop client: `body` in a focused text area
// (or the To field focused), a subject field, and a line of the mailbox
// outside the compose area.
std::string compose_window(const std::string& bundle, const std::string& subject, const std::string& body,
                           bool focus_to = false) {
    // In these nested braces, a list made up only of pairs that start with a string becomes a JSON
    // object, and any other list becomes an array. The extra braces around a single child are
    // therefore needed to get a list of one node instead of a bare node. The focus flag is set
    // from focus_to and its negation, so exactly one of the To field and the text area has the
    // focus.
    nlohmann::json j = {
        {"bundle", bundle},
        {"name", "Mail"},
        {"title", subject},
        {"root",
         {{"role", "AXWindow"},
          {"children",
           {{{"role", "AXGroup"}, {"children", {{{"role", "AXStaticText"}, {"value", "Inbox \u2014 2 messages"}}}}},
            {{"role", "AXGroup"},
             {"children",
              {{{"role", "AXComboBox"}, {"description", "To"}, {"value", "ann@example.com"}, {"focused", focus_to}},
               {{"role", "AXTextField"}, {"title", "Subject"}, {"value", subject}},
               {{"role", "AXTextArea"}, {"value", body}, {"focused", !focus_to}}}}}}}}}};
    // Returned as text so that it takes the same path through fixture_of as the trees written out
    // in the table; dump also escapes the line feeds inside the body.
    return j.dump();
}

// The table for the first test. Both readers run on each window, so a row also states what the
// other reader must not find: a mail row has no chat, and a chat row has an empty MailWant.
const std::vector<Case>& cases() {
    // Built on the first call and kept, so the returned reference stays valid. The mail rows that
    // expect a new e-mail have a subject field, no reply prefix and no quote; lacking any of these
    // makes is_new false. They also expect an empty screen text, even with the Inbox line of
    // compose_window in the tree. In the quote row, ">> Lunch?" loses both marks because they
    // touch, while " > > ok" loses the first one and becomes "> ok".
    static const std::vector<Case> kCases = {
        {"desktop mail reply: own text above an On … wrote: quote with AM",
         "mail_compose.json",
         std::nullopt,
         {MailWant::Is::Compose,
          "thunderbird",
          false,
          "Re: Budget",
          "Hi Ann,\n\nSounds good, let's go through it on Tuesday.\n\nSam",
          {{"Ann Lee <ann@example.com>", "Mon, Jan 5, 2026 at 10:30 AM",
            "Can we review the budget this week?\nThe Q3 numbers are in.\n\nAnn"}},
          ""}},
        {"web mail reply in a browser: body web area, subject labelled by a static text, page text outside",
         "webmail_reply.json",
         std::nullopt,
         {MailWant::Is::Compose,
          "gmail-web",
          false,
          "Re: Budget review",
          "Thanks Ann, Tuesday works for me.",
          {},
          "Inbox 3\n\nSent\n\nBudget review\n\nAnn Lee <ann@example.com>\n\nMon, Jan 5, 10:30 AM\n\n"
          "Can we review the budget this week? The Q3 numbers are in."}},
        {"slack desktop: focused box showing its placeholder, #general from the label",
         "chat_slack.json",
         ChatWant{ChatApp::Slack,
                  "slack",
                  "general (Channel) - Acme - Slack",
                  "#general",
                  "",
                  true,
                  "#general\nAlex Kim\nMorning all! The release notes for 4.2 are up on the wiki, please have a look "
                  "before standup.\nPriya Shah\nThanks Alex. I added the migration steps for the billing service and "
                  "the new export format.\nAlex Kim\nCan someone confirm the staging deploy went through?",
                  {"Channels"}},
         {}},
        {"whatsapp web: box found by its label, draft kept, person from the list's description",
         "chat_whatsapp.json",
         ChatWant{ChatApp::WhatsApp, "whatsapp-web", "WhatsApp - Chromium", "Maria Lopez", "See you at 7", false,
                  std::nullopt, {"Family"}},
         {}},
        {"slack's web client host gives slack-web",
         R"({"bundle": "chromium", "title": "Slack", "root": {"role": "AXWindow", "children": [
              {"role": "AXWebArea", "url": "https://app.slack.com/client/T01/C02", "children": [
                {"role": "AXStaticText", "value": "Design review at 3"},
                {"role": "AXTextArea", "title": "Message to Dana", "value": "Ship it", "focused": true}]}]}})",
         ChatWant{ChatApp::Slack, "slack-web", "Slack", "Dana", "Ship it", true, "Design review at 3", {}},
         {}},
        {"a host that ends with . and slack's host matches too",
         R"({"bundle": "chromium", "title": "", "root": {"role": "AXWindow", "children": [
              {"role": "AXWebArea", "url": "https://acme.app.slack.com/", "children": [
                {"role": "AXTextField", "title": "Search"},
                {"role": "AXTextArea", "placeholder": "Reply\u2026", "value": ""}]}]}})",
         ChatWant{ChatApp::Slack, "slack-web", "", "", "", false, "", {}},
         {}},
        {"a host that only ends with slack's host without the dot is no chat app",
         R"({"bundle": "chromium", "title": "", "root": {"role": "AXWindow", "children": [
              {"role": "AXWebArea", "url": "https://notapp.slack.com/", "children": [
                {"role": "AXTextArea", "title": "Message #x", "focused": true}]}]}})",
         std::nullopt,
         {}},
        {"focus in a search field: the box is still found by its label, not focused",
         R"({"bundle": "telegram-desktop", "title": "Telegram", "root": {"role": "AXWindow", "children": [
              {"role": "AXTextField", "subrole": "AXSearchField", "title": "Search", "focused": true},
              {"role": "AXGroup", "description": "Conversation with Ola", "children": [
                {"role": "AXStaticText", "value": "see you"}]},
              {"role": "AXTextArea", "placeholder": "Write a message\u2026", "title": "Message", "value": "ok"}]}})",
         ChatWant{ChatApp::Telegram, "telegram", "Telegram", "Ola", "ok", false, "see you", {}},
         {}},
        {"focus in the To field finds the body and the subject; Meeting: is no reply prefix",
         compose_window("com.apple.mail", "Meeting: Tuesday", "Let's meet at ten.", true),
         std::nullopt,
         {MailWant::Is::Compose, "apple-mail", true, "Meeting: Tuesday", "Let's meet at ten.", {}, ""}},
        {"Re[2]: makes a reply without a quote; the screen text leaves the compose area out",
         compose_window("com.apple.mail", "Re[2]: Budget", "Fine by me."),
         std::nullopt,
         {MailWant::Is::Compose, "apple-mail", false, "Re[2]: Budget", "Fine by me.", {}, "Inbox \u2014 2 messages"}},
        {"a From: header with Sent: below starts the quote; no sender or timestamp",
         compose_window("com.microsoft.Outlook", "Budget",
                        "Will do.\n\nFrom: Ann Lee\nTo: Sam Park\nSent: Monday, January 5, 2026 10:30\n"
                        "Subject: Budget\n\n"
                        "Can we review?"),
         std::nullopt,
         {MailWant::Is::Compose,
          "outlook",
          false,
          "Budget",
          "Will do.",
          {{"", "", "To: Sam Park\nSent: Monday, January 5, 2026 10:30\nSubject: Budget\n\nCan we review?"}},
          "Inbox \u2014 2 messages"}},
        {"On … wrote: with a name after the last comma; quote marks stripped",
         compose_window("com.apple.mail", "Lunch",
                        "Yes!\nOn Tue, 6 Jan 2026 09:15, Bo Chen wrote:\n>> Lunch?\n > > ok"),
         std::nullopt,
         {MailWant::Is::Compose, "apple-mail", false, "Lunch", "Yes!",
          {{"Bo Chen", "Tue, 6 Jan 2026 09:15", "Lunch?\n> ok"}},
          "Inbox \u2014 2 messages"}},
        {"an unknown mail host in a browser gets web: and its host",
         R"({"bundle": "chromium", "title": "Compose", "root": {"role": "AXWindow", "children": [
              {"role": "AXWebArea", "url": "https://Mail.Example.org/compose?x=1", "children": [
                {"role": "AXTextField", "description": "Subject", "value": " Hello "},
                {"role": "AXTextArea", "value": "  Body text ", "focused": true}]}]}})",
         std::nullopt,
         {MailWant::Is::Compose, "web:mail.example.org", true, "Hello", "Body text", {}, ""}},
        {"no focused node in a mail client: the client alone",
         R"({"bundle": "thunderbird", "title": "Inbox", "root": {"role": "AXWindow", "children": [
              {"role": "AXTextArea", "value": "x"}]}})",
         std::nullopt,
         {MailWant::Is::Client, "thunderbird"}},
        {"a button focused in a mail client: no body, the client alone",
         R"({"bundle": "com.apple.mail", "title": "Inbox", "root": {"role": "AXWindow", "children": [
              {"role": "AXTextField", "title": "Subject", "value": "Hi"},
              {"role": "AXTextArea", "value": "x"},
              {"role": "AXButton", "title": "Reply", "focused": true}]}})",
         std::nullopt,
         {MailWant::Is::Client, "apple-mail"}},
        {"a known client without a subject field: a compose that is not new",
         R"({"bundle": "com.apple.mail", "title": "Note", "root": {"role": "AXWindow", "children": [
              {"role": "AXStaticText", "value": "Mailbox"},
              {"role": "AXTextArea", "value": "draft", "focused": true}]}})",
         std::nullopt,
         {MailWant::Is::Compose, "apple-mail", false, "", "draft", {}, "Mailbox"}},
        {"an unknown application's text area without a subject field is nothing",
         R"({"bundle": "org.gnome.TextEditor", "title": "notes", "root": {"role": "AXWindow", "children": [
              {"role": "AXTextArea", "value": "On Mon, Ann wrote:", "focused": true}]}})",
         std::nullopt,
         {MailWant::Is::Nothing}},
        {"an unknown application with a subject field gets its own id as the client",
         R"({"bundle": "org.example.Mailer", "title": "New", "root": {"role": "AXWindow", "children": [
              {"role": "AXTextField", "title": "Betreff:", "value": ""},
              {"role": "AXTextArea", "value": "", "focused": true}]}})",
         std::nullopt,
         {MailWant::Is::Compose, "org.example.Mailer", true, "", "", {}, ""}},
    };
    return kCases;
}

// Reads each window twice, as a chat and as an e-mail, from the same snapshot and application id.
// The ASSERT checks leave the whole test, so after one of them fails the later rows are not run;
// the EXPECT checks carry on.
TEST(CommandReading, ChatAndMailContextsOfWindows) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const fx::Fixture f = fixture_of(c.fixture);
        // An empty id in the fixture is handed on as no id, since the readers take an optional and
        // would otherwise get an empty string as if it were an application's name.
        const std::optional<std::string> bundle = f.bundle.empty() ? std::nullopt : std::optional(f.bundle);

        const auto chat = command::read_chat(f.snapshot, bundle);
        // Compares presence before content: the checks below dereference chat whenever the row has
        // an expectation.
        ASSERT_EQ(chat.has_value(), c.chat.has_value());
        if (c.chat) {
            EXPECT_EQ(chat->application, c.chat->app);
            EXPECT_EQ(chat->client, c.chat->client);
            EXPECT_EQ(chat->window_title, c.chat->title);
            EXPECT_EQ(chat->conversation_name, c.chat->name);
            EXPECT_EQ(chat->composer, c.chat->composer);
            EXPECT_EQ(chat->composer_focused, c.chat->focused);
            if (c.chat->conversation) EXPECT_EQ(chat->conversation, *c.chat->conversation);
            for (const auto& lacking : c.chat->conversation_lacks)
                EXPECT_EQ(chat->conversation.find(lacking), std::string::npos) << lacking;
        }

        // A variant of three results: nothing, a mail client alone, or a compose context. Each
        // branch below first makes sure which one it holds.
        const command::Reading reading = command::read_email(f.snapshot, bundle);
        switch (c.mail.is) {
            case MailWant::Is::Nothing: EXPECT_TRUE(std::holds_alternative<std::monostate>(reading)); break;
            case MailWant::Is::Client: {
                // get_if gives null when another alternative is held, so the ASSERT after it also
                // catches a window that was wrongly read as a compose.
                const auto* client = std::get_if<command::email::client::Client>(&reading);
                ASSERT_NE(client, nullptr);
                EXPECT_EQ(client->id(), c.mail.client);
                break;
            }
            case MailWant::Is::Compose: {
                const auto* compose = std::get_if<ComposeContext>(&reading);
                ASSERT_NE(compose, nullptr);
                EXPECT_EQ(compose->client.id(), c.mail.client);
                EXPECT_EQ(compose->is_new, c.mail.is_new);
                EXPECT_EQ(compose->subject, c.mail.subject);
                EXPECT_EQ(compose->current_body, c.mail.current_body);
                EXPECT_EQ(compose->thread, c.mail.thread);
                // Checked against the snapshot and not the row: the title has to come through
                // unchanged.
                EXPECT_EQ(compose->window_title, f.snapshot.title);
                if (c.mail.screen) EXPECT_EQ(compose->screen_text, *c.mail.screen);
                break;
            }
        }
    }
}

// Checks that the limit counts characters and not bytes, and that the oldest text is what gets
// dropped. Texts of plain ASCII could not show the first, as both counts would agree.
TEST(CommandReading, ConversationKeepsTheLastCharactersOfALongChat) {
    // 70 static texts of 1000 characters: more than the 60000 kept.
    nlohmann::json texts = nlohmann::json::array();
    // Each text is 999 letters and one "é": 1000 characters in 1001 bytes. The letter changes from
    // text to text, from a to z and round again, so that the end of the result shows which text it
    // came from.
    for (int i = 0; i < 70; ++i)
        texts.push_back(
            {{"role", "AXStaticText"}, {"value", std::string(999, static_cast<char>('a' + i % 26)) + "\u00e9"}});
    // The labelled, focused message box gives read_chat a composer to find, as in the table's chat
    // rows. It has no value, so it adds nothing to the count.
    texts.push_back({{"role", "AXTextArea"}, {"title", "Message #big"}, {"focused", true}});
    const auto f = fx::parse({{"bundle", "slack"},
                              {"title", "big"},
                              {"root", {{"role", "AXWindow"}, {"children", texts}}}});
    const auto chat = command::read_chat(f.snapshot, f.bundle);
    ASSERT_TRUE(chat);
    // Cutting the result again must change nothing, which shows that it is already within the
    // limit.
    EXPECT_EQ(command::messaging::context::keep_last_chars(chat->conversation), chat->conversation);
    // The newest text, i = 69, is whole at the end: 69 % 26 is 17, the letter r.
    EXPECT_TRUE(chat->conversation.ends_with(std::string(999, static_cast<char>('a' + 69 % 26)) + "\u00e9"));
    // 60000 characters kept of 70 × 1000 + 69 line feeds, one "é" being two bytes.
    EXPECT_EQ(chat->conversation.size(), 60000u + 60u);
}

// A rich-text compose body (a page's contenteditable, a mail program's
// editor) shows one object mark per block in its own text. Captured from
// the window as the program captures it, the body reads as its blocks'
// text: the user's lines, and the quote below its "On … wrote:" line as the
// thread, never the marks.
TEST(CommandReading, RichTextBodiesReadAsTheirBlocksText) {
    // A stored window and the reply it should be read as. Each one has a single quoted message, so
    // one ThreadMessage is enough.
    struct Row {
        const char* fixture;
        std::string client, subject, current_body;
        ThreadMessage message;
    };
    const Row rows[] = {
        {"webmail_blocks_reply.json", "gmail-web", "Re: Budget for Q1",
         "Hi Ann,\nThe numbers are all in the sheet.",
         {"Ann Example <ann@example.com>", "Mon, Jan 5, 2026 at 10:30 AM",
          "Hi Bob, could you send me the budget numbers by Friday?\nThanks, Ann"}},
        // Captured from Thunderbird's compose window: its editor is an
        // editable document with one object per paragraph and the quote.
        {"thunderbird_compose.json", "thunderbird", "Re: Budget for Q1", "Hi Ann,",
         {"Ann Example", "Mon, Jan 5, 2026 at 10:30 AM", "Can you send the numbers?"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fixture);
        // A fresh simulated desktop for each row, so that no window of the row before is left in
        // it.
        auto desktop = platform::desktop_sim::Desktop::create();
        // The accessibility system is set globally, and the snapshot below takes no desktop as an
        // argument, so this has to come before it.
        platform::accessibility::set_system(desktop->accessibility());
        // Declared after desktop and so destroyed before it: the global is cleared while the
        // desktop still exists. Being a destructor, it also runs when an ASSERT leaves the test
        // early.
        struct Reset {
            ~Reset() { platform::accessibility::set_system(nullptr); }
        } reset;
        // The window is shown under the number 77, and the snapshot below must ask for the same
        // number to find it.
        fx::show(*desktop, r.fixture, 77);
        // Uses the limits of the command itself, so the tree is cut off where it would be in real
        // use.
        const auto snap = axtree::macos::snapshot(77, command::capture_limits());
        ASSERT_TRUE(snap);
        // The reader takes the application id apart from the snapshot, so it is read from the
        // fixture file again; a file without one gives an empty string.
        const command::Reading reading = command::read_email(*snap, fx::read_json(r.fixture).value("bundle", ""));
        const auto* compose = std::get_if<ComposeContext>(&reading);
        ASSERT_TRUE(compose);
        EXPECT_EQ(compose->client.id(), r.client);
        EXPECT_FALSE(compose->is_new);
        EXPECT_EQ(compose->subject, r.subject);
        EXPECT_EQ(compose->current_body, r.current_body);
        // Has to stop the test on failure, because the next lines index the first message.
        ASSERT_EQ(compose->thread.size(), 1u);
        EXPECT_EQ(compose->thread[0].sender, r.message.sender);
        EXPECT_EQ(compose->thread[0].timestamp, r.message.timestamp);
        EXPECT_EQ(compose->thread[0].body, r.message.body);
        // Ties the reading to the request: once the quote has been parsed into the thread, the raw
        // screen text must not be sent along with it.
        EXPECT_FALSE(command::generate_body(*compose, "x", std::nullopt).contains("raw_context"));
    }
}

// An id with an entry is replaced by the one the tables use, an id without one passes through
// unchanged, and no id stays no id.
TEST(CommandReading, ApplicationIdsOfThisDesktopAreMappedForTheTables) {
    EXPECT_EQ(command::table_bundle_id(std::string("Slack.desktop")), "com.tinyspeck.slackmacgap");
    EXPECT_EQ(command::table_bundle_id(std::string("org.example.Other")), "org.example.Other");
    EXPECT_EQ(command::table_bundle_id(std::nullopt), std::nullopt);
}

// ---- the generate request ------------------------------------------------------

TEST(CommandGenerateBody, KeysInOrderAndRawContextOnlyForUnparsedReplies) {
    // A reply with screen text and no parsed thread, the one combination that gets raw_context.
    // The checks below start from copies of it and change only what they are about.
    ComposeContext reply;
    reply.client = command::email::client::Client::known(command::email::client::Kind::AppleMail);
    reply.is_new = false;
    reply.subject = "Re: Budget";
    reply.current_body = "Fine.";
    reply.window_title = "Re: Budget";
    reply.screen_text = "Ann: can we meet?";
    const nlohmann::json app = {{"id", "com.apple.mail"}, {"name", "Mail"}, {"platform", "macos"}};

    // Compares the exact text, so spacing, key names and key order all count. The keys are in
    // alphabetical order at each level, the way nlohmann::json keeps its objects by default. The
    // instruction loses the blanks and the line feed around it, and the empty thread is sent as []
    // instead of being left out.
    EXPECT_EQ(command::generate_body(reply, "  say yes \n", app).dump(),
              R"({"app":{"id":"com.apple.mail","name":"Mail","platform":"macos"},"current_body":"Fine.",)"
              R"("email_threads":[],"instruction":"say yes","is_new_email":false,)"
              R"("raw_context":{"client":"apple-mail","text":"Ann: can we meet?","window_title":"Re: Budget"},)"
              R"("subject":"Re: Budget"})");

    // The three inputs that decide about raw_context, and whether it is expected.
    struct Row {
        const char* name;
        bool is_new;
        std::vector<ThreadMessage> thread;
        std::string screen;
        bool raw;
    };
    // The first three rows each break one condition: a thread was parsed, the screen text is only
    // white space, or the e-mail is new. The last row meets all three and is the only one with
    // raw_context.
    const Row rows[] = {
        {"a parsed thread message", false, {{"Ann", "Mon", "hi"}}, "text", false},
        {"a blank screen", false, {}, " \n\t", false},
        {"a new e-mail", true, {}, "text", false},
        {"a reply with screen text and no thread", false, {}, "text", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ComposeContext c = reply;
        c.is_new = r.is_new;
        c.thread = r.thread;
        c.screen_text = r.screen;
        const auto body = command::generate_body(c, "x", std::nullopt);
        EXPECT_EQ(body.contains("raw_context"), r.raw);
        // Without an application the key is absent, not null.
        EXPECT_FALSE(body.contains("app"));
        // The key must be there even for an empty thread: operator[] on a const json may not be
        // used with a missing key.
        EXPECT_EQ(body["email_threads"].size(), r.thread.size());
    }
    ComposeContext threaded = reply;
    threaded.thread = {{"Ann Lee", "Mon, Jan 5, 2026 at 10:30 AM", "Can we?"}};
    // Checks the keys of a single message, which the rows above only count.
    EXPECT_EQ(command::generate_body(threaded, "x", std::nullopt)["email_threads"].dump(),
              R"([{"body":"Can we?","sender":"Ann Lee","timestamp":"Mon, Jan 5, 2026 at 10:30 AM"}])");
}

}  // namespace command_read_test
