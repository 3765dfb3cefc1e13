/*
 * Keeps the one process-wide set of hooks, created on first use.
 */
#include "finalize/exit_hooks.h"

namespace finalize::exit_hooks {

Slots& slots() {
    static Slots s;
    return s;
}

void reset() { slots() = Slots{}; }

}  // namespace finalize::exit_hooks
