// The summary of a selection, in process: the simulated desktop with its
// keys and clipboard, the fake platform, a headless application whose main
// loop runs on a thread of the test, and the panel recorded (its buttons
// clicked as a person would, on the main thread).
#include "summarize.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app.h"
#include "app_session.h"
#include "auth.h"
#include "platform/panels.h"
#include "popup.h"
#include "support/auth_env.h"
#include "support/eventually.h"
#include "support/writer_faults.h"
#include "textunits.h"

using namespace std::chrono_literals;

namespace summarize_test {

namespace live = summarize::live;
using testsupport::eventually;
using testsupport::FakePlatform;
using testsupport::ServerResponse;
using testsupport::writer::Desk;
using testsupport::writer::kPid;
using Json = nlohmann::json;

namespace {

const std::string kPath = "/v1/summarize-selection";
const std::string kSomeText = "Select some text to summarize.";
const std::string kMore = "Select more text to summarize.";
const std::string kLess = "Select less text to summarize.";
// The escape is the typographic apostrophe; a straight one would not compare equal to the panel's
// text.
const std::string kOffline = "Couldn\u2019t reach Tovira. Check your connection.";
const std::string kFailed = "Couldn\u2019t summarize this.";

// Null or any other type reads as false, where get<bool>() alone would throw. A "hidden" property
// that is not a boolean therefore counts as shown.
bool flag(const Json& j) { return j.is_boolean() && j.get<bool>(); }

// What the panel shows, read on the main thread.
struct Look {
    // While this is false there is no panel, and the other fields keep their defaults.
    bool exists = false;
    std::string body;
    bool up = false;  // ordered in and opaque
    bool spinner = false, copy = false, replace = false;
    Json frame;
};

}  // namespace

// Runs the summary on the test's thread while the application's loop runs on a second one, so the
// panel is read and clicked through tasks posted to that loop. A test has to call start() before
// anything else here: SetUp only replaces the process-wide parts and leaves the desk, the state
// and the loop absent.
class Summary : public ::testing::Test {
protected:
    void SetUp() override {
        // The live state belongs to the process, not to the fixture, so it is reset both here and
        // in TearDown to keep one test's panel or running flag out of the next.
        live::reset_for_tests();
        previous_kit = platform::panels::system();
        platform::panels::set_system(kit);
        // A fixed 1440 by 900 screen keeps the panel's placement independent of the machine that
        // runs the test.
        popup::set_active_screen_frame([](int) { return std::optional<popup::Rect>(popup::Rect{0, 0, 1440, 900}); });
        // Timers are recorded instead of started, so no test waits for real time; they run when
        // fire_timers() is called. The lock lets one thread schedule while another drains the
        // list.
        live::panel::set_message_timer_for_tests([this](std::chrono::milliseconds delay, std::function<void()> fn) {
            std::lock_guard lock(mutex);
            timers.push_back({delay, std::move(fn)});
        });
    }
    void TearDown() override {
        // The wait comes first, while the main loop still runs, because unfinished work may need
        // that loop. Only after the loop has been joined are the hooks and the kit taken away from
        // under it.
        EXPECT_TRUE(live::wait_idle_for_tests(10s));
        // False when start() was never called. A thread that is still joinable when destroyed
        // would end the whole process.
        if (main_loop.joinable()) {
            env.app.request_exit(0);
            main_loop.join();
        }
        live::reset_for_tests();
        // Undoes summarize::install(), which one of the tests calls.
        app::session_hooks().summarize_from_shortcut = nullptr;
        popup::set_active_screen_frame(nullptr);
        platform::panels::set_system(previous_kit);
    }

