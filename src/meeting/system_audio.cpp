#include "meeting/system_audio.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "chan.h"
#include "desktop_words.h"
#include "logging.h"
#include "platform/system_audio.h"
#include "resample.h"

namespace meeting::system_audio::imp {

namespace {

namespace psa = platform::system_audio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long `start` waits for the capture thread's answer.
constexpr auto kAnswerLimit = 5s;
// How long the loop waits for a block before it looks at the clock.
constexpr auto kBlockWait = 50ms;
// How often an outstanding permission is asked again.
constexpr auto kPermissionEvery = 1s;
// 16 kHz samples per millisecond.
constexpr uint64_t kSamplesPerMs = resample::kTargetRate / 1000;
// The stream may fall this far behind the wall clock (200 ms) before it is
// padded with silence ...
constexpr uint64_t kBehindLimit = 3200;
// ... and a shortfall longer than this (5 s: the computer slept, the thread
// stalled) is not filled.
constexpr uint64_t kPadLimit = 80000;
// Silence fills the stream only once it has stayed behind this long while
// this loop kept turning: a sound server keeps what it captured for a
// client that was held up, and hands it over late in one go (a busy
// machine, a stopped process). Filled at once, that lateness would put
// silence into the track and move all that follows. A turn of the loop
// after a gap this long was such a hold-up of this thread: what it is
// behind may be waiting at the tap, and the wait starts again.
constexpr auto kPadGrace = 500ms;
constexpr auto kHeldUp = 150ms;

std::mutex g_clock_mutex;
std::function<Clock::time_point()> g_clock;
std::optional<std::chrono::milliseconds> g_answer_limit;

std::function<Clock::time_point()> current_clock() {
    std::lock_guard lock(g_clock_mutex);
    if (g_clock) return g_clock;
    return [] { return Clock::now(); };
}

// The capture thread's answer to `start`: it runs, or why it does not.
using Answer = std::expected<void, std::string>;
using AnswerSender = chan::Sender<Answer>;
// Mono blocks at the capture's rate, from the layer's thread to ours.
using Block = std::vector<float>;

std::string unsupported_text() {
    return desktop_words::say("recording the other people needs macOS 14.4 or later");
}

constexpr std::string_view kUnreadableFormat = "system audio arrived in a format Tovira cannot read";

// One mono sample per group of `channels` interleaved samples, the mean of
// the group; a trailing incomplete group is left out.
Block mix_down(const float* samples, size_t count, size_t channels) {
    if (channels <= 1) return Block(samples, samples + count);
    Block mono(count / channels);
    for (size_t i = 0; i < mono.size(); ++i) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
        mono[i] = sum / float(channels);
    }
    return mono;
}

void store_error(capture::Health& health, const std::string& text) {
    std::lock_guard lock(health.mutex);
    health.system_error = text;
}

// Asks the layer for the permission; the answer is only logged (the capture
// thread asks again every second).
void request_access(psa::SystemAudio& layer) {
    layer.request_access(
        [](bool granted) { logging::info("[meeting] system audio permission answered: granted={}", granted); });
}

void run(capture::FrameSender sender, capture::HealthRef health, capture::StopFlag stop, AnswerSender answer,
         bool waiting) {
    logging::set_thread_name("kelvor-meeting-system-audio");
    const auto now = current_clock();
    auto [block_tx, block_rx] = chan::make<Block>();

    auto fail = [&](const std::string& text) {
        store_error(*health, text);
        answer.send(std::unexpected(text));
    };

    const auto layer = psa::system();
    if (!layer) return fail(unsupported_text());
    auto opened = layer->open();
    if (!opened) {
        const auto& error = opened.error();
        switch (error.stage) {
            case psa::OpenError::Stage::Unsupported: return fail(unsupported_text());
            case psa::OpenError::Stage::Format:
                return fail(fmt::format("could not read the system audio format ({})", error.text));
            case psa::OpenError::Stage::Open:
                return fail(fmt::format("could not open system audio (sound server error: {})", error.text));
        }
    }
    std::unique_ptr<psa::Capture> tap = std::move(*opened);

    // Only what can be converted is framed: 32-bit float at a rate the
    // resampler takes. Anything else would reach the recording unconverted.
    const psa::Format format = tap->format();
    const double rounded = std::isfinite(format.sample_rate) ? std::round(format.sample_rate) : 0.0;
    if (!format.float32 || rounded < 1.0 || rounded > double(resample::kCaptureBound))
        return fail(std::string(kUnreadableFormat));
    const auto rate = static_cast<uint32_t>(rounded);
    const size_t channels = std::max<size_t>(format.channels, 1);

    auto started = tap->start([tx = block_tx, channels](const float* samples, size_t count) {
        if (count == 0) return;
        Block mono = mix_down(samples, count, channels);
        if (!mono.empty()) tx.send(std::move(mono));
    });
    // From here the block channel stays open exactly as long as the tap's
    // own sender.
    block_tx.reset();
    if (!started) return fail(fmt::format("could not start system audio (sound server error: {})", started.error()));
    // The clock starts with the tap, before the caller hears of it.
    const auto started_at = now();
    answer.send(Answer{});
    answer.reset();
    logging::info("[meeting] system audio tap started ({} Hz)", format.sample_rate);

    std::optional<resample::Resampler> resampler;
    if (rate != resample::kTargetRate) resampler.emplace(rate);
    std::vector<float> pending;
    pending.reserve(kBehindLimit);
    uint64_t delivered = 0;
    auto checked_at = started_at;
    auto turned_at = started_at;
    std::optional<Clock::time_point> behind_since;
    const auto take = [&](const Block& block) {
        if (resampler) {
            const auto out = resampler->process(block);
            pending.insert(pending.end(), out.begin(), out.end());
            delivered += out.size();
        } else {
            pending.insert(pending.end(), block.begin(), block.end());
            delivered += block.size();
        }
    };

    for (;;) {
        if (stop->load(std::memory_order_acquire)) break;
        chan::RecvStatus status = chan::RecvStatus::Timeout;
        if (auto block = block_rx.recv_for(kBlockWait, status)) {
            take(*block);
            // Every block already waiting, before the clock is looked at.
            while (auto more = block_rx.try_recv()) take(*more);
        }
        // The sound server went away (it was restarted, or it ended): said,
        // rather than recorded on as silence.
        if (auto why = tap->lost()) {
            store_error(*health, fmt::format("system audio stopped (sound server error: {})", *why));
            break;
        }
        if (status == chan::RecvStatus::Closed) break;

        if (waiting && now() - checked_at >= kPermissionEvery) {
            checked_at = now();
            const auto access = layer->access();
            if (access == psa::Access::Granted) {
                waiting = false;
            } else if (access == psa::Access::Denied) {
                store_error(*health, needs_permission_text());
                break;
            }
        }

        // Keep pace with the wall clock: silence where nothing came, once
        // nothing came for a while (kPadGrace).
        const auto turn = now();
        const bool held_up = turn - turned_at >= kHeldUp;
        turned_at = turn;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(turn - started_at).count();
        const uint64_t expected = kSamplesPerMs * uint64_t(std::max<int64_t>(elapsed, 0));
        if (expected <= delivered + kBehindLimit) {
            behind_since.reset();
        } else if (held_up || !behind_since) {
            behind_since = turn;
        } else if (turn - *behind_since >= kPadGrace) {
            const uint64_t shortfall = expected - delivered;
            if (shortfall <= kPadLimit) pending.insert(pending.end(), shortfall, 0.0f);
            delivered = expected;
            behind_since.reset();
        }

        size_t framed = 0;
        for (; pending.size() - framed >= capture::kFrameSamples; framed += capture::kFrameSamples)
            capture::try_send_frame(sender, *health, capture::Source::System,
                                    std::vector<float>(pending.begin() + long(framed),
                                                       pending.begin() + long(framed + capture::kFrameSamples)));
        if (framed > 0) pending.erase(pending.begin(), pending.begin() + long(framed));
    }

    tap.reset();
    logging::info("[meeting] system audio tap stopped");
}

}  // namespace

