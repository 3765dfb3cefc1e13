/*
 * Runs the event tap on a detached thread and feeds its events to the shared detector, then
 * executes the actions the detector returns. Commands leave through one guarded sender slot, while
 * hold timers, hold watchers and the focus capture run on threads of their own. The detector is
 * used under its mutex, which is released before the actions run. A press-to-talk hold goes from a
 * timer to Start and then to a watcher that looks for a lost release. The tap thread publishes its
 * state under a lock so that a stop can reach it at any stage.
 */
#include "hotkey_tap.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "logging.h"
#include "platform/keycodes.h"
#include "platform/workspace.h"
#include "textunits.h"

namespace hotkey {

namespace ke = platform::key_events;
using std::chrono::milliseconds;

namespace macos {

namespace {

// Filled by the tap thread before it creates a tap. Hold timers send through it too, hence the
// lock.
std::mutex g_sender_mutex;
std::optional<CmdSender> g_sender;

// Borrowed from the tap thread's unique_ptr and set only around the tap's run; it is cleared
// before that pointer frees the tap.
std::atomic<ke::Tap*> g_tap{nullptr};

// The tap thread's life: the tap it runs (a stop reaches it under the lock)
// and whether the quit asked the thread to end. Never destroyed: the thread
// may still be ending when static destruction begins.
struct TapThread {
    std::mutex mutex;
    std::condition_variable cv;
    // Borrowed as well, but set and cleared under the mutex, so a stop that holds the lock cannot
    // call a tap that is already destroyed.
    ke::Tap* tap = nullptr;
    // Stays set when a stop runs out of time, so the thread still ends once it gets to its next
    // check.
    bool stopping = false;
    bool running = false;
};
TapThread& tap_thread() {
    static TapThread* t = new TapThread;
    return *t;
}

// The key layer's threads read the recording flag until the process ends,
// after static destruction has begun: the flag and its lock are never
// destroyed.
std::mutex& g_flag_mutex = *new std::mutex;
std::shared_ptr<std::atomic<bool>>& g_recording = *new std::shared_ptr<std::atomic<bool>>;

std::mutex g_capture_slot_mutex;
std::optional<chan::Sender<int>> g_capture_sender;

// Each capture overwrites the field and the anchor, also with none, so what an earlier press left
// does not survive a later capture.
std::mutex g_field_mutex;
std::optional<Element> g_field;
std::mutex g_anchor_mutex;
std::optional<std::string> g_anchor;

// Guards the capture hooks and the keystroke sink. Users copy the function out and call it after
// unlocking, so a slow hook blocks nobody and may itself set a new one.
std::mutex g_hooks_mutex;
CaptureHooks g_hooks = default_capture_hooks();
std::function<void(const Keystroke&)> g_keystrokes;

std::atomic<int64_t> g_retry_ms{5000};

// Steady-clock time of the last key-down the tap saw, in nanoseconds since
// the clock's epoch; 0 when none was seen. Never destroyed: the tap thread
// may outlive static destruction.
std::atomic<int64_t>& g_last_key_down = *new std::atomic<int64_t>{0};

// A system clock set before the epoch gives 0, which the stamps read as none.
uint64_t wall_ms() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<milliseconds>(now).count();
    return ms < 0 ? 0 : uint64_t(ms);
}

CaptureHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

// False until set_recording_flag has supplied a flag.
bool recording_now() {
    std::lock_guard lock(g_flag_mutex);
    return g_recording && g_recording->load();
}

// A bare Escape finishes a recording and must not reach the front
// application; where the tap cannot swallow a key by itself (X11) the key
// layer grabs it while the recording runs.
std::vector<ke::Source::Chord> escape_while_recording() {
    std::vector<ke::Source::Chord> out;
    if (auto code = platform::keycodes::code_of("Escape")) out.push_back({0, *code});
    return out;
}

// A command sent before the tap thread has filled the slot is dropped.
void send_through_slot(HotkeyCmd cmd) {
    std::lock_guard lock(g_sender_mutex);
    if (g_sender) g_sender->send(cmd);
}

void capture_loop(chan::Receiver<int> rx) {
    while (rx.recv()) {
        // Requests that queued up during the last capture are answered together by one new
        // capture.
        while (rx.try_recv()) {
        }
        uint64_t n;
        {
            // Read after the queue is drained: each request raises the count before it sends its
            // message, so n covers every message taken. If requests 2, 3 and 4 arrive during
            // capture 1, the next round takes all three, reads n = 4 and serves them at once. A
            // request that comes later leaves its own message for another round.
            std::lock_guard lock(capture_handshake().mutex);
            n = capture_handshake().requested;
        }
        const auto started = std::chrono::steady_clock::now();
        const CaptureHooks h = hooks();
        int32_t pid = 0;
        // When this program itself is in front, pid stays 0 and no accessibility tree is woken;
        // the field and the anchor are still read.
        if (h.frontmost_pid)
            if (auto p = h.frontmost_pid(); p && *p != int32_t(::getpid())) pid = *p;
        if (pid != 0 && h.wake_ax_tree) h.wake_ax_tree(pid);
        std::optional<Element> field = h.save_field ? h.save_field() : std::nullopt;
        std::optional<std::string> anchor = h.read_anchor ? h.read_anchor(field, 8, 8) : std::nullopt;
        // Noted now because the field is moved away before the log line needs it.
        const bool saved = field.has_value();
        captured_pid().store(pid);
        {
            std::lock_guard lock(g_field_mutex);
            g_field = std::move(field);
        }
        {
            std::lock_guard lock(g_anchor_mutex);
            g_anchor = std::move(anchor);
        }
        const uint64_t ms = elapsed_ms(started, std::chrono::steady_clock::now());
        capture_duration_ms().store(ms);
        logging::info("Contract captured at first tap: app_pid={}, field={}, {}ms", pid, saved ? "saved" : "none", ms);
        {
            // Raised only after pid, field, anchor and duration are stored, so a waiter that sees
            // its request served finds the results in place.
            std::lock_guard lock(capture_handshake().mutex);
            capture_handshake().served = std::max(capture_handshake().served, n);
        }
        capture_handshake().cv.notify_all();
    }
}

void request_capture() {
    first_tap_time().store(wall_ms());
    {
        // Must come before the message below, because the capture loop reads the count once it has
        // received one.
        std::lock_guard lock(capture_handshake().mutex);
        ++capture_handshake().requested;
    }
    std::lock_guard lock(g_capture_slot_mutex);
    // The first request starts the capture thread. The sender stays in its slot, so later requests
    // reuse the same thread.
    if (!g_capture_sender) {
        auto [tx, rx] = chan::make<int>();
        g_capture_sender = std::move(tx);
        std::thread([rx = std::move(rx)]() mutable {
            logging::run_guarded("focus-capture", [&] { capture_loop(std::move(rx)); });
        }).detach();
    }
    // The value carries nothing; the message only wakes the loop, and the handshake holds the
    // count.
    g_capture_sender->send(0);
}

void hold_expired(Modifier m) {
    bool start = false;
    {
        std::lock_guard lock(detector_mutex());
        // Timers are not cancelled on release. The detector decides at expiry whether the hold
        // still counts, and a false answer ends the matter.
        if (auto& d = detector_slot()) start = d->on_hold_expiry(m);
    }
    if (!start) return;
    // Stamped before the command goes out, so that its receiver finds the time of this start.
    trigger_time().store(wall_ms());
    logging::info("[hotkey] Start (held)");
    send_through_slot(HotkeyCmd::Start);
    // The watcher runs apart from the tap because it exists for releases the tap never sees.
    std::thread([m] { watch_hold(m); }).detach();
}

}  // namespace

// Translates the system's flag word into the detector's mask and ignores other bits. For example
// 0x120000 holds 0x100000 (Command, bit 0) and 0x20000 (Shift, bit 3), which gives 1 + 8 = 9.
Mods mods_from_flags(uint64_t flags) {
    Mods m;
    if (flags & 0x100000) m.bits |= 1u << uint8_t(Modifier::Command);
    if (flags & 0x80000) m.bits |= 1u << uint8_t(Modifier::Option);
    if (flags & 0x40000) m.bits |= 1u << uint8_t(Modifier::Control);
    if (flags & 0x20000) m.bits |= 1u << uint8_t(Modifier::Shift);
    return m;
}

void set_recording_flag(std::shared_ptr<std::atomic<bool>> flag) {
    std::lock_guard lock(g_flag_mutex);
    // The first flag stays for the life of the process; later calls change nothing.
    if (!g_recording) g_recording = std::move(flag);
}

std::atomic<uint64_t>& trigger_time() {
    static std::atomic<uint64_t> v{0};
    return v;
}
std::atomic<uint64_t>& first_tap_time() {
    static std::atomic<uint64_t> v{0};
    return v;
}
std::atomic<uint64_t>& capture_duration_ms() {
    static std::atomic<uint64_t> v{0};
    return v;
}
CaptureHandshake& capture_handshake() {
    // Left undestroyed because the detached capture thread may still use its lock while the
    // process exits.
    static auto* h = new CaptureHandshake;
    return *h;
}
std::atomic<int32_t>& captured_pid() {
    static std::atomic<int32_t> v{0};
    return v;
}
std::optional<Element> take_captured_field() {
    std::lock_guard lock(g_field_mutex);
    return std::exchange(g_field, std::nullopt);
}
std::optional<std::string> take_captured_anchor() {
    std::lock_guard lock(g_anchor_mutex);
    return std::exchange(g_anchor, std::nullopt);
}
CaptureHooks default_capture_hooks() {
    CaptureHooks h;
    h.frontmost_pid = [] { return focus::macos::frontmost_pid(); };
    h.wake_ax_tree = [](int32_t pid) { axcaret::macos::wake_ax_tree(pid); };
    h.save_field = []() -> std::optional<Element> {
        // An element that tests false becomes none, so the log says "none" and the anchor is read
        // from the focused element instead.
        if (auto e = axcaret::macos::save_field()) return e;
        return std::nullopt;
    };
    h.read_anchor = [](const std::optional<Element>& field, size_t before, size_t after) {
        if (field && *field) return axcaret::macos::read_anchor(*field, int64_t(before), int64_t(after));
        return axcaret::macos::read_anchor(int64_t(before), int64_t(after));
    };
    return h;
}

void set_capture_hooks(CaptureHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}
void set_keystroke_sink(std::function<void(const Keystroke&)> sink) {
    std::lock_guard lock(g_hooks_mutex);
    g_keystrokes = std::move(sink);
}
void set_retry_delay_for_tests(milliseconds d) { g_retry_ms = d.count(); }

uint64_t ms_since_last_key_down() {
    const int64_t last = g_last_key_down.load();
    // The largest value makes a wait for idle time see an endless pause rather than a key pressed
    // just now.
    if (last == 0) return UINT64_MAX;
    const auto then = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last));
    const auto since = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - then).count();
    // A key-down stamped later than this clock reading counts as just now instead of wrapping to a
    // huge number.
    return since < 0 ? 0 : uint64_t(since);
}

