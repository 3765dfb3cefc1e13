// Settings and the program's folders: the settings record `AppConfig` and its
// JSON forms, `config.json` with its fallbacks and migrations, the settings,
// data and models folders, atomic owner-only writes, and the recent history.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "styles.h"

namespace config {

namespace fs = std::filesystem;
using Json = nlohmann::json;                 // objects keep their keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

// ---- Folders and atomic files ---------------------------------------------

inline constexpr std::string_view kAppFolderName = "kelvor-voice-agent";

// The home folder: HOME when set and not empty, else the password database's
// entry for the current user, else none.
std::optional<fs::path> home_dir();

std::optional<fs::path> app_config_dir();
fs::path persistent_data_dir();
fs::path models_dir();
fs::path config_path();

// An I/O failure: the error code plus a readable description.
struct IoError {
    std::error_code code;
    std::string message;
    bool already_exists() const { return code == std::errc::file_exists; }
    bool not_found() const { return code == std::errc::no_such_file_or_directory; }
};
using IoResult = std::expected<void, IoError>;

IoError io_error(int errnum, std::string_view what = {});

// Replaces the target's whole content through a private temporary file beside
// it; the target is never seen partly written.
IoResult write_atomically(const fs::path& target, std::string_view bytes);
// Writes the target only when it does not exist yet ("already exists" else).
IoResult create_atomically(const fs::path& target, std::string_view bytes);
// Creates a new file with mode 0o600 and returns its descriptor.
std::expected<int, IoError> new_private_file(const fs::path& path);
// Removes temporary files of `target` left behind by interrupted writes.
void sweep_stale_temps(const fs::path& target);
// Moves a file that earlier builds kept in the settings folder into the data
// folder.
void migrate_into_persistent(std::string_view name);

// Opens one of the program's own files, and only when it is a regular file:
// a pipe, device, socket or folder at its place is refused with "not a
// regular file" at once, never waited on, and left as it is (O_TRUNC in
// `flags` is applied only after the check). The descriptor is close-on-exec
// and blocking; the caller closes it.
std::expected<int, IoError> open_regular(const fs::path& path, int flags, unsigned mode = 0666);
// Reads a whole file's bytes (a regular file only, as `open_regular`).
std::expected<std::string, IoError> read_file(const fs::path& path);
// Reads a whole file as UTF-8 text; text that is not UTF-8 is an error
// (EILSEQ) like any other read failure.
std::expected<std::string, IoError> read_text_file(const fs::path& path);

// A fresh version-4 UUID as 32 lower-case hexadecimal digits, or none when
// the system's random source fails.
std::optional<std::string> uuid_v4_hex();

// ---- The settings record ------------------------------------------------

enum class AppMode { Cloud, Local };
enum class SttBackend { Whisper, OpenAiCompatible, Mlx };

std::string_view mode_key(AppMode mode);            // "cloud", "local"
std::string_view backend_key(SttBackend backend);   // "whisper", "openai-compatible", "mlx"
std::string_view backend_name(SttBackend backend);  // "Whisper", "OpenAiCompatible", "Mlx"

struct OnboardingState {
    uint32_t version = 5;
    bool completed = false;
    std::string lastStep = "welcome";
    std::vector<std::string> skipped;
    std::optional<std::string> completedAt;
    bool toured = false;

