// The scriptable system-audio layer: plays given samples in real time, with
// the access, route and failures a test or the harness sets.
#include "platform/system_audio.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <utility>

namespace platform::system_audio {

// Held by the layer and by each of its captures, so a capture may outlive the layer. `mutex`
// guards the plain fields; the counters are atomic and are read without it.
struct SimSystemAudio::Shared {
    mutable std::mutex mutex;
    std::vector<float> script;
    Format script_format{16000, 1, true};
    // Replaces `script_format` at `open` without converting the samples: a script given at 16000
    // Hz and forced to 48000 Hz plays three times as fast.
    std::optional<Format> forced_format;
    bool silence_after = true;
    // In frames, not samples; 0 means blocks of about 10 ms.
    size_t block_frames = 0;
    bool supported = true;
    Access access = Access::Granted;
    // When the access changes and to what. No timer runs: the first `access` call at or after that
    // time applies it.
    std::optional<std::pair<std::chrono::steady_clock::time_point, Access>> later;
    // Callbacks of accepted requests, each called once when the access becomes known.
    std::vector<std::function<void(bool)>> answers;
    std::string route = "unknown";
    std::optional<OpenError> open_error;
    std::optional<std::string> start_error;
    std::chrono::milliseconds open_delay{0};
    // Bumped by `lose`; a capture opened before a bump is lost.
    uint64_t losses = 0;
    std::string lost_why;

    std::atomic<int> open{0};
    std::atomic<int> started{0};
    std::atomic<int> requests{0};
    std::atomic<int> checks{0};
    std::atomic<size_t> blocks{0};
};

namespace {

// Plays a copy of the script and settings taken at `open`, so later setters don't change a capture
// that exists. Only `start_error` and the losses are read live from the shared state.
class SimCapture final : public Capture {
public:
    SimCapture(std::shared_ptr<SimSystemAudio::Shared> shared, std::vector<float> script, Format format,
               bool silence_after, size_t block_frames, uint64_t losses)
        : shared_(std::move(shared)),
          losses_at_open_(losses),
          script_(std::move(script)),
          format_(format),
          silence_after_(silence_after),
          block_frames_(block_frames) {
        shared_->open.fetch_add(1);
    }

    ~SimCapture() override {
        {
            // Set under the mutex, so that the playing thread can't miss the wake between testing
            // `stop_` and going to sleep.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        // The thread uses the members, so it has to end first. This waits for a running callback,
        // which therefore must not destroy its own capture.
        if (thread_.joinable()) thread_.join();
        // Counted down after the join: once `captures_open` has dropped, this capture delivers
        // nothing more.
        shared_->open.fetch_sub(1);
    }

    Format format() const override { return format_; }

    std::optional<std::string> lost() const override {
        std::lock_guard lock(shared_->mutex);
        // A capture opened at count 1 is lost when `lose` makes it 2; one opened after that starts
        // from 2 and is not.
        if (shared_->losses == losses_at_open_) return std::nullopt;
        return shared_->lost_why;
    }

    std::expected<void, std::string> start(BlockCallback deliver) override {
        {
            std::lock_guard lock(shared_->mutex);
            // Checked before anything changes, so the same capture can start once the error is
            // cleared.
            if (shared_->start_error) return std::unexpected(*shared_->start_error);
        }
        // A thread stays joinable after `play` has returned, so even a capture that was lost can't
        // start again.
        if (thread_.joinable()) return std::unexpected(std::string("already started"));
        shared_->started.fetch_add(1);
        thread_ = std::thread([this, deliver = std::move(deliver)] { play(deliver); });
        return {};
    }

private:
    void play(const BlockCallback& deliver) {
        const size_t channels = std::max<size_t>(format_.channels, 1);
        // Written as a negation so that NaN is caught along with zero and negative rates.
        if (!(format_.sample_rate > 0)) return;  // cannot be paced: nothing arrives
        // 16000 Hz gives 160 frames. The minimum of 1 keeps rates below 50 Hz, which round to 0,
        // from making empty blocks.
        const size_t frames =
            block_frames_ > 0 ? block_frames_ : std::max<size_t>(1, std::lround(format_.sample_rate / 100));
        const auto start = std::chrono::steady_clock::now();
        std::vector<float> block;
        size_t position = 0;
        for (uint64_t n = 0;; ++n) {
            // Counted from the start and not from the previous block, so delays don't add up: with
            // 160 frames at 16000 Hz block 3 is due at 30 ms however late block 2 was. After a
            // stall the overdue blocks follow at once.
            const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(double(n * frames) / format_.sample_rate));
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, due, [&] { return stop_; })) return;
            // The callback runs unlocked, so the destructor can set `stop_` meanwhile.
            lock.unlock();
            if (lost()) return;
            if (position < script_.size()) {
                // The last block may be short: 400 mono samples in blocks of 160 come as 160, 160
                // and 80. It still fills a whole slot of time, and silence then comes in full
                // blocks.
                const size_t take = std::min(frames * channels, script_.size() - position);
                block.assign(script_.begin() + long(position), script_.begin() + long(position + take));
                position += take;
            } else if (silence_after_) {
                block.assign(frames * channels, 0.0f);
            } else {
                // Nothing is left to deliver, so the thread sleeps until the destructor wakes it.
                lock.lock();
                wake_.wait(lock, [&] { return stop_; });
                return;
            }
            deliver(block.data(), block.size());
            // Counted once the callback has returned, so a test that sees the count knows the
            // block was handled.
            shared_->blocks.fetch_add(1);
        }
    }

