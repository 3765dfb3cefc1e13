/*
 * Stands in for a real keyboard by recording keystrokes and passing their effects to an installed
 * target. Typed text and Backspace clicks come through a simulator that forwards to the poster,
 * while key events come in through the posting methods and turn into a paste or a Backspace.
 * Settings, faults and the log share one mutex, which is released before the target is called.
 * Refused input is not logged.
 */
#include "platform/key_poster_sim.h"

#include <thread>

namespace platform::key_poster {

namespace {

// Holds only a reference, so the poster must outlive each simulator it makes.
class SimSimulator : public Simulator {
public:
    explicit SimSimulator(SimPoster& poster) : poster_(poster) {}
    std::expected<void, std::string> text(std::string_view utf8) override { return poster_.sim_text(utf8); }
    std::expected<void, std::string> click_backspace() override { return poster_.sim_backspace(); }

private:
    SimPoster& poster_;
};

// The ANSI layout's letters by positional code, with Command held.
std::map<uint16_t, std::u16string> ansi_layer() {
    const char* letters[] = {"a", "s", "d", "f", "h", "g", "z", "x", "c", "v"};
    std::map<uint16_t, std::u16string> m;
    for (uint16_t i = 0; i < 10; ++i) m[i] = std::u16string(1, char16_t(letters[i][0]));
    const char* more = "bqweryt";
    for (uint16_t i = 0; i < 7; ++i) m[uint16_t(11 + i)] = std::u16string(1, char16_t(more[i]));
    return m;
}

}  // namespace

SimPoster::SimPoster() {
    layers_[0] = ansi_layer();
    layers_[1] = ansi_layer();
}

void SimPoster::set_target(std::shared_ptr<SimTarget> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
}
std::shared_ptr<SimTarget> SimPoster::target() {
    std::lock_guard lock(mutex_);
    return target_;
}
void SimPoster::set_next_paste_fault(PasteFault fault, int delay_ms) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    fault_delay_ms_ = delay_ms;
}
void SimPoster::set_simulator_error(std::string error) {
    std::lock_guard lock(mutex_);
    simulator_error_ = std::move(error);
}
void SimPoster::fail_text_after_chunks(int chunks) {
    std::lock_guard lock(mutex_);
    fail_after_ = chunks;
    // Counting restarts here, so a limit of 2 lets the next two texts through and refuses the
    // third and later ones until the limit is set again.
    chunks_typed_ = 0;
}
void SimPoster::set_post_failure(bool fail) {
    std::lock_guard lock(mutex_);
    post_fails_ = fail;
}
// Replacing the Current layer also moves the paste key, since `post_key` looks for "v" in that
// layer.
void SimPoster::set_layout(Layout layout, std::map<uint16_t, std::u16string> layer) {
    std::lock_guard lock(mutex_);
    layers_[layout == Layout::Current ? 0 : 1] = std::move(layer);
}
void SimPoster::set_text_delay_ms(int ms) {
    std::lock_guard lock(mutex_);
    text_delay_ms_ = ms;
}
std::vector<SimKeystroke> SimPoster::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::expected<std::unique_ptr<Simulator>, std::string> SimPoster::make_simulator() {
    std::lock_guard lock(mutex_);
    // Checked only at creation; simulators already handed out keep working.
    if (!simulator_error_.empty()) return std::unexpected(simulator_error_);
    return std::make_unique<SimSimulator>(*this);
}

std::expected<void, std::string> SimPoster::sim_text(std::string_view utf8) {
    int delay = 0;
    {
        std::lock_guard lock(mutex_);
        if (fail_after_ >= 0 && chunks_typed_ >= fail_after_) return std::unexpected(std::string("the key sink refused the text"));
        ++chunks_typed_;
        log_.push_back({SimKeystroke::Kind::Text, 0, true, 0, 0, std::string(utf8)});
        delay = text_delay_ms_;
    }
    // Sleeps with the mutex released, so other threads can still post keys or read the log.
    // `target()` takes the same non-recursive mutex and would deadlock inside the block above.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (auto t = target()) t->type_text(std::string(utf8));
    return {};
}

std::expected<void, std::string> SimPoster::sim_backspace() {
    {
        std::lock_guard lock(mutex_);
        log_.push_back({SimKeystroke::Kind::Backspace, kBackspaceCode, true, 0, 0, {}});
    }
    if (auto t = target()) t->backspace();
    return {};
}

void SimPoster::deliver_paste() {
    // Counts the paste even when no target is installed.
    ++*pastes_;
    if (auto t = target()) t->paste();
}

void SimPoster::fail_key_ups(int n) {
    std::lock_guard lock(mutex_);
    key_up_failures_ = n;
}

bool SimPoster::post_key(uint16_t code, bool down, uint64_t flags) {
    PasteFault fault = PasteFault::None;
    int delay = 0;
    bool is_paste = false;
    {
        std::lock_guard lock(mutex_);
        if (post_fails_) return false;
        // A key-up refused by `post_fails_` above does not use up one of these failures.
        if (!down && key_up_failures_ > 0) {
            --key_up_failures_;
            return false;
        }
        log_.push_back({SimKeystroke::Kind::Key, code, down, flags, 0, {}});
        auto it = layers_[0].find(code);
        // With the default layer, code 9 down with the Command flag is a paste; its key-up is only
        // logged.
        is_paste = down && (flags & kCommandFlag) && it != layers_[0].end() && it->second == u"v";
        if (is_paste) {
            fault = fault_;
            delay = fault_delay_ms_;
            // Cleared under the same lock that read it, so a single paste takes the fault.
            fault_ = PasteFault::None;
        }
    }
    if (!is_paste) {
        if (down && code == kBackspaceCode && flags == 0)
            if (auto t = target()) t->backspace();
        return true;
    }
    switch (fault) {
        // The caller still gets true and the log still shows the key, but no paste is counted.
        case PasteFault::Drop: break;
        case PasteFault::Delay:
            // The detached thread may outlive the poster, so it captures shared pointers to the
            // target and the counter, not `this`. The target is the one installed at key-down,
            // even if it is replaced during the delay.
            std::thread([t = target(), counter = pastes_, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                ++*counter;
                if (t) t->paste();
            }).detach();
            break;
        case PasteFault::Duplicate:
            deliver_paste();
            deliver_paste();
            break;
        case PasteFault::None: deliver_paste(); break;
    }
    return true;
}

bool SimPoster::post_key_to_pid(int32_t pid, uint16_t code, bool down, uint64_t flags) {
    std::shared_ptr<SimTarget> t;
    {
        std::lock_guard lock(mutex_);
        if (post_fails_) return false;
        if (!down && key_up_failures_ > 0) {
            --key_up_failures_;
            return false;
        }
        log_.push_back({SimKeystroke::Kind::Key, code, down, flags, pid, {}});
        t = target_;
    }
    // Only a plain Backspace for the focused process has an effect here; a paste chord is just
    // logged and leaves a pending fault in place.
    if (t && down && code == kBackspaceCode && flags == 0 && t->focused_pid() == pid) t->backspace();
    return true;
}

std::optional<std::u16string> SimPoster::translate_with_command(uint16_t code, Layout layout) {
    std::lock_guard lock(mutex_);
    const auto& layer = layers_[layout == Layout::Current ? 0 : 1];
    // An empty layer means no layout data and gives nullopt, whereas a code absent from a filled
    // layer gives an empty string.
    if (layer.empty()) return std::nullopt;
    auto it = layer.find(code);
    if (it == layer.end()) return std::u16string();
    return it->second;
}

}  // namespace platform::key_poster
