#include "download/progresscount.h"

#include <gtest/gtest.h>

namespace {

// The progress cell of a batch or a repair-mode replay: the share rounded to two decimals, half a
// hundredth up (14.375 % is 14.38 %), never above 100 %.
TEST(CountProgress, TextForEveryCount) {
  struct {
    int done, total;
    const char* text;
  } cases[] = {
      {0, 8, "0 % (0 / 8)"},
      {3, 8, "37.5 % (3 / 8)"},
      {1, 3, "33.33 % (1 / 3)"},
      {2, 3, "66.67 % (2 / 3)"},
      {23, 160, "14.38 % (23 / 160)"},
      {41, 160, "25.63 % (41 / 160)"},
      {8, 8, "100 % (8 / 8)"},
      {9, 8, "100 % (8 / 8)"},  // more done than announced
      {1, 0, "100 % (0 / 0)"},  // done before any total was known
      {0, 0, "100 % (0 / 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(download::countProgressText(c.done, c.total), c.text) << c.done << "/" << c.total;
}

}  // namespace
