// The MLX sidecar's model names, and the one registry of the child processes
// that serve models: the role sidecars, and the named local speech servers
// ("whisper-<port>", "sherpa-<port>"). The registry is mirrored into
// "sidecars.json" in the settings folder, which the next run reads to stop
// the servers a crash or a forced quit left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stt/child.h"

namespace stt::mlx {

// The local sidecar plan of one dictation (streaming, final and optional
// clean-up repositories); a copy travels with the stopped dictation.
struct MlxLazy {
    std::string streaming_repo;
    std::string final_repo;
    std::optional<std::string> cleanup_repo;
    bool operator==(const MlxLazy&) const = default;
};

// The MLX repository of a catalogue speech-model id (exact match), or none.
std::optional<std::string> mlx_repo_for(const std::string& model_id);
// The language-model repository of a clean-up model id (exact match), or none.
std::optional<std::string> cleanup_repo_for(const std::string& cleanup_model_id);

// ---- The sidecar registry ----------------------------------------------------

// The last lines a sidecar wrote, oldest first, behind their own lock.
struct OutputTail {
    static constexpr size_t kLines = 8;
    std::mutex mutex;
    std::deque<std::string> lines;
    void push(std::string line);
};

// One running role sidecar ("streaming", "final" or "cleanup").
struct Sidecar {
    std::string repo;
    std::string role;
    child::Child child;
    std::chrono::steady_clock::time_point spawned_at;
    std::shared_ptr<OutputTail> tail = std::make_shared<OutputTail>();
    bool departing = false;  // asked to unload: its exit is expected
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
// Why the port's sidecar failed last, or none.
std::optional<std::string> launch_failure(uint16_t default_port);
// "the {role} sidecar exited ({status})[: {tail}]": the tail is the last
// exception line the child printed and the lines after it (else its last
// line), at most 400 characters.
std::string exit_report(const std::string& role, const child::ExitStatus& status, OutputTail& tail);

// The launching of role sidecars, their plan and unloads come with the
// MLX sidecars themselves; until then the registry holds no role sidecar.

// At quit: closes the registry (no launches from now on) and stops every
// role sidecar, SIGTERM first and SIGKILL after 2 s. Named children are left
// to their owners; the pid file to the following settle_pidfile.
void kill_all_sidecars();

// Tests: an empty, open registry, no relocations, and an unspent reap.
void reset_for_tests();

}  // namespace stt::mlx
