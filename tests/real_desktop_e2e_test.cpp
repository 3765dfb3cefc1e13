// Whole dictations by the real program (`kelvor-voice-agent`, not the
// harness) into real applications on a private desktop: run under
// tests/support/with-desk.sh (X display, session and accessibility bus,
// gnome-keyring, a PulseAudio server whose microphone is a pipe source this
// test writes in real time). Local mode, with the fake whisper.cpp server.
//
// Per target application — Debian's mousepad (GTK) and Chromium with a page
// holding a <textarea>, both started as a user starts them — five dictations
// in a row, each as a user makes it: a click puts the caret in the field, the
// user's clipboard holds their own text, a double tap of Control (XTest)
// starts the dictation, speech is played into the microphone 0.2 s later and
// silence stops it. Then, read back through AT-SPI: the sentence is in the
// field exactly once, the user's clipboard is back and the program still
// runs. The last test quits the program (SIGTERM): it ends cleanly, with no
// sanitizer report.
//
// Run alone:
//   xvfb-run -a -s "-screen 0 1280x800x24" tests/support/with-desk.sh \
//       build/tests/kelvor-tests --gtest_filter='RealDesktop.*'
// The figures are printed and written to real-desktop-report.txt beside the
// test program.
#include <gtest/gtest.h>

// The program's own headers before Xlib's, whose macros (None, Status,
// Success, Bool) would rename their names.
#include "axtree.h"
#include "command.h"
#include "platform/accessibility.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atspi/atspi.h>
#include <pango/pangocairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/meeting_audio.h"
#include "support/sanitizers.h"
#include "support/processes.h"
#include "support/program_log.h"
#include "support/sni_watcher.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"
#include "support/webmail_page.h"

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

template <class P>
bool wait_for(P p, std::chrono::milliseconds limit, std::chrono::milliseconds step = 5ms) {
    const auto end = SteadyClock::now() + limit;
    while (!p()) {
        if (SteadyClock::now() > end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

std::string without_space(const std::string& s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    // A no-break space (U+00A0) counts as space too.
    for (size_t p; (p = out.find("\xC2\xA0")) != std::string::npos;) out.erase(p, 2);
    return out;
}

// Keys (and the pointer) posted in one batch, the X server itself keeping
// the pauses between them (XTest's delay, counted from the event before): a
// test thread held up on a busy machine cannot stretch or squeeze a double
// tap, a chord or typing. `play` sends them and returns once the server has
// played them all.
class KeyBatch {
public:
    explicit KeyBatch(Display* d) : d_(d) {}
    KeyBatch& key(KeySym sym, bool down, unsigned long after_ms = 0) {
        XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, after_ms);
        return *this;
    }
    // One press of `sym`, with Shift held around it when asked.
    KeyBatch& tap(KeySym sym, bool shift = false, unsigned long after_ms = 0) {
        if (shift) key(XK_Shift_L, true, after_ms), after_ms = 0;
        key(sym, true, after_ms).key(sym, false);
        if (shift) key(XK_Shift_L, false);
        return *this;
    }
    // Keys held down in order and let go in reverse, as a hand plays a shortcut.
    KeyBatch& chord(std::initializer_list<KeySym> keys, unsigned long step_ms) {
        for (KeySym k : keys) key(k, true, step_ms);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) key(*it, false, step_ms);
        return *this;
    }
    // A click of the first button at (x, y) on the root window.
    KeyBatch& click(int x, int y, unsigned long move_ms, unsigned long hold_ms) {
        XTestFakeMotionEvent(d_, -1, x, y, 0);
        XTestFakeButtonEvent(d_, 1, True, move_ms);
        XTestFakeButtonEvent(d_, 1, False, hold_ms);
        return *this;
    }
    void play() { XSync(d_, False); }

private:
    Display* d_;
};

// ---- Child processes ----------------------------------------------------------

// A program started in a process group of its own, its output in a file;
// ended (the whole group) with the object unless it was waited for.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& output) {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos && env.contains(kv.substr(0, eq))) continue;
            envs.push_back(std::move(kv));
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ <= 0 || status_) return;
        ::kill(-pid_, SIGTERM);
        if (!wait_exit(10s)) {
            ::kill(-pid_, SIGKILL);
            (void)wait_exit(10s);
        }
        ::kill(-pid_, SIGKILL);  // whatever of the group is left
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || status_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            return false;
        }
        return true;
    }
    // The raw wait status once the process ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        if (status_) return status_;
        wait_for([&] { return !running(); }, limit, 10ms);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a short command and gives its standard output (empty on failure).
std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// ---- The microphone -------------------------------------------------------------

constexpr int kRate = 16000;

// Writes the pipe source's samples in real time, 10 ms at a time, the way a
// sound card's driver hands them over: silence, and speech from the moment
// it is asked for. Each chunk stands for its own 10 ms: a writer that was
// held up (a busy machine) catches up with the chunks it owes, each holding
// what was playing at its own moment, not at the moment it got to write it.
// While nobody records, the pipe source does not read: the pipe fills within
// about 2 s, and later chunks are dropped, as a sound card's samples are
// when nobody listens. The speech dropped that way is counted.
class Microphone {
public:
    explicit Microphone(const std::string& fifo) {
        // Like a sound card, it never waits for its reader: samples nobody
        // takes in time are dropped.
        fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~Microphone() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }

    // Plays `samples` from the wall-clock moment `at_ms` on.
    void play(std::vector<int16_t> samples, int64_t at_ms) {
        std::lock_guard l(mu_);
        speech_ = std::move(samples);
        at_ms_ = at_ms;
        pos_ = 0;
        began_ms_ = ended_ms_ = 0;
        dropped_ = 0;
        dropped_from_ms_ = dropped_to_ms_ = 0;
    }
    // The wall-clock moments of the first speech sample and of the end of
    // the last (0: not yet).
    int64_t began_ms() {
        std::lock_guard l(mu_);
        return began_ms_;
    }
    int64_t ended_ms() {
        std::lock_guard l(mu_);
        return ended_ms_;
    }
    // The speech the pipe had no room for, in ms, and the wall-clock span
    // it fell in ("" when none was).
    std::string dropped() {
        std::lock_guard l(mu_);
        if (dropped_ == 0) return "";
        return std::to_string(dropped_ * 1000 / kRate) + " ms of speech found the pipe full (nobody read it), between " +
               std::to_string(dropped_from_ms_ - began_ms_) + " and " + std::to_string(dropped_to_ms_ - began_ms_) +
               " ms into the speech";
    }

private:
    void run() {
        constexpr int kChunk = kRate / 100;
        std::vector<int16_t> chunk(kChunk);
        auto next = SteadyClock::now();
        while (!stop_) {
            std::fill(chunk.begin(), chunk.end(), 0);
            // The wall-clock moment this chunk stands for: now, less how far
            // behind its tick the writer is.
            const auto behind = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - next);
            const int64_t tick_ms = wall_ms() - std::max<int64_t>(0, behind.count());
            size_t speech = 0;
            {
                std::lock_guard l(mu_);
                if (pos_ < speech_.size() && tick_ms >= at_ms_) {
                    if (pos_ == 0) began_ms_ = tick_ms;
                    speech = std::min<size_t>(kChunk, speech_.size() - pos_);
                    std::copy_n(speech_.begin() + static_cast<std::ptrdiff_t>(pos_), speech, chunk.begin());
                    pos_ += speech;
                    if (pos_ == speech_.size()) ended_ms_ = tick_ms + static_cast<int64_t>(speech * 1000 / kRate);
                }
            }
            const char* p = reinterpret_cast<const char*>(chunk.data());
            size_t left = chunk.size() * sizeof(int16_t);
            while (left > 0) {
                ssize_t w = ::write(fd_, p, left);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN) {
                        if (speech > 0) {
                            std::lock_guard l(mu_);
                            if (dropped_ == 0) dropped_from_ms_ = tick_ms;
                            dropped_ += speech;
                            dropped_to_ms_ = tick_ms + static_cast<int64_t>(speech * 1000 / kRate);
                        }
                        break;
                    }
                    return;
                }
                p += w;
                left -= static_cast<size_t>(w);
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int16_t> speech_;
    size_t pos_ = 0;
    int64_t at_ms_ = 0, began_ms_ = 0, ended_ms_ = 0;
    size_t dropped_ = 0;
    int64_t dropped_from_ms_ = 0, dropped_to_ms_ = 0;
};

// espeak-ng's speech for `text` at 16 kHz, the silence around it cut off.
std::vector<int16_t> speech_for(const std::string& text, const fs::path& dir) {
    const fs::path wav = dir / "speech.wav", raw = dir / "speech.raw";
    const std::string cmd = "espeak-ng -v en-us -s 165 -w " + shell_quote(wav.string()) + " " + shell_quote(text) +
                            " && sox " + shell_quote(wav.string()) + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " +
                            shell_quote(raw.string());
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> s;
    int16_t v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) s.push_back(v);
    auto loud = [](int16_t x) { return std::abs(int(x)) > 300; };
    auto first = std::find_if(s.begin(), s.end(), loud);
    auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
    if (first >= last) return {};
    return std::vector<int16_t>(first, last);
}

// ---- The X display ------------------------------------------------------------------

class Desk {
public:
    // A window the walk below lists can be gone by the time it is asked
    // about (a browser opens and closes windows as it starts): that error
    // is expected, where Xlib's own handler would end the test program.
    Desk() : d_(XOpenDisplay(nullptr)), previous_(XSetErrorHandler(&Desk::on_error)) {}
    ~Desk() {
        if (d_) XCloseDisplay(d_);
        XSetErrorHandler(previous_);
    }
    Display* display() const { return d_; }

    // The largest viewable top-level window of process `pid`.
    std::optional<Window> window_of(pid_t pid) {
        Atom net_pid = XInternAtom(d_, "_NET_WM_PID", False);
        std::optional<Window> best;
        int best_area = 0;
        std::function<void(Window, int)> walk = [&](Window w, int depth) {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, w, net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                    Success &&
                data) {
                const long owner = n == 1 ? *reinterpret_cast<long*>(data) : 0;
                XFree(data);
                XWindowAttributes a;
                if (owner == pid && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable &&
                    a.width * a.height > best_area) {
                    best = w;
                    best_area = a.width * a.height;
                }
            }
            if (depth > 2) return;
            Window root, parent, *kids = nullptr;
            unsigned nk = 0;
            if (XQueryTree(d_, w, &root, &parent, &kids, &nk)) {
                for (unsigned i = 0; i < nk; ++i) walk(kids[i], depth + 1);
                if (kids) XFree(kids);
            }
        };
        walk(DefaultRootWindow(d_), 0);
        return best;
    }

    // A click of the first button at the middle of `w`, as a user's hand.
    void click_middle(Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d_, w, &a)) return;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), a.width / 2, a.height / 2, &x, &y, &child);
        KeyBatch(d_).click(x, y, 30, 30).play();
    }

    // Two taps of the left Control key, each held 40 ms, 120 ms apart.
    void double_tap_control() {
        KeyBatch(d_)
            .key(XK_Control_L, true)
            .key(XK_Control_L, false, 40)
            .key(XK_Control_L, true, 120)
            .key(XK_Control_L, false, 40)
            .play();
    }

private:
    static int on_error(Display* d, XErrorEvent* e) {
        if (e->error_code == BadWindow) return 0;
        char text[256] = {};
        XGetErrorText(d, e->error_code, text, sizeof text);
        std::fprintf(stderr, "desk: X error %s (request %d)\n", text, e->request_code);
        return 0;
    }

    Display* d_;
    XErrorHandler previous_;
};

// The user's clipboard, through xclip: it owns the selection until another
// program takes it.
bool set_clipboard(const std::string& text) {
    return std::system(("printf %s " + shell_quote(text) + " | xclip -selection clipboard -i >/dev/null 2>&1").c_str()) == 0;
}
std::string read_clipboard() { return run_output("timeout 5 xclip -selection clipboard -o 2>/dev/null"); }

// ---- The field, through AT-SPI ---------------------------------------------------

// An element's accessible name, asked of its application over D-Bus, not
// through atspi_accessible_get_name. When libatspi (2.46) reads a name
// itself, it clears the element's name pointer without freeing it, and an
// application's announcement of a new element carries its name, often
// handled while the read waits for its answer: the announced copy is then
// lost, and the sanitizer tree's leak check fails the roads at their end
// (seen once: 9 bytes, the length of "mousepad"). "" when the element gives
// none.
std::string accessible_name(AtspiAccessible* node) {
    AtspiObject* object = node ? ATSPI_OBJECT(node) : nullptr;
    if (!object || !object->app || !object->app->bus_name || !object->path) return {};
    DBusConnection* bus = object->app->bus ? object->app->bus : atspi_get_a11y_bus();
    if (!bus) return {};
    DBusMessage* ask =
        dbus_message_new_method_call(object->app->bus_name, object->path, "org.freedesktop.DBus.Properties", "Get");
    if (!ask) return {};
    const char* interface = "org.a11y.atspi.Accessible";
    const char* property = "Name";
    dbus_message_append_args(ask, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, ask, 5000, nullptr);
    dbus_message_unref(ask);
    if (!reply) return {};
    std::string name;
    DBusMessageIter top;
    if (dbus_message_iter_init(reply, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
        DBusMessageIter value;
        dbus_message_iter_recurse(&top, &value);
        if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
            const char* text = nullptr;
            dbus_message_iter_get_basic(&value, &text);
            if (text) name = text;
        }
    }
    dbus_message_unref(reply);
    return name;
}

// Where the content of application `pid`'s X window starts on the screen,
// given the content's size: half of what it leaves of the X window on each
// axis inside it (defined with the desk below).
std::optional<std::pair<int, int>> content_origin(pid_t pid, int content_width, int content_height);

// The editable text element of application `pid`, found by a bounded walk
// of its accessibility tree; kept between reads. In a browser (`web_page`)
// only a field of the page counts, not the browser's own (its address bar,
// which may show on the bus before the page does). With a `name`, only a
// field of that accessible name counts (one of several on a page).
class FieldReader {
public:
    FieldReader(pid_t pid, bool web_page, std::string name = {})
        : pid_(pid), web_page_(web_page), name_(std::move(name)) {}
    ~FieldReader() {
        if (field_) g_object_unref(field_);
    }
    bool find() {
        // As every assistive tool does between its calls: the library's
        // caches (an application's elements, their states) follow the
        // applications' signals only while the main loop runs.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (field_) return true;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return false;
        const int apps = atspi_accessible_get_child_count(desktop, nullptr);
        for (int i = 0; i < apps && !field_; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (!app) continue;
            if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid_) {
                int budget = 20000;
                AtspiAccessible* doc = web_page_ ? search_role(app, ATSPI_ROLE_DOCUMENT_WEB, 0, budget) : nullptr;
                budget = 20000;
                if (doc || !web_page_) field_ = search(doc ? doc : app, 0, budget, name_);
                if (doc) g_object_unref(doc);
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
        return field_ != nullptr;
    }
    std::optional<std::string> text() {
        if (!find()) return std::nullopt;
        AtspiText* t = atspi_accessible_get_text_iface(field_);
        if (!t) return std::nullopt;
        GError* err = nullptr;
        gchar* s = atspi_text_get_text(t, 0, -1, &err);
        g_object_unref(t);
        if (err) {
            g_error_free(err);
            return std::nullopt;
        }
        std::string out = s ? s : "";
        g_free(s);
        return out;
    }
    // The text as the user sees it in a rich-text field, which keeps each
    // block (a line, a quote) as a child object and an object mark (U+FFFC)
    // in its own text: each mark replaced by its block's text, on a line of
    // its own; of each object's blocks the first `blocks`.
    std::optional<std::string> shown(int blocks = 2000) {
        if (!find()) return std::nullopt;
        return shown_of(field_, 0, blocks);
    }
    // Forgets the element found: the next read searches again.
    void forget() {
        if (field_) g_object_unref(field_);
        field_ = nullptr;
    }
    bool focused() {
        if (!find()) return false;
        AtspiStateSet* st = atspi_accessible_get_state_set(field_);
        const bool f = st && atspi_state_set_contains(st, ATSPI_STATE_FOCUSED);
        if (st) g_object_unref(st);
        return f;
    }
    // The caret's character offset (-1: the field tells none).
    int caret() {
        if (!find()) return -1;
        AtspiText* t = atspi_accessible_get_text_iface(field_);
        if (!t) return -1;
        const int at = atspi_text_get_caret_offset(t, nullptr);
        g_object_unref(t);
        return at;
    }
    // The first selection's character offsets [start, end).
    std::optional<std::pair<int, int>> selection() {
        if (!find()) return std::nullopt;
        AtspiText* t = atspi_accessible_get_text_iface(field_);
        if (!t) return std::nullopt;
        GError* err = nullptr;
        AtspiRange* r = atspi_text_get_selection(t, 0, &err);
        g_object_unref(t);
        if (err) {
            g_error_free(err);
            return std::nullopt;
        }
        if (!r) return std::nullopt;
        std::pair<int, int> out{r->start_offset, r->end_offset};
        g_free(r);
        return out;
    }
    // The screen box of the characters [start, end): the range's box, or
    // the first and last characters' boxes joined where a toolkit gives
    // no range box.
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Box> range_box(int start, int end) {
        if (!find() || end <= start) return std::nullopt;
        AtspiText* t = atspi_accessible_get_text_iface(field_);
        if (!t) return std::nullopt;
        auto take = [](AtspiRect* r) -> std::optional<Box> {
            if (!r) return std::nullopt;
            Box b{r->x, r->y, r->width, r->height};
            g_free(r);
            if (b.width <= 0 || b.height <= 0) return std::nullopt;
            return b;
        };
        AtspiAccessible* app = atspi_accessible_get_application(field_, nullptr);
        gchar* toolkit = app ? atspi_accessible_get_toolkit_name(app, nullptr) : nullptr;
        gchar* version = app ? atspi_accessible_get_toolkit_version(app, nullptr) : nullptr;
        const bool gtk4 = toolkit && version && std::strcmp(toolkit, "GTK") == 0 && std::atoi(version) >= 4;
        g_free(toolkit);
        g_free(version);
        if (app) g_object_unref(app);
        if (gtk4) {
            // Its boxes in screen coordinates hold values it never set.
            std::optional<Box> box = window_range_box(t, start, end);
            g_object_unref(t);
            return box;
        }
        auto first = take(atspi_text_get_character_extents(t, start, ATSPI_COORD_TYPE_SCREEN, nullptr));
        auto last = take(atspi_text_get_character_extents(t, end - 1, ATSPI_COORD_TYPE_SCREEN, nullptr));
        std::optional<Box> box = take(atspi_text_get_range_extents(t, start, end, ATSPI_COORD_TYPE_SCREEN, nullptr));
        if (!box) {
            if (first && last) {
                const int right = std::max(first->x + first->width, last->x + last->width);
                const int bottom = std::max(first->y + first->height, last->y + last->height);
                box = Box{std::min(first->x, last->x), std::min(first->y, last->y), 0, 0};
                box->width = right - box->x;
                box->height = bottom - box->y;
            } else {
                box = first ? first : last;
            }
        }
        g_object_unref(t);
        return box;
    }

    // GTK 4 gives text boxes in window coordinates only (its window's
    // content from the top left): the first and last characters' boxes
    // there, moved by where the content starts on the screen — the X
    // window's place, and half of what the content leaves of the X window
    // (the window's own border and padding; no shadow without a compositor).
    std::optional<Box> window_range_box(AtspiText* t, int start, int end) {
        auto char_box = [&](int at) -> std::optional<Box> {
            AtspiRect* r = atspi_text_get_character_extents(t, at, ATSPI_COORD_TYPE_WINDOW, nullptr);
            if (!r) return std::nullopt;
            Box b{r->x, r->y, r->width, r->height};
            g_free(r);
            if (b.width <= 0 || b.height <= 0) return std::nullopt;
            return b;
        };
        auto first = char_box(start), last = char_box(end - 1);
        if (!first || !last) return std::nullopt;
        AtspiAccessible* frame = static_cast<AtspiAccessible*>(g_object_ref(field_));
        for (int i = 0; i < 64 && atspi_accessible_get_role(frame, nullptr) != ATSPI_ROLE_FRAME; ++i) {
            AtspiAccessible* parent = atspi_accessible_get_parent(frame, nullptr);
            g_object_unref(frame);
            frame = parent;
            if (!frame) return std::nullopt;
        }
        std::optional<Box> content;
        if (AtspiComponent* c = atspi_accessible_get_component_iface(frame)) {
            if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_WINDOW, nullptr)) {
                content = Box{r->x, r->y, r->width, r->height};
                g_free(r);
            }
            g_object_unref(c);
        }
        g_object_unref(frame);
        if (!content) return std::nullopt;
        const auto origin = content_origin(pid_, content->width, content->height);
        if (!origin) return std::nullopt;
        const auto [x, y] = *origin;
        const int right = std::max(first->x + first->width, last->x + last->width);
        const int bottom = std::max(first->y + first->height, last->y + last->height);
        const int left = std::min(first->x, last->x), top = std::min(first->y, last->y);
        return Box{x + left, y + top, right - left, bottom - top};
    }

    // The field's own screen box.
    std::optional<Box> extents() {
        if (!find()) return std::nullopt;
        AtspiComponent* c = atspi_accessible_get_component_iface(field_);
        if (!c) return std::nullopt;
        std::optional<Box> out;
        if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
            if (r->width > 0 && r->height > 0) out = Box{r->x, r->y, r->width, r->height};
            g_free(r);
        }
        g_object_unref(c);
        return out;
    }

