#include "data.h"

#include "config.h"
#include "dictationlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string_view>
#include <utility>

namespace data {

namespace {

// Unicode White_Space code points (the text is known to be valid UTF-8).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_blank(std::string_view line) {
    for (size_t i = 0; i < line.size();) {
        unsigned char b = static_cast<unsigned char>(line[i]);
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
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
    auto text = config::read_text_file(log);
    if (!text) return 0;
    uint64_t count = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!is_blank(line)) ++count;
    }
    return count;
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
