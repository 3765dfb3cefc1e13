// The harness's screens (included by kelvor_headless.cpp only). Without a
// display the program knows no screen: what needs one (the chip beside a
// selection, the overlay's placement) gets none until a test puts some in.
//
// In:
//   {"screens":[[X,Y,W,H],...]}
//       the visible frames of the monitors, the primary first (origin top
//       left of the primary, y downward); answers {"screens":N}
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "platform/screens.h"

namespace harness_screens {

using Json = nlohmann::ordered_json;

inline bool handle(const Json& in, const std::function<void(const Json&)>& print) {
    if (!in.contains("screens")) return false;
    const Json& list = in["screens"];
    std::vector<platform::screens::Screen> screens;
    if (list.is_array()) {
        for (const auto& f : list) {
            if (!f.is_array() || f.size() != 4 || !f[0].is_number() || !f[1].is_number() || !f[2].is_number() ||
                !f[3].is_number() || f[2].get<double>() <= 0 || f[3].get<double>() <= 0) {
                screens.clear();
                break;
            }
            screens.push_back({f[0].get<double>(), f[1].get<double>(), f[2].get<double>(), f[3].get<double>(), 1});
        }
    }
    if (screens.empty()) {
        print({{"err", "screens takes a list of [x,y,width,height] with a width and height above 0"}});
        return true;
    }
    const auto n = screens.size();
    platform::screens::set_system(std::make_shared<platform::screens::FixedScreens>(std::move(screens)));
    print({{"screens", n}});
    return true;
}

}  // namespace harness_screens
