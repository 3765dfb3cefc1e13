// Where a window's own coordinates start on the screen, for toolkits that
// give the boxes of their elements and text only in the coordinates of
// their window (GTK 4 cannot tell where its windows are, and refuses
// screen coordinates). Read from the X server: the application's top-level
// window, its place on the root window, and the client-side shadow the
// toolkit draws around its window (_GTK_FRAME_EXTENTS).
#pragma once

#include <optional>
#include <string>

#include "platform/accessibility.h"

namespace platform::window_origin {

// A top-level X window: its place on the root window and its size.
struct XGeometry {
    double x = 0, y = 0, width = 0, height = 0;
};
// The shadow a toolkit draws around its window inside the X window
// (_GTK_FRAME_EXTENTS: left, right, top, bottom).
struct Shadow {
    double left = 0, right = 0, top = 0, bottom = 0;
};

// The origin of the window coordinates on the screen: the X window's
// place, past the shadow, and past half of what the window's content
// (`content`, its size in window coordinates, when the toolkit tells it)
// leaves of the X window on each axis: the border and padding of the
// window's own decoration, the same on both sides.
accessibility::Point origin_in(const XGeometry& window, const Shadow& shadow,
                               std::optional<accessibility::Size> content);

// The origin of the window coordinates of the top-level window of process
// `pid` named `title` (or of its only shown top-level window when none is
// named so), with the window's content size as the toolkit tells it; none
// without an X display or such a window. Keeps one X connection per process,
// made on the first call; X errors (a window gone meanwhile) make the
// lookup answer none. Not thread-safe: the accessibility helper's one
// thread calls it.
std::optional<accessibility::Point> find(int pid, const std::string& title,
                                         std::optional<accessibility::Size> content);

}  // namespace platform::window_origin
