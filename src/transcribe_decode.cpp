// Decoding a media file to 16 kHz mono samples, and the private scratch
// folders the decoders and the link download write into.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "logging.h"
#include "stt/child.h"
#include "textunits.h"
#include "transcribe.h"

namespace fs = std::filesystem;

namespace transcribe {

namespace {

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

// The scratch folders of this process, for the quit to remove when a job
// does not end in time. Never destroyed: a job thread may outlive the
// process's static objects.
struct LiveDirs {
    std::mutex mutex;
    std::set<fs::path> dirs;
};
LiveDirs& live_dirs() {
    static auto* dirs = new LiveDirs;
    return *dirs;
}

constexpr const char* kOwnerFile = "owner";

// "{pid} {start time}": this process, as the owner file names it.
std::string owner_line() {
    const pid_t pid = ::getpid();
    return fmt::format("{} {}\n", pid, stt::child::start_time(pid).value_or(0));
}

// Whether the run that made `dir` has ended: its owner file names a process
// that no longer runs (or another that got its id). None without a readable
// owner file (a folder of an older version, or one being made right now).
std::optional<bool> owner_gone(const fs::path& dir) {
    std::ifstream in(dir / kOwnerFile);
    long long pid = 0;
    unsigned long long start = 0;
    if (!(in >> pid >> start) || pid <= 0 || start == 0) return std::nullopt;
    const auto now = stt::child::start_time(static_cast<pid_t>(pid));
    return !now || *now != start;
}

// Ends the programs whose command line names `dir` (a decoder writing into
// it, the downloader): each with its process group when it leads one. The
// number of programs found.
int end_programs_naming(const fs::path& dir) {
    const std::string needle = dir.string() + "/";
    int found = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (pid == ::getpid()) continue;
        auto line = stt::child::command_line(pid);
        if (!line || line->find(needle) == std::string::npos) continue;
        ++found;
        if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    return found;
}

bool says_disk_full(std::string_view text) {
    return text.find("No space left on device") != std::string_view::npos ||
           text.find("Disk quota exceeded") != std::string_view::npos;
}

std::uint64_t size_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The input is still there to be read: none, or the sentence for a file
// that went away (or cannot be reached) after it was chosen.
std::optional<std::string> input_gone(const fs::path& input) {
    struct stat st{};
    if (::stat(input.c_str(), &st) == 0) return std::nullopt;
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
        return fmt::format("That file was moved or deleted before it could be read. ({})", std::strerror(err));
    return fmt::format("Couldn’t open that file. ({})", std::strerror(err));
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms >= 60000 && ms % 60000 == 0) return fmt::format("{} minute{}", ms / 60000, ms == 60000 ? "" : "s");
    if (ms >= 1000 && ms % 1000 == 0) return fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
    return fmt::format("{} ms", ms);
}

std::string full_temp_sentence(std::string_view what) {
    return fmt::format("There isn’t enough free space in the temporary folder ({}) to {}. Free some space, then try "
                       "again.",
                       temp_root().string(), what);
}

Result<ToolRun> run_tool(const fs::path& program, const std::vector<std::string>& args, const ToolLimits& limits) {
    stt::child::SpawnOptions options;
    options.in = stt::child::Stdio::Null;
    options.out = stt::child::Stdio::Null;
    options.err = stt::child::Stdio::Pipe;
    options.own_group = true;
    auto spawned = stt::child::Child::spawn(program, args, options);
    if (!spawned) return std::unexpected(spawned.error());
    stt::child::Child child = std::move(*spawned);
    const int err = child.take_stderr();
    ToolRun run;
    // What it says is scanned as it comes (a line may be split between two
    // reads, so the scan overlaps by one line's worth), and its end is kept.
    std::string seen;
    bool err_open = err >= 0;
    auto drain = [&] {
        char buffer[4096];
        while (err_open) {
            const ssize_t n = ::read(err, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;  // nothing more just now
            if (n == 0) {
                err_open = false;
                return;
            }
            seen.append(buffer, static_cast<std::size_t>(n));
            if (says_disk_full(seen)) run.disk_full = true;
            if (seen.size() > 8192) seen.erase(0, seen.size() - 4096);
        }
    };
    if (err >= 0) ::fcntl(err, F_SETFL, ::fcntl(err, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    for (;;) {
        auto status = child.try_wait();
        if (!status || *status) {
            drain();
            break;
        }
        std::optional<ToolRun::End> stop;
        if (job_cancelled()) stop = ToolRun::End::Cancelled;
        else if (std::chrono::steady_clock::now() >= deadline) stop = ToolRun::End::TimedOut;
        else if (limits.output && limits.output_cap > 0 && size_of(*limits.output) > limits.output_cap)
            stop = ToolRun::End::TooMuchOutput;
        if (stop) {
            // The whole group: a shell or a downloader may have started
            // programs of its own.
            child.kill_group();
            (void)child.wait();
            run.end = *stop;
            break;
        }
        pollfd p{err_open ? err : -1, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready > 0) drain();
    }
    if (err >= 0) ::close(err);
    if (run.end == ToolRun::End::Exited && child.exit_status()) {
        const auto& st = *child.exit_status();
        if (WIFEXITED(st.raw)) run.exit_code = WEXITSTATUS(st.raw);
    }
    // Its last line says most about a failure.
    std::string_view text(seen);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    const auto cut = text.find_last_of("\r\n");
    run.last_words = std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
    return run;
}

std::optional<std::string> length_refusal(std::size_t samples) {
    if (samples <= kMaxSamples) return std::nullopt;
    const double hours = static_cast<double>(samples) / 16000.0 / 3600.0;
    return fmt::format("the file is {:.1f} hours long — the absolute limit is {} hours", hours, kMaxSeconds / 3600);
}

ScratchDir::ScratchDir(fs::path path, std::string failure) : path_(std::move(path)), failure_(std::move(failure)) {
    if (path_.empty() || !failure_.empty()) return;
    auto& live = live_dirs();
    std::lock_guard lock(live.mutex);
    live.dirs.insert(path_);
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) logging::warn("[transcribe] could not remove the scratch dir {}: {}", path_.string(), ec.message());
    auto& live = live_dirs();
    std::lock_guard lock(live.mutex);
    live.dirs.erase(path_);
}

void remove_live_scratch_dirs() {
    std::set<fs::path> dirs;
    {
        auto& live = live_dirs();
        std::lock_guard lock(live.mutex);
        dirs = live.dirs;
    }
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) logging::warn("[transcribe] could not remove the scratch dir {}: {}", dir.string(), ec.message());
    }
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

void sweep_scratch_dirs() {
    const fs::path root = temp_root();
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_scratch_name(name)) continue;
        const bool dead_run = owner_gone(it->path()).value_or(false);
        if (!dead_run) {
            std::error_code tec;
            const auto t = fs::last_write_time(it->path(), tec);
            if (tec) continue;
            if (now - t <= std::chrono::seconds(86400)) continue;
        }
        // A decoder or download of a run that died may still be writing.
        const int ended = end_programs_naming(it->path());
        std::error_code rec;
        fs::remove_all(it->path(), rec);
        if (rec) {
            logging::warn("[transcribe] could not sweep the stale scratch dir {}: {}", name, rec.message());
        } else if (dead_run) {
            logging::info("[transcribe] removed the scratch dir {} of a run that ended{}", name,
                          ended ? fmt::format(" and stopped {} program(s) still writing into it", ended) : "");
        }
    }
}