void reset_last_key_down_for_tests() { g_last_key_down.store(0); }

Keystroke classify_keystroke(const std::optional<std::string>& key, Mods held, const std::u16string& text, Instant at) {
    uint8_t count = 0;
    // Looks at the first 8 UTF-16 units at most and skips control characters. The text "a" counts
    // 1 and becomes typed; a lone unit 27 counts 0 and becomes other.
    for (size_t i = 0; i < text.size() && i < 8; ++i)
        if (text[i] > 31 && text[i] != 127) ++count;
    Keystroke k{3, count, at};
    const std::string name = key.value_or("");
    // Tested before the modifiers, so a deletion with Command or Control held is still a deletion.
    // Option and Shift are not tested below, since keys pressed with them can still type text.
    if (name == "Delete" || name == "Backspace") {
        k.kind = 1;
    } else if (held.has(Modifier::Command) || held.has(Modifier::Control)) {
        // Cut and paste: Command-X and Command-V, and this desktop's own
        // Ctrl+X and Ctrl+V.
        if (name == "X") k.kind = 1;
        else if (name == "V") k.kind = 2;
        else k.kind = 3;
    } else if (name == "Tab" || name == "Return") {
        // The text of these keys is a control character that the count skips, so they are set to
        // one typed character by hand.
        k.kind = 0;
        k.printable = 1;
    } else {
        k.kind = count == 0 ? 3 : 0;
    }
    return k;
}

