// The program's accessibility proxy against a helper played in-process: the
// wire's server over the simulated desktop at the other end of a socket
// pair. Answers match the backend behind it, elements are released, and a
// helper that stalls, ends or finds no bus gives errors, never a wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <mutex>
#include <thread>

#include "platform/accessibility_remote.h"
#include "platform/accessibility_wire.h"
#include "platform/desktop_sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ax = platform::accessibility;
namespace sim = platform::desktop_sim;

// How the stand-in helper behaves: it serves, stalls after its greeting, or
// never says anything.
enum class Behaviour { Serve, Stall, Mute };

// One stand-in helper process: a thread serving one end of a socket pair.
class StandIn {
public:
    StandIn(std::shared_ptr<ax::Backend> backend, Behaviour behaviour) : server_(std::move(backend)) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        client_ = sv[0];
        fd_ = sv[1];
        thread_ = std::thread([this, behaviour] { run(behaviour); });
    }
    ~StandIn() {
        end();
        if (thread_.joinable()) thread_.join();
    }
    int take_client() { return std::exchange(client_, -1); }
    // The helper ends: its side of the socket closes.
    void end() { ending_ = true; }
    std::size_t held() const { return held_.load(); }

private:
    void run(Behaviour behaviour) {
        std::string in;
        bool greeted = false;
        while (!ending_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            for (auto nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n')) {
                const std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                if (behaviour == Behaviour::Mute) continue;
                if (greeted && behaviour == Behaviour::Stall) continue;
                greeted = true;
                const std::string answer = server_.handle(line);
                held_ = server_.held();
                if (::write(fd_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
            }
        }
        ::close(fd_);
    }

    ax::wire::Server server_;
    int fd_ = -1;
    int client_ = -1;
    std::atomic<bool> ending_{false};
    std::atomic<std::size_t> held_{0};
    std::thread thread_;
};

struct RemoteAccessibility : ::testing::Test {
    std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
    sim::ElementId field = desk->put_front_field({42, "org.example.Notes", "Notes"}, u"a😀b cd", 3);
    std::vector<std::unique_ptr<StandIn>> helpers;
    Behaviour next = Behaviour::Serve;

    std::mutex helpers_mu;  // a helper may be started on the proxy's own thread

    std::shared_ptr<ax::Backend> proxy(std::chrono::milliseconds deadline = 3s,
                                       std::chrono::milliseconds start_deadline = 5s) {
        ax::RemoteOptions o;
        o.deadline = deadline;
        o.start_deadline = start_deadline;
        o.untrusted_retry = 0ms;
        o.connect = [this] {
            std::lock_guard l(helpers_mu);
            helpers.push_back(std::make_unique<StandIn>(desk->accessibility(), next));
            return helpers.back()->take_client();
        };
        return ax::make_remote(o);
    }
    StandIn* latest() {
        std::lock_guard l(helpers_mu);
        return helpers.empty() ? nullptr : helpers.back().get();
    }
};

TEST_F(RemoteAccessibility, AnswersAsTheBackendBehindIt) {
    auto a = proxy();
    ASSERT_TRUE(a->trusted());
    auto e = a->focused_element();
    ASSERT_TRUE(e);
    EXPECT_EQ(a->pid_of(*e), 42);
    EXPECT_EQ(a->role(*e), "AXTextField");
    EXPECT_EQ(a->value(*e), u"a😀b cd");
    EXPECT_EQ(a->selected_text_range(*e), (ax::Range{3, 0}));
    EXPECT_EQ(a->string_for_range(*e, {1, 2}), u"😀");
    EXPECT_EQ(a->string_for_range(*e, {5, 9}), std::unexpected(ax::AxError::IllegalArgument));
    EXPECT_EQ(a->is_settable(*e, ax::Settable::SelectedText), true);
    EXPECT_EQ(a->bounds(*e), (ax::Rect{100, 100, 300, 24}));
    EXPECT_EQ(a->position(*e)->x, 100);
    EXPECT_EQ(a->size(*e)->width, 300);

    // Sets reach the application.
    EXPECT_EQ(a->set_selected_text_range(*e, {1, 2}), ax::AxError::Success);
    EXPECT_EQ(desk->field(field), (sim::FieldState{u"a😀b cd", 1, 2}));
    EXPECT_EQ(a->selected_text(*e), u"😀");
    EXPECT_EQ(a->set_selected_text(*e, u"é"), ax::AxError::Success);
    EXPECT_EQ(desk->field(field)->value, u"aéb cd");

    // Another handle of the same element is the same; the window is not.
    auto again = a->application_focused_element(42);
    ASSERT_TRUE(again);
    EXPECT_TRUE(ax::same(*e, *again));
    auto window = a->window_of(*e);
    ASSERT_TRUE(window);
    EXPECT_FALSE(ax::same(*e, *window));
    EXPECT_EQ(a->title(*window), "Notes");
    // The toolkit that decides how Backspace deletes comes through too.
    EXPECT_EQ(a->toolkit(*e), std::unexpected(ax::AxError::AttributeUnsupported));
    sim::ElementSpec gtk_spec;
    gtk_spec.value = u"";
    gtk_spec.toolkit = "GTK";
    desk->focus(desk->add_element(desk->add_window(42, "Other"), gtk_spec));
    auto gtk_field = a->focused_element();
    ASSERT_TRUE(gtk_field);
    EXPECT_EQ(a->toolkit(*gtk_field), "GTK");
    desk->focus(field);
    auto front = a->application_focused_window(42);
    ASSERT_TRUE(front);
    EXPECT_TRUE(ax::same(*window, *front));
    EXPECT_FALSE(a->application_focused_element(7));

    // A tree walk: the window's children are elements to read in turn.
    auto node = a->read_node(*window);
    ASSERT_TRUE(node);
    ASSERT_EQ(node->children.size(), 1u);
    EXPECT_TRUE(ax::same(node->children[0], *e));
    auto child = a->read_node(node->children[0]);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->role, "AXTextField");
    EXPECT_EQ(child->value, "aéb cd");

    // The text as a reader sees it: a field's own text, whole; a rich-text
    // editor's lines around the caret's, with the caret placed in them, as
    // far as asked on either side.
    auto own = a->shown_text(*e, 1, 1);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->text, u"aéb cd");
    EXPECT_TRUE(own->own);
    sim::ElementSpec rich;
    rich.role = "AXTextArea";
    rich.value = u"";
    rich.blocks = sim::ElementSpec::Blocks::Expanded;
    const auto body = desk->add_element(desk->add_window(42, "Reply"), rich);
    desk->set_field(body, {u"one\ntwo\nthree\nfour\nfive", 9, 0});
    desk->focus(body);
    auto reply = a->focused_element();
    ASSERT_TRUE(reply);
    auto near = a->shown_text(*reply, 3, 4);
    ASSERT_TRUE(near);
    EXPECT_EQ(near->text, u"two\nthree\nfour");
    EXPECT_FALSE(near->own);
    EXPECT_EQ(near->caret, 5);
    desk->focus(field);

    // An element of another backend is no element here.
    EXPECT_EQ(a->role(*desk->accessibility()->focused_element()), std::unexpected(ax::AxError::InvalidUIElement));
}

