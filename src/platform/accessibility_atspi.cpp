// The accessibility layer over AT-SPI (libatspi), as the helper program
// `kelvor-accessibility` serves it. libatspi is not thread-safe, updates its
// caches only while a GLib main loop runs, and shares one bus connection
// with whatever else in the process uses it (GTK's accessibility bridge):
// so it lives in a process of its own, where one thread makes every call
// and runs the default main loop between requests. AT-SPI counts text
// offsets in code points: the conversion to UTF-16 units happens here and
// nowhere else.
#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/accessibility.h"
#include "platform/accessibility_wire.h"
#include "platform/window_origin.h"
#include "textunits.h"

namespace platform::accessibility {

namespace {

// One object named twice: the same application's bus name and object path.
bool same_object(AtspiAccessible* a, AtspiAccessible* b) {
    if (!a || !b) return false;
    if (a == b) return true;
    const AtspiObject* x = ATSPI_OBJECT(a);
    const AtspiObject* y = ATSPI_OBJECT(b);
    return x->app && y->app && x->path && y->path && x->app->bus_name && y->app->bus_name &&
           std::strcmp(x->path, y->path) == 0 && std::strcmp(x->app->bus_name, y->app->bus_name) == 0;
}

class AtspiThread;

class AtspiElement final : public ElementHandle {
public:
    AtspiElement(std::shared_ptr<AtspiThread> thread, AtspiAccessible* obj) : thread_(std::move(thread)), obj_(obj) {}
    ~AtspiElement() override;
    bool same_as(const ElementHandle& other) const override {
        auto* o = dynamic_cast<const AtspiElement*>(&other);
        return o && same_object(obj_, o->obj_);
    }
    AtspiAccessible* obj() const { return obj_; }

private:
    std::shared_ptr<AtspiThread> thread_;
    AtspiAccessible* obj_;
};

// A run of plain text inside a page element. AT-SPI keeps a web page's text
// in its containers, with U+FFFC where a child object sits; the tree walk
// shows each run as a static-text node between those children, so that the
// readable text of a page comes out in order, as the callers expect of it.
class AtspiTextRun final : public ElementHandle {
public:
    explicit AtspiTextRun(std::string text) : text(std::move(text)) {}
    bool same_as(const ElementHandle& other) const override { return &other == this; }
    std::string text;
};

int owning_pid(int pid);

class AtspiThread : public std::enable_shared_from_this<AtspiThread> {
public:
    explicit AtspiThread(int client_pid) : client_pid_(client_pid) {}
    ~AtspiThread() {
        if (wake_source_) g_source_remove(wake_source_);
        if (listener_) {
            atspi_event_listener_deregister(listener_, "object:state-changed:focused", nullptr);
            g_object_unref(listener_);
        }
        if (last_focus) g_object_unref(last_focus);
        forget_confirmed();
    }

    // Connects to the bus on the calling thread; the default main context
    // (the helper's main loop) delivers the focus events.
    bool start() {
        if (!init_once()) return false;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        GError* err = nullptr;
        const gint apps = desktop ? atspi_accessible_get_child_count(desktop, &err) : -1;
        if (desktop) g_object_unref(desktop);
        if (err || apps < 0) {
            if (err) g_error_free(err);
            return false;
        }
        listener_ = atspi_event_listener_new(
            [](AtspiEvent* ev, void* self) {
                auto* t = static_cast<AtspiThread*>(self);
                ++t->focus_events;
                if (ev->detail1 == 1 && ev->source) {
                    if (t->last_focus) g_object_unref(t->last_focus);
                    t->last_focus = ATSPI_ACCESSIBLE(g_object_ref(ev->source));
                }
                g_boxed_free(ATSPI_TYPE_EVENT, ev);
            },
            this, nullptr);
        atspi_event_listener_register(listener_, "object:state-changed:focused", nullptr);
        wake_applications();
        wake_source_ = g_timeout_add(
            kWakePeriodMs,
            [](gpointer self) -> gboolean {
                static_cast<AtspiThread*>(self)->wake_applications();
                return G_SOURCE_CONTINUE;
            },
            this);
        return true;
    }

    // Chromium and the applications built on it (Electron) join the bus
    // with empty windows: they build their element trees only once an
    // assistive tool reads an element's attributes, as screen readers do
    // at once. Each application on the bus is asked for its attributes
    // once, without waiting for the answer (an application that hangs
    // never holds this thread), when it is first seen — at the start, every
    // `kWakePeriodMs` while the main loop runs, and before a focus query.
    void wake_applications() {
        DBusConnection* bus = atspi_get_a11y_bus();
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!bus || !desktop) {
            if (desktop) g_object_unref(desktop);
            return;
        }
        std::unordered_set<std::string> present;
        const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
        for (gint i = 0; i < apps; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (!app) continue;
            const AtspiObject* o = ATSPI_OBJECT(app);
            if (o->app && o->app->bus_name && o->path && !is_client(app)) {
                std::string name = o->app->bus_name;
                if (!woken_.contains(name)) {
                    if (DBusMessage* m = dbus_message_new_method_call(name.c_str(), o->path,
                                                                      "org.a11y.atspi.Accessible", "GetAttributes")) {
                        dbus_message_set_no_reply(m, TRUE);
                        dbus_connection_send(bus, m, nullptr);
                        dbus_message_unref(m);
                    }
                    woken_.insert(name);
                }
                present.insert(std::move(name));
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
        std::erase_if(woken_, [&](const std::string& n) { return !present.contains(n); });
        dbus_connection_flush(bus);
    }

    // Runs `f` and gives its result (one thread does all the work).
    template <class F>
    auto call(F f) -> decltype(f()) {
        return f();
    }

    void unref_later(AtspiAccessible* obj) { g_object_unref(obj); }

    Element wrap(AtspiAccessible* obj) {  // takes the reference
        return std::make_shared<AtspiElement>(shared_from_this(), obj);
    }

    // Whether `a` belongs to the program this helper serves (or to one of
    // its web processes). The program's own windows are never a target,
    // and while it waits on an answer its main loop cannot serve the bus:
    // a call into it would only wait out the program's deadline. Asks the
    // bus daemon (not the application) once per connection.
    bool is_client(AtspiAccessible* a) {
        if (client_pid_ <= 0 || !a) return false;
        const AtspiObject* o = ATSPI_OBJECT(a);
        if (!o->app || !o->app->bus_name) return false;
        return is_client_bus(o->app->bus_name, [a]() -> int {
            GError* err = nullptr;
            const guint pid = atspi_accessible_get_process_id(a, &err);
            if (err) {
                g_error_free(err);
                return 0;
            }
            return static_cast<int>(pid);
        });
    }

    // The same for an application named by its bus name alone.
    bool is_client_bus(const std::string& name) {
        return is_client_bus(name, [&name]() -> int {
            DBusConnection* bus = atspi_get_a11y_bus();
            if (!bus) return 0;
            DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetConnectionUnixProcessID");
            if (!m) return 0;
            const char* arg = name.c_str();
            dbus_message_append_args(m, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
            DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, kBusDaemonTimeoutMs, nullptr);
            dbus_message_unref(m);
            if (!reply) return 0;
            dbus_uint32_t pid = 0;
            if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) pid = 0;
            dbus_message_unref(reply);
            return static_cast<int>(pid);
        });
    }

    // The element focus events last named, and how many focus events came.
    AtspiAccessible* last_focus = nullptr;
    uint64_t focus_events = 0;

    // The element last found focused by a whole lookup, its window's
    // active state then, and the focus events counted at that moment.
    // While no focus event has come since, the element still says it is
    // focused and its window's active state has not changed, the focus has
    // not moved: asking that costs two cached state reads instead of a
    // walk of the desktop.
    struct Confirmed {
        AtspiAccessible* element = nullptr;
        AtspiAccessible* window = nullptr;
        bool window_active = false;
        uint64_t events = 0;
    } confirmed;
    void forget_confirmed() {
        if (confirmed.element) g_object_unref(confirmed.element);
        if (confirmed.window) g_object_unref(confirmed.window);
        confirmed = {};
    }

private:
    // The library connects to the bus once per process: a second
    // atspi_init after a failed first one answers "already done" and the
    // calls that follow would use a connection that does not exist (libdbus
    // aborts the process). So the first answer stands for the process.
    static bool init_once() {
        static std::optional<bool> ok;
        if (!ok) ok = atspi_init() <= 1;
        return *ok;
    }

    static constexpr guint kWakePeriodMs = 1000;
    static constexpr int kBusDaemonTimeoutMs = 1000;

    // Asks the bus daemon (`process_of`, 0: unknown) once per bus name.
    template <class ProcessOf>
    bool is_client_bus(const std::string& name, ProcessOf process_of) {
        if (client_pid_ <= 0 || name.empty()) return false;
        auto it = pids_.find(name);
        if (it == pids_.end()) {
            const int pid = process_of();
            const int owner = pid > 0 ? owning_pid(pid) : 0;
            if (pids_.size() > 4096) pids_.clear();
            it = pids_.emplace(name, owner).first;
        }
        return it->second == client_pid_;
    }

    AtspiEventListener* listener_ = nullptr;
    guint wake_source_ = 0;
    std::unordered_set<std::string> woken_;  // bus names of applications asked
    int client_pid_ = 0;
    std::unordered_map<std::string, int> pids_;  // bus name → process (0: unknown)
};

AtspiElement::~AtspiElement() { thread_->unref_later(obj_); }

AtspiAccessible* raw(const Element& e) {
    auto* a = dynamic_cast<const AtspiElement*>(e.get());
    return a ? a->obj() : nullptr;
}

// Maps a GError of a bus call: a vanished object is an invalid element,
// anything else could not complete.
AxError map_error(GError* err) {
    AxError out = AxError::CannotComplete;
    if (err && err->message &&
        (std::strstr(err->message, "UnknownObject") || std::strstr(err->message, "UnknownMethod") ||
         std::strstr(err->message, "does not exist"))) {
        out = AxError::InvalidUIElement;
    }
    if (err) g_error_free(err);
    return out;
}

std::string take_string(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

bool has_state(AtspiAccessible* a, AtspiStateType st) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    const bool yes = set && atspi_state_set_contains(set, st);
    if (set) g_object_unref(set);
    return yes;
}

// A WebKit page element belongs to its web process: report the browser.
int owning_pid(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("WebKitWebProces", 0) != 0) return pid;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return pid;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid > 1) return ppid;
    return pid;
}

// The states of an element that steer the focus walk, read in one call.
struct WalkStates {
    bool known = false;  // the element answered with a non-empty state set
    bool showing = false;
    bool visible = false;
    bool focused = false;
};

WalkStates walk_states(AtspiAccessible* a) {
    WalkStates out;
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return out;
    GArray* states = atspi_state_set_get_states(set);
    if (states) {
        out.known = states->len > 0;
        for (guint i = 0; i < states->len; ++i) {
            const auto st = g_array_index(states, AtspiStateType, i);
            if (st == ATSPI_STATE_SHOWING) out.showing = true;
            if (st == ATSPI_STATE_VISIBLE) out.visible = true;
            if (st == ATSPI_STATE_FOCUSED) out.focused = true;
        }
        g_array_free(states, TRUE);
    }
    g_object_unref(set);
    return out;
}

bool has_text(AtspiAccessible* a) {
    AtspiText* t = atspi_accessible_get_text_iface(a);
    if (t) g_object_unref(t);
    return t != nullptr;
}

// How far the focus walk looks. `Showing` enters showing children (and the
// two kinds named below); `Visible` also enters children that are visible
// without being showing, as GTK 4 reports every widget.
enum class Reach { Showing, Visible };

// A focused element found by the walk (owned reference) and whether it
// has the Text interface.
struct Focus {
    AtspiAccessible* obj = nullptr;
    bool text = false;
};

