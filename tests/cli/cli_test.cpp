#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct Result {
  int code;
  std::string out;
};

// Runs fetchora-cli with arguments that the test writes itself (single-quoted for the shell); with
// onlyStderr, what it writes to stderr alone.
Result run(const std::string& args, bool withStderr = false, bool onlyStderr = false) {
  std::string command = std::string("'") + CLI_PATH + "' " + args +
                        (onlyStderr ? " 2>&1 >/dev/null" : withStderr ? " 2>&1" : " 2>/dev/null");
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
  for (const char* args : {"", "nonsense", "json", "count onlyfile", "match x", "capture x", "scramble", "unscramble a b"}) {
    const Result r = run(args, true);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_NE(r.out.find("usage: fetchora-cli"), std::string::npos) << args;
  }
  const Result help = run("--help");
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"json FILE", "count FILE PATH", "match PATTERN FILE", "scramble TEXT",
                              "unscramble TEXT", "proxy", "--version"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  const Result version = run("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("fetchora-cli (Fetchora) ") + FETCHORA_VERSION + "\n");
}

// Every usage error names the argument as given (or the placeholder of the one missing) and what is
// wrong with it, then the command's usage line; nothing is started and nothing reaches stdout.
TEST_F(Cli, UsageErrorsNameTheArgument) {
  const struct {
    const char* args;
    const char* first;  // the first line on stderr, up to its end or as far as given
  } cases[] = {
      {"", "fetchora-cli: COMMAND: missing"},
      {"nonsense", "fetchora-cli: nonsense: unknown command"},
      {"--run-dir", "fetchora-cli: --run-dir DIR: the value is missing"},
      {"--run-dir /nonexistent/fetchora json x", "fetchora-cli: --run-dir /nonexistent/fetchora: cannot enter the folder"},
      {"json", "fetchora-cli: FILE: missing"},
      {"count onlyfile", "fetchora-cli: PATH: missing"},
      {"match onlypattern", "fetchora-cli: FILE: missing"},
      {"match a b c", "fetchora-cli: c: unexpected argument"},
      {"scramble", "fetchora-cli: TEXT: missing"},
      {"unscramble a b", "fetchora-cli: b: unexpected argument"},
      {"capture", "fetchora-cli: product|live: missing"},
      {"capture 'a(.*)b' page.html", "fetchora-cli: a(.*)b: not product or live (a pattern is cut by match PATTERN FILE)"},
      {"capture product --port 99999", "fetchora-cli: --port 99999: not a port number (0 to 65535)"},
      {"capture live --port", "fetchora-cli: --port N: the value is missing"},
      {"capture product --bogus", "fetchora-cli: --bogus: unknown option"},
      {"capture product extra", "fetchora-cli: extra: unexpected argument"},
      {"proxy --port -1", "fetchora-cli: --port -1: not a port number (0 to 65535)"},
      {"proxy --port 80x", "fetchora-cli: --port 80x: not a port number (0 to 65535)"},
      {"proxy --bodies-for", "fetchora-cli: --bodies-for TEXT: the value is missing"},
      {"proxy --bogus", "fetchora-cli: --bogus: unknown option"},
      {"analyze page.html", "fetchora-cli: --kind product|live: missing"},
      {"analyze --kind shop page.html", "fetchora-cli: --kind shop: not product or live"},
      {"analyze --kind live", "fetchora-cli: FILE: missing"},
      {"analyze --kind live a.html b.html", "fetchora-cli: b.html: unexpected argument"},
      {"analyze --kind live a.html --url", "fetchora-cli: --url URL: the value is missing"},
      {"analyze --kind live --bogus a.html", "fetchora-cli: --bogus: unknown option"},
      {"playlist", "fetchora-cli: URL: missing"},
      {"playlist a b", "fetchora-cli: b: unexpected argument"},
      {"replay --threads 0 u t", "fetchora-cli: --threads 0: not a number from 1 to 20"},
      {"replay --threads 21 u t", "fetchora-cli: --threads 21: not a number from 1 to 20"},
      {"replay --threads abc u t", "fetchora-cli: --threads abc: not a number from 1 to 20"},
      {"replay u t --threads", "fetchora-cli: --threads N: the value is missing"},
      {"replay --bogus u t", "fetchora-cli: --bogus: unknown option"},
      {"replay u", "fetchora-cli: TITLE: missing"},
      {"replay u t extra", "fetchora-cli: extra: unexpected argument"},
      {"cut", "fetchora-cli: SOURCE: missing"},
      {"cut a.mp4 --from", "fetchora-cli: --from T: the value is missing"},
      {"cut a.mp4 --bogus", "fetchora-cli: --bogus: unknown option"},
      {"cut a.mp4 b.mp4", "fetchora-cli: b.mp4: unexpected argument"},
  };
  for (const auto& c : cases) {
    // Run in an empty folder: an error that started anything would leave Bin/ or Download/ here.
    const std::string args = c.args;
    const bool ownRunDir = args.rfind("--run-dir", 0) == 0;
    const Result r = run(ownRunDir ? args : "--run-dir '" + dir_.string() + "' " + args, true, true);
    EXPECT_EQ(r.code, 2) << c.args;
    const std::size_t lineEnd = r.out.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << c.args;
    EXPECT_EQ(r.out.substr(0, std::string(c.first).size()), c.first) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.compare(lineEnd + 1, 20, "usage: fetchora-cli "), 0) << c.args << "\n" << r.out;
    EXPECT_TRUE(fs::is_empty(dir_)) << c.args;
  }
}