TEST_F(RemoteAccessibility, ElementsTheProgramLetsGoAreReleased) {
    auto a = proxy();
    auto kept = a->focused_element();
    ASSERT_TRUE(kept);
    for (int i = 0; i < 200; ++i) {
        auto e = a->focused_element();
        ASSERT_TRUE(e);
        ASSERT_TRUE(a->read_node(*a->window_of(*e)));
    }
    ASSERT_TRUE(a->role(*kept));  // carries the last releases
    EXPECT_LE(helpers.back()->held(), 3u);
    EXPECT_EQ(a->value(*kept), u"a😀b cd");
}

// A helper that stops answering: the call fails at its deadline, and the
// next call starts a new helper; elements of the old one are gone.
TEST_F(RemoteAccessibility, StalledHelperGivesAnErrorAndIsReplaced) {
    auto a = proxy(200ms);
    next = Behaviour::Stall;
    ASSERT_TRUE(a->trusted());  // the greeting is answered
    const auto t0 = Clock::now();
    EXPECT_EQ(a->focused_element(), std::unexpected(ax::AxError::CannotComplete));
    EXPECT_LT(Clock::now() - t0, 2s);
    next = Behaviour::Serve;
    auto e = a->focused_element();
    ASSERT_TRUE(e);
    EXPECT_EQ(helpers.size(), 2u);
    EXPECT_EQ(a->role(*e), "AXTextField");
}

