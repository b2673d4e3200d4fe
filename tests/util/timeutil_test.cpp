#include "util/timeutil.h"

#include <cstdlib>
#include <ctime>
#include <set>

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

TEST(TaskId, IsStampDashSixDigits) {
  const std::string id = util::newTaskId();
  ASSERT_EQ(id.size(), 20u);
  EXPECT_TRUE(allDigits(id.substr(0, 13)));
  EXPECT_EQ(id[13], '-');
  EXPECT_TRUE(allDigits(id.substr(14)));
}

}  // namespace
