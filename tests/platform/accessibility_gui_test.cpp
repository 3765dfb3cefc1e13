// The accessibility layer against real applications on a virtual display
// with the accessibility bus: the keyboard worker pastes through the real
// clipboard into a GTK entry and a WebKitGTK textarea, and AT-SPI reads the
// field back with the caret after the text, in UTF-16 units.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "auth.h"
#include "axcaret.h"
#include "axtree.h"
#include "clipboard.h"
#include "config.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_exits.h"
#include "finalize/pipeline_write.h"
#include "keyboard.h"
#include "latency.h"
#include "platform/accessibility.h"
#include "platform/accessibility_status.h"
#include "platform/headless.h"
#include "platform/panels.h"
#include "platform/workspace.h"
#include "popup.h"
#include "stt/engine.h"
#include "stt/manager.h"
#include "support/bus_call_counter.h"
#include "support/temp_home.h"
#include "textunits.h"

// The few Xlib and XTest calls the pointer test makes, declared as their
// headers declare them: those headers' macros (Success, None, ...) would
// clash with the names of the test files built beside this one.
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char*);
int XCloseDisplay(_XDisplay*);
int XSync(_XDisplay*, int);
int XGetInputFocus(_XDisplay*, unsigned long*, int*);
unsigned char XKeysymToKeycode(_XDisplay*, unsigned long);
int XTestFakeMotionEvent(_XDisplay*, int, int, int, unsigned long);
int XTestFakeButtonEvent(_XDisplay*, unsigned int, int, unsigned long);
int XTestFakeKeyEvent(_XDisplay*, unsigned int, int, unsigned long);
}

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ax = platform::accessibility;

// The GTK 4 fixture application, beside the other one.
std::string gtk4_field_app() {
    return (std::filesystem::path(KELVOR_TEXT_FIELD_APP).parent_path() / "kelvor-gtk4-field-app").string();
}