private:
    static std::optional<std::string> shown_of(AtspiAccessible* node, int depth, int blocks) {
        AtspiText* t = atspi_accessible_get_text_iface(node);
        if (!t) return std::nullopt;
        GError* err = nullptr;
        gchar* raw = atspi_text_get_text(t, 0, -1, &err);
        g_object_unref(t);
        if (err) {
            g_error_free(err);
            return std::nullopt;
        }
        const std::string text = raw ? raw : "";
        g_free(raw);
        const std::string mark = "\xEF\xBF\xBC";
        if (depth > 20 || text.find(mark) == std::string::npos) return text;
        std::vector<AtspiAccessible*> kids;
        const int n = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < n && std::ssize(kids) < blocks; ++i) {
            AtspiAccessible* c = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (!c) continue;
            if (atspi_accessible_get_role(c, nullptr) == ATSPI_ROLE_STATIC) {
                g_object_unref(c);
                continue;
            }
            kids.push_back(c);
        }
        std::string out;
        std::size_t next = 0;
        for (std::size_t i = 0; i < text.size();) {
            if (text.compare(i, mark.size(), mark) != 0) {
                out += text[i++];
                continue;
            }
            i += mark.size();
            if (next >= kids.size()) continue;
            const std::string inner = shown_of(kids[next++], depth + 1, blocks).value_or("");
            if (!out.empty() && out.back() != '\n') out += '\n';
            out += inner;
            if (!out.empty() && out.back() != '\n') out += '\n';
        }
        for (AtspiAccessible* c : kids) g_object_unref(c);
        return out;
    }
    static AtspiAccessible* search_role(AtspiAccessible* node, AtspiRole wanted, int depth, int& budget) {
        if (--budget < 0 || depth > 40) return nullptr;
        if (atspi_accessible_get_role(node, nullptr) == wanted) return static_cast<AtspiAccessible*>(g_object_ref(node));
        const int n = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < n && i < 500; ++i) {
            AtspiAccessible* c = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (!c) continue;
            AtspiAccessible* found = search_role(c, wanted, depth + 1, budget);
            g_object_unref(c);
            if (found) return found;
        }
        return nullptr;
    }
    static AtspiAccessible* search(AtspiAccessible* node, int depth, int& budget, const std::string& name) {
        if (--budget < 0 || depth > 40) return nullptr;
        const AtspiRole role = atspi_accessible_get_role(node, nullptr);
        // (An editable document: a mail program's compose body.)
        if (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PARAGRAPH ||
            role == ATSPI_ROLE_DOCUMENT_TEXT || role == ATSPI_ROLE_DOCUMENT_WEB) {
            AtspiStateSet* st = atspi_accessible_get_state_set(node);
            // GTK 4 marks its widgets visible, never showing: its field
            // counts once it is focused.
            const bool editable = st && atspi_state_set_contains(st, ATSPI_STATE_EDITABLE) &&
                                  (atspi_state_set_contains(st, ATSPI_STATE_SHOWING) ||
                                   (atspi_state_set_contains(st, ATSPI_STATE_VISIBLE) &&
                                    atspi_state_set_contains(st, ATSPI_STATE_FOCUSED)));
            if (st) g_object_unref(st);
            bool named = true;
            if (editable && !name.empty()) {
                named = name == accessible_name(node);
            }
            if (editable && named) {
                if (AtspiText* t = atspi_accessible_get_text_iface(node)) {
                    g_object_unref(t);
                    return static_cast<AtspiAccessible*>(g_object_ref(node));
                }
            }
        }
        const int n = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < n && i < 500; ++i) {
            AtspiAccessible* c = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (!c) continue;
            AtspiAccessible* found = search(c, depth + 1, budget, name);
            g_object_unref(c);
            if (found) return found;
        }
        return nullptr;
    }

    pid_t pid_;
    bool web_page_;
    std::string name_;
    AtspiAccessible* field_ = nullptr;
};

// ---- Figures ---------------------------------------------------------------------------

struct Figures {
    std::vector<double> trigger_to_recording, focus_capture, first_audio, speech_end_to_visible, speech_diff,
        stop_to_text, vad_stop_wait, speech_before_mic;
};

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double pct(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto idx = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(idx, v.size() - 1)];
}
double max_of(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

// ---- The desk shared by the tests --------------------------------------------------------

struct DeskState {
    testsupport::TempHome home;
    testsupport::TempDir work;
    std::unique_ptr<testsupport::FakePlatform> platform;
    fs::path platform_ca;  // the PEM file of the CA that signed the fake platform's certificate
    std::unique_ptr<Desk> desk;
    std::unique_ptr<Microphone> mic;
    std::unique_ptr<Child> program;
    fs::path transcript;
    std::string failure;  // why the desk could not be set up
    fs::path output;      // the running program's standard output and error
    int launches = 0;
    std::map<std::string, Figures> figures;
    std::vector<std::string> report;
    // The program's log shown at a test's first failure (destroyed first).
    std::unique_ptr<testsupport::ProgramDiagnosis> described;

    fs::path app_log() const { return home.data() / "app.log"; }
    fs::path dictation_log() const { return home.data() / "dictation.jsonl"; }
};

DeskState* g_desk = nullptr;

std::optional<std::pair<int, int>> content_origin(pid_t pid, int content_width, int content_height) {
    const auto window = g_desk->desk->window_of(pid);
    if (!window) return std::nullopt;
    Display* d = g_desk->desk->display();
    XWindowAttributes a;
    int x = 0, y = 0;
    Window child;
    if (!XGetWindowAttributes(d, *window, &a) ||
        !XTranslateCoordinates(d, *window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
        return std::nullopt;
    }
    return std::pair{x + std::max(0, (a.width - content_width) / 2), y + std::max(0, (a.height - content_height) / 2)};
}

std::vector<Json> dictation_records() {
    std::vector<Json> out;
    std::ifstream in(g_desk->dictation_log());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
    return out;
}

// The numbers of the log lines "[audio] first audio N ms after ...".
std::vector<double> first_audio_lines() {
    std::vector<double> out;
    const std::string log = testsupport::read_file(g_desk->app_log());
    const std::string key = "[audio] first audio ";
    for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1))
        out.push_back(std::atof(log.c_str() + p + key.size()));
    return out;
}

constexpr const char* kDeskProgram = "kelvor-voice-agent on the private desktop";

// The end of the program's log, under a line that names it (a failure
// message holding it is not followed by the same text again).
std::string log_tail() {
    const std::string log = testsupport::read_file(g_desk->app_log());
    return std::string("---- ") + kDeskProgram + ", the end of its log:\n" +
           (log.size() > 6000 ? log.substr(log.size() - 6000) : log);
}

// How many recordings the program has begun, by its log.
size_t recordings_started() { return count_of(testsupport::read_file(g_desk->app_log()), "Recording started"); }

// Speaks `speech` as a user who waits for the pill: 200 ms after the program
// says it listens, once it has begun more recordings than `started_before`.
// The roads whose subject is not the start speak so. On two cores beside a
// busy loop, under the sanitizers, the program once took 3 s from the double
// tap to an open microphone (the tap read a second late, the sound server a
// second and a half to name its input), and a sentence spoken 200 ms after
// the tap was over before it listened: nothing was heard and nothing
// written. The road that measures the start (dictate_five_times) speaks at
// the tap and reports what came before the microphone.
::testing::AssertionResult speak_once_listening(std::vector<int16_t> speech, size_t started_before) {
    if (!wait_for([&] { return recordings_started() > started_before; }, 30s, 5ms))
        return ::testing::AssertionFailure() << "the dictation did not start:\n" << log_tail();
    g_desk->mic->play(std::move(speech), wall_ms() + 200);
    return ::testing::AssertionSuccess();
}

// The program, as the desktop starts it; ready once its trigger keys are.
std::string start_program(DeskState& s, const std::map<std::string, std::string>& extra_env = {}) {
    const size_t ready_before = count_of(testsupport::read_file(s.app_log()), "Hotkey ready");
    // A development build talks to the platform these two name: the desk's
    // fake one.
    std::map<std::string, std::string> env{{"HOME", s.home.home().string()},
                                           {"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER},
                                           {"KELVOR_TEST_PLATFORM_URL", s.platform->server().origin()},
                                           {"KELVOR_TEST_PLATFORM_CA", s.platform_ca.string()}};
    // Under the sanitizers every heap error ends the program and fails the
    // test; leaks are not looked for here: the desktop's libraries (D-Bus
    // connections, ALSA's plugins, unloaded at exit) leave allocations at
    // quit that cannot be told from ours.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    for (const auto& [k, v] : extra_env) env[k] = v;
    s.output = s.work.path() / ("program-" + std::to_string(++s.launches) + ".out");
    s.program = std::make_unique<Child>(std::vector<std::string>{KELVOR_PROGRAM}, env, s.output);
    if (s.program->pid() <= 0) return "the program did not start";
    const bool up = wait_for(
        [&] {
            const std::string log = testsupport::read_file(s.app_log());
            const size_t at = log.rfind("Kelvor Voice Agent launching");
            if (count_of(log, "Hotkey ready") <= ready_before || at == std::string::npos ||
                log.find("Kelvor Voice Agent started", at) == std::string::npos)
                return false;
            // "Hotkey ready" is the key handler's line; the keys reach it once
            // the tap listens, which on starved cores comes seconds later.
            // A road that presses a key at once must not press it before.
            for (const char* tap : {"[hotkey] listening at the HID level", "listening at the session level",
                                    "Failed to create CGEventTap"})
                if (log.find(tap, at) != std::string::npos) return true;
            return false;
        },
        180s, 50ms);
    if (!up) return "the program did not get ready within 180 s:\n" + log_tail();
    return {};
}

std::string setup_desk(DeskState& s) {
    const char* fifo = std::getenv("KELVOR_DESK_MIC_FIFO");
    if (!fifo) return "no microphone pipe: run under tests/support/with-desk.sh";
    s.desk = std::make_unique<Desk>();
    if (!s.desk->display()) return "no X display";
    if (atspi_init() < 0) return "no accessibility bus";
    s.mic = std::make_unique<Microphone>(fifo);
    if (!s.mic->open()) return "the microphone pipe does not open";

    // The account and the settings, made through the harness with the same
    // HOME and keyring: signed in, Local mode, first run done.
    s.platform = std::make_unique<testsupport::FakePlatform>();
    const fs::path ca = s.platform_ca = s.work.path() / "ca.pem";
    testsupport::write_file(ca, s.platform->server().ca_pem());
    s.transcript = s.work.path() / "transcript.txt";
    testsupport::write_file(s.transcript, "");
    testsupport::write_file(s.home.settings() / "models" / "ggml-base.bin",
                            "text_file=" + s.transcript.string() + "\n");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus) return "no session bus";
    {
        // The harness keeps the device token where the program looks for
        // it: the desk's keyring.
        testsupport::Harness h(s.home.home(), {{"KELVOR_TEST_PLATFORM_URL", s.platform->server().origin()},
                                               {"KELVOR_TEST_PLATFORM_CA", ca.string()},
                                               {"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER},
                                               {"DBUS_SESSION_BUS_ADDRESS", bus},
                                               {"KELVOR_TEST_KEYSTORE", "system"}});
        Json up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
        if (!up.contains("ok")) return "sign-in failed: " + up.dump();
        Json mode = h.call("main", "set_mode", {{"mode", "local"}});
        if (!mode.contains("ok")) return "set_mode failed: " + mode.dump();
        Json done = h.call("main", "set_onboarding_state",
                           {{"onboarding",
                             {{"version", 5}, {"completed", true}, {"lastStep", "done"}, {"skipped", Json::array()},
                              {"completedAt", "2026-01-01T00:00:00Z"}, {"toured", true}}}});
        if (!done.contains("ok")) return "set_onboarding_state failed: " + done.dump();
        if (int st = h.finish(60s); st != 0) return "the harness ended with status " + std::to_string(st);
    }

    return start_program(s);
}

class RealDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_desk = new DeskState();
        g_desk->described = std::make_unique<testsupport::ProgramDiagnosis>(kDeskProgram, [] { return log_tail(); });
        g_desk->failure = setup_desk(*g_desk);
    }
    static void TearDownTestSuite() {
        write_report();
        delete g_desk;
        g_desk = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(g_desk->failure.empty()) << g_desk->failure; }

    // Five dictations into the field of the application `app` (started by
    // the caller) and their figures under `name`.
    // `marked_focused`: the field shows the focused state on the bus (not
    // so in a Firefox page whose field had the focus before Firefox joined
    // the bus).
    void dictate_five_times(const std::string& name, Child& app, bool web_page, std::chrono::milliseconds startup,
                            bool marked_focused = true);
    static void write_report();
};

void RealDesktop::dictate_five_times(const std::string& name, Child& app, bool web_page,
                                     std::chrono::milliseconds startup, bool marked_focused) {
    DeskState& s = *g_desk;
    ASSERT_GT(app.pid(), 0);
    std::optional<Window> window;
    ASSERT_TRUE(wait_for([&] { return (window = s.desk->window_of(app.pid())).has_value(); }, startup, 50ms))
        << name << ": no window within " << startup.count() << " ms";
    // Focus by hand: a click into the field, until the accessibility bus
    // shows it focused (a browser shows its page's tree some time after its
    // window, once it is in use).
    FieldReader field(app.pid(), web_page);
    ASSERT_TRUE(wait_for(
        [&] {
            s.desk->click_middle(*window);
            if (wait_for([&] { return field.find() && (field.focused() || !marked_focused); }, 3s, 100ms)) return true;
            field.forget();  // not the field the click went to: look again
            return false;
        },
        startup, 100ms))
        << name << ": no focused editable text on the accessibility bus";
    const std::string before_all = field.text().value_or("");

    Figures& fig = s.figures[name];
    std::vector<std::string> sentences;
    static const char* const kWords[] = {"one", "two", "three", "four", "five"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(name + " dictation " + std::to_string(i + 1));
        const std::string sentence = "The brown fox number " + std::string(kWords[i]) + " jumps over the lazy dog.";
        sentences.push_back(sentence);
        testsupport::write_file(s.transcript, sentence);
        auto speech = speech_for(sentence, s.work.path());
        ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech";
        const double played_ms = static_cast<double>(speech.size()) * 1000.0 / kRate;
        const std::string user_clip = "the user's own clipboard " + std::to_string(i + 1);
        ASSERT_TRUE(set_clipboard(user_clip));
        ASSERT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 10s, 50ms));
        const size_t records_before = dictation_records().size();
        const size_t log_before = testsupport::read_file(s.app_log()).size();
        const size_t started_before = recordings_started();

        s.desk->double_tap_control();
        const int64_t trigger = wall_ms();
        s.mic->play(std::move(speech), trigger + 200);
        ASSERT_TRUE(wait_for(
            [&] { return recordings_started() > started_before; }, 30s,
            5ms))
            << "the dictation did not start:\n"
            << log_tail();
        ASSERT_TRUE(wait_for([&] { return s.mic->ended_ms() != 0; }, 30s, 5ms));
        const int64_t speech_end = s.mic->ended_ms();
        // The text at the caret, seen through AT-SPI.
        int64_t visible = 0;
        const bool landed = wait_for(
            [&] {
                auto t = field.text();
                if (t && count_of(*t, sentence) >= 1) {
                    visible = wall_ms();
                    return true;
                }
                return false;
            },
            90s, 5ms);
        ASSERT_TRUE(landed) << "the field reads: " << field.text().value_or("<unreadable>") << "\n" << log_tail();
        ASSERT_TRUE(wait_for([&] { return dictation_records().size() > records_before; }, 30s, 20ms))
            << "no dictation record";
        // The user's clipboard is given back.
        EXPECT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 20s, 100ms))
            << "the clipboard holds: " << read_clipboard();
        const std::string now = field.text().value_or("");
        EXPECT_EQ(count_of(now, sentence), 1u) << now;
        EXPECT_TRUE(app.running()) << name << " ended";
        ASSERT_TRUE(s.program->running()) << "the program ended:\n" << log_tail();

        // The figures of this dictation.
        const Json record = dictation_records().back();
        const Json lat = record.value("latency", Json::object());
        const Json ev = lat.value("events", Json::object());
        auto at = [&](const char* k) { return ev.contains(k) ? ev[k].get<int64_t>() : int64_t{0}; };
        if (at("trigger") && at("overlay_shown"))
            fig.trigger_to_recording.push_back(double(at("overlay_shown") - at("trigger")));
        fig.speech_end_to_visible.push_back(double(visible - speech_end));
        if (lat.contains("stop_to_text_ms")) fig.stop_to_text.push_back(lat["stop_to_text_ms"].get<double>());
        if (at("speech_last_loud") && at("speech_end"))
            fig.vad_stop_wait.push_back(double(at("speech_end") - at("speech_last_loud")));
        const double heard_ms = lat.value("speech_ms", 0.0);
        fig.speech_diff.push_back(heard_ms - played_ms);
        // The whole speech is kept: speech 0.2 s after the trigger is not
        // cut, nothing is added. What was spoken before the microphone's
        // stream was up (on a machine too busy to open it within 0.2 s) no
        // program could keep: that much may be missing at the start, and is
        // reported.
        double mic_up = 0;
        for (const auto& span : lat.value("spans", Json::array()))
            if (span.value("name", "") == "mic_start")
                mic_up = span.value("start", 0.0) + span.value("dur", 0.0);
        const double unheard = std::max(0.0, static_cast<double>(at("trigger")) + mic_up -
                                                 static_cast<double>(s.mic->began_ms()));
        fig.speech_before_mic.push_back(unheard);
        // What the speech server was sent holds all of it.
        const std::string sent_log =
            testsupport::read_file(s.home.settings() / "models" / "ggml-base.bin.log");
        const size_t last = sent_log.rfind("samples=");
        ASSERT_NE(last, std::string::npos) << "the speech server got nothing";
        const double sent_ms = std::atof(sent_log.c_str() + last + 8) * 1000.0 / kRate;
        EXPECT_GE(sent_ms, played_ms - unheard - 100.0)
            << "played " << played_ms << " ms of speech, " << unheard
            << " ms of it before the microphone was up; sent " << sent_ms << " ms. " << s.mic->dropped();
        // The record's speech length (voice-activity onset to the last loud
        // block) matches the played speech. Its marks come from the audio's
        // own position, not from when the capture thread got to it, so a
        // busy machine moves them only by what it lost; the slack is for
        // the blocks they are counted in and for espeak's quiet edges (the
        // report gives the figures), wider under the sanitizers.
        const double kSpeechSlackMs = testsupport::under_sanitizers() ? 600.0 : 300.0;
        EXPECT_LE(heard_ms, played_ms + kSpeechSlackMs) << lat.dump();
        EXPECT_GE(heard_ms, played_ms - unheard - kSpeechSlackMs)
            << "played " << played_ms << " ms of speech, " << unheard
            << " ms of it before the microphone was up. " << s.mic->dropped() << "\nThe record: " << lat.dump();
        // The focus capture at the first tap found the field the user is
        // in, and how long it took.
        {
            const std::string log = testsupport::read_file(s.app_log()).substr(log_before);
            const std::string key = "Contract captured at first tap: ";
            const size_t at = log.find(key);
            ASSERT_NE(at, std::string::npos) << log;
            const std::string line = log.substr(at, log.find('\n', at) - at);
            EXPECT_NE(line.find("field=saved"), std::string::npos) << line;
            const size_t comma = line.rfind(", ");
            if (comma != std::string::npos) fig.focus_capture.push_back(std::atof(line.c_str() + comma + 2));
        }
        auto fa = first_audio_lines();
        if (!fa.empty()) fig.first_audio.push_back(fa.back());
        // The next dictation starts once this one has settled.
        std::this_thread::sleep_for(500ms);
    }
    // Nothing but the five sentences was added, each once, in order.
    const std::string after = field.text().value_or("");
    std::string expected = without_space(before_all);
    for (auto& x : sentences) expected += without_space(x);
    EXPECT_EQ(without_space(after), expected) << after;
    // Each dictation is spaced from the one before it.
    for (size_t i = 1; i < sentences.size(); ++i) {
        const size_t end = after.find(sentences[i - 1]);
        if (end == std::string::npos) continue;
        const std::string next = after.substr(end + sentences[i - 1].size(), 2);
        EXPECT_TRUE(!next.empty() && (std::isspace(static_cast<unsigned char>(next[0])) || next == "\xC2\xA0"))
            << name << ": dictation " << i + 1 << " runs into the one before: " << after;
    }
}

