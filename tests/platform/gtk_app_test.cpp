// The desktop framework against a real display. The GtkAppGui cases run
// under xvfb-run (ctest label "gui"); they drive the running application
// from a second thread through the handle's thread-safe methods and read the
// pages back through WebKit.
#include "platform/gtk_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <set>
#include <string>

#include "support/gtk_probe.h"
#include "support/temp_home.h"

// X11 after everything else: its macros clash with C++ names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fw = platform::framework;
using fw::GtkApp;
using fw::Json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using namespace testsupport::gtk;

namespace {

fw::AssetResponse html(std::string body, std::string policy) {
    fw::AssetResponse r;
    r.content_type = "text/html";
    r.headers = {{"Content-Security-Policy", std::move(policy)}, {"Access-Control-Allow-Origin", "kelvor://localhost"}};
    r.body = std::move(body);
    return r;
}

// The page of the bridge test. Its own script comes from the page's origin
// (allowed); the inline script must be refused by the policy header.
constexpr const char* kBridgePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title><script src="/page.js"></script></head>
<body style="margin:0;background:#1e6fd9;height:100vh">
<div id="out" style="font:28px sans-serif;color:#fff;padding:24px">waiting</div>
<script>window.inlineRan = true;</script>
</body></html>)";

// settle turns an answer or a rejection into a plain object, so a refused command is recorded and
// the script goes on to the next one. until gives up after 500 rounds of 10 ms, about 5 seconds,
// so a lost event shows as a short list and not as a hang. After unlisten the script emits once
// more and pauses 200 ms, which gives a stray delivery time to land in events. window.results is
// set before "finished" is sent, because the driver reads it as soon as that command arrives.
constexpr const char* kBridgeScript = R"JS(
const K = window.__KELVOR_INTERNALS__;
const results = { violations: [] };
document.addEventListener("securitypolicyviolation", (e) => results.violations.push(e.violatedDirective));
async function settle(p) {
  try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: e }; }
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(test) {
  for (let i = 0; i < 500 && !test(); i++) await pause(10);
}
async function main() {
  results.ping = await settle(K.invoke("ping", { n: 1 }));
  results.objectError = await settle(K.invoke("fail_object", {}));
  results.stringError = await settle(K.invoke("fail_string"));
  results.refused = await settle(K.invoke("secret", {}));
  results.unknown = await settle(K.invoke("no_such_command", {}));
  results.dropped = await settle(K.invoke("drop", {}));
  results.late = await settle(K.invoke("later", {}));
  const bytes = await settle(K.invoke("bytes", {}));
  results.bytes = { ok: bytes.ok, arrayBuffer: bytes.value instanceof ArrayBuffer,
                    data: Array.from(new Uint8Array(bytes.value)) };
  results.echoBytes = await settle(K.invoke("echo_bytes", new Uint8Array([0, 7, 255])));

  const events = [];
  const handler = K.transformCallback((e) => events.push(e));
  results.handler = handler;
  results.eventId = await K.invoke("plugin:event|listen", { event: "tick", target: { kind: "Any" }, handler });
  await K.invoke("plugin:event|emit", { event: "tick", payload: { from: "page" } });
  await K.invoke("emit_native", {});
  await until(() => events.length >= 3);
  await K.invoke("plugin:event|unlisten", { event: "tick", eventId: results.eventId });
  await K.invoke("emit_native", {});
  await K.invoke("ping", { n: 0 });
  await pause(200);
  results.events = events;

  document.getElementById("out").textContent = "pong " + results.ping.value.pong;
  window.results = results;
  await K.invoke("finished", {});
}
document.addEventListener("DOMContentLoaded", main);
)JS";