    // A signed-in account (unless told otherwise), the desk with its editor
    // field, the application state and the main loop.
    void start(bool signed_in = true, std::u16string field = u"Dear team, the plan is ready.") {
        // The token is kept so that a test can compare it with the Authorization header that was
        // sent.
        if (signed_in) token = env.seed_session("ann@example.com", true);
        auth_state = auth::AuthState::create();
        desk.emplace(std::move(field));
        state = std::make_shared<app::AppState>();
        state->auth = auth_state;
        // This value has to turn up as "language" in the request body.
        state->settings.language = "de";
        state->keyboard = std::make_shared<const keyboard::KeyboardHandle>(*desk->keyboard);
        env.app.manage(state);
        // Started last, so that the loop's thread begins after the state it works with is complete
        // and managed.
        main_loop = std::thread([this] { env.app.run(); });
    }

    // Runs f on the main loop and hands back its result, or its exception, through a future. The
    // task sits in a shared_ptr because packaged_task can only be moved, while the posted lambda
    // should be copyable. Callers may capture locals by reference, since get() does not return
    // before f has run. Never call this from the loop's own thread: it would wait for a task that
    // cannot start until it returns.
    template <class F>
    auto on_main(F f) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        env.app.post_to_main([task] { (*task)(); });
        EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
        return result.get();
    }

    Look look() {
        // One task reads everything, so the fields describe the same moment and no other task of
        // the loop can change the panel in between.
        return on_main([] {
            Look l;
            auto parts = live::panel::parts();
            if (!parts) return l;
            l.exists = true;
            l.body = parts->body->get("text").get<std::string>();
            // Both conditions are needed: a panel that is still ordered in but partly or fully
            // faded does not count as up.
            l.up = flag(parts->panel->get("visible")) && parts->panel->get("alpha") == 1.0;
            l.spinner = !flag(parts->spinner->get("hidden")) && flag(parts->spinner->get("animating"));
            l.copy = !flag(parts->copy->get("hidden"));
            l.replace = !flag(parts->replace->get("hidden"));
            l.frame = parts->panel->get("frame");
            return l;
        });
    }

    // The button is chosen by pointer to member, for example &live::panel::Parts::copy. The click
    // itself happens on the main loop, but the wait for its effects stays on the test's thread, so
    // the loop is free to run whatever the click posts.
    void click(std::shared_ptr<platform::panels::View> live::panel::Parts::*button) {
        on_main([button] {
            auto parts = live::panel::parts();
            ASSERT_TRUE(parts);
            ((*parts).*button)->click();
        });
        ASSERT_TRUE(live::wait_idle_for_tests(10s));
    }

    // A selection of `text` in the desk's editor (no context), editable.
    live::Picked picked(std::string text) {
        live::Picked p;
        p.editable = true;
        p.app = "org.example.Editor";
        p.name = "Editor";
        p.pid = kPid;
        p.text = std::move(text);
        // The range counts UTF-16 units, not bytes: "é" is two bytes in the string but one unit
        // here.
        p.range = {0, static_cast<int64_t>(textunits::utf16_length(p.text))};
        return p;
    }

    // Tests read the panel and the request count straight after this call, so they depend on the
    // run being over when it returns.
    void run(live::Picked p) { live::run(env.app, std::move(p)); }

    // Counts from the start of the test, so a test with several runs compares differences.
    size_t sent() const { return env.platform.count(kPath); }

    // Runs the message timers scheduled so far, oldest first.
    std::vector<std::chrono::milliseconds> fire_timers() {
        // The list is swapped out under the lock and the callbacks run after it is released. A
        // callback that schedules another timer can then take the lock, and its timer waits for
        // the next call. The returned delays let a test check what was scheduled.
        std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
        {
            std::lock_guard lock(mutex);
            due.swap(timers);
        }
        std::vector<std::chrono::milliseconds> delays;
        for (auto& [delay, fn] : due) {
            delays.push_back(delay);
            fn();
        }
        return delays;
    }

    // Declared first and so destroyed last: the desk, the state and the other members below are
    // gone before the environment is.
    testsupport::AuthEnv env;
    std::shared_ptr<platform::panels::RecordingKit> kit = std::make_shared<platform::panels::RecordingKit>();
    std::shared_ptr<platform::panels::Kit> previous_kit;
    std::string token;
    std::shared_ptr<auth::AuthState> auth_state;
    std::optional<Desk> desk;
    std::shared_ptr<app::AppState> state;
    std::thread main_loop;
    std::mutex mutex;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
};

