#include "util/timeutil.h"

#include <chrono>
#include <ctime>
#include <random>

namespace util {
namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::uint64_t cheapEntropy() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

}  // namespace

std::string timeStampText(bool tenDigits) { return timeStampTextAt(std::chrono::system_clock::now(), tenDigits); }

std::string timeStampTextAt(std::chrono::system_clock::time_point now, bool tenDigits) {
  using namespace std::chrono;
  const std::time_t secs = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  // Seconds between the local wall clock now and the local wall clock 1970-01-01 08:00:00.
  const std::int64_t wall = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                          static_cast<unsigned>(local.tm_mday)) * 86400 +
                            local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  const std::int64_t seconds = wall - 8 * 3600;
  std::string ms = std::to_string(millis);
  ms.insert(0, 3 - ms.size(), '0');
  std::string text = std::to_string(seconds < 0 ? -seconds : seconds) + ms;
  if (tenDigits) {
    text.resize(10, '0');
  } else if (text.size() < 13) {
    text.append(13 - text.size(), '0');
  }
  return text;
}

std::string randomDigits(int count) {
  std::string digits;
  for (int i = 0; i < count; ++i) digits += static_cast<char>('0' + randomInRange(0, 9));
  return digits;
}

std::int64_t randomInRange(std::int64_t low, std::int64_t high) {
  if (high == 0) high = 2147483647;
  if (high < low) std::swap(low, high);
  // Counted unsigned, as the widest span does not fit a signed integer; for all 2^64 values it wraps to
  // 0, and then any draw will do.
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
  std::uint64_t x = cheapEntropy();
  if (span != 0) {
    // Rejection sampling keeps every value equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    while (x >= limit) x = cheapEntropy();
    x %= span;
  }
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + x);
}

std::string newTaskId() { return timeStampText() + "-" + randomDigits(6); }

}  // namespace util
