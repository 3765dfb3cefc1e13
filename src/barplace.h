// Where the user left the idle bar, per screen, across launches
// (`bar_positions.json` beside `config.json`), and the geometry that decides
// whether the bar lies or stands and how far it may go.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace barplace {

// A screen frame in points, origin at the top left of the main screen.
struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
};

enum class Side { None, Left, Right };

struct Dock {
    bool upper = true;
    Side side = Side::None;
    bool operator==(const Dock&) const = default;
};

// Screen key → the anchor's offset (dx, dy) from the frame's origin.
using Map = std::map<std::string, std::pair<double, double>>;

// "x,y,w,h", each rounded to a whole number (ties to even).
std::string screen_key(const Frame& frame);

// The settings folder's "bar_positions.json".
std::filesystem::path file_path();

// The map in the file; empty when the file is missing or damaged.
Map load(const std::filesystem::path& path);

// The process-wide map: absent until its first user loads it. Hold
// `mutex()` across `places()`, `remember` and `save`.
std::mutex& mutex();
std::optional<Map>& places();

// Writes the process-wide map (a failure is logged; the map stays).
void save(const std::filesystem::path& path);
// Records the anchor of the bar on that screen in the process-wide map.
void remember(const Frame& frame, double x, double y);

Dock dock(const Frame& frame, double x, double y);
std::pair<double, double> clamp_anchor(const Frame& frame, double x, double y);

}  // namespace barplace