// Failures at run time say why on stderr and exit 1.
TEST_F(Cli, RuntimeFailuresSayWhy) {
  const std::string notPage = write("notpage.html", "<html>no state here</html>");
  const struct {
    std::string args;
    std::string said;
  } cases[] = {
      {"json '" + (dir_ / "missing.json").string() + "'", "cannot read"},
      {"json " + write("bad.json", "}}"), "is not a JSON document"},
      {"playlist http://127.0.0.1:1/replay.m3u8", "http://127.0.0.1:1/replay.m3u8: no HLS playlist"},
      {"--run-dir '" + std::string(FETCHORA_DIST_DIR) + "' analyze --kind product " + notPage,
       "no product page state"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args, true, true);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_NE(r.out.find("fetchora-cli: "), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << c.args << "\n" << r.out;
  }
}

// A command that runs tools in the run directory first checks for those it needs, as the window does
// at its start: a missing one is named and nothing starts; with them there, Download/ is made.
TEST_F(Cli, CommandsThatRunToolsCheckForThem) {
  const struct {
    std::string args;
    std::vector<std::string> present;
    std::string said;
  } cases[] = {
      {"replay http://127.0.0.1:1/r.m3u8 t", {"ffmpeg"}, "fetchora-cli: Bin/aria2c文件不存在，请保持程序文件的完整性!"},
      {"replay http://127.0.0.1:1/r.m3u8 t", {"aria2c"}, "fetchora-cli: 启动失败！/Bin/ffmpeg 文件不存在"},
      {"cut http://127.0.0.1:1/r.m3u8", {"aria2c"}, "fetchora-cli: 启动失败！/Bin/ffmpeg 文件不存在"},
      {"capture product --port 0", {"ffmpeg", "Haltrec"}, "fetchora-cli: Bin/aria2c文件不存在，请保持程序文件的完整性!"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Bin");
    for (const std::string& tool : c.present) fs::create_symlink("/bin/true", dir_ / "Bin" / tool);
    const Result r = run("--run-dir '" + dir_.string() + "' " + c.args, true, true);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(r.out, c.said + "\n") << c.args;
    EXPECT_FALSE(fs::exists(dir_ / "Download")) << c.args;
  }
  // With its tool there the cut goes on: the Download folder is made, and the unreachable
  // stream fails the cut.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "Bin");
  fs::create_symlink("/bin/false", dir_ / "Bin" / "ffmpeg");
  const Result r = run("--run-dir '" + dir_.string() + "' cut http://127.0.0.1:1/r.m3u8", true);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(fs::is_directory(dir_ / "Download"));
}

// A relative FILE is the caller's, wherever the run directory is; the copy of fetchora-cli laid out
// in the run directory takes that run directory without --run-dir.
TEST_F(Cli, RelativeFilesComeFromTheWorkingDirectory) {
  write("state.json", R"({"store":{"id":"here"}})");
  const std::string page = "<script>window.rawData={\"store\":{\"playUrlList\":[{\"playUrl\":"
                           "\"https://h/s.flv\"}],\"liveInfo\":{\"name\":\"t\"},\"hubOffset\":1}};</script>";
  write("live.html", page);
  const std::string inDir = "cd '" + dir_.string() + "' && '";
  auto runIn = [&](const std::string& cli, const std::string& args) {
    Result r{-1, {}};
    const std::string command = inDir + cli + "' " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p)) r.out.append(buffer.data(), n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  };
  const std::string distCli = std::string(FETCHORA_DIST_DIR) + "/fetchora-cli";
  ASSERT_TRUE(fs::exists(distCli));
  Result r = runIn(CLI_PATH, "--run-dir '" + std::string(FETCHORA_DIST_DIR) + "' json state.json store.id");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "here\n");
  r = runIn(distCli, "analyze --kind live live.html");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("cell 3 https://h/s.flv"), std::string::npos) << r.out;
  // The build's own copy lies in no run directory: the working directory, which has no rules.
  r = runIn(CLI_PATH, "analyze --kind live live.html");
  EXPECT_EQ(r.code, 1) << r.out;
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
  r = run("match 'window.rawData=(.*),\"hubOffset\":' " + page);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"a\":1,\n\"b\":2}\n");
}

}  // namespace
