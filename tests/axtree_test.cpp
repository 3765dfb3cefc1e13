/*
 * Checks how a window's accessibility tree is read, cut by budgets and queried, both by a walk in
 * this process and by one behind a helper. The Tree fixture installs a simulated desktop as the
 * process-wide backend, which axtree::macos::snapshot then walks for a given pid. TreeQueries
 * needs no desktop and builds its nodes by hand. The last test puts WireHelper in between:
 * requests cross a socket, a thread answers them from the same desktop, and the result is compared
 * with a direct walk, so the order of the set_system calls matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "axtree.h"
#include "platform/accessibility_remote.h"
#include "platform/accessibility_wire.h"
#include "platform/desktop_sim.h"
#include "support/log_capture.h"
#include "textunits.h"

using namespace std::chrono_literals;
namespace ax = platform::accessibility;
namespace sim = platform::desktop_sim;
using axtree::Node;
using axtree::WalkLimits;

namespace {

sim::ElementSpec spec(std::string role, std::optional<std::string> value = std::nullopt) {
    sim::ElementSpec s;
    s.role = std::move(role);
    // Reads s.role because the parameter was moved from on the line above.
    s.text = s.role == "AXTextArea" || s.role == "AXTextField";
    if (value) s.value = textunits::to_utf16(*value);
    return s;
}

// Mail-like window: a group with a heading, a message (static text and a
// link), and a compose text area that has focus.
struct Tree : ::testing::Test {
    std::shared_ptr<sim::Desktop> d = sim::Desktop::create();
    sim::ElementId window, group, compose;
    testsupport::LogCapture logs{logging::Level::Info};

    // Builds ten nodes under pid 42. The window is depth 0, and the link's text, at depth 4, is
    // the deepest. The counts in the tests below come from this shape, so an element added here
    // changes them.
    Tree() {
        ax::set_system(d->accessibility());
        d->launch({42, "org.example.Mail", "Mail"});
        d->activate(42);
        window = d->add_window(42, "Inbox");
        group = d->add_element(window, spec("AXGroup"));
        d->add_element(group, spec("AXStaticText", "Hello"));
        const auto para = d->add_element(group, spec("AXGroup"));
        d->add_element(para, spec("AXStaticText", "see "));
        const auto link = d->add_element(para, spec("AXLink"));
        d->add_element(link, spec("AXStaticText", "the notes"));
        d->add_element(para, spec("AXStaticText", " today"));
        d->add_element(group, spec("AXButton"));
        compose = d->add_element(window, spec("AXTextArea", "draft text"));
        d->focus(compose);
    }
    // The backend is global, so it is cleared to keep this desktop from serving later tests.
    ~Tree() override { ax::set_system(nullptr); }
};

// Counts the node itself too: a root without children gives 1.
std::size_t count(const Node& n) { return n.descendants().size(); }

// Two trees alike in every field, in the same shape.
void expect_same_tree(const Node& a, const Node& b, const std::string& at = "root") {
    EXPECT_EQ(a.role, b.role) << at;
    EXPECT_EQ(a.subrole, b.subrole) << at;
    EXPECT_EQ(a.title, b.title) << at;
    EXPECT_EQ(a.description, b.description) << at;
    EXPECT_EQ(a.value, b.value) << at;
    EXPECT_EQ(a.placeholder, b.placeholder) << at;
    EXPECT_EQ(a.dom_id, b.dom_id) << at;
    EXPECT_EQ(a.dom_classes, b.dom_classes) << at;
    EXPECT_EQ(a.url, b.url) << at;
    EXPECT_EQ(a.focused, b.focused) << at;
    EXPECT_EQ(a.selected, b.selected) << at;
    // ASSERT leaves only this call, before the loop could index a child that b lacks; the caller
    // still goes on to the siblings.
    ASSERT_EQ(a.children.size(), b.children.size()) << at;
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        expect_same_tree(*a.children[i], *b.children[i], at + "/" + std::to_string(i));
    }
}

// The accessibility helper played in-process: the wire's server over the
// simulated desktop at the other end of a socket pair; it notes the
// operation of every request.
class WireHelper {
public:
    // If the socket pair can't be made, both descriptors stay -1 and no thread starts, so
    // take_client gives -1 and the destructor has nothing to do.
    explicit WireHelper(std::shared_ptr<ax::Backend> backend) : server_(std::move(backend)) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        client_ = sv[0];
        fd_ = sv[1];
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: shutdown wakes a read that blocks in serve, join waits for the thread to
    // end, and only then is the descriptor closed. Closed earlier, its number could be reused
    // while the thread still reads from it.
    ~WireHelper() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        if (client_ >= 0) ::close(client_);
    }
    // Hands the client end to the caller. The member becomes -1, so the destructor doesn't close
    // it a second time, and another call gives -1.
    int take_client() { return std::exchange(client_, -1); }
    std::vector<std::string> ops() {
        std::lock_guard l(m_);
        return ops_;
    }

private:
    void serve() {
        std::string in;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
            // A read can end in the middle of a request or hold several, so whole lines are taken
            // off the front and the rest waits for the next read.
            for (auto nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n')) {
                const std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                {
                    std::lock_guard l(m_);
                    // Noted before the answer is written, so a client that has its answer will
                    // find the request in ops(). The last test relies on this when it counts right
                    // after a snapshot.
                    ops_.push_back(nlohmann::json::parse(line).value("o", ""));
                }
                const std::string answer = server_.handle(line);
                if (::write(fd_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
            }
        }
    }

    ax::wire::Server server_;
    int client_ = -1, fd_ = -1;
    std::mutex m_;
    std::vector<std::string> ops_;
    std::thread thread_;
};

}  // namespace

TEST_F(Tree, SnapshotOfTheFocusedWindow) {
    auto snap = axtree::macos::snapshot(42, WalkLimits{});
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->title, "Inbox");
    EXPECT_FALSE(snap->truncated);
    EXPECT_EQ(count(*snap->root), 10u);
    auto path = snap->root->focus_path();
    ASSERT_TRUE(path);
    ASSERT_EQ(path->size(), 2u);
    EXPECT_EQ(path->back()->role, "AXTextArea");
    EXPECT_EQ(path->back()->value, "draft text");
    // The readable text leaves out the compose box and the button; the
    // link's text stays on its neighbours' line.
    EXPECT_EQ(snap->root->text_excluding(path->back()), "Hello\nsee the notes today");
    EXPECT_TRUE(d->application_flag(42, "AXManualAccessibility"));
    // Checked before the failing calls below, so that the last Info message is the one for this
    // snapshot.
    EXPECT_EQ(logs.messages(logging::Level::Info).back(), "[axtree] pid 42: 10 nodes");

    // Nothing comes back for pid 0, nor for an application that was launched but has no window.
    EXPECT_FALSE(axtree::macos::snapshot(0, WalkLimits{}));
    d->launch({7, "org.example.Empty", "Empty"});
    EXPECT_FALSE(axtree::macos::snapshot(7, WalkLimits{}));
}

TEST_F(Tree, WalkBudgetsTable) {
    // The limits are, in order, nodes in all, depth below the root, characters in a value, and
    // time. Depth 1 gives the window, the group and the compose area, 3 nodes; depth 3 gives all
    // but the link's text, 9. The last row matches the tree exactly, 10 nodes and depth 4, and
    // isn't truncated: a budget that is met but not exceeded cuts nothing.
    struct Case {
        const char* name;
        WalkLimits limits;
        std::size_t nodes;
        bool truncated;
    } cases[] = {
        {"depth 0 keeps a childless root", {20000, 0, 100, 4s}, 1, true},
        {"one node", {1, 150, 100, 4s}, 1, true},
        {"four nodes in all", {4, 150, 100, 4s}, 4, true},
        {"depth 1 reads the window's children only", {20000, 1, 100, 4s}, 3, true},
        {"no time left: the root only", {20000, 150, 100, 0ms}, 1, true},
        {"depth 3 stops above the link's text", {20000, 3, 100, 4s}, 9, true},
        {"everything fits", {10, 4, 100, 4s}, 10, false},
    };
    for (const auto& c : cases) {
        auto snap = axtree::macos::snapshot(42, c.limits);
        ASSERT_TRUE(snap) << c.name;
        EXPECT_EQ(count(*snap->root), c.nodes) << c.name;
        EXPECT_EQ(snap->truncated, c.truncated) << c.name;
    }
    EXPECT_EQ(logs.messages(logging::Level::Info).front(), "[axtree] pid 42: 1 nodes (truncated)");
}

TEST_F(Tree, LongValuesAreCutAtCharacterBoundaries) {
    // Each emoji is one character but two UTF-16 units. A cut at 100000 characters keeps the first
    // emoji whole, while keeping 100000 units would end between its two halves.
    std::string value(99999, 'a');
    value += "😀😀";  // 100001 characters
    d->set_field(compose, {textunits::to_utf16(value), 0, 0});
    auto snap = axtree::macos::snapshot(42, WalkLimits{});
    ASSERT_TRUE(snap);
    const Node* focused = snap->root->focus_path()->back();
    EXPECT_EQ(textunits::scalar_count(focused->value), 100000u);
    EXPECT_EQ(focused->value, std::string(99999, 'a') + "😀");
}

TEST(TreeQueries, TextFocusAndMembership) {
    auto leaf = [](std::string role, std::string value = "", bool focused = false) {
        auto n = std::make_unique<Node>();
        n->role = std::move(role);
        n->value = std::move(value);
        n->focused = focused;
        return n;
    };
    Node root;
    root.role = "AXGroup";
    root.children.push_back(leaf("AXStaticText", "  first  "));
    root.children.push_back(leaf("AXGroup"));
    root.children.push_back(leaf("AXGroup"));
    root.children.push_back(leaf("AXGroup"));
    root.children.push_back(leaf("AXStaticText", "second\r\nthird"));
    // Left out of the text although nothing is excluded, and it adds no line break: "x" follows
    // "third" directly.
    root.children.push_back(leaf("AXTextArea", "hidden", true));
    root.children.push_back(leaf("AXStaticText", "x", true));
    // Blank lines collapse to one; trailing spaces go; CR before LF is
    // dropped; static texts run on without line feeds of their own.
    EXPECT_EQ(root.text_excluding(nullptr), "first\n\nsecond\nthirdx");
    EXPECT_EQ(root.text_excluding(&root), "");
    Node lines;
    lines.role = "AXGroup";
    lines.children.push_back(leaf("AXStaticText", "a"));
    lines.children.push_back(leaf("AXGroup"));
    lines.children.back()->children.push_back(leaf("AXStaticText", "  b  "));
    EXPECT_EQ(lines.text_excluding(nullptr), "a\n  b");  // leading spaces of a line stay
    // Web pages end lines with no-break spaces: Unicode white space is
    // trimmed like ASCII, and a line of it is blank.
    Node web;
    web.role = "AXGroup";
    for (const char* text : {"a\u00A0\u00A0", "\u2003", "b"}) {
        web.children.push_back(leaf("AXGroup"));
        web.children.back()->children.push_back(leaf("AXStaticText", text));
    }
    EXPECT_EQ(web.text_excluding(nullptr), "a\n\nb");
    // Two focused nodes: the first in pre-order wins.
    auto path = root.focus_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->back(), root.children[5].get());
    EXPECT_TRUE(root.contains(&root));
    EXPECT_TRUE(root.contains(root.children[6].get()));
    EXPECT_FALSE(root.children[0]->contains(&root));
    Node lonely;
    EXPECT_FALSE(lonely.focus_path());
    // Only a text area holds text: nothing readable.
    Node form;
    form.role = "AXGroup";
    form.children.push_back(leaf("AXTextArea", "typed"));
    EXPECT_EQ(form.text_excluding(nullptr), "");
}

// Through the accessibility helper a snapshot is one request: the tree the
// helper walked comes back whole, every field as the backend gave it (the
// focused node marked, values cut, addresses, classes, placeholders and
// selection kept), cut by the same budgets.
TEST_F(Tree, ThroughTheHelperASnapshotIsOneRequestWithTheSameTree) {
    // Fills fields that the fixture's elements leave unset, so that one lost on the wire shows up
    // as a difference.
    sim::ElementSpec rich = spec("AXTextField", "needle in a haystack");
    rich.subrole = "AXSearchField";
    rich.title = "Search";
    rich.description = "find mail";
    rich.placeholder = "Search mail";
    rich.dom_id = "q";
    rich.dom_classes = {"gb_a", "search"};
    rich.selected = true;
    d->add_element(group, rich);
    sim::ElementSpec link = spec("AXLink");
    link.url = "https://example.org/a?b=c";
    d->add_element(window, link);

    WireHelper helper(d->accessibility());
    ax::RemoteOptions options;
    options.connect = [&] { return helper.take_client(); };
    auto remote = ax::make_remote(options);
    ASSERT_TRUE(remote->trusted());

    const WalkLimits cases[] = {
        {},
        {4, 150, 100, 4s},       // cut by the node budget
        {20000, 1, 100, 4s},     // by depth
        {20000, 150, 5, 4s},     // values cut to five characters
        {20000, 150, 100, 0ms},  // no time: the root only
    };
    for (const auto& limits : cases) {
        // Each row walks the desktop directly and then through the helper under the same limits.
        // Cut trees have to match as well, so both walks must drop the same nodes.
        ax::set_system(d->accessibility());
        auto direct = axtree::macos::snapshot(42, limits);
        ax::set_system(remote);
        // The request log grows from row to row, so only entries after this mark belong to this
        // snapshot.
        const auto before = helper.ops().size();
        auto through = axtree::macos::snapshot(42, limits);
        ASSERT_TRUE(direct && through);
        EXPECT_EQ(through->title, direct->title);
        EXPECT_EQ(through->truncated, direct->truncated);
        expect_same_tree(*through->root, *direct->root);
        const auto ops = helper.ops();
        EXPECT_EQ(std::count(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end(), "walk"), 1);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "read_node"), 0);
    }
    ax::set_system(remote);
    auto whole = axtree::macos::snapshot(42, WalkLimits{});
    ASSERT_TRUE(whole);
    // The fixture's ten nodes plus the search field and the second link.
    EXPECT_EQ(count(*whole->root), 12u);
    EXPECT_EQ(whole->root->focus_path()->back()->value, "draft text");
    EXPECT_EQ(logs.messages(logging::Level::Info).back(), "[axtree] pid 42: 12 nodes");
}
