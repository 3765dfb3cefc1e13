/*
 * Puts the application's windows on screen with GTK 3 and WebKitGTK and carries calls between
 * their pages and native code. The GTK objects and the window records belong to the thread that
 * calls run(). Public methods go through on_main, which runs the work there and waits a limited
 * time, or through the task queue, which does not wait. A page's call arrives in script_message,
 * passes the router and is answered once through its reply object; events travel the other way
 * through deliver. Signal handlers receive the window record as their data, so they are
 * disconnected before the record is freed.
 */
#include "platform/gtk_app.h"

#include <stdexcept>

#include "jsonutil.h"
#include "logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
// X11 last: its macros (None, Bool, Status, ...) must not reach the headers above.
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace platform::framework {

namespace {

// The same name stands in kBridgeScript (messageHandlers.kelvor) and in the detail of the signal
// connected in build_window. All three must change together, or the pages' calls arrive nowhere.
constexpr const char* kMessageHandler = "kelvor";

// The footprint (MB) each web and network process aims to stay under: past a
// third of it WebKit releases what it does not need, past half what it can.
constexpr guint kWebMemoryLimitMb = 96;

// How long a page that loads again after its release may take to listen for
// the events sent meanwhile.
constexpr gint64 kHeldEventsUs = 15'000'000;

// Serialises for a page: invalid UTF-8 is replaced instead of throwing.
std::string to_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bridge every page gets before its own scripts run. User scripts are not
// subject to the page's content security policy.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__KELVOR_INTERNALS__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kelvor;
  var callbacks = new Map();
  var nextId = 1;

  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function fromBase64(text) {
    var raw = atob(text);
    var out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out.buffer;
  }
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function runCallback(id, value) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.fn(value); } catch (e) { console.error(e); }
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) { reject("The native bridge is not available."); return; }
      var message = { cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        var view = args instanceof ArrayBuffer ? new Uint8Array(args)
                                               : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message.bytes = toBase64(view);
      } else {
        message.args = args === undefined ? {} : args;
      }
      var text;
      try { text = JSON.stringify(message); } catch (e) { reject(String(e)); return; }
      channel.postMessage(text).then(function (reply) {
        var answer;
        try { answer = JSON.parse(reply); } catch (e) { reject("The native side sent no answer."); return; }
        if (!answer.ok) { reject(answer.error); return; }
        if (cmd === "plugin:event|unlisten" && args) callbacks.delete(args.eventId);
        resolve(answer.bytes !== undefined ? fromBase64(answer.bytes) : answer.value);
      }, function (e) {
        reject(e && e.message ? e.message : String(e));
      });
    });
  }
  function deliver(ids, event, payload) {
    for (var i = 0; i < ids.length; i++) runCallback(ids[i], { event: event, id: ids[i], payload: payload });
  }
  Object.defineProperty(window, "__KELVOR_INTERNALS__", {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback, runCallback: runCallback,
                           deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();)JS";

// Zoom keys of a window with zoom hotkeys: Control with "-", "=" / "+", "0",
// and Control with the wheel; the level stays between 0.2 and 10.
constexpr const char* kZoomScript = R"JS((function () {
  "use strict";
  var level = 1;
  function set(next) {
    level = Math.min(10, Math.max(0.2, Math.round(next * 10) / 10));
    window.__KELVOR_INTERNALS__.invoke("plugin:webview|set_webview_zoom", { value: level }).catch(function () {});
  }
  window.addEventListener("keydown", function (e) {
    if (!e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.key === "-") set(level - 0.2);
    else if (e.key === "=" || e.key === "+") set(level + 0.2);
    else if (e.key === "0") set(1);
    else return;
    e.preventDefault();
  }, true);
  window.addEventListener("wheel", function (e) {
    if (!e.ctrlKey) return;
    e.preventDefault();
    set(e.deltaY < 0 ? level + 0.2 : level - 0.2);
  }, { passive: false, capture: true });
})();)JS";

// A see-through window's page drawn opaque (no compositing manager, or none
// that WebKit may draw for): the window is cut to what the page shows, the
// boxes of its body's visible children with their rounded corners, so that
// no opaque rectangle stands around them and the pointer reaches what lies
// beyond. The page reports those boxes (CSS pixels, [x, y, width, height,
// corner radius]) whenever they may have changed.
constexpr const char* kShapeHandler = "kelvorShape";
// Changes are gathered into one measurement per animation frame, and a list equal to the last one
// sent is not sent again. Hidden children and boxes under one CSS pixel are left out. The top left
// radius stands for all four corners: a child at 10, 20 of 300 by 40 with radius 12 is reported as
// [10,20,300,40,12].
constexpr const char* kShapeScript = R"JS((function () {
  "use strict";
  var last = null, queued = false;
  function measure() {
    queued = false;
    var body = document.body;
    if (!body) return;
    var boxes = [];
    for (var el = body.firstElementChild; el; el = el.nextElementSibling) {
      var style = getComputedStyle(el);
      if (style.display === "none" || style.visibility === "hidden") continue;
      var r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      boxes.push([r.left, r.top, r.width, r.height, parseFloat(style.borderTopLeftRadius) || 0]);
    }
    var text = JSON.stringify(boxes);
    if (text === last) return;
    last = text;
    window.webkit.messageHandlers.kelvorShape.postMessage(text);
  }
  function queue() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(measure);
  }
  function start() {
    var body = document.body;
    if (!body) return;
    new MutationObserver(queue).observe(body, { subtree: true, childList: true, attributes: true });
    if (window.ResizeObserver) {
      var sizes = new ResizeObserver(queue);
      sizes.observe(body);
      for (var el = body.firstElementChild; el; el = el.nextElementSibling) sizes.observe(el);
    }
    window.addEventListener("resize", queue);
    document.addEventListener("animationend", queue, true);
    document.addEventListener("transitionend", queue, true);
    queue();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();)JS";

// Whether WebKit is to composite the see-through windows' pages
// (accelerated compositing): only when asked for with
// `WEBKIT_DISABLE_COMPOSITING_MODE=0`. Drawn without, a see-through page
// smears (apply_compositing); composited on a machine that draws in
// software, the pill was seen to show an earlier state for seconds. Left
// alone, such windows are drawn opaque and cut to their page's boxes.
bool webkit_may_composite() {
    // Unset, empty, "1" or "00" all answer no; the value must be exactly "0".
    const char* off = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    return off && std::string_view(off) == "0";
}

// A box with rounded corners as a region of whole pixels: one row of
// pixels at a time along the corners.
void add_rounded_box(cairo_region_t* region, double x, double y, double w, double h, double r) {
    // The box is widened to whole pixels: x = 0.5 with w = 10 gives left = 0 and a right edge of
    // ceil(10.5) = 11, so the width is 11 and no partly covered pixel is cut off.
    const int left = static_cast<int>(std::floor(x)), top = static_cast<int>(std::floor(y));
    const int width = static_cast<int>(std::ceil(x + w)) - left, height = static_cast<int>(std::ceil(y + h)) - top;
    if (width <= 0 || height <= 0) return;
    // At most half the shorter side, rounded. A box 7 pixels high with a large r gets lround(3.5)
    // = 4, so the upper rows 0 to 3 and the lower rows 6 to 3 meet in row 3 and the middle part
    // below is left out.
    const int radius = static_cast<int>(std::lround(std::clamp(r, 0.0, std::min(width, height) / 2.0)));
    for (int row = 0; row < radius; ++row) {
        // The distance from the centre of this pixel row to the centre of the corner's circle.
        // With radius 4 the rows give 3.5, 2.5, 1.5 and 0.5, and the insets become 2, 1, 0 and 0:
        // a box 10 wide starts with rows of 6, 8, 10 and 10 pixels.
        const double dy = radius - row - 0.5;
        const int inset = static_cast<int>(std::lround(radius - std::sqrt(std::max(0.0, double(radius) * radius - dy * dy))));
        const cairo_rectangle_int_t upper{left + inset, top + row, width - 2 * inset, 1};
        const cairo_rectangle_int_t lower{left + inset, top + height - 1 - row, width - 2 * inset, 1};
        if (upper.width > 0) {
            cairo_region_union_rectangle(region, &upper);
            cairo_region_union_rectangle(region, &lower);
        }
    }
    // The straight part between the corner rows. With radius 0 it is the whole box; its height can
    // be zero or negative when the corners already cover everything.
    const cairo_rectangle_int_t middle{left, top + radius, width, height - 2 * radius};
    if (middle.height > 0) cairo_region_union_rectangle(region, &middle);
}

// Empty until display_available() has tried to start GTK, then the outcome for the rest of the
// process. Read and write it with gtk_ready_mutex() held.
std::optional<bool>& gtk_ready() {
    static std::optional<bool> ready;
    return ready;
}
// Held during the whole attempt to start GTK, so two threads asking at once do not both initialise
// it.
std::mutex& gtk_ready_mutex() {
    static std::mutex m;
    return m;
}

// The answer channel of one page call: owns a reference to WebKit's reply
// object until the answer is sent on the main thread.
struct PendingReply {
    // Null once the answer was sent; send() and the destructor both take that as "nothing left to
    // do".
    WebKitScriptMessageReply* reply = nullptr;
    // The script context the answer's string is created in, kept referenced because the answer may
    // come long after the message handler returned.
    JSCContext* context = nullptr;

    // Takes its own references: WebKit's are good for the duration of the signal handler, while a
    // command may answer later from another thread.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // Not copyable, since a copy would release the same two references a second time. Sinks share
    // one object through a shared_ptr instead.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Main thread only, as it calls into WebKit. The reply is one JSON text that the bridge script
    // takes apart: {"ok":true,"value":5} settles the promise, {"ok":false,"error":"..."} rejects
    // it.
    void send(const Responder::Answer& answer) {
        if (!reply) return;
        Json message = Json::object();
        message["ok"] = answer.ok;
        if (answer.bytes) {
            // JSON text cannot hold raw bytes, so they travel as base64 under "bytes"; the bridge
            // turns them back into an ArrayBuffer.
            gchar* encoded = g_base64_encode(answer.bytes->data(), answer.bytes->size());
            message["bytes"] = encoded;
            g_free(encoded);
        } else {
            message[answer.ok ? "value" : "error"] = answer.value;
        }
        JSCValue* value = jsc_value_new_string(context, to_json(message).c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        release();
    }
    // Clearing the pointers makes a second call harmless and tells the destructor that the
    // references are gone.
    void release() {
        if (reply) webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
        reply = nullptr;
        context = nullptr;
    }
    ~PendingReply() {
        if (!reply) return;
        // Never answered (the app went away first): WebKit settles the page's
        // promise when the reply object goes; release it on the main context.
        auto* self = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, context);
        // The last owner may be a worker thread that dropped the call. The lambda runs at once if
        // this thread can take the default main context, otherwise later on the thread that owns
        // it. It gets the bare pointers, because this object no longer exists by then.
        g_main_context_invoke(
            nullptr,
            [](gpointer p) -> gboolean {
                auto* refs = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(p);
                webkit_script_message_reply_unref(refs->first);
                g_object_unref(refs->second);
                delete refs;
                return G_SOURCE_REMOVE;
            },
            self);
    }
};

