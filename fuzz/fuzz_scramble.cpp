// libFuzzer target for the address scrambler: any bytes scramble into printable ASCII behind the
// prefix and unscramble back to themselves; unscrambling arbitrary text never fails loudly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clip/scrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string scrambled = clip::scrambleText(input, clip::Scramble::Hide);
  if (!scrambled.starts_with("quorvel_")) std::abort();
  for (char c : scrambled) {
    if (c < '!' || c > '~') std::abort();
  }
  if (clip::scrambleText(scrambled, clip::Scramble::Reveal) != input) std::abort();
  (void)clip::scrambleText(input, clip::Scramble::Reveal);
  return 0;
}