void RealDesktop::write_report() {
    if (!g_desk) return;
    std::ostringstream out;
    out << "Real desktop dictations (" << (std::getenv("ASAN_OPTIONS") ? "sanitizer tree" : "normal tree")
        << "), milliseconds: median / p99 / max\n";
    auto line = [&](const char* what, const std::vector<double>& v) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "  %-44s %8.0f %8.0f %8.0f  (n=%zu)\n", what, median(v), pct(v, 0.99),
                      max_of(v), v.size());
        out << buf;
    };
    for (auto& [name, f] : g_desk->figures) {
        out << name << ":\n";
        line("trigger -> recording started", f.trigger_to_recording);
        line("focus capture at the first tap", f.focus_capture);
        line("first audio after the start", f.first_audio);
        line("speech end -> text visible (AT-SPI)", f.speech_end_to_visible);
        line("  of which the silence wait (last loud -> stop)", f.vad_stop_wait);
        line("  program's last loud -> text written", f.stop_to_text);
        line("heard speech - played speech", f.speech_diff);
        line("speech played before the microphone was up", f.speech_before_mic);
    }
    for (auto& l : g_desk->report) out << l << "\n";
    const std::string text = out.str();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) std::ofstream(exe.parent_path() / "real-desktop-report.txt") << text;
}

}  // namespace

TEST_F(RealDesktop, FiveDictationsIntoMousepad) {
    Child app({"mousepad", "--disable-server"}, {}, g_desk->work.path() / "mousepad.out");
    dictate_five_times("mousepad", app, false, 60s);
}

// Chromium on a page that is one <textarea>, as a user starts it (root needs
// --no-sandbox; no accessibility switch), with a profile folder of its own.
namespace {
std::unique_ptr<Child> start_chromium_notes(const std::string& name) {
    const fs::path page = g_desk->work.path() / (name + ".html");
    testsupport::write_file(page,
                            "<!doctype html><html><head><title>Notes</title><style>html,body{margin:0;height:100%}"
                            "textarea{box-sizing:border-box;width:100%;height:100%}</style></head>"
                            "<body><textarea aria-label=\"Notes\"></textarea></body></html>");
    std::vector<std::string> argv{"chromium",
                                  "--user-data-dir=" + (g_desk->work.path() / name).string(),
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--password-store=basic",
                                  "--window-position=0,0",
                                  "--window-size=1000,700"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("file://" + page.string());
    return std::make_unique<Child>(argv, std::map<std::string, std::string>{}, g_desk->work.path() / (name + ".out"));
}
}  // namespace

// Chromium shows its page on the accessibility bus only when the desktop's
// accessibility status was on at its start (the program turns it on) and an
// assistive tool has read an element's attributes (the program's helper
// asks every application it sees): neither the test nor Chromium's command
// line does anything for it.
TEST_F(RealDesktop, FiveDictationsIntoAChromiumTextarea) {
    auto app = start_chromium_notes("chromium");
    dictate_five_times("chromium", *app, true, 120s);
}

// After a dictation into mousepad or a Chromium textarea the user selects one
// of its words with the keyboard and types another over it (XTest): the
// program follows the field, and two seconds after the last key it judges
// the change a correction of the dictation and sends it to the desk's fake
// platform, which answers with a learned word. The learned-word card then
// shows above the pill for its five seconds without taking the keyboard: the
// next key still lands in the field.
namespace real_desktop_correction {

// The program's viewable top-level windows of the card's height (48).
std::vector<Window> card_windows(Display* d, pid_t pid) {
    std::vector<Window> out;
    Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, kids[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
                Success ||
            !data)
            continue;
        const long owner = count == 1 ? *reinterpret_cast<long*>(data) : 0;
        XFree(data);
        XWindowAttributes a;
        if (owner == pid && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.height == 48)
            out.push_back(kids[i]);
    }
    if (kids) XFree(kids);
    return out;
}

Window input_focus(Display* d) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus;
}

// One dictation into the field of `app` (started by the caller), then "going"
// selected with the keyboard and "gone" typed over it; the report must reach
// the platform, naming `app_name`.
void correct_one_word(Child& app, bool web_page, std::chrono::milliseconds startup, const std::string& app_name) {
    DeskState& s = *g_desk;
    ASSERT_NE(testsupport::read_file(s.app_log())
                  .find("[platform] development build: using the platform at " + s.platform->server().origin()),
              std::string::npos)
        << log_tail();
    s.platform->set_correction_answer(
        {{"decision", "learned"},
         {"reason", "a word the user spells differently"},
         {"learned", {{{"active", true}, {"id", "learned-gone"}, {"word", "gone"}, {"misheard_as", "going"}}}}});
    std::optional<Window> window;
    ASSERT_TRUE(wait_for([&] { return (window = s.desk->window_of(app.pid())).has_value(); }, startup, 50ms));
    FieldReader field(app.pid(), web_page);
    ASSERT_TRUE(wait_for(
        [&] {
            s.desk->click_middle(*window);
            if (wait_for([&] { return field.find() && field.focused(); }, 3s, 100ms)) return true;
            field.forget();
            return false;
        },
        startup, 100ms));

    const std::string sentence = "Their going home today.";
    testsupport::write_file(s.transcript, sentence);
    auto speech = speech_for(sentence, s.work.path());
    ASSERT_FALSE(speech.empty());
    const size_t log_before = testsupport::read_file(s.app_log()).size();
    const size_t reports_before = s.platform->corrections().size();
    const size_t started_before = recordings_started();
    s.desk->double_tap_control();
    ASSERT_TRUE(speak_once_listening(std::move(speech), started_before));
    ASSERT_TRUE(wait_for([&] { return field.text().value_or("").find(sentence) != std::string::npos; }, 90s, 10ms))
        << field.text().value_or("<unreadable>") << "\n" << log_tail();
    std::this_thread::sleep_for(500ms);

    // Home, six steps right, five more with Shift: "going" is selected; then
    // "gone" typed over it.
    Display* d = s.desk->display();
    const Window focus_before = input_focus(d);
    const std::vector<Window> cards_before = card_windows(d, s.program->pid());
    {
        KeyBatch keys(d);
        keys.tap(XK_Home);
        for (int i = 0; i < 6; ++i) keys.tap(XK_Right, false, 60);
        for (int i = 0; i < 5; ++i) keys.tap(XK_Right, true, 60);
        for (KeySym k : {XK_g, XK_o, XK_n, XK_e}) keys.tap(k, false, 60);
        keys.play();
    }
    ASSERT_TRUE(wait_for([&] { return field.text().value_or("").find("Their gone home today.") != std::string::npos; },
                         10s, 10ms))
        << field.text().value_or("<unreadable>");

    const std::string sending = "[correction] sending (";
    ASSERT_TRUE(wait_for(
        [&] { return testsupport::read_file(s.app_log()).find(sending, log_before) != std::string::npos; }, 30s, 50ms))
        << log_tail();
    const std::string log = testsupport::read_file(s.app_log()).substr(log_before);
    const std::string line = log.substr(log.find(sending), log.find('\n', log.find(sending)) - log.find(sending));
    // Typed over a selection; the whole dictation as written and as
    // corrected, in characters.
    EXPECT_EQ(line, "[correction] sending (selection_replace_partial, 23 → 22 chars)") << log;
    EXPECT_EQ(log.find("[correction] the dictation cannot be tracked"), std::string::npos) << log;

    // The platform got the report, with the device token.
    ASSERT_TRUE(wait_for([&] { return s.platform->corrections().size() > reports_before; }, 30s, 20ms)) << log_tail();
    const auto reports = s.platform->corrections();
    ASSERT_EQ(reports.size(), reports_before + 1);
    const auto& report = reports.back();
    EXPECT_TRUE(report.authorization && report.authorization->rfind("Bearer ", 0) == 0);
    const nlohmann::json& body = report.body;
    ASSERT_TRUE(body.is_object()) << body.dump();
    EXPECT_EQ(body.value("written", ""), sentence) << body.dump();
    EXPECT_EQ(body.value("corrected", ""), "Their gone home today.") << body.dump();
    EXPECT_EQ(body.value("detection_method", ""), "selection_replace_partial") << body.dump();
    EXPECT_EQ(body.value("app", ""), app_name) << body.dump();
    EXPECT_FALSE(body.value("dictation_id", "").empty()) << body.dump();

    // The learned word's card shows, and the keyboard stays with the field.
    std::optional<Window> card;
    ASSERT_TRUE(wait_for(
        [&] {
            for (Window w : card_windows(d, s.program->pid()))
                if (std::find(cards_before.begin(), cards_before.end(), w) == cards_before.end()) card = w;
            return card.has_value();
        },
        10s, 20ms))
        << "no learned-word card:\n"
        << log_tail();
    const Window focus_with_card = input_focus(d);
    EXPECT_EQ(focus_with_card, focus_before);
    EXPECT_NE(focus_with_card, *card);
    KeyBatch(d).tap(XK_x).play();
    EXPECT_TRUE(wait_for([&] { return field.text().value_or("").find("Their gonex home") != std::string::npos; }, 10s,
                         10ms))
        << field.text().value_or("<unreadable>");
    XWindowAttributes a;
    EXPECT_TRUE(XGetWindowAttributes(d, *card, &a) && a.map_state == IsViewable)
        << "the card went before the key was typed";
    // Its five seconds pass without an Undo: the platform's word is kept and
    // the card goes.
    EXPECT_TRUE(wait_for(
        [&] {
            return testsupport::read_file(s.app_log()).find("[dictionary] kept the learned \"gone\"", log_before) !=
                   std::string::npos;
        },
        30s, 50ms))
        << log_tail();
    EXPECT_TRUE(wait_for([&] { return card_windows(d, s.program->pid()).empty(); }, 10s, 50ms));
    ASSERT_TRUE(s.program->running()) << log_tail();
}

}  // namespace real_desktop_correction

TEST_F(RealDesktop, ACorrectionTypedInMousepadIsSent) {
    // A mousepad with settings and data of its own: one the dictations above
    // left with unsaved text would open on its question whether to restore
    // that session, a dialog without a text field.
    const fs::path own = g_desk->work.path() / "mousepad-correction";
    Child app({"mousepad", "--disable-server"},
              {{"GSETTINGS_BACKEND", "memory"},
               {"XDG_CONFIG_HOME", (own / "config").string()},
               {"XDG_DATA_HOME", (own / "data").string()},
               {"XDG_CACHE_HOME", (own / "cache").string()}},
              g_desk->work.path() / "mousepad-correction.out");
    real_desktop_correction::correct_one_word(app, false, 60s, "mousepad");
}

TEST_F(RealDesktop, ACorrectionTypedInAChromiumTextareaIsSent) {
    auto app = start_chromium_notes("chromium-correction");
    real_desktop_correction::correct_one_word(*app, true, 120s, "chromium");
}

// Under a window manager (openbox), as a user's desktop has one: a
// terminal (xterm, off the accessibility bus), a Qt 5 editor (FeatherPad)
// started after the program, and a GTK 4 editor (gnome-text-editor) and
// Firefox started before the program. The terminal gets the text typed,
// never a Ctrl+V (bash would take it as quoted-insert); in the editors the
// focus capture finds the text field itself. The normal tree only: four
// more applications under the sanitizers would cost CI more than they show.
TEST_F(RealDesktop, TerminalQtAndGtk4EditorsUnderAWindowManager) {
    if (testsupport::under_sanitizers()) GTEST_SKIP() << "normal tree only";
    DeskState& s = *g_desk;
    Child wm({"openbox"}, {}, s.work.path() / "openbox.out");
    ASSERT_GT(wm.pid(), 0);
    Display* d = s.desk->display();
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    ASSERT_TRUE(wait_for(
        [&] {
            Atom type;
            int format;
            unsigned long n = 0, after;
            unsigned char* data = nullptr;
            XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data);
            if (data) XFree(data);
            return n == 1;
        },
        30s, 50ms))
        << "openbox did not start";

    {
        // xterm: what reaches the shell goes to a file, character by
        // character (no line editing, no echo).
        const fs::path typed = s.work.path() / "xterm-typed.txt";
        testsupport::write_file(typed, "");
        Child term({"xterm", "-geometry", "100x30+0+0", "-e", "sh", "-c",
                    "stty -icanon -echo; exec cat > " + shell_quote(typed.string())},
                   {}, s.work.path() / "xterm.out");
        std::optional<Window> window;
        ASSERT_TRUE(wait_for([&] { return (window = s.desk->window_of(term.pid())).has_value(); }, 30s, 50ms));
        std::this_thread::sleep_for(600ms);  // openbox gives focus only to a window mapped a while ago
        s.desk->click_middle(*window);
        std::this_thread::sleep_for(300ms);
        std::string expected;
        static const char* const kWords[] = {"one", "two", "three"};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string("xterm dictation ") + kWords[i]);
            const std::string sentence = "The terminal fox number " + std::string(kWords[i]) + " sits.";
            testsupport::write_file(s.transcript, sentence);
            auto speech = speech_for(sentence, s.work.path());
            ASSERT_FALSE(speech.empty());
            const std::string user_clip = "the user's terminal clipboard " + std::to_string(i);
            ASSERT_TRUE(set_clipboard(user_clip));
            const size_t records_before = dictation_records().size();
            const size_t started_before = recordings_started();
            s.desk->double_tap_control();
            ASSERT_TRUE(speak_once_listening(std::move(speech), started_before));
            ASSERT_TRUE(wait_for([&] { return dictation_records().size() > records_before; }, 90s, 20ms))
                << log_tail();
            expected += without_space(sentence);
            ASSERT_TRUE(wait_for([&] { return without_space(testsupport::read_file(typed)) == expected; }, 10s, 20ms))
                << "the terminal got: " << testsupport::read_file(typed) << "\n" << log_tail();
            EXPECT_EQ(read_clipboard(), user_clip);
            std::this_thread::sleep_for(500ms);
        }
        const std::string got = testsupport::read_file(typed);
        EXPECT_EQ(got.find('\x16'), std::string::npos) << "a Ctrl+V reached the terminal";
        EXPECT_TRUE(term.running());
    }
    {
        // FeatherPad, started after the program: on the bus, its text field
        // found (not the focused viewport below it).
        Child app({"featherpad", "--standalone"}, {}, s.work.path() / "featherpad.out");
        dictate_five_times("featherpad", app, false, 60s);
    }
    {
        // gnome-text-editor and Firefox started before the program: no
        // focus event names their fields, GTK 4 marks its widgets visible,
        // not showing, and Firefox marks its page focused, not the field
        // that has had the focus since the page loaded.
        Child app({"gnome-text-editor", "--standalone", "--ignore-session"}, {{"GSK_RENDERER", "cairo"}},
                  s.work.path() / "gnome-text-editor.out");
        std::optional<Window> window;
        ASSERT_TRUE(wait_for([&] { return (window = s.desk->window_of(app.pid())).has_value(); }, 60s, 50ms));
        const fs::path profile = s.work.path() / "firefox";
        fs::create_directories(profile);
        testsupport::write_file(profile / "user.js",
                                "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                                "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n");
        const fs::path page = s.work.path() / "firefox-page.html";
        testsupport::write_file(page,
                                "<!doctype html><html><head><title>Notes</title><style>html,body{margin:0;height:100%}"
                                "textarea{box-sizing:border-box;width:100%;height:100%}</style></head>"
                                "<body><textarea aria-label=\"Notes\" autofocus></textarea></body></html>");
        Child firefox({"firefox-esr", "--no-remote", "--profile", profile.string(), "--width", "1000", "--height",
                       "700", "file://" + page.string()},
                      {}, s.work.path() / "firefox.out");
        std::optional<Window> ff_window;
        ASSERT_TRUE(wait_for([&] { return (ff_window = s.desk->window_of(firefox.pid())).has_value(); }, 90s, 50ms));
        std::this_thread::sleep_for(3s);  // the page loaded, its field focused
        ::kill(s.program->pid(), SIGTERM);
        ASSERT_TRUE(s.program->wait_exit(60s)) << log_tail();
        s.program.reset();
        const std::string started = start_program(s);
        ASSERT_TRUE(started.empty()) << started;
        // The windows overlap: each is brought to the front first, as the
        // user does from the task bar.
        auto to_front = [&](Window w) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = 2;
            XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
            XSync(d, False);
            std::this_thread::sleep_for(700ms);
        };
        to_front(*window);
        dictate_five_times("gnome-text-editor", app, false, 60s);
        to_front(*ff_window);
        dictate_five_times("firefox", firefox, true, 90s, false);
    }
}

namespace real_desktop_pill {

// What the screen shows of a window (the root window's pixels over it, as
// 0xRRGGBB), as a user sees it.
struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;
};

std::optional<Shot> shoot(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    const Window root = DefaultRootWindow(d);
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    XImage* img = XGetImage(d, root, x, y, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
    if (!img) return std::nullopt;
    Shot s{a.width, a.height, {}};
    s.rgb.reserve(static_cast<size_t>(a.width) * a.height);
    for (int j = 0; j < a.height; ++j)
        for (int i = 0; i < a.width; ++i) s.rgb.push_back(static_cast<uint32_t>(XGetPixel(img, i, j)) & 0xFFFFFF);
    XDestroyImage(img);
    return s;
}

// Kept beside the report, to be looked at.
void save_ppm(const Shot& s, const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << s.width << " " << s.height << "\n255\n";
    for (uint32_t p : s.rgb) out.put(char(p >> 16)).put(char((p >> 8) & 0xFF)).put(char(p & 0xFF));
}

// The program's overlay: its viewable top-level window of the pill's width.
std::optional<Window> overlay_of(Display* d, pid_t pid) {
    Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, kids[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
                Success ||
            !data)
            continue;
        const long owner = count == 1 ? *reinterpret_cast<long*>(data) : 0;
        XFree(data);
        XWindowAttributes a;
        // (On the screen: not a window WebKit keeps off it for drawing.)
        if (owner == pid && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.width <= 440 &&
            a.height <= 300 && a.x >= 0 && a.y >= 0 && a.x + a.width <= DisplayWidth(d, DefaultScreen(d)) &&
            a.y + a.height <= DisplayHeight(d, DefaultScreen(d)))
            found = kids[i];
    }
    if (kids) XFree(kids);
    return found;
}

// A plain backdrop under the pill, so that what lies around and behind it is
// known: an override-redirect window of one colour over the whole screen,
// below every other window.
constexpr uint32_t kBackdrop = 0x2050C0;

class Backdrop {
public:
    explicit Backdrop(Display* d) : d_(d) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = kBackdrop;
        const int screen = DefaultScreen(d);
        w_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                           static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapWindow(d, w_);
        XLowerWindow(d, w_);
        XSync(d, False);
    }
    ~Backdrop() {
        XDestroyWindow(d_, w_);
        XSync(d_, False);
    }
    Backdrop(const Backdrop&) = delete;
    Backdrop& operator=(const Backdrop&) = delete;

private:
    Display* d_;
    Window w_ = 0;
};

int distance(uint32_t a, uint32_t b) {
    return std::abs(int(a >> 16) - int(b >> 16)) + std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF)) +
           std::abs(int(a & 0xFF) - int(b & 0xFF));
}

// The capsule's background: the most common colour of the shot that is not
// near the backdrop's (around the capsule, its shadow).
uint32_t capsule_background(const Shot& s) {
    std::map<uint32_t, size_t> counts;
    for (uint32_t p : s.rgb)
        if (distance(p, kBackdrop) >= 120) ++counts[p];
    uint32_t bg = 0;
    size_t most = 0;
    for (auto [p, n] : counts)
        if (n > most) most = n, bg = p;
    return bg;
}

// The pixels of the capsule that stand out from its background by more than
// `threshold`: text, icons, the border.
std::vector<bool> capsule_ink(const Shot& s, int threshold = 120) {
    const uint32_t bg = capsule_background(s);
    std::vector<bool> out(s.rgb.size());
    for (size_t i = 0; i < s.rgb.size(); ++i)
        out[i] = distance(s.rgb[i], kBackdrop) >= 120 && distance(s.rgb[i], bg) > threshold;
    return out;
}

bool compositor_runs(Display* d) {
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None;
}

size_t inked(const std::vector<bool>& v) { return static_cast<size_t>(std::count(v.begin(), v.end(), true)); }

