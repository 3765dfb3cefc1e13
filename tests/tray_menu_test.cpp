// The menu-bar item as a panel sees it: published on a private session bus,
// registered with a StatusNotifierWatcher of the test's own, its menu read
// and clicked through com.canonical.dbusmenu.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "app.h"
#include "app_session.h"
#include "hooks.h"
#include "platform/headless.h"
#include "platform/status_item.h"
#include "support/eventually.h"
#include "support/harness.h"
#include "support/settings_env.h"
#include "support/sni_watcher.h"
#include "tray.h"

namespace fw = platform::framework;
using testsupport::MenuEntry;
using testsupport::PanelClient;

namespace {

// One row of the menu as a person reads it: label, then what is off about it.
std::string menu_row(const MenuEntry& e) {
    // Separators return before any flag is read, so they compare equal to "---" whatever else they
    // carry. For other rows the suffixes come in a fixed order, which expected strings have to
    // follow: a disabled, unchecked Cloud row is "Cloud {disabled} [ ]".
    if (e.type == "separator") return "---";
    std::string s = e.label;
    if (!e.enabled) s += " {disabled}";
    if (!e.visible) s += " {hidden}";
    // A toggle state other than 1 reads as unchecked. A row that is no check mark gets no box at
    // all, so losing the toggle type shows up as a mismatch.
    if (e.toggle_type == "checkmark") s += e.toggle_state == 1 ? " [x]" : " [ ]";
    if (!e.children.empty()) s += " >";
    return s;
}

// Goes one level deep: a submenu shows up as " >" on its own row, and its contents are read by
// passing the submenu entry itself. Hidden rows and separators keep their place, so tests can
// address rows by index.
std::vector<std::string> menu_rows(const MenuEntry& parent) {
    std::vector<std::string> rows;
    for (const auto& c : parent.children) rows.push_back(menu_row(c));
    return rows;
}

// A headless application whose menu-bar item is published on a private bus
// with a watcher of the test's own.
class TrayDesk {
public:
    // With an email, the environment is built signed out and the session seeded here instead; the
    // auth state is created after the seeding, the same order the sign-in test uses.
    explicit TrayDesk(bool signed_in = false, const std::string& email = "") : env(signed_in && email.empty()) {
        if (!email.empty()) {
            env.seed_session(email, true);
            env.state->auth = auth::AuthState::create();
        }
        // The old value is copied into a string because setenv may invalidate the pointer getenv
        // returned. The destructor needs it to put the variable back.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) previous_xdg_ = old;
        ::setenv("XDG_CONFIG_HOME", (env.home.home() / ".config").c_str(), 1);
        // The tray's menu state belongs to the process, not to this object, so it is reset before
        // use and again in the destructor. Otherwise one test's menu could leak into the next.
        tray::reset_menu_for_tests();
        env.state->settings.mode = config::AppMode::Local;
        app.manage<app::AppState>(env.state);
        // The first argument is dropped, so events are told apart by name alone. The lock is
        // needed because the test thread reads the list while the application loop is running.
        app.set_event_observer([this](const std::optional<std::string>&, const std::string& event, const fw::Json& p) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(event, p);
        });
        hooks::slots().refresh_menu = tray::refresh_menu;
        // Watcher and tray are given the same private address, so the item is published where this
        // watcher listens and not on the desktop's own session bus.
        watcher = std::make_unique<testsupport::SniWatcher>(bus.address());
        tray::set_bus_address_for_tests(bus.address());
        // This thread becomes the application's main thread. It starts last, once state, observer,
        // hooks and bus address are in place, so the loop never runs against a half-built desk.
        loop_ = std::thread([this] { app.run(); });
    }
    // The order matters: the tray is closed while the loop still runs, then the loop is told to
    // exit and joined. The shared hooks are cleared after the join, when the loop thread can no
    // longer be inside one of them.
    ~TrayDesk() {
        tray::close_tray();
        app.request_exit(0);
        loop_.join();
        tray::set_bus_address_for_tests("");
        // Tests fill these hooks with lambdas that refer to their own local variables. Clearing
        // them keeps a later test from calling into a stack frame that is gone.
        tray::menu_neighbours() = {};
        app::session_hooks() = {};
        tray::reset_menu_for_tests();
        if (previous_xdg_) ::setenv("XDG_CONFIG_HOME", previous_xdg_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }

    // Creates the item on the main thread and opens the panel's view of it.
    void start() {
        // Fatal gtest assertions need a function returning void, so set-up that can fail lives
        // here and not in the constructor. The split also lets a test change settings or history
        // before the first menu is built.
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        ASSERT_TRUE(watcher->ready());
        // A default std::expected<void, …> already counts as success, so the wait's own result has
        // to be asserted first. Otherwise a timeout, where the lambda never ran, would look like a
        // created tray.
        std::expected<void, std::string> created;
        ASSERT_TRUE(fw::on_main_thread_sync(app, [&] { created = tray::create_tray(app); }, std::chrono::seconds(10)));
        ASSERT_TRUE(created) << created.error();
        // Registration is seen from two sides: the watcher learns of the item, and the tray learns
        // that it is registered. Both are awaited so that a test starts from a settled state.
        auto service = watcher->wait_for_item();
        ASSERT_TRUE(service);
        panel = std::make_unique<PanelClient>(bus.address(), *service);
        ASSERT_TRUE(testsupport::eventually([] { return tray::tray_registered(); }));
    }

    // If the layout can't be read, this records a test failure and returns an empty entry, so that
    // an empty optional is never dereferenced.
    MenuEntry menu(unsigned* revision = nullptr) {
        auto m = panel->layout(revision);
        EXPECT_TRUE(m);
        return m ? *m : MenuEntry{};
    }
    std::vector<std::string> rows() { return menu_rows(menu()); }
    // Waits until the menu's rows satisfy `pred`.
    template <class F>
    bool menu_becomes(F pred) {
        // The layout is read afresh on each try, since rebuilds arrive asynchronously. A failed
        // read counts as "not yet" here, whereas menu() reports it as a failure.
        return testsupport::eventually([&] {
            auto m = panel->layout();
            return m && pred(*m);
        });
    }
    // True means the panel's click was accepted, not that the item's action has finished, so
    // callers wait for the effect afterwards. False covers both an unknown label and a rejected
    // click.
    bool click(const std::string& label) {
        // The layout stays in a local variable because find() returns a pointer into it.
        auto m = menu();
        const MenuEntry* e = PanelClient::find(m, label);
        if (!e) return false;
        return panel->click(e->id);
    }
    // Rebuilds the menu as the program does after a change.
    void refresh() { tray::refresh_menu(app); }

    // Returns copies in the order of arrival, so index 0 is the first such event since the desk
    // was built. The list is never cleared; a test with several steps has to count on from what it
    // has already seen.
    std::vector<fw::Json> events_named(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::vector<fw::Json> out;
        for (auto& [e, p] : events_)
            if (e == name) out.push_back(p);
        return out;
    }

    // Members are destroyed in reverse order, so declaring the bus first keeps it alive until the
    // panel, the application and the watcher that use it are gone.
    testsupport::PrivateBus bus;
    testsupport::SettingsEnv env;
    std::unique_ptr<testsupport::SniWatcher> watcher;
    // The callbacks are needed when the application is constructed, hence the lambda called on the
    // spot. They route menu clicks to tray::on_menu_event, the same handler for each item.
    fw::HeadlessApp app{fw::Context{}, [] {
                            fw::Callbacks cb;
                            cb.menu_event = tray::on_menu_event;
                            return cb;
                        }()};
    std::unique_ptr<PanelClient> panel;

private:
    std::thread loop_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::pair<std::string, fw::Json>> events_;
    // Empty if the variable was not set at all; the destructor then unsets it, since an empty
    // value is not the same as no value.
    std::optional<std::string> previous_xdg_;
};

}  // namespace