// The permission check runs on the main thread: it never waits behind a
// request to an application that does not answer.
TEST_F(RemoteAccessibility, TrustIsAnsweredWhileARequestWaitsOnAStalledHelper) {
    auto a = proxy(60s);
    next = Behaviour::Stall;
    ASSERT_TRUE(a->trusted());
    std::thread waiting([&] { EXPECT_FALSE(a->focused_element()); });
    std::this_thread::sleep_for(300ms);  // the request is in flight
    const auto t0 = Clock::now();
    EXPECT_TRUE(a->trusted());
    // Several times under the 60 s deadline of the request ahead, which the
    // old check waited out.
    EXPECT_LT(Clock::now() - t0, 15s);
    helpers.back()->end();  // the helper goes: the waiting request fails now
    waiting.join();
}

// The permission check of the main loop never waits for a helper started
// again after the last one ended: the new one starts on a thread of its own
// and, until it has said whether a bus answers, the last answer stands.
TEST_F(RemoteAccessibility, TrustNeverWaitsForAHelperStartedAgain) {
    auto a = proxy(3s, 60s);
    ASSERT_TRUE(a->trusted());
    StandIn* first = latest();
    next = Behaviour::Mute;  // the next helper never greets
    first->end();
    std::this_thread::sleep_for(100ms);  // its end reached the proxy
    const auto t0 = Clock::now();
    EXPECT_TRUE(a->trusted());
    EXPECT_TRUE(a->trusted());  // asked again while the start still waits
    // Several times under the 60 s start deadline the old check waited out.
    EXPECT_LT(Clock::now() - t0, 15s);
    // The mute helper goes: its start fails, and the next helper serves.
    for (auto until = Clock::now() + 30s; latest() == first && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(latest(), first);
    next = Behaviour::Serve;
    latest()->end();
    auto e = a->focused_element();
    ASSERT_TRUE(e);
    EXPECT_EQ(a->value(*e), u"a😀b cd");
    EXPECT_TRUE(a->trusted());
}

// The proxy may go while a helper it started again is still starting: its
// end waits for that start to give up, and ends.
TEST_F(RemoteAccessibility, TheProxyEndsWhileAHelperIsStartedAgain) {
    auto a = proxy(3s, 1s);
    ASSERT_TRUE(a->trusted());
    next = Behaviour::Mute;
    latest()->end();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(a->trusted());  // the new helper's start waits out its second
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([a = std::move(a), ended]() mutable {
        a.reset();
        ended->store(true);
    }).detach();
    for (auto until = Clock::now() + 30s; !ended->load() && Clock::now() < until;) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended->load()) << "the proxy's end waits for ever on the start it began";
}

TEST_F(RemoteAccessibility, EndedHelperIsStartedAgainAndItsElementsAreInvalid) {
    auto a = proxy();
    auto e = a->focused_element();
    ASSERT_TRUE(e);
    helpers.back()->end();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a->role(*e), std::unexpected(ax::AxError::InvalidUIElement));
    EXPECT_EQ(helpers.size(), 2u);
    auto fresh = a->focused_element();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(ax::same(*e, *fresh));
    EXPECT_EQ(a->value(*fresh), u"a😀b cd");
}

TEST_F(RemoteAccessibility, NoBusOrNoHelperMeansUntrusted) {
    desk->set_trusted(false);
    auto a = proxy();
    EXPECT_FALSE(a->trusted());
    EXPECT_EQ(a->focused_element(), std::unexpected(ax::AxError::APIDisabled));

    ax::RemoteOptions o;
    o.helper = "/nonexistent/kelvor-accessibility";
    auto missing = ax::make_remote(o);
    EXPECT_FALSE(missing->trusted());
    EXPECT_EQ(missing->focused_element(), std::unexpected(ax::AxError::APIDisabled));
}

// The real helper on a machine whose session bus is switched off and with
// no display (as the unit tests run): it says so at once and the proxy is
// untrusted.
TEST_F(RemoteAccessibility, RealHelperWithoutABusAnswersUntrusted) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || std::string(bus).rfind("disabled:", 0) != 0 || std::getenv("DISPLAY")) {
        GTEST_SKIP() << "a session bus or a display is there";
    }
    ax::RemoteOptions o;
    o.helper = (std::filesystem::path(KELVOR_PROGRAM).parent_path() / "kelvor-accessibility").string();
    ASSERT_TRUE(std::filesystem::exists(o.helper));
    auto a = ax::make_remote(o);
    const auto t0 = Clock::now();
    EXPECT_FALSE(a->trusted());
    EXPECT_LT(Clock::now() - t0, 20s);  // several times the start deadline: no hang
    EXPECT_EQ(a->focused_element(), std::unexpected(ax::AxError::APIDisabled));
}

}  // namespace
