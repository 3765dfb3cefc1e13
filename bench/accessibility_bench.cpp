// Accessibility on a real desktop, with GTK's main loop running in this
// process as it runs in the program: the focus capture of a dictation's
// start (the focused field saved, the anchor around its caret read) and the
// writer's steps at the caret (caret read, selection set, text read back),
// in a GTK editor (mousepad) and in Chromium with a <textarea>; and the
// correction follower's work for one key press in a 5000-character mousepad
// field (aim: median at most 5 ms, so typing never lags); and whole
// dictations into a GTK 4 editor (gnome-text-editor) beside a GTK 3 one
// (mousepad), stop to text and the calls the GTK 4 editor is asked (figures
// in docs/testing.md). Every call goes through the program's accessibility
// backend to its helper.
//
// Needs a display and the accessibility bus; the applications are started
// here and ended at exit:
//   xvfb-run -a -s "-screen 0 1280x800x24" tests/support/with-atspi.sh
//       build/kelvor-bench --benchmark_filter=Accessibility
// Counters (ms): median_ms and max_ms of one step. Without a desktop, or
// without the application, the row is skipped with the reason.
//
// The follower's key: one request to the helper reads the field's text and
// selection and tells whether the field still holds the focus (the element
// found focused last time is believed while no focus event has come, it
// still says it is focused and its window's active state is unchanged;
// else the desktop is walked); the text is read again after the selection
// so that a key landing in between is never half seen. Measured in a
// Release tree on a loaded 8-core machine (load 7-13), seven runs: median
// 0.78-1.33 ms (aim met), max 4.1-23 ms.
// Before, with the desktop walked at every key and text and selection asked
// apart (Debug tree): median 7.2-9.7 ms.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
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
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "auth.h"
#include "axcaret.h"
#include "config.h"
#include "correction.h"
#include "finalize/pipeline.h"
#include "keyboard.h"
#include "latency.h"
#include "platform/accessibility.h"
#include "platform/accessibility_status.h"
#include "platform/headless.h"
#include "platform/keystore.h"
#include "platform/workspace.h"
#include "secret.h"
#include "stt/engine.h"
#include "stt/manager.h"
#include "support/bus_call_counter.h"
#include "support/fake_keystore.h"
#include "support/temp_home.h"
#include "textunits.h"

extern char** environ;

namespace {

namespace ax = platform::accessibility;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// GTK's main loop on a thread of its own, with one window of ours.
void start_gtk_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::promise<void> ready;
        auto started = ready.get_future();
        std::thread([&ready] {
            if (!gtk_init_check(nullptr, nullptr)) {
                ready.set_value();
                return;
            }
            GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
            gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
            gtk_window_move(GTK_WINDOW(win), 0, 0);
            gtk_container_add(GTK_CONTAINER(win), gtk_label_new("beside"));
            gtk_widget_show_all(win);
            g_idle_add(
                +[](gpointer p) -> gboolean {
                    static_cast<std::promise<void>*>(p)->set_value();
                    return G_SOURCE_REMOVE;
                },
                &ready);
            gtk_main();
        }).detach();
        started.wait();
    });
}

struct Target {
    pid_t pid = -1;
    std::string error;
};

std::map<std::string, Target>& targets() {
    static std::map<std::string, Target> t;
    return t;
}

void end_targets() {
    for (auto& [name, t] : targets()) {
        if (t.pid <= 0) continue;
        ::kill(t.pid, SIGTERM);
        int status = 0;
        ::waitpid(t.pid, &status, 0);
        t.pid = -1;
        t.error = name + " was ended for the next application";
    }
}

std::string helper_beside_us() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "kelvor-accessibility").string();
}

