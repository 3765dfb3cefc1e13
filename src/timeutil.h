// Local date and time formatting.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace timeutil {

// strftime of the local time (second precision).
std::string local_stamp(std::chrono::system_clock::time_point when, const char* format);

// RFC 3339 local time with the UTC offset as +hh:mm (never "Z"); the fraction
// of a second is left out when zero, else has 3, 6 or 9 digits, the fewest
// that hold the nanoseconds.
std::string rfc3339_local(std::chrono::system_clock::time_point when);

// Milliseconds since the Unix epoch, now (the wall clock).
inline int64_t unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Whole seconds since the Unix epoch, now (the wall clock).
inline int64_t unix_secs() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace timeutil
