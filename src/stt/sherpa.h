// The local sherpa-onnx engine: one sherpa-onnx offline WebSocket server per
// engine, as a child process on the engine's own loopback port (16006 for
// dictation, 16007 for the live preview), and one WebSocket exchange per
// recording. A dead server is restarted, one that stops answering is thrown
// away so that the next request starts a fresh one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models.h"
#include "stt/child.h"
#include "stt/engine.h"

namespace stt::sherpa {

// The target of this build, as the development builds of the shipped server
// programs are named ("sherpa-onnx-server-" + triple).
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr const char* kTargetTriple = "aarch64-apple-darwin";
#elif defined(__aarch64__)
inline constexpr const char* kTargetTriple = "aarch64-unknown-linux-gnu";
#else
inline constexpr const char* kTargetTriple = "x86_64-unknown-linux-gnu";
#endif

// The onnxruntime library the server loads, and the variable that points the
// loader at its folder.
#if defined(__APPLE__)
inline constexpr const char* kOnnxRuntimeLibrary = "libonnxruntime.1.27.0.dylib";
inline constexpr const char* kLibraryPathVariable = "DYLD_LIBRARY_PATH";
#else
inline constexpr const char* kOnnxRuntimeLibrary = "libonnxruntime.so.1.27.0";
inline constexpr const char* kLibraryPathVariable = "LD_LIBRARY_PATH";
#endif

inline constexpr uint16_t kDictationPort = 16006;
inline constexpr uint16_t kPreviewPort = 16007;

// Development folders searched for the shipped server programs: "binaries"
// beside the running program (never the working folder, which anyone may
// have chosen).
std::vector<std::filesystem::path> dev_binaries_dirs();

// The name a running server is recorded under in the sidecar registry:
// "sherpa-" + port.
std::string registry_name(uint16_t port);

// Whether a process's arguments are a sherpa-onnx server of ours for the
// port: the program's file name begins with "sherpa-onnx", it listens with
// "--port=<port>", and a model file it was given lies in `models_dir`.
bool is_our_server_command(const std::vector<std::string>& args, uint16_t port,
                           const std::filesystem::path& models_dir);

// The server program: "sherpa-onnx-server" beside the running program, else
// the development build in the development folders; none when neither exists.
std::optional<std::filesystem::path> find_server_executable();

// The argument list for a catalogue row of a sherpa-onnx kind: the five
// model arguments, the port, the thread counts and the utterance limit that
// fits the 600 s recording cap. A Whisper row has none (an error).
Result<std::vector<std::string>> server_args(const models::ModelEntry& entry, const std::filesystem::path& model_dir,
                                             uint16_t port);

// The request payload for n samples: int32 LE 16000, int32 LE 4n, the floats
// little-endian; and the 10240-byte pieces it travels in.
std::string build_payload(std::span<const float> samples);
inline constexpr size_t kPieceBytes = 10240;

// Strict reading of the reply: exactly one JSON value; an object with exactly
// one string "text" (other members skipped), or an array of one string.
Result<std::string> parse_response(std::string_view text);

// Time limits; tests shorten them.
struct Timings {
    std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
    std::chrono::seconds start_limit{60};
    std::chrono::milliseconds poll{150};
};

class SherpaEngine final : public SttEngine {
public:
    // Finds the program and starts its server for the row on the port.
    // Error: "sherpa-onnx-server executable not found. The app should bundle it."
    static Result<std::unique_ptr<SherpaEngine>> create(const models::ModelEntry& entry,
                                                        const std::filesystem::path& models_dir, uint16_t port);
    // The same with the program given.
    static Result<std::unique_ptr<SherpaEngine>> create_with(const std::filesystem::path& server_path,
                                                             const models::ModelEntry& entry,
                                                             const std::filesystem::path& models_dir, uint16_t port,
                                                             Timings timings = {});
    ~SherpaEngine() override;

    Result<TranscriptionResult> transcribe(std::span<const float> samples, const std::string& language,
                                           const StyleContext& style) const override;

    // One exchange with the running server.
    Result<std::string> transcribe_ws(std::span<const float> samples) const;
    // Kills the current server (if it still runs) and empties the slot.
    void invalidate_server() const;
    // Kills the current server: the exchange under way fails at once.
    void interrupt() const override;
    // Starts a server for the slot (sweeping stale servers off the port first)
    // unless another start has just filled it.
    Result<void> start_server() const;

    uint16_t port() const { return port_; }
    std::optional<pid_t> server_pid() const;

private:
    SherpaEngine(std::filesystem::path server_path, const models::ModelEntry& entry, std::filesystem::path model_dir,
                 uint16_t port, Timings timings);

    std::filesystem::path server_path_;
    std::filesystem::path model_dir_;
    const models::ModelEntry& entry_;
    mutable std::mutex mutex_;  // the child slot
    mutable std::optional<child::Child> child_;
    // Starts of one engine run one at a time: a second start on the same
    // port would sweep away the server the first has just made.
    mutable std::mutex start_mutex_;
    uint16_t port_;
    Timings timings_;
};

}  // namespace stt::sherpa
