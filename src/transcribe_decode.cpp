// Decoding a media file to 16 kHz mono samples, and the private scratch
// folders the decoders and the link download write into.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "logging.h"
#include "platform/launcher.h"
#include "transcribe.h"

namespace fs = std::filesystem;

namespace transcribe {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string random_hex32() {
    if (auto id = config::uuid_v4_hex()) return *id;
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
    return out;
}

// The whole file in one read into a buffer of its size.
Result<std::string> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    const auto size = in.tellg();
    if (size < 0) return std::unexpected(std::string("could not read the decoder's output"));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), size)) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
    return bytes;
}

}  // namespace

std::optional<std::string> length_refusal(std::size_t samples) {
    if (samples <= kMaxSamples) return std::nullopt;
    const double hours = static_cast<double>(samples) / 16000.0 / 3600.0;
    return fmt::format("the file is {:.1f} hours long — the absolute limit is {} hours", hours, kMaxSeconds / 3600);
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) logging::warn("[transcribe] could not remove the scratch dir {}: {}", path_.string(), ec.message());
}

fs::path temp_root() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

bool is_scratch_name(std::string_view name) {
    if (name.size() != 39 || !name.starts_with("kelvor-")) return false;
    for (char c : name.substr(7))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

ScratchDir private_tmp_dir() {
    const fs::path root = temp_root();
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_scratch_name(name)) continue;
        std::error_code tec;
        const auto t = fs::last_write_time(it->path(), tec);
        if (tec) continue;
        if (now - t <= std::chrono::seconds(86400)) continue;
        std::error_code rec;
        fs::remove_all(it->path(), rec);
        if (rec) logging::warn("[transcribe] could not sweep the stale scratch dir {}: {}", name, rec.message());
    }
    fs::path dir = root / ("kelvor-" + random_hex32());
    std::error_code cec;
    fs::create_directories(dir, cec);
    if (!cec) ::chmod(dir.c_str(), 0700);
    return ScratchDir(std::move(dir));
}

std::optional<fs::path> find_tool(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (true) {
            const auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) {
                fs::path p = fs::path(std::string(dir)) / std::string(name);
                std::error_code ec;
                if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* dir : {"/opt/homebrew/bin/", "/usr/local/bin/", "/usr/bin/"}) {
        fs::path p = std::string(dir) + std::string(name);
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

Result<Samples> finalize_samples(std::string_view bytes, const fs::path& temp) {
    std::error_code ec;
    fs::remove(temp, ec);
    if (bytes.size() < 4) return std::unexpected(std::string(kNoSound));
    const std::size_t n = bytes.size() / 4;
    if (auto too_long = length_refusal(n)) return std::unexpected(*too_long);
    Samples out(n);
    std::memcpy(out.data(), bytes.data(), n * 4);  // little-endian host
    return out;
}

Result<Samples> finalize_samples_f32(Samples samples, const fs::path& temp) {
    std::error_code ec;
    fs::remove(temp, ec);
    if (samples.empty()) return std::unexpected(std::string(kNoSound));
    if (auto too_long = length_refusal(samples.size())) return std::unexpected(*too_long);
    return samples;
}

Result<Samples> parse_wav_i16_mono(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
        return std::unexpected(std::string("not a RIFF/WAVE file"));
    std::size_t pos = 12;
    while (true) {
        if (pos > b.size() || b.size() - pos < 8) return std::unexpected(std::string("no data chunk in the WAV"));
        const std::string_view id = b.substr(pos, 4);
        const auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos + 4);
        const std::uint64_t size = std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 |
                                   std::uint64_t(p[3]) << 24;
        if (id == "data") {
            const std::size_t from = pos + 8;
            const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(from + size, b.size()));
            Samples out;
            out.reserve((to - from) / 2);
            for (std::size_t i = from; i + 1 < to; i += 2) {
                const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(
                    static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8));
                out.push_back(static_cast<float>(v) / 32768.0f);
            }
            return out;
        }
        pos += 8 + static_cast<std::size_t>(size) + (size % 2);
    }
}

Decoders Decoders::found() { return {find_tool("ffmpeg"), find_tool("afconvert")}; }

Result<Samples> decode_file(const fs::path& given, const Decoders& decoders) {
    if (!valid_utf8(given.string())) return std::unexpected(std::string("the file path is not valid UTF-8"));
    if (!decoders.ffmpeg && !decoders.afconvert) return std::unexpected(std::string(kNoDecoder));
    // Every path handed to a decoder is absolute: "-name.mp3" must reach it
    // as a file, never as an option.
    std::error_code aec;
    fs::path input = fs::absolute(given, aec);
    if (aec) input = fs::current_path() / given;
    ScratchDir scratch = private_tmp_dir();

    if (decoders.ffmpeg) {
        const fs::path out = scratch.path() / "transcode.f32";
        if (!valid_utf8(out.string())) return std::unexpected(std::string("temp path is not valid UTF-8"));
        auto run = platform::launcher::run_capture(decoders.ffmpeg->string(),
                                                   {"-y", "-i", input.string(), "-ac", "1", "-ar", "16000", "-f",
                                                    "f32le", out.string()});
        if (!run) return std::unexpected(fmt::format("ffmpeg launch failed: {}", run.error()));
        if (run->exit_status == 0) {
            // Read straight into the samples: the floats are the file's bytes
            // (1 to 3 bytes left over at the end are ignored).
            std::ifstream in(out, std::ios::binary | std::ios::ate);
            if (!in) return std::unexpected(std::string(std::strerror(errno)));
            const auto size = in.tellg();
            if (size < 0) return std::unexpected(std::string("could not read the decoder's output"));
            if (auto too_long = length_refusal(static_cast<std::size_t>(size) / 4)) {
                std::error_code ec;
                fs::remove(out, ec);
                return std::unexpected(*too_long);
            }
            Samples samples(static_cast<std::size_t>(size) / 4);
            in.seekg(0);
            if (!in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4)))
                return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
            return finalize_samples_f32(std::move(samples), out);
        }
        if (!decoders.afconvert) return std::unexpected(std::string(kUnreadable));
        logging::warn("[transcribe] ffmpeg decode failed — trying afconvert");
    }

    const fs::path out = scratch.path() / "transcode.wav";
    if (!valid_utf8(out.string())) return std::unexpected(std::string("temp path is not valid UTF-8"));
    auto run = platform::launcher::run_capture(
        decoders.afconvert->string(), {"-f", "WAVE", "-d", "LEI16@16000", "-c", "1", input.string(), out.string()});
    if (!run) return std::unexpected(fmt::format("afconvert launch failed: {}", run.error()));
    if (run->exit_status != 0) return std::unexpected(std::string(kUnreadable));
    auto bytes = read_all(out);
    if (!bytes) return std::unexpected(bytes.error());
    auto samples = parse_wav_i16_mono(*bytes);
    if (!samples) return std::unexpected(samples.error());
    return finalize_samples_f32(std::move(*samples), out);
}

}  // namespace transcribe