// Turns a configured page into an address. "settings.html" and "/settings.html" both become the
// application's origin followed by "/settings.html"; a text containing "://" is used as it stands.
std::string page_uri(const std::string& page) {
    if (page.find("://") != std::string::npos) return page;
    std::string_view p = page;
    while (p.starts_with('/')) p.remove_prefix(1);
    return fmt::format("{}/{}", GtkApp::kOrigin, p);
}

}  // namespace

// ---- The main-thread task queue ------------------------------------------

struct GtkApp::TaskQueue : std::enable_shared_from_this<TaskQueue> {
    // Guards the three members below. It is not held while tasks run, so a task may post further
    // tasks.
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    // True while an idle source is waiting to run the queue. It keeps a burst of posts down to one
    // source: ten tasks posted before the loop turns share a single wake-up.
    bool scheduled = false;
    // Set once by close(). Later posts are dropped, which lets worker threads keep a reference to
    // the queue after the application object is gone.
    bool closed = false;

    // May be called from any thread. Tasks run in the order they were posted, and not inside this
    // call even when it comes from the main thread.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            tasks.push_back(std::move(task));
            if (scheduled) return;
            scheduled = true;
        }
        // The idle source owns a reference of its own, so the queue stays alive until the source
        // has run or been removed. The source uses the default priority rather than the lower one
        // usual for idle sources, so redrawing does not hold tasks up.
        auto* self = new std::shared_ptr<TaskQueue>(shared_from_this());
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::shared_ptr<TaskQueue>*>(p))->run_pending();
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer p) { delete static_cast<std::shared_ptr<TaskQueue>*>(p); });
    }
    // Runs what is queued now; returns whether there was anything.
    bool run_pending() {
        // The batch is taken out under the lock and run without it. If A and B are queued and A
        // posts C, this round runs A and B; `scheduled` is already false, so C gets a new source
        // and the loop can handle other events in between.
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(tasks);
            scheduled = false;
        }
        for (auto& task : batch) task();
        // run() repeats the call until this is false, to drain tasks posted by tasks after the
        // loop has ended.
        return !batch.empty();
    }
    void close() {
        // Declared before the lock so that it is destroyed after the lock is released: destroying
        // a task can run arbitrary destructors, such as that of a pending reply, and these must
        // not run under the mutex.
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex);
        closed = true;
        dropped.swap(tasks);
    }
};

// ---- Windows --------------------------------------------------------------

struct GtkApp::Window {
    // Not owned. The application destroys its windows in its own destructor, so the pointer holds
    // for the record's life.
    GtkApp* app = nullptr;
    std::string label;
    WindowConfig config;
    // The toplevel. Destroying it runs GtkAppCallbacks::destroyed, which erases this record, so a
    // Window pointer must not be used after gtk_widget_destroy.
    GtkWidget* window = nullptr;
    // A child of the toplevel and destroyed with it; no reference of its own is kept here.
    WebKitWebView* view = nullptr;
    // Holds the scripts and message handlers of the page. The reference from its creation is kept
    // here and given back by destroyed() or destroy_all_windows().
    WebKitUserContentManager* content = nullptr;
    // The last requested or confirmed state: set_fullscreen writes it at once and window_state
    // corrects it when the window manager reports.
    bool fullscreen = false;
    bool focused = false;
    // Geometry from the last configure event, kept to tell a move from a resize. Meaningless until
    // `placed` is set.
    int x = 0, y = 0, width = 0, height = 0;
    bool placed = false;
    // The ids come from the bridge script's own counter, which starts at 1 again in every
    // document. The map is therefore emptied whenever the document or its process goes; otherwise
    // an old id could name a new page's unrelated callback.
    std::map<uint64_t, std::string> listeners;  // callback id -> event
    // Null until make_panel is called, then an object holding the merged settings.
    Json panel = nullptr;  // floating-panel settings asked for
    bool ignores_cursor = false;
    std::shared_ptr<AppHandle::PointerWatch> pointer;  // see watch_pointer
    // A hidden page given back (release_hidden_page_after_ms): the pending
    // release, whether the page's process was ended, and the events sent
    // while the page loads again, each kept until the page listens for it
    // or the restore's deadline (monotonic microseconds) passes.
    guint release_timer = 0;
    // Set by release() and cleared by restore(). While set, no new release is scheduled and no
    // script is run for a change of compositing.
    bool released = false;
    // A document was committed and its page has not been told gone since.
    bool page_held = false;
    // Zero until the first restore. It is not reset when the time is up; readers compare it with
    // the current time.
    gint64 restoring_until = 0;
    std::vector<std::pair<std::string, Json>> held;
    // A see-through window (config.transparent): whether it is drawn opaque
    // for want of a compositing manager, and the script that tells its page.
    bool opaque = false;
    // The reference is owned here, because the same object is needed later to take the script out
    // of the content manager.
    WebKitUserScript* opaque_script = nullptr;
    // The boxes the page last reported (kShapeScript); the window is cut to
    // them while it is drawn opaque.
    Json shape = Json::array();
    // Made not resizable by set_resizable: held at this size by its size
    // hints (GTK would pin a window it calls not resizable to its content's
    // natural size).
    bool pinned = false;
    // In the units of gtk_window_get_size; read only while `pinned` is true.
    int pinned_width = 0, pinned_height = 0;
    // The capture exclusion asked for (kept only: see exclude_from_capture).
    Json capture = nullptr;
};

// ---- Global shortcuts on X11 -----------------------------------------------

struct GtkApp::Shortcuts {
    // One key combination as X knows it. The key code depends on the keyboard mapping at the time
    // parse() ran.
    struct Grab {
        KeyCode code = 0;
        unsigned mods = 0;
        // Set by the press that fires and cleared by the release, so holding the key fires once.
        // This relies on the detectable auto-repeat turned on in the constructor: without it each
        // repeat would bring a release too and fire again.
        bool down = false;
    };
    GtkApp* app;
    GdkDisplay* gdk_display;
    // Must stay declared before `root`: members are initialised in this order, and `root` is read
    // from this connection.
    Display* display;
    ::Window root;
    GdkWindow* root_window;
    // Keyed by the accelerator text as registered, which is also the key of the application's
    // handler map. Main thread only.
    std::map<std::string, Grab> grabs;

    // The modifiers that count when a press is compared with a shortcut. Caps Lock and Num Lock
    // are left out, so Control+M still matches with either lock on.
    static constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

    explicit Shortcuts(GtkApp* a, GdkDisplay* d)
        : app(a),
          gdk_display(d),
          display(GDK_DISPLAY_XDISPLAY(d)),
          root(DefaultRootWindow(display)),
          root_window(gdk_get_default_root_window()) {
        // A held key repeats as presses only, without releases in between.
        XkbSetDetectableAutoRepeat(display, True, nullptr);
        // Grabbed keys are reported to the root window, which belongs to no widget, so they are
        // picked up by a filter before GDK turns them into events.
        gdk_window_add_filter(root_window, &Shortcuts::filter, this);
    }
    // The grabs belong to the X connection, not to this object, and would go on swallowing the
    // keys. The flush sends the requests now rather than whenever the connection is next used.
    ~Shortcuts() {
        for (auto& [_, g] : grabs) ungrab(g);
        gdk_window_remove_filter(root_window, &Shortcuts::filter, this);
        gdk_display_flush(gdk_display);
    }

    // "CommandOrControl+Shift+M" -> key code and modifier mask.
    std::optional<Grab> parse(const std::string& accelerator) const {
        // Splits at "+"; the last part is the key and the others are modifiers. "Ctrl+Shift+M"
        // gives "Ctrl", "Shift" and "M".
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= accelerator.size()) {
            size_t plus = accelerator.find('+', start);
            // "Ctrl++" gives "Ctrl", and then start = 5 finds a "+" that is also the last
            // character, so it is taken as the key. Splitting it as a separator would leave two
            // empty parts.
            if (plus == start && plus + 1 == accelerator.size()) {  // a trailing "+" key
                parts.push_back("+");
                break;
            }
            parts.push_back(accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
        if (parts.empty()) return std::nullopt;
        Grab grab;
        // Modifier names are compared in lower case and may come in any order. A single unknown
        // one refuses the whole accelerator, rather than grabbing a key with fewer modifiers than
        // were asked for.
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            std::string m = parts[i];
            std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
            if (m == "commandorcontrol" || m == "cmdorctrl" || m == "commandorctrl" || m == "cmdorcontrol" ||
                m == "control" || m == "ctrl")
                grab.mods |= ControlMask;
            else if (m == "shift")
                grab.mods |= ShiftMask;
            else if (m == "alt" || m == "option")
                grab.mods |= Mod1Mask;
            else if (m == "super" || m == "meta" || m == "command" || m == "cmd" || m == "win")
                grab.mods |= Mod4Mask;
            else
                return std::nullopt;
        }
        // An accelerator ending in a lone separator, such as "Ctrl+", has an empty last part, for
        // which there is no symbol, so it is refused here.
        KeySym sym = keysym(parts.back());
        if (sym == NoSymbol) return std::nullopt;
        grab.code = XKeysymToKeycode(display, sym);
        // Zero means that no key of the current keyboard produces the symbol. It must not reach
        // XGrabKey, where key code 0 stands for any key.
        if (grab.code == 0) return std::nullopt;
        return grab;
    }