class GtkAppGui : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The TempDir is static so that the folders
    // stay in place until the program ends, for all the tests that share them.
    static void SetUpTestSuite() {
        // WebKit's data and cache folders go to a folder of this run.
        static testsupport::TempDir data;
        ::setenv("XDG_DATA_HOME", (data.path() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (data.path() / "cache").c_str(), 1);
    }
    // A skip raised in SetUp also keeps the test body from running, so the bodies can count on a
    // display.
    void SetUp() override {
        if (!GtkApp::display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
    }

    // The snapshot check of the bridge test expects this 480 by 320 size, so change both together.
    static fw::WindowConfig window(std::string label, bool visible = true) {
        fw::WindowConfig w;
        w.label = std::move(label);
        w.title = "Tovira test";
        w.width = 480;
        w.height = 320;
        w.visible = visible;
        return w;
    }

    // Records run events for the assertions and runs the driver thread
    // from Ready on; the driver always ends by asking to exit.
    std::mutex mutex;
    // Filled through record() while the loop runs. The tests read it after run() has returned and
    // the driver is joined.
    std::vector<fw::RunEventKind> run_events;
    // Label and kind in order of arrival. The driver searches this list while callbacks still add
    // to it, which is why saw() and record() share the mutex.
    std::vector<std::pair<std::string, fw::WindowEventKind>> window_events;

    void record(fw::RunEventKind kind) {
        std::lock_guard lock(mutex);
        run_events.push_back(kind);
    }
    void record(const std::string& label, fw::WindowEventKind kind) {
        std::lock_guard lock(mutex);
        window_events.emplace_back(label, kind);
    }
    // Takes the lock for one search and lets it go, so the driver can poll it without holding up
    // the callbacks. It tells whether the event came at all, not when or how often.
    bool saw(const std::string& label, fw::WindowEventKind kind) {
        std::lock_guard lock(mutex);
        return std::find(window_events.begin(), window_events.end(), std::pair(label, kind)) != window_events.end();
    }
};

// The page's script does the calling and stores its findings in window.results. The native side
// answers through invoke, the driver reads the findings back once "finished" arrives, and the
// assertions run after the loop has ended and the threads are joined.
TEST_F(GtkAppGui, PageCallsCommandsUnderItsPolicyAndReceivesEvents) {
    // Guards both served and origins, which the serve and allowed callbacks fill.
    std::mutex served_mutex;
    std::vector<std::pair<std::string, std::string>> served;  // path, origin
    fw::Context context;
    context.product_name = "Tovira";
    context.windows = {window("main")};
    // Any path other than /page.js gets the HTML page, so an unexpected request is still answered
    // and shows up later as an extra entry in served.
    context.serve = [&](std::string_view path, std::string_view origin) {
        {
            std::lock_guard lock(served_mutex);
            served.emplace_back(path, origin);
        }
        if (path == "/page.js") {
            fw::AssetResponse r;
            r.content_type = "text/javascript";
            r.body = kBridgeScript;
            return r;
        }
        // Inline code is allowed for styles alone. The page's style attributes therefore work,
        // while its inline script breaks script-src and raises the violation that the script
        // records.
        return html(kBridgePage, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'");
    };
    std::set<std::string> origins;  // of the calls checked
    // Refuses the one key "secret". That command has no branch in invoke either, so the page's
    // error text tells the two refusals apart: "not allowed by ACL" comes from here, "not found"
    // from invoke returning false.
    context.allowed = [&](std::string_view, std::string_view key, std::string_view origin) {
        std::lock_guard lock(served_mutex);
        origins.emplace(origin);
        return key != "secret";
    };

    // Set in the invoke callback and polled by the driver thread, hence atomic.
    std::atomic<bool> finished{false};
    // Threads started by the "later" command. They must be joined before the vector goes away,
    // since destroying a joinable std::thread ends the program.
    std::vector<std::thread> workers;
    fw::Callbacks callbacks;
    // Returning true means the command was taken, even if its answer comes later or not at all.
    // Returning false makes the page's call fail as an unknown command.
    callbacks.invoke = [&](fw::AppHandle& app, fw::Invoke&& call) {
        const std::string& c = call.command;
        if (c == "ping") {
            // A missing "n" counts as 0. The page sends n = 1, so pong is 2, which also ends up as
            // "pong 2" in the page's text.
            call.responder.resolve({{"pong", call.args.value("n", 0) + 1}, {"window", call.window}});
        } else if (c == "fail_object") {
            call.responder.reject({{"kind", "device_limit"}, {"message", "too many"}});
        } else if (c == "fail_string") {
            call.responder.reject("plain text");
        } else if (c == "drop") {
            // Taken and dropped unanswered: the page still hears back.
        } else if (c == "later") {
            // The thread keeps its own copy of the responder, so it can answer after this callback
            // has returned and the call itself is gone.
            workers.emplace_back([r = call.responder]() mutable {
                std::this_thread::sleep_for(50ms);
                r.resolve("late");
            });
        } else if (c == "bytes") {
            call.responder.resolve_bytes({1, 2, 3, 0, 255});
        } else if (c == "echo_bytes") {
            // The page sends a Uint8Array here, which arrives in bytes_payload and not in args.
            // Echoed as JSON it becomes the number list [0, 7, 255]; the text "no bytes" would
            // show that the payload was lost.
            call.responder.resolve(call.bytes_payload ? Json(*call.bytes_payload) : Json("no bytes"));
        } else if (c == "emit_native") {
            // From another thread, to every page; from the main thread, to one window.
            std::thread([&app] { app.emit("tick", {{"k", 2}}); }).join();
            app.emit_to("main", "tick", {{"k", 3}});
            // The page has no listener for "other", so this event must not appear among the
            // recorded ones.
            app.emit("other", 1);
            call.responder.resolve(nullptr);
        } else if (c == "finished") {
            // Raised before the answer is sent, which is early enough because the page has already
            // stored its results.
            finished = true;
            call.responder.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    };
    callbacks.run_event = [&](fw::AppHandle&, fw::RunEvent& e) { record(e.kind); };

    // The callbacks hold references to the locals above. Those are declared before the app and so
    // outlive it.
    GtkApp app(std::move(context), std::move(callbacks));
    std::optional<Json> page;
    // The driver writes page and shot, and the test reads them after driver.join(), so they need
    // no lock.
    std::optional<Snapshot> shot;
    const std::string png = (std::filesystem::current_path() / "gtk_app_bridge.png").string();
    std::thread driver;
    // The driver starts once the loop runs.
    app.post_to_main([&] {
        driver = std::thread([&] {
            // Both outcomes lead on to request_exit below. Without that call a page that never
            // finishes would leave run() blocked.
            if (eventually([&] { return finished.load(); })) {
                if (auto text = evaluate(app, "main",
                                         "JSON.stringify({out: document.getElementById('out').textContent,"
                                         " inline: window.inlineRan === true, results: window.results})"))
                    page = Json::parse(*text);
                // Taken before the exit is requested, while the window still shows the page.
                shot = snapshot(app, "main", png);
            } else {
                // ADD_FAILURE records the failure and carries on, where a fatal assertion would
                // leave the lambda before it asks for the exit.
                ADD_FAILURE() << "the page never finished";
            }
            app.request_exit(0);
        });
    });
    // Blocks this thread until the driver's exit request has been handled, then returns the code
    // given there.
    EXPECT_EQ(app.run(), 0);
    driver.join();
    for (auto& w : workers) w.join();

    // Compares the whole list, so a repeated event or a different order fails as well.
    EXPECT_EQ(run_events, (std::vector{fw::RunEventKind::Ready, fw::RunEventKind::ExitRequested,
                                       fw::RunEventKind::Exit}));
    {
        std::lock_guard lock(served_mutex);
        // Every call is checked with the origin of the page that sent it.
        EXPECT_THAT(origins, ElementsAre("kelvor://localhost"));
        using Served = std::pair<std::string, std::string>;
        // The order of the two requests is left open but their number is not: a path served twice
        // or a third path fails.
        EXPECT_THAT(served, UnorderedElementsAre(Served("/index.html", "kelvor://localhost"),
                                                 Served("/page.js", "kelvor://localhost")));
    }
    // Fatal, because the lines below dereference page.
    ASSERT_TRUE(page) << "could not read the page back";
    const Json& r = page->at("results");
    EXPECT_EQ(page->at("out"), "pong 2");
    // The policy header reached the page: its inline script was refused.
    EXPECT_EQ(page->at("inline"), false);
    // Fatal, because the next line reads element 0.
    ASSERT_FALSE(r.at("violations").empty());
    // Compares the start only, since an engine may report the narrower directive script-src-elem.
    EXPECT_TRUE(r["violations"][0].get<std::string>().starts_with("script-src")) << r["violations"];

    // Pairs a field of the page's results with the exact JSON expected there. For settled calls
    // that includes the ok flag, so an answer of the wrong kind fails even if its content matches.
    struct Case {
        const char* key;
        Json expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"ping", {{"ok", true}, {"value", {{"pong", 2}, {"window", "main"}}}}},
             {"objectError", {{"ok", false}, {"error", {{"kind", "device_limit"}, {"message", "too many"}}}}},
             {"stringError", {{"ok", false}, {"error", "plain text"}}},
             {"refused", {{"ok", false}, {"error", "Command secret not allowed by ACL"}}},
             {"unknown", {{"ok", false}, {"error", "Command no_such_command not found"}}},
             {"dropped", {{"ok", false}, {"error", "the command ended without an answer"}}},
             {"late", {{"ok", true}, {"value", "late"}}},
             {"bytes", {{"ok", true}, {"arrayBuffer", true}, {"data", {1, 2, 3, 0, 255}}}},
             {"echoBytes", {{"ok", true}, {"value", {0, 7, 255}}}},
         })
        EXPECT_EQ(r.at(c.key), c.expected) << c.key;

    // The listener's id is its callback's; every delivery names both, and
    // nothing arrives after unlisten or for events nobody listens to.
    EXPECT_EQ(r.at("eventId"), r.at("handler"));
    // Builds a delivery as the page's handler should see it: event name, listener id and payload.
    auto event = [&](Json payload) { return Json{{"event", "tick"}, {"id", r["handler"]}, {"payload", payload}}; };
    // Three sources give three deliveries: the page's own emit, the one from another thread (k 2)
    // and the one to this window (k 3). The second emit_native sends the same payloads after
    // unlisten, so anything it delivered would make the list too long.
    EXPECT_THAT(r.at("events"), UnorderedElementsAre(event({{"from", "page"}}), event({{"k", 2}}), event({{"k", 3}})));

    ASSERT_TRUE(shot) << "no snapshot";
    EXPECT_TRUE(std::filesystem::file_size(png) > 0) << png;
    EXPECT_EQ(shot->width, 480);
    EXPECT_EQ(shot->height, 320);
    // The mask drops the top byte, so 0xff1e6fd9 compares as 0x1e6fd9. The text sits at the top of
    // the page, which leaves plain background at the centre.
    EXPECT_EQ(shot->centre & 0xffffff, 0x1e6fd9u) << std::hex << shot->centre << " (the page background)";
    std::cout << "snapshot: " << png << "\n";
}

// The page of the release test: its first load marks its session storage; a
// later load listens for "wake" a moment after it starts (as a page's screens
// do once they are drawn) and reports what it found.
constexpr const char* kReleasePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/release.js"></script></head><body>release</body></html>)";

// The mark in session storage tells the two loads apart. The first finds none, sets it and
// reports. The second finds it, waits 300 ms before listening, so that an event sent at once has
// to be held for it, and waits another 300 ms to collect what arrives.
constexpr const char* kReleaseScript = R"JS(
const K = window.__KELVOR_INTERNALS__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function main() {
  const mark = sessionStorage.getItem("mark");
  if (!mark) {
    sessionStorage.setItem("mark", "kept");
    await K.invoke("loaded", { first: true });
    return;
  }
  await pause(300);
  const events = [];
  const handler = K.transformCallback((e) => events.push(e.payload));
  await K.invoke("plugin:event|listen", { event: "wake", target: { kind: "Any" }, handler });
  await pause(300);
  await K.invoke("loaded", { first: false, mark, events });
}
document.addEventListener("DOMContentLoaded", main);
)JS";

