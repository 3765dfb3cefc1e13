// The recorder's side of the upload spool: every 15 s of a source's stream
// becomes a 16-bit WAV chunk in the meeting's audio folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "meeting/upload.h"

namespace meeting::upload {

namespace {

// Cuts a stream of 16 kHz float samples into numbered, timed pieces and stores a piece as a mono
// 16-bit WAV file. ChunkRecorder::push hands out full chunks while the stream runs, and finish
// takes what is left at its end; both advance the same sample position and sequence number, so the
// pieces follow one another without a gap. The name built from a piece carries its source, number,
// times and route. Writing goes through a temporary file that takes the final name only once it is
// complete, so a reader of that name does not meet a half-written chunk.
constexpr uint32_t kRate = 16000;

// Multiplies before dividing, so only the last fraction of a millisecond is cut off: 1600 samples
// give 100, and 1615 still give 100. Callers pass running totals rather than lengths, which keeps
// the rounding from adding up over a long stream.
uint64_t samples_to_ms(uint64_t samples) { return samples * 1000 / kRate; }

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

// Every missing folder of `dir`, owner-only.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    std::filesystem::path at;
    for (const auto& part : dir) {
        at /= part;
        if (at.empty() || std::filesystem::is_directory(at, ec)) continue;
        // EEXIST is let through because another thread or process may have made the folder since
        // the check above. It also comes back when a plain file holds the name; the final check on
        // `dir` catches that at the last part, and a later mkdir fails when it is an earlier part.
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("create", at, errno));
    }
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(fmt::format("create {}: not a folder", dir.string()));
    return {};
}

// Writes the low byte first whatever the byte order of the machine, as WAV needs: 16000 (0x3E80)
// becomes 80 3E.
void put_u16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 44-byte header of a 16 kHz mono 16-bit PCM file with `data_bytes` of
// samples.
std::array<uint8_t, 44> wav_header(uint32_t data_bytes) {
    std::array<uint8_t, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file, hence 44 - 8 = 36 plus the samples:
    // 3200 bytes of samples give 3236. The caller keeps `data_bytes` small enough for this sum to
    // fit 32 bits.
    put_u32(h.data() + 4, 36 + data_bytes);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put_u32(h.data() + 16, 16);
    put_u16(h.data() + 20, 1);
    put_u16(h.data() + 22, 1);
    put_u32(h.data() + 24, kRate);
    put_u32(h.data() + 28, kRate * 2);
    put_u16(h.data() + 32, 2);
    put_u16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put_u32(h.data() + 40, data_bytes);
    return h;
}

