// The window capture of a voice command on a real desktop: Chromium showing a
// web mail reply (the compose body focused, the subject in a labelled input,
// the quoted message in the body, the thread above it), served over HTTPS
// from loopback under the web mail host (Chromium is told the host is this
// process's server and to accept its test certificate), reached through the
// program's accessibility layer and its helper process, as in the program:
//
// - CommandWindowCapture/chromium: `axtree::macos::snapshot` of the focused
//   window with the capture's budgets (`command::capture_limits()`), then the
//   e-mail and chat readers over it (`command::read_email`,
//   `command::read_chat`). Every iteration checks that the reading is the
//   compose window of Gmail on the web, with its subject and one quoted
//   message. Aim: median at most 150 ms (the walk's own budget is 4 s).
//
// Run:
//   xvfb-run -a -s "-screen 0 1280x800x24" tests/support/with-atspi.sh
//       build/kelvor-bench --benchmark_filter=CommandWindowCapture
// Without a desktop or Chromium the row is skipped with the reason.
//
// Figures measured in a Debug tree (-O0), the helper built alike, on an
// 8-core machine shared with other builds, runs of 20 iterations:
//   CommandWindowCapture/chromium  median 61-66 ms, max 77-124 ms (load 0.6-0.8,
//                                  five runs); median 74-77 ms (load ~2, two
//                                  runs); 252 nodes, not truncated
//                                  (the 150 ms aim is met)
// The walk is one request to the helper, which asks the accessibility bus
// level by level: every question about a level's elements (role, states,
// name, description, attributes, children and their count, interfaces) goes
// out before the first answer is read, and the questions that depend on an
// answer (the text, a link's or a page's address, children asked one at a
// time where the list and the count disagree) as soon as it is read. The
// same window walked with one read per element (a request to the helper
// each, every read about nine bus round trips of ~0.13 ms that Chromium
// answers from no cache) took a median of 392-455 ms (load 3-12, five runs);
// asked one element at a time inside the helper alone, ~300 ms. Both walks
// give the same tree, whole and under node and depth budgets.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "axtree.h"
#include "command.h"
#include "platform/accessibility.h"
#include "platform/accessibility_status.h"
#include "platform/workspace.h"
#include "support/https_server.h"
#include "support/webmail_page.h"

extern char** environ;

namespace {

namespace ax = platform::accessibility;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


std::string helper_beside_us() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "kelvor-accessibility").string();
}

std::string scratch_dir() { return "/tmp/kelvor-command-bench-" + std::to_string(::getpid()); }

struct Browser {
    std::unique_ptr<testsupport::TestServer> site;
    pid_t pid = -1;
    std::string error;
};

void end_browser();

// Chromium on the mail page, started once.
Browser& browser() {
    static Browser b;
    static bool started = false;
    if (started) return b;
    started = true;
    std::atexit(end_browser);
    if (!std::getenv("DISPLAY")) {
        b.error = "no display";
        return b;
    }
    if (!std::getenv("KELVOR_ACCESSIBILITY_HELPER")) ::setenv("KELVOR_ACCESSIBILITY_HELPER", helper_beside_us().c_str(), 0);
    // As the program does at start: browsers show their trees only then.
    static platform::accessibility_status::ForTheRun status_on;
    if (!ax::system()->trusted()) {
        b.error = "no accessibility bus";
        return b;
    }
    b.site = std::make_unique<testsupport::TestServer>(testsupport::TestServer::Scheme::Https);
    b.site->route("GET", "/mail/u/0/", [](const testsupport::ServerRequest&) {
        testsupport::ServerResponse r;
        r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        r.body = testsupport::webmail_page(true);
        return r;
    });
    std::vector<std::string> args{"chromium",
                                  "--no-sandbox",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-gpu",
                                  "--password-store=basic",
                                  "--user-data-dir=" + scratch_dir() + "/chromium",
                                  "--window-position=0,0",
                                  "--window-size=1000,700",
                                  "--host-resolver-rules=MAP mail.google.com 127.0.0.1:" +
                                      std::to_string(b.site->port()),
                                  "--ignore-certificate-errors",
                                  "https://mail.google.com/mail/u/0/"};
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&b.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        b.pid = -1;
        b.error = "chromium did not start";
    }
    return b;
}

void end_browser() {
    Browser& b = browser();
    if (b.pid > 0) {
        ::kill(b.pid, SIGTERM);
        int status = 0;
        ::waitpid(b.pid, &status, 0);
        b.pid = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
}

// What the readers must find in the capture, or why they did not.
std::string judge(const axtree::WindowSnapshot& snap) {
    const auto reading = command::read_email(snap, std::nullopt);
    const auto* compose = std::get_if<command::ComposeContext>(&reading);
    if (!compose) return "no compose window was read";
    if (compose->client.id() != "gmail-web") return "the client is " + compose->client.id();
    if (compose->subject != "Re: Budget for Q1") return "the subject is \"" + compose->subject + "\"";
    if (compose->is_new) return "the reply was read as a new e-mail";
    if (compose->thread.size() != 1 || compose->thread[0].timestamp != "Mon, Jan 5, 2026 at 10:30 AM")
        return "the quoted message was not read";
    return {};
}

void BM_CommandWindowCapture(benchmark::State& state) {
    Browser& b = browser();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    auto a11y = ax::system();
    auto workspace = platform::workspace::make_x11();
    // The compose body focused in the front window, and a capture that
    // reads it as the reply it is (the page's tree comes some time after
    // the window).
    static std::string why;
    why = "Chromium's compose body was never focused";
    bool ready = false;
    const auto end = Clock::now() + 120s;
    for (int round = 0; Clock::now() < end && !ready; ++round) {
        if (workspace && round % 5 == 0) workspace->activate(b.pid);
        if (auto e = a11y->focused_element()) {
            auto role = a11y->role(*e);
            auto owner = a11y->pid_of(*e);
            if (role && *role == "AXTextArea" && owner && *owner == b.pid) {
                if (auto snap = axtree::macos::snapshot(b.pid, command::capture_limits())) {
                    why = judge(*snap);
                    ready = why.empty();
                }
            }
        }
        if (!ready) std::this_thread::sleep_for(200ms);
    }
    if (!ready) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<double> times;
    std::size_t nodes = 0;
    bool truncated = false;
    const char* failed = nullptr;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto snap = axtree::macos::snapshot(b.pid, command::capture_limits());
        if (!snap) {
            failed = "no window was captured";
            break;
        }
        why = judge(*snap);
        (void)command::read_chat(*snap, std::nullopt);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!why.empty()) {
            failed = why.c_str();
            break;
        }
        nodes = snap->root ? snap->root->descendants().size() : 0;
        truncated = snap->truncated;
    }
    if (failed) {
        state.SkipWithError(failed);
        return;
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["truncated"] = truncated ? 1 : 0;
}

BENCHMARK(BM_CommandWindowCapture)->Name("CommandWindowCapture/chromium")->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
