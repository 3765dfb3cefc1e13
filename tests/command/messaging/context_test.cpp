/*
 * Checks how an accessibility tree is turned into what is known about an open chat: which field is
 * the message box, which static texts make up the conversation, and what the conversation is
 * called. The tests build small trees with node() and add() and pass them to the reading
 * functions, which tell nodes apart by address. The text helpers that clean labels and shorten
 * long conversations are checked on plain strings, and the debug form is checked for giving
 * lengths in place of texts.
 */
#include <gtest/gtest.h>

#include <memory>

#include "command/messaging/context.h"

namespace messaging_context_test {

using axtree::Node;
using command::messaging::apps::ChatApp;
namespace ctx = command::messaging::context;

// Sets role, value and description only. A test that needs a subrole, title or placeholder fills
// in a Node itself.
std::unique_ptr<Node> node(std::string role, std::string value = "", std::string description = "") {
    auto n = std::make_unique<Node>();
    n->role = std::move(role);
    n->value = std::move(value);
    n->description = std::move(description);
    return n;
}

// The parent owns the child. The returned pointer aims at the heap object and not into the vector,
// so it stays valid when more children are added, for as long as the tree lives.
Node* add(Node& parent, std::unique_ptr<Node> child) {
    parent.children.push_back(std::move(child));
    return parent.children.back().get();
}

TEST(MessagingContext, MessageBoxByRoleSubroleAndLabel) {
    struct Case {
        std::string role, subrole, title, description, placeholder;
        bool composer;
    };
    // A search subrole refuses the field whatever its label says. After that a composer label
    // accepts, a search-like label refuses, and any other label or none accepts. The letters
    // "message" somewhere in the label are not enough: "Search messages" is refused while "MESSAGE
    // SEARCH" is accepted.
    const Case cases[] = {
        {"AXTextField", "", "\u200EMessage #general", "", "", true},
        {"AXTextField", "", "Search", "", "", false},
        {"AXTextField", "", "", "", "", true},
        {"AXTextArea", "", "", "", "Find in conversation", false},
        {"AXTextField", "", "Jump to…", "", "", false},
        {"AXTextField", "", "Quick switcher", "", "", false},
        {"AXTextField", "", "Go to file", "", "", false},
        {"AXTextField", "", "Channel or user name", "", "", false},
        {"AXTextField", "", "Notes", "", "", true},
        {"AXTextArea", "AXSearchField", "Message Anna", "", "", false},
        {"AXTextField", "AXSearchField", "", "", "", false},
        // A composer word wins over a search word.
        {"AXTextField", "", "Search or compose", "", "", true},
        {"AXTextArea", "", "TYPE A MESSAGE", "", "", true},
        {"AXTextArea", "", "MESSAGE SEARCH", "", "", true},
        // The label is the first field that is not blank.
        {"AXTextField", "", "   ", "Search messages", "Message", false},
        {"AXTextField", "", "", " ", "Message Bo", true},
        // Only text fields and text areas.
        {"AXComboBox", "", "Message", "", "", false},
        {"AXStaticText", "", "Message", "", "", false},
        {"AXTextfield", "", "Message", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role + " " + c.subrole + " [" + c.title + "|" + c.description + "|" + c.placeholder + "]");
        Node n;
        n.role = c.role;
        n.subrole = c.subrole;
        n.title = c.title;
        n.description = c.description;
        n.placeholder = c.placeholder;
        EXPECT_EQ(ctx::is_message_box(n), c.composer);
    }
}

TEST(MessagingContext, ChatTextSkipsRepeatsControlsAndFields) {
    auto root = node("AXWindow");
    add(*root, node("AXStaticText", "Anna"));
    add(*root, node("AXStaticText", "Anna"));  // the same line twice in a row counts once
    auto* group = add(*root, node("AXGroup"));
    add(*group, node("AXStaticText", "  Anna \u200F"));  // also after cleaning, and across levels
    add(*group, node("AXStaticText", "Hi"));
    add(*group, node("AXStaticText", "Anna"));
    // A value that is blank counts as missing, so the description is read in its place.
    add(*group, node("AXStaticText", "   ", "from the description"));
    add(*group, node("AXStaticText", "\u200E\u202A\u202C"));  // nothing left after cleaning
    // Buttons and text fields are skipped with everything below them, so neither "Send" nor the
    // text being typed ends up in the conversation.
    auto* button = add(*group, node("AXButton"));
    add(*button, node("AXStaticText", "Send"));
    auto* field = add(*group, node("AXTextArea", "typed text"));
    add(*field, node("AXStaticText", "inside the field"));
    auto* text = add(*group, node("AXStaticText", "outer"));
    add(*text, node("AXStaticText", "inner"));  // a static text's children are not read
    // A line is compared with the last one kept, not with all earlier ones: the first three "Anna"
    // become one, and the fourth stays because "Hi" stands between.
    EXPECT_EQ(ctx::chat_text(*root, nullptr), "Anna\nHi\nAnna\nfrom the description\nouter");
}

TEST(MessagingContext, HeadingThenItsChildren) {
    auto root = node("AXGroup");
    // Unlike a static text, a heading gives its own text first and is then searched for more.
    auto* heading = add(*root, node("AXHeading", "", "Today"));
    add(*heading, node("AXStaticText", "Anna: hi"));
    add(*root, node("AXStaticText", "Bo: hello"));
    // The function appends to the caller's list, so what was collected before stays in front.
    std::vector<std::string> texts{"earlier"};
    ctx::push_chat_text(*root, nullptr, texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"earlier", "Today", "Anna: hi", "Bo: hello"}));
}