// A dictation with the pill shot while listening and again once it is over
// (kept beside the report as real-desktop-pill-<tag>-*.ppm), over a
// Backdrop: the listening display's text, timer and mark must be gone from
// the second shot, and around the capsule the backdrop shows, not a
// rectangle of the window's.
void two_states(const std::string& tag) {
    DeskState& s = *g_desk;
    Display* d = s.desk->display();
    ASSERT_TRUE(s.program && s.program->running()) << log_tail();

    const std::string sentence = "The pill shows one state at a time.";
    testsupport::write_file(s.transcript, sentence);
    auto speech = speech_for(sentence, s.work.path());
    ASSERT_FALSE(speech.empty());
    const size_t records_before = dictation_records().size();
    const size_t started_before = recordings_started();
    s.desk->double_tap_control();
    ASSERT_TRUE(wait_for([&] { return recordings_started() > started_before; },
                         30s, 5ms))
        << log_tail();
    std::optional<Window> overlay;
    ASSERT_TRUE(wait_for([&] { return (overlay = overlay_of(d, s.program->pid())).has_value(); }, 10s, 20ms))
        << "no overlay window on screen";
    // The listening display is shot before the speech starts (its sub-line
    // then holds the hint, not the words the result shows too): once the
    // page is drawn (it may load again as the window is shown), the rise is
    // over and the timer has ticked.
    ASSERT_TRUE(wait_for(
        [&] {
            auto shot = shoot(d, *overlay);
            return shot && inked(capsule_ink(*shot)) > 200;
        },
        30s, 50ms))
        << tag << ": the pill was not drawn\n" << log_tail();
    std::this_thread::sleep_for(1200ms);
    auto listening = shoot(d, *overlay);
    ASSERT_TRUE(listening);
    s.mic->play(std::move(speech), wall_ms() + 200);
    ASSERT_TRUE(wait_for([&] { return dictation_records().size() > records_before; }, 90s, 20ms))
        << "the dictation did not end:\n" << log_tail();
    std::this_thread::sleep_for(600ms);
    auto after = shoot(d, *overlay);
    ASSERT_TRUE(after) << "the overlay went away before its result was shown";
    std::error_code ec;
    const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    save_ppm(*listening, dir / ("real-desktop-pill-" + tag + "-listening.ppm"));
    save_ppm(*after, dir / ("real-desktop-pill-" + tag + "-after.ppm"));
    ASSERT_EQ(listening->rgb.size(), after->rgb.size()) << "the overlay changed size";

    // What stays of the old state counts also where it shows faded.
    const auto before_ink = capsule_ink(*listening), after_ink = capsule_ink(*after, 40);
    size_t old_ink = 0, kept = 0;
    for (size_t i = 0; i < before_ink.size(); ++i) {
        if (!before_ink[i]) continue;
        ++old_ink;
        if (after_ink[i]) ++kept;
    }
    ASSERT_GT(old_ink, 200u) << tag << ": nothing drawn while listening";
    // Drawn over, the old state stays under the new one (over 90 % of its
    // pixels were seen to remain); redrawn, only what the two states share:
    // the pill's border and the few letters in the same places.
    EXPECT_LT(double(kept), 0.8 * double(old_ink))
        << tag << ": " << kept << " of " << old_ink << " pixels of the listening pill remain";
    // The capsule's right end holds the timer and the live-preview toggle
    // while listening and nothing once the dictation is over: what shows
    // there afterwards, even faded, is the old state smeared under the new
    // one (a third to a half of it was seen to remain).
    const uint32_t after_bg = capsule_background(*after);
    size_t end_ink = 0, end_left = 0;
    for (int y = 20; y < listening->height - 20; ++y)
        for (int x = listening->width * 78 / 100; x < listening->width - 40; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(listening->width) + static_cast<size_t>(x);
            if (!before_ink[i]) continue;
            ++end_ink;
            if (distance(after->rgb[i], after_bg) > 24) ++end_left;
        }
    EXPECT_GT(end_ink, 50u) << tag << ": no timer or toggle while listening";
    EXPECT_LE(double(end_left), 0.05 * double(end_ink))
        << tag << ": " << end_left << " of " << end_ink << " pixels of the timer and the toggle remain";
    // The window's corners lie outside the capsule: the backdrop shows there.
    for (const Shot* shot : {&*listening, &*after}) {
        const size_t w = static_cast<size_t>(shot->width), h = static_cast<size_t>(shot->height);
        for (size_t at : {size_t{0}, w - 1, (h - 1) * w, h * w - 1})
            EXPECT_EQ(shot->rgb[at], kBackdrop) << tag << ": a rectangle stands around the capsule (pixel " << at
                                                << " of a " << w << " x " << h << " window)";
    }
    s.report.push_back("pill (" + tag + "): " + std::to_string(kept) + " of " + std::to_string(old_ink) +
                       " pixels of the listening display remain after it, " + std::to_string(end_left) + " of " +
                       std::to_string(end_ink) + " of its timer and toggle");
}

}  // namespace real_desktop_pill

// Without a compositing manager (as Xvfb is here) the recording pill is
// drawn opaque and its window cut to the capsule: the next state replaces
// the last one on screen, and no rectangle stands around the capsule.
TEST_F(RealDesktop, PillRedrawsWithoutACompositor) {
    Display* d = g_desk->desk->display();
    ASSERT_FALSE(real_desktop_pill::compositor_runs(d))
        << "a compositing manager runs: this test needs a desktop without one";
    real_desktop_pill::Backdrop backdrop(d);
    real_desktop_pill::two_states("no-compositor");
}

// The program quit (SIGTERM) and started again with `env` besides the desk's.
std::string restart_program(const std::map<std::string, std::string>& env) {
    DeskState& s = *g_desk;
    if (s.program && s.program->running()) {
        ::kill(s.program->pid(), SIGTERM);
        if (!s.program->wait_exit(60s)) return "the program did not end within 60 s of SIGTERM";
    }
    return start_program(s, env);
}

// The same under a compositing manager (xcompmgr): the window is drawn
// opaque and cut to the capsule, and each state replaces the last one.
TEST_F(RealDesktop, PillRedrawsUnderACompositor) {
    namespace pill = real_desktop_pill;
    DeskState& s = *g_desk;
    Display* d = s.desk->display();
    ASSERT_FALSE(pill::compositor_runs(d)) << "a compositing manager runs already";
    pill::Backdrop backdrop(d);
    {
        Child compositor({"xcompmgr"}, {}, s.work.path() / "xcompmgr.out");
        ASSERT_TRUE(wait_for([&] { return pill::compositor_runs(d); }, 10s, 20ms)) << "xcompmgr did not start";
        std::this_thread::sleep_for(1s);
        pill::two_states("compositor-opaque");
    }
    // The compositor gone, the program as the desk starts it.
    ASSERT_TRUE(wait_for([&] { return !pill::compositor_runs(d); }, 10s, 20ms));
    const std::string failed = restart_program({});
    ASSERT_TRUE(failed.empty()) << failed;
}

// The selection chip on the real desktop: text typed into mousepad or a
// Chromium textarea, two words selected with the keyboard (XTest); after the
// selection has stayed the same for a moment the program's chip shows to the
// right of the selection's last character, without taking the keyboard. A
// click on its polish button (the left 28 pixels) puts the fake platform's
// rewrite over the selection and gives the user's clipboard back; a second
// selection, a click on its summarize button (the right 28 pixels), then on
// the summary panel's "Replace selection", puts the summary over that
// selection. The field keeps the keyboard throughout.
//
// The desk has no window manager: a click gives the keyboard to the window
// it lands in here the way a window manager does (XSetInputFocus on the
// application's window), so that the pointer moving over the chip does not
// take the keyboard along as X's pointer-following focus would.
namespace real_desktop_chip {

using real_desktop_correction::input_focus;

struct Geometry {
    Window window = None;
    int x = 0, y = 0, width = 0, height = 0;
};

// The program's viewable top-level windows with their place on the screen.
std::vector<Geometry> program_windows(Display* d, pid_t pid) {
    std::vector<Geometry> out;
    Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, kids[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
                Success ||
            !data)
            continue;
        const long owner = count == 1 ? *reinterpret_cast<long*>(data) : 0;
        XFree(data);
        XWindowAttributes a;
        if (owner != pid || !XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
        Geometry g{kids[i], 0, 0, a.width, a.height};
        Window child;
        XTranslateCoordinates(d, kids[i], DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
        out.push_back(g);
    }
    if (kids) XFree(kids);
    return out;
}

std::string describe(const std::vector<Geometry>& windows) {
    std::string out;
    for (const auto& g : windows)
        out += "  window " + std::to_string(g.window) + " at (" + std::to_string(g.x) + "," + std::to_string(g.y) +
               ") " + std::to_string(g.width) + "x" + std::to_string(g.height) + "\n";
    return out.empty() ? "  (no window of the program on screen)\n" : out;
}

// The chip: a small window of the program (28 high and 56 wide as drawn;
// a toolkit's least button size may make it somewhat larger) that was not on
// screen in `before`.
std::optional<Geometry> chip_window(Display* d, pid_t pid, const std::vector<Geometry>& before) {
    for (const auto& g : program_windows(d, pid)) {
        bool old = false;
        for (const auto& b : before) old = old || b.window == g.window;
        if (!old && g.height >= 28 && g.height <= 48 && g.width >= 28 && g.width <= 96) return g;
    }
    return std::nullopt;
}

// The summary panel: the program's window 400 wide (somewhat wider where a
// view does not fit its frame), taller than a card.
std::optional<Geometry> summary_window(Display* d, pid_t pid) {
    for (const auto& g : program_windows(d, pid))
        if (g.width >= 400 && g.width <= 440 && g.height > 100) return g;
    return std::nullopt;
}

// The width the panel gives its primary capsule "Copy": the text's width in
// the panel's font (13 points, semibold, Pango) and 32 for the padding.
double copy_capsule_width() {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* ctx = pango_font_map_create_context(map);
    PangoLayout* layout = pango_layout_new(ctx);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, "Sans");
    pango_font_description_set_absolute_size(desc, 13 * PANGO_SCALE);
    pango_font_description_set_weight(desc, PANGO_WEIGHT_SEMIBOLD);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_text(layout, "Copy", -1);
    int w = 0, h = 0;
    pango_layout_get_size(layout, &w, &h);
    pango_font_description_free(desc);
    g_object_unref(layout);
    g_object_unref(ctx);
    return std::ceil(static_cast<double>(w) / PANGO_SCALE) + 32;
}

// The middle of the showing push button named `name` in the windows of
// process `pid`, as an assistive tool finds it on the accessibility bus.
std::optional<std::pair<int, int>> button_centre(pid_t pid, const std::string& name) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::optional<std::pair<int, int>> out;
    std::function<void(AtspiAccessible*, int, int&)> search = [&](AtspiAccessible* node, int depth, int& budget) {
        if (out || --budget < 0 || depth > 30) return;
        if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON) {
            const bool named = name == accessible_name(node);
            AtspiStateSet* st = atspi_accessible_get_state_set(node);
            const bool showing = st && atspi_state_set_contains(st, ATSPI_STATE_SHOWING);
            if (st) g_object_unref(st);
            if (named && showing) {
                if (AtspiComponent* c = atspi_accessible_get_component_iface(node)) {
                    if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
                        if (r->width > 0 && r->height > 0) out = std::pair{r->x + r->width / 2, r->y + r->height / 2};
                        g_free(r);
                    }
                    g_object_unref(c);
                }
                return;
            }
        }
        const int n = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < n && i < 200 && !out; ++i) {
            AtspiAccessible* c = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (!c) continue;
            search(c, depth + 1, budget);
            g_object_unref(c);
        }
    };
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return out;
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps && !out; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        int budget = 5000;
        if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) search(app, 0, budget);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return out;
}

void click_at(Display* d, int x, int y) { KeyBatch(d).click(x, y, 80, 60).play(); }

// Lower-case letters and spaces, key by key, 40 ms apart.
void type_text(Display* d, const std::string& text) {
    KeyBatch keys(d);
    for (char c : text) keys.tap(c == ' ' ? XK_space : static_cast<KeySym>(XK_a + (c - 'a')), false, 40);
    keys.play();
    std::this_thread::sleep_for(40ms);
}

// The characters [start, end) of a one-line field selected from the
// keyboard: Home, Right to the start, Shift+Right to the end, 40 ms apart.
void select_chars(Display* d, int start, int end) {
    KeyBatch keys(d);
    keys.tap(XK_Home);
    for (int i = 0; i < start; ++i) keys.tap(XK_Right, false, 40);
    for (int i = start; i < end; ++i) keys.tap(XK_Right, true, 40);
    keys.play();
    std::this_thread::sleep_for(40ms);
}

// The chip beside the selection [start, end) of `field`: shown within the
// bound, at the right of the last character's box (a few pixels' slack),
// and the keyboard still where it was.
std::optional<Geometry> expect_chip(Display* d, FieldReader& field, int start, int end,
                                    const std::vector<Geometry>& before, Window focus) {
    DeskState& s = *g_desk;
    std::optional<Geometry> chip;
    EXPECT_TRUE(wait_for([&] { return (chip = chip_window(d, s.program->pid(), before)).has_value(); }, 30s, 20ms))
        << "no chip for the selection " << start << ".." << end << " (the field shows "
        << field.selection().value_or(std::pair{-1, -1}).first << ".."
        << field.selection().value_or(std::pair{-1, -1}).second << "); the program's windows:\n"
        << describe(program_windows(d, s.program->pid())) << log_tail();
    if (!chip) return chip;
    const auto box = field.range_box(end - 1, end);
    EXPECT_TRUE(box) << "the last character's box is not readable";
    if (box) {
        // To the right of the last character, centred on it; a window that
        // is taller than the chip's 28 still has its top-left corner there.
        const int x = box->x + box->width + 6, y = box->y + (box->height - 28) / 2;
        EXPECT_NEAR(chip->x, x, 3) << "last character at (" << box->x << "," << box->y << ") " << box->width << "x"
                                   << box->height;
        EXPECT_NEAR(chip->y, y, 3) << "last character at (" << box->x << "," << box->y << ") " << box->width << "x"
                                   << box->height;
        s.report.push_back("chip: " + std::to_string(chip->width) + "x" + std::to_string(chip->height) + " at (" +
                           std::to_string(chip->x) + "," + std::to_string(chip->y) + "), last character's box (" +
                           std::to_string(box->x) + "," + std::to_string(box->y) + ") " + std::to_string(box->width) +
                           "x" + std::to_string(box->height));
    }
    EXPECT_EQ(chip->height, 28) << "the chip is drawn taller than 28";
    EXPECT_EQ(chip->width, 56) << "the chip is drawn wider than its two buttons";
    EXPECT_EQ(input_focus(d), focus) << "the keyboard moved when the chip showed";
    EXPECT_TRUE(field.focused());
    return chip;
}

void polish_and_summarize(Child& app, bool web_page, std::chrono::milliseconds startup, const std::string& name) {
    DeskState& s = *g_desk;
    Display* d = s.desk->display();
    ASSERT_GT(app.pid(), 0);
    std::optional<Window> window;
    ASSERT_TRUE(wait_for([&] { return (window = s.desk->window_of(app.pid())).has_value(); }, startup, 50ms))
        << name << ": no window";
    FieldReader field(app.pid(), web_page);
    ASSERT_TRUE(wait_for(
        [&] {
            s.desk->click_middle(*window);
            if (wait_for([&] { return field.find() && field.focused(); }, 3s, 100ms)) return true;
            field.forget();
            return false;
        },
        startup, 100ms))
        << name << ": no focused editable text on the accessibility bus";
    // The keyboard to the clicked window, as a window manager gives it.
    XSetInputFocus(d, *window, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(wait_for([&] { return field.focused(); }, 10s, 50ms));
    const Window focus = input_focus(d);
    ASSERT_EQ(focus, *window);

    // The text, typed; the caret at its end, nothing selected.
    const std::string text = "alpha beta gamma delta epsilon";
    type_text(d, text);
    ASSERT_TRUE(wait_for([&] { return field.text().value_or("") == text; }, 20s, 20ms))
        << "the field reads: " << field.text().value_or("<unreadable>");
    const std::string user_clip = "the user's own clipboard for the chip";
    ASSERT_TRUE(set_clipboard(user_clip));
    ASSERT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 10s, 50ms));
    const size_t log_before = testsupport::read_file(s.app_log()).size();
    auto new_log = [&] { return testsupport::read_file(s.app_log()).substr(log_before); };

    // ---- Polish: "alpha beta" selected, the chip's left button.
    s.platform->set_tool_answer("/v1/polish-selection", {{"changed", true}, {"text", "Alpha and beta"}});
    const size_t polish_before = s.platform->tool_requests("/v1/polish-selection").size();
    auto before = program_windows(d, s.program->pid());
    select_chars(d, 0, 10);
    ASSERT_TRUE(wait_for([&] { return field.selection() == std::pair{0, 10}; }, 10s, 20ms))
        << "the selection is " << field.selection().value_or(std::pair{-1, -1}).first << ".."
        << field.selection().value_or(std::pair{-1, -1}).second;
    auto chip = expect_chip(d, field, 0, 10, before, focus);
    ASSERT_TRUE(chip);
    click_at(d, chip->x + 14, chip->y + 14);
    const std::string polished = "Alpha and beta gamma delta epsilon";
    ASSERT_TRUE(wait_for([&] { return field.text().value_or("") == polished; }, 60s, 20ms))
        << "the field reads: " << field.text().value_or("<unreadable>") << "\n"
        << new_log();
    const auto polish_requests = s.platform->tool_requests("/v1/polish-selection");
    ASSERT_EQ(polish_requests.size(), polish_before + 1);
    EXPECT_EQ(polish_requests.back().body.value("text", ""), "alpha beta") << polish_requests.back().body.dump();
    EXPECT_NE(new_log().find("[polish] replacing 10 chars with 14 chars"), std::string::npos) << new_log();
    EXPECT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 20s, 100ms))
        << "the clipboard holds: " << read_clipboard();
    EXPECT_EQ(input_focus(d), focus) << "the keyboard moved with the polish";
    EXPECT_TRUE(field.focused());
    // The check mark, then the chip goes.
    ASSERT_TRUE(wait_for([&] { return !chip_window(d, s.program->pid(), before).has_value(); }, 20s, 50ms))
        << "the chip stayed:\n"
        << describe(program_windows(d, s.program->pid()));

    // ---- Summary: "gamma delta" selected, the chip's right button, then
    // "Replace selection" on the panel.
    s.platform->set_tool_answer("/v1/summarize-selection", {{"summary", "a short summary"}});
    const size_t summary_before = s.platform->tool_requests("/v1/summarize-selection").size();
    before = program_windows(d, s.program->pid());
    select_chars(d, 15, 26);
    ASSERT_TRUE(wait_for([&] { return field.selection() == std::pair{15, 26}; }, 10s, 20ms));
    chip = expect_chip(d, field, 15, 26, before, focus);
    ASSERT_TRUE(chip);
    click_at(d, chip->x + 28 + 14, chip->y + 14);
    std::optional<Geometry> panel;
    ASSERT_TRUE(wait_for(
        [&] {
            panel = summary_window(d, s.program->pid());
            return panel && new_log().find("chars of summary") != std::string::npos;
        },
        60s, 20ms))
        << "no summary panel:\n"
        << describe(program_windows(d, s.program->pid())) << new_log();
    const auto summary_requests = s.platform->tool_requests("/v1/summarize-selection");
    ASSERT_EQ(summary_requests.size(), summary_before + 1);
    EXPECT_EQ(summary_requests.back().body.value("text", ""), "gamma delta") << summary_requests.back().body.dump();
    // The chip fades out as the summary comes.
    EXPECT_TRUE(wait_for([&] { return !chip_window(d, s.program->pid(), before).has_value(); }, 10s, 20ms))
        << "the chip stayed with the summary";
    EXPECT_EQ(input_focus(d), focus) << "the keyboard moved to the summary";
    // The panel laid out for the summary (its last drawing has the buttons
    // row): the capsules' row 12 above its bottom edge, 32 high; "Replace
    // selection" right of "Copy" with 8 between them.
    std::this_thread::sleep_for(300ms);
    panel = summary_window(d, s.program->pid());
    ASSERT_TRUE(panel);
    // A one-line summary: 22 of body, 40 of buttons row and 60 around them.
    // (A wrapping body label measured narrower than its frame would ask for
    // more lines and the window would grow below its layout.)
    EXPECT_EQ(panel->width, 400) << "a view of the panel does not fit its frame";
    EXPECT_EQ(panel->height, 122) << "the summary panel is drawn taller than its layout";
    // The button where the accessibility bus shows it; else where the
    // layout puts it, from the panel's top.
    int replace_x = panel->x + 16 + static_cast<int>(copy_capsule_width()) + 8 + 24;
    int replace_y = panel->y + 122 - 12 - 16;
    std::optional<std::pair<int, int>> found;
    if (wait_for([&] { return (found = button_centre(s.program->pid(), "Replace selection")).has_value(); }, 5s, 100ms)) {
        replace_x = found->first;
        replace_y = found->second;
    }
    s.report.push_back("summary panel: " + std::to_string(panel->width) + "x" + std::to_string(panel->height) +
                       " at (" + std::to_string(panel->x) + "," + std::to_string(panel->y) +
                       "), Replace selection clicked at (" + std::to_string(replace_x) + "," +
                       std::to_string(replace_y) + ")" + (found ? ", found on the accessibility bus" : ""));
    click_at(d, replace_x, replace_y);
    const std::string summarized = "Alpha and beta a short summary epsilon";
    ASSERT_TRUE(wait_for([&] { return field.text().value_or("") == summarized; }, 60s, 20ms))
        << "the field reads: " << field.text().value_or("<unreadable>") << "\n"
        << new_log();
    EXPECT_TRUE(wait_for([&] { return !summary_window(d, s.program->pid()).has_value(); }, 20s, 50ms))
        << "the summary panel stayed after the replacement";
    EXPECT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 20s, 100ms))
        << "the clipboard holds: " << read_clipboard();
    EXPECT_EQ(input_focus(d), focus) << "the keyboard moved with the replacement";
    EXPECT_TRUE(field.focused());
    EXPECT_EQ(new_log().find("not pasted"), std::string::npos) << new_log();
    EXPECT_TRUE(app.running()) << name << " ended";
    ASSERT_TRUE(s.program->running()) << log_tail();
}

}  // namespace real_desktop_chip

