// The settings, data and models folders, and atomic owner-only file writes.
#include "config.h"

#include "logging.h"
#include "textunits.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace config {

namespace {

constexpr std::string_view kSupportPath = "Library/Application Support";

// create_directories also returns false for a folder that already exists, so its result is
// ignored; the answer rests on the error code and on a directory being there.
bool create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // mode 0o777 before the umask
    return !ec && fs::is_directory(dir, ec);
}

// The settings folder's path, whether or not it exists; "." stands in for
// the home folder's "Library/Application Support" when there is no home.
fs::path settings_path_or_relative() {
    if (auto home = home_dir()) return *home / kSupportPath / kAppFolderName;
    return fs::path(".") / kAppFolderName;
}


// Gives none for a path ending in a slash and for a name that is not UTF-8. sweep_stale_temps then
// does nothing, while write_through_temp uses a fixed name.
std::optional<std::string> utf8_file_name(const fs::path& p) {
    std::string name = p.filename().string();
    if (name.empty() || !textunits::is_utf8(name)) return std::nullopt;
    return name;
}

// fsync, repeated while interrupted (the full sync of this platform).
int full_sync(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// One write may take only part of the bytes: if 4096 of 10000 are taken, the next round starts
// there with 5904 left. Empty input makes no call and succeeds.
IoResult write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

// Flushes the folder's entry, so that the new name outlasts a crash and not only the content.
// Failures are ignored because the target is already in place.
void sync_parent(const fs::path& target) {
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    full_sync(fd);
    ::close(fd);
}

enum class Placement { Rename, LinkIfAbsent };

// Falls back to writing the target directly where hard links are not
// available; removes what it created when the write fails.
IoResult create_directly(const fs::path& target, std::string_view bytes) {
    // The file is opened with O_EXCL, so an existing target is refused here too, and the unlink
    // below is reached only after this call has created the file.
    auto fd = new_private_file(target);
    if (!fd) return std::unexpected(fd.error());
    auto written = write_all(*fd, bytes);
    if (written && full_sync(*fd) != 0) written = std::unexpected(io_error(errno));
    ::close(*fd);
    if (!written) {
        ::unlink(target.c_str());
        return written;
    }
    return {};
}

// Fills a temporary file beside the target, then gives it the target's name. The same folder keeps
// both on one file system, which rename and link need. Writing, flushing and closing come before
// the placing, so a crash cannot leave the target's name on content that never reached the disk.
IoResult write_through_temp(const fs::path& target, std::string_view bytes, Placement placement) {
    std::string name = utf8_file_name(target).value_or("config.json");
    auto hex = uuid_v4_hex();
    if (!hex) return std::unexpected(IoError{std::make_error_code(std::errc::io_error),
                                              "the system's random source gave no bytes for a temporary name"});
    fs::path temp = target.parent_path() / fmt::format(".{}.{}.tmp", name, *hex);

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io_error(errno));

    // The error number is passed in, read before close and unlink can change errno.
    auto fail = [&](int err) -> IoResult {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(io_error(err));
    };

    mode_t mode = 0600;
    struct stat st {};
    // Keeps the owner's execute bit of an existing target: 0600 becomes 0700. Group and other bits
    // are not carried over. A missing target leaves 0600.
    if (::stat(target.c_str(), &st) == 0 && (st.st_mode & S_IXUSR)) mode |= S_IXUSR;
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (auto w = write_all(fd, bytes); !w) return fail(w.error().code.value());
    if (full_sync(fd) != 0) return fail(errno);
    // After a failed close the descriptor must not be closed again, since its number may already
    // belong to another open file; that is why fail is not used from here on.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(io_error(err));
    }

    if (placement == Placement::Rename) {
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            int err = errno;
            ::unlink(temp.c_str());
            return std::unexpected(io_error(err));
        }
    } else {
        IoResult placed;
        // link refuses an existing name in one step, where rename would replace it. On success
        // both names lead to the same file, so removing the temporary name leaves the target
        // whole.
        if (::link(temp.c_str(), target.c_str()) != 0) {
            int err = errno;
            if (err == EEXIST) placed = std::unexpected(io_error(err));
            else placed = create_directly(target, bytes);
        }
        ::unlink(temp.c_str());
        if (!placed) return placed;
    }
    sync_parent(target);
    return {};
}

}  // namespace