// The driver takes the page through three states, shown, hidden and shown again, and notes
// page_released() in each. The page reports its two loads through the "loaded" command, and the
// second report carries the proof that session and event survived.
TEST_F(GtkAppGui, AHiddenPageIsReleasedAndComesBackWithItsSessionAndTheEventsSentMeanwhile) {
    fw::Context context;
    context.product_name = "Tovira";
    fw::WindowConfig main = window("main");
    // Short enough to keep the test quick; the 900 ms wait in the driver is chosen against it.
    main.release_hidden_page_after_ms = 300;
    context.windows = {main};
    context.serve = [&](std::string_view path, std::string_view) {
        if (path == "/release.js") {
            fw::AssetResponse r;
            r.content_type = "text/javascript";
            r.body = kReleaseScript;
            return r;
        }
        return html(kReleasePage, "default-src 'self'");
    };
    context.allowed = [](std::string_view, std::string_view, std::string_view) { return true; };

    std::mutex loads_mutex;
    // Arguments of the "loaded" calls in order of arrival, so index 0 is the first load and index
    // 1 the one after the release.
    std::vector<Json> loads;
    fw::Callbacks callbacks;
    callbacks.invoke = [&](fw::AppHandle&, fw::Invoke&& call) {
        if (call.command != "loaded") return false;
        {
            std::lock_guard lock(loads_mutex);
            loads.push_back(call.args);
        }
        call.responder.resolve(nullptr);
        return true;
    };
    // Locks for the read, since the driver polls it while invoke may be adding a report.
    auto load_count = [&] {
        std::lock_guard lock(loads_mutex);
        return loads.size();
    };

    GtkApp app(std::move(context), std::move(callbacks));
    // They stay empty if the driver stops early, and an empty optional equals neither true nor
    // false, so the checks after the run fail as they should.
    std::optional<bool> released_while_shown, released_when_hidden, released_after_show;
    std::thread driver;
    app.post_to_main([&] {
        driver = std::thread([&] {
            if (!eventually([&] { return load_count() == 1; })) {
                ADD_FAILURE() << "the page never loaded";
            } else {
                // Shown, the page stays however long it waits.
                std::this_thread::sleep_for(900ms);
                // 900 ms is three times the release delay, so a countdown that also ran for a
                // shown window would have ended by now.
                released_while_shown = app.page_released("main");
                app.hide_window("main");
                // The result is not used here: the next line reads the state again, and the check
                // after the run judges it.
                eventually([&] { return app.page_released("main") == true; });
                released_when_hidden = app.page_released("main");
                // Showing loads it again; an event sent at once waits for its listener.
                app.show_window("main");
                // Sent before the new page has had time to listen, so it reaches the page only if
                // it is kept until the listener is there.
                app.emit_to("main", "wake", {{"n", 1}});
                // Read straight after showing, so it checks that the page already counts as
                // present before it has reported its second load.
                released_after_show = app.page_released("main");
                if (!eventually([&] { return load_count() == 2; })) ADD_FAILURE() << "the page never came back";
            }
            app.request_exit(0);
        });
    });
    EXPECT_EQ(app.run(), 0);
    driver.join();

    EXPECT_EQ(released_while_shown, false);
    EXPECT_EQ(released_when_hidden, true);
    EXPECT_EQ(released_after_show, false);
    std::lock_guard lock(loads_mutex);
    // Fatal, because the next line reads loads[1].
    ASSERT_EQ(loads.size(), 2u);
    // The events list must hold the payload exactly once, so a lost event and a doubled one both
    // fail.
    EXPECT_EQ(loads[1], (Json{{"first", false}, {"mark", "kept"}, {"events", Json::array({{{"n", 1}}})}}));
}