    // Accepts the key names of web pages ("KeyM", "Digit5", "ArrowUp"), single characters and X's
    // own names. "KeyM" is cut to "M", lower-cased to "m" and looked up as that symbol.
    static KeySym keysym(std::string key) {
        if (key.size() == 4 && key.starts_with("Key") && std::isalpha(static_cast<unsigned char>(key[3])))
            key = key.substr(3);
        if (key.size() == 6 && key.starts_with("Digit") && std::isdigit(static_cast<unsigned char>(key[5])))
            key = key.substr(5);
        if (key.size() == 1) {
            // Lower case names the unshifted symbol of a letter's key; Shift is expressed by the
            // modifier mask, not by a capital letter.
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
            if (std::isalnum(static_cast<unsigned char>(c))) return XStringToKeysym(std::string(1, c).c_str());
            static const std::map<char, KeySym> punct = {
                {'+', XK_plus},       {'-', XK_minus},        {'=', XK_equal},     {',', XK_comma},
                {'.', XK_period},     {'/', XK_slash},        {';', XK_semicolon}, {'\'', XK_apostrophe},
                {'[', XK_bracketleft}, {']', XK_bracketright}, {'\\', XK_backslash}, {'`', XK_grave},
            };
            auto it = punct.find(c);
            return it == punct.end() ? NoSymbol : it->second;
        }
        std::string k = key;
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
        static const std::map<std::string, KeySym> named = {
            {"space", XK_space},        {"enter", XK_Return},         {"return", XK_Return},
            {"tab", XK_Tab},            {"escape", XK_Escape},        {"esc", XK_Escape},
            {"backspace", XK_BackSpace}, {"delete", XK_Delete},       {"insert", XK_Insert},
            {"home", XK_Home},          {"end", XK_End},              {"pageup", XK_Prior},
            {"pagedown", XK_Next},      {"up", XK_Up},                {"down", XK_Down},
            {"left", XK_Left},          {"right", XK_Right},          {"arrowup", XK_Up},
            {"arrowdown", XK_Down},     {"arrowleft", XK_Left},       {"arrowright", XK_Right},
            {"plus", XK_plus},          {"minus", XK_minus},          {"equal", XK_equal},
            {"comma", XK_comma},        {"period", XK_period},        {"slash", XK_slash},
            {"backslash", XK_backslash}, {"semicolon", XK_semicolon}, {"quote", XK_apostrophe},
            {"backquote", XK_grave},    {"bracketleft", XK_bracketleft}, {"bracketright", XK_bracketright},
            {"capslock", XK_Caps_Lock}, {"printscreen", XK_Print},    {"numlock", XK_Num_Lock},
        };
        // The table is searched in lower case, so "Escape" and "ESC" both match. The fallback
        // below gets the text as written, because X's symbol names depend on case.
        if (auto it = named.find(k); it != named.end()) return it->second;
        return XStringToKeysym(key.c_str());  // F1..F24 and X keysym names
    }

    // Every combination of the lock modifiers, so Caps Lock and Num Lock do
    // not disable a shortcut.
    static constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

    // All four lock variants are grabbed or none. Control+M, for example, is requested plain, with
    // Caps Lock, with Num Lock and with both.
    bool grab(const Grab& g) {
        // A key held by another client raises an X error, and without the trap GDK's handler would
        // end the program.
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned variant : kLockVariants)
            XGrabKey(display, g.code, g.mods | variant, root, False, GrabModeAsync, GrabModeAsync);
        // XGrabKey only queues a request, so its error arrives later. Waiting for the server here
        // makes sure the error falls inside the trap and not on some later call.
        XSync(display, False);
        if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
            // Some variants may have succeeded before one failed; they are given back so that no
            // half-working shortcut remains.
            ungrab(g);
            return false;
        }
        return true;
    }
    // Also runs after a partly refused grab. Errors are ignored since there is nothing left to
    // undo.
    void ungrab(const Grab& g) {
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned variant : kLockVariants) XUngrabKey(display, g.code, g.mods | variant, root);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }

    // Main thread only. Returns false for an unreadable accelerator, for a combination already
    // grabbed here and for one that another program holds; nothing stays grabbed in these cases.
    bool add(const std::string& accelerator) {
        auto g = parse(accelerator);
        if (!g) {
            logging::warn("global shortcut {}: not a key this display knows", accelerator);
            return false;
        }
        // Two spellings can mean one combination: "Ctrl+M" and "Control+M" give the same code and
        // mask. X lets one client grab a key twice without an error, and removing either name
        // would then silently release the other's key.
        for (auto& [_, other] : grabs)
            if (other.code == g->code && other.mods == g->mods) return false;
        if (!grab(*g)) {
            logging::warn("global shortcut {}: another program holds it", accelerator);
            return false;
        }
        grabs[accelerator] = *g;
        return true;
    }
    // A name without a grab is ignored, for instance one that could not be grabbed when run()
    // started.
    void remove(const std::string& accelerator) {
        auto it = grabs.find(accelerator);
        if (it == grabs.end()) return;
        ungrab(it->second);
        grabs.erase(it);
    }

    // Sees every X event that reaches the root window. Only a press that fires a shortcut is
    // swallowed; everything else goes on to GDK.
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<Shortcuts*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
        const unsigned mods = event->xkey.state & kRelevant;
        for (auto& [accelerator, g] : self->grabs) {
            if (g.code != event->xkey.keycode) continue;
            // Modifiers are not compared on release: a person may let go of Control before M, and
            // the release then arrives without the Control bit. Comparing it would leave `down`
            // set and the shortcut dead.
            if (event->type == KeyRelease) {
                g.down = false;
                continue;
            }
            if (g.mods != mods || g.down) continue;  // held keys repeat: fire once per press
            g.down = true;
            // The handler is copied under the lock and called without it, because it may register
            // or unregister shortcuts, which takes the same mutex. An empty handler means that the
            // registration is still under way or already withdrawn.
            std::function<void()> handler;
            {
                std::lock_guard lock(self->app->mutex_);
                if (auto h = self->app->shortcuts_.find(accelerator); h != self->app->shortcuts_.end())
                    handler = h->second;
            }
            if (handler) handler();
            // Returns straight after the handler: it may have removed this very entry, so neither
            // `g` nor the map iterator may be used again.
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }
};

// ---- Signal handlers --------------------------------------------------------

struct GtkAppCallbacks {
    using Window = GtkApp::Window;

