// Which application is which, across desktops. Voice commands and learning
// know mail and chat programs by the Mac's application ids
// ("org.mozilla.thunderbird", "com.tinyspeck.slackmacgap"); on this desktop
// an application is known by its executable or desktop-file id
// ("thunderbird", "slack") and its window's WM_CLASS ("Slack"). This table
// maps the one to the other. Web mail and web chat in a browser are told by
// the page's host instead, which needs no mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::app_identity {

// The Mac application id of a known mail or chat program from its id on
// this desktop or its window class (ASCII case ignored, a ".desktop" suffix
// dropped); none for any other program. An id that already is a Mac id of
// the table maps to itself.
std::optional<std::string> mac_bundle_id(std::string_view desktop_id, std::string_view window_class = {});

// The names a program goes by on this desktop: its executable, the desktop
// entry it was started from and its window's class (any may be empty).
struct Names {
    std::string_view executable, desktop_id, window_class;
};

// The Mac application id of a known mail or chat program from any of its
// names: the desktop entry first, then the executable, then the window
// class (a Python program's executable is "python3", a vendor's build may
// name its executable unlike any package). None for any other program.
std::optional<std::string> mac_bundle_id(const Names& names);

// `mac_bundle_id`, else the id as it is.
std::string table_id(std::string_view desktop_id, std::string_view window_class = {});

}  // namespace platform::app_identity
