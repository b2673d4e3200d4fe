// The rules file: every key, verbatim values, and the problems a user sees instead of a crash.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "util/rules.h"

namespace fs = std::filesystem;

namespace {

class RulesFile : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fetchora-rules-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Bin");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(dir_ / "Bin" / "rules.ini", std::ios::binary) << text; }
  util::RulesLoad load() { return util::loadRules(dir_.string()); }

  fs::path dir_;
};

const char* fullFile =
    "\xEF\xBB\xBF; notes\r\n[capture]\r\ndecryptHosts= Shop.Example , .cdn.example,,\r\nupstreamProxy=\r\n"
    "[product]\r\npageMarker=goods.html?a=1;b=2\r\ndataStart=window.rawData=\r\ndataEnd=,\"hubOffset\":\r\n"
    "[live]\r\npageMarker=#live\r\ndataStart=<s>\r\ndataEnd=</s>\r\n"
    "[replay]\r\nhomePage=https://shop.example/\r\n"
    "userAgent=Mozilla/5.0 (X11; Linux) \"quoted\" a=b; c#d\r\npageMarker=replay\r\n";

TEST_F(RulesFile, EveryValueAsWritten) {
  write(fullFile);
  const auto loaded = load();
  ASSERT_TRUE(loaded.rules) << loaded.problem;
  const util::Rules& r = *loaded.rules;
  EXPECT_EQ(r.decryptHosts, (std::vector<std::string>{"shop.example", "cdn.example"}));
  EXPECT_EQ(r.upstreamProxy, "");
  EXPECT_EQ(r.product.pageMarker, "goods.html?a=1;b=2");
  EXPECT_EQ(r.product.dataEnd, ",\"hubOffset\":");
  EXPECT_EQ(r.live.pageMarker, "#live");
  EXPECT_EQ(r.replay.userAgent, "Mozilla/5.0 (X11; Linux) \"quoted\" a=b; c#d");
}

TEST_F(RulesFile, MissingFileOrKeyIsAProblemNotACrash) {
  EXPECT_FALSE(load().rules);
  EXPECT_NE(load().problem.find("Bin/rules.ini"), std::string::npos);
  std::string text = fullFile;
  text.erase(text.find("upstreamProxy=\r\n"), 16);
  write(text);
  const auto loaded = load();
  EXPECT_FALSE(loaded.rules);
  EXPECT_NE(loaded.problem.find("upstreamProxy"), std::string::npos) << loaded.problem;
}

TEST_F(RulesFile, MarkersThatAreNoPatternAreAProblem) {
  std::string text = fullFile;
  text.replace(text.find("dataStart=<s>"), 13, "dataStart=<s>(");
  write(text);
  const auto loaded = load();
  EXPECT_FALSE(loaded.rules);
  EXPECT_NE(loaded.problem.find("[live]"), std::string::npos) << loaded.problem;
}

// A marker refused before compiling leaves the rules usable (capturing goes on), with the key named
// for the kind of page it belongs to; the other kind keeps working.
TEST_F(RulesFile, RefusedMarkersAreNamedByTheirKey) {
  const std::string longMarker(1000, 'x');
  const struct {
    std::string from, to;
    std::string problem;  // of [live]; [product] stays usable
  } cases[] = {
      {"dataStart=<s>", "dataStart=a?+(?#)b", "规则文件 [live] dataStart 无法使用：含有注释组“(?#”"},
      {"dataEnd=</s>", "dataEnd=" + std::string(17, '(') + std::string(17, ')'),
       "规则文件 [live] dataEnd 无法使用：分组嵌套超过了 16 层"},
      {"dataStart=<s>\r\ndataEnd=</s>", "dataStart=" + longMarker + "\r\ndataEnd=" + longMarker,
       "规则文件 [live] dataStart、dataEnd 无法使用：长 2004 字节，超过了 1024 字节"},
  };
  for (const auto& c : cases) {
    std::string text = fullFile;
    text.replace(text.find(c.from), c.from.size(), c.to);
    write(text);
    const auto loaded = load();
    ASSERT_TRUE(loaded.rules) << loaded.problem;
    EXPECT_EQ(loaded.rules->live.problem, c.problem);
    EXPECT_EQ(loaded.rules->product.problem, "");
  }
}

