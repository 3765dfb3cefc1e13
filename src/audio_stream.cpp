// The input stream of a dictation: the device's format (and its cache), the
// stream's validation and opening, the real-time data handler and the
// stream's error handler.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "audio.h"
#include "logging.h"

namespace audio {

namespace ai = platform::audio_input;

namespace {

// The format cache: the device name it was read for and the format.
struct FormatCache {
    std::mutex mutex;
    std::optional<std::pair<std::string, InputConfig>> entry;
};

// A function-local static is built on first use, under the language's own thread-safe
// initialisation. Because it is never destroyed, a thread that outlives static destruction can
// still lock the mutex.
FormatCache& format_cache() {
    static FormatCache* cache = new FormatCache;  // lives until the process ends
    return *cache;
}

// Maps integer samples onto [-1, 1): int16_t -32768 gives -1.0 and 16384 gives 0.5, while uint16_t
// is centred on 32768, so 0 gives -1.0 and 32768 gives 0. Float samples pass unclamped.
template <class T>
float to_float(T x) {
    if constexpr (std::is_same_v<T, float>) return x;
    else if constexpr (std::is_same_v<T, int16_t>) return static_cast<float>(x) / 32768.0f;
    else return (static_cast<float>(x) - 32768.0f) / 32768.0f;
}

template <class T>
constexpr SampleFormat format_of() {
    if constexpr (std::is_same_v<T, float>) return SampleFormat::F32;
    else if constexpr (std::is_same_v<T, int16_t>) return SampleFormat::I16;
    else return SampleFormat::U16;
}

// T fixes both the format requested from the device and the cast in the data callback, so the two
// cannot disagree. The wire copy is sized before the stream is built, so the first callback
// already finds it ready.
template <class T>
std::expected<std::unique_ptr<ai::Stream>, std::string> make_stream(ai::Device& device, uint32_t rate,
                                                                    uint16_t channels,
                                                                    const std::shared_ptr<SharedAudioState>& state) {
    auto handler = std::make_shared<InputHandler>(state, rate, channels);
    {
        // Declared outside the lock's scope so that the previous storage is freed after the
        // capture lock is released.
        segbuf::SegmentedBuffer old;
        {
            auto c = state->native.lock();
            // At 48000 Hz this means segments of 240,000 samples and a limit of 29,280,000.
            old = c->reset(kSegmentSecs * rate, kWireCopySecs * rate);
        }
    }
    top_up_native_buffer(*state);

    // The callback shares ownership of the handler, which therefore lives as long as the stream
    // keeps the callback. The count is in single samples across all channels, not frames.
    ai::DataCallback data = [handler](const void* samples, size_t count) {
        handler->on_data<T>(std::span<const T>(static_cast<const T*>(samples), count));
    };
    ai::ErrorCallback error = [state](const std::string& description) { on_stream_error(*state, description); };
    auto stream = device.build_input_stream(ai::StreamConfig{rate, channels}, format_of<T>(), std::move(data),
                                            std::move(error));
    if (!stream) return std::unexpected(stream.error());
    if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
    // Published only once the stream plays; the failure returns above leave the rate untouched.
    state->device_rate.store(rate);
    return std::move(*stream);
}

}  // namespace

// The cache holds one entry, and a hit is not checked against the device again. The lock is not
// held while the device is queried, so concurrent misses may each query it and the last one stored
// stays. An unreadable name becomes empty, which is stored but never matches.
std::expected<FormatRead, std::string> input_format(ai::Device& device) {
    const std::string name = device.name().value_or(std::string());
    auto& cache = format_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.entry && !name.empty() && cache.entry->first == name) return FormatRead{cache.entry->second, true};
    }
    auto config = device.default_input_config();
    if (!config) return std::unexpected(config.error());
    {
        std::lock_guard lock(cache.mutex);
        cache.entry.emplace(name, *config);
    }
    return FormatRead{*config, false};
}

void clear_format_cache() {
    auto& cache = format_cache();
    std::lock_guard lock(cache.mutex);
    cache.entry.reset();
}

