/*
 * Records the microphone on a thread of its own. An AudioHandle queues start, warm and stop
 * commands; CaptureThread takes them in order, holds the input stream, and does its upkeep between
 * them. Both sides meet in SharedAudioState, which carries the sample buffers, the voice detection
 * values and the status flags. A stop waits a limited time for the thread's acknowledgement, and
 * one left unanswered holds back the next start and the freeing of memory. Capture views read the
 * wire copy and recognise by a generation number when it belongs to a later recording.
 */
#include "audio.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>

#include <fmt/format.h>

#include "logging.h"

namespace audio {

uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// "5s", "250ms", "1.5s".
std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms >= 1000 && ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
    return fmt::format("{}ms", ms);
}

}  // namespace

// ---- Acknowledgements ---------------------------------------------------------

struct AckReceiver::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool acked = false;
    // Set by an answer as well as by a sender that goes away unanswered, so readers have to test
    // acked first.
    bool sender_gone = false;
};

std::pair<AckSender, AckReceiver> ack_channel() {
    auto shared = std::make_shared<AckReceiver::Shared>();
    AckSender tx;
    tx.shared_ = shared;
    AckReceiver rx;
    rx.shared_ = std::move(shared);
    return {std::move(tx), std::move(rx)};
}

AckSender& AckSender::operator=(AckSender&& other) noexcept {
    if (this != &other) {
        // Overwriting a live sender ends its old channel, and the receiver there sees
        // Disconnected.
        drop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

AckSender::~AckSender() { drop(); }

// The flag changes under the mutex so that a receiver between testing its condition and going to
// sleep cannot miss the wake-up. After send() the pointer is null, so the destructor's call does
// nothing.
void AckSender::drop() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->sender_gone = true;
    }
    shared_->cv.notify_all();
    shared_.reset();
}

void AckSender::send() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->acked = true;
        shared_->sender_gone = true;
    }
    shared_->cv.notify_all();
    shared_.reset();
}

// Pending means the deadline passed. The channel stays intact then, so the same receiver can be
// kept and waited on again.
AckReceiver::Result AckReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait_until(lock, deadline, [&] { return shared_->acked || shared_->sender_gone; });
    if (shared_->acked) return Result::Acked;
    if (shared_->sender_gone) return Result::Disconnected;
    return Result::Pending;
}

AckReceiver::Result AckReceiver::try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->acked) return Result::Acked;
    if (shared_->sender_gone) return Result::Disconnected;
    return Result::Pending;
}

// ---- The command channel --------------------------------------------------------

namespace detail {

struct CommandChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<AudioCommand> queue;
    bool senders_gone = false;
    bool receiver_gone = false;

    // False means that the thread has gone. The command is destroyed on return, and the
    // acknowledgement sender inside a stop goes with it.
    bool send(AudioCommand command) {
        {
            std::lock_guard lock(mutex);
            if (receiver_gone) return false;
            queue.push_back(std::move(command));
        }
        cv.notify_one();
        return true;
    }
};

// Shared by every copy of a handle; the last copy to go closes the channel.
struct SenderToken {
    explicit SenderToken(std::shared_ptr<CommandChannel> c) : channel(std::move(c)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    std::shared_ptr<CommandChannel> channel;
    // Closing leaves the queue as it is: the thread looks at queued commands before this flag, so
    // those sent earlier still run.
    ~SenderToken() {
        {
            std::lock_guard lock(channel->mutex);
            channel->senders_gone = true;
        }
        channel->cv.notify_all();
    }
};

}  // namespace detail

// ---- Shared state -----------------------------------------------------------------