void send(HotkeyCmd cmd) { send_through_slot(cmd); }

// Carries out the actions in order; a single Swallow among them is enough to make the result true.
// Call it without the detector's lock, as the timers and watchers it leads to take that lock.
bool run_actions(const Actions& actions, Instant at) {
    bool swallow = false;
    for (const auto& a : actions) {
        switch (a.kind) {
            case Action::Kind::Send:
                // These three commands begin something that is timed from now; the others leave
                // the earlier stamp alone.
                if (a.cmd == HotkeyCmd::Toggle || a.cmd == HotkeyCmd::Start || a.cmd == HotkeyCmd::AssistantToggle)
                    trigger_time().store(wall_ms());
                logging::info("[hotkey] {}", cmd_name(a.cmd));
                send_through_slot(a.cmd);
                break;
            case Action::Kind::RequestCapture: request_capture(); break;
            case Action::Kind::HoldTimer: {
                // The hold counts from the press itself: a press read late
                // has been held that much longer already.
                const Modifier m = a.modifier;
                // With a delay of 300 ms and an event read 40 ms late, the thread sleeps only 260
                // ms. A due time already past fires at once.
                const Instant due = at + milliseconds(a.delay_ms);
                std::thread([m, due] {
                    std::this_thread::sleep_until(due);
                    hold_expired(m);
                }).detach();
                break;
            }
            case Action::Kind::Swallow: swallow = true; break;
        }
    }
    return swallow;
}

