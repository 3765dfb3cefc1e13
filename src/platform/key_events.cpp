#include "platform/key_events.h"

#include "platform/system_slot.h"

#include <deque>
#include <thread>

namespace platform::key_events {

namespace {
constinit SystemSlot<Source, make_x11> g_system;
}  // namespace

namespace {
struct OwnNote {
    unsigned keycode;
    bool down;
    std::chrono::steady_clock::time_point at;
};
std::mutex g_own_mutex;
std::deque<OwnNote> g_own;
// A long typed text posts a few thousand keys at once.
constexpr auto kOwnNoteLife = std::chrono::seconds(2);
constexpr size_t kOwnNotesMax = 8192;

void drop_lapsed(std::chrono::steady_clock::time_point now) {
    while (!g_own.empty() && (now - g_own.front().at > kOwnNoteLife || g_own.size() > kOwnNotesMax))
        g_own.pop_front();
}
}  // namespace

void note_own_key(unsigned x_keycode, bool down) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(g_own_mutex);
    g_own.push_back({x_keycode, down, now});
    drop_lapsed(now);
}

bool take_own_key(unsigned x_keycode, bool down) {
    std::lock_guard lock(g_own_mutex);
    drop_lapsed(std::chrono::steady_clock::now());
    for (auto it = g_own.begin(); it != g_own.end(); ++it) {
        if (it->keycode == x_keycode && it->down == down) {
            g_own.erase(it);
            return true;
        }
    }
    return false;
}

std::shared_ptr<Source> system() { return g_system.get(); }

void set_system_for_tests(std::shared_ptr<Source> source) { g_system.set_for_tests(std::move(source)); }

class SimTap : public Tap {
public:
    SimTap(SimSource& s, uint64_t id) : s_(s), id_(id) {}
    // Events pushed after the tap is gone reach nobody.
    ~SimTap() override {
        std::lock_guard lock(s_.mutex_);
        if (s_.tap_id_ == id_) s_.callback_ = nullptr;
    }
    void enable() override {
        std::lock_guard lock(s_.mutex_);
        ++s_.enables_;
    }
    void run(std::chrono::milliseconds period, const std::function<void()>& on_timer) override {
        std::unique_lock lock(stop_mutex_);
        while (!stopped_) {
            if (stop_cv_.wait_for(lock, period, [&] { return stopped_; })) break;
            lock.unlock();
            on_timer();
            lock.lock();
        }
    }
    void stop() override {
        std::lock_guard lock(stop_mutex_);
        stopped_ = true;
        stop_cv_.notify_all();
    }

private:
    SimSource& s_;
    const uint64_t id_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopped_ = false;
};

std::unique_ptr<Tap> SimSource::create_tap(Level, Callback callback) {
    std::lock_guard lock(mutex_);
    ++tried_;
    if (fail_ > 0) {
        --fail_;
        return nullptr;
    }
    callback_ = std::move(callback);
    cv_.notify_all();
    return std::make_unique<SimTap>(*this, ++tap_id_);
}

uint64_t SimSource::physical_flags() {
    std::lock_guard lock(mutex_);
    return physical_;
}
void SimSource::fail_creations(int n) {
    std::lock_guard lock(mutex_);
    fail_ = n;
}
void SimSource::set_physical_flags(uint64_t flags) {
    std::lock_guard lock(mutex_);
    physical_ = flags;
}
int SimSource::creations_tried() const {
    std::lock_guard lock(mutex_);
    return tried_;
}
int SimSource::enables() const {
    std::lock_guard lock(mutex_);
    return enables_;
}

void SimSource::set_swallowed(std::vector<Chord> chords) {
    std::lock_guard lock(mutex_);
    swallowed_ = std::move(chords);
}
void SimSource::set_swallowed_while(std::vector<Chord> chords, std::function<bool()> active) {
    std::lock_guard lock(mutex_);
    conditional_ = std::move(chords);
    active_ = std::move(active);
}
std::vector<Source::Chord> SimSource::grabbed_now() {
    std::vector<Chord> out, cond;
    std::function<bool()> active;
    {
        std::lock_guard lock(mutex_);
        out = swallowed_;
        cond = conditional_;
        active = active_;
    }
    if (active && active()) out.insert(out.end(), cond.begin(), cond.end());
    return out;
}

std::chrono::steady_clock::time_point ServerClock::map(uint32_t server_ms,
                                                       std::chrono::steady_clock::time_point read_at) {
    using std::chrono::milliseconds;
    if (!started_) {
        started_ = true;
        extended_ = server_ms;
        offset_ = read_at.time_since_epoch() - milliseconds(extended_);
    } else {
        // The counter wraps every 49.7 days, and a quiet desktop may send no
        // event for weeks: of the times the counter can stand for, the event
        // took place at the one nearest to the moment it was read (on the
        // server's clock), not at the one nearest to the last event.
        const int64_t read_on_server =
            std::chrono::duration_cast<milliseconds>(read_at.time_since_epoch() - offset_).count();
        extended_ = read_on_server + int32_t(server_ms - uint32_t(read_on_server));
        offset_ = std::min(offset_, read_at.time_since_epoch() - milliseconds(extended_));
    }
    return std::chrono::steady_clock::time_point(milliseconds(extended_) + offset_);
}

std::optional<bool> SimSource::push(const Event& given, std::chrono::milliseconds wait) {
    Event event = given;
    if (event.at == std::chrono::steady_clock::time_point{}) event.at = std::chrono::steady_clock::now();
    Callback cb;
    {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, wait, [&] { return static_cast<bool>(callback_); })) return std::nullopt;
        cb = callback_;
    }
    return cb(event);
}

}  // namespace platform::key_events
