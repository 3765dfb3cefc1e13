// The selection chip on a real desktop (mousepad and Chromium with a
// <textarea>, both open, reached through the program's accessibility layer
// and its helper process, as in the program):
//
// - SelectionChipShow: the work of the watcher's tick that finds a
//   selection stable and shows the chip, until the chip's show step has run
//   on the main thread: the focused field, its selected text and range read,
//   the last character's screen box and the screen asked for, the chip's
//   point worked out, the show posted and drawn. The 400 ms stability wait
//   and the 250 ms between ticks are the watcher's design, not its cost: the
//   watcher's clock is a test clock here, moved on by 400 ms between the
//   tick that sees a new selection and the tick that is timed. Aim: median
//   at most 50 ms. The application framework is the headless one and the
//   chip is drawn into the recording panel kit (no pixels); the screen is a
//   fixed 1280 x 800 one.
// - SelectionWatcherIdleCpu: the watcher thread of `polish::live::start`
//   running for 10 s with the caret in a field and nothing selected. CPU
//   time of the watcher thread and, apart, of the accessibility helper
//   process that answers its questions (from /proc's schedstat), in percent
//   of one core. Aim: at most 1 %.
//
// Run:
//   xvfb-run -a -s "-screen 0 1280x800x24" tests/support/with-atspi.sh
//       build/kelvor-bench --benchmark_filter=Selection
// Without a desktop, or without the application, a row is skipped with the
// reason.
//
// Figures measured in a Debug tree (-O0), the helper built alike, on an
// 8-core machine shared with other builds (load 1-14), two to six runs:
//   SelectionChipShow/mousepad   median  6.5-12.0 ms, max  8.2-17.4 ms
//   SelectionChipShow/chromium   median  7.5-13.1 ms, max 11.6-19.9 ms
//                                (aim met)
//   SelectionWatcherIdleCpu/mousepad  watcher 0.24-0.36 %, helper 0.61-0.85 %
//   SelectionWatcherIdleCpu/chromium  watcher 0.26-0.36 %, helper 0.66-0.93 %
// The watcher thread itself stays well under 1 % of a core; with the
// helper's answers counted too (four questions a tick: focused field, its
// owner, selected text, selected range) the sum is 0.85-1.3 % in this Debug
// tree, the higher figures on the busier machine.
// Chromium works out its text's screen boxes only after an assistive tool
// has first asked for one: the first question about a field gets no box, so
// on the desktop the chip of a field's first selection comes one tick
// (250 ms) later. The bench asks once before it times anything.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "axcaret.h"
#include "platform/accessibility.h"
#include "platform/accessibility_status.h"
#include "platform/framework.h"
#include "platform/headless.h"
#include "platform/panels.h"
#include "platform/screens.h"
#include "platform/workspace.h"
#include "polish.h"

// Last: Xlib's macros (None, Success, ...) would rename our own names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

namespace ax = platform::accessibility;
namespace fw = platform::framework;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kText = "alpha beta gamma delta epsilon";

// The headless framework's main thread, the recording panel kit and a
// fixed screen, once for the process.
struct Host {
    fw::HeadlessApp app{fw::Context{}, fw::Callbacks{}};
    std::shared_ptr<platform::panels::RecordingKit> kit = std::make_shared<platform::panels::RecordingKit>();
    std::thread main;

    Host() {
        kit->primary = platform::panels::Rect{0, 0, 1280, 800};
        platform::panels::set_system(kit);
        platform::screens::set_system(std::make_shared<platform::screens::FixedScreens>(
            std::vector<platform::screens::Screen>{{0, 0, 1280, 800, 1}}));
        main = std::thread([this] { app.run(); });
    }
    // Whatever was posted to the main thread before this call has run.
    bool drain(std::chrono::milliseconds limit = 5s) {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        app.post_to_main([done] { done->set_value(); });
        return f.wait_for(limit) == std::future_status::ready;
    }
};

Host& host() {
    static auto* h = new Host;  // kept: the main thread runs until exit
    return *h;
}

struct Apps {
    std::map<std::string, pid_t> pids;
    std::string error;
};

void end_apps();
std::string scratch_dir();

std::string helper_beside_us() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "kelvor-accessibility").string();
}

Display* display() {
    static Display* d = XOpenDisplay(nullptr);
    return d;
}

