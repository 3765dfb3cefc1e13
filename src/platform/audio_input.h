// The audio input layer: the system's default input device (or none), its
// name and default configuration, and input streams whose data handler runs
// on the stream's own thread with interleaved buffers. The system host is the
// sound server, or PortAudio where there is none; tests script their own
// devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::audio_input {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F32", "F64".
std::string_view sample_format_name(SampleFormat format);

// Bytes per sample of a format.
size_t sample_size(SampleFormat format);

// What a device reports as its default input configuration.
struct InputConfig {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
    // The device's buffer-size range in frames, when it tells one. Not used.
    std::optional<std::pair<uint32_t, uint32_t>> buffer_size_range;

    bool operator==(const InputConfig&) const = default;
};

struct StreamConfig {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

// One buffer of interleaved samples in the stream's sample format: `data`
// points at `count` samples (frames × channels). Called on the stream's own
// thread; must not block for long.
using DataCallback = std::function<void(const void* data, size_t count)>;

// A failure of a running stream, with the library's description. Called on
// the stream's thread or on a notification thread of the library.
using ErrorCallback = std::function<void(const std::string& description)>;

// An input stream. Destroying it stops it: no callback runs once the
// destructor has returned.
class Stream {
public:
    virtual ~Stream() = default;
    virtual std::expected<void, std::string> play() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    // The device's name, or an error when it cannot be read.
    virtual std::expected<std::string, std::string> name() = 0;
    virtual std::expected<InputConfig, std::string> default_input_config() = 0;
    // Builds (but does not start) an input stream with the device's default
    // buffer size.
    virtual std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config,
                                                                                 SampleFormat format,
                                                                                 DataCallback data,
                                                                                 ErrorCallback error) = 0;
};

class Host {
public:
    virtual ~Host() = default;
    // The system's default input device, or none.
    virtual std::shared_ptr<Device> default_input_device() = 0;
};

// The system's host: the sound server's default source when a PulseAudio
// protocol server answers (asked at every `default_input_device`), else
// PortAudio's default input device when the machine has a capture device,
// else none.
std::shared_ptr<Host> system_host();

// The PortAudio host. The library starts on the first call of
// `default_input_device`, which waits for it at most 10 seconds (no device
// until it has started).
std::shared_ptr<Host> portaudio_host();

// A host on the PulseAudio protocol (PulseAudio, or PipeWire's pulse server)
// at `server` (a server string such as "unix:/run/user/1000/pulse/native";
// none: the client's default, which honours PULSE_SERVER), or none when no
// server answers there. Its default input device is the server's default
// source at the source's own rate and channels, in 32-bit float; none when
// the server has no default source (or no longer answers). Every wait on
// the server is bounded (2 s a step).
std::shared_ptr<Host> pulse_host(std::optional<std::string> server = std::nullopt);

}  // namespace platform::audio_input