// The deepest focused element below `a` that has the Text interface, else
// the deepest focused one: a focused child wins over its focused ancestors
// (WebKit marks the scroll pane and the document focused too), except that
// a focused text field wins over the focused parts below it that hold no
// text (Qt marks a text field's viewport focused with it). The walk enters
// showing children and also two kinds that are on the way to a web page's
// focus without being showing: focused ones (WebKit's scroll pane is
// focused but never showing) and those whose state set is empty (the web
// view and the plug that embeds the web process's tree answer with no
// states at all). Hidden children that do report states (a notebook's
// other pages) are skipped.
Focus deepest_focus(AtspiAccessible* a, int depth, Reach reach) {
    if (depth > 64) return {};
    GError* err = nullptr;
    const gint n = atspi_accessible_get_child_count(a, &err);
    if (err) {
        g_error_free(err);
        return {};
    }
    Focus fallback;  // a focused element without text, kept while a sibling may have one
    for (gint i = 0; i < n && i < 512; ++i) {
        AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (!c) continue;
        const WalkStates st = walk_states(c);
        const bool shown = st.showing || (reach == Reach::Visible && st.visible);
        if (st.known && !shown && !st.focused) {
            g_object_unref(c);
            continue;
        }
        Focus deeper = deepest_focus(c, depth + 1, reach);
        if (deeper.text) {
            g_object_unref(c);
            if (fallback.obj) g_object_unref(fallback.obj);
            return deeper;
        }
        if (st.focused && has_text(c)) {
            if (deeper.obj) g_object_unref(deeper.obj);
            if (fallback.obj) g_object_unref(fallback.obj);
            return {c, true};
        }
        if (deeper.obj || st.focused) {
            Focus found = deeper.obj ? deeper : Focus{ATSPI_ACCESSIBLE(g_object_ref(c)), false};
            if (!fallback.obj) {
                fallback = found;
            } else {
                g_object_unref(found.obj);
            }
        }
        g_object_unref(c);
    }
    return fallback;
}

// The elements of a window that match every state in `states`, in tree
// order, asked of the application in one call (the Collection interface);
// owned references, empty when the window cannot answer.
std::vector<AtspiAccessible*> matches(AtspiAccessible* win, std::initializer_list<AtspiStateType> states,
                                      gint limit) {
    std::vector<AtspiAccessible*> out;
    AtspiCollection* collection = atspi_accessible_get_collection_iface(win);
    if (!collection) return out;
    GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    for (AtspiStateType st : states) g_array_append_val(wanted, st);
    AtspiStateSet* set = atspi_state_set_new(wanted);
    g_array_free(wanted, TRUE);
    AtspiMatchRule* rule = atspi_match_rule_new(set, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_ALL, FALSE);
    g_object_unref(set);
    GError* err = nullptr;
    GArray* found =
        atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, limit, TRUE, &err);
    g_object_unref(rule);
    g_object_unref(collection);
    if (err) g_error_free(err);
    if (!found) return out;
    for (guint i = 0; i < found->len; ++i) {
        if (auto* a = g_array_index(found, AtspiAccessible*, i)) out.push_back(a);
    }
    g_array_free(found, TRUE);
    return out;
}

// The focused element inside a window, asked of the application in one
// call: the first showing focused element in tree order, then the deepest
// focused one below it, as the walk would find them (owned reference or
// null). Web views whose page lives in another process answer nothing: the
// walk then finds it.
AtspiAccessible* collection_focus(AtspiAccessible* win) {
    auto found = matches(win, {ATSPI_STATE_FOCUSED, ATSPI_STATE_SHOWING}, 0);
    if (found.empty()) return nullptr;
    AtspiAccessible* first = found.front();
    for (size_t i = 1; i < found.size(); ++i) g_object_unref(found[i]);
    Focus deeper = deepest_focus(first, 1, Reach::Showing);
    if (deeper.text || (deeper.obj && !has_text(first))) {
        g_object_unref(first);
        return deeper.obj;
    }
    if (deeper.obj) g_object_unref(deeper.obj);
    return first;
}

// The field inside a web page that Firefox marks focused while its text
// field is not (the field took the focus before Firefox joined the bus, and
// no focus event follows): the one editable field of the page that holds
// the caret, or the only editable field of the page. Owned reference, or
// null when `doc` is no such page or the field is not known. Other toolkits
// mark the focused field itself.
AtspiAccessible* gecko_page_field(AtspiAccessible* doc) {
    if (atspi_accessible_get_role(doc, nullptr) != ATSPI_ROLE_DOCUMENT_WEB || has_state(doc, ATSPI_STATE_EDITABLE)) {
        return nullptr;
    }
    gchar* toolkit = atspi_accessible_get_toolkit_name(doc, nullptr);
    const bool gecko = toolkit && std::strcmp(toolkit, "Gecko") == 0;
    g_free(toolkit);
    if (!gecko) return nullptr;
    auto found = matches(doc, {ATSPI_STATE_EDITABLE, ATSPI_STATE_SHOWING, ATSPI_STATE_FOCUSABLE}, 64);
    AtspiAccessible* caret = nullptr;
    int carets = 0;
    for (AtspiAccessible* a : found) {
        if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
            if (atspi_text_get_caret_offset(t, nullptr) >= 0 && ++carets == 1) caret = a;
            g_object_unref(t);
        }
    }
    AtspiAccessible* out = nullptr;
    if (carets == 1) {
        out = caret;
    } else if (carets == 0 && found.size() == 1 && has_text(found.front())) {
        out = found.front();
    }
    for (AtspiAccessible* a : found)
        if (a != out) g_object_unref(a);
    return out;
}

// The Firefox page that holds `a` and is marked focused in its place
// (owned reference), or null. The field took the focus before Firefox
// joined the bus: the page keeps it in the page's own focus, so a grab of
// the field alone moves nothing, no focus event follows, and the field
// tells no caret or selection. Focusing the page first and then the field
// moves the focus for real.
AtspiAccessible* gecko_page_focused_instead(AtspiAccessible* a) {
    if (has_state(a, ATSPI_STATE_FOCUSED)) return nullptr;
    AtspiAccessible* cur = atspi_accessible_get_parent(a, nullptr);
    for (int i = 0; i < 64 && cur; ++i) {
        if (atspi_accessible_get_role(cur, nullptr) == ATSPI_ROLE_DOCUMENT_WEB) {
            gchar* toolkit = atspi_accessible_get_toolkit_name(cur, nullptr);
            const bool gecko = toolkit && std::strcmp(toolkit, "Gecko") == 0;
            g_free(toolkit);
            if (gecko && has_state(cur, ATSPI_STATE_FOCUSED)) return cur;
            break;
        }
        AtspiAccessible* parent = atspi_accessible_get_parent(cur, nullptr);
        g_object_unref(cur);
        cur = parent;
    }
    if (cur) g_object_unref(cur);
    return nullptr;
}

// The focused element of a window: the focused text element where the
// window has one, else the deepest focused element (owned reference or null).
AtspiAccessible* window_focus(AtspiAccessible* win, bool active) {
    AtspiAccessible* found = active ? collection_focus(win) : nullptr;
    if (found && has_text(found)) return found;
    Focus walked = deepest_focus(win, 1, Reach::Showing);
    if (!walked.text) {
        // GTK 4 marks its widgets visible but never showing.
        Focus wide = deepest_focus(win, 1, Reach::Visible);
        if (wide.text || (wide.obj && !walked.obj)) {
            if (walked.obj) g_object_unref(walked.obj);
            walked = wide;
        } else if (wide.obj) {
            g_object_unref(wide.obj);
        }
    }
    if (walked.text) {
        if (found) g_object_unref(found);
        return walked.obj;
    }
    if (found) {
        if (walked.obj) g_object_unref(walked.obj);
        return found;
    }
    return walked.obj;
}

// The focused element of a window, and inside a Firefox page that is
// marked focused in place of its field, that field.
AtspiAccessible* window_focus_field(AtspiAccessible* win, bool active) {
    AtspiAccessible* found = window_focus(win, active);
    if (!found) return nullptr;
    if (AtspiAccessible* field = gecko_page_field(found)) {
        g_object_unref(found);
        return field;
    }
    return found;
}

// The focused element of the desktop: inside the active window of an
// application (owned reference or null). `window`, when given, receives the
// window it was found in (owned reference).
AtspiAccessible* desktop_focus(AtspiThread& t, AtspiAccessible** window = nullptr) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* found = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    // The active window first; then any showing window, since a window whose
    // focus sits in an embedded web process may not report itself active.
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (gint i = 0; i < apps && !found; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (!app) continue;
            if (t.is_client(app)) {
                g_object_unref(app);
                continue;
            }
            const gint wins = atspi_accessible_get_child_count(app, nullptr);
            for (gint k = 0; k < wins && !found; ++k) {
                AtspiAccessible* win = atspi_accessible_get_child_at_index(app, k, nullptr);
                if (!win) continue;
                const WalkStates st = walk_states(win);
                const bool candidate = pass == 0 ? has_state(win, ATSPI_STATE_ACTIVE) : st.showing || st.visible;
                if (candidate) found = window_focus_field(win, pass == 0);
                if (found && window) {
                    *window = win;
                } else {
                    g_object_unref(win);
                }
            }
            g_object_unref(app);
        }
    }
    g_object_unref(desktop);
    return found;
}

// Whether the state bits an element answered (bit n: AtspiStateType n, as
// the bus sends them) hold `st`.
bool state_in(uint64_t states, AtspiStateType st) {
    const auto bit = static_cast<unsigned>(st);
    return bit < 64 && ((states >> bit) & 1u) != 0;
}

uint64_t state_bits(AtspiStateSet* set) {
    uint64_t out = 0;
    if (!set) return out;
    if (GArray* states = atspi_state_set_get_states(set)) {
        for (guint i = 0; i < states->len; ++i) {
            const auto bit = static_cast<unsigned>(g_array_index(states, AtspiStateType, i));
            if (bit < 64) out |= uint64_t{1} << bit;
        }
        g_array_free(states, TRUE);
    }
    return out;
}