    // Serves every request of the application's own protocol, for all windows, from the context's
    // `serve` function. A page, script or image it cannot produce ends as a failed request with
    // the exception's text.
    static void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* app = static_cast<GtkApp*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetResponse response;
        // The caller is C code, so an exception must not leave this function; a missing `serve`
        // takes the same way out.
        try {
            if (!app->context_.serve) throw std::runtime_error("nothing serves the pages");
            // A missing or empty path asks for "/".
            response = app->context_.serve(path && *path ? path : "/", GtkApp::kOrigin);
        } catch (const std::exception& e) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The bytes are copied here because WebKit reads the stream after this function has
        // returned, when `response` no longer exists.
        GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* answer =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
        webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                              soup_status_get_phrase(static_cast<guint>(response.status)));
        if (!response.content_type.empty())
            webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
        // These headers become the whole header list of the answer. The content type is therefore
        // repeated in it below, unless the served headers already name one.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : response.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (!response.content_type.empty() && !soup_message_headers_get_one(headers, "Content-Type"))
            soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, answer);
        g_object_unref(answer);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Receives each bridge call as JSON text, {"cmd":...,"args":...} or {"cmd":...,"bytes":...},
    // and hands it to the router. Once a responder exists, failures become a rejection of the
    // page's promise.
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
        auto* w = static_cast<Window*>(data);
        GtkApp* app = w->app;
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        auto queue = app->tasks_;
        const auto main_thread = app->main_thread_.load();
        // The sink holds the queue and the thread id rather than the application, because a
        // command may answer from a worker after the application object is gone; a closed queue
        // then drops the answer. An answer given on the main thread is sent at once, without a
        // turn through the queue.
        Responder responder([pending, queue, main_thread](Responder::Answer answer) {
            if (std::this_thread::get_id() == main_thread) {
                pending->send(answer);
                return;
            }
            queue->post([pending, answer = std::move(answer)] { pending->send(answer); });
        });

        Invoke call;
        call.window = w->label;
        // The page the call comes from: the view's current address.
        const gchar* page = webkit_web_view_get_uri(w->view);
        // Taken from the view and not from the message, so a page cannot choose the origin its
        // permissions are checked against.
        call.origin = origin_of(page ? page : "");
        // A copy stays in this function: route() takes the call by move, yet the handlers below
        // must still be able to reject. If the call was answered before the exception, the
        // rejection is ignored.
        call.responder = responder;
        try {
            if (!jsc_value_is_string(value)) throw std::runtime_error("not a call");
            std::unique_ptr<gchar, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
            auto parsed = jsonutil::parse<Json>(std::string_view(text.get()));
            if (!parsed) throw std::runtime_error(parsed.error());
            Json message = std::move(*parsed);
            call.command = message.at("cmd").get<std::string>();
            // "bytes" wins over "args". With neither, or with null arguments, the call keeps the
            // empty object it started with, so commands can rely on getting an object.
            if (auto bytes = message.find("bytes"); bytes != message.end()) {
                gsize size = 0;
                guchar* decoded = g_base64_decode(bytes->get<std::string>().c_str(), &size);
                call.bytes_payload = std::vector<uint8_t>(decoded, decoded + size);
                g_free(decoded);
            } else if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
                call.args = std::move(*args);
            }
        } catch (const std::exception& e) {
            responder.reject(fmt::format("malformed call: {}", e.what()));
            return TRUE;
        }
        try {
            app->router_.route(std::move(call));
        } catch (const std::exception& e) {
            responder.reject(e.what());
        }
        // TRUE tells WebKit that the message is taken care of. The answer itself may follow later
        // through the reference held by the pending reply.
        return TRUE;
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document: the previous one's listeners are gone with it, and
        // so is what it held (a page given back or crashed was told already).
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto* w = static_cast<Window*>(data);
        // Cleared before the observers run, so an event they emit is not sent to callback ids of
        // the old document.
        w->listeners.clear();
        // `page_held` is false for the first document and after a release or a crash, whose page
        // was reported gone at the time. A reload of a living page reports it here.
        if (w->page_held) w->app->page_gone(w->label);
        w->page_held = true;
    }

    // Lets a page load the application's own protocol and about:blank, and refuses other
    // addresses. A request for a new window is refused whatever its address. FALSE leaves the
    // decision to WebKit, which is enough for responses since their navigation was already
    // checked.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (target.starts_with(fmt::format("{}:", GtkApp::kScheme)) || target == "about:blank"))
            return FALSE;
        // The pages open outside addresses through a command, never in place.
        logging::info("blocked navigation of a page to {}", target);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A process that crashed or ran out of memory is replaced by loading the page again. One that
    // release() ended stays down until restore().
    static gboolean web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->listeners.clear();
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;  // released while hidden
        // Taking the flag and clearing it in one step makes sure the commit of the reloaded page
        // does not report the same loss again.
        if (std::exchange(w->page_held, false)) w->app->page_gone(w->label);
        logging::warn("the page of window {} stopped ({}); reloading it", w->label,
                      reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
        webkit_web_view_reload(view);
        return FALSE;
    }

    // ---- Hidden pages given back ----------------------------------------
    static void cancel_release(Window* w) {
        // The id is set to zero afterwards, since GLib complains when a source is removed twice
        // and may give an old id to another source.
        if (w->release_timer) g_source_remove(w->release_timer);
        w->release_timer = 0;
    }
    // Starts the countdown again from now, so the configured time counts from the last hiding.
    // With 5000, a window hidden at 0 s, shown at 3 s and hidden at 4 s gives its page back at 9
    // s.
    static void schedule_release(Window* w) {
        cancel_release(w);
        if (w->config.release_hidden_page_after_ms <= 0 || w->released) return;
        w->release_timer = g_timeout_add(static_cast<guint>(w->config.release_hidden_page_after_ms), &release, w);
    }
    // The timer's end: ends the page's process if the window is still hidden. It runs once, so it
    // returns G_SOURCE_REMOVE on each path.
    static gboolean release(gpointer data) {
        auto* w = static_cast<Window*>(data);
        // The source goes away when this function returns; clearing the id first keeps
        // cancel_release from removing a source that no longer exists.
        w->release_timer = 0;
        // Unmapping alone does not mean hidden: a window whose visible flag is still set keeps its
        // page.
        if (gtk_widget_get_visible(w->window) || w->released) return G_SOURCE_REMOVE;
        w->released = true;
        // Events left from an earlier restore were meant for the page that ends now.
        w->held.clear();
        w->listeners.clear();
        webkit_web_view_terminate_web_process(w->view);
        logging::info("the hidden page of window {} was released", w->label);
        if (std::exchange(w->page_held, false)) w->app->page_gone(w->label);
        return G_SOURCE_REMOVE;
    }
    // Before the window shows: the released page loads again. Its own state
    // (the screen it showed) comes back from its session storage.
    static void restore(Window* w) {
        // Called by show_window, focus_window and the map signal, often two of them for one
        // showing. The first clears `released`, so the later ones just stop the timer.
        cancel_release(w);
        if (!w->released) return;
        w->released = false;
        // Events count as missed for 15 seconds from here: a page restored at 100 s can still
        // collect them until 115 s.
        w->restoring_until = g_get_monotonic_time() + kHeldEventsUs;
        webkit_web_view_reload(w->view);
        logging::info("the page of window {} loads again", w->label);
    }
    // Any unmapping starts the countdown, whether it came from hide_window or from GTK itself.
    static void unmapped(GtkWidget*, gpointer data) { schedule_release(static_cast<Window*>(data)); }
    // Covers the ways of showing a window that do not pass through show_window or focus_window.
    static void mapped(GtkWidget*, gpointer data) { restore(static_cast<Window*>(data)); }
    // A listener of a page that loads again gets the events it missed.
    static void listened(GtkApp* app, Window* w, const std::string& event, uint64_t id) {
        // Usually empty: events are held only while a released page loads again.
        if (w->held.empty()) return;
        if (g_get_monotonic_time() > w->restoring_until) {
            w->held.clear();
            return;
        }
        // Held events are delivered in the order they were sent and removed, so each goes to the
        // first listener that asks for its name. Events of other names wait for their own
        // listener.
        for (auto it = w->held.begin(); it != w->held.end();) {
            if (it->first != event) {
                ++it;
                continue;
            }
            app->run_callbacks(w, Json::array({id}), event, it->second);
            it = w->held.erase(it);
        }
    }

    // Runs when the window is asked to close, for example by its close button. TRUE keeps the
    // window; FALSE lets GTK destroy it, which leads to destroyed(). close_window does not come
    // through here.
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        bool prevented = false;
        w->app->window_event(w->label, WindowEventKind::CloseRequested, &prevented);
        return prevented ? TRUE : FALSE;
    }

    // A see-through window needs a compositing manager (without one the X
    // server shows a 32-bit window's pixels as they are) and a page that
    // WebKit composites: drawn without compositing, WebKit blends each
    // update over the pixels it kept of the last frame, so where the page
    // is not opaque every state lands on the one before. Otherwise the
    // window takes the screen's ordinary visual and an opaque background,
    // its page gets the class "opaque" on its root element (and draws its
    // opaque colours), the window is cut to the page's boxes (apply_shape),
    // and all of it follows the compositor when it starts or stops.
    static void apply_compositing(Window* w) {
        GtkWidget* widget = w->window;
        GdkScreen* screen = gtk_widget_get_screen(widget);
        GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        // Composited by WebKit while see-through, at the cost of a GL stack
        // in its web process.
        const bool see_through = rgba && gdk_screen_is_composited(screen) && webkit_may_composite();
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view),
                                                         see_through ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                     : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // The 32-bit visual is taken only when all three conditions hold. Without a compositor, or
        // without WebKit compositing, the ordinary visual is used and `opaque` becomes true.
        GdkVisual* wanted = see_through ? rgba : gdk_screen_get_system_visual(screen);
        if (gtk_widget_get_visual(widget) != wanted) {
            // A realized window keeps its visual: it is made again.
            const bool shown = gtk_widget_get_visible(widget);
            int x = 0, y = 0;
            if (gtk_widget_get_realized(widget)) {
                // Read before the native window goes, because the remade one would otherwise be
                // placed afresh by the window manager. A visual can only be changed while the
                // widget is unrealized.
                gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
                if (shown) gtk_widget_hide(widget);
                gtk_widget_unrealize(widget);
                gtk_window_move(GTK_WINDOW(widget), x, y);
            }
            gtk_widget_set_visual(widget, wanted);
            gtk_widget_set_app_paintable(widget, see_through);
            if (shown) gtk_widget_show(widget);
        }
        const GdkRGBA clear{0, 0, 0, 0}, solid{16 / 255.0, 16 / 255.0, 20 / 255.0, 1};
        webkit_web_view_set_background_color(w->view, see_through ? &clear : &solid);
        // The missing script marks the first call, which must install one whatever the state.
        // Later calls that change nothing stop below, without touching the page.
        const bool changed = w->opaque_script == nullptr || w->opaque != !see_through;
        w->opaque = !see_through;
        apply_shape(w);
        if (!changed) return;
        // The class is set at the start of every document the window loads,
        // and on the one it shows now.
        const std::string set_class = fmt::format(
            "(function(){{var on={};var set=function(){{var r=document.documentElement;"
            "if(!r)return false;r.classList.toggle('opaque',on);return true;}};"
            "if(!set())new MutationObserver(function(_,o){{if(set())o.disconnect();}})"
            ".observe(document,{{childList:true}});}})();true;",
            w->opaque ? "true" : "false");
        // The old script is taken out first; left in, both would run at the start of the next
        // document with contradictory settings.
        if (w->opaque_script) {
            webkit_user_content_manager_remove_script(w->content, w->opaque_script);
            webkit_user_script_unref(w->opaque_script);
        }
        w->opaque_script = webkit_user_script_new(set_class.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, w->opaque_script);
        // (A view that has loaded nothing yet, or whose page was given back,
        // gets the script with its next page.)
        if (webkit_web_view_get_uri(w->view) && !w->released)
            webkit_web_view_evaluate_javascript(w->view, set_class.c_str(), static_cast<gssize>(set_class.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        logging::info("[window] {} drawn {}", w->label,
                      see_through                        ? "see-through (a compositor runs)"
                      : !gdk_screen_is_composited(screen) ? "opaque (no compositor)"
                                                          : "opaque (WebKit does not composite)");
    }

    // Drawn opaque, the window is cut to the page's boxes; see-through, it
    // is whole (its clear parts show what lies beyond and are drawn clear).
    static void apply_shape(Window* w) {
        GtkWidget* widget = w->window;
        // A null region means "no shape": the whole window is drawn and takes the pointer. That
        // differs from an empty region, which leaves nothing.
        if (!w->opaque) {
            gtk_widget_shape_combine_region(widget, nullptr);
            gtk_widget_input_shape_combine_region(widget, nullptr);
            return;
        }
        // The page reports CSS pixels, which the zoom level enlarges on screen. At zoom 1.5 the
        // box [10,20,100,40,8] is cut at 15, 30 with 150 by 60 and radius 12.
        const double zoom = webkit_web_view_get_zoom_level(w->view);
        // Starts empty, so an opaque window whose page has reported no box yet shows nothing at
        // all.
        cairo_region_t* region = cairo_region_create();
        for (const auto& box : w->shape) {
            // The list comes from the page and is checked entry by entry; one that is not five
            // numbers is skipped and the others still count.
            if (!box.is_array() || box.size() != 5) continue;
            bool numbers = true;
            for (const auto& v : box) numbers = numbers && v.is_number();
            if (!numbers) continue;
            add_rounded_box(region, box[0].get<double>() * zoom, box[1].get<double>() * zoom,
                            box[2].get<double>() * zoom, box[3].get<double>() * zoom, box[4].get<double>() * zoom);
        }
        gtk_widget_shape_combine_region(widget, region);
        gtk_widget_input_shape_combine_region(widget, region);
        cairo_region_destroy(region);
    }

    // Takes the boxes reported by kShapeScript. Text that is not a JSON array is ignored and the
    // window keeps its last shape. The shape is stored even while the window is see-through, ready
    // for when the compositor stops.
    static void shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* w = static_cast<Window*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!value || !jsc_value_is_string(value)) return;
        std::unique_ptr<gchar, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
        auto parsed = jsonutil::parse<Json>(std::string_view(text.get()));
        if (!parsed || !parsed->is_array()) return;
        w->shape = std::move(*parsed);
        apply_shape(w);
    }

    // The compositor started or stopped: the window is set up again for the new state.
    static void composited_changed(GdkScreen*, gpointer data) { apply_compositing(static_cast<Window*>(data)); }

    static void forget_compositing(Window* w) {
        // The screen outlives the window, so its signal would otherwise still call with a freed
        // record. For a window that is not see-through nothing was connected and nothing is found.
        if (GdkScreen* screen = gtk_widget_get_screen(w->window)) g_signal_handlers_disconnect_by_data(screen, w);
        if (w->opaque_script) webkit_user_script_unref(w->opaque_script);
        w->opaque_script = nullptr;
    }

    // The "destroy" signal of the toplevel, after close_window or an unprevented close. It undoes
    // what build_window connected and then frees the record.
    static void destroyed(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        GtkApp* app = w->app;
        // Copied because the record holding it is freed before its last use below.
        const std::string label = w->label;
        cancel_release(w);
        forget_compositing(w);
        // The three objects can still emit signals while GTK takes them apart, so the handlers
        // that would receive the freed record are removed first.
        g_signal_handlers_disconnect_by_data(w->content, w);
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(w->window, w);
        g_object_unref(w->content);
        app->windows_.erase(label);  // frees w
        // Sent last, so the callback already finds the label unused and may create a window with
        // it again.
        app->window_event(label, WindowEventKind::Destroyed);
    }

    // Returning FALSE here and in the handlers below lets GTK go on with its own handling of the
    // event.
    static gboolean focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->focused = true;
        w->app->window_event(w->label, WindowEventKind::Focused);
        return FALSE;
    }
    static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->focused = false;
        w->app->window_event(w->label, WindowEventKind::Blurred);
        return FALSE;
    }
    // GTK reports position and size together, and repeats them unchanged; only real differences
    // are passed on.
    static gboolean configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        // The first event has nothing to be compared with and counts as both a move and a resize.
        const bool moved = !w->placed || event->x != w->x || event->y != w->y;
        const bool resized = !w->placed || event->width != w->width || event->height != w->height;
        // The new values are stored before the callbacks run, so an event that comes in meanwhile
        // is compared with the current geometry.
        w->placed = true;
        w->x = event->x;
        w->y = event->y;
        w->width = event->width;
        w->height = event->height;
        if (moved) w->app->window_event(w->label, WindowEventKind::Moved);
        if (resized) w->app->window_event(w->label, WindowEventKind::Resized);
        return FALSE;
    }
    static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        // The new state is read only if the fullscreen bit is among those that changed; otherwise
        // a mere focus or maximize event could overwrite the state set_fullscreen has just
        // requested.
        if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
            w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }
};

