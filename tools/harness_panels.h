// The headless harness's view of the program's floating panels (the chip
// beside a selection, the learned-word card, the summary panel, ...), as the
// simulated desktop's panel kit records them (included by
// kelvor_headless.cpp only).
//
// In:
//   {"panels":{}}
//       answers {"panels":[PANEL,...]}: the panels on the screen now (shown
//       by a fade-in or an order-front and not faded out), oldest first,
//       each {"frame":[x,y,w,h] (top left of the primary screen),
//       "accessibility_label":TEXT or null, "class":NAME (when set),
//       "labels":[the texts of its labels that show],
//       "buttons":[{"title":TEXT,"accessibility_label":TEXT (when set),
//       "visible":BOOL,"enabled":BOOL},...]}
//   {"press":NAME}
//       clicks the one button of a shown panel that shows and whose title or
//       accessibility label is NAME, on the main thread as a real click
//       runs; answers {"pressed":NAME} once its action has run, or {"err":…}
//       when no such button shows, several do, or it is disabled
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "platform/framework.h"
#include "platform/panels.h"

namespace harness_panels {

using Json = nlohmann::ordered_json;
namespace panels = platform::panels;

// The recording kit of the simulated desktop, or null when another kit is
// in place.
inline std::shared_ptr<panels::RecordingKit> kit() {
    return std::dynamic_pointer_cast<panels::RecordingKit>(panels::system());
}

inline Json to_json(const panels::Props& p) { return Json::parse(p.dump()); }

// Handles the panel inputs; true when the line was one of them.
inline bool handle(platform::framework::AppHandle& app, const Json& in, const std::function<void(const Json&)>& print) {
    if (in.contains("panels")) {
        auto k = kit();
        if (!k) {
            print({{"err", "no recorded panels: the panel kit is not the simulated desktop's"}});
            return true;
        }
        // Read on the main thread, where the program draws its panels: a
        // panel is seen as a user sees it, never half drawn.
        app.post_to_main([k, print] {
            Json shown = Json::array();
            for (const auto& p : k->shown_panels()) shown.push_back(to_json(panels::describe_panel(*p)));
            print({{"panels", std::move(shown)}});
        });
        return true;
    }
    if (!in.contains("press")) return false;
    if (!in["press"].is_string() || in["press"].get<std::string>().empty()) {
        print({{"err", "press takes the title or accessibility label of a button"}});
        return true;
    }
    const std::string name = in["press"].get<std::string>();
    auto k = kit();
    if (!k) {
        print({{"err", "no recorded panels: the panel kit is not the simulated desktop's"}});
        return true;
    }
    std::shared_ptr<panels::View> panel, button;
    int found = 0;
    for (const auto& p : k->shown_panels()) {
        for (const auto& b : panels::shown_buttons_named(*p, name)) {
            ++found;
            panel = p;
            button = b;
        }
    }
    if (found == 0) {
        print({{"err", "no button \"" + name + "\" shows on a panel"}});
        return true;
    }
    if (found > 1) {
        print({{"err", std::to_string(found) + " buttons \"" + name + "\" show: name one by a title or label of its own"}});
        return true;
    }
    if (!panels::button_pressable(*panel, *button)) {
        print({{"err", "the button \"" + name + "\" is disabled"}});
        return true;
    }
    // Checked again on the main thread, where the program changes its
    // panels: a button hidden or disabled in between takes no click.
    app.post_to_main([panel, button, name, print] {
        if (!panels::panel_shown(*panel) || !panels::button_pressable(*panel, *button)) {
            print({{"err", "the button \"" + name + "\" is not enabled, or no longer shows"}});
            return;
        }
        button->click();
        print({{"pressed", name}});
    });
    return true;
}

}  // namespace harness_panels
