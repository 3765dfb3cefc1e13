// The harness's keys, key posting and clipboard on the simulated desktop
// (included by kelvor_headless.cpp only).
//
// In:
//   {"clipboard":{"set":TEXT}}   puts TEXT on the simulated clipboard; answers {"clipboard":TEXT}
//   {"clipboard":{}}             answers {"clipboard":TEXT} (null when it holds no text)
//   {"clipboard":{"set_items":[ITEM, …]}}
//                                another application copies these items (replacing the clipboard);
//                                an ITEM is one typed entry {"type":T,"text":UTF8} or
//                                {"type":T,"base64":B64}, or a list of such entries for an item
//                                with several types; answers like {"clipboard":{"items":true}}
//   {"clipboard":{"items":true}} answers {"clipboard":{"items":[[{"type":T,"base64":B64}, …], …]}}:
//                                every item of the clipboard, every type with its exact bytes
//   {"keys":"double-control"}    a double tap of Control reaches the event tap with real timing
//                                (press 50 ms, pause 100 ms, press 50 ms); answers {"keys":"delivered"}
//   {"keys":[["down"|"up", KEY, DELAY_MS], …]}
//                                each key event after waiting DELAY_MS; KEY as in the trigger
//                                grammar ("Control", "Option", "Command", "Shift", "Escape",
//                                letters, "Return", "F5", …); answers
//                                {"keys":{"swallowed":[BOOL, …]}} (one per event)
//   {"keys":{"type":TEXT}}       the user types TEXT into the front application: each
//                                character's key press reaches the event tap, then the
//                                focused field takes the character; answers {"keys":"typed"}
//   {"faults":{"paste":"drop"|"duplicate"}}  the next ⌘V is lost / lands twice
//   {"faults":{"paste":{"delay_ms":N}}}     the next ⌘V lands N ms late
//   {"keyboard":{"paste":{}}}    the keyboard worker posts one ⌘V; answers
//                                {"keyboard":{"posted":true}} or {"err":TEXT}
//   {"keyboard":{"type":TEXT}}   the keyboard worker types TEXT; answers {"keyboard":{"typed":true}} or {"err":TEXT}
// Keys come from another application (not from the program itself).
#pragma once

#include <boost/beast/core/detail/base64.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "app.h"
#include "clipboard.h"
#include "keyboard.h"
#include "platform/desktop_keys_sim.h"
#include "platform/desktop_sim.h"
#include "platform/keycodes.h"
#include "textunits.h"