// Maps AT-SPI roles onto the role names the callers know. An entry is a
// text field (a web page's textarea is a multi-line entry); text, paragraph
// and section objects are text fields only while editable (a text view, a
// contenteditable element), else containers of readable text. `has_state`
// answers for the element's states (asked only for the roles that depend on
// them: each read may be a round trip on the bus).
template <class HasState>
std::string role_name(AtspiRole r, HasState has_state) {
    switch (r) {
    case ATSPI_ROLE_PASSWORD_TEXT:
        return "AXTextField";
    case ATSPI_ROLE_ENTRY:
        return has_state(ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_SECTION:
        if (!has_state(ATSPI_STATE_EDITABLE)) return "AXGroup";
        return has_state(ATSPI_STATE_MULTI_LINE) || r != ATSPI_ROLE_TEXT ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
        // A web page's document; an editable one is a rich-text editor (a
        // page in design mode, a mail program's compose body), whose text
        // is the user's: a text area, as a page's contenteditable is.
        if (has_state(ATSPI_STATE_EDITABLE)) return "AXTextArea";
        return r == ATSPI_ROLE_DOCUMENT_WEB ? "AXWebArea" : "AXGroup";
    case ATSPI_ROLE_HEADING:
        return "AXHeading";
    case ATSPI_ROLE_COMBO_BOX:
        return "AXComboBox";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
        return "AXWindow";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return "AXButton";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
        return "AXStaticText";
    case ATSPI_ROLE_LINK:
        return "AXLink";
    case ATSPI_ROLE_IMAGE:
        return "AXImage";
    case ATSPI_ROLE_CHECK_BOX:
        return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
        return "AXRadioButton";
    case ATSPI_ROLE_MENU:
        return "AXMenu";
    case ATSPI_ROLE_MENU_BAR:
        return "AXMenuBar";
    case ATSPI_ROLE_TOOL_BAR:
        return "AXToolbar";
    case ATSPI_ROLE_SCROLL_BAR:
        return "AXScrollBar";
    default: {
        return "AXGroup";
    }
    }
}

std::string role_name(AtspiRole r, uint64_t states) {
    return role_name(r, [states](AtspiStateType st) { return state_in(states, st); });
}

// What a tree walk reads of one element: the same facts whether they come
// through the library one call at a time or as answers to questions asked
// all at once on the bus.
struct ElementFacts {
    AtspiRole role = ATSPI_ROLE_INVALID;
    uint64_t states = 0;
    std::string name, description;
    std::optional<std::u16string> text;       // its whole text (Text interface)
    std::optional<std::string> document_url;  // a web page's address (asked of web areas)
    std::optional<std::string> link_uri;      // a link's address (asked of links)
    std::unordered_map<std::string, std::string> attributes;
};

// The address of a web page's document in its attributes: Firefox names it
// "DocURL", Chromium and WebKitGTK "URI" (Chromium gives every element of
// the page its document's attributes, so only the document itself is asked).
template <class Lookup>
std::optional<std::string> document_url_in(Lookup lookup) {
    for (const char* key : {"DocURL", "URI"}) {
        const char* v = lookup(key);
        if (v && *v) return std::string(v);
    }
    return std::nullopt;
}

// The attributes of a node, children aside.
NodeAttributes attributes_of(const ElementFacts& f) {
    NodeAttributes n;
    n.role = role_name(f.role, f.states);
    n.selected = state_in(f.states, ATSPI_STATE_SELECTED);
    n.title = f.name;
    n.description = f.description;
    if (f.text) n.value = textunits::to_utf8(*f.text);
    if (n.role == "AXWebArea") n.url = f.document_url;
    if (f.role == ATSPI_ROLE_LINK && f.link_uri && !f.link_uri->empty()) n.url = *f.link_uri;
    auto attr = [&](const char* key) -> const std::string* {
        auto it = f.attributes.find(key);
        return it == f.attributes.end() ? nullptr : &it->second;
    };
    if (const auto* id = attr("id")) n.dom_id = *id;
    // GTK names a placeholder "placeholder-text", Chromium "placeholder".
    for (const char* key : {"placeholder-text", "placeholder"}) {
        const auto* ph = attr(key);
        if (ph && !ph->empty() && n.placeholder.empty()) n.placeholder = *ph;
    }
    // A search box of a page (<input type=search>): Chromium says
    // "text-input-type", Firefox and WebKit the ARIA role.
    auto attr_is = [&](const char* key, std::string_view want) {
        const auto* v = attr(key);
        return v && *v == want;
    };
    if ((f.role == ATSPI_ROLE_ENTRY || f.role == ATSPI_ROLE_COMBO_BOX) &&
        (attr_is("text-input-type", "search") || attr_is("input-type", "search") ||
         attr_is("xml-roles", "searchbox"))) {
        n.subrole = "AXSearchField";
    }
    if (const auto* cls = attr("class")) {
        std::size_t start = 0;
        while (start <= cls->size()) {
            std::size_t end = cls->find(' ', start);
            if (end == std::string::npos) end = cls->size();
            if (end > start) n.dom_classes.push_back(cls->substr(start, end - start));
            start = end + 1;
        }
    }
    return n;
}

// The whole text of a text object as UTF-16, with its length in scalars.
std::optional<std::u16string> full_text(AtspiText* t, AxError* out_err) {
    GError* err = nullptr;
    gchar* s = atspi_text_get_text(t, 0, -1, &err);
    if (err) {
        if (out_err) *out_err = map_error(err);
        g_free(s);
        return std::nullopt;
    }
    return textunits::to_utf16(take_string(s));
}

// A reader's view of an element's text: each embedded-object mark (U+FFFC,
// the place of a child block, link or image in a rich-text editor or a
// page) replaced by the text of the object it stands for, found through the
// element's hyperlink at the mark, or without one its children in order
// (text leaves aside, which have no mark). A block's text is set apart by
// line breaks, as the editor shows it. Bounded in objects, levels and
// length: a mark that cannot be expanded stays, which tells the caller the
// text is not whole.
struct ShownBudget {
    int objects = 4000;
    std::size_t units = std::size_t{1} << 20;
};
constexpr int kMaxShownDepth = 32;
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

bool block_role(AtspiRole r) {
    switch (r) {
    case ATSPI_ROLE_LINK:
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_COMBO_BOX:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_MATH:
    case ATSPI_ROLE_SUPERSCRIPT:
    case ATSPI_ROLE_SUBSCRIPT:
    case ATSPI_ROLE_MARK:
    case ATSPI_ROLE_CONTENT_DELETION:
    case ATSPI_ROLE_CONTENT_INSERTION:
        return false;
    default:
        return true;
    }
}

// One part of a text as a reader sees it: a run of the text's own
// characters, the text of the object at a mark (a block, set apart on lines
// of its own, or inline), or a mark whose object could not be read.
struct ShownPart {
    enum class Kind { Run, Block, Inline, Mark };
    Kind kind = Kind::Run;
    std::u16string text;
    // What the part counts against a bound: a mark at least one unit.
    std::size_t weight() const { return kind == Kind::Run ? text.size() : std::max<std::size_t>(text.size(), 1); }
};

// The parts in order as a reader sees them. `center_at`, when given,
// receives where the text of part `center` begins.
std::u16string join_parts(const std::vector<ShownPart>& parts, std::size_t center = kWhole,
                          std::size_t* center_at = nullptr) {
    using K = ShownPart::Kind;
    std::u16string out;
    bool break_due = false;
    auto apart = [&] {
        if (!out.empty() && out.back() != u'\n') out.push_back(u'\n');
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const ShownPart& p = parts[i];
        const bool starts_line = !p.text.empty() && p.text.front() == u'\n';
        if (p.kind == K::Block || ((p.kind == K::Run || p.kind == K::Inline) && break_due && !p.text.empty() && !starts_line))
            apart();
        if (i == center && center_at) *center_at = out.size();
        out += p.text;
        if (p.kind == K::Block) {
            break_due = true;
        } else if (p.kind == K::Inline || (p.kind == K::Run && !p.text.empty())) {
            break_due = false;
        }
    }
    return out;
}

// A text split at its marks, in order: runs of its own characters (empty
// ones too: between two marks and at the ends) and the marks between them.
struct TextItem {
    bool mark = false;
    std::size_t begin = 0, end = 0;  // UTF-16 units
    gint scalar = 0;                 // a mark's offset in code points, as the bus counts
    std::size_t ordinal = 0;         // a mark's place among the text's marks
};

std::vector<TextItem> items_of(const std::u16string& text) {
    std::vector<TextItem> out;
    std::size_t run = 0, ordinal = 0;
    gint scalar = 0;
    for (std::size_t i = 0; i < text.size(); ++i, ++scalar) {
        const char16_t u = text[i];
        if (u == u'\uFFFC') {
            out.push_back({false, run, i, 0, 0});
            out.push_back({true, i, i + 1, scalar, ordinal++});
            run = i + 1;
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            ++i;
        }
    }
    out.push_back({false, run, text.size(), 0, 0});
    return out;
}

// The objects of one text's marks, looked up one at a time (owned
// references): the hyperlink at a mark's offset, or where there is none,
// the text's children in order, text leaves aside.
class MarkObjects {
public:
    explicit MarkObjects(AtspiAccessible* a) : a_(a), links_(atspi_accessible_get_hypertext_iface(a)) {}
    ~MarkObjects() {
        if (links_) g_object_unref(links_);
        for (AtspiAccessible* c : children_) g_object_unref(c);
    }
    MarkObjects(const MarkObjects&) = delete;
    MarkObjects& operator=(const MarkObjects&) = delete;

    AtspiAccessible* at(const TextItem& mark, ShownBudget& budget) {
        if (budget.objects <= 0) return nullptr;
        --budget.objects;
        if (links_) {
            const gint i = atspi_hypertext_get_link_index(links_, mark.scalar, nullptr);
            if (AtspiHyperlink* link = i >= 0 ? atspi_hypertext_get_link(links_, i, nullptr) : nullptr) {
                AtspiAccessible* obj = atspi_hyperlink_get_object(link, 0, nullptr);
                g_object_unref(link);
                if (obj) return obj;
            }
        }
        if (count_ < 0) count_ = std::max(atspi_accessible_get_child_count(a_, nullptr), 0);
        while (children_.size() <= mark.ordinal && next_ < count_ && budget.objects > 0) {
            --budget.objects;
            AtspiAccessible* c = atspi_accessible_get_child_at_index(a_, next_++, nullptr);
            if (!c) continue;
            if (atspi_accessible_get_role(c, nullptr) == ATSPI_ROLE_STATIC) {
                g_object_unref(c);
                continue;
            }
            children_.push_back(c);
        }
        if (mark.ordinal >= children_.size()) return nullptr;
        return ATSPI_ACCESSIBLE(g_object_ref(children_[mark.ordinal]));
    }

private:
    AtspiAccessible* a_;
    AtspiHypertext* links_;
    gint count_ = -1;
    gint next_ = 0;
    std::vector<AtspiAccessible*> children_;
};

enum class Edge { Start, End };

std::u16string edge_text(AtspiAccessible* a, std::u16string text, Edge edge, std::size_t want, ShownBudget& budget,
                         int depth);

// One item of `text` as a reader sees it: a run, or the object at a mark
// read whole, or from its start or end (`edge`) until `want` units. `got`:
// the units gathered so far beside it, held to the budget's length.
ShownPart item_part(const std::u16string& text, const TextItem& item, MarkObjects& objects, Edge edge,
                    std::size_t want, std::size_t got, ShownBudget& budget, int depth) {
    using K = ShownPart::Kind;
    if (!item.mark) return {K::Run, text.substr(item.begin, item.end - item.begin)};
    ShownPart part{K::Mark, u"\uFFFC"};
    if (got >= budget.units) return part;
    AtspiAccessible* obj = objects.at(item, budget);
    if (!obj) return part;
    std::optional<std::u16string> inner;
    if (AtspiText* t = atspi_accessible_get_text_iface(obj)) {
        inner = full_text(t, nullptr);
        g_object_unref(t);
    }
    if (inner) inner = edge_text(obj, std::move(*inner), edge, want, budget, depth + 1);
    if (inner && got + inner->size() <= budget.units) {
        part = {block_role(atspi_accessible_get_role(obj, nullptr)) ? K::Block : K::Inline, std::move(*inner)};
    }
    g_object_unref(obj);
    return part;
}

// The text of `a` (its own text `text`) as a reader sees it: whole
// (`want` kWhole), or its items from the start or the end (`edge`) until
// `want` units are gathered, each item whole or itself cut the same way.
std::u16string edge_text(AtspiAccessible* a, std::u16string text, Edge edge, std::size_t want, ShownBudget& budget,
                         int depth) {
    if (text.find(u'\uFFFC') == std::u16string::npos || depth >= kMaxShownDepth) return text;
    const std::vector<TextItem> items = items_of(text);
    MarkObjects objects(a);
    std::vector<ShownPart> parts;
    std::size_t got = 0;
    for (std::size_t k = 0; k < items.size() && got < want; ++k) {
        const TextItem& item = items[edge == Edge::Start ? k : items.size() - 1 - k];
        parts.push_back(item_part(text, item, objects, edge, want - got, got, budget, depth));
        got += parts.back().weight();
    }
    if (edge == Edge::End) std::ranges::reverse(parts);
    return join_parts(parts);
}

bool has_selection(AtspiText* t) {
    if (atspi_text_get_n_selections(t, nullptr) <= 0) return false;
    AtspiRange* r = atspi_text_get_selection(t, 0, nullptr);
    const bool some = r && r->start_offset != r->end_offset;
    g_free(r);
    return some;
}

// The blocks around the caret of a rich-text field `root` whose own text
// `text` holds object marks (see `Backend::shown_text`). The caret is
// followed down through the objects that hold it, to the run of text it
// stands in; from there, level by level up to the field, the items before
// it are read until `before` units of theirs are gathered and the items
// after it until `after` units are. The caret's run is read whole and
// counts for neither, so that what a paste puts into it never moves the
// ends of the text read. A mark whose object holds the caret but cannot be
// read ends the way down: the caret then stands before that mark.
ShownText shown_near_caret(AtspiAccessible* root, AtspiText* root_text, std::u16string text, std::size_t before,
                           std::size_t after) {
    using K = ShownPart::Kind;
    ShownBudget budget;
    gint caret = atspi_text_get_caret_offset(root_text, nullptr);
    if (caret < 0) return {edge_text(root, std::move(text), Edge::Start, kWhole, budget, 0), false, std::nullopt};
    bool selected = has_selection(root_text);

    struct Level {
        AtspiAccessible* obj;  // owned
        std::u16string text;
        std::vector<TextItem> items;
        std::unique_ptr<MarkObjects> objects;
        std::size_t center = 0;  // the item that holds the caret
    };
    std::vector<Level> path;
    path.push_back({ATSPI_ACCESSIBLE(g_object_ref(root)), std::move(text), {}, nullptr, 0});
    std::size_t caret_unit = 0;  // into the caret's run
    for (;;) {
        Level& level = path.back();
        level.items = items_of(level.text);
        level.objects = std::make_unique<MarkObjects>(level.obj);
        const std::size_t at = textunits::units_before(level.text, static_cast<std::size_t>(caret));
        std::size_t run = 0;
        std::optional<std::size_t> mark;
        for (std::size_t k = 0; k < level.items.size(); ++k) {
            const TextItem& item = level.items[k];
            if (item.mark && item.begin == at) mark = k;
            if (!item.mark && item.begin <= at && at <= item.end) {
                run = k;
                if (at < item.end || k + 1 == level.items.size() || level.items[k + 1].begin != at) break;
            }
        }
        AtspiAccessible* holder = nullptr;
        std::optional<std::u16string> inner;
        gint inner_caret = -1;
        if (mark && static_cast<int>(path.size()) < kMaxShownDepth) {
            holder = level.objects->at(level.items[*mark], budget);
            if (AtspiText* t = holder ? atspi_accessible_get_text_iface(holder) : nullptr) {
                inner_caret = atspi_text_get_caret_offset(t, nullptr);
                if (inner_caret >= 0) {
                    inner = full_text(t, nullptr);
                    if (inner) selected = selected || has_selection(t);
                }
                g_object_unref(t);
            }
        }
        if (inner) {
            level.center = *mark;
            path.push_back({holder, std::move(*inner), {}, nullptr, 0});
            caret = inner_caret;
            continue;
        }
        if (holder) g_object_unref(holder);
        level.center = run;
        caret_unit = at - level.items[run].begin;
        break;
    }

    const Level& deepest = path.back();
    const TextItem& run = deepest.items[deepest.center];
    ShownPart center{K::Run, deepest.text.substr(run.begin, run.end - run.begin)};
    std::size_t caret_at = caret_unit;
    std::size_t left = before, right = after;
    for (std::size_t depth = path.size(); depth-- > 0;) {
        Level& level = path[depth];
        std::vector<ShownPart> parts;
        std::size_t got = 0;
        for (std::size_t k = level.center; k-- > 0 && left > 0;) {
            parts.push_back(item_part(level.text, level.items[k], *level.objects, Edge::End, left, got, budget,
                                      static_cast<int>(depth)));
            got += parts.back().weight();
            left -= std::min(left, parts.back().weight());
        }
        std::ranges::reverse(parts);
        const std::size_t at = parts.size();
        parts.push_back(std::move(center));
        for (std::size_t k = level.center + 1; k < level.items.size() && right > 0; ++k) {
            parts.push_back(item_part(level.text, level.items[k], *level.objects, Edge::Start, right, got, budget,
                                      static_cast<int>(depth)));
            got += parts.back().weight();
            right -= std::min(right, parts.back().weight());
        }
        std::size_t center_at = 0;
        std::u16string joined = join_parts(parts, at, &center_at);
        caret_at += center_at;
        const K kind = depth > 0 && !block_role(atspi_accessible_get_role(level.obj, nullptr)) ? K::Inline : K::Block;
        center = {kind, std::move(joined)};
    }
    for (Level& level : path) {
        level.objects.reset();
        g_object_unref(level.obj);
    }
    return {std::move(center.text), false, selected ? std::nullopt : std::optional<int64_t>(caret_at)};
}

// What a container's text needs to know of a child: its role, for a label
// how many children it has, for static text its name.
struct ChildInfo {
    AtspiRole role = ATSPI_ROLE_INVALID;
    int child_count = 0;
    std::u16string name;
};

// One child of a node of the walk: a child object (its index among the
// element's children) or a run of the element's text.
struct ChildEntry {
    static constexpr std::size_t kRun = static_cast<std::size_t>(-1);
    std::size_t child = kRun;
    std::string run;
};

// A node's children in order, and whether they stop short: a child whose
// info was not given stands where they stop.
struct Arrangement {
    std::vector<ChildEntry> entries;
    bool cut = false;
};

// A child object of a container and the number of U+FFFC marks it stands
// for in the container's text: one, except for a label, whose own text a web
// page writes into its container's text and whose marks are those of the
// controls inside it (none for a bare label).
struct ChildObject {
    std::size_t child = 0;
    int marks = 1;
};

// The text runs of a container (its text split at U+FFFC, the mark of an
// embedded child object) as static-text nodes, in order between the child
// objects; empty runs are left out, children without a mark come before the
// next marked one, and children beyond the marks follow at the end. When
// `cut`, more objects follow `objects` unknown: the entries stop where the
// first of them would come.
std::vector<ChildEntry> interleave_runs(const std::u16string& text, const std::vector<ChildObject>& objects, bool cut) {
    std::vector<ChildEntry> out;
    std::size_t next = 0;
    int skip = 0;  // marks still covered by the last child placed
    std::u16string run;
    auto flush = [&] {
        if (!run.empty()) out.push_back(ChildEntry{ChildEntry::kRun, textunits::to_utf8(run)});
        run.clear();
    };
    for (char16_t u : text) {
        if (u != u'\uFFFC') {
            run.push_back(u);
            continue;
        }
        flush();
        if (skip > 0) {
            --skip;
            continue;
        }
        while (next < objects.size() && objects[next].marks == 0) out.push_back(ChildEntry{objects[next++].child, {}});
        if (next < objects.size()) {
            skip = objects[next].marks - 1;
            out.push_back(ChildEntry{objects[next++].child, {}});
        } else if (cut) {
            return out;
        }
    }
    flush();
    for (; next < objects.size(); ++next) out.push_back(ChildEntry{objects[next].child, {}});
    return out;
}

// Whether a label's text `own` (with the marks of the controls inside it)
// is already in its parent's text: WebKit writes the text of a page's
// labels into the container's text, Chromium only a mark for the label.
template <class ParentText>
bool label_text_in_parent(std::u16string own, ParentText parent_text) {
    std::erase(own, u'\uFFFC');
    const auto first = own.find_first_not_of(u" \t\n\u00A0");
    if (first == std::u16string::npos) return true;  // nothing of its own to keep
    own = own.substr(first, own.find_last_not_of(u" \t\n\u00A0") + 1 - first);
    const std::optional<std::u16string> parent = parent_text();
    return parent && parent->find(own) != std::u16string::npos;
}

// The children of an element with its text `text` and `children` child
// objects, as the walk shows them, and the node's value settled with them
// (`n` holds the element's attributes). A container's text is split into
// runs between its child objects; a field or a static text keeps its text
// as its value and its objects as children. `info` tells of the first
// children (all of them, or fewer: the arrangement then stops where an
// unknown child would come); it is needed only when the element has text.
// `parent_text` gives the text of the element's parent (asked of labels).
template <class ParentText>
Arrangement arrange(NodeAttributes& n, AtspiRole r, std::u16string text, std::size_t children,
                    const std::vector<ChildInfo>& info, ParentText parent_text) {
    Arrangement out;
    std::vector<ChildObject> objects;
    for (std::size_t i = 0; i < children; ++i) {
        int marks = 1;
        if (!text.empty()) {
            if (i >= info.size()) {
                out.cut = true;
                break;
            }
            const ChildInfo& c = info[i];
            if (c.role == ATSPI_ROLE_LABEL) {
                marks = std::max(c.child_count, 0);
            } else if (c.role == ATSPI_ROLE_STATIC && !c.name.empty() && text.find(c.name) != std::u16string::npos) {
                // Chromium's text leaf: its text is the container's own,
                // written there without a mark; the runs show it once.
                continue;
            }
        }
        objects.push_back({i, marks});
    }
    if (r == ATSPI_ROLE_LABEL && label_text_in_parent(text, parent_text)) {
        // Its text is already in the container's runs.
        n.value.reset();
        text.clear();
    }
    const bool field = n.role == "AXTextField" || n.role == "AXTextArea" || n.role == "AXComboBox";
    if (n.role == "AXStaticText" && text.find(u'\uFFFC') != std::u16string::npos) {
        // A label around a control: its readable text without the marks.
        std::erase(text, u'\uFFFC');
        n.value = textunits::to_utf8(text);
    }
    if (field || n.role == "AXStaticText" || text.empty()) {
        for (const auto& o : objects) out.entries.push_back(ChildEntry{o.child, {}});
    } else {
        // The text lives on in the runs; a container has no value of its own.
        out.entries = interleave_runs(text, objects, out.cut);
        n.value.reset();
    }
    return out;
}

// The whole text of the parent of `a`, when it has one.
std::optional<std::u16string> parent_text_of(AtspiAccessible* a) {
    AtspiAccessible* parent = atspi_accessible_get_parent(a, nullptr);
    if (!parent) return std::nullopt;
    std::optional<std::u16string> out;
    if (AtspiText* t = atspi_accessible_get_text_iface(parent)) {
        out = full_text(t, nullptr);
        g_object_unref(t);
    }
    g_object_unref(parent);
    return out;
}

AtspiAccessible* top_window(AtspiAccessible* a) {  // owned reference or null
    AtspiAccessible* cur = ATSPI_ACCESSIBLE(g_object_ref(a));
    for (int i = 0; i < 128 && cur; ++i) {
        AtspiAccessible* parent = atspi_accessible_get_parent(cur, nullptr);
        if (!parent) break;
        const AtspiRole r = atspi_accessible_get_role(parent, nullptr);
        if (r == ATSPI_ROLE_APPLICATION || r == ATSPI_ROLE_DESKTOP_FRAME) {
            g_object_unref(parent);
            return cur;
        }
        g_object_unref(cur);
        cur = parent;
    }
    if (cur) g_object_unref(cur);
    return nullptr;
}

// The element found focused last time, while nothing says the focus has
// moved since (see `Confirmed`): two state reads, where finding the focus
// again walks a window (GTK 4, which answers no Collection query, some
// hundred calls each time). `in_active`: only when its window was active
// then and still is (an application whose window never says it is active
// may keep its element's focused state after another took the focus).
// Borrowed reference, or null.
AtspiAccessible* still_focused(AtspiThread& t, bool in_active) {
    const auto& c = t.confirmed;
    if (!c.element || c.events != t.focus_events || (in_active && !c.window_active)) return nullptr;
    if (!has_state(c.element, ATSPI_STATE_FOCUSED)) return nullptr;
    if (c.window && has_state(c.window, ATSPI_STATE_ACTIVE) != c.window_active) return nullptr;
    return c.element;
}

// The desktop's focused element looked up whole (owned reference or null),
// kept as the one confirmed: the element found in a window, else the one
// focus events named last.
AtspiAccessible* find_focus(AtspiThread& t) {
    t.forget_confirmed();
    const uint64_t events = t.focus_events;
    t.wake_applications();
    AtspiAccessible* window = nullptr;
    AtspiAccessible* found = desktop_focus(t, &window);
    if (!found && t.last_focus && !t.is_client(t.last_focus) && has_state(t.last_focus, ATSPI_STATE_FOCUSED)) {
        found = ATSPI_ACCESSIBLE(g_object_ref(t.last_focus));
    }
    if (!found) return nullptr;
    auto& c = t.confirmed;
    c.element = ATSPI_ACCESSIBLE(g_object_ref(found));
    c.window = window ? window : top_window(found);
    c.window_active = c.window && has_state(c.window, ATSPI_STATE_ACTIVE);
    c.events = events;
    return found;
}

// The desktop's focused element: the one confirmed while it stands, else
// looked up whole (owned reference or null).
AtspiAccessible* current_focus(AtspiThread& t) {
    if (AtspiAccessible* known = still_focused(t, true)) return ATSPI_ACCESSIBLE(g_object_ref(known));
    return find_focus(t);
}

// Whether `a` holds the desktop's focus: yes while it is the element
// confirmed, no while another one in an active window is; else the focus
// is looked up whole.
Result<bool> element_focused(AtspiThread& t, AtspiAccessible* a) {
    if (AtspiAccessible* known = still_focused(t, false)) {
        if (same_object(known, a)) return true;
        if (t.confirmed.window_active) return false;
    }
    AtspiAccessible* found = find_focus(t);
    if (!found) return std::unexpected(AxError::NoValue);
    const bool yes = same_object(found, a);
    g_object_unref(found);
    return yes;
}

// ---- The tree walk with its questions asked ahead ---------------------------
//
// Read one element at a time through the library, a walk waits for about
// nine bus round trips per element. The walk below asks the bus directly,
// level by level: every question about every element of a level goes out
// before the first answer is read; the few questions that depend on an
// answer (the text of an element that has the Text interface, a link's
// address, a page's address) go out as soon as that answer is read. The
// answers are fed to the same mapping as `read_node`'s (`attributes_of`,
// `arrange`), so the nodes come out as that walk gives them.

using WalkClock = std::chrono::steady_clock;
constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
constexpr const char* kAccessibleIface = "org.a11y.atspi.Accessible";
constexpr const char* kNullPath = "/org/a11y/atspi/null";

struct ObjectRef {
    std::string bus, path;
};

// An element the walk asks about, and what its answers said.
struct Asked {
    ObjectRef ref;
    bool always = false;  // asked whatever the time (the walk's root)
    ElementFacts facts;
    std::vector<ObjectRef> children;  // null references left out
    int child_count = -1;             // as it answered, null references included (-1: unknown)
    bool readable = false;            // it told its role: it can be read
    bool answered = false;            // every answer came (false: not asked, or the deadline came first)
    // While its answers come:
    int waiting = 0;
    bool late = false;
    bool listed = false;  // it answered the list of its children
    int listed_count = 0;
    bool one_by_one = false;  // its children asked one at a time
    std::vector<std::optional<ObjectRef>> slots;  // children asked one by one
};

// Reads of the answers' values.
bool read_string(DBusMessageIter* it, std::string& out) {
    const int type = dbus_message_iter_get_arg_type(it);
    if (type == DBUS_TYPE_VARIANT) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(it, &inner);
        return read_string(&inner, out);
    }
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return false;
    const char* s = nullptr;
    dbus_message_iter_get_basic(it, &s);
    out = s ? s : "";
    return true;
}