// The fixture application, ended with the test: `mode` of the GTK 3 one, or
// "gtk4" for the GTK 4 one, which takes commands on its standard input.
class FieldApp {
public:
    explicit FieldApp(const std::string& mode) {
        const std::string program = mode == "gtk4" ? gtk4_field_app() : std::string(KELVOR_TEXT_FIELD_APP);
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~FieldApp() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    int pid() const { return pid_; }
    bool wait_ready(std::chrono::milliseconds limit) { return wait_for_line("ready", limit); }
    // Sends a command line and waits for its "done".
    bool command(const std::string& line, std::chrono::milliseconds limit = 10s) {
        const std::string sent = line + "\n";
        if (::write(in_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return false;
        return wait_for_line("done", limit);
    }

private:
    bool wait_for_line(const std::string& word, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (;;) {
            if (auto at = got_.find(word + "\n"); at != std::string::npos) {
                got_.erase(0, at + word.size() + 1);
                return true;
            }
            if (Clock::now() >= end) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[64];
                const ssize_t n = ::read(out_, buf, sizeof buf);
                if (n <= 0) return false;
                got_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string got_;
};

template <class P>
bool wait_until(P p, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const auto idx = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(idx, v.size() - 1)];
}

// The focused text field of the application `pid` (AT-SPI finds a web
// page's field some time after the window shows).
ax::Element focused_field(ax::Backend& a11y, int pid, std::chrono::milliseconds limit, std::string& last_seen) {
    ax::Element field;
    wait_until(
        [&] {
            auto e = a11y.focused_element();
            if (!e) return false;
            auto p = a11y.pid_of(*e);
            auto role = a11y.role(*e);
            last_seen = "pid " + std::to_string(p.value_or(-1)) + ", role " + role.value_or("?");
            if (!p || *p != pid || !role || (*role != "AXTextField" && *role != "AXTextArea")) return false;
            field = *e;
            return true;
        },
        limit);
    return field;
}

bool gtk_beside();

// Each test starts a fixture application and finds its text field as the
// desktop's focused element through AT-SPI (the accessibility helper of
// this build tree answers), with GTK's main loop running in this process
// as in the program; a test that installs the backend as the accessibility
// system has it taken out again at the end.
class AtspiGui : public ::testing::Test {
protected:
    void SetUp() override {
        const auto helper = std::filesystem::path(KELVOR_PROGRAM).parent_path() / "kelvor-accessibility";
        ::setenv("KELVOR_ACCESSIBILITY_HELPER", helper.c_str(), 1);
        ASSERT_TRUE(gtk_beside()) << "GTK did not start";
    }
    void open(const std::string& mode, std::chrono::milliseconds startup) {
        app.emplace(mode);
        ASSERT_GT(app->pid(), 0);
        ASSERT_TRUE(app->wait_ready(startup)) << "the " << mode << " application did not come up";
        a11y = ax::make_atspi();
        ASSERT_TRUE(a11y->trusted()) << "no accessibility bus";
        std::string last_seen = "nothing focused";
        field = focused_field(*a11y, app->pid(), startup, last_seen);
        ASSERT_TRUE(field) << "no focused text field of the application; last seen: " << last_seen;
    }
    void TearDown() override {
        ax::set_system(nullptr);
        axcaret::set_poll_timing({});
    }
    void paste_and_read_back(const std::string& mode, std::chrono::milliseconds startup);

    std::optional<FieldApp> app;
    std::shared_ptr<ax::Backend> a11y;
    ax::Element field;
};

void AtspiGui::paste_and_read_back(const std::string& mode, std::chrono::milliseconds startup) {
    ASSERT_NO_FATAL_FAILURE(open(mode, startup));
    // Its window is the application's, also from inside the web process.
    auto window = a11y->window_of(field);
    ASSERT_TRUE(window);
    EXPECT_EQ(a11y->title(*window).value_or("?"), mode == "webkit" ? "Web field" : "Text field");

    // The workspace names the same application as the one in front.
    auto workspace = platform::workspace::make_x11();
    ASSERT_TRUE(workspace);
    auto front = workspace->frontmost();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, app->pid());
    EXPECT_EQ(front->bundle_id, "kelvor-text-field-app");

    keyboard::cgevent_pid::resolve_paste_key();
    auto worker = keyboard::KeyboardHandle::create();
    const std::string text = "Hello 😀 world";  // 13 characters, 14 UTF-16 units
    const std::u16string units = textunits::to_utf16(text);
    ASSERT_EQ(units.size(), 14u);

    std::vector<double> latencies;
    std::u16string expected;
    for (int run = 0; run < 50; ++run) {
        ASSERT_TRUE(clipboard::set_text(text));
        expected += units;
        const auto t0 = Clock::now();
        auto posted = worker.paste_gated(std::nullopt);
        ASSERT_TRUE(posted) << posted.error();
        const bool landed = wait_until(
            [&] {
                auto v = a11y->value(field);
                return v && *v == expected;
            },
            5s);
        const auto t1 = Clock::now();
        ASSERT_TRUE(landed) << "run " << run << ": the field reads "
                            << textunits::to_utf8(a11y->value(field).value_or(u"<unreadable>"));
        latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // The caret sits after the text, counted in UTF-16 units.
        auto caret = a11y->selected_text_range(field);
        ASSERT_TRUE(caret);
        EXPECT_EQ(*caret, (ax::Range{static_cast<int64_t>(expected.size()), 0})) << "run " << run;
    }
    std::printf("[latency] %s: paste to read-back over %zu runs: median %.2f ms, p99 %.2f ms\n", mode.c_str(),
                latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99));
    std::fflush(stdout);
}

// A window of this process and GTK's main loop running it, on a thread of
// their own, as the program runs them: GTK's accessibility bridge then
// dispatches the process's accessibility bus connection on the default
// main context. Started once and kept to the end of the process, as in the
// program: an application whose loop stopped would no longer answer the
// bus, and every walk over the desktop's applications would wait on it.
bool gtk_beside() {
    static const bool ok = [] {
        auto ready = std::make_shared<std::promise<bool>>();
        auto started = ready->get_future();
        std::thread([ready] {
            if (!gtk_init_check(nullptr, nullptr)) {
                ready->set_value(false);
                return;
            }
            GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(win), "Beside");
            // Out of the way of the pointer, and never focused.
            gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
            gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
            gtk_window_move(GTK_WINDOW(win), 0, 0);
            gtk_window_set_default_size(GTK_WINDOW(win), 120, 60);
            gtk_container_add(GTK_CONTAINER(win), gtk_entry_new());
            gtk_widget_show_all(win);
            g_idle_add(
                +[](gpointer p) -> gboolean {
                    static_cast<std::promise<bool>*>(p)->set_value(true);
                    return G_SOURCE_REMOVE;
                },
                ready.get());
            gtk_main();
        }).detach();
        return started.get();
    }();
    return ok;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

// GTK's main loop runs in this process, as in the program: focus capture
// and the writer's caret steps on another application answer at once. (Two
// threads dispatching the accessibility library's one bus connection made
// each call wait out 800 ms time-outs.) The bound is several times the
// steps' targets (50 ms) and well under one such time-out.
TEST_F(AtspiGui, CallsDoNotStallWhileGtkRunsInTheProcess) {
    ASSERT_TRUE(gtk_beside()) << "GTK did not start";
    ASSERT_NO_FATAL_FAILURE(open("gtk", 10s));
    ASSERT_EQ(a11y->set_selected_text(field, u"hello"), ax::AxError::Success);
    ASSERT_TRUE(wait_until([&] { return a11y->value(field) == u"hello"; }, 2s));
    constexpr double kBoundMs = 400;
    std::vector<double> focus, caret, set, read;
    for (int run = 0; run < 30; ++run) {
        auto t0 = Clock::now();
        auto e = a11y->focused_element();
        ASSERT_TRUE(e) << "run " << run;
        EXPECT_EQ(a11y->pid_of(*e), app->pid());
        EXPECT_EQ(a11y->role(*e).value_or("?"), "AXTextField");
        auto t1 = Clock::now();
        auto range = a11y->selected_text_range(*e);
        auto t2 = Clock::now();
        const int64_t at = run % 6;
        EXPECT_EQ(a11y->set_selected_text_range(*e, {at, 0}), ax::AxError::Success);
        auto t3 = Clock::now();
        auto text = a11y->value(*e);
        auto t4 = Clock::now();
        ASSERT_TRUE(range);
        EXPECT_EQ(text, u"hello");
        focus.push_back(ms_between(t0, t1));
        caret.push_back(ms_between(t1, t2));
        set.push_back(ms_between(t2, t3));
        read.push_back(ms_between(t3, t4));
        for (double v : {focus.back(), caret.back(), set.back(), read.back()}) {
            EXPECT_LT(v, kBoundMs) << "run " << run << ": focus " << focus.back() << " ms, caret " << caret.back()
                                   << " ms, set " << set.back() << " ms, read " << read.back() << " ms";
        }
    }
    EXPECT_EQ(a11y->selected_text_range(field), (ax::Range{5, 0}));
    std::printf("[latency] with GTK's main loop beside: focus capture median %.2f ms (max %.2f), caret read %.2f ms, "
                "selection set %.2f ms, text read %.2f ms\n",
                percentile(focus, 0.5), percentile(focus, 1.0), percentile(caret, 0.5), percentile(set, 0.5),
                percentile(read, 0.5));
    std::fflush(stdout);
}

TEST_F(AtspiGui, PasteIntoAGtkEntryReadsBackWithTheCaretAfterIt) { paste_and_read_back("gtk", 10s); }

// The page's textarea lives in the web process: its focus is found by
// walking through the web view and the plug that embed that process's tree
// (they report no states) and the focused scroll pane that is never showing.
TEST_F(AtspiGui, PasteIntoAWebKitTextareaReadsBackWithTheCaretAfterIt) { paste_and_read_back("webkit", 60s); }

// The caret and selection helpers over AT-SPI: positions in UTF-16 units on
// a text with an emoji (AT-SPI counts it as one character), sets confirmed
// by read-back, and a snapshot of the window's element tree.
TEST_F(AtspiGui, CaretHelpersAndTreeSnapshotOnAGtkEntry) {
    ASSERT_NO_FATAL_FAILURE(open("gtk", 10s));
    ax::set_system(a11y);
    namespace m = axcaret::macos;

    auto e = m::save_field();
    ASSERT_TRUE(e);
    EXPECT_EQ(m::element_has_focus(e), true);
    // Typing into the field through the element's editable text.
    ASSERT_EQ(a11y->set_selected_text(e, u"a😀b cd"), ax::AxError::Success);
    ASSERT_TRUE(wait_until([&] { return m::read_full_text(e) == "a😀b cd"; }, 2s));
    EXPECT_EQ(m::selected_range_of(e), (ax::Range{7, 0}));  // after the text, in UTF-16 units
    EXPECT_EQ(m::read_range_units(e, 1, 2), u"😀");
    EXPECT_EQ(m::read_range_units(e, 5, 9), std::nullopt);  // beyond the text
    // Text, caret and focus in one step, as the correction follower reads them.
    for (int i = 0; i < 3; ++i) {
        auto state = m::read_field_state(e, true);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->value, u"a😀b cd");
        EXPECT_EQ(state->selection, (ax::Range{7, 0}));
        EXPECT_EQ(state->focused, true);
    }

    // A selection of the emoji: set, read back as the whole character.
    ASSERT_EQ(m::set_selected_range(e, 1, 2, "caret restore"), axcaret::RangeSet::Applied);
    ASSERT_TRUE(wait_until([&] { return m::selected_range_of(e) == ax::Range{1, 2}; }, 2s));
    EXPECT_EQ(m::selected_text(e), "😀");
    EXPECT_TRUE(m::collapse_selection(e));
    EXPECT_EQ(m::selected_range_of(e), (ax::Range{3, 0}));
    EXPECT_EQ(m::char_beside_caret(true), "😀");
    EXPECT_EQ(m::char_beside_caret(false), "b");
    EXPECT_EQ(m::read_anchor(8, 8), "a😀b cd");
    EXPECT_EQ(m::select_range_verified(e, 4, 3), " cd");
    // The caret goes back to its place, found by the text around it.
    ASSERT_TRUE(m::restore_selection(e, 7, 0, true, "caret restore"));
    m::restore_caret_on(e, 3, "a😀b cd");
    EXPECT_TRUE(wait_until([&] { return m::selected_range_of(e) == ax::Range{3, 0}; }, 2s));
    auto box = m::bounds_of(e);
    ASSERT_TRUE(box);
    EXPECT_GT(box->width, 0);

    // The window's tree: the entry is the focused node under the window.
    auto snap = axtree::macos::snapshot(app->pid(), axtree::WalkLimits{});
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->title, "Text field");
    EXPECT_EQ(snap->root->role, "AXWindow");
    auto path = snap->root->focus_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->back()->role, "AXTextField");
    EXPECT_EQ(path->back()->value, "a😀b cd");
    EXPECT_EQ(snap->root->text_excluding(path->back()), "");

    // Another application comes to the front: the first one's window is
    // still there to walk, with nothing in it focused for us.
    FieldApp other("gtk");
    ASSERT_TRUE(other.wait_ready(10s));
    std::string last_seen = "nothing focused";
    ASSERT_TRUE(focused_field(*a11y, other.pid(), 10s, last_seen)) << last_seen;
    // The field found focused before is told it is not any more.
    EXPECT_EQ(m::element_has_focus(e), false);
    auto state = m::read_field_state(e, true);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->focused, false);
    auto behind = axtree::macos::snapshot(app->pid(), axtree::WalkLimits{});
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->title, "Text field");
    EXPECT_FALSE(behind->root->focus_path());
    EXPECT_TRUE(std::ranges::any_of(behind->root->descendants(),
                                    [](const axtree::Node* n) { return n->value == "a😀b cd"; }));
}