// Every way a run can end, with what is sent and what the panel says.
TEST_F(Summary, EachOutcomeShowsItsSentenceAndSendsOnlyWhatIsAllowed) {
    // One fixture serves all the cases, so what a case leaves behind, such as the stored answer,
    // the request count and the timers, has to be replaced, subtracted or drained in the loop.
    start();
    // 60000 characters of two bytes each pass; one more does not.
    std::string at_limit;
    for (int i = 0; i < 60000; ++i) at_limit += "\u00e9";
    struct Case {
        const char* name;
        std::string text;
        std::optional<ServerResponse> reply;  // none: the platform's default answer
        std::optional<Json> answer;
        bool sends;
        std::string shown;  // the panel's body
        bool summary;       // the buttons show
        const char* outcome;
    };
    // "empty" carries a summary too, which shows that the reason wins over it. In "controls" the
    // NUL, the escape byte, both backspaces and U+202E are dropped and "\r\n" becomes "\n"; "[0m"
    // stays, because only the escape byte before it is a control character. The NUL is appended as
    // a char, since a literal passed to std::string would end there.
    const Case cases[] = {
        {"blank", " \n\t\u00a0", std::nullopt, std::nullopt, false, kSomeText, false, "nothing_selected"},
        {"60000 characters", at_limit, std::nullopt, std::nullopt, true, "A short summary.", true, "summary"},
        {"60001 characters", at_limit + "e", std::nullopt, std::nullopt, false, kLess, false, "too_long"},
        {"413", "some words", ServerResponse::json("{}", 413), std::nullopt, true, kLess, false, "too_long"},
        {"500", "some words", FakePlatform::server_error(500), std::nullopt, true, kFailed, false, "failed"},
        {"too short", "some words", std::nullopt, Json{{"reason", "too_short"}}, true, kMore, false, "too_short"},
        {"empty", "some words", std::nullopt, Json{{"reason", "empty"}, {"summary", "x"}}, true, kFailed, false,
         "failed"},
        {"blank summary", "some words", std::nullopt, Json{{"summary", "   "}}, true, kFailed, false, "failed"},
        {"no summary", "some words", std::nullopt, Json{{"summary", 3}}, true, kFailed, false, "failed"},
        {"not JSON", "some words", ServerResponse::text("<html>ok</html>"), std::nullopt, true, kFailed, false,
         "failed"},
        {"trimmed", "some words", std::nullopt, Json{{"summary", "\n  The gist, trimmed.  \n"}}, true,
         "The gist, trimmed.", true, "summary"},
        {"controls", "some words", std::nullopt,
         Json{{"summary", std::string("The") + '\0' + " gist\x1b[0m\b\b.\u202E\r\nNext"}}, true, "The gist[0m.\nNext",
         true, "summary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply) env.platform.fail_next("POST", kPath, *c.reply);
        // Set for every case, so that an answer given to an earlier case does not carry over to
        // one that names none.
        env.platform.set_tool_answer(kPath, c.answer.value_or(Json{{"summary", "A short summary."}}));
        const size_t before = sent();
        run(picked(c.text));
        EXPECT_EQ(sent() - before, c.sends ? 1u : 0u);
        const Look l = look();
        EXPECT_EQ(l.body, c.shown);
        EXPECT_TRUE(l.up);
        EXPECT_FALSE(l.spinner);
        EXPECT_EQ(l.copy, c.summary);
        EXPECT_EQ(l.replace, c.summary);
        // The stored summary and the two buttons go together: a message leaves neither.
        EXPECT_EQ(live::shown_summary().has_value(), c.summary);
        EXPECT_TRUE(env.logs.contains(logging::Level::Info, std::string("[summarize] outcome ") + c.outcome));
        // A run has to release this flag on every outcome; while it is set, the shortcut is
        // refused.
        EXPECT_FALSE(live::SUMMARY_RUNNING.load());
        // A message hides itself after 3 s; a summary stays.
        const auto delays = fire_timers();
        EXPECT_EQ(delays, c.summary ? std::vector<std::chrono::milliseconds>{}
                                    : std::vector<std::chrono::milliseconds>{3000ms});
        // Running the timer is what takes a message down. A summary scheduled none, so it is still
        // up when the next case begins.
        EXPECT_EQ(look().up, c.summary);
    }
    // The text goes whole and untrimmed.
    auto requests = env.platform.tool_requests(kPath);
    // The first request is the one with 60000 characters, because the blank case before it sends
    // nothing.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].body["text"], at_limit);
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[summarize] /v1/summarize-selection HTTP 413"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[summarize] unreadable /v1/summarize-selection body: "));
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[summarize] an answer with no summary"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[summarize] nothing to summarize"));
}