std::expected<int, IoError> open_regular(const fs::path& path, int flags, unsigned mode) {
    const bool truncate = (flags & O_TRUNC) != 0;
    // Not blocking for the open itself: a pipe would otherwise wait here
    // for a writer (or a reader) that never comes.
    int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(io_error(errno));
    auto fail = [fd](IoError e) {
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    struct stat st {};
    // Asks the open descriptor and not the path, so the file that was checked is the one the
    // caller gets, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return fail(io_error(errno));
    if (!S_ISREG(st.st_mode))
        return fail(IoError{std::make_error_code(std::errc::invalid_argument), "not a regular file"});
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(io_error(errno));
    if (truncate) {
        int rc;
        do {
            rc = ::ftruncate(fd, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return fail(io_error(errno));
    }
    return fd;
}

std::expected<std::string, IoError> read_file(const fs::path& path) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const int fd = *opened;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(io_error(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<std::string, IoError> read_text_file(const fs::path& path) {
    auto out = read_file(path);
    if (!out) return out;
    if (!textunits::is_utf8(*out))
        return std::unexpected(IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                                       "stream did not contain valid UTF-8"});
    return out;
}

// The generic category lets already_exists and not_found compare with std::errc. Error 2 with the
// prefix "config.json" reads "config.json: No such file or directory (os error 2)".
IoError io_error(int errnum, std::string_view what) {
    IoError e{std::error_code(errnum, std::generic_category()), std::strerror(errnum)};
    if (!what.empty()) e.message = fmt::format("{}: {}", what, e.message);
    e.message += fmt::format(" (os error {})", errnum);
    return e;
}

std::optional<fs::path> home_dir() {
    const char* env = std::getenv("HOME");
    if (env && *env) return fs::path(env);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, and 16384 bytes are used then. getpwuid_r keeps its
    // strings in this buffer, so it has to live until pw_dir is copied into the path.
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user without an entry is not an error for getpwuid_r: it returns 0 and leaves found null,
    // so both are tested.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> app_config_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    fs::path dir = *home / kSupportPath / kAppFolderName;
    if (!create_dirs(dir)) return std::nullopt;
    return dir;
}

fs::path persistent_data_dir() {
    // The path is returned even when the folder could not be made; the failure then shows when a
    // file inside it is opened.
    fs::path dir = settings_path_or_relative() / "logs";
    create_dirs(dir);
    return dir;
}

fs::path models_dir() {
    fs::path dir = settings_path_or_relative() / "models";
    create_dirs(dir);
    return dir;
}

fs::path config_path() {
    if (auto dir = app_config_dir()) return *dir / "config.json";
    return fs::path(".") / "config.json";
}

std::optional<std::string> uuid_v4_hex() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        // getrandom may deliver fewer bytes than asked, so got counts them until all 16 are there.
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    // Version 4 goes into the upper half of byte 6 and the variant into the top two bits of byte
    // 8: 0xE7 would become 0x47 in the first and 0xA7 in the second.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
    return out;
}

IoResult write_atomically(const fs::path& target, std::string_view bytes) {
    return write_through_temp(target, bytes, Placement::Rename);
}

IoResult create_atomically(const fs::path& target, std::string_view bytes) {
    return write_through_temp(target, bytes, Placement::LinkIfAbsent);
}

std::expected<int, IoError> new_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io_error(errno));
    // The umask may have taken bits from the mode given to open; fchmod sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(io_error(err));
    }
    return fd;
}

namespace {

// Accepts 32 lower-case hexadecimal digits, the form uuid_v4_hex makes, or two runs of digits
// around one dot, such as "4711.3"; "4711." and "1.2.3" fail. It is narrow because a match allows
// sweep_stale_temps to delete the file.
bool is_temp_middle(std::string_view middle) {
    auto all = [](std::string_view s, auto pred) {
        for (char c : s)
            if (!pred(c)) return false;
        return true;
    };
    auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (middle.size() == 32 && all(middle, lower_hex)) return true;
    auto dot = middle.find('.');
    if (dot == std::string_view::npos) return false;
    auto a = middle.substr(0, dot), b = middle.substr(dot + 1);
    return !a.empty() && !b.empty() && all(a, digit) && all(b, digit);
}

}  // namespace

void sweep_stale_temps(const fs::path& target) {
    auto name = utf8_file_name(target);
    if (!name) return;
    fs::path parent = target.parent_path();
    if (parent.empty()) return;

    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return;
    const std::string prefix = "." + *name + ".";
    const auto now = fs::file_time_type::clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string entry = it->path().filename().string();
        if (!textunits::is_utf8(entry)) continue;
        // The length test keeps the subtraction below from wrapping around. For "config.json" the
        // prefix has 13 characters, so a name of 49 leaves a middle of 32.
        if (entry.size() < prefix.size() + 4 || entry.compare(0, prefix.size(), prefix) != 0 ||
            entry.compare(entry.size() - 4, 4, ".tmp") != 0)
            continue;
        std::string_view middle(entry);
        middle = middle.substr(prefix.size(), middle.size() - prefix.size() - 4);
        if (!is_temp_middle(middle)) continue;

        std::error_code mec;
        auto modified = fs::last_write_time(it->path(), mec);
        // A file dated in the future has no usable age and is left alone. One of 60 seconds or
        // less is kept too, as its write may still be running.
        if (mec || modified > now) continue;
        if (now - modified <= std::chrono::seconds(60)) continue;
        if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
            logging::warn("[config] could not remove the stale temp {} ({})", entry, io_error(errno).message);
        }
    }
}

void migrate_into_persistent(std::string_view name) {
    const fs::path new_path = persistent_data_dir() / name;
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at the new place counts as
    // taken and nothing is moved.
    if (fs::exists(fs::symlink_status(new_path, ec))) return;
    const fs::path old_path = settings_path_or_relative() / name;
    if (!fs::exists(fs::symlink_status(old_path, ec))) return;

    if (name.ends_with(".jsonl")) {
        auto read = read_file(old_path);
        if (!read) return;
        const std::string content = std::move(*read);
        if (content.empty()) {
            ::unlink(old_path.c_str());
            return;
        }
        // O_APPEND keeps lines that another writer may have put there since the check above. The
        // old file is removed only after both the write and the close have succeeded.
        auto opened = open_regular(new_path, O_WRONLY | O_APPEND | O_CREAT);
        if (!opened) return;
        const int fd = *opened;
        auto written = write_all(fd, content);
        bool closed = ::close(fd) == 0;
        if (written && closed) ::unlink(old_path.c_str());
        return;
    }

    // rename fails across file systems, and the copy takes over then. It refuses an existing
    // target, and the old file's permissions are carried over before that file is removed.
    if (::rename(old_path.c_str(), new_path.c_str()) == 0) return;
    fs::copy_file(old_path, new_path, fs::copy_options::none, ec);
    if (!ec) {
        struct stat st {};
        if (::stat(old_path.c_str(), &st) == 0) ::chmod(new_path.c_str(), st.st_mode & 07777);
        ::unlink(old_path.c_str());
    }
}

}  // namespace config