TEST(TrayMenuBus, TheItemRegistersWithTheIdleIconTooltipAndAMenuThatOpensOnClick) {
    TrayDesk desk;
    desk.start();
    EXPECT_EQ(desk.panel->string_property("Id"), "kelvor-voice-agent");
    EXPECT_EQ(desk.panel->string_property("Title"), "Tovira");
    EXPECT_EQ(desk.panel->string_property("Status"), "Active");
    EXPECT_EQ(desk.panel->bool_property("ItemIsMenu"), true);
    EXPECT_EQ(desk.panel->menu_path(), "/MenuBar");
    EXPECT_EQ(desk.panel->tooltip(), "Tovira");
    auto icon = desk.panel->icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 44);
    EXPECT_EQ(icon->height, 44);
    // Four bytes per pixel: 44 × 44 × 4 = 7744.
    ASSERT_EQ(icon->argb.size(), 44u * 44u * 4u);
    // Some pixels are drawn, some are clear.
    int drawn = 0;
    // Each pixel starts with its alpha byte, so steps of 4 visit alpha alone and count the pixels
    // that are not fully clear. Of 1936 pixels, at least one must be drawn and at least one left
    // clear.
    for (size_t i = 0; i < icon->argb.size(); i += 4) drawn += icon->argb[i] > 0;
    EXPECT_GT(drawn, 0);
    EXPECT_LT(drawn, 44 * 44);

    // The state icons reach the panel: listening changes icon and tooltip.
    tray::set_state(desk.app, tray::Listening);
    // The tooltip is polled and the icon then read at once, as both belong to the same state. The
    // first icon was kept as a copy to compare with. The status row still reads "Ready"
    // afterwards: it follows the recording flag, as the next tests show, not set_state.
    EXPECT_TRUE(testsupport::eventually([&] { return desk.panel->tooltip() == "Tovira is listening"; }));
    auto listening = desk.panel->icon();
    ASSERT_TRUE(listening);
    EXPECT_NE(listening->argb, icon->argb);
    // …and the menu survives the icon change.
    EXPECT_EQ(desk.rows().front(), "Ready {disabled}");
}

