// The MLX sidecars: their model names, the plan of one dictation's roles,
// their launch and unload, and the one registry of the child processes
// that serve models: the role sidecars, and the named local speech servers
// ("whisper-<port>", "sherpa-<port>"). The registry is mirrored into
// "sidecars.json" in the settings folder, which the next run reads to stop
// the servers a crash or a forced quit left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "http.h"
#include "stt/child.h"
#include "stt/engine.h"

namespace stt::mlx {

// Default loopback ports of the three roles; the port a role's sidecar
// really listens on is `listen_port` of its default port.
inline constexpr uint16_t kStreamingPort = 16011;
inline constexpr uint16_t kFinalPort = 16012;
inline constexpr uint16_t kCleanupPort = 16013;

// One sidecar of a plan: the repository it serves, its role and default port.
struct PlanRole {
    std::string_view repo;
    std::string_view role;
    uint16_t port;
    bool operator==(const PlanRole&) const = default;
};

// The local sidecar plan of one dictation (streaming, final and optional
// clean-up repositories); a copy travels with the stopped dictation.
struct MlxLazy {
    std::string streaming_repo;
    std::string final_repo;
    std::optional<std::string> cleanup_repo;
    bool operator==(const MlxLazy&) const = default;

    // The plan of a settings record (`model`, `streamingModel`,
    // `cleanupEnabled`, `cleanupModel`), or "model {} has no MLX variant".
    static std::expected<MlxLazy, std::string> from_config(const config::AppConfig& settings);
    // "streaming" always; "final" when its repository differs from the
    // streaming one; "cleanup" when there is a clean-up repository. The
    // texts are views into this plan.
    std::vector<PlanRole> roles() const;
    // Raises the registry's generation (cancelling a running unload at its
    // next port), clears the port's failure text and launches the role's
    // sidecar on a thread of its own; returns at once. A failed launch is
    // logged and kept as the port's failure text.
    static void spawn_role(const std::string& repo, const std::string& role, uint16_t port);
    // Asks every role sidecar of ours to unload, port by port, on a thread of
    // its own; returns at once. A newer spawn_role stops it.
    static void unload_all();
};

// The MLX repository of a catalogue speech-model id (exact match), or none.
std::optional<std::string> mlx_repo_for(const std::string& model_id);
// The language-model repository of a clean-up model id (exact match), or none.
std::optional<std::string> cleanup_repo_for(const std::string& cleanup_model_id);

// ---- The sidecar registry ----------------------------------------------------

// The last lines a sidecar wrote, oldest first, behind their own lock, and
// how many of its pipes are still being read.
struct OutputTail {
    static constexpr size_t kLines = 8;
    std::mutex mutex;
    std::condition_variable drained;
    std::deque<std::string> lines;
    // The error stream's own last lines: its traceback in its own order,
    // whatever the other stream printed meanwhile.
    std::deque<std::string> error_lines;
    int readers = 0;
    void push(std::string line, bool from_error_stream = false);
    void reader_started();
    void reader_done();
    // Waits, at most `limit`, until every reader has reached the end of its
    // pipe: a child that has exited may have lines still in the pipe.
    bool wait_drained(std::chrono::milliseconds limit);
};

// One running role sidecar ("streaming", "final" or "cleanup").
struct Sidecar {
    std::string repo;
    std::string role;
    child::Child child;
    std::chrono::steady_clock::time_point spawned_at;
    std::shared_ptr<OutputTail> tail = std::make_shared<OutputTail>();
    bool departing = false;  // asked to unload: its exit is expected
    // The random secret this launch handed the child; it refuses every
    // request that does not carry it.
    std::string token;
};

struct SidecarRegistry {
    // Role sidecars by their role's default port (16011, 16012, 16013).
    std::map<uint16_t, Sidecar> sidecars;
    // Other tracked children by name: a word, "-" and the listening port.
    std::map<std::string, uint32_t> named_children;
    // The latest failure text of a role port.
    std::map<uint16_t, std::string> failures;
    // Raised by every start of the plan's roles; an unload compares it.
    uint64_t generation = 0;
    // Set at quit: no sidecar is launched any more.
    bool closed = false;
};

// The process-wide registry and its lock. Operations marked "lock held"
// expect the caller to hold `registry_lock()`.
std::mutex& registry_lock();
SidecarRegistry& registry();

// Runs `reap_previous_run` on the settings folder's "sidecars.json" once per
// process; callers that arrive while it runs wait for it. Does nothing (and
// stays unspent) when there is no settings folder.
void prime_previous_reap();
// Stops the servers an earlier run left behind: each entry of the file whose
// process is a stale server of ours (is_stale_server_pid) gets SIGTERM, and
// SIGKILL when it is still there after 2 s. The file is not changed.
void reap_previous_run(const std::filesystem::path& pidfile);

// Records a named child ("whisper-<port>") and rewrites the pid file.
void track_child(std::string name, uint32_t pid);
// Forgets a named child (and rewrites the pid file when it was there).
void untrack_child(const std::string& name);
// The same, only while the name still records `pid`: a server being replaced
// on the same port does not take its successor's entry along.
void untrack_child(const std::string& name, uint32_t pid);

// Rewrites "sidecars.json" from the registry, carrying over the earlier
// run's entries that still name a live, not orphaned server of ours (lock
// held). Every failure is silent.
void write_pidfile();
// At start-up and at quit: rewrites the pid file while anything is tracked,
// else deletes it.
void settle_pidfile();

// The port a role's sidecar really listens on, for its default port.
uint16_t listen_port(uint16_t default_port);
// Records that a role's sidecar listens elsewhere than its default port.
void relocate_port(uint16_t default_port, uint16_t port);

// Whether a command line is our server for the pid-file key: "whisper-<port>"
// is a "whisper-server…" program, "sherpa-<port>" a "sherpa-onnx…" program,
// any other key the MLX sidecar script; each with its port as the argument
// of "--port" ("--port=<port>" for the sherpa-onnx server).
bool command_is_server(std::string_view key, std::string_view command_line);
// Whether `pid` is an orphaned server of ours for the key: it has lost the
// program that started it (stt::child::adopted) and its command line is the
// key's server.
bool is_stale_server_pid(std::string_view key, pid_t pid);

// Removes the port's role sidecar (lock held). Unless it was departing, an
// exited sidecar's exit report is logged and kept as the port's failure text.
// The pid file is rewritten. A sidecar that still runs is not signalled.
void forget_exited(uint16_t default_port);
// Kills and forgets the port's sidecar when it still runs and serves
// `repo` in `role`; false (and nothing done) otherwise.
bool retire_sidecar(uint16_t default_port, const std::string& repo, const std::string& role);
// Why the port's sidecar failed last, or none. A registered sidecar that has
// exited is forgotten first (its exit report becomes the failure text unless
// it was departing).
std::optional<std::string> launch_failure(uint16_t default_port);
// "the {role} sidecar exited ({status})[: {tail}]": the tail is the last
// exception line the child printed and the lines after it (else its last
// line), at most 400 characters.
std::string exit_report(const std::string& role, const child::ExitStatus& status, OutputTail& tail);

// ---- Launching role sidecars -------------------------------------------------

// The environment variable that carries a sidecar's token, and the header
// every request to a sidecar carries it in ("Bearer <token>").
inline constexpr const char* kTokenVariable = "KELVOR_SIDECAR_TOKEN";
// Names the user profile to the script: the profile run writes it, the
// clean-up server reads it at its start and again at "/reload-profile".
inline constexpr const char* kProfileVariable = "KELVOR_PROFILE_PATH";
// The user profile, "profile.txt" in the settings folder (the working
// folder when there is none).
std::filesystem::path profile_path();
inline constexpr const char* kTokenHeader = "Authorization";

// Where the interpreter and the script are looked for.
struct SearchPlaces {
    std::optional<std::filesystem::path> exe_dir;  // folder of the running program
    // Development builds also look relative to the working folder (a
    // released program never trusts whichever folder it was started in).
    bool development = false;
    std::optional<std::string> path_env;        // PATH
    std::optional<std::filesystem::path> home;  // HOME

