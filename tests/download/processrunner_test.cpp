// Child processes: output while the child runs, bursts, no handler, missing programs, process
// groups, and the moves and renames that finish a task.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download/childprocess.h"
#include "download/processrunner.h"
#include "tests/support/wait.h"
#include "util/log.h"
#include "util/plainfrontend.h"

namespace fs = std::filesystem;

namespace {

class Folder : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fetchora-runner-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

using RunCommand = Folder;
using MoveToFreeName = Folder;

TEST_F(RunCommand, OutputArrivesWhileTheChildRuns) {
  // The child waits for a file that the handler creates on the first piece: the run only ends if
  // that piece was handed over before the child ended.
  const std::string flag = path("seen");
  std::vector<std::string> pieces;
  const auto code = download::runCommand(
      {"/bin/sh", "-c", "echo first; while [ ! -e '" + flag + "' ]; do sleep 0.05; done; echo second >&2; exit 3"},
      [&](std::string_view piece) {
        pieces.emplace_back(piece);
        std::ofstream(flag) << "x";
      });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  std::string all;
  for (const auto& piece : pieces) all += piece;
  EXPECT_EQ(all, "first\nsecond\n");  // standard error shares the pipe
}

TEST_F(RunCommand, BurstsArriveWholeAndNoHandlerNeverBlocks) {
  std::string all;
  const std::string command = "head -c 3000000 /dev/zero | tr '\\0' 'a'";
  ASSERT_TRUE(download::runCommand({"/bin/sh", "-c", command}, [&](std::string_view piece) { all += piece; }));
  EXPECT_EQ(all.size(), 3'000'000u);
  EXPECT_EQ(all.find_first_not_of('a'), std::string::npos);
  // Without a handler the output is still read, so a child that writes more than a pipe holds ends.
  EXPECT_EQ(download::runCommand({"/bin/sh", "-c", command}), 0);
}

TEST_F(RunCommand, ASilentChildAndAMissingProgram) {
  int calls = 0;
  EXPECT_EQ(download::runCommand({"/bin/true"}, [&](std::string_view) { ++calls; }), 0);
  EXPECT_FALSE(download::runCommand({path("no-such-tool")}, [&](std::string_view) { ++calls; }).has_value());
  EXPECT_EQ(calls, 0);
}

TEST_F(RunCommand, ArgumentsReachTheChildAsTheyStand) {
  // No shell stands between: metacharacters, quotes and line breaks are plain text.
  const std::string hostile = "a; touch '" + path("pwned") + "' $(id) `id` \"q\"\nnext";
  std::string out;
  download::runCommand({"/usr/bin/printf", "%s", hostile}, [&](std::string_view piece) { out += piece; });
  EXPECT_EQ(out, hostile);
  EXPECT_FALSE(fs::exists(path("pwned")));
}

// Each tool run is in the log: its command line with the cookie and Authorization values masked,
// its process ID, and its exit status; a program that cannot start is named with the reason.
TEST_F(RunCommand, ToolRunsAreLoggedWithoutTheirSecrets) {
  fs::create_directories(dir_ / "Bin");
  ASSERT_TRUE(util::log::open(dir_.string()));
  const std::string headers = "Cookie: PDDAccessToken=SECRET1\r\nAuthorization: Bearer SECRET2\r\n";
  const auto code = download::runCommand({"/bin/sh", "-c", "exit 7", "-headers", headers, "-cookies", "SECRET3"});
  download::runCommand({path("no-such-tool"), "--header=Cookie: SECRET4"});
  util::log::close();
  ASSERT_EQ(code, 7);
  const std::string log = read("Bin/fetchora.log");
  for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  const std::size_t started = log.find(" started: /bin/sh -c 'exit 7' -headers 'Cookie: ***\\r\\nAuthorization: ***\\r\\n' "
                                       "-cookies ***\n");
  ASSERT_NE(started, std::string::npos) << log;
  // "] tool: PID started: ..." and later "] tool: PID ended, exit status 7".
  const std::size_t pidAt = log.rfind("tool: ", started) + 6;
  const std::string pid = log.substr(pidAt, started - pidAt);
  EXPECT_NE(log.find("] tool: " + pid + " ended, exit status 7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] tool: could not start (No such file or directory): " + path("no-such-tool") +
                     " '--header=Cookie: ***'\n"),
            std::string::npos)
      << log;
}

TEST_F(RunCommand, AClosingProgramStopsWaitingAndLeavesTheChildToRun) {
  util::PlainFrontend frontend(dir_.string());
  frontend.setClosing(true);
  const std::string flag = path("finished");
  // The child outlives the wait and still finishes its work.
  EXPECT_FALSE(download::runCommand({"/bin/sh", "-c", "sleep 1; echo > '" + flag + "'"}, {}, &frontend).has_value());
  EXPECT_FALSE(fs::exists(flag));
  test_support::waitUntil([&] { return fs::exists(flag); }, std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(flag));
}

TEST(ChildProcess, OwnProcessGroupAndCleanSignals) {
  download::ChildProcess child;
  // The child reports its group and its blocked-signal mask, then exits.
  ASSERT_TRUE(child.start({"/bin/sh", "-c", "ps -o pgid= -p $$; grep SigBlk /proc/self/status"},
                          download::ChildProcess::Options{true}));
  std::string out;
  while (child.read(out, std::chrono::milliseconds(200)) != download::ChildProcess::Read::Closed) {
  }
  ASSERT_TRUE(child.waitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(std::stol(out), child.pid());
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
}

TEST_F(MoveToFreeName, TakenNamesAreNumbered) {
  write("a.mp4", "old");
  write("a (1).mp4", "older");
  write("new.mp4", "new");
  EXPECT_EQ(download::moveToFreeName(path("new.mp4"), path("a.mp4")), path("a (2).mp4"));
  EXPECT_EQ(read("a (2).mp4"), "new");
  EXPECT_EQ(read("a.mp4"), "old");
  EXPECT_FALSE(fs::exists(path("new.mp4")));

  write("b", "x");
  fs::create_directories(dir_ / "out");
  EXPECT_EQ(download::moveToFreeName(path("b"), path("out/b")), path("out/b"));
}

TEST_F(MoveToFreeName, AbsentSourceSameNameAndFailure) {
  EXPECT_EQ(download::moveToFreeName(path("none.mp4"), path("x.mp4")), "");
  EXPECT_FALSE(fs::exists(path("x.mp4")));
  write("same.mp4", "s");
  EXPECT_EQ(download::moveToFreeName(path("same.mp4"), path("same.mp4")), path("same.mp4"));
  EXPECT_EQ(read("same.mp4"), "s");
  // A destination folder that does not exist: the file stays where it was.
  EXPECT_EQ(download::moveToFreeName(path("same.mp4"), path("missing/same.mp4")), path("same.mp4"));
  EXPECT_EQ(read("same.mp4"), "s");
}

TEST_F(MoveToFreeName, AcrossFileSystems) {
  // /dev/shm is a file system of its own on most machines; where it is not, there is nothing to test.
  const fs::path elsewhere = fs::path("/dev/shm") / ("fetchora-move-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(elsewhere, ec);
  struct stat here {}, there {};
  if (ec || ::stat(dir_.c_str(), &here) != 0 || ::stat(elsewhere.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    fs::remove_all(elsewhere, ec);
    GTEST_SKIP() << "no second file system";
  }
  std::ofstream(elsewhere / "clip.mp4") << "moved";
  write("clip.mp4", "taken");
  EXPECT_EQ(download::moveToFreeName((elsewhere / "clip.mp4").string(), path("clip.mp4")),
            path("clip (1).mp4"));
  EXPECT_EQ(read("clip (1).mp4"), "moved");
  EXPECT_EQ(read("clip.mp4"), "taken");
  EXPECT_FALSE(fs::exists(elsewhere / "clip.mp4"));
  // No copy is left behind under another name.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2);
  fs::remove_all(elsewhere, ec);
}

TEST_F(Folder, RenameNeverReplaces) {
  fs::create_directories(dir_ / "task");
  write("task/1.jpg", "1");
  fs::create_directories(dir_ / "empty");
  EXPECT_FALSE(download::renamePath(path("task"), path("empty")));  // rename(2) would replace it
  EXPECT_TRUE(fs::exists(path("task/1.jpg")));
  EXPECT_TRUE(download::renamePath(path("task"), path("product")));
  EXPECT_EQ(read("product/1.jpg"), "1");
  download::deleteFile(path("product/1.jpg"));
  download::deleteFile(path("product/1.jpg"));  // already gone: ignored
  EXPECT_FALSE(fs::exists(path("product/1.jpg")));
}

}  // namespace
