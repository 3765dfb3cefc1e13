#include "hotkey_tap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/keycodes.h"
#include "platform/workspace.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace hotkey::macos {
namespace {

namespace ke = platform::key_events;
using std::chrono::milliseconds;
using M = Modifier;

constexpr uint64_t kCtrl = 0x40000, kShift = 0x20000, kCmd = 0x100000, kOpt = 0x80000;

// One event tap for the whole process, as in the program: its thread lives
// until the end.
struct TapWorld {
    std::shared_ptr<ke::SimSource> source = std::make_shared<ke::SimSource>();
    chan::Receiver<HotkeyCmd> commands;
    std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
    std::optional<HotkeyController> controller;
    TapWorld() {
        ke::set_system_for_tests(source);
        source->fail_creations(2);  // the HID and the session tap both fail once
        set_retry_delay_for_tests(milliseconds(50));
        auto [tx, rx] = chan::make<HotkeyCmd>();
        commands = std::move(rx);
        controller.emplace(std::move(tx));
        set_recording_flag(recording);
    }
};
TapWorld& world() {
    static auto* w = new TapWorld;
    return *w;
}

// The commands sent: waits up to `first` for one, then takes what follows
// within 50 ms of each other.
std::vector<HotkeyCmd> drain(milliseconds first = milliseconds(50)) {
    std::vector<HotkeyCmd> out;
    chan::RecvStatus st;
    auto c = world().commands.recv_for(first, st);
    while (c) {
        out.push_back(*c);
        c = world().commands.recv_for(milliseconds(50), st);
    }
    return out;
}

ke::Event key(ke::Type type, std::string_view name, uint64_t flags = 0, std::u16string text = u"",
              int32_t pid = 4242) {
    return {type, *platform::keycodes::code_of(name), flags, pid, std::move(text)};
}
ke::Event flags(uint64_t f, std::chrono::steady_clock::time_point at = {}) {
    return {ke::Type::FlagsChanged, 0, f, 4242, {}, at};
}

// A double tap of Control as a hand plays it, the events' own times 40, 120
// and 40 ms apart from `start` on (by default now), pushed at once: the tap
// judges the gaps by those times, not by when it got to each event.
std::vector<ke::Event> double_tap(std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
    return {flags(kCtrl, start), flags(0, start + milliseconds(40)), flags(kCtrl, start + milliseconds(160)),
            flags(0, start + milliseconds(200))};
}

struct Handle : platform::accessibility::ElementHandle {
    bool same_as(const ElementHandle& o) const override { return this == &o; }
};

class HotkeyTap : public ::testing::Test {
protected:
    void SetUp() override {
        auto& w = world();
        static bool configured = false;
        if (!configured) {
            configured = true;
            testsupport::LogCapture log;
            w.controller->configure({"double-control", "combo:Control+Option+C", "", "", "", ""});
            // The first attempt fails: Unavailable once, then the retry succeeds.
            EXPECT_EQ(drain(milliseconds(5000)), std::vector<HotkeyCmd>{HotkeyCmd::Unavailable});
            ASSERT_TRUE(w.source->push(flags(0)));
            EXPECT_EQ(w.source->creations_tried(), 3);
            EXPECT_TRUE(log.contains(logging::Level::Error, "Failed to create CGEventTap. Grant Accessibility permission."));
        } else {
            w.controller->configure({"double-control", "combo:Control+Option+C", "", "", "", ""});
        }
        w.recording->store(false);
        drain(milliseconds(1));
    }
    std::optional<bool> push(const ke::Event& e) { return world().source->push(e); }
};

TEST_F(HotkeyTap, DoubleTapOfControlTogglesAndCapturesOnce) {
    hotkey::macos::set_capture_hooks({[] { return std::optional<int32_t>(900); }, nullptr,
                                      [] { return std::optional<Element>(std::make_shared<Handle>()); },
                                      // The anchor is read of the field just saved.
                                      [](const std::optional<Element>& field, size_t, size_t) {
                                          return field ? std::optional<std::string>("abc|def") : std::nullopt;
                                      }});
    uint64_t requested_before;
    {
        std::lock_guard l(capture_handshake().mutex);
        requested_before = capture_handshake().requested;
    }
    const auto tap = double_tap();
    EXPECT_EQ(push(tap[0]), false);
    for (size_t i = 1; i < tap.size(); ++i) push(tap[i]);
    EXPECT_EQ(drain(), std::vector<HotkeyCmd>{HotkeyCmd::Toggle});
    {
        std::unique_lock l(capture_handshake().mutex);
        EXPECT_EQ(capture_handshake().requested, requested_before + 1);
        capture_handshake().cv.wait_for(l, milliseconds(5000), [] { return capture_handshake().served >= capture_handshake().requested; });
    }
    EXPECT_EQ(captured_pid().load(), 900);
    EXPECT_TRUE(take_captured_field());
    EXPECT_FALSE(take_captured_field());  // taken once
    EXPECT_EQ(take_captured_anchor(), "abc|def");
    EXPECT_GT(trigger_time().load(), 0u);
    hotkey::macos::set_capture_hooks(default_capture_hooks());
}

// A tap thread held up (a busy machine, a long compile) gets a hand's keys
// late and all at once: what the hand did is read from the keys' own times.
TEST_F(HotkeyTap, KeysReadLateInOneBatchAreJudgedByTheirOwnTimes) {
    hotkey::macos::set_capture_hooks({});
    // Each case a second and a half after the one before, all in the past.
    const auto t = [start = std::chrono::steady_clock::now() - std::chrono::seconds(6)](int ms) {
        return start + milliseconds(ms);
    };
    struct Case {
        const char* name;
        std::vector<ke::Event> keys;
        std::vector<HotkeyCmd> sent;
    } cases[] = {
        {"a double tap 40/120/40 ms apart, read seconds late", double_tap(t(0)), {HotkeyCmd::Toggle}},
        {"two taps 600 ms apart, read within a moment",
         {flags(kCtrl, t(1500)), flags(0, t(1540)), flags(kCtrl, t(2100)), flags(0, t(2140))},
         {}},
        {"the second press held 450 ms",
         {flags(kCtrl, t(3600)), flags(0, t(3640)), flags(kCtrl, t(3700)), flags(0, t(4150))},
         {}},
    };
    for (const auto& c : cases) {
        for (const auto& e : c.keys) push(e);
        EXPECT_EQ(drain(), c.sent) << c.name;
    }
    hotkey::macos::set_capture_hooks(default_capture_hooks());
}

TEST_F(HotkeyTap, BurstOfCaptureRequestsIsServedByOneCapture) {
    std::atomic<int> captures{0};
    hotkey::macos::set_capture_hooks({nullptr, nullptr, [&] {
                                          ++captures;
                                          std::this_thread::sleep_for(milliseconds(30));
                                          return std::optional<Element>();
                                      },
                                      nullptr});
    push(flags(kCtrl));  // first tap: one request, the capture starts
    push(flags(0));
    push(flags(kCtrl));  // 0 ms later: another first tap, queued while the first runs
    push(flags(0));
    push(flags(kCtrl));
    push(flags(0));
    std::unique_lock l(capture_handshake().mutex);
    ASSERT_TRUE(capture_handshake().cv.wait_for(l, milliseconds(5000), [] {
        return capture_handshake().served == capture_handshake().requested;
    }));
    l.unlock();
    EXPECT_LE(captures.load(), 2);  // the queued ones were drained into one
    hotkey::macos::set_capture_hooks(default_capture_hooks());
}

TEST_F(HotkeyTap, EscapeFinishesOnlyABareEscapeWhileRecording) {
    EXPECT_EQ(push(key(ke::Type::KeyDown, "Escape")), false);
    world().recording->store(true);
    EXPECT_EQ(push(key(ke::Type::KeyDown, "Escape", kShift)), false);
    EXPECT_TRUE(drain().empty());
    testsupport::LogCapture log;
    EXPECT_EQ(push(key(ke::Type::KeyDown, "Escape")), true);
    EXPECT_EQ(drain(), std::vector<HotkeyCmd>{HotkeyCmd::Finish});
    EXPECT_TRUE(log.contains(logging::Level::Info, "[hotkey] Finish (Esc)"));
}

// Where the tap cannot swallow by itself (X11), the key layer grabs a bare
// Escape only while a recording runs, and the configured chords for good.
TEST_F(HotkeyTap, KeyLayerGrabsEscapeOnlyWhileRecording) {
    using Chord = ke::Source::Chord;
    const Chord escape{0, *platform::keycodes::code_of("Escape")};
    const Chord command_mode{kCtrl | kOpt, *platform::keycodes::code_of("C")};
    auto grabbed = [](const Chord& c) {
        auto now = world().source->grabbed_now();
        return std::find(now.begin(), now.end(), c) != now.end();
    };
    EXPECT_FALSE(grabbed(escape));
    EXPECT_TRUE(grabbed(command_mode));
    world().recording->store(true);
    EXPECT_TRUE(grabbed(escape));
    EXPECT_TRUE(grabbed(command_mode));
    world().recording->store(false);
    EXPECT_FALSE(grabbed(escape));

    // A new configuration replaces the fixed grabs and keeps the Escape rule.
    world().controller->configure({"double-control", "combo:Control+Option+K", "", "", "", ""});
    EXPECT_FALSE(grabbed(command_mode));
    EXPECT_TRUE(grabbed({kCtrl | kOpt, *platform::keycodes::code_of("K")}));
    world().recording->store(true);
    EXPECT_TRUE(grabbed(escape));
    EXPECT_EQ(push(key(ke::Type::KeyDown, "Escape")), true);
    EXPECT_EQ(drain(), std::vector<HotkeyCmd>{HotkeyCmd::Finish});
}

TEST_F(HotkeyTap, ChordPressIsSwallowedAndItsReleasePasses) {
    push(flags(kCtrl | kOpt));
    EXPECT_EQ(push(key(ke::Type::KeyDown, "C", kCtrl | kOpt)), true);
    EXPECT_EQ(push(key(ke::Type::KeyDown, "C", kCtrl | kOpt)), true);  // repeat: swallowed, not sent
    EXPECT_EQ(push(key(ke::Type::KeyUp, "C", kCtrl | kOpt)), false);
    push(flags(0));
    EXPECT_EQ(drain(), std::vector<HotkeyCmd>{HotkeyCmd::CommandModeToggle});
}

// The command-mode chord as the key layer may deliver it: on, off and on
// again with nothing in between, whether or not the chord key's release
// reached the tap (a key grabbed for the chord may never report it), and a
// double tap of Control right after a chord.
TEST_F(HotkeyTap, AChordFiresEachTimeItIsPlayedAndLeavesTheDoubleTapWorking) {
    using T = ke::Type;
    hotkey::macos::set_capture_hooks({});  // the first tap's capture reads nothing here
    const auto c_down = key(T::KeyDown, "C", kCtrl | kOpt), c_up = key(T::KeyUp, "C", kCtrl | kOpt);
    struct Case {
        const char* name;
        std::vector<ke::Event> chord;  // played three times
        int toggles;                   // command-mode toggles sent in all
    } cases[] = {
        {"every key reported", {flags(kCtrl), flags(kCtrl | kOpt), c_down, c_up, flags(kCtrl), flags(0)}, 3},
        {"the chord key's release never reported", {flags(kCtrl), flags(kCtrl | kOpt), c_down, flags(kCtrl), flags(0)},
         3},
        {"Option let go before the key", {flags(kCtrl), flags(kCtrl | kOpt), c_down, flags(kCtrl), c_up, flags(0)}, 3},
        {"the key held: its repeats fire nothing",
         {flags(kCtrl), flags(kCtrl | kOpt), c_down, c_down, c_down, flags(kCtrl), flags(0)}, 3},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i)
            for (const auto& e : c.chord) push(e);
        const auto sent = drain();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), HotkeyCmd::CommandModeToggle), c.toggles) << c.name;
        EXPECT_EQ(sent.size(), static_cast<size_t>(c.toggles)) << c.name;
        // Control twice after the chords is the dictation's toggle.
        for (const auto& e : double_tap()) push(e);
        EXPECT_EQ(drain(), std::vector<HotkeyCmd>{HotkeyCmd::Toggle}) << c.name;
    }
    hotkey::macos::set_capture_hooks(default_capture_hooks());
}

