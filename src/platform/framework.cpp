/*
 * Carries a page's command from arrival to its single answer, and holds small helpers for menus,
 * origins, shortcuts and main-thread work. `Router::route` first asks the access check, then hands
 * plain commands to the application's callback and serves the "plugin:" ones itself through the
 * app handle and the listener hooks. Either way the result goes back through the call's
 * `Responder`, whose copies share one state, so the first answer wins and later ones return false.
 */
#include "platform/framework.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>

namespace platform::framework {

// Shared by the copies of a responder; the mutex guards both the sink and the flag that it was
// used.
struct Responder::State {
    std::mutex mutex;
    Sink sink;
    bool answered = false;

    bool answer(Answer a) {
        Sink s;
        {
            std::lock_guard lock(mutex);
            if (answered) return false;
            answered = true;
            // The sink is taken out under the lock but called after it is released, so a sink that
            // comes back to this responder does not deadlock.
            s = std::move(sink);
        }
        if (s) s(std::move(a));
        return true;
    }
    // Runs when the last copy goes away, so no other thread can hold the state and no lock is
    // needed.
    ~State() {
        // A call dropped unanswered still settles the page's promise.
        if (!answered && sink) sink(Answer{false, Json("the command ended without an answer"), std::nullopt});
    }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Responder::resolve(Json value) { return state_ && state_->answer(Answer{true, std::move(value), std::nullopt}); }

bool Responder::resolve_bytes(std::vector<uint8_t> bytes) {
    return state_ && state_->answer(Answer{true, Json(), std::move(bytes)});
}

bool Responder::reject(Json error) { return state_ && state_->answer(Answer{false, std::move(error), std::nullopt}); }

bool Responder::answered() const {
    // With no state there is nothing left to answer, which counts as answered.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

bool Responder::not_found(std::string_view name) { return reject(fmt::format("Command {} not found", name)); }

// Depth-first search. A disabled or hidden submenu rules out everything below it, and an item with
// a submenu is never matched by its own id. The result points into `menu`, so it lasts only as
// long as that vector is unchanged.
const MenuItem* find_enabled_item(const std::vector<MenuItem>& menu, std::string_view id) {
    for (const auto& item : menu) {
        if (item.separator || !item.enabled || !item.visible) continue;
        if (item.submenu.empty()) {
            if (item.id == id) return &item;
        } else if (const MenuItem* inner = find_enabled_item(item.submenu, id)) {
            return inner;
        }
    }
    return nullptr;
}

std::string origin_of(std::string_view uri) {
    const std::size_t sep = uri.find("://");
    if (sep == std::string_view::npos || sep == 0) return "null";
    const std::size_t end = uri.find_first_of("/?#", sep + 3);
    std::string_view origin = uri.substr(0, end);
    if (origin.size() == sep + 3) return "null";
    return std::string(origin);
}

std::string refusal_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

bool on_main_thread_sync(AppHandle& app, std::function<void()> task, std::chrono::milliseconds timeout) {
    // Waiting here on the main thread would block the very thread that has to run the task.
    if (app.on_main_thread()) {
        task();
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the posted task, because after a timeout this function returns false while the
    // task may still run later; whatever the task captures must outlive that too.
    auto done = std::make_shared<Done>();
    app.post_to_main([task = std::move(task), done] {
        task();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    // The predicate covers spurious wakeups and a task that finished before the wait began.
    return done->cv.wait_for(lock, timeout, [&] { return done->done; });
}

Router::Router(AppHandle& app, const Context& context, const Callbacks& callbacks)
    : app_(app), context_(context), callbacks_(callbacks) {}

void Router::route(Invoke&& call) {
    // The check comes before any dispatch, and with no `allowed` callback every command is
    // refused.
    if (!context_.allowed || !context_.allowed(call.window, call.command, call.origin)) {
        call.responder.reject(refusal_text(call.command));
        return;
    }
    if (!call.command.starts_with("plugin:")) {
        // Copied before `call` is moved away, so an unhandled command can still be answered; if
        // the callback already answered, this rejection has no effect.
        Responder responder = call.responder;
        std::string name = call.command;
        if (!callbacks_.invoke || !callbacks_.invoke(app_, std::move(call))) responder.not_found(name);
        return;
    }

    const std::string& op = call.command;
    const Json& args = call.args;
    // A missing or non-string argument reads as an empty string.
    auto text = [&](const char* key) -> std::string {
        auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (op == ops::kEventListen) {
        uint64_t id = args.value("handler", uint64_t{0});
        if (listeners_.listen) listeners_.listen(call.window, text("event"), id);
        call.responder.resolve(id);
    } else if (op == ops::kEventUnlisten) {
        if (listeners_.unlisten) listeners_.unlisten(call.window, args.value("eventId", uint64_t{0}));
        call.responder.resolve(nullptr);
    } else if (op == ops::kEventEmit) {
        // `args` is const, where indexing a missing key is undefined, hence the `contains` test.
        app_.emit(text("event"), args.contains("payload") ? args["payload"] : Json());
        call.responder.resolve(nullptr);
    } else if (op == ops::kWindowShow) {
        app_.show_window(call.window);
        call.responder.resolve(nullptr);
    } else if (op == ops::kWindowHide) {
        app_.hide_window(call.window);
        call.responder.resolve(nullptr);
    } else if (op == ops::kWindowSetFocus) {
        app_.focus_window(call.window);
        call.responder.resolve(nullptr);
    } else if (op == ops::kWindowIsVisible) {
        call.responder.resolve(app_.is_visible(call.window).value_or(false));
    } else if (op == ops::kWindowStartDragging) {
        app_.start_dragging(call.window);
        call.responder.resolve(nullptr);
    } else if (op == ops::kWebviewSetZoom) {
        auto value = args.find("value");
        if (value == args.end() || !value->is_number()) {
            call.responder.reject(fmt::format("invalid args `value` for command `{}`: command {} missing required key value", op, op));
            return;
        }
        app_.set_zoom(call.window, value->get<double>());
        call.responder.resolve(nullptr);
    } else {
        call.responder.not_found(op);
    }
}

// Turns an accelerator into the key names to show: "shift+CmdOrCtrl+KeyV" becomes Ctrl, Shift, V.
// Modifiers match in any case and order, and repeats collapse. An unknown or empty modifier, or a
// missing final key, gives an empty list.
std::vector<std::string> shortcut_keys(std::string_view accelerator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // `<=` lets the loop see the empty piece after a final "+", so "Ctrl+" is rejected below,
    // while "Ctrl++" yields "Ctrl" and "+".
    while (start <= accelerator.size()) {
        const size_t plus = accelerator.find('+', start);
        if (plus == start && plus + 1 == accelerator.size()) {  // a trailing "+" key
            parts.push_back("+");
            break;
        }
        parts.push_back(accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (parts.empty() || parts.back().empty()) return {};
    // Each held key once, in the order the desktop writes them.
    static constexpr std::string_view kOrder[] = {"Ctrl", "Shift", "Alt", "Super"};
    bool held[4] = {};
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string m(parts[i]);
        std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
        if (m == "commandorcontrol" || m == "cmdorctrl" || m == "commandorctrl" || m == "cmdorcontrol" ||
            m == "control" || m == "ctrl")
            held[0] = true;
        else if (m == "shift")
            held[1] = true;
        else if (m == "alt" || m == "option")
            held[2] = true;
        else if (m == "super" || m == "meta" || m == "command" || m == "cmd" || m == "win")
            held[3] = true;
        else
            return {};
    }
    std::vector<std::string> keys;
    for (size_t i = 0; i < 4; ++i)
        if (held[i]) keys.emplace_back(kOrder[i]);
    std::string key(parts.back());
    // The lengths limit this to a single letter or digit, as in "KeyV" or "Digit5"; longer names
    // such as "F5" pass through as written.
    if (key.size() == 4 && key.starts_with("Key")) key = key.substr(3);
    if (key.size() == 6 && key.starts_with("Digit")) key = key.substr(5);
    if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    keys.push_back(std::move(key));
    return keys;
}

}  // namespace platform::framework