ScratchDir private_tmp_dir() {
    sweep_scratch_dirs();
    fs::path dir = temp_root() / ("kelvor-" + random_hex32());
    std::error_code cec;
    fs::create_directories(dir, cec);
    if (cec) return ScratchDir(std::move(dir), cec.message());
    ::chmod(dir.c_str(), 0700);
    // The owner's name goes in whole or not at all: a reader never takes a
    // half-written line for a process.
    {
        const fs::path tmp = dir / "owner.tmp";
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << owner_line();
        out.close();
        std::error_code rec;
        if (!out) return ScratchDir(std::move(dir), std::strerror(errno ? errno : EIO));
        fs::rename(tmp, dir / kOwnerFile, rec);
        if (rec) return ScratchDir(std::move(dir), rec.message());
    }
    return ScratchDir(std::move(dir));
}

std::optional<fs::path> find_tool(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    if (auto found = stt::child::find_on_path(name)) return found;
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

namespace {

// The sentence for a decoder run that did not end by itself, or none.
std::optional<std::string> stopped_sentence(const ToolRun& run, std::string_view tool, const Decoders& decoders) {
    switch (run.end) {
        case ToolRun::End::Exited:
            return std::nullopt;
        case ToolRun::End::Cancelled:
            return std::string(kQuitStopped);
        case ToolRun::End::TimedOut:
            return fmt::format("{} was still reading that file after {}, so it was stopped. A stream, pipe or device "
                               "that never ends can’t be transcribed: save the recording to a file, then try again.",
                               tool, duration_text(decoders.deadline));
        case ToolRun::End::TooMuchOutput:
            return fmt::format("the file is more than {:.1f} hours long — the absolute limit is {} hours",
                               static_cast<double>(decoders.output_cap) / 4.0 / 16000.0 / 3600.0,
                               kMaxSeconds / 3600);
    }
    return std::nullopt;
}

}  // namespace

Result<Samples> decode_file(const fs::path& given, const Decoders& decoders) {
    if (!textunits::is_utf8(given.string())) return std::unexpected(std::string("the file path is not valid UTF-8"));
    if (!decoders.ffmpeg && !decoders.afconvert) return std::unexpected(std::string(kNoDecoder));
    // Every path handed to a decoder is absolute: "-name.mp3" must reach it
    // as a file, never as an option.
    std::error_code aec;
    fs::path input = fs::absolute(given, aec);
    if (aec) input = fs::current_path() / given;
    // The file was there when it was chosen; it may have gone since.
    if (auto gone = input_gone(input)) return std::unexpected(*gone);
    ScratchDir scratch = private_tmp_dir();
    if (!scratch.failure().empty()) {
        if (says_disk_full(scratch.failure()) || scratch.failure() == std::strerror(ENOSPC))
            return std::unexpected(full_temp_sentence("decode this file"));
        return std::unexpected(fmt::format("Couldn’t make a working folder in the temporary folder ({}): {}",
                                           temp_root().string(), scratch.failure()));
    }
    // A decoder's failure is the file's only when the file is still there
    // and the disk had room for what the decoder wrote.
    auto failure_sentence = [&](const ToolRun& run, std::string_view tool) -> std::optional<std::string> {
        if (auto stopped = stopped_sentence(run, tool, decoders)) return stopped;
        if (run.disk_full) return full_temp_sentence("decode this file");
        if (run.exit_code == 0) return std::nullopt;
        if (auto gone = input_gone(input)) return gone;
        logging::info("[transcribe] {} could not decode the file ({}): {}", tool,
                      run.exit_code ? fmt::format("exit status {}", *run.exit_code) : std::string("ended by a signal"),
                      run.last_words);
        return std::string(kUnreadable);
    };
    const ToolLimits limits{decoders.deadline, std::nullopt, 0};

    if (decoders.ffmpeg) {
        const fs::path out = scratch.path() / "transcode.f32";
        if (!textunits::is_utf8(out.string())) return std::unexpected(std::string("temp path is not valid UTF-8"));
        ToolLimits ffmpeg_limits = limits;
        ffmpeg_limits.output = out;
        ffmpeg_limits.output_cap = decoders.output_cap;
        auto run = run_tool(*decoders.ffmpeg,
                            {"-y", "-i", input.string(), "-ac", "1", "-ar", "16000", "-f", "f32le", out.string()},
                            ffmpeg_limits);
        if (!run) return std::unexpected(fmt::format("ffmpeg launch failed: {}", run.error()));
        auto failed = failure_sentence(*run, "ffmpeg");
        if (!failed) {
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
        // Only a file ffmpeg could not read goes on to afconvert.
        if (!decoders.afconvert || *failed != kUnreadable) return std::unexpected(*failed);
        logging::warn("[transcribe] ffmpeg decode failed — trying afconvert");
    }

    const fs::path out = scratch.path() / "transcode.wav";
    if (!textunits::is_utf8(out.string())) return std::unexpected(std::string("temp path is not valid UTF-8"));
    auto run = run_tool(*decoders.afconvert,
                        {"-f", "WAVE", "-d", "LEI16@16000", "-c", "1", input.string(), out.string()}, limits);
    if (!run) return std::unexpected(fmt::format("afconvert launch failed: {}", run.error()));
    if (auto failed = failure_sentence(*run, "afconvert")) return std::unexpected(*failed);
    auto bytes = read_all(out);
    if (!bytes) return std::unexpected(bytes.error());
    auto samples = parse_wav_i16_mono(*bytes);
    if (!samples) return std::unexpected(samples.error());
    return finalize_samples_f32(std::move(*samples), out);
}

}  // namespace transcribe
