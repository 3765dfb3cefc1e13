// Which tree a test program runs in. The test code compiles the same in the
// normal and the sanitizer tree (only the product is instrumented there), so
// a test asks the running program whether AddressSanitizer's run-time is in
// it, not the compiler.
#pragma once

#include <dlfcn.h>

namespace testsupport {

inline bool under_sanitizers() {
    static const bool yes = ::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr;
    return yes;
}

}  // namespace testsupport
