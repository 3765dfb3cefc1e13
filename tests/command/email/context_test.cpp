// The node tests over a window snapshot that find a compose form's parts,
// and the text rules of a quoted earlier message.
#include "command/email/context.h"

#include <gtest/gtest.h>

#include <memory>

namespace email_context_test {

namespace ctx = command::email::context;
using axtree::Node;

// A small snapshot tree built in place.
struct N {
    std::string role = {};
    std::string title = {}, description = {}, placeholder = {}, value = {};
    std::optional<std::string> url = {};
    std::vector<N> kids = {};
    bool focused = false;
};

std::unique_ptr<Node> build(const N& spec) {
    auto node = std::make_unique<Node>();
    node->role = spec.role;
    node->title = spec.title;
    node->description = spec.description;
    node->placeholder = spec.placeholder;
    node->value = spec.value;
    node->url = spec.url;
    node->focused = spec.focused;
    for (const auto& kid : spec.kids) node->children.push_back(build(kid));
    return node;
}

N field(std::string title, std::string description = {}, std::string placeholder = {}) {
    return N{.role = "AXTextField", .title = title, .description = description, .placeholder = placeholder};
}
N text(std::string value) { return N{.role = "AXStaticText", .value = value}; }
N web(std::optional<std::string> url, std::vector<N> kids = {}) {
    return N{.role = "AXWebArea", .url = url, .kids = std::move(kids)};
}

TEST(EmailContext, SubjectLabelsInTheirLanguages) {
    for (std::string_view yes : {"Subject", "Subject:", "  SUBJECT :: ", "Betreff", "objet", "ÄMNE:", "Тема",
                                 "件名", "主题", "主題", "제목", "Assunto", "\tOnderwerp\u00a0:"})
        EXPECT_TRUE(ctx::is_subject_label(yes)) << yes;
    for (std::string_view no : {"Subject line", "Sub", "", ":", "  ", "To", "subjects", "Re: subject"})
        EXPECT_FALSE(ctx::is_subject_label(no)) << no;
}

TEST(EmailContext, LabelIsTheFirstTextThatIsNotBlank) {
    EXPECT_EQ(ctx::label(*build(field("  To  ", "Subject"))), "To");
    EXPECT_EQ(ctx::label(*build(field(" \n", "  Subject ", "Write"))), "Subject");
    EXPECT_EQ(ctx::label(*build(field("", "", " Add a subject "))), "Add a subject");
    EXPECT_EQ(ctx::label(*build(field(" ", "\t", ""))), "");
}

TEST(EmailContext, SubjectFieldByLabelOrByTheStaticTextBeforeIt) {
    // A field labelled by its description only.
    auto described = build(N{.role = "AXWindow",
                             .kids = {N{.role = "AXGroup", .kids = {field("To"), field(" ", "Subject")}}}});
    const Node* found = ctx::subject_field(*described);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->description, "Subject");

    // An unlabelled field right after a static text "Subject:".
    auto by_sibling = build(N{.role = "AXWindow",
                              .kids = {N{.role = "AXGroup", .kids = {text("To:"), field(""), text("Subject:"),
                                                                     N{.role = "AXTextField", .value = "Budget"}}}}});
    found = ctx::subject_field(*by_sibling);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, "Budget");

    // Not a subject: a labelled text area, a static text followed by a
    // group, a subject field label with more words.
    auto none = build(N{.role = "AXWindow",
                        .kids = {N{.role = "AXTextArea", .title = "Subject"}, text("Subject"),
                                 N{.role = "AXGroup", .kids = {field("")}}, field("Subject line")}});
    EXPECT_EQ(ctx::subject_field(*none), nullptr);
    EXPECT_EQ(ctx::subject_field(*build(N{.role = "AXWindow"})), nullptr);

    // The first in pre-order wins: the root's own field before a deeper one.
    auto two = build(N{.role = "AXGroup",
                       .kids = {N{.role = "AXGroup", .kids = {field("Subject", "deep")}}, field("Betreff", "late")}});
    found = ctx::subject_field(*two);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->description, "deep");
}