// Runs for each event the tap reports and decides whether it goes on to other applications. Only
// key-downs can be swallowed; mouse, modifier and key-up events pass in every case.
bool tap_callback(const ke::Event& event) {
    const Mods held = mods_from_flags(event.flags);
    switch (event.type) {
        case ke::Type::LeftMouseDown:
        case ke::Type::RightMouseDown:
        case ke::Type::OtherMouseDown: {
            {
                std::lock_guard lock(detector_mutex());
                if (auto& d = detector_slot()) d->on_mouse_press();
            }
            // The follower learns that the caret may have moved without a key.
            std::function<void(const Keystroke&)> sink;
            {
                std::lock_guard lock(g_hooks_mutex);
                sink = g_keystrokes;
            }
            if (sink) sink(Keystroke{4, 0, event.at});
            return false;
        }
        case ke::Type::KeyDown: {
            const Instant now = event.at;
            // At least 1, because 0 stands for no key seen.
            g_last_key_down.store(std::max<int64_t>(1, now.time_since_epoch().count()));
            std::optional<std::string> name;
            if (auto n = platform::keycodes::name_of(event.code)) name = std::string(*n);
            // Keys posted by this process are kept from the follower, which would take them for
            // the user's edits. They still count for the key-down clock and still reach the
            // detector.
            if (event.source_pid != int32_t(::getpid())) {
                std::function<void(const Keystroke&)> sink;
                {
                    std::lock_guard lock(g_hooks_mutex);
                    sink = g_keystrokes;
                }
                if (sink) sink(classify_keystroke(name, held, event.text, now));
            }
            Actions actions;
            {
                std::lock_guard lock(detector_mutex());
                if (auto& d = detector_slot()) actions = d->on_key_press(name, held);
            }
            // Comes after the detector has seen the key, so its state stays current; the actions
            // it returned are dropped in favour of Finish. With a modifier held, Escape is an
            // ordinary key.
            if (name && *name == "Escape" && held.empty() && recording_now()) {
                logging::info("[hotkey] Finish (Esc)");
                send(HotkeyCmd::Finish);
                return true;
            }
            return run_actions(actions, now);
        }
        case ke::Type::KeyUp: {
            std::lock_guard lock(detector_mutex());
            if (auto& d = detector_slot()) d->on_key_release();
            return false;
        }
        case ke::Type::FlagsChanged: {
            Actions actions;
            {
                std::lock_guard lock(detector_mutex());
                if (auto& d = detector_slot()) actions = d->on_modifiers(held, event.at);
            }
            // The swallow result is ignored: other applications must see modifier changes, or a
            // modifier would seem stuck to them.
            run_actions(actions, event.at);
            return false;
        }
        case ke::Type::TapDisabledByTimeout:
        case ke::Type::TapDisabledByUserInput: {
            if (auto* tap = g_tap.load()) tap->enable();
            logging::warn("[hotkey] macOS switched the event tap off ({}) — switched it back on",
                          event.type == ke::Type::TapDisabledByTimeout ? "timeout" : "user input");
            // Releases that happened while the tap was off were not reported, so the detector may
            // still believe a modifier is held.
            resync_physical();
            return false;
        }
        case ke::Type::Other: return false;
    }
    return false;
}