std::expected<std::unique_ptr<ai::Stream>, std::string> open_stream(ai::Device& device, const InputConfig& format,
                                                                    const std::shared_ptr<SharedAudioState>& state) {
    const uint32_t rate = format.sample_rate;
    const uint16_t channels = format.channels;
    // The data handler divides by the channel count and advances by rate times channels, so a zero
    // in either would break its loop.
    if (channels == 0 || rate == 0)
        return std::unexpected(
            fmt::format("the input device reported an unusable format: {}Hz, {} channels", rate, channels));
    if (rate > resample::kCaptureBound)
        return std::unexpected(
            fmt::format("the input device reported an unusable rate: {}Hz (above {}Hz)", rate, resample::kCaptureBound));
    const auto name = ai::sample_format_name(format.sample_format);
    logging::info("Input device: {}Hz, {} channels, {}", rate, channels, name);
    switch (format.sample_format) {
        case SampleFormat::F32: return make_stream<float>(device, rate, channels, state);
        case SampleFormat::I16: return make_stream<int16_t>(device, rate, channels, state);
        case SampleFormat::U16: return make_stream<uint16_t>(device, rate, channels, state);
        default: return std::unexpected(fmt::format("Unsupported sample format: {}", name));
    }
}

// ---- The data handler -------------------------------------------------------------

InputHandler::InputHandler(std::shared_ptr<SharedAudioState> state, uint32_t rate, uint16_t channels)
    : resampler_(rate), state_(std::move(state)), rate_(rate), channels_(channels) {
    // All three buffers are sized for one second of input, the largest chunk on_data processes at
    // once.
    resampler_.reserve_for_block(rate);
    mono_.reserve(rate);
    gained_.reserve(resampler_.output_capacity());
}

template <class T>
void InputHandler::on_data(std::span<const T> interleaved) {
    SharedAudioState& st = *state_;
    if (!st.stream_live.load() || !st.recording.load()) return;
    if (st.first_audio_ms.load() == 0) st.first_audio_ms.store(now_ms());

    // At 48000 Hz stereo a chunk is 96,000 values; longer buffers are split so the reserved
    // capacity suffices.
    const size_t chunk = static_cast<size_t>(rate_) * channels_;  // one second of frames
    for (size_t offset = 0; offset < interleaved.size(); offset += chunk) {
        // Checked again per chunk, so a stop in the middle of a long buffer drops the rest.
        if (!st.stream_live.load() || !st.recording.load()) return;
        const auto part = interleaved.subspan(offset, std::min(chunk, interleaved.size() - offset));

        // Mix to mono; a frame cut short is still divided by the full count.
        const size_t frames = (part.size() + channels_ - 1) / channels_;
        // Rounds up: five stereo values make three frames, the last holding one value divided by
        // two.
        mono_.resize(frames);
        const float count = static_cast<float>(channels_);
        for (size_t f = 0; f < frames; ++f) {
            const size_t first = f * channels_;
            const size_t last = std::min(first + channels_, part.size());
            float sum = 0.0f;
            for (size_t i = first; i < last; ++i) sum += to_float(part[i]);
            mono_[f] = sum / count;
        }

        {
            auto c = st.native.lock();
            // The wire copy gets the samples before resampling and gain. The capture lock ends
            // with this block, before the level lock is taken below.
            c->push(mono_);
        }

        const std::span<const float> out = resampler_.process(mono_);
        if (out.empty()) continue;

        // The temporary guard releases the level lock at the end of this statement; feed_16k locks
        // the same non-recursive mutex, so holding it would deadlock.
        float g = st.vad.lock()->gain;
        std::span<const float> use = out;
        if (g > 1.0f) {
            float peak = 0.0f;
            for (float x : out)
                if (!std::isnan(x)) peak = std::max(peak, std::abs(x));
            // Limits the gain so the chunk's peak lands at 0.95 at most: gain 4 with peak 0.5
            // becomes 1.9. With peak 0.98 the quotient is about 0.97, which the next line raises
            // to 1, so loud input is never turned down. Near-silent chunks skip the division and
            // keep the full gain.
            if (peak > 0.0001f) g = std::min(g, 0.95f / peak);
            g = std::max(g, 1.0f);
            if (g > 1.0f) {
                gained_.resize(out.size());
                for (size_t i = 0; i < out.size(); ++i) gained_[i] = out[i] * g;
                use = gained_;
            }
        }
        feed_16k(st, use);
    }
}

// The template's body is visible only in this source file, so other files can link only against
// the sample types instantiated here.
template void InputHandler::on_data<float>(std::span<const float>);
template void InputHandler::on_data<int16_t>(std::span<const int16_t>);
template void InputHandler::on_data<uint16_t>(std::span<const uint16_t>);

// Only flags change here; on_data sees them at its next check and drops further input.
void on_stream_error(SharedAudioState& state, std::string_view description) {
    // The flags before the line: whoever reads the error in the log sees a
    // recorder that has already stopped.
    state.stream_live.store(false);
    state.speaking.store(false);
    state.recording.store(false);
    logging::error("Audio stream error: {}", description);
}

}  // namespace audio
