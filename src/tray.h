// The menu-bar item's services that the rest of the program calls: bringing
// the main window forward, and the Quit request.
#pragma once

#include "platform/framework.h"

namespace tray {

// Set only by the menu's Quit item; the run-event callback lets an exit
// through only when it is set.
bool quit_requested();
// The Quit item: logs, sets the quit flag and asks the framework to exit.
void request_quit(platform::framework::AppHandle& app);

void present_window(platform::framework::AppHandle& app);
// present_window, then "show-home" / "show-preferences" / "show-meetings".
void show_window(platform::framework::AppHandle& app);
void show_settings(platform::framework::AppHandle& app);
void show_meetings(platform::framework::AppHandle& app);

}  // namespace tray
