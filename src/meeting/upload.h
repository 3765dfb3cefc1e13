// A meeting's upload spool: the folder `<id>.audio` beside its session file
// with the 15-second chunk WAVs and `upload.json`, how far the upload came.
// (The upload worker itself lives beside this, in upload_worker.cpp.)
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/session.h"

namespace meeting {
class MeetingStore;
}

namespace meeting::upload {

using session::Source;

struct ClientInfo {
    std::string platform;
    std::string appVersion;
    std::string captureMethod;
    bool systemAudioAvailable = false;
    bool operator==(const ClientInfo&) const = default;
};

struct UploadState {
    std::string title;
    std::string startedAt;
    std::optional<std::string> language;
    ClientInfo client;
    std::optional<std::string> remoteId;
    uint32_t generation = 0;
    bool recordingDone = false;
    bool endSent = false;
    std::set<std::string> acked;                 // chunk keys, "mic/2"
    std::map<std::string, std::string> rejected;  // chunk key -> refusal code
    bool finished = false;
    bool operator==(const UploadState&) const = default;
};

// Reads `upload.json` strictly (a required key missing, a key twice or a
// wrong kind fails); writes it indented, `acked` and `rejected` in byte order.
std::expected<UploadState, std::string> parse_state(std::string_view json);
std::string state_json(const UploadState& state);

// The upload thread's wake handle: a flag under a mutex with a condition
// variable. `wake` sets the flag and notifies one waiter.
struct WakeHandle {
    std::mutex mutex;
    std::condition_variable cv;
    bool wake_flag = false;
    void wake() {
        {
            std::lock_guard lock(mutex);
            wake_flag = true;
        }
        cv.notify_one();
    }
};

// "mic/3".
std::string chunk_key(Source source, uint32_t seq);

struct SpooledChunk {
    std::string route;
    std::filesystem::path path;
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    uint32_t seq = 0;
    Source source = Source::Mic;
    bool operator==(const SpooledChunk&) const = default;
};

class Spool {
public:
    // Checks the id; creates and reads nothing.
    static std::expected<Spool, std::string> open(const MeetingStore& store, std::string_view id);

    const std::string& id() const { return id_; }
    const std::filesystem::path& dir() const { return dir_; }

    std::expected<UploadState, std::string> load_state() const;
    // `upload.json.tmp`, then renamed over `upload.json`; the folder is not
    // created here.
    std::expected<void, std::string> save_state(const UploadState& state) const;
    // The chunk files in upload order (start, source, sequence); never fails.
    std::vector<SpooledChunk> chunks() const;

private:
    Spool(std::string id, std::filesystem::path dir) : id_(std::move(id)), dir_(std::move(dir)) {}
    std::string id_;
    std::filesystem::path dir_;
};

// ---- the recorder's side: cutting a source's stream into chunks ----------

// Samples in one chunk: 15 s of 16 kHz.
inline constexpr size_t kChunkSamples = 240000;

struct PendingChunk {
    std::vector<float> samples;
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    uint32_t seq = 0;
    Source source = Source::Mic;
};

class ChunkRecorder {
public:
    explicit ChunkRecorder(Source source) : source(source) {}
    std::vector<float> buffer;
    uint64_t start_sample = 0;
    uint32_t next_seq = 0;
    Source source;

    // Appends samples; every full 15 s becomes a chunk.
    std::vector<PendingChunk> push(std::span<const float> samples);
    // At the end: the rest as a last chunk when it holds 100 ms or more.
    std::optional<PendingChunk> finish();
};

// "mic-00000-000000000-000015000-headphones.wav".
std::string chunk_file_name(const PendingChunk& chunk, std::string_view route);

// A 16-bit mono 16 kHz PCM WAV: clamped to [-1, 1], ×32767, rounded half
// away from zero, NaN as 0. Written as `name.tmp` through an 8 KiB buffer,
// then renamed; the folder is made when missing.
std::expected<void, std::string> write_chunk(const std::filesystem::path& dir, const std::string& name,
                                             std::span<const float> samples);
// One sample as written into a chunk.
int16_t quantise(float sample);

}  // namespace meeting::upload