// GTK 4 answers no Collection query and reports its widgets visible, never
// showing: its focused element is found only by walking the window, a few
// hundred calls on the bus. A dictation asks where the focus is a dozen
// times; the walk is made once, and while no focus event has come since, the
// element found still says it is focused and its window is still active,
// each question is answered from it in a few calls, as the bus counts them.
// GTK 4 refuses to grab the focus for a field ("not supported"): the field
// that holds it needs no grab, so the write's re-anchor is not refused. When
// the focus moves, within the window or to another application, the next
// question finds where it went.
TEST_F(AtspiGui, Gtk4FocusIsWalkedForOnceAndThenAnsweredFromWhatWasFound) {
    ASSERT_NO_FATAL_FAILURE(open("gtk4", 20s));
    ax::set_system(a11y);
    testsupport::BusCallCounter counter(app->pid());
    ASSERT_EQ(counter.error(), "");
    auto count = [&] {
        bool ok = false;
        auto calls = counter.take(&ok);
        EXPECT_TRUE(ok) << "the bus monitor fell behind";
        std::string methods;
        for (const auto& [m, n] : calls) methods += " " + m + "=" + std::to_string(n);
        return std::make_pair(testsupport::BusCallCounter::total(calls), methods);
    };
    count();

    // The questions a dictation asks of the focus, from its start to its
    // write, five times over.
    constexpr uint64_t kBound = 50;  // one walk of this window is some 300
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto saved = axcaret::macos::save_field();
        ASSERT_TRUE(ax::same(saved, field));
        (void)axcaret::macos::read_anchor(8, 8);
        (void)axcaret::macos::char_beside_caret(true);
        (void)axcaret::macos::char_beside_caret(false);
        auto focused = a11y->focused_element();
        ASSERT_TRUE(focused);
        EXPECT_EQ(a11y->pid_of(*focused).value_or(-1), app->pid());
        EXPECT_EQ(axcaret::macos::element_has_focus(field), std::optional<bool>(true));
        auto state = axcaret::macos::read_field_state(field, true);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->focused, std::optional<bool>(true));
        EXPECT_TRUE(axcaret::macos::set_focused(field)) << "the focused field's re-anchor was refused";
        const auto [calls, methods] = count();
        EXPECT_LE(calls, kBound) << "calls:" << methods;
        std::printf("[calls] GTK 4, a dictation's focus questions: %llu calls (%s )\n",
                    static_cast<unsigned long long>(calls), methods.c_str());
    }

    // The focus moves to a button of the window: the next question says so
    // (and walks again to find it, which is what the bound above keeps out).
    ASSERT_TRUE(app->command("button"));
    auto moved = a11y->focused_element();
    ASSERT_TRUE(moved);
    EXPECT_FALSE(ax::same(*moved, field));
    EXPECT_EQ(a11y->role(*moved).value_or("?"), "AXButton");
    EXPECT_EQ(axcaret::macos::element_has_focus(field), std::optional<bool>(false));
    EXPECT_FALSE(axcaret::macos::set_focused(field)) << "GTK 4 grabs no focus for a field";
    const auto [walk, walk_methods] = count();
    EXPECT_GT(walk, kBound) << "calls:" << walk_methods;
    std::printf("[calls] GTK 4, the focus looked for after it moved: %llu calls\n",
                static_cast<unsigned long long>(walk));
    ASSERT_TRUE(app->command("text"));
    auto back = a11y->focused_element();
    ASSERT_TRUE(back);
    EXPECT_TRUE(ax::same(*back, field));

    // Another application comes to the front: its field is the focus now.
    FieldApp other("gtk");
    ASSERT_TRUE(other.wait_ready(10s));
    EXPECT_TRUE(wait_until(
        [&] {
            auto e = a11y->focused_element();
            return e && a11y->pid_of(*e).value_or(-1) == other.pid();
        },
        10s));
    EXPECT_EQ(axcaret::macos::element_has_focus(field), std::optional<bool>(false));
    std::fflush(stdout);
}

