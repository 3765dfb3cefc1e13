// The registry of the child processes that serve models, its pid file
// "sidecars.json", and the reaping of the servers an earlier run left behind.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "jsonutil.h"
#include "logging.h"
#include "stt/mlx.h"
#include "textutil.h"

namespace stt::mlx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPidFileName = "sidecars.json";

// Maps a default port to the one its sidecar really listens on; a port without an entry is not
// relocated. It has a mutex of its own, so write_pidfile can call listen_port while registry_lock
// is held.
struct PortRelocations {
    std::mutex mutex;
    std::map<uint16_t, uint16_t> ports;
};

PortRelocations& relocations() {
    static PortRelocations r;
    return r;
}

// The once-only reap: callers that arrive while it runs wait for it.
struct ReapOnce {
    enum class Stage { Unspent, Running, Done };
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::Unspent;
};

ReapOnce& reap_once() {
    static ReapOnce r;
    return r;
}

std::optional<fs::path> pidfile_path() {
    auto dir = config::app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / kPidFileName;
}

// The pid file's map in the accepted shape: one JSON object whose values
// are all unsigned integers of 32 bits; anything else is unreadable.
std::optional<std::map<std::string, uint32_t>> read_pidfile(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::string text;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return std::nullopt;
        char buffer[4096];
        // fread returns 0 both at the end and on an error, so ferror decides which it was, and it
        // has to be asked before fclose ends the stream.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        if (failed) return std::nullopt;
    }
    auto json = jsonutil::parse(text);
    if (!json || !json->is_object()) return std::nullopt;
    std::map<std::string, uint32_t> entries;
    for (const auto& [key, value] : json->items()) {
        // One bad value rejects the whole file: in {"8123":42,"9000":-1} the negative number is
        // not unsigned, so neither entry is used.
        if (!value.is_number_unsigned()) return std::nullopt;
        const auto pid = value.get<uint64_t>();
        if (pid > UINT32_MAX) return std::nullopt;
        entries[key] = static_cast<uint32_t>(pid);
    }
    return entries;
}

// "{"key":pid,...}" without whitespace; "{}" when empty.
std::string compact(const std::map<std::string, uint32_t>& entries) {
    std::string out = "{";
    for (const auto& [key, pid] : entries) {
        if (out.size() > 1) out += ',';
        // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
        out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ':';
        out += std::to_string(pid);
    }
    return out + "}";
}

// A port text: optional "+", one or more ASCII digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so value cannot overflow however long the text is: "65536"
        // fails at its last digit, when 6553 * 10 + 6 passes 65535.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// The tokens are views into text and must not outlive it. Runs of blanks give no empty tokens.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

}  // namespace

// An error line goes into both queues, so error_lines keeps the last kLines of that stream even
// when output of the other stream has pushed them out of lines.
void OutputTail::push(std::string line, bool from_error_stream) {
    std::lock_guard lock(mutex);
    if (from_error_stream) {
        error_lines.push_back(line);
        while (error_lines.size() > kLines) error_lines.pop_front();
    }
    lines.push_back(std::move(line));
    while (lines.size() > kLines) lines.pop_front();
}

void OutputTail::reader_started() {
    std::lock_guard lock(mutex);
    ++readers;
}

void OutputTail::reader_done() {
    std::lock_guard lock(mutex);
    --readers;
    drained.notify_all();
}

// Waits until each started reader has reported its end, and returns false if some are still
// running at the limit. With no reader counted it returns true at once.
bool OutputTail::wait_drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return drained.wait_for(lock, limit, [&] { return readers <= 0; });
}

// Guards the SidecarRegistry behind registry(), including its failures and generation. It is not
// recursive, so functions that lock it themselves, such as launch_failure, must not be called with
// it held.
std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}

SidecarRegistry& registry() {
    static SidecarRegistry r;
    return r;
}

// ---- Recognising our servers ----------------------------------------------------