    static SearchPlaces system();
};
// The interpreter candidates in their order (existing or not).
std::vector<std::filesystem::path> python_candidates(const SearchPlaces& places);
// The script candidates in their order (existing or not).
std::vector<std::filesystem::path> script_candidates(const SearchPlaces& places);
// The first candidate that exists and imports mlx_audio, or none. Not cached.
// Each candidate is probed isolated ("-I") in "/": only its own installation
// can answer the import.
std::optional<std::filesystem::path> find_python();
// The first script candidate that exists, or none.
std::optional<std::filesystem::path> find_sidecar_script();
// Whether this machine can run the sidecars at all: find_python and
// find_sidecar_script both find one. Asked once per process (the start-up
// asks on a thread of its own); where it is false, on-device dictation is
// served by the local whisper.cpp engine instead.
bool sidecars_available();
// Its answer when it is known already. Never waits for the probe: when
// nobody has asked yet, the probe starts on a thread of its own and the
// answer is none until it ends. What the main thread asks.
std::optional<bool> sidecars_available_known();

// The proxy bypass a sidecar child gets: NO_PROXY (else no_proxy, else
// nothing) split at ",", trimmed, with "localhost", "127.0.0.1" and "::1"
// added when missing; set as both NO_PROXY and no_proxy.
std::vector<std::pair<std::string, std::string>> loopback_proxy_env(const std::optional<std::string>& upper,
                                                                    const std::optional<std::string>& lower);
void direct_to_loopback(child::SpawnOptions& options);
// One detached reader thread per stream (the output's first): each line is
// logged as "[mlx:<role>] …" (errors as warnings) and kept in the tail.
void drain_output(int out_fd, int err_fd, const std::string& role, std::shared_ptr<OutputTail> tail);

// A fresh random token (64 hex digits).
std::string new_token();

// Starts the role's sidecar on its default port (or where it moved), reusing
// one of ours that serves the repository, replacing one that serves another
// or stopped answering. A port held by any other process is never used: the
// sidecar moves to a free port. Returns once the child is started.
std::expected<void, std::string> spawn_sidecar(const std::string& repo, const std::string& role, uint16_t port);

// Marks the port's sidecar departing when `generation` is still current;
// returns whether it is.
bool begin_unload(uint16_t default_port, uint64_t generation);
// Returns once the port's departing sidecar is gone: removed when it exited,
// killed (with a warning) when it still runs 5 s after the call.
void wait_out_departing(uint16_t default_port);

// The answer of a sidecar's "/health": a missing key (or an answer that is
// not a JSON object) reads as the empty text.
struct MlxHealth {
    std::string model;
    std::string role;
    static MlxHealth parse(std::string_view body);
};
// Whether a health answer (status and body) serves the repository in the
// role; the clean-up sidecar runs a language model alone and reports an
// empty model.
bool health_serves(int status, std::string_view body, const std::string& repo, const std::string& role);

// How to reach the port's registered sidecar: the port it listens on and its
// token. None when no sidecar of ours is registered there.
struct Endpoint {
    uint16_t port = 0;
    std::string token;
    std::string url(std::string_view path) const;
    // The header that authorises a request.
    std::pair<std::string, std::string> auth_header() const;
};
std::optional<Endpoint> endpoint(uint16_t default_port);

// Asks a sidecar of ours for its "/health", with its launch's token (the one
// request every health check sends). `timeout` shortens the client's limit
// for this request.
std::expected<http::Response, http::Error> ask_health(const http::Client& client, const Endpoint& at,
                                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// Whether the sidecar of ours registered for a default port answers its
// health check with a 2xx; false when none of ours is registered there (a
// process we did not start is never asked).
bool answers_health(const http::Client& client, uint16_t default_port);

// The waits of launching and unloading; tests shorten them.
struct Timings {
    std::chrono::milliseconds claim_wait{30000};
    std::chrono::milliseconds reuse_age{600000};
    std::chrono::milliseconds health_timeout{400};
    std::chrono::milliseconds departing_deadline{5000};
    std::chrono::milliseconds unload_request_timeout{2000};
    std::chrono::milliseconds unload_pause{200};
    int unload_attempts = 60;
};
Timings timings();
void set_timings_for_tests(const Timings& timings);

// At quit: closes the registry (no launches from now on) and stops every
// role sidecar, SIGTERM first and SIGKILL after 2 s. Named children are left
// to their owners; the pid file to the following settle_pidfile.
void kill_all_sidecars();

// Tests: an empty, open registry, no relocations, and an unspent reap.
void reset_for_tests();
// Tests: sidecars_available asks again.
void forget_sidecars_available_for_tests();

}  // namespace stt::mlx
