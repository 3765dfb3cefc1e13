// The headless harness's simulated desktop: a front application with a
// focused text field, its state, and the field's accessibility faults.
//
//   {"front":{"pid":N,"bundle":ID,"name":TEXT,"value":TEXT,"caret":N}}
//       puts a front application whose focused text field holds the value
//       with the caret at N (UTF-16 units, clamped); answers nothing.
//       "frame":[X,Y,W,H] (optional; 100,100 300x24 when left out) puts the
//       field there on the screen, its text laid out as
//       platform::desktop_sim::text_range_box tells
//   {"field":{}}
//       answers {"field":{"value":TEXT,"caret":N,"selection":[FROM,TO]}}
//       (UTF-16 units) for the front application's focused field, or
//       {"field":null} when nothing is focused
//   {"field":{"select":[FROM,TO]}}
//       the user selects FROM..TO (UTF-16 units) in that field first
//   {"field":{"box":[FROM,TO]}}
//       the answer also holds "box":[X,Y,W,H], the screen box of FROM..TO
//       of the field's text as its accessibility answers it (null when it
//       does not)
//   {"field":{"pid":N}}
//       the same for the focused field of application N, in front or not
//   {"window":{FIXTURE},"pid":N}
//       launches (or reuses) application N (4343 when left out; "pid" may
//       also stand in the fixture) as the fixture's "bundle" and "name",
//       gives it a new window built from the fixture's "root" (the window
//       itself: its "title", else the fixture's; its "children" below it,
//       each member of a node as the window-tree fixtures describe it),
//       focuses the node marked "focused" (its caret at its "caret", else
//       at the end of its value) and brings the application to the front; answers {"window":{"elements":N}} with the number of nodes
//       made, the window included. Every element gets a frame of its own,
//       one under the other.
//   {"faults":{"unreadable_field_ms":N}}
//       every accessibility read fails for the next N ms
//   {"faults":{"accessibility":"denied"|"granted"}}
//       whether the program may use accessibility (its permission state);
//       "granted" at start
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/desktop_sim.h"
#include "textunits.h"