bool command_is_server(std::string_view key, std::string_view command_line) {
    // A key is either a bare port, for a role sidecar, or a name and a port split at the last
    // dash: "whisper-8123" gives the name whisper and port 8123, while "8123" leaves name unset.
    std::optional<std::string_view> name;
    std::string_view port_text = key;
    if (auto dash = key.rfind('-'); dash != std::string_view::npos) {
        name = key.substr(0, dash);
        port_text = key.substr(dash + 1);
        if (port_text.empty()) return false;
    }
    auto port = parse_port(port_text);
    if (!port) return false;
    const std::string port_decimal = std::to_string(*port);

    const auto tokens = split_whitespace(command_line);
    const bool sherpa = name == "sherpa";
    bool program = false;
    // The file name is compared without its folders, and it may be in a later token, since a
    // script follows its interpreter, as in "python3 /opt/mlx_stt_server.py --port 8123".
    for (auto token : tokens) {
        auto slash = token.rfind('/');
        std::string_view file = slash == std::string_view::npos ? token : token.substr(slash + 1);
        if (name == "whisper") program = file.starts_with("whisper-server");
        else if (sherpa) program = file.starts_with("sherpa-onnx");
        else program = file == "mlx_stt_server.py";
        if (program) break;
    }
    if (!program || tokens.size() < 2) return false;
    // The port has to match as well, so a server of the same program on another port is not taken
    // for this entry. The joined form --port=N counts for sherpa only.
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (sherpa && tokens[i] == "--port=" + port_decimal) return true;
        if (tokens[i] == "--port" && i + 1 < tokens.size() && tokens[i + 1] == port_decimal) return true;
    }
    return false;
}

// Takes a pid for a leftover only if child::adopted reports true and the command line fits the
// key. The system reuses pids, so a number from the file proves nothing by itself. Values of 1 and
// below are refused, since kill treats 0 and negative numbers as process groups; a 32-bit entry
// above the range of pid_t turns negative and ends here too.
bool is_stale_server_pid(std::string_view key, pid_t pid) {
    if (pid <= 1) return false;
    auto adopted = child::adopted(pid);
    if (!adopted || !*adopted) return false;
    auto line = child::command_line(pid);
    return line && command_is_server(key, *line);
}

// ---- The pid file ------------------------------------------------------------------

void write_pidfile() {
    // The caller holds registry_lock, as the maps are read here without taking it.
    auto path = pidfile_path();
    if (!path) return;
    std::map<std::string, uint32_t> entries;
    // Listed under the port really in use, because command_is_server compares the key with the
    // --port argument.
    for (const auto& [port, sidecar] : registry().sidecars)
        entries[std::to_string(listen_port(port))] = static_cast<uint32_t>(sidecar.child.pid());
    for (const auto& [name, pid] : registry().named_children) entries[name] = pid;

    // Entries of the earlier run that still name a live server of ours.
    if (auto old = read_pidfile(*path)) {
        const auto self = static_cast<uint32_t>(::getpid());
        for (const auto& [key, pid] : *old) {
            if (entries.contains(key) || pid == self || pid == 0) continue;
            auto line = child::command_line(static_cast<pid_t>(pid));
            if (!line || line->find_first_not_of(" \t\n") == std::string::npos) continue;
            if (!command_is_server(key, *line)) continue;
            // Servers that the reap would stop are left out of the new file, so the reap must have
            // read the old file before this runs. What is carried over are live servers of ours
            // that do not count as stale.
            if (is_stale_server_pid(key, static_cast<pid_t>(pid))) continue;
            entries[key] = pid;
        }
    }
    (void)config::write_atomically(*path, compact(entries));
}

void settle_pidfile() {
    std::lock_guard lock(registry_lock());
    if (registry().sidecars.empty() && registry().named_children.empty()) {
        if (auto path = pidfile_path()) {
            std::error_code ec;
            fs::remove(*path, ec);
        }
        return;
    }
    write_pidfile();
}

void track_child(std::string name, uint32_t pid) {
    // Comes before the lock and before the write: the reap can take about two seconds for each
    // server that ignores SIGTERM, and write_pidfile would drop the entries it needs.
    prime_previous_reap();
    std::lock_guard lock(registry_lock());
    registry().named_children[std::move(name)] = pid;
    write_pidfile();
}

void untrack_child(const std::string& name) {
    prime_previous_reap();
    std::lock_guard lock(registry_lock());
    if (registry().named_children.erase(name) > 0) write_pidfile();
}

// Removes the entry only while it still holds this pid, so a late call for an ended child leaves a
// newer child under the same name tracked.
void untrack_child(const std::string& name, uint32_t pid) {
    prime_previous_reap();
    std::lock_guard lock(registry_lock());
    auto& children = registry().named_children;
    auto it = children.find(name);
    if (it == children.end() || it->second != pid) return;
    children.erase(it);
    write_pidfile();
}