    bool operator==(const OnboardingState&) const = default;
};

inline constexpr uint32_t kCurrentConfigVersion = 5;

// A record read from a file that has no time of the last synced edit (or an
// unusable one).
inline constexpr int64_t kSyncedEditUnknown = -1;

struct AppConfig {
    AppMode mode = AppMode::Cloud;
    std::string language = "en";
    std::vector<std::string> languages{"en"};
    std::string translateTo;
    std::string writeTarget = "start";
    std::string model;
    SttBackend sttBackend = SttBackend::OpenAiCompatible;
    std::string openaiEndpoint;
    std::string openaiApiKey;
    std::string openaiModel = "whisper-1";
    std::string authServer;
    std::string deviceId;
    std::string hotkey = "double-control";
    float vadSensitivity = 0.5f;
    float micGain = 2.0f;
    bool streaming = true;
    float vadTimeoutSecs = 3.0f;
    bool silenceAutoStop = true;
    bool showIdleBar = true;
    std::string streamingModel = "moonshine-base-en";
    bool cleanupEnabled = true;
    std::string cleanupModel = "gemma-4-e4b";
    std::string cleanupLevel = "medium";
    std::string style;
    std::vector<styles::CustomStyle> customStyles;
    std::string polish = "medium";
    std::unordered_map<std::string, std::string> stylePerApp;
    // When the user last changed one of the settings that travel between
    // devices (language, style, polish, custom styles, per-app styles), in
    // seconds since the Unix epoch: 0 for settings nobody has edited yet (a
    // fresh record), kSyncedEditUnknown for a file written before the time
    // was kept. The sync compares another device's time with this one, so
    // saving any other setting leaves it alone.
    int64_t syncedEditedAt = 0;
    bool autoLearnEnabled = true;
    bool assistantEnabled = true;
    std::string assistantModel;
    std::string commandModeHotkey = "combo:Control+Option+C";
    std::string assistantHotkey = "combo:Control+Shift+E";
    std::string polishHotkey = "combo:Control+Option+P";
    std::string meetingHelperHotkey;
    std::string summarizeHotkey = "combo:Control+Option+S";
    bool continuationEnabled = true;
    bool soundsEnabled = true;
    std::string startSound = "Tink";
    std::string stopSound = "Pop";
    float soundVolume = 0.5f;
    bool muteSystemAudio = false;
    bool mediaAutoPause = true;
    bool keepRecordings = false;
    uint32_t historyRetentionDays = 0;
    OnboardingState onboarding;
    uint32_t configVersion = kCurrentConfigVersion;
    // Top-level keys this build does not know, as they were read.
    std::map<std::string, Json> extra;

    // The default record; `model` is chosen from the machine's memory.
    static AppConfig make_default();
    // The same with an explicit memory figure in bytes.
    static AppConfig make_default_for_ram(uint64_t total_ram_bytes);

    bool operator==(const AppConfig&) const = default;
};

// The machine's physical memory in bytes; 0 when it cannot be read. Tests may
// pin the figure with `set_total_ram_for_tests`.
uint64_t total_ram_bytes();
void set_total_ram_for_tests(std::optional<uint64_t> bytes);

// The default final model for a memory size; logs the choice at info.
std::string default_model_for_ram(uint64_t total_ram_bytes);

// Why a record could not be read.
struct ReadError {
    std::string message;
};

std::expected<AppConfig, ReadError> read_record(const Json& value);
// How a JSON value is named in a reading error: "null", "boolean `true`",
// "integer `2`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string unexpected_desc(const Json& value);
std::expected<OnboardingState, ReadError> read_onboarding(const Json& value);

OrderedJson to_json(const AppConfig& config);
OrderedJson onboarding_to_json(const OnboardingState& onboarding);
std::string to_compact_string(const AppConfig& config);
std::string to_pretty_string(const AppConfig& config);

// A 32-bit float as the JSON number with the fewest digits that reads back as
// the same float.
Json float_json(float value);

// ---- Loading and saving -------------------------------------------------

struct Loaded {
    AppConfig config;
    bool may_write_back = false;

    // The on-device defaults taken when config.json cannot be used.
    static Loaded unreadable(std::optional<std::string> device_id);
};

AppConfig load_config();
struct SaveError {
    std::string message;
};
std::expected<void, SaveError> save_config(const AppConfig& config);

void sync_language(AppConfig& config);

// Whether two records agree on every setting that travels between devices.
bool same_synced(const AppConfig& a, const AppConfig& b);
// A user's edit from `before` to `after`: when it changes a synced setting,
// `after` takes the current time as its time of the last synced edit (later
// than `before`'s, so that the edit outdates whatever `before` took in);
// otherwise it keeps `before`'s time. A time of `before`'s ahead of this
// clock is taken as now.
void note_synced_edit(const AppConfig& before, AppConfig& after);
std::optional<std::string> read_sidecar_id(const fs::path& path);

// Resets the process-wide unusable-file flag (tests start each case fresh).
void reset_unusable_flag_for_tests();
bool unusable_flag_for_tests();

// Where the speech-service key is kept instead of config.json.
inline constexpr std::string_view kKeyStoreService = "Kelvor Voice Agent";
inline constexpr std::string_view kApiKeyAccount = "openai-api-key";

// ---- Recent history -----------------------------------------------------

std::vector<std::string> load_history();
IoResult save_history(const std::vector<std::string>& history);
std::string history_text(const std::vector<std::string>& history);

}  // namespace config