TEST(TrayMenuBus, TheMenuTableSignedOutIdleOnThisMac) {
    TrayDesk desk;
    desk.start();
    // Other tests address rows by their position in this table, counting from 0 with separators
    // and hidden rows included: 3 is Command Mode, 10 Cloud, 12 "On this computer", 18 the
    // account, 20 "Open at Login". A row added or removed here shifts those indices too.
    const std::vector<std::string> expected = {
        "Ready {disabled}",
        "Start Dictation",
        "Stop Dictation {hidden}",
        "Command Mode [ ]",
        "Write Email…",
        "Meetings…",
        "Stop Meeting Recording {hidden}",
        "Meeting Helper…",
        "---",
        "Where dictation runs {disabled}",
        "Cloud {disabled} [ ]",
        "    Sign in to use Cloud. {disabled}",
        "On this computer [x]",
        "---",
        "Recent >",
        "---",
        "Open Tovira",
        "Settings…",
        "Signed out {disabled}",
        "---",
        "Open at Login [ ]",
        "---",
        "Copy Support Info",
        "---",
        "Delete Dictations and Recordings…",
        "---",
        "Tovira 1.0.0 {disabled}",
        "Quit Tovira",
    };
    const MenuEntry menu = desk.menu();
    EXPECT_EQ(menu_rows(menu), expected);
    // The pointers returned by find() lead into `menu`, which therefore has to outlive them.
    const MenuEntry* recent = PanelClient::find(menu, "Recent");
    ASSERT_TRUE(recent);
    EXPECT_EQ(menu_rows(*recent), std::vector<std::string>{"No dictations yet {disabled}"});
    const MenuEntry* settings = PanelClient::find(menu, "Settings…");
    ASSERT_TRUE(settings);
    // A shortcut is a list of key combinations, each itself a list of keys, hence the nested
    // vectors around a single combination.
    EXPECT_EQ(settings->shortcut, (std::vector<std::vector<std::string>>{{"Control", ","}}));
    const MenuEntry* quit = PanelClient::find(menu, "Quit Tovira");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->shortcut, (std::vector<std::vector<std::string>>{{"Control", "q"}}));
}