TEST_F(HotkeyTap, KeystrokesOfOtherAppsReachTheCorrectionFollower) {
    std::vector<Keystroke> seen;
    std::mutex m;
    set_keystroke_sink([&](const Keystroke& k) {
        std::lock_guard l(m);
        seen.push_back(k);
    });
    push(key(ke::Type::KeyDown, "A", 0, u"a"));
    push(key(ke::Type::KeyDown, "V", kCmd, u"v", int32_t(::getpid())));  // our own ⌘V: not reported
    push(key(ke::Type::KeyDown, "V", kCmd, u"v"));
    ke::Event click;
    click.type = ke::Type::LeftMouseDown;  // the caret may move: the follower is told
    push(click);
    set_keystroke_sink(nullptr);
    std::lock_guard l(m);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (Keystroke{0, 1, {}}));
    EXPECT_EQ(seen[1], (Keystroke{2, 1, {}}));
    EXPECT_EQ(seen[2], (Keystroke{4, 0, {}}));
}

TEST(HotkeyKeystroke, ClassTable) {
    struct Case {
        std::optional<std::string> key;
        Mods held;
        std::u16string text;
        Keystroke want;
    };
    const Mods cmd = Mods::of({M::Command}), ctrl = Mods::of({M::Control}), none{};
    const Case cases[] = {
        {"Backspace", cmd, u"", {1, 0, {}}},
        {"Delete", none, u"\x7f", {1, 0, {}}},
        {"X", cmd, u"x", {1, 1, {}}},
        {"V", cmd, u"v", {2, 1, {}}},
        {"V", ctrl, u"\x16", {2, 0, {}}},  // this desktop's paste and cut keys
        {"X", ctrl, u"\x18", {1, 0, {}}},
        {"C", ctrl, u"\x03", {3, 0, {}}},
        {"A", none, u"a", {0, 1, {}}},
        {"Return", none, u"\r", {0, 1, {}}},
        {"Tab", none, u"\t", {0, 1, {}}},
        {std::nullopt, none, u"é", {0, 1, {}}},
        {"ArrowLeft", none, u"", {3, 0, {}}},
        {"A", none, u"abcdefghijk", {0, 8, {}}},
    };
    for (const auto& c : cases) {
        auto got = classify_keystroke(c.key, c.held, c.text, {});
        EXPECT_EQ(got, c.want) << c.key.value_or("(none)") << " got " << int(got.kind) << "/" << int(got.printable);
    }
}