// The main thread runs the loop and the callbacks, while the driver works the windows, closes
// them, hands over a second start and asks for two exits. The callbacks veto main's close and the
// first exit, which is what lets the later steps run.
TEST_F(GtkAppGui, WindowsCloseExitAndPolicyFollowTheCallbacks) {
    fw::Context context;
    context.windows = {window("main")};
    context.serve = [](std::string_view, std::string_view) {
        return html("<!doctype html><p>window</p>", "default-src 'self'");
    };
    context.allowed = [](std::string_view, std::string_view, std::string_view) { return true; };

    std::atomic<int> exit_requests{0};
    // Has no lock of its own: second_instance writes it on the main thread, and the driver looks
    // at it through on_main.
    std::vector<std::string> handed;
    fw::Callbacks callbacks;
    // The window from the context already exists when setup runs, so a second "main" is refused
    // here.
    callbacks.setup = [](fw::AppHandle& app) {
        // Starts hidden and off the taskbar. The driver relies on both, for the visibility checks
        // and for the activation policy.
        auto second = window("second", false);
        second.skip_taskbar = true;
        EXPECT_TRUE(app.create_window(second));
        EXPECT_FALSE(app.create_window(window("main"))) << "labels are unique";
    };
    callbacks.window_event = [&](fw::AppHandle&, const std::string& label, fw::WindowEvent& e) {
        record(label, e.kind);
        // Vetoes the close for main alone, so "second" goes through to Destroyed.
        if (label == "main" && e.kind == fw::WindowEventKind::CloseRequested) e.prevent_close();
    };
    callbacks.run_event = [&](fw::AppHandle&, fw::RunEvent& e) {
        record(e.kind);
        if (e.kind == fw::RunEventKind::ExitRequested) {
            ++exit_requests;
            e.exit->prevent();  // never honoured for the restart code
        }
    };
    callbacks.second_instance = [&](fw::AppHandle& app, std::vector<std::string> args, std::string cwd) {
        EXPECT_TRUE(app.on_main_thread());
        args.push_back(cwd);
        handed = args;
    };

    GtkApp app(std::move(context), std::move(callbacks));
    std::thread driver;
    app.post_to_main([&] {
        driver = std::thread([&] {
            EXPECT_FALSE(app.on_main_thread());
            // Window operations from another thread wait for the main thread.
            EXPECT_EQ(app.is_visible("main"), true);
            EXPECT_EQ(app.is_visible("second"), false);
            // An unknown label gives an empty optional, which keeps "no such window" apart from
            // "hidden".
            EXPECT_EQ(app.is_visible("nowhere"), std::nullopt);
            EXPECT_FALSE(app.show_window("nowhere"));
            EXPECT_TRUE(app.show_window("second"));
            EXPECT_EQ(app.is_visible("second"), true);
            EXPECT_TRUE(app.hide_window("second"));
            EXPECT_EQ(app.is_visible("second"), false);
            EXPECT_TRUE(app.set_zoom("main", 1.4));
            // GTK and WebKit objects belong to the main thread, so the driver reads them through
            // on_main.
            EXPECT_EQ(on_main(app, [&] { return webkit_web_view_get_zoom_level(app.web_view("main")); }), 1.4);
            EXPECT_TRUE(app.set_fullscreen("main", true));
            EXPECT_EQ(app.is_fullscreen("main"), true);
            EXPECT_TRUE(app.set_fullscreen("main", false));

            // Accessory: off the taskbar; Regular: back to each window's own setting.
            auto skips = [&] {
                return on_main(app, [&] {
                    return std::pair(gtk_window_get_skip_taskbar_hint(app.gtk_window("main")) != FALSE,
                                     gtk_window_get_skip_taskbar_hint(app.gtk_window("second")) != FALSE);
                });
            };
            // The pair is (main, second). It goes from (false, true) to (true, true) under
            // Accessory and back, which shows that second's own setting is not lost on the way.
            EXPECT_EQ(skips(), std::pair(false, true));
            app.set_activation_policy(fw::ActivationPolicy::Accessory);
            EXPECT_EQ(app.activation_policy(), fw::ActivationPolicy::Accessory);
            EXPECT_EQ(skips(), std::pair(true, true));
            app.set_activation_policy(fw::ActivationPolicy::Regular);
            EXPECT_EQ(skips(), std::pair(false, true));

            // The user closes both windows: main's close is prevented, second goes.
            on_main(app, [&] {
                gtk_window_close(app.gtk_window("main"));
                gtk_window_close(app.gtk_window("second"));
                // The value only gives on_main something to hand back.
                return true;
            });
            EXPECT_TRUE(eventually([&] { return saw("second", fw::WindowEventKind::Destroyed); }));
            EXPECT_TRUE(saw("main", fw::WindowEventKind::CloseRequested));
            EXPECT_FALSE(saw("main", fw::WindowEventKind::Destroyed));
            EXPECT_TRUE(app.window_exists("main"));
            EXPECT_FALSE(app.window_exists("second"));

            app.second_instance({"kelvor-voice-agent", "--again"}, "/somewhere");
            // An empty answer from on_main counts as "not yet", so the polling goes on.
            EXPECT_TRUE(eventually([&] { return on_main(app, [&] { return !handed.empty(); }).value_or(false); }));

            // A prevented exit keeps the loop running; the restart code cannot be prevented.
            app.request_exit(1);
            EXPECT_TRUE(eventually([&] { return exit_requests.load() == 1; }));
            // on_main needs a running loop to get its answer, so a reply proves that the loop
            // survived the exit request.
            EXPECT_EQ(on_main(app, [] { return true; }), true) << "the loop stopped after a prevented exit";
            app.request_exit(fw::kRestartCode);
        });
    });
    EXPECT_EQ(app.run(), fw::kRestartCode);
    driver.join();
    // One request with code 1, which was prevented, and one with the restart code, which was
    // reported but went ahead.
    EXPECT_EQ(exit_requests.load(), 2);
    EXPECT_EQ(handed, (std::vector<std::string>{"kelvor-voice-agent", "--again", "/somewhere"}));
    std::lock_guard lock(mutex);
    // Only the ends are checked, because the two exit requests lie between them.
    EXPECT_EQ(run_events.front(), fw::RunEventKind::Ready);
    EXPECT_EQ(run_events.back(), fw::RunEventKind::Exit);
}

