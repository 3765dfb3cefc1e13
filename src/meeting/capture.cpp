#include "meeting/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <span>
#include <system_error>

#include "logging.h"
#include "platform/audio_input.h"
#include "resample.h"

namespace meeting::capture {

namespace ai = platform::audio_input;

namespace {

constexpr auto kDefaultStartLimit = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(100);

std::mutex g_host_mutex;
std::shared_ptr<ai::Host> g_host;

std::mutex g_limit_mutex;
std::optional<std::chrono::milliseconds> g_start_limit;

std::chrono::milliseconds start_limit() {
    std::lock_guard lock(g_limit_mutex);
    return g_start_limit.value_or(kDefaultStartLimit);
}

bool raised(const StopFlag& flag) { return flag->load(std::memory_order_acquire); }

// What the input stream's callbacks own for one microphone capture.
struct CallbackState {
    CallbackState(FrameSender sender, HealthRef health, StopFlag stop, StopFlag abandon, uint32_t rate,
                  uint16_t channels)
        : sender(std::move(sender)),
          health(std::move(health)),
          stop(std::move(stop)),
          abandon(std::move(abandon)),
          resampler(rate),
          channels(std::max<uint16_t>(channels, 1)) {
        pending.reserve(kFrameSamples);
        // Room for blocks of up to 200 ms at the device rate, so that a
        // usual block makes nothing grow on the real-time thread.
        resampler.reserve_for_block(std::max<size_t>(rate / 5, 1));
    }