namespace {

// A speech engine that answers at once with one sentence.
class SentenceEngine : public stt::SttEngine {
public:
    static constexpr const char* kSentence = "the report is ready for review";
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string&,
                                                     const stt::StyleContext&) const override {
        return stt::TranscriptionResult{kSentence, std::nullopt, std::nullopt};
    }
    std::string cleanup(const std::string& text, const std::string&) const override { return text; }
};

std::size_t occurrences(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace

// Whole dictations into the GTK 4 text view, as the program makes them: the
// start's capture (the focused field, the text around its caret, its
// selection and caret), then the finalization with an engine that answers
// at once (the write target brought back, the caret re-anchored, the text
// spaced from the characters beside the caret, staged on the clipboard, one
// Ctrl+V through XTest, the field read back). Every question about the
// focus costs the editor two state reads even when answered from what was
// found, and every read of the caret three calls: the steps read the field
// the dictation found, once each, instead of asking again for the focused
// element and reading the caret, the selection and the characters beside
// it apart (65 calls a dictation then). At most 50 calls, as the bus counts
// them, and the sentence lands once each time.
TEST_F(AtspiGui, AWholeGtk4DictationAsksTheEditorAtMostFiftyCalls) {
    ASSERT_NO_FATAL_FAILURE(open("gtk4", 20s));
    ax::set_system(a11y);
    testsupport::BusCallCounter counter(app->pid());
    ASSERT_EQ(counter.error(), "");

    // The program around the dictations: its state on a headless
    // application, a fresh HOME, the real keyboard worker, clipboard and
    // workspace.
    testsupport::TempHome home;
    latency::reset_for_tests();
    // The timers a dictation leaves behind end while the program is here.
    finalize::pipeline::set_overlay_backup_delay(1ms);
    finalize::pipeline::set_idle_unload_delay(1ms);
    const auto workspace_before = platform::workspace::system();
    platform::workspace::set_system(platform::workspace::make_x11());
    stt::manager::set_factory_for_tests([](const config::AppConfig&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
        return std::unique_ptr<stt::SttEngine>(new SentenceEngine());
    });
    platform::framework::HeadlessApp program{platform::framework::Context{}, platform::framework::Callbacks{}};
    auto state = std::make_shared<app::AppState>();
    state->settings = config::load_config();
    state->settings.mode = config::AppMode::Local;
    state->settings.sttBackend = config::SttBackend::Whisper;
    state->settings.model = "ggml-small";
    state->auth = auth::AuthState::create();
    program.manage<app::AppState>(state);
    keyboard::cgevent_pid::resolve_paste_key();
    state->keyboard = std::make_shared<const keyboard::KeyboardHandle>(keyboard::KeyboardHandle::create());
    struct Undo {
        std::shared_ptr<app::AppState> state;
        std::shared_ptr<platform::workspace::Workspace> workspace;
        ~Undo() {
            state->keyboard.reset();
            stt::manager::set_factory_for_tests(nullptr);
            stt::manager::drop_engine(*state);
            finalize::pipeline::set_audio_stop_for_tests(nullptr);
            finalize::pipeline::set_overlay_backup_delay(5000ms);
            finalize::pipeline::set_idle_unload_delay(300000ms);
            platform::workspace::set_system(workspace);
        }
    } undo{state, workspace_before};

    const std::string sentence = SentenceEngine::kSentence;
    constexpr uint64_t kBound = 50;
    for (uint64_t id = 1; id <= 3; ++id) {
        SCOPED_TRACE("dictation " + std::to_string(id));
        const std::size_t before = occurrences(axcaret::macos::read_full_text(field).value_or(""), sentence);
        bool ok = false;
        counter.take(&ok);
        ASSERT_TRUE(ok) << "the bus monitor fell behind";

        // The start: the field and the text around its caret at the first
        // tap, then its selection and caret.
        namespace m = axcaret::macos;
        auto saved = m::save_field();
        ASSERT_TRUE(ax::same(saved, field));
        auto anchor = m::read_anchor(saved, 8, 8);
        auto view = m::read_caret_view(saved, 0, 0);
        ASSERT_TRUE(view);
        state->session_id = id;
        {
            std::lock_guard l(state->session_config_mutex);
            state->session_config = std::make_pair(id, std::make_shared<const config::AppConfig>(state->settings_copy()));
        }
        state->target_pid = static_cast<uint32_t>(app->pid());
        {
            std::lock_guard l(state->saved_field_mutex);
            state->saved_field = saved;
        }
        {
            std::lock_guard l(state->anchor_text_mutex);
            state->anchor_text = anchor;
        }
        {
            std::lock_guard l(state->selection_text_mutex);
            state->selection_text = axcaret::selected_text_in(*view);
        }
        {
            std::lock_guard l(state->selected_range_mutex);
            state->selected_range = std::make_pair(view->selection.location, view->selection.length);
        }
        latency::begin(id);

        // The stop and the finalization.
        latency::event_for(id, "manual_stop");
        auto guard = state->session_lock->try_lock_owned();
        ASSERT_TRUE(guard);
        finalize::pipeline::set_audio_stop_for_tests([] { return std::vector<float>(24000, 0.3f); });
        auto result = finalize::pipeline::run(program, std::move(*guard), id);
        finalize::pipeline::set_audio_stop_for_tests(nullptr);
        ASSERT_TRUE(result) << result.error();

        auto calls = counter.take(&ok);
        ASSERT_TRUE(ok) << "the bus monitor fell behind";
        std::string methods;
        for (const auto& [name, n] : calls) methods += " " + name + "=" + std::to_string(n);
        const uint64_t total = testsupport::BusCallCounter::total(calls);
        EXPECT_LE(total, kBound) << "calls:" << methods;
        EXPECT_EQ(occurrences(axcaret::macos::read_full_text(field).value_or(""), sentence), before + 1)
            << axcaret::macos::read_full_text(field).value_or("<unreadable>");
        std::printf("[calls] GTK 4, a whole dictation: %llu calls (%s )\n", static_cast<unsigned long long>(total),
                    methods.c_str());
        std::fflush(stdout);
        // The user's clipboard comes back 600 ms after the write; the next
        // dictation starts after it, as a user's does.
        std::this_thread::sleep_for(1s);
    }
}

// The screen box of a range of a GTK entry's text, through the helper: a
// character's box lies inside the entry, the next one stands to its right
// (the emoji counts two UTF-16 units and one character on the bus), a
// range spans its characters, the caret is a box 0 wide, and a range
// beyond the text is refused.
TEST_F(AtspiGui, RangeBoxesOfAGtkEntryLieInsideItAndMoveRightAlongTheText) {
    ASSERT_NO_FATAL_FAILURE(open("gtk", 10s));
    ax::set_system(a11y);
    namespace m = axcaret::macos;
    auto e = m::save_field();
    ASSERT_TRUE(e);
    ASSERT_EQ(a11y->set_selected_text(e, u"a😀b cd"), ax::AxError::Success);
    ASSERT_TRUE(wait_until([&] { return m::read_full_text(e) == "a😀b cd"; }, 2s));
    auto entry = m::bounds_of(e);
    ASSERT_TRUE(entry);
    auto inside = [&](const ax::Rect& r) {
        return r.x >= entry->x && r.y >= entry->y && r.x + r.width <= entry->x + entry->width &&
               r.y + r.height <= entry->y + entry->height;
    };
    // a, 😀, b, space, c, d at their UTF-16 locations.
    const std::vector<std::pair<int64_t, int64_t>> chars{{0, 1}, {1, 2}, {3, 1}, {5, 1}, {6, 1}};
    std::optional<ax::Rect> before;
    for (auto [at, len] : chars) {
        auto box = m::bounds_for_range(e, at, len);
        ASSERT_TRUE(box) << "no box for " << at;
        EXPECT_GT(box->width, 0) << at;
        EXPECT_GT(box->height, 0) << at;
        EXPECT_TRUE(inside(*box)) << at << ": " << box->x << "," << box->y << " " << box->width << "x" << box->height
                                  << " not inside " << entry->x << "," << entry->y << " " << entry->width << "x"
                                  << entry->height;
        if (before) {
            EXPECT_GE(box->x, before->x + before->width - 1) << at;
            EXPECT_NEAR(box->y, before->y, 1) << at;
        }
        before = box;
    }
    auto first = m::bounds_for_range(e, 0, 1);
    auto last = m::bounds_for_range(e, 6, 1);
    auto all = m::bounds_for_range(e, 0, 7);
    ASSERT_TRUE(first && last && all);
    EXPECT_LE(all->x, first->x + 1);
    EXPECT_GE(all->x + all->width, last->x + last->width - 1);
    auto caret = m::bounds_for_range(e, 3, 0);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->width, 0);
    EXPECT_NEAR(caret->x, m::bounds_for_range(e, 3, 1)->x, 1);
    EXPECT_EQ(m::bounds_for_range(e, 5, 9), std::nullopt);
    EXPECT_EQ(a11y->bounds_for_range(e, ax::Range{5, 9}), std::unexpected(ax::AxError::IllegalArgument));
}