std::optional<ObjectRef> read_ref(DBusMessageIter* it) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
    DBusMessageIter s;
    dbus_message_iter_recurse(it, &s);
    ObjectRef ref;
    if (!read_string(&s, ref.bus) || !dbus_message_iter_next(&s) || !read_string(&s, ref.path)) return std::nullopt;
    return ref;
}

template <class Each>
void each_in_array(DBusMessageIter* it, Each each) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return;
    DBusMessageIter a;
    dbus_message_iter_recurse(it, &a);
    while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
        each(&a);
        dbus_message_iter_next(&a);
    }
}

std::unordered_map<std::string, std::string> read_string_map(DBusMessageIter* it) {
    std::unordered_map<std::string, std::string> out;
    each_in_array(it, [&](DBusMessageIter* entry) {
        if (dbus_message_iter_get_arg_type(entry) != DBUS_TYPE_DICT_ENTRY) return;
        DBusMessageIter kv;
        dbus_message_iter_recurse(entry, &kv);
        std::string key, value;
        if (read_string(&kv, key) && dbus_message_iter_next(&kv) && read_string(&kv, value)) {
            out[std::move(key)] = std::move(value);
        }
    });
    return out;
}

// Sends the questions about the walk's elements on the accessibility bus
// without waiting, and reads the answers in the order the questions went.
class Asker {
public:
    Asker(DBusConnection* bus, std::vector<Asked>& items, WalkClock::time_point deadline)
        : bus_(bus), items_(items), deadline_(deadline) {}
    ~Asker() { drain(); }