// The cases run in order on one desk and build on each other: what one sets stays set for the
// next. Each lists just the rows it is about, so a failure points at the state that caused it.
TEST(TrayMenuBus, EachStateChangesItsOwnRows) {
    TrayDesk desk(true);
    // Set before start(), so the menu is created in Cloud mode already; the first case has nothing
    // to apply.
    desk.env.state->settings.mode = config::AppMode::Cloud;
    desk.start();

    struct Case {
        const char* what;
        std::function<void()> apply;
        std::vector<std::pair<size_t, std::string>> rows;  // index -> row
    };
    bool command_mode = false, meeting = false;
    // Both hooks read the local flags by reference. A changed flag therefore appears in the menu
    // after the next rebuild, not by itself.
    app::session_hooks().command_mode_active = [&] { return command_mode; };
    tray::menu_neighbours().meeting_is_active = [&](fw::AppHandle&) { return meeting; };
    const Case cases[] = {
        {"signed in, Cloud", [] {},
         {{10, "Cloud [x]"},
          {11, "    Sign in to use Cloud. {disabled} {hidden}"},
          {12, "On this computer [ ]"},
          {18, "ana@example.com {disabled}"}}},
        {"recording",
         [&] { desk.env.state->recording->store(true); },
         {{0, "Listening… {disabled}"},
          {1, "Start Dictation {hidden}"},
          {2, "Stop Dictation"},
          {4, "Write Email… {disabled}"}}},
        {"stopped again",
         [&] { desk.env.state->recording->store(false); },
         {{0, "Ready {disabled}"}, {1, "Start Dictation"}, {2, "Stop Dictation {hidden}"}, {4, "Write Email…"}}},
        {"On this Mac",
         [&] {
             // The application thread may read the settings at the same time. The lock is released
             // when the lambda returns, before refresh() is called.
             std::lock_guard lock(desk.env.state->settings_mutex);
             desk.env.state->settings.mode = config::AppMode::Local;
         },
         {{10, "Cloud [ ]"}, {12, "On this computer [x]"}}},
        {"login item on",
         [] { testsupport::write_file(tray::launch_agent_path(), "[Desktop Entry]\n"); },
         {{20, "Open at Login [x]"}}},
        {"login item off",
         [] { std::filesystem::remove(tray::launch_agent_path()); },
         {{20, "Open at Login [ ]"}}},
        {"command mode on", [&] { command_mode = true; }, {{3, "Command Mode [x]"}}},
        {"a meeting records",
         [&] { meeting = true; },
         {{5, "Meetings… {hidden}"}, {6, "Stop Meeting Recording"}}},
    };
    for (const auto& c : cases) {
        c.apply();
        desk.refresh();
        // The size is checked before a row is compared, so a menu that is too short counts as not
        // ready instead of being read past its end. EXPECT lets the remaining cases run after a
        // failure.
        EXPECT_TRUE(desk.menu_becomes([&](const MenuEntry& m) {
            auto rows = menu_rows(m);
            for (auto& [i, row] : c.rows)
                if (i >= rows.size() || rows[i] != row) return false;
            return true;
        })) << c.what << ":\n"
            << testing::PrintToString(desk.rows());
    }
}

TEST(TrayMenuBus, RecentShowsTheNewestEightThenClearRecent) {
    TrayDesk desk;
    // Index 0 is the newest entry. Twenty are stored so that the limit of eight has something to
    // cut off, and they are added before start() so that the first menu holds them.
    for (int i = 0; i < 20; ++i) desk.env.state->history.push_back("text " + std::to_string(i));
    // One character over the limit: 61 letters are shown as 60 and an ellipsis.
    desk.env.state->history[0] = std::string(61, 'a');
    desk.start();
    const MenuEntry menu = desk.menu();
    const MenuEntry* recent = PanelClient::find(menu, "Recent");
    ASSERT_TRUE(recent);
    // Eleven rows in all: the heading, the shortened entry, "text 1" to "text 7", a separator and
    // the clear item.
    std::vector<std::string> expected = {"Click to copy {disabled}", std::string(60, 'a') + "…"};
    for (int i = 1; i < 8; ++i) expected.push_back("text " + std::to_string(i));
    expected.push_back("---");
    expected.push_back("Clear Recent");
    EXPECT_EQ(menu_rows(*recent), expected);

    // A click copies the entry's own text.
    ASSERT_TRUE(desk.panel->click(recent->children[2].id));
    // The heading takes index 0 and the shortened entry index 1, so the child clicked at index 2
    // is history[1], "text 1".
    EXPECT_TRUE(testsupport::eventually([&] { return desk.env.clipboard == "text 1"; }));

    // Clear Recent empties list and file, tells the pages and shows the empty submenu.
    ASSERT_TRUE(desk.click("Clear Recent"));
    EXPECT_TRUE(desk.menu_becomes([](const MenuEntry& m) {
        const MenuEntry* r = PanelClient::find(m, "Recent");
        return r && menu_rows(*r) == std::vector<std::string>{"No dictations yet {disabled}"};
    }));
    // List and file are checked without waiting, so the test counts on both being emptied before
    // the menu is rebuilt. The event may come later and is polled for.
    EXPECT_TRUE(desk.env.state->history.empty());
    EXPECT_EQ(nlohmann::json::parse(testsupport::read_file(desk.env.home.data() / "history.json")),
              nlohmann::json::array());
    EXPECT_TRUE(testsupport::eventually([&] { return !desk.events_named("history-changed").empty(); }));

    // A new transcription is in the menu at once.
    tray::on_new_transcription(desk.app, "fresh words");
    EXPECT_TRUE(desk.menu_becomes([](const MenuEntry& m) { return PanelClient::find(m, "fresh words") != nullptr; }));
}