void SharedAudioState::apply_settings(float vad_sensitivity, float mic_gain, float vad_timeout_secs) {
    auto v = vad.lock();
    // A sensitivity of 0.5 gives a threshold of 0.5 * 0.02 + 0.006 = 0.016, so a higher setting
    // asks for louder sound.
    v->threshold = vad_sensitivity * 0.02f + 0.006f;
    v->gain = std::clamp(mic_gain, 0.5f, 8.0f);
    const float secs = std::clamp(vad_timeout_secs, 0.5f, 600.0f);
    // The hangover is counted in samples: 1.5 s becomes 24000. The NaN test is needed because
    // converting NaN to an integer is undefined, and clamping does not replace it with a bound.
    v->hangover = std::isnan(secs) ? 0 : static_cast<uint64_t>(secs * 16000.0f);
}

float SharedAudioState::peak() const { return std::bit_cast<float>(peak_level.load()); }

void SharedAudioState::raise_peak(float level) {
    const uint32_t bits = std::bit_cast<uint32_t>(level);
    uint32_t current = peak_level.load();
    while (current < bits && !peak_level.compare_exchange_weak(current, bits)) {
    }
}

// Frees the recording's memory, or puts that off while a start or stop is running or an earlier
// stop is unanswered. Putting it off sets release_pending, and the capture thread tries again in
// its periodic step with from_thread set. A recording in progress cancels the request instead.
void SharedAudioState::release_capture(bool from_thread) {
    if (from_thread && !release_pending.load()) return;
    // This must not block: stop() holds start_stop while it waits for the capture thread, and that
    // thread also calls this function.
    std::unique_lock ss(start_stop, std::try_to_lock);
    if (!ss.owns_lock()) {
        release_pending.store(true);
        return;
    }
    // Asked again under the lock, since a start may have withdrawn the request after the first
    // look.
    if (from_thread && !release_pending.load()) return;
    auto capture = native.lock();
    if (recording.load()) {
        release_pending.store(false);
        return;
    }
    {
        auto pending = pending_stop_ack.lock();
        if (*pending) {
            // Without an answer the stream may still be open and writing to the buffers. Both
            // Acked and Disconnected end the wait.
            if ((*pending)->try_recv() == AckReceiver::Result::Pending) {
                release_pending.store(true);
                return;
            }
            pending->reset();
        }
    }
    release_pending.store(false);
    free_capture(std::move(capture));
}

void SharedAudioState::free_capture(Locked<segbuf::SegmentedBuffer>::Guard capture_lock) {
    // Rate and generation change under the native lock, the one Capture views hold while comparing
    // generations, so a view never pairs the new buffer with its old number.
    device_rate.store(0);
    generation.fetch_add(1);
    segbuf::SegmentedBuffer wire = std::move(*capture_lock);
    *capture_lock = segbuf::SegmentedBuffer{};
    std::vector<float> speech_storage;
    std::vector<float> preview_storage;
    {
        // Moving the vector out takes its storage along, which clear() would keep. The raised
        // reset count tells a copy_out in progress that its partial copy is void.
        auto s = speech.lock();
        speech_storage = std::move(s->samples);
        s->samples = std::vector<float>();
        s->resets += 1;
    }
    {
        auto p = preview.lock();
        preview_storage = std::move(p->samples);
        p->samples = std::vector<float>();
        p->resets += 1;
    }
    // Locals are destroyed before a by-value parameter, so without this explicit unlock the large
    // buffers would be freed while the guard still held the lock.
    capture_lock.unlock();
    // The storage is freed here, with no lock held.
}

// ---- Buffers ------------------------------------------------------------------------