// A file written through an 8 KiB buffer.
class BufferedFile {
public:
    explicit BufferedFile(int fd) : fd_(fd) {}
    ~BufferedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // True means the bytes were taken, not that they reached the file: up to 8192 stay in the
    // buffer until the next write finds it full or flush is called. The destructor only closes, so
    // a caller that skips flush loses the tail.
    bool write(const uint8_t* data, size_t n) {
        while (n > 0) {
            if (used_ == buf_.size() && !flush()) return false;
            const size_t take = std::min(n, buf_.size() - used_);
            std::memcpy(buf_.data() + used_, data, take);
            used_ += take;
            data += take;
            n -= take;
        }
        return true;
    }
    bool flush() {
        size_t done = 0;
        while (done < used_) {
            // write may take fewer bytes than offered, so the loop goes on from `done`; a call
            // interrupted by a signal is simply repeated.
            const ssize_t w = ::write(fd_, buf_.data() + done, used_ - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<size_t>(w);
        }
        used_ = 0;
        return true;
    }
    // Bypasses the buffer and leaves the file position alone. Bytes still buffered are not seen by
    // it, so flush comes first when the range may overlap them. A short write counts as a failure.
    bool write_at(off_t offset, const uint8_t* data, size_t n) {
        return ::pwrite(fd_, data, n, offset) == static_cast<ssize_t>(n);
    }
    // A file system that cannot flush (EINVAL) is taken as it is.
    bool sync() { return ::fsync(fd_) == 0 || errno == EINVAL; }
    bool close() {
        const int fd = fd_;
        // Cleared before the call, so the destructor does not close the same number again, even
        // when close reports an error.
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
    std::array<uint8_t, 8192> buf_{};
    size_t used_ = 0;
};

}  // namespace

// Returns no chunk, one or several, depending on how much has gathered; what does not fill a chunk
// waits in `buffer` for the next call. `taken` marks how far the buffer is used up, so the
// remainder is moved down once after the loop and not once per chunk.
std::vector<PendingChunk> ChunkRecorder::push(std::span<const float> samples) {
    buffer.insert(buffer.end(), samples.begin(), samples.end());
    std::vector<PendingChunk> out;
    size_t taken = 0;
    while (buffer.size() - taken >= kChunkSamples) {
        PendingChunk chunk;
        chunk.samples.assign(buffer.begin() + static_cast<ptrdiff_t>(taken),
                             buffer.begin() + static_cast<ptrdiff_t>(taken + kChunkSamples));
        chunk.start_ms = samples_to_ms(start_sample);
        chunk.end_ms = samples_to_ms(start_sample + kChunkSamples);
        chunk.seq = next_seq;
        chunk.source = source;
        out.push_back(std::move(chunk));
        taken += kChunkSamples;
        // Moves on by exactly the samples handed out, so the next chunk's start_ms is computed
        // from the same total as this one's end_ms and the two are equal.
        start_sample += kChunkSamples;
        ++next_seq;
    }
    if (taken > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(taken));
    return out;
}

std::optional<PendingChunk> ChunkRecorder::finish() {
    std::vector<float> rest = std::move(buffer);
    buffer = {};
    // Less than 1600 samples, a tenth of a second, is dropped: the buffer is emptied, but no
    // sequence number is used and the position stays. An empty buffer ends here too.
    if (rest.size() < 1600) return std::nullopt;
    PendingChunk chunk;
    chunk.start_ms = samples_to_ms(start_sample);
    chunk.end_ms = samples_to_ms(start_sample + rest.size());
    chunk.seq = next_seq;
    chunk.source = source;
    start_sample += rest.size();
    ++next_seq;
    chunk.samples = std::move(rest);
    return chunk;
}

// The zero padding lets names of one source sort in sequence order up to number 99999; larger
// values widen the field and are not cut. Sequence 3 from 45000 to 60000 ms gives
// "-00003-000045000-000060000-" between the source and the route.
std::string chunk_file_name(const PendingChunk& chunk, std::string_view route) {
    return fmt::format("{}-{:05}-{:09}-{:09}-{}.wav", session::source_name(chunk.source), chunk.seq, chunk.start_ms,
                       chunk.end_ms, route);
}

// NaN is caught first because clamp would pass it on and lround has no defined result for it.
// Scaling by 32767 keeps both ends symmetric: 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives
// 16384, halves being rounded away from zero.
int16_t quantise(float sample) {
    if (std::isnan(sample)) return 0;
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    return static_cast<int16_t>(std::lround(static_cast<double>(clamped) * 32767.0));
}

std::expected<void, std::string> write_chunk(const std::filesystem::path& dir, const std::string& name,
                                             std::span<const float> samples) {
    if (auto made = make_dirs(dir); !made) return made;
    // Keeps 36 plus two bytes per sample within the header's 32-bit sizes, so the later cast and
    // sum cannot wrap.
    if (samples.size() > (UINT32_MAX - 36) / 2)
        return std::unexpected(std::string("the chunk is too long for a WAV file"));
    const auto final_path = dir / name;
    const auto temp_path = dir / (name + ".tmp");

    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text("create", temp_path, errno));
    // A failure from here on takes the partly written file away with it (a
    // full disk gets its room back; nothing half-written stays behind).
    auto fail = [&](std::string_view what) {
        // The message is built before the removal, which could overwrite errno.
        auto error = errno_text(what, temp_path, errno);
        std::error_code ignored;
        std::filesystem::remove(temp_path, ignored);
        return std::unexpected(std::move(error));
    };
    BufferedFile file(fd);
    // A file left by an earlier run may carry wider permissions.
    if (::fchmod(fd, 0600) != 0) return fail("restrict");

    // Holds the first 44 bytes so the samples land behind them; the real header replaces it after
    // the samples are flushed.
    const auto placeholder = wav_header(0);
    if (!file.write(placeholder.data(), placeholder.size())) return fail("write");
    for (float s : samples) {
        const auto v = static_cast<uint16_t>(quantise(s));
        const uint8_t le[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        if (!file.write(le, 2)) return fail("write");
    }
    if (!file.flush()) return fail("write");
    const auto header = wav_header(static_cast<uint32_t>(samples.size() * 2));
    if (!file.write_at(0, header.data(), header.size())) return fail("complete the header of");
    // On the disk before it takes the chunk's name, as the session file is.
    if (!file.sync()) return fail("flush");
    if (!file.close()) return fail("close");

    std::error_code ec;
    std::filesystem::rename(temp_path, final_path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp_path, ignored);
        return std::unexpected(fmt::format("rename {}: {}", temp_path.string(), ec.message()));
    }
    return {};
}

}  // namespace meeting::upload
