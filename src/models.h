// The built-in catalogue of on-device speech models.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace models {

enum class ModelKind : uint8_t { Whisper = 0, NemoTransducer = 1, Qwen3Asr = 2, Moonshine = 3 };

// "whisper", "parakeet", "qwen3", "moonshine".
const char* family_name(ModelKind kind);

struct ModelEntry {
    std::string id;
    std::string label;
    std::string size_label;
    std::string languages_label;
    std::vector<std::string> language_codes;
    std::string source;
    std::string local_name;
    std::optional<std::string> sha256;
    uint32_t ram_mb = 0;
    uint32_t peak_ram_mb = 0;
    ModelKind kind = ModelKind::Whisper;
};

// The 17 rows, in presentation order.
const std::vector<ModelEntry>& catalogue();
const ModelEntry* find_model(const std::string& id);
bool is_downloaded(const std::string& id, const std::filesystem::path& models_dir);

// ---- Downloads ---------------------------------------------------------------
//
// One model downloads at a time: a download first takes the claim for its
// model id (a request for the model already downloading is not started; one
// for another model takes the claim over) and raises the download
// generation. A download stops at its next read once the generation has
// moved (`cancel_downloads`, or a newer download), removes its partial file
// and fails with "download cancelled". Bodies stream to disk in 256 KiB
// pieces; nothing is held in memory.

// Bytes written so far and the total (the catalogue size when the server
// declares no length).
using Progress = std::function<void(uint64_t downloaded, uint64_t total)>;

enum class DownloadResult { Installed, NotStarted };

// Downloads, checks and installs one catalogue model into `models_dir` on the
// calling thread. The error is one line for the user.
std::expected<DownloadResult, std::string> download(const std::string& id, const std::filesystem::path& models_dir,
                                                    const Progress& progress);
// The same for an entry that need not be in the catalogue.
std::expected<DownloadResult, std::string> download_entry(const ModelEntry& entry,
                                                          const std::filesystem::path& models_dir,
                                                          const Progress& progress);

// Takes the claim for `id`: false (nothing changed) when `id` holds it already.
bool claim_download(const std::string& id);
// The model id holding the claim, if any.
std::optional<std::string> claimed_download();
// Waits until `id` no longer holds the claim (its download ended).
void wait_for_download(const std::string& id);

// Stops every download in flight; returns the new generation.
uint64_t cancel_downloads();
uint64_t download_generation();

// Fetches `url` into `path` (created only once the reply is a success) while
// the generation stays `generation`; `report` gets the bytes written so far
// and the declared length (0: none).
std::expected<void, std::string> download_to_file(const std::string& url, const std::filesystem::path& path,
                                                  uint64_t generation,
                                                  const std::function<void(uint64_t, uint64_t)>& report);
// The length a HEAD request declares; 0 when it fails or declares none.
uint64_t content_length_of(const std::string& url);
// Compares the file's SHA-256 with the entry's pin; a mismatch removes the file.
std::expected<void, std::string> verify_checksum(const ModelEntry& entry, const std::filesystem::path& path);
// The lowercase hex SHA-256 of a file.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// A short reason for a download's error, for the pages: "disk full",
// "checksum mismatch", "not found", … or the error itself.
std::string failure_reason(const std::string& error);

// Removes the partial files and staging folders that a download killed
// with the program left in `models_dir`; nothing while a download of this
// run holds the claim. Returns how many were removed.
std::size_t remove_leftovers(const std::filesystem::path& models_dir);

// A request that receives less than `bytes_per_second` on average over a
// whole `window` has stalled and fails.
struct LowSpeedLimit {
    uint64_t bytes_per_second;
    std::chrono::milliseconds window;
};
// Tests: another limit (none: the usual one), and another program in place
// of tar (none: the system's).
void set_low_speed_limit_for_tests(std::optional<LowSpeedLimit> limit);
void set_tar_for_tests(std::optional<std::filesystem::path> program);

// The download address of an entry's source, and the model hub's base.
std::string source_url(const std::string& source);
std::string hub_base();

// Tests and the harness: serve every model host and the hub from `origin`
// (paths kept) and trust `ca_pem` for them; none puts the real hosts back.
struct HostOverride {
    std::string origin;
    std::string ca_pem;
};
void set_hosts_for_tests(std::optional<HostOverride> hosts);

}  // namespace models