    // Asks everything about `which` (indices of `items`) and waits for the
    // answers, `kBatch` elements at a time; elements still left when the
    // deadline passes are not asked (those asked always are).
    void ask(const std::vector<std::size_t>& which) {
        std::size_t i = 0;
        while (i < which.size()) {
            const std::size_t end = std::min(which.size(), i + kBatch);
            for (; i < end; ++i) first_questions(which[i]);
            drain();
            if (WalkClock::now() >= deadline_) break;
        }
        for (; i < which.size(); ++i) {
            Asked& a = items_[which[i]];
            if (!a.always) continue;
            first_questions(which[i]);
            drain();
        }
    }

private:
    // How many elements' questions go out before their answers are read
    // (the deadline is looked at in between). A question may wait for its
    // answer until the deadline; one about the root, which is read whatever
    // the time, `kRootTimeoutMs`.
    static constexpr std::size_t kBatch = 256;
    static constexpr int kRootTimeoutMs = 1000;

    enum class Q {
        Role,
        State,
        Name,
        Description,
        Attributes,
        Children,
        Interfaces,
        Text,
        Uri,
        Document,
        Count,
        ChildAt,
    };
    struct Call {
        DBusPendingCall* pending = nullptr;
        std::size_t item = 0;
        Q q = Q::Role;
        int index = 0;
    };

    void first_questions(std::size_t item) {
        const Asked& a = items_[item];
        if (!dbus_validate_bus_name(a.ref.bus.c_str(), nullptr) || !dbus_validate_path(a.ref.path.c_str(), nullptr)) {
            items_[item].answered = true;  // no such element: it reads as nothing
            return;
        }
        ask(item, Q::Role, kAccessibleIface, "GetRole");
        ask(item, Q::State, kAccessibleIface, "GetState");
        ask_property(item, Q::Name, "Name");
        ask_property(item, Q::Description, "Description");
        ask(item, Q::Attributes, kAccessibleIface, "GetAttributes");
        ask(item, Q::Children, kAccessibleIface, "GetChildren");
        ask_property(item, Q::Count, "ChildCount");
        ask(item, Q::Interfaces, kAccessibleIface, "GetInterfaces");
        settle(items_[item]);
    }

    // Sends one question; `args` appends its arguments.
    template <class Args>
    void ask(std::size_t item, Q q, const char* iface, const char* method, Args args, int index = 0) {
        Asked& a = items_[item];
        int timeout = kRootTimeoutMs;
        if (!a.always) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - WalkClock::now()).count();
            if (left <= 0) {
                a.late = true;
                return;
            }
            timeout = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
        }
        DBusMessage* m = dbus_message_new_method_call(a.ref.bus.c_str(), a.ref.path.c_str(), iface, method);
        if (!m) return;
        args(m);
        Call c{nullptr, item, q, index};
        if (!dbus_connection_send_with_reply(bus_, m, &c.pending, timeout)) c.pending = nullptr;
        dbus_message_unref(m);
        ++a.waiting;
        calls_.push_back(c);  // a question that could not go out is answered as an error
    }
    void ask(std::size_t item, Q q, const char* iface, const char* method) {
        ask(item, q, iface, method, [](DBusMessage*) {});
    }
    void ask_property(std::size_t item, Q q, const char* name) {
        ask(item, q, "org.freedesktop.DBus.Properties", "Get", [name](DBusMessage* m) {
            const char* iface = kAccessibleIface;
            dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        });
    }
    void ask_int(std::size_t item, Q q, const char* iface, const char* method, std::initializer_list<dbus_int32_t> ints,
                 int index = 0) {
        std::vector<dbus_int32_t> values(ints);
        ask(
            item, q, iface, method,
            [&values](DBusMessage* m) {
                DBusMessageIter it;
                dbus_message_iter_init_append(m, &it);
                for (dbus_int32_t& v : values) dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v);
            },
            index);
    }

    void drain() {
        while (!calls_.empty()) {
            const Call c = calls_.front();
            calls_.pop_front();
            DBusMessage* reply = nullptr;
            if (c.pending) {
                dbus_pending_call_block(c.pending);
                reply = dbus_pending_call_steal_reply(c.pending);
                dbus_pending_call_unref(c.pending);
            }
            take(c, reply);
            if (reply) dbus_message_unref(reply);
        }
    }

    // The element's answers are all in: it is answered unless the deadline
    // cut one off.
    void settle(Asked& a) {
        if (a.waiting > 0) return;
        if (a.one_by_one) {
            a.children.clear();
            for (auto& s : a.slots) {
                if (s && s->path != kNullPath) a.children.push_back(std::move(*s));
            }
            a.slots.clear();
        }
        a.answered = !a.late;
    }

    void take(const Call& c, DBusMessage* reply) {
        Asked& a = items_[c.item];
        --a.waiting;
        const bool error = !reply || dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR;
        if (error && reply && !a.always) {
            // No answer by the deadline: what the element holds is not known.
            const char* name = dbus_message_get_error_name(reply);
            if (name && std::strcmp(name, DBUS_ERROR_NO_REPLY) == 0) a.late = true;
        }
        DBusMessageIter it;
        const bool args = !error && dbus_message_iter_init(reply, &it);
        switch (c.q) {
        case Q::Role:
            if (args && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
                dbus_uint32_t role = 0;
                dbus_message_iter_get_basic(&it, &role);
                a.facts.role = static_cast<AtspiRole>(role);
                a.readable = true;
            }
            break;
        case Q::State:
            if (args) {
                int word = 0;
                each_in_array(&it, [&](DBusMessageIter* v) {
                    if (dbus_message_iter_get_arg_type(v) != DBUS_TYPE_UINT32 || word > 1) return;
                    dbus_uint32_t bits = 0;
                    dbus_message_iter_get_basic(v, &bits);
                    a.facts.states |= uint64_t{bits} << (32 * word++);
                });
            }
            break;
        case Q::Name:
            if (args) read_string(&it, a.facts.name);
            break;
        case Q::Description:
            if (args) read_string(&it, a.facts.description);
            break;
        case Q::Attributes:
            if (args) a.facts.attributes = read_string_map(&it);
            break;
        case Q::Children:
            if (args) {
                a.listed = true;
                each_in_array(&it, [&](DBusMessageIter* v) {
                    ++a.listed_count;
                    if (auto ref = read_ref(v); ref && ref->path != kNullPath) a.children.push_back(std::move(*ref));
                });
            }
            break;
        case Q::Interfaces:
            if (args && a.readable) {
                bool text = false, link = false, document = false;
                each_in_array(&it, [&](DBusMessageIter* v) {
                    std::string name;
                    if (!read_string(v, name)) return;
                    text = text || name == "org.a11y.atspi.Text";
                    link = link || name == "org.a11y.atspi.Hyperlink";
                    document = document || name == "org.a11y.atspi.Document";
                });
                // The questions that depend on the answers so far (the
                // role and states came before this one).
                if (text) ask_int(c.item, Q::Text, "org.a11y.atspi.Text", "GetText", {0, -1});
                if (link && a.facts.role == ATSPI_ROLE_LINK) {
                    ask_int(c.item, Q::Uri, "org.a11y.atspi.Hyperlink", "GetURI", {0});
                }
                if (document && role_name(a.facts.role, a.facts.states) == "AXWebArea") {
                    ask(c.item, Q::Document, "org.a11y.atspi.Document", "GetAttributes");
                }
            }
            break;
        case Q::Text:
            if (args) {
                std::string text;
                if (read_string(&it, text)) a.facts.text = textunits::to_utf16(text);
            }
            break;
        case Q::Uri:
            if (args) {
                std::string uri;
                if (read_string(&it, uri)) a.facts.link_uri = std::move(uri);
            }
            break;
        case Q::Document:
            if (args) {
                const auto attrs = read_string_map(&it);
                a.facts.document_url = document_url_in([&](const char* key) -> const char* {
                    auto found = attrs.find(key);
                    return found == attrs.end() ? nullptr : found->second.c_str();
                });
            }
            break;
        case Q::Count: {
            // The count stands, as for the library: a list that does not
            // match it (a socket lists none of the tree it embeds) is asked
            // again one child at a time.
            dbus_int32_t n = -1;
            DBusMessageIter v;
            if (args && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
                dbus_message_iter_recurse(&it, &v);
                if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&v, &n);
            }
            a.child_count = n;
            if (n >= 0 && a.readable && (!a.listed || a.listed_count != n)) {
                a.one_by_one = true;
                a.slots.assign(static_cast<std::size_t>(n), std::nullopt);
                for (dbus_int32_t i = 0; i < n; ++i) {
                    ask_int(c.item, Q::ChildAt, kAccessibleIface, "GetChildAtIndex", {i}, i);
                }
            }
            break;
        }
        case Q::ChildAt:
            if (args && c.index >= 0 && static_cast<std::size_t>(c.index) < a.slots.size()) {
                a.slots[static_cast<std::size_t>(c.index)] = read_ref(&it);
            }
            break;
        }
        settle(a);
    }

    DBusConnection* bus_;
    std::vector<Asked>& items_;
    WalkClock::time_point deadline_;
    std::deque<Call> calls_;
};

