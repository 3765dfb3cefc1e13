// The system's microphone: the sound server's default source when a
// PulseAudio (or PipeWire) server answers, which is the case on every
// desktop session; otherwise PortAudio over ALSA, but only where the machine
// has a capture device of its own. A machine with neither has no microphone,
// and the audio library (which opens every ALSA device, JACK's among them)
// is not started there at all.
#include "platform/audio_input.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "logging.h"

namespace platform::audio_input {

namespace {

// Whether ALSA has a capture device node ("pcmC0D0c"): a sound card with an
// input, or a loopback card.
bool has_capture_hardware(const std::filesystem::path& dev_snd) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dev_snd, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("pcmC") && name.ends_with('c')) return true;
    }
    return false;
}

class SystemHost final : public Host {
public:
    std::shared_ptr<Device> default_input_device() override {
        if (auto pulse = pulse_host()) return pulse->default_input_device();
        if (has_capture_hardware("/dev/snd")) return portaudio_host()->default_input_device();
        if (!said_none_.exchange(true))
            logging::debug("[audio] no sound server answers and the machine has no capture device");
        return nullptr;
    }

private:
    std::atomic<bool> said_none_{false};
};

}  // namespace

std::shared_ptr<Host> system_host() {
    static auto* host = new std::shared_ptr<Host>(std::make_shared<SystemHost>());
    return *host;
}

}  // namespace platform::audio_input