// Global shortcuts are real X11 key grabs: the key combination typed
// anywhere on the display fires the handler once per press.
TEST_F(GtkAppGui, GlobalShortcutsFireOncePerPressOfTheExactCombination) {
    // Has no windows: the grabs are on the display, so the shortcuts must work without one.
    fw::Context context;
    context.serve = [](std::string_view, std::string_view) { return html("", "default-src 'self'"); };
    GtkApp app(std::move(context), {});
    std::atomic<int> fired{0};
    std::thread driver;

    // Types through an X connection of its own, as another program would. It runs on the driver
    // thread, and its caller asks for the exit afterwards whatever happened inside.
    auto script = [&] {
        Display* x = XOpenDisplay(nullptr);
        // A fatal assertion returns from this lambda alone, so the driver still reaches
        // request_exit.
        ASSERT_TRUE(x);
        auto key = [&](KeySym sym, bool down) {
            XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down ? True : False, CurrentTime);
        };
        // Modifiers go down before the key and come up after it, as in real typing. The first
        // XSync makes the server take the presses before the hold starts; without it they could
        // sit in the buffer until the release.
        auto type = [&](std::vector<KeySym> mods, KeySym k, std::chrono::milliseconds hold = 0ms) {
            for (auto m : mods) key(m, true);
            key(k, true);
            XSync(x, False);
            std::this_thread::sleep_for(hold);  // held long enough, the server repeats the key
            key(k, false);
            for (auto m : mods) key(m, false);
            XSync(x, False);
        };
        // The count once the typing has been handled (a press that must not
        // fire gets a short, fixed wait).
        auto settle = [&](int expected, bool fires) {
            if (fires) eventually([&] { return fired.load() >= expected; }, 5s);
            std::this_thread::sleep_for(200ms);  // nothing more may arrive
            return fired.load();
        };
        const std::string accel = "CommandOrControl+Shift+K";
        EXPECT_TRUE(app.register_shortcut(accel, [&] { ++fired; }));
        // The same accelerator cannot be registered twice, and the first handler stays in place,
        // as the next typing shows.
        EXPECT_FALSE(app.register_shortcut(accel, [] {}));
        EXPECT_EQ(app.registered_shortcuts(), std::vector<std::string>{accel});

        // 900 ms is meant to let key repeat set in; the count must still be 1.
        type({XK_Control_L, XK_Shift_L}, XK_k, 900ms);
        EXPECT_EQ(settle(1, true), 1);
        type({XK_Control_L}, XK_k);  // a different combination
        type({}, XK_k);
        // Passes false because the count is already 1: waiting for it would end at once and prove
        // nothing.
        EXPECT_EQ(settle(1, false), 1);
        key(XK_Num_Lock, true), key(XK_Num_Lock, false);  // lock keys do not matter
        type({XK_Control_L, XK_Shift_L}, XK_k);
        // Switches Num Lock back, so the typing below starts from the same lock state as before.
        key(XK_Num_Lock, true), key(XK_Num_Lock, false);
        XSync(x, False);
        EXPECT_EQ(settle(2, true), 2);

        EXPECT_TRUE(app.unregister_shortcut(accel));
        // The second call finds nothing to remove and says so.
        EXPECT_FALSE(app.unregister_shortcut(accel));
        EXPECT_TRUE(app.registered_shortcuts().empty());
        type({XK_Control_L, XK_Shift_L}, XK_k);
        EXPECT_EQ(settle(2, false), 2);

        // Held by another program, or no such key: not registered.
        XGrabKey(x, XKeysymToKeycode(x, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(x), False, GrabModeAsync,
                 GrabModeAsync);
        // Makes sure the server holds this grab before the app tries for the same keys on its own
        // connection.
        XSync(x, False);
        EXPECT_FALSE(app.register_shortcut("Control+Alt+J", [] {}));
        EXPECT_FALSE(app.register_shortcut("Control+NoSuchKey", [] {}));
        EXPECT_FALSE(app.register_shortcut("Hyper+K", [] {}));
        // The three failed attempts must leave no entry behind.
        EXPECT_TRUE(app.registered_shortcuts().empty());
        XCloseDisplay(x);
    };
    app.post_to_main([&] {
        driver = std::thread([&] {
            script();
            app.request_exit(0);
        });
    });
    EXPECT_EQ(app.run(), 0);
    driver.join();
}