// ---- GtkApp -------------------------------------------------------------------

GtkApp::GtkApp(Context context, Callbacks callbacks)
    : context_(std::move(context)),
      callbacks_(std::move(callbacks)),
      router_(*this, context_, callbacks_),
      tasks_(std::make_shared<TaskQueue>()) {
    // The router knows commands but no windows, so the bookkeeping of listen and unlisten comes
    // back here. Labels without a window are ignored.
    router_.set_listeners({
        [this](const std::string& window, const std::string& event, uint64_t id) {
            if (auto* w = find(window)) {
                // Recorded under the id the page chose, and then given the events it missed while
                // loading again.
                w->listeners[id] = event;
                GtkAppCallbacks::listened(this, w, event, id);
            }
        },
        [this](const std::string& window, uint64_t id) {
            if (auto* w = find(window)) w->listeners.erase(id);
        },
    });
}

GtkApp::~GtkApp() {
    // Closed first: tasks still queued capture this object and must not run any more. Next go the
    // key grabs and the windows, and the web context after the views that use it.
    tasks_->close();
    grabs_.reset();
    destroy_all_windows();
    if (web_context_) g_object_unref(web_context_);
    if (loop_) g_main_loop_unref(static_cast<GMainLoop*>(loop_));
}

namespace {

// GTK's accessibility bridge serves this process's accessibility bus on a
// socket named after the process in the user's runtime folder, and removes
// it in an exit handler. After an orderly quit the program ends with a quick
// exit, which runs only the handlers registered for it: this one removes
// the socket then.
std::string& bridge_socket() {
    // Allocated once and not freed, so the exit handler can read it at any stage of the shutdown.
    static auto* path = new std::string;
    return *path;
}

void remove_bridge_socket() {
    const std::string& path = bridge_socket();
    struct stat st {};
    // Removes the path only if it is itself a socket: lstat does not follow links, so a link or an
    // ordinary file of that name is left alone. The path is empty when GTK was not started.
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace

// Tries to start GTK on the first call and remembers the outcome. A display that appears after a
// failed first call is not noticed by this process.
bool GtkApp::display_available() {
    std::lock_guard lock(gtk_ready_mutex());
    auto& ready = gtk_ready();
    if (!ready) {
        // A program name set earlier is respected; it is settled before GTK starts, which takes
        // its default from it.
        if (!g_get_prgname()) g_set_prgname("kelvor-voice-agent");
        ready = gtk_init_check(nullptr, nullptr) != FALSE;
        if (*ready) {
            bridge_socket() = fmt::format("{}/at-spi2-socket-{}", g_get_user_runtime_dir(), ::getpid());
            // Registered once, since this branch runs only in the one successful attempt.
            std::at_quick_exit(remove_bridge_socket);
        }
    }
    return *ready;
}

// Sets up WebKit, opens the windows and runs the event loop until an exit request is accepted.
// Returns that request's code, or kNoDisplay without calling any callback when there is no
// display.
int GtkApp::run() {
    if (!display_available()) {
        logging::error("no display: the windows cannot be shown");
        return kNoDisplay;
    }
    // Comes before anything that may ask on_main_thread(): the setup callback runs below and its
    // window operations must be carried out directly, not queued and waited for.
    main_thread_ = std::this_thread::get_id();
    if (!context_.product_name.empty()) g_set_application_name(context_.product_name.c_str());
    // Exactly 4096 bytes are expected (32 x 32 pixels of 4 bytes, 128 to a row). With any other
    // length the system's icon stays.
    if (context_.default_window_icon.size() == 32 * 32 * 4) {
        GBytes* bytes = g_bytes_new(context_.default_window_icon.data(), context_.default_window_icon.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    // The pages are small documents of our own: WebKit keeps no page or
    // resource caches for them, and every web and network process gives
    // memory back once its footprint passes a modest share of the limit.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    // With a limit of 96 MB the two thresholds below lie at about 32 MB and 48 MB; the footprint
    // is looked at every 10 seconds.
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 10);
    // This call covers the network process and is made before the web context exists. The web
    // processes get the same settings through the context's property, which can only be given when
    // the object is created.
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    auto* web_context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    web_context_ = web_context;
    const std::string scheme(kScheme);
    // Must precede the first window, whose page is loaded through this protocol.
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &GtkAppCallbacks::scheme_request, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context);
    // Treated like https, so the pages are not denied the features that WebKit keeps for secure
    // origins; the next line lets cross-origin requests to the protocol take part in CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
        grabs_ = std::make_unique<Shortcuts>(this, display);
        std::lock_guard lock(mutex_);
        // Shortcuts registered before this point were only written down, as there was no display
        // connection to grab them on. A failure is logged and does not stop the start.
        for (auto& [accelerator, _] : shortcuts_)
            if (!grabs_->add(accelerator)) logging::warn("global shortcut {} could not be grabbed", accelerator);
    } else {
        logging::info("global shortcuts are recorded but not grabbed on this display");
    }

    auto* loop = g_main_loop_new(nullptr, FALSE);
    loop_ = loop;
    // From here on other threads may hand work over through on_main. What they ask before the loop
    // turns waits in the queue.
    running_ = true;

    std::vector<WindowConfig> pending;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and built after it is released, because building a window reads
        // the activation policy under the same mutex.
        pending.swap(pending_windows_);
    }
    // The context's windows come first. A pending window with a label already used is skipped by
    // build_window, and setup below finds all of them in place.
    for (const auto& w : context_.windows) build_window(w);
    for (const auto& w : pending) build_window(w);
    if (callbacks_.setup) callbacks_.setup(*this);
    if (callbacks_.run_event) {
        RunEvent ready{RunEventKind::Ready, nullptr};
        callbacks_.run_event(*this, ready);
    }

    // Quitting a loop that is not running yet has no effect, so an exit accepted during the start
    // is recognised by its code and the loop is not entered.
    if (!exit_code_) g_main_loop_run(loop);
    // Like the headless loop: what was queued before the exit still runs.
    while (tasks_->run_pending()) {
    }
    // Set before the exit callback, so that other threads calling on_main get their fallback at
    // once instead of waiting for a loop that no longer turns.
    running_ = false;
    if (callbacks_.run_event) {
        RunEvent exit{RunEventKind::Exit, nullptr};
        callbacks_.run_event(*this, exit);
    }
    return exit_code_.value_or(0);
}

// May be called from any thread; the callback gets the arguments on the main thread, in order with
// the other queued tasks. The lambda is mutable so that it can move them on.
void GtkApp::second_instance(std::vector<std::string> args, std::string cwd) {
    post_to_main([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
        if (callbacks_.second_instance) callbacks_.second_instance(*this, std::move(args), std::move(cwd));
    });
}

// Reports the reopen as a run event, likewise through the queue.
void GtkApp::reopen() {
    post_to_main([this] {
        RunEvent event{RunEventKind::Reopen, nullptr};
        if (callbacks_.run_event) callbacks_.run_event(*this, event);
    });
}

// The item is looked up in a copy of the current menu on the calling thread, so the result is
// known at once. The callback follows later, and true means that it is queued, not that it has
// run.
bool GtkApp::pick_menu_item(const std::string& id) {
    auto item = status_item();
    if (!item || !find_enabled_item(item->menu, id)) return false;
    post_to_main([this, id] {
        if (callbacks_.menu_event) callbacks_.menu_event(*this, id);
    });
    return true;
}

// Null on any other thread, because the window map is used without a lock on the main thread. The
// pointer is good until the window is destroyed.
_GtkWindow* GtkApp::gtk_window(const std::string& label) {
    auto* w = on_main_thread() ? find(label) : nullptr;
    return w ? GTK_WINDOW(w->window) : nullptr;
}

_WebKitWebView* GtkApp::web_view(const std::string& label) {
    auto* w = on_main_thread() ? find(label) : nullptr;
    return w ? w->view : nullptr;
}

// No value for an unknown window, and also when the main thread could not answer.
std::optional<bool> GtkApp::page_released(const std::string& label) {
    return on_main(std::optional<bool>{}, [this, label]() -> std::optional<bool> {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return w->released;
    });
}

template <class R, class F>
R GtkApp::on_main(R fallback, F&& f) {
    // Runs f on the main thread and returns its result. On that thread it is called directly,
    // since waiting for one's own queue would block for the whole timeout.
    if (on_main_thread()) return f();
    // Without a running loop nobody would take the task, so the fallback is returned at once.
    if (!running_) return fallback;
    // Shared and not on the stack: after the timeout this function returns, while the task may
    // still run and write its result. For the same reason f must capture by value. A fallback
    // therefore means "no answer in time", not "not done".
    auto result = std::make_shared<std::optional<R>>();
    bool done = on_main_thread_sync(
        *this, [result, f = std::forward<F>(f)]() mutable { *result = f(); }, std::chrono::seconds(5));
    return done && *result ? **result : fallback;
}

