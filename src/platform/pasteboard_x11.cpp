// The CLIPBOARD selection on X11, served by a thread of its own with its own
// display connection. Writing makes this program the owner of the content,
// which it then serves (large values in INCR steps) until another program
// takes the clipboard. Reading asks the owner for TARGETS and then for each
// target. The change counter follows owner changes through XFixes.
#include "platform/pasteboard.h"
#include "platform/x11_errors.h"
#include "textunits.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace platform::pasteboard {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64 * 1024;
// How long a whole read of another program's clipboard may take (its list
// of targets and every target), and a read of its text. The clipboard
// thread's callers wait 5 s for a task.
constexpr std::chrono::milliseconds kSnapshotLimit{4000};
constexpr std::chrono::milliseconds kTextLimit{3000};
// Request properties in turn: a late answer lands on a property no current
// request uses.
constexpr unsigned kProperties = 32;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ISO 8859-1 (what STRING carries) to UTF-8, and back when every character
// fits.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}
std::optional<std::string> utf8_to_latin1(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += char(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// A text under every target desktop applications ask a text for; STRING
// only when the text fits in Latin-1.
Pairs text_targets(const std::string& text) {
    Pairs out{{"UTF8_STRING", text}, {"text/plain;charset=utf-8", text}};
    if (auto latin1 = utf8_to_latin1(text)) out.push_back({"STRING", std::move(*latin1)});
    out.push_back({"TEXT", text});
    return out;
}

// Our callers name types as the general pasteboard of the Mac does; desktop
// applications here know only the selection targets. The markers that keep a
// staged text out of clipboard histories become the hint clipboard managers
// on X11 honour. Other types are offered under their own names.
Pairs desktop_targets(const Pairs& pairs) {
    Pairs out;
    bool hinted = false;
    auto add = [&](std::string type, const std::string& bytes) {
        for (const auto& [t, _] : out)
            if (t == type) return;  // the first of a type wins, as when served
        out.push_back({std::move(type), bytes});
    };
    for (const auto& [type, bytes] : pairs) {
        if (type == "public.utf8-plain-text") {
            for (auto& [t, b] : text_targets(bytes)) add(std::move(t), b);
        } else if (type == "public.png") {
            add("image/png", bytes);
        } else if (type == "public.html") {
            add("text/html", bytes);
        } else if (type == "public.rtf") {
            add("text/rtf", bytes);
        } else if (type == "org.nspasteboard.TransientType" || type == "org.nspasteboard.ConcealedType") {
            if (!hinted) add("x-kde-passwordManagerHint", "secret");
            hinted = true;
        } else {
            add(type, bytes);
        }
    }
    return out;
}

class X11Clipboard : public Pasteboard {
public:
    explicit X11Clipboard(Display* d) : dpy_(d) {
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(dpy_, win_, PropertyChangeMask);
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        timestamp_ = atom("TIMESTAMP");
        multiple_ = atom("MULTIPLE");
        incr_ = atom("INCR");
        utf8_ = atom("UTF8_STRING");
        text_ = atom("TEXT");
        prop_ = atom("KELVOR_CLIPBOARD");
        for (unsigned i = 0; i < kProperties; ++i)
            request_props_.push_back(atom(("KELVOR_SELECTION_" + std::to_string(i)).c_str()));
        int err = 0;
        if (XFixesQueryExtension(dpy_, &fixes_event_, &err))
            XFixesSelectSelectionInput(dpy_, win_, clipboard_,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        else
            fixes_event_ = -1;
        XFlush(dpy_);
        if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { loop(); });
        thread_.detach();  // serves the clipboard until the process ends
    }

    std::optional<std::string> text() override {
        return call<std::optional<std::string>>([this]() -> std::optional<std::string> {
            if (owned_) return owned_text();
            const auto deadline = Clock::now() + kTextLimit;
            for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8"})
                if (auto v = read_target(atom(t), deadline); v.kind == Read::Value) return std::move(v.bytes);
            if (auto v = read_target(XA_STRING, deadline); v.kind == Read::Value) return latin1_to_utf8(v.bytes);
            return std::nullopt;
        }).value_or(std::nullopt);
    }

    std::vector<Item> items() override { return contents().items; }

    // Every target the owner offers, each asked for in turn within one
    // bound. A target the owner refuses is left out; one it does not answer
    // in time makes the read partial.
    Contents contents() override {
        return call<Contents>([this] {
                   Contents out;
                   if (owned_) {
                       Item item;
                       for (auto& [a, bytes] : *owned_) item.push_back({name(a), bytes});
                       out.items.push_back(std::move(item));
                       out.text = owned_text();
                       return out;
                   }
                   const auto deadline = Clock::now() + kSnapshotLimit;
                   auto list = read_target(targets_, deadline);
                   if (list.kind == Read::NoAnswer) {
                       out.whole = false;
                       return out;
                   }
                   if (list.kind == Read::Refused) return out;  // no owner, or one that lists nothing
                   Item item;
                   const size_t n = list.bytes.size() / sizeof(long);
                   for (size_t i = 0; i < n; ++i) {
                       long a;
                       std::memcpy(&a, list.bytes.data() + i * sizeof(long), sizeof(long));
                       const std::string nm = name(Atom(a));
                       if (Atom(a) == targets_ || Atom(a) == timestamp_ || Atom(a) == multiple_ ||
                           nm == "SAVE_TARGETS" || nm == "DELETE" || nm == "INSERT_SELECTION" ||
                           nm == "INSERT_PROPERTY" || nm.empty())
                           continue;
                       auto v = read_target(Atom(a), deadline);
                       if (v.kind == Read::NoAnswer) {
                           out.whole = false;
                           return out;
                       }
                       if (v.kind == Read::Value) item.push_back({nm, std::move(v.bytes)});
                   }
                   for (const char* t : kTextTypes)
                       for (auto& [type, bytes] : item)
                           if (type == t && !out.text) out.text = type == "STRING" ? latin1_to_utf8(bytes) : bytes;
                   if (!item.empty()) out.items.push_back(std::move(item));
                   return out;
               })
            .value_or(Contents{{}, std::nullopt, false});
    }

    bool write_items(const std::vector<Item>& items) override {
        Pairs pairs;
        for (const auto& item : items)
            for (const auto& p : item) pairs.push_back(p);  // one X11 clipboard item: the types of all
        return call<bool>([this, pairs = desktop_targets(pairs)] { return own(pairs); }).value_or(false);
    }

    bool write_text(const std::string& text) override {
        return call<bool>([this, pairs = text_targets(text)] { return own(pairs); }).value_or(false);
    }

    bool write_image(const Image& image) override {
        if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
            return false;
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(image.rgba.data()), GDK_COLORSPACE_RGB,
                                                 TRUE, 8, int(image.width), int(image.height), int(image.width * 4),
                                                 nullptr, nullptr);
        if (!pb) return false;
        gchar* buf = nullptr;
        gsize len = 0;
        const bool ok = gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
        g_object_unref(pb);
        if (!ok) return false;
        std::string png(buf, len);
        g_free(buf);
        return write_items({{{"image/png", png}}});
    }

    int64_t change_count() override { return count_.load(); }

private:
    // Runs `f` on the clipboard thread and waits at most 5 s for it. A task
    // still queued when the caller gives up is dropped, so a write reported
    // as failed never lands later (0 queued, 1 running, 2 given up).
    template <class R>
    std::optional<R> call(std::function<R()> f) {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto state = std::make_shared<std::atomic<uint8_t>>(0);
        auto fut = task->get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back([task, state] {
                uint8_t queued = 0;
                if (state->compare_exchange_strong(queued, 1)) (*task)();
            });
        }
        char c = 1;
        if (::write(wake_[1], &c, 1) < 0) {
            state->store(2);
            return std::nullopt;
        }
        if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            uint8_t queued = 0;
            if (state->compare_exchange_strong(queued, 2)) return std::nullopt;
            // Already running: a write ends within a second; a slow read of
            // many targets is given up after a second wait.
            if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
        }
        return fut.get();
    }

    Atom atom(const char* n) { return XInternAtom(dpy_, n, False); }

    std::optional<std::string> owned_text() {
        for (const char* t : kTextTypes)
            for (auto& [a, bytes] : *owned_)
                if (name(a) == t) return a == XA_STRING ? latin1_to_utf8(bytes) : bytes;
        return std::nullopt;
    }
    std::string name(Atom a) {
        if (a == None) return {};
        char* n = XGetAtomName(dpy_, a);
        if (!n) return {};
        std::string s(n);
        XFree(n);
        return s;
    }

    void loop() {
        const int fd = ConnectionNumber(dpy_);
        while (true) {
            drain_events();
            run_tasks();
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, 1000) < 0 && errno != EINTR) return;
            if (p[1].revents & POLLIN) {
                char buf[64];
                (void)!::read(wake_[0], buf, sizeof buf);
            }
            if (p[0].revents & (POLLHUP | POLLERR)) return;
        }
    }

    void run_tasks() {
        while (true) {
            std::function<void()> t;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) return;
                t = std::move(tasks_.front());
                tasks_.pop_front();
            }
            t();
        }
    }

    void drain_events() {
        while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            handle(ev);
        }
    }

    // Waits for an event that `match` accepts, serving every other one.
    std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& match, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        const int fd = ConnectionNumber(dpy_);
        while (true) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (match(ev)) return ev;
                handle(ev);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, int(left));
        }
    }

    Time server_time() {
        unsigned char none = 0;
        XChangeProperty(dpy_, win_, prop_, XA_STRING, 8, PropModeAppend, &none, 0);
        XFlush(dpy_);
        auto ev = wait_for([this](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == win_; },
                           std::chrono::milliseconds(1000));
        return ev ? ev->xproperty.time : CurrentTime;
    }

    bool own(const Pairs& pairs) {
        std::vector<std::pair<Atom, std::string>> content;
        for (const auto& [t, bytes] : pairs) content.push_back({atom(t.c_str()), bytes});
        owned_time_ = server_time();
        owned_ = std::move(content);
        XSetSelectionOwner(dpy_, clipboard_, win_, owned_time_);
        const bool ok = XGetSelectionOwner(dpy_, clipboard_) == win_;
        if (!ok) owned_.reset();
        XFlush(dpy_);
        return ok;
    }

    std::optional<std::string> read_property(Atom prop, bool& incr) {
        std::string out;
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, win_, prop, 0, 0x1fffffff, True, AnyPropertyType, &type, &format, &n, &after,
                               &data) != Success)
            return std::nullopt;
        incr = type == incr_;
        if (data) {
            const size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
            if (!incr) out.assign(reinterpret_cast<char*>(data), n * unit);
            XFree(data);
        }
        if (type == None) return std::nullopt;
        return out;
    }

    // The answer to one conversion request.
    enum class Read { Value, Refused, NoAnswer };
    struct Reading {
        Read kind = Read::NoAnswer;
        std::string bytes;
    };

    // Each request gets a property of its own, so that an answer that
    // arrives after its request was given up is never taken for the answer
    // to a later one: an answer counts only with the target and the
    // property of the request in hand. Late answers are thrown away as they
    // come (see `handle`).
    Atom fresh_property() { return request_props_[next_property_++ % request_props_.size()]; }
    bool is_stale_property(Atom a) {
        return a != None && a != current_prop_ &&
               std::find(request_props_.begin(), request_props_.end(), a) != request_props_.end();
    }

    Reading read_target(Atom target, Clock::time_point deadline) {
        auto left = [&] {
            return std::max<std::chrono::milliseconds>(
                std::chrono::milliseconds(0),
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        };
        const Atom prop = fresh_property();
        current_prop_ = prop;
        struct Done {
            Atom& current;
            ~Done() { current = None; }
        } done{current_prop_};
        XDeleteProperty(dpy_, win_, prop);
        XConvertSelection(dpy_, clipboard_, target, prop, win_, CurrentTime);
        XFlush(dpy_);
        auto ev = wait_for(
            [this, target, prop](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == win_ &&
                       e.xselection.selection == clipboard_ && e.xselection.target == target &&
                       (e.xselection.property == prop || e.xselection.property == None);
            },
            left());
        if (!ev) return {};
        if (ev->xselection.property == None) return {Read::Refused, {}};
        bool incr = false;
        auto first = read_property(prop, incr);
        if (!first) return {Read::Refused, {}};
        if (!incr) return {Read::Value, std::move(*first)};
        std::string all;
        while (true) {
            auto pe = wait_for(
                [this, prop](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == prop &&
                           e.xproperty.state == PropertyNewValue;
                },
                left());
            if (!pe) {
                XDeleteProperty(dpy_, win_, prop);
                return {};
            }
            bool again = false;
            auto part = read_property(prop, again);
            if (!part) return {};
            if (part->empty()) return {Read::Value, std::move(all)};
            all += *part;
        }
    }

    struct Transfer {
        Atom property;
        Atom type;
        std::string data;
        size_t offset = 0;
    };

    void handle(XEvent& ev) {
        if (fixes_event_ >= 0 && ev.type == fixes_event_ + XFixesSelectionNotify) {
            ++count_;
            return;
        }
        if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
            owned_.reset();
            return;
        }
        if (ev.type == SelectionRequest) {
            serve(ev.xselectionrequest);
            return;
        }
        // An answer to a request given up: its data goes, and so does each
        // step of a transfer in steps, which lets its owner finish.
        if (ev.type == SelectionNotify && ev.xselection.requestor == win_ &&
            is_stale_property(ev.xselection.property)) {
            XDeleteProperty(dpy_, win_, ev.xselection.property);
            XFlush(dpy_);
            return;
        }
        if (ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.state == PropertyNewValue &&
            is_stale_property(ev.xproperty.atom)) {
            XDeleteProperty(dpy_, win_, ev.xproperty.atom);
            XFlush(dpy_);
            return;
        }
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            auto it = transfers_.find({ev.xproperty.window, ev.xproperty.atom});
            if (it == transfers_.end()) return;
            auto& t = it->second;
            const size_t n = std::min(kChunk, t.data.size() - t.offset);
            XChangeProperty(dpy_, ev.xproperty.window, t.property, t.type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(t.data.data() + t.offset), int(n));
            t.offset += n;
            if (n == 0) {
                const Window w = ev.xproperty.window;
                transfers_.erase(it);
                auto next = transfers_.lower_bound({w, 0});
                if (next == transfers_.end() || next->first.first != w) XSelectInput(dpy_, w, NoEventMask);
            }
            XFlush(dpy_);
        }
    }

    // Puts `target` of what we own on `property` of `requestor`; false when
    // we do not have it.
    bool convert(Window requestor, Atom target, Atom property) {
        if (target == targets_) {
            std::vector<long> atoms{long(targets_), long(timestamp_), long(multiple_)};
            for (auto& [a, _] : *owned_) atoms.push_back(long(a));
            XChangeProperty(dpy_, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
            return true;
        }
        if (target == timestamp_) {
            long t = long(owned_time_);
            XChangeProperty(dpy_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&t), 1);
            return true;
        }
        for (auto& [a, bytes] : *owned_) {
            if (a != target) continue;
            // TEXT lets the owner name the encoding: UTF-8 where it is (text
            // without NUL bytes).
            const Atom type =
                a == text_ && textunits::is_utf8(bytes) && bytes.find('\0') == std::string::npos ? utf8_ : a;
            if (bytes.size() > kChunk) {
                XSelectInput(dpy_, requestor, PropertyChangeMask);
                long size = long(bytes.size());
                XChangeProperty(dpy_, requestor, property, incr_, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
                transfers_[{requestor, property}] = Transfer{property, type, bytes, 0};
            } else {
                XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
            }
            return true;
        }
        return false;
    }

    // MULTIPLE: the requestor's property lists (target, property) pairs;
    // each is converted, and a pair we cannot serve gets None as property.
    bool convert_multiple(Window requestor, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, requestor, property, 0, 0x10000, False, AnyPropertyType, &type, &format, &n,
                               &after, &data) != Success)
            return false;
        if (!data) return false;
        std::vector<long> pairs;
        if (format == 32) pairs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
        XFree(data);
        if (format != 32 || pairs.size() % 2 != 0) return false;
        for (size_t i = 0; i < pairs.size(); i += 2) {
            const Atom t = Atom(pairs[i]);
            const Atom prop = Atom(pairs[i + 1]);
            if (t == multiple_ || prop == None || !convert(requestor, t, prop)) pairs[i + 1] = long(None);
        }
        XChangeProperty(dpy_, requestor, property, type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(pairs.data()), int(pairs.size()));
        return true;
    }

    void serve(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom property = req.property == None ? req.target : req.property;
        if (owned_ && req.selection == clipboard_) {
            const bool ok = req.target == multiple_ ? req.property != None && convert_multiple(req.requestor, property)
                                                    : convert(req.requestor, req.target, property);
            if (ok) reply.property = property;
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
    }

    Display* dpy_;
    Window win_ = 0;
    Atom clipboard_, targets_, timestamp_, multiple_, incr_, utf8_, text_, prop_;
    int fixes_event_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::optional<std::vector<std::pair<Atom, std::string>>> owned_;
    Time owned_time_ = CurrentTime;
    std::map<std::pair<Window, Atom>, Transfer> transfers_;
    std::atomic<int64_t> count_{0};
    std::vector<Atom> request_props_;
    unsigned next_property_ = 0;
    Atom current_prop_ = None;  // the property of the request in hand
};

}  // namespace

std::shared_ptr<Pasteboard> make_x11() {
    Display* d = x11_errors::open_display();
    if (!d) return nullptr;
    // Lives until the process ends: its thread keeps serving what it owns.
    static std::shared_ptr<Pasteboard>* keep = new std::shared_ptr<Pasteboard>(std::make_shared<X11Clipboard>(d));
    return *keep;
}

}  // namespace platform::pasteboard
