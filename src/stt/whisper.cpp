/*
 * Transcribes speech through a whisper-server child process on a loopback port and keeps such a
 * process available. An engine spawns the server under a secret path, probes it until it is ready,
 * and posts each recording as WAV in a multipart form; a dead, stuck or unreachable server is
 * replaced. mutex_ guards the child and stays held through a whole start, while the briefly held
 * live_mutex_ guards the pid and path that other threads need meanwhile. Process-wide records of
 * starts and engines let the quit reach servers that are running or still loading.
 */
#include "stt/whisper.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "auth_internal.h"
#include "jsonutil.h"
#include "logging.h"
#include "platform/companions.h"
#include "stt/sherpa.h"
#include "textunits.h"

namespace stt::whisper {

namespace fs = std::filesystem;

namespace {

std::mutex g_registry_mutex;
ChildRegistry g_registry;

// Servers spawned and not yet ready, so that the quit can stop a start under
// way (a reconcile thread may be waiting for a model to load) instead of
// leaving its server behind; once closed, no server starts.
struct Starts {
    // Guards both fields below and is held across the spawn itself, so `closed` cannot change
    // between the test and the new process.
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;  // spawned, neither ready nor given up yet
    bool closed = false;
};
Starts& starts() {
    static Starts s;
    return s;
}

// Every engine alive, so that the quit can kill their servers without
// taking any engine's lock.
std::mutex g_engines_mutex;
// Allocated once and not freed, so an engine destroyed during static destruction can still remove
// itself.
std::set<const WhisperEngine*>& engines() {
    static auto* all = new std::set<const WhisperEngine*>;
    return *all;
}

std::mutex g_notice_mutex;
std::function<void(std::string_view)> g_stall_notice;

// The callback is copied under the lock and called without it, so it may itself call
// set_stall_notice. It runs on the watcher thread of a request.
void tell_stalled() {
    std::function<void(std::string_view)> notice;
    {
        std::lock_guard lock(g_notice_mutex);
        notice = g_stall_notice;
    }
    if (notice) notice(kStalledNotice);
}

// The name depends on the port alone, so a server must be untracked with the port it was tracked
// under.
std::string registry_name(uint16_t port) { return fmt::format("whisper-{}", port); }

// A fresh secret request path for one server: 128 random bits in hex.
std::string secret_path() {
    std::random_device rd;
    std::string out = "/";
    // Padding keeps the length fixed at 32 digits: a draw of 0x1f becomes "0000001f".
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<uint32_t>(rd()));
    return out;
}

// A path in quoted form, as the log lines show it.
std::string quoted(const fs::path& path) {
    // The replace handler matters for paths that are not valid UTF-8: the default one would throw
    // while a log line is being built.
    return nlohmann::json(path.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool path_exists(const fs::path& path) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// A one-line printable excerpt of a reply body: at most 200 characters,
// control and direction-changing characters as spaces, "…" when cut.
std::string excerpt(std::string_view bytes, bool cut) {
    // Repaired first, because the loop below trusts each lead byte to tell the length of its
    // character.
    std::string text = textunits::lossy_utf8(bytes);
    std::string out;
    size_t count = 0, i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = 0;
        if (len == 1) cp = lead;
        else {
            // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three
            // or four bytes. For C3 A9 the lead gives 3, and 3 shifted by six with 0x29 added is
            // U+00E9.
            cp = lead & (0x7F >> len);
            for (size_t k = 1; k < len && i + k < text.size(); ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (count == 200) {
            cut = true;
            break;
        }
        bool blank = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
                     (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
        if (blank) out += ' ';
        else out.append(text, i, len);
        ++count;
        i += len;
    }
    if (cut) out += "…";
    return out;
}

std::string random_boundary() {
    // One generator per thread, so concurrent requests need no lock here. The parts are not
    // searched for the boundary; its random digits are relied on not to occur in them.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("----kelvor-{:016x}{:016x}", rng(), rng());
}

struct Part {
    std::string name;
    std::string value;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

// Names, file names and types are written unescaped, so they must hold no quotes or line breaks.
// Values are copied byte for byte, which lets the WAV data through unchanged.
std::string multipart_body(const std::string& boundary, const std::vector<Part>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"";
        body += "\r\n";
        if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
        body += "\r\n";
        body += part.value;
        // This line break belongs to the delimiter that follows, not to the value, so binary data
        // does not grow by two bytes.
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// The reply of "/inference": an object with a required string "text".
Result<std::string> parse_response(const std::string& body) {
    auto read = jsonutil::parse(body);
    if (!read) return std::unexpected(Error("Failed to parse whisper-server response", "invalid JSON"));
    const nlohmann::json& json = *read;
    if (!json.is_object()) return std::unexpected(Error("Failed to parse whisper-server response", "not an object"));
    auto it = json.find("text");
    if (it == json.end()) return std::unexpected(Error("Failed to parse whisper-server response", "missing field `text`"));
    if (!it->is_string())
        return std::unexpected(Error("Failed to parse whisper-server response", "`text` is not a string"));
    // An empty text is a valid result; only a missing or non-string one is an error.
    return it->get<std::string>();
}

}  // namespace

void set_child_registry(ChildRegistry registry) {
    std::lock_guard lock(g_registry_mutex);
    g_registry = std::move(registry);
}

void track_server(const std::string& name, pid_t pid) {
    std::function<void(const std::string&, pid_t)> f;
    {
        std::lock_guard lock(g_registry_mutex);
        // Copied so that the callback runs without the lock and may take its time or replace the
        // registry.
        f = g_registry.track;
    }
    if (f) f(name, pid);
}

void untrack_server(const std::string& name, pid_t pid) {
    std::function<void(const std::string&, pid_t)> f;
    {
        std::lock_guard lock(g_registry_mutex);
        f = g_registry.untrack;
    }
    if (f) f(name, pid);
}

// ---- Finding the program ------------------------------------------------------

SearchPlaces SearchPlaces::system() {
    // Only collects where to look; the candidates are tested on disk in find_server, which can
    // therefore be given other places.
    SearchPlaces places;
    if (auto exe = child::current_exe(); exe && exe->has_parent_path()) places.exe_dir = exe->parent_path();
    places.dev_dirs = stt::sherpa::dev_binaries_dirs();
    if (const char* v = std::getenv("WHISPER_CPP_PATH")) places.whisper_cpp_path = v;
    if (const char* v = std::getenv("PATH")) places.path_env = v;
    // Tried last, for an installation whose folder is not on PATH.
    places.well_known = {"/opt/homebrew/bin/whisper-server", "/opt/homebrew/opt/whisper-cpp/bin/whisper-server",
                         "/usr/local/bin/whisper-server"};
    return places;
}

// The first hit wins. A WHISPER_CPP_PATH that is empty or names nothing on disk is passed over
// without an error, and the search goes on with the next place.
Result<fs::path> find_server(const SearchPlaces& places) {
    // A program named in WHISPER_CPP_PATH is the user's explicit choice: it
    // wins over the one shipped beside this program.
    if (places.whisper_cpp_path && !places.whisper_cpp_path->empty() && path_exists(*places.whisper_cpp_path))
        return fs::path(*places.whisper_cpp_path);
    // Shipped with the program: beside it in a build tree, in its
    // companions' folder when installed.
    if (places.exe_dir) {
        if (auto bundled = platform::companions::find(*places.exe_dir, "whisper-server", true)) {
            logging::info("Found bundled whisper-server at {}", quoted(*bundled));
            return *bundled;
        }
    }
    for (const auto& dir : places.dev_dirs) {
        fs::path dev = dir / (std::string("whisper-server-") + stt::sherpa::kTargetTriple);
        if (path_exists(dev)) {
            logging::info("Found dev whisper-server at {}", quoted(dev));
            return dev;
        }
    }
    // Only the server is a server: a "whisper-cli" on PATH transcribes files
    // on its command line and never listens, so it is not looked for.
    if (auto candidate = child::find_on_path("whisper-server", places.path_env)) {
        logging::info("Found system whisper at {}", quoted(*candidate));
        return *candidate;
    }
    for (const auto& known : places.well_known) {
        if (path_exists(known)) {
            logging::info("Found homebrew whisper-server at {}", quoted(known));
            return known;
        }
    }
    return std::unexpected(Error("whisper-server executable not found. The app should bundle it."));
}

// ---- WAV ------------------------------------------------------------------------

std::string encode_wav(std::span<const float> samples) {
    // Two bytes per sample: one second of 16000 samples gives 32000 data bytes and a file of
    // 32044. The samples must already be mono at 16 kHz, since nothing is resampled here.
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + data_bytes);
    // WAV numbers are little-endian; shifting the bytes out gives that order on any host.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    // The RIFF size leaves out its own first eight bytes, hence 36 of the 44 header bytes plus the
    // data.
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);           // PCM
    u16(1);           // mono
    u32(16000);       // sample rate
    u32(16000 * 2);   // byte rate
    u16(2);           // block align
    u16(16);          // bits per sample
    out += "data";
    u32(data_bytes);
    for (float s : samples) {
        // NaN is replaced first because clamp would let it through, and converting it to an
        // integer is undefined. Infinities are clamped like other values out of range.
        float clamped = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
        // 0.5 gives 16383.5 and so 16383; the lowest value is -32767, so -32768 does not occur.
        auto v = static_cast<int16_t>(clamped * 32767.0f);  // truncates toward zero
        u16(static_cast<uint16_t>(v));
    }
    return out;
}

// ---- The engine ----------------------------------------------------------------

WhisperEngine::WhisperEngine(fs::path server_path, fs::path model_path, Timings timings)
    : server_path_(std::move(server_path)), model_path_(std::move(model_path)), timings_(timings) {
    // Registered before the first server is started, so close_servers can already reach one that
    // is still loading.
    std::lock_guard lock(g_engines_mutex);
    engines().insert(this);
}

Result<std::unique_ptr<WhisperEngine>> WhisperEngine::create(const fs::path& model_path) {
    auto server = find_server(SearchPlaces::system());
    if (!server) return std::unexpected(server.error());
    return create_with(*server, model_path);
}

Result<std::unique_ptr<WhisperEngine>> WhisperEngine::create_with(const fs::path& server_path,
                                                                  const fs::path& model_path, Timings timings) {
    std::unique_ptr<WhisperEngine> engine(new WhisperEngine(server_path, model_path, timings));
    {
        // The inner scope ends the lock before a failed engine is destroyed: its destructor takes
        // the same mutex and would otherwise deadlock.
        std::lock_guard lock(engine->mutex_);
        if (auto started = engine->start_server(engine->state_); !started) return std::unexpected(started.error());
    }
    return engine;
}

WhisperEngine::~WhisperEngine() {
    {
        // Removal comes first and waits while close_servers walks the set, so that walk never
        // meets an engine whose destruction has gone further.
        std::lock_guard lock(g_engines_mutex);
        engines().erase(this);
    }
    std::lock_guard lock(mutex_);
    stop_server(state_);
}

std::string WhisperEngine::request_path() const {
    // Changes only when a server becomes ready, so during a restart it is still the path of the
    // previous one.
    std::lock_guard lock(live_mutex_);
    return prefix_;
}

void WhisperEngine::kill_live() const {
    std::lock_guard lock(live_mutex_);
    // The test is vital: kill with -1 would signal every process this user may signal. Only
    // live_mutex_ is taken, so this works while a start holds mutex_; the thread owning the child
    // reaps it.
    if (live_pid_ > 0) ::kill(live_pid_, SIGKILL);
}

bool WhisperEngine::kill_if_live(pid_t pid) const {
    std::lock_guard lock(live_mutex_);
    // The comparison keeps a watcher of an old server from killing its replacement. The number
    // cannot have passed to another process, since poll and forget_live clear it under this lock.
    if (pid <= 0 || live_pid_ != pid) return false;
    ::kill(pid, SIGKILL);
    return true;
}

std::expected<std::optional<child::ExitStatus>, std::string> WhisperEngine::poll(child::Child& child) const {
    // Reaping and clearing the pid happen under one lock: once a child is reaped the system may
    // reuse its number, and a kill in between could hit a stranger. A failed wait clears it too.
    std::lock_guard lock(live_mutex_);
    auto waited = child.try_wait();
    if ((!waited || *waited) && live_pid_ == child.pid()) live_pid_ = -1;
    return waited;
}

void WhisperEngine::forget_live(pid_t pid) const {
    std::lock_guard lock(live_mutex_);
    if (live_pid_ == pid) live_pid_ = -1;
}

std::optional<pid_t> WhisperEngine::server_pid() const {
    // Waits as long as a start or restart is under way, since those hold this mutex throughout.
    std::lock_guard lock(mutex_);
    if (state_.child && !state_.child->exit_status()) return state_.child->pid();
    return std::nullopt;
}

// Needs mutex_ held and no child in `state`. It returns once the server is ready or has been given
// up; after a failure `state` is untouched and the process is cleaned up.
Result<void> WhisperEngine::start_server(ServerState& state) const {
    logging::info("Starting whisper-server: exe={} model={}", quoted(server_path_), quoted(model_path_));
    // The port can be taken by another process before the server binds it, which is why
    // port_holder is asked later.
    auto port = free_port();
    if (!port) return std::unexpected(port.error());

    // Built before the spawn, so a failure here leaves no process to clean up.
    auto probe = http::build_blocking_client(timings_.probe_timeout, true, false);
    if (!probe) return std::unexpected(Error(probe.error()));

    // Each server answers only under a path of its own, made afresh for it:
    // the port is open to every local user and the server allows every web
    // origin, and it would load any model file a request names.
    const std::string prefix = secret_path();
    Starts& under_way = starts();
    child::Child child;
    {
        // Held from the test of `closed` until the pid is live. Either the quit comes first and
        // nothing is spawned, or it comes later and finds the pid to kill.
        std::lock_guard lock(under_way.mutex);
        if (under_way.closed) return std::unexpected(Error("the app is quitting — not starting whisper-server"));
        auto spawned = child::Child::spawn(server_path_, {"-m", model_path_.string(), "--port", std::to_string(*port),
                                                          "--host", "127.0.0.1", "-t", "4", "--request-path", prefix});
        if (!spawned) return std::unexpected(Error("Failed to spawn whisper-server", spawned.error()));
        child = std::move(*spawned);
        ++under_way.count;
        // Known as live before the quit can close the starts: its kill reaches it.
        std::lock_guard live(live_mutex_);
        live_pid_ = child.pid();
    }
    const pid_t pid = child.pid();
    // Has to run exactly once for each counted start; both `fail` and `succeed` end with it. A
    // missed call would keep stop_starting_servers waiting for its full limit.
    auto settled = [&] {
        std::lock_guard lock(under_way.mutex);
        --under_way.count;
        under_way.changed.notify_all();
    };
    logging::info("whisper-server spawned (PID {}), waiting for it to load the model...", pid);
    const std::string name = registry_name(*port);
    track_server(name, pid);

    // The pid is forgotten before the child is reaped, so no other thread signals a freed number.
    // The count drops last, so whoever waits for zero finds the server reaped and untracked.
    auto fail = [&](Error error, bool kill) -> Result<void> {
        forget_live(pid);
        if (kill) {
            child.kill();
            (void)child.wait();
        }
        untrack_server(name, pid);
        child.close_handles();
        settled();
        return std::unexpected(std::move(error));
    };
    auto succeed = [&]() -> Result<void> {
        logging::info("whisper-server is ready and listening on port {}", *port);
        state.child = std::move(child);
        {
            // Path and port change under one lock, so target_now cannot pair the new port with the
            // old path.
            std::lock_guard live(live_mutex_);
            prefix_ = prefix;
            port_.store(*port);
        }
        settled();
        return {};
    };
    auto quitting = [&] {
        std::lock_guard lock(under_way.mutex);
        return under_way.closed;
    };

    const std::string base = fmt::format("http://127.0.0.1:{}{}", *port, prefix);
    // No value means that no reply came at all; an HTTP error still yields its status.
    auto get_status = [&](const std::string& path) -> std::optional<int> {
        auto reply = probe->get(base + path);
        if (!reply) return std::nullopt;
        return reply->status;
    };

    const auto deadline = std::chrono::steady_clock::now() + timings_.start_limit;
    for (;;) {
        // Tested once a round, so the probes and the pause of the last round can carry a start
        // somewhat past its limit.
        if (std::chrono::steady_clock::now() > deadline)
            return fail(Error(fmt::format("whisper-server failed to start within {}s",
                                          std::chrono::duration_cast<std::chrono::seconds>(timings_.start_limit).count())),
                        true);
        auto waited = poll(child);
        if (!waited) return fail(Error(fmt::format("Failed to check whisper-server status: {}", waited.error())), true);
        // Comes before the exit status is looked at: a server killed by close_servers would
        // otherwise be reported as one that exited early.
        if (quitting()) return fail(Error("the app is quitting — whisper-server start abandoned"), true);
        // No kill here, because poll has already reaped the process.
        if (*waited)
            return fail(Error(fmt::format("whisper-server exited early with status: {}", (*waited)->display())), false);

        enum class Probe { NotReady, Ready, OtherPage } result = Probe::NotReady;
        if (auto root = probe->get(base + "/")) {
            // A root page that fails says nothing about what is listening, so only a good /health
            // makes the server ready.
            if (!is_2xx(root->status)) {
                auto health = get_status("/health");
                result = health && is_2xx(*health) ? Probe::Ready : Probe::NotReady;
            } else {
                std::string_view body = root->body;
                // The title is looked for in the first 64 KiB only, which bounds the work when
                // something else answers with a large page.
                if (body.size() > 65536) body = body.substr(0, 65536);
                if (textunits::lossy_utf8(body).find("<title>Whisper.cpp Server</title>") != std::string::npos) {
                    auto health = get_status("/health");
                    // The title has already identified the server, so a 404 just means it has no
                    // /health route. A 503 or no answer keeps it NotReady, and the next round asks
                    // again.
                    result = health && (*health == 404 || is_2xx(*health)) ? Probe::Ready : Probe::NotReady;
                } else {
                    result = Probe::OtherPage;
                }
            }
        }

        if (result != Probe::NotReady) {
            // An answer does not prove that the child gave it, since another process may hold the
            // port. Sending recordings waits until the holder is known to be this child.
            auto holder = port_holder(child, *port);
            if (!holder) return fail(holder.error(), true);
            if (*holder == PortHolder::Stranger)
                return fail(Error(result == Probe::Ready
                                      ? fmt::format("port {} is held by a process that is not this engine's server", *port)
                                      : fmt::format("port {} is answered by something other than whisper-server", *port)),
                            true);
            // A holder that is neither Stranger nor Ours decides nothing, and the loop goes round
            // again.
            if (*holder == PortHolder::Ours) {
                if (result == Probe::Ready) return succeed();
                // An unfamiliar root page from the engine's own child is accepted when /health
                // succeeds; here a 404 is not enough, as no title vouches for the server.
                auto health = get_status("/health");
                if (health && is_2xx(*health)) return succeed();
            }
        }
        std::unique_lock lock(under_way.mutex);
        // A pause that the quit can cut short: closing the starts wakes it, and the next round
        // abandons the server.
        under_way.changed.wait_for(lock, timings_.poll, [&] { return under_way.closed; });
    }
}

// Starts are closed before the kills, so no server can appear behind the walk. The call does not
// wait for the killed processes to be reaped.
void close_servers() {
    Starts& under_way = starts();
    {
        std::lock_guard lock(under_way.mutex);
        under_way.closed = true;
        // Each start notices between two readiness probes, then reaps and
        // untracks its server.
        under_way.changed.notify_all();
    }
    // Holding this keeps each engine in the set alive during the walk, because a destructor must
    // take it to remove its engine.
    std::lock_guard lock(g_engines_mutex);
    for (const WhisperEngine* engine : engines()) engine->kill_live();
}

void stop_starting_servers(std::chrono::milliseconds limit) {
    close_servers();
    Starts& under_way = starts();
    std::unique_lock lock(under_way.mutex);
    // Waits only for starts under way, not for servers that were ready, and returns after `limit`
    // even if some starts remain.
    under_way.changed.wait_for(lock, limit, [&] { return under_way.count == 0; });
}

void set_stall_notice(std::function<void(std::string_view)> notice) {
    std::lock_guard lock(g_notice_mutex);
    g_stall_notice = std::move(notice);
}

void reopen_server_starts_for_tests() {
    std::lock_guard lock(starts().mutex);
    starts().closed = false;
}

// Needs mutex_ held. Without a child it does nothing, so it may be called again after a stop or a
// failed start.
void WhisperEngine::stop_server(ServerState& state) const {
    if (!state.child) return;
    child::Child child = std::move(*state.child);
    state.child.reset();
    logging::info("Stopping whisper-server (PID {})...", child.pid());
    forget_live(child.pid());
    child.kill();
    (void)child.wait();
    // port_ still holds the stopped server's port here, so this must come before the next start
    // stores a new one.
    untrack_server(registry_name(port_.load()), child.pid());
    child.close_handles();
}

Result<uint16_t> WhisperEngine::restart_server(uint16_t failed_port) const {
    std::lock_guard lock(mutex_);
    // Keeps two failed requests from restarting twice. If both fail on port 5001 and the first
    // moves the server to 5002, the second still passes 5001, sees a live server on another port
    // and takes 5002.
    if (port_.load() != failed_port && state_.child && !state_.child->exit_status()) {
        auto waited = poll(*state_.child);
        if (waited && !*waited) return port_.load();
    }
    logging::info("[whisper] restarting whisper-server (zombie/unresponsive)");
    stop_server(state_);
    if (auto started = start_server(state_); !started) return std::unexpected(started.error());
    return port_.load();
}

Result<TranscriptionResult> WhisperEngine::transcribe(std::span<const float> samples, const std::string& language,
                                                      const StyleContext& style) const {
    return transcribe_within(samples, language, style, timings_.inference_timeout);
}

Result<TranscriptionResult> WhisperEngine::transcribe_within(std::span<const float> samples,
                                                             const std::string& language, const StyleContext& style,
                                                             std::chrono::seconds limit) const {
    {
        // Held only while a server is checked or started. The upload runs without it, so several
        // requests can be in flight and one of them may restart the server under the others.
        std::lock_guard lock(mutex_);
        if (!state_.child) {
            if (auto started = start_server(state_); !started) return std::unexpected(started.error());
        } else {
            bool dead = state_.child->exit_status().has_value();
            if (!dead) {
                auto waited = poll(*state_.child);
                // A failed check counts as dead too, as the state of that process is no longer
                // known.
                dead = !waited || waited->has_value();
            }
            if (dead) {
                logging::warn("whisper-server died, restarting...");
                const pid_t dead_pid = state_.child->pid();
                forget_live(dead_pid);
                state_.child->close_handles();
                state_.child.reset();
                untrack_server(registry_name(port_.load()), dead_pid);
                if (auto started = start_server(state_); !started) return std::unexpected(started.error());
            }
        }
    }
    // Encoded once, outside the lock, and used again by each attempt below.
    const std::string wav = encode_wav(samples);

    // The limit applies to each send, not to the whole call: one with the prompt, one without and
    // one after a respawn can each use it up.
    auto client = http::build_blocking_client(limit, true, false);
    if (!client) return std::unexpected(Error(client.error()));

    // Where the server of a port is reached, and which process it is.
    struct Target {
        uint16_t port = 0;
        std::string prefix;
        pid_t pid = -1;
    };
    auto target_now = [&]() {
        std::lock_guard lock(live_mutex_);
        return Target{port_.load(), prefix_, live_pid_};
    };
    Target target = target_now();
    // Kept apart from `target`, which changes after a respawn: restart_server has to know which
    // server failed.
    const uint16_t port = target.port;

    // `with_prompt` may be true only when style.stt_prompt is set, since it is dereferenced here.
    // For "auto" the language part is left out altogether.
    auto request_for = [&](const Target& to, bool with_prompt) {
        std::vector<Part> parts;
        parts.push_back({"file", wav, "input.wav", "audio/wav"});
        parts.push_back({"response_format", "json", std::nullopt, std::nullopt});
        parts.push_back({"temperature", "0", std::nullopt, std::nullopt});
        if (language != "auto") parts.push_back({"language", language, std::nullopt, std::nullopt});
        if (with_prompt) parts.push_back({"prompt", *style.stt_prompt, std::nullopt, std::nullopt});
        const std::string boundary = random_boundary();
        http::Request request;
        request.method = "POST";
        request.url = fmt::format("http://127.0.0.1:{}{}/inference", to.port, to.prefix);
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        request.body = multipart_body(boundary, parts);
        return request;
    };

    auto read_reply = [&](const http::Response& reply) -> Result<TranscriptionResult> {
        if (is_2xx(reply.status)) {
            auto text = parse_response(reply.body);
            if (!text) return std::unexpected(text.error());
            return TranscriptionResult{std::string(auth::internal::trim_unicode(*text)), std::nullopt, std::nullopt};
        }
        std::string_view body = reply.body;
        bool cut = body.size() > 4096;
        if (cut) body = body.substr(0, 4096);
        return std::unexpected(Error(fmt::format("whisper-server returned {} {}: {}", reply.status,
                                                 http::reason_phrase(reply.status), excerpt(body, cut))));
    };

    // Sends one request while a watcher asks the server's health each time
    // it has waited `stall_check`: a server that answers neither is stuck, so
    // it is killed (the request then fails at once instead of at its limit)
    // and the user is told that it is being started again.
    bool stalled = false;
    auto send = [&](const Target& to, bool with_prompt) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        auto watch = [&] {
            // The watcher's client has the short probe timeout, not the long limit of the request.
            // If it cannot be built, the server counts as answering and is never killed from here.
            auto probe = http::build_blocking_client(timings_.probe_timeout, true, false);
            std::unique_lock lock(m);
            while (!cv.wait_for(lock, timings_.stall_check, [&] { return done; })) {
                // Released during the probe, so the sender can mark the request as done meanwhile;
                // the test after locking again then spares the server.
                lock.unlock();
                bool answered = true;
                if (probe) answered = probe->get(fmt::format("http://127.0.0.1:{}{}/health", to.port, to.prefix)).has_value();
                lock.lock();
                if (done) return;
                // Any HTTP status counts as an answer, so a busy server that still replies to
                // /health is left to work.
                if (answered) continue;
                // False when the server has already been reaped or replaced; then there is neither
                // a notice nor a stall to record.
                if (kill_if_live(to.pid)) {
                    logging::warn("[whisper] whisper-server (PID {}) stopped answering — restarting it", to.pid);
                    stalled = true;
                    tell_stalled();
                }
                return;
            }
        };
        std::optional<std::thread> watcher;
        // Starting a thread can throw when resources run out. The request then goes ahead
        // unwatched.
        try {
            watcher.emplace(watch);
        } catch (const std::system_error& e) {
            logging::warn("[whisper] no watcher for this request ({}): it waits for its time limit", e.what());
        }
        auto reply = client->send(request_for(to, with_prompt));
        {
            std::lock_guard lock(m);
            // Set under the lock, so the watcher cannot miss it between testing the flag and going
            // to sleep.
            done = true;
        }
        cv.notify_all();
        // The watcher uses locals of this call by reference, so it must end before they do. The
        // join also makes `stalled` readable here without a lock.
        if (watcher) watcher->join();
        return reply;
    };

    if (style.stt_prompt) {
        auto reply = send(target, true);
        // A server killed as stuck under this request is replaced below, and
        // the request sent again (without the prompt).
        if (!reply && !stalled) return std::unexpected(Error("Failed to send audio to whisper-server", reply.error().message));
        // A 2xx reply is final even if its body cannot be parsed: the error is returned and no
        // second attempt follows.
        if (reply && is_2xx(reply->status)) return read_reply(*reply);
        if (reply) logging::warn("[whisper] /inference with prompt failed ({} {}) — retrying without", reply->status,
                      http::reason_phrase(reply->status));
    }

    // Also reached after a stall, with `target` still naming the killed server; that send fails
    // and leads into the respawn.
    auto reply = send(target, false);
    if (!reply) {
        logging::warn("[whisper] send failed ({}) — respawning the server and retrying", reply.error().message);
        // Given the port of the first attempt, so a server that another request has already
        // replaced is used as it is.
        auto new_port = restart_server(port);
        if (!new_port) return std::unexpected(new_port.error());
        target = target_now();
        target.port = *new_port;
        reply = send(target, false);
        // One respawn for each call; a second failure to get a reply goes to the caller.
        if (!reply)
            return std::unexpected(Error("Failed to send audio to whisper-server (after respawn)", reply.error().message));
    }
    // A status outside 2xx becomes an error without a respawn, since a server that replies is
    // neither dead nor stuck.
    return read_reply(*reply);
}

}  // namespace stt::whisper