void press(KeySym sym) {
    Display* d = display();
    const KeyCode code = XKeysymToKeycode(d, sym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(20ms);
}

// Both applications started, once; each holds `kText` in its field.
Apps& apps() {
    static Apps a;
    static bool started = false;
    if (started) return a;
    started = true;
    std::atexit(end_apps);
    if (!std::getenv("DISPLAY") || !display()) {
        a.error = "no display";
        return a;
    }
    if (!std::getenv("KELVOR_ACCESSIBILITY_HELPER")) ::setenv("KELVOR_ACCESSIBILITY_HELPER", helper_beside_us().c_str(), 0);
    // As the program does at start: browsers show their trees only then.
    static platform::accessibility_status::ForTheRun status_on;
    if (!ax::system()->trusted()) {
        a.error = "no accessibility bus";
        return a;
    }
    const std::string dir = scratch_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/page.html") << "<html><body><textarea id=t autofocus rows=6 cols=60></textarea></body></html>";
    const std::vector<std::pair<std::string, std::vector<std::string>>> all = {
        {"mousepad", {"mousepad", "--disable-server"}},
        {"chromium",
         {"chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
          "--user-data-dir=" + dir + "/chromium",
          "--window-position=200,100", "--window-size=900,600", "--app=file://" + dir + "/page.html"}}};
    for (const auto& [name, args] : all) {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& x : copy) argv.push_back(x.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            a.error = name + " did not start";
            return a;
        }
        a.pids[name] = pid;
    }
    return a;
}

std::string scratch_dir() { return "/tmp/kelvor-selection-bench-" + std::to_string(::getpid()); }

