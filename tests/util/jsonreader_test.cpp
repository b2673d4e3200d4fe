#include "util/jsonreader.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(JsonReader, WritesNumbersAsJavaScriptDoes) {
  struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {"12345", "12345"},
      {"1.5", "1.5"},
      {"-1.5", "-1.5"},
      {"1.0", "1"},
      {"0.1", "0.1"},
      {"1e21", "1e+21"},
      {"1.5e300", "1.5e+300"},
      {"1e20", "100000000000000000000"},
      {"1e-7", "1e-7"},
      {"2.5e-7", "2.5e-7"},
      {"0.000001", "0.000001"},
      {"123e-20", "1.23e-18"},
      {"5e-324", "5e-324"},
      {"123456789012", "123456789012"},
      {"9007199254740992", "9007199254740992"},
      // Beyond 2^53 a number is the nearest double, as in JavaScript.
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854776000"},
      // Wider than 64 bits: still valid JSON.
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"-123456789012345678901234567890", "-1.2345678901234568e+29"},
      {"100677777777777770000", "100677777777777770000"},
      {"-0", "0"},
      {"-0.0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    util::JsonReader reader;
    ASSERT_TRUE(reader.parse(c.json));
    EXPECT_EQ(reader.textAt(""), c.expected);
    ASSERT_TRUE(reader.parse(std::string("{\"v\":[") + c.json + "]}"));
    EXPECT_EQ(reader.textAt("v[0]"), c.expected);
  }
}

TEST(JsonReader, WritesOtherValuesAsJavaScriptDoes) {
  struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"("a.flv")", "a.flv"},
      {R"("中文 \u4e2d")", "中文 中"},
      {R"("q\"b\\s\/\n")", "q\"b\\s/\n"},
      {R"("x\u2400y\u2400")", "x\\y\\"},
      {"true", "true"},
      {"false", "false"},
      {R"({"a":1})", "[object Object]"},
      {"{}", "[object Object]"},
      {R"([1,"x",null])", "1,x,"},
      {"[null,null]", ","},
      {"[]", ""},
      {R"([[1,2],[3,[4,null]],[]])", "1,2,3,4,,"},
      {R"([{"a":1},true,1.5])", "[object Object],true,1.5"},
      {R"(["a\u2400",2])", "a\\,2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    util::JsonReader reader;
    ASSERT_TRUE(reader.parse(c.json));
    EXPECT_EQ(reader.textAt(""), c.expected);
  }
}

TEST(JsonReader, WritesCompactJson) {
  struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"( { "a" : [ 1 , 2.50 , "x\"y" , null , true ] , "b" : { } } )", R"({"a":[1,2.5,"x\"y",null,true],"b":{}})"},
      {R"("tab\tnul\u0000\u001f")", R"("tab\tnul\u0000\u001f")"},
      {R"(["中",1e21,-0])", R"(["中",1e+21,0])"},
      {R"("back\\slash")", R"("back\\slash")"},
      {R"("x\u2400")", R"("x\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    util::JsonReader reader;
    ASSERT_TRUE(reader.parse(c.json));
    EXPECT_EQ(reader.textAt("", true), c.expected);
  }
}

