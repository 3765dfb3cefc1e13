#include "platform/accessibility.h"

#include <mutex>

namespace platform::accessibility {

bool same(const Element& a, const Element& b) { return a && b && a->same_as(*b); }

namespace {
std::mutex g_mutex;
std::shared_ptr<Backend> g_backend;
}  // namespace

std::shared_ptr<Backend> system() {
    std::lock_guard lock(g_mutex);
    if (!g_backend) g_backend = make_atspi();
    return g_backend;
}

void set_system(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(g_mutex);
    g_backend = std::move(backend);
}

}  // namespace platform::accessibility