// Without a display the program runs headless: run() says so and does
// nothing, and no callback runs.
TEST(GtkAppNoDisplay, RunReportsNoDisplayWithoutCallingBack) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Fatal, because with a display run() would start the loop and nothing here would end it.
    ASSERT_FALSE(GtkApp::display_available());
    fw::Context context;
    fw::WindowConfig main_window;
    main_window.label = "main";
    // A window is configured so that the early return is tested with something to open.
    context.windows = {main_window};
    bool called = false;
    fw::Callbacks callbacks;
    callbacks.setup = [&](fw::AppHandle&) { called = true; };
    callbacks.run_event = [&](fw::AppHandle&, fw::RunEvent&) { called = true; };
    GtkApp app(std::move(context), std::move(callbacks));
    // kNoDisplay is a return value of run() itself, as no exit was asked for.
    EXPECT_EQ(app.run(), GtkApp::kNoDisplay);
    EXPECT_FALSE(called);
}

}  // namespace

// The driver starts before run(), so its first calls may come before the loop does. Nothing but
// the "quit" pick asks for the exit, so that pick has to reach menu_event for run() to return.
TEST_F(GtkAppGui, TheMenuBarItemShowsItsMenuAndReportsPicks) {
    // Written by menu_event on the main thread and read after run() and the join.
    std::vector<std::string> picked;
    fw::Callbacks callbacks;
    callbacks.menu_event = [&](fw::AppHandle& app, const std::string& id) {
        EXPECT_TRUE(app.on_main_thread());
        picked.push_back(id);
        if (id == "quit") app.request_exit(0);
    };
    GtkApp app(fw::Context{}, callbacks);
    fw::StatusItem item;
    item.tooltip = "Tovira";
    item.icon_png = {};  // no icon: the tooltip and menu still work
    auto mode = fw::MenuItem::make("mode", "Mode");
    // Having a submenu makes "mode" a parent and not a choice, which is why picking it fails below
    // while its child can be picked.
    mode.submenu = {fw::MenuItem::make("mode-cloud", "Cloud")};
    mode.submenu[0].checked = true;
    item.menu = {fw::MenuItem::make("open", "Open Tovira"), fw::MenuItem::separator_item(), mode,
                 fw::MenuItem::make("quit", "Quit")};
    std::thread driver([&] {
        app.set_status_item(item);
        // Replaced whole, twice, while the loop runs.
        app.set_status_item(item);
        EXPECT_TRUE(app.pick_menu_item("mode-cloud"));
        // A refused pick must not reach menu_event either; the final list has no "mode" in it.
        EXPECT_FALSE(app.pick_menu_item("mode"));
        EXPECT_TRUE(app.pick_menu_item("quit"));
    });
    EXPECT_EQ(app.run(), 0);
    driver.join();
    EXPECT_EQ(picked, (std::vector<std::string>{"mode-cloud", "quit"}));
}