std::vector<float> copy_out(Locked<SampleBuffer>& buffer, bool reset) {
    // Copies in slices of at most kCopySlice samples and drops the lock between them, so that a
    // writer is not held up for the length of the whole copy. The buffer may grow meanwhile; the
    // loop ends when the copy has caught up with it. A changed reset count throws the partial copy
    // away and starts over.
    while (true) {
        size_t n;
        uint64_t resets;
        {
            auto b = buffer.lock();
            n = b->samples.size();
            resets = b->resets;
        }
        std::vector<float> out;
        // The extra 16000 samples leave room for audio that arrives during the copy.
        out.reserve(n + 16000);
        while (true) {
            auto b = buffer.lock();
            if (b->resets != resets) break;  // emptied or replaced meanwhile: start again
            const size_t len = b->samples.size();
            if (out.size() == len) {
                // Emptied under the same lock that found the copy complete, so no sample can
                // arrive in between and be lost.
                if (reset) {
                    b->samples.clear();
                    b->resets += 1;
                }
                return out;
            }
            const size_t end = std::min(len, out.size() + kCopySlice);
            // Inserting past the capacity would reallocate under the lock. The room is made
            // unlocked instead, and the next pass checks the reset count again.
            if (end - out.size() > out.capacity() - out.size()) {
                b.unlock();
                out.reserve(len + 16000);
                continue;
            }
            out.insert(out.end(), b->samples.begin() + static_cast<std::ptrdiff_t>(out.size()),
                       b->samples.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
}

void top_up_native_buffer(SharedAudioState& state) {
    uint64_t spares, segment_len, target, allocated;
    {
        auto c = state.native.lock();
        spares = c->spares.size();
        segment_len = c->segment_len;
        target = c->target;
        allocated = c->allocated;
    }
    // The comparison guards the unsigned subtraction. The next line then aims for two spares
    // within what is missing: with target 10, allocated 4 and one spare, six are missing but one
    // is made.
    const uint64_t missing = target > allocated ? target - allocated : 0;
    const uint64_t wanted = std::min<uint64_t>(missing, spares < 2 ? 2 - spares : 0);
    for (uint64_t i = 0; i < wanted; ++i) {
        // Zero-filled so that the memory pages exist before the callback
        // touches them; clear() keeps the room.
        std::vector<float> segment(segment_len, 0.0f);
        segment.clear();
        auto c = state.native.lock();
        // The lock was free during the allocation, so the buffer may have been re-sized or filled
        // up to its target; the segment joins only if it still fits.
        if (c->allocated < c->target && segment.capacity() >= c->segment_len) {
            c->spares.push_back(std::move(segment));
            c->allocated += 1;
        }
        // A segment that no longer fits (the buffer was re-sized meanwhile)
        // is freed after the lock is released.
        c.unlock();
    }

    std::optional<segbuf::WireLoss> loss;
    uint64_t total;
    {
        auto c = state.native.lock();
        // Taking the loss out of the buffer means that a later pass sees one only if it happened
        // again.
        loss = std::exchange(c->loss, std::nullopt);
        total = c->total;
    }
    bool fresh = false;
    {
        // Remembers the last loss logged, so the same kind found on consecutive passes gives one
        // line. A pass without loss clears the memory, and a later loss is logged again.
        auto reported = state.reported_wire_loss.lock();
        if (!loss) {
            *reported = std::nullopt;
        } else if (*reported != loss) {
            *reported = loss;
            fresh = true;
        }
    }
    if (!fresh) return;
    switch (*loss) {
        case segbuf::WireLoss::CapReached:
            logging::warn("[audio] the wire copy reached its cap ({} samples, past MAX_RECORDING_SECS) — later audio "
                          "is not in it",
                          total);
            break;
        case segbuf::WireLoss::TopUpBehind:
            logging::warn("[audio] the wire copy ran out of spare segments and dropped samples at {} — the top-up "
                          "fell behind; the streamed audio has a gap",
                          total);
            break;
        case segbuf::WireLoss::NeverSized:
            logging::warn("[audio] audio arrived for a wire copy that was never sized for a recording — it was dropped");
            break;
    }
}

nlohmann::ordered_json speech_buffer_json(SharedAudioState& state) {
    const std::vector<float> samples = copy_out(state.speech, false);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    out.get_ref<nlohmann::ordered_json::array_t&>().reserve(samples.size());
    char text[32];
    for (float x : samples) {
        // JSON has no NaN or infinity, so such a sample becomes null and the positions of the
        // others are kept.
        if (!std::isfinite(x)) {
            out.push_back(nullptr);
            continue;
        }
        // The shortest text that reads back as the same float, as the number
        // the JSON writer prints.
        auto res = std::to_chars(text, text + sizeof text - 1, x);
        *res.ptr = '\0';
        // Widening 0.1f directly would print 0.10000000149011612; going through the text "0.1"
        // prints 0.1.
        out.push_back(std::strtod(text, nullptr));
    }
    return out;
}

// ---- Capture view -------------------------------------------------------------------

uint32_t Capture::device_rate() const {
    auto& st = handle_.state();
    // Held for the generation test and the read together, because start() and free_capture change
    // both values under this lock. A view of an earlier capture gets 0.
    auto c = st.native.lock();
    return st.generation.load() == generation_ ? st.device_rate.load() : 0;
}

uint64_t Capture::native_len() const {
    auto& st = handle_.state();
    auto c = st.native.lock();
    return st.generation.load() == generation_ ? c->total : 0;
}

std::optional<std::vector<float>> Capture::read_native(uint64_t from, uint64_t to) const {
    auto& st = handle_.state();
    {
        // A view of an earlier capture reads nothing, and says so.
        auto c = st.native.lock();
        if (st.generation.load() != generation_) return std::nullopt;
        to = std::min(to, c->total);
    }
    std::vector<float> out;
    // An empty range gives an empty vector, which callers can tell from the nullopt of an outdated
    // view.
    if (from >= to) return out;
    out.reserve(to - from);
    for (uint64_t at = from; at < to;) {
        auto c = st.native.lock();
        // A new recording can begin between two slices. What was gathered is then dropped, so that
        // audio from two recordings is not joined.
        if (st.generation.load() != generation_) return std::nullopt;
        // The slice also stops at the current total. If nothing is left to read there, the loop
        // ends and the result is shorter than asked for.
        const uint64_t end = std::min({to, at + kCopySlice, c->total});
        if (end <= at) break;
        c->copy_range(at, end, out);
        at = end;
    }
    return out;
}

std::pair<float, float> Capture::levels() const {
    auto v = handle_.state().vad.lock();
    return {v->threshold, v->gain};
}

// ---- The capture thread -------------------------------------------------------------

namespace {

// Lives on the audio thread, which constructs it and runs it. Its own fields, the stream among
// them, are touched by that thread alone and need no lock; the shared parts go through the channel
// and the state.
class CaptureThread {
public:
    CaptureThread(std::shared_ptr<detail::CommandChannel> channel, std::shared_ptr<SharedAudioState> state,
                  std::shared_ptr<platform::audio_input::Host> host, Timings timings)
        : channel_(std::move(channel)), state_(std::move(state)), host_(std::move(host)), timings_(timings),
          last_tick_line_(Clock::now()) {}

    ~CaptureThread() {
        // Whatever is still queued is dropped (unanswered stops disconnect),
        // and later sends fail.
        std::deque<AudioCommand> left;
        {
            std::lock_guard lock(channel_->mutex);
            channel_->receiver_gone = true;
            left.swap(channel_->queue);
        }
    }

    void run() {
        while (true) {
            std::optional<AudioCommand> command;
            {
                std::unique_lock lock(channel_->mutex);
                // Wakes for a command, for the last handle going away, or after one tick, so the
                // upkeep goes on when nothing is sent.
                channel_->cv.wait_until(lock, Clock::now() + timings_.tick,
                                        [&] { return !channel_->queue.empty() || channel_->senders_gone; });
                if (!channel_->queue.empty()) {
                    command.emplace(std::move(channel_->queue.front()));
                    channel_->queue.pop_front();
                } else if (channel_->senders_gone) {
                    // The channel is unlocked first so that closing the stream does not happen
                    // under its mutex.
                    lock.unlock();
                    stream_.reset();
                    return;
                }
            }
            if (command) {
                if (std::holds_alternative<StartCommand>(*command)) on_start();
                else if (std::holds_alternative<WarmCommand>(*command)) on_warm();
                else on_stop(std::get<StopCommand>(*command));
            }
            periodic_step();
        }
    }

private:
    struct Opened {
        std::unique_ptr<platform::audio_input::Stream> stream;
        uint64_t device_ms = 0, format_ms = 0, build_ms = 0;
        bool kept = false;
        // Turns false when a kept format failed and was read again. The timings then cover only
        // the first attempt, and on_start leaves out the line that prints them.
        bool first_try = true;
    };

    std::expected<Opened, std::string> open() {
        Opened o;
        auto t = Clock::now();
        auto device = host_->default_input_device();
        o.device_ms = elapsed_ms(t);
        if (!device) return std::unexpected(std::string("No default input device found"));
        t = Clock::now();
        auto format = input_format(*device);
        o.format_ms = elapsed_ms(t);
        if (!format) return std::unexpected(format.error());
        o.kept = format->kept;
        t = Clock::now();
        auto stream = open_stream(*device, format->format, state_);
        o.build_ms = elapsed_ms(t);
        // Only a kept format earns a second try, since it may no longer match the device. A format
        // that was just read and does not open is reported at once.
        if (!stream && format->kept) {
            logging::warn("[audio] the kept input format did not open ({}) — reading it again", stream.error());
            clear_format_cache();
            o.first_try = false;
            auto fresh = input_format(*device);
            if (!fresh) return std::unexpected(fresh.error());
            stream = open_stream(*device, fresh->format, state_);
        }
        if (!stream) return std::unexpected(stream.error());
        o.stream = std::move(*stream);
        return o;
    }

    void on_start() {
        if (stream_) return;
        // Exceptions stop here so that the thread survives and can take the next command.
        try {
            const auto t0 = Clock::now();
            auto opened = open();
            if (!opened) {
                // The error and the flags are set before the line is written:
                // whoever reads the failure from the log sees a recorder that
                // has already given up.
                *state_->start_error.lock() = opened.error();
                state_->stream_live.store(false);
                state_->recording.store(false);
                logging::error("Failed to start audio stream: {}", opened.error());
                return;
            }
            if (opened->first_try)
                logging::info("[audio] stream up in {} ms (device {} ms, format {} ms{}, build+play {} ms)",
                              elapsed_ms(t0), opened->device_ms, opened->format_ms, opened->kept ? ", kept" : "",
                              opened->build_ms);
            stream_ = std::move(opened->stream);
            state_->stream_live.store(true);
            logging::info("Audio stream started");
        } catch (const std::exception& e) {
            open_panicked(e.what());
        } catch (...) {
            open_panicked("unknown panic");
        }
    }

    // Leaves the same state as an ordinary failure to open. Clearing recording matters most:
    // start() returns success at once while it is set, and no later attempt would reach the
    // device.
    void open_panicked(const std::string& message) {
        *state_->start_error.lock() = message.empty() ? std::string("unknown panic") : message;
        state_->stream_live.store(false);
        state_->recording.store(false);
        logging::error("Audio thread panic: {}", message.empty() ? std::string("unknown panic") : message);
    }

    void on_warm() {
        // start() sets recording before it queues its command, so a warm-up still waiting ahead of
        // that start gives way to it.
        if (stream_ || state_->recording.load()) return;
        try {
            const auto t0 = Clock::now();
            auto device = host_->default_input_device();
            if (!device) {
                logging::warn("[audio] could not warm the microphone's path: {}", "No default input device found");
                return;
            }
            // Cleared so that the format is read from the device now and not answered from the
            // cache.
            clear_format_cache();
            auto format = input_format(*device);
            if (format) {
                // The device opened once and closed unstarted (nothing is
                // recorded): the sound server's client library is loaded and
                // has met the server, which the first dictation's start
                // would otherwise wait for (0.3 s through ALSA's PulseAudio
                // plugin, when the first audio must come within 0.1 s).
                const auto& f = format->format;
                (void)device->build_input_stream(
                    platform::audio_input::StreamConfig{f.sample_rate, f.channels}, f.sample_format,
                    [](const void*, size_t) {}, [](const std::string&) {});
                logging::info("[audio] the microphone's path is warm ({} ms) — nothing is recording", elapsed_ms(t0));
            }
            else
                logging::warn("[audio] could not warm the microphone's path: {}", format.error());
        } catch (...) {
            logging::warn("[audio] warming the microphone's path panicked");
        }
    }

    // The order matters: the acknowledgement goes out last, when the stream is closed and the
    // flags are down, because stop() reads the speech buffer as soon as it arrives.
    void on_stop(StopCommand& stop) {
        stream_.reset();
        state_->stream_live.store(false);
        state_->speaking.store(false);
        stop.ack.send();
    }

    void periodic_step() {
        auto& st = *state_;
        if (st.first_audio_ms.load() != 0) {
            // Exchanging with 0 logs the delay once per start. The subtraction below is signed
            // because the wall clock may step back: asked at 1000 and heard at 990 prints -10, not
            // a huge number.
            const uint64_t asked = st.start_asked_ms.exchange(0);
            if (asked != 0)
                logging::info("[audio] first audio {} ms after the start was asked for",
                              static_cast<int64_t>(st.first_audio_ms.load()) - static_cast<int64_t>(asked));
        }
        top_up_native_buffer(st);
        log_voice_activity();
        // Does nothing unless an earlier release was put off.
        st.release_capture(true);
    }

    void log_voice_activity() {
        auto& st = *state_;
        // Counters catch speech that began and ended between two looks, which the speaking flag
        // alone would miss. Going from 3 to 5 starts prints "(2x)".
        const uint32_t starts = st.speech_starts.load();
        const uint32_t ends = st.speech_ends.load();
        const bool speaking = st.speaking.load();
        if (starts == seen_starts_ && ends == seen_ends_ && !speaking) return;
        float level, threshold;
        uint64_t silence_ms, speech_ms, hangover_ms;
        {
            // The values are copied under the lock and logged after it, so writing the log does
            // not hold up users of the detector.
            auto v = st.vad.lock();
            level = v->level;
            threshold = v->threshold;
            // Sample counts become milliseconds; at 16000 samples a second, 24000 read as 1500.
            silence_ms = v->silence_run * 1000 / kSpeechRate;
            speech_ms = v->speech_run * 1000 / kSpeechRate;
            hangover_ms = v->hangover * 1000 / kSpeechRate;
        }
        auto times = [](uint32_t change) { return change == 1 ? std::string() : fmt::format(" ({}x)", change); };
        if (starts != seen_starts_) logging::info("VAD: speech started{}", times(starts - seen_starts_));
        if (ends != seen_ends_)
            logging::info("VAD: speech ended{} ({}ms of silence, thr={:.4f})", times(ends - seen_ends_), hangover_ms,
                          threshold);
        seen_starts_ = starts;
        seen_ends_ = ends;
        if (speaking && Clock::now() - last_tick_line_ >= timings_.vad_tick) {
            logging::info("VAD tick: rms={:.4f} thr={:.4f} silence={}ms speech={}ms ({})", level, threshold, silence_ms,
                          speech_ms, level > threshold ? "speech" : "BELOW-THR");
            last_tick_line_ = Clock::now();
        }
    }

    std::shared_ptr<detail::CommandChannel> channel_;
    std::shared_ptr<SharedAudioState> state_;
    std::shared_ptr<platform::audio_input::Host> host_;
    Timings timings_;
    std::unique_ptr<platform::audio_input::Stream> stream_;
    uint32_t seen_starts_ = 0;
    uint32_t seen_ends_ = 0;
    Clock::time_point last_tick_line_;
};

}  // namespace

// ---- The handle -----------------------------------------------------------------------

AudioHandle::AudioHandle() : state_(std::make_shared<SharedAudioState>()) {
    // A plain handle has a closed channel, so its sends fail: start() reports that the thread is
    // not running, and stop() returns without waiting. make() swaps in a live channel.
    auto channel = std::make_shared<detail::CommandChannel>();
    channel->receiver_gone = true;  // no thread ever takes these commands
    sender_ = std::make_shared<detail::SenderToken>(std::move(channel));
}

AudioHandle AudioHandle::make(std::shared_ptr<platform::audio_input::Host> host, Timings timings) {
    AudioHandle handle;
    auto channel = std::make_shared<detail::CommandChannel>();
    handle.sender_ = std::make_shared<detail::SenderToken>(channel);
    handle.timings_ = timings;
    auto state = handle.state_;
    // The thread gets the channel but not the SenderToken. Holding the token would keep the
    // channel open, and the detached thread would never learn that the last handle is gone. Its
    // share of the state keeps the buffers alive until it ends.
    logging::spawn_named("", [channel, state, host = std::move(host), timings] {
        CaptureThread(channel, state, host, timings).run();
    }).detach();
    return handle;
}

bool AudioHandle::send(AudioCommand command) const { return sender_->channel->send(std::move(command)); }

void AudioHandle::warm() { send(WarmCommand{}); }

// Prepares the shared state and queues the command without waiting for the device. Success
// therefore means that the start was accepted; a failure to open shows up later in start_error,
// with recording back at false.
std::expected<void, std::string> AudioHandle::start() {
    auto& st = *state_;
    std::lock_guard ss(st.start_stop);
    if (st.recording.load()) return {};

    std::optional<AckReceiver> pending;
    {
        auto p = st.pending_stop_ack.lock();
        pending = std::move(*p);
        p->reset();
    }
    if (pending) {
        // Clearing the buffers while the old stream may still write would mix two recordings. On
        // timeout the receiver goes back, so the next start waits for the same stop. Disconnected
        // counts as finished.
        if (pending->wait_until(Clock::now() + timings_.stop_wait) == AckReceiver::Result::Pending) {
            *st.pending_stop_ack.lock() = std::move(pending);
            return std::unexpected(std::string("the microphone is still busy stopping the last recording"));
        }
        pending.reset();
    }

    // Set before the command is sent, because the thread clears it when opening fails; setting it
    // afterwards could overwrite that.
    st.recording.store(true);
    st.release_pending.store(false);
    {
        // Declared outside the locked block so that the old segments are freed after the native
        // lock is released.
        segbuf::SegmentedBuffer old;
        {
            auto c = st.native.lock();
            st.device_rate.store(0);
            st.generation.fetch_add(1);
            old = std::move(*c);
            *c = segbuf::SegmentedBuffer{};
        }
    }
    for (auto* buffer : {&st.speech, &st.preview}) {
        auto b = buffer->lock();
        // clear() keeps the storage and reserve() tops it up, so appends need no allocation until
        // kSpeechReserve is passed. The raised reset count restarts a copy_out that is under way.
        b->samples.clear();
        b->resets += 1;
        b->samples.reserve(kSpeechReserve);
    }
    {
        auto r = st.recent.lock();
        r->clear();
        r->reserve(kRecentReserve);
    }
    {
        // Only the running detection values are reset; threshold, gain and hangover stay as
        // apply_settings left them.
        auto v = st.vad.lock();
        v->in_speech = false;
        v->silence_run = 0;
        v->speech_run = 0;
        v->fed = 0;
        v->origin_ms = 0;
    }
    st.speaking.store(false);
    *st.reported_wire_loss.lock() = std::nullopt;
    st.last_loud_ms.store(0);
    st.speech_last_loud_ms.store(0);
    st.speech_start_ms.store(0);
    st.speech_end_ms.store(0);
    st.first_audio_ms.store(0);
    st.peak_level.store(0);
    // Written after first_audio_ms is zeroed. The other way round, the thread could pair the new
    // request with the last recording's first audio and log a wrong delay.
    st.start_asked_ms.store(now_ms());
    // Also cleared ahead of the command, so that an error from this very start is not wiped.
    st.start_error.lock()->clear();

    if (!send(StartCommand{})) {
        st.recording.store(false);
        // Undoes the preparation: the buffers reserved above are given back, and the generation
        // moves on again.
        st.free_capture(st.native.lock());
        return std::unexpected(std::string("the audio thread is not running"));
    }
    return {};
}

// Ends the recording and returns the speech kept so far, even when the thread is gone or does not
// answer in time. The wait is limited by stop_wait and happens with start_stop held, so a start
// cannot overlap it.
std::vector<float> AudioHandle::stop() {
    auto& st = *state_;
    std::lock_guard ss(st.start_stop);
    st.recording.store(false);
    {
        // An older unanswered stop can be forgotten because commands run in order: an answer to
        // the new one implies that the old one was handled. Declared before the guard, the
        // receiver is destroyed after the unlock.
        std::optional<AckReceiver> dropped;
        auto p = st.pending_stop_ack.lock();
        dropped = std::move(*p);
        p->reset();
    }
    auto [tx, rx] = ack_channel();
    if (!send(StopCommand{std::move(tx)})) {
        // No thread will run on_stop, so the flags it would lower are lowered here.
        st.stream_live.store(false);
        st.speaking.store(false);
    } else {
        switch (rx.wait_until(Clock::now() + timings_.stop_wait)) {
            case AckReceiver::Result::Acked:
                break;
            case AckReceiver::Result::Disconnected:
                st.stream_live.store(false);
                st.speaking.store(false);
                break;
            // The receiver is kept for the next start and for release_capture, which both hold off
            // until the thread answers. The flags go down now so that the recorder already reads
            // as stopped.
            case AckReceiver::Result::Pending:
                logging::warn("[audio] the audio thread did not confirm the stop within {} — the next start waits for it",
                              duration_text(timings_.stop_wait));
                *st.pending_stop_ack.lock() = std::move(rx);
                st.stream_live.store(false);
                st.speaking.store(false);
                break;
        }
    }

    // Copies and empties in one step, so a second stop() does not return the same speech again.
    std::vector<float> samples = copy_out(st.speech, true);
    logging::info("Audio capture stopped, {} samples ({:.1f}s)", samples.size(),
                  static_cast<double>(samples.size()) / kSpeechRate);
    if (samples.empty() && logging::enabled(logging::Level::Info)) {
        const float peak = st.peak();
        const float threshold = st.vad.lock()->threshold;
        logging::info("[audio] nothing was kept: the loudest frame was rms {:.4f}, the speech threshold {:.4f} — {}",
                      peak, threshold, empty_stop_reason(peak, threshold));
    }
    return samples;
}

Capture AudioHandle::capture() const {
    // The number ties the view to the present recording. Once a start or a release raises it,
    // lengths and rate read 0 and read_native gives none.
    uint64_t generation;
    {
        auto c = state_->native.lock();
        generation = state_->generation.load();
    }
    return Capture(*this, generation);
}

// With a threshold of 0.016, a peak of 0.00005 is silence, 0.01 is too quiet and 0.05 is too
// short. A peak equal to the threshold counts as too quiet, matching the strict comparison in the
// tick line.
std::string_view empty_stop_reason(float peak, float threshold) {
    if (peak < 0.0001f) return "the microphone delivered silence";
    if (peak <= threshold) return "sound came in, but too quiet to count as speech";
    return "speech crossed the threshold but was too short to keep";
}

// ---- Start-up ---------------------------------------------------------------------------

void apply_config(SharedAudioState& state, const config::AppConfig& settings) {
    state.apply_settings(settings.vadSensitivity, settings.micGain, settings.vadTimeoutSecs);
}

AudioHandle start_capture(const config::AppConfig& settings, bool warm,
                          std::shared_ptr<platform::audio_input::Host> host) {
    AudioHandle handle = AudioHandle::make(std::move(host));
    // Applied before the handle is returned, so the caller's first start already runs with the
    // configured threshold and gain.
    apply_config(handle.state(), settings);
    if (warm) handle.warm();
    return handle;
}

}  // namespace audio