// Starts `name` once, waits for its text field to be the focused element.
const Target& target(const std::string& name) {
    auto& all = targets();
    if (auto it = all.find(name); it != all.end()) return it->second;
    // One application at a time: the field found focused is the new one's.
    end_targets();
    Target& t = all[name];
    static bool hooked = false;
    if (!hooked) {
        std::atexit(end_targets);
        hooked = true;
    }
    if (!std::getenv("DISPLAY")) {
        t.error = "no display";
        return t;
    }
    if (!std::getenv("KELVOR_ACCESSIBILITY_HELPER")) ::setenv("KELVOR_ACCESSIBILITY_HELPER", helper_beside_us().c_str(), 0);
    start_gtk_once();
    // As the program does at start: browsers show their trees only then.
    static platform::accessibility_status::ForTheRun status_on;
    auto a11y = ax::system();
    if (!a11y->trusted()) {
        t.error = "no accessibility bus";
        return t;
    }
    const std::string dir = "/tmp/kelvor-ax-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::vector<std::string> args;
    if (name == "mousepad") {
        args = {"mousepad", "--disable-server"};
    } else if (name == "gnome-text-editor") {
        // GTK 4; its GL renderer does not start on a virtual display.
        ::setenv("GSK_RENDERER", "cairo", 1);
        args = {"gnome-text-editor", "--standalone", "--ignore-session"};
    } else {
        std::ofstream(dir + "/page.html") << "<html><body><textarea id=t autofocus rows=6 cols=60></textarea></body></html>";
        args = {"chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--user-data-dir=" + dir + "/chromium",
                "--window-position=200,100", "--window-size=900,600", "--app=file://" + dir + "/page.html"};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&t.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        t.pid = -1;
        t.error = name + " did not start";
        return t;
    }
    // Its window comes to the front (a test desktop may have no window
    // manager) and the text field in it becomes the focused element.
    auto workspace = platform::workspace::make_x11();
    std::string seen = "nothing focused";
    const auto end = Clock::now() + 60s;
    for (int round = 0; Clock::now() < end; ++round) {
        if (workspace && round % 5 == 0) workspace->activate(t.pid);
        if (auto e = a11y->focused_element()) {
            auto role = a11y->role(*e);
            auto pid = a11y->pid_of(*e);
            seen = "pid " + std::to_string(pid.value_or(-1)) + ", role " + role.value_or("?");
            if (role && (*role == "AXTextArea" || *role == "AXTextField")) return t;
        }
        std::this_thread::sleep_for(100ms);
    }
    t.error = name + ": no focused text field within 60 s (last seen: " + seen + ")";
    return t;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void report(benchmark::State& state, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters["median_ms"] = v[v.size() / 2];
    state.counters["max_ms"] = v.back();
}

// The focus capture of a dictation's start: the focused field saved and
// the anchor around its caret read.
void BM_AccessibilityFocusCapture(benchmark::State& state, const char* app) {
    const Target& t = target(app);
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto field = axcaret::macos::save_field();
        auto anchor = axcaret::macos::read_anchor(8, 8);
        times.push_back(ms_between(t0, Clock::now()));
        if (!field) {
            auto a11y = ax::system();
            auto e = a11y->focused_element();
            static std::string why;
            why = "no focused field at iteration " + std::to_string(times.size()) + " (focused: " +
                  (e ? a11y->role(*e).value_or("?") + " of pid " + std::to_string(a11y->pid_of(*e).value_or(-1))
                     : "none, error " + std::to_string(static_cast<int>(e.error()))) +
                  ")";
            state.SkipWithError(why.c_str());
            return;
        }
        benchmark::DoNotOptimize(anchor);
    }
    report(state, times);
}

// One of the writer's steps at the caret: 0 caret read, 1 selection set,
// 2 text read back.
void BM_AccessibilityWriterStep(benchmark::State& state, const char* app) {
    const Target& t = target(app);
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    auto field = axcaret::macos::save_field();
    if (!field) {
        state.SkipWithError("no focused field");
        return;
    }
    const auto step = state.range(0);
    state.SetLabel(step == 0 ? "caret read" : step == 1 ? "selection set" : "text read back");
    ax::system()->set_selected_text(field, u"Hello there, this is dictated text.");
    std::vector<double> times;
    int64_t at = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (step == 0) {
            benchmark::DoNotOptimize(axcaret::macos::selected_range_of(field));
        } else if (step == 1) {
            benchmark::DoNotOptimize(axcaret::macos::set_selected_range(field, at, 0, "bench"));
            at = (at + 7) % 30;
        } else {
            benchmark::DoNotOptimize(axcaret::macos::read_full_text(field));
        }
        times.push_back(ms_between(t0, Clock::now()));
    }
    report(state, times);
}

// Words of `n` characters in all.
std::string prose(std::size_t n, unsigned seed) {
    static const char* words[] = {"their", "going", "home", "after", "the", "long", "meeting", "with", "Sam", "today"};
    std::string out;
    while (out.size() < n) {
        out += words[seed % 10];
        out += ' ';
        seed = seed * 1103515245u + 12345u;
    }
    out.resize(n);
    return out;
}