TEST(TrayMenuBus, SigningInRebuildsTheMenuOnTheAccountEvent) {
    TrayDesk desk;
    desk.start();
    EXPECT_EQ(desk.rows()[18], "Signed out {disabled}");
    // The session comes first, then the auth state, then the event. The test never calls refresh()
    // itself, so the new rows have to come from the event.
    desk.env.seed_session("ana_b@example.com", true);
    desk.env.state->auth = auth::AuthState::create();
    desk.app.emit("auth-status-changed", nullptr);
    // The underscore is doubled for dbusmenu, where a single one marks a mnemonic.
    EXPECT_TRUE(desk.menu_becomes([](const MenuEntry& m) {
        auto rows = menu_rows(m);
        // Checking for more than 18 rows covers indices 10 and 11 as well. Cloud is now enabled
        // but unchecked, because signing in leaves the mode at Local.
        return rows.size() > 18 && rows[18] == "ana__b@example.com {disabled}" && rows[10] == "Cloud [ ]" &&
               rows[11] == "    Sign in to use Cloud. {disabled} {hidden}";
    })) << testing::PrintToString(desk.rows());
}

// The two mode rows are separate check marks, not a radio group, so checking one does not clear
// the other by itself. That is why both are compared.
TEST(TrayMenuBus, ChoosingOnThisMacSwitchesTheModeAndTheCheckMarksFollow) {
    TrayDesk desk(true);
    desk.env.state->settings.mode = config::AppMode::Cloud;
    desk.start();
    ASSERT_TRUE(desk.click("On this computer"));
    EXPECT_TRUE(desk.menu_becomes([](const MenuEntry& m) {
        auto rows = menu_rows(m);
        return rows[10] == "Cloud [ ]" && rows[12] == "On this computer [x]";
    }));
    EXPECT_EQ(desk.env.state->settings_copy().mode, config::AppMode::Local);
    EXPECT_TRUE(testsupport::eventually([&] { return desk.events_named("mode-changed").size() == 1; }));
    EXPECT_EQ(desk.events_named("mode-changed")[0], "local");
}

TEST(TrayMenuBus, AFailedSwitchToastsRestoresTheCheckMarksAndShowsTheWindow) {
    TrayDesk desk;  // signed out: Cloud refuses
    desk.start();
    fw::WindowConfig main;
    main.label = "main";
    main.visible = false;
    desk.app.create_window(main);
    // Called directly, because the Cloud row is disabled while signed out and a click on it would
    // do nothing.
    tray::request_mode(desk.app, config::AppMode::Cloud);
    EXPECT_TRUE(testsupport::eventually([&] { return !desk.events_named("toast").empty(); }));
    EXPECT_EQ(desk.events_named("toast")[0], "⚠ Sign in to use Cloud.");
    EXPECT_TRUE(testsupport::eventually([&] { return !desk.events_named("show-home").empty(); }));
    EXPECT_EQ(desk.rows()[12], "On this computer [x]");
    EXPECT_EQ(desk.env.state->settings_copy().mode, config::AppMode::Local);
}