TEST(EmailContext, PagePrefersTheFocusPathAndBodiesAreNotPages) {
    auto root = build(N{.role = "AXWindow",
                        .kids = {web("https://first.example/"),
                                 N{.role = "AXGroup",
                                   .kids = {web("https://mail.google.com/mail/u/0",
                                                {N{.role = "AXTextArea", .focused = true}})}}}});
    auto path = root->focus_path();
    ASSERT_TRUE(path);
    const Node* page = ctx::page(*root, *path);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->url, "https://mail.google.com/mail/u/0");
    // Without a focus path the first page of the tree.
    page = ctx::page(*root, {});
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->url, "https://first.example/");
    // Nothing at all.
    EXPECT_EQ(ctx::page(*build(N{.role = "AXWindow"}), {}), nullptr);

    struct Row {
        N node;
        bool page, body;
    };
    const std::vector<Row> rows = {
        {web("https://x.example/"), true, false},
        {web("http://x.example/"), true, false},
        {web("about:blank"), false, true},
        {web(std::nullopt), false, true},
        {web("HTTPS://x.example/"), false, true},  // the scheme test is case-sensitive
        {web("http:/"), false, true},
        {web("file:///tmp/message.html"), false, true},
        {N{.role = "AXTextArea"}, false, true},
        {N{.role = "AXTextField"}, false, false},
        {N{.role = "AXGroup", .url = "https://x.example/"}, false, false},
    };
    for (const auto& row : rows) {
        auto node = build(row.node);
        EXPECT_EQ(ctx::is_page(*node), row.page) << row.node.role << " " << row.node.url.value_or("<none>");
        EXPECT_EQ(ctx::is_body(*node), row.body) << row.node.role << " " << row.node.url.value_or("<none>");
    }
}

TEST(EmailContext, QuotedMessageLines) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {">>  word", "word"},
        {"   > > word", "> word"},  // a ">" after a space stays
        {">", ""},
        {"  plain text", "plain text"},
        {">>> a > b  ", "a > b  "},
        {"\u00a0>\u2003nbsp", "nbsp"},
        {"", ""},
    };
    for (const auto& [line, want] : rows) EXPECT_EQ(ctx::quoted_message(line), want) << line;
}

TEST(EmailContext, WordStartNeedsWhiteSpaceJustBefore) {
    EXPECT_FALSE(ctx::is_word_start("AM x", 0));
    EXPECT_TRUE(ctx::is_word_start("10:30 AM x", 6));
    EXPECT_FALSE(ctx::is_word_start("10:30AM x", 5));
    // A no-break space (two bytes) and an ideographic space (three bytes).
    EXPECT_TRUE(ctx::is_word_start("10:30\u00a0AM", 7));
    EXPECT_TRUE(ctx::is_word_start("10:30\u3000AM", 8));
    // The last byte of a non-space character is not white space.
    EXPECT_FALSE(ctx::is_word_start("\u00e9AM", 2));
}

TEST(EmailContext, QuoteHeaderSplitsIntoTimestampAndSender) {
    struct Row {
        std::string between, timestamp, sender;
    };
    const std::vector<Row> rows = {
        // The last comma is followed by a digit: the time's AM marker decides.
        {"Mon, Jan 5, 2026 at 10:30 AM Dana Reyes <dana@example.com>", "Mon, Jan 5, 2026 at 10:30 AM",
         "Dana Reyes <dana@example.com>"},
        {"Mon, Jan 5, 2026 at 4:10 PM Dana", "Mon, Jan 5, 2026 at 4:10 PM", "Dana"},
        // AM wins over an earlier PM; only at a word start.
        {"Tue, 6 Jan, 2026 PM 9 AM Lee", "Tue, 6 Jan, 2026 PM 9 AM", "Lee"},
        {"Fri, 9 Jan, 2026 10:30AM Lee", "", ""},
        // A name after the last comma.
        {"5 Jan 2026 10:30, Dana Reyes", "5 Jan 2026 10:30", "Dana Reyes"},
        {"Jan 5, 2026, Reyes, Dana", "Jan 5, 2026, Reyes", "Dana"},
        // No comma at all: the marker rule.
        {"2026-01-05 10:30 AM Dana", "2026-01-05 10:30 AM", "Dana"},
        {"yesterday Dana", "", ""},
    };
    for (const auto& row : rows) {
        const auto [timestamp, sender] = ctx::split_date_and_sender(row.between);
        EXPECT_EQ(timestamp, row.timestamp) << row.between;
        EXPECT_EQ(sender, row.sender) << row.between;
    }
}

}  // namespace email_context_test