// Runs `f` on the thread of GTK's main loop (`gtk_beside`) and gives its result.
template <class F>
auto on_gtk(F f) -> decltype(f()) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::move(f));
    auto done = task.get_future();
    g_idle_add(
        +[](gpointer p) -> gboolean {
            (*static_cast<std::packaged_task<R()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        &task);
    done.wait();
    return done.get();
}

// A floating panel of the program on the real display, made as the program
// makes its cards (popup.h over the GTK kit) on GTK's main loop: it shows
// without taking the keyboard from the focused entry of another
// application, its button sits where its frame says and runs its action on
// the main loop when the pointer clicks it (XTest), and the next key still
// lands in the entry.
TEST_F(AtspiGui, APanelNeverTakesTheKeyboardAndItsButtonTakesARealClick) {
    ASSERT_NO_FATAL_FAILURE(open("gtk", 10s));
    ax::set_system(a11y);
    namespace m = axcaret::macos;
    auto e = m::save_field();
    ASSERT_TRUE(e);
    ASSERT_EQ(m::element_has_focus(e), true);
    _XDisplay* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    unsigned long focus_before = 0;
    int revert = 0;
    XGetInputFocus(d, &focus_before, &revert);

    constexpr unsigned long kKeyX = 0x78;  // the keysym of "x"
    std::atomic<int> clicks{0};
    std::atomic<bool> on_main_loop{false};
    const std::thread::id gtk_thread = on_gtk([] { return std::this_thread::get_id(); });
    // Panel at 500,300; its button at 16,8 inside it.
    const double px = 500, py = 300, bx = 16, by = 8;
    auto made = on_gtk([&] {
        namespace panels = platform::panels;
        panels::set_system(panels::make_gtk());
        auto [panel, effect] = popup::hud_panel(200, 48, 24);
        auto [card, tint] = popup::glass_card(panel, effect, 200, 48, 24);
        auto button = popup::capsule(
            [&] {
                on_main_loop = std::this_thread::get_id() == gtk_thread;
                ++clicks;
            },
            "Press me", true);
        const double bw = button->get("frame")[2].get<double>();
        button->set("frame", nlohmann::json::array({bx, by, bw, popup::kButtonHeight}));
        panel->add_child(button);  // given its frame before its parent
        panel->set("frame", nlohmann::json::array({px, py, 200, 48}));
        popup::fade_in(panel);
        return std::tuple(panel, button, bw);
    });
    auto& [panel, button, bw] = made;
    // Where GTK put the button on the screen, once the panel is mapped.
    auto button_on_screen = [&] {
        return on_gtk([]() -> std::optional<std::array<int, 5>> {
            std::optional<std::array<int, 5>> out;
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next) {
                auto* w = GTK_WINDOW(l->data);
                if (gtk_window_get_type_hint(w) != GDK_WINDOW_TYPE_HINT_UTILITY || !gtk_widget_get_mapped(GTK_WIDGET(w)))
                    continue;
                std::function<void(GtkWidget*)> walk = [&](GtkWidget* wdg) {
                    const gchar* label = GTK_IS_BUTTON(wdg) ? gtk_button_get_label(GTK_BUTTON(wdg)) : nullptr;
                    if (label && std::string(label) == "Press me" && gtk_widget_get_mapped(wdg)) {
                        int ox = 0, oy = 0, x = 0, y = 0;
                        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &ox, &oy);
                        gtk_widget_translate_coordinates(wdg, GTK_WIDGET(w), 0, 0, &x, &y);
                        GtkAllocation a;
                        gtk_widget_get_allocation(wdg, &a);
                        out = std::array<int, 5>{ox + x, oy + y, a.width, a.height,
                                                 gtk_window_has_toplevel_focus(w) ? 1 : 0};
                    }
                    if (GTK_IS_CONTAINER(wdg)) {
                        GList* kids = gtk_container_get_children(GTK_CONTAINER(wdg));
                        for (GList* k = kids; k; k = k->next) walk(GTK_WIDGET(k->data));
                        g_list_free(kids);
                    }
                };
                walk(GTK_WIDGET(w));
            }
            g_list_free(all);
            return out;
        });
    };
    std::optional<std::array<int, 5>> at;
    ASSERT_TRUE(wait_until([&] { return (at = button_on_screen()).has_value(); }, 5s)) << "the panel did not show";
    EXPECT_NEAR((*at)[0], px + bx, 1);
    EXPECT_NEAR((*at)[1], py + by, 1);
    EXPECT_EQ((*at)[4], 0) << "the panel took the keyboard when it showed";
    unsigned long focus = 0;
    XGetInputFocus(d, &focus, &revert);
    EXPECT_EQ(focus, focus_before);
    EXPECT_EQ(m::element_has_focus(e), true);

    // A click at the middle of the button, as the pointer gives it.
    XTestFakeMotionEvent(d, -1, static_cast<int>(px + bx + bw / 2), static_cast<int>(py + by + popup::kButtonHeight / 2),
                         0);
    XSync(d, 0);
    std::this_thread::sleep_for(80ms);
    XTestFakeButtonEvent(d, 1, 1, 0);
    XSync(d, 0);
    std::this_thread::sleep_for(60ms);
    XTestFakeButtonEvent(d, 1, 0, 0);
    XSync(d, 0);
    EXPECT_TRUE(wait_until([&] { return clicks.load() == 1; }, 5s)) << "the click did not reach the button";
    EXPECT_TRUE(on_main_loop.load());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(clicks.load(), 1);
    XGetInputFocus(d, &focus, &revert);
    EXPECT_EQ(focus, focus_before) << "the click moved the keyboard";
    at = button_on_screen();
    ASSERT_TRUE(at);
    EXPECT_EQ((*at)[4], 0) << "the panel took the keyboard when clicked";
    EXPECT_EQ(m::element_has_focus(e), true);
    // The next key lands in the entry, with the pointer still over the panel.
    const auto before = m::read_full_text(e).value_or("");
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, kKeyX), 1, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, kKeyX), 0, 0);
    XSync(d, 0);
    EXPECT_TRUE(wait_until([&] { return m::read_full_text(e).value_or("") == before + "x"; }, 5s))
        << m::read_full_text(e).value_or("<unreadable>");

    on_gtk([&] {
        panel.reset();
        button.reset();
        platform::panels::set_system(nullptr);
        return 0;
    });
    XTestFakeMotionEvent(d, -1, 5, 790, 0);  // out of the way again
    XCloseDisplay(d);
}