bool supported() {
    const auto layer = psa::system();
    return layer && layer->supported();
}

int access() {
    const auto layer = psa::system();
    return layer ? static_cast<int>(layer->access()) : static_cast<int>(psa::Access::Unknown);
}

std::string needs_permission_text() {
    return "needs-permission: " +
           desktop_words::say("allow Tovira in System Settings › Privacy & Security › Screen & System Audio Recording "
                              "› System Audio Recording Only, then start a new recording");
}

void set_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(now);
}

void set_start_timeout_for_tests(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(g_clock_mutex);
    g_answer_limit = limit;
}

std::expected<capture::SystemAudioCapture, std::string> start(capture::FrameSender sender, capture::HealthRef health,
                                                              capture::StopFlag stop) {
    const auto layer = psa::system();
    if (!layer || !layer->supported()) return std::unexpected(unsupported_text());
    bool waiting = false;
    switch (layer->access()) {
        case psa::Access::Denied: return std::unexpected(needs_permission_text());
        case psa::Access::Unknown:
            waiting = true;
            request_access(*layer);
            break;
        case psa::Access::Granted: break;
    }

    auto [answer_tx, answer_rx] = chan::make<Answer>();
    std::thread thread;
    try {
        thread = std::thread(run, std::move(sender), std::move(health), stop, std::move(answer_tx), waiting);
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("could not start system audio: {}", e.what()));
    }

    std::chrono::steady_clock::duration limit = kAnswerLimit;
    {
        std::lock_guard lock(g_clock_mutex);
        if (g_answer_limit) limit = *g_answer_limit;
    }
    chan::RecvStatus status = chan::RecvStatus::Timeout;
    auto answer = answer_rx.recv_for(limit, status);
    if (answer && !*answer) {
        thread.join();
        return std::unexpected(answer->error());
    }
    if (!answer) logging::info("[meeting] system audio is waiting for the permission answer");
    return capture::SystemAudioCapture(std::move(stop), std::move(thread));
}

}  // namespace meeting::system_audio::imp

namespace meeting::system_audio {

std::string output_route() {
    const auto layer = platform::system_audio::system();
    return layer ? layer->output_route() : "unknown";
}

}  // namespace meeting::system_audio
