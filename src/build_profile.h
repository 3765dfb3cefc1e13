// Which kind of build this is: a development build (a Debug tree) or a
// production one.
#pragma once

namespace build_profile {

// True in development builds, where the main window offers its developer
// tools (the latency view, the debug log).
bool development();

}  // namespace build_profile