namespace headless_keys {

using Json = nlohmann::ordered_json;
namespace ke = platform::key_events;

inline std::shared_ptr<platform::desktop_keys_sim::SimKeys>& keys() {
    static std::shared_ptr<platform::desktop_keys_sim::SimKeys> k;
    return k;
}

// Installs the simulated keys of `desktop` before the program starts.
inline void install(std::shared_ptr<platform::desktop_sim::Desktop> desktop) {
    keys() = platform::desktop_keys_sim::install(std::move(desktop));
}

inline uint64_t modifier_flag(std::string_view key) {
    if (key == "Control") return 0x40000;
    if (key == "Option") return 0x80000;
    if (key == "Command") return 0x100000;
    if (key == "Shift") return 0x20000;
    return 0;
}

// Plays one key sequence; none (with `error` set) when it is malformed.
inline std::optional<Json> play(const Json& seq, std::string& error) {
    constexpr int32_t kOtherApp = 1;
    uint64_t flags = 0;
    Json swallowed = Json::array();
    // Each key happens at its planned moment: a harness thread that ran
    // late pushes it late, but with its own time, as a keyboard's event
    // read late carries the time it happened.
    const auto begun = std::chrono::steady_clock::now();
    std::chrono::milliseconds planned{0};
    for (const auto& step : seq) {
        if (!step.is_array() || step.size() != 3 || !step[0].is_string() || !step[1].is_string() ||
            !step[2].is_number()) {
            error = "each key is [\"down\"|\"up\", KEY, DELAY_MS]";
            return std::nullopt;
        }
        const std::string dir = step[0], key = step[1];
        const auto code = platform::keycodes::code_of(key);
        if ((dir != "down" && dir != "up") || !code) {
            error = "unknown key event: " + dir + " " + key;
            return std::nullopt;
        }
        planned += std::chrono::milliseconds(std::max<int64_t>(0, step[2].get<int64_t>()));
        std::this_thread::sleep_until(begun + planned);
        ke::Event ev;
        ev.at = begun + planned;
        ev.code = *code;
        ev.source_pid = kOtherApp;
        if (const uint64_t m = modifier_flag(key)) {
            flags = dir == "down" ? (flags | m) : (flags & ~m);
            ev.type = ke::Type::FlagsChanged;
        } else {
            ev.type = dir == "down" ? ke::Type::KeyDown : ke::Type::KeyUp;
            if (dir == "down" && key.size() == 1) ev.text = std::u16string(1, char16_t(std::tolower(key[0])));
        }
        ev.flags = flags;
        // The keyboard's own state follows the keys, as a real one does (the
        // press-to-talk watcher reads it while a key is held).
        keys()->events->set_physical_flags(flags);
        auto r = keys()->events->push(ev);
        swallowed.push_back(r.value_or(false));
    }
    return swallowed;
}

inline std::string to_base64(const std::string& bytes) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::encoded_size(bytes.size()), '\0');
    out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

// The bytes of strict base64 text (padding included), or none.
inline std::optional<std::string> from_base64(const std::string& text) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::decoded_size(text.size()), '\0');
    out.resize(b64::decode(out.data(), text.data(), text.size()).first);
    if (to_base64(out) != text) return std::nullopt;
    return out;
}

// One typed entry of a "set_items" item; none (with `error` set) when malformed.
inline std::optional<std::pair<std::string, std::string>> typed_entry(const Json& e, std::string& error) {
    if (!e.is_object() || !e.contains("type") || !e["type"].is_string()) {
        error = "each clipboard entry is {\"type\":T,\"text\":TEXT} or {\"type\":T,\"base64\":B64}";
        return std::nullopt;
    }
    if (e.contains("text") && e["text"].is_string()) return std::pair{e["type"].get<std::string>(), e["text"].get<std::string>()};
    if (e.contains("base64") && e["base64"].is_string()) {
        if (auto bytes = from_base64(e["base64"].get<std::string>()))
            return std::pair{e["type"].get<std::string>(), std::move(*bytes)};
        error = "clipboard entry of type " + e["type"].get<std::string>() + ": not base64";
        return std::nullopt;
    }
    error = "each clipboard entry is {\"type\":T,\"text\":TEXT} or {\"type\":T,\"base64\":B64}";
    return std::nullopt;
}

inline Json items_answer() {
    Json items = Json::array();
    for (const auto& item : keys()->board->items()) {
        Json entries = Json::array();
        for (const auto& [type, bytes] : item) entries.push_back({{"type", type}, {"base64", to_base64(bytes)}});
        items.push_back(std::move(entries));
    }
    return Json{{"clipboard", {{"items", std::move(items)}}}};
}