// Main thread only. The pointer is valid until the window is destroyed, so it must not be kept
// across a task boundary.
GtkApp::Window* GtkApp::find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Creates the native window, its view and its record, and starts loading the page; main thread
// only. Scripts and message handlers are in place before the load, so the first document already
// finds them, and the signals are connected before the window is shown.
bool GtkApp::build_window(const WindowConfig& config) {
    // A label names one window; the existing one is left untouched.
    if (windows_.count(config.label)) return false;
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->app = this;
    w->label = config.label;
    w->config = config;
    w->fullscreen = config.fullscreen;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    w->window = widget;
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
    // The hints are set only for the limits given. If one side of a pair is missing, it does not
    // limit: a minimum width of 400 alone becomes 400 by 0, and a missing maximum becomes the
    // largest integer.
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            geometry.min_width = static_cast<int>(config.min_width.value_or(0));
            geometry.min_height = static_cast<int>(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT));
            geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_focus_on_map(window, config.focus);
    if (config.visible_on_all_workspaces) gtk_window_stick(window);
    // A position needs both coordinates and then wins over centring; with only one of them the
    // `center` setting decides.
    if (config.x && config.y)
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    else if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config.content_protected) {
        // Logged once per process, not once per window.
        static std::once_flag once;
        std::call_once(once, [] { logging::info("hiding window content from screen capture has no effect here"); });
    }

    w->content = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, bridge);
    // The content manager holds its own reference to the script.
    webkit_user_script_unref(bridge);
    if (config.zoom_hotkeys) {
        WebKitUserScript* zoom = webkit_user_script_new(kZoomScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, zoom);
        webkit_user_script_unref(zoom);
    }
    // Registered in the default script world (null), where the page's scripts and the bridge run;
    // only there does messageHandlers offer this name.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler, nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::kelvor",
                     G_CALLBACK(&GtkAppCallbacks::script_message), w);

    // Context and content manager can only be given at creation, hence the generic constructor.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           w->content, nullptr));
    // Drawn without GL compositing: the pages need none, and each web
    // process would otherwise keep a GL stack of its own (with Mesa's
    // software renderer about 15 MB at rest, far more once drawn). A
    // see-through window is the exception while a compositing manager
    // blends it (apply_compositing). No back-forward cache: a page of ours
    // is never navigated away from.
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (config.transparent) {
        WebKitUserScript* shape = webkit_user_script_new(kShapeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, shape);
        webkit_user_script_unref(shape);
        g_signal_connect(w->content, "script-message-received::kelvorShape",
                         G_CALLBACK(&GtkAppCallbacks::shape_message), w);
        webkit_user_content_manager_register_script_message_handler(w->content, kShapeHandler);
        // Called before the window is realized, so the visual can simply be set and no window has
        // to be remade; it also installs the script that sets the page's class before the first
        // load.
        GtkAppCallbacks::apply_compositing(w);
        g_signal_connect(gtk_widget_get_screen(widget), "composited-changed",
                         G_CALLBACK(&GtkAppCallbacks::composited_changed), w);
    }
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkAppCallbacks::load_changed), w);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkAppCallbacks::decide_policy), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkAppCallbacks::web_process_terminated), w);
    // The container takes over the new view, which then lives and dies with the window.
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    g_signal_connect(widget, "delete-event", G_CALLBACK(&GtkAppCallbacks::delete_event), w);
    g_signal_connect(widget, "destroy", G_CALLBACK(&GtkAppCallbacks::destroyed), w);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(&GtkAppCallbacks::focus_in), w);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(&GtkAppCallbacks::focus_out), w);
    g_signal_connect(widget, "configure-event", G_CALLBACK(&GtkAppCallbacks::configure), w);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(&GtkAppCallbacks::window_state), w);
    g_signal_connect(widget, "unmap", G_CALLBACK(&GtkAppCallbacks::unmapped), w);
    g_signal_connect(widget, "map", G_CALLBACK(&GtkAppCallbacks::mapped), w);

    // The record enters the map before anything below can raise an event, so callbacks that look
    // the label up find it.
    windows_.emplace(config.label, std::move(owned));
    // Goes over all windows again, and so gives the new one its taskbar entry or takes it away.
    apply_taskbar_policy();
    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);
    webkit_web_view_load_uri(w->view, page_uri(config.page).c_str());
    if (config.visible) {
        gtk_widget_show(widget);
        if (config.focus) gtk_window_present(window);
    } else {
        // A window that starts hidden never gets unmapped, so the countdown for its page has to be
        // started by hand.
        GtkAppCallbacks::schedule_release(w);
    }
    return true;
}

namespace {
// Defined further down with the other pointer functions; needed here because the windows are taken
// apart with their watches.
void unwatch_pointer(GtkApp::Window* w);
}

void GtkApp::destroy_all_windows() {
    for (auto& [_, w] : windows_) {
        // The handlers are disconnected before the widget is destroyed. Otherwise destroyed()
        // would erase the entry from the map this loop walks through; it also means that no
        // Destroyed events are sent at shutdown.
        GtkAppCallbacks::cancel_release(w.get());
        GtkAppCallbacks::forget_compositing(w.get());
        unwatch_pointer(w.get());
        g_signal_handlers_disconnect_by_data(w->content, w.get());
        g_signal_handlers_disconnect_by_data(w->view, w.get());
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        g_object_unref(w->content);
        gtk_widget_destroy(w->window);
    }
    windows_.clear();
}

// Hands an event to the application's callback. `prevented` is passed for close requests only and
// becomes false when there is no callback, so the window then closes.
void GtkApp::window_event(const std::string& label, WindowEventKind kind, bool* prevented) {
    WindowEvent event{kind};
    if (callbacks_.window_event) callbacks_.window_event(*this, label, event);
    if (prevented) *prevented = event.prevented;
}

// False for a label already in use. On the main thread the window is built before this returns;
// from another thread the call waits for it.
bool GtkApp::create_window(const WindowConfig& config) {
    if (!on_main_thread() && !running_) {
        // Before run(): created with the context's windows when it starts.
        std::lock_guard lock(mutex_);
        for (auto& p : pending_windows_)
            if (p.label == config.label) return false;
        pending_windows_.push_back(config);
        return true;
    }
    return on_main(false, [this, config] { return build_window(config); });
}

bool GtkApp::window_exists(const std::string& label) {
    // Before the start, the windows asked for so far are the only ones known.
    if (!on_main_thread() && !running_) {
        std::lock_guard lock(mutex_);
        for (auto& p : pending_windows_)
            if (p.label == label) return true;
        return false;
    }
    return on_main(false, [this, label] { return find(label) != nullptr; });
}

// Shows the window without asking for the focus. The released page starts to load before the
// window appears, and the map signal that follows finds nothing left to restore.
bool GtkApp::show_window(const std::string& label) {
    return on_main(false, [this, label] {
        auto* w = find(label);
        if (!w) return false;
        GtkAppCallbacks::restore(w);
        // A minimised window is still visible to GTK, so showing it alone would not bring it back.
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_widget_show(w->window);
        return true;
    });
}

// The unmap signal that follows starts the countdown for releasing the page.
bool GtkApp::hide_window(const std::string& label) {
    return on_main(false, [this, label] {
        auto* w = find(label);
        if (!w) return false;
        gtk_widget_hide(w->window);
        return true;
    });
}

