/*
 * Holds the process-wide icon source, which tests can replace, and a simulated source that answers
 * from a table. The simulated one takes its mutex in each method and returns copies, so a caller's
 * result is unaffected by later additions or lookups.
 */
#include "platform/app_icons.h"

#include "platform/system_slot.h"

namespace platform::app_icons {

namespace {
constinit SystemSlot<IconSource, make_gtk> g_system;
}  // namespace

std::shared_ptr<IconSource> system() { return g_system.get(); }

void set_system_for_tests(std::shared_ptr<IconSource> source) { g_system.set_for_tests(std::move(source)); }

void SimIconSource::add(const std::string& app_id, std::vector<uint8_t> png) {
    std::lock_guard lock(m_);
    icons_[app_id] = std::move(png);
}

std::optional<std::vector<uint8_t>> SimIconSource::png(const std::string& app_id, int size) {
    std::lock_guard lock(m_);
    // Recorded before the search, so misses are listed too, and both lists keep the same order.
    lookups_.push_back(app_id);
    sizes_.push_back(size);
    auto it = icons_.find(app_id);
    if (it == icons_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> SimIconSource::lookups() {
    std::lock_guard lock(m_);
    return lookups_;
}

std::vector<int> SimIconSource::sizes() {
    std::lock_guard lock(m_);
    return sizes_;
}

}  // namespace platform::app_icons