void reenable_timer_callback() {
    if (auto* tap = g_tap.load()) tap->enable();
}

// Drops modifiers that the detector believes held but the keyboard no longer reports, as if their
// release had arrived. Both the tap thread and the hold watcher call it.
void resync_physical() {
    auto source = ke::system();
    if (!source) return;
    const Mods physical = mods_from_flags(source->physical_flags());
    Actions actions;
    Instant now;
    {
        std::lock_guard lock(detector_mutex());
        auto& d = detector_slot();
        if (!d) return;
        // Can only take modifiers away. With Command and Control held (5) and Command and Shift
        // physically down (9), the result is Command (1): Control is released, and Shift is not
        // invented as a press.
        const Mods keep = d->held & physical;
        if (keep == d->held) return;
        now = std::chrono::steady_clock::now();
        actions = d->on_modifiers(keep, now);
    }
    if (!actions.empty()) {
        logging::warn("[hotkey] a key release never reached the tap — applied it from the keyboard's state");
        run_actions(actions, now);
    }
}

// Polls every 50 ms until the detector no longer counts the hold as started, which is the normal
// end, or until the key turns out to be up although no release arrived.
void watch_hold(Modifier m) {
    while (true) {
        std::this_thread::sleep_for(milliseconds(50));
        {
            std::lock_guard lock(detector_mutex());
            auto& d = detector_slot();
            if (!d || !d->started) return;
        }
        auto source = ke::system();
        const Mods physical = source ? mods_from_flags(source->physical_flags()) : Mods{};
        if (physical.empty() || !physical.has(m)) {
            resync_physical();
            return;
        }
    }
}

bool stop_tap_thread(milliseconds limit) {
    auto& t = tap_thread();
    std::unique_lock lock(t.mutex);
    if (!t.running) return true;
    t.stopping = true;
    // Called under the lock, which the tap thread also needs to withdraw this pointer, so the tap
    // is still alive here.
    if (t.tap) t.tap->stop();
    t.cv.notify_all();
    // The wait gives up the lock, so the ending thread can clear running.
    if (!t.cv.wait_for(lock, limit, [&] { return !t.running; })) return false;
    t.stopping = false;
    return true;
}

}  // namespace macos