// A node of the tree being walked: an element asked about, or a run of its
// parent's text.
struct Placed {
    std::size_t item = kNoIndex;  // kNoIndex: a text run
    std::string run;
    std::size_t depth = 0;
    std::size_t parent = kNoIndex;
    std::vector<std::size_t> kids;  // nodes
    std::vector<std::size_t> asked;  // per child reference, the element asked (kNoIndex: not asked)
    NodeAttributes attributes;       // once arranged
};

// The walk of `root` level by level. Which elements it reads and how it
// marks the tree truncated is what the node-by-node walk (depth first,
// `max_nodes` elements in pre-order) does: a level asks only about the
// children that may still come among the first `max_nodes` nodes in
// pre-order — a child goes unasked once as many nodes as the budget holds
// are sure to come before it — and the finished tree is cut in pre-order.
// The deadline is looked at between batches of questions: once it has
// passed nothing more is asked, and what was read stays.
WalkedTree walk_asking_ahead(AtspiThread& t, AtspiAccessible* root, const WalkBudget& budget,
                             AtspiAccessible* focus) {
    const std::size_t cap = std::max<std::size_t>(budget.max_nodes, 1);
    const AtspiObject* r = ATSPI_OBJECT(root);
    std::vector<Asked> items(1);
    items[0].ref = {r->app && r->app->bus_name ? r->app->bus_name : "", r->path ? r->path : ""};
    items[0].always = true;
    ObjectRef focused;
    if (focus) {
        const AtspiObject* f = ATSPI_OBJECT(focus);
        if (f->app && f->app->bus_name && f->path) focused = {f->app->bus_name, f->path};
    }
    Asker asker(atspi_get_a11y_bus(), items, budget.deadline);
    asker.ask({0});

    std::vector<Placed> nodes(1);
    nodes[0].item = 0;
    bool truncated = false;
    std::vector<std::size_t> open;  // the last level's readable elements, in pre-order
    if (items[0].readable) open.push_back(0);

    auto text_of = [&](std::size_t node) -> const std::u16string* {
        if (node == kNoIndex || nodes[node].item == kNoIndex) return nullptr;
        const auto& text = items[nodes[node].item].facts.text;
        return text ? &*text : nullptr;
    };
    // Settles a node's attributes and children from what its children
    // told; the children to come are the nodes of the next level.
    auto arrange_node = [&](std::size_t p, std::vector<std::size_t>* next, std::size_t reach) {
        const Asked& a = items[nodes[p].item];
        std::vector<ChildInfo> info;
        for (std::size_t j = 0; j < nodes[p].asked.size(); ++j) {
            const std::size_t k = nodes[p].asked[j];
            if (k == kNoIndex || !items[k].answered) break;
            const Asked& c = items[k];
            info.push_back({c.readable ? c.facts.role : ATSPI_ROLE_INVALID, c.readable ? c.child_count : -1,
                            textunits::to_utf16(c.facts.name)});
        }
        NodeAttributes n = attributes_of(a.facts);
        const Arrangement arranged =
            arrange(n, a.facts.role, a.facts.text.value_or(u""), a.children.size(), info,
                    [&]() -> std::optional<std::u16string> {
                        const auto* pt = text_of(nodes[p].parent);
                        return pt ? std::optional<std::u16string>(*pt) : std::nullopt;
                    });
        nodes[p].attributes = std::move(n);
        if (arranged.cut) truncated = true;
        if (nodes[p].depth >= budget.max_depth || !next) {
            if (!arranged.entries.empty()) truncated = true;
            return;
        }
        for (const ChildEntry& entry : arranged.entries) {
            Placed child;
            child.depth = nodes[p].depth + 1;
            child.parent = p;
            if (entry.child == ChildEntry::kRun) {
                child.run = entry.run;
            } else {
                const std::size_t k = entry.child < nodes[p].asked.size() ? nodes[p].asked[entry.child] : kNoIndex;
                if (entry.child >= reach || k == kNoIndex || !items[k].answered) {
                    truncated = true;  // beyond the budget, or not answered in time
                    break;
                }
                child.item = k;
            }
            nodes.push_back(std::move(child));
            const std::size_t at = nodes.size() - 1;
            nodes[p].kids.push_back(at);
            if (nodes[at].item != kNoIndex && items[nodes[at].item].readable) next->push_back(at);
        }
    };

    while (!open.empty()) {
        if (WalkClock::now() >= budget.deadline) {
            // No time left: what the open elements would have held is cut.
            for (std::size_t p : open) arrange_node(p, nullptr, 0);
            break;
        }
        // Where each node stands in pre-order among the nodes known so far.
        std::vector<std::size_t> order(nodes.size(), kNoIndex);
        std::size_t known = 0;
        for (std::vector<std::size_t> stack{0}; !stack.empty();) {
            const std::size_t n = stack.back();
            stack.pop_back();
            order[n] = known++;
            for (auto it = nodes[n].kids.rbegin(); it != nodes[n].kids.rend(); ++it) stack.push_back(*it);
        }
        if (known > cap) truncated = true;

        std::vector<std::size_t> to_ask, reach(open.size(), 0);
        for (std::size_t i = 0; i < open.size(); ++i) {
            const std::size_t p = open[i];
            const std::vector<ObjectRef> refs = items[nodes[p].item].children;
            const auto* text = text_of(p);
            // With text the children sort among runs and may fold into
            // them: only the node's own place is sure.
            const bool has_text = text && !text->empty();
            std::size_t j = 0;
            if (nodes[p].depth < budget.max_depth) {
                while (j < refs.size() && order[p] + 1 + (has_text ? 0 : j) < cap) ++j;
            }
            reach[i] = j;
            // The children past the reach exist for sure without text; with
            // text, whether any of them shows is asked of them (unless the
            // walk is cut short anyway).
            bool probe = false;
            if (j < refs.size()) {
                if (!has_text) {
                    truncated = true;
                } else if (!truncated) {
                    probe = true;
                }
            }
            nodes[p].asked.assign(refs.size(), kNoIndex);
            for (std::size_t k = 0; k < (probe ? refs.size() : j); ++k) {
                Asked child;
                child.ref = refs[k];
                if (t.is_client_bus(child.ref.bus)) {
                    child.answered = true;  // never asked: it reads as nothing
                    items.push_back(std::move(child));
                } else {
                    items.push_back(std::move(child));
                    to_ask.push_back(items.size() - 1);
                }
                nodes[p].asked[k] = items.size() - 1;
            }
        }
        asker.ask(to_ask);

        std::vector<std::size_t> next;
        for (std::size_t i = 0; i < open.size(); ++i) arrange_node(open[i], &next, reach[i]);
        open = std::move(next);
    }

    // The tree in pre-order, cut after the budget's nodes.
    WalkedTree out;
    for (std::vector<std::size_t> stack{0}; !stack.empty();) {
        if (out.nodes.size() >= cap) {
            out.truncated = true;
            break;
        }
        const std::size_t n = stack.back();
        stack.pop_back();
        FlatNode flat;
        flat.depth = nodes[n].depth;
        if (nodes[n].item == kNoIndex) {
            flat.attributes.role = "AXStaticText";
            flat.attributes.value = nodes[n].run;
        } else if (const Asked& a = items[nodes[n].item]; a.readable) {
            flat.attributes = std::move(nodes[n].attributes);
            flat.focused = !focused.path.empty() && a.ref.bus == focused.bus && a.ref.path == focused.path;
        }
        if (flat.attributes.value) {
            *flat.attributes.value = textunits::truncate_scalars(*flat.attributes.value, budget.max_value_chars);
        }
        out.nodes.push_back(std::move(flat));
        for (auto it = nodes[n].kids.rbegin(); it != nodes[n].kids.rend(); ++it) stack.push_back(*it);
    }
    out.truncated = out.truncated || truncated;
    return out;
}

// Whether the element's toolkit gives boxes in window coordinates only:
// GTK 4 and later. Asked of its application (GTK 4 answers it there alone;
// the library keeps the answer).
bool window_coordinates_only(AtspiAccessible* a) {
    AtspiAccessible* app = atspi_accessible_get_application(a, nullptr);
    if (!app) return false;
    gchar* name = atspi_accessible_get_toolkit_name(app, nullptr);
    gchar* version =
        name && std::strcmp(name, "GTK") == 0 ? atspi_accessible_get_toolkit_version(app, nullptr) : nullptr;
    const bool yes = version && std::atoi(version) >= 4;
    g_free(name);
    g_free(version);
    g_object_unref(app);
    return yes;
}

// The box of a range of a text object (UTF-16 units) in `coords`. In
// screen coordinates the range's own box, or where a toolkit gives none the
// box around its first and last characters. In window coordinates only the
// characters' boxes: GTK 4.8 answers a range's box in window coordinates
// with values it never set.
Result<Rect> text_box(AtspiText* t, Range r, AtspiCoordType coords) {
    AxError ferr = AxError::CannotComplete;
    auto s = full_text(t, &ferr);
    if (!s) return std::unexpected(ferr);
    const auto len = static_cast<int64_t>(s->size());
    if (r.location < 0 || r.length < 0 || r.location > len || r.length > len - r.location) {
        return std::unexpected(AxError::IllegalArgument);
    }
    const auto start = static_cast<gint>(textunits::scalars_before(*s, static_cast<std::size_t>(r.location)));
    const auto end = static_cast<gint>(textunits::scalars_before(*s, static_cast<std::size_t>(r.location + r.length)));
    auto take = [](AtspiRect* a) {
        Rect out{static_cast<double>(a->x), static_cast<double>(a->y), static_cast<double>(a->width),
                 static_cast<double>(a->height)};
        g_free(a);
        return out;
    };
    // A box of all zeros is how a toolkit says it has none (WebKit at the
    // end of its text, or for an empty field; GTK 4 asked for screen
    // coordinates).
    auto none = [](const Rect& b) { return b.x == 0 && b.y == 0 && b.width <= 0 && b.height <= 0; };
    GError* err = nullptr;
    if (start == end) {
        // The caret's place: the front edge of the character there (GTK
        // gives the end of the text a box 0 wide).
        AtspiRect* a = atspi_text_get_character_extents(t, start, coords, &err);
        if (err) return std::unexpected(map_error(err));
        if (!a) return std::unexpected(AxError::NoValue);
        Rect b = take(a);
        if (none(b)) return std::unexpected(AxError::NoValue);
        b.width = 0;
        return b;
    }
    std::optional<Rect> whole;
    if (coords == ATSPI_COORD_TYPE_SCREEN) {
        AtspiRect* a = atspi_text_get_range_extents(t, start, end, coords, &err);
        if (err) return std::unexpected(map_error(err));
        if (!a) return std::unexpected(AxError::NoValue);
        whole = take(a);
        if (!none(*whole) && whole->width > 0 && whole->height > 0) return *whole;
    }
    // Some toolkits answer no box for a range: the box around its first and
    // last characters stands in.
    std::optional<Rect> joined;
    for (gint at : {start, end - 1}) {
        err = nullptr;
        AtspiRect* c = atspi_text_get_character_extents(t, at, coords, &err);
        if (err) {
            if (!whole) return std::unexpected(map_error(err));
            g_error_free(err);
        }
        if (!c) continue;
        const Rect cb = take(c);
        if (none(cb) || cb.width < 0 || cb.height <= 0) continue;
        joined = joined ? united(*joined, cb) : cb;
    }
    if (joined) return *joined;
    if (!whole || none(*whole)) return std::unexpected(AxError::NoValue);
    return *whole;
}

