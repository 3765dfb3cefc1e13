/*
 * Reports the build kind, fixed at compile time by a macro.
 */
#include "build_profile.h"

namespace build_profile {

bool development() {
#ifdef KELVOR_DEVELOPMENT_BUILD
    return true;
#else
    return false;
#endif
}

}  // namespace build_profile
