#include "util/timeutil.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(TimeStamp, IsThirteenDigitsOfLocalMilliseconds) {
  const std::string stamp = util::timeStampText();
  EXPECT_EQ(stamp.size(), 13u);
  EXPECT_TRUE(allDigits(stamp));
  EXPECT_EQ(util::timeStampText(true).size(), 10u);
}

// The stamp counts local wall-clock seconds from 1970-01-01 08:00 local: on a UTC+8 machine that is
// the Unix time, elsewhere it shifts by the zone's offset from UTC+8.
TEST(TimeStamp, FollowsTheLocalClock) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // 2020-07-20 12:00:00.050 UTC, which is 20:00:00.050 in Shanghai.
  const auto moment = std::chrono::system_clock::time_point(std::chrono::milliseconds(1595246400050LL));
  struct {
    const char* tz;
    const char* expected;
  } zones[] = {
      {"Asia/Shanghai", "1595246400050"},
      {"UTC", "1595217600050"},
      {"Asia/Tokyo", "1595250000050"},
  };
  for (const auto& z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    EXPECT_EQ(util::timeStampTextAt(moment), z.expected) << z.tz;
  }
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(util::timeStampTextAt(moment, true), "1595246400");
  // A whole second still carries three millisecond digits.
  EXPECT_EQ(util::timeStampTextAt(std::chrono::system_clock::time_point(std::chrono::seconds(1595246400))),
            "1595246400000");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(RandomDigits, HaveTheCountAndSpreadOverAllDigits) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string d = util::randomDigits(6);
    ASSERT_EQ(d.size(), 6u);
    ASSERT_TRUE(allDigits(d));
    seen.insert(d.begin(), d.end());
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(util::randomDigits(0), "");
}

TEST(RandomInRange, StaysWithinBothBounds) {
  std::set<long long> seen;
  for (int i = 0; i < 500; ++i) {
    const auto v = util::randomInRange(3, 5);
    ASSERT_GE(v, 3);
    ASSERT_LE(v, 5);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
  for (int i = 0; i < 100; ++i) {
    const auto v = util::randomInRange(0, 0);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 2147483647);
  }
  EXPECT_EQ(util::randomInRange(7, 7), 7);
}

// Ranges up to the whole 64-bit span: each draw stays inside, and the small ones reach every value.
TEST(RandomInRange, HandlesRangesUpToTheWholeSixtyFourBits) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t low, high;
  } ranges[] = {
      {lowest, highest}, {lowest, lowest + 1}, {highest - 2, highest}, {lowest, -1},
      {-3, -1},          {-1, highest},        {lowest, 2},           {1, highest},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.low) + " to " + std::to_string(r.high));
    std::set<std::int64_t> seen;
    bool negative = false, positive = false;
    for (int i = 0; i < 300; ++i) {
      const auto v = util::randomInRange(r.low, r.high);
      ASSERT_GE(v, r.low);
      ASSERT_LE(v, r.high);
      seen.insert(v);
      negative |= v < 0;
      positive |= v > 0;
    }
    const auto width = static_cast<std::uint64_t>(r.high) - static_cast<std::uint64_t>(r.low);
    if (width < 3) {
      EXPECT_EQ(seen.size(), width + 1);
    }
    if (width == UINT64_MAX) {
      EXPECT_TRUE(negative && positive);
    }
  }
}

TEST(TaskId, IsStampDashSixDigits) {
  const std::string id = util::newTaskId();
  ASSERT_EQ(id.size(), 20u);
  EXPECT_TRUE(allDigits(id.substr(0, 13)));
  EXPECT_EQ(id[13], '-');
  EXPECT_TRUE(allDigits(id.substr(14)));
}

}  // namespace