class AtspiBackend final : public Backend {
public:
    explicit AtspiBackend(int client_pid) : client_pid_(client_pid) {}

    bool trusted() override { return thread() != nullptr; }

    Result<Element> focused_element() override {
        auto t = thread();
        if (!t) return std::unexpected(AxError::APIDisabled);
        return t->call([t]() -> Result<Element> {
            if (AtspiAccessible* found = current_focus(*t)) return t->wrap(found);
            return std::unexpected(AxError::NoValue);
        });
    }

    Result<bool> has_focus(const Element& e) override {
        return on(e, [](AtspiThread& t, AtspiAccessible* a) -> Result<bool> { return element_focused(t, a); });
    }

    Result<FieldState> field_state(const Element& e, bool with_focus) override {
        return on(e, [&](AtspiThread& t, AtspiAccessible* a) -> Result<FieldState> {
            AtspiText* text = atspi_accessible_get_text_iface(a);
            if (!text) return std::unexpected(AxError::AttributeUnsupported);
            // A key the user just typed may land between the reads: the
            // text is read again after the selection, and the pair is kept
            // only when the text stood still around it.
            AxError err = AxError::CannotComplete;
            auto s = full_text(text, &err);
            FieldState out;
            for (int attempt = 0; s; ++attempt) {
                auto r = selection_units(text, *s);
                auto again = full_text(text, &err);
                if (!again || *again == *s || attempt == 2) {
                    out.selection = r ? std::optional<Range>(*r) : std::nullopt;
                    break;
                }
                s = std::move(again);
            }
            g_object_unref(text);
            if (!s) return std::unexpected(err);
            out.value = std::move(*s);
            if (with_focus) {
                if (auto f = element_focused(t, a)) out.focused = *f;
            }
            return out;
        });
    }

    Result<Element> application_focused_element(int pid) override {
        auto f = focused_element();
        if (!f) return f;
        auto p = pid_of(*f);
        if (!p || *p != pid) return std::unexpected(AxError::NoValue);
        return f;
    }

    Result<Element> application_focused_window(int pid) override {
        if (auto f = application_focused_element(pid)) return window_of(*f);
        auto t = thread();
        if (!t) return std::unexpected(AxError::APIDisabled);
        return t->call([t, pid]() -> Result<Element> {
            AtspiAccessible* desktop = atspi_get_desktop(0);
            if (!desktop) return std::unexpected(AxError::CannotComplete);
            AtspiAccessible* active = nullptr;
            AtspiAccessible* showing = nullptr;
            const gint n = atspi_accessible_get_child_count(desktop, nullptr);
            for (gint i = 0; i < n; ++i) {
                AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
                if (!app) continue;
                if (!t->is_client(app) &&
                    owning_pid(static_cast<int>(atspi_accessible_get_process_id(app, nullptr))) == pid) {
                    // The active window; an application in the background
                    // has none, and its first showing top-level window
                    // stands for it.
                    const gint w = atspi_accessible_get_child_count(app, nullptr);
                    for (gint k = 0; k < w && !active; ++k) {
                        AtspiAccessible* win = atspi_accessible_get_child_at_index(app, k, nullptr);
                        if (!win) continue;
                        if (has_state(win, ATSPI_STATE_ACTIVE)) {
                            active = win;
                            continue;
                        }
                        const AtspiRole r = atspi_accessible_get_role(win, nullptr);
                        const bool top = r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG;
                        if (!showing && top && has_state(win, ATSPI_STATE_SHOWING)) {
                            showing = win;
                        } else {
                            g_object_unref(win);
                        }
                    }
                }
                g_object_unref(app);
                if (active) break;
            }
            g_object_unref(desktop);
            if (active) {
                if (showing) g_object_unref(showing);
                return t->wrap(active);
            }
            if (showing) return t->wrap(showing);
            return std::unexpected(AxError::NoValue);
        });
    }

    Result<Element> window_of(const Element& e) override {
        return on(e, [](AtspiThread& t, AtspiAccessible* a) -> Result<Element> {
            if (AtspiAccessible* win = top_window(a)) return t.wrap(win);
            return std::unexpected(AxError::NoValue);
        });
    }

    Result<Element> parent(const Element& e) override {
        return on(e, [](AtspiThread& t, AtspiAccessible* a) -> Result<Element> {
            AtspiAccessible* parent = atspi_accessible_get_parent(a, nullptr);
            if (!parent) return std::unexpected(AxError::NoValue);
            const AtspiRole r = atspi_accessible_get_role(parent, nullptr);
            if (r == ATSPI_ROLE_APPLICATION || r == ATSPI_ROLE_DESKTOP_FRAME) {
                g_object_unref(parent);
                return std::unexpected(AxError::NoValue);
            }
            return t.wrap(parent);
        });
    }

    Result<int> pid_of(const Element& e) override {
        return on(e, [](AtspiThread&, AtspiAccessible* a) -> Result<int> {
            GError* err = nullptr;
            const guint pid = atspi_accessible_get_process_id(a, &err);
            if (err) return std::unexpected(map_error(err));
            return owning_pid(static_cast<int>(pid));
        });
    }

    Result<std::string> role(const Element& e) override {
        if (dynamic_cast<const AtspiTextRun*>(e.get())) return "AXStaticText";
        return on(e, [](AtspiThread&, AtspiAccessible* a) -> Result<std::string> {
            GError* err = nullptr;
            const AtspiRole r = atspi_accessible_get_role(a, &err);
            if (err) return std::unexpected(map_error(err));
            // The states, when the role depends on them, read once: a text
            // view's role asks two of them, each a round trip where the
            // application keeps no cache on the bus (GTK 4).
            std::optional<uint64_t> states;
            return role_name(r, [a, &states](AtspiStateType st) {
                if (!states) {
                    AtspiStateSet* set = atspi_accessible_get_state_set(a);
                    states = state_bits(set);
                    if (set) g_object_unref(set);
                }
                return state_in(*states, st);
            });
        });
    }

    Result<std::string> toolkit(const Element& e) override {
        if (dynamic_cast<const AtspiTextRun*>(e.get())) return std::unexpected(AxError::AttributeUnsupported);
        return on(e, [](AtspiThread&, AtspiAccessible* a) -> Result<std::string> {
            // Asked of the application's root object: GTK 4 answers it
            // there alone (the library keeps the answer per application).
            const AtspiObject* o = ATSPI_OBJECT(a);
            AtspiAccessible* app = o->app && o->app->root ? o->app->root : a;
            GError* err = nullptr;
            gchar* name = atspi_accessible_get_toolkit_name(app, &err);
            if (err) return std::unexpected(map_error(err));
            return take_string(name);
        });
    }

    Result<std::string> title(const Element& e) override {
        return on(e, [](AtspiThread&, AtspiAccessible* a) -> Result<std::string> {
            GError* err = nullptr;
            gchar* name = atspi_accessible_get_name(a, &err);
            if (err) return std::unexpected(map_error(err));
            return take_string(name);
        });
    }

    Result<std::u16string> value(const Element& e) override {
        return on_text(e, [](AtspiText* t, AtspiAccessible*) -> Result<std::u16string> {
            AxError err = AxError::CannotComplete;
            auto s = full_text(t, &err);
            if (!s) return std::unexpected(err);
            return *s;
        });
    }

    Result<ShownText> shown_text(const Element& e, int64_t before, int64_t after) override {
        return on_text(e, [&](AtspiText* t, AtspiAccessible* a) -> Result<ShownText> {
            AxError err = AxError::CannotComplete;
            auto s = full_text(t, &err);
            if (!s) return std::unexpected(err);
            if (s->find(u'\uFFFC') == std::u16string::npos) return ShownText{std::move(*s), true, std::nullopt};
            return shown_near_caret(a, t, std::move(*s), static_cast<std::size_t>(std::max<int64_t>(before, 0)),
                                    static_cast<std::size_t>(std::max<int64_t>(after, 0)));
        });
    }

    Result<std::u16string> selected_text(const Element& e) override {
        return on_text(e, [this](AtspiText* t, AtspiAccessible*) -> Result<std::u16string> {
            AxError err = AxError::CannotComplete;
            auto s = full_text(t, &err);
            if (!s) return std::unexpected(err);
            auto r = selection_units(t, *s);
            if (!r) return std::unexpected(r.error());
            return s->substr(static_cast<std::size_t>(r->location), static_cast<std::size_t>(r->length));
        });
    }

    Result<Range> selected_text_range(const Element& e) override {
        return on_text(e, [this](AtspiText* t, AtspiAccessible*) -> Result<Range> {
            AxError err = AxError::CannotComplete;
            auto s = full_text(t, &err);
            if (!s) return std::unexpected(err);
            return selection_units(t, *s);
        });
    }

