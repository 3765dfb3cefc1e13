// Launching a role sidecar: the interpreter and the script, one launch per
// port at a time, reuse and replacement, moving past a port someone else
// holds, the child's environment and output, and the waits of an unload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "config.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "platform/companions.h"
#include "stt/mlx.h"
#include "stt/whisper.h"
#include "textunits.h"
#include "textutil.h"

namespace stt::mlx {

namespace fs = std::filesystem;

namespace {

// Whether this program was built for development (set for this file by the
// build in Debug trees).
#ifdef KELVOR_DEVELOPMENT_BUILD
constexpr bool kDevelopmentBuild = true;
#else
constexpr bool kDevelopmentBuild = false;
#endif

// The folder of the development sources the working-folder candidates use.
constexpr const char* kDevSourceFolder = "sidecar";
constexpr const char* kScriptName = "mlx_stt_server.py";
// How long an interpreter may take to import the package before it is skipped.
constexpr auto kProbeLimit = std::chrono::seconds(20);

// Guards g_timings. timings() hands out a copy, so readers keep no lock and a change by
// set_timings_for_tests takes effect at their next call.
std::mutex g_timings_mutex;
Timings g_timings;

// What the launch now running on a port is for. A second caller compares both fields: the same
// pair means its wish is already being carried out, another pair means it has to wait.
struct SpawnClaim {
    std::string repo;
    std::string role;
};

// The claims have a mutex apart from the registry lock, so a launch can keep its claim through
// slow steps such as the interpreter probe or a health request while the registry stays usable.
// Keys are default ports, not relocated ones.
struct SpawnClaimTable {
    std::mutex mutex;
    std::condition_variable released;
    std::map<uint16_t, SpawnClaim> claims;
};

SpawnClaimTable& claim_table() {
    static SpawnClaimTable t;
    return t;
}

// Releases a port's claim when the launch ends, whichever way.
class ClaimGuard {
public:
    // Takes over a claim that is already in the table; it inserts nothing itself. It must be built
    // only by the caller that added the entry, or it would release another launch's claim.
    explicit ClaimGuard(uint16_t port) : port_(port) {}
    ~ClaimGuard() {
        auto& table = claim_table();
        {
            std::lock_guard lock(table.mutex);
            table.claims.erase(port_);
        }
        // Waiters may want different ports, so all of them are woken and each looks up its own
        // port again. The mutex is already released here, so they can take it at once.
        table.released.notify_all();
    }
    // A copy would erase the port's entry a second time, by then perhaps the claim of a later
    // launch.
    ClaimGuard(const ClaimGuard&) = delete;
    ClaimGuard& operator=(const ClaimGuard&) = delete;

private:
    uint16_t port_;
};

// The error_code form does not throw on a file system error; such a path simply counts as absent.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A variable that is set but empty comes back as an empty string, not as nullopt, so callers for
// whom the two are alike must test for it.
std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

// GET /health of our sidecar with the short launch timeout.
std::expected<http::Response, std::string> health_check(const Endpoint& at) {
    auto client = http::build_blocking_client(timings().health_timeout, true, false);
    if (!client) return std::unexpected(client.error());
    auto reply = ask_health(*client, at);
    if (!reply) return std::unexpected(reply.error().with_causes());
    return std::move(*reply);
}

// Whether a TCP listener can be bound on 127.0.0.1:port right now.
bool port_is_free(uint16_t port) {
    // Close-on-exec keeps a child started by another thread at this moment from inheriting the
    // test socket and holding the port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be tested; the port then counts as taken and the launch looks
    // for another.
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return bound;
}

// Whether the entry's child has exited (the cached status, else a
// non-blocking wait); a failed wait counts as exited.
bool has_exited(Sidecar& sidecar) {
    if (sidecar.child.exit_status()) return true;
    auto waited = sidecar.child.try_wait();
    return !waited || waited->has_value();
}

// Runs on a detached thread and owns fd, which it closes at the end. Bytes after the last newline
// stay in pending until the next read: the chunks "ab\ncd" and "e\n" give the lines "ab" and
// "cde". Role and tail come by value because the thread outlives its starter.
void read_lines(int fd, bool is_error, std::string role, std::shared_ptr<OutputTail> tail) {
    std::string pending;
    char buffer[8192];
    auto emit = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line that is not UTF-8 ends the reading altogether: the false return clears going,
        // both loops stop and the pipe is closed.
        if (!textunits::is_utf8(line)) return false;
        if (is_error) logging::warn("[mlx:{}] {}", role, line);
        else logging::info("[mlx:{}] {}", role, line);
        tail->push(std::move(line), is_error);
        return true;
    };
    bool going = true;
    while (going) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read without any data being lost, so it is repeated; end of
        // file and other errors leave the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl; going && (nl = pending.find('\n')) != std::string::npos;) {
            going = emit(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    // Output that ends without a newline still counts as a line, unless a refused line has already
    // stopped the reading.
    if (going && !pending.empty()) emit(std::move(pending));
    ::close(fd);
    // Matches the reader_started call in drain_output. It comes after the last push, so whoever
    // waits for the readers then finds the complete tail.
    tail->reader_done();
}

}  // namespace

Timings timings() {
    std::lock_guard lock(g_timings_mutex);
    return g_timings;
}

void set_timings_for_tests(const Timings& t) {
    std::lock_guard lock(g_timings_mutex);
    g_timings = t;
}

// ---- Finding the interpreter and the script -----------------------------------

SearchPlaces SearchPlaces::system() {
    SearchPlaces places;
    // When the program's own path is unknown, exe_dir stays unset and the candidates relative to
    // it are left out.
    if (auto exe = child::current_exe(); exe && exe->has_parent_path()) places.exe_dir = exe->parent_path();
    places.development = kDevelopmentBuild;
    places.path_env = env("PATH");
    // An empty HOME is treated as unset; it would otherwise turn the pyenv candidate into a path
    // relative to the working folder.
    if (auto home = env("HOME"); home && !home->empty()) places.home = fs::path(*home);
    return places;
}

// The order is the preference, since find_python takes the first that passes its probe. Entries
// may be missing from the disk or name the same interpreter twice; sorting that out is left to
// find_python.
std::vector<fs::path> python_candidates(const SearchPlaces& places) {
    std::vector<fs::path> out;
    if (places.exe_dir) out.push_back(*places.exe_dir / "../Resources/python-runtime/bin/python3");
    // These paths are relative and so depend on the folder the program was started from, which is
    // why only development builds list them.
    if (places.development) {
        out.emplace_back("python-runtime/bin/python3");
        out.push_back(fs::path(kDevSourceFolder) / "python-runtime/bin/python3");
    }
    if (auto on_path = child::find_on_path("python3", places.path_env)) out.push_back(std::move(*on_path));
    if (places.home) out.push_back(*places.home / ".pyenv/shims/python3");
    // The fixed places are tried even when PATH does not name their folders.
    out.emplace_back("/opt/homebrew/bin/python3");
    out.emplace_back("/usr/bin/python3");
    return out;
}

// Also in order of preference, but here existence alone decides: find_sidecar_script returns the
// first path that is there.
std::vector<fs::path> script_candidates(const SearchPlaces& places) {
    std::vector<fs::path> out;
    if (places.exe_dir) {
        out.push_back(*places.exe_dir / "../Resources/_up_/sidecar" / kScriptName);
        out.push_back(*places.exe_dir / "../Resources/sidecar" / kScriptName);
        out.push_back(*places.exe_dir / "../Resources" / kScriptName);
        // Beside the program in a build tree, in its companions' folder
        // when installed.
        for (const auto& folder : platform::companions::folders_for(*places.exe_dir))
            out.push_back(folder / kScriptName);
    }
    if (places.development) {
        out.push_back(fs::path(kDevSourceFolder) / kScriptName);
        out.push_back(fs::path("..") / kDevSourceFolder / kScriptName);
    }
    return out;
}

// Blocks while it probes, one candidate after another, and keeps no result. With the five
// candidates of a non-development build all hanging, the limit of 20 s each adds up to about 100
// s, so call it with no lock held that others need.
std::optional<fs::path> find_python() {
    // One interpreter reached by two candidates (PATH's python3 is often
    // /usr/bin/python3 itself) is asked once.
    std::set<fs::path> asked;
    for (const auto& candidate : python_candidates(SearchPlaces::system())) {
        if (!path_exists(candidate)) continue;
        std::error_code real_ec;
        const fs::path real = fs::canonical(candidate, real_ec);
        // Links are resolved for the comparison only. If resolving fails, the candidate is probed
        // anyway rather than dropped.
        if (!real_ec && !asked.insert(real).second) continue;
        // The probe imports from the interpreter's own installation alone:
        // isolated (no working folder, script folder, PYTHON* variables or
        // user site on the import path) and started in "/", so that an
        // mlx_audio.py in whichever folder the program was started from is
        // never run by it.
        std::error_code ec;
        // The child starts in "/", where a relative development candidate would no longer be
        // found, so the path is made absolute first.
        const fs::path program = fs::absolute(candidate, ec);
        if (ec) continue;
        child::SpawnOptions quiet;  // output and errors discarded
        quiet.cwd = fs::path("/");
        auto probe = child::Child::spawn(program, {"-I", "-c", "import mlx_audio"}, quiet);
        if (!probe) continue;
        // A candidate that hangs in its import is cut off.
        const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
        // Stays empty when the wait fails or the probe is cut off; both then count as a failed
        // import and the next candidate gets its turn.
        std::optional<child::ExitStatus> status;
        while (true) {
            auto waited = probe->try_wait();
            if (!waited) break;
            if (*waited) {
                status = **waited;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                probe->stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (status && status->success()) {
            logging::info("Found MLX-capable python3 at \"{}\"", candidate.string());
            // Returned as listed, so a development candidate stays relative; spawn_sidecar sets no
            // working folder for the child it starts from it.
            return candidate;
        }
    }
    return std::nullopt;
}

// Falls back to the working folder when there is no settings folder. If that cannot be read
// either, dir is empty and the result is the bare relative name.
fs::path profile_path() {
    fs::path dir;
    if (auto settings = config::app_config_dir()) {
        dir = *settings;
    } else {
        std::error_code ec;
        dir = fs::current_path(ec);
    }
    return dir / "profile.txt";
}

std::optional<fs::path> find_sidecar_script() {
    for (const auto& candidate : script_candidates(SearchPlaces::system()))
        if (path_exists(candidate)) return candidate;
    return std::nullopt;
}

namespace {

// The once-per-process answer of sidecars_available. The probe runs with
// no lock held: the lock guards the answer alone, so that a question that
// must not wait (sidecars_available_known) never waits for an interpreter.
struct Availability {
    std::mutex mutex;
    std::condition_variable answered;
    // Empty means not known yet, which is different from a known false. Once set it stays until
    // the tests' reset.
    std::optional<bool> answer;
    bool probing = false;
    uint64_t epoch = 0;  // bumped by the tests' reset; a stale probe's answer is dropped
};

Availability& availability() {
    static Availability a;
    return a;
}

bool probe_sidecars() {
    // The script is looked for only after an interpreter has passed, so a machine without one gets
    // its answer from the first half alone.
    const bool found = find_python().has_value() && find_sidecar_script().has_value();
    if (!found) logging::debug("[mlx] no python3 with mlx-audio here \u2014 the sidecars will not run");
    return found;
}

// Runs the probe on this thread unless one runs already; the caller holds
// `lock` and gets it back.
void probe_under(std::unique_lock<std::mutex>& lock) {
    auto& a = availability();
    // Set before the lock is released, so a caller arriving during the probe waits for this one
    // instead of starting a second.
    a.probing = true;
    // Remembers which round the probe belongs to. If it starts at epoch 0 and a reset makes that
    // 1, the comparison afterwards fails and neither field is touched, as both may by then belong
    // to a newer probe.
    const uint64_t epoch = a.epoch;
    lock.unlock();
    bool found = false;
    try {
        found = probe_sidecars();
    } catch (...) {
        // The caller expects its lock back on this path too. Clearing probing and waking the
        // waiters lets one of them try again; otherwise they would sleep on a probe that no longer
        // exists.
        lock.lock();
        if (a.epoch == epoch) a.probing = false;
        a.answered.notify_all();
        throw;
    }
    lock.lock();
    if (a.epoch == epoch) {
        a.answer = found;
        a.probing = false;
    }
    a.answered.notify_all();
}

}  // namespace

// Waits as long as the probe takes, on this thread or another. The loop also covers a reset in
// between: the dropped answer leaves the optional empty, and the next round probes again or waits.
bool sidecars_available() {
    auto& a = availability();
    std::unique_lock lock(a.mutex);
    while (!a.answer) {
        if (!a.probing) {
            probe_under(lock);
            continue;
        }
        a.answered.wait(lock);
    }
    return *a.answer;
}

std::optional<bool> sidecars_available_known() {
    auto& a = availability();
    std::lock_guard lock(a.mutex);
    // While a probe is running the answer is still empty, so this returns nullopt in that case and
    // the value once there is one.
    if (a.answer || a.probing) return a.answer;
    // Nobody has asked yet: the question starts on a thread of its own.
    a.probing = true;
    const uint64_t epoch = a.epoch;
    // The thread captures the epoch alone and reaches the shared state through availability(), so
    // nothing on this stack has to outlive the call. Its result is stored only once this function
    // has let go of the lock.
    std::thread([epoch] {
        const bool found = probe_sidecars();
        auto& av = availability();
        std::lock_guard done(av.mutex);
        if (av.epoch == epoch) {
            av.answer = found;
            av.probing = false;
        }
        av.answered.notify_all();
    }).detach();
    return std::nullopt;
}

// A probe already running is not stopped; the raised epoch makes it drop its answer. Threads
// waiting in sidecars_available wake, find probing false, and one of them starts a new probe.
void forget_sidecars_available_for_tests() {
    auto& a = availability();
    std::lock_guard lock(a.mutex);
    ++a.epoch;
    a.answer.reset();
    a.probing = false;
    a.answered.notify_all();
}

// ---- The child's environment and output ------------------------------------------

std::vector<std::pair<std::string, std::string>> loopback_proxy_env(const std::optional<std::string>& upper,
                                                                    const std::optional<std::string>& lower) {
    const std::string start = upper ? *upper : lower ? *lower : std::string();
    std::vector<std::string> entries;
    std::string_view rest = start;
    while (true) {
        auto comma = rest.find(',');
        auto entry = textutil::trim_white_space(rest.substr(0, comma));
        // Empty pieces are dropped, so "a,,b" gives two entries and an empty value gives none.
        if (!entry.empty()) entries.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    auto ascii_equal = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    bool has_localhost = false, has_v4 = false, has_v6 = false;
    for (const auto& e : entries) {
        has_localhost = has_localhost || ascii_equal(e, "localhost");
        has_v4 = has_v4 || e == "127.0.0.1";
        has_v6 = has_v6 || e == "::1";
    }
    if (!has_localhost) entries.emplace_back("localhost");
    if (!has_v4) entries.emplace_back("127.0.0.1");
    if (!has_v6) entries.emplace_back("::1");
    std::string joined;
    for (const auto& e : entries) {
        if (!joined.empty()) joined += ',';
        joined += e;
    }
    // Programs differ in which spelling they read, so both are set to the same list.
    return {{"NO_PROXY", joined}, {"no_proxy", joined}};
}

void direct_to_loopback(child::SpawnOptions& options) {
    // The values come from this program's own environment, so the user's exceptions are kept and
    // the loopback names are added to them. Without those, a proxy setting could catch the child's
    // requests to this machine.
    for (auto& pair : loopback_proxy_env(env("NO_PROXY"), env("no_proxy"))) options.env.push_back(std::move(pair));
}

// Takes over both descriptors; a negative one means there is no such pipe. The pipes have to be
// emptied for as long as the child runs, since it would block on writing once one is full.
void drain_output(int out_fd, int err_fd, const std::string& role, std::shared_ptr<OutputTail> tail) {
    // Counted before the readers start: an exit report built at once still
    // waits for them.
    if (out_fd >= 0) {
        tail->reader_started();
        std::thread(read_lines, out_fd, false, role, tail).detach();
    }
    if (err_fd >= 0) {
        tail->reader_started();
        std::thread(read_lines, err_fd, true, role, tail).detach();
    }
}

std::string new_token() {
    unsigned char bytes[32];
    // A failure ends in a panic rather than in a token made from unfilled bytes.
    if (RAND_bytes(bytes, sizeof bytes) != 1) logging::panic("the system's random source gave no bytes for a sidecar");
    // Two digits per byte, with leading zeros kept (10 becomes "0a"), so the 32 bytes give 64
    // characters.
    return fmt::format("{:02x}", fmt::join(bytes, ""));
}

// ---- Health and endpoints ---------------------------------------------------------------------

MlxHealth MlxHealth::parse(std::string_view body) {
    // Lenient on purpose of comparison: a body that is not a JSON object, or a field that is
    // absent or no string, leaves the default value, and health_serves then judges it.
    MlxHealth health;
    if (auto json = jsonutil::parse(body); json && json->is_object()) {
        if (auto it = json->find("model"); it != json->end() && it->is_string()) health.model = it->get<std::string>();
        if (auto it = json->find("role"); it != json->end() && it->is_string()) health.role = it->get<std::string>();
    }
    return health;
}

bool health_serves(int status, std::string_view body, const std::string& repo, const std::string& role) {
    if (status < 200 || status > 299) return false;
    const MlxHealth health = MlxHealth::parse(body);
    // A clean-up sidecar is expected to report an empty model, so its repo is not compared:
    // {"role":"cleanup","model":""} passes for whichever repo was asked. The other roles must name
    // exactly the repo wanted.
    return health.role == role && health.model == (role == "cleanup" ? std::string() : repo);
}

std::string Endpoint::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }

std::pair<std::string, std::string> Endpoint::auth_header() const { return {kTokenHeader, "Bearer " + token}; }

// Callers pass the default port, the registry's key; the result carries the port really listened
// on. Port and token are copied under the lock, so the endpoint can be used after it is released,
// though the sidecar may have been replaced by then. A departing sidecar still gives one.
std::optional<Endpoint> endpoint(uint16_t default_port) {
    std::lock_guard lock(registry_lock());
    auto it = registry().sidecars.find(default_port);
    if (it == registry().sidecars.end()) return std::nullopt;
    return Endpoint{listen_port(default_port), it->second.token};
}

// Sends the token along with the request. Without a timeout argument the request's own setting is
// left untouched.
std::expected<http::Response, http::Error> ask_health(const http::Client& client, const Endpoint& at,
                                                      std::optional<std::chrono::milliseconds> timeout) {
    http::Request request;
    request.url = at.url("/health");
    request.headers.push_back(at.auth_header());
    if (timeout) request.timeout = *timeout;
    return client.send(request);
}

// A weaker question than health_serves: any 2xx reply will do, whatever model or role it reports.
// The registry lock is already released when the request goes out.
bool answers_health(const http::Client& client, uint16_t default_port) {
    const auto at = endpoint(default_port);
    if (!at) return false;
    auto reply = ask_health(client, *at);
    return reply && reply->status >= 200 && reply->status <= 299;
}

// ---- Launching -----------------------------------------------------------------------

std::expected<void, std::string> spawn_sidecar(const std::string& repo, const std::string& role, uint16_t port) {
    // 1-2. One launch per port at a time.
    const auto claim_deadline = std::chrono::steady_clock::now() + timings().claim_wait;
    {
        auto& table = claim_table();
        std::unique_lock lock(table.mutex);
        while (true) {
            auto it = table.claims.find(port);
            if (it == table.claims.end()) {
                table.claims.emplace(port, SpawnClaim{repo, role});
                break;
            }
            // Success here means that the same launch is under way, not that it has finished or
            // will succeed.
            if (it->second.repo == repo && it->second.role == role) return {};
            if (std::chrono::steady_clock::now() >= claim_deadline)
                return std::unexpected(fmt::format("port {} is still claimed by a spawn for another model after {}s",
                                                   port, timings().claim_wait.count() / 1000));
            // Wakes on any release, even of another port, so the loop looks the port up again each
            // time; the table may have changed while the mutex was free.
            table.released.wait_until(lock, claim_deadline);
        }
    }
    // From here on each return, errors included, gives the port back to the waiters.
    ClaimGuard claim(port);

    // 3. The port's registered sidecar.
    bool reuse = false;
    prime_previous_reap();
    {
        std::unique_lock lock(registry_lock());
        auto& sidecars = registry().sidecars;
        auto it = sidecars.find(port);
        if (it != sidecars.end()) {
            Sidecar& current = it->second;
            const bool exited = has_exited(current);
            if (exited) {
                forget_exited(port);
            } else if (current.departing) {
                // wait_out_departing takes the registry lock itself, so it has to be released
                // first. Neither the iterator nor the reference may be used after that; reuse
                // stays false and a new launch follows.
                lock.unlock();
                wait_out_departing(port);
            } else if (current.repo != repo || current.role != role) {
                logging::info("[mlx] {} sidecar on port {} serves {} \u2014 replacing it with {}", current.role, port,
                              current.repo, repo);
                // Moved out because erasing the entry would end the reference. The old child is
                // killed and waited for before going on, so that it no longer holds the port when
                // the bind test is made.
                Sidecar old = std::move(current);
                sidecars.erase(it);
                old.child.kill();
                (void)old.child.wait();
                write_pidfile();
            } else {
                // Only noted here: the health request can take a while and must not run under the
                // registry lock.
                reuse = true;
            }
        }
    }

    // 4. Reuse it while it still serves.
    if (reuse) {
        std::optional<Endpoint> at;
        {
            std::lock_guard lock(registry_lock());
            auto it = registry().sidecars.find(port);
            // The lock was free in between, so the entry is looked up and checked again. If it has
            // changed, something else has dealt with the port in the meantime and this launch
            // steps back.
            if (it == registry().sidecars.end() || it->second.departing || it->second.repo != repo ||
                it->second.role != role || has_exited(it->second))
                return {};
            // A young sidecar may still be loading its model and unable to answer, so it is kept
            // without being asked. With a reuse_age of 60 s, one started 10 s ago is left alone,
            // while one started 90 s ago must pass the health check.
            if (std::chrono::steady_clock::now() - it->second.spawned_at < timings().reuse_age) return {};
            at = Endpoint{listen_port(port), it->second.token};
        }
        auto reply = health_check(*at);
        if (reply && health_serves(reply->status, reply->body, repo, role)) return {};
        logging::warn("[mlx] {} sidecar on port {} never served {} \u2014 replacing it", role, port, repo);
        // A false result means there was nothing of this description to retire, or no longer, so
        // no replacement is started.
        if (!retire_sidecar(port, repo, role)) return {};
    }

    // 5. Whoever else listens on the port is never asked anything: a process
    //    we did not start holds no token of ours, and the bind test below
    //    moves our sidecar past it.

    // 6. The interpreter and the script.
    auto python = find_python();
    // A sidecar being replaced has already been stopped at this point, so an error from here on
    // leaves the port without one.
    if (!python) return std::unexpected(std::string("python3 with mlx-audio not found"));
    auto script = find_sidecar_script();
    if (!script) return std::unexpected(std::string("mlx_stt_server.py not found"));

    // 7. The port.
    uint16_t chosen = listen_port(port);
    if (!port_is_free(chosen)) {
        auto free = whisper::free_port();
        if (!free) return std::unexpected(free.error().full());
        logging::warn("[mlx] port {} is held by another process \u2014 the {} sidecar listens on {} instead", chosen,
                      role, *free);
        // The registry keeps using the default port as its key. If 9000 is held and 51234 is free,
        // the child is told to listen on 51234 while its entry stays under 9000, and
        // endpoint(9000) relies on this record to find it.
        relocate_port(port, *free);
        chosen = *free;
    }

    // 8-9. The command.
    logging::info("Spawning {} sidecar: {} (port {})", role, repo, chosen);
    std::vector<std::string> args = {script->string(), "--port", std::to_string(chosen), "--role", role,
                                     role == "cleanup" ? "--llm-model" : "--model", repo};
    child::SpawnOptions options;
    options.out = child::Stdio::Pipe;
    options.err = child::Stdio::Pipe;
    direct_to_loopback(options);
    std::string token = new_token();
    // Passed in the environment because command-line arguments show up in process listings. The
    // same token goes into the registry entry, from which auth_header builds what our requests
    // carry.
    options.env.emplace_back(kTokenVariable, token);
    // The clean-up server writes with the user's profile and reads it again
    // when the profile builder has replaced it.
    if (role == "cleanup") options.env.emplace_back(kProfileVariable, profile_path().string());

    // 10-13. Start and register it under the registry lock.
    prime_previous_reap();
    std::lock_guard lock(registry_lock());
    // Checked under the lock that also covers the start and the registration, so no child can be
    // started after closed has been set under it.
    if (registry().closed) return std::unexpected(fmt::format("the app is quitting \u2014 not launching the {} sidecar", role));
    auto started = child::Child::spawn(*python, args, options);
    if (!started) return std::unexpected(fmt::format("Failed to spawn sidecar: {}", started.error()));
    auto tail = std::make_shared<OutputTail>();
    // The descriptors are taken out before the child is moved into the entry; from then on the
    // reader threads own and close them.
    const int out_fd = started->take_stdout();
    const int err_fd = started->take_stderr();
    drain_output(out_fd, err_fd, role, tail);
    registry().failures.erase(port);
    // The start time begins the reuse_age period, and the false says that no unload has been
    // announced.
    Sidecar fresh{repo, role, std::move(*started), std::chrono::steady_clock::now(), tail, false, std::move(token)};
    auto& sidecars = registry().sidecars;
    // emplace would leave an existing entry in place and drop the new one, so whatever still sits
    // on the port is removed first, its child killed and waited for.
    if (auto it = sidecars.find(port); it != sidecars.end()) {
        Sidecar old = std::move(it->second);
        sidecars.erase(it);
        old.child.kill();
        (void)old.child.wait();
    }
    sidecars.emplace(port, std::move(fresh));
    write_pidfile();
    // The process has been started and registered, but its model may not be loaded yet; whether it
    // serves is for the health calls to find out.
    return {};
}

// ---- Unloads ---------------------------------------------------------------------------

bool begin_unload(uint16_t default_port, uint64_t generation) {
    std::lock_guard lock(registry_lock());
    // An unload that was overtaken by a newer generation marks nothing and returns false. True
    // says only that the generation still matches, even when no sidecar is registered on the port.
    const bool current = registry().generation == generation;
    if (current)
        if (auto it = registry().sidecars.find(default_port); it != registry().sidecars.end())
            it->second.departing = true;
    return current;
}

// Must be called without the registry lock, which it takes anew in each round. It returns once the
// departing entry is gone, by its own exit or by force at the deadline.
void wait_out_departing(uint16_t default_port) {
    prime_previous_reap();
    const auto deadline = std::chrono::steady_clock::now() + timings().departing_deadline;
    while (true) {
        {
            std::lock_guard lock(registry_lock());
            auto& sidecars = registry().sidecars;
            auto it = sidecars.find(default_port);
            // Also ends the wait when the port has meanwhile been given to a new sidecar, which is
            // not departing and must not be killed here.
            if (it == sidecars.end() || !it->second.departing) return;
            // Tested before the deadline, so a child that exits at the last moment is not reported
            // as stuck.
            if (has_exited(it->second)) {
                Sidecar gone = std::move(it->second);
                sidecars.erase(it);
                (void)gone.child.wait();
                write_pidfile();
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                // Moved out first, so the child can still be named in the log, killed and waited
                // for after its entry is erased. The pid file is written last, when the process is
                // gone.
                Sidecar stuck = std::move(it->second);
                sidecars.erase(it);
                logging::warn("[mlx] sidecar on port {} (PID {}) did not exit within {}s of its unload \u2014 killing it",
                              default_port, stuck.child.pid(), timings().departing_deadline.count() / 1000);
                stuck.child.kill();
                (void)stuck.child.wait();
                write_pidfile();
                return;
            }
        }
        // Sleeps outside the locked block, so other threads can use the registry between two
        // checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace stt::mlx