namespace harness_desktop {

using Json = nlohmann::ordered_json;

inline void install() { platform::desktop_sim::install(); }

namespace detail {

inline bool is_text_role(const std::string& role) {
    return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox" || role == "AXSearchField";
}

// Adds `node`'s children under `parent` (depth first, in order); counts the
// elements made and remembers the focused one with its caret.
inline void add_children(platform::desktop_sim::Desktop& desktop, platform::desktop_sim::ElementId parent,
                         const Json& node, int& made, double& next_y,
                         std::optional<std::pair<platform::desktop_sim::ElementId, int64_t>>& focused) {
    namespace sim = platform::desktop_sim;
    if (!node.contains("children")) return;
    const Json& children = node["children"];
    if (!children.is_array()) throw std::invalid_argument("\"children\" must be an array");
    for (const Json& child : children) {
        if (!child.is_object() || !child.contains("role") || !child["role"].is_string())
            throw std::invalid_argument("every node needs a \"role\"");
        sim::ElementSpec spec;
        spec.role = child["role"].get<std::string>();
        spec.subrole = child.value("subrole", std::string());
        spec.title = child.value("title", std::string());
        spec.description = child.value("description", std::string());
        spec.placeholder = child.value("placeholder", std::string());
        spec.dom_id = child.value("dom_id", std::string());
        if (child.contains("url") && child["url"].is_string()) spec.url = child["url"].get<std::string>();
        if (child.contains("value") && child["value"].is_string())
            spec.value = textunits::to_utf16(child["value"].get<std::string>());
        const bool is_focused = child.value("focused", false);
        spec.text = is_focused || is_text_role(spec.role);
        // One under the other; text areas are taller.
        const double height = spec.role == "AXTextArea" || spec.role == "AXWebArea" ? 160 : 24;
        spec.bounds = sim::Rect{100, next_y, 600, height};
        next_y += height + 8;
        const sim::ElementId id = desktop.add_element(parent, spec);
        if (id == 0) throw std::invalid_argument("an element could not be added");
        ++made;
        if (is_focused) {
            const int64_t end = spec.value ? static_cast<int64_t>(spec.value->size()) : 0;
            focused = std::make_pair(id, child.value("caret", end));
        }
        add_children(desktop, id, child, made, next_y, focused);
    }
}

// The "window" input: the fixture's tree on the desktop; the answer line.
inline Json put_window(platform::desktop_sim::Desktop& desktop, const Json& in) {
    namespace sim = platform::desktop_sim;
    const Json& w = in["window"];
    const int pid = in.contains("pid") ? in["pid"].get<int>() : w.value("pid", 4343);
    if (pid <= 0) return {{"err", "window needs a pid above 0"}};
    if (!w.contains("root") || !w["root"].is_object()) return {{"err", "window needs a \"root\" node"}};
    const Json& root = w["root"];
    sim::RunningApp app;
    app.pid = pid;
    app.bundle_id = w.value("bundle", std::string());
    app.name = w.value("name", std::string());
    std::string title = root.value("title", w.value("title", std::string()));
    try {
        desktop.launch(app);
        const sim::ElementId window = desktop.add_window(pid, std::move(title));
        int made = 1;
        double next_y = 60;
        std::optional<std::pair<sim::ElementId, int64_t>> focused;
        add_children(desktop, window, root, made, next_y, focused);
        if (focused) {
            if (auto state = desktop.field(focused->first)) {
                state->caret = focused->second;
                state->selection_length = 0;
                desktop.set_field(focused->first, *state);
            }
            desktop.focus(focused->first);
        }
        // The harness's desktop activates at once.
        desktop.activate(pid);
        return {{"window", {{"elements", made}}}};
    } catch (const std::invalid_argument& e) {
        return {{"err", std::string("window: ") + e.what()}};
    }
}

}  // namespace detail

// Handles the desktop's inputs; true when the line was one of them. Fault
// lines go on to the other handlers too (false) after taking their keys.
inline bool handle(const Json& in, const std::function<void(const Json&)>& print) {
    namespace sim = platform::desktop_sim;
    auto desktop = sim::install();
    try {
        if (in.contains("front")) {
            const Json& f = in["front"];
            sim::RunningApp app;
            app.pid = f.value("pid", 0);
            app.bundle_id = f.value("bundle", std::string());
            app.name = f.value("name", std::string());
            if (app.pid <= 0) {
                print({{"err", "front needs a pid above 0"}});
                return true;
            }
            std::optional<sim::Rect> frame;
            if (f.contains("frame")) {
                const Json& r = f["frame"];
                if (!r.is_array() || r.size() != 4 || !r[2].is_number() || r[2].get<double>() <= 0 || !r[3].is_number() ||
                    r[3].get<double>() <= 0) {
                    print({{"err", "front.frame takes [x,y,width,height] with a width and height above 0"}});
                    return true;
                }
                frame = sim::Rect{r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
            }
            const auto id = desktop->put_front_field(app, textunits::to_utf16(f.value("value", std::string())),
                                                     f.value("caret", int64_t{0}));
            if (frame) desktop->set_bounds(id, *frame);
            return true;
        }
        // A call names its window with a string: only an object is a fixture.
        if (in.contains("window") && in["window"].is_object()) {
            print(detail::put_window(*desktop, in));
            return true;
        }
        if (in.contains("field")) {
            const Json& asked = in["field"];
            auto id = asked.is_object() && asked.contains("pid") ? desktop->focused_of(asked["pid"].get<int>())
                                                                 : desktop->focused();
            auto state = id ? desktop->field(*id) : std::nullopt;
            if (!state) {
                print({{"field", nullptr}});
                return true;
            }
            if (const Json& f = in["field"]; f.is_object() && f.contains("select")) {
                state->caret = f["select"].at(0).get<int64_t>();
                state->selection_length = f["select"].at(1).get<int64_t>() - state->caret;
                desktop->set_field(*id, *state);
                state = desktop->field(*id);  // as clamped to the text
                if (!state) {
                    print({{"field", nullptr}});
                    return true;
                }
            }
            Json out = {{"value", textunits::to_utf8(state->value)},
                        {"caret", state->caret},
                        {"selection", Json::array({state->caret, state->caret + state->selection_length})}};
            if (const Json& f = in["field"]; f.is_object() && f.contains("box")) {
                const int64_t from = f["box"].at(0).get<int64_t>();
                const int64_t to = f["box"].at(1).get<int64_t>();
                auto a = desktop->accessibility();
                auto e = a->focused_element();
                auto box = e ? a->bounds_for_range(*e, {from, to - from}) : std::unexpected(e.error());
                out["box"] = box ? Json::array({box->x, box->y, box->width, box->height}) : Json();
            }
            print({{"field", std::move(out)}});
            return true;
        }
        if (in.contains("faults") && in["faults"].contains("unreadable_field_ms")) {
            desktop->fail_reads_for(std::chrono::milliseconds(in["faults"]["unreadable_field_ms"].get<int64_t>()));
        }
        if (in.contains("faults") && in["faults"].contains("accessibility")) {
            const std::string ax = in["faults"]["accessibility"].get<std::string>();
            if (ax != "denied" && ax != "granted") {
                print({{"err", "faults.accessibility takes \"denied\" or \"granted\""}});
                return true;
            }
            desktop->set_trusted(ax == "granted");
        }
    } catch (const Json::exception& e) {
        print({{"err", std::string("the harness could not read this desktop input: ") + e.what()}});
        return true;
    }
    return false;
}

}  // namespace harness_desktop