// Also shows a hidden window, since presenting does both; that is why the page is restored here
// too.
bool GtkApp::focus_window(const std::string& label) {
    return on_main(false, [this, label] {
        auto* w = find(label);
        if (!w) return false;
        GtkAppCallbacks::restore(w);
        // Window managers may refuse the focus to a request without a proper time. The X server's
        // own time counts as recent; it needs a native X11 window, so a window not yet realized
        // goes without.
        guint32 time = GDK_CURRENT_TIME;
        GdkWindow* native = gtk_widget_get_window(w->window);
        if (native && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
        gtk_window_present_with_time(GTK_WINDOW(w->window), time);
        return true;
    });
}

// True means that the window exists and the request was made; the window manager decides whether
// and when it is carried out.
bool GtkApp::maximize_window(const std::string& label) {
    return on_main(false, [this, label] {
        auto* w = find(label);
        if (!w) return false;
        gtk_window_maximize(GTK_WINDOW(w->window));
        return true;
    });
}

bool GtkApp::unminimize_window(const std::string& label) {
    return on_main(false, [this, label] {
        auto* w = find(label);
        if (!w) return false;
        gtk_window_deiconify(GTK_WINDOW(w->window));
        return true;
    });
}

bool GtkApp::bring_to_front(const std::string& label) {
    // Above other applications' windows: raise the native window, then
    // present it with the server's time so the window manager lets it focus.
    return on_main(false, [this, label] {
        auto* w = find(label);
        if (!w) return false;
        GdkWindow* native = gtk_widget_get_window(w->window);
        // A window that was never realized has nothing to raise and is refused here, unlike in
        // focus_window.
        if (!native) return false;
        gdk_window_raise(native);
        guint32 time = GDK_CURRENT_TIME;
        if (GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
        gtk_window_present_with_time(GTK_WINDOW(w->window), time);
        return true;
    });
}

// Destroys the window without asking: no CloseRequested is sent and the callback cannot prevent
// it; it sees only Destroyed.
bool GtkApp::close_window(const std::string& label) {
    return on_main(false, [this, label] {
        auto* w = find(label);
        if (!w) return false;
        gtk_widget_destroy(w->window);  // "destroy" removes the record
        return true;
    });
}

// Tells whether the window is shown as far as GTK is concerned; a minimised window or one behind
// others still counts as visible. No value for an unknown label.
std::optional<bool> GtkApp::is_visible(const std::string& label) {
    return on_main(std::optional<bool>(), [this, label]() -> std::optional<bool> {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return gtk_widget_get_visible(w->window) != FALSE;
    });
}

std::optional<bool> GtkApp::is_fullscreen(const std::string& label) {
    return on_main(std::optional<bool>(), [this, label]() -> std::optional<bool> {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return w->fullscreen;
    });
}

bool GtkApp::set_fullscreen(const std::string& label, bool on) {
    return on_main(false, [this, label, on] {
        auto* w = find(label);
        if (!w) return false;
        if (on) gtk_window_fullscreen(GTK_WINDOW(w->window));
        else gtk_window_unfullscreen(GTK_WINDOW(w->window));
        // The window manager confirms later (window-state-event); answer
        // with the requested state meanwhile.
        w->fullscreen = on;
        return true;
    });
}

// Logical coordinates, cut to whole ones towards zero: 10.9 becomes 10. The window manager may
// place the window elsewhere.
bool GtkApp::set_position(const std::string& label, double x, double y) {
    return on_main(false, [this, label, x, y] {
        auto* w = find(label);
        if (!w) return false;
        gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(x), static_cast<int>(y));
        return true;
    });
}

namespace {
// The size hints of a window: its limits, or its pinned size.
void apply_size_hints(GtkApp::Window* w) {
    GdkGeometry geometry{};
    int hints = 0;
    // Equal minimum and maximum leave the window manager no other size. Limits in the
    // configuration are not applied meanwhile, but come back when the pin is lifted.
    if (w->pinned) {
        geometry.min_width = geometry.max_width = std::max(1, w->pinned_width);
        geometry.min_height = geometry.max_height = std::max(1, w->pinned_height);
        hints = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else {
        const WindowConfig& c = w->config;
        if (c.min_width || c.min_height) {
            geometry.min_width = static_cast<int>(c.min_width.value_or(0));
            geometry.min_height = static_cast<int>(c.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (c.max_width || c.max_height) {
            geometry.max_width = static_cast<int>(c.max_width.value_or(G_MAXINT));
            geometry.max_height = static_cast<int>(c.max_height.value_or(G_MAXINT));
            hints |= GDK_HINT_MAX_SIZE;
        }
    }
    // Replaces the hints as a whole, so `hints` = 0 lifts every earlier limit.
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}
}  // namespace

bool GtkApp::set_size(const std::string& label, double width, double height) {
    return on_main(false, [this, label, width, height] {
        auto* w = find(label);
        if (!w) return false;
        // The pin has to move first: a resize against the old hints would be held at the old size.
        if (w->pinned) {
            w->pinned_width = std::max(1, static_cast<int>(width));
            w->pinned_height = std::max(1, static_cast<int>(height));
            apply_size_hints(w);
        }
        // At least 1 by 1, because GTK does not accept zero or negative sizes: 0.4 is cut to 0 and
        // raised to 1.
        gtk_window_resize(GTK_WINDOW(w->window), std::max(1, static_cast<int>(width)),
                          std::max(1, static_cast<int>(height)));
        return true;
    });
}

// Hands the move over to the window manager, which follows the pointer until the button is
// released. It is started with button 1 at the pointer's current place on the screen; false when
// the seat has no pointer.
bool GtkApp::start_dragging(const std::string& label) {
    return on_main(false, [this, label] {
        auto* w = find(label);
        if (!w) return false;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return false;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, gtk_get_current_event_time());
        return true;
    });
}

bool GtkApp::set_zoom(const std::string& label, double level) {
    return on_main(false, [this, label, level] {
        auto* w = find(label);
        if (!w) return false;
        webkit_web_view_set_zoom_level(w->view, level);
        return true;
    });
}

// Calls the page's callbacks by running a line of script such as
// deliver([3],"progress",{"done":5}), since JSON text is a valid script expression. A document
// without the bridge ignores it, and nothing waits for the result.
void GtkApp::run_callbacks(Window* w, const Json& ids, const std::string& event, const Json& payload) {
    const std::string script = "window.__KELVOR_INTERNALS__&&window.__KELVOR_INTERNALS__.deliver(" + to_json(ids) +
                               fmt::format(",{},{});", to_json(event), to_json(payload));
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Sends an event to one window, or to all of them without a label; main thread only. With the
// listeners 1: "a", 4: "b" and 6: "a", the event "a" goes out as one script for the ids [1,6].
void GtkApp::deliver(const std::optional<std::string>& label, const std::string& event, const Json& payload) {
    for (auto& [name, w] : windows_) {
        if (label && name != *label) continue;
        Json ids = Json::array();
        for (auto& [id, listened] : w->listeners)
            if (listened == event) ids.push_back(id);
        // A page loading again after its release hears it once it listens.
        if (ids.empty() && w->restoring_until && g_get_monotonic_time() <= w->restoring_until)
            w->held.emplace_back(event, payload);
        if (ids.empty()) continue;
        run_callbacks(w.get(), ids, event, payload);
    }
}

// Pages are reached on the main thread, so from elsewhere the event is queued with copies of its
// name and payload. Native listeners run on the calling thread in both cases.
void GtkApp::emit(const std::string& event, const Json& payload) {
    if (on_main_thread()) deliver(std::nullopt, event, payload);
    else post_to_main([this, event, payload] { deliver(std::nullopt, event, payload); });
    notify_native(event, payload);
}

// The label limits only the pages: native listeners get the event without the label, even when no
// window of that name exists.
void GtkApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
    if (on_main_thread()) deliver(label, event, payload);
    else post_to_main([this, label, event, payload] { deliver(label, event, payload); });
    notify_native(event, payload);
}

// ---- Floating panels -------------------------------------------------------
// X11 has no non-activating panel: the nearest hints are keep-above
// (_NET_WM_STATE_ABOVE), sticky (_NET_WM_STATE_STICKY), skip taskbar and
// pager, no input focus (WM_HINTS input false, no focus on map) and an empty
// input region while the window lets pointer events through. The rest of
// what was asked (level, class, collection bits) is kept in the record.

bool GtkApp::set_ignore_cursor_events(const std::string& label, bool ignore) {
    return on_main(false, [this, label, ignore] {
        auto* w = find(label);
        if (!w) return false;
        // Remembered for panel_record.
        w->ignores_cursor = ignore;
        if (ignore) {
            // An empty input region takes no pointer events, so they reach whatever lies below the
            // window. The null region in the other branch removes that restriction.
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(w->window, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(w->window, nullptr);
        }
        return true;
    });
}

bool GtkApp::make_panel(const std::string& label, const Json& settings) {
    return on_main(false, [this, label, settings] {
        auto* w = find(label);
        if (!w) return false;
        if (!w->panel.is_object()) w->panel = Json::object();
        // Merged key by key: {"level":3} followed by {"class":"x"} leaves both in the record, and
        // a repeated key takes the newer value.
        for (auto& [k, v] : settings.items()) w->panel[k] = v;
        GtkWindow* window = GTK_WINDOW(w->window);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_stick(window);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        gtk_window_set_accept_focus(window, FALSE);
        gtk_window_set_focus_on_map(window, FALSE);
        // GTK pins a non-resizable window to its content's natural size; the
        // panel is sized by its owner instead (it has no frame to drag).
        gtk_window_set_resizable(window, TRUE);
        // The configuration is brought in line, because apply_taskbar_policy reads it again for
        // every new window or policy and would otherwise give the panel its taskbar entry back.
        w->config.always_on_top = true;
        w->config.visible_on_all_workspaces = true;
        w->config.skip_taskbar = true;
        w->config.focus = false;
        return true;
    });
}

// A window that was not made a panel still answers, with "ignores_cursor" alone; null stands for
// an unknown window. The record is a copy.
Json GtkApp::panel_record(const std::string& label) {
    return on_main(Json(), [this, label] {
        auto* w = find(label);
        if (!w) return Json();
        Json record = w->panel.is_object() ? w->panel : Json::object();
        record["ignores_cursor"] = w->ignores_cursor;
        return record;
    });
}

// Raises without activating, so the keyboard stays where it is. A window not yet realized has
// nothing to raise and still answers true.
bool GtkApp::order_front(const std::string& label) {
    return on_main(false, [this, label] {
        auto* w = find(label);
        if (!w) return false;
        if (GdkWindow* native = gtk_widget_get_window(w->window)) gdk_window_raise(native);
        return true;
    });
}

std::optional<bool> GtkApp::on_active_workspace(const std::string& label) {
    return on_main(std::optional<bool>(), [this, label]() -> std::optional<bool> {
        auto* w = find(label);
        if (!w) return std::nullopt;
        GdkWindow* native = gtk_widget_get_window(w->window);
        // Without an X11 window there is no workspace to ask for; being shown has to serve as the
        // answer.
        if (!native || !GDK_IS_X11_WINDOW(native)) return gtk_widget_get_visible(w->window);
        const guint32 desktop = gdk_x11_window_get_desktop(native);
        // A window with this value counts as being in view whichever workspace is current;
        // compared as a number it would match none.
        if (desktop == 0xFFFFFFFF) return true;
        return desktop == gdk_x11_screen_get_current_desktop(gdk_window_get_screen(native));
    });
}

std::optional<MonitorFrame> GtkApp::window_monitor(const std::string& label) {
    return on_main(std::optional<MonitorFrame>(), [this, label]() -> std::optional<MonitorFrame> {
        auto* w = find(label);
        if (!w) return std::nullopt;
        GdkWindow* native = gtk_widget_get_window(w->window);
        // The monitor is found through the native window, so a window that was never realized has
        // none.
        if (!native) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
        if (!monitor) return std::nullopt;
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        // Position and size stay in logical points and the scale is given beside them: a 3840 x
        // 2160 screen at scale 2 is reported as 1920 x 1080 with scale 2.
        return MonitorFrame{double(r.x), double(r.y), double(r.width), double(r.height),
                            double(gdk_monitor_get_scale_factor(monitor))};
    });
}

// GTK counts in logical pixels, without the frame; times the scale these are physical ones: 800 x
// 600 at scale 2 gives 1600 x 1200.
std::optional<std::pair<double, double>> GtkApp::inner_size_physical(const std::string& label) {
    using Size = std::optional<std::pair<double, double>>;
    return on_main(Size(), [this, label]() -> Size {
        auto* w = find(label);
        if (!w) return std::nullopt;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        const int scale = gtk_widget_get_scale_factor(w->window);
        return std::pair{double(width * scale), double(height * scale)};
    });
}

std::optional<double> GtkApp::scale_factor(const std::string& label) {
    return on_main(std::optional<double>(), [this, label]() -> std::optional<double> {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return double(std::max(1, gtk_widget_get_scale_factor(w->window)));
    });
}

// The logical position of the frame's corner times the window's scale: 100, 50 at scale 2 gives
// 200, 100.
std::optional<std::pair<double, double>> GtkApp::outer_position_physical(const std::string& label) {
    using Position = std::optional<std::pair<double, double>>;
    return on_main(Position(), [this, label]() -> Position {
        auto* w = find(label);
        if (!w) return std::nullopt;
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
        return std::pair{double(x * scale), double(y * scale)};
    });
}

std::optional<MonitorFrame> GtkApp::primary_monitor() {
    return on_main(std::optional<MonitorFrame>(), []() -> std::optional<MonitorFrame> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // A desktop need not name a primary monitor; the first one then stands in for it.
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        return MonitorFrame{double(r.x), double(r.y), double(r.width), double(r.height),
                            double(gdk_monitor_get_scale_factor(monitor))};
    });
}

// Replaces all four limits at once, so a missing pair lifts that limit. For a pinned window they
// are only stored, and apply once it is resizable again.
bool GtkApp::set_size_limits(const std::string& label, std::optional<Size> min, std::optional<Size> max) {
    return on_main(false, [this, label, min, max] {
        auto* w = find(label);
        if (!w) return false;
        w->config.min_width = min ? std::optional<double>(min->first) : std::nullopt;
        w->config.min_height = min ? std::optional<double>(min->second) : std::nullopt;
        w->config.max_width = max ? std::optional<double>(max->first) : std::nullopt;
        w->config.max_height = max ? std::optional<double>(max->second) : std::nullopt;
        apply_size_hints(w);
        return true;
    });
}

bool GtkApp::set_resizable(const std::string& label, bool on) {
    return on_main(false, [this, label, on] {
        auto* w = find(label);
        if (!w) return false;
        w->config.resizable = on;
        w->pinned = !on;
        // The current size is what the window is held at, so it is read before the hints change.
        if (!on) gtk_window_get_size(GTK_WINDOW(w->window), &w->pinned_width, &w->pinned_height);
        // Stays TRUE for GTK in both cases; the hints alone do the pinning, and set_size can still
        // move them.
        gtk_window_set_resizable(GTK_WINDOW(w->window), TRUE);
        apply_size_hints(w);
        return true;
    });
}

// X11 has no way to keep a window's content from other programs: any
// client may read it (XGetImage, XComposite), and nothing on the desktop
// confirms an exclusion. The hints that do exist here (above the others,
// on every workspace, out of the taskbar and pager) are applied and the
// rest is kept in the record; the sharing type reads back as 1, readable.
// X11 has no way to keep a window's pixels from other clients: a capture
// reads the screen (or the window) as it is.
bool GtkApp::can_exclude_from_capture() const { return false; }

std::optional<int> GtkApp::exclude_from_capture(const std::string& label) {
    return on_main(std::optional<int>(), [this, label]() -> std::optional<int> {
        auto* w = find(label);
        if (!w) return std::nullopt;
        // Creates the native window without showing it, so a hidden window can be prepared too.
        gtk_widget_realize(w->window);
        if (!gtk_widget_get_window(w->window)) return std::nullopt;
        GtkWindow* window = GTK_WINDOW(w->window);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_stick(window);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        // Bits recorded by an earlier call are kept and those below added, so repeating the call
        // gives the same record.
        const uint64_t behavior = w->capture.is_object() ? w->capture.value("collection_behavior", uint64_t{0}) : 0;
        w->capture = {
            {"sharing_type", 1},
            {"level", 25},
            {"collection_behavior", behavior | 0x151},
            {"hides_on_deactivate", false},
        };
        static std::once_flag once;
        std::call_once(once, [] { logging::info("keeping a window out of screen capture is not possible on X11"); });
        return 1;
    });
}

// The reverse of inner_size_physical, rounded down to whole logical pixels: 1601 at scale 2 is
// 800.5 and becomes 800.
bool GtkApp::set_size_physical(const std::string& label, double width, double height) {
    return on_main(false, [this, label, width, height] {
        auto* w = find(label);
        if (!w) return false;
        const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
        gtk_window_resize(GTK_WINDOW(w->window), std::max(1, int(width / scale)), std::max(1, int(height / scale)));
        return true;
    });
}

namespace {

// The pointer over a watched window's web view: our handlers run before the
// view's own and let the event through to the page.
gboolean pointer_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto* watch = static_cast<AppHandle::PointerWatch*>(data);
    // The pointer moved between the view and a child window inside it, so it is still over the
    // content and neither entered nor left.
    if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    if (event->type == GDK_ENTER_NOTIFY && watch->entered) watch->entered();
    if (event->type == GDK_LEAVE_NOTIFY && watch->exited) watch->exited();
    return FALSE;
}

gboolean pointer_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* watch = static_cast<AppHandle::PointerWatch*>(data);
    const double height = gtk_widget_get_allocated_height(widget);
    // GTK counts y from the top. With a height of 200 an event at y = 30 is passed on as 170 from
    // the bottom.
    if (watch->moved) watch->moved(event->x, height - event->y, height);
    return FALSE;
}

// A change of _NET_ACTIVE_WINDOW on the root window: another application (or
// window) came to the front.
GdkFilterReturn active_window_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* watch = static_cast<AppHandle::PointerWatch*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != PropertyNotify) return GDK_FILTER_CONTINUE;
    // The atom's number is the same for the whole connection, so the server is asked only once.
    // None serves as "not asked yet".
    static Atom active = None;
    if (active == None) active = XInternAtom(ev->xproperty.display, "_NET_ACTIVE_WINDOW", False);
    if (ev->xproperty.atom == active && watch->app_activated) watch->app_activated();
    // GDK watches the root window's properties too, so the event is passed on in any case.
    return GDK_FILTER_CONTINUE;
}

