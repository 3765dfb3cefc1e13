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
//   {"faults":{"unreadable_field_ms":N}}
//       every accessibility read fails for the next N ms
//   {"faults":{"accessibility":"denied"|"granted"}}
//       whether the program may use accessibility (its permission state);
//       "granted" at start
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "platform/desktop_sim.h"
#include "textunits.h"

namespace harness_desktop {

using Json = nlohmann::ordered_json;

inline void install() { platform::desktop_sim::install(); }

// Handles the desktop's inputs; true when the line was one of them. Fault
// lines go on to the other handlers too (false) after taking their keys.
inline bool handle(const Json& in, const std::function<void(const Json&)>& print) {
    namespace sim = platform::desktop_sim;
    auto desktop = sim::install();
    try {
        if (in.contains("front")) {
            const Json& f = in["front"];
            const sim::RunningApp app{f.value("pid", 0), f.value("bundle", std::string()), f.value("name", std::string())};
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
        if (in.contains("field")) {
            auto id = desktop->focused();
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