TEST_F(RealDesktop, SelectionChipPolishesAndSummarizesInMousepad) {
    const fs::path own = g_desk->work.path() / "mousepad-chip";
    Child app({"mousepad", "--disable-server"},
              {{"GSETTINGS_BACKEND", "memory"},
               {"XDG_CONFIG_HOME", (own / "config").string()},
               {"XDG_DATA_HOME", (own / "data").string()},
               {"XDG_CACHE_HOME", (own / "cache").string()}},
              g_desk->work.path() / "mousepad-chip.out");
    real_desktop_chip::polish_and_summarize(app, false, 60s, "mousepad");
}

TEST_F(RealDesktop, SelectionChipPolishesAndSummarizesInAChromiumTextarea) {
    auto app = start_chromium_notes("chromium-chip");
    real_desktop_chip::polish_and_summarize(*app, true, 120s, "chromium");
}

// GTK 4 (gnome-text-editor) gives the boxes of its text in its window's
// coordinates only and refuses screen ones: the chip still comes, beside
// the selection's last character where the screen shows it.
TEST_F(RealDesktop, SelectionChipBesideASelectionInAGtk4Editor) {
    using namespace real_desktop_chip;
    DeskState& s = *g_desk;
    Display* d = s.desk->display();
    const fs::path doc = s.work.path() / "gtk4-chip.txt";
    testsupport::write_file(doc, "alpha beta gamma delta epsilon");
    Child app({"gnome-text-editor", "--standalone", "--ignore-session", doc.string()}, {{"GSK_RENDERER", "cairo"}},
              s.work.path() / "gtk4-chip.out");
    ASSERT_GT(app.pid(), 0);
    std::optional<Window> window;
    ASSERT_TRUE(wait_for([&] { return (window = s.desk->window_of(app.pid())).has_value(); }, 60s, 50ms));
    FieldReader field(app.pid(), false);
    ASSERT_TRUE(wait_for(
        [&] {
            s.desk->click_middle(*window);
            XSetInputFocus(d, *window, RevertToParent, CurrentTime);
            XSync(d, False);
            if (wait_for([&] { return field.find() && field.focused(); }, 3s, 100ms)) return true;
            field.forget();
            return false;
        },
        60s, 100ms))
        << "no focused editable text on the accessibility bus";
    ASSERT_TRUE(wait_for([&] { return field.text().value_or("").starts_with("alpha beta"); }, 20s, 50ms))
        << "the field reads: " << field.text().value_or("<unreadable>");
    const Window focus = input_focus(d);
    ASSERT_EQ(focus, *window);
    const auto before = program_windows(d, s.program->pid());
    select_chars(d, 6, 16);  // "beta gamma"
    ASSERT_TRUE(wait_for([&] { return field.selection() == std::pair{6, 16}; }, 10s, 20ms))
        << "the selection is " << field.selection().value_or(std::pair{-1, -1}).first << ".."
        << field.selection().value_or(std::pair{-1, -1}).second;
    EXPECT_TRUE(expect_chip(d, field, 6, 16, before, focus));
    EXPECT_TRUE(app.running());
    ASSERT_TRUE(s.program->running()) << log_tail();
}

// Firefox started before the program, its page's only field holding the
// focus since the page loaded: the field may tell no caret until it is
// focused through the accessibility bus. The selection chip still comes
// beside a selection made in it. The normal tree only, as every road with
// Firefox: it would cost CI more than it shows under the sanitizers.
// Firefox's window maps while the keyboard's focus is on the root window,
// as after other roads (the window that held it went away): the page then
// keeps the field in its own focus, a grab of the field alone changes
// nothing on the bus, and the page has to be focused before the field.
TEST_F(RealDesktop, SelectionChipInFirefoxStartedBeforeTheProgram) {
    if (testsupport::under_sanitizers()) GTEST_SKIP() << "normal tree only";
    using namespace real_desktop_chip;
    DeskState& s = *g_desk;
    Display* d = s.desk->display();
    ::kill(s.program->pid(), SIGTERM);
    ASSERT_TRUE(s.program->wait_exit(60s)) << log_tail();
    s.program.reset();
    const fs::path profile = s.work.path() / ("firefox-first-" + std::to_string(s.launches));
    fs::create_directories(profile);
    testsupport::write_file(profile / "user.js",
                            "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                            "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                            "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                            "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                            "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n");
    const fs::path page = s.work.path() / "firefox-first.html";
    testsupport::write_file(page,
                            "<!doctype html><html><head><title>Notes</title><style>html,body{margin:0;height:100%}"
                            "textarea{box-sizing:border-box;width:100%;height:100%}</style></head>"
                            "<body><textarea aria-label=\"Notes\" autofocus>alpha beta gamma delta epsilon</textarea>"
                            "</body></html>");
    // The keyboard's focus where a window that held it leaves it when it
    // goes: on the root window, whatever ran before.
    XSetInputFocus(d, DefaultRootWindow(d), RevertToNone, CurrentTime);
    XSync(d, False);
    Child firefox({"firefox-esr", "--no-remote", "--profile", profile.string(), "--width", "1000", "--height", "700",
                   "file://" + page.string()},
                  {}, s.work.path() / "firefox-first.out");
    std::optional<Window> window;
    const bool shown = wait_for([&] { return (window = s.desk->window_of(firefox.pid())).has_value(); }, 90s, 50ms);
    // The program comes back whatever happened above: the tests after this
    // one need it.
    if (shown) std::this_thread::sleep_for(5s);  // the page loaded, its field focused
    const std::string started = start_program(s);
    ASSERT_TRUE(started.empty()) << started;
    ASSERT_TRUE(shown) << "Firefox showed no window";
    FieldReader field(firefox.pid(), true);
    ASSERT_TRUE(wait_for([&] { return field.text().value_or("").starts_with("alpha beta"); }, 90s, 100ms))
        << "the page's field is not on the accessibility bus";
    // The user clicks into the field; the keyboard to Firefox's window, as
    // a window manager gives it.
    s.desk->click_middle(*window);
    XSetInputFocus(d, *window, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(wait_for([&] { return input_focus(d) == *window; }, 10s, 50ms));
    std::this_thread::sleep_for(500ms);
    const Window focus = input_focus(d);
    const auto before = program_windows(d, s.program->pid());
    // Keys from the end of the text, wherever the click put the caret.
    {
        KeyBatch keys(d);
        keys.tap(XK_End);
        for (int i = 0; i < 8; ++i) keys.tap(XK_Left, false, 40);        // after "delta"
        for (int i = 0; i < 11; ++i) keys.tap(XK_Left, true, 40);  // "gamma delta"
        keys.play();
    }
    ASSERT_TRUE(wait_for([&] { return field.selection() == std::pair{11, 22}; }, 10s, 20ms))
        << "the field reads \"" << field.text().value_or("<unreadable>") << "\" with the caret at " << field.caret()
        << ", the keyboard is in 0x" << std::hex << input_focus(d) << " (Firefox: 0x" << *window << std::dec
        << "); the selection is " << field.selection().value_or(std::pair{-1, -1}).first << ".."
        << field.selection().value_or(std::pair{-1, -1}).second << "\n"
        << log_tail();
    EXPECT_TRUE(expect_chip(d, field, 11, 22, before, focus)) << log_tail();
    s.report.push_back(std::string("firefox started first: ") +
                       (log_tail().find("tells no caret") != std::string::npos ? "its field told no caret until focused"
                                                                               : "its field told its caret"));
    EXPECT_TRUE(firefox.running());
    ASSERT_TRUE(s.program->running()) << log_tail();
}

// Voice commands and the assistant, each as a user has them: command mode
// switched on with its shortcut (Control-Alt-C), then the dictation trigger
// takes a spoken instruction; the assistant's shortcut (Control-Shift-E)
// takes one over a selection. What the program read of the window is judged
// by what the desk's fake platform was asked, and what it wrote by reading
// the application's field back through AT-SPI.
namespace real_desktop_command {

using real_desktop_chip::click_at;
using real_desktop_chip::select_chars;
using real_desktop_chip::type_text;

// Keys held down in order and let go in reverse, as a hand plays a shortcut.
void chord(Display* d, std::initializer_list<KeySym> keys) { KeyBatch(d).chord(keys, 30).play(); }

// Command mode switched with its default shortcut until the program's log
// says it is in the wanted state.
void switch_command_mode(bool on) {
    DeskState& s = *g_desk;
    const std::string line = on ? "[command] mode on" : "[command] mode off";
    const size_t before = count_of(testsupport::read_file(s.app_log()), line);
    chord(s.desk->display(), {XK_Control_L, XK_Alt_L, XK_c});
    ASSERT_TRUE(wait_for([&] { return count_of(testsupport::read_file(s.app_log()), line) > before; }, 10s, 20ms))
        << "no \"" << line << "\" after Control-Alt-C:\n"
        << log_tail();
}


// The page above served where web mail lives: Chromium is told that
// mail.google.com is this loopback server. The host is on Chromium's list of
// HTTPS-only hosts, so the server speaks HTTPS, with the tests' own
// certificate, which Chromium is told to accept.
class MailSite {
public:
    explicit MailSite(std::string page = testsupport::webmail_page(false),
                      testsupport::TestServer::Scheme scheme = testsupport::TestServer::Scheme::Https)
        : server_(scheme) {
        server_.route("GET", "/mail/u/0/", [page = std::move(page)](const testsupport::ServerRequest&) {
            testsupport::ServerResponse r;
            r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            r.body = page;
            return r;
        });
    }
    std::uint16_t port() const { return server_.port(); }
    std::size_t visits() const { return server_.request_count("/mail/u/0/"); }

private:
    testsupport::TestServer server_;
};

std::unique_ptr<Child> start_chromium_mail(const std::string& name, const MailSite& site) {
    std::vector<std::string> argv{"chromium",
                                  "--user-data-dir=" + (g_desk->work.path() / name).string(),
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--password-store=basic",
                                  "--window-position=0,0",
                                  "--window-size=1000,700",
                                  "--host-resolver-rules=MAP mail.google.com 127.0.0.1:" + std::to_string(site.port()),
                                  "--ignore-certificate-errors"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("https://mail.google.com/mail/u/0/");
    return std::make_unique<Child>(argv, std::map<std::string, std::string>{}, g_desk->work.path() / (name + ".out"));
}

// Clicks into the field until the accessibility bus shows it focused: into
// its middle, or (`near_top`) its first line, for a field taller than the
// screen.
bool focus_field(FieldReader& field, std::chrono::milliseconds limit, bool near_top = false) {
    Display* d = g_desk->desk->display();
    return wait_for(
        [&] {
            if (!field.find()) return false;
            if (auto box = field.extents())
                click_at(d, box->x + box->width / 2, box->y + (near_top ? std::min(box->height / 2, 10) : box->height / 2));
            if (wait_for([&] { return field.focused(); }, 3s, 100ms)) return true;
            field.forget();
            return false;
        },
        limit, 200ms);
}

// One spoken instruction: `start` plays the shortcut, the speech follows
// 0.2 s later, silence ends the dictation.
void speak(const std::string& instruction, const std::function<void()>& start) {
    DeskState& s = *g_desk;
    testsupport::write_file(s.transcript, instruction);
    auto speech = speech_for(instruction, s.work.path());
    ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech";
    const size_t started_before = recordings_started();
    start();
    ASSERT_TRUE(speak_once_listening(std::move(speech), started_before));
}

}  // namespace real_desktop_command

// A reply drafted by voice in web mail: the compose body of a Chromium page
// under the web mail host has the focus, command mode is on, the user says
// what to answer. The window capture of the page must give the platform the
// reply's context as the mail client shows it (Gmail on the web, the
// subject, the quoted message split into date and sender, not a new e-mail),
// and the draft that comes back lands in the compose body.
namespace real_desktop_command {

// The reply drafted in a Chromium (profile folder `name`) started for it, as
// described above.
void draft_web_mail_reply(const std::string& name) {
    DeskState& s = *g_desk;
    Display* d = s.desk->display();
    MailSite site;
    auto app = start_chromium_mail(name, site);
    ASSERT_GT(app->pid(), 0);
    std::optional<Window> window;
    ASSERT_TRUE(wait_for([&] { return (window = s.desk->window_of(app->pid())).has_value(); }, 120s, 50ms))
        << "no Chromium window";
    FieldReader body(app->pid(), true, "Message Body");
    ASSERT_TRUE(focus_field(body, 120s)) << "the compose body never showed focused on the accessibility bus (page "
                                         << site.visits() << " times asked for)";
    XSetInputFocus(d, *window, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(wait_for([&] { return body.focused(); }, 10s, 50ms));
    // The caret above the quoted message, where a reply is written.
    chord(d, {XK_Control_L, XK_Home});
    const std::string quoted = "On Mon, Jan 5, 2026 at 10:30 AM Ann Example <ann@example.com> wrote:\n"
                               "> Hi Bob, could you send me the budget numbers by Friday?\n> Thanks, Ann";
    ASSERT_EQ(body.text().value_or(""), "\n\n" + quoted);

    // The window as the program's capture reads it, through the program's
    // own accessibility helper: the page with its address, its search box
    // told from the subject, the focused body, and the page's text once
    // (Chromium keeps each run of text both in its container and in a leaf
    // of its own).
    {
        namespace ax = platform::accessibility;
        ::setenv("KELVOR_ACCESSIBILITY_HELPER",
                 (fs::path(KELVOR_PROGRAM).parent_path() / "kelvor-accessibility").c_str(), 1);
        ax::set_system(ax::make_atspi());
        struct Reset {
            ~Reset() { platform::accessibility::set_system(nullptr); }
        } reset;
        auto snap = axtree::macos::snapshot(app->pid(), command::capture_limits());
        ASSERT_TRUE(snap) << "no window captured";
        EXPECT_FALSE(snap->truncated);
        const auto path = snap->root->focus_path();
        ASSERT_TRUE(path) << "no focused node in the capture";
        EXPECT_EQ(path->back()->role, "AXTextArea");
        EXPECT_EQ(path->back()->title, "Message Body");
        const axtree::Node* page = nullptr;
        const axtree::Node* search = nullptr;
        const axtree::Node* subject = nullptr;
        for (const auto* n : snap->root->descendants()) {
            if (n->role == "AXWebArea" && !page) page = n;
            if (n->subrole == "AXSearchField") search = n;
            if (n->role == "AXTextField" && n->title == "Subject") subject = n;
        }
        ASSERT_TRUE(page) << "no web area in the capture";
        EXPECT_EQ(page->url.value_or(""), "https://mail.google.com/mail/u/0/");
        EXPECT_TRUE(std::find(path->begin(), path->end(), page) != path->end()) << "the body is not inside the page";
        ASSERT_TRUE(search) << "the search box is not told apart";
        EXPECT_EQ(search->placeholder, "Search mail");
        EXPECT_EQ(search->role, "AXTextField");
        ASSERT_TRUE(subject);
        EXPECT_EQ(subject->value, "Re: Budget for Q1");
        const std::string text = page->text_excluding(path->back());
        for (const char* once : {"Budget for Q1", "Ann Example <ann@example.com>",
                                 "Hi Bob, could you send me the budget numbers by Friday?", "Thanks, Ann", "Subject"})
            EXPECT_EQ(count_of(text, once), 1u) << once << " in:\n" << text;
    }

    const std::string draft = "Hi Ann,\n\nThe budget numbers will be ready on Thursday.\n\nBest,\nBob";
    s.platform->set_tool_answer("/v1/command/email/generate",
                                {{"session_id", "mail-session-1"}, {"subject", "Re: Budget for Q1"}, {"body", draft}});
    const size_t requests_before = s.platform->tool_requests("/v1/command/email/generate").size();
    const size_t log_before = testsupport::read_file(s.app_log()).size();
    auto new_log = [&] { return testsupport::read_file(s.app_log()).substr(log_before); };

    switch_command_mode(true);
    if (::testing::Test::HasFatalFailure()) return;
    struct Off {
        ~Off() { real_desktop_command::switch_command_mode(false); }
    } off;
    const std::string instruction = "Reply that the budget numbers will be ready on Thursday.";
    speak(instruction, [&] { s.desk->double_tap_control(); });
    if (::testing::Test::HasFatalFailure()) return;

    ASSERT_TRUE(wait_for([&] { return s.platform->tool_requests("/v1/command/email/generate").size() > requests_before; },
                         90s, 20ms))
        << "no e-mail request reached the platform:\n"
        << new_log();
    const auto request = s.platform->tool_requests("/v1/command/email/generate").back();
    EXPECT_TRUE(request.authorization && request.authorization->rfind("Bearer ", 0) == 0);
    const nlohmann::json& sent = request.body;
    EXPECT_EQ(sent.value("instruction", ""), instruction) << sent.dump(2);
    EXPECT_EQ(sent.value("subject", ""), "Re: Budget for Q1") << sent.dump(2);
    EXPECT_EQ(sent.value("is_new_email", true), false) << sent.dump(2);
    EXPECT_EQ(sent.value("current_body", "?"), "") << sent.dump(2);
    const nlohmann::json threads = sent.value("email_threads", nlohmann::json::array());
    ASSERT_EQ(threads.size(), 1u) << sent.dump(2);
    EXPECT_EQ(threads[0].value("timestamp", ""), "Mon, Jan 5, 2026 at 10:30 AM") << sent.dump(2);
    EXPECT_EQ(threads[0].value("sender", ""), "Ann Example <ann@example.com>") << sent.dump(2);
    EXPECT_EQ(threads[0].value("body", ""), "Hi Bob, could you send me the budget numbers by Friday?\nThanks, Ann")
        << sent.dump(2);
    EXPECT_FALSE(sent.contains("raw_context")) << sent.dump(2);
    {
        const std::string log = new_log();
        EXPECT_NE(log.find("[email] compose: client=gmail-web new=false subject=17 chars, draft=0 chars, thread=1 msgs"),
                  std::string::npos)
            << log;
        // The capture's own lines go to the report: its node count and time.
        for (const char* key : {"[axtree] pid ", "[command] window captured for "}) {
            const size_t at = log.find(key);
            if (at != std::string::npos) s.report.push_back("web mail: " + log.substr(at, log.find('\n', at) - at));
        }
        EXPECT_NE(log.find(" ms (ok)"), std::string::npos) << "the window capture found no window:\n" << log;
    }

    // The draft is written where the caret is, above the quoted message.
    ASSERT_TRUE(wait_for([&] { return body.text().value_or("").find("ready on Thursday") != std::string::npos; }, 60s,
                         20ms))
        << "the compose body reads: " << body.text().value_or("<unreadable>") << "\n"
        << new_log();
    std::this_thread::sleep_for(500ms);
    const std::string now = body.text().value_or("");
    EXPECT_EQ(without_space(now), without_space(draft + quoted)) << now;
    EXPECT_EQ(count_of(now, "ready on Thursday"), 1u) << now;
    EXPECT_TRUE(body.focused());
    EXPECT_TRUE(app->running()) << "Chromium ended";
    ASSERT_TRUE(s.program->running()) << log_tail();
}

}  // namespace real_desktop_command

// The command-mode chord as a hand plays it: on, off and on again with
// nothing else pressed in between (keys 30 ms apart), then off with the keys
// let go at once, Alt first; the dictation's double tap of Control right
// after still starts a dictation.
TEST_F(RealDesktop, TheCommandModeChordWorksEachTimeAndLeavesTheDoubleTap) {
    namespace cmd = real_desktop_command;
    DeskState& s = *g_desk;
    ASSERT_TRUE(s.program && s.program->running()) << log_tail();
    struct Off {
        ~Off() {
            if (count_of(testsupport::read_file(g_desk->app_log()), "[command] mode on") >
                count_of(testsupport::read_file(g_desk->app_log()), "[command] mode off"))
                real_desktop_command::switch_command_mode(false);
        }
    } off;
    for (bool on : {true, false, true}) {
        cmd::switch_command_mode(on);
        if (::testing::Test::HasFatalFailure()) return;
    }
    Display* d = s.desk->display();
    const size_t offs = count_of(testsupport::read_file(s.app_log()), "[command] mode off");
    KeyBatch(d)
        .key(XK_Control_L, true)
        .key(XK_Alt_L, true, 30)
        .key(XK_c, true, 30)
        .key(XK_Alt_L, false, 30)
        .key(XK_c, false)
        .key(XK_Control_L, false)
        .play();
    ASSERT_TRUE(wait_for([&] { return count_of(testsupport::read_file(s.app_log()), "[command] mode off") > offs; },
                         10s, 20ms))
        << "no \"[command] mode off\" after a fast Control-Alt-C:\n" << log_tail();

    const std::string sentence = "The double tap still works.";
    testsupport::write_file(s.transcript, sentence);
    auto speech = speech_for(sentence, s.work.path());
    ASSERT_FALSE(speech.empty());
    const size_t records_before = dictation_records().size();
    const size_t started_before = recordings_started();
    std::this_thread::sleep_for(300ms);
    s.desk->double_tap_control();
    ASSERT_TRUE(wait_for([&] { return recordings_started() > started_before; },
                         10s, 5ms))
        << "the double tap of Control after the chord started nothing:\n" << log_tail();
    s.mic->play(std::move(speech), wall_ms() + 200);
    ASSERT_TRUE(wait_for([&] { return dictation_records().size() > records_before; }, 90s, 20ms))
        << "the dictation did not end:\n" << log_tail();
}

TEST_F(RealDesktop, VoiceCommandDraftsAWebMailReplyInChromium) {
    real_desktop_command::draft_web_mail_reply("chromium-mail");
}

// The assistant over a selection in mousepad: the user selects a sentence,
// presses the assistant's shortcut and says how to change it; the agent
// chat's answer takes the selection's place, and the user's clipboard is
// theirs again afterwards.
TEST_F(RealDesktop, AssistantRewritesASelectionInMousepad) {
    using namespace real_desktop_command;
    DeskState& s = *g_desk;
    Display* d = s.desk->display();
    const fs::path own = g_desk->work.path() / "mousepad-assistant";
    Child app({"mousepad", "--disable-server"},
              {{"GSETTINGS_BACKEND", "memory"},
               {"XDG_CONFIG_HOME", (own / "config").string()},
               {"XDG_DATA_HOME", (own / "data").string()},
               {"XDG_CACHE_HOME", (own / "cache").string()}},
              g_desk->work.path() / "mousepad-assistant.out");
    ASSERT_GT(app.pid(), 0);
    std::optional<Window> window;
    ASSERT_TRUE(wait_for([&] { return (window = s.desk->window_of(app.pid())).has_value(); }, 60s, 50ms));
    FieldReader field(app.pid(), false);
    ASSERT_TRUE(wait_for(
        [&] {
            s.desk->click_middle(*window);
            if (wait_for([&] { return field.find() && field.focused(); }, 3s, 100ms)) return true;
            field.forget();
            return false;
        },
        60s, 100ms))
        << "no focused editable text in mousepad";
    XSetInputFocus(d, *window, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(wait_for([&] { return field.focused(); }, 10s, 50ms));

    const std::string text = "ok the meeting moved to friday";
    type_text(d, text);
    ASSERT_TRUE(wait_for([&] { return field.text().value_or("") == text; }, 20s, 20ms))
        << "mousepad reads: " << field.text().value_or("<unreadable>");
    // "the meeting moved to friday" selected.
    select_chars(d, 3, static_cast<int>(text.size()));
    ASSERT_TRUE(wait_for([&] { return field.selection() == std::pair{3, static_cast<int>(text.size())}; }, 10s, 20ms));
    const std::string user_clip = "the user's own clipboard for the assistant";
    ASSERT_TRUE(set_clipboard(user_clip));
    ASSERT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 10s, 50ms));

    const std::string answer = "Good news: the meeting is now on Friday!";
    s.platform->script_dictation([&](testsupport::FakePlatform::DictationScript& sc) { sc.agent_content = answer; });
    const size_t asked_before = s.platform->agent_requests().size();
    const size_t log_before = testsupport::read_file(s.app_log()).size();
    auto new_log = [&] { return testsupport::read_file(s.app_log()).substr(log_before); };
    const std::string instruction = "Make it sound friendlier.";
    speak(instruction, [&] { chord(d, {XK_Control_L, XK_Shift_L, XK_e}); });
    if (HasFatalFailure()) return;

    ASSERT_TRUE(wait_for([&] { return s.platform->agent_requests().size() > asked_before; }, 90s, 20ms))
        << "no agent request reached the platform:\n"
        << new_log();
    const auto request = s.platform->agent_requests().back();
    EXPECT_TRUE(request.authorization && request.authorization->rfind("Bearer ", 0) == 0);
    const nlohmann::json messages = request.body.value("messages", nlohmann::json::array());
    ASSERT_EQ(messages.size(), 2u) << request.body.dump(2);
    const auto user = nlohmann::json::parse(messages[1].value("content", ""), nullptr, false);
    EXPECT_EQ(user.value("selectedText", ""), "the meeting moved to friday") << request.body.dump(2);
    EXPECT_EQ(user.value("spokenInstruction", ""), instruction) << request.body.dump(2);

    const std::string rewritten = "ok " + answer;
    ASSERT_TRUE(wait_for([&] { return field.text().value_or("") == rewritten; }, 60s, 20ms))
        << "mousepad reads: " << field.text().value_or("<unreadable>") << "\n"
        << new_log();
    EXPECT_NE(new_log().find("[agent] answer: " + std::to_string(answer.size()) + " chars"), std::string::npos)
        << new_log();
    EXPECT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 20s, 100ms))
        << "the clipboard holds: " << read_clipboard();
    EXPECT_TRUE(field.focused());
    EXPECT_TRUE(app.running()) << "mousepad ended";
    ASSERT_TRUE(s.program->running()) << log_tail();
}

