#include "data.h"

#include "config.h"
#include "dictationlog.h"
#include "textunits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

namespace data {

namespace {

// Unicode White_Space code points (the text is known to be valid UTF-8).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

size_t sequence_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// How much of `bytes` ends on a character boundary: all of it but a last
// character whose bytes have not all come yet.
size_t complete_prefix(std::string_view bytes) {
    const size_t size = bytes.size();
    for (size_t back = 1; back <= 4 && back <= size; ++back) {
        const unsigned char b = static_cast<unsigned char>(bytes[size - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte
        return b >= 0xC0 && sequence_length(b) > back ? size - back : size;
    }
    return size;
}

bool is_blank(std::string_view line) {
    for (size_t i = 0; i < line.size();) {
        unsigned char b = static_cast<unsigned char>(line[i]);
        size_t n = sequence_length(b);
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < n && i + k < line.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        if (!is_space(c)) return false;
        i += n;
    }
    return true;
}

}  // namespace

uint64_t dictation_count(const std::filesystem::path& log) {
    // Read in pieces, never whole: the log grows without bound. The text is
    // checked as UTF-8 piece by piece (a character split between two pieces
    // waits for the next one), which answers as a check of the whole would.
    auto opened = config::open_regular(log, O_RDONLY);
    if (!opened) return 0;
    const int fd = *opened;
    std::string pending;
    std::vector<char> chunk(65536);
    uint64_t count = 0;
    bool line_has_text = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return 0;
        }
        if (n == 0) break;
        pending.append(chunk.data(), static_cast<size_t>(n));
        const size_t whole = complete_prefix(pending);
        const std::string_view text(pending.data(), whole);
        if (!textunits::is_utf8(text)) {
            ::close(fd);
            return 0;
        }
        for (size_t i = 0; i < text.size();) {
            if (line_has_text) {
                const size_t nl = text.find('\n', i);
                if (nl == std::string_view::npos) break;
                ++count;
                line_has_text = false;
                i = nl + 1;
                continue;
            }
            if (text[i] == '\n') {
                ++i;
                continue;
            }
            const size_t len = sequence_length(static_cast<unsigned char>(text[i]));
            if (!is_blank(text.substr(i, len))) line_has_text = true;
            i += len;
        }
        pending.erase(0, whole);
    }
    ::close(fd);
    if (!pending.empty()) return 0;  // ends inside a character
    return count + (line_has_text ? 1 : 0);
}

uint64_t delete_recordings(std::optional<uint32_t> older_than_days) {
    // Seconds and nanoseconds since the epoch: an age of up to 2^32 days
    // does not fit the clock's nanosecond time points.
    std::optional<std::pair<int64_t, long>> cutoff;
    if (older_than_days) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        cutoff = std::pair<int64_t, long>{int64_t{now.tv_sec} - int64_t{*older_than_days} * 86400, now.tv_nsec};
    }

    std::error_code ec;
    std::filesystem::directory_iterator it(dictationlog::audio_dir(), ec);
    if (ec) return 0;
    uint64_t deleted = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "wav") != 0) continue;
        if (cutoff) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            std::pair<int64_t, long> modified{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
            if (!(modified < *cutoff)) continue;
        }
        if (::unlink(it->path().c_str()) == 0) ++deleted;
    }
    return deleted;
}

}  // namespace data
