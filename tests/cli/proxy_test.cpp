// fetchora-cli proxy end to end: a Python origin on 127.0.0.1, curl through the proxy.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A child run in dir with stdout and stderr on pipes, ended by its pid.
class Process {
 public:
  Process(std::vector<std::string> argv, const fs::path& dir) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }
  // One line from stdout (or stderr), waiting at most 20 s.
  std::string line(bool fromErr = false) {
    int fd = fromErr ? err_ : out_;
    std::string text;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) return text;
      char c;
      if (::read(fd, &c, 1) != 1 || c == '\n') return text;
      text += c;
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// What a shell command of the test's own prints on standard output.
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  ::pclose(p);
  return out;
}

std::string runCurl(const std::string& proxy, const std::string& url) {
  return commandOutput("curl -q -s --max-time 20 -x " + proxy + " " + url);
}

TEST(CliProxy, BodiesForHoldsOnlyTheBodiesOfMatchingUrls) {
  fs::path dir = fs::temp_directory_path() / ("fetchora-cli-proxy-" + std::to_string(::getpid()));
  fs::create_directories(dir / "site");
  std::ofstream(dir / "site" / "wanted-page.txt") << "the wanted body\n";
  std::ofstream(dir / "site" / "other.txt") << "another body of some length\n";
  {
    Process origin({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                    (dir / "site").string()},
                   dir);
    std::string serving = origin.line();  // "Serving HTTP on 127.0.0.1 port N (...) ..."
    std::size_t at = serving.find(" port ");
    ASSERT_NE(at, std::string::npos) << serving;
    std::string originPort = std::to_string(std::stoi(serving.substr(at + 6)));

    struct Case {
      std::vector<std::string> extra;
      std::string wantedLength, otherLength;
    };
    const std::vector<Case> cases = {
        {{"--bodies-for", "wanted-page"}, "16", "0"},
        {{}, "16", "28"},  // without it every body is held, as before
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.extra.empty() ? "all bodies" : "bodies for wanted-page");
      std::vector<std::string> argv = {CLI_PATH, "--run-dir", dir.string(), "proxy", "--port", "0", "--no-decrypt"};
      argv.insert(argv.end(), c.extra.begin(), c.extra.end());
      Process cli(argv, dir);
      std::string listening = cli.line(true);  // "listening on 127.0.0.1:PORT, root ..."
      std::size_t colon = listening.find("127.0.0.1:");
      ASSERT_NE(colon, std::string::npos) << listening;
      std::string proxy = "127.0.0.1:" + std::to_string(std::stoi(listening.substr(colon + 10)));
      std::string base = "http://127.0.0.1:" + originPort;
      EXPECT_EQ(runCurl(proxy, base + "/wanted-page.txt"), "the wanted body\n");
      EXPECT_EQ(runCurl(proxy, base + "/other.txt"), "another body of some length\n");
      std::vector<std::string> lines;
      for (int i = 0; i < 4; ++i) lines.push_back(cli.line());
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "send " + base + "/wanted-page.txt 0",
                           "recv " + base + "/wanted-page.txt " + c.wantedLength,
                           "send " + base + "/other.txt 0",
                           "recv " + base + "/other.txt " + c.otherLength,
                       }));
      ::kill(cli.pid(), SIGINT);
      EXPECT_EQ(cli.wait(), 0);
    }
  }
  fs::remove_all(dir);
}

TEST(CliProxy, BodiesForWithoutTextIsAUsageError) {
  fs::path dir = fs::temp_directory_path();
  Process cli({CLI_PATH, "proxy", "--bodies-for"}, dir);
  EXPECT_NE(cli.line(true).find("--bodies-for TEXT"), std::string::npos);
  EXPECT_EQ(cli.wait(), 2);
}

// The port of a "listening on 127.0.0.1:PORT, root certificate PATH" line, or 0.
int listeningPort(const std::string& line) {
  const std::size_t at = line.find("127.0.0.1:");
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 10);
}

