// Local date and time formatting.
#pragma once

#include <chrono>
#include <string>

namespace timeutil {

// strftime of the local time (second precision).
std::string local_stamp(std::chrono::system_clock::time_point when, const char* format);

// RFC 3339 local time with the UTC offset as +hh:mm (never "Z"); the fraction
// of a second is left out when zero, else has 3, 6 or 9 digits, the fewest
// that hold the nanoseconds.
std::string rfc3339_local(std::chrono::system_clock::time_point when);

}  // namespace timeutil