TEST_F(HotkeyTap, PressToTalkStopsWhenTheReleaseWasMissed) {
    world().controller->configure({"hold-option", "", "", "", "", ""});
    world().source->set_physical_flags(kOpt);
    push(flags(kOpt));
    EXPECT_EQ(drain(milliseconds(5000)), std::vector<HotkeyCmd>{HotkeyCmd::Start});
    // The release never reaches the tap; the watcher finds it from the keyboard.
    testsupport::LogCapture log;
    world().source->set_physical_flags(0);
    EXPECT_EQ(drain(milliseconds(5000)), std::vector<HotkeyCmd>{HotkeyCmd::Stop});
    EXPECT_TRUE(log.contains(logging::Level::Warn, "[hotkey] a key release never reached the tap"));
}

TEST_F(HotkeyTap, DisabledTapIsSwitchedBackOn) {
    const int before = world().source->enables();
    testsupport::LogCapture log;
    push({ke::Type::TapDisabledByTimeout, 0, 0, 0, {}});
    // The tap's thread handles the event: wait for it, with a bound far
    // beyond what that takes.
    const std::string line = "[hotkey] macOS switched the event tap off (timeout) — switched it back on";
    for (int i = 0; i < 1000 && !(world().source->enables() > before && log.contains(logging::Level::Warn, line)); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_GT(world().source->enables(), before);
    EXPECT_TRUE(log.contains(logging::Level::Warn, line));
}

// The threads of this process with the given name.
int threads_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// The quit ends the tap thread before the process ends (its callback reads
// state that static destruction takes away), whether it is running a tap or
// waiting to retry one; a later configure starts a new thread.
TEST_F(HotkeyTap, TheQuitEndsTheTapThreadWhereverItIsAndAConfigureStartsItAgain) {
    auto& w = world();
    ASSERT_EQ(threads_named("hotkey-tap"), 1);
    ASSERT_TRUE(hotkey::stop_listening(milliseconds(5000))) << "the tap thread did not end";
    EXPECT_TRUE(testsupport::eventually([] { return threads_named("hotkey-tap") == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(w.source->push(flags(kCtrl), milliseconds(100)), std::nullopt) << "a tap still listens";
    EXPECT_TRUE(hotkey::stop_listening(milliseconds(100))) << "a second stop has nothing to wait for";

    // A thread waiting to retry a tap that cannot be made ends as well.
    set_retry_delay_for_tests(milliseconds(60000));
    w.source->fail_creations(1000);
    const int tried = w.source->creations_tried();
    w.controller->configure({"double-control", "combo:Control+Option+C", "", "", "", ""});
    ASSERT_TRUE(testsupport::eventually([&] { return w.source->creations_tried() >= tried + 2; }, std::chrono::seconds(5)));
    ASSERT_TRUE(hotkey::stop_listening(milliseconds(5000))) << "the retry wait held the thread";
    EXPECT_TRUE(testsupport::eventually([] { return threads_named("hotkey-tap") == 0; }, std::chrono::seconds(5)));

    // Listening again.
    w.source->fail_creations(0);
    set_retry_delay_for_tests(milliseconds(50));
    w.controller->configure({"double-control", "combo:Control+Option+C", "", "", "", ""});
    EXPECT_TRUE(w.source->push(flags(0), milliseconds(5000)).has_value());
    EXPECT_EQ(threads_named("hotkey-tap"), 1);
    drain(milliseconds(200));
}

struct OneAppWorkspace : platform::workspace::Workspace {
    platform::workspace::RunningApp only;
    std::optional<platform::workspace::RunningApp> frontmost() override { return only; }
    std::vector<platform::workspace::RunningApp> running() override { return {only}; }
    std::optional<platform::workspace::RunningApp> app(int pid) override {
        return pid == only.pid ? std::optional(only) : std::nullopt;
    }
    bool activate(int) override { return false; }
};

TEST(FocusQueries, AppStringsAreUtf8WithIllFormedBytesReplaced) {
    auto ws = std::make_shared<OneAppWorkspace>();
    ws->only = {321, "", "caf\xc3\xa9 \xff\xfe"};
    auto before = platform::workspace::system();
    platform::workspace::set_system(ws);
    EXPECT_EQ(focus::macos::frontmost_pid(), 321);
    EXPECT_EQ(focus::macos::running_app_string(321, "localizedName"), "café \uFFFD\uFFFD");
    EXPECT_EQ(focus::macos::running_app_string(321, "bundleIdentifier"), std::nullopt);  // empty: absent
    EXPECT_EQ(focus::macos::running_app_string(321, "executableURL"), std::nullopt);
    EXPECT_EQ(focus::macos::running_app_string(322, "localizedName"), std::nullopt);
    platform::workspace::set_system(before);
}

}  // namespace
}  // namespace hotkey::macos