    std::shared_ptr<SimSystemAudio::Shared> shared_;
    uint64_t losses_at_open_;
    std::vector<float> script_;
    Format format_;
    bool silence_after_;
    size_t block_frames_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

SimSystemAudio::SimSystemAudio() : shared_(std::make_shared<Shared>()) {}
SimSystemAudio::~SimSystemAudio() = default;

void SimSystemAudio::play(std::vector<float> interleaved, double rate, uint16_t channels) {
    std::lock_guard lock(shared_->mutex);
    shared_->script = std::move(interleaved);
    shared_->script_format = {rate, channels, true};
}

std::expected<void, std::string> SimSystemAudio::play_file(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // On a null handle `sf_strerror` tells why the last open failed.
    if (!file) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), sf_strerror(nullptr)));
    std::vector<float> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(std::max(info.channels, 1)));
    const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    // Fewer frames may be decoded than the header promised; the rest is cut off so that it isn't
    // played as silence.
    samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * static_cast<size_t>(info.channels));
    // `play` takes the mutex itself, and it isn't recursive, so it must not be held here.
    play(std::move(samples), info.samplerate, static_cast<uint16_t>(info.channels));
    return {};
}

void SimSystemAudio::lose(std::string why) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->losses;
    shared_->lost_why = std::move(why);
}

void SimSystemAudio::set_silence_after(bool on) {
    std::lock_guard lock(shared_->mutex);
    shared_->silence_after = on;
}

void SimSystemAudio::set_block_frames(size_t frames) {
    std::lock_guard lock(shared_->mutex);
    shared_->block_frames = frames;
}

void SimSystemAudio::set_format(Format format) {
    std::lock_guard lock(shared_->mutex);
    shared_->forced_format = format;
}

void SimSystemAudio::set_supported(bool on) {
    std::lock_guard lock(shared_->mutex);
    shared_->supported = on;
}

void SimSystemAudio::set_access(Access access) {
    std::vector<std::function<void(bool)>> answers;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->access = access;
        // An access set outright cancels a change still pending from `set_access_after`.
        shared_->later.reset();
        // Unknown is no answer, so the requests keep waiting. Otherwise the swap empties the list,
        // and no callback is called twice.
        if (access != Access::Unknown) answers.swap(shared_->answers);
    }
    // Called without the mutex, because an answer may well call back into this object.
    for (auto& answer : answers) answer(access == Access::Granted);
}

// With 200 ms and Granted, `access` says Unknown at 150 ms; the first call from 200 ms on says
// Granted and answers the waiting requests with true.
void SimSystemAudio::set_access_after(std::chrono::milliseconds after, Access later) {
    std::lock_guard lock(shared_->mutex);
    shared_->access = Access::Unknown;
    shared_->later.emplace(std::chrono::steady_clock::now() + after, later);
}

void SimSystemAudio::set_route(std::string route) {
    std::lock_guard lock(shared_->mutex);
    shared_->route = std::move(route);
}

void SimSystemAudio::fail_open(std::optional<OpenError> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->open_error = std::move(error);
}

void SimSystemAudio::fail_start(std::optional<std::string> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->start_error = std::move(error);
}

int SimSystemAudio::captures_open() const { return shared_->open.load(); }
int SimSystemAudio::captures_started() const { return shared_->started.load(); }
int SimSystemAudio::access_requests() const { return shared_->requests.load(); }
int SimSystemAudio::access_checks() const { return shared_->checks.load(); }
size_t SimSystemAudio::blocks_delivered() const { return shared_->blocks.load(); }

bool SimSystemAudio::supported() {
    std::lock_guard lock(shared_->mutex);
    return shared_->supported;
}

Access SimSystemAudio::access() {
    shared_->checks.fetch_add(1);
    std::vector<std::function<void(bool)>> answers;
    Access now;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->later && std::chrono::steady_clock::now() >= shared_->later->first) {
            shared_->access = shared_->later->second;
            shared_->later.reset();
            if (shared_->access != Access::Unknown) answers.swap(shared_->answers);
        }
        now = shared_->access;
    }
    for (auto& answer : answers) answer(now == Access::Granted);
    return now;
}

bool SimSystemAudio::request_access(std::function<void(bool)> answered) {
    shared_->requests.fetch_add(1);
    std::lock_guard lock(shared_->mutex);
    // A request is taken only while an answer is on its way. After a plain `set_access(Unknown)`
    // nothing is pending, so this returns false and drops the callback uncalled; the request is
    // counted all the same.
    if (shared_->access != Access::Unknown || !shared_->later) return false;
    shared_->answers.push_back(std::move(answered));
    return true;
}

void SimSystemAudio::set_open_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(shared_->mutex);
    shared_->open_delay = delay;
}

std::expected<std::unique_ptr<Capture>, OpenError> SimSystemAudio::open() {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(shared_->mutex);
        delay = shared_->open_delay;
    }
    // Sleeps without the mutex so that setters still work. The rest is read afterwards, so an
    // error set during the delay takes effect, and failures are delayed too.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(shared_->mutex);
    if (shared_->open_error) return std::unexpected(*shared_->open_error);
    if (!shared_->supported) return std::unexpected(OpenError{OpenError::Stage::Unsupported, "no sound server"});
    const Format format = shared_->forced_format.value_or(shared_->script_format);
    // The loss count is read under the same lock as the script, so a `lose` falls either wholly
    // before this capture or after it.
    return std::make_unique<SimCapture>(shared_, shared_->script, format, shared_->silence_after,
                                        shared_->block_frames, shared_->losses);
}

std::string SimSystemAudio::output_route() {
    std::lock_guard lock(shared_->mutex);
    return shared_->route;
}

}  // namespace platform::system_audio
