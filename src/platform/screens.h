// Our screen layer: the usable ("visible") frame of every monitor, in points
// with the origin at the top left of the primary monitor and y growing
// downward, and which monitor counts as the main one. The GDK backend reads
// each monitor's work area (the part panels and docks leave free); a test
// puts a fixed list in.
#pragma once

#include <memory>
#include <optional>
#include <vector>

namespace platform::screens {

struct Screen {
    double x = 0, y = 0, width = 0, height = 0;  // the visible frame
    double scale = 1;                            // backing scale factor
    bool operator==(const Screen&) const = default;
};

class Screens {
public:
    virtual ~Screens() = default;
    // Every monitor, the primary one first; empty when none is known.
    virtual std::vector<Screen> list() = 0;
    // The index in `list` of the main monitor, or none.
    virtual std::optional<std::size_t> main_index() = 0;
};

// The process-wide layer: GDK when a display is open, else a fixed list.
std::shared_ptr<Screens> system();
void set_system(std::shared_ptr<Screens> screens);

// A fixed list (tests and the headless harness).
class FixedScreens final : public Screens {
public:
    explicit FixedScreens(std::vector<Screen> screens, std::optional<std::size_t> main = 0)
        : screens_(std::move(screens)), main_(main) {}
    std::vector<Screen> list() override { return screens_; }
    std::optional<std::size_t> main_index() override { return screens_.empty() ? std::nullopt : main_; }

private:
    std::vector<Screen> screens_;
    std::optional<std::size_t> main_;
};

// GDK monitors. GDK may only be called on the GTK main thread: there the
// list is read fresh and kept; other threads get the list last read. Make
// it on the thread that initialised GTK: it reads the list there once.
std::shared_ptr<Screens> make_gdk();

}  // namespace platform::screens