void unwatch_pointer(GtkApp::Window* w) {
    if (!w->pointer) return;
    // Matched by the watch's address, which was the data of these three handlers; the view's other
    // handlers carry the window record and stay connected.
    g_signal_handlers_disconnect_by_data(w->view, w->pointer.get());
    if (GdkWindow* root = gdk_get_default_root_window())
        gdk_window_remove_filter(root, active_window_filter, w->pointer.get());
}

}  // namespace

bool GtkApp::watch_pointer(const std::string& label, PointerWatch watch) {
    return on_main(false, [this, label, watch = std::move(watch)]() mutable {
        auto* w = find(label);
        // False also for a second watch on the same window: the first stays in force.
        if (!w || w->pointer) return false;
        // Kept for the life of the window (a watch is installed once).
        w->pointer = std::make_shared<PointerWatch>(std::move(watch));
        GtkWidget* view = GTK_WIDGET(w->view);
        // A widget receives only the kinds of events it asked for, and pointer moves are not among
        // the usual ones.
        gtk_widget_add_events(view, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
        g_signal_connect(view, "enter-notify-event", G_CALLBACK(pointer_crossing), w->pointer.get());
        g_signal_connect(view, "leave-notify-event", G_CALLBACK(pointer_crossing), w->pointer.get());
        g_signal_connect(view, "motion-notify-event", G_CALLBACK(pointer_motion), w->pointer.get());
        GdkWindow* root = gdk_get_default_root_window();
        if (root && GDK_IS_X11_WINDOW(root)) {
            // Setting the mask replaces it, so the present events are read and the property
            // changes added; GDK depends on the others.
            gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
            gdk_window_add_filter(root, active_window_filter, w->pointer.get());
        }
        return true;
    });
}

// Walks the windows for the one that GTK calls active. No value when another application has the
// focus.
std::optional<std::string> GtkApp::focused_window() {
    return on_main(std::optional<std::string>(), [this]() -> std::optional<std::string> {
        for (auto& [label, w] : windows_)
            if (gtk_window_is_active(GTK_WINDOW(w->window))) return label;
        return std::nullopt;
    });
}

// The id is read atomically, as any thread may ask while run() stores it.
bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

// Does not wait. After the queue is closed the task is dropped without running.
void GtkApp::post_to_main(std::function<void()> task) { tasks_->post(std::move(task)); }

// Queued even on the main thread, so the caller finishes its own work before the exit callback
// runs.
void GtkApp::request_exit(int code) {
    post_to_main([this, code] { handle_exit_request(code); });
}

void GtkApp::handle_exit_request(int code) {
    ExitRequest request{code};
    if (callbacks_.run_event) {
        RunEvent event{RunEventKind::ExitRequested, &request};
        callbacks_.run_event(*this, event);
    }
    // An ordinary code that the callback prevented ends here and the loop goes on. kRestartCode
    // continues although `prevented` is set.
    if (request.prevented && code != kRestartCode) return;
    // Stored before the loop is told to quit: run() returns it, and reads it to see whether an
    // exit came before the loop started.
    exit_code_ = code;
    if (loop_) g_main_loop_quit(static_cast<GMainLoop*>(loop_));
}

// Sets the hints of every window from its own configuration and the application's policy. Runs
// after each new window and each change of policy; main thread only.
void GtkApp::apply_taskbar_policy() {
    ActivationPolicy policy = activation_policy();
    for (auto& [_, w] : windows_) {
        // An accessory application lives in its tray icon: no taskbar entry.
        const bool skip = w->config.skip_taskbar || policy != ActivationPolicy::Regular;
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), skip);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), skip);
    }
}

// The lock ends before the windows are updated, because apply_taskbar_policy reads the policy
// through activation_policy(), which takes the same mutex. Before the start the value is just
// stored, and build_window applies it.
void GtkApp::set_activation_policy(ActivationPolicy policy) {
    {
        std::lock_guard lock(mutex_);
        policy_ = policy;
    }
    if (on_main_thread()) apply_taskbar_policy();
    else if (running_) post_to_main([this] { apply_taskbar_policy(); });
}

ActivationPolicy GtkApp::activation_policy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

// Reserves the name, grabs the key on the main thread and then stores the handler. False when the
// name is taken or the key cannot be had. On a display without X11 grabs the shortcut is only
// recorded.
bool GtkApp::register_shortcut(const std::string& accelerator, std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (shortcuts_.count(accelerator)) return false;
        // Reserve the name so that a racing registration of it fails.
        shortcuts_.emplace(accelerator, nullptr);
    }
    bool grabbed = true;
    // The mutex is not held while waiting for the main thread: the key filter there takes it as
    // well, and the two would block each other.
    if (on_main_thread() || running_)
        grabbed = on_main(false, [this, accelerator] { return !grabs_ || grabs_->add(accelerator); });
    std::lock_guard lock(mutex_);
    if (!grabbed) {
        // Takes the reservation back, so the same accelerator can be tried again later.
        shortcuts_.erase(accelerator);
        return false;
    }
    // Until this line the entry is empty, and a key press already grabbed calls nothing.
    shortcuts_[accelerator] = std::move(handler);
    return true;
}

bool GtkApp::unregister_shortcut(const std::string& accelerator) {
    {
        std::lock_guard lock(mutex_);
        // The handler goes first: a press that arrives before the grab is released finds no entry
        // and calls nothing. False for a name that was not registered.
        if (shortcuts_.erase(accelerator) == 0) return false;
    }
    // Before the start nothing has been grabbed, so erasing the entry is enough.
    if (on_main_thread() || running_)
        on_main(false, [this, accelerator] {
            if (grabs_) grabs_->remove(accelerator);
            return true;
        });
    return true;
}

std::vector<std::string> GtkApp::registered_shortcuts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [k, _] : shortcuts_) out.push_back(k);
    return out;
}

}  // namespace platform::framework