TEST(JsonReader, FollowsPaths) {
  util::JsonReader reader;
  ASSERT_TRUE(reader.parse(R"({
    "store": {
      "playUrlList": [{"playUrl": "a.flv"}],
      "liveInfo": {"name": "直播", "replayVO": {"videoUrl": null}},
      "initDataObj": {"goods": {"goodsID": 123456789012, "viewImageData": ["i0", "i1", "i2"],
                                "decoration": [{"contents": [{"imgUrl": "d00"}, {"imgUrl": "d01"}]}]}},
      "$x_1": "odd name",
      "twice": 1, "twice": 2
    }})"));
  struct {
    const char* path;
    const char* text;
    std::size_t count;
  } cases[] = {
      {"store.playUrlList", "[object Object]", 1},
      {"store.playUrlList[0].playUrl", "a.flv", 0},
      {"store.playUrlList[1].playUrl", "", 0},
      {"store.liveInfo.name", "直播", 0},
      {"store.liveInfo.replayVO.videoUrl", "", 0},
      {"store.liveInfo.replayVO", "[object Object]", 0},
      {"store.initDataObj.goods.goodsID", "123456789012", 0},
      {"store.initDataObj.goods.viewImageData", "i0,i1,i2", 3},
      {"store.initDataObj.goods.viewImageData[2]", "i2", 0},
      {"store.initDataObj.goods.viewImageData[3]", "", 0},
      {"store.initDataObj.goods.decoration[0].contents[1].imgUrl", "d01", 0},
      {"store.$x_1", "odd name", 0},
      {"store.twice", "2", 0},
      {"", "[object Object]", 0},
      {"missing", "", 0},
      {"store.missing.deeper", "", 0},
      {"store.playUrlList.playUrl", "", 0},
      {"store[0]", "", 0},
      {"[0]", "", 0},
      {"store.", "", 0},
      {".store", "", 0},
      {"store..liveInfo", "", 0},
      {"store.playUrlList[", "", 0},
      {"store.playUrlList[]", "", 0},
      {"store.playUrlList[x]", "", 0},
      {"store.playUrlList[-1]", "", 0},
      {"store.playUrlList[0]playUrl", "", 0},
      {"store.playUrlList[99999999999999999999999]", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(reader.textAt(c.path), c.text);
    EXPECT_EQ(reader.countAt(c.path), c.count);
  }
}

TEST(JsonReader, IndexesARootArray) {
  util::JsonReader reader;
  ASSERT_TRUE(reader.parse(R"([{"a":"x"},[5,6]])"));
  EXPECT_EQ(reader.textAt("[0].a"), "x");
  EXPECT_EQ(reader.textAt("[1][1]"), "6");
  EXPECT_EQ(reader.countAt("[1]"), 2u);
  EXPECT_EQ(reader.countAt(""), 2u);
  EXPECT_EQ(reader.textAt("a"), "");
}

TEST(JsonReader, AFailedParseLeavesNothingBehind) {
  const char* failures[] = {
      "}}", "", "   ", "null", " null\n", "{", "[1,]", "{'a':1}", "{a:1}", "{\"a\":1}}",
      "\"\xFF\"", "{\"a\":01}", "[1 2]",
      // Broken documents that also hold what the repair pass rewrites stay broken.
      "[1e400,]", "[01e400]", "[1e400x]", "[-1e400.]", "[1e400 2]", "{\"a\":1e400}}", "[\"\\ud83d]",
      "[\"\\ud83d\" 1]", "\"\\ud83d\\u00\"", "\"\\ud83d\\x\"", "[\"\\ud83d\",\"\xFF\"]",
      "[123456789012345678901234567890,]", "[-123456789012345678901234567890e]", "[\"\\ud83d\",null,]",
  };
  for (const char* text : failures) {
    SCOPED_TRACE(text);
    util::JsonReader reader;
    ASSERT_TRUE(reader.parse(R"({"a":[1,2],"b":"x"})"));
    EXPECT_FALSE(reader.parse(text));
    EXPECT_EQ(reader.textAt(""), "");
    EXPECT_EQ(reader.textAt("a"), "");
    EXPECT_EQ(reader.textAt("b"), "");
    EXPECT_EQ(reader.countAt("a"), 0u);
  }
}

// Documents the parser itself refuses but a browser reads: lone surrogate escapes, numbers beyond
// double range, integers of hundreds of digits. Each expected text is String(value) of Node's
// JSON.parse as UTF-8.
TEST(JsonReader, ReadsWhatJavaScriptReads) {
  const std::string zeros308(308, '0');
  const std::string mixed =
      R"({"a":[1e400,{"b":-1e400}],"c":"\ud83d","d":123456789012345678901234567890,"e":5})";
  const struct {
    std::string json;
    const char* path;
    const char* expected;
  } cases[] = {
      {R"("\ud83d")", "", "\xEF\xBF\xBD"},
      {R"("\udc00")", "", "\xEF\xBF\xBD"},
      {R"("a\ud83d\u0041b")", "", "a\xEF\xBF\xBD" "Ab"},
      {R"("\ud83d\ud83d\ude00")", "", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\ud83d\xF0\x9F\x98\x80\"", "", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(["\\ud83d","\uD83D"])", "", "\\ud83d,\xEF\xBF\xBD"},
      {R"({"\ud83d":"key"})", "\xEF\xBF\xBD", "key"},
      {"1e400", "", "Infinity"},
      {"-1e400", "", "-Infinity"},
      {"1E+400", "", "Infinity"},
      {"0.0000001e400", "", "Infinity"},
      {"1.7976931348623159e308", "", "Infinity"},
      {"1.7976931348623158e308", "", "1.7976931348623157e+308"},
      {"[1e400,1e-400,-1e-400,5e-324]", "", "Infinity,0,0,5e-324"},
      {"1" + zeros308 + "0", "", "Infinity"},
      {"-1" + zeros308 + "0", "", "-Infinity"},
      {"1" + zeros308, "", "1e+308"},
      {"17976931348623157" + zeros308.substr(16), "", "1.7976931348623157e+308"},
      {std::string(309, '9'), "", "Infinity"},
      {"[1" + zeros308 + "0,\"\\ud83d\"]", "", "Infinity,\xEF\xBF\xBD"},
      {mixed, "a", "Infinity,[object Object]"},
      {mixed, "a[1].b", "-Infinity"},
      {mixed, "c", "\xEF\xBF\xBD"},
      {mixed, "d", "1.2345678901234568e+29"},
      {mixed, "e", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 60) + " at " + c.path);
    util::JsonReader reader;
    ASSERT_TRUE(reader.parse(c.json));
    EXPECT_EQ(reader.textAt(c.path), c.expected);
  }
}

TEST(JsonReader, WritesInfinitiesAsNullInJson) {
  // As JSON.stringify does.
  util::JsonReader reader;
  ASSERT_TRUE(reader.parse(R"([1e400,-1e400,{"a":1e400},2])"));
  EXPECT_EQ(reader.textAt("", true), R"([null,null,{"a":null},2])");
  EXPECT_EQ(reader.textAt(""), "Infinity,-Infinity,[object Object],2");
  EXPECT_EQ(reader.countAt(""), 4u);
}

TEST(JsonReader, StartsAsAnEmptyObjectAndKeepsToItself) {
  util::JsonReader fresh;
  EXPECT_EQ(fresh.textAt(""), "[object Object]");
  EXPECT_EQ(fresh.textAt("", true), "{}");
  EXPECT_EQ(fresh.countAt(""), 0u);

  util::JsonReader first;
  util::JsonReader second;
  ASSERT_TRUE(first.parse(R"({"a":"one"})"));
  ASSERT_TRUE(second.parse(R"({"a":"two"})"));
  EXPECT_EQ(first.textAt("a"), "one");
  EXPECT_EQ(second.textAt("a"), "two");

  util::JsonReader moved = std::move(first);
  EXPECT_EQ(moved.textAt("a"), "one");
  ASSERT_TRUE(moved.parse(R"({"b":3})"));
  EXPECT_EQ(moved.textAt("a"), "");
  EXPECT_EQ(moved.textAt("b"), "3");
}

}  // namespace
