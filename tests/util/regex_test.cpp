#include "util/regex.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string replayPattern = "window.rawData=(.*),\"hubOffset\":";

TEST(RegexCapture, TakesGroupOneOfTheLeftmostGreedyMatch) {
  struct {
    const char* name;
    std::string pattern;
    std::string text;
    bool caseSensitive;
    std::string expected;
  } cases[] = {
      {"state up to the last closing marker", replayPattern,
       "<script>window.rawData={\"a\":{\"x\":1,\"hubOffset\":2},\"hubOffset\":3}}</script>", false,
       "{\"a\":{\"x\":1,\"hubOffset\":2}"},
      {"state over several lines", replayPattern,
       "x\r\nwindow.rawData={\r\n\"store\":{\n\"a\":[1,\n2]\n,\"hubOffset\":0}}\n", false,
       "{\r\n\"store\":{\n\"a\":[1,\n2]\n"},
      {"letter case ignored", replayPattern, "WINDOW.RAWDATA={\"a\":1,\"HUBOFFSET\":0}}", false, "{\"a\":1"},
      {"letter case kept when asked", replayPattern, "WINDOW.RAWDATA={\"a\":1,\"hubOffset\":0}}", true, ""},
      {"closing marker missing", replayPattern, "window.rawData={\"a\":1}}", false, ""},
      {"opening marker missing", replayPattern, "{\"a\":1,\"hubOffset\":0}}", false, ""},
      {"leftmost opening wins", "<s>(.*)</s>", "<s>a</s><s>b</s>", false, "a</s><s>b"},
      {"markers taken as pattern text", "__INIT__ = (.*);\\s*</script>",
       "var __INIT__ = {\"k\":\"v\"};\n  </script>", false, "{\"k\":\"v\"}"},
      {"Chinese markers", "开始(.*)结束", "前开始中文结束后", false, "中文"},
      {"empty group", "a(.*)b", "ab", false, ""},
      {"group one not taking part", "(x)?y", "y", false, ""},
      {"no group", "abc", "abc", false, ""},
      {"empty text", replayPattern, "", false, ""},
      {"empty pattern", "", "abc", false, ""},
      {"pattern does not compile", "(.*", "abc", false, ""},
      {"unbalanced class", "a[(.*)b", "a[xb", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::regexCapture(c.pattern, c.text, c.caseSensitive), c.expected);
  }
}

// A page of about 5 MB: a long head, a state object that fills most of it and ends near the end of
// the page with the closing marker, and a short tail after it.
std::string largePage(const std::string& state) {
  std::string page = "<html><head><meta charset=\"utf-8\"></head><body>\n";
  while (page.size() < 1'000'000) page += "<div class=\"w\">window rawData waiting</div>\n";
  page += "<script>window.rawData=" + state + ",\"hubOffset\":12}};</script>\n";
  page += "<div>tail</div></body></html>\n";
  return page;
}

std::string largeState() {
  std::string state = "{\"store\":{\"items\":[";
  for (int i = 0; state.size() < 4'000'000; ++i) {
    state += "{\"id\":" + std::to_string(i) + ",\"url\":\"https://img.example/" + std::to_string(i) + ".jpg\"},\n";
  }
  state += "{}]";
  return state;
}

TEST(RegexCapture, CutsTheStateOutOfAMultiMegabytePage) {
  const std::string state = largeState();
  const std::string page = largePage(state);
  ASSERT_GT(page.size(), 5'000'000u);
  EXPECT_EQ(util::regexCapture(replayPattern, page), state);
  EXPECT_EQ(util::regexCapture("window.rawData=(.*),\"hubOffsetMissing\":", page), "");
}