// ---- Role sidecars ------------------------------------------------------------------

std::string exit_report(const std::string& role, const child::ExitStatus& status, OutputTail& tail) {
    // The child is gone, but its last lines (the exception under a
    // traceback) may still be on their way through the pipe: the ends of its
    // pipes come within moments, unless a child of its own still holds them.
    (void)tail.wait_drained(std::chrono::milliseconds(500));
    // Accepts a line whose text before the first colon has no space and ends in Error or
    // Exception: "ValueError: bad shape" fits, "Fatal Error: bad shape" does not.
    auto is_exception_line = [](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        auto head = line.substr(0, colon);
        return head.find(' ') == std::string_view::npos && (head.ends_with("Error") || head.ends_with("Exception"));
    };
    auto trimmed_lines = [](const std::deque<std::string>& from) {
        std::vector<std::string> out;
        for (const auto& line : from) {
            auto trimmed = textutil::trim_white_space(line);
            if (!trimmed.empty()) out.emplace_back(trimmed);
        }
        return out;
    };
    std::vector<std::string> lines;
    {
        std::lock_guard lock(tail.mutex);
        // An exception is told on the error stream: read there, its lines are
        // in their own order, not mixed with what the other stream's reader
        // happened to take in between.
        lines = trimmed_lines(tail.error_lines);
        // Without an exception line on the error stream, the mixed lines of both streams are used
        // instead.
        if (std::none_of(lines.begin(), lines.end(), is_exception_line)) lines = trimmed_lines(tail.lines);
    }
    std::string text;
    if (!lines.empty()) {
        // Starts from the last exception line, since a chained Python traceback ends with the
        // exception raised last. Without one, only the last line is kept.
        size_t from = lines.size() - 1;
        for (size_t i = lines.size(); i-- > 0;) {
            if (is_exception_line(lines[i])) {
                from = i;
                break;
            }
        }
        for (size_t i = from; i < lines.size(); ++i) {
            if (!text.empty()) text += ' ';
            text += lines[i];
        }
    }
    // The first 400 characters.
    size_t at = 0, count = 0;
    // Counts decoded characters but moves on by their length in bytes, so the cut does not fall
    // inside a multi-byte character.
    while (at < text.size() && count < 400) {
        size_t len = 1;
        textutil::decode_utf8_at(text, at, len);
        at += len;
        ++count;
    }
    text.resize(at);
    if (text.empty()) return fmt::format("the {} sidecar exited ({})", role, status.display());
    return fmt::format("the {} sidecar exited ({}): {}", role, status.display(), text);
}

// Takes an ended sidecar out of the registry and keeps its report for launch_failure. The caller
// holds registry_lock, and exit_report can make it hold the lock for up to half a second longer.
void forget_exited(uint16_t default_port) {
    auto& sidecars = registry().sidecars;
    auto it = sidecars.find(default_port);
    if (it == sidecars.end()) return;
    Sidecar sidecar = std::move(it->second);
    sidecars.erase(it);
    // The exit of a departing sidecar is not recorded as a failure.
    if (!sidecar.departing) {
        std::optional<child::ExitStatus> status = sidecar.child.exit_status();
        if (!status) {
            if (auto waited = sidecar.child.try_wait(); waited && *waited) status = **waited;
        }
        if (status) {
            std::string report = exit_report(sidecar.role, *status, *sidecar.tail);
            logging::warn("[mlx] {}", report);
            registry().failures[default_port] = std::move(report);
        }
    }
    write_pidfile();
}

// Stops a running sidecar, but only if it still has this repo and role and is not departing
// already. No failure is stored for it.
bool retire_sidecar(uint16_t default_port, const std::string& repo, const std::string& role) {
    std::lock_guard lock(registry_lock());
    auto& sidecars = registry().sidecars;
    auto it = sidecars.find(default_port);
    if (it == sidecars.end() || it->second.departing || it->second.repo != repo || it->second.role != role)
        return false;
    auto waited = it->second.child.try_wait();
    // One that has already exited stays in the registry, so launch_failure can still collect its
    // exit report.
    if (!waited || *waited) return false;
    Sidecar sidecar = std::move(it->second);
    sidecars.erase(it);
    sidecar.child.kill();
    (void)sidecar.child.wait();
    write_pidfile();
    return true;
}