// Handles one input line when it is one of these; none otherwise.
inline std::optional<Json> handle(platform::framework::AppHandle& app, const Json& in) {
    if (!keys()) return std::nullopt;
    if (in.contains("clipboard")) {
        const Json& c = in["clipboard"];
        if (c.is_object() && c.contains("set_items")) {
            if (!c["set_items"].is_array()) return Json{{"err", "clipboard.set_items takes a list of items"}};
            std::vector<platform::pasteboard::Item> items;
            std::string error;
            for (const auto& it : c["set_items"]) {
                platform::pasteboard::Item item;
                for (const auto& e : it.is_array() ? it : Json::array({it})) {
                    auto entry = typed_entry(e, error);
                    if (!entry) return Json{{"err", error}};
                    item.push_back(std::move(*entry));
                }
                items.push_back(std::move(item));
            }
            keys()->board->other_app_copies(std::move(items));
            return items_answer();
        }
        if (c.is_object() && c.contains("items")) return items_answer();
        if (c.is_object() && c.contains("set")) {
            if (!c["set"].is_string()) return Json{{"err", "clipboard.set takes a text"}};
            if (!clipboard::set_text(c["set"].get<std::string>())) return Json{{"err", "the clipboard refused the text"}};
        }
        auto text = clipboard::current_text();
        return Json{{"clipboard", text ? Json(*text) : Json(nullptr)}};
    }
    if (in.contains("keys")) {
        const Json& k = in["keys"];
        Json seq;
        if (k.is_object() && k.contains("type") && k["type"].is_string()) {
            auto desktop = platform::desktop_sim::installed();
            if (!desktop) return Json{{"err", "no simulated desktop"}};
            for (char16_t ch : textunits::to_utf16(k["type"].get<std::string>())) {
                ke::Event ev;
                ev.type = ke::Type::KeyDown;
                ev.source_pid = 1;  // another application
                ev.text = std::u16string(1, ch);
                (void)keys()->events->push(ev);
                desktop->insert_text(std::u16string(1, ch));
            }
            return Json{{"keys", "typed"}};
        }
        if (k == "double-control") {
            seq = Json::array({Json::array({"down", "Control", 0}), Json::array({"up", "Control", 50}),
                               Json::array({"down", "Control", 100}), Json::array({"up", "Control", 50})});
        } else if (k.is_array()) {
            seq = k;
        } else {
            return Json{{"err", "keys takes \"double-control\" or a list of key events"}};
        }
        std::string error;
        auto swallowed = play(seq, error);
        if (!swallowed) return Json{{"err", error}};
        if (k.is_string()) return Json{{"keys", "delivered"}};
        return Json{{"keys", {{"swallowed", *swallowed}}}};
    }
    if (in.contains("faults") && in["faults"].is_object() && in["faults"].contains("paste")) {
        using Fault = platform::key_poster::SimPoster::PasteFault;
        const Json& p = in["faults"]["paste"];
        if (p == "drop") keys()->poster->set_next_paste_fault(Fault::Drop);
        else if (p == "duplicate") keys()->poster->set_next_paste_fault(Fault::Duplicate);
        else if (p.is_object() && p.contains("delay_ms") && p["delay_ms"].is_number())
            keys()->poster->set_next_paste_fault(Fault::Delay, p["delay_ms"].get<int>());
        else return Json{{"err", "faults.paste takes \"drop\", \"duplicate\" or {\"delay_ms\":N}"}};
        return std::nullopt;  // the caller answers for the whole faults object
    }
    if (in.contains("keyboard")) {
        auto state = app.state<app::AppState>();
        std::shared_ptr<const keyboard::KeyboardHandle> handle;
        {
            std::lock_guard lock(state->keyboard_mutex);
            handle = state->keyboard;
        }
        if (!handle) return Json{{"err", "no keyboard worker"}};
        const Json& k = in["keyboard"];
        if (k.contains("paste")) {
            auto r = handle->paste_gated(std::nullopt);
            if (!r) return Json{{"err", r.error()}};
            return Json{{"keyboard", {{*r ? "refused" : "posted", true}}}};
        }
        if (k.contains("type") && k["type"].is_string()) {
            auto r = handle->type_text_exact(k["type"].get<std::string>(), [] { return true; });
            if (!r) return Json{{"err", r.error()}};
            return Json{{"keyboard", {{"typed", true}}}};
        }
        return Json{{"err", "keyboard takes {\"paste\":{}} or {\"type\":TEXT}"}};
    }
    return std::nullopt;
}

}  // namespace headless_keys