TEST(RegexCapture, AnswersWhereTheEngineGivesUpOnBacktracking) {
  // Every "a" before the closing ";" starts a match attempt that fails only after the greedy group
  // has walked back over the whole text: far more work than the engine allows itself.
  std::string manyStarts(200'000, 'a');
  manyStarts += "x";
  EXPECT_EQ(util::regexCapture("a(.*);", manyStarts), "");
  EXPECT_EQ(util::regexCapture("a(.*);", manyStarts + ";"), manyStarts.substr(1));

  // The opening part can end at every ";" after "a"; only the ends before the "c" leave room for the
  // closing marker, and the engine backtracks through all later ones first.
  std::string nested = "a" + std::string("bb;") + "xx" + "c" + "x;";
  for (int i = 0; i < 20'000; ++i) nested += "dd;";
  nested += std::string(100'000, '.');
  EXPECT_EQ(util::regexCapture("a(?:[a-z]+;)*(.*)c", nested), "xx");

  // A shape that cannot be cut at its group still fails quietly.
  const std::string page = largePage(largeState());
  EXPECT_EQ(util::regexCapture("window.rawData=((.|\\n)*),\"hubOffset\":", page), "");
}

// Patterns that would hang the engine's compiler, or that no marker needs, are refused before
// they are compiled, by both operations alike; patterns at the limits still work.
TEST(RegexPatterns, RefusedBeforeTheyAreCompiled) {
  // An input of the fuzz target that ran for minutes inside the engine's compiler (its pattern half),
  // and the same fault made small: a comment group after a possessive quantifier.
  const std::string hung = "<??+(?#\xe5(a(((((.b*)\x01(((((((((a|`)\x01((((((((((((((|[wh\x01]\xff\x0d\x99]+)";
  const std::string deep = std::string(17, '(') + "a" + std::string(17, ')');
  const std::string deepest = std::string(16, '(') + "a" + std::string(16, ')');
  const std::string longest = "(a)" + std::string(util::maxPatternBytes - 3, 'b');
  std::string escapedOpens;
  for (int i = 0; i < 20; ++i) escapedOpens += "\\(";
  struct {
    const char* name;
    std::string pattern;
    util::RegexOutcome outcome;
    std::string problem;  // the start of the reason
  } cases[] = {
      {"fuzz input", hung, util::RegexOutcome::Refused, "含有注释组"},
      {"comment after a possessive quantifier", "a?+(?#)b", util::RegexOutcome::Refused, "含有注释组"},
      {"comment after a possessive range", "a{1,2}+(?#x)b", util::RegexOutcome::Refused, "含有注释组"},
      {"comment anywhere", "(a)(?#note)", util::RegexOutcome::Refused, "含有注释组"},
      {"comment hidden behind a quoted run", "[\\Q]?+(?#)b\\E", util::RegexOutcome::Refused, "含有注释组"},
      {"one byte too long", longest + "b", util::RegexOutcome::Refused, "长 1025 字节"},
      {"nested one level too deep", deep, util::RegexOutcome::Refused, "分组嵌套超过了 16 层"},
      {"does not compile", "(((", util::RegexOutcome::Invalid, "不是有效的正则表达式"},
      {"as long as allowed", longest, util::RegexOutcome::Searched, ""},
      {"as deep as allowed", deepest, util::RegexOutcome::Searched, ""},
      {"parentheses in a class do not nest", "[" + std::string(40, '(') + "](a)", util::RegexOutcome::Searched, ""},
      {"escaped parentheses do not nest", escapedOpens + "(a)", util::RegexOutcome::Searched, ""},
      {"possessive quantifier without a comment", "a?+(a)", util::RegexOutcome::Searched, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const util::RegexCaptureResult r = util::regexCaptureResult(c.pattern, "xaby" + std::string(1100, 'b'));
    EXPECT_EQ(r.outcome, c.outcome) << r.problem;
    EXPECT_EQ(r.problem.substr(0, c.problem.size()), c.problem);
    EXPECT_EQ(util::patternRefusal(c.pattern).empty(), c.outcome != util::RegexOutcome::Refused);
    EXPECT_EQ(util::RegexMatcher().execute(c.pattern, "xab"), c.outcome == util::RegexOutcome::Searched);
  }
}

// A page of about 1 MB with the state near its end.
std::string megabytePage() {
  std::string page;
  while (page.size() < 1'000'000) page += "<div class=\"w\">window rawData waiting</div>\n";
  return page + "<script>window.rawData={\"a\":1},\"hubOffset\":12}};</script>\n";
}

// Searches whose backtracking grows with a power of the text (or faster) give up on their budget
// instead of holding their thread for minutes; sound patterns over the same text are answered.
TEST(RegexPatterns, SearchesGiveUpOnTheirBudget) {
  const std::string page = megabytePage();
  std::string twelve = "window.rawData=";
  for (int i = 0; i < 12; ++i) twelve += "(.*)";
  const std::string overlapping(30'000, 'a');
  struct {
    const char* name;
    std::string pattern;
    const std::string& text;
    util::RegexOutcome outcome;
    std::string group;
  } cases[] = {
      {"twelve greedy groups", twelve + "(.*),\"hubOffset\":", page, util::RegexOutcome::GaveUp, ""},
      {"nested repeats", "(\\w+\\s?)+$", page, util::RegexOutcome::GaveUp, ""},
      {"overlapping alternatives", "(a|aa)*c", overlapping, util::RegexOutcome::GaveUp, ""},
      {"one greedy group", "window.rawData=(.*),\"hubOffset\":", page, util::RegexOutcome::Searched, "{\"a\":1}"},
      {"one greedy group, no closing marker", "window.rawData=(.*),\"hubOffsetMissing\":", page,
       util::RegexOutcome::Searched, ""},
      {"lazy group", "window.rawData=(.*?),\"hubOffset\":", page, util::RegexOutcome::Searched, "{\"a\":1}"},
      {"backtracking the one group's split answers", "a(.*);", overlapping + ";", util::RegexOutcome::Searched,
       overlapping.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const util::RegexCaptureResult r = util::regexCaptureResult(c.pattern, c.text);
    EXPECT_EQ(r.outcome, c.outcome) << r.problem;
    EXPECT_EQ(r.group, c.group);
    EXPECT_EQ(r.problem.empty(), c.outcome == util::RegexOutcome::Searched);
    EXPECT_EQ(util::RegexMatcher().execute(c.pattern, c.text), c.outcome == util::RegexOutcome::Searched);
  }
}

TEST(RegexPatterns, UnboundedRepeatsAreCounted) {
  const struct {
    std::string pattern;
    int repeats;
  } cases[] = {
      {"window.rawData=", 0}, {"a{2,5}b?", 0},     {"(.*)(.*)", 2},    {"\\s*x+", 2},
      {"a{2,}", 1},           {"[*+]\\*\\+", 0}, {"\\Q.*\\E", 0}, {"(?:ab)+?", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(util::unboundedRepeats(c.pattern), c.repeats) << c.pattern;
}

const std::string charsetPattern = "<meta.+?charset=[^\\w]?([-\\w]+)";

TEST(RegexMatcher, FindsTheDeclaredCharacterSet) {
  struct {
    const char* name;
    std::string head;
    std::string expected;
  } cases[] = {
      {"short form", "<html><head><meta charset=\"utf-8\"><title>t</title>", "utf-8"},
      {"http-equiv form", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\" />", "gbk"},
      {"upper case", "<META CHARSET=UTF-8>", "UTF-8"},
      {"first of two", "<meta charset=gb2312><meta charset=utf-8>", "gb2312"},
      {"no meta tag", "<html><head><title>t</title></head>", ""},
      {"meta without charset", "<meta name=\"viewport\" content=\"width=device-width\">", ""},
      {"charset on the next line", "<meta\ncharset=\"utf-8\">", ""},
      {"carriage return is not a line feed", "<meta\rcharset=\"utf-8\">", "utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::RegexMatcher matcher;
    EXPECT_TRUE(matcher.execute(charsetPattern, c.head));
    EXPECT_EQ(matcher.groupText(1, 1), c.expected);
  }
}

TEST(RegexMatcher, HonoursItsOptions) {
  struct {
    const char* name;
    std::string pattern;
    std::string subject;
    bool caseSensitive, multiline, global, quotePlaceholder;
    int count;
    std::string firstMatch;
  } cases[] = {
      {"all matches", "\\d+", "1 22 333", false, true, true, false, 3, "1"},
      {"first match only", "\\d+", "1 22 333", false, true, false, false, 1, "1"},
      {"case ignored by default", "abc", "xABCx", false, true, true, false, 1, "ABC"},
      {"case kept when asked", "abc", "xABCx", true, true, true, false, 0, ""},
      {"line anchors", "^b$", "a\nb\nc", false, true, true, false, 1, "b"},
      {"text anchors", "^b$", "a\nb\nc", false, false, true, false, 0, ""},
      {"dot stops at a line feed", "a.b", "a\nb", false, true, true, false, 0, ""},
      {"dot crosses a carriage return", "a.b", "a\rb", false, true, true, false, 1, "a\rb"},
      {"dot in a class is a dot", "a[.]b", "axb a.b", false, true, true, false, 1, "a.b"},
      {"escaped dot is a dot", "a\\.b", "axb a.b", false, true, true, false, 1, "a.b"},
      {"quote placeholder", "content=#引号(\\w+)", "content=\"abc\"", false, true, true, true, 1, "content=\"abc"},
      {"placeholder left alone", "content=#引号(\\w+)", "content=\"abc\"", false, true, true, false, 0, ""},
      {"empty matches advance", "x*", "ab", false, true, true, false, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::RegexMatcher matcher;
    EXPECT_TRUE(matcher.execute(c.pattern, c.subject, c.caseSensitive, c.multiline, c.global, c.quotePlaceholder));
    EXPECT_EQ(matcher.matchCount(), c.count);
    EXPECT_EQ(matcher.matchText(1), c.firstMatch);
  }
}

TEST(RegexMatcher, ReportsMatchesGroupsAndPositions) {
  util::RegexMatcher matcher;
  ASSERT_TRUE(matcher.execute("(\\w+)=(\\d+)?", "中 a=1 b= c=33"));
  EXPECT_EQ(matcher.patternText(), "(\\w+)=(\\d+)?");
  EXPECT_EQ(matcher.matchCount(), 3);
  EXPECT_EQ(matcher.groupCount(), 2);

  struct {
    int match, group;
    std::string text;
    long position;
  } cases[] = {
      {1, 0, "a=1", 4},  {1, 1, "a", 4},  {1, 2, "1", 6},   {2, 1, "b", 8},
      {2, 2, "", -1},    {3, 2, "33", 13}, {3, 3, "", -1},  {4, 1, "", -1},
      {0, 1, "", -1},    {1, -1, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "match " << c.match << " group " << c.group);
    long position = 99;
    if (c.group == 0) {
      EXPECT_EQ(matcher.matchText(c.match, &position), c.text);
    } else {
      EXPECT_EQ(matcher.groupText(c.match, c.group, &position), c.text);
    }
    EXPECT_EQ(position, c.position);
  }
}

TEST(RegexMatcher, ABadPatternReplacesTheEarlierSearch) {
  util::RegexMatcher matcher;
  ASSERT_TRUE(matcher.execute("(a)", "a"));
  EXPECT_FALSE(matcher.execute("(a", "a"));
  EXPECT_EQ(matcher.patternText(), "(a");
  EXPECT_EQ(matcher.matchCount(), 0);
  EXPECT_EQ(matcher.groupText(1, 1), "");
  EXPECT_EQ(matcher.groupCount(), 0);
}

TEST(RegexMatcher, ASearchTheEngineGivesUpOnCountsAsNotRun) {
  util::RegexMatcher matcher;
  ASSERT_TRUE(matcher.execute("a", "a"));
  EXPECT_FALSE(matcher.execute("(a|aa)*c", std::string(30'000, 'a')));
  EXPECT_EQ(matcher.matchCount(), 0);
  EXPECT_EQ(matcher.matchText(1), "");
}

TEST(RegexMatcher, ACopyKeepsTheMatchesItWasMadeWith) {
  util::RegexMatcher matcher;
  ASSERT_TRUE(matcher.execute("charset=(\\w+)", "charset=gbk"));
  const util::RegexMatcher copy = matcher;
  ASSERT_TRUE(matcher.execute("charset=(\\w+)", "charset=big5"));
  EXPECT_EQ(copy.groupText(1, 1), "gbk");
  EXPECT_EQ(matcher.groupText(1, 1), "big5");
  EXPECT_EQ(util::RegexMatcher().matchCount(), 0);
}

}  // namespace