TEST_F(Summary, SignedOutNothingIsSent) {
    start(/*signed_in=*/false);
    run(picked("some words"));
    // The panel shows the general failure sentence; that the bearer is missing appears only in the
    // log.
    EXPECT_EQ(look().body, kFailed);
    EXPECT_EQ(sent(), 0u);
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[summarize] no bearer \u2014 not sent"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[summarize] outcome failed"));
}

TEST_F(Summary, AnUnreachablePlatformIsOffline) {
    start();
    // Changed after start(), so there is a valid session and the run gets as far as connecting. A
    // refused connection has its own sentence and outcome, apart from those of an HTTP error.
    auth::set_server_url_for_tests("https://127.0.0.1:" + std::to_string(testsupport::dead_port()));
    run(picked("some words"));
    EXPECT_EQ(look().body, kOffline);
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[summarize] /v1/summarize-selection failed: "));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[summarize] outcome offline"));
}

// The body's keys in order, the context cut to 1000 characters on each side,
// the language setting and the bearer.
TEST_F(Summary, TheRequestCarriesTheSelectionItsContextAndItsApplication) {
    start();
    live::Picked p = picked("the middle");
    // The cut keeps the text nearest to the selection. Of 1500 characters before it the last 1000
    // remain, all "b"; of 1500 after it the first 1000 remain, all "c".
    p.before = std::string(500, 'a') + std::string(1000, 'b');
    p.after = std::string(1000, 'c') + std::string(500, 'd');
    // Passes a copy, because p is used again below to build the expected body.
    run(p);
    auto requests = env.platform.tool_requests(kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authorization.value_or(""), "Bearer " + token);
    const Json expected_app = {{"id", "org.example.Editor"}, {"name", "Editor"}, {"platform", "macos"}};
    const auto body = live::request_body(p, "de");
    // Compared as text, because the order of the keys is part of the check: ordered_json keeps the
    // order written here, while plain Json sorts its keys and would hide a difference.
    EXPECT_EQ(body.dump(), nlohmann::ordered_json::parse(
                               R"({"app":)" + expected_app.dump() + R"(,"context":{"after":")" +
                               std::string(1000, 'c') + R"(","before":")" + std::string(1000, 'b') +
                               R"("},"language":"de","length":"short","text":"the middle"})")
                               .dump());
    // Both sides are plain Json here, so this compares the content that arrived and not its order.
    EXPECT_EQ(requests[0].body, Json::parse(body.dump()));

    // No application: no "app" key.
    p.app.reset();
    EXPECT_FALSE(live::request_body(p, "en").contains("app"));
}

