/*
 * Hands finished spans and remote latency records to the installed hooks, which are copied as a
 * shared pointer under the mutex and called after it is released.
 */
#include "stt/timing.h"

#include <memory>
#include <mutex>

namespace stt::timing {

namespace {
std::mutex hooks_mutex;
// Never null: it starts as an empty set, so callers test only the single functions.
std::shared_ptr<const Hooks> hooks = std::make_shared<Hooks>();

std::shared_ptr<const Hooks> current() {
    std::lock_guard lock(hooks_mutex);
    return hooks;
}
}  // namespace

void set_hooks(Hooks h) {
    auto next = std::make_shared<const Hooks>(std::move(h));
    std::lock_guard lock(hooks_mutex);
    hooks = std::move(next);
}

Span::Span(std::optional<std::uint64_t> dictation, std::string name)
    : dictation_(dictation), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

void Span::end() {
    if (ended_) return;
    // Set before the hook runs, so the destructor's call adds no second record.
    ended_ = true;
    auto h = current();
    if (h->record_span) h->record_span(dictation_, name_, start_, std::chrono::steady_clock::now());
}

void merge_remote(std::uint64_t dictation, const nlohmann::json& latency) {
    auto h = current();
    if (h->merge_remote) h->merge_remote(dictation, latency);
}

}  // namespace stt::timing
