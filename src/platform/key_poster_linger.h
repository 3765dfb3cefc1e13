// How long the X11 key poster keeps a spare keycode mapped after the last
// key typed on it (250 ms), for tests that need to look at it longer.
#pragma once

#include <chrono>

namespace platform::key_poster {

// Zero puts the default back.
void set_spare_linger_for_tests(std::chrono::milliseconds linger);

}  // namespace platform::key_poster
