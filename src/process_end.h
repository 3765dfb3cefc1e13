// The end of the process after an orderly quit. Threads that are not ours
// to join (a request still on its way, a window read that waits on another
// application) may still run then, and the statics and library state they
// use must not be torn down under them: the process ends without destroying
// statics or running the libraries' exit handlers. What must happen at the
// end registers with `std::at_quick_exit`.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define KELVOR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVOR_LEAK_CHECK 1
#endif
#endif
#ifdef KELVOR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace process_end {

// Everything the program keeps is written by now; standard output and the
// log are flushed, and under the sanitizers the leak check the exit would
// have run runs here.
[[noreturn]] inline void now(int status) {
    std::fflush(nullptr);
#ifdef KELVOR_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    std::quick_exit(status);
}

}  // namespace process_end