std::optional<std::string> launch_failure(uint16_t default_port) {
    std::lock_guard lock(registry_lock());
    if (auto entry = registry().sidecars.find(default_port); entry != registry().sidecars.end()) {
        auto& child = entry->second.child;
        bool ended = child.exit_status().has_value();
        if (!ended) {
            auto waited = child.try_wait();
            // A try_wait that fails counts as ended too; forget_exited then drops the entry, and
            // stores a report only if it can get a status.
            ended = !waited || waited->has_value();
        }
        if (ended) forget_exited(default_port);
    }
    auto it = registry().failures.find(default_port);
    if (it == registry().failures.end()) return std::nullopt;
    return it->second;
}

// ---- Reaping the earlier run ---------------------------------------------------

void reap_previous_run(const fs::path& pidfile) {
    auto entries = read_pidfile(pidfile);
    if (!entries) return;
    const pid_t self = ::getpid();
    for (const auto& [key, raw_pid] : *entries) {
        const auto pid = static_cast<pid_t>(raw_pid);
        if (pid == self || !is_stale_server_pid(key, pid)) continue;
        logging::warn("[mlx] reaping a stale server from a previous run ({}, PID {})", key, pid);
        ::kill(pid, SIGTERM);
        bool gone = false;
        // Polls 20 times at 100 ms, so SIGKILL follows after about two seconds. The server is not
        // a child of this process, so it cannot be waited for with waitpid.
        for (int i = 0; i < 20 && !gone; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gone = !child::running(pid);
        }
        if (!gone) ::kill(pid, SIGKILL);
    }
}

void prime_previous_reap() {
    auto path = pidfile_path();
    if (!path) return;
    auto& once = reap_once();
    {
        std::unique_lock lock(once.mutex);
        once.changed.wait(lock, [&] { return once.stage != ReapOnce::Stage::Running; });
        if (once.stage == ReapOnce::Stage::Done) return;
        once.stage = ReapOnce::Stage::Running;
    }
    // Runs with the mutex released; the Running stage alone keeps a second caller from reaping as
    // well.
    reap_previous_run(*path);
    {
        std::lock_guard lock(once.mutex);
        once.stage = ReapOnce::Stage::Done;
    }
    once.changed.notify_all();
}

// ---- Ports ------------------------------------------------------------------------

uint16_t listen_port(uint16_t default_port) {
    auto& r = relocations();
    std::lock_guard lock(r.mutex);
    auto it = r.ports.find(default_port);
    return it == r.ports.end() ? default_port : it->second;
}

void relocate_port(uint16_t default_port, uint16_t port) {
    auto& r = relocations();
    std::lock_guard lock(r.mutex);
    r.ports[default_port] = port;
}

// ---- Quit -----------------------------------------------------------------------------

void kill_all_sidecars() {
    prime_previous_reap();
    // The children are moved out under the lock and stopped without it, so other users of the
    // registry do not wait up to two seconds per child. closed is set in the same locked step that
    // empties the map.
    std::vector<std::pair<uint16_t, child::Child>> taken;
    {
        std::lock_guard lock(registry_lock());
        registry().closed = true;
        for (auto& [port, sidecar] : registry().sidecars) taken.emplace_back(port, std::move(sidecar.child));
        registry().sidecars.clear();
    }
    for (auto& [port, child] : taken) {
        logging::info("[mlx] stopping sidecar on port {} (PID {})", port, child.pid());
        auto waited = child.try_wait();
        if (waited && !*waited) {
            ::kill(child.pid(), SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            for (;;) {
                // After SIGTERM a child has two seconds, checked every 50 ms; then it is killed,
                // and the blocking wait collects its status.
                if (std::chrono::steady_clock::now() >= deadline) {
                    child.kill();
                    (void)child.wait();
                    break;
                }
                auto now = child.try_wait();
                if (!now || *now) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        child.close_handles();
    }
}

void reset_for_tests() {
    {
        std::lock_guard lock(registry_lock());
        registry() = SidecarRegistry{};
    }
    {
        auto& r = relocations();
        std::lock_guard lock(r.mutex);
        r.ports.clear();
    }
    auto& once = reap_once();
    std::unique_lock lock(once.mutex);
    // A reap still running would set Done after the reset, so it is waited out first.
    once.changed.wait(lock, [&] { return once.stage != ReapOnce::Stage::Running; });
    once.stage = ReapOnce::Stage::Unspent;
}

}  // namespace stt::mlx