// The correction follower's work for one key press in a 5000-character
// field (aim: median at most 5 ms, so typing never lags): the focus check,
// the field's text and selection read through the helper, and the key judged
// against the followed dictation. A dictation is followed as finalization
// has it followed after it landed; then a letter is typed inside it and
// erased again, alternately. Each key reaches the field first (through the
// accessibility layer, not timed), then the follower's thread is sent the
// key and timed until it has handled it.
void BM_AccessibilityCorrectionFollowerKey(benchmark::State& state, const char* app) {
    const Target& t = target(app);
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    auto field = axcaret::macos::save_field();
    if (!field) {
        state.SkipWithError("no focused field");
        return;
    }
    auto a11y = ax::system();
    const std::string dictation = "their going home";
    const std::string text = prose(5000 - dictation.size() - 1, 3) + " " + dictation;
    const auto end = static_cast<int64_t>(text.size());
    // The field holds the text alone, the caret after the dictation.
    const auto old = axcaret::macos::read_full_units(field);
    axcaret::macos::set_selected_range(field, 0, old ? int64_t(old->size()) : 0, "bench");
    a11y->set_selected_text(field, textunits::to_utf16(text));
    axcaret::macos::set_selected_range(field, end, 0, "bench");
    const auto now = axcaret::macos::read_full_text(field);
    if (!now || *now != text) {
        state.SkipWithError("the field did not take the text");
        return;
    }

    using namespace std::chrono_literals;
    correction::live::reset_for_tests();
    correction::live::set_timing_for_tests({60s, 120s, 2s});  // no judging on a pause
    auto wait_handled = [](uint64_t before) {
        const auto limit = Clock::now() + 10s;
        while (correction::live::handled_for_tests() <= before)
            if (Clock::now() > limit) return false;
            else std::this_thread::yield();
        return true;
    };
    const auto tracked = correction::live::handled_for_tests();
    correction::track(true, field, dictation, "en", std::string("org.xfce.mousepad"), "https://platform.invalid",
                      secret::SecretString("t"));
    if (!wait_handled(tracked) || !correction::live::following_for_tests()) {
        state.SkipWithError("the dictation was not followed");
        correction::live::reset_for_tests();
        correction::live::set_timing_for_tests({});
        return;
    }
    const int64_t at = end - 3;  // inside the dictation's last word
    std::vector<double> times;
    auto press = [&](uint8_t kind, std::size_t printable) {
        const auto before = correction::live::handled_for_tests();
        const auto t0 = Clock::now();
        correction::live::key(kind, printable, correction::Clock::now());
        const bool handled = wait_handled(before);
        times.push_back(ms_between(t0, Clock::now()));
        return handled && correction::live::following_for_tests();
    };
    const char* failed = nullptr;
    for (auto _ : state) {
        // A letter typed at the caret...
        axcaret::macos::set_selected_range(field, at, 0, "bench");
        a11y->set_selected_text(field, u"x");
        axcaret::macos::set_selected_range(field, at + 1, 0, "bench");
        if (times.empty() && axcaret::macos::read_full_text(field) != text.substr(0, at) + "x" + text.substr(at)) {
            failed = "the typed letter did not land in the field";
            break;
        }
        if (!press(0, 1)) {
            failed = "the follower stopped following after a typed letter";
            break;
        }
        // ...and erased again.
        axcaret::macos::set_selected_range(field, at, 1, "bench");
        a11y->set_selected_text(field, u"");
        axcaret::macos::set_selected_range(field, at, 0, "bench");
        if (!press(1, 0)) {
            failed = "the follower stopped following after an erase";
            break;
        }
    }
    correction::forget();  // nothing is judged or sent
    if (!failed && axcaret::macos::read_full_text(field) != text) failed = "the letters typed were not all erased";
    correction::live::reset_for_tests();
    correction::live::set_timing_for_tests({});
    if (failed) {
        state.SkipWithError(failed);
        return;
    }
    state.SetItemsProcessed(int64_t(times.size()));
    report(state, times);
}

// ---- A whole dictation on the real desktop ---------------------------------

// An engine that has the transcript ready the moment it is asked.
class InstantEngine : public stt::SttEngine {
public:
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string&,
                                                     const stt::StyleContext&) const override {
        return stt::TranscriptionResult{"the report is ready for review", std::nullopt, std::nullopt};
    }
    std::string cleanup(const std::string& text, const std::string&) const override { return text; }
};

