#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts argv as the leader of a new process group, output to /dev/null.
pid_t spawnGroupLeader(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// The exit status once pid ends, or nullopt after the timeout.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  if (test_support::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return status;
  return std::nullopt;
}

int runHaltrec(const std::vector<std::string>& args) {
  std::vector<std::string> all{HALTREC_PATH};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = spawnGroupLeader(all);
  EXPECT_GT(pid, 0);
  auto status = waitFor(pid, 10s);
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string ffprobeDuration(const fs::path& file) {
  const std::string command =
      "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

class Haltrec : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fetchora-haltrec-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    output_ = dir_ / "out.mp4";
    recorder_ = spawnGroupLeader({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                  "testsrc=size=160x120:rate=10", "-c:v", "mpeg4", output_.string()});
    ASSERT_GT(recorder_, 0);
  }
  void TearDown() override {
    if (recorder_ > 0 && !ended_) {
      ::kill(-recorder_, SIGKILL);
      ::waitpid(recorder_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool recorderStillRuns() { return !waitFor(recorder_, 300ms).has_value(); }

  fs::path dir_, output_;
  pid_t recorder_ = -1;
  bool ended_ = false;
};

TEST_F(Haltrec, StopsTheRecorderGroupSoTheFileIsComplete) {
  std::this_thread::sleep_for(2500ms);
  // Anything before the option is ignored; the option names the group, quotes included.
  EXPECT_EQ(runHaltrec({"ignored", "--pid=\"" + std::to_string(recorder_) + "\""}), 0);
  auto status = waitFor(recorder_, 20s);
  ASSERT_TRUE(status.has_value()) << "ffmpeg did not stop";
  ended_ = true;
  EXPECT_TRUE(WIFEXITED(*status)) << "ffmpeg should end by itself after the interrupt";
  const std::string duration = ffprobeDuration(output_);
  ASSERT_FALSE(duration.empty());
  EXPECT_GT(std::stod(duration), 1.0);
}

TEST_F(Haltrec, IgnoresMalformedOrAbsentGroups) {
  const std::string g = std::to_string(recorder_);
  pid_t unused = 999999;
  while (::kill(-unused, 0) == 0) --unused;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--pid=" + g},                       // quotes missing
      {"--PID=\"" + g + "\""},              // case matters
      {"--pid=\"abc\""},
      {"--pid=\"" + g},                     // closing quote missing
      {"--pid=\"" + std::to_string(unused) + "\""},  // no such group
  };
  for (const auto& args : cases) {
    EXPECT_EQ(runHaltrec(args), 0) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(recorderStillRuns()) << (args.empty() ? "" : args[0]);
  }
}

// What a SIGINT from Haltrec reached inside the namespace.
constexpr int reachedSentinel = 1;
constexpr int reachedInit = 2;
constexpr int noNamespace = 64;
constexpr int harnessFault = 65;

// Runs as process 1 of a fresh PID namespace: starts a sentinel as leader of its own group, runs
// Haltrec inside that group with the text made for the sentinel's pid, and reports which of the two
// processes a SIGINT reached. SIGINT stays blocked everywhere, so a signal is seen as pending instead of
// ending anyone.
int probeInsideNamespace(const std::function<std::string(pid_t)>& pidText) {
  ::alarm(20);
  struct sigaction ignore {};
  ignore.sa_handler = [](int) {};
  ::sigaction(SIGINT, &ignore, nullptr);  // process 1 only receives signals it has a handler for
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);

  const pid_t sentinel = ::fork();
  if (sentinel < 0) return harnessFault;
  if (sentinel == 0) {
    ::setpgid(0, 0);
    sigset_t done;
    sigemptyset(&done);
    sigaddset(&done, SIGUSR1);
    int signal = 0;
    ::sigwait(&done, &signal);
    sigset_t pending;
    ::sigpending(&pending);
    ::_exit(sigismember(&pending, SIGINT) ? 1 : 0);
  }
  ::setpgid(sentinel, sentinel);

  const std::string argument = "--pid=\"" + pidText(sentinel) + "\"";
  const pid_t haltrec = ::fork();
  if (haltrec < 0) return harnessFault;
  if (haltrec == 0) {
    // In the sentinel's group, so that a text read as 0 (the caller's own group) reaches the sentinel.
    ::setpgid(0, sentinel);
    ::execl(HALTREC_PATH, HALTREC_PATH, argument.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(haltrec, &status, 0) != haltrec || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return harnessFault;
  ::kill(sentinel, SIGUSR1);
  if (::waitpid(sentinel, &status, 0) != sentinel || !WIFEXITED(status)) return harnessFault;
  int reached = WEXITSTATUS(status) == 1 ? reachedSentinel : 0;
  sigset_t pending;
  ::sigpending(&pending);
  if (sigismember(&pending, SIGINT)) reached |= reachedInit;
  return reached;
}

// Whatever Haltrec does with the text, it can only reach processes of a PID namespace made for the
// run, so a wrong pid cannot signal anything outside this test.
int probeInFreshPidNamespace(const std::function<std::string(pid_t)>& pidText) {
  const pid_t outer = ::fork();
  if (outer < 0) return harnessFault;
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(noNamespace);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(harnessFault);
    if (init == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::_exit(probeInsideNamespace(pidText));
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : harnessFault);
  }
  const auto status = waitFor(outer, 30s);
  if (!status) {
    ::kill(outer, SIGKILL);
    ::waitpid(outer, nullptr, 0);
    return harnessFault;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : harnessFault;
}

// A decimal text plus p, for bases beyond 64 bits.
std::string plus(std::string digits, pid_t p) {
  auto carry = static_cast<unsigned long>(p);
  for (std::size_t i = digits.size(); i-- > 0 && carry != 0;) {
    carry += static_cast<unsigned long>(digits[i] - '0');
    digits[i] = static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  for (; carry != 0; carry /= 10) digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
  return digits;
}

std::string systemPidMax() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  std::string text;
  file >> text;
  return text;
}

// Texts that are not a plain decimal pid from 2 up to the system's pid range send nothing, above all
// those that a 32-bit pid would wrap into -1 (every process), 1 (init) or another process.
TEST(HaltrecGuard, SendsNothingForPidsOutsideTheSystemRange) {
  using Text = std::function<std::string(pid_t)>;
  const auto fixed = [](std::string text) -> Text { return [text](pid_t) { return text; }; };
  const auto plusPid = [](std::string base) -> Text { return [=](pid_t p) { return plus(base, p); }; };
  const auto around = [](std::string before, std::string after) -> Text {
    return [=](pid_t p) { return before + std::to_string(p) + after; };
  };
  const struct {
    const char* name;
    Text text;
  } refused[] = {
      {"2^32+1, which wraps to -1", fixed("4294967297")},
      {"2^32-1, which wraps to init", fixed("4294967295")},
      {"2^32-12345, which wraps to 12345", fixed("4294954951")},
      {"2^32 + the sentinel's group", plusPid("4294967296")},
      {"2^32 - the sentinel's pid", [](pid_t p) { return std::to_string(4294967296 - p); }},
      {"2^64 + the sentinel's group", plusPid("18446744073709551616")},
      {"2^63-1", fixed("9223372036854775807")},
      {"2^64", fixed("18446744073709551616")},
      {"forty digits", fixed("1234567890123456789012345678901234567890")},
      {"pid_max itself", fixed(systemPidMax())},
      {"negative sentinel", around("-", "")},
      {"-1", fixed("-1")},
      {"-(2^32+1)", fixed("-4294967297")},
      {"zero", fixed("0")},
      {"two zeros", fixed("00")},
      {"one", fixed("1")},
      {"plus sign", around("+", "")},
      {"leading space", around(" ", "")},
      {"trailing space", around("", " ")},
      {"trailing letter", around("", "x")},
      {"trailing newline", around("", "\n")},
      {"fraction", around("", ".0")},
      {"hexadecimal", around("0x", "")},
      {"empty", fixed("")},
  };
  const int control = probeInFreshPidNamespace([](pid_t p) { return std::to_string(p); });
  if (control == noNamespace) GTEST_SKIP() << "needs a PID namespace to run safely";
  ASSERT_EQ(control, reachedSentinel) << "the probe must see a signal sent to the sentinel's group";

  for (const auto& c : refused) {
    EXPECT_EQ(probeInFreshPidNamespace(c.text), 0) << c.name;
  }
}

}  // namespace
