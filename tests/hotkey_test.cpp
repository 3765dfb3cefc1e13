/*
 * Checks how trigger specifications are parsed and how a detector turns modifier, key and mouse
 * events into actions. The parsing tests compare debug text and captured warnings. The detector
 * tests pass in made-up times, so none has to sleep, and compare the actions a call returns. A
 * detector carries state from call to call, so the order of events within a test matters. The last
 * test builds a detector from a full set of ids and checks which chords remain after conflicts.
 */
#include "hotkey.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace hotkey {
namespace {

using M = Modifier;
using std::chrono::milliseconds;

// An unknown specification falls back to a double tap of Control, the same trigger that the empty
// one gives. The trigger alone can't tell the two apart, so each row also says whether a warning
// is due.
TEST(HotkeyParse, TableOfSpecifications) {
    struct Case {
        const char* spec;
        Trigger want;
        bool warns;
    };
    // Double and hold names must match exactly, so "Double-Option" warns, while the parts of a
    // combo may vary in case and have aliases. Modifiers may come in another order or twice:
    // Control+Shift+Control+E is Control and Shift with E. Of two keys the last wins, so
    // Control+A+B gives B. A combo without a modifier or without a key falls back with a warning.
    const Case cases[] = {
        {"", Trigger::double_tap(M::Control), false},
        {"  double-option \t", Trigger::double_tap(M::Option), false},
        {"double-shift", Trigger::double_tap(M::Shift), false},
        {"hold-command", Trigger::hold(M::Command), false},
        {"Double-Option", Trigger::double_tap(M::Control), true},
        {"hold-shift", Trigger::double_tap(M::Control), true},
        {"combo:ctrl+opt+c", Trigger::combo({M::Option, M::Control}, "C"), false},
        {"combo: Control + Option + C ", Trigger::combo({M::Option, M::Control}, "C"), false},
        {"combo:⌃+⌥+c", Trigger::combo({M::Option, M::Control}, "C"), false},
        {"combo:Control+Shift+Control+E", Trigger::combo({M::Control, M::Shift}, "E"), false},
        {"combo:Control+A+B", Trigger::combo({M::Control}, "B"), false},
        {"combo:Control", Trigger::double_tap(M::Control), true},
        {"combo:E", Trigger::double_tap(M::Control), true},
        {"combo:Option+spacebar", Trigger::combo({M::Option}, "Space"), false},
        {"combo:Option+ ", Trigger::combo({M::Option}, "Space"), false},
        {"combo:Option+f5", Trigger::combo({M::Option}, "F5"), false},
        {"combo:cmd+pageup", Trigger::combo({M::Command}, "Pageup"), false},
        {"combo:super+shift+esc", Trigger::combo({M::Command, M::Shift}, "Escape"), false},
        {"combo:alt+Left", Trigger::combo({M::Option}, "ArrowLeft"), false},
        // white space beyond ASCII: no-break, ideographic, narrow no-break space
        {"\u00a0double-option\u3000", Trigger::double_tap(M::Option), false},
        {"\u3000combo:ctrl\u202f+\u00a0k ", Trigger::combo({M::Control}, "K"), false},
        {"combo:Option+\u00a0", Trigger::double_tap(M::Control), true},  // no space character: no key
        {"combo:Option+é", Trigger::combo({M::Option}, "é"), false},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps one row's warning from counting for the next.
        testsupport::LogCapture log;
        // Both sides go through debug, so a mismatch prints readable triggers; the text itself is
        // pinned in DebugForms.
        EXPECT_EQ(debug(parse_trigger(c.spec)), debug(c.want)) << c.spec;
        EXPECT_EQ(log.contains(logging::Level::Warn, "[hotkey] unknown hotkey id"), c.warns) << c.spec;
    }
}

TEST(HotkeyParse, WarnLineQuotesTheTrimmedId) {
    testsupport::LogCapture log;
    parse_trigger("  hold-\"shift ");
    // The outer spaces are gone and the inner quote is escaped. Comparing the whole list also
    // demands that exactly one warning was logged.
    EXPECT_EQ(log.messages(logging::Level::Warn),
              std::vector<std::string>{"[hotkey] unknown hotkey id \"hold-\\\"shift\" — using ⌃⌃"});
}

TEST(HotkeyParse, DebugForms) {
    EXPECT_EQ(debug(Trigger::double_tap(M::Control)), "DoubleTap(Control)");
    EXPECT_EQ(debug(Trigger::combo({M::Option, M::Control}, "C")), "Combo { mods: [Option, Control], key: \"C\" }");
}

// Drives a detector with modifier events at given offsets (ms from zero).
struct Step {
    int at;
    Mods held;
};

// Feeds a detector with modifier states at millisecond offsets. A default Taps watches for a
// double tap of Control; other triggers are passed in as a Detector.
struct Taps {
    // Must stay the first member: Taps r{Detector(...)} fills members in order and leaves the rest
    // at their defaults.
    Detector d;
    Instant zero = Instant{} + std::chrono::hours(1);
    Actions all;
    // Returns the actions of this call alone and also adds them to all. Key and mouse presses go
    // straight to d, so their actions are not in all.
    Actions apply(int at, Mods held) {
        auto a = d.on_modifiers(held, zero + milliseconds(at));
        all.insert(all.end(), a.begin(), a.end());
        return a;
    }
};

int count(const Actions& as, Action want) { return int(std::count(as.begin(), as.end(), want)); }

const Mods kCtrl = Mods::of({M::Control});
const Mods kNone{};

TEST(HotkeyDetector, DoubleTapTimingTable) {
    // press, release, press, release offsets; how many captures, toggles.
    struct Case {
        int p1, r1, p2, r2;
        int captures, toggles;
    };
    // The gap is measured from press to press: in the third row 499 ms lie between the presses but
    // only 399 ms between release and press. A press taken as a first tap asks for a capture, so
    // two captures mean that the second press started over. One capture without a toggle means
    // that the second tap was recognised but held too long.
    const Case cases[] = {
        {0, 10, 30, 40, 2, 0},     // 30 ms apart: the second press is a new first tap
        {0, 10, 31, 40, 1, 1},     // 31 ms: the smallest double tap
        {0, 100, 499, 600, 1, 1},  // 499 ms: the largest
        {0, 100, 500, 600, 2, 0},  // 500 ms: too slow
        {0, 100, 200, 599, 1, 1},  // second release 399 ms after the second press
        {0, 100, 200, 600, 1, 0},  // 400 ms: held too long
        {0, 450, 550, 600, 2, 0},  // first press held 450 ms is no tap
    };
    for (const auto& c : cases) {
        Taps r;
        r.apply(c.p1, kCtrl);
        r.apply(c.r1, kNone);
        r.apply(c.p2, kCtrl);
        r.apply(c.r2, kNone);
        EXPECT_EQ(count(r.all, Action::request_capture()), c.captures) << c.p1 << "," << c.r1 << "," << c.p2 << "," << c.r2;
        EXPECT_EQ(count(r.all, Action::send(HotkeyCmd::Toggle)), c.toggles) << c.p1 << "," << c.r1 << "," << c.p2;
    }
}

TEST(HotkeyDetector, ToggleComesAtTheSecondReleaseAndCaptureAtTheFirstPress) {
    Taps r;
    EXPECT_EQ(r.apply(0, kCtrl), Actions{Action::request_capture()});
    EXPECT_TRUE(r.apply(50, kNone).empty());
    // Nothing yet: the capture was asked for at the first press, and only the release can show
    // that the second hold was short enough.
    EXPECT_TRUE(r.apply(100, kCtrl).empty());
    EXPECT_EQ(r.apply(150, kNone), Actions{Action::send(HotkeyCmd::Toggle)});
}

TEST(HotkeyDetector, OtherModifiersKeysAndClockGoingBackBreakTaps) {
    {  // Control and Shift together: no capture, no tap
        Taps r;
        EXPECT_TRUE(r.apply(0, Mods::of({M::Control, M::Shift})).empty());
        r.apply(50, kNone);
        // The request proves that this press is a first tap. Had the pair counted as one, a press
        // 100 ms later would have been the second tap and returned nothing.
        EXPECT_EQ(r.apply(100, kCtrl), Actions{Action::request_capture()});
    }
    {  // a key typed between the taps
        Taps r;
        r.apply(0, kCtrl);
        r.apply(40, kNone);
        r.d.on_key_press("A", kNone);
        EXPECT_EQ(r.apply(100, kCtrl), Actions{Action::request_capture()});
    }
    {  // a mouse press clears the first tap but keeps a pending second one
        Taps r;
        r.apply(0, kCtrl);
        r.apply(40, kNone);
        r.apply(100, kCtrl);
        // Arrives after the second press, when the double tap waits only for its release.
        r.d.on_mouse_press();
        EXPECT_EQ(r.apply(150, kNone), Actions{Action::send(HotkeyCmd::Toggle)});
    }
    {  // a clock that reads earlier counts as 0 ms: the second press is a new first tap
        Taps r;
        r.apply(100, kCtrl);
        r.apply(110, kNone);
        // The difference is -50 ms; taken as 0 it lies under the 31 ms minimum.
        EXPECT_EQ(r.apply(50, kCtrl), Actions{Action::request_capture()});
    }
}

// A hold takes two calls: the press returns a hold_timer action, and the end of that time is
// reported through on_hold_expiry, whose answer says whether the hold still stands. The test
// reports it directly, without waiting.
TEST(HotkeyDetector, PressToTalk) {
    const Mods opt = Mods::of({M::Option});
    {  // held long enough: Start at expiry, Stop at release
        Taps r{Detector(Trigger::hold(M::Option))};
        EXPECT_EQ(r.apply(0, opt), (Actions{Action::request_capture(), Action::hold_timer(M::Option, 250)}));
        EXPECT_TRUE(r.d.on_hold_expiry(M::Option));
        EXPECT_EQ(r.apply(900, kNone), Actions{Action::send(HotkeyCmd::Stop)});
        EXPECT_FALSE(r.d.started);
    }
    {  // released before expiry: nothing
        Taps r{Detector(Trigger::hold(M::Option))};
        r.apply(0, opt);
        EXPECT_TRUE(r.apply(200, kNone).empty());
        // The expiry can still be reported after the release, so it must be refused then.
        EXPECT_FALSE(r.d.on_hold_expiry(M::Option));
    }
    {  // a letter during the hold cancels it
        Taps r{Detector(Trigger::hold(M::Option))};
        r.apply(0, opt);
        r.d.on_key_press("K", opt);
        // Option is still held here, so the refusal comes from the key press alone.
        EXPECT_FALSE(r.d.on_hold_expiry(M::Option));
    }
    {  // another modifier joins: no Start
        Taps r{Detector(Trigger::hold(M::Option))};
        r.apply(0, opt);
        r.apply(100, Mods::of({M::Option, M::Shift}));
        EXPECT_FALSE(r.d.on_hold_expiry(M::Option));
    }
}

TEST(HotkeyDetector, ChordsFireOnceUntilAKeyIsReleased) {
    Detector d = Detector(Trigger::double_tap(M::Control))
                     .with_shortcut(Trigger::combo({M::Option, M::Control}, "C"), HotkeyCmd::CommandModeToggle);
    const Mods held = Mods::of({M::Option, M::Control});
    EXPECT_EQ(d.on_key_press("C", held), (Actions{Action::send(HotkeyCmd::CommandModeToggle), Action::swallow()}));
    // A repeat sends no second command but is still swallowed.
    EXPECT_EQ(d.on_key_press("C", held), Actions{Action::swallow()});  // key repeat
    // Takes no key: a release of whichever key lets the chord fire again.
    d.on_key_release();
    EXPECT_EQ(d.on_key_press("C", held), (Actions{Action::send(HotkeyCmd::CommandModeToggle), Action::swallow()}));
    // extra modifiers or another key: nothing
    d.on_key_release();
    // Modifiers must match exactly. The empty result also means that the press is not swallowed.
    EXPECT_TRUE(d.on_key_press("C", Mods::of({M::Option, M::Control, M::Shift})).empty());
    EXPECT_TRUE(d.on_key_press(std::nullopt, held).empty());

    // A combo as the main trigger follows the same once-per-press rule, with Toggle as its
    // command.
    Detector combo(Trigger::combo({M::Command}, "D"));
    EXPECT_EQ(combo.on_key_press("D", Mods::of({M::Command})),
              (Actions{Action::send(HotkeyCmd::Toggle), Action::swallow()}));
    EXPECT_EQ(combo.on_key_press("D", Mods::of({M::Command})), Actions{Action::swallow()});
}

TEST(HotkeyConfigure, ConflictingChordsAreLoggedAndSkipped) {
    testsupport::LogCapture log;
    // The ids are, in order, dictation, command mode, assistant, polish, summarize and meeting
    // helper. The third equals the first, and the fourth is the second in other words, so
    // conflicts are found between parsed triggers, not texts. "nonsense" yields no shortcut
    // instead of the double-tap fallback. Of five shortcuts, two remain.
    Detector d = build_detector({"combo:Control+Shift+E", "combo:Control+Option+C", "combo:Control+Shift+E",
                                 "combo:ctrl+alt+c", "combo:Control+Option+S", "nonsense"});
    ASSERT_EQ(d.shortcuts.size(), 2u);
    EXPECT_EQ(d.shortcuts[0].cmd, HotkeyCmd::CommandModeToggle);
    EXPECT_EQ(d.shortcuts[1].cmd, HotkeyCmd::SummarizeSelection);
    EXPECT_TRUE(log.contains(logging::Level::Warn,
                             "[hotkey] the AssistantToggle shortcut is the dictation shortcut — it has no shortcut"));
    EXPECT_TRUE(log.contains(logging::Level::Warn,
                             "[hotkey] the PolishSelection shortcut is already taken — it has no shortcut"));
    // The line reports what was parsed, not what was installed: the skipped assistant and polish
    // chords still show as Some.
    EXPECT_TRUE(log.contains(
        logging::Level::Info,
        "[hotkey] trigger Combo { mods: [Control, Shift], key: \"E\" } (command mode: Some(Combo { mods: [Option, "
        "Control], key: \"C\" }), assistant: Some(Combo { mods: [Control, Shift], key: \"E\" }), polish: "
        "Some(Combo { mods: [Option, Control], key: \"C\" }), summarize: Some(Combo { mods: [Option, Control], key: "
        "\"S\" }), meeting helper: None)"));
    // the chord still toggles dictation
    EXPECT_EQ(d.on_key_press("E", Mods::of({M::Control, M::Shift})),
              (Actions{Action::send(HotkeyCmd::Toggle), Action::swallow()}));
}

}  // namespace
}  // namespace hotkey