void HotkeyController::start_once() {
    CmdSender sender = sender_;
    {
        auto& t = macos::tap_thread();
        std::lock_guard lock(t.mutex);
        // Set before the thread exists, so a stop that follows at once waits for it instead of
        // finding nothing to end.
        t.running = true;
        t.stopping = false;
    }
    std::thread([sender]() {
        auto& thread = macos::tap_thread();
        // Reports the end on every way out, early returns included. It lives outside the guarded
        // body, so the tap is already destroyed when a waiting stop wakes.
        struct Ended {
            macos::TapThread& t;
            ~Ended() {
                std::lock_guard lock(t.mutex);
                t.running = false;
                t.cv.notify_all();
            }
        } ended{thread};
        auto stopping = [&] {
            std::lock_guard lock(thread.mutex);
            return thread.stopping;
        };
        logging::run_guarded("hotkey-tap", [&] {
            using namespace macos;
            {
                std::lock_guard lock(g_sender_mutex);
                g_sender = sender;
            }
            auto try_create = [&]() -> std::unique_ptr<ke::Tap> {
                auto source = ke::system();
                if (!source) return nullptr;
                // Set before either tap is created, so the Escape rule holds at both levels.
                source->set_swallowed_while(escape_while_recording(), recording_now);
                if (auto tap = source->create_tap(ke::Level::Hid, tap_callback)) {
                    logging::info("[hotkey] listening at the HID level");
                    return tap;
                }
                logging::warn("[hotkey] no HID-level tap — listening at the session level (other apps' shortcuts may win)");
                return source->create_tap(ke::Level::Session, tap_callback);
            };
            // Unavailable is sent at most once per thread; repeated failures are only logged.
            bool told = false;
            while (!stopping()) {
                auto tap = try_create();
                while (!tap) {
                    logging::error("Failed to create CGEventTap. Grant Accessibility permission.");
                    logging::error("macOS hotkey error: CGEventTap creation failed — grant Accessibility permission");
                    if (!told) {
                        told = true;
                        sender.send(HotkeyCmd::Unavailable);
                    }
                    {
                        std::unique_lock lock(thread.mutex);
                        // True means a stop was asked for and cuts the pause short; a plain
                        // timeout leads to the next attempt.
                        if (thread.cv.wait_for(lock, milliseconds(g_retry_ms.load()), [&] { return thread.stopping; }))
                            return;
                    }
                    {
                        std::lock_guard lock(g_sender_mutex);
                        g_sender = sender;
                    }
                    tap = try_create();
                }
                {
                    std::lock_guard lock(thread.mutex);
                    // Checked and published under one lock: a stop either finds the tap here, or
                    // has set stopping first and the thread leaves before running it.
                    if (thread.stopping) return;
                    thread.tap = tap.get();
                }
                g_tap.store(tap.get());
                tap->enable();
                logging::info("CGEventTap created successfully");
                // Blocks for as long as the tap listens; the callbacks arrive meanwhile.
                tap->run(milliseconds(3000), reenable_timer_callback);
                g_tap.store(nullptr);
                {
                    std::lock_guard lock(thread.mutex);
                    thread.tap = nullptr;
                    if (thread.stopping) return;
                }
                // The tap's connection to the display went away: make a new one.
                told = true;
                logging::warn("[hotkey] the event tap stopped — creating it again");
                // Applies releases missed since the old tap stopped, so a hold does not stay on
                // while a new tap is made.
                resync_physical();
            }
        });
    }).detach();
}

}  // namespace hotkey

namespace focus::macos {

// None both when there is no workspace source and when no application is in front.
std::optional<int32_t> frontmost_pid() {
    auto ws = platform::workspace::system();
    if (!ws) return std::nullopt;
    auto app = ws->frontmost();
    if (!app) return std::nullopt;
    return int32_t(app->pid);
}

std::optional<std::string> running_app_string(int32_t pid, std::string_view property) {
    auto ws = platform::workspace::system();
    if (!ws) return std::nullopt;
    auto app = ws->app(pid);
    if (!app) return std::nullopt;
    // Points into the local app record, so the text has to be copied before returning. A property
    // other than these two gives null and so none, as does an empty text.
    const std::string* text = property == "bundleIdentifier" ? &app->bundle_id
                              : property == "localizedName"    ? &app->name
                                                               : nullptr;
    if (!text || text->empty()) return std::nullopt;
    // Process names come from /proc as raw bytes: ill-formed ones become U+FFFD.
    return textunits::lossy_utf8(*text);
}

}  // namespace focus::macos
