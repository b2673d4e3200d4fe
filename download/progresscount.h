#pragma once

#include <string>

namespace download {

// The progress cell of a task that counts its pieces: "37.5 % (3 / 8)", the share rounded to two
// decimals. Never above 100 %: more done than the total, or no total at all, reads as the total twice.
std::string countProgressText(int done, int total);

}  // namespace download
