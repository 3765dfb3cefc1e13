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

#include <cstring>
#include <fstream>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/accessibility.h"
#include "platform/accessibility_wire.h"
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
        const std::string name = o->app->bus_name;
        auto it = pids_.find(name);
        if (it == pids_.end()) {
            GError* err = nullptr;
            const guint pid = atspi_accessible_get_process_id(a, &err);
            const int owner = err ? 0 : owning_pid(static_cast<int>(pid));
            if (err) g_error_free(err);
            if (pids_.size() > 4096) pids_.clear();
            it = pids_.emplace(name, owner).first;
        }
        return it->second == client_pid_;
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
// application (owned reference or null).
AtspiAccessible* desktop_focus(AtspiThread& t) {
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
                g_object_unref(win);
            }
            g_object_unref(app);
        }
    }
    g_object_unref(desktop);
    return found;
}

// Maps AT-SPI roles onto the role names the callers know. An entry is a
// text field (a web page's textarea is a multi-line entry); text, paragraph
// and section objects are text fields only while editable (a text view, a
// contenteditable element), else containers of readable text. `states`:
// the element's state set when the caller has read it already (each read
// is a round trip on the bus).
std::string role_name(AtspiRole r, AtspiAccessible* a, AtspiStateSet* states = nullptr) {
    auto has_state = [&](AtspiStateType st) {
        return states ? atspi_state_set_contains(states, st) != FALSE : platform::accessibility::has_state(a, st);
    };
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
        // A web page's document; an editable one is a rich-text editor's
        // frame, which holds no page of its own.
        return has_state(ATSPI_STATE_EDITABLE) ? "AXGroup" : "AXWebArea";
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

// The address of a web page's document: Firefox names it "DocURL",
// Chromium and WebKitGTK "URI" (Chromium gives every element of the page
// its document's attributes, so only the document itself is asked).
std::optional<std::string> document_url(AtspiAccessible* a) {
    AtspiDocument* doc = atspi_accessible_get_document_iface(a);
    if (!doc) return std::nullopt;
    std::optional<std::string> out;
    if (GHashTable* attrs = atspi_document_get_document_attributes(doc, nullptr)) {
        for (const char* key : {"DocURL", "URI"}) {
            auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
            if (v && *v) {
                out = v;
                break;
            }
        }
        g_hash_table_unref(attrs);
    }
    g_object_unref(doc);
    return out;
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

// A child object of a container and the number of U+FFFC marks it stands
// for in the container's text: one, except for a label, whose own text a web
// page writes into its container's text and whose marks are those of the
// controls inside it (none for a bare label).
struct ChildObject {
    Element element;
    int marks = 1;
};

// The text runs of a container (its text split at U+FFFC, the mark of an
// embedded child object) as static-text nodes, in order between the child
// objects; empty runs are left out, children without a mark come before the
// next marked one, and children beyond the marks follow at the end.
std::vector<Element> interleave_runs(const std::u16string& text, std::vector<ChildObject> objects) {
    std::vector<Element> out;
    std::size_t next = 0;
    int skip = 0;  // marks still covered by the last child placed
    std::u16string run;
    auto flush = [&] {
        if (!run.empty()) out.push_back(std::make_shared<AtspiTextRun>(textunits::to_utf8(run)));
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
        while (next < objects.size() && objects[next].marks == 0) out.push_back(std::move(objects[next++].element));
        if (next < objects.size()) {
            skip = objects[next].marks - 1;
            out.push_back(std::move(objects[next++].element));
        }
    }
    flush();
    for (; next < objects.size(); ++next) out.push_back(std::move(objects[next].element));
    return out;
}

// Whether the text of a static-text object (its name) stands in its
// container's text `text` as it is.
bool inline_in(AtspiAccessible* c, const std::u16string& text) {
    gchar* name = atspi_accessible_get_name(c, nullptr);
    const std::u16string own = textunits::to_utf16(take_string(name));
    return !own.empty() && text.find(own) != std::u16string::npos;
}

// Whether a label's text `own` (with the marks of the controls inside it)
// is already in its parent's text: WebKit writes the text of a page's
// labels into the container's text, Chromium only a mark for the label.
bool label_text_in_parent(AtspiAccessible* a, std::u16string own) {
    std::erase(own, u'\uFFFC');
    const auto first = own.find_first_not_of(u" \t\n\u00A0");
    if (first == std::u16string::npos) return true;  // nothing of its own to keep
    own = own.substr(first, own.find_last_not_of(u" \t\n\u00A0") + 1 - first);
    AtspiAccessible* parent = atspi_accessible_get_parent(a, nullptr);
    if (!parent) return false;
    bool yes = false;
    if (AtspiText* t = atspi_accessible_get_text_iface(parent)) {
        if (auto s = full_text(t, nullptr)) yes = s->find(own) != std::u16string::npos;
        g_object_unref(t);
    }
    g_object_unref(parent);
    return yes;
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

// Whether `a` holds the desktop's focus. The element found focused last
// time is believed still focused while nothing says otherwise (see
// `Confirmed`); else the desktop is walked as for the focused element.
Result<bool> element_focused(AtspiThread& t, AtspiAccessible* a) {
    auto& c = t.confirmed;
    if (c.element && c.events == t.focus_events && same_object(c.element, a) && has_state(a, ATSPI_STATE_FOCUSED) &&
        (!c.window || has_state(c.window, ATSPI_STATE_ACTIVE) == c.window_active)) {
        return true;
    }
    t.forget_confirmed();
    const uint64_t events = t.focus_events;
    t.wake_applications();
    AtspiAccessible* found = desktop_focus(t);
    if (!found && t.last_focus && !t.is_client(t.last_focus) && has_state(t.last_focus, ATSPI_STATE_FOCUSED)) {
        found = ATSPI_ACCESSIBLE(g_object_ref(t.last_focus));
    }
    if (!found) return std::unexpected(AxError::NoValue);
    const bool yes = same_object(found, a);
    if (yes) {
        c.element = found;
        c.window = top_window(found);
        c.window_active = c.window && has_state(c.window, ATSPI_STATE_ACTIVE);
        c.events = events;
    } else {
        g_object_unref(found);
    }
    return yes;
}

class AtspiBackend final : public Backend {
public:
    explicit AtspiBackend(int client_pid) : client_pid_(client_pid) {}

    bool trusted() override { return thread() != nullptr; }

    Result<Element> focused_element() override {
        auto t = thread();
        if (!t) return std::unexpected(AxError::APIDisabled);
        return t->call([t]() -> Result<Element> {
            t->wake_applications();
            if (AtspiAccessible* found = desktop_focus(*t)) return t->wrap(found);
            // A window the walk cannot enter: the element focus events named last.
            if (t->last_focus && !t->is_client(t->last_focus) && has_state(t->last_focus, ATSPI_STATE_FOCUSED)) {
                return t->wrap(ATSPI_ACCESSIBLE(g_object_ref(t->last_focus)));
            }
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
            return role_name(r, a);
        });
    }

    Result<std::string> toolkit(const Element& e) override {
        if (dynamic_cast<const AtspiTextRun*>(e.get())) return std::unexpected(AxError::AttributeUnsupported);
        return on(e, [](AtspiThread&, AtspiAccessible* a) -> Result<std::string> {
            GError* err = nullptr;
            gchar* name = atspi_accessible_get_toolkit_name(a, &err);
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
        return on_text(e, [r](AtspiText* t, AtspiAccessible*) -> Result<Rect> {
            AxError ferr = AxError::CannotComplete;
            auto s = full_text(t, &ferr);
            if (!s) return std::unexpected(ferr);
            const auto len = static_cast<int64_t>(s->size());
            if (r.location < 0 || r.length < 0 || r.location > len || r.length > len - r.location) {
                return std::unexpected(AxError::IllegalArgument);
            }
            const auto start = static_cast<gint>(textunits::scalars_before(*s, static_cast<std::size_t>(r.location)));
            const auto end =
                static_cast<gint>(textunits::scalars_before(*s, static_cast<std::size_t>(r.location + r.length)));
            auto take = [](AtspiRect* a) {
                Rect out{static_cast<double>(a->x), static_cast<double>(a->y), static_cast<double>(a->width),
                         static_cast<double>(a->height)};
                g_free(a);
                return out;
            };
            // A box of all zeros is how a toolkit says it has none (WebKit
            // at the end of its text, or for an empty field).
            auto none = [](const Rect& b) { return b.x == 0 && b.y == 0 && b.width <= 0 && b.height <= 0; };
            GError* err = nullptr;
            if (start == end) {
                // The caret's place: the front edge of the character there
                // (GTK gives the end of the text a box 0 wide).
                AtspiRect* a = atspi_text_get_character_extents(t, start, ATSPI_COORD_TYPE_SCREEN, &err);
                if (err) return std::unexpected(map_error(err));
                if (!a) return std::unexpected(AxError::NoValue);
                Rect b = take(a);
                if (none(b)) return std::unexpected(AxError::NoValue);
                b.width = 0;
                return b;
            }
            AtspiRect* a = atspi_text_get_range_extents(t, start, end, ATSPI_COORD_TYPE_SCREEN, &err);
            if (err) return std::unexpected(map_error(err));
            if (!a) return std::unexpected(AxError::NoValue);
            Rect b = take(a);
            if (none(b) || b.width <= 0 || b.height <= 0) {
                // Some toolkits answer no box for a range: the box around
                // its first and last characters stands in.
                std::optional<Rect> joined;
                for (gint at : {start, end - 1}) {
                    AtspiRect* c = atspi_text_get_character_extents(t, at, ATSPI_COORD_TYPE_SCREEN, nullptr);
                    if (!c) continue;
                    const Rect cb = take(c);
                    if (none(cb)) continue;
                    if (!joined) {
                        joined = cb;
                        continue;
                    }
                    const double right = std::max(joined->x + joined->width, cb.x + cb.width);
                    const double bottom = std::max(joined->y + joined->height, cb.y + cb.height);
                    joined->x = std::min(joined->x, cb.x);
                    joined->y = std::min(joined->y, cb.y);
                    joined->width = right - joined->x;
                    joined->height = bottom - joined->y;
                }
                if (!joined) {
                    if (none(b)) return std::unexpected(AxError::NoValue);
                    return b;
                }
                return *joined;
            }
            return b;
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
            NodeAttributes n;
            GError* err = nullptr;
            const AtspiRole r = atspi_accessible_get_role(a, &err);
            if (err) return std::unexpected(map_error(err));
            AtspiStateSet* states = atspi_accessible_get_state_set(a);
            n.role = role_name(r, a, states);
            n.selected = states && atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
            if (states) g_object_unref(states);
            n.title = take_string(atspi_accessible_get_name(a, nullptr));
            n.description = take_string(atspi_accessible_get_description(a, nullptr));
            std::u16string text;
            if (AtspiText* iface = atspi_accessible_get_text_iface(a)) {
                if (auto s = full_text(iface, nullptr)) {
                    text = *s;
                    n.value = textunits::to_utf8(*s);
                }
                g_object_unref(iface);
            }
            if (n.role == "AXWebArea") n.url = document_url(a);
            if (r == ATSPI_ROLE_LINK) {
                if (AtspiHyperlink* link = atspi_accessible_get_hyperlink(a)) {
                    gchar* uri = atspi_hyperlink_get_uri(link, 0, nullptr);
                    if (uri && *uri) n.url = uri;
                    g_free(uri);
                    g_object_unref(link);
                }
            }
            if (GHashTable* attrs = atspi_accessible_get_attributes(a, nullptr)) {
                if (auto* id = static_cast<const char*>(g_hash_table_lookup(attrs, "id"))) n.dom_id = id;
                // GTK names a placeholder "placeholder-text", Chromium "placeholder".
                for (const char* key : {"placeholder-text", "placeholder"}) {
                    auto* ph = static_cast<const char*>(g_hash_table_lookup(attrs, key));
                    if (ph && *ph && n.placeholder.empty()) n.placeholder = ph;
                }
                // A search box of a page (<input type=search>): Chromium says
                // "text-input-type", Firefox and WebKit the ARIA role.
                auto attr_is = [&](const char* key, std::string_view want) {
                    auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
                    return v && std::string_view(v) == want;
                };
                if ((r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_COMBO_BOX) &&
                    (attr_is("text-input-type", "search") || attr_is("input-type", "search") ||
                     attr_is("xml-roles", "searchbox"))) {
                    n.subrole = "AXSearchField";
                }
                if (auto* cls = static_cast<const char*>(g_hash_table_lookup(attrs, "class"))) {
                    gchar** parts = g_strsplit(cls, " ", -1);
                    for (gchar** p = parts; p && *p; ++p) {
                        if (**p) n.dom_classes.emplace_back(*p);
                    }
                    g_strfreev(parts);
                }
                g_hash_table_unref(attrs);
            }
            std::vector<ChildObject> objects;
            const gint count = atspi_accessible_get_child_count(a, nullptr);
            for (gint i = 0; i < count; ++i) {
                AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
                if (!c) continue;
                int marks = 1;
                const AtspiRole child_role = text.empty() ? ATSPI_ROLE_INVALID : atspi_accessible_get_role(c, nullptr);
                if (child_role == ATSPI_ROLE_LABEL) {
                    marks = std::max(atspi_accessible_get_child_count(c, nullptr), 0);
                } else if (child_role == ATSPI_ROLE_STATIC && inline_in(c, text)) {
                    // Chromium's text leaf: its text is the container's own,
                    // written there without a mark; the runs show it once.
                    g_object_unref(c);
                    continue;
                }
                objects.push_back({t.wrap(c), marks});
            }
            if (r == ATSPI_ROLE_LABEL && label_text_in_parent(a, text)) {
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
                for (auto& o : objects) n.children.push_back(std::move(o.element));
            } else {
                // The text lives on in the runs; a container has no value of its own.
                n.children = interleave_runs(text, std::move(objects));
                n.value.reset();
            }
            return n;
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
        auto out = on(e, [](AtspiThread&, AtspiAccessible* a) -> Result<bool> {
            AtspiComponent* c = atspi_accessible_get_component_iface(a);
            if (!c) return std::unexpected(AxError::AttributeUnsupported);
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
