// The sherpa-onnx server process: finding the program and its library,
// clearing the port of stale servers, starting the server, pumping its output
// into the log, and waiting until it is ready and verifiably ours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <thread>

#include "auth_internal.h"
#include "logging.h"
#include "platform/launcher.h"
#include "stt/sherpa.h"
#include "stt/whisper.h"
#include "textunits.h"

namespace stt::sherpa {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
    // The error_code overload turns a failed lookup, such as a folder without access, into false
    // instead of an exception.
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string quoted(const std::string& text) {
    // Dumping as JSON adds the quotes and escapes control characters. The replace handler keeps
    // invalid UTF-8 in a path from throwing.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A model file's path as text, invalid UTF-8 replaced.
std::string file_arg(const fs::path& dir, const char* name) {
    return textunits::lossy_utf8((dir / name).string());
}

// Connects to 127.0.0.1:port; true when something accepted. `timeout` none
// means the system's own (immediate refusal on loopback).
bool tcp_connects(uint16_t port, std::optional<std::chrono::milliseconds> timeout) {
    // Only a caller with a timeout gets a non-blocking socket; connect then usually reports
    // EINPROGRESS and the wait moves to poll.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (timeout ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    bool connected = rc == 0;
    if (!connected && timeout && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Zero means the time ran out and -1 an error; both leave the result false.
        if (::poll(&p, 1, static_cast<int>(timeout->count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // A socket also becomes writable when the connection was refused, so SO_ERROR has to
            // tell success from failure.
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return connected;
}

// One output pump: logs each complete line of the pipe; lines that are not
// UTF-8 are skipped. Ends at end of file.
void pump(int fd, bool is_stderr) {
    // Holds the unfinished line between reads, since a read can end anywhere within a line.
    std::string pending;
    char buffer[8192];
    auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!textunits::is_utf8(line)) return;
        if (is_stderr) logging::warn("[sherpa] {}", line);
        else logging::info("[sherpa] {}", line);
    };
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A read error loses what was pending, and the pump goes on.
            pending.clear();
            if (errno == EBADF) break;
            continue;
        }
        if (n == 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        // With "ab\ncd\nef" pending, this emits "ab" and "cd" and leaves start at 6, so "ef" waits
        // for the next read.
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(std::string_view(pending).substr(start, nl - start));
        // Erased only after the loop, because the emitted views point into this string.
        pending.erase(0, start);
    }
    // The last line may end at end of file without a newline.
    if (!pending.empty()) emit(pending);
    ::close(fd);
}

// Takes over the descriptor: the pump closes it at its end, or the handler below does when no
// thread could be created. A negative one means there is no pipe to read.
void start_pump(int fd, bool is_stderr) {
    if (fd < 0) return;
    try {
        // The thread is detached and may outlive the engine, so it captures plain values and
        // touches no member.
        std::thread([fd, is_stderr] { pump(fd, is_stderr); }).detach();
    } catch (const std::system_error& e) {
        // The server runs regardless; its output is not logged.
        logging::warn("[sherpa] could not start an output pump ({})", e.what());
        ::close(fd);
    }
}

// Stops every stale sherpa-onnx server listening on the port: our own
// children whose program name begins with "sherpa-onnx" (a server of this run
// being replaced), such programs adopted by init, and servers of ours that
// another parent adopted (a per-user service manager or any other subreaper
// takes orphans in place of init) when their command line is one we would
// start. True when at least one was stopped.
bool sweep_stale(uint16_t port, const fs::path& models_dir) {
    auto listeners = whisper::listener_pids(port);
    if (!listeners) return false;
    const pid_t self = ::getpid();
    bool stopped = false;
    for (pid_t pid : *listeners) {
        auto parent = child::parent_pid(pid);
        // A process whose parent cannot be found is left alone, and this program must not kill
        // itself if it holds the port.
        if (!parent || pid == self) continue;
        bool stale = false;
        // For orphans of init and our own children the program name is enough; the arguments are
        // not looked at.
        if (*parent == 1 || *parent == self) {
            auto ps = platform::launcher::run_capture("/bin/ps", {"-o", "comm=", "-p", std::to_string(pid)});
            if (!ps) continue;
            std::string name(auth::internal::trim_unicode(textunits::lossy_utf8(ps->stdout_bytes)));
            // The reported name can be a full path, so only the part after the last slash is
            // compared.
            if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
            // The prefix also covers the development builds, whose names carry the target triple.
            stale = name.starts_with("sherpa-onnx");
        } else if (child::adopted(pid).value_or(false)) {
            auto args = child::arguments(pid);
            stale = args && is_our_server_command(*args, port, models_dir);
        }
        if (!stale) continue;
        logging::warn("[sherpa] stopping a stale sherpa-onnx server on port {} (PID {})", port, pid);
        ::kill(pid, SIGKILL);
        // Tells the caller that the port may need a moment to become free.
        stopped = true;
    }
    return stopped;
}

// The bundled folder wins over the development one. With neither, the caller leaves the loader
// variable unset.
std::optional<fs::path> library_folder() {
    if (auto exe = child::current_exe(); exe && exe->has_parent_path()) {
        fs::path bundled = exe->parent_path() / "../Resources/binaries";
        if (path_exists(bundled / kOnnxRuntimeLibrary)) return bundled;
    }
    for (const auto& dir : dev_binaries_dirs())
        if (path_exists(dir / kOnnxRuntimeLibrary)) return dir;
    return std::nullopt;
}

}  // namespace

// Port 16006 gives "sherpa-16006", so engines on different ports keep separate records.
std::string registry_name(uint16_t port) { return fmt::format("sherpa-{}", port); }

bool is_our_server_command(const std::vector<std::string>& args, uint16_t port, const fs::path& models_dir) {
    if (args.empty()) return false;
    const std::string& program = args.front();
    auto slash = program.rfind('/');
    if (!std::string_view(program).substr(slash == std::string::npos ? 0 : slash + 1).starts_with("sherpa-onnx"))
        return false;
    const std::string port_arg = fmt::format("--port={}", port);
    // Normalised as text, without touching the disk; the argument is compared as it was written.
    std::string folder = models_dir.lexically_normal().string();
    // The closing slash keeps "/m/models" from matching a file in "/m/models-old".
    if (!folder.ends_with('/')) folder += '/';
    bool listens = false, our_model = false;
    // Starts at 1 because the program name was judged above.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == port_arg) listens = true;
        auto eq = arg.find('=');
        // Compares what follows the equals sign with the folder: "--tokens=/m/models/a/tokens.txt"
        // matches "/m/models/". A value shorter than the folder simply compares unequal.
        if (arg.starts_with("--") && eq != std::string::npos && arg.compare(eq + 1, folder.size(), folder) == 0)
            our_model = true;
    }
    // Both are required: a server for another port, or with models from another folder, is not
    // ours to stop.
    return listens && our_model;
}

std::vector<fs::path> dev_binaries_dirs() {
    auto exe = child::current_exe();
    if (!exe || !exe->has_parent_path()) return {};
    return {exe->parent_path() / "binaries"};
}

// The program beside the running one comes first, so a development build is used only when that is
// absent.
std::optional<fs::path> find_server_executable() {
    if (auto exe = child::current_exe(); exe && exe->has_parent_path()) {
        fs::path bundled = exe->parent_path() / "sherpa-onnx-server";
        if (path_exists(bundled)) return bundled;
    }
    for (const auto& dir : dev_binaries_dirs()) {
        fs::path dev = dir / (std::string("sherpa-onnx-server-") + kTargetTriple);
        if (path_exists(dev)) return dev;
    }
    return std::nullopt;
}

Result<std::vector<std::string>> server_args(const models::ModelEntry& entry, const fs::path& dir, uint16_t port) {
    std::vector<std::string> args;
    switch (entry.kind) {
        case models::ModelKind::NemoTransducer:
            args = {"--encoder=" + file_arg(dir, "encoder.int8.onnx"), "--decoder=" + file_arg(dir, "decoder.int8.onnx"),
                    "--joiner=" + file_arg(dir, "joiner.int8.onnx"), "--tokens=" + file_arg(dir, "tokens.txt"),
                    "--model-type=nemo_transducer"};
            break;
        case models::ModelKind::Qwen3Asr:
            args = {"--qwen3-asr-conv-frontend=" + file_arg(dir, "conv_frontend.onnx"),
                    "--qwen3-asr-encoder=" + file_arg(dir, "encoder.int8.onnx"),
                    "--qwen3-asr-decoder=" + file_arg(dir, "decoder.int8.onnx"),
                    "--qwen3-asr-tokenizer=" + file_arg(dir, "tokenizer"), "--qwen3-asr-max-new-tokens=448"};
            break;
        case models::ModelKind::Moonshine:
            args = {"--moonshine-preprocessor=" + file_arg(dir, "preprocess.onnx"),
                    "--moonshine-encoder=" + file_arg(dir, "encode.int8.onnx"),
                    "--moonshine-uncached-decoder=" + file_arg(dir, "uncached_decode.int8.onnx"),
                    "--moonshine-cached-decoder=" + file_arg(dir, "cached_decode.int8.onnx"),
                    "--tokens=" + file_arg(dir, "tokens.txt")};
            break;
        case models::ModelKind::Whisper:
            // Returns before the shared arguments are added, so no partial list gets out.
            return std::unexpected(Error(fmt::format("model {} is a whisper model, not a sherpa-onnx one", entry.id)));
    }
    // is_our_server_command looks for exactly this spelling, and for model paths in the
    // "--name=path" form. A change here must be made there too, or adopted servers go
    // unrecognised.
    args.push_back(fmt::format("--port={}", port));
    args.push_back("--num-threads=4");
    args.push_back("--num-work-threads=2");
    // The server's default refuses utterances past 300 s; recordings may run
    // to 600 s.
    args.push_back("--max-utterance-length=600");
    return args;
}

// The start lock is taken first and held throughout, while the slot's lock is held only briefly at
// both ends. Until the server is ready it lives in a local variable, so interrupt and server_pid
// cannot see it.
Result<void> SherpaEngine::start_server() const {
    std::lock_guard start_lock(start_mutex_);
    {
        // Another start finished while this one waited: its server serves.
        std::lock_guard lock(mutex_);
        if (child_ && !child_->exit_status()) {
            auto waited = child_->try_wait();
            // A failed wait counts as alive, the same rule transcribe uses.
            if (!waited || !*waited) return {};
        }
    }

    // Built before the sweep, so an entry without arguments fails before any process is stopped.
    auto args = server_args(entry_, model_dir_, port_);
    if (!args) return std::unexpected(args.error());
    logging::info("Starting sherpa-onnx server: model={} ({})", entry_.id, quoted(model_dir_.string()));

    // model_dir_ was made as the models folder plus the entry's local name, so its parent leads
    // back to the folder the sweep compares with.
    if (sweep_stale(port_, model_dir_.parent_path())) {
        // Wait (at most 2 s) until the port is released.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            // A refused connection means the port is free. If the 2 s run out, the start goes on,
            // and the holder check below judges who has the port.
            if (!tcp_connects(port_, std::chrono::milliseconds(200))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    child::SpawnOptions options;
    options.out = child::Stdio::Pipe;
    options.err = child::Stdio::Pipe;
    if (auto lib = library_folder()) options.env.emplace_back(kLibraryPathVariable, lib->string());
    auto spawned = child::Child::spawn(server_path_, *args, options);
    if (!spawned) return std::unexpected(Error("Failed to spawn sherpa-onnx server", spawned.error()));
    child::Child child = std::move(*spawned);
    logging::info("sherpa-onnx server spawned (PID {}), waiting for it to load the model...", child.pid());
    // Recorded at once, so that a crash from here on leaves a server the
    // next run can find and stop.
    const std::string name = registry_name(port_);
    whisper::track_server(name, child.pid());
    // Both pumps run before the wait begins: a server that fills an unread pipe would block in its
    // own output and not finish loading.
    start_pump(child.take_stdout(), false);
    start_pump(child.take_stderr(), true);

    // For failures with the child possibly still running: it is stopped first, then taken off the
    // record.
    auto fail = [&](std::string message) -> Result<void> {
        child.stop();
        whisper::untrack_server(name, child.pid());
        return std::unexpected(Error(std::move(message)));
    };

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        // Elapsed time is cut to whole seconds: with a limit of 60, 60.9 s counts as 60 and
        // passes, and the start fails once 61 s have gone by.
        if (elapsed > timings_.start_limit)
            return fail(fmt::format("sherpa-onnx server failed to start within {}s", timings_.start_limit.count()));
        // Checked before the port, so a server that has exited is reported as such even when
        // another process answers there.
        auto waited = child.try_wait();
        if (!waited) return fail(fmt::format("Failed to check sherpa-onnx server status: {}", waited.error()));
        if (*waited) {
            // The process has already ended here, so there is nothing to stop, only handles and
            // the record to clear.
            child.close_handles();
            whisper::untrack_server(name, child.pid());
            return std::unexpected(
                Error(fmt::format("sherpa-onnx server exited early with status: {}", (*waited)->display())));
        }
        if (!tcp_connects(port_, std::nullopt)) {
            std::this_thread::sleep_for(timings_.poll);
            continue;
        }
        // An accepted connection shows only that something listens, so the holder of the port is
        // compared with the child just spawned.
        auto holder = whisper::port_holder(child, port_);
        if (!holder) return fail(fmt::format("sherpa-onnx server lost its port: {}", holder.error().message));
        if (*holder == whisper::PortHolder::Ours) {
            logging::info("sherpa-onnx server ready on port {}", port_);
            break;
        }
        if (*holder == whisper::PortHolder::Stranger)
            return fail(fmt::format("port {} is held by a process that is not this engine's server", port_));
        // Neither ours nor a stranger's for now: ask again after a pause, within the same start
        // limit.
        std::this_thread::sleep_for(timings_.poll);
    }

    std::lock_guard lock(mutex_);
    // Published only once ready, so a transcription that finds a live child here can connect at
    // once.
    child_ = std::move(child);
    return {};
}

}  // namespace stt::sherpa