void end_apps() {
    for (auto& [name, pid] : apps().pids) {
        if (pid <= 0) continue;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
}

// `name`'s window to the front, its text field focused and holding `kText`
// with the caret at its end; the field, or the reason there is none.
std::pair<axcaret::Element, std::string> focus_field(const std::string& name) {
    Apps& a = apps();
    if (!a.error.empty()) return {nullptr, a.error};
    const pid_t pid = a.pids[name];
    auto a11y = ax::system();
    auto workspace = platform::workspace::make_x11();
    std::string seen = "nothing focused";
    bool found = false;
    const auto end = Clock::now() + 90s;
    for (int round = 0; Clock::now() < end && !found; ++round) {
        if (workspace && round % 5 == 0) workspace->activate(pid);
        if (auto e = a11y->focused_element()) {
            auto role = a11y->role(*e);
            auto owner = a11y->pid_of(*e);
            seen = "pid " + std::to_string(owner.value_or(-1)) + ", role " + role.value_or("?");
            found = role && (*role == "AXTextArea" || *role == "AXTextField") && owner && *owner == pid;
        }
        if (!found) std::this_thread::sleep_for(100ms);
    }
    auto field = found ? axcaret::macos::save_field() : nullptr;
    if (!field) return {nullptr, name + ": no focused text field within 90 s (last seen: " + seen + ")"};
    if (axcaret::macos::read_full_text(field).value_or("") != kText) {
        // Typed as a user types it (a browser's field takes no text from
        // the accessibility layer).
        press(XK_End);
        for (char c : kText) press(c == ' ' ? XK_space : static_cast<KeySym>(XK_a + (c - 'a')));
        const auto until = Clock::now() + 20s;
        while (axcaret::macos::read_full_text(field).value_or("") != kText && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        if (axcaret::macos::read_full_text(field).value_or("") != kText)
            return {nullptr, name + ": the field does not hold the typed text but \"" +
                                 axcaret::macos::read_full_text(field).value_or("<unreadable>") + "\""};
    }
    axcaret::macos::set_selected_range(field, static_cast<int64_t>(kText.size()), 0, "bench");
    return {field, {}};
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The watcher's tick that shows the chip for a selection found stable.
void BM_SelectionChipShow(benchmark::State& state, const char* app) {
    auto [field, error] = focus_field(app);
    if (!field) {
        state.SkipWithError(error.c_str());
        return;
    }
    Host& h = host();
    // The watcher's clock, moved on by hand.
    auto fake = std::make_shared<std::atomic<int64_t>>(0);
    polish::live::Timing timing;
    timing.now = [fake] { return Clock::time_point(std::chrono::milliseconds(fake->load())); };
    polish::live::set_timing_for_tests(timing);
    polish::live::Watcher watcher(h.app);
    // Chromium works out its text's boxes only once an assistive tool has
    // asked for one: the first question gets no box (the watcher's next
    // tick asks again). Asked here until it answers, outside the timing.
    {
        const auto until = Clock::now() + 10s;
        while (!axcaret::macos::bounds_for_range(field, 9, 1) && Clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    // Two selections of two words, taken in turn: each is new to the watcher.
    const std::pair<int64_t, int64_t> ranges[] = {{0, 10}, {6, 10}};
    std::vector<double> times;
    const char* failed = nullptr;
    size_t i = 0;
    for (auto _ : state) {
        const auto [location, length] = ranges[i++ % 2];
        axcaret::macos::set_selected_range(field, location, length, "bench");
        // A browser applies a selection a moment later.
        const auto until = Clock::now() + 5s;
        for (;;) {
            const auto now = axcaret::macos::selected_range_of(field);
            if (now && now->location == location && now->length == length) break;
            if (Clock::now() > until) {
                failed = "the field did not take the selection";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (failed) break;
        watcher.tick();  // the new selection, first seen now
        *fake += 400;
        const auto t0 = Clock::now();
        watcher.tick();
        if (!h.drain()) {
            failed = "the main thread did not run the chip's show";
            break;
        }
        times.push_back(ms_between(t0, Clock::now()));
        const auto shown = polish::live::chip_selection();
        if (!shown || shown->range.location != location || shown->range.length != length) {
            static std::string why;
            why = "the chip was not shown for the selection " + std::to_string(location) + "+" +
                  std::to_string(length) + " at iteration " + std::to_string(times.size()) +
                  (shown ? " but for " + std::to_string(shown->range.location) + "+" +
                               std::to_string(shown->range.length)
                         : std::string(" (no chip)"));
            failed = why.c_str();
            break;
        }
        const auto v = polish::live::chip::views();
        if (!v.panel || !platform::panels::panel_shown(*v.panel)) {
            failed = "the chip panel is not on screen";
            break;
        }
    }
    axcaret::macos::set_selected_range(field, static_cast<int64_t>(kText.size()), 0, "bench");
    watcher.tick();  // the chip goes with the selection
    (void)h.drain();
    polish::live::set_timing_for_tests({});
    if (failed) {
        state.SkipWithError(failed);
        return;
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
}

// CPU time (ns) of one thread or of a whole process, from schedstat.
int64_t schedstat_ns(const std::string& path) {
    std::ifstream in(path);
    int64_t ns = 0;
    in >> ns;
    return ns;
}

int64_t process_cpu_ns(pid_t pid) {
    int64_t sum = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec))
        sum += schedstat_ns(t.path().string() + "/schedstat");
    return sum;
}

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// The thread of this process named `name`; 0 when there is none.
pid_t thread_named(const std::string& name) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec))
        if (read_line(t.path().string() + "/comm") == name) return std::atoi(t.path().filename().c_str());
    return 0;
}

// The accessibility helper: a child process of this one.
pid_t helper_pid() {
    std::error_code ec;
    for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = read_line(p.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(kelvor-accessib") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char st;
        pid_t ppid = 0;
        rest >> st >> ppid;
        if (ppid == ::getpid()) return std::atoi(p.path().filename().c_str());
    }
    return 0;
}

// The watcher thread for 10 s, the caret in `app`'s field, nothing selected.
void BM_SelectionWatcherIdleCpu(benchmark::State& state, const char* app) {
    auto [field, error] = focus_field(app);
    if (!field) {
        state.SkipWithError(error.c_str());
        return;
    }
    Host& h = host();
    polish::live::start(h.app);
    std::this_thread::sleep_for(600ms);
    const pid_t watcher = thread_named("selection-watch");
    const pid_t helper = helper_pid();
    const char* failed = watcher == 0 ? "no watcher thread" : helper == 0 ? "no accessibility helper" : nullptr;
    double watcher_pct = 0, helper_pct = 0;
    for (auto _ : state) {
        if (failed) break;
        const std::string path = "/proc/self/task/" + std::to_string(watcher) + "/schedstat";
        const int64_t w0 = schedstat_ns(path), h0 = process_cpu_ns(helper);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(10s);
        const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        watcher_pct = 100.0 * double(schedstat_ns(path) - w0) / wall_ns;
        helper_pct = 100.0 * double(process_cpu_ns(helper) - h0) / wall_ns;
    }
    polish::live::stop();
    if (failed) {
        state.SkipWithError(failed);
        return;
    }
    if (polish::live::chip_selection()) {
        state.SkipWithError("a selection was seen: the field was not idle");
        return;
    }
    state.counters["watcher_cpu_pct"] = watcher_pct;
    state.counters["helper_cpu_pct"] = helper_pct;
}

}  // namespace

BENCHMARK_CAPTURE(BM_SelectionChipShow, mousepad, "mousepad")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);
BENCHMARK_CAPTURE(BM_SelectionChipShow, chromium, "chromium")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);
BENCHMARK_CAPTURE(BM_SelectionWatcherIdleCpu, mousepad, "mousepad")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SelectionWatcherIdleCpu, chromium, "chromium")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