// A web page's tree reads as the pages of a browser do: the text of a
// paragraph in static-text runs around its link (with the link's address),
// the heading's text, and the focused textarea; the readable text without
// the compose box keeps the link on its neighbours' line, and a label's text
// (which the page also writes into its container's text) comes once. The textarea's
// selection is set and read back in UTF-16 units.
TEST_F(AtspiGui, WebPageTreeAndTextareaSelection) {
    ASSERT_NO_FATAL_FAILURE(open("webkit-filled", 60s));
    ax::set_system(a11y);
    auto snap = axtree::macos::snapshot(app->pid(), axtree::WalkLimits{});
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->truncated);
    EXPECT_EQ(snap->title, "Web field");
    auto path = snap->root->focus_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->back()->role, "AXTextArea");
    // The labels' text once, where the page shows it; the fields left out.
    EXPECT_EQ(snap->root->text_excluding(path->back()), "Notes\n\nsee the notes today\n\nToSubject");
    const axtree::Node* link = nullptr;
    for (const auto* n : snap->root->descendants()) {
        if (n->role == "AXLink") link = n;
    }
    ASSERT_TRUE(link);
    EXPECT_EQ(link->url, "https://example.org/notes");
    ASSERT_EQ(link->children.size(), 1u);
    EXPECT_EQ(link->children[0]->role, "AXStaticText");
    EXPECT_EQ(link->children[0]->value, "the notes");

    namespace m = axcaret::macos;
    auto e = m::save_field();
    ASSERT_TRUE(e);
    EXPECT_EQ(m::read_full_text(e), "a😀b cd");
    EXPECT_EQ(m::select_range_verified(e, 1, 2), "😀");
    // The screen boxes of its characters: inside the textarea, left to right.
    auto area = m::bounds_of(e);
    auto emoji = m::bounds_for_range(e, 1, 2);
    auto b = m::bounds_for_range(e, 3, 1);
    ASSERT_TRUE(area && emoji && b);
    EXPECT_GT(emoji->width, 0);
    EXPECT_GE(emoji->x, area->x);
    EXPECT_LE(b->x + b->width, area->x + area->width);
    EXPECT_GE(b->x, emoji->x + emoji->width - 1);
    EXPECT_NEAR(b->y, emoji->y, 2);
    EXPECT_TRUE(m::collapse_selection(e));
    EXPECT_EQ(m::selected_range_of(e), (ax::Range{3, 0}));
    EXPECT_EQ(m::char_beside_caret(true), "😀");
    EXPECT_EQ(m::read_anchor(8, 8), "a😀b cd");
    ASSERT_NE(m::set_selected_range(e, 7, 0, "caret restore"), axcaret::RangeSet::Refused);
    EXPECT_TRUE(wait_until([&] { return m::save_caret() == 7; }, 2s));
}

