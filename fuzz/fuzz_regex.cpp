// libFuzzer target for the regular expressions: "PATTERN\0TEXT" runs both operations with options
// from the pattern's first byte (a refused pattern must be refused by both, a search that gave up
// must say why); any other input is a page cut with fixed markers, checked against a plain search
// for the first opening and the last closing marker.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/regex.h"

namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    const std::string open = "ab=";
    const std::string close = ";cd";
    const std::string folded = lowerAscii(input);
    const std::size_t start = folded.find(open);
    const std::size_t end = folded.rfind(close);
    std::string expected;
    if (start != std::string::npos && end != std::string::npos && end >= start + open.size()) {
      expected = std::string(input.substr(start + open.size(), end - start - open.size()));
    }
    if (util::regexCapture(open + "(.*)" + close, input) != expected) std::abort();
    return 0;
  }

  const std::string_view pattern = input.substr(0, nul);
  const std::string_view text = input.substr(nul + 1);
  const unsigned options = pattern.empty() ? 0 : static_cast<unsigned char>(pattern[0]);
  const util::RegexCaptureResult capture = util::regexCaptureResult(pattern, text, options & 1);
  if ((capture.outcome == util::RegexOutcome::Refused) == util::patternRefusal(pattern).empty()) std::abort();
  if (capture.outcome != util::RegexOutcome::Searched && (!capture.group.empty() || capture.problem.empty()))
    std::abort();

  util::RegexMatcher matcher;
  const bool ran = matcher.execute(pattern, text, options & 1, options & 2, options & 4, options & 8);
  if (!ran && matcher.matchCount() != 0) std::abort();
  for (int i = 1; i <= std::min(matcher.matchCount(), 8); ++i) {
    long position = 0;
    const std::string match = matcher.matchText(i, &position);
    if (position < 0 || text.substr(static_cast<std::size_t>(position), match.size()) != match) std::abort();
    for (int j = 1; j <= matcher.groupCount() + 1; ++j) (void)matcher.groupText(i, j, &position);
  }
  return 0;
}