// The program around one dictation, in this process: its state on a
// headless application, a fresh HOME, the real keyboard worker (XTest), the
// real clipboard and workspace, accessibility through the helper, and a
// speech engine that answers at once.
struct DictationProgram {
    testsupport::TempHome home;
    std::shared_ptr<testsupport::FakeKeyStore> keystore = std::make_shared<testsupport::FakeKeyStore>();
    platform::framework::HeadlessApp app{platform::framework::Context{}, platform::framework::Callbacks{}};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();

    DictationProgram() {
        platform::keystore::set_system_for_tests(keystore);
        latency::reset_for_tests();
        stt::manager::set_factory_for_tests([](const config::AppConfig&) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
            return std::unique_ptr<stt::SttEngine>(new InstantEngine());
        });
        state->settings = config::load_config();
        state->settings.mode = config::AppMode::Local;
        state->settings.sttBackend = config::SttBackend::Whisper;
        state->settings.model = "ggml-small";
        state->auth = auth::AuthState::create();
        app.manage<app::AppState>(state);
        keyboard::cgevent_pid::resolve_paste_key();
        state->keyboard = std::make_shared<const keyboard::KeyboardHandle>(keyboard::KeyboardHandle::create());
    }
    ~DictationProgram() {
        state->keyboard.reset();
        stt::manager::set_factory_for_tests(nullptr);
        stt::manager::drop_engine(*state);
        platform::keystore::set_system_for_tests(nullptr);
    }

    // The start's focus contract, as the first tap captures it: the focused
    // field and the anchor around its caret, its selection, the caret.
    void start(uint64_t id, int pid) {
        auto field = axcaret::macos::save_field();
        auto anchor = field ? axcaret::macos::read_anchor(field, 8, 8) : axcaret::macos::read_anchor(8, 8);
        std::optional<axcaret::CaretView> view;
        if (field) view = axcaret::macos::read_caret_view(field, 0, 0);
        std::optional<std::string> selection;
        if (view) selection = axcaret::selected_text_in(*view);
        std::optional<axcaret::Range> range;
        if (view) {
            range = view->selection;
        } else if (auto focused = axcaret::macos::focused_element()) {
            range = axcaret::macos::selected_range_of(focused);
        }
        state->session_id = id;
        {
            std::lock_guard l(state->session_config_mutex);
            state->session_config = std::make_pair(id, std::make_shared<const config::AppConfig>(state->settings_copy()));
        }
        state->target_pid = static_cast<uint32_t>(pid);
        {
            std::lock_guard l(state->saved_field_mutex);
            state->saved_field = field;
        }
        {
            std::lock_guard l(state->anchor_text_mutex);
            state->anchor_text = anchor;
        }
        {
            std::lock_guard l(state->selection_text_mutex);
            state->selection_text.reset();
            if (selection && !selection->empty()) state->selection_text = selection;
        }
        {
            std::lock_guard l(state->selected_range_mutex);
            state->selected_range = range ? std::optional(std::make_pair(range->location, range->length)) : std::nullopt;
        }
        latency::begin(id);
    }

    // The stop and the whole finalization; false when it failed.
    bool stop(uint64_t id) {
        latency::event_for(id, "manual_stop");
        auto guard = state->session_lock->try_lock_owned();
        if (!guard) return false;
        finalize::pipeline::set_audio_stop_for_tests([] { return std::vector<float>(24000, 0.3f); });
        auto result = finalize::pipeline::run(app, std::move(*guard), id);
        finalize::pipeline::set_audio_stop_for_tests(nullptr);
        return result.has_value();
    }

    // Stop to text written of the last trace (ms), or -1.
    double stop_to_text() {
        std::lock_guard l(state->traces_mutex);
        if (state->traces.empty()) return -1;
        const auto& t = state->traces.back();
        const auto ev = t.value("events", nlohmann::json::object());
        if (t.value("status", "") != "ok" || !ev.contains("manual_stop") || !ev.contains("text_written")) return -1;
        return static_cast<double>(ev["text_written"].get<int64_t>() - ev["manual_stop"].get<int64_t>());
    }
};

