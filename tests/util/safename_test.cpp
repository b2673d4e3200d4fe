// Names and addresses that come from pages: what may name a file, what may reach a tool.

#include <string>

#include <gtest/gtest.h>

#include "util/safename.h"

namespace {

struct NameCase {
  std::string in;
  std::string out;
};

TEST(SafeFileName, OneComponentThatCannotLeaveItsFolder) {
  const NameCase cases[] = {
      {"春季新款 连衣裙", "春季新款 连衣裙"},
      {"a/b", "a_b"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"..", "_"},
      {".", "_"},
      {"", "_"},
      {"\n\r\t", "_"},
      {"line\nbreak\x7f", "linebreak"},
      {std::string("nul\0inside", 10), "nulinside"},
      {"C1\xC2\x85mark", "C1mark"},
      {"back\\slash", "back_slash"},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
      {"-y", "-y"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::safeFileName(c.in), c.out) << c.in;
}

TEST(SafeFileName, LongNamesAreCutAtACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "名";  // 300 bytes
  const std::string cut = util::safeFileName(name);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(util::safeFileName(name, util::fileStemBytes).size(), 228u);  // 76 whole characters
  EXPECT_EQ(util::safeFileName(cut), cut);
}

TEST(VisibleFileName, ANameThatWouldBeHiddenTakesTheFallback) {
  const NameCase cases[] = {
      {"...", "直播1700000000000-000001"},     {".", "直播1700000000000-000001"},
      {"..", "直播1700000000000-000001"},
      {".开播了", "直播1700000000000-000001"}, {"../x", "直播1700000000000-000001"},
      {"a.b.", "a.b."},                          {" .开播", " .开播"},
      {"春装...", "春装..."},                    {"", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::visibleFileName(c.in, "直播1700000000000-000001"), c.out) << c.in;
}

TEST(SafeWebAddress, OnlyPlainWebAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://img.example/a.jpg?w=800", true},
      {"HTTP://127.0.0.1:8080/v.flv", true},
      {"http://", false},
      {"https:///path", false},
      {"file:///etc/passwd", false},
      {"magnet:?xt=urn:btih:0", false},
      {"ftp://host/a", false},
      {"https://a.example/x\r\n dir=/tmp", false},
      {"https://a.example/a b.jpg", false},
      {"https://a.example/a\tb", false},
      {" https://a.example/", false},
      {"-i https://a.example/", false},
      {"https://a.example/$(id);`id`|&", true},  // no shell ever sees it
  };
  for (const auto& [address, safe] : cases) EXPECT_EQ(util::isSafeWebAddress(address), safe) << address;
}

}  // namespace
