#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct Result {
  int code;
  std::string out;
};

// Runs fetchora-cli with arguments that the test writes itself (single-quoted for the shell).
Result run(const std::string& args, bool withStderr = false) {
  std::string command = std::string("'") + CLI_PATH + "' " + args + (withStderr ? " 2>&1" : " 2>/dev/null");
  Result r{-1, {}};
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p)) r.out.append(buffer.data(), n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Cli : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fetchora-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return "'" + p.string() + "'";
  }
  fs::path dir_;
};

TEST_F(Cli, BadArgumentsGiveUsageAndExitTwo) {
  for (const char* args : {"", "nonsense", "json", "count onlyfile", "capture x", "scramble", "unscramble a b"}) {
    const Result r = run(args, true);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_NE(r.out.find("usage: fetchora-cli"), std::string::npos) << args;
  }
  const Result help = run("--help");
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"json FILE", "count FILE PATH", "capture PATTERN FILE", "scramble TEXT",
                              "unscramble TEXT", "proxy"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
}

TEST_F(Cli, ScrambleRoundTrips) {
  const Result s = run("scramble 'https://h/回放.m3u8'");
  ASSERT_EQ(s.code, 0);
  ASSERT_EQ(s.out.rfind("quorvel_", 0), 0u);
  const Result u = run("unscramble '" + s.out.substr(0, s.out.size() - 1) + "'");
  EXPECT_EQ(u.code, 0);
  EXPECT_EQ(u.out, "https://h/回放.m3u8\n");
}

TEST_F(Cli, QueriesJsonAndCutsByPattern) {
  const std::string json = write("state.json", R"({"store":{"playUrlList":[{"playUrl":"a.flv"}],"id":123456789012}})");
  Result r = run("json " + json + " store.playUrlList[0].playUrl store.id store.none");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "a.flv\n123456789012\n\n");
  r = run("count " + json + " store.playUrlList");
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(run("json " + write("bad.json", "}}")).code, 1);
  EXPECT_EQ(run("json '" + (dir_ / "missing.json").string() + "'").code, 1);

  const std::string page = write("page.html", "<script>WINDOW.RAWDATA={\"a\":1,\n\"b\":2},\"hubOffset\":0</script>");
  r = run("capture 'window.rawData=(.*),\"hubOffset\":' " + page);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"a\":1,\n\"b\":2}\n");
}

}  // namespace
