#include "dictationlog.h"

#include "config.h"
#include "logging.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <vector>

namespace dictationlog {

std::string to_line(const DictationEntry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ts"] = e.ts;
    j["duration_ms"] = e.duration_ms;
    j["backend"] = e.backend;
    j["model"] = e.model;
    j["stt_engine"] = e.stt_engine;
    j["cleanup_enabled"] = e.cleanup_enabled;
    j["cleanup_model"] = e.cleanup_model;
    j["style"] = e.style;
    j["app"] = e.app;
    j["continuation"] = e.continuation;
    if (e.replaced) j["replaced"] = *e.replaced;
    j["streaming_preview"] = e.streaming_preview;
    j["raw"] = e.raw;
    j["corrected"] = e.corrected;
    j["llm_cleaned"] = e.llm_cleaned ? nlohmann::ordered_json(*e.llm_cleaned) : nlohmann::ordered_json(nullptr);
    j["typed"] = e.typed;
    if (e.audioFile) j["audioFile"] = *e.audioFile;
    if (e.latency) j["latency"] = *e.latency;
    // A speech engine can split a multi-byte character: bytes that are not
    // UTF-8 are written as U+FFFD and the record is kept.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// Whether the file's last byte is there to read and is not a line feed.
bool ends_inside_a_line(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && last != '\n';
}

}  // namespace

std::filesystem::path log_path() { return config::persistent_data_dir() / "dictation.jsonl"; }

namespace {

// Whether the last record failed: only the first of a run of failures is
// told as the first.
std::atomic<bool> g_failing{false};

std::expected<void, LogFailure> failed(std::string error) {
    return std::unexpected(LogFailure{std::move(error), !g_failing.exchange(true)});
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<void, LogFailure> log_dictation(const DictationEntry& entry) {
    config::migrate_into_persistent("dictation.jsonl");
    std::string line;
    try {
        line = to_line(entry);
    } catch (const nlohmann::json::exception& e) {
        return failed(e.what());
    }
    // Opened for reading too, to see how the log ends; a log that may be
    // written but not read is appended to all the same.
    int fd = ::open(log_path().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fd = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return failed(errno_text(errno));
    // A record starts on a line of its own: when an earlier write was cut
    // short (a crash) the log ends inside a line, and the record would
    // otherwise be joined onto that partial line and lost with it. The
    // lock keeps another record's write from being seen half done (its
    // size grows page by page), which would look the same.
    const bool locked = ::flock(fd, LOCK_EX) == 0;
    if (ends_inside_a_line(fd)) line.insert(line.begin(), '\n');
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    // The record and its line feed go out in one write on the appending
    // descriptor, so records logged at the same moment never interleave.
    const char* p = line.data();
    size_t left = line.size();
    int write_error = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_error = n < 0 ? errno : ENOSPC;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Part of a record (a disk that filled up midway) is taken back.
    if (write_error != 0 && sized && left < line.size() && S_ISREG(before.st_mode))
        (void)::ftruncate(fd, before.st_size);
    if (locked) ::flock(fd, LOCK_UN);
    if (::close(fd) != 0 && write_error == 0 && errno != EINTR) write_error = errno;
    if (write_error != 0) return failed(errno_text(write_error));
    g_failing.store(false);
    return {};
}

std::filesystem::path audio_dir() {
    auto dir = config::persistent_data_dir() / "audio";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::string audio_file_name(const std::string& ts) {
    std::string name = ts;
    std::replace(name.begin(), name.end(), ':', '-');
    return name + ".wav";
}

int16_t to_pcm16(float sample) {
    float clamped = std::clamp(sample, -1.0f, 1.0f);
    if (clamped != clamped) clamped = 0.0f;  // NaN records as silence
    return static_cast<int16_t>(clamped * 32767.0f);
}

std::optional<std::string> save_audio(const std::string& ts, std::span<const float> samples) {
    if (samples.empty()) return std::nullopt;
    const std::string name = audio_file_name(ts);
    const auto path = audio_dir() / name;

    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        logging::warn("[dictationlog] could not save raw audio \"{}\": {}", path.string(), sf_strerror(nullptr));
        return std::nullopt;
    }
    std::vector<int16_t> block;
    block.reserve(4096);
    bool ok = true;
    for (size_t i = 0; i < samples.size() && ok; i += 4096) {
        size_t n = std::min<size_t>(4096, samples.size() - i);
        block.clear();
        for (size_t k = 0; k < n; ++k) block.push_back(to_pcm16(samples[i + k]));
        ok = sf_write_short(file, block.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
    }
    std::string error = ok ? std::string() : sf_strerror(file);
    sf_write_sync(file);
    if (sf_close(file) != 0 && ok) {
        ok = false;
        error = "could not finish the file";
    }
    if (!ok) {
        logging::warn("[dictationlog] could not save raw audio \"{}\": {}", path.string(), error);
        return std::nullopt;
    }
    return name;
}

}  // namespace dictationlog
