#include "util/text.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct CutCase {
  const char* name;
  std::string (*op)(std::string_view, std::string_view, int, bool);
  std::string text;
  std::string marker;
  int from;
  bool ignoreCase;
  std::string expected;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class TextCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(TextCut, ChoosesTheOccurrence) {
  const auto& c = GetParam();
  EXPECT_EQ(c.op(c.text, c.marker, c.from, c.ignoreCase), c.expected) << c.name;
}

// "中" is E4 B8 AD and "文" E6 96 87: a marker made of such trailing bytes must not match inside them.
const std::string midChar = "\xB8\xAD";

INSTANTIATE_TEST_SUITE_P(
    Cases, TextCut,
    ::testing::Values(
        CutCase{"extension", util::textAfter, "a.b.mp4", ".", 0, false, "mp4"},
        CutCase{"no extension", util::textAfter, "video", ".", 0, false, ""},
        CutCase{"name without extension", util::textBefore, "a.b.mp4", ".", -1, false, "a.b"},
        CutCase{"first dot", util::textBefore, "a.b.mp4", ".", 0, false, "a"},
        CutCase{"first dot after", util::textAfter, "a.b.mp4", ".", -1, false, "b.mp4"},
        CutCase{"scheme and host", util::textBefore, "https://h/a/b.m3u8", "/", 9, false, "https://h"},
        CutCase{"directory", util::textBefore, "https://h/a/b.m3u8", "/", -1, false, "https://h/a"},
        // Backward within the first L - n bytes: "a/b/c/d" has L = 7; n = 2 leaves "a/b/c", so "/" at 4.
        CutCase{"before, last within window", util::textBefore, "a/b/c/d", "/", -2, false, "a/b"},
        CutCase{"after, last within window", util::textAfter, "a/b/c/d", "/", 2, false, "c/d"},
        CutCase{"after, first from byte", util::textAfter, "a/b/c/d", "/", -3, false, "c/d"},
        CutCase{"before, from past the end", util::textBefore, "a/b", "/", 9, false, ""},
        CutCase{"window too small", util::textBefore, "a/b", "/", -3, false, ""},
        // The extremes of from choose nothing instead of overflowing.
        CutCase{"before, from INT_MIN", util::textBefore, "a/b", "/", INT_MIN, false, ""},
        CutCase{"after, from INT_MIN", util::textAfter, "a/b", "/", INT_MIN, false, ""},
        CutCase{"before, from INT_MIN + 1", util::textBefore, "a/b", "/", INT_MIN + 1, false, ""},
        CutCase{"after, from INT_MIN + 1", util::textAfter, "a/b", "/", INT_MIN + 1, false, ""},
        CutCase{"before, from INT_MAX", util::textBefore, "a/b", "/", INT_MAX, false, ""},
        CutCase{"after, from INT_MAX", util::textAfter, "a/b", "/", INT_MAX, false, ""},
        CutCase{"ASCII case folded", util::textAfter, "Name: X", "name: ", 0, true, "X"},
        CutCase{"exact case by default", util::textAfter, "Name: X", "name: ", 0, false, ""},
        CutCase{"no folding beyond ASCII", util::textAfter, "xÄy", "ä", 0, true, ""},
        CutCase{"empty text", util::textBefore, "", ".", 0, false, ""},
        CutCase{"empty marker", util::textBefore, "abc", "", 0, false, ""},
        CutCase{"marker inside a character", util::textAfter, "中x", midChar, 0, false, ""},
        CutCase{"marker inside a character, forward", util::textBefore, "中x", midChar, -1, false, ""},
        CutCase{"Chinese marker", util::textBefore, "下载中...完成", "...", 0, false, "下载中"}),
    [](const auto& param) {
      std::string n;
      for (char ch : std::string(param.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(TextBetween, CutsBetweenMarkers) {
  struct {
    std::string text, open, close;
    int from;
    std::string expected;
  } cases[] = {
      {"frame= 10 time=00:01:02.50 bitrate=1.0kbits/s", "time=", " bitrate=", 0, "00:01:02.50"},
      {"frame= 10 time=00:01:02.50 speed=1x", "time=", " bitrate=", 0, ""},
      {"[#1 Downloading 12 item(s)]", "Downloading ", " item(s)", 0, "12"},
      {"Set-Cookie: a=1; path=/", "Set-Cookie:", ";", 0, " a=1"},
      {"{\"id\":5,\"id\":6}", "#引号id#引号:", ",", 0, "5"},
      {"{\"id\":5,\"id\":6}", "#引号id#引号:", "}", 3, "6"},
      {"ab", "a", "b", 0, ""},
      {"", "a", "b", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::textBetween(c.text, c.open, c.close, c.from), c.expected) << c.text;
}

TEST(TextBetween, PlaceholderStandsForOneQuote) {
  EXPECT_EQ(util::expandQuotePlaceholder("#引号id#引号:"), "\"id\":");
  EXPECT_EQ(util::textBetween("x\"id\":1", "#引号id#引号:", "", 0), "");
}

TEST(CodePages, ConvertsBetweenGbkUtf8AndUtf16) {
  EXPECT_EQ(util::utf8ToGbk(""), "");
  EXPECT_EQ(util::utf8ToGbk("中文"), "\xD6\xD0\xCE\xC4");
  // A character GBK cannot hold becomes the code page's default character.
  EXPECT_EQ(util::utf8ToGbk("a😀b"), "a?b");
  EXPECT_EQ(util::utf8ToGbk("a\xFF" "b"), "a?b");
  EXPECT_EQ(util::utf8ToGbk(std::string("ab\0cd", 5)), "ab");

  EXPECT_EQ(util::gbkToUtf16(""), "");
  EXPECT_EQ(util::gbkToUtf16("\xD6\xD0" "A"), std::string("\x2D\x4E" "A\0\0\0", 6));
  EXPECT_EQ(util::gbkToUtf16("\xD6\xD0" "A", true), std::string("\x2D\x4E" "A\0", 4));

  EXPECT_EQ(util::utf16ToGbk(std::string("\x2D\x4E\x87\x65", 4)), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(util::utf16ToGbk(std::string("\x3D\xD8\x00\xDE" "A\0", 6)), "?A");
  EXPECT_EQ(util::utf16ToGbk(std::string("A\0\0\0B\0", 6)), "A");

  EXPECT_EQ(util::gbkToUtf8("\xD6\xD0\xCE\xC4"), "中文");
  // Full-width punctuation lives in GBK's double-byte range too.
  EXPECT_EQ(util::utf8ToGbk("，"), "\xA3\xAC");
}

// A byte that cannot start a GBK character becomes U+FFFD together with the byte after it, unless that
// byte is ASCII: it stays itself, so a stray lead byte never swallows a space or a quote.
TEST(CodePages, StrayGbkBytesKeepTheAsciiAfterThem) {
  struct {
    std::string gbk, utf16;
  } cases[] = {
      {"\x81 ", std::string("\xFD\xFF \0", 4)},
      {"\x81\"x", std::string("\xFD\xFF\"\0x\0", 6)},
      {"\x81\x7F", std::string("\xFD\xFF\x7F\0", 4)},
      {"\xA2\x40z", std::string("\xFD\xFF@\0z\0", 6)},  // a lead and an ASCII trail that map to nothing
      {"\xFF a", std::string("\xFD\xFF \0a\0", 6)},
      {"\x81\xFF" "a", std::string("\xFD\xFF" "a\0", 4)},  // a non-ASCII byte goes with the lead
      {"a\x81", std::string("a\0\xFD\xFF", 4)},
      {"\xD6\xD0\x81 \xD6\xD0", std::string("\x2D\x4E\xFD\xFF \0\x2D\x4E", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::gbkToUtf16(c.gbk, true), c.utf16) << c.gbk;
    EXPECT_EQ(util::gbkToUtf16(c.gbk), c.utf16 + std::string(2, '\0')) << c.gbk;
  }
  EXPECT_EQ(util::gbkToUtf8("\x81 x"), "\xEF\xBF\xBD x");
}

TEST(CodePages, ValidUtf8KeepsGoodTextAndReplacesBadBytes) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct {
    std::string in, out;
  } cases[] = {
      {"plain 中文 😀", "plain 中文 😀"},
      {"a\xFF" "b", "a" + replacement + "b"},
      {"\xE4\xB8", replacement},                    // cut short at the end
      {"\xC0\xAF", replacement + replacement},      // overlong "/"
      {"\xED\xA0\x80", replacement + replacement + replacement},  // surrogate
      {"x\xE4" "y", "x" + replacement + "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::toValidUtf8(c.in), c.out);
}

// The two trims: blanks of a line (tabs and line ends too), and the spaces a user or a page puts
// around a value, full-width ones among them; what lies inside is kept.
TEST(Trims, TakeOnlyWhatTheyNameAndOnlyAtTheEnds) {
  const std::string wide = "\xE3\x80\x80";
  struct {
    std::string in, blanks, spaces;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", "\t\r\n"},
      {"  a b  ", "a b", "a b"},
      {"\ta\r\n", "a", "\ta\r\n"},
      {wide + " x " + wide + wide, wide + " x " + wide + wide, "x"},
      {" " + wide + "中 文" + wide + " ", wide + "中 文" + wide, "中 文"},
      // A lone lead byte of the full-width space is no space.
      {"\xE3\x80x", "\xE3\x80x", "\xE3\x80x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::trimmed(c.in), c.blanks) << c.in;
    EXPECT_EQ(util::trimWideSpaces(c.in), c.spaces) << c.in;
  }
}

// Host names, header tokens and file names are compared in ASCII letter case: bytes of other
// characters stay as they are.
TEST(AsciiLower, ChangesOnlyAToZ) {
  EXPECT_EQ(util::asciiLower("Shop.Example.MP4"), "shop.example.mp4");
  EXPECT_EQ(util::asciiLower("直播 ÄB@[`{"), "直播 Äb@[`{");
  EXPECT_EQ(util::asciiLower(""), "");
}

// A comma-separated setting or header value: the items without the spaces and tabs around them, in
// their order, empty ones (",,", a trailing comma, blanks alone) left out.
TEST(CommaItems, SplitTrimAndDropEmptyOnes) {
  struct {
    std::string in;
    std::vector<std::string_view> items;
  } cases[] = {
      {"", {}},
      {" , ,\t,", {}},
      {"gzip", {"gzip"}},
      {" a , b\t,,c d ,", {"a", "b", "c d"}},
      {"\u00a0x, y\r", {"\u00a0x", "y\r"}},  // only spaces and tabs are trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(util::commaItems(c.in), c.items) << c.in;
}

}  // namespace