// While one switch is under way, later choices collapse into the latest. Cloud, local, Cloud: the
// first applies Cloud, the latest is Cloud again, so one event is sent. With a fourth click on
// local the latest differs from what was applied, so a second switch follows.
TEST(TrayMenuBus, QuickChoicesApplyTheFirstThenOnlyTheLatest) {
    struct Run {
        std::vector<const char*> clicks;
        std::vector<std::string> applied;
    };
    const Run runs[] = {
        {{"Cloud", "On this computer", "Cloud"}, {"cloud"}},
        {{"Cloud", "On this computer", "Cloud", "On this computer"}, {"cloud", "local"}},
    };
    // Each run gets its own desk, since events pile up and the mode changes during a run.
    for (const auto& run : runs) {
        TrayDesk desk(true);
        desk.start();
        // The first switch waits inside the engine step until every click is in.
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, release = false;
        // Holds the first switch open: it reports that it was entered, then waits for the release.
        // One condition variable serves both directions, and the two flags tell the signals apart.
        // Returning no error lets the switch go through.
        hooks::slots().reconcile_engine = [&](fw::AppHandle&) -> std::optional<std::string> {
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            return std::nullopt;
        };
        ASSERT_TRUE(desk.click(run.clicks[0]));
        {
            std::unique_lock lock(m);
            // The predicate also covers the hook having been entered before this wait begins; the
            // time limit keeps a switch that never starts from hanging the test.
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
        }
        // These clicks arrive while the first switch is blocked. The main thread must still be
        // able to answer the call that follows, so a switch may not hold it up during the engine
        // step.
        for (size_t i = 1; i < run.clicks.size(); ++i) ASSERT_TRUE(desk.click(run.clicks[i]));
        // The clicks reached the handler (main thread) before the release.
        ASSERT_TRUE(fw::on_main_thread_sync(desk.app, [] {}, std::chrono::seconds(5)));
        {
            std::lock_guard lock(m);
            // Changed under the mutex, so the hook can't miss it between testing its predicate and
            // going to sleep.
            release = true;
        }
        cv.notify_all();
        const std::string last = run.applied.back();
        EXPECT_TRUE(testsupport::eventually([&] { return desk.events_named("mode-changed").size() == run.applied.size(); }));
        // The expected number has been reached; the pause gives a surplus switch time to show up
        // before the whole list is compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::string> applied;
        for (auto& p : desk.events_named("mode-changed")) applied.push_back(p.get<std::string>());
        EXPECT_EQ(applied, run.applied);
        EXPECT_EQ(config::mode_key(desk.env.state->settings_copy().mode), last);
        // The hook refers to this round's mutex, condition variable and flags, so it is removed
        // before they go out of scope.
        hooks::slots().reconcile_engine = nullptr;
    }
}

// Where no window can be kept out of screen captures, the meeting helper's
// entry is disabled and says why under it; a desktop that can shows it as
// usual (the table above).
TEST(TrayMenuBus, TheMeetingHelperIsDisabledWhereItCannotHideFromCaptures) {
    TrayDesk desk;
    // Set before start(), so that the first menu is already built for a desktop without this
    // ability.
    desk.app.set_capture_readback(1);
    desk.start();
    const std::vector<std::string> rows = desk.rows();
    const auto at = std::find(rows.begin(), rows.end(), "Meeting Helper… {disabled}");
    ASSERT_NE(at, rows.end()) << testing::PrintToString(rows);
    // The explanation is expected in the very next row, so that row must exist before it is read.
    ASSERT_NE(at + 1, rows.end());
    EXPECT_EQ(*(at + 1),
              "    The meeting helper couldn’t hide itself from screen sharing, so it didn’t open. {disabled}");
}

TEST(TrayMenuBus, ItemsWhoseFeatureIsMissingSayTheyFailed) {
    TrayDesk desk;
    desk.start();
    struct Case {
        const char* label;
        std::string_view toast;
    };
    const Case cases[] = {
        {"Command Mode", tray::kCommandModeUnavailable},
        {"Write Email…", tray::kEmailUnavailable},
        {"Meeting Helper…", tray::kMeetingHelperUnavailable},
    };
    // Counts the toasts already accounted for. Each click has to add one: the list grows to 1, 2,
    // then 3, and the new toast is at index `seen`.
    size_t seen = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(desk.click(c.label)) << c.label;
        ASSERT_TRUE(testsupport::eventually([&] { return desk.events_named("toast").size() == seen + 1; })) << c.label;
        EXPECT_EQ(desk.events_named("toast")[seen], std::string(c.toast));
        ++seen;
    }
    // With the features in place the items call them.
    bool command_mode = false;
    int emails = 0;
    app::session_hooks().command_mode_active = [&] { return command_mode; };
    // This replacement rebuilds the menu itself, since the test then waits for the check mark
    // without calling refresh().
    app::session_hooks().command_set_active = [&](fw::AppHandle& a, bool on) {
        command_mode = on;
        tray::refresh_menu(a);
    };
    tray::menu_neighbours().email_start_from_button = [&](fw::AppHandle&) { ++emails; };
    ASSERT_TRUE(desk.click("Command Mode"));
    EXPECT_TRUE(desk.menu_becomes([](const MenuEntry& m) { return menu_rows(m)[3] == "Command Mode [x]"; }));
    ASSERT_TRUE(desk.click("Write Email…"));
    EXPECT_TRUE(testsupport::eventually([&] { return emails == 1; }));

    // Stopping a meeting shows the meetings page, then rebuilds the menu.
    bool meeting = true;
    tray::menu_neighbours().meeting_is_active = [&](fw::AppHandle&) { return meeting; };
    // The flag is cleared before returning, so the rebuild that follows finds no meeting and shows
    // "Meetings…" again.
    tray::menu_neighbours().meeting_stop = [&](fw::AppHandle&) -> std::optional<std::string> {
        meeting = false;
        return std::nullopt;
    };
    // Setting hooks does not rebuild the menu. The stop item must be visible before it is clicked,
    // because hidden items ignore clicks.
    desk.refresh();
    ASSERT_TRUE(desk.menu_becomes([](const MenuEntry& m) { return menu_rows(m)[6] == "Stop Meeting Recording"; }));
    ASSERT_TRUE(desk.click("Stop Meeting Recording"));
    EXPECT_TRUE(desk.menu_becomes([](const MenuEntry& m) { return menu_rows(m)[5] == "Meetings…"; }));
    // No wait is needed: the page is shown before the rebuild that was just observed.
    EXPECT_FALSE(desk.events_named("show-meetings").empty());
}

TEST(TrayMenuBus, DisabledHiddenAndUnknownItemsDoNothing) {
    TrayDesk desk;
    desk.start();
    const MenuEntry menu = desk.menu();
    // "Cloud" is disabled while signed out; "Stop Dictation" is hidden.
    for (const char* label : {"Cloud", "Stop Dictation", "Ready", "Signed out"}) {
        const MenuEntry* e = PanelClient::find(menu, label);
        ASSERT_TRUE(e) << label;
        // The click on a disabled or hidden item is accepted on the bus and then has no effect; an
        // id that is not in the menu is rejected outright.
        EXPECT_TRUE(desk.panel->click(e->id));
    }
    EXPECT_FALSE(desk.panel->click(99999));
    // Proving that nothing happened takes time: the main thread first works off what is queued,
    // then the pause leaves room for a late toast or mode change.
    ASSERT_TRUE(fw::on_main_thread_sync(desk.app, [] {}, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(desk.events_named("toast").empty());
    EXPECT_TRUE(desk.events_named("mode-changed").empty());
}

TEST(TrayMenuBus, DeleteAndSettingsItemsShowTheSettingsPage) {
    TrayDesk desk;
    desk.start();
    ASSERT_TRUE(desk.click("Delete Dictations and Recordings…"));
    EXPECT_TRUE(testsupport::eventually([&] { return !desk.events_named("tray-clear-data").empty(); }));
    // Checked without a wait, so the settings page has to be shown before the event that asks it
    // to clear data.
    EXPECT_EQ(desk.events_named("show-preferences").size(), 1u);
    ASSERT_TRUE(desk.click("Open Tovira"));
    EXPECT_TRUE(testsupport::eventually([&] { return !desk.events_named("show-home").empty(); }));
    ASSERT_TRUE(desk.click("Copy Support Info"));
    EXPECT_TRUE(testsupport::eventually([&] { return !desk.events_named("toast").empty(); }));
    EXPECT_EQ(desk.events_named("toast")[0], "✓ Support info copied. Paste it into your message to us.");
    EXPECT_NE(desk.env.clipboard.find("Tovira"), std::string::npos);
}

TEST(TrayMenuBus, NoWatcherIsLoggedAndTheProgramGoesOn) {
    testsupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    testsupport::LogCapture logs;
    // Drives the publisher directly, without an application or tray, so that the bus can be left
    // without a watcher.
    platform::status_item::Options options;
    options.bus_address = bus.address();
    fw::StatusItem item;
    auto publisher = platform::status_item::Publisher::start(options, item);
    // A bus without a watcher is no error at the start: the publisher exists and stays
    // unregistered. A bus that can't be reached, as at the end of this test, gives no publisher.
    ASSERT_TRUE(publisher);
    // Said once per process: another test may have said it already.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(publisher->registered());
    // A watcher that comes later takes the item.
    testsupport::SniWatcher watcher(bus.address());
    EXPECT_TRUE(testsupport::eventually([&] { return publisher->registered(); }));
    // One entry also shows that the item registered once, under the publisher's own bus name.
    EXPECT_EQ(watcher.items(), std::vector<std::string>{publisher->bus_name()});

    // No bus at all: no publisher, and a warning.
    options.bus_address = "unix:path=/nonexistent/kelvor-bus";
    EXPECT_FALSE(platform::status_item::Publisher::start(options, item));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "the menu-bar item cannot reach the session bus"));
}

TEST(TrayMenuLabels, ShortcutsAndLabelsAsDbusmenuNamesThem) {
    using platform::status_item::menu_label;
    using platform::status_item::shortcut_keys;
    // Each underscore is doubled separately, so one becomes two and two become four.
    EXPECT_EQ(menu_label("a_b__c"), "a__b____c");
    EXPECT_EQ(menu_label("Settings…"), "Settings…");
    // Modifiers keep their capitals while a letter key is lowercased. In "CmdOrCtrl++" the first
    // plus separates and the second is the key itself.
    EXPECT_EQ(shortcut_keys("CmdOrCtrl+,"), (std::vector<std::string>{"Control", ","}));
    EXPECT_EQ(shortcut_keys("CmdOrCtrl+Q"), (std::vector<std::string>{"Control", "q"}));
    EXPECT_EQ(shortcut_keys("CmdOrCtrl+Shift+M"), (std::vector<std::string>{"Control", "Shift", "m"}));
    EXPECT_EQ(shortcut_keys("CmdOrCtrl++"), (std::vector<std::string>{"Control", "+"}));
}

// The real program: the set-up publishes the item on the session bus; an exit
// request of the system is refused; Quit from the menu ends the program
// through the quit path.
TEST(TrayMenuProgram, QuitFromTheBusMenuEndsTheProgramOtherExitsAreRefused) {
    testsupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    testsupport::SniWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ready());
    testsupport::TempHome home;
    // The program finds the private bus through its environment and gets a home directory of its
    // own, so it touches neither the user's session nor their files.
    testsupport::Harness h(home.home(), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    auto service = watcher.wait_for_item(std::chrono::seconds(60));
    ASSERT_TRUE(service);
    PanelClient panel(bus.address(), *service);
    auto menu = panel.layout();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu_rows(*menu).back(), "Quit Tovira");

    // The system asks to exit: refused, the program still answers.
    h.send({{"exit", 0}});
    // An answer to a call made after the exit request shows that the process survived it.
    EXPECT_EQ(h.call("main", "get_platform").value("ok", ""), "linux") << "still running";

    const MenuEntry* quit = PanelClient::find(*menu, "Quit Tovira");
    ASSERT_TRUE(quit);
    ASSERT_TRUE(panel.click(quit->id));
    const auto log = home.data() / "app.log";
    // Both lines are required: one shows that the menu click arrived, the other that the program
    // left through the quit path and not by some other exit.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const std::string text = testsupport::read_file(log);
            return text.find("Quit requested from tray menu") != std::string::npos &&
                   text.find("App exiting (user requested quit)") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << testsupport::read_file(log);
    EXPECT_EQ(h.finish(), 0);
}

// The state icon (dictation threads) and the menu (rebuilds) change the same
// item: neither may put back what the other just set.
TEST(TrayMenuItem, StateIconsAndMenuRebuildsNeverUndoEachOther) {
    testsupport::SettingsEnv env;
    hooks::slots().refresh_menu = tray::refresh_menu;
    // Starts with a tooltip but no menu, so a lost menu rebuild would be noticed as an empty menu
    // at the end.
    fw::StatusItem first;
    first.tooltip = "Tovira";
    env.app.set_status_item(first);
    for (int round = 0; round < 20; ++round) {
        // Both threads spin on this flag, so that their loops start together and overlap as much
        // as possible.
        std::atomic<bool> go{false};
        std::thread icons([&] {
            while (!go) std::this_thread::yield();
            // Even steps set Listening and odd ones Idle, so the loop ends on Idle at i = 199. The
            // extra call after it fixes the final state as Listening; a rebuild that wrote back an
            // older copy of the item would bring back the idle tooltip.
            for (int i = 0; i < 200; ++i) tray::set_state(env.app, i % 2 ? tray::Idle : tray::Listening);
            tray::set_state(env.app, tray::Listening);
        });
        std::thread menus([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) tray::refresh_menu(env.app);
        });
        go = true;
        icons.join();
        menus.join();
        // Read after both threads have been joined, so this is the final state and not one in
        // between.
        auto item = env.app.status_item();
        ASSERT_TRUE(item);
        ASSERT_EQ(item->tooltip, "Tovira is listening") << "round " << round;
        ASSERT_FALSE(item->menu.empty()) << "round " << round;
    }
}