// A search that gave up is put down to the marker that holds unbounded repeats, else to both.
TEST(MarkerProblem, NamesTheKeyWhoseRepeatsBacktrack) {
  const struct {
    const char* start;
    const char* end;
    const char* key;
  } cases[] = {
      {"window.rawData=(.*)(.*)", ",\"hubOffset\":", "dataStart"},
      {"window.rawData=", "(a+)+;", "dataEnd"},
      {"(a*)*", "(b+)+", "dataStart、dataEnd"},
      {"window.rawData=", ",\"hubOffset\":", "dataStart、dataEnd"},
  };
  for (const auto& c : cases) {
    util::PageRules rules{"goods.html", c.start, c.end, "product", ""};
    EXPECT_EQ(util::markerProblem(rules, "原因"), std::string("规则文件 [product] ") + c.key + " 无法使用：原因") << c.start;
  }
}

TEST_F(RulesFile, TheShippedDefaultsAreComplete) {
  fs::copy_file(fs::path(FETCHORA_SOURCE_DIR) / "util" / "rules.ini", dir_ / "Bin" / "rules.ini");
  const auto loaded = load();
  ASSERT_TRUE(loaded.rules) << loaded.problem;
  EXPECT_FALSE(loaded.rules->decryptHosts.empty());
  EXPECT_EQ(loaded.rules->product.dataStart, "window.rawData=");
  EXPECT_EQ(loaded.rules->live.dataEnd, ",\"hubOffset\":");
}

TEST_F(RulesFile, LiveTimingsAreOptionalAndFallBackToTheirDefaults) {
  const auto timings = [&] { return util::loadLiveTimings(dir_.string()); };
  EXPECT_EQ(timings().stallSeconds, 10) << "no file";
  EXPECT_EQ(timings().reconnectSeconds, 60);
  EXPECT_EQ(timings().endSeconds, 15);
  fs::copy_file(fs::path(FETCHORA_SOURCE_DIR) / "util" / "rules.ini", dir_ / "Bin" / "rules.ini");
  EXPECT_EQ(timings().stallSeconds, 10) << "the shipped file names them commented out";
  EXPECT_EQ(timings().reconnectSeconds, 60);
  EXPECT_EQ(timings().endSeconds, 15);
  struct Case {
    std::string stall, reconnect;
    int wantStall, wantReconnect;
  };
  const std::vector<Case> cases = {
      {"2", "0", 2, 0},        {"3600", "86400", 3600, 86400}, {"0", "86401", 10, 60}, {"-1", "+5", 10, 60},
      {"1.5", "5s", 10, 60},   {"", " ", 10, 60},              {"99999999", "0x10", 10, 60},
  };
  for (const auto& c : cases) {
    write("[live]\r\nstallSeconds=" + c.stall + "\r\nreconnectSeconds=" + c.reconnect + "\r\n");
    EXPECT_EQ(timings().stallSeconds, c.wantStall) << c.stall;
    EXPECT_EQ(timings().reconnectSeconds, c.wantReconnect) << c.reconnect;
    EXPECT_EQ(timings().endSeconds, 15) << "left out";
  }
  for (const auto& [text, want] : {std::pair{"0", 0}, std::pair{"2", 2}, std::pair{"86401", 15}, std::pair{"x", 15}}) {
    write(std::string("[live]\nendSeconds=") + text + "\n");
    EXPECT_EQ(timings().endSeconds, want) << text;
  }
  // The capture rules do not depend on them.
  write(fullFile);
  EXPECT_TRUE(load().rules);
}

TEST_F(RulesFile, CaptureSecondsIsOptional) {
  fs::copy_file(fs::path(FETCHORA_SOURCE_DIR) / "util" / "rules.ini", dir_ / "Bin" / "rules.ini");
  ASSERT_TRUE(load().rules);
  EXPECT_EQ(load().rules->browser.captureSeconds, 30) << "the shipped file names it commented out";
  const std::pair<std::string, int> cases[] = {{"5", 5}, {"3600", 3600}, {"0", 30}, {"3601", 30}, {"x", 30}, {"", 30}};
  for (const auto& [value, want] : cases) {
    write(std::string(fullFile) + "[browser]\r\ncaptureSeconds=" + value + "\r\n");
    ASSERT_TRUE(load().rules) << value;
    EXPECT_EQ(load().rules->browser.captureSeconds, want) << value;
  }
}

TEST(HostMatches, TheDomainAndNamesBelowIt) {
  const std::vector<std::string> hosts{"shop.example", "cdn.example"};
  const std::pair<const char*, bool> cases[] = {
      {"shop.example", true},  {"SHOP.Example", true},       {"m.shop.example", true},
      {"a.b.cdn.example", true}, {"evilshop.example", false}, {"shop.example.evil", false},
      {"example", false},      {"", false},
  };
  for (const auto& [host, decrypted] : cases) EXPECT_EQ(util::hostMatches(hosts, host), decrypted) << host;
}

}  // namespace
