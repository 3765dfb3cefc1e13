// The screen box of a range of a field's text on the simulated desktop: a
// fixed layout a test can predict (monospaced boxes on lines inside the
// field's frame), served by its accessibility side, through the caret
// helpers, and through the wire to the accessibility helper.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "axcaret.h"
#include "platform/accessibility_remote.h"
#include "platform/accessibility_wire.h"
#include "platform/desktop_sim.h"

namespace {

namespace ax = platform::accessibility;
namespace sim = platform::desktop_sim;
using ax::Rect;
using ax::Range;

// Frame 100,100 300x24: lines of (300 - 8) / 8 = 36 units from 104,104.
constexpr Rect kFrame{100, 100, 300, 24};

// The box expected for the code unit at `col` of `line`, both counted from zero; a width of 0
// makes it a caret. unit(0, 6) stands at x = 100 + 4 + 6 * 8 = 152, y = 104.
Rect unit(int line, int col, double width = sim::kCharWidth) {
    return Rect{kFrame.x + sim::kTextInset + col * sim::kCharWidth, kFrame.y + sim::kTextInset + line * sim::kLineHeight,
                width, sim::kLineHeight};
}

TEST(TextRangeBox, LaysUnitsOutOnLinesInsideTheFrame) {
    const std::u16string wrapped(40, u'x');  // 36 on the first line, 4 on the next
    // 32 wide less an inset of 4 on both sides leaves 24, three units of 8. Unit 6 of "abcdefg"
    // thus opens the third line at y = 20 + 4 + 2 * 16 = 56, and its box ends at 72, below the
    // frame's bottom of 60: the layout is not cut off at the frame's height.
    const Rect narrow{10, 20, 8 + 3 * sim::kCharWidth, 40};  // three to a line
    // Ranges count UTF-16 units. A range over several lines gives one box around them: in "ab\ncd"
    // the range {1, 3} takes in b, the break and c, and runs from column 0, where c stands, to the
    // end of the break's own box at column 2, so it is three units wide and two lines high. A
    // frame too narrow for one unit still gets one to a line.
    struct Case {
        const char* name;
        std::u16string text;
        Rect frame;
        Range range;
        std::optional<Rect> box;
    } cases[] = {
        {"first unit", u"hello", kFrame, {0, 1}, unit(0, 0)},
        {"a word", u"hello world", kFrame, {6, 5}, Rect{unit(0, 6).x, unit(0, 6).y, 5 * sim::kCharWidth, sim::kLineHeight}},
        {"a surrogate pair takes two boxes", u"a😀b", kFrame, {1, 2}, Rect{unit(0, 1).x, unit(0, 1).y, 16, 16}},
        {"the caret", u"hello", kFrame, {2, 0}, unit(0, 2, 0)},
        {"the caret at the end", u"hello", kFrame, {5, 0}, unit(0, 5, 0)},
        {"the caret in an empty field", u"", kFrame, {0, 0}, unit(0, 0, 0)},
        {"after a line break", u"ab\ncd", kFrame, {3, 1}, unit(1, 0)},
        {"the caret after a closing line break", u"ab\n", kFrame, {3, 0}, unit(1, 0, 0)},
        {"over a line break", u"ab\ncd", kFrame, {1, 3}, Rect{unit(0, 0).x, unit(0, 0).y, 3 * sim::kCharWidth, 32}},
        {"wrapped onto the next line", wrapped, kFrame, {36, 1}, unit(1, 0)},
        {"last of a full line", wrapped, kFrame, {35, 1}, unit(0, 35)},
        {"a narrow frame", u"abcdefg", narrow, {6, 1}, Rect{10 + 4, 20 + 4 + 2 * sim::kLineHeight, 8, 16}},
        {"a frame too narrow for one", u"ab", Rect{0, 0, 2, 10}, {1, 1}, Rect{4, 4 + sim::kLineHeight, 8, 16}},
        {"beyond the text", u"hello", kFrame, {4, 2}, std::nullopt},
        {"a negative location", u"hello", kFrame, {-1, 1}, std::nullopt},
        {"a negative length", u"hello", kFrame, {1, -1}, std::nullopt},
        {"the caret beyond the end", u"hello", kFrame, {6, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto box = sim::text_range_box(c.frame, c.text, c.range);
        // Fatal on a mismatch, so that the expected box below is read only where the case has one.
        ASSERT_EQ(box.has_value(), c.box.has_value()) << c.name;
        if (box) {
            EXPECT_EQ(*box, *c.box) << c.name << ": " << box->x << "," << box->y << " " << box->width << "x" << box->height;
        }
    }
}

// The members are initialised in this order, and the later two need the desktop. The text has
// seven UTF-16 units, the emoji being units 1 and 2, and the caret stands at 3, before the b.
struct SimRangeBoxes : ::testing::Test {
    std::shared_ptr<sim::Desktop> d = sim::Desktop::create();
    std::shared_ptr<ax::Backend> a = d->accessibility();
    sim::ElementId field = d->put_front_field({42, "org.example.Notes", "Notes"}, u"a😀b cd", 3);
};

TEST_F(SimRangeBoxes, TheFieldAnswersForItsTextAndFollowsItsFrame) {
    auto e = a->focused_element();
    ASSERT_TRUE(e);
    EXPECT_EQ(a->bounds_for_range(*e, {1, 2}), (Rect{112, 104, 16, 16}));
    // 5 + 9 = 14 is past the seven units, and the range is refused whole rather than cut to the
    // text.
    EXPECT_EQ(a->bounds_for_range(*e, {5, 9}), std::unexpected(ax::AxError::IllegalArgument));
    // Typing moves what lies after the caret.
    d->insert_text(u"XY");
    // The two typed units went in at 3, so the b that was unit 3 is now unit 5, at 104 + 5 * 8 =
    // 144.
    EXPECT_EQ(a->bounds_for_range(*e, {5, 1}), (Rect{144, 104, 8, 16}));
    // A frame set on the element, and one moved later.
    sim::ElementSpec spec;
    spec.value = u"hi";
    spec.bounds = Rect{0, 500, 200, 40};
    const auto other = d->add_element(d->add_window(42, "Other"), spec);
    d->focus(other);
    auto o = a->focused_element();
    ASSERT_TRUE(o);
    // Unit 1 lies at 0 + 4 + 8 = 12 across and 500 + 4 = 504 down.
    EXPECT_EQ(a->bounds_for_range(*o, {1, 1}), (Rect{12, 504, 8, 16}));
    d->set_bounds(other, Rect{300, 10, 200, 40});
    // The same handle is asked again after the move: the frame is looked up at the time of the
    // call, not kept from when the element was found.
    EXPECT_EQ(a->bounds_for_range(*o, {1, 1}), (Rect{312, 14, 8, 16}));
    // A window has no text to lay out; faults answer as for every read.
    auto w = a->window_of(*o);
    ASSERT_TRUE(w);
    EXPECT_EQ(a->bounds_for_range(*w, {0, 0}), std::unexpected(ax::AxError::ParameterizedAttributeUnsupported));
    // Kept for last, because reads go on failing for five seconds from here.
    d->fail_reads_for(std::chrono::seconds(5), ax::AxError::CannotComplete);
    EXPECT_EQ(a->bounds_for_range(*o, {1, 1}), std::unexpected(ax::AxError::CannotComplete));
}

TEST_F(SimRangeBoxes, CaretHelpersAskTheInstalledBackend) {
    // The caret helpers take no backend as an argument, so the simulated one is installed for the
    // whole process and taken out again at the end.
    ax::set_system(a);
    auto e = axcaret::macos::save_field();
    ASSERT_TRUE(e);
    EXPECT_EQ(axcaret::macos::bounds_for_range(e, 0, 1), (Rect{104, 104, 8, 16}));
    // A caret after the last unit is still a valid place: 104 + 7 * 8 = 160, with no width. One
    // unit from there is not, as the next check shows.
    EXPECT_EQ(axcaret::macos::bounds_for_range(e, 7, 0), (Rect{160, 104, 0, 16}));
    // Where the backend answers with an error code, these helpers answer with no box, and a null
    // element gets the same.
    EXPECT_EQ(axcaret::macos::bounds_for_range(e, 7, 1), std::nullopt);
    EXPECT_EQ(axcaret::macos::bounds_for_range(e, -1, 1), std::nullopt);
    EXPECT_EQ(axcaret::macos::bounds_for_range(nullptr, 0, 1), std::nullopt);
    ax::set_system(nullptr);
}

// The proxy of the program asks a helper served by the wire's server over
// a socket pair, as the real helper serves it.
TEST_F(SimRangeBoxes, TheBoxCrossesTheWireToTheHelper) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::atomic<bool> ending{false};
    // The descriptor is copied into the thread, which closes it when its loop ends; the flag is
    // shared by reference, so the join below must come before it goes out of scope.
    std::thread helper([&, fd = sv[1]] {
        ax::wire::Server server(d->accessibility());
        std::string in;
        while (!ending) {
            pollfd p{fd, POLLIN, 0};
            // Waits at most 10 ms at a time, so that the ending flag is noticed even when no
            // request comes.
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            // A read may bring several requests or part of one. Complete lines are answered in
            // order, and an unfinished one stays in the buffer until its line break arrives.
            for (auto nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n')) {
                // The view passed in points into the buffer, so the line may be erased only after
                // the answer has been made.
                const std::string answer = server.handle(std::string_view(in).substr(0, nl));
                in.erase(0, nl + 1);
                if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
            }
        }
        ::close(fd);
    });
    {
        ax::RemoteOptions o;
        int client = sv[0];
        // Hands the descriptor over once; a second attempt to connect would get -1. The lambda
        // refers to `client`, which is declared before the proxy and so outlives it.
        o.connect = [&client] { return std::exchange(client, -1); };
        auto remote = ax::make_remote(o);
        ASSERT_TRUE(remote->trusted());
        auto e = remote->focused_element();
        ASSERT_TRUE(e);
        EXPECT_EQ(remote->bounds_for_range(*e, {1, 2}), (Rect{112, 104, 16, 16}));
        // The caret at unit 3, after the emoji's two units: 104 + 3 * 8 = 128.
        EXPECT_EQ(remote->bounds_for_range(*e, {3, 0}), (Rect{128, 104, 0, 16}));
        // The error code crosses the wire as well, not just the fact of a failure.
        EXPECT_EQ(remote->bounds_for_range(*e, {5, 9}), std::unexpected(ax::AxError::IllegalArgument));
        auto w = remote->window_of(*e);
        ASSERT_TRUE(w);
        EXPECT_EQ(remote->bounds_for_range(*w, {0, 0}),
                  std::unexpected(ax::AxError::ParameterizedAttributeUnsupported));
        // A field that gives its boxes in window coordinates only (GTK 4):
        // refused on the screen, answered in its window, whose origin on
        // the screen crosses too.
        sim::ElementSpec spec;
        spec.value = u"hello";
        spec.window_coordinates_only = true;
        const auto window = d->add_window(42, "Notes");
        d->set_window_origin(window, {30, 40});
        d->focus(d->add_element(window, spec));
        auto g = remote->focused_element();
        ASSERT_TRUE(g);
        EXPECT_EQ(remote->bounds_for_range(*g, {1, 2}), std::unexpected(ax::AxError::CannotComplete));
        // On the screen this range would stand at 112,104; less the window's origin of 30,40 that
        // is 82,64.
        EXPECT_EQ(remote->bounds_for_range_in_window(*g, {1, 2}), (Rect{82, 64, 16, 16}));
        // Within the window a range past the five units is refused for its own sake, with another
        // code than the one for screen coordinates.
        EXPECT_EQ(remote->bounds_for_range_in_window(*g, {5, 1}), std::unexpected(ax::AxError::IllegalArgument));
        auto origin = remote->window_origin(*g);
        ASSERT_TRUE(origin);
        EXPECT_EQ(origin->x, 30);
        EXPECT_EQ(origin->y, 40);
    }
    // Set after the block above has destroyed the proxy; the helper ends on this flag or on the
    // closed socket, whichever it sees first.
    ending = true;
    helper.join();
}

}  // namespace
