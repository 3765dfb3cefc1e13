/*
 * Checks how one instruction is taken apart into a workflow, a target, the wording to send, the
 * app and a tone. Most cases go through parse_intent() and compare the parts of its result; the
 * tone is also read directly with tone_from_command(), which has to agree with it. The last test
 * fixes the strings that stand for the enum values.
 */
#include <gtest/gtest.h>

#include "command/messaging/runtime.h"

namespace messaging_intent_test {

using command::messaging::ChatTarget;
using command::messaging::ChatWorkflow;
using command::messaging::MessagingTone;
using command::messaging::apps::ChatApp;
namespace messaging = command::messaging;

using Kind = ChatTarget::Kind;

TEST(MessagingIntent, ParsesWhomWhatAndWhere) {
    struct Case {
        std::string_view instruction;
        ChatWorkflow workflow;
        ChatTarget target;
        std::optional<std::string> content;
        // Left out of a row, this means that the parser must find no app, not that the app goes
        // unchecked.
        std::optional<ChatApp> app = std::nullopt;
    };
    // In the first row "tell" starts the name, "on" ends it, and the text after "that" is the
    // content. Without a separator the content is what follows the verb and the name, so "text mom
    // on my way" gives "on my way". A pronoun such as "him" names nobody and leaves the open chat
    // as target. A channel named anywhere takes the place of a person: "tell Anna that #ops is
    // down" becomes a post to "ops". A comma also ends a name, as after "Lee".
    const Case cases[] = {
        {"Tell Anna on WhatsApp that I'm running late", ChatWorkflow::Message, {Kind::Person, "Anna"},
         "I'm running late", ChatApp::WhatsApp},
        // Three name words at most; without a separator those three are skipped.
        {"message Ben Carter hello there", ChatWorkflow::Message, {Kind::Person, "Ben Carter hello"}, "there"},
        {"post in the design channel that the build is green", ChatWorkflow::ChannelPost,
         {Kind::Channel, "design"}, "the build is green"},
        {"reply to this saying thanks a lot", ChatWorkflow::ReplyOpen, {Kind::OpenChat, ""}, "thanks a lot"},
        // The skipping after the verb stops at a connector.
        {"text mom on my way", ChatWorkflow::Message, {Kind::Person, "mom"}, "on my way"},
        {"tell him I'm late", ChatWorkflow::Message, {Kind::OpenChat, ""}, std::nullopt},
        // The right-most separator.
        {"tell Anna that I said that it works", ChatWorkflow::Message, {Kind::Person, "Anna"}, "it works"},
        {"#general ship it", ChatWorkflow::ChannelPost, {Kind::Channel, "general"}, std::nullopt},
        {"tell Anna that the meeting moved, but first ask me which Anna", ChatWorkflow::Message,
         {Kind::Person, "Anna"}, "the meeting moved"},
        // A separator followed by less than 2 bytes does not count.
        {"tell Anna hello that x", ChatWorkflow::Message, {Kind::Person, "Anna hello"}, "that x"},
        // A verb that names nobody gives way to the next one.
        {"please send the file and tell Maria that it's done", ChatWorkflow::Message, {Kind::Person, "Maria"},
         "it's done"},
        {"send a message to Dr. O'Neil-Smith saying hi there", ChatWorkflow::Message,
         {Kind::Person, "Dr. O'Neil-Smith"}, "hi there"},
        {"message to #random that lunch is here", ChatWorkflow::ChannelPost, {Kind::Channel, "random"},
         "lunch is here"},
        // A first word of 25 bytes or more is a whole name.
        {"tell Wolfeschlegelsteinhausenberger Jr that hi", ChatWorkflow::Message,
         {Kind::Person, "Wolfeschlegelsteinhausenberger"}, "hi"},
        {"tell Zoë Åberg on Slack that ça marche", ChatWorkflow::Message, {Kind::Person, "Zoë Åberg"}, "ça marche",
         ChatApp::Slack},
        // A verb inside a longer word is no verb.
        {"in context: tell Bo that hi", ChatWorkflow::Message, {Kind::Person, "Bo"}, "hi"},
        // App clauses, the channel word and "#name" are taken out of the wording.
        {"tell Anna saying meet via Slack now", ChatWorkflow::Message, {Kind::Person, "Anna"}, "meet now",
         ChatApp::Slack},
        {"tell Anna that #ops is down", ChatWorkflow::ChannelPost, {Kind::Channel, "ops"}, "is down"},
        {"send to Sam saying check the deploy channel please", ChatWorkflow::ChannelPost,
         {Kind::Channel, "deploy"}, "check the please"},
        // An open-chat reply keeps a channel or person it names as its target.
        {"ping Sam about it and reply to this", ChatWorkflow::ReplyOpen, {Kind::Person, "Sam"},
         "about it and reply to this"},
        {"reply in this chat to #ops saying sounds good", ChatWorkflow::ReplyOpen, {Kind::Channel, "ops"},
         "sounds good"},
        {"DM: Lee, the report is ready", ChatWorkflow::Message, {Kind::Person, "Lee"}, "the report is ready"},
        {"", ChatWorkflow::Message, {Kind::OpenChat, ""}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        const auto intent = messaging::parse_intent(c.instruction);
        // Comparing the names makes a mismatch print as words and not as raw enum values.
        EXPECT_EQ(messaging::workflow_name(intent.workflow), messaging::workflow_name(c.workflow));
        EXPECT_EQ(messaging::target_kind_name(intent.target.kind), messaging::target_kind_name(c.target.kind));
        EXPECT_EQ(intent.target.name, c.target.name);
        EXPECT_EQ(intent.content, c.content);
        EXPECT_EQ(intent.app, c.app);
    }
}

TEST(MessagingIntent, KeepsTheWholeTrimmedInstruction) {
    const auto intent = messaging::parse_intent("  tell Anna hi, but first ask me which Anna briefly \n");
    // Only the outer blanks are gone. The request to be asked first is still there, although it is
    // cut off before the target is looked for.
    EXPECT_EQ(intent.instruction, "tell Anna hi, but first ask me which Anna briefly");
    // The tone is read before the trailing request is cut.
    EXPECT_EQ(intent.tone, MessagingTone::Concise);
    // After the cut "tell Anna hi" is left. It has no separator, so both words after the verb are
    // taken as the name.
    EXPECT_EQ(intent.target, (ChatTarget{Kind::Person, "Anna hi"}));
}

TEST(MessagingIntent, ToneFromWholeWords) {
    struct Case {
        std::string_view instruction;
        MessagingTone tone;
    };
    // When several tones are named, a fixed order decides and not the position: "keep it short and
    // casual" is casual although "short" comes first. A tone word has to stand alone, so
    // "shortcut" and "informality" leave the tone neutral, and a non-ASCII letter directly after
    // "brief" makes it another word.
    const Case cases[] = {
        {"tell Anna formally that we're late", MessagingTone::Professional},
        {"a PROFESSIONAL, short note", MessagingTone::Professional},  // professional before concise
        {"polished and friendly post", MessagingTone::Polished},
        {"keep it short and casual", MessagingTone::Casual},
        {"Casually, tell Bo hi", MessagingTone::Casual},
        {"be brief", MessagingTone::Concise},
        {"concisely: done", MessagingTone::Concise},
        {"use the shortcut", MessagingTone::Neutral},
        {"informality", MessagingTone::Neutral},
        {"short's", MessagingTone::Neutral},  // the apostrophe belongs to the word
        {"brief\u00E9", MessagingTone::Neutral},
        {"", MessagingTone::Neutral},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        EXPECT_EQ(messaging::tone_from_command(c.instruction), c.tone);
        // The full parse must not change the tone that the direct call finds.
        EXPECT_EQ(messaging::parse_intent(c.instruction).tone, c.tone);
    }
}

// The draft request carries these strings as its tone, workflow and target kind, so changing one
// here and in the code changes what the service receives.
TEST(MessagingIntent, WireNames) {
    using T = MessagingTone;
    EXPECT_EQ(messaging::tone_name(T::Neutral), "neutral");
    EXPECT_EQ(messaging::tone_name(T::Casual), "casual");
    EXPECT_EQ(messaging::tone_name(T::Polished), "polished");
    EXPECT_EQ(messaging::tone_name(T::Professional), "professional");
    EXPECT_EQ(messaging::tone_name(T::Concise), "concise");
    EXPECT_EQ(messaging::workflow_name(ChatWorkflow::Message), "message");
    EXPECT_EQ(messaging::workflow_name(ChatWorkflow::ChannelPost), "channel_post");
    EXPECT_EQ(messaging::workflow_name(ChatWorkflow::ReplyOpen), "reply_open");
    EXPECT_EQ(messaging::target_kind_name(Kind::Person), "person");
    EXPECT_EQ(messaging::target_kind_name(Kind::Channel), "channel");
    EXPECT_EQ(messaging::target_kind_name(Kind::OpenChat), "open_chat");
}

}  // namespace messaging_intent_test
