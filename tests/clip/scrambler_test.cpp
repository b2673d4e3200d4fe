#include "clip/scrambler.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

namespace {

const std::string prefix = "quorvel_";

std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(Scrambler, RoundTripsAnyTextByteForByte) {
  const std::string texts[] = {"", "https://live.example/replay/a.m3u8?t=1&k=2", "回放 第一场", "D:\\视频\\a.mp4",
                               std::string("\0\x01\xFF", 3)};
  for (const auto& t : texts) {
    const std::string s = clip::scrambleText(t, clip::Scramble::Hide);
    EXPECT_EQ(s.size(), 17 + 2 * t.size());
    EXPECT_EQ(s.rfind(prefix, 0), 0u);
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF", prefix.size()), std::string::npos);
    if (!t.empty()) {
      EXPECT_EQ(clip::scrambleText(s, clip::Scramble::Reveal), t);
    }
  }
}

TEST(Scrambler, UnscramblesOnlyWhatCarriesTheExactPrefixAndTag) {
  const std::string plain = "https://h/a.flv";
  const std::string s = clip::scrambleText(plain, clip::Scramble::Hide);
  const std::string tag = s.substr(s.size() - 9);
  const std::string body = s.substr(prefix.size(), s.size() - prefix.size() - 9);
  struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"no prefix passes through", "abc", "abc"},
      {"upper-case prefix is not the prefix", "QUORVEL_" + body + tag, "QUORVEL_" + body + tag},
      {"lower-case body is read", prefix + lowerCase(body) + tag, plain},
      {"lower-case tag is refused", prefix + body + lowerCase(tag), ""},
      {"trailing space is refused", s + " ", ""},
      {"prefix and tag alone", prefix + tag, ""},
      {"surrounding spaces kept for the no-prefix answer", "  abc ", "  abc "},
  };
  for (const auto& c : cases) EXPECT_EQ(clip::scrambleText(c.in, clip::Scramble::Reveal), c.out) << c.name;
  // A leading space shifts every two-digit piece by one character, so the text comes back changed.
  const std::string shifted = clip::scrambleText(" " + s, clip::Scramble::Reveal);
  EXPECT_NE(shifted, plain);
  EXPECT_EQ(shifted.size(), plain.size() + 1);
  // Every copy of the prefix is removed, in any letter case.
  EXPECT_EQ(clip::scrambleText(prefix + body.substr(0, 4) + "QuorVel_" + body.substr(4) + tag, clip::Scramble::Reveal), plain);
}

TEST(Scrambler, TagIsTheSameForEveryText) {
  const std::string a = clip::scrambleText("a", clip::Scramble::Hide), b = clip::scrambleText("另一个", clip::Scramble::Hide);
  EXPECT_EQ(a.substr(a.size() - 9), b.substr(b.size() - 9));
}

}  // namespace