std::size_t occurrences(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// Whole dictations into the focused field of a real editor, GTK 4
// (gnome-text-editor) beside GTK 3 (mousepad): the start's focus capture,
// then the stop and the finalization as the program runs it (the write
// target brought back, the caret re-anchored, the text staged on the
// clipboard, one Ctrl+V through XTest, the field read back until the text
// shows, the clipboard given back), with an engine that answers at once.
// Counters: stop_to_text_median_ms and _max_ms (the trace's stop to
// "text_written"); for GTK 4, calls_median and calls_max (the accessibility
// calls the application was asked per dictation, counted by a monitor on
// the bus) and the median calls of the three methods asked most (all of
// them are printed). GTK 3's bridge answers over a direct connection of its
// own, which no bus monitor sees: its calls are not counted.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" tests/support/with-atspi.sh
//       build/kelvor-bench --benchmark_filter=AccessibilityDictation
void BM_AccessibilityDictation(benchmark::State& state, const char* app, bool count_calls) {
    const Target& t = target(app);
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    std::optional<testsupport::BusCallCounter> counter;
    if (count_calls) {
        counter.emplace(t.pid);
        if (!counter->error().empty()) {
            state.SkipWithError(counter->error().c_str());
            return;
        }
    }
    DictationProgram program;
    const std::string sentence = "the report is ready for review";
    std::vector<double> calls, stop_to_text;
    std::map<std::string, std::vector<double>> by_method;
    uint64_t id = 1000;
    const char* failed = nullptr;
    for (auto _ : state) {
        auto field = axcaret::macos::save_field();
        const std::size_t before = field ? occurrences(axcaret::macos::read_full_text(field).value_or(""), sentence) : 0;
        bool ok = true;
        if (counter) counter->take(&ok);
        program.start(++id, t.pid);
        if (!program.stop(id)) {
            failed = "a dictation failed";
            break;
        }
        std::map<std::string, uint64_t> counts;
        if (counter) counts = counter->take(&ok);
        if (!ok) {
            failed = "the bus monitor fell behind";
            break;
        }
        const double ms = program.stop_to_text();
        if (ms < 0 || !field ||
            occurrences(axcaret::macos::read_full_text(field).value_or(""), sentence) != before + 1) {
            failed = "the text was not written once at the caret";
            break;
        }
        stop_to_text.push_back(ms);
        calls.push_back(static_cast<double>(testsupport::BusCallCounter::total(counts)));
        for (const auto& [method, n] : counts) {
            auto& v = by_method[method];
            v.resize(calls.size() - 1, 0.0);  // 0 in the dictations before that asked none
            v.push_back(static_cast<double>(n));
        }
        // The user's clipboard comes back 600 ms after the write; the next
        // dictation starts after it, as a user's does.
        std::this_thread::sleep_for(1s);
    }
    if (failed) {
        state.SkipWithError(failed);
        return;
    }
    if (calls.empty()) return;
    auto median_of = [](std::vector<double> v) {
        v.resize(std::max(v.size(), std::size_t(1)), 0.0);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["stop_to_text_median_ms"] = median_of(stop_to_text);
    state.counters["stop_to_text_max_ms"] = *std::max_element(stop_to_text.begin(), stop_to_text.end());
    if (!counter) return;
    state.counters["calls_median"] = median_of(calls);
    state.counters["calls_max"] = *std::max_element(calls.begin(), calls.end());
    std::vector<std::pair<double, std::string>> most;
    for (auto& [method, v] : by_method) {
        v.resize(calls.size(), 0.0);
        most.emplace_back(median_of(v), method);
    }
    std::sort(most.rbegin(), most.rend());
    for (std::size_t i = 0; i < most.size() && i < 3; ++i) state.counters["calls_" + most[i].second] = most[i].first;
    std::string line;
    for (const auto& [n, method] : most) line += " " + method + "=" + std::to_string(static_cast<int>(n));
    std::printf("[calls] %s, median per dictation by method:%s\n", app, line.c_str());
    std::fflush(stdout);
}

}  // namespace

BENCHMARK_CAPTURE(BM_AccessibilityFocusCapture, mousepad, "mousepad")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_AccessibilityWriterStep, mousepad, "mousepad")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_AccessibilityCorrectionFollowerKey, mousepad, "mousepad")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_AccessibilityFocusCapture, chromium, "chromium")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_AccessibilityWriterStep, chromium, "chromium")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_AccessibilityDictation, gtk4_gnome_text_editor, "gnome-text-editor", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_AccessibilityDictation, gtk3_mousepad, "mousepad", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