    Result<std::u16string> string_for_range(const Element& e, Range r) override {
        return on_text(e, [r](AtspiText* t, AtspiAccessible*) -> Result<std::u16string> {
            AxError err = AxError::CannotComplete;
            auto s = full_text(t, &err);
            if (!s) return std::unexpected(err);
            const auto len = static_cast<int64_t>(s->size());
            if (r.location < 0 || r.length < 0 || r.location > len || r.length > len - r.location) {
                return std::unexpected(AxError::IllegalArgument);
            }
            return s->substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length));
        });
    }

    Result<bool> is_settable(const Element& e, Settable) override {
        return on(e, [](AtspiThread&, AtspiAccessible* a) -> Result<bool> {
            AtspiEditableText* ed = atspi_accessible_get_editable_text_iface(a);
            const bool editable = ed && has_state(a, ATSPI_STATE_EDITABLE);
            if (ed) g_object_unref(ed);
            return editable;
        });
    }

    Result<Point> position(const Element& e) override {
        auto r = bounds(e);
        if (!r) return std::unexpected(r.error());
        return Point{r->x, r->y};
    }
    Result<Size> size(const Element& e) override {
        auto r = bounds(e);
        if (!r) return std::unexpected(r.error());
        return Size{r->width, r->height};
    }
    Result<Rect> bounds(const Element& e) override {
        return on(e, [](AtspiThread&, AtspiAccessible* a) -> Result<Rect> {
            AtspiComponent* c = atspi_accessible_get_component_iface(a);
            if (!c) return std::unexpected(AxError::AttributeUnsupported);
            GError* err = nullptr;
            AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err);
            g_object_unref(c);
            if (err) return std::unexpected(map_error(err));
            Rect out{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                     static_cast<double>(r->height)};
            g_free(r);
            return out;
        });
    }

    Result<Rect> bounds_for_range(const Element& e, Range r) override {
        return on_text(e, [r](AtspiText* t, AtspiAccessible* a) -> Result<Rect> {
            // GTK 4 cannot tell where its windows are: its boxes in screen
            // coordinates are refused, or hold values it never set.
            if (window_coordinates_only(a)) return std::unexpected(AxError::CannotComplete);
            return text_box(t, r, ATSPI_COORD_TYPE_SCREEN);
        });
    }

    Result<Rect> bounds_for_range_in_window(const Element& e, Range r) override {
        return on_text(e, [r](AtspiText* t, AtspiAccessible*) { return text_box(t, r, ATSPI_COORD_TYPE_WINDOW); });
    }

    // The X window of the element's top-level window, found by its
    // application's process and its title; the window's content size in
    // window coordinates tells how far inside the X window they start.
    Result<Point> window_origin(const Element& e) override {
        return on(e, [](AtspiThread&, AtspiAccessible* a) -> Result<Point> {
            GError* err = nullptr;
            const guint pid = atspi_accessible_get_process_id(a, &err);
            if (err) return std::unexpected(map_error(err));
            AtspiAccessible* win = top_window(a);
            if (!win) return std::unexpected(AxError::NoValue);
            const std::string title = take_string(atspi_accessible_get_name(win, nullptr));
            std::optional<Size> content;
            if (AtspiComponent* c = atspi_accessible_get_component_iface(win)) {
                if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_WINDOW, nullptr)) {
                    if (r->width > 0 && r->height > 0) {
                        content = Size{static_cast<double>(r->width), static_cast<double>(r->height)};
                    }
                    g_free(r);
                }
                g_object_unref(c);
            }
            g_object_unref(win);
            auto origin = window_origin::find(owning_pid(static_cast<int>(pid)), title, content);
            if (!origin) return std::unexpected(AxError::NoValue);
            return *origin;
        });
    }

    Result<NodeAttributes> read_node(const Element& e) override {
        if (auto* run = dynamic_cast<const AtspiTextRun*>(e.get())) {
            NodeAttributes n;
            n.role = "AXStaticText";
            n.value = run->text;
            return n;
        }
        return on(e, [](AtspiThread& t, AtspiAccessible* a) -> Result<NodeAttributes> {
            ElementFacts f;
            GError* err = nullptr;
            f.role = atspi_accessible_get_role(a, &err);
            if (err) return std::unexpected(map_error(err));
            AtspiStateSet* states = atspi_accessible_get_state_set(a);
            f.states = state_bits(states);
            if (states) g_object_unref(states);
            f.name = take_string(atspi_accessible_get_name(a, nullptr));
            f.description = take_string(atspi_accessible_get_description(a, nullptr));
            if (AtspiText* iface = atspi_accessible_get_text_iface(a)) {
                f.text = full_text(iface, nullptr);
                g_object_unref(iface);
            }
            if (role_name(f.role, f.states) == "AXWebArea") {
                if (AtspiDocument* doc = atspi_accessible_get_document_iface(a)) {
                    if (GHashTable* attrs = atspi_document_get_document_attributes(doc, nullptr)) {
                        f.document_url = document_url_in(
                            [&](const char* key) { return static_cast<const char*>(g_hash_table_lookup(attrs, key)); });
                        g_hash_table_unref(attrs);
                    }
                    g_object_unref(doc);
                }
            }
            if (f.role == ATSPI_ROLE_LINK) {
                if (AtspiHyperlink* link = atspi_accessible_get_hyperlink(a)) {
                    gchar* uri = atspi_hyperlink_get_uri(link, 0, nullptr);
                    if (uri) f.link_uri = uri;
                    g_free(uri);
                    g_object_unref(link);
                }
            }
            if (GHashTable* attrs = atspi_accessible_get_attributes(a, nullptr)) {
                GHashTableIter it;
                gpointer key = nullptr, value = nullptr;
                g_hash_table_iter_init(&it, attrs);
                while (g_hash_table_iter_next(&it, &key, &value)) {
                    if (key && value) f.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
                }
                g_hash_table_unref(attrs);
            }
            NodeAttributes n = attributes_of(f);

            std::vector<AtspiAccessible*> kids;  // owned references
            const gint count = atspi_accessible_get_child_count(a, nullptr);
            for (gint i = 0; i < count; ++i) {
                if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) kids.push_back(c);
            }
            // What the text needs to know of the children (only a
            // container with text asks).
            const std::u16string text = f.text.value_or(u"");
            std::vector<ChildInfo> info;
            if (!text.empty()) {
                for (AtspiAccessible* c : kids) {
                    ChildInfo ci;
                    ci.role = atspi_accessible_get_role(c, nullptr);
                    if (ci.role == ATSPI_ROLE_LABEL) {
                        ci.child_count = atspi_accessible_get_child_count(c, nullptr);
                    } else if (ci.role == ATSPI_ROLE_STATIC) {
                        ci.name = textunits::to_utf16(take_string(atspi_accessible_get_name(c, nullptr)));
                    }
                    info.push_back(std::move(ci));
                }
            }
            const Arrangement arranged = arrange(n, f.role, text, kids.size(), info, [a] { return parent_text_of(a); });
            for (const ChildEntry& p : arranged.entries) {
                if (p.child == ChildEntry::kRun) {
                    n.children.push_back(std::make_shared<AtspiTextRun>(p.run));
                } else {
                    n.children.push_back(t.wrap(ATSPI_ACCESSIBLE(g_object_ref(kids[p.child]))));
                }
            }
            for (AtspiAccessible* c : kids) g_object_unref(c);
            return n;
        });
    }

    Result<WalkedTree> walk(const Element& root, const WalkBudget& budget, const Element& focused) override {
        if (dynamic_cast<const AtspiTextRun*>(root.get())) return walk_node_by_node(root, budget, focused);
        AtspiAccessible* focus = focused ? raw(focused) : nullptr;
        return on(root, [&](AtspiThread& t, AtspiAccessible* a) -> Result<WalkedTree> {
            return walk_asking_ahead(t, a, budget, focus);
        });
    }

    AxError set_selected_text_range(const Element& e, Range r) override {
        auto out = on(e, [r](AtspiThread&, AtspiAccessible* a) -> Result<AxError> {
            AtspiText* t = atspi_accessible_get_text_iface(a);
            if (!t) return AxError::AttributeUnsupported;
            AxError ferr = AxError::CannotComplete;
            auto s = full_text(t, &ferr);
            if (!s) {
                g_object_unref(t);
                return ferr;
            }
            const auto len = static_cast<int64_t>(s->size());
            if (r.location < 0 || r.length < 0 || r.location > len || r.length > len - r.location) {
                g_object_unref(t);
                return AxError::IllegalArgument;
            }
            const auto start = static_cast<gint>(textunits::scalars_before(*s, static_cast<std::size_t>(r.location)));
            const auto end =
                static_cast<gint>(textunits::scalars_before(*s, static_cast<std::size_t>(r.location + r.length)));
            GError* err = nullptr;
            gboolean ok = FALSE;
            if (start == end) {
                const gint n = atspi_text_get_n_selections(t, nullptr);
                for (gint i = n - 1; i >= 0; --i) atspi_text_remove_selection(t, i, nullptr);
                ok = atspi_text_set_caret_offset(t, start, &err);
            } else if (atspi_text_get_n_selections(t, nullptr) > 0) {
                ok = atspi_text_set_selection(t, 0, start, end, &err);
            } else {
                ok = atspi_text_add_selection(t, start, end, &err);
            }
            g_object_unref(t);
            if (err) return map_error(err);
            return ok ? AxError::Success : AxError::CannotComplete;
        });
        return out ? *out : out.error();
    }

    AxError set_selected_text(const Element& e, std::u16string_view text) override {
        std::u16string copy(text);
        auto out = on(e, [copy](AtspiThread&, AtspiAccessible* a) -> Result<AxError> {
            AtspiEditableText* ed = atspi_accessible_get_editable_text_iface(a);
            AtspiText* t = atspi_accessible_get_text_iface(a);
            if (!ed || !t) {
                if (ed) g_object_unref(ed);
                if (t) g_object_unref(t);
                return AxError::AttributeUnsupported;
            }
            AxError result = AxError::Success;
            gint start = atspi_text_get_caret_offset(t, nullptr);
            gint end = start;
            if (atspi_text_get_n_selections(t, nullptr) > 0) {
                if (AtspiRange* sel = atspi_text_get_selection(t, 0, nullptr)) {
                    start = std::min(sel->start_offset, sel->end_offset);
                    end = std::max(sel->start_offset, sel->end_offset);
                    g_free(sel);
                }
            }
            GError* err = nullptr;
            if (end > start && !atspi_editable_text_delete_text(ed, start, end, &err)) {
                result = err ? map_error(err) : AxError::CannotComplete;
            }
            const std::string utf8 = textunits::to_utf8(copy);
            err = nullptr;
            if (result == AxError::Success &&
                !atspi_editable_text_insert_text(ed, start, utf8.c_str(), static_cast<gint>(utf8.size()), &err)) {
                result = err ? map_error(err) : AxError::CannotComplete;
            }
            g_object_unref(ed);
            g_object_unref(t);
            return result;
        });
        return out ? *out : out.error();
    }

    void set_application_flag(int, std::string_view, bool) override {
        // AT-SPI toolkits publish their trees without being asked.
    }

    AxError set_focused(const Element& e) override {
        auto out = on(e, [](AtspiThread& t, AtspiAccessible* a) -> Result<bool> {
            // An element that says it is focused and holds the desktop's
            // focus needs no grab; GTK 4 grabs none at all ("not
            // supported"). One that does not say so is asked even when the
            // lookup takes it for the focus (a Firefox page's field, found
            // while the page is what is marked focused: the page is focused
            // before it).
            // The element found focused last, while it stands, is
            // confirmed by its two state reads alone.
            if (same_object(t.confirmed.element, a) && still_focused(t, false)) return true;
            if (has_state(a, ATSPI_STATE_FOCUSED)) {
                if (auto held = element_focused(t, a); held && *held) return true;
            }
            AtspiComponent* c = atspi_accessible_get_component_iface(a);
            if (!c) return std::unexpected(AxError::AttributeUnsupported);
            if (AtspiAccessible* page = gecko_page_focused_instead(a)) {
                if (AtspiComponent* pc = atspi_accessible_get_component_iface(page)) {
                    GError* page_err = nullptr;
                    atspi_component_grab_focus(pc, &page_err);
                    if (page_err) g_error_free(page_err);
                    g_object_unref(pc);
                }
                g_object_unref(page);
            }
            GError* err = nullptr;
            const gboolean ok = atspi_component_grab_focus(c, &err);
            g_object_unref(c);
            if (err) return std::unexpected(map_error(err));
            return ok != FALSE;
        });
        if (!out) return out.error();
        return *out ? AxError::Success : AxError::CannotComplete;
    }

private:
    std::shared_ptr<AtspiThread> thread() {
        std::lock_guard lock(m_);
        if (!tried_) {
            tried_ = true;
            auto t = std::make_shared<AtspiThread>(client_pid_);
            if (t->start()) thread_ = t;
        }
        return thread_;
    }

    template <class F>
    auto on(const Element& e, F f) -> decltype(f(std::declval<AtspiThread&>(), nullptr)) {
        auto t = thread();
        if (!t) return std::unexpected(AxError::APIDisabled);
        AtspiAccessible* a = raw(e);
        if (!a) return std::unexpected(AxError::InvalidUIElement);
        // The program does not ask about its own windows; were it to, its
        // main loop could be the one waiting for this answer.
        if (t->is_client(a)) return std::unexpected(AxError::CannotComplete);
        return t->call([&] { return f(*t, a); });
    }

    template <class F>
    auto on_text(const Element& e, F f) -> decltype(f(nullptr, nullptr)) {
        return on(e, [&](AtspiThread&, AtspiAccessible* a) -> decltype(f(nullptr, nullptr)) {
            AtspiText* t = atspi_accessible_get_text_iface(a);
            if (!t) return std::unexpected(AxError::AttributeUnsupported);
            auto out = f(t, a);
            g_object_unref(t);
            return out;
        });
    }

    // The selection (or the caret) of a text object, in UTF-16 units of `s`.
    Result<Range> selection_units(AtspiText* t, const std::u16string& s) {
        gint start = -1, end = -1;
        if (atspi_text_get_n_selections(t, nullptr) > 0) {
            if (AtspiRange* sel = atspi_text_get_selection(t, 0, nullptr)) {
                start = std::min(sel->start_offset, sel->end_offset);
                end = std::max(sel->start_offset, sel->end_offset);
                g_free(sel);
            }
        }
        if (start < 0) {
            GError* err = nullptr;
            start = end = atspi_text_get_caret_offset(t, &err);
            if (err) return std::unexpected(map_error(err));
            if (start < 0) return std::unexpected(AxError::NoValue);
        }
        const auto from = static_cast<int64_t>(textunits::units_before(s, static_cast<std::size_t>(start)));
        const auto to = static_cast<int64_t>(textunits::units_before(s, static_cast<std::size_t>(end)));
        return Range{from, to - from};
    }

    std::mutex m_;
    bool tried_ = false;
    std::shared_ptr<AtspiThread> thread_;
    int client_pid_ = 0;
};

}  // namespace

namespace wire {
std::shared_ptr<Backend> make_atspi_direct(int client_pid) { return std::make_shared<AtspiBackend>(client_pid); }
}  // namespace wire

}  // namespace platform::accessibility
