// The local whisper.cpp engine: finds `whisper-server`, runs it on a free
// loopback port with one ggml model, waits until it is ready and posts WAV
// files to its "/inference" endpoint; a dead or unresponsive server is
// restarted. Also the loopback port helpers shared with the sherpa-onnx
// server and the MLX sidecars.
#pragma once

#include <atomic>
#include <chrono>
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

#include "stt/child.h"
#include "stt/engine.h"

namespace stt::whisper {

// ---- Loopback helpers --------------------------------------------------------

// Who listens on a loopback port.
enum class PortHolder {
    Ours,          // the child or one of its descendants
    Stranger,      // nobody listed is (also when nobody is listed)
    Undetermined,  // the listeners cannot be listed
};

// A port that was free a moment ago on 127.0.0.1, or "no free local port for
// whisper-server" (cause: the system error).
Result<uint16_t> free_port();

// The ids of the processes listening on a TCP port, through lsof (found by
// absolute path, answering within 3 s).
Result<std::vector<pid_t>> listener_pids(uint16_t port);

// Whether the port is held by `child` (or one of its descendants). An exited
// child is an error naming its status and the port.
Result<PortHolder> port_holder(child::Child& child, uint16_t port);

// The lsof program used by `listener_pids`: by default the first of
// /usr/bin/lsof and /usr/sbin/lsof that exists. Tests point it elsewhere
// (an empty path restores the default).
void set_lsof_for_tests(std::filesystem::path program);

// ---- The registry of running servers ----------------------------------------

// Where a running local speech server is recorded by name ("whisper-" or
// "sherpa-" + port) with its process id, and removed again (only while the
// name still records that process); the start-up installs the sidecar
// registry here. Unset entries do nothing.
struct ChildRegistry {
    std::function<void(const std::string& name, pid_t pid)> track;
    std::function<void(const std::string& name, pid_t pid)> untrack;
};
void set_child_registry(ChildRegistry registry);
// Calls through the installed registry.
void track_server(const std::string& name, pid_t pid);
void untrack_server(const std::string& name, pid_t pid);

// ---- Finding the program ----------------------------------------------------

// Where the program is looked for. `system()` is the running program's view.
struct SearchPlaces {
    std::optional<std::filesystem::path> exe_dir;       // folder of the running program
    std::vector<std::filesystem::path> dev_dirs;         // development folders
    std::optional<std::string> whisper_cpp_path;         // WHISPER_CPP_PATH
    std::optional<std::string> path_env;                 // PATH
    std::vector<std::filesystem::path> well_known;       // package-manager places

    static SearchPlaces system();
};

// The whisper-server program, first hit wins: WHISPER_CPP_PATH, beside the
// running program (or in its companions' folder when installed), the
// development build in the development folders, the
// first "whisper-server" on PATH, the well-known places. Each hit but the
// first is logged.
// Error: "whisper-server executable not found. The app should bundle it."
Result<std::filesystem::path> find_server(const SearchPlaces& places);

// At quit, first: no whisper-server starts from now on, and every server
// running or starting is killed at once (never waiting on an engine's lock),
// so that a request stuck on one fails now instead of at its time limit.
// The engines reap their servers when they go.
void close_servers();
// At quit: `close_servers`, then waits at most `limit` for the starts under
// way to end (their servers reaped and untracked).
void stop_starting_servers(std::chrono::milliseconds limit);
void reopen_server_starts_for_tests();

// What the user is told when a request's server stopped answering and is
// being started again (installed by the start-up; tests replace it).
inline constexpr std::string_view kStalledNotice = "The local speech server is slow — restarting it…";
void set_stall_notice(std::function<void(std::string_view notice)> notice);

// ---- The engine ---------------------------------------------------------------

// Time limits; tests shorten them.
struct Timings {
    std::chrono::milliseconds start_limit{std::chrono::seconds(180)};
    std::chrono::milliseconds poll{200};
    std::chrono::seconds probe_timeout{2};
    std::chrono::seconds inference_timeout{30};
    // A request not answered after this long has the server's health asked,
    // and again as often while it waits; a server that does not answer that
    // either (within `probe_timeout`) is stuck: it is killed, the user told,
    // and the request sent to a new one.
    std::chrono::milliseconds stall_check{3000};
};

class WhisperEngine final : public SttEngine {
public:
    // Finds the program (find_server with the system's places) and starts the
    // server for the model file.
    static Result<std::unique_ptr<WhisperEngine>> create(const std::filesystem::path& model_path);
    // The same with the program given.
    static Result<std::unique_ptr<WhisperEngine>> create_with(const std::filesystem::path& server_path,
                                                              const std::filesystem::path& model_path,
                                                              Timings timings = {});
    ~WhisperEngine() override;

    // A dictation's request: the engine's `inference_timeout`.
    Result<TranscriptionResult> transcribe(std::span<const float> samples, const std::string& language,
                                           const StyleContext& style) const override;
    // The same with the time limit of each request given (a file's chunk of
    // up to ten minutes needs far longer than a dictation).
    Result<TranscriptionResult> transcribe_within(std::span<const float> samples, const std::string& language,
                                                  const StyleContext& style, std::chrono::seconds limit) const;

    const std::filesystem::path& model_path() const { return model_path_; }
    uint16_t port() const { return port_.load(); }
    // The secret path every request of the running server goes under: the
    // server answers nothing else, so no other process can transcribe
    // through it or make it load another model.
    std::string request_path() const;
    // The running server's process id, or none.
    std::optional<pid_t> server_pid() const;

private:
    WhisperEngine(std::filesystem::path server_path, std::filesystem::path model_path, Timings timings);

    struct ServerState {
        std::optional<child::Child> child;  // running, or exited with its status recorded
    };

    // Callers hold `mutex_`.
    Result<void> start_server(ServerState& state) const;
    void stop_server(ServerState& state) const;
    Result<uint16_t> restart_server(uint16_t failed_port) const;

    // The quit's kill: the server running or starting, at once.
    void kill_live() const;
    // Kills the server `pid` if it is still the live one.
    bool kill_if_live(pid_t pid) const;
    // A non-blocking wait on a child of this engine; once it has exited (and
    // is reaped) its id is no longer the live one.
    std::expected<std::optional<child::ExitStatus>, std::string> poll(child::Child& child) const;
    void forget_live(pid_t pid) const;
    friend void close_servers();

    std::filesystem::path server_path_;
    std::filesystem::path model_path_;
    Timings timings_;
    mutable std::mutex mutex_;
    mutable ServerState state_;
    mutable std::atomic<uint16_t> port_{0};
    // The server that may be killed from outside (the quit, a stuck
    // request): its id stays here only while it is not reaped, so a kill
    // never reaches a process that took the id over. Also the running
    // server's request path.
    mutable std::mutex live_mutex_;
    mutable pid_t live_pid_ = -1;
    mutable std::string prefix_;
};

// The samples as a 16 kHz mono 16-bit PCM WAV file: each sample clamped to
// [-1, 1], times 32767, truncated toward zero.
std::string encode_wav(std::span<const float> samples);

}  // namespace stt::whisper
