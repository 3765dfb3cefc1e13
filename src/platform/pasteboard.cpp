#include "platform/pasteboard.h"

namespace platform::pasteboard {

namespace {
std::mutex g_mutex;
std::shared_ptr<Pasteboard> g_test;
bool g_tried = false;
std::shared_ptr<Pasteboard> g_x11;
}  // namespace

std::shared_ptr<Pasteboard> general() {
    std::lock_guard lock(g_mutex);
    if (g_test) return g_test;
    if (!g_tried) {
        g_tried = true;
        g_x11 = make_x11();
    }
    return g_x11;
}

void set_general_for_tests(std::shared_ptr<Pasteboard> pasteboard) {
    std::lock_guard lock(g_mutex);
    g_test = std::move(pasteboard);
}

}  // namespace platform::pasteboard
