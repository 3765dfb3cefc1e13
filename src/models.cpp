/*
 * Holds the table of speech models and fetches, checks and installs them. `download_entry` claims
 * the model's id, raises a generation counter so that whatever was running stops, then picks one
 * of three installers by the form of the source. They all fetch through `download_to_file` and
 * give a file its final name only once it has arrived whole. Cancelling is cooperative: a download
 * keeps the generation it started with and gives up when the counter differs. The claim, the
 * counter, the test hosts and the tuning values are shared between threads.
 */
#include "models.h"

#include <fcntl.h>
#include <strings.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "http.h"
#include "logging.h"
#include "stt/child.h"

namespace models {

namespace {

// Constants and the catalogue are never destroyed: a thread may still read
// them while the process ends.
constexpr std::string_view kReleaseBaseText = "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/";
constexpr std::string_view kWhisperFileBaseText = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

std::vector<std::string> codes_english() { return {"en"}; }

// 25 codes, which is what the label "English + 24 European" in `build_catalogue` promises; the two
// have to change together.
std::vector<std::string> codes_parakeet() {
    return {"en", "de", "fr", "es", "it", "pt", "nl", "pl", "ru", "uk", "sv", "da", "fi",
            "no", "cs", "sk", "sl", "hr", "bg", "ro", "hu", "el", "et", "lv", "lt"};
}

// 30 codes, to match the "30 languages" of the label.
std::vector<std::string> codes_qwen3() {
    return {"zh", "en", "yue", "ar", "de", "fr", "es", "pt", "id", "it", "ko", "ru", "th", "vi", "ja",
            "tr", "hi", "ms", "nl", "sv", "da", "fi", "pl", "cs", "fil", "fa", "el", "hu", "mk", "ro"};
}

// The arguments are positional and several neighbours share a type, so a swapped pair would still
// compile. The two numbers are ram_mb, then peak_ram_mb; the first also feeds the fallback
// progress total and the limit on unpacking.
ModelEntry row(std::string id, std::string label, std::string size_label, std::string languages_label,
               std::vector<std::string> codes, std::string source, std::string local_name,
               std::optional<std::string> sha256, uint32_t ram_mb, uint32_t peak_ram_mb, ModelKind kind) {
    return ModelEntry{std::move(id),     std::move(label),      std::move(size_label),
                      std::move(languages_label), std::move(codes), std::move(source),
                      std::move(local_name), std::move(sha256), ram_mb, peak_ram_mb, kind};
}

// The form of the source decides how a row is installed: "hf:" in front leads to
// `install_from_hub`, ".tar.bz2" at the end to `install_archive`, anything else to
// `install_single_file`. For an archive, local_name must equal the folder inside it. The ggml rows
// carry a pinned SHA-256; for the archives `verify_checksum` only logs a warning.
std::vector<ModelEntry> build_catalogue() {
    const std::string kReleaseBase(kReleaseBaseText);
    const std::string kWhisperFileBase(kWhisperFileBaseText);
    const std::string english = "English";
    const std::string european = "English + 24 European";
    const std::string qwen_langs = "30 languages + Chinese dialects";
    const std::string whisper_langs = "99 languages";
    using K = ModelKind;

    std::vector<ModelEntry> rows;
    rows.reserve(17);
    rows.push_back(row("moonshine-tiny-en", "Moonshine Tiny", "103 MB", english, codes_english(),
                       kReleaseBase + "sherpa-onnx-moonshine-tiny-en-int8.tar.bz2",
                       "sherpa-onnx-moonshine-tiny-en-int8", std::nullopt, 103, 150, K::Moonshine));
    rows.push_back(row("moonshine-base-en", "Moonshine Base", "239 MB", english, codes_english(),
                       kReleaseBase + "sherpa-onnx-moonshine-base-en-int8.tar.bz2",
                       "sherpa-onnx-moonshine-base-en-int8", std::nullopt, 239, 285, K::Moonshine));
    rows.push_back(row("moonshine-streaming-tiny-en", "Moonshine Tiny Streaming", "40 MB", english,
                       codes_english(), "moonshine-voice:tiny-streaming", "moonshine-streaming-tiny-en",
                       std::nullopt, 40, 80, K::Moonshine));
    rows.push_back(row("moonshine-streaming-small-en", "Moonshine Small Streaming", "140 MB", english,
                       codes_english(), "moonshine-voice:small-streaming", "moonshine-streaming-small-en",
                       std::nullopt, 140, 200, K::Moonshine));
    rows.push_back(row("moonshine-streaming-medium-en", "Moonshine Medium Streaming", "290 MB", english,
                       codes_english(), "moonshine-voice:medium-streaming", "moonshine-streaming-medium-en",
                       std::nullopt, 290, 400, K::Moonshine));
    rows.push_back(row("parakeet-tdt-0.6b-v3", "Parakeet 0.6B v3", "460 MB", european, codes_parakeet(),
                       kReleaseBase + "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
                       "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", std::nullopt, 465, 631, K::NemoTransducer));
    rows.push_back(row("parakeet-rnnt-1.1b", "Parakeet RNNT 1.1B (MLX)", "~4.3 GB", european, codes_parakeet(),
                       "hf:mlx-community/parakeet-rnnt-1.1b", "parakeet-rnnt-1.1b", std::nullopt, 4300, 4500,
                       K::NemoTransducer));
    rows.push_back(row("nemotron-asr-0.6b", "Nemotron ASR 0.6B (MLX)", "~1.1 GB", european, codes_parakeet(),
                       "hf:mlx-community/nemotron-3.5-asr-streaming-0.6b", "nemotron-asr-0.6b", std::nullopt,
                       1100, 1200, K::NemoTransducer));
    rows.push_back(row("qwen3-asr-0.6B", "Qwen3 ASR 0.6B", "838 MB", qwen_langs, codes_qwen3(),
                       kReleaseBase + "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2",
                       "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25", std::nullopt, 838, 937, K::Qwen3Asr));
    rows.push_back(row("qwen3-asr-1.7B", "Qwen3 ASR 1.7B", "2.3 GB", qwen_langs, codes_qwen3(),
                       "hf:csukuangfj/sherpa-onnx-qwen3-asr-1.7B-int8", "sherpa-onnx-qwen3-asr-1.7B-int8",
                       std::nullopt, 2292, 2300, K::Qwen3Asr));
    rows.push_back(row("ggml-tiny.bin", "Whisper Tiny", "39 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-tiny.bin", "ggml-tiny.bin",
                       "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", 75, 125, K::Whisper));
    rows.push_back(row("ggml-base.bin", "Whisper Base", "74 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-base.bin", "ggml-base.bin",
                       "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 142, 210, K::Whisper));
    rows.push_back(row("ggml-small.bin", "Whisper Small", "244 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-small.bin", "ggml-small.bin",
                       "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 466, 730, K::Whisper));
    rows.push_back(row("whisper-large-v3-turbo", "Whisper Large v3 Turbo (MLX)", "~1.6 GB", whisper_langs, {},
                       "hf:mlx-community/whisper-large-v3-turbo", "whisper-large-v3-turbo", std::nullopt, 1600,
                       1800, K::Whisper));
    rows.push_back(row("ggml-medium.bin", "Whisper Medium", "769 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-medium.bin", "ggml-medium.bin",
                       "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208", 1500, 2100,
                       K::Whisper));
    rows.push_back(row("ggml-large-v3-turbo.bin", "Whisper Turbo", "809 MB", whisper_langs, {},
                       kWhisperFileBase + "ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin",
                       "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
                       1600, 1600, K::Whisper));
    rows.push_back(row("ggml-large-v3.bin", "Whisper Large v3", "1.5 GB", whisper_langs, {},
                       kWhisperFileBase + "ggml-large-v3.bin", "ggml-large-v3.bin",
                       "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2", 2900, 3100,
                       K::Whisper));
    return rows;
}

// Anything that cannot be examined (permissions, a broken parent) counts as absent.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    bool present = std::filesystem::exists(path, ec);
    return !ec && present;
}

}  // namespace

const char* family_name(ModelKind kind) {
    switch (kind) {
        case ModelKind::Whisper: return "whisper";
        case ModelKind::NemoTransducer: return "parakeet";
        case ModelKind::Qwen3Asr: return "qwen3";
        case ModelKind::Moonshine: return "moonshine";
    }
    // Reached only by a value outside the enum.
    return "whisper";
}

// Built by the first caller, while others wait for it as for any function-local static. The vector
// does not change after that, so the pointers `find_model` hands out stay valid for the whole run.
const std::vector<ModelEntry>& catalogue() {
    static const std::vector<ModelEntry>* const rows = new std::vector<ModelEntry>(build_catalogue());
    return *rows;
}

const ModelEntry* find_model(const std::string& id) {
    for (const auto& entry : catalogue())
        if (entry.id == id) return &entry;
    return nullptr;
}

// For the kinds other than Whisper a folder alone is no proof of an install: the encoder file must
// be in it. A Whisper model is tested by its name alone, be it a file or a folder. An id outside
// the catalogue is looked up under the id itself.
bool is_downloaded(const std::string& id, const std::filesystem::path& models_dir) {
    const ModelEntry* entry = find_model(id);
    if (!entry) return path_exists(models_dir / id);
    switch (entry->kind) {
        case ModelKind::Whisper: return path_exists(models_dir / entry->local_name);
        case ModelKind::Moonshine: return path_exists(models_dir / entry->local_name / "encode.int8.onnx");
        case ModelKind::NemoTransducer:
        case ModelKind::Qwen3Asr: return path_exists(models_dir / entry->local_name / "encoder.int8.onnx");
    }
    return false;
}

// ---- Downloads ---------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPieceBytes = 262'144;   // written and reported at a time
constexpr std::size_t kDigestBytes = 1'048'576;
// Given to every http client as its timeout. `install_from_hub` gets a new client for each file,
// so each of its six downloads has a limit of its own.
constexpr std::chrono::seconds kDownloadLimit{1800};
// A host that sends less than this for a whole window has stalled.
constexpr LowSpeedLimit kLowSpeed{1024, std::chrono::seconds(60)};
// What an archive may unpack to, as a multiple of what it weighs (or of the
// catalogue's size when that is more): model weights hardly compress.
constexpr uint64_t kUnpackFactor = 4;
// The pause between two looks at a running tar, and so roughly how long a cancel or an oversized
// archive goes unnoticed.
constexpr std::chrono::milliseconds kTarPoll{50};
const char* const kTar = "/usr/bin/tar";
const std::string kHubBase = "https://huggingface.co";

// The six files of a Qwen3 model on the hub, in the order they are fetched.
const std::vector<std::string> kQwen3Files = {"conv_frontend.onnx",   "encoder.int8.onnx",
                                              "decoder.int8.onnx",    "tokenizer/merges.txt",
                                              "tokenizer/vocab.json", "tokenizer/tokenizer_config.json"};

// Guards g_claim, the id of the newest download still going. The condition variable is signalled
// when a claim is given back. g_generation is atomic instead, so the transfer callbacks can test
// it without taking a lock.
std::mutex g_claim_mutex;
std::condition_variable g_claim_released;
std::optional<std::string> g_claim;
std::atomic<uint64_t> g_generation{0};

std::mutex g_hosts_mutex;
std::optional<HostOverride> g_hosts;

// Guards the two values the test setters may change during a download; readers take a copy under
// the lock and work with that.
std::mutex g_tuning_mutex;
LowSpeedLimit g_low_speed = kLowSpeed;
std::string g_tar = kTar;

LowSpeedLimit current_low_speed() {
    std::lock_guard lock(g_tuning_mutex);
    return g_low_speed;
}

std::string tar_program() {
    std::lock_guard lock(g_tuning_mutex);
    return g_tar;
}

// Watches one request's pace: once a whole window passes with fewer bytes
// than the limit allows, the request is stopped as stalled.
class StallWatch {
public:
    // The limit is copied once, so changing it affects later requests and not the one under way.
    StallWatch() : limit_(current_low_speed()), window_start_(clock::now()) {}

    void received(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        total_ += bytes;
    }
    // True once the host has stalled (and from then on).
    bool stalled() {
        std::lock_guard lock(mutex_);
        if (stalled_) return true;
        const auto now = clock::now();
        if (now - window_start_ < limit_.window) return false;
        const auto seconds = std::chrono::duration<double>(now - window_start_).count();
        // The real elapsed time counts, as `stalled` may be called well after the window has
        // passed. With 1024 bytes a second over exactly 60 s the host must send 61,440 bytes:
        // 50,000 trips the watch, while 61,440 starts a new window.
        if (static_cast<double>(total_ - window_bytes_) < static_cast<double>(limit_.bytes_per_second) * seconds) {
            stalled_ = true;
            return true;
        }
        window_start_ = now;
        window_bytes_ = total_;
        return false;
    }
    // Whether `stalled` has stopped the request.
    bool tripped() {
        // Reads the verdict without judging the pace again, so asking after the request has ended
        // cannot turn another kind of failure into a stall.
        std::lock_guard lock(mutex_);
        return stalled_;
    }
    std::string message() const {
        return fmt::format("download stalled: the model host sent less than {} bytes a second for {} s",
                           limit_.bytes_per_second,
                           std::chrono::duration_cast<std::chrono::seconds>(limit_.window).count());
    }

private:
    using clock = std::chrono::steady_clock;
    std::mutex mutex_;
    const LowSpeedLimit limit_;
    clock::time_point window_start_;
    // Only grows; window_bytes_ is its value when the window began, so the difference is what the
    // current window has brought.
    uint64_t total_ = 0;
    uint64_t window_bytes_ = 0;
    bool stalled_ = false;
};

std::optional<HostOverride> hosts() {
    std::lock_guard lock(g_hosts_mutex);
    return g_hosts;
}

// Gives the claim back when it still names `id` (a newer download of
// another model keeps its own).
void release_claim(const std::string& id) {
    {
        std::lock_guard lock(g_claim_mutex);
        if (g_claim && *g_claim == id) g_claim.reset();
    }
    // Sent after the lock is dropped, so a woken waiter does not run straight into it. Waiters
    // look at the claim again, so a notice without a change does no harm.
    g_claim_released.notify_all();
}

// A client is built for every request, so a host override set for tests takes effect with the next
// one. A loopback address bypasses the proxy, for which that address would mean the proxy's own
// machine.
std::expected<http::Client, std::string> download_client(const std::string& url) {
    http::ClientBuilder builder;
    builder.timeout(kDownloadLimit);
    if (http::is_loopback(url)) builder.no_proxy();
    if (auto h = hosts(); h && !h->ca_pem.empty()) builder.add_root_certificates(h->ca_pem);
    return builder.build();
}

// The exact length a reply declares, or 0.
uint64_t declared_length(const http::Headers& headers) {
    // Settled over all headers first, since Content-Encoding may come after Content-Length: the
    // length of an encoded body says nothing exact about its decoded size.
    for (const auto& [name, value] : headers) {
        if (name.size() == 16 && strncasecmp(name.c_str(), "Content-Encoding", 16) == 0 && value != "identity")
            return 0;
    }
    for (const auto& [name, value] : headers) {
        if (name.size() != 14 || strncasecmp(name.c_str(), "Content-Length", 14) != 0) continue;
        // Only digits pass, because stoull alone would accept " 12", "-1" or "12abc". A number too
        // large for it throws and also ends as 0, which callers treat as unknown.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return 0;
        try {
            return std::stoull(value);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::string system_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// One file being written: created on the first byte, removed on request.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    // Only closes. Deleting the file is left to `remove`, which a failure path has to call once
    // something was written.
    ~PartialFile() { close(); }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    std::expected<void, std::string> open() {
        // Repeated calls do nothing while the file is open, so `flush` can call this every time.
        // The first call truncates whatever an earlier attempt left at the path; a call after
        // `finish` would truncate the finished file as well.
        if (fd_ >= 0) return {};
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return std::unexpected(system_error_text(errno));
        return {};
    }
    std::expected<void, std::string> write(std::string_view bytes) {
        while (!bytes.empty()) {
            // The system may take fewer bytes than offered, in which case the rest goes round
            // again. EINTR means that a signal came before anything was written, so the same bytes
            // are tried once more.
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(system_error_text(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    // Unlike `close`, this reports an error, since some file systems tell of a failed write only
    // at this point. fd_ is cleared before the result is judged, so the destructor cannot close
    // the same number a second time, and EINTR counts as closed.
    std::expected<void, std::string> finish() {
        if (fd_ < 0) return {};
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0 && errno != EINTR) return std::unexpected(system_error_text(errno));
        return {};
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void remove() {
        close();
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    bool opened() const { return fd_ >= 0; }

private:
    fs::path path_;
    int fd_ = -1;
};

bool is_hub_source(const std::string& source) { return source.size() >= 3 && source.starts_with("hf:"); }
bool is_archive_source(const std::string& source) { return source.size() >= 8 && source.ends_with(".tar.bz2"); }

// Tests the same marker files as `is_downloaded`, but under a given folder. The two must agree, or
// an install that succeeded would later be seen as absent.
bool marker_present(const ModelEntry& entry, const fs::path& folder) {
    switch (entry.kind) {
        case ModelKind::Whisper: return path_exists(folder);
        case ModelKind::Moonshine: return path_exists(folder / "encode.int8.onnx");
        case ModelKind::NemoTransducer:
        case ModelKind::Qwen3Asr: return path_exists(folder / "encoder.int8.onnx");
    }
    return false;
}

using Reporter = std::function<void(uint64_t, uint64_t)>;

// Removes a path (and everything under it) when it goes out of scope,
// unless kept.
class RemoveOnFailure {
public:
    // May be set up before the path exists, as removing a missing path is no error. `keep` empties
    // path_, which is how the destructor knows to leave everything alone.
    explicit RemoveOnFailure(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnFailure() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RemoveOnFailure(const RemoveOnFailure&) = delete;
    RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

// Fetches under a ".downloading" name and renames within the same folder once the checksum has
// been dealt with. local_name therefore does not name a half-written file, which matters because
// `is_downloaded` looks at nothing but that name for a Whisper model.
std::expected<void, std::string> install_single_file(const ModelEntry& entry, const fs::path& dir, uint64_t generation,
                                                     const Reporter& report) {
    const fs::path partial = dir / (entry.local_name + ".downloading");
    RemoveOnFailure partial_guard(partial);
    if (auto got = download_to_file(source_url(entry.source), partial, generation, report); !got) return got;
    if (auto checked = verify_checksum(entry, partial); !checked) return checked;
    std::error_code ec;
    fs::rename(partial, dir / entry.local_name, ec);
    if (ec) return std::unexpected(ec.message());
    partial_guard.keep();
    return {};
}

// The bytes of the regular files under `folder` (links are not followed).
uint64_t bytes_under(const fs::path& folder) {
    uint64_t sum = 0;
    std::error_code ec;
    // May run while tar is still writing, so a file that has vanished or cannot be measured is
    // left out, and an error in the walk itself ends it with the sum so far.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        // is_regular_file follows links, hence the second test.
        if (!it->is_regular_file(size_ec) || it->is_symlink(size_ec)) continue;
        const auto size = it->file_size(size_ec);
        if (!size_ec) sum += size;
    }
    return sum;
}

// Goes from the archive through a staging folder to the final one. An installed model is left in
// place until the new one is unpacked, within the size limit and found under its expected name.
// All three lie in the same folder, so the last step is a rename and not a copy.
std::expected<void, std::string> install_archive(const ModelEntry& entry, const fs::path& dir, uint64_t generation,
                                                 const Reporter& report) {
    const fs::path archive = dir / (entry.local_name + ".downloading.tar.bz2");
    RemoveOnFailure archive_guard(archive);
    if (auto got = download_to_file(source_url(entry.source), archive, generation, report); !got) return got;
    if (auto checked = verify_checksum(entry, archive); !checked) return checked;

    const fs::path staging = dir / (".staging-" + entry.local_name);
    std::error_code ec;
    // Files from an attempt that was cut short would otherwise mix with the new ones and count
    // towards the size limit.
    fs::remove_all(staging, ec);
    ec.clear();
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(ec.message());
    // Whatever happens below, the staging folder goes: a failed extraction
    // is of no use, and a successful one has been moved out of it.
    RemoveOnFailure staging_guard(staging);

    const uint64_t archive_bytes = fs::file_size(archive, ec);
    // A catalogue figure of 103 MB and an archive no heavier than that give 103 × 1,048,576 × 4 =
    // 432,013,312 bytes, or 412 MB. If the archive cannot be measured, the catalogue figure alone
    // decides.
    const uint64_t bound =
        std::max<uint64_t>(ec ? 0 : archive_bytes, static_cast<uint64_t>(entry.ram_mb) * 1'048'576) * kUnpackFactor;
    ec.clear();

    const std::string tar_path = tar_program();
    // With --no-same-owner the files belong to the user running tar, not to an owner recorded in
    // the archive.
    auto tar = stt::child::Child::spawn(tar_path, {"-xjf", archive.string(), "--no-same-owner", "-C", staging.string()});
    if (!tar) {
        logging::warn("[models] could not start {} for {}: {}", tar_path, entry.id, tar.error());
        return std::unexpected(std::string("run tar extract"));
    }
    // tar is watched rather than waited for: a cancel (the quit's too) ends
    // it at once, and so does an archive that unpacks to far more than a
    // model of its size can hold.
    std::expected<stt::child::ExitStatus, std::string> status = std::unexpected(std::string());
    for (;;) {
        // The result has two layers: an outer error means that the wait itself failed, an empty
        // inner value that tar is still running.
        auto ended = tar->try_wait();
        if (!ended) {
            status = std::unexpected(ended.error());
            tar->stop();
            break;
        }
        if (*ended) {
            status = **ended;
            break;
        }
        // Asked before the folder is measured, so a cancelled extraction ends without another walk
        // through the staging folder.
        if (download_generation() != generation) {
            tar->stop();
            logging::info("[models] extraction of {} stopped: the download was cancelled", entry.id);
            return std::unexpected(std::string("download cancelled"));
        }
        if (const uint64_t unpacked = bytes_under(staging); unpacked > bound) {
            tar->stop();
            logging::warn("[models] the archive of {} unpacked to more than {} bytes; extraction stopped", entry.id,
                          bound);
            return std::unexpected(fmt::format("archive for {} unpacks to more than {} MB — extraction stopped",
                                               entry.id, bound / 1'048'576));
        }
        std::this_thread::sleep_for(kTarPoll);
    }
    // The archive has served its purpose whether tar succeeded or not, so it goes before the
    // outcome is judged.
    fs::remove(archive, ec);
    if (!status || !status->success()) {
        logging::warn("[models] tar failed for {}: {}", entry.id, status ? status->display() : status.error());
        return std::unexpected(fmt::format("tar extraction failed for {}", entry.id));
    }
    // Measured once more, because tar may have passed the limit and finished between two looks.
    if (bytes_under(staging) > bound) {
        logging::warn("[models] the archive of {} unpacked to more than {} bytes", entry.id, bound);
        return std::unexpected(
            fmt::format("archive for {} unpacks to more than {} MB — extraction stopped", entry.id, bound / 1'048'576));
    }
    // The archive must hold a folder named exactly local_name. Anything else it unpacked goes away
    // with the staging folder.
    const fs::path unpacked = staging / entry.local_name;
    if (!fs::is_directory(unpacked, ec))
        return std::unexpected(fmt::format("archive for {} did not contain {}/", entry.id, entry.local_name));
    const fs::path target = dir / entry.local_name;
    // A rename cannot replace a folder that has something in it, so the old model is removed just
    // before the new one moves in.
    fs::remove_all(target, ec);
    ec.clear();
    fs::rename(unpacked, target, ec);
    if (ec) return std::unexpected(ec.message());
    // Looks for the file that `is_downloaded` will ask for, so success here means the model is
    // found afterwards.
    if (!marker_present(entry, target))
        return std::unexpected(
            fmt::format("extracted model {} but marker file missing (dir_or_file mismatch?)", entry.id));
    return {};
}

// Fetches straight into the model's own folder, each file under a partial name until it is whole.
// An "hf:" source of any other kind is refused before anything is created.
std::expected<void, std::string> install_from_hub(const ModelEntry& entry, const fs::path& dir, uint64_t generation,
                                                  const Progress& progress, uint64_t fallback_total) {
    if (entry.kind != ModelKind::Qwen3Asr)
        return std::unexpected(std::string("hf: download only implemented for Qwen3 models"));
    const fs::path folder = dir / entry.local_name;
    // The encoder is the second of six files: a folder left half fetched
    // would count as installed. A failure removes it, unless it held a
    // whole model before this download began.
    RemoveOnFailure folder_guard(folder);
    // Has to come before the first file is written: later on, an encoder fetched by this very run
    // would make the folder look as if it had held a whole model.
    if (marker_present(entry, folder)) folder_guard.keep();
    std::error_code ec;
    fs::create_directories(folder / "tokenizer", ec);
    if (ec) return std::unexpected(ec.message());

    // Drops the three characters of "hf:" and leaves the repository's path.
    const std::string repo = entry.source.substr(3);
    std::vector<std::string> urls;
    for (const auto& file : kQwen3Files) urls.push_back(hub_base() + "/" + repo + "/resolve/main/" + file);
    uint64_t total = 0;
    // A file whose length is not known adds 0. When the whole sum is 0, the progress below uses
    // fallback_total instead.
    for (const auto& url : urls) total += content_length_of(url);

    // The bytes of the files already done, added to the current file's count so that progress runs
    // on across all six. With 300 bytes finished and 50 of the next file written, 350 is reported.
    uint64_t finished = 0;
    for (std::size_t i = 0; i < kQwen3Files.size(); ++i) {
        // Partial files lie flat in the model folder: "tokenizer/merges.txt" is fetched as
        // "tokenizer_merges.txt.downloading". `remove_leftovers` looks just one level into a model
        // folder and would miss a partial file inside tokenizer/.
        std::string flat = kQwen3Files[i];
        std::replace(flat.begin(), flat.end(), '/', '_');
        const fs::path partial = folder / (flat + ".downloading");
        auto got = download_to_file(urls[i], partial, generation, [&](uint64_t bytes, uint64_t) {
            if (progress) progress(finished + bytes, total ? total : fallback_total);
        });
        if (!got) return got;
        const auto size = fs::file_size(partial, ec);
        finished += ec ? 0 : size;
        ec.clear();
        fs::rename(partial, folder / kQwen3Files[i], ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            return std::unexpected(ec.message());
        }
    }
    if (!path_exists(folder / "encoder.int8.onnx"))
        return std::unexpected(fmt::format("downloaded {} but marker file missing", entry.id));
    folder_guard.keep();
    return {};
}

}  // namespace

std::string hub_base() {
    if (auto h = hosts()) return h->origin;
    return kHubBase;
}

// With a host override in place, the scheme and host are replaced and everything from the path on
// is kept; a source without a path gets "/". The search starts behind the scheme, so its own
// slashes are not taken for the path. A source that is neither http nor https comes back
// unchanged.
std::string source_url(const std::string& source) {
    auto h = hosts();
    if (!h) return source;
    for (std::string_view scheme : {"https://", "http://"}) {
        if (!source.starts_with(scheme)) continue;
        const auto path = source.find('/', scheme.size());
        return h->origin + (path == std::string::npos ? std::string("/") : source.substr(path));
    }
    return source;
}

void set_hosts_for_tests(std::optional<HostOverride> override_hosts) {
    std::lock_guard lock(g_hosts_mutex);
    g_hosts = std::move(override_hosts);
}

// False only when this id already holds the claim. The claim of another model is overwritten, so
// the newest request wins; the caller then has to raise the generation, as `download_entry` does,
// to stop the download it displaced.
bool claim_download(const std::string& id) {
    std::lock_guard lock(g_claim_mutex);
    if (g_claim && *g_claim == id) return false;
    g_claim = id;
    return true;
}

std::optional<std::string> claimed_download() {
    std::lock_guard lock(g_claim_mutex);
    return g_claim;
}

// Returns at once when the claim is empty or names another model. The thread that runs the
// download must not call this, as it would wait for a release that only it can make.
void wait_for_download(const std::string& id) {
    std::unique_lock lock(g_claim_mutex);
    g_claim_released.wait(lock, [&] { return !g_claim || *g_claim != id; });
}

// fetch_add gives the old value, so going from 4 to 5 returns 5. The number serves twice:
// downloads holding an earlier one stop, and `download_entry` keeps it as the mark of its own.
uint64_t cancel_downloads() { return g_generation.fetch_add(1, std::memory_order_acq_rel) + 1; }

uint64_t download_generation() { return g_generation.load(std::memory_order_acquire); }

// Returns success only when the file is written and closed. `generation` has to be the current
// one, or the transfer ends as cancelled. `report` gets the bytes written so far and the declared
// total, 0 when that is unknown. The checksum and the final name are the caller's business.
std::expected<void, std::string> download_to_file(const std::string& url, const fs::path& path, uint64_t generation,
                                                  const std::function<void(uint64_t, uint64_t)>& report) {
    auto client = download_client(url);
    if (!client) {
        logging::warn("[models] no client for {}: {}", url, client.error());
        return std::unexpected(std::string("start download"));
    }
    PartialFile file(path);
    // Gathers what arrives into pieces of kPieceBytes, so that disk writes and progress calls come
    // once per piece, however small the arrivals are.
    std::string pending;
    pending.reserve(kPieceBytes);
    uint64_t written = 0;
    uint64_t total = 0;
    bool cancelled = false;
    std::optional<std::string> write_error;
    StallWatch pace;

    // Opens the file even with nothing pending: that is how the first call creates it, and how an
    // empty body still leaves a file. Bytes are reported after they have been written, so the
    // progress does not run ahead of the disk.
    auto flush = [&]() -> bool {
        if (auto opened = file.open(); !opened) {
            write_error = opened.error();
            return false;
        }
        if (pending.empty()) return true;
        if (auto done = file.write(pending); !done) {
            write_error = done.error();
            return false;
        }
        written += pending.size();
        pending.clear();
        if (report) report(written, total);
        return true;
    };

    http::Request request;
    request.url = url;
    // A host that sends nothing does not reach the sink, so a cancel or a stall during silence has
    // to be noticed here.
    request.cancelled = [generation, &pace] { return download_generation() != generation || pace.stalled(); };
    request.sink = [&](int status, const http::Headers& headers, std::string_view piece) {
        pace.received(piece.size());
        if (status < 200 || status > 299) return true;  // an error page: read and dropped
        if (download_generation() != generation) {
            cancelled = true;
            return false;
        }
        if (!file.opened()) {
            // Set before the first flush, because every progress report passes it on.
            total = declared_length(headers);
            if (!flush()) return false;
        }
        while (!piece.empty()) {
            // A piece of 300,000 bytes meeting an empty buffer gives 262,144 to the first round,
            // which are flushed, and leaves 37,856 pending. A flush that succeeds empties the
            // buffer, so `take` is at least 1 and the loop moves on.
            const std::size_t take = std::min(piece.size(), kPieceBytes - pending.size());
            pending.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (pending.size() == kPieceBytes && !flush()) return false;
        }
        return true;
    };
    auto response = client->send(request);

    // From here every failure removes what was written: a partial file is
    // of no use to a later attempt, which starts over, and on a full disk
    // it holds the very space the user needs back.
    if (cancelled || download_generation() != generation) {
        file.remove();
        return std::unexpected(std::string("download cancelled"));
    }
    if (write_error) {
        file.remove();
        logging::warn("[models] writing {} failed: {}", path.string(), *write_error);
        return std::unexpected(*write_error);
    }
    // Only together with a failed response: a download that ended well is kept whatever the watch
    // has to say.
    if (!response && pace.tripped()) {
        file.remove();
        logging::warn("[models] {} stalled after {} bytes", url, written + pending.size());
        return std::unexpected(pace.message());
    }
    if (!response) {
        // An open file means that the body had begun, so the transport's own message is passed on.
        // Otherwise the caller gets the fixed text that `failure_reason` turns into "no connection
        // to the model host".
        if (file.opened()) {
            file.remove();
            logging::warn("[models] the body of {} broke off after {} bytes: {}", url, written + pending.size(),
                          response.error().with_causes());
            return std::unexpected(response.error().message);
        }
        logging::warn("[models] start download {}: {}", url, response.error().with_causes());
        return std::unexpected(std::string("start download"));
    }
    if (response->status < 200 || response->status > 299) {
        file.remove();
        const std::string_view reason = http::reason_phrase(response->status);
        return std::unexpected(fmt::format("HTTP {}{}{} downloading {}", response->status, reason.empty() ? "" : " ",
                                           reason, url));
    }
    // An empty body brought no piece to the sink, so the total is still unset and the flush below
    // creates an empty file. In the usual case that flush writes the remainder, which is shorter
    // than kPieceBytes.
    if (!file.opened()) total = declared_length(response->headers);
    if (!flush()) {
        file.remove();
        logging::warn("[models] writing {} failed: {}", path.string(), *write_error);
        return std::unexpected(*write_error);
    }
    if (auto closed = file.finish(); !closed) {
        file.remove();
        logging::warn("[models] writing {} failed: {}", path.string(), closed.error());
        return std::unexpected(closed.error());
    }
    return {};
}

// 0 stands for every failure: no client, no answer, a status outside 200 to 299 or no usable
// length. `install_from_hub` uses the figure for progress only, so a missing length does not stop
// a download.
uint64_t content_length_of(const std::string& url) {
    auto client = download_client(url);
    if (!client) return 0;
    StallWatch pace;
    http::Request request;
    request.method = "HEAD";
    request.url = url;
    // A head carries no body: a host that has not answered within the
    // low-speed window is not going to.
    request.cancelled = [&pace] { return pace.stalled(); };
    auto response = client->send(request);
    if (!response || response->status < 200 || response->status > 299) return 0;
    return declared_length(response->headers);
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(system_error_text(errno ? errno : EIO));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("SHA-256 is unavailable"));
    std::vector<char> buffer(kDigestBytes);
    // The last read usually falls short, which ends the loop but still leaves its bytes in gcount,
    // so they are hashed before the stream is tested again. A file of 2,500,000 bytes comes as
    // 1,048,576, 1,048,576 and 402,848.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = in.gcount();
        if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    // Tells a read error from the ordinary end of the file; without it, the digest of a part would
    // be returned as that of the whole.
    if (in.bad()) return std::unexpected(system_error_text(EIO));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string hex;
    // Two lower-case digits for each byte, so 10 becomes "0a". The pinned values are compared as
    // text and have to be lower case too.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A mismatch deletes the file here as well as failing. When the file cannot be read it stays, and
// the caller's RemoveOnFailure takes it away.
std::expected<void, std::string> verify_checksum(const ModelEntry& entry, const fs::path& path) {
    if (!entry.sha256) {
        logging::warn("[models] {} has no pinned checksum — HTTPS transport only", entry.id);
        return {};
    }
    auto actual = sha256_file(path);
    if (!actual) return std::unexpected(actual.error());
    if (*actual == *entry.sha256) {
        logging::info("[models] {} checksum OK", entry.id);
        return {};
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::unexpected(fmt::format("checksum mismatch for {} (expected {}…, got {}…) — download discarded",
                                       entry.id, entry.sha256->substr(0, 12), actual->substr(0, 12)));
}

// The first rule that matches wins. "No space left on device (os error 28)" becomes "disk full"
// and "HTTP 404 Not Found downloading …" becomes "not found", while an HTTP 500 comes back
// unchanged. The rules depend on the wording of errors made elsewhere in this file, so a changed
// message needs its rule changed too.
std::string failure_reason(const std::string& error) {
    struct Rule {
        std::string_view found;
        bool at_start;
        const char* reason;
    };
    static constexpr Rule kRules[] = {
        {"No space left on device", false, "disk full"},
        {"Disk quota exceeded", false, "disk full"},
        {"checksum mismatch", true, "checksum mismatch"},
        {"HTTP 404", true, "not found"},
        {"HTTP 410", true, "not found"},
        {"download stalled", true, "the model host stopped sending"},
        {"start download", true, "no connection to the model host"},
        {"download cancelled", true, "cancelled"},
    };
    for (const auto& rule : kRules) {
        // The system's texts may stand behind other words and are sought anywhere. The program's
        // own are matched only at the start, so the same words further on in a message do not
        // trigger them.
        const bool hit = rule.at_start ? error.starts_with(rule.found) : error.find(rule.found) != std::string::npos;
        if (hit) return rule.reason;
    }
    if (error.find(" unpacks to more than ") != std::string::npos) return "the archive is too large";
    return error;
}

std::size_t remove_leftovers(const fs::path& models_dir) {
    if (claimed_download()) return 0;  // a download of this run owns what is there
    // Gathered first and deleted afterwards, so that the folders do not change while they are
    // being walked.
    std::vector<fs::path> doomed;
    auto partial = [](const std::string& name) {
        return name.ends_with(".downloading") || name.ends_with(".downloading.tar.bz2");
    };
    std::error_code ec;
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (partial(name) || name.starts_with(".staging-")) {
            doomed.push_back(it->path());
            continue;
        }
        // A hub model keeps its partial files inside its own folder.
        std::error_code inner_ec;
        // is_directory follows links, hence the second test: a linked folder is not searched.
        if (!it->is_directory(inner_ec) || it->is_symlink(inner_ec)) continue;
        for (fs::directory_iterator in(it->path(), inner_ec), in_end; !inner_ec && in != in_end;
             in.increment(inner_ec))
            if (partial(in->path().filename().string())) doomed.push_back(in->path());
    }
    std::size_t removed = 0;
    for (const auto& path : doomed) {
        std::error_code remove_ec;
        // On an error remove_all returns the largest value of its type, so the count alone would
        // take a failure for a success. A staging folder counts as one, however much it held.
        if (fs::remove_all(path, remove_ec) > 0 && !remove_ec) ++removed;
    }
    if (removed > 0)
        logging::info("[models] removed {} file(s) left by a download that did not finish", removed);
    return removed;
}

void set_low_speed_limit_for_tests(std::optional<LowSpeedLimit> limit) {
    std::lock_guard lock(g_tuning_mutex);
    // No value puts the built-in limit back.
    g_low_speed = limit.value_or(kLowSpeed);
}

void set_tar_for_tests(std::optional<fs::path> program) {
    std::lock_guard lock(g_tuning_mutex);
    g_tar = program ? program->string() : std::string(kTar);
}

std::expected<DownloadResult, std::string> download(const std::string& id, const fs::path& models_dir,
                                                    const Progress& progress) {
    const ModelEntry* entry = find_model(id);
    if (!entry) return std::unexpected(fmt::format("unknown model: {}", id));
    return download_entry(*entry, models_dir, progress);
}

// The folder is made before the claim, so a failure there has nothing to release. Once the claim
// is won, every way out has to pass `release_claim`, the exception path included; otherwise later
// requests for this id would be turned away as duplicates and `wait_for_download` would keep
// waiting.
std::expected<DownloadResult, std::string> download_entry(const ModelEntry& entry, const fs::path& models_dir,
                                                          const Progress& progress) {
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return std::unexpected(ec.message());
    if (!claim_download(entry.id)) {
        logging::info("Model {} is already downloading — ignoring duplicate request", entry.id);
        return DownloadResult::NotStarted;
    }
    // Raised only after the claim is won, because a duplicate request must not stop the very
    // download it duplicates.
    const uint64_t generation = cancel_downloads();
    // The catalogue's first figure is the download size.
    const uint64_t fallback_total = static_cast<uint64_t>(entry.ram_mb) * 1'048'576;
    // Captures by reference, which holds because the installers use it only until they return. A
    // total of 0 means the host declared no length, and the catalogue's figure takes its place.
    const Reporter report = [&](uint64_t bytes, uint64_t total) {
        if (progress) progress(bytes, total ? total : fallback_total);
    };

    std::expected<void, std::string> installed;
    try {
        if (is_hub_source(entry.source)) {
            installed = install_from_hub(entry, models_dir, generation, progress, fallback_total);
        } else if (is_archive_source(entry.source)) {
            installed = install_archive(entry, models_dir, generation, report);
        } else {
            installed = install_single_file(entry, models_dir, generation, report);
        }
    } catch (...) {
        release_claim(entry.id);
        throw;
    }
    release_claim(entry.id);
    if (!installed) return std::unexpected(installed.error());
    return DownloadResult::Installed;
}

}  // namespace models
