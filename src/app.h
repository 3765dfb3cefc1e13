// The program's start-up.
#pragma once

namespace app {

// Runs the start-up in its fixed order. Returns the process exit status.
int run();

}  // namespace app
