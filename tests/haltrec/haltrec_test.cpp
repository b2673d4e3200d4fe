#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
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

// Group numbers 0 and 1 would reach the caller's own group or every process; they are refused.
// Run inside a fresh PID namespace where possible, so that a fault here could not reach anything else.
TEST(HaltrecGuard, RefusesGroupsZeroAndOne) {
  if (::geteuid() != 0 || ::system("unshare --pid --fork true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs unshare --pid to run safely";
  for (const char* n : {"0", "1"}) {
    const std::string command = std::string("unshare --pid --fork --kill-child sh -c 'sleep 30 & s=$!; ") + "'" +
                                HALTREC_PATH + "' --pid=\"" + n + "\"; r=$?; sleep 0.3; " +
                                "kill -0 $s && kill $s && exit $r; exit 9'";
    EXPECT_EQ(::system(command.c_str()), 0) << n;
  }
}

}  // namespace
