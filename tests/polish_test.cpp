/*
 * Checks the polishing of selected text in two halves: pure helpers against tables of inputs, then
 * the chip and its requests on a simulated desktop with a fake platform behind it. In the second
 * half the test's thread moves the selection, a watcher ticked by hand or started in the
 * background turns a stable one into a chip, and a polish sends the text, judges the answer and
 * pastes it into the field. Drawing is posted to a main loop on another thread, so tests drain
 * that loop before they look at views. Timings, panels, screens and running flags belong to the
 * process, and the fixture's destructor settles them in a fixed order.
 */
#include "polish.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>
#include <mutex>
#include <thread>

#include "app.h"
#include "app_session.h"
#include "auth.h"
#include "config.h"
#include "platform/desktop_sim.h"
#include "platform/framework.h"
#include "platform/panels.h"
#include "platform/screens.h"
#include "summarize.h"
#include "support/auth_env.h"
#include "support/eventually.h"
#include "support/writer_faults.h"

using namespace std::chrono_literals;

namespace polish_test {

namespace live = polish::live;
namespace chip = polish::live::chip;
namespace panels = platform::panels;
namespace sim = platform::desktop_sim;
using Json = nlohmann::json;
using testsupport::eventually;

// ---- Texts, tooltips and placement ---------------------------------------------

TEST(PolishTexts, KeyCapsAndTooltips) {
    // Names are matched with their case: "Option" has a glyph while "option" comes back as it is.
    // A single letter is put in upper case, also beyond ASCII, and unknown names pass through.
    const std::pair<const char*, const char*> caps[] = {
        {"Control", "⌃"}, {"Ctrl", "⌃"},   {"Option", "⌥"}, {"Alt", "⌥"},    {"Command", "⌘"},
        {"Cmd", "⌘"},     {"Meta", "⌘"},   {"Shift", "⇧"},  {"Tab", "⇥"},    {"Space", "␣"},
        {"Enter", "↩"},   {"Return", "↩"}, {"Escape", "⎋"}, {"p", "P"},      {"P", "P"},
        {"F5", "F5"},     {"option", "option"}, {"7", "7"},   {"é", "É"},       {"", ""},
    };
    for (const auto& [key, glyph] : caps) EXPECT_EQ(polish::keycap(key), glyph) << key;

    // Keys are shown only for a shortcut that starts with "combo:" in lower case and names at
    // least one key; otherwise the label stands alone.
    const std::tuple<const char*, const char*, const char*> tips[] = {
        {"Polish", "combo:Control+Option+P", "Polish (⌃⌥P)"},
        {"Summarize", "combo:Control+Option+s", "Summarize (⌃⌥S)"},
        {"Polish", "combo:Cmd+Shift+F5", "Polish (⌘⇧F5)"},
        {"Polish", "", "Polish"},
        {"Polish", "combo:", "Polish"},
        {"Polish", "double-control", "Polish"},
        {"Polish", "Combo:Control+P", "Polish"},
    };
    for (const auto& [label, shortcut, want] : tips) EXPECT_EQ(polish::tooltip(label, shortcut), want) << shortcut;
}

TEST(PolishTexts, LevelsContextCutsAndWhatQualifies) {
    // The setting is trimmed and lower-cased, then compared as a whole word, so "heavier" is not
    // heavy. What is not recognised, "off" and the empty setting included, means medium.
    const std::pair<const char*, const char*> levels[] = {
        {"Heavy ", "heavy"}, {"  LIGHT", "light"}, {"medium", "medium"}, {"", "medium"}, {"off", "medium"},
        {"heavier", "medium"},
    };
    for (const auto& [setting, want] : levels) EXPECT_EQ(polish::polish_level(setting), want) << setting;

    // Characters, not bytes: the 1000 nearest the selection on each side.
    std::string before = "ab";
    for (int i = 0; i < 1000; ++i) before += "é";
    EXPECT_TRUE(polish::last_chars(before) == before.substr(2));
    // The x, a and b take three of the 1000 characters, which leaves 997 of two bytes each. A cut
    // by bytes would keep about half as many.
    EXPECT_TRUE(polish::first_chars("x" + before) == "xab" + before.substr(2, 2 * 997));
    EXPECT_EQ(polish::last_chars("short"), "short");
    EXPECT_EQ(polish::first_chars(""), "");

    std::string words_8000;
    while (words_8000.size() < 8000) words_8000 += "ab ";
    // The loop stops at 8001 bytes, so this cuts one off. The text then ends in "ab" and not in a
    // space, and its length stays exactly 8000 even if it is trimmed before it is measured.
    words_8000.resize(8000);
    const std::pair<std::string, bool> texts[] = {
        {"two words", true},
        {"word", false},
        {"  word\n", false},
        {"   ", false},
        {"\u3000\u00a0", false},      // wide and no-break spaces only
        {"one\u00a0two", true},        // a no-break space parts words
        {words_8000, true},
        {words_8000 + "c", false},     // 8001 characters
        {std::string(7998, 'x') + " 😀", true},  // 8003 bytes, 8000 characters
    };
    // Qualifying takes at least two words and at most 8000 characters. The message shows the start
    // of the text only, as some of these are thousands of characters long.
    for (const auto& [text, want] : texts) EXPECT_EQ(live::qualifies(text), want) << text.substr(0, 40);
}

TEST(PolishTexts, AroundRangeCountsUtf16UnitsAndRefusesHalfCharacters) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    const auto pair = [](std::string a, std::string b) { return Pair(std::make_pair(std::move(a), std::move(b))); };
    // Offsets count UTF-16 units while the texts are UTF-8: in "é€x" unit 2 is the x, though five
    // bytes come before it. A range that does not fit gives no pair at all. With the largest
    // length, location + length would not fit into 64 bits, so a plain sum cannot be what decides.
    const std::tuple<std::string, int64_t, int64_t, Pair> cases[] = {
        {"abc def", 4, 3, pair("abc ", "")},
        {"a😀b c", 1, 2, pair("a", "b c")},        // the emoji is two units
        {"a😀b c", 3, 1, pair("a😀", " c")},
        {"a😀b c", 1, 1, std::nullopt},            // ends inside the surrogate pair
        {"a😀b c", 2, 2, std::nullopt},            // starts inside it
        {"abc", 2, 2, std::nullopt},               // past the end
        {"abc", -1, 1, std::nullopt},
        {"abc", 1, -1, std::nullopt},
        {"abc", 1, std::numeric_limits<int64_t>::max(), std::nullopt},
        {"", 0, 0, pair("", "")},
        {"é€x", 2, 1, pair("é€", "")},
    };
    for (const auto& [text, location, length, want] : cases)
        EXPECT_EQ(live::around_range(text, location, length), want) << text << " " << location << "+" << length;
}

TEST(PolishTexts, ChipGoesRightOfTheLastCharacterOrUnderItAndStaysOnItsScreen) {
    const axcaret::Rect screen{0, 0, 1440, 900};
    const axcaret::Rect second{1440, 0, 1280, 800};
    // The chip is 56 by 28 and keeps 6 from the character's right: 300 + 8 + 6 = 314, and centred,
    // 200 + 8 - 14 = 194. If it would cross the screen's right edge it goes 4 below the character
    // instead and is pushed back inside: 1440 - 56 = 1384, 200 + 16 + 4 = 220.
    struct Case {
        const char* name;
        axcaret::Rect ch, screen;
        live::Point want;
    } cases[] = {
        {"room on the right: centred on the character", {300, 200, 8, 16}, screen, {314, 194}},
        {"at the right edge: under the character", {1400, 200, 8, 16}, screen, {1384, 220}},
        {"just fits on the right", {1370, 200, 8, 16}, screen, {1384, 194}},
        {"bottom right corner", {1430, 890, 8, 16}, screen, {1384, 872}},
        {"top left corner", {0, 0, 8, 10}, screen, {14, 0}},
        {"a second screen's right edge", {2710, 790, 8, 16}, second, {2664, 772}},
        {"a screen narrower than the chip", {10, 10, 8, 16}, {0, 0, 40, 20}, {0, 0}},
    };
    // At 1370 the chip ends exactly at 1440 and still counts as fitting. Where the screen is
    // smaller than the chip, its top-left corner wins over its far edges, which gives 0,0.
    for (const auto& c : cases) EXPECT_EQ(live::chip_origin(c.ch, c.screen), c.want) << c.name;
}

TEST(PolishTexts, RequestBodyKeysToneAndContext) {
    config::AppConfig settings;
    settings.style = "warm";
    // Two styles share the identifier "warm"; the first one's prompt is the one sent.
    settings.customStyles = {{"crisp", "Crisp", "Be brief."}, {"warm", "Warm", "Be kind."}, {"warm", "Other", "No."}};
    settings.polish = "Heavy ";
    settings.language = "de";
    live::Selection s;
    s.text = "teh cat";
    s.app = "org.example.Editor";
    // One character too many on both sides, at the end far from the selection: the B and the A
    // must be the ones cut off.
    const std::string before = "B" + std::string(1000, 'b'), after = std::string(1000, 'a') + "A";
    const Json body = live::request_body(s, settings, before, after, "Editor");
    // Compared as whole texts, so that a key too many fails the test as surely as a missing one.
    EXPECT_EQ(body.dump(),
              Json::parse(R"({"app":{"id":"org.example.Editor","name":"Editor","platform":"macos"},)"
                          R"("context":{"after":")" + std::string(1000, 'a') + R"(","before":")" +
                          std::string(1000, 'b') +
                          R"("},"language":"de","polish":"heavy","text":"teh cat","tone":"warm","tone_prompt":"Be kind."})")
                  .dump());
    EXPECT_TRUE(body.dump().starts_with(R"({"app":{"id")")) << "keys go out in alphabetical order";

    settings.style = "nobody";
    s.app.reset();
    const Json other = live::request_body(s, settings, "", "", std::nullopt);
    // A style that matches no entry sends an empty prompt; the key itself stays, and so does the
    // context with its two empty sides.
    EXPECT_EQ(other["tone_prompt"], "");
    EXPECT_FALSE(other.contains("app")) << "no bundle identifier, no app";
    EXPECT_EQ(other["context"], (Json{{"after", ""}, {"before", ""}}));
}

// ---- The chip on a simulated desktop ---------------------------------------------

// A clock the test moves by hand, for the watcher's stability test.
struct HandClock {
    // Guards the time, because the installed timing can be asked for it on another thread than the
    // one that moves it.
    std::mutex m;
    std::chrono::steady_clock::time_point t{std::chrono::hours(5)};
    std::chrono::steady_clock::time_point now() {
        std::lock_guard l(m);
        return t;
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard l(m);
        t += d;
    }
};

// A signed-in account on the fake platform, the simulated desktop with an
// editor field (keyboard and clipboard included), recorded panels, one
// screen, and the application's main loop on a thread of its own.
class PolishChip : public ::testing::Test {
protected:
    // The offsets used below: "team" is {5, 4}, "we ship" is {11, 7}, "we ship on" is {11, 10} and
    // "we ship on Friday" is {11, 17}, which leaves the full stop at 28.
    static constexpr const char16_t* kText = u"Dear team, we ship on Friday.";

    // The fakes and the short timings are put in place first and the loop's thread starts last, so
    // nothing that runs on that thread can meet the defaults.
    PolishChip() {
        env.seed_session("ann@example.com");
        panels::set_system(kit);
        platform::screens::set_system(std::make_shared<platform::screens::FixedScreens>(
            std::vector<platform::screens::Screen>{{0, 0, 1440, 900, 2}}));
        state->auth = auth::AuthState::create();
        state->keyboard = std::make_shared<const keyboard::KeyboardHandle>(*desk.keyboard);
        env.app.manage(state);
        live::Timing t;
        t.tick = 5ms;
        // Four ticks of the watcher. The hides further down are longer, to leave a test time to
        // look at a result before it goes.
        t.stable = 20ms;
        t.done_hide = 150ms;
        t.error_hide = 150ms;
        live::set_timing_for_tests(t);
        main = std::thread([this] { env.app.run(); });
    }
    // The order matters. The watcher stops first, so that no new chip appears; then running work
    // is waited for while the main loop still serves what it posts; then the loop ends and its
    // thread is joined. The settings shared by the process are put back last, when nothing of this
    // test uses them.
    ~PolishChip() override {
        live::stop();
        EXPECT_TRUE(eventually([] { return !live::POLISH_RUNNING.load(); }, 70s));
        // A summary started from the chip is over, and its panel forgets
        // this test's application before it goes.
        EXPECT_TRUE(eventually([] { return !summarize::live::SUMMARY_RUNNING.load(); }, 70s));
        summarize::live::reset_for_tests();
        env.app.request_exit(0);
        main.join();
        // A result shown after the stop started its own delayed hide.
        chip::cancel_delayed_hides();
        live::set_timing_for_tests({});
        // The hides cancelled above can no longer let go of the chip, and a hold left behind would
        // make the next test's watcher keep its hands off.
        live::CHIP_HELD = false;
        app::session_hooks().polish_from_shortcut = nullptr;
        platform::screens::set_system(nullptr);
        panels::set_system(nullptr);
    }

    // Selects `length` units from `location` in the editor field.
    void select(int64_t location, int64_t length, std::u16string text = kText) {
        // The text is set along with the range, so selecting with the default text also undoes an
        // earlier paste.
        desk.desktop->set_field(desk.field, {std::move(text), location, length});
    }
    // A property of a chip view, read on the main thread.
    Json prop(std::shared_ptr<panels::View> chip::Views::*which, const std::string& key) {
        // Blocks until the main loop has run the lambda, which is why that may write to a local. A
        // view that does not exist yet gives a null value, which equals neither a number nor a
        // flag.
        Json out;
        EXPECT_TRUE(platform::framework::on_main_thread_sync(env.app, [&] {
            const auto v = chip::views();
            if (v.*which) out = (v.*which)->get(key);
        }));
        return out;
    }
    // Waits until the main thread has run what was posted so far.
    void drain() { EXPECT_TRUE(platform::framework::on_main_thread_sync(env.app, [] {})); }
    // Visibility is read from the panel's opacity. A chip not built yet gives null and so counts
    // as not visible.
    bool chip_visible() { return prop(&chip::Views::panel, "alpha") == 1.0; }
    // The watcher keeps the selection before it posts the drawing: wait for
    // both, so that the chip's views exist when a test clicks them.
    bool chip_shown() {
        return eventually([&] { return live::chip_selection().has_value() && chip_visible(); });
    }
    bool shows(std::shared_ptr<panels::View> chip::Views::*which) { return prop(which, "hidden") == false; }
    // Where the chip's top-left corner stands.
    std::optional<live::Point> chip_at() {
        const Json f = prop(&chip::Views::panel, "frame");
        if (!f.is_array()) return std::nullopt;
        return live::Point{f[0].get<double>(), f[1].get<double>()};
    }
    // Where the chip goes for a selection ending at `end` (UTF-16) of kText.
    live::Point expected_origin(int64_t end) {
        // The chip is placed by the last selected unit, hence end - 1. The box comes from an
        // element's default bounds, which are those of the editor field.
        const auto box = sim::text_range_box(sim::ElementSpec{}.bounds, kText, {end - 1, 1});
        return live::chip_origin(*box, {0, 0, 1440, 900});
    }
    std::string field_text() { return desk.value(); }
    std::vector<testsupport::FakePlatform::ToolRequest> polish_requests() {
        return env.platform.tool_requests("/v1/polish-selection");
    }

    testsupport::AuthEnv env;
    testsupport::writer::Desk desk{kText, 0};
    std::shared_ptr<panels::RecordingKit> kit = std::make_shared<panels::RecordingKit>();
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    // Joined in the destructor's body, while the members that its loop works on are still alive.
    std::thread main;
};

TEST_F(PolishChip, ASelectionHeldFor390msGetsNoChipAndOneHeldFor400msDoes) {
    auto clock = std::make_shared<HandClock>();
    // A copy of the fixture's timing, so that the tick and the hides stay short. The lambda shares
    // ownership of the clock, since the timing stays installed after the test's body has ended.
    live::Timing t = live::timing();
    t.stable = 400ms;
    t.now = [clock] { return clock->now(); };
    live::set_timing_for_tests(t);
    // Ticked by hand and not started, so time moves only between the steps written here.
    live::Watcher w(env.app);
    const uint64_t g0 = live::CHIP_GENERATION.load();

    select(11, 7);  // "we ship"
    // This first tick is what notices the selection; its 400 ms count from here.
    w.tick();
    clock->advance(390ms);
    w.tick();
    EXPECT_FALSE(live::chip_selection()) << "390 ms is not yet stable";
    select(11, 10);  // "we ship on": changed at 390 ms
    // The changed range starts the count again. Without that, the tick 390 ms later would see 780
    // ms and show the chip.
    w.tick();
    clock->advance(390ms);
    w.tick();
    EXPECT_FALSE(live::chip_selection());
    EXPECT_EQ(live::CHIP_GENERATION.load(), g0) << "no chip state was entered";
    // Now exactly 400 ms since the change was noticed: the limit itself is enough.
    clock->advance(10ms);
    w.tick();
    auto s = live::chip_selection();
    ASSERT_TRUE(s) << "400 ms unchanged: the chip";
    EXPECT_EQ(s->text, "we ship on");
    EXPECT_EQ(s->range, (axcaret::Range{11, 10}));
    EXPECT_EQ(s->pid, testsupport::writer::kPid);
    EXPECT_EQ(s->app, "org.example.Editor");
    // The selection is kept within the tick, but the drawing is posted to the main loop and must
    // be waited for.
    drain();
    EXPECT_TRUE(chip_visible());
    EXPECT_EQ(chip_at(), expected_origin(21));
    EXPECT_EQ(prop(&chip::Views::polish, "tooltip"), "Polish (⌃⌥P)");
    EXPECT_EQ(prop(&chip::Views::summarize, "tooltip"), "Summarize (⌃⌥S)");
    EXPECT_EQ(prop(&chip::Views::polish, "accessibility_label"), "Polish selection");
    EXPECT_EQ(prop(&chip::Views::summarize, "accessibility_label"), "Summarize selection");
    EXPECT_EQ(prop(&chip::Views::panel, "can_become_key"), false) << "the chip never takes the keyboard";
    EXPECT_EQ(prop(&chip::Views::panel, "frame")[2], 56);

    // Further ticks leave a shown chip alone; a change of selection hides it.
    const uint64_t shown = live::CHIP_GENERATION.load();
    clock->advance(250ms);
    w.tick();
    // An unchanged generation means that the chip was not entered again, which a look at its
    // visibility could not tell.
    EXPECT_EQ(live::CHIP_GENERATION.load(), shown);
    select(0, 4);
    // Hiding does not wait for stability: the first tick that sees another range takes the chip
    // away.
    w.tick();
    EXPECT_FALSE(live::chip_selection());
    drain();
    EXPECT_FALSE(chip_visible());
}

// GTK 4 gives the boxes of its text in its window's coordinates only and
// refuses screen coordinates: the chip still stands beside the selection's
// last character, that box moved by where the window lies on the screen.
TEST_F(PolishChip, AFieldThatGivesWindowCoordinatesOnlyGetsItsChipBesideTheSelection) {
    auto clock = std::make_shared<HandClock>();
    live::Timing t = live::timing();
    t.stable = 400ms;
    t.now = [clock] { return clock->now(); };
    live::set_timing_for_tests(t);
    live::Watcher w(env.app);

    sim::ElementSpec spec;
    spec.role = "AXTextArea";
    spec.value = kText;
    spec.bounds = {400, 300, 500, 200};  // on the screen
    spec.window_coordinates_only = true;
    const auto window = desk.desktop->add_window(testsupport::writer::kPid, "Notes");
    desk.desktop->set_window_origin(window, {295, 145});
    const auto field = desk.desktop->add_element(window, spec);
    desk.desktop->focus(field);
    desk.desktop->set_field(field, {kText, 11, 10});  // "we ship on"
    w.tick();
    clock->advance(400ms);
    w.tick();
    ASSERT_TRUE(live::chip_selection()) << "no chip for a field that answers in window coordinates";
    drain();
    EXPECT_TRUE(chip_visible());
    // Worked out from the bounds on the screen: unit 20 stands at 404 + 160 = 564, 304. The field
    // itself reports 269,159, which is right only once the origin of 295,145 is added. The chip
    // then belongs at 578,298.
    const auto box = sim::text_range_box(spec.bounds, kText, {20, 1});
    ASSERT_TRUE(box);
    EXPECT_EQ(chip_at(), live::chip_origin(*box, {0, 0, 1440, 900}));
}

TEST_F(PolishChip, SelectionsThatDoNotQualifyOrLieInOurOwnWindowsGetNoChip) {
    auto clock = std::make_shared<HandClock>();
    live::Timing t = live::timing();
    t.stable = 400ms;
    t.now = [clock] { return clock->now(); };
    live::set_timing_for_tests(t);
    live::Watcher w(env.app);

    std::u16string long_text(8001, u'a');
    // A space in every fifth place makes this many words, so that its length alone can disqualify
    // it. It neither starts nor ends with a space, so trimming would not bring it down to 8000.
    for (std::size_t i = 1; i < long_text.size(); i += 5) long_text[i] = u' ';
    const struct Case {
        const char* name;
        std::u16string text;
        int64_t location, length;
    } cases[] = {
        {"one word", kText, 5, 4},
        {"white space alone", u"Dear team,      we", 10, 5},
        {"8001 characters", long_text, 0, 8001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desk.desktop->set_field(desk.field, {c.text, c.location, c.length});
        // The ticks fall at 0, 250, 500 and 750 ms, well past the 400 ms that a qualifying
        // selection would need.
        for (int i = 0; i < 4; ++i) {
            w.tick();
            clock->advance(250ms);
        }
        EXPECT_FALSE(live::chip_selection());
    }
    // A qualifying selection of the same field gets it.
    select(11, 7);
    // The same watcher and field now give a chip, which shows that the silence above came from the
    // texts and not from the setup.
    w.tick();
    clock->advance(400ms);
    w.tick();
    EXPECT_TRUE(live::chip_selection());

    // A field of this very process: never.
    const auto own = desk.desktop->put_front_field({int(getpid()), "org.example.Self", "Self"}, kText, 0);
    desk.desktop->set_field(own, {kText, 11, 7});
    w.tick();
    EXPECT_FALSE(live::chip_selection()) << "focus moved: the chip goes";
    for (int i = 0; i < 4; ++i) {
        clock->advance(250ms);
        w.tick();
    }
    EXPECT_FALSE(live::chip_selection());
    EXPECT_FALSE(live::capture()) << "the shortcut ignores our own windows too";
}

TEST_F(PolishChip, RecordingOrLostTrustHidesTheChipWithinATick) {
    live::start(env.app);
    select(11, 7);
    ASSERT_TRUE(chip_shown());
    drain();
    EXPECT_TRUE(chip_visible());

    state->recording->store(true);
    ASSERT_TRUE(eventually([&] { return !live::chip_selection().has_value(); }, 2s));
    drain();
    EXPECT_FALSE(chip_visible());

    state->recording->store(false);
    // The selection was not touched meanwhile: the chip comes back for it by itself once recording
    // ends, and the second half starts from there.
    ASSERT_TRUE(eventually([&] { return live::chip_selection().has_value(); }));
    desk.desktop->set_trusted(false);
    ASSERT_TRUE(eventually([&] { return !live::chip_selection().has_value(); }, 2s));
    drain();
    EXPECT_FALSE(chip_visible());
    desk.desktop->set_trusted(true);
}

TEST_F(PolishChip, PolishClickedTurnsTheChipIntoASpinnerThenACheckMarkThenHidesIt) {
    live::start(env.app);
    select(11, 17);  // "we ship on Friday"
    ASSERT_TRUE(chip_shown());
    drain();
    const auto at = chip_at();
    ASSERT_EQ(at, expected_origin(28));
    env.platform.set_tool_answer("/v1/polish-selection", {{"changed", true}, {"text", "we ship on Monday"}});

    // While the request is out: the spinner alone, at the same point.
    std::optional<live::Point> busy_at;
    Json spinning, summarize_hidden;
    // Runs while the request is being served, so the chip cannot move on to its result before
    // these are read. The test looks at the three values only after the answer has been pasted.
    env.platform.before("POST", "/v1/polish-selection", [&](const testsupport::ServerRequest&) {
        busy_at = chip_at();
        spinning = prop(&chip::Views::spinner, "animating");
        summarize_hidden = prop(&chip::Views::summarize, "hidden");
    });
    // Taken once and clicked twice, so that the second click reaches the same button although the
    // chip has turned busy by then.
    auto button = chip::views().polish;
    button->click();
    button->click();  // a second click in quick succession

    ASSERT_TRUE(eventually([&] { return field_text() == "Dear team, we ship on Monday."; }));
    EXPECT_EQ(busy_at, at);
    EXPECT_EQ(spinning, true);
    EXPECT_EQ(summarize_hidden, true);
    // The paste comes before the polish is over, and the check mark is drawn after that: hence
    // first this wait and then the drain.
    ASSERT_TRUE(eventually([] { return !live::POLISH_RUNNING.load(); }));
    drain();
    EXPECT_EQ(prop(&chip::Views::polish, "image")["symbol"], "checkmark");
    EXPECT_EQ(prop(&chip::Views::spinner, "animating"), false);
    EXPECT_EQ(chip_at(), at);
    EXPECT_TRUE(chip_visible());
    EXPECT_TRUE(live::CHIP_HELD.load()) << "the watcher leaves the result alone";

    // Hidden once the check mark's time has passed (the hide lets go of the
    // chip before its drawing reaches the main thread: both are waited for).
    EXPECT_TRUE(eventually([&] { return !live::CHIP_HELD.load() && !chip_visible(); }));

    const auto sent = polish_requests();
    ASSERT_EQ(sent.size(), 1u) << "two quick clicks send one request";
    EXPECT_EQ(sent[0].body["text"], "we ship on Friday");
    // The context is what surrounded the selection in the field, with the selected text itself
    // left out.
    EXPECT_EQ(sent[0].body["context"], (Json{{"before", "Dear team, "}, {"after", "."}}));
    EXPECT_EQ(sent[0].authorization, "Bearer " + std::string(auth::current_device_token()->view()));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[polish] replacing 17 chars with 17 chars"));
}

// Each answer the platform may give, judged; the chip follows from the
// polish started on the selection as the shortcut would.
TEST_F(PolishChip, SummarizeHidesTheChipUntilTheSelectionChanges) {
    live::start(env.app);
    select(11, 17);
    ASSERT_TRUE(chip_shown());
    drain();
    chip::views().summarize->click();
    // Checked without waiting: the click itself must let go of the selection, before the summary's
    // request is out.
    EXPECT_FALSE(live::chip_selection()) << "the summary took the selection";
    ASSERT_TRUE(eventually([&] { return env.platform.tool_requests("/v1/summarize-selection").size() == 1; }));
    EXPECT_EQ(env.platform.tool_requests("/v1/summarize-selection")[0].body["text"], "we ship on Friday");
    drain();
    EXPECT_FALSE(chip_visible());
    // The same selection stays chipless for many ticks...
    std::this_thread::sleep_for(live::timing().stable * 5);
    EXPECT_FALSE(live::chip_selection());
    drain();
    EXPECT_FALSE(chip_visible());
    // ...and a new one brings the chip back.
    select(0, 9);
    ASSERT_TRUE(eventually([&] { return live::chip_selection().has_value(); }));
    EXPECT_EQ(live::chip_selection()->text, "Dear team");
    EXPECT_TRUE(polish_requests().empty());
    // The summary works on this test's application and must be over before the test leaves.
    ASSERT_TRUE(eventually([] { return !summarize::live::SUMMARY_RUNNING.load(); }));
}

TEST_F(PolishChip, TheAnswerIsJudgedBeforeAnythingIsPasted) {
    // An answer that claims a change must bring a text that is neither blank nor the same as the
    // selection, or it ends in the error. One without such a claim, even one that is not an
    // object, counts as nothing to change and earns the check mark.
    const struct Case {
        const char* name;
        Json answer;
        bool done;
        const char* log;
    } cases[] = {
        {"a blank text", {{"changed", true}, {"text", " "}}, false,
         "[polish] changed but the answer was empty or the same"},
        {"the same text", {{"changed", true}, {"text", "we ship"}}, false,
         "[polish] changed but the answer was empty or the same"},
        {"nothing to change", {{"changed", false}}, true, "[polish] no change"},
        {"no verdict at all", Json::object(), true, "[polish] no change"},
        {"not an object", Json::array({1}), true, "[polish] no change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.platform.set_tool_answer("/v1/polish-selection", c.answer);
        select(11, 7);
        auto selection = live::capture();
        ASSERT_TRUE(selection);
        // Runs the whole polish on this thread, so the request is over when it returns and only
        // the drawing is left to wait for.
        live::run(env.app, std::move(*selection));
        drain();
        EXPECT_EQ(field_text(), "Dear team, we ship on Friday.") << "nothing pasted";
        EXPECT_TRUE(chip_visible());
        // No watcher runs here: the polish places the chip by the captured selection, which ends
        // at 11 + 7 = 18.
        EXPECT_EQ(chip_at(), expected_origin(18));
        if (c.done) {
            EXPECT_EQ(prop(&chip::Views::polish, "image")["symbol"], "checkmark");
            EXPECT_TRUE(shows(&chip::Views::polish));
            EXPECT_FALSE(shows(&chip::Views::label));
        } else {
            EXPECT_EQ(prop(&chip::Views::label, "text"), "Couldn't polish this");
            EXPECT_TRUE(shows(&chip::Views::label));
            EXPECT_FALSE(shows(&chip::Views::polish));
            EXPECT_GE(prop(&chip::Views::panel, "frame")[2].get<double>(), 28);
        }
        EXPECT_TRUE(env.logs.contains(c.log));
        // The result must have let go before the next case, or its late hide could fall into that
        // case's checks.
        ASSERT_TRUE(eventually([] { return !live::CHIP_HELD.load(); }));
    }
    // Each case sent one request, so the refusals come from judging the answers and not from
    // requests that never went out.
    EXPECT_EQ(polish_requests().size(), std::size(cases));
}

TEST_F(PolishChip, RequestFailuresAndASignedOutUserShowTheError) {
    select(11, 7);
    env.platform.fail_next("POST", "/v1/polish-selection", testsupport::FakePlatform::server_error(502));
    // Captured afresh for each run. A failure pastes nothing, so the same range is still selected
    // the next time.
    live::run(env.app, *live::capture());
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[polish] /v1/polish-selection HTTP 502"));
    drain();
    EXPECT_EQ(prop(&chip::Views::label, "text"), "Couldn't polish this");
    ASSERT_TRUE(eventually([] { return !live::CHIP_HELD.load(); }));

    // A success status with a body that breaks off: the status alone does not make an answer.
    env.platform.fail_next("POST", "/v1/polish-selection", testsupport::FakePlatform::malformed(200, "{nope"));
    live::run(env.app, *live::capture());
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[polish] unreadable /v1/polish-selection body:"));
    ASSERT_TRUE(eventually([] { return !live::CHIP_HELD.load(); }));

    // Takes the token away while the selection stays, so the missing bearer is what stops the
    // request. The count below is still the two of the earlier runs.
    auth::reset_published_token_slot_for_tests();
    live::run(env.app, *live::capture());
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[polish] no bearer — not sent"));
    EXPECT_EQ(env.platform.count("/v1/polish-selection"), 2u) << "signed out: nothing sent";
    EXPECT_EQ(field_text(), "Dear team, we ship on Friday.");
}

TEST_F(PolishChip, ADelayedHideGivesWayToANewerState) {
    select(11, 7);
    live::run(env.app, *live::capture());  // no change: the check mark
    drain();
    ASSERT_TRUE(chip_visible());
    // A new chip before the check mark's hide: that hide must not touch it.
    chip::show(env.app, {500, 300}, "Polish", "Summarize");
    drain();
    // 450 ms against a hide due after 150 ms: the old hide has had its turn by the time the chip
    // is looked at.
    std::this_thread::sleep_for(live::timing().done_hide * 3);
    drain();
    EXPECT_TRUE(chip_visible()) << "the stale hide did nothing";
    EXPECT_EQ(chip_at(), (live::Point{500, 300}));
    EXPECT_TRUE(shows(&chip::Views::summarize));

    // An error hidden at once: its own later hide finds a newer generation.
    chip::error(env.app);
    // Enters a newer state than the error's, so the hide that the error has scheduled is out of
    // date before it is due.
    chip::hide(env.app);
    const uint64_t g = live::CHIP_GENERATION.load();
    drain();
    EXPECT_FALSE(chip_visible());
    std::this_thread::sleep_for(live::timing().error_hide * 3);
    // Had the late hide acted, it would have entered a state of its own and raised the number.
    EXPECT_EQ(live::CHIP_GENERATION.load(), g);
}

TEST_F(PolishChip, PlacingSetsTheChipsFrameFromTheTopLeft) {
    kit->primary = panels::Rect{0, 0, 1440, 900};
    // The panel is made and placed on the main loop's thread, as the chip's drawing is elsewhere.
    ASSERT_TRUE(platform::framework::on_main_thread_sync(env.app, [] {
        auto p = chip::panel();
        ASSERT_TRUE(p);
        chip::place(p, 100, 50, 56);
    }));
    EXPECT_EQ(prop(&chip::Views::panel, "frame"), Json::array({100, 50, 56, 28}));
    // The content fills the panel from the panel's own corner, so it starts at 0,0 wherever the
    // chip stands.
    EXPECT_EQ(prop(&chip::Views::content, "frame"), Json::array({0, 0, 56, 28}));
}

TEST_F(PolishChip, TheShortcutPolishesWithoutAChipAndSaysSoWhenNothingIsSelected) {
    // Puts the polish behind the session's shortcut hook, which the fixture's destructor clears
    // again.
    polish::install();
    // A bare caret: the field has the focus, but there is no text to send.
    select(11, 0);
    app::session_hooks().polish_from_shortcut(env.app);
    // The hook only sets the work going, so its effects are waited for, here and below.
    ASSERT_TRUE(eventually([&] { return env.logs.contains("[polish] no selection"); }));
    EXPECT_TRUE(polish_requests().empty());

    // A single word is fine for the shortcut: none of the chip's tests apply.
    env.platform.set_tool_answer("/v1/polish-selection", {{"changed", true}, {"text", "squad"}});
    // "team" is one word, which the watcher would refuse. The answer is a letter longer, so the
    // text after it has to move along.
    select(5, 4);
    app::session_hooks().polish_from_shortcut(env.app);
    ASSERT_TRUE(eventually([&] { return field_text() == "Dear squad, we ship on Friday."; }));
}


// An answer the reader refuses (a number beyond a double) ends in the error
// state like any unreadable body; a text with controls is pasted without them.
TEST_F(PolishChip, AnUnreadableAnswerShowsTheErrorAndControlsNeverLand) {
    select(11, 7);  // "we ship"
    // The number is well-formed JSON but far above the largest double, about 1.8e308. The text
    // beside it would be usable, so the unchanged field shows that the whole body was refused.
    env.platform.fail_next("POST", "/v1/polish-selection",
                           testsupport::ServerResponse::json(R"({"changed":true,"text":"we sail","n":1e400})"));
    live::run(env.app, *live::capture());
    drain();
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[polish] unreadable /v1/polish-selection body:"));
    EXPECT_EQ(prop(&chip::Views::label, "text"), "Couldn't polish this");
    EXPECT_TRUE(shows(&chip::Views::label));
    EXPECT_EQ(prop(&chip::Views::spinner, "animating"), false);
    EXPECT_FALSE(live::POLISH_RUNNING.load());
    EXPECT_EQ(field_text(), "Dear team, we ship on Friday.");
    ASSERT_TRUE(eventually([] { return !live::CHIP_HELD.load(); }));

    // The zero byte is added as a character, because a literal would end there. The escape, the
    // backspaces, the direction override and the carriage return go as well, while "[1m" is
    // ordinary printable text once its escape is gone, and stays.
    const std::string hostile = std::string("we") + '\0' + " \x1b[1msail\b\b\u202E\r";
    env.platform.set_tool_answer("/v1/polish-selection", {{"changed", true}, {"text", hostile}});
    live::run(env.app, *live::capture());
    EXPECT_EQ(field_text(), "Dear team, we [1msail on Friday.");
}

// A chip left busy by a polish that ended without a result goes away with
// its selection, though the watcher did not draw it.
TEST_F(PolishChip, AChipLeftBusyIsHiddenWhenItsSelectionGoes) {
    live::start(env.app);
    select(11, 7);
    ASSERT_TRUE(chip_shown());
    const auto at = chip_at();
    ASSERT_TRUE(at);
    // A polish takes the chip over for a few ticks and leaves its spinner.
    live::POLISH_RUNNING.store(true);
    std::this_thread::sleep_for(live::timing().tick * 6);
    chip::busy(env.app, *at);
    drain();
    ASSERT_TRUE(chip_visible());
    // The selection goes while the flag is still set, so when the watcher takes over again it
    // finds a spinner and no selection to go with it.
    select(11, 0);
    live::POLISH_RUNNING.store(false);
    EXPECT_TRUE(eventually([&] { return !chip_visible(); }, 2s));
    EXPECT_EQ(prop(&chip::Views::spinner, "animating"), false);
}

}  // namespace polish_test
