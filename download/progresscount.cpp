#include "download/progresscount.h"

#include <cmath>
#include <cstdio>

namespace download {

std::string countProgressText(int done, int total) {
  const std::string of = " / " + std::to_string(total) + ")";
  if (done > total || total <= 0) return "100 % (" + std::to_string(total) + of;
  // One division of whole numbers, so that a share of exactly one half of a hundredth rounds up.
  const double percent = std::round(done * 10000.0 / total) / 100.0;
  char number[32];
  std::snprintf(number, sizeof number, "%.13g", percent);
  return std::string(number) + " % (" + std::to_string(done) + of;
}

}  // namespace download
