// Settings sync: the synced settings document the platform keeps for the
// account at "/v1/sync", the pass that brings this device in step with it, and
// the background loop that runs the pass.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary.h"

namespace app {
struct AppState;
}
namespace platform::framework {
class AppHandle;
}
namespace secret {
class SecretString;
}

// The namespace cannot be `sync`: <unistd.h> declares ::sync().
namespace settings_sync {

// ---- the synced settings document -------------------------------------------

// One custom style (maps field for field onto config's CustomStyle).
struct SyncCustomStyle {
    std::string id;
    std::string name;
    std::string prompt;
    bool operator==(const SyncCustomStyle&) const = default;
};

// An entry of another client's history; carried, never read.
struct SyncHistoryRef {
    std::string id;
    int64_t ts = 0;
    std::string text;
    std::string app;    // "" when missing
    std::string style;  // "" when missing
    bool operator==(const SyncHistoryRef&) const = default;
};

// Another client's text snippet; carried, never read.
struct SyncSnippet {
    std::string id;
    std::string trigger;
    std::string expansion;
    std::string created_at;  // "" when missing
    bool operator==(const SyncSnippet&) const = default;
};

// The document, members in the order they are written. An optional member is
// none when its key was missing or null (an empty text, list or map is
// present). Keys this program does not know are kept with their values, in key
// order, and written back after the known ones.
struct SyncDoc {
    int64_t updated_at = 0;  // seconds since the Unix epoch
    std::string updated_by;
    std::optional<std::string> language;
    std::optional<std::string> default_style;
    std::optional<std::vector<SyncCustomStyle>> custom_styles;
    std::optional<std::string> default_polish;  // written only when present
    std::optional<std::map<std::string, std::string>> style_per_app;
    std::optional<std::string> dictionary;  // terms joined with ", "
    // term key -> removal time (seconds since the epoch); written only when present
    std::optional<std::map<std::string, int64_t>> dictionary_removed;
    std::optional<std::string> profile;
    std::optional<std::vector<SyncHistoryRef>> history_tail;
    std::optional<std::vector<SyncSnippet>> snippets;
    std::optional<bool> offline_mode;
    std::map<std::string, nlohmann::ordered_json> other;
    bool operator==(const SyncDoc&) const = default;
};

// Reads a reply body: one JSON object, whitespace around it allowed. A wrong
// type, a known key given twice or a missing required field fails the whole
// document with the reader's message, which names the line and column.
std::expected<SyncDoc, std::string> read_doc(std::string_view body);

// The document as compact JSON, keys in the order of the members above, then
// the other keys.
std::string write_doc(const SyncDoc& doc);

// The terms of a dictionary text, in order: the clean-up prompt form ("The
// user's dictionary … misheard: a, b (written as spoken: \"x, y\")") or plain
// comma-separated text; spoken forms cut off, pieces trimmed, empty ones
// dropped.
std::vector<std::string> remote_terms(std::string_view text);

// ---- the sync pass ------------------------------------------------------------
//
// One pass pulls the account's document, applies its settings when they are
// newer than config.json, merges the dictionary removals and terms both ways
// and pushes this device's document back. Passes never overlap (one
// process-wide lock, held across the requests); the lock order is that lock,
// then the config-save lock, then the settings lock; the dictionary lock is
// never held together with a settings lock, nor across a request.

inline constexpr std::size_t kMaxDocBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxPulledTerms = 1000;
inline constexpr std::size_t kMaxTermChars = 100;
inline constexpr std::size_t kMaxPushedTerms = 1000;
inline constexpr std::size_t kMaxPushedRemovals = 2000;
inline constexpr std::size_t kMaxCustomStyles = 5;
// What pulled settings may hold: longer values, and values with control
// characters or direction marks, are refused and the setting stays as it was.
inline constexpr std::size_t kMaxStylesPerApp = 100;
inline constexpr std::size_t kMaxIdChars = 100;          // a language, a style id
inline constexpr std::size_t kMaxAppIdChars = 255;       // an application's name
inline constexpr std::size_t kMaxStyleNameChars = 100;   // a custom style's name
inline constexpr std::size_t kMaxStylePromptChars = 2000;

// The user-facing sentences of a pass.
inline constexpr std::string_view kSignInToSync = "Sign in to sync your settings across devices";
inline constexpr std::string_view kAccountChanged =
    "Your account changed while syncing \u2014 nothing was synced. Please try again.";
inline constexpr std::string_view kUnreachable = "platform unreachable";

// What a pass ends with: its message or its error text (one sentence each),
// and whether it saved pulled settings into config.json (also with an error
// that came after the save).
struct PassResult {
    std::expected<std::string, std::string> outcome;
    bool settings_changed = false;
};

// Raised while a pass runs: the request in flight stops and the pass ends as
// unreachable. None: never.
using Cancelled = std::function<bool()>;

// The pass on the application's shared state.
PassResult sync_pass(app::AppState& state, const Cancelled& cancelled = {});
PassResult sync_pass(platform::framework::AppHandle& app);

// The second half of a pass (dictionary merge, push, summary); `base` is the
// platform's base URL without a trailing "/".
std::expected<std::string, std::string> push_after_pull(app::AppState& state, const std::string& base,
                                                        const secret::SecretString& token,
                                                        const std::optional<SyncDoc>& pulled, bool settings_changed,
                                                        const Cancelled& cancelled = {});

// The import of pulled terms into the dictionary at `dictionary` (the remote
// list as text); appends its lines to `summary`.
void save_new_terms(const std::filesystem::path& dictionary, std::string_view remote_list,
                    std::vector<std::string>& summary);

// The removals a push carries: the tombstones of words not in the
// dictionary, newest first (equal times by key), at most 2000; none when
// none is left.
std::optional<std::map<std::string, int64_t>> pushed_tombstones(const std::vector<dictionary::DictEntry>& entries,
                                                                const std::map<std::string, int64_t>& tombstones);

// Tests: runs between the import's first read of the dictionary and its
// locked read-change-write.
void set_import_hook_for_tests(std::function<void()> hook);

// ---- background sync ----------------------------------------------------------
//
// A thread started with the application runs a pass 20 s after the start and
// then 600 s after the end of each pass, only while signed in; a pass that
// saved pulled settings tells the windows with "config-changed".

inline constexpr std::chrono::seconds kFirstPassDelay{20};
inline constexpr std::chrono::seconds kPassPeriod{600};

// What the loop works with; the application's by default, a test's in tests.
struct LoopEnv {
    // Waits this long; false when the loop is to end (the quit).
    std::function<bool(std::chrono::seconds)> sleep;
    std::function<bool()> signed_in;
    std::function<PassResult()> pass;
    std::function<void()> emit_config_changed;
};
// The loop itself: returns only when `sleep` says to end.
void run_loop(const LoopEnv& env);

// Starts the background thread (once; a second call does nothing). A thread
// that cannot be started is logged and the program goes on without it.
void start_background(platform::framework::AppHandle& app);
// At quit: ends the loop (a pass in flight stops its request) and waits up
// to `limit` for the thread; false when it did not end in time.
bool stop_background(std::chrono::milliseconds limit);

// The blocking part of `sync_now`: one pass; its message or error text. A
// pass that saved pulled settings tells the windows with "config-changed"
// before it answers, so that no page goes on editing the settings it had.
std::expected<std::string, std::string> sync_now(platform::framework::AppHandle& app);

}  // namespace settings_sync