TEST(MessagingContext, LeftOutSubtreeIsSkipped) {
    auto root = node("AXWindow");
    auto* history = add(*root, node("AXGroup"));
    add(*history, node("AXStaticText", "Anna: lunch?"));
    auto* aside = add(*root, node("AXGroup"));
    add(*aside, node("AXStaticText", "Pinned note"));
    add(*root, node("AXStaticText", "Bo: sure"));
    EXPECT_EQ(ctx::chat_text(*root, aside), "Anna: lunch?\nBo: sure");
    // Leaving out the root itself leaves nothing to read, which gives an empty string.
    EXPECT_EQ(ctx::chat_text(*root, root.get()), "");
    // A node of another tree with the same content is not the left-out one.
    auto twin = node("AXGroup");
    add(*twin, node("AXStaticText", "Pinned note"));
    EXPECT_EQ(ctx::chat_text(*root, twin.get()), "Anna: lunch?\nPinned note\nBo: sure");
}

TEST(MessagingContext, KeepLastCharsCountsCharacters) {
    // The limit is 60000 characters, and the oldest ones at the front go first.
    EXPECT_EQ(ctx::keep_last_chars("x" + std::string(60000, 'y')), std::string(60000, 'y'));
    const std::string exact = "x" + std::string(59999, 'y');
    EXPECT_EQ(ctx::keep_last_chars(exact), exact);
    std::string accents;
    // The first letter differs so that a cut at the wrong end would show. Each letter takes two
    // bytes, so a limit counted in bytes would keep 30000 of them and not 60000.
    for (int i = 0; i < 60001; ++i) accents += i == 0 ? "ä" : "é";
    std::string kept;
    for (int i = 0; i < 60000; ++i) kept += "é";
    EXPECT_EQ(ctx::keep_last_chars(accents), kept);
    EXPECT_EQ(ctx::keep_last_chars(""), "");
}

TEST(MessagingContext, PathFromRootToNode) {
    auto root = node("AXWindow");
    auto* side = add(*root, node("AXGroup"));
    add(*side, node("AXStaticText", "x"));
    auto* main = add(*root, node("AXGroup"));
    auto* inner = add(*main, node("AXGroup"));
    auto* composer = add(*inner, node("AXTextArea"));

    // The path includes both ends, so a root looked up from itself gives one entry. The search
    // stays below the node it is given: from the side group the composer is not found.
    const auto path = ctx::path_to(*root, composer);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (std::vector<const Node*>{root.get(), main, inner, composer}));
    EXPECT_EQ(ctx::path_to(*root, root.get()), (std::vector<const Node*>{root.get()}));
    EXPECT_EQ(ctx::path_to(*side, composer), std::nullopt);
    const auto outsider = node("AXTextArea");
    EXPECT_EQ(ctx::path_to(*root, outsider.get()), std::nullopt);
    EXPECT_EQ(ctx::path_to(*root, nullptr), std::nullopt);
}

TEST(MessagingContext, ConversationNameAfterPrefix) {
    // The longer prefix has to stand first. With "message " ahead of it, "Message to Anna" would
    // give "to Anna".
    const std::vector<std::string_view> box{"message to ", "message "};
    const std::vector<std::string_view> window{"messages in chat with ", "conversation with ", "chat with "};
    struct Case {
        std::string_view text;
        const std::vector<std::string_view>* prefixes;
        std::optional<std::string> name;
    };
    // Direction marks and outer blanks go before the prefix is compared without regard to letter
    // case. The name keeps its own spelling, and a prefix with nothing after it gives no name.
    const Case cases[] = {
        {"\u200EMessage to Anna Lee ", &box, "Anna Lee"},
        {"Message #general", &box, "#general"},
        {"MESSAGE TO Ünal", &box, "Ünal"},
        {"Message \u200F ", &box, std::nullopt},
        {"Search", &box, std::nullopt},
        {"  Conversation with Zoë Åberg", &window, "Zoë Åberg"},
        {"Messages in chat with Design Team", &window, "Design Team"},
        {"chat", &window, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ctx::conversation_name(c.text, *c.prefixes), c.name);
    }
    // The first prefix of the list that matches gives the name.
    EXPECT_EQ(ctx::conversation_name("Message to Anna", {"message ", "message to "}), "to Anna");
}

TEST(MessagingContext, CleanRemovesTheFourDirectionMarks) {
    // U+202B is not one of the four marks, so it stays in front of the "f".
    EXPECT_EQ(ctx::clean("a\u200Eb\u200Fc\u202Ad\u202Ce\u202Bf"), "abcde\u202Bf");
}

TEST(MessagingContext, DebugFormCountsInsteadOfTexts) {
    ctx::ChatContext chat;
    chat.application = ChatApp::Slack;
    chat.client = "slack-web";
    chat.window_title = "secret title";
    chat.conversation_name = "Anna";
    // Lengths are counted in characters: "héllo" is 5 although it takes six bytes, and "ça" is 2
    // in three bytes. The window title and the conversation name do not appear in the result at
    // all.
    chat.conversation = "héllo";
    chat.composer = "ça";
    chat.composer_focused = true;
    EXPECT_EQ(chat.debug(), "ChatContext { application: Slack, client: \"slack-web\", conversation_chars: 5, "
                            "composer: Some(2), composer_focused: true }");
    // A missing composer prints as None, which keeps it apart from an empty one.
    chat.composer.reset();
    chat.composer_focused = false;
    chat.application = ChatApp::WhatsApp;
    chat.client = "whatsapp";
    chat.conversation.clear();
    EXPECT_EQ(chat.debug(), "ChatContext { application: WhatsApp, client: \"whatsapp\", conversation_chars: 0, "
                            "composer: None, composer_focused: false }");
}

}  // namespace messaging_context_test
