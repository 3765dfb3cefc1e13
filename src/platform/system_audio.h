// Our system-audio layer: what this computer plays, read from the sound
// server's monitor of the default output (PulseAudio, or PipeWire's pulse
// server), as 32-bit float blocks at the output's own rate and channels. The
// real backend is libpulse (system_audio_pulse.cpp); the scriptable stand-in
// (`SimSystemAudio`) plays given samples in real time for tests and the
// harness.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system_audio {

// Whether this program may record what the computer plays.
enum class Access { Granted = 0, Denied = 1, Unknown = 2 };

// The format blocks arrive in.
struct Format {
    double sample_rate = 0;  // Hz
    uint16_t channels = 0;
    bool float32 = false;  // 32-bit float samples
    bool operator==(const Format&) const = default;
};

// Interleaved samples of the capture's format: `count` values (frames ×
// channels). Called on the layer's own thread; must not block for long.
using BlockCallback = std::function<void(const float* samples, size_t count)>;

// Where an opening failed, with the sound server's description.
struct OpenError {
    enum class Stage {
        Unsupported,  // no sound server, or no monitor of its default output
        Open,         // the server refused the capture
        Format,       // the capture's format could not be read
    };
    Stage stage = Stage::Open;
    std::string text;
};

// One capture of the monitor. Made stopped; destroying it stops it, and no
// block arrives once the destructor has returned.
class Capture {
public:
    virtual ~Capture() = default;
    virtual Format format() const = 0;
    // Starts delivering blocks; an error with the server's description.
    virtual std::expected<void, std::string> start(BlockCallback deliver) = 0;
    // Once a started capture was ended by the other side (the sound server
    // went away): why. No block arrives after that.
    virtual std::optional<std::string> lost() const = 0;
};

class SystemAudio {
public:
    virtual ~SystemAudio() = default;
    // The sound server answers and its default output has a monitor.
    virtual bool supported() = 0;
    virtual Access access() = 0;
    // Asks the user for access when the layer can; `answered` is called once
    // with the answer, on any thread. False when nothing could be asked.
    virtual bool request_access(std::function<void(bool granted)> answered) = 0;
    virtual std::expected<std::unique_ptr<Capture>, OpenError> open() = 0;
    // "bluetooth", "headphones", "built_in_speaker" or "unknown".
    virtual std::string output_route() = 0;
};

// The process's layer: a test's stand-in, else the sound server's.
std::shared_ptr<SystemAudio> system();
// An empty pointer gives the real layer back.
void set_for_tests(std::shared_ptr<SystemAudio> layer);

// The libpulse layer on `server` (a PulseAudio server string such as
// "unix:/run/user/1000/pulse/native"; none: the client's default, which
// honours PULSE_SERVER). Every wait on the server is bounded.
std::shared_ptr<SystemAudio> make_pulse(std::optional<std::string> server = std::nullopt);

// The route of an output from its active port's type (a pa_device_port_type
// value; none when the output has no port) and its "device.bus" property.
std::string route_for(std::optional<uint32_t> port_type, std::string_view bus);

// A system-audio layer that plays a script. Each capture plays the script
// from its beginning, in real time at the script's rate, then silence (or
// nothing). Everything can be changed at any time; a capture keeps the
// format it was opened with.
class SimSystemAudio final : public SystemAudio {
public:
    SimSystemAudio();
    ~SimSystemAudio() override;

    // ---- Script ----
    // Interleaved float samples at `rate` and `channels`; the capture's
    // format becomes that.
    void play(std::vector<float> interleaved, double rate, uint16_t channels);
    // A WAV (or any file libsndfile reads); an error text when it cannot be
    // read.
    std::expected<void, std::string> play_file(const std::filesystem::path& path);
    // After the script: silence at the same pace (true, the default) or no
    // blocks at all.
    void set_silence_after(bool on);
    // Frames per block (default: 10 ms at the format's rate).
    void set_block_frames(size_t frames);
    // The format captures report (and deliver) from now on, whatever the
    // script: a rate of 0 or a format that is not float is refused by the
    // program.
    void set_format(Format format);

    void set_supported(bool on);
    // The access from now on (an outstanding request is answered when it is
    // decided).
    void set_access(Access access);
    // Unknown for `after`, then `later` (an answer to a request, if one was
    // made, is given then).
    void set_access_after(std::chrono::milliseconds after, Access later);
    void set_route(std::string route);
    // Failures of the next openings / starts (none: they succeed).
    void fail_open(std::optional<OpenError> error);
    void fail_start(std::optional<std::string> error);
    // Openings take this long (before they succeed or fail).
    void set_open_delay(std::chrono::milliseconds delay);
    // Ends every open capture from the other side, with `why`.
    void lose(std::string why);

    // ---- Observations ----
    int captures_open() const;
    int captures_started() const;
    int access_requests() const;
    // How often `access` was asked.
    int access_checks() const;
    size_t blocks_delivered() const;

    // ---- SystemAudio ----
    bool supported() override;
    Access access() override;
    bool request_access(std::function<void(bool granted)> answered) override;
    std::expected<std::unique_ptr<Capture>, OpenError> open() override;
    std::string output_route() override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::system_audio
