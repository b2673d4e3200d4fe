#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child.h"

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
      {"match '(((' page.html", "fetchora-cli: (((: 不是有效的正则表达式（"},
      {"match 'a?+(?#)b' page.html", "fetchora-cli: a?+(?#)b: 含有注释组“(?#”"},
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
      {"cut a.mp4 --from 99:99 --to abc", "fetchora-cli: --from 99:99: not a time"},
      {"cut a.mp4 --to abc", "fetchora-cli: --to abc: not a time"},
      {"cut a.mp4 --from -5", "fetchora-cli: --from -5: not a time"},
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
      {"playlist http://127.0.0.1:1/replay.m3u8", "http://127.0.0.1:1/replay.m3u8: connection refused"},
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
    EXPECT_EQ(r.out, c.said + " (run directory " + dir_.string() + "; --run-dir DIR names another)\n") << c.args;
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
  // In dir_, with environment assignments before the command when given.
  auto runIn = [&](const std::string& cli, const std::string& args, const std::string& env = "") {
    Result r{-1, {}};
    const std::string command = "cd '" + dir_.string() + "' && " + env + " '" + cli + "' " + args + " 2>&1";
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
  // The build's own copy lies in no run directory: it takes the window's per-user one, laid out
  // with the system's tools; the build has no installed rules to copy in, which the message says.
  const std::string user = "HOME='" + (dir_ / "home").string() + "' XDG_CONFIG_HOME='" + (dir_ / "home" / ".config").string() +
                           "' XDG_DATA_HOME='" + (dir_ / "data").string() + "'";
  r = runIn(CLI_PATH, "analyze --kind live live.html", user);
  EXPECT_EQ(r.code, 1) << r.out;
  const fs::path perUser = dir_ / "data" / "fetchora";
  EXPECT_NE(r.out.find("Bin/rules.ini"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(run directory " + perUser.string() + "; --run-dir DIR names another)"), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_symlink(perUser / "Bin" / "ffmpeg"));
  EXPECT_EQ(fs::read_symlink(perUser / "Download"), dir_ / "home" / "Downloads" / "Fetchora");
  // Commands that need no run directory lay none out.
  fs::remove_all(dir_ / "data");
  r = runIn(CLI_PATH, "json state.json store.id", user);
  EXPECT_EQ(r.out, "here\n");
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// What a scripting user meets: each failure exits 1 with its own reason on standard error (and a
// playlist's own code on standard output), a time that cannot be read is a bad argument.
TEST_F(Cli, FailuresSayWhyOnStandardError) {
  test_support::Child origin({"python3", std::string(FETCHORA_SOURCE_DIR) + "/tests/cli/badorigin.py"}, {});
  const std::string base = "http://127.0.0.1:" + origin.readLine();
  std::string deep(200'000, '[');
  deep.append(200'000, ']');
  const std::string nested = write("nested.json", deep);
  const struct {
    std::string args;
    int code;
    std::string out;   // standard output, whole
    std::string said;  // on standard error
  } cases[] = {
      {"playlist " + base + "/missing.m3u8", 1, "code -4\n", base + "/missing.m3u8: HTTP 404"},
      {"playlist http://127.0.0.1:1/replay.m3u8", 1, "code -3\n", "connection refused"},
      {"playlist " + base + "/page.html", 1, "code -1\n", base + "/page.html: not an HLS playlist"},
      {"playlist ftp://127.0.0.1/replay.m3u8", 1, "code -2\n", "ftp://127.0.0.1/replay.m3u8: unsupported address"},
      {"playlist replay.m3u8", 1, "code -2\n", "replay.m3u8: unsupported address"},
      {"json " + nested, 1, "", "nested deeper than 1024 levels"},
      {"count " + nested + " a", 1, "", "nested deeper than 1024 levels"},
      {"cut a.mp4 --from 99:99 --to abc", 2, "", "fetchora-cli: --from 99:99: not a time"},
  };
  for (const auto& c : cases) {
    const Result out = run(c.args);
    const Result err = run(c.args, true, true);
    EXPECT_EQ(out.code, c.code) << c.args;
    EXPECT_EQ(out.out, c.out) << c.args;
    EXPECT_NE(err.out.find(c.said), std::string::npos) << c.args << "\n" << err.out;
  }

  // A cut or replay that fails says why on standard error too, and no closing text follows.
  fs::create_directories(dir_ / "Bin");
  fs::create_symlink(std::string(FETCHORA_DIST_DIR) + "/Bin/ffmpeg", dir_ / "Bin" / "ffmpeg");
  fs::create_symlink(std::string(FETCHORA_DIST_DIR) + "/Bin/ffprobe", dir_ / "Bin" / "ffprobe");
  fs::create_symlink(std::string(FETCHORA_DIST_DIR) + "/Bin/aria2c", dir_ / "Bin" / "aria2c");
  for (const std::string& args : {"cut " + base + "/missing.m3u8", "replay " + base + "/missing.m3u8 回放"}) {
    const Result out = run("--run-dir '" + dir_.string() + "' " + args);
    const Result err = run("--run-dir '" + dir_.string() + "' " + args, true, true);
    EXPECT_EQ(out.code, 1) << args << "\n" << out.out;
    EXPECT_EQ(out.out.find("已处理完成~"), std::string::npos) << args << "\n" << out.out;
    ASSERT_EQ(err.out.rfind("fetchora-cli: ", 0), 0u) << args << "\n" << err.out;
    // The reason is the last status line's text.
    const std::size_t status = out.out.rfind("\nstatus ");
    ASSERT_NE(status, std::string::npos) << out.out;
    const std::string last = out.out.substr(status + 8, out.out.find('\n', status + 1) - status - 8);
    EXPECT_EQ(err.out, "fetchora-cli: " + last + "\n") << args;
  }
}

// A file, a playlist or an answer that does not end, or is too long, is refused with the limit
// named, and never read to the end of memory.
TEST_F(Cli, ReadsAreBounded) {
  test_support::Child origin({"python3", std::string(FETCHORA_SOURCE_DIR) + "/tests/cli/badorigin.py"}, {});
  const std::string base = "http://127.0.0.1:" + origin.readLine();
  const fs::path big = dir_ / "big.html";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, 300'000'000);  // sparse: it costs the disk nothing
  const std::string dist = "--run-dir '" + std::string(FETCHORA_DIST_DIR) + "' ";
  const struct {
    std::string args;
    std::string said;
  } cases[] = {
      {dist + "analyze --kind product /dev/zero", "/dev/zero: longer than 256 MiB, the most that is read"},
      {dist + "analyze --kind product '" + big.string() + "'", big.string() + ": longer than 256 MiB"},
      {"json /dev/zero", "/dev/zero: longer than 256 MiB"},
      {"json '" + big.string() + "'", "longer than 256 MiB"},
      {"playlist " + base + "/endless.m3u8", "the answer is longer than 64 MiB, the most that is read"},
      {"playlist " + base + "/big.m3u8", "the answer is longer than 64 MiB"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args, true, true);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << c.args << "\n" << r.out;
  }
  // Each run was a child of a shell this test waited for: the largest of them.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 300L * 1000 * 1000 / 1024) << "kB";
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

  // A search that gives up is a failure with its reason, not an empty answer.
  std::string twelve = "window.rawData=";
  for (int i = 0; i < 12; ++i) twelve += "(.*)";
  const std::string big = write("big.html", std::string(1'000'000, ' ') + "<script>window.rawData={\"a\":1},\"hubOffset\":0}};</script></body></html>\n");
  r = run("match '" + twelve + ",\"hubOffset\":' " + big, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("big.html: 在 "), std::string::npos) << r.out;
}

}  // namespace

namespace {

// trust and untrust with a fresh home: one line per store and exit 0 while every store ends as
// asked; a profile that Firefox holds is named busy, left as it is, and makes the exit 1.
TEST_F(Cli, TrustAndUntrustTheRootInTheHomesStores) {
  const fs::path home = dir_ / "home", runDir = dir_ / "run";
  const fs::path profile = home / ".mozilla" / "firefox" / "p1.default";
  fs::create_directories(profile);
  fs::create_directories(runDir / "Bin");
  ASSERT_EQ(run("--version").code, 0);
  ASSERT_EQ(::system(("/usr/bin/certutil -N -d 'sql:" + profile.string() + "' --empty-password").c_str()), 0);
  const std::string prefix = "env HOME='" + home.string() + "' '" + CLI_PATH + "' --run-dir '" + runDir.string() + "' ";
  const auto cli = [&](const std::string& args) {
    Result r{-1, {}};
    FILE* p = ::popen((prefix + args + " 2>/dev/null").c_str(), "r");
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p)) r.out.append(buffer.data(), n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  };
  const std::string nssdb = (home / ".pki" / "nssdb").string();
  Result r = cli("trust");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "changed " + nssdb + "\nchanged " + profile.string() + "\n");
  EXPECT_TRUE(fs::exists(runDir / "Bin" / "fetchora-root.crt"));
  r = cli("untrust");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "changed " + nssdb + "\nchanged " + profile.string() + "\n");
  r = cli("untrust");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "unchanged " + nssdb + "\nunchanged " + profile.string() + "\n");

  test_support::Child firefox(
      {"/usr/bin/python3", "-c",
       "import fcntl,sys,time; f=open(sys.argv[1],'w'); fcntl.lockf(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(120)",
       (profile / ".parentlock").string()},
      {"PATH=/usr/bin:/bin"}, test_support::Child::Errors::ToTest, SIGTERM);
  ASSERT_EQ(firefox.readLine(), "held");
  r = cli("trust");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out, "changed " + nssdb + "\nbusy " + profile.string() + ": Firefox 正在使用这个配置，请先关闭 Firefox\n");
  EXPECT_EQ(cli("trust extra").code, 2);
}

}  // namespace