// ---- Rich-text composers ---------------------------------------------------------
// A reply whose body is a rich-text editor: a web mail page's contenteditable
// (one <div> per line, the answered message in a <blockquote>) in Chromium
// and in Firefox, and Thunderbird's compose window. Such an editor keeps each
// block as an object mark in its own text, so only the text with its blocks
// read in place shows whether a paste landed. A dictation and a voice
// command's draft must each land once: one paste, seen to land, with no
// repost and nothing typed on top, the user's clipboard given back, and the
// command's capture must give the platform the body and the quoted message
// as the user sees them.
namespace real_desktop_rich {

struct Want {
    std::string client;         // the e-mail client the capture names
    std::string quoted_sender;  // the answered message as the capture splits it
    std::string quoted_body;
};

// The write's own lines since `log`: one paste posted, seen to land, with no
// repost, no extra copy and nothing typed.
void expect_one_verified_paste(const std::string& log) {
    EXPECT_EQ(count_of(log, "(attempt 1)"), 1u) << log;
    EXPECT_EQ(log.find("(attempt 2)"), std::string::npos) << log;
    EXPECT_EQ(log.find("repost"), std::string::npos) << log;
    EXPECT_EQ(log.find("extra cop"), std::string::npos) << log;
    EXPECT_EQ(log.find("typing it instead"), std::string::npos) << log;
    EXPECT_EQ(log.find("unverified"), std::string::npos) << log;
}

// Whether the write's last line is in `log`: landed, typed, or left unverified.
bool write_ended(const std::string& log) {
    for (const char* end : {"[write] landed after", "unverified", "NOT verified", "typing it instead",
                            "left on the clipboard", "left on clipboard"})
        if (log.find(end) != std::string::npos) return true;
    return false;
}

// One dictation and then one drafted reply into `body`, whose caret the
// caller put on the empty line above the quote.
void dictate_and_draft_once(FieldReader& body, const Want& want) {
    DeskState& s = *g_desk;
    const std::string user_clip = "a note the user copied";
    ASSERT_TRUE(set_clipboard(user_clip));
    ASSERT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 10s, 50ms));
    auto shown = [&] { return body.shown().value_or("<unreadable>"); };
    auto log_from = [&](size_t at) { return testsupport::read_file(s.app_log()).substr(at); };

    const std::string sentence = "Thanks for the reminder.";
    {
        SCOPED_TRACE("the dictation");
        const size_t at = testsupport::read_file(s.app_log()).size();
        testsupport::write_file(s.transcript, sentence);
        auto speech = speech_for(sentence, s.work.path());
        ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech";
        const size_t started_before = recordings_started();
        s.desk->double_tap_control();
        ASSERT_TRUE(speak_once_listening(std::move(speech), started_before));
        ASSERT_TRUE(wait_for([&] { return write_ended(log_from(at)); }, 90s, 20ms)) << shown() << "\n" << log_from(at);
        ASSERT_NE(log_from(at).find("[write] landed after"), std::string::npos) << shown() << "\n" << log_from(at);
        // A second paste would show within a second of the first.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(count_of(shown(), "Thanks for the reminder"), 1u) << shown();
        expect_one_verified_paste(log_from(at));
        EXPECT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 20s, 100ms)) << read_clipboard();
    }

    SCOPED_TRACE("the voice command's draft");
    const std::string draft = "The budget numbers will be ready on Thursday.";
    s.platform->set_tool_answer("/v1/command/email/generate",
                                {{"session_id", "rich-session"}, {"subject", "Re: Budget for Q1"}, {"body", draft}});
    const size_t requests_before = s.platform->tool_requests("/v1/command/email/generate").size();
    const size_t at = testsupport::read_file(s.app_log()).size();
    real_desktop_command::switch_command_mode(true);
    if (::testing::Test::HasFatalFailure()) return;
    struct Off {
        ~Off() { real_desktop_command::switch_command_mode(false); }
    } off;
    const std::string instruction = "Reply that the budget numbers will be ready on Thursday.";
    real_desktop_command::speak(instruction, [&] { s.desk->double_tap_control(); });
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] { return s.platform->tool_requests("/v1/command/email/generate").size() > requests_before; },
                         90s, 20ms))
        << "no e-mail request reached the platform:\n"
        << log_from(at);
    const nlohmann::json sent = s.platform->tool_requests("/v1/command/email/generate").back().body;
    EXPECT_EQ(sent.value("subject", ""), "Re: Budget for Q1") << sent.dump(2);
    EXPECT_EQ(sent.value("is_new_email", true), false) << sent.dump(2);
    EXPECT_EQ(sent.value("current_body", ""), sentence) << sent.dump(2);
    const nlohmann::json threads = sent.value("email_threads", nlohmann::json::array());
    EXPECT_EQ(threads.size(), 1u) << sent.dump(2);
    if (threads.size() == 1) {
        EXPECT_EQ(threads[0].value("sender", ""), want.quoted_sender) << sent.dump(2);
        EXPECT_EQ(threads[0].value("timestamp", ""), "Mon, Jan 5, 2026 at 10:30 AM") << sent.dump(2);
        EXPECT_EQ(threads[0].value("body", ""), want.quoted_body) << sent.dump(2);
    }
    EXPECT_NE(log_from(at).find("[email] compose: client=" + want.client + " new=false"), std::string::npos)
        << log_from(at);
    ASSERT_TRUE(wait_for([&] { return write_ended(log_from(at)); }, 60s, 20ms)) << shown() << "\n" << log_from(at);
    ASSERT_NE(log_from(at).find("[write] landed after"), std::string::npos) << shown() << "\n" << log_from(at);
    std::this_thread::sleep_for(1s);
    const std::string now = shown();
    EXPECT_EQ(count_of(now, "ready on Thursday"), 1u) << now;
    EXPECT_EQ(count_of(now, "Thanks for the reminder"), 1u) << now;
    EXPECT_EQ(count_of(now, "wrote:"), 1u) << now;
    expect_one_verified_paste(log_from(at));
    EXPECT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 20s, 100ms)) << read_clipboard();
    ASSERT_TRUE(s.program->running()) << log_tail();
}

// The top-level window whose title starts with `title`.
std::optional<Window> titled(Display* d, const std::string& title) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    std::optional<Window> out;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n && !out; ++i) {
        char* name = nullptr;
        XWindowAttributes a;
        if (XFetchName(d, kids[i], &name) && name && std::string(name).starts_with(title) &&
            XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
            out = kids[i];
        if (name) XFree(name);
    }
    if (kids) XFree(kids);
    return out;
}

// Of a body above a long thread, taller than the screen: the blocks read of
// each object to see its head (the reply's lines and the first quoted
// ones), without reading the whole thread each time.
constexpr int kHeadBlocks = 8;

// The compose body focused by a click, its window given the keyboard,
// the caret put on the empty line above the quote. With `title`, the
// window of that title is raised first (a mail program has more than one).
// `tall`: the body holds a long thread; it is clicked on its first line.
void focus_reply(FieldReader& body, Child& app, const std::string& what, const std::string& title = {},
                 bool tall = false) {
    const int blocks = tall ? kHeadBlocks : 2000;
    DeskState& s = *g_desk;
    Display* d = s.desk->display();
    ASSERT_TRUE(wait_for([&] { return s.desk->window_of(app.pid()).has_value(); }, 120s, 50ms))
        << "no " << what << " window";
    if (!title.empty()) {
        std::optional<Window> w;
        ASSERT_TRUE(wait_for([&] { return (w = titled(d, title)).has_value(); }, 120s, 50ms))
            << "no window titled \"" << title << "...\"";
        XRaiseWindow(d, *w);
        XSync(d, False);
    }
    ASSERT_TRUE(real_desktop_command::focus_field(body, 120s, tall))
        << what << ": the compose body never showed focused";
    // The window under the click.
    Window root, window = None;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &window, &rx, &ry, &wx, &wy, &mask);
    ASSERT_NE(window, static_cast<Window>(None)) << "no window under the compose body";
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(wait_for([&] { return body.focused(); }, 10s, 50ms));
    real_desktop_command::chord(d, {XK_Control_L, XK_Home});
    ASSERT_TRUE(
        wait_for([&] { return body.shown(blocks).value_or("").find("wrote:") != std::string::npos; }, 10s, 100ms))
        << body.shown(blocks).value_or("<unreadable>");
}

// Firefox with a profile of its own, on the rich reply served over plain
// HTTP under the web mail host: every host resolves to this machine (no
// DNS over HTTPS), and neither the browser's list of HTTPS-only hosts nor
// HTTPS-first applies.
std::unique_ptr<Child> start_firefox_mail(const std::string& name, const real_desktop_command::MailSite& site) {
    const fs::path profile = g_desk->work.path() / name;
    fs::create_directories(profile);
    testsupport::write_file(profile / "user.js",
                            "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                            "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                            "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                            "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                            "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                            "user_pref(\"network.dns.forceResolve\", \"127.0.0.1\");\n"
                            "user_pref(\"network.dns.disableIPv6\", true);\n"
                            "user_pref(\"network.trr.mode\", 5);\n"
                            "user_pref(\"network.proxy.type\", 0);\n"
                            "user_pref(\"network.captive-portal-service.enabled\", false);\n"
                            "user_pref(\"network.stricttransportsecurity.preloadlist\", false);\n"
                            "user_pref(\"dom.security.https_first\", false);\n"
                            "user_pref(\"dom.security.https_first_schemeless\", false);\n"
                            "user_pref(\"dom.security.https_only_mode\", false);\n");
    return std::make_unique<Child>(
        std::vector<std::string>{"firefox-esr", "--no-remote", "--profile", profile.string(), "--width", "1000",
                                 "--height", "700",
                                 "http://mail.google.com:" + std::to_string(site.port()) + "/mail/u/0/"},
        std::map<std::string, std::string>{}, g_desk->work.path() / (name + ".out"));
}

// Thunderbird with a profile of its own: one account (nothing is fetched
// or sent, no account wizard), the reply written in HTML above the quote.
std::unique_ptr<Child> start_thunderbird_reply(const std::string& name) {
    const fs::path profile = g_desk->work.path() / name;
    fs::create_directories(profile);
    testsupport::write_file(profile / "prefs.js", R"(user_pref("mail.account.account1.identities", "id1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.accountmanager.localfoldersserver", "server2");
user_pref("mail.identity.id1.fullName", "Bob Example");
user_pref("mail.identity.id1.useremail", "bob@example.com");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.identity.id1.smtpServer", "smtp1");
user_pref("mail.identity.id1.compose_html", true);
user_pref("mail.identity.id1.reply_on_top", 1);
user_pref("mail.server.server1.hostname", "127.0.0.1");
user_pref("mail.server.server1.port", 9);
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server1.userName", "bob");
user_pref("mail.server.server1.name", "bob@example.com");
user_pref("mail.server.server1.login_at_startup", false);
user_pref("mail.server.server1.check_new_mail", false);
user_pref("mail.server.server2.hostname", "Local Folders");
user_pref("mail.server.server2.type", "none");
user_pref("mail.server.server2.userName", "nobody");
user_pref("mail.server.server2.name", "Local Folders");
user_pref("mail.smtpserver.smtp1.hostname", "127.0.0.1");
user_pref("mail.smtpserver.smtp1.port", 9);
user_pref("mail.smtpservers", "smtp1");
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mail.provider.suppress_dialog_on_startup", true);
user_pref("mail.spotlight.firstRunDone", true);
user_pref("mail.rights.version", 1);
user_pref("mailnews.auto_config_url", "");
user_pref("mailnews.start_page.enabled", false);
user_pref("app.update.disabledForTesting", true);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
)");
    return std::make_unique<Child>(
        std::vector<std::string>{"thunderbird", "--no-remote", "--profile", profile.string(), "-compose",
                                 "to='ann@example.com',subject='Re: Budget for Q1',format=html,"
                                 "body='<div><br></div><div>On Mon, Jan 5, 2026 at 10:30 AM Ann Example "
                                 "wrote:</div><blockquote><div>Can you send the numbers?</div></blockquote>'"},
        std::map<std::string, std::string>{}, g_desk->work.path() / (name + ".out"));
}

// The web mail reply's road in a browser showing the rich page: its body
// takes a dictation and a command's draft once each.
void reply_in_browser(Child& app, const std::string& browser) {
    ASSERT_GT(app.pid(), 0);
    FieldReader body(app.pid(), true, "Message Body");
    focus_reply(body, app, browser);
    if (::testing::Test::HasFatalFailure()) return;
    dictate_and_draft_once(body, {"gmail-web", "Ann Example <ann@example.com>",
                                  "Hi Bob, could you send me the budget numbers by Friday?\nThanks, Ann"});
    EXPECT_TRUE(app.running()) << browser << " ended";
}

// A reply above a long quoted thread: the rich page's body with 3 000 more
// quoted lines below the caret, one block each, which takes the browser
// seconds to read whole. Three dictations, each one paste seen to land
// once (never posted again, nothing typed, no extra copy), the user's
// clipboard back after each. The paste-to-landing times go to the report.
void dictate_above_long_thread(Child& app, const std::string& browser) {
    DeskState& s = *g_desk;
    ASSERT_GT(app.pid(), 0);
    FieldReader body(app.pid(), true, "Message Body");
    focus_reply(body, app, browser, {}, true);
    if (::testing::Test::HasFatalFailure()) return;
    auto shown = [&] { return body.shown(kHeadBlocks).value_or("<unreadable>"); };
    auto log_from = [&](size_t at) { return testsupport::read_file(s.app_log()).substr(at); };
    std::string landed;
    for (const std::string sentence : {"Thanks for the reminder.", "The numbers are in the shared sheet.",
                                       "I will send the summary on Friday."}) {
        SCOPED_TRACE(browser + ": " + sentence);
        const std::string user_clip = "a note the user copied before: " + sentence;
        ASSERT_TRUE(set_clipboard(user_clip));
        ASSERT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 10s, 50ms));
        const size_t at = testsupport::read_file(s.app_log()).size();
        testsupport::write_file(s.transcript, sentence);
        auto speech = speech_for(sentence, s.work.path());
        ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech";
        const size_t started_before = recordings_started();
        s.desk->double_tap_control();
        ASSERT_TRUE(speak_once_listening(std::move(speech), started_before));
        ASSERT_TRUE(wait_for([&] { return write_ended(log_from(at)); }, 90s, 20ms)) << shown() << "\n" << log_from(at);
        const std::string log = log_from(at);
        const auto line = log.find("[write] landed after");
        ASSERT_NE(line, std::string::npos) << shown() << "\n" << log;
        landed += (landed.empty() ? "" : ", ") + log.substr(line + 21, log.find("ms", line + 21) - line - 21);
        // A second paste would show within a second of the first.
        std::this_thread::sleep_for(1s);
        const std::string now = shown();
        EXPECT_EQ(count_of(now, sentence), 1u) << now;
        EXPECT_EQ(count_of(now, "wrote:"), 1u) << now;
        expect_one_verified_paste(log_from(at));
        EXPECT_TRUE(wait_for([&] { return read_clipboard() == user_clip; }, 20s, 100ms)) << read_clipboard();
    }
    s.report.push_back("reply above a 3000-line thread (" + browser + "): each paste landed after " + landed + " ms");
    EXPECT_TRUE(app.running()) << browser << " ended";
    ASSERT_TRUE(s.program->running()) << log_tail();
}

}  // namespace real_desktop_rich

TEST_F(RealDesktop, ReplyAboveALongQuotedThreadInChromiumTakesEachDictationOnce) {
    real_desktop_command::MailSite site(testsupport::webmail_rich_page(3000));
    real_desktop_rich::dictate_above_long_thread(
        *real_desktop_command::start_chromium_mail("chromium-long-thread", site), "Chromium");
}

TEST_F(RealDesktop, ReplyAboveALongQuotedThreadInFirefoxTakesEachDictationOnce) {
    if (testsupport::under_sanitizers()) GTEST_SKIP() << "normal tree only";
    real_desktop_command::MailSite site(testsupport::webmail_rich_page(3000), testsupport::TestServer::Scheme::Http);
    real_desktop_rich::dictate_above_long_thread(
        *real_desktop_rich::start_firefox_mail("firefox-long-thread", site), "Firefox");
}

TEST_F(RealDesktop, RichTextMailReplyInChromiumTakesEachTextOnce) {
    real_desktop_command::MailSite site(testsupport::webmail_rich_page());
    real_desktop_rich::reply_in_browser(*real_desktop_command::start_chromium_mail("chromium-rich-mail", site),
                                        "Chromium");
}