// A contenteditable block of a page is a text field: the caret helpers
// find it focused and read its text.
TEST_F(AtspiGui, ContentEditableBlockIsAField) {
    ASSERT_NO_FATAL_FAILURE(open("webkit-editable", 60s));
    ax::set_system(a11y);
    auto e = axcaret::macos::save_field();
    ASSERT_TRUE(e);
    auto text = axcaret::macos::read_full_text(e);
    ASSERT_TRUE(text);
    EXPECT_EQ(axcaret::normalize_ws(*text), "Hi there");
    EXPECT_EQ(axcaret::macos::select_range_verified(e, 3, 5), "there");
}

// A rich-text reply (one block per line, a link, a quote) read as a reader
// sees it, through the helper: WebKit writes its blocks' text into the
// field's own text, so the shown text is that text, each block on a line of
// its own, with no object mark left in it.
TEST_F(AtspiGui, ARichTextFieldReadsAsItsBlocksText) {
    ASSERT_NO_FATAL_FAILURE(open("webkit-blocks", 60s));
    ax::set_system(a11y);
    auto e = axcaret::macos::save_field();
    ASSERT_TRUE(e);
    const auto own = axcaret::macos::read_full_text(e);
    const auto view = axcaret::macos::read_shown_text(e, 1000, 1000);
    ASSERT_TRUE(own && view);
    const std::optional<std::string> shown = textunits::to_utf8(view->text);
    EXPECT_FALSE(axcaret::macos::has_object_mark(*shown)) << *shown;
    if (!axcaret::macos::has_object_mark(*own)) EXPECT_EQ(*shown, *own);
    EXPECT_EQ(finalize::pipeline::squash_ws(*shown),
              "Hi Ann, The numbers are all in. On Mon, Ann wrote: Numbers? Thanks, Ann")
        << *shown;
    EXPECT_NE(shown->find("Hi Ann,\n"), std::string::npos) << *shown;
}

// The program turns the desktop's accessibility status on for its run when
// it is off (browsers show their trees only then) and back off at the end;
// a status that was on already stays on.
TEST_F(AtspiGui, AccessibilityStatusIsOnForTheRunAndBackOffAfter) {
    namespace status = platform::accessibility_status;
    const auto before = status::enabled();
    ASSERT_TRUE(before) << "the accessibility bus launcher does not answer";
    ASSERT_TRUE(status::set_enabled(false));
    ASSERT_EQ(status::enabled(), false);
    {
        status::ForTheRun run;
        EXPECT_TRUE(run.turned_on());
        EXPECT_EQ(status::enabled(), true);
    }
    EXPECT_EQ(status::enabled(), false);
    ASSERT_TRUE(status::set_enabled(true));
    {
        status::ForTheRun run;
        EXPECT_FALSE(run.turned_on());
    }
    EXPECT_EQ(status::enabled(), true);
    status::set_enabled(*before);
}

// While this process's main loop waits (as the program's does when it waits
// on the helper), a desktop-wide focus query with nothing focused elsewhere
// is answered by the helper without asking this process, whose window shows
// beside: never the time-out of a call that cannot be served.
TEST_F(AtspiGui, TheProgramsOwnWindowsAreNeverAskedWhileItsLoopWaits) {
    ASSERT_TRUE(gtk_beside()) << "GTK did not start";
    auto backend = ax::make_atspi();
    ASSERT_TRUE(backend->trusted()) << "no accessibility bus";
    struct Hold {
        std::promise<void> held;
        std::shared_future<void> go;
    };
    std::promise<void> release;
    auto hold = std::make_shared<Hold>();
    hold->go = release.get_future().share();
    auto held = hold->held.get_future();
    g_idle_add(
        +[](gpointer p) -> gboolean {
            auto* h = static_cast<std::shared_ptr<Hold>*>(p);
            (*h)->held.set_value();
            (*h)->go.wait_for(20s);
            delete h;
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Hold>(hold));
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready) << "the main loop did not run";
    auto focused = backend->focused_element();
    auto window = backend->application_focused_window(static_cast<int>(::getpid()));
    release.set_value();
    ASSERT_FALSE(focused) << "a focused element with no application focused";
    EXPECT_NE(focused.error(), ax::AxError::CannotComplete) << "the helper waited on this process";
    ASSERT_FALSE(window);
    EXPECT_NE(window.error(), ax::AxError::CannotComplete) << "the helper waited on this process";
}

namespace {

// The same layer, but every tree walk reads one element at a time
// (`read_node` per element, each a request to the helper): the walk the
// helper's own must match.
class NodeByNode final : public ax::Backend {
public:
    explicit NodeByNode(std::shared_ptr<ax::Backend> inner) : inner_(std::move(inner)) {}
    template <class T>
    using R = ax::Result<T>;
    using E = ax::Element;

