/*
 * Routes each request for the general pasteboard through one process-wide slot, built on make_x11,
 * which tests can fill.
 */
#include "platform/pasteboard.h"

#include "platform/system_slot.h"

namespace platform::pasteboard {

namespace {
constinit SystemSlot<Pasteboard, make_x11> g_general;
}  // namespace

std::shared_ptr<Pasteboard> general() { return g_general.get(); }

void set_general_for_tests(std::shared_ptr<Pasteboard> pasteboard) { g_general.set_for_tests(std::move(pasteboard)); }

}  // namespace platform::pasteboard