// Close while "Summarizing…" is up: the panel goes and the answer that
// arrives afterwards is not shown.
TEST_F(Summary, CloseWhileLoadingDropsTheLateAnswer) {
    start();
    std::promise<Look> while_loading;
    // Called before the platform answers, which holds the run in its loading state while the panel
    // is inspected and closed. The locals captured by reference outlive the call, since run() is
    // still waiting for the answer.
    env.platform.before("POST", kPath, [&](const testsupport::ServerRequest&) {
        while_loading.set_value(look());
        // Clicks directly and not through click(), which would also wait for idle; the run cannot
        // finish before this hook returns.
        on_main([] { live::panel::parts()->close->click(); });
    });
    run(picked("some words"));
    const Look loading = while_loading.get_future().get();
    EXPECT_EQ(loading.body, "Summarizing\u2026");
    EXPECT_TRUE(loading.spinner);
    EXPECT_FALSE(loading.copy);
    // Closing does not take the request back: it had already been sent.
    EXPECT_EQ(sent(), 1u);

    const Look after = look();
    EXPECT_FALSE(after.up);
    // The old text shows that the late answer was not even written into the hidden panel.
    EXPECT_EQ(after.body, "Summarizing\u2026");
    EXPECT_FALSE(live::shown_summary());
    // Closing sets the generation to zero, as a successful Copy does too.
    EXPECT_EQ(live::PANEL_GENERATION.load(), 0u);
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[summarize] outcome closed"));
    EXPECT_FALSE(env.logs.contains(logging::Level::Info, "[summarize] outcome summary"));
    EXPECT_FALSE(live::SUMMARY_RUNNING.load());
}

TEST_F(Summary, AMessagesTimerLeavesANewerSummaryUp) {
    start();
    // The blank selection leaves a recorded timer of 3000 ms. It runs only after a summary has
    // taken over the panel, so its callback has to notice that its own message is gone instead of
    // hiding whatever is up.
    run(picked("   "));
    ASSERT_EQ(look().body, kSomeText);
    run(picked("some words"));
    ASSERT_EQ(look().body, "A short summary.");
    fire_timers();  // the message's 3 s are over
    const Look l = look();
    EXPECT_TRUE(l.up);
    EXPECT_EQ(l.body, "A short summary.");
    EXPECT_TRUE(l.copy);
}

// Copy puts the summary on the clipboard and hides the panel; a second
// press before the fade does nothing. A refused write says so.
TEST_F(Summary, CopyPutsTheSummaryOnTheClipboardOnce) {
    start();
    env.platform.set_tool_answer(kPath, {{"summary", "The plan is ready."}});
    run(picked("some words"));
    ASSERT_TRUE(look().copy);
    click(&live::panel::Parts::copy);
    EXPECT_EQ(desk->clipboard_text().value_or(""), "The plan is ready.");
    EXPECT_FALSE(look().up);
    EXPECT_EQ(live::PANEL_GENERATION.load(), 0u);

    using Item = platform::pasteboard::Item;
    // Changes the clipboard between the two presses. If the second press wrote again, the text
    // would be back to "The plan is ready." and the check below would fail.
    desk->keys->board->other_app_copies({Item{std::pair<std::string, std::string>{"UTF8_STRING", "copied since"}}});
    click(&live::panel::Parts::copy);
    EXPECT_EQ(desk->clipboard_text().value_or(""), "copied since");

    run(picked("some words"));
    // Armed for a single write, just before the press, so that it is this Copy that gets refused.
    desk->keys->board->fail_text_writes(1);
    click(&live::panel::Parts::copy);
    const Look l = look();
    EXPECT_EQ(l.body, "Couldn\u2019t copy the summary.");
    EXPECT_TRUE(l.up);
    // The panel has turned from a summary into a message, so the buttons go although it stays up.
    EXPECT_FALSE(l.copy);
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[summarize] the clipboard refused the summary"));
    EXPECT_EQ(desk->clipboard_text().value_or(""), "copied since");
}

