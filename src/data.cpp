#include "data.h"

#include "config.h"
#include "dictationlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace data {

uint64_t dictation_count(const std::filesystem::path& log) {
    auto text = config::read_text_file(log);
    if (!text) return 0;
    uint64_t count = 0;
    std::string_view rest = *text;
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        bool blank = true;
        for (char c : line)
            if (!is_ws(c)) {
                blank = false;
                break;
            }
        if (!blank) ++count;
    }
    return count;
}

uint64_t delete_recordings(std::optional<uint32_t> older_than_days) {
    std::optional<std::chrono::system_clock::time_point> cutoff;
    if (older_than_days)
        cutoff = std::chrono::system_clock::now() - std::chrono::seconds(int64_t{*older_than_days} * 86400);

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
            auto modified = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            if (!(modified < *cutoff)) continue;
        }
        if (::unlink(it->path().c_str()) == 0) ++deleted;
    }
    return deleted;
}

}  // namespace data