// Firefox and Thunderbird: the normal tree only, which keeps the sanitizer
// tree's desk within its time; the program's side of these roads is the
// Chromium road's.
TEST_F(RealDesktop, RichTextMailReplyInFirefoxTakesEachTextOnce) {
    if (testsupport::under_sanitizers()) GTEST_SKIP() << "normal tree only";
    real_desktop_command::MailSite site(testsupport::webmail_rich_page(), testsupport::TestServer::Scheme::Http);
    real_desktop_rich::reply_in_browser(*real_desktop_rich::start_firefox_mail("firefox-rich-mail", site), "Firefox");
}

// Thunderbird's compose window: its body is an editable document, which
// the capture must take for the e-mail's body (the e-mail road, not a chat
// message), beside its subject field.
TEST_F(RealDesktop, ThunderbirdComposeWindowTakesEachTextOnce) {
    if (testsupport::under_sanitizers()) GTEST_SKIP() << "normal tree only";
    DeskState& s = *g_desk;
    auto app = real_desktop_rich::start_thunderbird_reply("thunderbird");
    ASSERT_GT(app->pid(), 0);
    FieldReader body(app->pid(), false, "Message body");
    real_desktop_rich::focus_reply(body, *app, "Thunderbird", "Write: Re: Budget for Q1");
    if (HasFatalFailure()) return;
    const size_t at = testsupport::read_file(s.app_log()).size();
    real_desktop_rich::dictate_and_draft_once(body, {"thunderbird", "Ann Example", "Can you send the numbers?"});
    const std::string log = testsupport::read_file(s.app_log()).substr(at);
    EXPECT_EQ(log.find("[messaging]"), std::string::npos) << log;
    EXPECT_TRUE(app->running()) << "Thunderbird ended";
}

// Last: the quit after all of that is clean, with no sanitizer report.
TEST_F(RealDesktop, QuitsCleanlyAfterTheDictations) {
    DeskState& s = *g_desk;
    ASSERT_TRUE(s.program->running()) << log_tail();
    ::kill(s.program->pid(), SIGTERM);
    auto status = s.program->wait_exit(60s);
    ASSERT_TRUE(status) << "the program did not end within 60 s of SIGTERM";
    const std::string out = testsupport::read_file(s.output);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << *status << "\n" << out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    EXPECT_EQ(testsupport::read_file(s.app_log()).find("[panic]"), std::string::npos) << log_tail();
}

// A quit (SIGTERM) while a start is stuck on a sound server that stopped
// answering, the server answering again while the program ends: the start
// comes loose during the quit and must never reach the application once it
// is gone (no crash, no sanitizer report, no panic of the session's timers,
// a clean exit).
TEST_F(RealDesktop, QuitsCleanlyWhileAStartIsStuck) {
    DeskState& s = *g_desk;
    if (s.program && s.program->running()) {  // run alone: the set-up's program
        ::kill(s.program->pid(), SIGTERM);
        ASSERT_TRUE(s.program->wait_exit(60s)) << log_tail();
    }
    s.program.reset();
    const size_t log_at_launch = testsupport::read_file(s.app_log()).size();
    const std::string started = start_program(s);
    ASSERT_TRUE(started.empty()) << started;
    // Its start-up's own use of the sound server and the desktop is over:
    // the microphone's path warmed and the overlay painted.
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string log = testsupport::read_file(s.app_log()).substr(log_at_launch);
            return log.find("[audio] the microphone's path is warm") != std::string::npos &&
                   log.find("[overlay] initial paint done") != std::string::npos;
        },
        30s, 20ms))
        << log_tail();
    std::this_thread::sleep_for(1000ms);
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    ASSERT_TRUE(runtime) << "no PULSE_RUNTIME_PATH";
    const pid_t pulse = std::atoi(testsupport::read_file(fs::path(runtime) / "pid").c_str());
    ASSERT_GT(pulse, 0);
    const size_t log_before = testsupport::read_file(s.app_log()).size();
    auto new_log = [&] { return testsupport::read_file(s.app_log()).substr(log_before); };

    ASSERT_EQ(::kill(pulse, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pulse};
    s.desk->double_tap_control();
    ASSERT_TRUE(wait_for([&] { return new_log().find("[hotkey] Toggle") != std::string::npos; }, 30s, 10ms))
        << "the trigger was not seen:\n" << new_log();
    // The start waits for the microphone (for at most 5 s): stuck there now.
    std::this_thread::sleep_for(1000ms);
    {
        const std::string log = new_log();
        ASSERT_EQ(log.find("Recording started"), std::string::npos) << "the start was not stuck:\n" << log;
        ASSERT_EQ(log.find("[audio] stream up"), std::string::npos) << "the start was not stuck:\n" << log;
    }
    ::kill(s.program->pid(), SIGTERM);
    // The main loop takes the request once the start's own wait (5 s) is
    // over; with the sound server frozen, the applications that play sounds
    // stop answering the accessibility bus too, and each question to them
    // costs its 3 s time-out first.
    ASSERT_TRUE(wait_for([&] { return new_log().find("Quit requested by the system (SIGTERM)") != std::string::npos; },
                         30s, 10ms))
        << new_log();
    // The event loop has ended; the sound server answers again and the
    // start comes loose while the program ends.
    std::this_thread::sleep_for(150ms);
    ::kill(pulse, SIGCONT);

    auto status = s.program->wait_exit(60s);
    ASSERT_TRUE(status) << "the program did not end within 60 s of SIGTERM:\n" << log_tail();
    const std::string out = testsupport::read_file(s.output);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << *status << "\n" << out.substr(out.size() > 8000 ? out.size() - 8000 : 0) << log_tail();
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    EXPECT_EQ(new_log().find("[panic]"), std::string::npos) << new_log();
}

// ---- The two sides of a desk meeting ------------------------------------------------
// What the other side says, as a WAV to play into the speakers (a quarter
// second of silence either side), and what the user says, as the samples
// the desk's microphone plays: two voices, each alone on its side.
struct MeetingSides {
    std::vector<float> other, user;
    fs::path other_wav;
    std::vector<int16_t> spoken;
    bool made() const { return !other.empty() && !user.empty(); }
};

MeetingSides meeting_sides(const fs::path& dir) {
    namespace ma = testsupport::meeting_audio;
    MeetingSides s;
    s.other = ma::speech("We should ship the release on Friday afternoon.", dir, "en-gb+f3");
    s.user = ma::speech("Good morning everyone, thanks for joining the call.", dir, "en-us");
    if (!s.made()) return s;
    s.other_wav = dir / "other.wav";
    std::vector<float> played(ma::kRate / 4, 0.0f);
    played.insert(played.end(), s.other.begin(), s.other.end());
    played.resize(played.size() + ma::kRate / 4, 0.0f);
    ma::write_track(s.other_wav, played);
    for (float x : s.user) s.spoken.push_back(static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)));
    return s;
}

// ---- A meeting recorded from the desk's sound server -----------------------------
// The program's own start-up (the harness, with the real audio layers: the
// microphone from the sound server's default source, the other side from the monitor of the
// sound server's default output) records a meeting while a WAV plays into
// the default sink and speech goes into the microphone source; the real
// whisper.cpp server transcribes each segment on a test model whose every
// transcript is one phrase.
TEST_F(RealDesktop, MeetingRecordsBothSidesFromTheSoundServer) {
    namespace ma = testsupport::meeting_audio;
    DeskState& s = *g_desk;
    const fs::path server = fs::path(KELVOR_PROGRAM).parent_path() / "whisper-server";
    ASSERT_TRUE(fs::exists(server)) << server;
    testsupport::TempDir home, work;
    const fs::path support = home.path() / "Library/Application Support/kelvor-voice-agent";
    const fs::path model = support / "models" / "ggml-tiny.bin";
    const std::vector<std::string> kPhrase = {" Hello", " there."};
    testsupport::write_tiny_whisper_model(model, kPhrase);
    const std::string phrase = testsupport::tiny_whisper_phrase(kPhrase);
    struct Reap {
        std::string model;
        ~Reap() { testsupport::kill_processes_mentioning(model); }
    } reap{model.string()};

    // What the other side says (played into the speakers) and what the user
    // says (into the microphone), each alone on its side.
    const MeetingSides voices = meeting_sides(work.path());
    ASSERT_TRUE(voices.made()) << "espeak-ng or sox made nothing";
    const auto& [other, user, other_wav, spoken] = voices;

    // The speakers are kept busy with silence, as a desktop's often are (an
    // idle monitor hands its first data late).
    Child busy({"pacat", "--playback", "--latency-msec=20", "--device=speakers", "/dev/zero"}, {},
               work.path() / "pacat.out");
    ASSERT_GT(busy.pid(), 0);

    testsupport::Harness h(home.path(), {{"KELVOR_TEST_PLATFORM_URL", s.platform->server().origin()},
                                         {"KELVOR_TEST_PLATFORM_CA", s.platform_ca.string()},
                                         {"WHISPER_CPP_PATH", ""}});
    Json mode = h.call("main", "set_mode", {{"mode", "local"}});
    ASSERT_TRUE(mode.contains("ok")) << mode.dump();
    Json engine;
    for (int i = 0; i < 1200; ++i) {
        engine = h.call("main", "get_engine_status");
        if (engine["ok"].value("ready", false)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(engine["ok"]["ready"], true) << engine.dump() << h.diagnosis();

    const Json started = h.call("main", "meeting_start", {{"systemAudio", true}});
    ASSERT_TRUE(started.contains("ok")) << started.dump() << h.diagnosis();
    const std::string id = started["ok"].value("id", "");
    EXPECT_EQ(started["ok"]["sources"].dump(), R"({"mic":true,"system":true})") << started.dump();
    std::this_thread::sleep_for(1500ms);
    Child player({"paplay", "--device=speakers", other_wav.string()}, {}, work.path() / "paplay.out");
    // The program held up for 600 ms in the middle of the other side's
    // sentence, as a busy machine may hold it: the sound server keeps what
    // it captured meanwhile, and the track must hold the sentence whole,
    // without silence pushed into it.
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(::kill(h.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(::kill(h.pid(), SIGCONT), 0);
    ASSERT_TRUE(player.wait_exit(60s).has_value()) << "paplay did not end";
    s.mic->play(spoken, wall_ms() + 1000);
    ASSERT_TRUE(wait_for([&] { return s.mic->ended_ms() != 0; }, 30s, 10ms));

    auto finals = [&] {
        std::map<std::string, int> by_side;
        for (const auto& l : h.seen)
            if (l.value("event", "") == "meeting-segment" && l["payload"].value("kind", "") == "final")
                ++by_side[l["payload"].value("source", "")];
        return by_side;
    };
    EXPECT_TRUE(h.wait_line([&](const Json&) { return finals().size() == 2; }, 120s))
        << "final segments by side: " << Json(finals()).dump() << "\n" << h.diagnosis();
    EXPECT_EQ(testsupport::processes_mentioning(model.string()).size(), 1u) << "one whisper.cpp server";
    const Json stopped = h.call("main", "meeting_stop");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump() << h.diagnosis();

    // The meeting file lists both sides, each transcribed by the server.
    const fs::path meetings = support / "logs" / "meetings";
    const Json file = Json::parse(testsupport::read_file(meetings / (id + ".json")));
    // The meeting as the stop answered it; only its cloud part may have moved
    // on since (the uploader takes a finished meeting at once: here, signed
    // out, it marks it so).
    Json file_as_stopped = file, stop_answer = stopped["ok"];
    file_as_stopped.erase("cloud");
    stop_answer.erase("cloud");
    EXPECT_EQ(file_as_stopped, stop_answer);
    EXPECT_EQ(file["status"], "finalized");
    EXPECT_EQ(file["sources"].dump(), R"({"mic":true,"system":true})");
    std::map<std::string, int> sides;
    for (const auto& seg : file["segments"]) {
        ++sides[seg.value("source", "")];
        EXPECT_EQ(seg.value("text", ""), phrase) << seg.dump();
    }
    EXPECT_EQ(sides, (std::map<std::string, int>{{"mic", 1}, {"system", 1}})) << file["segments"].dump(1);

    // Each side's track holds what was played into it.
    const fs::path audio = meetings / (id + ".audio");
    const auto system_match = ma::find_clip(ma::track_of(audio, "system"), other);
    const auto mic_match = ma::find_clip(ma::track_of(audio, "mic"), user);
    EXPECT_GT(system_match.correlation, 0.8) << "the played WAV is not whole in the system track";
    EXPECT_GT(mic_match.correlation, 0.8) << "the spoken sentence is not whole in the microphone track";
    char line[200];
    std::snprintf(line, sizeof line,
                  "Meeting on the sound server: correlation with what was played %.3f (system, at %.2f s), "
                  "%.3f (microphone, at %.2f s)",
                  system_match.correlation, double(system_match.offset) / ma::kRate, mic_match.correlation,
                  double(mic_match.offset) / ma::kRate);
    s.report.push_back(line);
    for (const auto& c : ma::chunk_files(audio)) EXPECT_EQ(c.route, "unknown") << "a null sink has no known route";

    const Json idle = h.call("main", "meeting_status");
    EXPECT_TRUE(idle.contains("ok") && idle["ok"].is_null()) << idle.dump();
    EXPECT_EQ(h.finish(60s), 0);
}

// ---- A meeting recorded from the Meetings screen of the real program -------------
// The program as the desktop runs it, with a panel on the session bus: the
// menu-bar item's "Meetings…" brings up the Meetings screen, its "Start
// recording" is pressed through the accessibility bus (as a screen reader
// would), both sides are recorded from the desk's sound server, and the
// menu's "Stop Meeting Recording" ends the meeting.
namespace real_desktop_meeting {

// A push button named `label` anywhere on the desk: the page's elements live
// in the web view's own process, so every application is walked (bounded).
AtspiAccessible* find_button(const std::string& label) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    int budget = 40000;
    std::function<AtspiAccessible*(AtspiAccessible*, int)> walk = [&](AtspiAccessible* node,
                                                                        int depth) -> AtspiAccessible* {
        if (--budget < 0 || depth > 80) return nullptr;
        const AtspiRole role = atspi_accessible_get_role(node, nullptr);
        if (role == ATSPI_ROLE_PUSH_BUTTON) {
            if (label == accessible_name(node)) return static_cast<AtspiAccessible*>(g_object_ref(node));
        }
        const int n = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < n && i < 500; ++i) {
            AtspiAccessible* c = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (!c) continue;
            AtspiAccessible* found = walk(c, depth + 1);
            g_object_unref(c);
            if (found) return found;
        }
        return nullptr;
    };
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = desktop ? walk(desktop, 0) : nullptr;
    if (desktop) g_object_unref(desktop);
    return found;
}

// The applications on the accessibility bus and the named elements of their
// first levels: what a failed search saw.
std::string describe_desk() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::string out;
    int budget = 3000;
    std::function<void(AtspiAccessible*, int)> walk = [&](AtspiAccessible* node, int depth) {
        if (--budget < 0 || depth > 12) return;
        const std::string name = accessible_name(node);
        gchar* role = atspi_accessible_get_role_name(node, nullptr);
        if (depth <= 1 || !name.empty())
            out += std::string(depth * 2, ' ') + (role ? role : "?") + " \"" + name + "\"\n";
        g_free(role);
        const int n = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < n && i < 100; ++i) {
            AtspiAccessible* c = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (!c) continue;
            walk(c, depth + 1);
            g_object_unref(c);
        }
    };
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop) {
        walk(desktop, 0);
        g_object_unref(desktop);
    }
    return out;
}

// Presses the button named `label` once it shows; false when it never did.
bool press(const std::string& label, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (AtspiAccessible* b = find_button(label)) {
            AtspiAction* action = atspi_accessible_get_action_iface(b);
            GError* err = nullptr;
            const bool done = action && atspi_action_do_action(action, 0, &err);
            if (err) g_error_free(err);
            if (action) g_object_unref(action);
            g_object_unref(b);
            if (done) return true;
        }
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

// The menu-bar item's entry named `label`, clicked when it is enabled and
// shown.
bool click_menu(testsupport::PanelClient& panel, const std::string& label) {
    const auto menu = panel.layout();
    if (!menu) return false;
    const testsupport::MenuEntry* e = testsupport::PanelClient::find(*menu, label);
    return e && e->enabled && e->visible && panel.click(e->id);
}

// A meeting recorded by the running program (its menu-bar item on `panel`):
// the menu's "Meetings…" brings up the Meetings screen, "Start recording" is
// pressed, both sides of `voices` are played into the desk's sound server,
// the menu's "Stop Meeting Recording" ends it. The meeting's file (new since
// the call) is finalized, with both sides heard and each side's track holding
// what was played into it. `log_before`: the program log's size before.
void record_from_the_meetings_screen(testsupport::PanelClient& panel, const MeetingSides& voices, size_t log_before) {
    namespace ma = testsupport::meeting_audio;
    DeskState& s = *g_desk;
    const auto& [other, user, other_wav, spoken] = voices;
    auto new_log = [&] { return testsupport::read_file(s.app_log()).substr(log_before); };
    // The meetings of earlier runs on this desk.
    const fs::path meetings = s.home.data() / "meetings";
    std::set<fs::path> earlier;
    std::error_code ec;
    for (fs::directory_iterator it(meetings, ec), end; !ec && it != end; it.increment(ec))
        earlier.insert(it->path().filename());
    // The window's page may still be loading when the first click comes
    // (it then opens on Home): the menu is used again until the screen shows.
    bool shown = false;
    for (int i = 0; i < 6 && !shown; ++i) {
        ASSERT_TRUE(click_menu(panel, "Meetings…")) << new_log();
        shown = wait_for(
            [&] {
                AtspiAccessible* b = find_button("Start recording");
                if (b) g_object_unref(b);
                return b != nullptr;
            },
            10s, 250ms);
    }
    ASSERT_TRUE(shown && press("Start recording", 10s))
        << "the Meetings screen's button never showed:\n" << describe_desk() << new_log();
    ASSERT_TRUE(wait_for([&] { return new_log().find("[meeting] started ") != std::string::npos; }, 30s, 20ms))
        << new_log();
    EXPECT_NE(new_log().find("(mic=true system=true)"), std::string::npos) << new_log();
    std::this_thread::sleep_for(1500ms);
    Child player({"paplay", "--device=speakers", other_wav.string()}, {}, s.work.path() / "paplay.out");
    ASSERT_TRUE(player.wait_exit(60s).has_value()) << "paplay did not end";
    s.mic->play(spoken, wall_ms() + 1000);
    ASSERT_TRUE(wait_for([&] { return s.mic->ended_ms() != 0; }, 30s, 10ms));
    std::this_thread::sleep_for(1500ms);  // the last words' silence, for the cut

    // The menu offers the stop while the meeting records.
    ASSERT_TRUE(wait_for([&] { return click_menu(panel, "Stop Meeting Recording"); }, 20s, 200ms)) << new_log();
    ASSERT_TRUE(wait_for([&] { return new_log().find("[meeting] stopped ") != std::string::npos; }, 60s, 20ms))
        << new_log();
    ASSERT_TRUE(s.program->running()) << log_tail();

    // The meeting file: finalized, both sides heard, each side's track
    // holding what was played into it.
    std::optional<Json> file;
    for (const auto& e : fs::directory_iterator(meetings))
        if (e.path().extension() == ".json" && !earlier.contains(e.path().filename())) {
            Json j = Json::parse(testsupport::read_file(e.path()), nullptr, false);
            if (j.is_object() && j.value("status", "") == "finalized" && j.value("startedAt", "") != "") file = j;
        }
    ASSERT_TRUE(file) << "no finalized meeting in " << meetings;
    EXPECT_EQ((*file)["sources"].dump(), R"({"mic":true,"system":true})");
    std::map<std::string, int> sides;
    for (const auto& seg : (*file)["segments"]) ++sides[seg.value("source", "")];
    EXPECT_GE(sides["mic"], 1) << (*file)["segments"].dump(1);
    EXPECT_GE(sides["system"], 1) << (*file)["segments"].dump(1);
    const fs::path audio = meetings / ((*file)["id"].get<std::string>() + ".audio");
    EXPECT_GT(ma::find_clip(ma::track_of(audio, "system"), other).correlation, 0.8);
    EXPECT_GT(ma::find_clip(ma::track_of(audio, "mic"), user).correlation, 0.8);

}

}  // namespace real_desktop_meeting