// The shortcut in the editor: the selection with its field's text around
// it; Replace selection writes the summary over it. Once the selection has
// moved, the paste is refused.
TEST_F(Summary, ReplaceWritesTheSummaryOverTheSelection) {
    start(true, u"Intro. The plan is ready and the team agrees. Outro.");
    // The numbers are start and length: "Intro. " takes 7 units and the sentence up to its period
    // takes 38.
    desk->desktop->set_field(desk->field, {u"Intro. The plan is ready and the team agrees. Outro.", 7, 38});
    env.platform.set_tool_answer(kPath, {{"summary", "Plan ready."}});
    live::from_shortcut(env.app);
    const Look l = look();
    ASSERT_EQ(l.body, "Plan ready.");
    EXPECT_TRUE(l.copy);
    EXPECT_TRUE(l.replace);
    auto requests = env.platform.tool_requests(kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body["text"], "The plan is ready and the team agrees.");
    // The context keeps its spaces, so before, text and after join up to the field's exact value.
    EXPECT_EQ(requests[0].body["context"], Json({{"after", " Outro."}, {"before", "Intro. "}}));
    EXPECT_EQ(requests[0].body["app"]["id"], "org.example.Editor");

    click(&live::panel::Parts::replace);
    EXPECT_EQ(desk->value(), "Intro. Plan ready. Outro.");
    EXPECT_FALSE(look().up);

    // A second summary, then the user moves the selection.
    desk->desktop->set_field(desk->field, {u"Intro. Plan ready. Outro.", 7, 11});
    live::from_shortcut(env.app);
    ASSERT_TRUE(look().replace);
    // The summary was made for 11 units at 7, and the selection is now 5 units at 0. Writing at
    // either place would damage the text, so the field has to stay unchanged and the panel reports
    // it.
    desk->desktop->set_field(desk->field, {u"Intro. Plan ready. Outro.", 0, 5});
    click(&live::panel::Parts::replace);
    EXPECT_EQ(desk->value(), "Intro. Plan ready. Outro.");
    EXPECT_EQ(look().body, "Couldn\u2019t replace the selection.");
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[summarize] the replacement paste was refused"));
}

// A selection outside an editable field is summarized without Replace
// selection; with nothing selected at all the shortcut says so, and while a
// summary runs it does nothing.
TEST_F(Summary, TheShortcutReadsAReadOnlySelectionOrSaysNothingIsSelected) {
    start();
    // Sets the session hook that is called below in place of live::from_shortcut.
    summarize::install();
    const int reader = 6161;
    platform::workspace::RunningApp reader_app;
    reader_app.pid = reader;
    reader_app.bundle_id = "org.example.Reader";
    reader_app.name = "Reader";
    desk->desktop->launch(reader_app);
    auto window = desk->desktop->add_window(reader, "Article");
    platform::desktop_sim::ElementSpec page;
    page.role = "AXWebArea";
    page.value = u"A long article about plans.";
    // Neither the value nor the selected text can be set, which makes the selection read-only and
    // keeps Replace from being offered.
    page.value_settable = false;
    page.selected_text_settable = false;
    auto article = desk->desktop->add_element(window, page);
    // Start 2 and length 12 select "long article".
    desk->desktop->set_field(article, {u"A long article about plans.", 2, 12});
    desk->desktop->focus(article);
    desk->desktop->activate(reader);
    // The shortcut works on the application in front, so the test waits until the reader is there
    // before going on.
    ASSERT_TRUE(eventually([&] { return desk->desktop->front() && desk->desktop->front()->pid == reader; }));

    app::session_hooks().summarize_from_shortcut(env.app);
    // Polled, because the hook is not relied on to return only when the run is over; the direct
    // calls to live::from_shortcut are checked at once.
    ASSERT_TRUE(eventually([&] { return look().body == "A short summary."; }));
    Look l = look();
    EXPECT_TRUE(l.copy);
    EXPECT_FALSE(l.replace);
    auto requests = env.platform.tool_requests(kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body["text"], "long article");
    // Both sides are empty although the page has text around the selection: context is not sent
    // for this read-only element.
    EXPECT_EQ(requests[0].body["context"], Json({{"after", ""}, {"before", ""}}));
    EXPECT_EQ(requests[0].body["app"], Json({{"id", "org.example.Reader"}, {"name", "Reader"}, {"platform", "macos"}}));
    EXPECT_FALSE(live::shown_summary()->picked.editable);
    EXPECT_FALSE(live::shown_summary()->picked.field);
    // The summary can be visible before the flag is cleared. Without this wait, the next shortcut
    // could be refused as already running.
    ASSERT_TRUE(eventually([] { return !live::SUMMARY_RUNNING.load(); }));

    // Nothing with a text in focus: the sentence, and nothing sent.
    platform::desktop_sim::ElementSpec button;
    button.role = "AXButton";
    button.text = false;
    desk->desktop->focus(desk->desktop->add_element(window, button));
    live::from_shortcut(env.app);
    l = look();
    EXPECT_EQ(l.body, kSomeText);
    EXPECT_FALSE(l.copy);
    // The new message also discards the summary stored by the run before it.
    EXPECT_FALSE(live::shown_summary());
    EXPECT_EQ(sent(), 1u);
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[summarize] outcome nothing_selected"));

    // While a summary runs, the shortcut is refused with a log line alone.
    const uint64_t panel_generation = live::PANEL_GENERATION.load();
    // Set by hand to stand for a run in progress, and cleared again right after the call, since no
    // real run will do it.
    live::SUMMARY_RUNNING = true;
    live::from_shortcut(env.app);
    live::SUMMARY_RUNNING = false;
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[summarize] already running"));
    // An unchanged generation shows that the refused shortcut left the panel alone.
    EXPECT_EQ(live::PANEL_GENERATION.load(), panel_generation);
}