    ax::Result<ax::WalkedTree> walk(const E& root, const ax::WalkBudget& budget, const E& focused) override {
        return walk_node_by_node(root, budget, focused);
    }
    bool trusted() override { return inner_->trusted(); }
    R<E> focused_element() override { return inner_->focused_element(); }
    R<E> application_focused_element(int pid) override { return inner_->application_focused_element(pid); }
    R<E> application_focused_window(int pid) override { return inner_->application_focused_window(pid); }
    R<E> window_of(const E& e) override { return inner_->window_of(e); }
    R<int> pid_of(const E& e) override { return inner_->pid_of(e); }
    R<E> parent(const E& e) override { return inner_->parent(e); }
    R<std::string> role(const E& e) override { return inner_->role(e); }
    R<std::string> toolkit(const E& e) override { return inner_->toolkit(e); }
    R<std::string> title(const E& e) override { return inner_->title(e); }
    R<std::u16string> value(const E& e) override { return inner_->value(e); }
    R<std::u16string> selected_text(const E& e) override { return inner_->selected_text(e); }
    R<ax::Range> selected_text_range(const E& e) override { return inner_->selected_text_range(e); }
    R<std::u16string> string_for_range(const E& e, ax::Range r) override { return inner_->string_for_range(e, r); }
    R<bool> is_settable(const E& e, ax::Settable s) override { return inner_->is_settable(e, s); }
    R<ax::Point> position(const E& e) override { return inner_->position(e); }
    R<ax::Size> size(const E& e) override { return inner_->size(e); }
    R<ax::Rect> bounds(const E& e) override { return inner_->bounds(e); }
    R<ax::NodeAttributes> read_node(const E& e) override { return inner_->read_node(e); }
    R<ax::Rect> bounds_for_range(const E& e, ax::Range r) override { return inner_->bounds_for_range(e, r); }
    ax::AxError set_selected_text_range(const E& e, ax::Range r) override {
        return inner_->set_selected_text_range(e, r);
    }
    ax::AxError set_selected_text(const E& e, std::u16string_view t) override {
        return inner_->set_selected_text(e, t);
    }
    void set_application_flag(int pid, std::string_view a, bool on) override {
        inner_->set_application_flag(pid, a, on);
    }
    R<bool> has_focus(const E& e) override { return inner_->has_focus(e); }
    R<ax::FieldState> field_state(const E& e, bool f) override { return inner_->field_state(e, f); }
    ax::AxError set_focused(const E& e) override { return inner_->set_focused(e); }

private:
    std::shared_ptr<ax::Backend> inner_;
};

// The first difference between two trees, field by field ("" when none).
std::string tree_difference(const axtree::Node& a, const axtree::Node& b, const std::string& at) {
    auto differ = [&](const char* field, const auto& x, const auto& y) -> std::string {
        if (x == y) return "";
        std::ostringstream os;
        os << at << " (" << a.role << "): " << field << " differs";
        return os.str();
    };
    for (const std::string& d :
         {differ("role", a.role, b.role), differ("subrole", a.subrole, b.subrole), differ("title", a.title, b.title),
          differ("description", a.description, b.description), differ("value", a.value, b.value),
          differ("placeholder", a.placeholder, b.placeholder), differ("dom_id", a.dom_id, b.dom_id),
          differ("dom_classes", a.dom_classes, b.dom_classes), differ("url", a.url, b.url),
          differ("focused", a.focused, b.focused), differ("selected", a.selected, b.selected),
          differ("child count", a.children.size(), b.children.size())}) {
        if (!d.empty()) return d;
    }
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        auto d = tree_difference(*a.children[i], *b.children[i], at + "/" + std::to_string(i));
        if (!d.empty()) return d;
    }
    return "";
}

std::string tree_dump(const axtree::Node& n, int depth = 0) {
    std::string out = std::string(static_cast<std::size_t>(depth) * 2, ' ') + n.role + " \"" + n.title + "\" [" +
                      n.value + "]" + (n.url ? " <" + *n.url + ">" : "") + (n.focused ? " *" : "") + "\n";
    for (const auto& c : n.children) out += tree_dump(*c, depth + 1);
    return out;
}

}  // namespace

// The helper walks a window asking each level's questions at once: the
// tree is the one a walk reading one element at a time gives, field by
// field, on a GTK window and on a web page (runs of text around a link,
// labels, fields, the focused textarea inside the web process), whole and
// cut by each budget.
TEST_F(AtspiGui, AWalkAskingAheadGivesTheTreeOfOneReadPerElement) {
    const std::pair<const char*, std::chrono::seconds> apps[] = {{"gtk", 10s}, {"webkit-filled", 60s}};
    for (const auto& [mode, startup] : apps) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(open(mode, startup));
        auto one_by_one = std::make_shared<NodeByNode>(a11y);
        auto take = [&](const std::shared_ptr<ax::Backend>& backend, const axtree::WalkLimits& limits) {
            ax::set_system(backend);
            auto snap = axtree::macos::snapshot(app->pid(), limits);
            ax::set_system(nullptr);
            return snap;
        };
        auto whole = take(one_by_one, axtree::WalkLimits{});
        ASSERT_TRUE(whole);
        ASSERT_FALSE(whole->truncated);
        const auto all = whole->root->descendants().size();
        ASSERT_TRUE(whole->root->focus_path()) << tree_dump(*whole->root);
        struct Case {
            std::size_t nodes, depth;
        };
        std::vector<Case> cases{{20000, 150}, {1, 150}, {2, 150}, {3, 150}, {all / 2, 150}, {all - 1, 150},
                                {all, 150},   {20000, 0}, {20000, 1}, {20000, 2}, {20000, 4}, {all / 2, 3}};
        for (const auto& c : cases) {
            const axtree::WalkLimits limits{c.nodes, c.depth, 100000, 4s};
            auto ahead = take(a11y, limits);
            auto slow = take(one_by_one, limits);
            ASSERT_TRUE(ahead && slow);
            const std::string label = "nodes " + std::to_string(c.nodes) + ", depth " + std::to_string(c.depth);
            EXPECT_EQ(ahead->title, slow->title) << label;
            EXPECT_EQ(ahead->truncated, slow->truncated) << label;
            EXPECT_EQ(tree_difference(*ahead->root, *slow->root, "root"), "")
                << label << "\nasking ahead:\n" << tree_dump(*ahead->root) << "one by one:\n" << tree_dump(*slow->root);
        }
        // The budgets cut it: pre-order's first nodes, flagged.
        auto three = take(a11y, axtree::WalkLimits{3, 150, 100000, 4s});
        ASSERT_TRUE(three);
        EXPECT_EQ(three->root->descendants().size(), std::min<std::size_t>(all, 3));
        EXPECT_EQ(three->truncated, all > 3);
        auto flat = take(a11y, axtree::WalkLimits{20000, 0, 100000, 4s});
        ASSERT_TRUE(flat);
        EXPECT_TRUE(flat->root->children.empty());
        EXPECT_TRUE(flat->truncated);
        auto late = take(a11y, axtree::WalkLimits{20000, 150, 100000, 0ms});
        ASSERT_TRUE(late);
        EXPECT_EQ(late->root->descendants().size(), 1u);
        EXPECT_TRUE(late->truncated);
    }
}