TEST_F(RealDesktop, MeetingRecordedFromTheMeetingsScreen) {
    using namespace real_desktop_meeting;
    DeskState& s = *g_desk;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus) << "no session bus";
    if (s.program && s.program->running()) {
        ::kill(s.program->pid(), SIGTERM);
        ASSERT_TRUE(s.program->wait_exit(60s)) << log_tail();
    }
    s.program.reset();
    // A panel for the menu-bar item, and a voice profile already decided, so
    // that the start asks nothing.
    testsupport::SniWatcher panel_host(bus);
    ASSERT_TRUE(panel_host.ready()) << "no StatusNotifierWatcher on the desk's bus";
    s.platform->set_voiceprint(false, "off");
    testsupport::write_file(s.transcript, "We ship on Friday.");
    testsupport::TempDir work;
    const MeetingSides voices = meeting_sides(work.path());
    ASSERT_TRUE(voices.made()) << "espeak-ng or sox made nothing";
    Child busy({"pacat", "--playback", "--latency-msec=20", "--device=speakers", "/dev/zero"}, {},
               work.path() / "pacat.out");
    ASSERT_GT(busy.pid(), 0);

    const size_t log_before = testsupport::read_file(s.app_log()).size();
    auto new_log = [&] { return testsupport::read_file(s.app_log()).substr(log_before); };
    const std::string started = start_program(s);
    ASSERT_TRUE(started.empty()) << started;
    const auto item = panel_host.wait_for_item(30s);
    ASSERT_TRUE(item) << "the program's menu-bar item did not register:\n" << new_log();
    testsupport::PanelClient panel(bus, *item);
    record_from_the_meetings_screen(panel, voices, log_before);
    if (HasFatalFailure()) return;

    ::kill(s.program->pid(), SIGTERM);
    auto status = s.program->wait_exit(60s);
    ASSERT_TRUE(status) << "the program did not end within 60 s of SIGTERM:\n" << log_tail();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(new_log().find("[panic]"), std::string::npos) << new_log();
    s.program.reset();
}

// ---- The meeting helper on X11 -----------------------------------------------------
// Nothing on X11 keeps a window out of a screen capture, so the real program
// never shows the meeting helper: its hotkey (the same open as the page's
// helper_open and the menu-bar item) is refused with the sentence that says
// so, and the window built for the occasion is destroyed again.
namespace real_desktop_helper {

// The titles of every top-level window of process `pid`, shown or not.
std::vector<std::string> window_titles_of(Display* d, pid_t pid) {
    const Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::vector<std::string> titles;
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        long owner = 0;
        if (XGetWindowProperty(d, w, net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                Success &&
            data) {
            owner = n == 1 ? *reinterpret_cast<long*>(data) : 0;
            XFree(data);
        }
        if (owner == pid) {
            data = nullptr;
            if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
                    Success &&
                data) {
                titles.emplace_back(reinterpret_cast<char*>(data), n);
                XFree(data);
            } else {
                titles.emplace_back();
            }
        }
        if (depth > 2) return;
        Window root, parent, *kids = nullptr;
        unsigned nk = 0;
        if (XQueryTree(d, w, &root, &parent, &kids, &nk)) {
            for (unsigned i = 0; i < nk; ++i) walk(kids[i], depth + 1);
            if (kids) XFree(kids);
        }
    };
    walk(DefaultRootWindow(d), 0);
    return titles;
}

// Control+Shift+H as a hand presses it.
void press_control_shift_h(Display* d) { KeyBatch(d).chord({XK_Control_L, XK_Shift_L, XK_h}, 40).play(); }

}  // namespace real_desktop_helper

TEST_F(RealDesktop, MeetingHelperIsRefusedWithoutCaptureExclusion) {
    using namespace real_desktop_helper;
    DeskState& s = *g_desk;
    if (s.program && s.program->running()) {
        ::kill(s.program->pid(), SIGTERM);
        ASSERT_TRUE(s.program->wait_exit(60s)) << log_tail();
    }
    s.program.reset();
    // The helper's hotkey, chosen as the settings page saves it.
    {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(bus) << "no session bus";
        testsupport::Harness h(s.home.home(), {{"KELVOR_TEST_PLATFORM_URL", s.platform->server().origin()},
                                               {"KELVOR_TEST_PLATFORM_CA", s.platform_ca.string()},
                                               {"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER},
                                               {"DBUS_SESSION_BUS_ADDRESS", bus},
                                               {"KELVOR_TEST_KEYSTORE", "system"}});
        Json config = h.call("main", "get_config");
        ASSERT_TRUE(config.contains("ok")) << config.dump();
        config["ok"]["meetingHelperHotkey"] = "combo:Control+Shift+H";
        const Json saved = h.call("main", "save_config", {{"config", config["ok"]}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        ASSERT_EQ(h.finish(60s), 0);
    }
    const size_t log_before = testsupport::read_file(s.app_log()).size();
    auto new_log = [&] { return testsupport::read_file(s.app_log()).substr(log_before); };
    const std::string started = start_program(s);
    ASSERT_TRUE(started.empty()) << started;
    ASSERT_NE(new_log().find("meeting helper: Some("), std::string::npos) << "the hotkey is not set:\n" << new_log();
    Display* d = s.desk->display();
    const pid_t pid = s.program->pid();
    // The walk sees the program's windows (the overlay at least).
    ASSERT_FALSE(window_titles_of(d, pid).empty());

    const std::string refused =
        "[helper] could not toggle: The meeting helper couldn’t hide itself from screen sharing, so it didn’t open.";
    press_control_shift_h(d);
    ASSERT_TRUE(wait_for([&] { return new_log().find(refused) != std::string::npos; }, 20s, 20ms)) << new_log();
    const std::string log = new_log();
    EXPECT_NE(log.find("[helper] sharingType readback=1"), std::string::npos) << log;
    EXPECT_NE(log.find("[helper] could not hide the helper from screen capture; not opening it"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("[helper] sharingType readback=0"), std::string::npos) << log;
    // The window built for the occasion is gone, shown or not (the
    // exclusion gave it its native window, so a window kept would be seen).
    std::this_thread::sleep_for(200ms);
    for (const auto& title : window_titles_of(d, pid)) EXPECT_NE(title, "Meeting helper");
    ASSERT_TRUE(s.program->running()) << log_tail();

    ::kill(s.program->pid(), SIGTERM);
    auto status = s.program->wait_exit(60s);
    ASSERT_TRUE(status) << "the program did not end within 60 s of SIGTERM:\n" << log_tail();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(new_log().find("[panic]"), std::string::npos) << new_log();
}

// ---- A practice answer recorded from the desk's sound server ----------------------
// The harness with the real audio layers records a practice answer from the
// sound server's default source: levels come while it records and a final 0
// after the stop, and the sentence spoken into the microphone reaches the
// platform in the uploaded WAV.
TEST_F(RealDesktop, PracticeAnswerIsRecordedFromTheSoundServerAndUploaded) {
    namespace ma = testsupport::meeting_audio;
    DeskState& s = *g_desk;
    testsupport::TempDir home, work;
    const std::vector<float> user =
        ma::speech("I would like to practise my presentation before the meeting.", work.path(), "en-us");
    ASSERT_FALSE(user.empty()) << "espeak-ng or sox made nothing";
    std::vector<int16_t> spoken;
    for (float x : user) spoken.push_back(static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)));

    // The practice service takes the answer.
    const std::string upload_path = "/v1/practice/speech/sessions/desk-1/audio";
    std::mutex got_mutex;
    std::vector<testsupport::ServerRequest> got;
    s.platform->server().route("POST", upload_path, [&](const testsupport::ServerRequest& r) {
        std::lock_guard lock(got_mutex);
        got.push_back(r);
        return testsupport::ServerResponse::json(R"({"id":"desk-1","scoring":"pending"})", 201);
    });

    testsupport::Harness h(home.path(), {{"KELVOR_TEST_PLATFORM_URL", s.platform->server().origin()},
                                         {"KELVOR_TEST_PLATFORM_CA", s.platform_ca.string()}});
    const Json in = h.call("main", "auth_login", {{"email", "pia@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(in.contains("ok")) << in.dump();

    const auto began = std::chrono::steady_clock::now();
    const Json started = h.call("main", "practice_record_start");
    ASSERT_TRUE(started.contains("ok")) << started.dump() << h.diagnosis();
    EXPECT_EQ(h.call("main", "practice_record_start")["err"], "A recording is already running.");
    std::this_thread::sleep_for(500ms);
    s.mic->play(spoken, wall_ms() + 300);
    ASSERT_TRUE(wait_for([&] { return s.mic->ended_ms() != 0; }, 30s, 10ms));
    std::this_thread::sleep_for(700ms);
    const Json stopped = h.call("main", "practice_record_stop");
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(stopped.contains("ok") && stopped["ok"].is_number()) << stopped.dump() << h.diagnosis();
    const double seconds = stopped["ok"].get<double>();
    EXPECT_GE(seconds, double(user.size()) / ma::kRate) << "shorter than what was said";
    // The sound server may hand over what it buffered at the start in one
    // burst: a bound well above the wall time, which still catches a
    // recording that counts twice or runs on after its stop.
    EXPECT_LE(seconds, double(elapsed) / 1000.0 + 2.0) << "longer than the recording ran";

    // The levels: loud while the sentence was said, never more than one per
    // 100 ms, and 0 at the end.
    auto levels = [&] {
        std::vector<double> out;
        for (const auto& l : h.seen)
            if (l.value("event", "") == "practice-level") out.push_back(l["payload"].get<double>());
        return out;
    };
    EXPECT_TRUE(h.wait_line(
        [&](const Json&) {
            const auto l = levels();
            return !l.empty() && l.back() == 0.0;
        },
        10s));
    const auto seen = levels();
    ASSERT_FALSE(seen.empty()) << h.diagnosis();
    EXPECT_EQ(seen.back(), 0.0) << "no final 0";
    EXPECT_GT(*std::max_element(seen.begin(), seen.end()), 0.02) << "the speech never showed in the level";
    EXPECT_LE(seen.size(), size_t(elapsed / 100 + 2)) << seen.size() << " levels in " << elapsed << " ms";

    const Json uploaded = h.call(
        "main", "practice_record_upload",
        {{"path", {"speech", "sessions", "desk-1", "audio"}},
         {"headers", Json::array({Json::array({"X-Duration-S", Json(seconds).dump()})})}});
    ASSERT_TRUE(uploaded.contains("ok")) << uploaded.dump() << h.diagnosis();
    EXPECT_EQ(uploaded["ok"], Json::parse(R"({"id":"desk-1","scoring":"pending"})"));
    std::vector<testsupport::ServerRequest> sent;
    {
        std::lock_guard lock(got_mutex);
        sent = got;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), "audio/wav");
    EXPECT_TRUE(sent[0].header("Authorization").value_or("").starts_with("Bearer "));
    EXPECT_EQ(sent[0].header("X-Duration-S"), Json(seconds).dump());
    const std::string& wav = sent[0].body;
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.size(), 44u + 2 * size_t(std::lround(seconds * ma::kRate)));
    std::vector<float> track;
    for (size_t i = 44; i + 1 < wav.size(); i += 2)
        track.push_back(float(int16_t(uint8_t(wav[i]) | (uint8_t(wav[i + 1]) << 8))) / 32768.0f);
    const auto match = ma::find_clip(track, user);
    EXPECT_GT(match.correlation, 0.8) << "the spoken sentence is not in the uploaded answer";
    char line[160];
    std::snprintf(line, sizeof line,
                  "Practice answer from the sound server: %.2f s uploaded, %zu levels, correlation %.3f at %.2f s",
                  seconds, seen.size(), match.correlation, double(match.offset) / ma::kRate);
    s.report.push_back(line);

    // Uploaded: nothing is held any more.
    EXPECT_EQ(h.call("main", "practice_record_stop")["err"], "Nothing recorded yet.");
    EXPECT_EQ(h.finish(60s), 0);
}

// ---- The whole product in one program ----------------------------------------------
// One run of the program, as the desktop starts it with a panel for its
// menu-bar item, does everything the roads above do one by one: a meeting
// recorded from the Meetings screen (its window closed after), five
// dictations into mousepad and five into a Chromium <textarea>, a correction
// typed over a dictated word and learned, a selection polished and another
// summarized with the chip, and a web mail reply drafted in command mode.
// The menu's "Quit Tovira" then ends it cleanly, and nothing of it is left:
// no process it started (its helper, its speech server, its web processes),
// no socket it bound.
namespace real_desktop_whole {

// The parent of every process that can be read.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testsupport::read_file(it->path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid) out[static_cast<pid_t>(std::atol(name.c_str()))] = ppid;
    }
    return out;
}

// `root` and every process descended from it.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> kids;
    for (const auto& [pid, ppid] : parents()) kids[ppid].push_back(pid);
    std::vector<pid_t> out, todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        out.push_back(pid);
        for (pid_t k : kids[pid]) todo.push_back(k);
    }
    return out;
}

// A process that still runs: there, and not a zombie waiting for its parent.
bool alive(pid_t pid) {
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Running processes whose environment gives `home` as HOME: whatever the
// program started, also once it was handed to another parent. The test's
// own children (which inherit the HOME it set) are not counted.
std::vector<std::string> processes_with_home(const fs::path& home) {
    std::vector<std::string> out;
    const std::string wanted = "HOME=" + home.string();
    const std::vector<pid_t> ours = process_tree(::getpid());
    for (const auto& [pid, ppid] : parents()) {
        if (std::find(ours.begin(), ours.end(), pid) != ours.end() || !alive(pid)) continue;
        std::string env = testsupport::read_file("/proc/" + std::to_string(pid) + "/environ");
        for (size_t at = 0; at < env.size();) {
            const size_t end = std::min(env.find('\0', at), env.size());
            if (env.compare(at, end - at, wanted) == 0) {
                out.push_back(std::to_string(pid) + " " + testsupport::command_line_of(pid));
                break;
            }
            at = end + 1;
        }
    }
    return out;
}

// The inodes of the sockets open in `pid`.
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).string();
        if (!link_ec && target.rfind("socket:[", 0) == 0) out.insert(std::stoul(target.substr(8)));
    }
    return out;
}

// The file-system paths of the Unix sockets among `inodes` that are bound
// to one (not the abstract names, which go with their socket).
std::set<std::string> bound_paths(const std::set<unsigned long>& inodes) {
    std::set<std::string> out;
    std::istringstream table(testsupport::read_file("/proc/net/unix"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, path;
        unsigned long inode = 0;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
        // The path is the rest of the line (it may hold spaces).
        std::getline(fields, path);
        path.erase(0, path.find_first_not_of(' '));
        if (path.rfind('/', 0) == 0 && inodes.contains(inode)) out.insert(path);
    }
    return out;
}

// A mousepad with settings and data of its own (see the correction road).
std::unique_ptr<Child> start_mousepad(const std::string& name) {
    const fs::path own = g_desk->work.path() / name;
    return std::make_unique<Child>(std::vector<std::string>{"mousepad", "--disable-server"},
                                   std::map<std::string, std::string>{{"GSETTINGS_BACKEND", "memory"},
                                                                      {"XDG_CONFIG_HOME", (own / "config").string()},
                                                                      {"XDG_DATA_HOME", (own / "data").string()},
                                                                      {"XDG_CACHE_HOME", (own / "cache").string()}},
                                   g_desk->work.path() / (name + ".out"));
}

// Closes the program's main window ("Tovira") as a window manager's close
// button does (WM_DELETE_WINDOW); true once it is off the screen.
bool close_main_window(Display* d, pid_t pid) {
    std::optional<Window> main;
    for (const auto& g : real_desktop_chip::program_windows(d, pid)) {
        char* name = nullptr;
        if (XFetchName(d, g.window, &name) && name) {
            if (std::string(name) == "Tovira") main = g.window;
            XFree(name);
        }
    }
    if (!main) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *main;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, *main, False, NoEventMask, &e);
    XSync(d, False);
    return wait_for(
        [&] {
            XWindowAttributes a;
            return !XGetWindowAttributes(d, *main, &a) || a.map_state != IsViewable;
        },
        10s, 50ms);
}

}  // namespace real_desktop_whole

TEST_F(RealDesktop, TheWholeProductInOneProgram) {
    using namespace real_desktop_whole;
    DeskState& s = *g_desk;
    // Run alone (--gtest_filter=RealDesktop.TheWholeProductInOneProgram):
    // after the other roads' programs on the same desk, the main window's
    // page shows nothing of itself on the accessibility bus, so the Meetings
    // screen cannot be pressed; not yet understood.
    if (s.launches > 1) GTEST_SKIP() << "needs a desk of its own: run it alone";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus) << "no session bus";
    if (s.program && s.program->running()) {
        ::kill(s.program->pid(), SIGTERM);
        ASSERT_TRUE(s.program->wait_exit(60s)) << log_tail();
    }
    s.program.reset();
    testsupport::SniWatcher panel_host(bus);
    ASSERT_TRUE(panel_host.ready()) << "no StatusNotifierWatcher on the desk's bus";
    s.platform->set_voiceprint(false, "off");
    const MeetingSides voices = meeting_sides(s.work.path());
    ASSERT_TRUE(voices.made()) << "espeak-ng or sox made nothing";
    Child busy({"pacat", "--playback", "--latency-msec=20", "--device=speakers", "/dev/zero"}, {},
               s.work.path() / "whole-pacat.out");
    ASSERT_GT(busy.pid(), 0);

    const size_t log_before = testsupport::read_file(s.app_log()).size();
    auto new_log = [&] { return testsupport::read_file(s.app_log()).substr(log_before); };
    const std::string started = start_program(s);
    ASSERT_TRUE(started.empty()) << started;
    const pid_t pid = s.program->pid();
    const auto item = panel_host.wait_for_item(30s);
    ASSERT_TRUE(item) << "the program's menu-bar item did not register:\n" << new_log();
    testsupport::PanelClient panel(bus, *item);

    // The meeting first, from the Meetings screen the menu brings up; the
    // window is then closed, as a user closes it, and stays closed.
    {
        SCOPED_TRACE("a meeting recorded");
        testsupport::write_file(s.transcript, "We ship on Friday.");
        real_desktop_meeting::record_from_the_meetings_screen(panel, voices, log_before);
    }
    if (HasFatalFailure()) return;
    ASSERT_TRUE(close_main_window(s.desk->display(), pid)) << "the main window did not close";
    {
        SCOPED_TRACE("dictations into mousepad");
        auto app = start_mousepad("whole-mousepad");
        dictate_five_times("one program: mousepad", *app, false, 60s);
    }
    if (HasFatalFailure()) return;
    {
        SCOPED_TRACE("dictations into Chromium");
        auto app = start_chromium_notes("whole-chromium");
        dictate_five_times("one program: chromium", *app, true, 120s);
    }
    if (HasFatalFailure()) return;
    {
        SCOPED_TRACE("a correction learned");
        auto app = start_mousepad("whole-mousepad-correction");
        real_desktop_correction::correct_one_word(*app, false, 60s, "mousepad");
    }
    if (HasFatalFailure()) return;
    {
        SCOPED_TRACE("a selection polished");
        auto app = start_mousepad("whole-mousepad-chip");
        real_desktop_chip::polish_and_summarize(*app, false, 60s, "mousepad");
    }
    if (HasFatalFailure()) return;
    {
        SCOPED_TRACE("a web mail reply drafted in command mode");
        real_desktop_command::draft_web_mail_reply("whole-chromium-mail");
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(s.program->pid(), pid) << "the program was started again on the way";
    ASSERT_TRUE(s.program->running()) << log_tail();

    // What it runs and holds now: its processes, and the sockets they bound
    // (the single-instance socket among them).
    const std::vector<pid_t> tree = process_tree(pid);
    std::set<unsigned long> inodes;
    for (pid_t p : tree) inodes.merge(socket_inodes(p));
    const std::set<std::string> sockets = bound_paths(inodes);
    const fs::path instance = s.home.settings() / "instance.sock";
    EXPECT_TRUE(sockets.contains(instance.string())) << "the single-instance socket is not among the program's";
    std::string running;
    for (pid_t p : tree) running += "  " + std::to_string(p) + " " + testsupport::command_line_of(p) + "\n";
    s.report.push_back("one program: " + std::to_string(tree.size()) + " processes, " +
                       std::to_string(sockets.size()) + " bound sockets before the quit");

    // The menu's Quit.
    ASSERT_TRUE(real_desktop_meeting::click_menu(panel, "Quit Tovira")) << new_log();
    auto status = s.program->wait_exit(60s);
    ASSERT_TRUE(status) << "the program did not end within 60 s of the menu's Quit:\n" << log_tail();
    const std::string out = testsupport::read_file(s.output);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << *status << "\n" << out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    EXPECT_EQ(new_log().find("[panic]"), std::string::npos) << new_log();

    // Nothing of it runs on: what it had started ends with it (its web
    // processes see their parent go), and nothing with its HOME is left.
    auto left_running = [&] {
        std::vector<std::string> left;
        for (pid_t p : tree)
            if (alive(p)) left.push_back(std::to_string(p) + " " + testsupport::command_line_of(p));
        for (auto& p : processes_with_home(s.home.home()))
            if (std::find(left.begin(), left.end(), p) == left.end()) left.push_back(p);
        return left;
    };
    EXPECT_TRUE(wait_for([&] { return left_running().empty(); }, 20s, 100ms))
        << "still running after the quit:\n"
        << [&] {
               std::string l;
               for (const auto& p : left_running()) l += "  " + p + "\n";
               return l;
           }() << "its processes before the quit:\n"
        << running;
    // No socket file of it is left behind, the toolkit's accessibility
    // bridge's ($XDG_RUNTIME_DIR/at-spi2-socket-PID) included.
    for (const auto& path : sockets) EXPECT_FALSE(fs::exists(path)) << path << " is left behind";
    EXPECT_FALSE(fs::exists(instance));
    s.program.reset();
}
