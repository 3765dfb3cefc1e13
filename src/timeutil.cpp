/*
 * Splits a time point into local calendar fields and leftover nanoseconds, then formats the fields
 * with strftime, adding the fraction and the UTC offset by hand for RFC 3339.
 */
#include "timeutil.h"

#include <fmt/format.h>

#include <ctime>

namespace timeutil {

namespace {

struct Split {
    std::tm tm{};
    long long nanos = 0;
};

Split split_local(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounding down keeps nanos non-negative before the epoch too: -0.25 s becomes second -1 plus
    // 750000000 ns.
    auto secs = floor<seconds>(when);
    Split s;
    s.nanos = duration_cast<nanoseconds>(when - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    localtime_r(&t, &s.tm);
    return s;
}

}  // namespace

std::string local_stamp(std::chrono::system_clock::time_point when, const char* format) {
    Split s = split_local(when);
    char buf[128];
    // strftime returns 0 when the text and its NUL do not fit, which gives an empty string.
    size_t n = std::strftime(buf, sizeof buf, format, &s.tm);
    return std::string(buf, n);
}

std::string rfc3339_local(std::chrono::system_clock::time_point when) {
    Split s = split_local(when);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &s.tm);
    std::string out = base;
    if (s.nanos != 0) {
        if (s.nanos % 1000000 == 0) out += fmt::format(".{:03}", s.nanos / 1000000);
        else if (s.nanos % 1000 == 0) out += fmt::format(".{:06}", s.nanos / 1000);
        else out += fmt::format(".{:09}", s.nanos);
    }
    long off = s.tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a magnitude: -12600 gives -03:30.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    return out;
}

}  // namespace timeutil
