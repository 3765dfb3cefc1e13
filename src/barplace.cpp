/*
 * Keeps the idle bar's anchor per screen and works out how the bar sits at a given point. Anchors
 * live in one process-wide map as offsets from the screen's origin, under a key built from the
 * frame; load only returns a map, so its caller must put it into places(), while save writes the
 * shared map out. The geometry keeps no state: dock chooses between lying and standing, and
 * clamp_anchor builds on that choice to limit the anchor.
 */
#include "barplace.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "config.h"
#include "jsonutil.h"
#include "logging.h"

namespace barplace {

namespace {

constexpr double kLyingW = 68, kLyingH = 26, kStandingH = 64;

std::string whole(double v) {
    double r = std::nearbyint(v) + 0.0;  // ties to even; no "-0"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", r);
    return buf;
}

}  // namespace

std::string screen_key(const Frame& f) {
    return whole(f.x) + "," + whole(f.y) + "," + whole(f.width) + "," + whole(f.height);
}

std::filesystem::path file_path() { return config::config_path().replace_filename("bar_positions.json"); }

Map load(const std::filesystem::path& path) {
    auto text = config::read_file(path);
    if (!text) return {};
    auto j = jsonutil::parse(*text);
    if (!j || !j->is_object()) return {};
    Map out;
    for (const auto& [key, value] : j->items()) {
        // One malformed entry discards the whole map, entries already read included.
        if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) return {};
        out[key] = {value[0].get<double>(), value[1].get<double>()};
    }
    return out;
}

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

std::optional<Map>& places() {
    static std::optional<Map> map;
    return map;
}

void save(const std::filesystem::path& path) {
    nlohmann::json j = nlohmann::json::object();
    if (places()) {
        for (const auto& [key, offset] : *places()) j[key] = nlohmann::json::array({offset.first, offset.second});
    }
    // Through a temporary file: a crash mid-write never leaves a damaged file
    // that would drop every screen's place.
    if (auto r = config::write_atomically(path, j.dump()); !r) {
        logging::warn("[bar] could not save its place: {}", r.error().message);
    }
}

void remember(const Frame& frame, double x, double y) {
    // An absent map starts empty here, not from the file, so a later save would drop the file's
    // other screens; load first.
    if (!places()) places().emplace();
    (*places())[screen_key(frame)] = {x - frame.x, y - frame.y};
}

Dock dock(const Frame& f, double px, double py) {
    Dock d;
    d.upper = py <= f.y + f.height * 0.5;
    // The top and bottom fifths win over the sides: in a 1440 by 900 frame at the origin, (10,
    // 100) gives no side and (10, 450) gives Left.
    if (std::min(py - f.y, f.y + f.height - py) <= f.height * 0.2) return d;
    if (px - f.x < f.width * 0.2) {
        d.side = Side::Left;
    } else if (f.x + f.width - px < f.width * 0.2) {
        d.side = Side::Right;
    }
    return d;
}

std::pair<double, double> clamp_anchor(const Frame& f, double px, double py) {
    const Dock d = dock(f, px, py);
    const bool standing = d.side != Side::None;
    const double h = standing ? kStandingH : kLyingH;
    const double raw_top = standing ? py - 32 : (d.upper ? py - 14.5 : py - 11.5);
    // The outer max wins when the frame is shorter than the bar, which then keeps to the top edge.
    const double top = std::max(std::min(raw_top, f.y + f.height - h), f.y);
    if (!standing) {
        const double left = std::max(std::min(px - 34, f.x + f.width - kLyingW), f.x);
        // In that same frame (10, 5) clamps left and top to 0, giving (34, 14.5).
        return {left + 34, d.upper ? top + 14.5 : top + 11.5};
    }
    if (d.side == Side::Left) return {f.x + 14.5, top + 32};
    return {f.x + f.width - 14.5, top + 32};
}

}  // namespace barplace