    FrameSender sender;
    HealthRef health;
    StopFlag stop;
    StopFlag abandon;
    resample::Resampler resampler;
    uint16_t channels;
    std::vector<float> mono;
    std::vector<float> pending;  // 16 kHz samples not yet framed
};

inline float to_float(float s) { return s; }
inline float to_float(int16_t s) { return static_cast<float>(s) / 32768.0f; }
inline float to_float(uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }

// One block of interleaved samples: down-mixed, resampled, framed, offered.
template <class T>
void on_block(CallbackState& st, std::span<const T> block) {
    // Either flag silences the capture at once, before the stream is released.
    if (raised(st.stop) || raised(st.abandon)) return;
    const size_t c = st.channels;
    st.mono.clear();
    for (size_t at = 0; at < block.size(); at += c) {
        const size_t end = std::min(at + c, block.size());
        float sum = 0.0f;
        for (size_t i = at; i < end; ++i) sum += to_float(block[i]);
        // A short last group is still divided by the channel count.
        st.mono.push_back(sum / static_cast<float>(c));
    }
    const auto out = st.resampler.process(st.mono);
    st.pending.insert(st.pending.end(), out.begin(), out.end());
    size_t taken = 0;
    while (st.pending.size() - taken >= kFrameSamples) {
        const auto first = st.pending.begin() + static_cast<std::ptrdiff_t>(taken);
        std::vector<float> frame(first, first + static_cast<std::ptrdiff_t>(kFrameSamples));
        taken += kFrameSamples;
        try_send_frame(st.sender, *st.health, Source::Mic, std::move(frame));
    }
    if (taken > 0) st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

void on_error(Health& health, const std::string& description) {
    logging::warn("[meeting] microphone error: {}", description);
    std::lock_guard lock(health.mutex);
    health.mic_error = fmt::format("microphone error: {}", description);
}

}  // namespace

// Builds the input stream for one sample type of the device.
template <class T>
std::expected<std::unique_ptr<ai::Stream>, std::string> build(ai::Device& device, const ai::InputConfig& config,
                                                              FrameSender sender, HealthRef health, StopFlag stop,
                                                              StopFlag abandon) {
    auto state = std::make_shared<CallbackState>(std::move(sender), health, std::move(stop), std::move(abandon),
                                                 config.sample_rate, config.channels);
    ai::DataCallback data = [state](const void* samples, size_t count) {
        on_block<T>(*state, std::span<const T>(static_cast<const T*>(samples), count));
    };
    ai::ErrorCallback error = [health](const std::string& description) { on_error(*health, description); };
    try {
        auto stream = device.build_input_stream(ai::StreamConfig{config.sample_rate, config.channels},
                                                config.sample_format, std::move(data), std::move(error));
        if (!stream) return std::unexpected(fmt::format("could not open the microphone: {}", stream.error()));
        return std::move(*stream);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("could not open the microphone: {}", e.what()));
    }
}

void try_send_frame(const FrameSender& sender, Health& health, Source source, std::vector<float> samples) {
    switch (sender.try_send(Frame{source, std::move(samples)})) {
        case chan::TrySend::Sent: return;
        case chan::TrySend::Full: {
            std::lock_guard lock(health.mutex);
            health.dropped_frames += 1;
            return;
        }
        case chan::TrySend::Closed: return;  // nobody reads any more: nothing to count
    }
}

void run_mic(FrameSender sender, HealthRef health, StopFlag stop, StopFlag abandon, AnswerSender answer) {
    auto fail = [&](std::string text) { answer.try_send(std::unexpected(std::move(text))); };

    auto device = host()->default_input_device();
    if (!device) return fail("no microphone was found");
    const std::string name = device->name().value_or("Microphone");
    const auto config = device->default_input_config();
    if (!config) return fail(fmt::format("microphone unavailable: {}", config.error()));
    if (config->sample_rate < 1 || config->sample_rate > resample::kCaptureBound)
        return fail(fmt::format("microphone reports an unusable rate ({} Hz)", config->sample_rate));

    std::expected<std::unique_ptr<ai::Stream>, std::string> stream;
    switch (config->sample_format) {
        case ai::SampleFormat::F32:
            stream = build<float>(*device, *config, std::move(sender), health, stop, abandon);
            break;
        case ai::SampleFormat::I16:
            stream = build<int16_t>(*device, *config, std::move(sender), health, stop, abandon);
            break;
        case ai::SampleFormat::U16:
            stream = build<uint16_t>(*device, *config, std::move(sender), health, stop, abandon);
            break;
        default:
            return fail(fmt::format("unsupported microphone sample format: {}",
                                    ai::sample_format_name(config->sample_format)));
    }
    if (!stream) return fail(stream.error());

    // The starter gave up waiting while the device was opening: nobody will
    // ever hold a handle to this capture, so it is released unstarted.
    if (raised(abandon)) {
        logging::info("[meeting] the microphone opened after its start had timed out; released it");
        return;
    }
    if (auto played = (*stream)->play(); !played)
        return fail(fmt::format("could not start the microphone: {}", played.error()));

    logging::info("[meeting] microphone started: {} ({} Hz, {} channel(s), {})", name, config->sample_rate,
                  config->channels, ai::sample_format_name(config->sample_format));
    answer.try_send(name);
    answer.reset();

    while (!raised(stop) && !raised(abandon)) std::this_thread::sleep_for(kStopPoll);
    // Releasing the stream stops the device; samples short of a frame go.
    stream->reset();
    logging::debug("[meeting] microphone released");
}

std::expected<SystemAudioCapture, std::string> start_mic(FrameSender sender, HealthRef health, StopFlag stop) {
    auto [answer_tx, answer_rx] = chan::make<StartAnswer>();
    // This capture's own flag beside the recording's shared one. When the
    // answer comes too late, raising the shared flag would also end the
    // system-audio capture that the recording may go on with; raising this
    // one ends only the late microphone, which then releases the device as
    // soon as it opens (and its frame sender with it).
    auto abandon = make_stop_flag();
    std::thread thread;
    try {
        thread = logging::spawn_named("", [sender, health, stop, abandon, answer_tx] {
            run_mic(sender, health, stop, abandon, answer_tx);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("could not start the microphone: {}", e.what()));
    }
    // Only the thread holds an answer sender now: when it ends without
    // answering, the channel closes.
    answer_tx.reset();
    sender.reset();

    const auto limit = start_limit();
    chan::RecvStatus status = chan::RecvStatus::Timeout;
    auto got = answer_rx.recv_for(limit, status);
    if (got && got->has_value()) return SystemAudioCapture(std::move(stop), std::move(thread));
    if (got) {
        thread.join();  // it ends right after a failed start
        logging::warn("[meeting] the microphone did not start: {}", got->error());
        return std::unexpected(got->error());
    }
    if (status == chan::RecvStatus::Closed) {
        thread.join();
        logging::warn("[meeting] the microphone thread ended without an answer");
        return std::unexpected(std::string("the microphone did not start in time"));
    }
    abandon->store(true, std::memory_order_release);
    thread.detach();
    logging::warn("[meeting] the microphone gave no answer within {} ms; it is released as soon as it opens",
                  limit.count());
    return std::unexpected(std::string("the microphone did not start in time"));
}

void set_host(std::shared_ptr<ai::Host> host) {
    std::lock_guard lock(g_host_mutex);
    g_host = std::move(host);
}

std::shared_ptr<ai::Host> host() {
    {
        std::lock_guard lock(g_host_mutex);
        if (g_host) return g_host;
    }
    // Recordings read the sound server's default source directly when a
    // server answers: PortAudio over ALSA's pulse plugin costs a sixth of a
    // core for the same samples. Without a server, PortAudio's devices.
    if (auto pulse = ai::pulse_host()) return pulse;
    return ai::system_host();
}

void set_start_timeout_for_tests(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(g_limit_mutex);
    g_start_limit = limit;
}

}  // namespace meeting::capture
