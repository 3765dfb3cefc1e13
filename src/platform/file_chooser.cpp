/*
 * Keeps one process-wide chooser behind a mutex, with an installed override taking precedence over
 * the GTK one, and implements the simulated chooser, which hands out its queued answers first in,
 * first out.
 */
#include "platform/file_chooser.h"

namespace platform::file_chooser {

namespace {
std::mutex g_mutex;
std::shared_ptr<Chooser> g_override;
}  // namespace

std::shared_ptr<Chooser> system() {
    std::lock_guard lock(g_mutex);
    if (g_override) return g_override;
    // Built under the lock on the first call that finds no override, then shared by later ones.
    static std::shared_ptr<Chooser> gtk = make_gtk();
    return gtk;
}

void set_system_for_tests(std::shared_ptr<Chooser> chooser) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(chooser);
}

Picked SimChooser::pick(const std::string&) {
    std::lock_guard lock(mutex_);
    ++asked_;
    // The ask above counts even when nothing is queued.
    if (answers_.empty()) return std::optional<std::string>();
    Picked p = std::move(answers_.front());
    answers_.pop_front();
    return p;
}

void SimChooser::will_pick(std::string path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::optional<std::string>(std::move(path)));
}

void SimChooser::will_cancel() {
    // An empty optional is a successful answer without a path, unlike the error `will_fail`
    // queues.
    std::lock_guard lock(mutex_);
    answers_.push_back(std::optional<std::string>());
}

void SimChooser::will_fail(std::string error) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::unexpected(std::move(error)));
}

std::size_t SimChooser::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

}  // namespace platform::file_chooser
