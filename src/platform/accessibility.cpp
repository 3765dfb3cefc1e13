#include "platform/accessibility.h"

#include <mutex>

namespace platform::accessibility {

bool same(const Element& a, const Element& b) { return a && b && a->same_as(*b); }

namespace {
std::mutex g_mutex;
// The slot lives until the process ends (never destroyed at exit): a thread
// still reading a window when the program quits asks for it while the exit
// runs.
std::shared_ptr<Backend>& slot() {
    static auto* backend = new std::shared_ptr<Backend>;
    return *backend;
}
}  // namespace

std::shared_ptr<Backend> system() {
    std::lock_guard lock(g_mutex);
    auto& backend = slot();
    if (!backend) backend = make_atspi();
    return backend;
}

void set_system(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(g_mutex);
    slot() = std::move(backend);
}

}  // namespace platform::accessibility
