#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace util {

// Local seconds since 1970-01-01 08:00:00 local time followed by the 3-digit milliseconds: on a UTC+8
// machine the Unix time in milliseconds. Always 13 digits (or 10 with tenDigits).
std::string timeStampText(bool tenDigits = false);
// The same for a given moment.
std::string timeStampTextAt(std::chrono::system_clock::time_point moment, bool tenDigits = false);
// count decimal digits, each uniform in 0-9.
std::string randomDigits(int count);
// An integer in [low, high], both included; high 0 means 2147483647.
std::int64_t randomInRange(std::int64_t low, std::int64_t high);
// The task identifier: time stamp, "-", six random digits.
std::string newTaskId();

}  // namespace util
