// The accessibility layer against real applications on a virtual display
// with the accessibility bus: the keyboard worker pastes through the real
// clipboard into a GTK entry and a WebKitGTK textarea, and AT-SPI reads the
// field back with the caret after the text, in UTF-16 units.
#include <gtest/gtest.h>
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
#include <string>
#include <thread>
#include <vector>

#include "clipboard.h"
#include "keyboard.h"
#include "platform/accessibility.h"
#include "platform/workspace.h"
#include "textunits.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ax = platform::accessibility;

// The fixture application, ended with the test.
class FieldApp {
public:
    explicit FieldApp(const std::string& mode) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv{const_cast<char*>(KELVOR_TEXT_FIELD_APP), const_cast<char*>(mode.c_str()), nullptr};
        if (::posix_spawn(&pid_, KELVOR_TEXT_FIELD_APP, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
    }
    ~FieldApp() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    int pid() const { return pid_; }
    bool wait_ready(std::chrono::milliseconds limit) {
        std::string got;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end && got.find("ready") == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[64];
                const ssize_t n = ::read(out_, buf, sizeof buf);
                if (n <= 0) return false;
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        return got.find("ready") != std::string::npos;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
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

void paste_and_read_back(const std::string& mode, std::chrono::milliseconds startup) {
    FieldApp app(mode);
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(app.wait_ready(startup)) << "the " << mode << " application did not come up";
    auto a11y = ax::make_atspi();
    ASSERT_TRUE(a11y->trusted()) << "no accessibility bus";

    // The field, found as the desktop's focused element of that application.
    ax::Element field;
    std::string last_seen = "nothing focused";
    ASSERT_TRUE(wait_until(
        [&] {
            auto e = a11y->focused_element();
            if (!e) return false;
            auto pid = a11y->pid_of(*e);
            auto role = a11y->role(*e);
            last_seen = "pid " + std::to_string(pid.value_or(-1)) + ", role " + role.value_or("?");
            if (!pid || *pid != app.pid() || !role || (*role != "AXTextField" && *role != "AXTextArea")) return false;
            field = *e;
            return true;
        },
        startup))
        << "no focused text field of the application; last seen: " << last_seen;
    // Its window is the application's, also from inside the web process.
    auto window = a11y->window_of(field);
    ASSERT_TRUE(window);
    EXPECT_EQ(a11y->title(*window).value_or("?"), mode == "webkit" ? "Web field" : "Text field");

    // The workspace names the same application as the one in front.
    auto workspace = platform::workspace::make_x11();
    ASSERT_TRUE(workspace);
    auto front = workspace->frontmost();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, app.pid());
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

}  // namespace

TEST(AtspiGui, PasteIntoAGtkEntryReadsBackWithTheCaretAfterIt) { paste_and_read_back("gtk", 10s); }

// The page's textarea lives in the web process: its focus is found by
// walking through the web view and the plug that embed that process's tree
// (they report no states) and the focused scroll pane that is never showing.
TEST(AtspiGui, PasteIntoAWebKitTextareaReadsBackWithTheCaretAfterIt) { paste_and_read_back("webkit", 60s); }