// A long summary is cut at its tenth line: the body never grows beyond 220
// points, and the buttons sit in their row under it.
TEST_F(Summary, ALongSummaryIsCutAtTheTenthLine) {
    start();
    std::string longer;
    // 80 times 16 characters make 1280, far more than ten lines hold at this width.
    for (int i = 0; i < 80; ++i) longer += "many words here ";
    env.platform.set_tool_answer(kPath, {{"summary", longer}});
    run(picked("some words"));
    // Copies the set of views once; each property is still read on the main loop.
    const auto parts = on_main([] { return *live::panel::parts(); });
    // Frames are arrays of x, y, width and height, so index 3 is a height and index 2 a width.
    const Json body = on_main([&] { return parts.body->get("frame"); });
    const Json panel = on_main([&] { return parts.panel->get("frame"); });
    EXPECT_EQ(on_main([&] { return parts.body->get("max_lines"); }), 10);
    // Ten lines of 18 points and the label's 4 points of inset.
    EXPECT_EQ(body[3].get<double>(), 10 * 18 + 4);
    EXPECT_EQ(panel[2], 400);
    // With a body of 184 points the card is 184 + 40 + 60 = 284 high, which puts the lower edge of
    // Copy at 272.
    EXPECT_EQ(panel[3].get<double>(), body[3].get<double>() + 40 + 60);
    const Json copy = on_main([&] { return parts.copy->get("frame"); });
    const Json replace = on_main([&] { return parts.replace->get("frame"); });
    EXPECT_EQ(copy[0], 16);
    // Replace follows Copy with a gap of 8 points, so its position depends on the width of Copy.
    EXPECT_EQ(replace[0].get<double>(), 16 + copy[2].get<double>() + 8);
    // Bottom row: 12 points above the card's lower edge (frames from the top).
    EXPECT_EQ(copy[1].get<double>() + copy[3].get<double>(), panel[3].get<double>() - 12);
    // A panel that cannot become key leaves the keyboard focus in the application whose selection
    // Replace writes to.
    EXPECT_EQ(on_main([&] { return parts.panel->get("can_become_key"); }), false);
    EXPECT_EQ(on_main([&] { return parts.copy->get("target_class"); }), "KelvorSummaryTarget");
}

}  // namespace summarize_test