// A TLS request through the proxy that must verify against root; the origin refuses, so the
// engine's own leaf is all that is checked. curl's code: 502 when the leaf verified, 000 when not.
std::string verifiedThrough(int proxyPort, const fs::path& root) {
  const std::string command = "curl -q -s -o /dev/null -w '%{http_code}' --max-time 20 -x 127.0.0.1:" +
                              std::to_string(proxyPort) + " --cacert '" + root.string() +
                              "' https://127.0.0.1:1/";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// The answer to curl's CONNECT for https://127.0.0.1:1/ through the proxy and then curl's own
// code: "200 502" for a tunnel the engine opened (its leaf verified against root, the origin
// refused), "502 000" for a blind one (the engine could not reach the origin).
std::string tunnelThrough(int proxyPort, const fs::path& root) {
  const std::string command = "curl -q -s -o /dev/null -w '%{http_connect} %{http_code}' --max-time 20 -x 127.0.0.1:" +
                              std::to_string(proxyPort) + " --cacert '" + root.string() + "' https://127.0.0.1:1/";
  return commandOutput(command);
}

TEST(CliProxy, RulesHostsOpensOnlyTheTunnelsTheRulesName) {
  const fs::path base = fs::temp_directory_path() / ("fetchora-cli-rules-hosts-" + std::to_string(::getpid()));
  std::ifstream in(FETCHORA_SOURCE_DIR "/util/rules.ini", std::ios::binary);
  const std::string rules((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    std::string what;
    std::vector<std::string> options;
    std::string decryptHosts;  // the rules file's
    std::string tunnel;
  };
  const std::vector<Case> cases = {
      {"every tunnel by default", {}, "shop.test", "200 502"},
      {"a host the rules name", {"--rules-hosts"}, "shop.test,127.0.0.1", "200 502"},
      {"a host the rules do not name", {"--rules-hosts"}, "shop.test", "502 000"},
      {"no tunnel", {"--no-decrypt"}, "127.0.0.1", "502 000"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path dir = base / std::to_string(i);
    fs::create_directories(dir / "Bin");
    std::string text = rules;
    const std::size_t at = text.find("\ndecryptHosts=");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 1, text.find('\n', at + 1) - at - 1, "decryptHosts=" + c.decryptHosts);
    std::ofstream(dir / "Bin" / "rules.ini", std::ios::binary) << text;
    std::vector<std::string> argv = {CLI_PATH, "--run-dir", dir.string(), "proxy", "--port", "0"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    Process cli(argv, base);
    const int port = listeningPort(cli.line(true));
    ASSERT_GT(port, 0);
    EXPECT_EQ(tunnelThrough(port, dir / "Bin" / "fetchora-root.crt"), c.tunnel);
    ::kill(cli.pid(), SIGINT);
    EXPECT_EQ(cli.wait(), 0);
  }
  // Without a rules file there is nothing to follow; with --no-decrypt too there is nothing to open.
  const fs::path bare = base / "bare";
  fs::create_directories(bare);
  Process missing({CLI_PATH, "--run-dir", bare.string(), "proxy", "--port", "0", "--rules-hosts"}, base);
  EXPECT_NE(missing.line(true).find("Bin/rules.ini"), std::string::npos);
  EXPECT_EQ(missing.wait(), 1);
  Process both({CLI_PATH, "--run-dir", bare.string(), "proxy", "--rules-hosts", "--no-decrypt"}, base);
  EXPECT_NE(both.line(true).find("--rules-hosts"), std::string::npos);
  EXPECT_EQ(both.wait(), 2);
  fs::remove_all(base);
}

// Two engines that start at the same moment in a fresh run directory (the window's and the command
// line's) sign with one root, the one in Bin/: neither makes a root of its own behind the other's back.
TEST(CliProxy, EnginesStartedTogetherSignWithTheRootOnDisk) {
  const fs::path base = fs::temp_directory_path() / ("fetchora-cli-roots-" + std::to_string(::getpid()));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path dir = base / std::to_string(round);
    fs::create_directories(dir);
    std::vector<std::string> argv = {CLI_PATH, "--run-dir", dir.string(), "proxy", "--port", "0"};
    Process first(argv, base), second(argv, base);
    const int ports[] = {listeningPort(first.line(true)), listeningPort(second.line(true))};
    for (const int port : ports) {
      ASSERT_GT(port, 0);
      EXPECT_EQ(verifiedThrough(port, dir / "Bin" / "fetchora-root.crt"), "502") << port;
    }
    ::kill(first.pid(), SIGINT);
    ::kill(second.pid(), SIGINT);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
  }
  fs::remove_all(base);
}

// --run-dir wins over the Bin/ of the run directory that fetchora-cli itself lies in.
TEST(CliProxy, RunDirWinsOverTheBinBesideTheProgram) {
  const fs::path dir = fs::temp_directory_path() / ("fetchora-cli-rundir-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string distCli = std::string(FETCHORA_DIST_DIR) + "/fetchora-cli";
  {
    Process cli({distCli, "--run-dir", dir.string(), "proxy", "--port", "0"}, fs::temp_directory_path());
    const std::string listening = cli.line(true);
    EXPECT_NE(listening.find((dir / "Bin" / "fetchora-root.crt").string()), std::string::npos) << listening;
    EXPECT_TRUE(fs::exists(dir / "Bin" / "fetchora-root.key"));
    ::kill(cli.pid(), SIGINT);
    EXPECT_EQ(cli.wait(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace
