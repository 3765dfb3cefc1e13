/*
 * Checks the phrase matching that reads an instruction: which chat app and which channel it names,
 * whether it is about e-mail, whether it has a messaging verb, and whether it answers the chat
 * that is open. The functions work on plain text and keep no state between calls. Phrases that
 * have to match stand beside near misses that must not, since everyday words such as "teams" or
 * "messages" also name apps.
 */
#include <gtest/gtest.h>

#include "command/messaging/detect.h"

namespace messaging_detect_test {

using command::messaging::apps::ChatApp;
namespace detect = command::messaging::detect;

TEST(MessagingDetect, AppMentionTakesTheFirstAppOfTheTable) {
    struct Case {
        std::string_view text;
        std::optional<ChatApp> app;
    };
    // The order of the app table decides, not the order of the words, and a negation is not
    // understood: "post on slack, not whatsapp" still gives WhatsApp.
    const Case cases[] = {
        {"Tell Anna on WhatsApp that I'm late", ChatApp::WhatsApp},
        {"send it on whats app", ChatApp::WhatsApp},
        // WhatsApp before Slack, Slack before Teams, Teams before Telegram,
        // Telegram before Messages.
        {"post on slack, not whatsapp", ChatApp::WhatsApp},
        {"ping Bo in Teams or on Slack", ChatApp::Slack},
        {"via telegram or in teams", ChatApp::Teams},
        {"on messages or telegram", ChatApp::Telegram},
        {"text mom via iMessage", ChatApp::Messages},
        {"open the messages app", ChatApp::Messages},
        {"post in the MS Teams channel", ChatApp::Teams},
        // "teams" alone and "messages" alone are ordinary words.
        {"tell both teams the plan", std::nullopt},
        {"read my messages", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detect::app_mention(c.text), c.app);
    }
}

TEST(MessagingDetect, EmailWordsAnywhere) {
    for (std::string_view text : {"Send an E-mail to Bo", "write to Ana on Gmail", "check my INBOX",
                                  "forward this to Sam", "with the attachment", "change the subject line",
                                  "reply in Outlook", "emails"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(detect::mentions_email(text));
    }
    // "Reply" is used for chats as well as mail, so it does not count as an e-mail word by itself.
    for (std::string_view text : {"tell Anna on Slack that I'm late", "reply to this saying thanks", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(detect::mentions_email(text));
    }
}

TEST(MessagingDetect, ChannelByHashOrByPrefixAndChannelWord) {
    struct Case {
        std::string_view text;
        std::optional<std::string> channel;
    };
    // A "#" is tried first, and its name runs over letters, digits, "-" and "_", so the comma ends
    // "Design-Team_2". Otherwise the words between a prefix and "channel" are the name if they are
    // few enough: two pass, four do not. With no word between them, as in "the channel", there is
    // no name.
    const Case cases[] = {
        {"#general ship it", "general"},
        {"post to #Design-Team_2, it is done", "Design-Team_2"},  // the instruction's letter case
        {"post in #café now", "café"},
        {"post in the design channel that the build is green", "design"},
        {"in the marketing team channel", "marketing team"},
        {"the one two three four channel", std::nullopt},
        // An empty run after "#" falls through to the prefixes.
        {"post # in the ops channel", "ops"},
        // Characters that are not alphanumeric go from both ends.
        {"post to the \"Ops!\" channel", "Ops"},
        {"post in the équipe channel", "équipe"},
        // "the " gives too many words; "in " is tried next.
        {"the first of the big four team leads, in ops channel", "ops"},
        {"tell Anna hi", std::nullopt},
        {"the channel", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detect::extract_channel(c.text), c.channel);
    }
}

TEST(MessagingDetect, MessagingVerbIsAWholeWord) {
    // Punctuation ends a word, a hyphen included, so "send-it" contains the verb "send".
    for (std::string_view text : {"DM Anna", "text: hi", "Ask.", "please reply", "send-it", "message Bo",
                                  "msg bo", "post, now", "ping", "tell"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(detect::has_messaging_verb(text));
    }
    // Inside longer words, also next to a non-ASCII letter.
    for (std::string_view text : {"texting Anna", "sendoff", "pingpong", "éask", "tellé", "asked", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(detect::has_messaging_verb(text));
    }
}

TEST(MessagingDetect, OpenChatReply) {
    // A reply word and a mention of the open chat are both needed, but they may stand apart, as in
    // "please reply, this chat is busy". "Tell them this chat is fine" has only the second.
    for (std::string_view text : {"Reply to this saying ok", "reply to that", "reply to the latest message",
                                  "reply to the last one", "reply here", "reply in this chat", "reply in the chat",
                                  "answer the latest", "please reply, this chat is busy"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(detect::is_open_chat_reply(text));
    }
    for (std::string_view text : {"reply to Anna", "tell them this chat is fine", "answer Anna", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(detect::is_open_chat_reply(text));
    }
}

TEST(MessagingDetect, StripNonAlnumWalksWholeCharacters) {
    EXPECT_EQ(detect::strip_non_alnum("«Zoë»"), "Zoë");
    // The second argument lists characters that may stay at the ends: the quotes go, but the
    // period after "Smith" is kept.
    EXPECT_EQ(detect::strip_non_alnum("\"O'Neil-Smith.\"", U"'-."), "O'Neil-Smith.");
    EXPECT_EQ(detect::strip_non_alnum("—…—"), "");
    EXPECT_EQ(detect::strip_non_alnum("٣"), "٣");  // a digit of another script
}

}  // namespace messaging_detect_test
